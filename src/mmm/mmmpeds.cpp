#include "mmm/mmmpeds.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/blaslapack.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "mmm/densecalc.h"
#include "pedigree/ginheld.h"
#include "pedigree/nrminverse.h"
#include "pedigree/pseudolevels.h"
#include "recode/equations.h"
#include "recode/bsplcovar.h"
#include "state/estimates_record.h"
#include "state/geninverse_record.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/randomvars_record.h"
#include "state/splines_record.h"

namespace zl {

namespace {

// Adds v at element (p, q) of the store: the diagonal apart, an
// off-diagonal element at its place; on the dense route both into the
// packed matrix.
inline bool add_at(MmmStore& s, std::int64_t p, std::int64_t q, double v, PlaceMiss& miss) {
  if (p <= 0 || q <= 0) return true;  // an equation not in the system receives nothing
  if (s.zdense != nullptr) {
    (*s.zdense)(ijdense(p, q, s.nsrow)) += v;
    return true;
  }
  if (p == q) {
    s.dia(p) += v;
    return true;
  }
  const std::int64_t k = isplok(s, p, q);
  if (k == 0) {
    miss = PlaceMiss{PlaceMiss::Kind::block, p, q, 0, v};
    return false;
  }
  s.xspars(k) += v;
  return true;
}

[[noreturn]] void semip_unreadable(int sp) {
  errl_set(1, fmt::free("***** ERROR reading B-spline covariance file " +
                        fmt::quoted(sp < 1 ? std::string("?") : semip88_name(splines.bsplcov(sp), sp))));
  errl_set(2, fmt::free("      the file is missing or its first record cannot be read"));
  write_errlines(1, 2, true);
  stopzelmor();
}

// One element of a B-spline structure file.
struct SemipElement {
  std::int32_t i, j;
  double a;
};

// read_semip: the structure file of B-spline sp, its log determinant into
// detl and its elements into el.  The file is a few hundred elements at
// most: held, it serves every curve of a nested covariable in one read.
void read_semip(int sp, double& detl, std::vector<SemipElement>& el) {
  io::BinReader in;
  if (sp < 1 || !open_semip88(sp, detl, in)) semip_unreadable(sp);
  SemipElement e{};
  while (in.next_record() == io::ReadStatus::Ok && in.i4(e.i) && in.i4(e.j) && in.r8(e.a)) el.push_back(e);
  in.close();
}

}  // namespace

namespace {

// The store of an assembly as a place for blocks: the element's miss is
// kept for the caller's report.
class StorePlace final : public BlockPlace {
 public:
  StorePlace(MmmStore& s, PlaceMiss& miss) : s_(s), miss_(miss) {}
  bool put(std::int64_t p, std::int64_t q, double v) override { return add_at(s_, p, q, v, miss_); }

