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
#include "pedigree/pseudofixed.h"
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

// checked_variance: animal i's Mendelian-sampling variance d; a too small
// one stops the run (the message names the inverse, label).
double checked_variance(const char* label, double d, int i, int jj) {
  if (d < 100.0 * numbers.zero) {
    errl_set(1, fmt::free(std::string(label) + ": small diagonal found!", d));
    errl_set(2, fmt::free("   this means that the NRM is (almost) singular"));
    errl_set(3, fmt::free("Problem occurred for invidual", i, pedigreelist.idwec(i, jj)));
    write_errlines(1, 3, true);
  }
  return d;
}

// own_term: animal i's variance d checked; log d joins log|A| and
// nrmdiag(i) becomes 1/d.
void own_term(const char* label, double d, int i, int jj, LogSum& logdet) {
  logdet.add(std::log(checked_variance(label, d, i, jj)));
  nrminverse.nrmdiag(i) = 1.0 / d;
}

// store_given_fixed: the element store holds the inverse of ped given
// its fixed levels' values (FixedInverse), with the PSEUDOFIX block's
// factor on each fixed level's diagonal when factor is set; log|C| joins
// detl, and with a positive factor the log determinant of the fixed
// levels' prior covariance (1 / factor each).  Relationships among the
// fixed levels that do not factor (a pedigree with positive variances does
// not give them) stop the run, the message naming the inverse (label).
void store_given_fixed(const LevelPedigree& ped, const char* label, bool factor) {
  const FixedInverse inv(ped);
  if (!inv.ok()) {
    errl_set(1, fmt::free(std::string(label) + ": the relationships among the pseudo-fixed levels are singular"));
    write_errlines(1, 1, true);
  }
  nrminverse.detl += inv.logdet();
  const double x = randasfix.psfixfact;
  const std::int64_t n = ped.size();
  // with a factor each fixed level has the prior N(0, sigma2 / x): its
  // covariance joins log|A| as -log x
  if (factor && x > 0.0)
    for (std::int64_t i = 1; i <= n; ++i)
      if (ped.is_fixed(i)) nrminverse.detl -= std::log(x);
  ll_assemble(
      n, n,
      [&](auto&& emit) {
        inv.contributions(emit);
        if (factor)
          for (std::int64_t i = 1; i <= n; ++i)
            if (ped.is_fixed(i)) emit(static_cast<std::int32_t>(i), static_cast<std::int32_t>(i), x);
      },
      true);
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
      // a pseudo-fixed male's value is no part of the prior's variance,
      // unless the PSEUDOFIX factor gives it a prior of its own
      if (N.nrmdiag(i) > 0.0 || randasfix.psfixfact > 0.0) ++nmale;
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
  // set up: the rows of the pedigree with the variances, checked
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& R = randasfix;
  const int n = nanim;
  const bool anyfix = R.asfixed.allocated() && R.asfixed.size() > 0;
  LevelPedigree ped = animal_levels(n, P.jdwec.ptr(1, jj), P.kdwec.ptr(1, jj));
  PhaseProgress progress("Inverse of the relationship matrix", options.terse);
  for (int i = 1; i <= n; ++i) {
    progress.at(i, n, "animal");
    const double d = checked_variance("NRM inverse", N.nrmdiag(i), i, jj);
    const bool fixed = anyfix && R.asfixed(i) != 0;
    ped.row[static_cast<std::size_t>(i)].var = d;
    ped.fixed[static_cast<std::size_t>(i)] = fixed ? 1 : 0;
    N.nrmdiag(i) = (fixed ? -1.0 : 1.0) / d;
  }

  // compute: the inverse given the pseudo-fixed animals' values; the
  // block's factor joins their diagonals where it is positive
  store_given_fixed(ped, "NRM inverse", R.psfixfact > 0.0);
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
      io::screen(fmt::free("   ... animal", P.idwec(i, jj),
                           "is treated as fixed (PSEUDOFIX): an X-linked relationship matrix (\"SEX\") takes no fixed animal"));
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

void animal_nrm_alt(int jj, int nan) {
  // check inputs: a factor for the pseudo-fixed animals is not taken here
  auto& P = pedigreelist;
  auto& N = nrminverse;
  auto& R = randasfix;
  const int n = nan;
  const bool anyfix = R.asfixed.allocated() && R.asfixed.size() > 0;
  for (int a = 1; anyfix && a <= n; ++a)
    if (R.asfixed(a) != 0 && R.psfixfact != 0.0) {
      errl_set(1, fmt::free("***** ERROR : PSEUDOFIX factor " + fmt::free_item(R.psfixfact) +
                            " with --quaas: Quaas's algorithm takes no factor for the levels treated as fixed"));
      errl_set(2, fmt::free("      ... give PSEUDOFIX without a factor, or build the inverse without --quaas"));
      write_errlines(1, 2, true);
    }

  // set up
  if (options.verbose) io::screen(fmt::free("Using alternative NRM/Inbreeding calculations (Quaas)"));
  std::vector<double> u(static_cast<std::size_t>(n) + 1, 0.0), v(static_cast<std::size_t>(n) + 1, 0.0);
  Descendants desc(jj, n);

  // compute: column a of the factor and the variance of every animal, a
  // pseudo-fixed one as any other: its descendants' variances and the
  // conditional inverse need its own
  for (int a = 1; a <= n; ++a) {
    int s = P.jdwec(a, jj), m = P.kdwec(a, jj);
    double x = 0.0;
    if (s > 0) x = u[static_cast<std::size_t>(s)];
    if (m > 0) x += u[static_cast<std::size_t>(m)];
    if (!(x > 0.0)) {
      x = 1.0;
      v[static_cast<std::size_t>(a)] = 1.0;
      u[static_cast<std::size_t>(a)] += 1.0;
    } else {
      x = 1.0 - 0.25 * x;
      u[static_cast<std::size_t>(a)] += x;
      v[static_cast<std::size_t>(a)] = std::sqrt(x);
    }
    N.nrmdiag(a) = x;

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

  // write: the coefficients and their summary, then the inverse from the
  // variances by the rules every builder shares
  for (int i = 1; i <= n; ++i) N.inbreed(i, jj) = u[static_cast<std::size_t>(i)] - 1.0;
  N.inbrset(jj) = 1;
  inbr_summry(jj, n, false);
  nrm_inverse_detail::animal_nrm(jj, n);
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

  // set up: each sire's row, a pseudo-fixed ancestor counted as known (its
  // value is given, so it leaves no variance of its own to the sire)
  const bool mgd = options.siremgd && P.ldwec.allocated() && P.ldwec.size() > 0;
  LevelPedigree ped = sire_levels(n, P.jdwec.ptr(1, irunno), P.kdwec.ptr(1, irunno), mgd ? P.ldwec.ptr(1, irunno) : nullptr);
  for (int i = 1; i <= n; ++i) {
    const bool fixed = R.asfixed(i) != 0;
    ped.fixed[static_cast<std::size_t>(i)] = fixed ? 1 : 0;
    N.nrmdiag(i) = (fixed ? -1.0 : 1.0) / ped.at(i).var;
  }

  // compute: the inverse given the pseudo-fixed sires' values; the block's
  // factor joins their diagonals (a negative one too: the mark of random
  // genetic groups that the iterative solution replaces by their block)
  store_given_fixed(ped, "sire model inverse", R.psfixfact != 0.0);

  // write
  N.nnrm = static_cast<std::int32_t>(linked_list.nrczhz);
  write_nrm(out, irand, n, irunno);
  nrm_inverse_detail::release_store();
  N.nrmdiag.dealloc();
  R.asfixed.dealloc();
}

}  // namespace zl
