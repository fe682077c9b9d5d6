#include "pedigree/inbreeding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "pedigree/nrmtools.h"
#include "pedigree/pseudofixed.h"
#include "state/nrminverse_record.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl {

namespace {

// Set of running numbers 1..n that yields its largest member: a bit tree
// of 64-way words, so insertion and taking the largest cost a few word
// operations each, whatever the size of the set.
class MaxSet {
 public:
  explicit MaxSet(std::int64_t n) {
    std::int64_t m = n + 1;
    do {
      m = (m + 63) / 64;
      lv_.emplace_back(static_cast<std::size_t>(m), 0ull);
    } while (m > 1);
  }
  bool empty() const { return lv_.back()[0] == 0; }
  void insert(std::int64_t x) {
    for (auto& w : lv_) {
      std::uint64_t bit = 1ull << (x & 63);
      x >>= 6;
      bool was = w[static_cast<std::size_t>(x)] != 0;
      w[static_cast<std::size_t>(x)] |= bit;
      if (was) return;
    }
  }
  // pop_below: removes and returns the largest member not above limit
  // (there is one).  Searching upwards from limit finds it within the
  // lowest levels when the members are dense there, as they are when the
  // set is taken in decreasing order.
  std::int64_t pop_below(std::int64_t limit) {
    std::size_t l = 0;
    std::int64_t x = limit;
    std::uint64_t w = 0;
    for (;;) {
      int b = static_cast<int>(x & 63);
      std::uint64_t mask = b == 63 ? ~0ull : ((1ull << (b + 1)) - 1);
      w = lv_[l][static_cast<std::size_t>(x >> 6)] & mask;
      if (w != 0) break;
      x = (x >> 6) - 1;  // the words before this one, one level up
      ++l;
    }
    x = (x & ~std::int64_t{63}) | (63 - __builtin_clzll(w));
    while (l-- > 0) x = (x << 6) | (63 - __builtin_clzll(lv_[l][static_cast<std::size_t>(x)]));
    std::int64_t y = x;
    for (auto& v : lv_) {
      auto& word = v[static_cast<std::size_t>(y >> 6)];
      word &= ~(1ull << (y & 63));
      if (word != 0) break;
      y >>= 6;
    }
    return x;
  }

 private:
  std::vector<std::vector<std::uint64_t>> lv_;  // level 0: one bit per member
};

}  // namespace

void setup_inbreed() {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  int m = 0, n = 0;
  for (std::int64_t i = P.iranno.lo(); i <= P.iranno.hi(); ++i) m = std::max(m, P.iranno(i));
  for (std::int64_t k = P.nannew.lo(); k <= P.nannew.hi(); ++k) n = std::max(n, P.nannew(k));
  N.inbreed.alloc("INBREED", 1, n, 1, m, 0.0);
  N.inbrset.alloc("INBRSET", 1, m, 0);
}

// ---- Tier's algorithm -----------------------------------------------------