 private:
  MmmStore& s_;
  PlaceMiss& miss_;
};

}  // namespace

bool add_block(BlockPlace& place, const BlockEffect& e, std::int64_t ii, std::int64_t jj, double aa,
               const double* zig, const int* llzig, int mfit, bool iidentity) {
  // set up: rows of the coefficients of the two levels
  const int nf = e.nf;
  std::int64_t r[64], c[64];
  std::vector<std::int64_t> rbig, cbig;
  std::int64_t* rr = r;
  std::int64_t* cc = c;
  if (nf > 64) {
    rbig.resize(static_cast<std::size_t>(nf));
    cbig.resize(static_cast<std::size_t>(nf));
    rr = rbig.data();
    cc = cbig.data();
  }
  for (int k = 1; k <= nf; ++k) {
    rr[k - 1] = e.ieqnew(e.rn_start + static_cast<std::int64_t>(nf) * (ii - 1) + k);
    cc[k - 1] = e.ieqnew(e.rn_start + static_cast<std::int64_t>(nf) * (jj - 1) + k);
  }
  auto z = [&](int l, int k) { return zig[(l - 1) + static_cast<std::int64_t>(k - 1) * mfit]; };
  auto f = [&](int l, int k) { return llzig[(l - 1) + static_cast<std::int64_t>(k - 1) * mfit] != 0; };
  auto dia = [&](std::int64_t p, double v) {
    if (p > 0) place.put(p, p, v);
  };
  // an equation not in the system receives nothing
  auto add = [&](std::int64_t p, std::int64_t q, double v) { return p <= 0 || q <= 0 || place.put(p, q, v); };

  // compute: the first applicable case
  if (e.principal) {
    for (int k = 1; k <= nf; ++k) {
      if (ii == jj)
        dia(rr[k - 1], aa);
      else if (!add(rr[k - 1], cc[k - 1], aa))
        return false;
    }
  } else if (iidentity) {
    for (int k = 1; k <= nf; ++k) {
      for (int l = 1; l <= k - 1; ++l)
        if (f(l, k) && !add(rr[k - 1], rr[l - 1], z(l, k))) return false;
      if (f(k, k)) dia(rr[k - 1], z(k, k));
    }
  } else if (ii == jj) {
    for (int k = 1; k <= nf; ++k) {
      if (f(k, k)) dia(rr[k - 1], aa * z(k, k));
      if (e.diagonal) continue;
      for (int l = 1; l <= k - 1; ++l)
        if (f(l, k) && !add(rr[k - 1], rr[l - 1], aa * z(l, k))) return false;
    }
  } else {
    for (int k = 1; k <= nf; ++k) {
      if (e.diagonal) {
        if (!add(rr[k - 1], cc[k - 1], aa * z(k, k))) return false;
        continue;
      }
      for (int l = 1; l <= nf; ++l)
        if (f(l, k) && !add(rr[k - 1], cc[l - 1], aa * z(l, k))) return false;
    }
  }
  return true;
}

MmmStatus add_block(MmmStore& s, const BlockEffect& e, std::int64_t ii, std::int64_t jj, double aa,
                    const double* zig, const int* llzig, int mfit, bool iidentity, PlaceMiss& miss) {
  StorePlace place(s, miss);
  return add_block(place, e, ii, jj, aa, zig, llzig, mfit, iidentity) ? MmmStatus::Ok : MmmStatus::NoPlace;
}

bool add_block_cov(BlockPlace& place, const Arr1<std::int32_t>& ieqnew, const std::int32_t* base, int nn,
                   std::int64_t ii, std::int64_t jj, double aa, const double* zig, const int* llzig, int mfit) {
  std::vector<std::int64_t> r(static_cast<std::size_t>(nn)), c(static_cast<std::size_t>(nn));
  for (int k = 0; k < nn; ++k) {
    r[static_cast<std::size_t>(k)] = ieqnew(ii + base[k]);
    c[static_cast<std::size_t>(k)] = ieqnew(jj + base[k]);
  }
  auto z = [&](int l, int k) { return zig[(l - 1) + static_cast<std::int64_t>(k - 1) * mfit]; };
  auto f = [&](int l, int k) { return llzig[(l - 1) + static_cast<std::int64_t>(k - 1) * mfit] != 0; };
  auto R = [&](int k) { return r[static_cast<std::size_t>(k - 1)]; };
  auto C = [&](int k) { return c[static_cast<std::size_t>(k - 1)]; };
  auto add = [&](std::int64_t p, std::int64_t q, double v) { return p <= 0 || q <= 0 || place.put(p, q, v); };
  if (ii == jj) {
    for (int k = 1; k <= nn; ++k) {
      for (int l = 1; l <= k - 1; ++l)
        if (f(l, k) && !add(R(k), R(l), aa * z(l, k))) return false;
      if (f(k, k) && R(k) > 0) place.put(R(k), R(k), aa * z(k, k));
    }
  } else {
    for (int k = 1; k <= nn; ++k)
      for (int l = 1; l <= nn; ++l)
        if (f(l, k) && !add(R(k), C(l), aa * z(l, k))) return false;
  }
  return true;
}

MmmStatus add_block_cov(MmmStore& s, const Arr1<std::int32_t>& ieqnew, const std::int32_t* base, int nn,
                        std::int64_t ii, std::int64_t jj, double aa, const double* zig, const int* llzig, int mfit,
                        PlaceMiss& miss) {
  StorePlace place(s, miss);
  return add_block_cov(place, ieqnew, base, nn, ii, jj, aa, zig, llzig, mfit) ? MmmStatus::Ok : MmmStatus::NoPlace;
}

// ---- the files ---------------------------------------------------------------------

namespace {

[[noreturn]] void nrm_unreadable(const std::string& name, std::int64_t at, std::int64_t of) {
  errl_set(1, fmt::free("***** ERROR reading relationship inverse file " + fmt::quoted(name)));
  if (of > 0)
    errl_set(2, fmt::free("      the file ends or cannot be read at element", at, "of", of));
  else
    errl_set(2, fmt::free("      the file is missing, ends early or cannot be read (its header)"));
  write_errlines(1, 2, true);
  stopzelmor();
}

}  // namespace

bool NrmReader::next(std::int32_t& j, std::int32_t& i, double& a) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (in_.next(p, n) != io::ReadStatus::Ok || n != 16) return false;
  std::memcpy(&j, p, 4);
  std::memcpy(&i, p + 4, 4);
  std::memcpy(&a, p + 8, 8);
  return true;
}

