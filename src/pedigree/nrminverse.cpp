#include "pedigree/nrminverse.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "pedigree/geninverse.h"
#include "base/zlmroutines.h"
#include "sparse/linkedlist.h"
#include "state/filenames.h"
#include "state/geninverse.h"
#include "state/linked_list.h"
#include "state/model.h"
#include "state/nrminverse.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace zl {

namespace {

constexpr int kSumPed = 9;      // "SumPedigree.out"
constexpr int kPruned = 17;     // pruned pedigree files

std::string kovrnd_of(int irand) { return std::string(fmt::strip(model.kovrnd(irand))); }

// Adds one element (or a short ascending list of columns) to row r of the
// store, values added.
void add1(std::int64_t r, std::int32_t c, double v) {
  bool err = false;
  lnkzhz(r, 1, &c, &v, true, err);
}

// ---- checksum ---------------------------------------------------------------

struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void i4(std::int32_t v) { bytes(&v, 4); }
  void r8(double v) { bytes(&v, 8); }
};

// ---- descendants of one animal, parents before offspring ------------------
//
// Quaas's algorithm and the X-linked inbreeding build column i of the
// factor L of A: its entries are non-zero only at animals that descend from
// i.  Visiting just those, in an order where every parent comes before its
// offspring, gives the same column as a scan of all later animals, at a
// cost proportional to the descendants instead of the whole pedigree.
// Animals are grouped by generation number (1 + the larger generation of
// the parents), which is such an order.
class Descendants {
 public:
  Descendants(int jj, int n) : n_(n) {
    auto& P = pedigreelist;
    gen_.assign(static_cast<std::size_t>(n) + 1, 0);
    start_.assign(static_cast<std::size_t>(n) + 2, 0);
    int gmax = 0;
    for (int i = 1; i <= n; ++i) {
      int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
      int g = 0;
      if (s > 0) g = std::max(g, gen_[static_cast<std::size_t>(s)] + 1);
      if (t > 0) g = std::max(g, gen_[static_cast<std::size_t>(t)] + 1);
      gen_[static_cast<std::size_t>(i)] = g;
      gmax = std::max(gmax, g);
      if (s > 0) ++start_[static_cast<std::size_t>(s)];
      if (t > 0 && t != s) ++start_[static_cast<std::size_t>(t)];
    }
    // offspring lists in compressed form
    std::int64_t acc = 0;
    for (int i = 1; i <= n + 1; ++i) {
      std::int64_t c = start_[static_cast<std::size_t>(i)];
      start_[static_cast<std::size_t>(i)] = acc;
      acc += c;
    }
    off_.assign(static_cast<std::size_t>(acc), 0);
    std::vector<std::int64_t> fill(start_.begin(), start_.end());
    for (int i = 1; i <= n; ++i) {
      int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
      if (s > 0) off_[static_cast<std::size_t>(fill[static_cast<std::size_t>(s)]++)] = i;
      if (t > 0 && t != s) off_[static_cast<std::size_t>(fill[static_cast<std::size_t>(t)]++)] = i;
    }
    bucket_.resize(static_cast<std::size_t>(gmax) + 1);
    mark_.assign(static_cast<std::size_t>(n) + 1, 0);
  }

  // walk: visits the descendants of a that pass(parent, offspring) lets
  // through, parents first; visit(j) returns whether j passes anything on.
  template <class Pass, class Visit>
  void walk(int a, Pass pass, Visit visit) {
    touched_.clear();
    mark_[static_cast<std::size_t>(a)] = 1;
    touched_.push_back(a);
    int glo = gen_[static_cast<std::size_t>(a)] + 1, ghi = -1;
    auto push_offspring = [&](int j) {
      for (std::int64_t k = start_[static_cast<std::size_t>(j)]; k < start_[static_cast<std::size_t>(j) + 1]; ++k) {
        int o = off_[static_cast<std::size_t>(k)];
        if (mark_[static_cast<std::size_t>(o)] || !pass(j, o)) continue;
        mark_[static_cast<std::size_t>(o)] = 1;
        touched_.push_back(o);
        int g = gen_[static_cast<std::size_t>(o)];
        bucket_[static_cast<std::size_t>(g)].push_back(o);
        ghi = std::max(ghi, g);
      }
    };
    push_offspring(a);
    for (int g = glo; g <= ghi; ++g) {
      auto& b = bucket_[static_cast<std::size_t>(g)];
      for (std::size_t m = 0; m < b.size(); ++m) {
        int j = b[m];
        if (visit(j)) push_offspring(j);
      }
      b.clear();
    }
    for (int j : touched_) mark_[static_cast<std::size_t>(j)] = 0;
  }

  // Animals met by the last walk (a first); their work entries need reset.
  const std::vector<int>& touched() const { return touched_; }

 private:
  int n_;
  std::vector<int> gen_;
  std::vector<std::int64_t> start_;
  std::vector<int> off_;
  std::vector<std::vector<int>> bucket_;
  std::vector<char> mark_;
  std::vector<int> touched_;
};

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

// Summary-file lines go to unit 9; a caller without it open gets them on
// the screen instead of a failure.
void sum_line(const std::string& s) {
  if (io::unit_open(kSumPed))
    io::write_line(kSumPed, s);
  else
    io::screen(s);
}

}  // namespace

// ---- names, kinds, checksums ---------------------------------------------

namespace {
std::string numbered(std::string name, std::size_t pos, int k) {
  // pos: 1-based position of the digit in the template
  if (name.size() < pos) name.resize(pos, ' ');
  if (k >= 0 && k <= 9) {
    name[pos - 1] = static_cast<char>('0' + k);
  } else {
    std::string d = std::to_string(k);
    std::size_t at = pos >= d.size() ? pos - d.size() : 0;
    name.replace(at, d.size(), d);
  }
  return name;
}
}  // namespace

std::string nrm_file_name(int k) { return numbered(std::string(fmt::strip(filenames.nrmfile)), 10, k); }
std::string pruped_file_name(int k) { return numbered(std::string(fmt::strip(filenames.prupedfile)), 14, k); }