namespace nrm_inverse_detail {

void tivok_stop(int jj, int ia, int is, int id) {
  auto& P = pedigreelist;
  auto ident = [&](int r) { return r > 0 ? P.idwec(r, jj) : 0; };
  errl_set(1, fmt::free("Error in Tier's algorithm to calculate inbreeding coefficients?"));
  errl_set(2, fmt::free("  Animal ID =", ident(ia), "  Running no. =", ia));
  errl_set(3, fmt::free("  Sire   ID =", ident(is), "  Running no. =", is));
  errl_set(4, fmt::free("  Dam    ID =", ident(id), "  Running no. =", id));
  errl_set(5, fmt::free("Does your pedigree have (too) many generations? "));
  errl_set(6, fmt::free("Try: Run option --meuwissen or --quaas "));
  write_errlines(1, 6, true);
  throw Stop{1, ""};  // not reached
}

void inbreed_tivok(int jj, int nanim) {
  // set up: the paths to the ancestors are laid out as a binary tree in
  // linped (animal at 1, parents of position p at 2p and 2p+1)
  auto& P = pedigreelist;
  auto& N = nrminverse;
  const int n = nanim;
  N.mglen = (std::int64_t{1} << N.maxgen) + 24;
  const std::int64_t mglen = N.mglen;
  // The tracing of an animal whose ancestors span g generations reads
  // positions below 2^(g+1) and writes below 2^(g+2); the position arrays
  // need no more than that for the deepest animal, however large mglen.
  int gmax = 0;
  {
    std::vector<int> gen(static_cast<std::size_t>(n) + 1, 0);
    for (int i = 1; i <= n; ++i) {
      int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
      int g = std::max(s > 0 ? gen[static_cast<std::size_t>(s)] + 1 : 0, t > 0 ? gen[static_cast<std::size_t>(t)] + 1 : 0);
      gen[static_cast<std::size_t>(i)] = g;
      gmax = std::max(gmax, g);
    }
  }
  const std::int64_t mgalloc = gmax + 2 < N.maxgen ? std::min(mglen, (std::int64_t{1} << (gmax + 2)) + 24) : mglen;
  std::vector<std::int32_t> ped, kink, knik, linped;
  std::vector<double> fff, ddd, lll;
  std::vector<float> depth;
  try {
    ped.assign(2 * (static_cast<std::size_t>(n) + 1), 0);
    fff.assign(static_cast<std::size_t>(n) + 1, 0.0);
    ddd.assign(static_cast<std::size_t>(n) + 1, 0.0);
    lll.assign(static_cast<std::size_t>(n) + 1, 0.0);
    kink.assign(static_cast<std::size_t>(n) + 1, 0);
    knik.assign(static_cast<std::size_t>(n) + 1, 0);
    depth.assign(static_cast<std::size_t>(mgalloc) + 1, 0.0f);
    linped.assign(static_cast<std::size_t>(mgalloc) + 1, 0);
  } catch (const std::bad_alloc&) {
    zlm_stop("alloc tivok");
  }
  // weight 0.5^g of every position of generation g
  depth[1] = 1.0f;
  {
    std::int64_t l = 1;
    for (int g = 1; l < mgalloc; ++g) {
      float r = 0.5f * depth[static_cast<std::size_t>(l)];
      std::int64_t last = std::min(mgalloc, l + (std::int64_t{1} << g));
      for (std::int64_t p = l + 1; p <= last; ++p) depth[static_cast<std::size_t>(p)] = r;
      l = last;
    }
  }

  // compute
  auto sped = [&](int k) -> std::int32_t& { return ped[2 * static_cast<std::size_t>(k)]; };
  auto dped = [&](int k) -> std::int32_t& { return ped[2 * static_cast<std::size_t>(k) + 1]; };
  PhaseProgress progress("Inbreeding coefficients", options.terse);
  for (int ia = 1; ia <= n; ++ia) {
    int kk = 0;
    int is = P.jdwec(ia, jj), id = P.kdwec(ia, jj);
    progress.at(ia, n, "animal");
    sped(ia) = is;
    dped(ia) = id;
    linped[1] = ia;
    std::int64_t ke = 1;
    ddd[static_cast<std::size_t>(ia)] = 1.0 - 0.25 * (fff[static_cast<std::size_t>(is)] + fff[static_cast<std::size_t>(id)]);
    for (std::int64_t p = 1; p <= ke; ++p) {
      int k = linped[static_cast<std::size_t>(p)];
      linped[static_cast<std::size_t>(p)] = 0;
      if (k == 0) continue;
      if (2 * p > mglen) tivok_stop(jj, ia, is, id);
      if (sped(k) > 0) {
        linped[static_cast<std::size_t>(2 * p)] = sped(k);
        ke = 2 * p;
      } else {
        linped[static_cast<std::size_t>(2 * p)] = 0;
      }
      if (2 * p + 1 > mglen) tivok_stop(jj, ia, is, id);
      if (dped(k) > 0) {
        linped[static_cast<std::size_t>(2 * p + 1)] = dped(k);
        ke = 2 * p + 1;
      } else {
        linped[static_cast<std::size_t>(2 * p + 1)] = 0;
      }
      if (kink[static_cast<std::size_t>(k)] != ia) {
        knik[static_cast<std::size_t>(++kk)] = k;
        kink[static_cast<std::size_t>(k)] = ia;
      }
      lll[static_cast<std::size_t>(k)] += depth[static_cast<std::size_t>(p)];
    }
    double q = 0.0;
    for (int m = 1; m <= kk; ++m) {
      auto k = static_cast<std::size_t>(knik[static_cast<std::size_t>(m)]);
      q += lll[k] * lll[k] * ddd[k];
      lll[k] = 0.0;
    }
    fff[static_cast<std::size_t>(ia)] = q;
  }

  // write
  for (int i = 1; i <= n; ++i) {
    N.nrmdiag(i) = ddd[static_cast<std::size_t>(i)];
    N.inbreed(i, jj) = fff[static_cast<std::size_t>(i)] - 1.0;
  }
  N.inbrset(jj) = 1;
}

}  // namespace nrm_inverse_detail

// ---- Meuwissen and Luo ------------------------------------------------------