bool NrmReader::diagonal(double* d, std::int64_t n) {
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (in_.next(p, len) != io::ReadStatus::Ok || len < static_cast<std::size_t>(n) * 8) return false;
  if (n > 0) std::memcpy(d, p, static_cast<std::size_t>(n) * 8);
  return true;
}

void open_nrm44(int irand, int& iirand, std::int32_t& nnrm, double& detl, bool readdia, NrmReader& f) {
  // set up: the name its writer gave it
  iirand = pedigreelist.iranno(irand);
  f.name_ = nrm_effect_file(irand);
  if (options.details) io::screen(fmt::free("open_nrm", irand, iirand, f.name_));

  // compute: the counts of the header
  if (!f.in_.open(f.name_, false)) nrm_unreadable(f.name_, 0, 0);
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (f.in_.next(p, n) != io::ReadStatus::Ok || n < 4) nrm_unreadable(f.name_, 0, 0);
  f.kind_ = 0;
  if (n >= 20) std::memcpy(&f.kind_, p + 16, 4);
  if (f.in_.next(p, n) != io::ReadStatus::Ok || n < 12) nrm_unreadable(f.name_, 0, 0);
  std::memcpy(&nnrm, p, 4);
  std::memcpy(&detl, p + 4, 8);
  if (readdia && (f.in_.next(p, n) != io::ReadStatus::Ok || n < 8)) nrm_unreadable(f.name_, 0, 0);
}

void read_nrm_diagonal(int irand, std::int64_t n, int& iirand, std::vector<double>& d) {
  // set up
  try {
    d.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.0);
  } catch (const std::bad_alloc&) {
    zlm_stop("alloc nrmdiag");
  }
  NrmReader f;
  std::int32_t nnrm = 0;
  double detl = 0.0;

  // compute
  open_nrm44(irand, iirand, nnrm, detl, false, f);
  const bool read = f.diagonal(d.data(), n);
  f.close();
  if (!read) {
    errl_set(1, fmt::free("***** ERROR reading relationship inverse file \"" + f.name() + "\""));
    errl_set(2, fmt::free("      its diagonal record cannot be read"));
    write_errlines(1, 2, true);
    stopzelmor();
  }
}

std::string gin_file_name(int irand, int iq, int jq) {
  std::string name(fmt::trim(model.krandom(irand)));
  if (iq != 0 || jq != 0) {
    auto two = [](int k) { return (k < 10 ? "0" : "") + std::to_string(k); };
    name += two(iq) + two(jq);
  }
  return name + ".gin";
}

// ---- the places of a general inverse's elements ------------------------------------