std::int32_t nrm_kind(int irand) {
  std::string kov = kovrnd_of(irand);
  auto& P = pedigreelist;
  if (options.siremodel) return options.siremgd ? kNrmSireMgd : kNrmSire;
  if (kov == "SEX") return P.dosage ? kNrmDosage : kNrmXlinked;
  return P.dose_ainv ? kNrmDosage : kNrmAutosomal;
}

std::uint64_t pedigree_checksum(int k) {
  auto& P = pedigreelist;
  int n = P.nannew(k);
  Fnv f;
  f.i4(n);
  bool sex = P.jwsex.allocated() && P.jwsex.size() > 0;
  bool mgd = options.siremgd && P.ldwec.allocated() && P.ldwec.size() > 0;
  bool inb = P.inbrpredef && P.jwinbr.allocated() && P.jwinbr.size() > 0;
  for (int i = 1; i <= n; ++i) {
    f.i4(P.idwec(i, k));
    f.i4(P.jdwec(i, k));
    f.i4(P.kdwec(i, k));
    if (sex) f.i4(P.jwsex(i, k));
    if (mgd) f.i4(P.ldwec(i, k));
    if (inb) f.r8(P.jwinbr(i, k));
  }
  return f.h;
}

void setup_inbreed() {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  int m = 0, n = 0;
  for (std::int64_t i = P.iranno.lo(); i <= P.iranno.hi(); ++i) m = std::max(m, P.iranno(i));
  for (std::int64_t k = P.nannew.lo(); k <= P.nannew.hi(); ++k) n = std::max(n, P.nannew(k));
  N.inbreed.alloc("INBREED", 1, n, 1, m, 0.0);
  N.inbrset.alloc("INBRSET", 1, m, 0);
}

// ---- the element store for one build -------------------------------------

