#include "pedigree/nrmbuild.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "pedigree/nrmfiles.h"
#include "pedigree/nrminverse.h"
#include "pedigree/nrmtools.h"
#include "pedigree/pedsummary.h"
#include "sparse/linkedlist.h"
#include "state/linked_list.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace zl {

using nrm_inverse_detail::Descendants;
using nrm_inverse_detail::LogSum;

// ---- the element store for one build -------------------------------------

namespace nrm_inverse_detail {

void release_store() {
  auto& L = linked_list;
  L.zhz.dealloc();
  L.ifirst.dealloc();
  L.inext.dealloc();
  L.ivcol.dealloc();
}

}  // namespace nrm_inverse_detail

// ---- Henderson's rules ------------------------------------------------------

namespace {

// own_term: animal i's Mendelian-sampling variance d: a too small one
// stops the run (the message names the inverse, label); otherwise log d
// joins log|A| and nrmdiag(i) becomes 1/d.
void own_term(const char* label, double d, int i, int jj, LogSum& logdet) {
  if (d < 100.0 * numbers.zero) {
    errl_set(1, fmt::free(std::string(label) + ": small diagonal found!", d));
    errl_set(2, fmt::free("   this means that the NRM is (almost) singular"));
    errl_set(3, fmt::free("Problem occurred for invidual", i, pedigreelist.idwec(i, jj)));
    write_errlines(1, 3, true);
  }
  logdet.add(std::log(d));
  nrminverse.nrmdiag(i) = 1.0 / d;
}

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
    for (std::int64_t p = L.ifirst(i); p < L.ifirst(i + 1); ++p) {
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
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& R = randasfix;
  const int n = nanim;
  const bool anyfix = R.asfixed.allocated() && R.asfixed.size() > 0;
  auto fixed = [&](int i) { return anyfix && i >= R.asfixed.lo() && i <= R.asfixed.hi() && R.asfixed(i) != 0; };

  // compute: each animal's own term: its variance checked, log|A|, 1/d
  LogSum logdet;
  PhaseProgress progress("Inverse of the relationship matrix", options.terse);
  for (int i = 1; i <= n; ++i) {
    progress.at(i, n, "animal");
    if (fixed(i)) {
      N.nrmdiag(i) = -1.0;
      continue;
    }
    own_term("NRM inverse", N.nrmdiag(i), i, jj, logdet);
  }
  N.detl += logdet.value();

  // compute: the contributions of every animal, parents' rows first, in
  // running order; a pseudo-fixed animal keeps only its diagonal factor
  auto contributions = [&](auto&& emit) {
    for (int i = 1; i <= n; ++i) {
      double b;
      int s = 0, t = 0;
      if (fixed(i)) {
        b = R.psfixfact;
      } else {
        b = N.nrmdiag(i);
        s = P.jdwec(i, jj);
        t = P.kdwec(i, jj);
      }
      if (s < 1 && t < 1) {
        if (b > 0.0) emit(i, i, b);
      } else if (s == t) {
        // selfing: both halves fall on one parent; a pseudo-fixed parent
        // makes every element of the animal unit-sized
        double x = fixed(s) ? 1.0 : b;
        emit(s, s, x);
        emit(i, s, -x);
        emit(i, i, x);
      } else {
        int p1 = std::min(s, t), p2 = std::max(s, t);
        int m = (p1 > 0 && fixed(p1) ? 1 : 0) + (fixed(p2) ? 1 : 0);
        double x = m == 0 ? b : 4.0 / (2.0 + m);
        if (p1 > 0) {
          emit(p1, p1, 0.25 * x);
          emit(p2, p1, 0.25 * x);
          emit(p2, p2, 0.25 * x);
          emit(i, p1, -0.5 * x);
          emit(i, p2, -0.5 * x);
        } else {
          emit(p2, p2, 0.25 * x);
          emit(i, p2, -0.5 * x);
        }
        emit(i, i, b);
      }
    }
  };
  ll_assemble(n, n, contributions, true);
  N.nnrm = static_cast<std::int32_t>(linked_list.nrczhz);
  if (P.dose_ainv) dosage_scale(jj, n, "Scaled A-inverse - dosage comp. factor = ");
}

}  // namespace nrm_inverse_detail

// ---- X-linked inverse -----------------------------------------------------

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