namespace {

// Word-wise mixing of the arrays a set of places depends on.
struct PatternKey {
  std::uint64_t h = 0x243f6a8885a308d3ull;
  void add(std::uint64_t x) {
    h = (h ^ x) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  template <class T>
  void add(const T* p, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) add(static_cast<std::uint64_t>(p[k]));
  }
};

// The places found for the elements of one general inverse: for every
// off-diagonal element add_block places, in the order it places them, its
// offset from the start of its column in xspars (4 bytes, where the column
// itself follows from the element's rows).  Kept by the second assembly on
// a factor pattern and taken by every later one on the same pattern, so
// that an element is searched for at most twice per structure, not once
// per assembly, and a run that assembles once keeps nothing.
struct GinPlaces {
  std::uint64_t key = 0;
  bool whole = false;
  std::vector<std::int32_t> off;
};

// Two sets per effect: the assembly's and the derivative sweep's, whose
// block flags may differ; a third key replaces the set used least lately.
struct GinPlacesPair {
  GinPlaces set[2];
  int last = 0;
  std::uint64_t seen = 0;  // the key of the last assembly that kept nothing
  GinPlaces& take(std::uint64_t key) {
    for (int k = 0; k < 2; ++k)
      if (set[k].whole && set[k].key == key) return set[last = k];
    last = 1 - last;
    return set[last];
  }
};

std::vector<GinPlacesPair>& gin_places() {
  static std::vector<GinPlacesPair> p;
  return p;
}

// places_key: what the places of effect r depend on: the held elements (a
// new check), the factor pattern, the effect's rows in it and the block's
// layout and flags (a zero of Sigma^-1 places nothing).
std::uint64_t places_key(int r, const MmmStore& s, const BlockEffect& e, const int* llzig, int mfit) {
  PatternKey k;
  k.add(held_gin_stamp());
  k.add(static_cast<std::uint64_t>(r));
  k.add(static_cast<std::uint64_t>(s.nsrow));
  k.add(s.ixvec1.data(), s.ixvec1.size());
  k.add(s.ixvec2.data(), s.ixvec2.size());
  k.add(s.ixsub.data(), s.ixsub.size());
  const std::int64_t first = e.rn_start + 1, last = e.rn_start + static_cast<std::int64_t>(e.nf) * levels.rn_nlev(r, 1);
  k.add(static_cast<std::uint64_t>(first));
  k.add(static_cast<std::uint64_t>(last));
  if (first >= e.ieqnew.lo() && last <= e.ieqnew.hi() && last >= first) k.add(e.ieqnew.ptr(first), last - first + 1);
  k.add(static_cast<std::uint64_t>(e.nf) * 4 + (e.diagonal ? 1 : 0) + (e.principal ? 2 : 0));
  k.add(static_cast<std::uint64_t>(mfit));
  k.add(llzig, static_cast<std::int64_t>(mfit) * mfit);
  return k.h;
}

// The store as a place that finds each element by its search and keeps
// the offsets (record), or takes them in the order kept.
class GinPlace final : public BlockPlace {
 public:
  GinPlace(MmmStore& s, PlaceMiss& miss, std::vector<std::int32_t>& off, bool record)
      : s_(s), miss_(miss), off_(off), record_(record) {}
  bool put(std::int64_t p, std::int64_t q, double v) override {
    if (p == q) {
      s_.dia(p) += v;
      return true;
    }
    const std::int64_t start = s_.ixvec1(std::min(p, q));
    if (record_) {
      const std::int64_t k = isplok(s_, p, q);
      if (k == 0) {
        miss_ = PlaceMiss{PlaceMiss::Kind::block, p, q, 0, v};
        return false;
      }
      off_.push_back(static_cast<std::int32_t>(k - start));
      s_.xspars(k) += v;
      return true;
    }
    if (next_ >= off_.size()) throw std::logic_error("GinPlace: more elements than places kept");
    s_.xspars(start + off_[next_++]) += v;
    return true;
  }

 private:
  MmmStore& s_;
  PlaceMiss& miss_;
  std::vector<std::int32_t>& off_;
  bool record_;
  std::size_t next_ = 0;
};

// add_gin_kept1: the blocks of a general inverse with one coefficient a
// level at the places kept: add_block's cases for one coefficient, each
// element's value formed and added as there (so the sums are the same),
// without a call per element.
void add_gin_kept1(int r, MmmStore& s, const BlockEffect& e, double z, bool f, const std::vector<std::int32_t>& off) {
  std::size_t next = 0;
  const std::int64_t base = e.rn_start;
  auto put = [&](std::int64_t p, std::int64_t q, double v) {
    if (p == q) {
      s.dia(p) += v;
      return;
    }
    if (next >= off.size()) throw std::logic_error("add_gin_kept1: more elements than places kept");
    s.xspars(s.ixvec1(std::min(p, q)) + off[next++]) += v;
  };
  for_each_held_block(r, [&](const GinBlock& b) {
    for (std::size_t k = 0; k < b.n; ++k) {
      const std::int64_t ii = b.row[k], jj = b.col[k];
      const double aa = b.val[k];
      const std::int64_t p = e.ieqnew(base + ii), q = e.ieqnew(base + jj);
      if (ii == jj) {
        if (p > 0 && (e.principal || f)) put(p, p, e.principal ? aa : aa * z);
      } else if (p > 0 && q > 0 && (e.principal || e.diagonal || f)) {
        put(p, q, e.principal ? aa : aa * z);
      }
    }
    return true;
  });
}

}  // namespace