void inbreed_meuwissen(int jj, int nanim, bool& option) {
  // set up: what a visit of an ancestor reads and writes sits together,
  // so that each visit costs one cache line of its own and one of each
  // parent (parents ordered larger first, Mendelian-sampling variance,
  // entry of the current row of T)
  auto& P = pedigreelist;
  auto& N = nrminverse;
  const int n = nanim;
  struct Node {
    std::int32_t s = 0, d = 0;
    double var = 0.0;
    double l = 0.0;
  };
  std::vector<Node> node(static_cast<std::size_t>(n) + 1);
  std::vector<double> fff(static_cast<std::size_t>(n) + 1, 0.0);
  // Ancestors still to visit, largest running number first, as the list
  // of the algorithm keeps them; a bit tree finds the next one without
  // walking a list for every insertion.  l != 0 marks an ancestor as waiting.
  MaxSet waiting(n);
  for (std::int64_t i = N.nrmdiag.lo(); i <= N.nrmdiag.hi(); ++i) N.nrmdiag(i) = 0.0;
  fff[0] = -1.0;
  for (int i = 1; i <= n; ++i) {
    node[static_cast<std::size_t>(i)].s = P.jdwec(i, jj);
    node[static_cast<std::size_t>(i)].d = P.kdwec(i, jj);
  }

  // compute
  for (int ian = 1; ian <= n; ++ian) {
    auto a = static_cast<std::size_t>(ian);
    Node& na = node[a];
    int is = na.s, id = na.d;
    na.s = std::max(is, id);
    na.d = std::min(is, id);
    na.var = 0.5 - 0.25 * (fff[static_cast<std::size_t>(is)] + fff[static_cast<std::size_t>(id)]);
    if (is == 0 || id == 0) {
      fff[a] = 0.0;
      continue;
    }
    if (ian > 1 && na.s == node[a - 1].s && na.d == node[a - 1].d) {
      fff[a] = fff[a - 1];
      continue;
    }
    double fi = -1.0;
    na.l = 1.0;
    waiting.insert(ian);
    std::int64_t last = ian;  // every later member lies below
    while (!waiting.empty()) {
      auto j = static_cast<std::size_t>(last = waiting.pop_below(last));
      Node& nj = node[j];
      double r = 0.5 * nj.l;
      int ks = nj.s, kd = nj.d;
      if (ks > 0) {
        Node& ns = node[static_cast<std::size_t>(ks)];
        if (ns.l == 0.0) waiting.insert(ks);
        ns.l += r;
        if (kd > 0) {
          Node& nd = node[static_cast<std::size_t>(kd)];
          if (nd.l == 0.0) waiting.insert(kd);
          nd.l += r;
        }
      }
      fi += nj.l * nj.l * nj.var;
      nj.l = 0.0;
    }
    fff[a] = fi;
  }

  // write
  for (int i = 1; i <= n; ++i) {
    N.nrmdiag(i) = node[static_cast<std::size_t>(i)].var;
    N.inbreed(i, jj) = fff[static_cast<std::size_t>(i)];
  }
  N.inbrset(jj) = 1;
  option = true;
}

// ---- diagonal of a pedigree given its fixed levels ------------------------------