void animal_xlink(int jj, int nanim) {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& R = randasfix;
  const int n = nanim;
  N.nrmdiag.fill(0.0);
  const bool anyfix = R.asfixed.allocated() && R.asfixed.size() > 0;

  // check inputs and compute each animal's own term: 1/d, log|A|
  LogSum logdet;
  PhaseProgress progress("Inverse of the X-linked relationship matrix", options.terse);
  for (int i = 1; i <= n; ++i) {
    int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
    bool female = P.jwsex(i, jj) == 2;
    if (anyfix && R.asfixed(i) != 0) {
      io::screen(fmt::free(" xlinked NRM inverse & PSEUDOFIX"));
      zlm_notyet();
    }
    progress.at(i, n, "animal");
    own_term("XLINK inverse", xlink_variance(female, s, t, t > 0 ? N.inbreed(t, jj) : 0.0), i, jj, logdet);
    if (female && s > 0 && t == s) {
      errl_set(1, fmt::free(" sire & dam ID are identical "));
      errl_set(2, fmt::free(" not implemented for X-linked NRM inverse"));
      write_errlines(1, 2, true);
    }
  }
  N.detl += logdet.value();

  // compute: the contributions of every animal in running order; a male's
  // sire gets nothing
  auto contributions = [&](auto&& emit) {
    for (int i = 1; i <= n; ++i) {
      int s = P.jdwec(i, jj), t = P.kdwec(i, jj);
      bool female = P.jwsex(i, jj) == 2;
      double b = N.nrmdiag(i);
      emit(i, i, b);
      if (female && s > 0) {
        emit(s, s, b);
        emit(i, s, -b);
        if (t > 0) emit(std::max(s, t), std::min(s, t), 0.5 * b);
      }
      if (t > 0) {
        emit(t, t, 0.25 * b);
        emit(i, t, -0.5 * b);
      }
    }
  };
  ll_assemble(n, n, contributions, true);
  N.nnrm = static_cast<std::int32_t>(linked_list.nrczhz);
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
  LogSum halflogdet;

  // compute: column a of the factor and the variance of every animal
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
      halflogdet.add(std::log(std::sqrt(x)));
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

    if (s == m && s > 0) {
      io::screen(fmt::free("nrm animal_alternative : sire = dam ID not implemented"));
      stopzelmor();
    }
    if (options.verbose && a % 1000 == 0) io::screen(fmt::free("alt NRM: at", a));
  }

  // compute: the contributions of every animal in running order, parents'
  // rows first
  auto contributions = [&](auto&& emit) {
    for (int a = 1; a <= n; ++a) {
      if (skipped(a)) continue;
      int s = P.jdwec(a, jj), m = P.kdwec(a, jj);
      double d = N.nrmdiag(a), d2 = -0.5 * d, d4 = 0.25 * d;
      int p1 = std::min(s, m), p2 = std::max(s, m);
      if (p1 > 0) emit(p1, p1, d4);
      if (p2 > 0) {
        if (p1 > 0) emit(p2, p1, d4);
        emit(p2, p2, d4);
      }
      if (p1 > 0) emit(a, p1, d2);
      if (p2 > 0) emit(a, p2, d2);
      emit(a, a, d);
    }
  };
  ll_assemble(n, n, contributions, true);

  // write: an animal passed over has no coefficient of its own; it counts
  // as not inbred and stays out of the averages
  for (int i = 1; i <= n; ++i) N.inbreed(i, jj) = skipped(i) ? 0.0 : u[static_cast<std::size_t>(i)] - 1.0;
  N.inbrset(jj) = 1;
  inbr_summry(jj, n, false, &skipped);
  N.detl = 2.0 * (N.detl + halflogdet.value());
  N.nnrm = static_cast<std::int32_t>(linked_list.nrczhz);
  // the same matrix as Henderson's rules give: the file is labelled and
  // read as dosage-compensated
  if (P.dose_ainv) dosage_scale(jj, n, "Scaled A-inverse - dosage comp. factor = ");
}

// ---- element count ---------------------------------------------------------