bool add_gin_blocks(int r, MmmStore& s, const BlockEffect& e, const double* zig, const int* llzig, int mfit,
                    PlaceMiss& miss) {
  // set up: the dense route places by index, without a search
  auto each = [&](BlockPlace& place) {
    bool ok = true;
    for_each_held_block(r, [&](const GinBlock& b) {
      for (std::size_t k = 0; k < b.n && ok; ++k)
        ok = add_block(place, e, b.row[k], b.col[k], b.val[k], zig, llzig, mfit, false);
      return ok;
    });
    return ok;
  };
  if (s.zdense != nullptr) {
    StorePlace place(s, miss);
    return each(place);
  }

  // compute: with the places of this pattern, or finding and keeping them
  auto& all = gin_places();
  if (all.size() < static_cast<std::size_t>(r) + 1) all.resize(static_cast<std::size_t>(r) + 1);
  const std::uint64_t key = places_key(r, s, e, llzig, mfit);
  GinPlacesPair& pair = all[static_cast<std::size_t>(r)];
  GinPlaces& g = pair.take(key);
  const bool record = !(g.whole && g.key == key);
  // the places are kept from the second assembly on a pattern: a run that
  // assembles once (a BLUP) holds nothing for them
  if (record && pair.seen != key) {
    pair.seen = key;
    StorePlace place(s, miss);
    return each(place);
  }
  if (record) {
    std::vector<std::int32_t>().swap(g.off);
    g.whole = false;
    if (e.nf == 1 && geninverse.nnginv.allocated() && r <= geninverse.nnginv.hi())
      g.off.reserve(static_cast<std::size_t>(std::max(geninverse.nnginv(r), 0)));
  }
  if (!record && e.nf == 1) {
    add_gin_kept1(r, s, e, zig[0], llzig[0] != 0, g.off);
    return true;
  }
  GinPlace place(s, miss, g.off, record);
  if (!each(place)) return false;
  if (record) {
    g.key = key;
    g.whole = true;
  }
  return true;
}

// ---- the blocks of all effects ---------------------------------------------------

void mmm_peds_muv() {
  // set up
  auto& detl = randomvars.detl;
  const int krand = numbers.krand, mfit = std::max(numbers.mfit, 1);
  if (!detl.allocated() || detl.size() < krand) detl.alloc("detl", 1, std::max(krand, 1), 0.0);
  detl.fill(0.0);
  MmmStore s = mmm_store();
  const bool dense = s.zdense != nullptr;
  std::vector<double> zig(static_cast<std::size_t>(mfit) * mfit);
  std::vector<int> llzig(zig.size());
  PlaceMiss miss;
  auto no_place = [&]() {
    isploc_lines(miss.irow, miss.jrow);
    write_errlines(1, 4, true);
  };

  // compute: effect by effect
  for (int r = 1; r <= krand; ++r) {
    for (int j = 1; j <= mfit; ++j)
      for (int i = 1; i <= mfit; ++i) {
        const double x = randomvars.sigs(i, j, r);
        zig[static_cast<std::size_t>((i - 1) + (j - 1) * mfit)] = x;
        llzig[static_cast<std::size_t>((i - 1) + (j - 1) * mfit)] = !(x == 0.0);
      }
    const BlockEffect e{model.krfit(r), mudmap.rn_start(r), model.diagonal(r) != 0, options.principal, orders.ieqnew};
    const CovOption opt = cov_option(fmt::trim(model.kovrnd(r)));
    const bool semip = model.semiprnd.allocated() && model.semiprnd(r);
    if (opt == CovOption::Ide) {
      for (int l = 1; l <= levels.rn_nlev(r, 1); ++l)
        if (add_block(s, e, l, l, 1.0, zig.data(), llzig.data(), mfit, true, miss) != MmmStatus::Ok) no_place();
    } else if (opt == CovOption::Nrm || opt == CovOption::Sex) {
      NrmReader f;
      int iirand = 0;
      std::int32_t nnrm = 0;
      open_nrm44(r, iirand, nnrm, detl(r), true, f);
      for (std::int32_t k = 1; k <= nnrm; ++k) {
        std::int32_t j = 0, i = 0;
        double a = 0.0;
        if (!f.next(j, i, a)) nrm_unreadable(f.name(), k, nnrm);
        if (add_block(s, e, i, j, a, zig.data(), llzig.data(), mfit, false, miss) != MmmStatus::Ok) no_place();
      }
      f.close();
    } else if (opt == CovOption::Gin) {
      // The file's first line is ln|G^-1| (users give the inverse); detl
      // is the log determinant of the matrix itself, as the relationship
      // inverse files store it.
      detl(r) = -geninverse.detginv(r);
      if (!add_gin_blocks(r, s, e, zig.data(), llzig.data(), mfit, miss)) no_place();
    } else if (semip) {
      // the covariance structure of the spline's coefficients, on the
      // equations of the covariables that carry it
      if (options.principal && model.krfit(r) < model.kkfit(r)) semip_rank_stop(r);
      const int sp = model.semipno(r);
      const SemipLayout l = semip_layout(r);
      std::vector<SemipElement> el;
      read_semip(sp, detl(r), el);
      for (int v = 0; v < l.nest; ++v) {
        const std::int64_t off = static_cast<std::int64_t>(v) * l.nspl;
        for (const SemipElement& e : el)
          if (add_block_cov(s, orders.ieqnew, l.base.data(), static_cast<int>(l.base.size()), e.i + off, e.j + off,
                            e.a, zig.data(), llzig.data(), mfit, miss) != MmmStatus::Ok)
            no_place();
      }
    } else if (opt == CovOption::Peq) {
      // absorbed into the residual covariance
    } else {
      // an option no structure belongs to
      if (dense)
        errl_set(1, fmt::free("DensePEDS: invalid covariance structure option " + std::string(model.kovrnd(r))));
      else
        errl_set(1, fmt::free("MMMPEDS: invalid covariance structure option " + std::string(model.kovrnd(r)), r));
      write_errlines(1, 1, true);
    }
  }
}

