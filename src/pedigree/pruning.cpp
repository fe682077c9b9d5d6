// Pruning and renumbering of the pedigree of every relationship matrix, and
// the statistics of each pruned pedigree.
#include <algorithm>
#include <string>
#include <vector>

#include "data/datapass.h"
#include "io/textin.h"
#include "io/fmt.h"
#include "io/units.h"
#include "pedigree/pedfile.h"
#include "pedigree/pedigrees.h"
#include "pedigree/pedsummary.h"
#include "pedigree/pseudolevels.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl {

namespace secateurs_detail {

constexpr int kSum = io::kSumPedigree;

// Work data of the step: records and offspring per animal of the matrix in
// hand, marks, the record-count thresholds of random regression analyses.
struct Work {
  Arr1<std::int32_t> nnrec;  // 0..nanim, entry 0 stays 0
  Arr1<std::int32_t> noff;   // 1..nanim
  Arr1<std::int32_t> mark;   // 0..nanim, entry 0 stays 0
  std::vector<int> kfit;
};

// ---- line layouts of the summary ----------------------------------------------

using pedfile::sum_line;

std::string lay_a0(std::string_view label) {
  fmt::Line l;
  l << " " << label;
  l.tab(45) << "=";
  return l.str();
}
std::string lay_b(std::string_view label, std::int64_t n, double pct) {
  return sum_line(label, n) + fmt::F(pct, 7, 1) + "%";
}
std::string lay_c(std::string_view l1, int num, std::string_view l2, std::int64_t n, double pct) {
  fmt::Line l;
  l << " " << l1 << fmt::I(num, 2) << l2;
  l.tab(45) << "=" << fmt::I(n, 10) << fmt::F(pct, 7, 1) << "%";
  return l.str();
}
std::string lay_d(std::string_view l1, int num, std::string_view l2) {
  return std::string(l1) + fmt::I(num, 2) + std::string(l2);
}
std::string lay_e(std::string_view l1, int num, std::string_view l2, std::int64_t n) {
  fmt::Line l;
  l << l1 << fmt::I(num, 2) << l2;
  l.tab(45) << "=" << fmt::I(n, 10);
  return l.str();
}

// ---- counting helpers -----------------------------------------------------------

// count_codes: distinct known parents p = par(i) of the animals i with at
// least lim1 records, p itself with at least lim2 records.
std::int64_t count_codes(int nan, int lim1, int lim2, const std::int32_t* par, const Work& w) {
  std::vector<char> seen(static_cast<std::size_t>(nan) + 1, 0);
  std::int64_t nn = 0;
  for (int i = 1; i <= nan; ++i) {
    int p = par[i];
    if (p <= 0 || w.nnrec(i) < lim1 || w.nnrec(p) < lim2 || seen[static_cast<std::size_t>(p)]) continue;
    seen[static_cast<std::size_t>(p)] = 1;
    ++nn;
  }
  return nn;
}

// count_all: animals with at least lim1 records that have kk records
// themselves, or a known parent with kk records, or a known parent whose
// mark exceeds lim2.
std::int64_t count_all(int nan, int kk, int lim1, int lim2, const std::int32_t* sire, const std::int32_t* dam,
                       const Work& w) {
  std::int64_t nn = 0;
  for (int i = 1; i <= nan; ++i) {
    if (w.nnrec(i) < lim1) continue;
    int s = sire[i], d = dam[i];
    bool hit = w.nnrec(i) >= kk;
    for (int p : {s, d})
      if (p > 0 && (w.nnrec(p) >= kk || w.mark(p) > lim2)) hit = true;
    if (hit) ++nn;
  }
  return nn;
}

// count_granps: animals whose parent p = par1(i) is known and has a known
// parent par2(p).
std::int64_t count_granps(int nan, const std::int32_t* par1, const std::int32_t* par2) {
  std::int64_t nn = 0;
  for (int i = 1; i <= nan; ++i) {
    int p = par1[i];
    if (p > 0 && par2[p] > 0) ++nn;
  }
  return nn;
}

// set_kfit: thresholds of record counts for random regression analyses:
// for the last "NRM"/"SEX" effect, its order of fit and its neighbours,
// then those of every random effect from the second on.
void set_kfit(Work& w) {
  w.kfit.clear();
  if (!options.randreg) return;
  auto add = [&](int t) {
    if (std::find(w.kfit.begin(), w.kfit.end(), t) == w.kfit.end()) w.kfit.push_back(t);
  };
  for (int k = 1; k <= numbers.krand; ++k) {
    if (!pedigree_based(cov_option(model.kovrnd(k)))) continue;
    w.kfit.clear();
    for (int d = -1; d <= 1; ++d) add(model.kkfit(k) + d);
    for (int j = 2; j <= numbers.krand; ++j)
      for (int d = -1; d <= 1; ++d) add(model.kkfit(j) + d);
  }
}

// ped_counts: the statistics of matrix k (random effect irand) to unit 9.
void ped_counts(int irand, int k, Work& w) {
  // set up
  auto& P = pedigreelist;
  const int n = P.nannew(k);
  const int nanim = numbers.nanim;
  const std::int32_t* sire = P.jdwec.ptr(1, k) - 1;  // sire[i] = jdwec(i, k)
  const std::int32_t* dam = P.kdwec.ptr(1, k) - 1;
  std::vector<std::string> out;
  std::int64_t nrecd = 0, nnone = 0, maxrec = 0;
  for (int i = 1; i <= n; ++i) {
    if (w.nnrec(i) > 0)
      ++nrecd;
    else
      ++nnone;
    maxrec = std::max<std::int64_t>(maxrec, w.nnrec(i));
  }
  // percentages of the animals with records and of all animals; a matrix
  // without such animals shows 0.0
  const double prec = nrecd > 0 ? 100.0 / static_cast<double>(nrecd) : 0.0;
  const double pall = n > 0 ? 100.0 / static_cast<double>(n) : 0.0;
  auto count = [&](auto pred) {
    std::int64_t c = 0;
    for (int i = 1; i <= n; ++i)
      if (pred(i)) ++c;
    return c;
  };
  auto rec = [&](int i) { return w.nnrec(i); };

  // compute and write: the block, line by line
  out.push_back("");
  {
    std::string t(78, '*');
    t.replace(5, 45, "Pedigree Structure for random effect :  " + fmt::I(irand, 3) + "  ");
    out.push_back(t);
  }
  out.push_back(sum_line("Original no. of animals ", nanim));
  out.push_back(sum_line("No. of animals after pruning", n));
  {
    fmt::Line l;
    l << " " << " ... proportion (%) remaining";
    l.tab(45) << "=" << fmt::F(nanim > 0 ? 100.0 * n / nanim : 0.0, 10, 1);
    out.push_back(l.str());
    out.push_back("");
  }
  out.push_back(sum_line("No. of levels w/out records", nnone));
  out.push_back(lay_b("No. of levels with records", nrecd, 100.0));
  for (int j = 1; j <= std::min<std::int64_t>(6, maxrec); ++j) {
    std::int64_t c = count([&](int i) { return rec(i) == j; });
    if (c != 0) out.push_back(lay_c(" ... ", j, " record(s) ", c, c * prec));
  }
  {
    std::int64_t c1 = count([&](int i) { return rec(i) >= 7 && rec(i) <= 10; });
    std::int64_t c2 = count([&](int i) { return rec(i) >= 11 && rec(i) <= 20; });
    std::int64_t c3 = count([&](int i) { return rec(i) > 20; });
    if (c1 != 0) out.push_back(lay_b(" ... 7-10 record(s) ", c1, c1 * prec));
    if (c2 != 0) out.push_back(lay_b(" ... 11-20 record(s) ", c2, c2 * prec));
    if (c3 != 0) out.push_back(lay_b(" ... >20 record(s) ", c3, c3 * prec));
  }
  if (!w.kfit.empty()) {
    out.push_back("   ");
    for (int t : w.kfit) {
      out.push_back(sum_line("Minimum no. of records specified", t));
      std::int64_t c = count([&](int i) { return rec(i) >= t; });
      out.push_back(lay_c("No. of animals with at least ", t, " records", c, c * prec));
      out.push_back(" No. of parents which have  progeny which ");
      // parents with an offspring that has t records: marks kept for the
      // sib counts below
      w.mark.fill(0);
      for (int i = 1; i <= n; ++i) {
        if (rec(i) < t) continue;
        if (sire[i] > 0) ++w.mark(sire[i]);
        if (dam[i] > 0) ++w.mark(dam[i]);
      }
      out.push_back(lay_e("    have at least ", t, " records", count([&](int i) { return w.mark(i) > 0; })));
      out.push_back(lay_d(" No. of animals with at least ", t, " records"));
      std::int64_t cp = count([&](int i) {
        return rec(i) >= t || (sire[i] > 0 && rec(sire[i]) >= t) || (dam[i] > 0 && rec(dam[i]) >= t);
      });
      out.push_back(sum_line("   themselves or on a parent ", cp));
      out.push_back(lay_d(" No. of animals with at least ", t, " records"));
      std::int64_t ca = count_all(n, t, -1, 0, sire, dam, w);
      out.push_back(lay_b("   themselves, on a parent or sib(s)", ca, ca * pall));
      std::int64_t cd = count_all(n, t, 1, 0, sire, dam, w);
      out.push_back(lay_b("   ... in the data", cd, cd * prec));
    }
  }
  out.push_back("  ");
  {
    std::int64_t c0 = count([&](int i) { return w.noff(i) == 0; });
    std::int64_t c1 = count([&](int i) { return w.noff(i) > 0; });
    std::int64_t c2 = count([&](int i) { return w.noff(i) > 0 && rec(i) > 0; });
    out.push_back(lay_b("No. of animals w/out offspring", c0, c0 * pall));
    out.push_back(lay_b("No. of animals with offspring", c1, c1 * pall));
    out.push_back(lay_b(" ... and records ", c2, c2 * pall));
  }
  out.push_back("  ");
  out.push_back(sum_line("No. of animals with unknown sire", count([&](int i) { return sire[i] == 0; })));
  out.push_back(sum_line("No. of animals with unknown dam", count([&](int i) { return dam[i] == 0; })));
  out.push_back(sum_line("No. of animals with both parents unknown", count([&](int i) { return sire[i] == 0 && dam[i] == 0; })));
  out.push_back(lay_a0("No. of animals with records"));
  out.push_back(sum_line(" ... and unknown sire", count([&](int i) { return rec(i) > 0 && sire[i] == 0; })));
  out.push_back(sum_line(" ... and unknown dam", count([&](int i) { return rec(i) > 0 && dam[i] == 0; })));
  out.push_back(sum_line(" ... and both parents unknown", count([&](int i) { return rec(i) > 0 && sire[i] == 0 && dam[i] == 0; })));
  out.push_back(sum_line("No. of sires", count_codes(n, -1, -1, sire, w)));
  out.push_back(sum_line(" ... with progeny in the data", count_codes(n, 1, -1, sire, w)));
  out.push_back(sum_line(" ... with records & progeny in data", count_codes(n, 1, 1, sire, w)));
  out.push_back(sum_line("No. of dams", count_codes(n, -1, -1, dam, w)));
  out.push_back(sum_line(" ... with progeny in the data", count_codes(n, 1, -1, dam, w)));
  out.push_back(sum_line(" ... with records & progeny in data", count_codes(n, 1, 1, dam, w)));
  out.push_back("");
  out.push_back(" No. of animals with known/unpruned grand-parents");
  out.push_back(sum_line(" ... with paternal grandsire ", count_granps(n, sire, sire)));
  out.push_back(sum_line(" ... with paternal granddam ", count_granps(n, sire, dam)));
  out.push_back(sum_line(" ... with maternal grandsire ", count_granps(n, dam, sire)));
  out.push_back(sum_line(" ... with maternal granddam ", count_granps(n, dam, dam)));
  for (auto& l : out) io::write_line(kSum, l);
}

// record_counts: records per animal of matrix k, over every random effect
// that uses it (both effects of a correlated pair): a maternal effect that
// shares the matrix of the direct one needs its dams as much as the direct
// effect needs its animals, and a dam counted by neither would be pruned.
void record_counts(int k, Work& w, DataPass& pass) {
  // set up: the data columns of the matrix's effects, per trait
  auto& P = pedigreelist;
  const bool pairs = options.sigam && model.kranno2.allocated();
  std::vector<int> effects;
  for (int irand = 1; irand <= numbers.krand; ++irand)
    if (P.iranno(irand) == k) effects.push_back(irand);
  w.nnrec.fill(0);
  pass.rewind();
  DataRecord rec;
  std::vector<std::int64_t> prev(effects.size() * 2, INT64_MIN);
  std::vector<std::int32_t> jan(effects.size() * 2, 0);

  // compute: the records of one animal normally stand together, so each
  // column looks an identity up only when it changes
  while (pass.next(rec)) {
    const int iq = rec.trait;
    for (std::size_t e = 0; e < effects.size(); ++e)
      for (int part = 1; part <= (pairs ? 2 : 1); ++part) {
        const int pos = part == 1 ? model.kranno(effects[e], iq) : model.kranno2(effects[e], iq);
        if (pos <= 0) continue;
        const std::size_t c = 2 * e + static_cast<std::size_t>(part - 1);
        const std::int64_t id = pedfile::data_identity(rec(mudmap.rn_dcolno(pos, iq)));
        if (id != prev[c]) {
          find_anim(id, jan[c]);
          prev[c] = id;
        }
        ++w.nnrec(jan[c]);
      }
  }
}

// prune: removes the animals that carry no information for matrix k:
// founders without records and with at most one offspring, and animals
// without records and offspring; never an animal kept (keep, 0..nanim): a
// level PSEUDOFIX treats as fixed carries its value, and its ancestors
// stay as far as this rule keeps them (the relationships among the animals
// kept are those of the whole pedigree, so the model given the fixed
// values is the one the whole pedigree gives).  Marks are decided on the
// state at the start of each loop.  After the first loop only offspring of
// the founders removed last can become such founders (the other conditions
// never change), so later loops look at those alone.
void prune(int k, Work& w, const std::vector<char>& keep) {
  // set up: offspring lists of the unpruned pedigree
  auto& P = pedigreelist;
  const int nanim = numbers.nanim;
  std::vector<std::int64_t> start(static_cast<std::size_t>(nanim) + 2, 0);
  for (int i = 1; i <= nanim; ++i) {
    if (P.jdwec(i, k) > 0) ++start[static_cast<std::size_t>(P.jdwec(i, k))];
    if (P.kdwec(i, k) > 0 && P.kdwec(i, k) != P.jdwec(i, k)) ++start[static_cast<std::size_t>(P.kdwec(i, k))];
  }
  std::int64_t acc = 0;
  for (int i = 0; i <= nanim + 1; ++i) {
    std::int64_t c = start[static_cast<std::size_t>(i)];
    start[static_cast<std::size_t>(i)] = acc;
    acc += c;
  }
  std::vector<std::int32_t> child(static_cast<std::size_t>(acc));
  {
    std::vector<std::int64_t> fill(start);
    for (int i = 1; i <= nanim; ++i) {
      int s = P.jdwec(i, k), d = P.kdwec(i, k);
      if (s > 0) child[static_cast<std::size_t>(fill[static_cast<std::size_t>(s)]++)] = i;
      if (d > 0 && d != s) child[static_cast<std::size_t>(fill[static_cast<std::size_t>(d)]++)] = i;
    }
  }
  auto founder1 = [&](int i) {
    return P.idwec(i, k) > 0 && w.nnrec(i) < 1 && w.noff(i) < 2 && P.jdwec(i, k) == 0 && P.kdwec(i, k) == 0 &&
           !keep[static_cast<std::size_t>(i)];
  };

  // compute: the first loop over all animals
  std::vector<int> mark1, mark2, next;
  for (int i = 1; i <= nanim; ++i)
    if (founder1(i)) mark1.push_back(i);
  for (int i = 1; i <= nanim; ++i)
    if (!founder1(i) && P.idwec(i, k) > 0 && w.nnrec(i) < 1 && w.noff(i) < 1 && !keep[static_cast<std::size_t>(i)])
      mark2.push_back(i);
  std::vector<char> cand(static_cast<std::size_t>(nanim) + 1, 0);
  for (int nloop = 1; !mark1.empty() || !mark2.empty(); ++nloop) {
    if (options.verbose || options.details)
      io::screen("    Pruning : loop=" + fmt::I(nloop, 4) + fmt::I(static_cast<std::int64_t>(mark1.size()), 7) +
                 fmt::I(static_cast<std::int64_t>(mark2.size()), 7));
    // removal: the links of the offspring of removed founders become unknown
    next.clear();
    for (int p : mark1) {
      for (std::int64_t c = start[static_cast<std::size_t>(p)]; c < start[static_cast<std::size_t>(p) + 1]; ++c) {
        int o = child[static_cast<std::size_t>(c)];
        if (P.jdwec(o, k) == p) P.jdwec(o, k) = 0;
        if (P.kdwec(o, k) == p) P.kdwec(o, k) = 0;
        if (!cand[static_cast<std::size_t>(o)]) {
          cand[static_cast<std::size_t>(o)] = 1;
          next.push_back(o);
        }
      }
    }
    for (int p : mark1) P.idwec(p, k) = 0;
    for (int p : mark2) P.idwec(p, k) = 0;
    // the next loop's founders, in running order as a full pass finds them
    std::sort(next.begin(), next.end());
    mark1.clear();
    mark2.clear();
    for (int o : next) {
      cand[static_cast<std::size_t>(o)] = 0;
      if (founder1(o)) mark1.push_back(o);
    }
  }
}

// renumber: the animals kept move up to running numbers 1..nannew(k) in
// their order, parents renumbered with them.
void renumber(int irand, int k, Work& w) {
  auto& P = pedigreelist;
  const int nanim = numbers.nanim;
  const bool sex = P.jwsex.allocated() && P.jwsex.size() > 0;
  const bool inbr = P.jwinbr.allocated() && P.jwinbr.size() > 0;
  // the group shares follow the animals of the matrix that carries the
  // groups, so that they stay indexed by that effect's levels
  auto& gg = geneticgroups;
  const bool shares = gg.ggrpeds && gg.gprops_all.allocated() && gg.gkrand > 0 &&
                      P.iranno.allocated() && P.iranno(gg.gkrand) == k;
  w.mark.fill(0);
  int nn = 0;
  for (int i = 1; i <= nanim; ++i) {
    if (P.idwec(i, k) == 0) continue;
    w.mark(i) = ++nn;
    P.idwec(nn, k) = P.idwec(i, k);
    w.nnrec(nn) = w.nnrec(i);
    w.noff(nn) = w.noff(i);
    P.jdwec(nn, k) = w.mark(P.jdwec(i, k));
    P.kdwec(nn, k) = w.mark(P.kdwec(i, k));
    if (sex) P.jwsex(nn, k) = P.jwsex(i, k);
    if (inbr) P.jwinbr(nn, k) = P.jwinbr(i, k);
    if (shares)
      for (int g = 1; g <= gg.nggroups; ++g) gg.gprops_all(g, nn) = gg.gprops_all(g, i);
  }
  P.nannew(k) = nn;
  if (options.verbose) {
    io::screen(fmt::free("Pruned pedigree for random effect no.", irand));
    io::screen(fmt::free("Original no. of animals =", nanim));
    io::screen(fmt::free("New no. of animals      =", nn));
  }
}

}  // namespace secateurs_detail