void nnrm_count(const std::string& kovrnd, int nanim, int jj, std::int64_t& mzhz) {
  // set up
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& L = linked_list;
  std::string kov(fmt::strip(kovrnd));
  const CovOption cov = cov_option(kov);

  // compute: the distinct off-diagonal positions (and, for an animal whose
  // sire and dam are one animal, that parent's diagonal once more), the
  // structure only
  auto positions = [&](auto&& emit) {
    for (int i = 1; i <= nanim; ++i) {
      int s = P.jdwec(i, jj), d = P.kdwec(i, jj);
      if (cov == CovOption::Nrm) {
        int p1 = std::min(s, d), p2 = std::max(s, d);
        if (p2 > 0 && p1 > 0) emit(p2, p1, 0.0);
        if (p1 > 0) emit(i, p1, 0.0);
        if (p2 > 0 && p2 != p1) emit(i, p2, 0.0);
      } else if (cov == CovOption::Sex) {
        if (P.jwsex(i, jj) == 2 && s > 0) {
          emit(i, s, 0.0);
          if (d > 0) emit(std::max(s, d), std::min(s, d), 0.0);
        }
        if (d > 0) emit(i, d, 0.0);
      }
    }
  };
  ll_assemble(nanim, nanim, positions, false);
  const std::int64_t count = L.nrczhz;

  // the capacity a pass of structure-only merges would have grown to: by
  // 1.3 from the caller's guess until the count fits
  while (count > mzhz) {
    // a capacity of 1 would round back to itself and loop
    mzhz = std::max<std::int64_t>(std::llround(static_cast<double>(mzhz) * 1.3), mzhz + 1);
    if (mzhz > kMaxZhz) {
      io::screen(fmt::free("Max. no. of elements in NRM exceeded !"));
      io::screen(fmt::free("Reset parameter \"MAXZHZ\" & recompile "));
      stopzelmor();
    }
  }

  // write
  L.nrczhz = count + nanim;
  N.nnrm = static_cast<std::int32_t>(L.nrczhz);
  if (options.details) io::screen(fmt::free("NRM-Count: ", kov, " nanim, nnz", nanim, N.nnrm));
  L.inext.dealloc();
  L.ivcol.dealloc();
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
  N.detl = 0.0;
  pseudo_fix(irand, n, irunno);
  auto fixed = [&](int i) { return i > 0 && R.asfixed(i) != 0; };

  // terms: the contributions of sire i through emit (one element between
  // two running numbers, put in the lower triangle); returns its diagonal
  // record (-1 for a pseudo-fixed sire) and its term of log|A|
  struct Term {
    double diag, logd;
  };
  auto terms = [&](int i, auto&& emit) -> Term {
    auto add = [&](int a, int b, double x) { emit(std::max(a, b), std::min(a, b), x); };
    auto plain = [](double d) { return Term{1.0 / d, std::log(d)}; };
    int s = P.jdwec(i, irunno), g = P.kdwec(i, irunno);
    if (!options.siremgd) {
      if (fixed(i)) {
        add(i, i, R.psfixfact);
        return {-1.0, 0.0};
      }
      if (s > 0 && g > 0 && s != g) {
        add(g, g, 1.0 / 11.0);
        add(s, g, 2.0 / 11.0);
        add(s, s, 4.0 / 11.0);
        add(i, g, -4.0 / 11.0);
        add(i, s, -8.0 / 11.0);
        add(i, i, 16.0 / 11.0);
        return plain(11.0 / 16.0);
      }
      if (s > 0 && g == s) {
        // the sire is also the maternal grandsire: one coefficient 3/4
        add(s, s, 9.0 / 7.0);
        add(i, s, -12.0 / 7.0);
        add(i, i, 16.0 / 7.0);
        return plain(7.0 / 16.0);
      }
      if (s > 0) {
        add(s, s, 1.0 / 3.0);
        add(i, s, -2.0 / 3.0);
        add(i, i, 4.0 / 3.0);
        return plain(0.75);
      }
      if (g > 0) {
        add(g, g, 1.0 / 15.0);
        add(i, g, -4.0 / 15.0);
        add(i, i, 16.0 / 15.0);
        return plain(15.0 / 16.0);
      }
      add(i, i, 1.0);
      return plain(1.0);
    }
    if (fixed(i)) return {-1.0, 0.0};
    int h = P.ldwec(i, irunno);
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
    return {xx, -std::log(xx)};
  };

  // compute: log|A| and the diagonal record, then the store
  auto none = [](std::int32_t, std::int32_t, double) {};
  LogSum logdet;
  for (int i = 1; i <= n; ++i) {
    Term t = terms(i, none);
    N.nrmdiag(i) = t.diag;
    if (t.diag > 0.0) logdet.add(t.logd);
  }
  N.detl += logdet.value();
  ll_assemble(
      n, n,
      [&](auto&& emit) {
        for (int i = 1; i <= n; ++i) terms(i, emit);
      },
      true);

  // write
  N.nnrm = static_cast<std::int32_t>(linked_list.nrczhz);
  write_nrm(out, irand, n, irunno);
  nrm_inverse_detail::release_store();
  N.nrmdiag.dealloc();
  R.asfixed.dealloc();
}

}  // namespace zl