namespace nrm_inverse_detail {

void alloc_store(std::int64_t n, std::int64_t capacity) {
  auto& L = linked_list;
  L.ifirst.alloc("IFIRST", 1, n + 1, 0);
  L.zhz.alloc("ZHZ", 1, capacity, 0.0);
  L.inext.alloc("INEXT", 1, capacity, 0);
  L.ivcol.alloc("IVCOL", 1, capacity, 0);
  L.lmxcol = L.ivcol.size();
  L.lmx1st = L.ifirst.size();
  L.nrczhz = 0;
}

void release_store() {
  auto& L = linked_list;
  L.zhz.dealloc();
  L.ifirst.dealloc();
  L.inext.dealloc();
  L.ivcol.dealloc();
}

}  // namespace nrm_inverse_detail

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
    depth.assign(static_cast<std::size_t>(mglen) + 1, 0.0f);
    linped.assign(static_cast<std::size_t>(mglen) + 1, 0);
  } catch (const std::bad_alloc&) {
    zlm_stop("alloc tivok");
  }
  // weight 0.5^g of every position of generation g
  depth[1] = 1.0f;
  {
    std::int64_t l = 1;
    for (int g = 1; l < mglen; ++g) {
      float r = 0.5f * depth[static_cast<std::size_t>(l)];
      std::int64_t last = std::min(mglen, l + (std::int64_t{1} << g));
      for (std::int64_t p = l + 1; p <= last; ++p) depth[static_cast<std::size_t>(p)] = r;
      l = last;
    }
  }

  // compute
  auto sped = [&](int k) -> std::int32_t& { return ped[2 * static_cast<std::size_t>(k)]; };
  auto dped = [&](int k) -> std::int32_t& { return ped[2 * static_cast<std::size_t>(k) + 1]; };
  for (int ia = 1; ia <= n; ++ia) {
    int kk = 0;
    int is = P.jdwec(ia, jj), id = P.kdwec(ia, jj);
    if (ia % 5000 == 0 && !options.terse) io::screen(fmt::free("inbreed : at", ia, "  of", n));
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

// ---- Henderson's rules ------------------------------------------------------

namespace {

// Dosage compensation of a built inverse: elements between two males are
// scaled by gamma^-2, between a male and a female by gamma^-1.
void dosage_scale(int jj, int n, const char* label) {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& L = linked_list;
  double gamma1 = 1.0 / P.dc_gamma, gamma2 = gamma1 * gamma1;
  std::int64_t nmale = 0;
  for (int i = 1; i <= n; ++i) {
    bool mi = P.jwsex(i, jj) == 1;
    if (mi) {
      ++nmale;
      N.nrmdiag(i) *= gamma2;
    }
    for (std::int64_t p = L.ifirst(i); p > 0; p = L.inext(p)) {
      bool mc = P.jwsex(L.ivcol(p), jj) == 1;
      if (mi && mc)
        L.zhz(p) *= gamma2;
      else if (mi != mc)
        L.zhz(p) *= gamma1;
    }
  }
  N.detl += 2.0 * static_cast<double>(nmale) * std::log(P.dc_gamma);
  io::screen(fmt::free(std::string(label), P.dc_gamma));
}

}  // namespace

namespace nrm_inverse_detail {

void animal_nrm(int jj, int nanim) {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& R = randasfix;
  const int n = nanim;
  const bool anyfix = R.asfixed.allocated() && R.asfixed.size() > 0;
  auto fixed = [&](int i) { return anyfix && i >= R.asfixed.lo() && i <= R.asfixed.hi() && R.asfixed(i) != 0; };
  bool err = false;

  for (int i = 1; i <= n; ++i) {
    if (i % 20000 == 0 && !options.terse) io::screen(fmt::free("  NRM : at", i, "  of", n));
    double d = N.nrmdiag(i);
    double b;
    int s, t;
    // set up: the animal's own term
    if (!fixed(i)) {
      if (d < 100.0 * numbers.zero) {
        errl_set(1, fmt::free("NRM inverse: small diagonal found!", d));
        errl_set(2, fmt::free("   this means that the NRM is (almost) singular"));
        errl_set(3, fmt::free("Problem occurred for invidual", i, P.idwec(i, jj)));
        write_errlines(1, 3, true);
      }
      N.detl += std::log(d);
      b = 1.0 / d;
      N.nrmdiag(i) = b;
      s = P.jdwec(i, jj);
      t = P.kdwec(i, jj);
    } else {
      b = R.psfixfact;
      N.nrmdiag(i) = -1.0;
      s = t = 0;
    }

    // compute: its contributions, parents' rows first
    if (s < 1 && t < 1) {
      if (b > 0.0) add1(i, i, b);
    } else if (s == t) {
      // selfing: both halves fall on one parent; a pseudo-fixed parent
      // makes every element of the animal unit-sized
      double x = fixed(s) ? 1.0 : b;
      add1(s, s, x);
      std::int32_t c[2] = {s, i};
      double v[2] = {-x, x};
      lnkzhz(i, 2, c, v, true, err);
    } else {
      int p1 = std::min(s, t), p2 = std::max(s, t);
      int m = (p1 > 0 && fixed(p1) ? 1 : 0) + (fixed(p2) ? 1 : 0);
      double x = m == 0 ? b : 4.0 / (2.0 + m);
      if (p1 > 0) {
        add1(p1, p1, 0.25 * x);
        std::int32_t c[2] = {p1, p2};
        double v[2] = {0.25 * x, 0.25 * x};
        lnkzhz(p2, 2, c, v, true, err);
        std::int32_t ci[3] = {p1, p2, i};
        double vi[3] = {-0.5 * x, -0.5 * x, b};
        lnkzhz(i, 3, ci, vi, true, err);
      } else {
        add1(p2, p2, 0.25 * x);
        std::int32_t ci[2] = {p2, i};
        double vi[2] = {-0.5 * x, b};
        lnkzhz(i, 2, ci, vi, true, err);
      }
    }
  }
  N.nnrm = static_cast<std::int32_t>(linked_list.nrczhz);
  if (P.dose_ainv) dosage_scale(jj, n, "Scaled A-inverse - dosage comp. factor = ");
}

}  // namespace nrm_inverse_detail

// ---- X-linked inbreeding and inverse ---------------------------------------

namespace {

// Mendelian-sampling variance of the X-linked matrix; ft is the dam's
// inbreeding coefficient.
double xlink_variance(bool female, int s, int t, double ft) {
  if (t == 0) return s == 0 && female ? 1.0 : 0.5;
  if (!female || s > 0) return 0.25 * (1.0 - ft);
  return 0.25 * (3.0 - ft);
}

}  // namespace

namespace nrm_inverse_detail {

void check_sexcode(int idad, int imum, int jj, int ianim) {
  auto& P = pedigreelist;
  int nl = 0;
  if (idad > 0 && P.jwsex(idad, jj) != 1) {
    errl_set(1, fmt::free("XLINK: Pedigree/sex mismatch ??"));
    errl_set(2, fmt::free("Animal no.", ianim, "  ID =", P.idwec(ianim, jj)));
    errl_set(3, fmt::free("Sire no.  ", idad, " ID =", P.idwec(idad, jj)));
    errl_set(4, fmt::free(" ... has sex code           ", P.jwsex(idad, jj)));
    errl_set(5, fmt::free(" ... expected code for males", 1));
    nl = 5;
  } else if (imum > 0 && P.jwsex(imum, jj) != 2) {
    errl_set(1, fmt::free("XLINK: Pedigree/sex mismatch ??"));
    errl_set(2, fmt::free("Animal no.", ianim, "  ID =", P.idwec(ianim, jj)));
    errl_set(3, fmt::free("Dam no.   ", imum, " ID =", P.idwec(imum, jj)));
    errl_set(4, fmt::free(" ... has sex code           ", P.jwsex(imum, jj)));
    errl_set(5, fmt::free(" ... expected code for females", 2));
    nl = 5;
  }
  if (nl > 0) write_errlines(1, nl, true);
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
  for (int i = 1; i <= n; ++i) {
    int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
    check_sexcode(s, t, jj, i);
    if (i % 10000 == 0 && !options.terse) io::screen(fmt::free("  X-inbr: at", i, "  of", n));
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

void animal_xlink(int jj, int nanim) {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& L = linked_list;
  auto& R = randasfix;
  const int n = nanim;
  L.ifirst.fill(0);
  L.inext.fill(0);
  L.zhz.fill(0.0);
  L.nrczhz = 0;
  N.nrmdiag.fill(0.0);
  const bool anyfix = R.asfixed.allocated() && R.asfixed.size() > 0;

  // compute
  for (int i = 1; i <= n; ++i) {
    int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
    bool female = P.jwsex(i, jj) == 2;
    if (anyfix && R.asfixed(i) != 0) {
      io::screen(fmt::free(" xlinked NRM inverse & PSEUDOFIX"));
      zlm_notyet();
    }
    if (i % 20000 == 0 && !options.terse) io::screen(fmt::free("  X-NRM: at", i, "  of", n));
    double d = xlink_variance(female, s, t, t > 0 ? N.inbreed(t, jj) : 0.0);
    if (d < 100.0 * numbers.zero) {
      errl_set(1, fmt::free("XLINK inverse: small diagonal found!", d));
      errl_set(2, fmt::free("   this means that the NRM is (almost) singular"));
      errl_set(3, fmt::free("Problem occurred for invidual", i, P.idwec(i, jj)));
      write_errlines(1, 3, true);
    }
    double b = 1.0 / d;
    N.detl += std::log(d);
    N.nrmdiag(i) = b;
    add1(i, i, b);
    if (female && s > 0) {
      add1(s, s, b);
      add1(i, s, -b);
      if (t == s) {
        errl_set(1, fmt::free(" sire & dam ID are identical "));
        errl_set(2, fmt::free(" not implemented for X-linked NRM inverse"));
        write_errlines(1, 2, true);
      }
      if (t > 0) add1(std::max(s, t), std::min(s, t), 0.5 * b);
    }
    if (t > 0) {
      add1(t, t, 0.25 * b);
      add1(i, t, -0.5 * b);
    }
  }
  N.nnrm = static_cast<std::int32_t>(L.nrczhz);
  if (P.dosage) dosage_scale(jj, n, "Scaled S-inverse - dosage comp. factor = ");
}

}  // namespace nrm_inverse_detail

// ---- Quaas's algorithm -----------------------------------------------------

void animal_nrm_alt(int jj, int nan, std::int64_t mzhz) {
  (void)mzhz;
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& R = randasfix;
  const int n = nan;
  if (options.verbose) io::screen(fmt::free("Using alternative NRM/Inbreeding calculations (Quaas)"));
  std::vector<double> u(static_cast<std::size_t>(n) + 1, 0.0), v(static_cast<std::size_t>(n) + 1, 0.0);
  Arr1<int> skipped("skipped", 0, n, 0);
  const bool anyfix = R.asfixed.allocated() && R.asfixed.size() > 0;
  Descendants desc(jj, n);
  bool err = false;

  // compute
  for (int a = 1; a <= n; ++a) {
    if (anyfix && R.asfixed(a) != 0) {
      if (R.psfixfact != 0.0) {
        io::screen(fmt::free("treat random as fixed - not implemented "));
        stopzelmor();
      }
      // passed over: no column, no elements; marked like the other
      // builders mark a pseudo-fixed animal
      skipped(a) = 1;
      N.nrmdiag(a) = -1.0;
      continue;
    }
    int s = P.jdwec(a, jj), m = P.kdwec(a, jj);
    double x = 0.0;
    if (s > 0) x = u[static_cast<std::size_t>(s)];
    if (m > 0) x += u[static_cast<std::size_t>(m)];
    double d;
    if (!(x > 0.0)) {
      d = 1.0;
      v[static_cast<std::size_t>(a)] = 1.0;
      u[static_cast<std::size_t>(a)] += 1.0;
    } else {
      x = 1.0 - 0.25 * x;
      d = 1.0 / x;
      u[static_cast<std::size_t>(a)] += x;
      v[static_cast<std::size_t>(a)] = std::sqrt(x);
      N.detl += std::log(std::sqrt(x));
    }
    N.nrmdiag(a) = d;

    // column a of L, at the descendants of a only
    desc.walk(
        a, [](int, int) { return true; },
        [&](int l) {
          int p = P.jdwec(l, jj), q = P.kdwec(l, jj);
          double y = 0.0;
          if (p >= a) y = v[static_cast<std::size_t>(p)];
          if (q >= a) y += v[static_cast<std::size_t>(q)];
          if (y != 0.0) {
            y = 0.5 * y;
            u[static_cast<std::size_t>(l)] += y * y;
          }
          v[static_cast<std::size_t>(l)] = y;
          return y != 0.0;
        });
    for (int j : desc.touched()) v[static_cast<std::size_t>(j)] = 0.0;

    double d2 = -0.5 * d, d4 = 0.25 * d;
    int p1 = std::min(s, m), p2 = std::max(s, m);
    if (p1 == p2 && p1 > 0) {
      io::screen(fmt::free("nrm animal_alternative : sire = dam ID not implemented"));
      stopzelmor();
    }
    if (p1 > 0) add1(p1, p1, d4);
    if (p2 > 0) {
      std::int32_t c[2];
      double w[2] = {d4, d4};
      int k = 0;
      if (p1 > 0) c[k++] = p1;
      c[k++] = p2;
      lnkzhz(p2, k, c, w, true, err);
    }
    {
      std::int32_t c[3];
      double w[3];
      int k = 0;
      if (p1 > 0) c[k] = p1, w[k++] = d2;
      if (p2 > 0) c[k] = p2, w[k++] = d2;
      c[k] = a, w[k++] = d;
      lnkzhz(a, k, c, w, true, err);
    }
    if (options.verbose && a % 1000 == 0) io::screen(fmt::free("alt NRM: at", a));
  }

  // write: an animal passed over has no coefficient of its own; it counts
  // as not inbred and stays out of the averages
  for (int i = 1; i <= n; ++i) N.inbreed(i, jj) = skipped(i) ? 0.0 : u[static_cast<std::size_t>(i)] - 1.0;
  N.inbrset(jj) = 1;
  inbr_summry(jj, n, false, &skipped);
  N.detl = 2.0 * N.detl;
  N.nnrm = static_cast<std::int32_t>(linked_list.nrczhz);
}

void inbr_summry(int jj, int nan, bool predef, const Arr1<int>* skip) {
  // compute
  auto& N = nrminverse;
  double sum = 0.0, sumpos = 0.0;
  int n = 0, counted = 0;
  for (int i = 1; i <= nan; ++i) {
    if (skip && (*skip)(i) != 0) continue;
    double f = N.inbreed(i, jj);
    ++counted;
    sum += f;
    if (f > 0.0) {
      ++n;
      sumpos += f;
    }
  }
  double fbar = counted > 0 ? 100.0 * sum / counted : 0.0;
  double fbar1 = n > 0 ? 100.0 * sumpos / n : 0.0;

  // write
  std::vector<std::string> lines;
  lines.push_back("");
  lines.push_back(" Inbreeding coefficients for random effect" + fmt::I(jj, 4) + (predef ? " predefined" : " computed"));
  lines.push_back(" No. of inbred animals          =" + fmt::I(n, 8));
  lines.push_back(" Average inbreeding coefficient =" + fmt::F(fbar, 8, 4) + " (in %)");
  if (n > 0) lines.push_back(" ... amongst inbred animals     =" + fmt::F(fbar1, 8, 4) + " (in %)");
  for (auto& l : lines) {
    if (options.verbose) io::screen(l);
    sum_line(l);
  }
}

// ---- element count ---------------------------------------------------------

void nnrm_count(const std::string& kovrnd, int nanim, int jj, std::int64_t& mzhz) {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& L = linked_list;
  std::string kov(fmt::strip(kovrnd));
  bool overflow = false;
  for (;;) {
    // set up
    L.inext.dealloc();
    L.ivcol.dealloc();
    L.inext.alloc("INEXT", 1, mzhz, 0);
    L.ivcol.alloc("IVCOL", 1, mzhz, 0);
    L.lmxcol = L.ivcol.size();
    L.lmx1st = L.ifirst.size();
    L.nrczhz = 0;
    L.ifirst.fill(0);
    overflow = false;

    // compute: structure only; a full store ends the pass at once
    auto ins = [&](int row, std::int32_t* c, int k) {
      bool e = false;
      lnkzhz(row, k, c, nullptr, false, e);
      overflow = overflow || e;
    };
    for (int i = 1; i <= nanim && !overflow; ++i) {
      int s = P.jdwec(i, jj), d = P.kdwec(i, jj);
      if (kov == "NRM") {
        int p1 = std::min(s, d), p2 = std::max(s, d);
        if (p2 > 0 && p1 > 0) {
          std::int32_t c[1] = {p1};
          ins(p2, c, 1);
        }
        std::int32_t c[2];
        int k = 0;
        if (p1 > 0) c[k++] = p1;
        if (p2 > 0 && p2 != p1) c[k++] = p2;
        if (k > 0) ins(i, c, k);
      } else if (kov == "SEX") {
        if (P.jwsex(i, jj) == 2 && s > 0) {
          std::int32_t c[1] = {s};
          ins(i, c, 1);
          if (d > 0) {
            std::int32_t c2[1] = {std::min(s, d)};
            ins(std::max(s, d), c2, 1);
          }
        }
        if (d > 0) {
          std::int32_t c[1] = {d};
          ins(i, c, 1);
        }
      }
    }
    if (!overflow) break;
    // grow by 1.3; a capacity of 1 would round back to itself and loop
    mzhz = std::max<std::int64_t>(std::llround(static_cast<double>(mzhz) * 1.3), mzhz + 1);
    if (mzhz > kMaxZhz) {
      io::screen(fmt::free("Max. no. of elements in NRM exceeded !"));
      io::screen(fmt::free("Reset parameter \"MAXZHZ\" & recompile "));
      stopzelmor();
    }
  }

  // write
  L.nrczhz += nanim;
  N.nnrm = static_cast<std::int32_t>(L.nrczhz);
  if (options.details) io::screen(fmt::free("NRM-Count: ", kov, " nanim, nnz", nanim, N.nnrm));
  L.inext.dealloc();
  L.ivcol.dealloc();
}

// ---- the relationship inverse file ------------------------------------------

void write_nrm(io::BinWriter& out, int irand, int nan, int irunno) {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& L = linked_list;
  auto& G = geninverse;
  if (!G.nnginv.allocated() || irand > G.nnginv.hi()) {
    int kr = std::max<int>(numbers.krand, irand);
    G.nnginv.alloc("nnginv", 1, kr, 0);
    G.detginv.alloc("detginv", 1, kr, 0.0);
  }
  G.nnginv(irand) = N.nnrm;
  G.detginv(irand) = N.detl;

  // write: the header carries, after the items every reader takes, the
  // kind of matrix and a checksum of the pedigree, for the reuse test
  std::uint64_t ck = pedigree_checksum(irunno);
  bool ok = true;
  out.i4(nan).i4(nan > 0 ? P.idwec(1, irunno) : 0).i4(nan > 0 ? P.idwec(nan, irunno) : 0).i4(options.siremodel ? 1 : 0);
  out.i4(nrm_kind(irand)).i4(static_cast<std::int32_t>(ck & 0xffffffffu)).i4(static_cast<std::int32_t>(ck >> 32));
  ok = out.end_record() && ok;
  out.i4(N.nnrm).r8(N.detl);
  ok = out.end_record() && ok;
  out.r8s(N.nrmdiag.data(), nan);
  ok = out.end_record() && ok;
  for (int r = 1; r <= nan; ++r) {
    for (std::int64_t p = L.ifirst(r); p > 0; p = L.inext(p)) {
      out.i4(L.ivcol(p)).i4(r).r8(L.zhz(p));
      ok = out.end_record() && ok;
    }
  }
  if (!ok) {
    errl_set(1, fmt::free("***** ERROR writing the relationship inverse file : matrix", irunno));
    errl_set(2, fmt::free("   ... is the disk full?"));
    write_errlines(1, 2, true);
  }
  if (options.verbose) {
    io::screen(fmt::free("NRM Inverse no. :", P.iranno(irand), "  \"" + std::string(fmt::strip(model.krandom(irand))) + "\""));
    io::screen(fmt::free("No. of elements =", N.nnrm, "  log determinant =", N.detl));
    if (options.siremodel) io::screen(fmt::free("Sire model !"));
  }
}

void check_nrmhead(bool& match, int iirand, std::int32_t kind, io::BinReader& in) {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto no_match = [&]() {
    io::screen(fmt::free("File with NRM-inverse found - but no match for analysis !"));
    match = false;
  };
  match = true;

  // header: size, first and last identity, kind, pedigree checksum
  std::int32_t nan = 0, id1 = 0, id2 = 0, flag = 0, fkind = 0, lo = 0, hi = 0;
  if (in.next_record() != io::ReadStatus::Ok || !in.i4(nan) || !in.i4(id1) || !in.i4(id2) || !in.i4(flag) ||
      !in.i4(fkind) || !in.i4(lo) || !in.i4(hi))
    return no_match();
  if (nan != P.nannew(iirand)) return no_match();
  if (nan > 0 && (id1 != P.idwec(1, iirand) || id2 != P.idwec(nan, iirand))) return no_match();
  std::uint64_t ck = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) | static_cast<std::uint32_t>(lo);
  if (fkind != kind || ck != pedigree_checksum(iirand)) return no_match();

  // counts, diagonal and every element record must be there
  std::int32_t nn = 0;
  double det = 0.0;
  if (in.next_record() != io::ReadStatus::Ok || !in.i4(nn) || !in.r8(det)) return no_match();
  N.nnrm = nn;
  N.detl = det;
  if (in.next_record() != io::ReadStatus::Ok || in.left() != static_cast<std::size_t>(nan) * 8) return no_match();
  for (std::int32_t e = 0; e < nn; ++e) {
    std::int32_t c = 0, r = 0;
    double x = 0.0;
    if (in.next_record() != io::ReadStatus::Ok || !in.i4(c) || !in.i4(r) || !in.r8(x)) return no_match();
  }
}

// ---- sire model --------------------------------------------------------------

void nrm_invsire(int irand, io::BinWriter& out) {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& R = randasfix;
  io::screen(fmt::free("sire model"));
  int irunno = P.iranno(irand);
  int n = P.nannew(irunno);
  N.nrmdiag.alloc("NRMDIAG", 1, n, 0.0);
  std::int64_t cap = std::min<std::int64_t>(50 * static_cast<std::int64_t>(n), kMaxZhz);
  nrm_inverse_detail::alloc_store(n, cap);
  N.detl = 0.0;
  pseudo_fix(irand, kSumPed, n, irunno);
  auto fixed = [&](int i) { return i > 0 && R.asfixed(i) != 0; };
  // add_to_nrm: one element between two running numbers, in the lower triangle
  auto add = [](int a, int b, double x) { add1(std::max(a, b), std::min(a, b), x); };

  // compute
  if (!options.siremgd) {
    for (int i = 1; i <= n; ++i) {
      int s = P.jdwec(i, irunno), g = P.kdwec(i, irunno);
      double d;
      if (fixed(i)) {
        add(i, i, R.psfixfact);
        N.nrmdiag(i) = -1.0;
        continue;
      }
      if (s > 0 && g > 0 && s != g) {
        d = 11.0 / 16.0;
        add(g, g, 1.0 / 11.0);
        add(s, g, 2.0 / 11.0);
        add(s, s, 4.0 / 11.0);
        add(i, g, -4.0 / 11.0);
        add(i, s, -8.0 / 11.0);
        add(i, i, 16.0 / 11.0);
      } else if (s > 0 && g == s) {
        // the sire is also the maternal grandsire: one coefficient 3/4
        d = 7.0 / 16.0;
        add(s, s, 9.0 / 7.0);
        add(i, s, -12.0 / 7.0);
        add(i, i, 16.0 / 7.0);
      } else if (s > 0) {
        d = 0.75;
        add(s, s, 1.0 / 3.0);
        add(i, s, -2.0 / 3.0);
        add(i, i, 4.0 / 3.0);
      } else if (g > 0) {
        d = 15.0 / 16.0;
        add(g, g, 1.0 / 15.0);
        add(i, g, -4.0 / 15.0);
        add(i, i, 16.0 / 15.0);
      } else {
        d = 1.0;
        add(i, i, 1.0);
      }
      N.detl += std::log(d);
      N.nrmdiag(i) = 1.0 / d;
    }
  } else {
    for (int i = 1; i <= n; ++i) {
      if (fixed(i)) {
        N.nrmdiag(i) = -1.0;
        continue;
      }
      int s = P.jdwec(i, irunno), g = P.kdwec(i, irunno), h = P.ldwec(i, irunno);
      double xm = 16.0;
      if (s > 0 && !fixed(s)) xm -= 4.0;
      if (g > 0 && !fixed(g)) xm -= 1.0;
      if (xm == 11.0 && s == g) xm = 7.0;
      if (h > 0 && !fixed(h)) xm -= 1.0;
      double xx = 16.0 / xm;
      // coefficient of the sire, 3/4 when he is also the maternal grandsire
      double cs = s > 0 && s == g ? 0.75 : 0.5;
      add(i, i, xx);
      if (s > 0) {
        add(i, s, -cs * xx);
        add(s, s, cs * cs * xx);
      }
      if (g > 0 && g != s) {
        add(i, g, -xx / 4.0);
        if (s > 0) add(g, s, xx / 8.0);
        add(g, g, xx / 16.0);
      }
      if (h > 0) {
        add(i, h, -xx / 4.0);
        if (s > 0) add(h, s, cs * xx / 4.0);
        if (g > 0 && g != s) add(h, g, xx / 16.0);
        add(h, h, xx / 16.0);
      }
      N.detl -= std::log(xx);
      N.nrmdiag(i) = xx;
    }
  }

  // write
  N.nnrm = static_cast<std::int32_t>(linked_list.nrczhz);
  write_nrm(out, irand, n, irunno);
  nrm_inverse_detail::release_store();
  N.nrmdiag.dealloc();
  R.asfixed.dealloc();
}

// ---- pseudo-fixed codes -------------------------------------------------------

void pseudo_fix(int irand, int iun, int nan, int irunno) {
  // set up
  auto& P = pedigreelist;
  auto& R = randasfix;
  R.asfixed.alloc("asfixed", 0, nan, 0);
  if (!options.pseudofix) return;
  if (!R.nnpsfix.allocated() || irand > R.nnpsfix.hi()) R.nnpsfix.alloc("nnpsfix", 1, std::max<int>(numbers.krand, irand), 0);
  auto out = [&](const std::string& s) {
    if (io::unit_open(iun))
      io::write_line(iun, s);
    else
      io::screen(s);
  };

  // compute: the first running number of every listed code of this effect
  int n = 0;
  bool listed = R.psfixrand.allocated() && irand >= R.psfixrand.lo() && irand <= R.psfixrand.hi() && R.psfixrand(irand) != 0;
  if (listed) {
    out("  ");
    out(fmt::free(" Levels treated as \"fixed\" "));
    std::string name(fmt::trim(model.krandom(irand)));
    std::unordered_map<std::int32_t, int> where;
    for (int i = 1; i <= R.npsfix; ++i)
      if (fmt::trim(R.psfixname(i)) == name) where.emplace(R.psfixcode(i), 0);
    for (int j = 1; j <= nan; ++j) {
      auto it = where.find(P.idwec(j, irunno));
      if (it != where.end() && it->second == 0) it->second = j;
    }
    for (int i = 1; i <= R.npsfix; ++i) {
      if (fmt::trim(R.psfixname(i)) != name) continue;
      int j = where[R.psfixcode(i)];
      if (j == 0) {
        // a listed code that is not (or no longer) in the pedigree would
        // otherwise be dropped without a word
        errl_set(1, fmt::free("PSEUDOFIX : code", R.psfixcode(i), "of random effect \"" + name + "\"",
                              "is not in its (pruned) pedigree - ignored"));
        write_errlines(1, 1, false);
        continue;
      }
      out(fmt::I(i, 4) + "  " + fmt::pad(R.psfixname(i), 20) + fmt::I(R.psfixcode(i), 15) + fmt::I(j, 7) +
          fmt::I(P.idwec(j, irunno), 15));
      R.asfixed(j) = 1;
      ++n;
    }
  }
  out(fmt::free(" No. of levels to be treated as fixed =", n));
  R.nnpsfix(irand) = n;
}

// ---- one animal-model inverse -------------------------------------------------

namespace nrm_inverse_detail {

void write_pruned(int jj, int nan) {
  auto& P = pedigreelist;
  auto& N = nrminverse;
  std::string name = pruped_file_name(jj);
  if (!io::open_unit(kPruned, name, io::Mode::Write)) {
    errl_set(1, fmt::free("***** ERROR : cannot write file", "\"" + name + "\""));
    write_errlines(1, 1, true);
  }
  for (int i = 1; i <= nan; ++i) {
    int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
    io::write_line(kPruned, fmt::I(i, 8) + fmt::I(s, 8) + fmt::I(t, 8) + fmt::I(P.idwec(i, jj), 16) +
                                fmt::I(s > 0 ? P.idwec(s, jj) : 0, 16) + fmt::I(t > 0 ? P.idwec(t, jj) : 0, 16) +
                                fmt::F(N.inbreed(i, jj), 10, 6));
  }
  io::close_unit(kPruned);
  if (options.verbose) io::screen(fmt::free("File", "\"" + name + "\"", "written"));
}

}  // namespace nrm_inverse_detail

void nrm_inverse(int irand, io::BinWriter& out) {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& L = linked_list;
  const int k = P.iranno(irand);
  const int n = P.nannew(k);
  const std::string kov = kovrnd_of(irand);
  if (options.details) io::screen(fmt::free("BEGIN nrm_inverse", irand));
  bool ready = false;  // Mendelian-sampling variances in place

  // inbreeding coefficients and Mendelian-sampling variances
  if (!options.pedpreproc) {
    N.nrmdiag.alloc("NRMDIAG", 1, n, 0.0);
    bool quaas = false;
    if (kov == "NRM") {
      if (!P.inbrpredef && !options.quaasnrm) {
        if (options.meuwissen) {
          inbreed_meuwissen(k, n, ready);
        } else {
          nrm_inverse_detail::inbreed_tivok(k, n);
          ready = true;
        }
      } else if (P.inbrpredef) {
        for (int i = 1; i <= n; ++i) {
          int s = P.jdwec(i, k), t = P.kdwec(i, k);
          double d = 1.0;
          if (s > 0) d -= 0.25 * (1.0 + P.jwinbr(s, k));
          if (t > 0) d -= 0.25 * (1.0 + P.jwinbr(t, k));
          N.nrmdiag(i) = d;
          N.inbreed(i, k) = P.jwinbr(i, k);
        }
        N.inbrset(k) = 1;
        ready = true;
      } else {
        quaas = true;
      }
    } else if (kov == "SEX") {
      nrm_inverse_detail::inbreed_xxlink(k, n);
    }
    if (!quaas) inbr_summry(k, n, P.inbrpredef);
  } else {
    // the variances came with the pedigree; a copy is used, as the build
    // turns them into their reciprocals and another effect may need them
    if (kov == "SEX" && !(P.jwsex.allocated() && P.jwsex.size() > 0)) {
      io::screen(fmt::free("X-linked NRM inverse & pre-processed pedigree"));
      zlm_notyet();
    }
    N.nrmdiag.alloc("NRMDIAG", 1, n, 0.0);
    for (int i = 1; i <= n && i <= N.ppdiag.hi(); ++i) N.nrmdiag(i) = N.ppdiag(i);
    ready = true;
  }

  pseudo_fix(irand, kSumPed, n, k);

  // size the store from the exact count
  L.ifirst.alloc("IFIRST", 1, static_cast<std::int64_t>(n) + 1, 0);
  std::int64_t guess = std::min<std::int64_t>(25 * static_cast<std::int64_t>(n), kMaxZhz);
  nnrm_count(kov, n, k, guess);
  const std::int64_t cap = L.nrczhz + 1;
  nrm_inverse_detail::alloc_store(n, cap);
  N.detl = 0.0;

  // compute
  if (kov == "NRM" && ready)
    nrm_inverse_detail::animal_nrm(k, n);
  else if (kov == "SEX")
    nrm_inverse_detail::animal_xlink(k, n);
  else
    animal_nrm_alt(k, n, cap);

  // write
  write_nrm(out, irand, n, k);
  nrm_inverse_detail::write_pruned(k, n);
  nrm_inverse_detail::release_store();
  N.nrmdiag.dealloc();
  randasfix.asfixed.dealloc();
  if (options.details) io::screen(fmt::free("END nrm_inverse", irand));
}

// ---- "inbreed.bin" ---------------------------------------------------------------

namespace {

std::uint64_t all_checksum(int m) {
  Fnv f;
  f.i4(m);
  for (int k = 1; k <= m; ++k) {
    std::uint64_t c = pedigree_checksum(k);
    f.bytes(&c, 8);
  }
  return f.h;
}

void inbreed_dims(int& m, int& n) {
  auto& P = pedigreelist;
  m = 0;
  n = 0;
  for (std::int64_t i = P.iranno.lo(); i <= P.iranno.hi(); ++i) m = std::max(m, P.iranno(i));
  for (int k = 1; k <= m; ++k) n = std::max(n, P.nannew(k));
}

}  // namespace

bool write_inbreed() {
  // check inputs: only when every matrix has its coefficients
  auto& P = pedigreelist;
  auto& N = nrminverse;
  int m = 0, n = 0;
  inbreed_dims(m, n);
  if (!N.inbreed.allocated() || !N.inbrset.allocated()) return false;
  for (int k = 1; k <= m; ++k)
    if (N.inbrset(k) == 0) return false;

  // write: record 1 ends with a checksum of the pedigrees, so that a reader
  // can tell a file of another pedigree
  io::BinWriter out;
  std::string name(fmt::strip(filenames.inbrdfile));
  if (!out.open(name)) {
    errl_set(1, fmt::free("***** ERROR : cannot write file", "\"" + name + "\""));
    write_errlines(1, 1, true);
  }
  std::uint64_t ck = all_checksum(m);
  out.i4(m).i4(n);
  for (int k = 1; k <= m; ++k) out.i4(P.nannew(k));
  out.i4(static_cast<std::int32_t>(ck & 0xffffffffu)).i4(static_cast<std::int32_t>(ck >> 32));
  bool ok = out.end_record();
  out.text(filenames.pedfile, 30);
  ok = out.end_record() && ok;
  for (int k = 1; k <= m; ++k)
    for (int i = 1; i <= n; ++i) out.r8(i <= N.inbreed.hi1() ? N.inbreed(i, k) : 0.0);
  ok = out.end_record() && ok;
  auto rows = static_cast<std::int32_t>(P.idwec.hi1() - P.idwec.lo1() + 1);
  auto cols = static_cast<std::int32_t>(P.idwec.hi2() - P.idwec.lo2() + 1);
  out.i4(rows).i4(cols);
  ok = out.end_record() && ok;
  out.i4s(P.idwec.data(), P.idwec.size());
  ok = out.end_record() && ok;
  ok = out.close() && ok;
  if (!ok) {
    errl_set(1, fmt::free("***** ERROR writing file", "\"" + name + "\"", "- is the disk full?"));
    write_errlines(1, 1, true);
  }
  return true;
}

bool check_inbrhead() {
  auto& P = pedigreelist;
  int m = 0, n = 0;
  inbreed_dims(m, n);
  io::BinReader in;
  if (!in.open(std::string(fmt::strip(filenames.inbrdfile)))) return false;
  std::int32_t fm = 0, fn = 0;
  if (in.next_record() != io::ReadStatus::Ok || !in.i4(fm) || !in.i4(fn) || fm != m || fn != n) return false;
  for (int k = 1; k <= m; ++k) {
    std::int32_t nk = 0;
    if (!in.i4(nk) || nk != P.nannew(k)) return false;
  }
  std::int32_t lo = 0, hi = 0;
  if (!in.i4(lo) || !in.i4(hi) || !in.record_done()) return false;
  std::uint64_t ck = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) | static_cast<std::uint32_t>(lo);
  return ck == all_checksum(m);
}

// ---- the stage -------------------------------------------------------------------

void gen_inverses() {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& G = geninverse;
  linked_list.lnktxt = "NRMInv";
  std::string sumname(fmt::strip(filenames.sumpedfile));
  if (io::unit_name(kSumPed) != sumname) {
    io::close_unit(kSumPed);
    if (!io::open_unit(kSumPed, sumname, io::Mode::Append)) {
      errl_set(1, fmt::free("***** ERROR : cannot write file \"" + sumname + "\""));
      write_errlines(1, 1, true);
    }
  }
  if (options.pedigrees && !options.pedpreproc) setup_inbreed();
  const int krand = numbers.krand;
  G.nnginv.alloc("nnginv", 1, krand, 0);
  G.detginv.alloc("detginv", 1, krand, 0.0);

  // compute: per random effect its relationship inverse or general inverse
  for (int irand = 1; irand <= krand; ++irand) {
    const std::string kov = kovrnd_of(irand);
    if (kov == "NRM" || kov == "SEX") {
      const int k = P.iranno(irand);
      const std::string name = nrm_file_name(k);
      std::error_code ec;
      bool reuse = !((kov == "SEX" && P.dosage) || (kov == "NRM" && P.dose_ainv) ||
                     !std::filesystem::exists(name, ec) || (options.pseudofix && !options.solvitonly));
      bool match = false;
      if (reuse) {
        io::BinReader in;
        if (in.open(name)) check_nrmhead(match, k, nrm_kind(irand), in);
        if (match && !options.terse) io::screen(fmt::free("NRM inverse found", irand, k));
      }
      if (!match) {
        if (options.pedpreproc && (kov == "SEX" || options.siremgd)) {
          io::screen(fmt::free("Pre-processed pedigree with X-linked or SIRE+MGD relationship matrix"));
          zlm_notyet();
        }
        io::BinWriter out;
        if (!out.open(name)) {
          errl_set(1, fmt::free("***** ERROR : cannot write file \"" + name + "\""));
          write_errlines(1, 1, true);
        }
        if (options.siremodel)
          nrm_invsire(irand, out);
        else
          nrm_inverse(irand, out);
        if (!out.close()) {
          errl_set(1, fmt::free("***** ERROR writing the relationship inverse file \"" + name + "\""));
          errl_set(2, fmt::free("   ... is the disk full?"));
          write_errlines(1, 2, true);
        }
      }
      G.nnginv(irand) = N.nnrm;
      G.detginv(irand) = N.detl;
      model.kovrnd(irand) = "NRM";
    } else if (kov == "GIN") {
      check_ginverse(irand);
    }
    sum_line(fmt::free(" random effect no. =", irand, model.kovrnd(irand)));
    sum_line(fmt::free(" no. of elements in NRM/GIN inverse ", G.nnginv(irand)));
    sum_line(fmt::free(" log determinant   =", G.detginv(irand)));
  }
  if (options.details) io::screen(fmt::free("END gen_inverses"));

  // write: the end of the summary, the inbreeding coefficients
  write_zlmbottom(kSumPed);
  if (options.pedigrees) write_inbreed();
  if (P.sexpredef) P.jwsex.dealloc();
  if (P.inbrpredef) P.jwinbr.dealloc();
}

}  // namespace zl