void secateurs() {
  using namespace secateurs_detail;
  // check inputs: every PSEUDOFIX code names an animal of the pedigree
  // read (the reduction keeps the ones of the user's file)
  auto& P = pedigreelist;
  const int nanim = numbers.nanim;
  if (options.pedpreproc) {
    if (P.idwec.allocated() && P.nannew.allocated()) check_pseudo_fixed_codes(P.idwec.ptr(1, 1), P.nannew(1));
    return;
  }
  check_pseudo_fixed_codes(P.idvec.ptr(1), nanim);

  // set up: one copy of the pedigree per relationship matrix
  set_iranno();
  int m = 0;
  for (std::int64_t i = P.iranno.lo(); i <= P.iranno.hi(); ++i) m = std::max(m, P.iranno(i));
  P.idwec.alloc("idwec", 1, nanim, 1, m, 0);
  P.jdwec.alloc("jdwec", 1, nanim, 1, m, 0);
  P.kdwec.alloc("kdwec", 1, nanim, 1, m, 0);
  P.nannew.alloc("nannew", 1, m, nanim);
  for (int k = 1; k <= m; ++k) {
    std::copy(P.idvec.ptr(1), P.idvec.ptr(1) + nanim, P.idwec.ptr(1, k));
    std::copy(P.jdvec.data(), P.jdvec.data() + nanim, P.jdwec.ptr(1, k));
    std::copy(P.kdvec.data(), P.kdvec.data() + nanim, P.kdwec.ptr(1, k));
  }
  P.jdvec.dealloc();
  P.kdvec.dealloc();
  if (options.siremgd) {
    P.ldwec.alloc("ldwec", 1, nanim, 1, m, 0);
    for (int k = 1; k <= m; ++k) std::copy(P.ldvec.data(), P.ldvec.data() + nanim, P.ldwec.ptr(1, k));
    P.ldvec.dealloc();
  }
  if (P.sexpredef) {
    P.jwsex.alloc("jwsex", 1, nanim, 1, m, 0);
    for (int k = 1; k <= m; ++k) std::copy(P.jsex.data(), P.jsex.data() + nanim, P.jwsex.ptr(1, k));
    P.jsex.dealloc();
  }
  if (P.inbrpredef) {
    P.jwinbr.alloc("jwinbr", 1, nanim, 1, m, 0.0);
    for (int k = 1; k <= m; ++k) std::copy(P.jnbreed.data(), P.jnbreed.data() + nanim, P.jwinbr.ptr(1, k));
    P.jnbreed.dealloc();
  }
  if (options.siremodel || options.solvitonly) return;

  // set up: counts, summary and the data file
  open_pedigree_summary();
  Work w;
  set_kfit(w);
  DataPass pass;
  w.noff.alloc("noff", 1, nanim, 0);
  w.nnrec.alloc("nnrec", 0, nanim, 0);
  w.mark.alloc("mark", 0, nanim, 0);
  const bool pruning = !(options.sigam || options.bluponly || options.noprune);

  // compute: each matrix once, with the records of all its effects
  std::vector<char> done(static_cast<std::size_t>(m) + 1, 0);
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    int k = P.iranno(irand);
    if (k == 0 || done[static_cast<std::size_t>(k)]) continue;
    done[static_cast<std::size_t>(k)] = 1;
    record_counts(k, w, pass);
    w.noff.fill(0);
    for (int i = 1; i <= nanim; ++i) {
      if (P.jdwec(i, k) > 0) ++w.noff(P.jdwec(i, k));
      if (P.kdwec(i, k) > 0) ++w.noff(P.kdwec(i, k));
    }
    if (pruning) {
      std::vector<char> keep(static_cast<std::size_t>(nanim) + 1, 0);
      for (std::int32_t j : pseudo_fixed_rows(k, P.idwec.ptr(1, k), nanim)) keep[static_cast<std::size_t>(j)] = 1;
      prune(k, w, keep);
      renumber(irand, k, w);
    }
    ped_counts(irand, k, w);
  }

  // write
  pass.close();
  io::close_unit(kSum);
  P.idvec.dealloc();
}

}  // namespace zl