// ---- the random part of a B-spline covariable ------------------------------------

bool semip_effect(int r) {
  return model.semiprnd.allocated() && r >= model.semiprnd.lo() && r <= model.semiprnd.hi() && model.semiprnd(r);
}

SemipLayout semip_layout(int r) {
  // check inputs
  SemipLayout l;
  l.spline = model.semipno.allocated() ? model.semipno(r) : 0;
  if (l.spline < 1 || l.spline > splines.nbspl) return l;

  // compute
  l.nspl = splines.bsplncoef(l.spline);
  for (const auto& [cov, trait] : splines.bsplmap[static_cast<std::size_t>(l.spline - 1)]) {
    int kk = 1, jj = 0;
    get_cvnest_lev(cov, trait, kk, jj);
    l.nest = std::max(l.nest, kk);
    l.base.push_back(mudmap.cv_start(cov, trait));
  }
  l.ncoef = l.nspl * l.nest;
  l.rank = splines.bsplrank(l.spline) * l.nest;
  return l;
}

void semip_rank_stop(int r) {
  io::screen(fmt::free("Random part of B-spline covariable " + fmt::quoted(fmt::trim(model.krandom(r))) +
                       " fitted at reduced rank:"));
  io::screen(fmt::free("   ... its coefficients have no inverse covariance matrix; fit it at full rank"));
  zlm_notyet();
}