void pedigree_diagonal(const LevelPedigree& ped, const double* whole, std::vector<double>& a) {
  // set up: l is the entry of the current row of (I - P)^-1 at an
  // ancestor, and l != 0 marks an ancestor as waiting; a fixed ancestor is
  // never reached.  below(i): level i descends from a fixed level, so
  // its paths differ from those of the whole pedigree.
  const std::int64_t n = ped.size();
  std::vector<double> l(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<char> below(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 1; i <= n; ++i) {
    const PedRow& r = ped.at(i);
    for (int k = 0; k < 3 && r.p[k] > 0; ++k)
      if (ped.is_fixed(r.p[k]) || below[static_cast<std::size_t>(r.p[k])]) below[static_cast<std::size_t>(i)] = 1;
  }
  a.assign(static_cast<std::size_t>(n), 0.0);
  MaxSet waiting(n);
  auto pass_on = [&](const PedRow& from, double x) {
    for (int k = 0; k < 3 && from.p[k] > 0; ++k) {
      const std::int32_t p = from.p[k];
      if (ped.is_fixed(p)) continue;
      double& lp = l[static_cast<std::size_t>(p)];
      if (lp == 0.0) waiting.insert(p);
      lp += from.c[k] * x;
    }
  };

  // compute: the variance the ancestors pass on, sum of l^2 D; levels
  // listed one after the other with the same ancestors (brothers) share it
  double from_ancestors = 0.0;
  bool traced = false;  // from_ancestors is that of level i - 1
  for (std::int64_t i = 1; i <= n; ++i) {
    const bool known = whole && !below[static_cast<std::size_t>(i)];
    if (ped.is_fixed(i) || known) {
      if (known && !ped.is_fixed(i)) a[static_cast<std::size_t>(i - 1)] = whole[i - 1];
      traced = false;
      continue;
    }
    const PedRow& ri = ped.at(i);
    const PedRow& prev = ped.at(i - 1);
    const bool same = traced && std::equal(ri.p, ri.p + 3, prev.p) && std::equal(ri.c, ri.c + 3, prev.c);
    traced = true;
    if (!same) {
      from_ancestors = 0.0;
      pass_on(ri, 1.0);
      std::int64_t last = i;  // every later member lies below
      while (!waiting.empty()) {
        last = waiting.pop_below(last);
        double& lj = l[static_cast<std::size_t>(last)];
        const PedRow& rj = ped.at(last);
        from_ancestors += lj * lj * rj.var;
        pass_on(rj, lj);
        lj = 0.0;
      }
    }
    a[static_cast<std::size_t>(i - 1)] = from_ancestors + ri.var;
  }
}

void sire_diagonal(std::int64_t n, const std::int32_t* sire, const std::int32_t* mgs, const std::int32_t* mgd,
                   const double* rec, std::vector<double>& a) {
  LevelPedigree ped = sire_levels(n, sire, mgs, mgd);
  take_diagonal_record(ped, rec, nullptr);
  conditional_diagonal(ped, nullptr, a);
}

// ---- X-linked inbreeding ---------------------------------------------------

namespace nrm_inverse_detail {

void check_sexcode(int idad, int imum, int jj, int ianim) {
  auto& P = pedigreelist;
  auto mismatch = [&](const char* role, int parent, const char* sex, int code) {
    errl_set(1, fmt::free("XLINK: Pedigree/sex mismatch ??"));
    errl_set(2, fmt::free("Animal no.", ianim, "  ID =", P.idwec(ianim, jj)));
    errl_set(3, fmt::free(role, parent, " ID =", P.idwec(parent, jj)));
    errl_set(4, fmt::free(" ... has sex code           ", P.jwsex(parent, jj)));
    errl_set(5, fmt::free(std::string(" ... expected code for ") + sex, code));
    write_errlines(1, 5, true);
  };
  if (idad > 0 && P.jwsex(idad, jj) != 1)
    mismatch("Sire no.  ", idad, "males", 1);
  else if (imum > 0 && P.jwsex(imum, jj) != 2)
    mismatch("Dam no.   ", imum, "females", 2);
}

void inbreed_xxlink(int jj, int nanim) {
  // check inputs: every sex code
  auto& P = pedigreelist;
  auto& N = nrminverse;
  const int n = nanim;
  for (int i = 1; i <= n; ++i) {
    int x = P.jwsex(i, jj);
    if (x != 1 && x != 2) {
      io::screen(fmt::free("Invalid \"sex\" code: animal,code =", P.idwec(i, jj), x));
      stopzelmor();
    }
  }

  // set up
  std::vector<double> u(static_cast<std::size_t>(n) + 1, 0.0), v(static_cast<std::size_t>(n) + 1, 0.0);
  Descendants desc(jj, n);
  auto female = [&](int j) { return P.jwsex(j, jj) == 2; };

  // compute: column i of the factor reaches only the animals that inherit
  // an X chromosome from i (a male passes none to his sons); v is 0 for
  // every other later animal, as a scan of all later animals would set it.
  PhaseProgress progress("X-linked inbreeding coefficients", options.terse);
  for (int i = 1; i <= n; ++i) {
    int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
    check_sexcode(s, t, jj, i);
    progress.at(i, n, "animal");
    double d;
    if (t == 0)
      d = s == 0 && female(i) ? 1.0 : 0.5;
    else if (!female(i) || s > 0)
      d = 0.25 * (2.0 - u[static_cast<std::size_t>(t)]);
    else
      d = 0.25 * (4.0 - u[static_cast<std::size_t>(t)]);
    u[static_cast<std::size_t>(i)] += d;
    v[static_cast<std::size_t>(i)] = std::sqrt(d);
    desc.walk(
        i,
        [&](int j, int o) { return P.kdwec(o, jj) == j || (P.jdwec(o, jj) == j && female(o)); },
        [&](int j) {
          int sj = P.jdwec(j, jj), tj = P.kdwec(j, jj);
          double w = 0.0;
          if (sj >= i && female(j)) w = v[static_cast<std::size_t>(sj)];
          if (tj >= i) w += 0.5 * v[static_cast<std::size_t>(tj)];
          if (w != 0.0) u[static_cast<std::size_t>(j)] += w * w;
          v[static_cast<std::size_t>(j)] = w;
          return w != 0.0;
        });
    for (int j : desc.touched()) v[static_cast<std::size_t>(j)] = 0.0;
  }

  // write
  for (int i = 1; i <= n; ++i)
    if (P.jwsex(i, jj) != 1 && u[static_cast<std::size_t>(i)] > 1.0) N.inbreed(i, jj) = u[static_cast<std::size_t>(i)] - 1.0;
  N.inbrset(jj) = 1;
}

}  // namespace nrm_inverse_detail

}  // namespace zl