std::vector<double> semip_unpenalised(int r) {
  // check inputs
  const SemipLayout l = semip_layout(r);
  const int n = l.nspl;
  if (!semip_effect(r) || n < 1 || l.nest < 1 || l.rank / l.nest >= n) return {};

  // compute: K of one curve and its factor with diagonal pivoting, P'KP =
  // LL', whose first rank columns the null space is solved from: with
  // L = [L11 0; L21 0], x = P [-L11'^-1 L21' e; e] for each e of the last
  // n - rank pivots.  Solved, not taken from an eigen-decomposition, as
  // those vectors must be exact to the last digits that 1e5 times them
  // keep.
  double detl = 0.0;
  std::vector<SemipElement> el;
  read_semip(l.spline, detl, el);
  const auto at = [n](int i, int j) { return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n; };
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0), work(2 * static_cast<std::size_t>(n));
  for (const SemipElement& e : el)
    if (e.i >= 1 && e.j >= 1 && e.i <= n && e.j <= n) a[at(std::max(e.i, e.j) - 1, std::min(e.i, e.j) - 1)] = e.a;
  std::vector<int> piv(static_cast<std::size_t>(n));
  int found = 0;
  lapack::dpstrf('L', n, a.data(), n, piv.data(), found, -1.0, work.data());
  const int rank = std::min(found, l.rank / l.nest);
  const int nnull = n - rank;
  std::vector<double> x(static_cast<std::size_t>(n) * nnull, 0.0), y(static_cast<std::size_t>(n));
  for (int k = 0; k < nnull; ++k) {
    for (int i = rank - 1; i >= 0; --i) {
      double s = -a[at(rank + k, i)];
      for (int m = i + 1; m < rank; ++m) s -= a[at(m, i)] * y[static_cast<std::size_t>(m)];
      y[static_cast<std::size_t>(i)] = s / a[at(i, i)];
    }
    double* col = x.data() + static_cast<std::size_t>(k) * n;
    for (int i = 0; i < rank; ++i) col[piv[static_cast<std::size_t>(i)] - 1] = y[static_cast<std::size_t>(i)];
    col[piv[static_cast<std::size_t>(rank + k)] - 1] = 1.0;
  }

  // compute: orthonormal columns, by Gram-Schmidt twice over
  for (int k = 0; k < nnull; ++k) {
    double* col = x.data() + static_cast<std::size_t>(k) * n;
    for (int pass = 0; pass < 2; ++pass)
      for (int j = 0; j < k; ++j) {
        const double* q = x.data() + static_cast<std::size_t>(j) * n;
        double d = 0.0;
        for (int i = 0; i < n; ++i) d += q[i] * col[i];
        for (int i = 0; i < n; ++i) col[i] -= d * q[i];
      }
    double norm = 0.0;
    for (int i = 0; i < n; ++i) norm += col[i] * col[i];
    norm = std::sqrt(norm);
    for (int i = 0; i < n; ++i) col[i] /= norm;
  }
  return x;
}

int logdet_levels(int r) {
  if (semip_effect(r)) return semip_layout(r).rank;
  int n = levels.rn_nlev(r, 1);
  return n - levels_without_prior(r);
}

int pc_fixed_levels(int r) {
  if (!options.principal || semip_effect(r) || estimates.para_form(r) != ParForm::Cholesky) return 0;
  return levels_without_prior(r);
}

// ---- element stream of one effect ---------------------------------------------------

bool for_each_inverse_element(int r, const std::function<bool(std::int64_t, std::int64_t, double, bool)>& fn) {
  // check inputs
  const CovOption opt = cov_option(fmt::trim(model.kovrnd(r)));
  const bool semip = model.semiprnd.allocated() && model.semiprnd(r);

  // compute
  if (opt == CovOption::Ide) {
    for (int l = 1; l <= levels.rn_nlev(r, 1); ++l)
      if (!fn(l, l, 1.0, true)) break;
    return true;
  }
  if (opt == CovOption::Nrm || opt == CovOption::Sex) {
    NrmReader f;
    int iirand = 0;
    std::int32_t nnrm = 0;
    double detl = 0.0;
    open_nrm44(r, iirand, nnrm, detl, true, f);
    for (std::int32_t k = 1; k <= nnrm; ++k) {
      std::int32_t j = 0, i = 0;
      double a = 0.0;
      if (!f.next(j, i, a)) {
        f.close();
        nrm_unreadable(f.name(), k, nnrm);
      }
      if (!fn(i, j, a, false)) break;
    }
    f.close();
    return true;
  }
  if (opt == CovOption::Gin) {
    for_each_held_element(r, [&](std::int64_t i, std::int64_t j, double a) { return fn(i, j, a, false); });
    return true;
  }
  if (semip && opt != CovOption::Peq) {
    const int sp = model.semipno(r);
    double detl = 0.0;
    const SemipLayout l = semip_layout(r);
    std::vector<SemipElement> el;
    read_semip(sp, detl, el);
    for (int v = 0; v < l.nest; ++v) {
      const std::int64_t off = static_cast<std::int64_t>(v) * l.nspl;
      for (const SemipElement& e : el)
        if (!fn(e.i + off, e.j + off, e.a, false)) return true;
    }
    return true;
  }
  return false;
}

}  // namespace zl
