#include "likelihood/likelihood.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/penstages.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "mmm/mmmpeds.h"
#include "mmm/residuals.h"
#include "recode/recfiles.h"
#include "state/combinations.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/likelihoods.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randasfix.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/solutions.h"
#include "state/times.h"
#include "state/weightedanal.h"

namespace zl {

namespace like_detail {

namespace {

// The count and the closing line of an evaluation refused for a residual
// matrix short of rank; false when its lines are not to be shown.
bool count_rank_deficient() {
  const int n = ++likelihoods.nrankdef;
  return n == 1 || options.details;
}
void close_rank_deficient() {
  if (likelihoods.nrankdef == 1 && !options.details)
    io::screen("      ... such points count as invalid (log L -1E+36); later ones are not shown");
}

}  // namespace

void show_invalid_residual(const RinvResult& rst) {
  if (rst.status != CovStatus::RankDeficient || !count_rank_deficient()) return;
  write_rinverse(rst);
  close_rank_deficient();
}

void show_invalid_own() {
  if (residualvars.own_nobs == 0 || !count_rank_deficient()) return;
  write_own_rank();
  close_rank_deficient();
}

void show_not_finite(double detc, double ypy, double fvalue) {
  const int n = ++likelihoods.nnotfinite;
  if (n > 1 && !options.details) return;
  io::screen(fmt::free("-2 log L at this point is not a finite number:", fvalue, " (log det(C) =", detc,
                       " y'Py =", ypy, ")"));
  io::screen("      ... a parameter or a term of the mixed model equations is no finite number: such points count as"
             " invalid (log L -1E+36)" +
             std::string(n == 1 && !options.details ? "; later ones are not shown" : ""));
}

int lookup(const Arr2<double>& likesav, int nlogl, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec,
           int nparm) {
  for (int i = nlogl; i >= 1; --i) {
    bool same = true;
    for (int j = 1; j <= nrparm && same; ++j) same = varvec(j) == likesav(j, i);
    for (int j = nrparm + 1; j <= nparm && same; ++j) same = parvec(j) == likesav(j, i);
    if (same) return i;
  }
  return 0;
}

bool moved(const Arr1<double>& current, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm,
           double zero) {
  return point_moved(current, varvec, nrparm, parvec, nparm, zero);
}

void set_current(Arr1<double>& current, const Arr1<double>& varvec, int nrparm, const Arr1<double>& parvec, int nparm) {
  point_copy(current, varvec, nrparm, parvec, nparm);
}

void store(Arr2<double>& likesav, int& nlogl, double& xlast, double xlike, const Arr1<double>& varvec, int nrparm,
           const Arr1<double>& parvec, int nparm) {
  constexpr int kCacheSize = 200, kDrop = 20;
  if (nlogl >= kCacheSize) {
    for (int i = kDrop + 1; i <= kCacheSize; ++i)
      for (int j = 0; j <= nparm; ++j) likesav(j, i - kDrop) = likesav(j, i);
    nlogl = kCacheSize - kDrop;
  }
  if (xlike == xlast) return;
  ++nlogl;
  likesav(0, nlogl) = xlike;
  for (int j = 1; j <= nrparm; ++j) likesav(j, nlogl) = varvec(j);
  for (int j = nrparm + 1; j <= nparm; ++j) likesav(j, nlogl) = parvec(j);
  xlast = xlike;
}

}  // namespace like_detail

namespace {

using namespace like_detail;

void term_line(bool show, const std::string& label, double v) {
  if (show) io::screen(fmt::free(label, v));
}

// loglike.calc_logl: -2 log L from the terms of the factorisation held
// and the log determinants of the covariance matrices; refused comes back
// true for a trial point whose penalty is refused (add_penalty).
double calc_logl(const CovPoint& pt, const FactorPoint& held, bool show, bool& refused) {
  refused = false;
  const double detc = held.logdet(), ypy = held.ypy();
  double f = detc + ypy;
  term_line(show, "logL: log det(C)                 =", detc);
  term_line(show, "logL: weighted SS [y'Py]         =", ypy);
  term_line(show, "      -2 logL so far             =", f);

  // random effects
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (irand == residualvars.krndpeq) continue;
    const int n = logdet_levels(irand);
    const double dran = randomvars.detran(irand), dl = randomvars.detl(irand);
    const int kr = model.krfit(irand);
    f += n * dran + kr * dl;
    // principal components of levels without a prior: log|C| holds their
    // Jacobian log|L'L| each, which is no part of the effect's likelihood
    const int nfix = pc_fixed_levels(irand);
    double gram = 0.0;
    if (nfix > 0) f -= factor_gram(irand, gram) ? nfix * gram : -HUGE_VAL;
    if (!show) continue;
    io::screen(fmt::free("logL: log det(G) for RE          = ", fmt::trim(model.krandom(irand))));
    io::screen(fmt::free("      no. of levels              =", n));
    term_line(true, "      log det(Sigma)             =", dran);
    term_line(true, "      contribution from Sigma    =", n * dran);
    if (nfix > 0) {
      io::screen(fmt::free("      levels treated as fixed    =", nfix));
      term_line(true, "      log det(L'L) of their PCs  =", gram);
      term_line(true, "      contribution taken out     =", -nfix * gram);
    }
    io::screen(fmt::free("      order of fit               =", kr));
    if (fmt::trim(model.kovrnd(irand)) != "IDE") {
      term_line(true, "      log det(NRM/GIN)           =", dl);
      term_line(true, "      contribution from NRM      =", kr * dl);
      term_line(true, "      -2 logL so far             =", f);
    }
  }

  // residuals
  const auto& rv = residualvars;
  if (!options.randreg && !options.carry_tvar) {
    for (int ic = 1; ic <= combinations.ncombi; ++ic) {
      const double c = combinations.nncombi(ic) * rv.detres(ic);
      f += c;
      if (!show) continue;
      io::screen(fmt::free("logL: Residuals for combination  =", ic));
      io::screen(fmt::free("      no. of individuals         =", combinations.nncombi(ic)));
      term_line(true, "      log det(R)                 =", rv.detres(ic));
      term_line(true, "      contribution from Sigma    =", c);
      io::screen(fmt::free("      -2 logL so far             =", f, -0.5 * f));
    }
  } else {
    f += rv.detres(1);
    term_line(show, "logL: Residuals - Sum log det(R) =", rv.detres(1));
    term_line(show, "      -2 logL so far             =", f);
  }

  // weights
  if (weightedanal.detwts != 0.0 && options.weighted) {
    f += weightedanal.detwts;
    term_line(show, "logL: Weighting of residuals     =", weightedanal.detwts);
    term_line(show, "      -2 logL so far             =", f);
  }

  // penalty: penalised REML maximises log L - P/2; a point whose penalty
  // is refused is invalid
  if (options.penalize && !add_penalty(pt, model.kkfit(1), f)) refused = true;
  return f;
}

// After the assembly of either route: a record whose residual factor is
// not positive ("sirdam" weights), or a subject's own residual matrix that
// is no covariance matrix, makes the point invalid, as a rejected pivot
// does (its lines shown as show_invalid_own says).
bool assembly_refused() {
  // a random regression's singular residual matrix at the first
  // evaluation is the starting values' fault, and stops the run; later it
  // is a trial point of a search
  if (runresults.firstlogl && residualvars.own_rr_subject > 0) stop_own_rank();
  const bool refused = (options.weighted && weightedanal.invalid) || residualvars.own_invalid;
  show_invalid_own();
  return refused;
}

// The sparse route: assembly (re-ordering at most three times when an
// element has no place), then the factorisation.  Returns false for an
// invalid point.
bool factorise_sparse() {
  if (const AssembleStatus st = assemble_mmm(); st != AssembleStatus::Ok) stop_assemble(st);
  bool invalid = assembly_refused();
  double detc = 0.0, ypy = 0.0;
  if (!invalid) factorise_mmm(detc, ypy, invalid);
  if (invalid) held_factor().spend();
  return !invalid;
}

// The dense route: assembly of the packed matrix, then its factorisation,
// whose failure the sparse route's rule judges.  Returns false for an
// invalid point.
bool factorise_packed() {
  build_dense();
  bool invalid = assembly_refused();
  double detc = 0.0, ypy = 0.0;
  if (!invalid) factorise_dense(detc, ypy, invalid);
  if (invalid) held_dense().spend();
  return !invalid;
}

// The best candidate's "Original" residual matrix must have no eigenvalue
// below eigzer.  Returns false (after its screen line) when it has, or
// when its eigenvalues cannot be found at a trial point of a search (at
// the first evaluation, the start, that stops the run).  The
// test is on the residual matrix's own order: padded to the largest order
// of the model, its zero rows would refuse every point.  It is on the
// matrix's own scale (each row divided by the root of its variance), as
// the evaluation judges pivots on each row's own scale: on the scale of
// the traits a residual variance started at 1e-7 refused every point of
// the EM rounds from it, and on the units of the start one started at
// 1e100 refused every round that came down to the data's scale; either
// run ended far from the best point its rounds had evaluated.
bool residual_admissible(const CovPoint& pt, bool first) {
  if (estimates.para_form(0) != ParForm::Original || options.randreg) return true;
  const int mfit = std::max(numbers.mfit, 1);
  const int k = std::clamp(model.kkfit(0), 1, mfit);
  std::vector<double> vv(static_cast<std::size_t>(mfit) * mfit, 0.0), ww(static_cast<std::size_t>(mfit) * (mfit + 1) / 2),
      eig(static_cast<std::size_t>(mfit)), vec(static_cast<std::size_t>(mfit) * mfit);
  const bool invalid = pt.state(0) != MatrixState::Valid;
  if (!invalid) pt.copy(0, 1, mfit, vv.data());
  full2half(vv.data(), ww.data(), mfit, k);
  // a row without a positive variance stays as it is: it is refused below
  std::vector<double> root(static_cast<std::size_t>(k), 1.0);
  for (int i = 1; i <= k; ++i)
    if (const double d = ww[static_cast<std::size_t>(ihmssf(i, i, k) - 1)]; d > 0.0)
      root[static_cast<std::size_t>(i - 1)] = std::sqrt(d);
  for (int i = 1; i <= k; ++i)
    for (int j = i; j <= k; ++j)
      ww[static_cast<std::size_t>(ihmssf(i, j, k) - 1)] /=
          root[static_cast<std::size_t>(i - 1)] * root[static_cast<std::size_t>(j - 1)];
  double es = 0.0;
  int ineg = 0;
  // a matrix the decomposition cannot take is no better point either
  if (const EigStatus est = eigem(ww.data(), eig.data(), numbers.zero, numbers.eigzer, es, mfit, vec.data(), k, ineg);
      est != EigStatus::Ok) {
    if (first) eigem_stop(est, k);
    io::screen("Residual matrix: the eigenvalue decomposition failed - the point is not taken as the best");
    return false;
  }
  if (ineg <= 0) return true;
  std::string line = fmt::free(invalid);
  for (int i = 0; i < k; ++i) line += " " + fmt::free_item(eig[static_cast<std::size_t>(i)]);
  io::screen(line);
  return false;
}

// loglike.housekeeping: counters, timing line, cache, best point.
void housekeeping(const CovPoint& pt, FactorPoint& held, Arr1<double>& parvec, int nparm, double xlike,
                  bool factorised) {
  auto& lk = likelihoods;
  auto& es = estimates;
  const int nrparm = es.nrparm;
  if (factorised) {
    zlmtimes(0, 0, "Log L");
    ++lk.ncall;
    const auto t = static_cast<std::int64_t>(times.prev - times.tt0[0]);
    if (options.verbose)
      io::screen("***log L" + fmt::I(lk.ncall, 5) + fmt::X(3) + fmt::F(xlike, 15, 3) + fmt::X(3) + "Time" +
                 fmt::I(t, 8));
    if (options.voran) {
      io::close_unit(io::kDevFiles);
      io::open_unit(io::kDevFiles, "logL.dat", io::Mode::Append);
      io::write_line(io::kDevFiles, fmt::I(lk.ncall, 5) + fmt::F(xlike, 22, 6) + fmt::I(t, 6));
      io::close_unit(io::kDevFiles);
    }
  }
  if (const FactResult st = held.hold(residualvars.varvecres, nrparm, parvec, nparm); !st.ok())
    stop_factor_status(st);
  store(lk.likesav, lk.nlogl, lk.xlast, xlike, residualvars.varvecres, nrparm, parvec, nparm);
  const bool first = runresults.firstlogl;
  runresults.firstlogl = false;

  // any valid point beats none, however low its log L
  if (es.has_best && !(xlike > es.xbest)) return;
  if (!residual_admissible(pt, first)) return;
  take_as_best(parvec, nparm, xlike);
  runresults.improved = true;
}

}  // namespace

void loglike(Arr1<double>& parvec, int nparm, double& fvalue, double& xlike, LoglikeMode mode) {
  // set up
  if (options.details) io::screen(fmt::free("start loglike"));
  zlmtimes(0, 0, "");
  auto& lk = likelihoods;
  const int nrparm = estimates.nrparm;
  xlike = -kBigLogL;
  fvalue = kBigLogL;
  runresults.improved = false;
  lk.notfinite = false;

  // covariance inverses of the point, decoded once; the random effects of
  // a point whose residual side is unusable are not decoded
  const int derivatives = mode == LoglikeMode::Derivatives ? 1 : 0;
  // the runs that evaluate given points search nothing: a positive
  // definite matrix there is the point, however near singular; so is the
  // point of "BestPoint" a continuation starts from, wherever the search
  // evaluates it: the run that wrote it judged it on the units of its own
  // start, and judged on the point's own it could not be gone on from.
  // It is recorded as decoded (the decode holds diagonals on their
  // floors), and taken so by every form, the covariance form of EM too.
  const bool given = lk.take_given || (!lk.given.empty() && static_cast<int>(lk.given.size()) == nparm &&
                                       std::equal(lk.given.begin(), lk.given.end(), parvec.data()));
  const bool as_given = options.loglikeonly || options.validateonly || given;
  CovPoint pt = decode_point(parvec, PointScope::Residual, as_given);
  const RinvResult rst = rinverse(pt, derivatives);
  if (rst.invalid()) {
    like_detail::show_invalid_residual(rst);
    return;
  }
  extend_point(parvec, pt, PointScope::Random);
  if (lk.take_given) {
    lk.given.assign(parvec.data(), parvec.data() + nparm);
    lk.take_given = false;
  }
  const InverseRule rule = as_given ? InverseRule::AsGiven : InverseRule::Search;
  if (g_inverse(pt, derivatives, rule) != CovStatus::Ok) return;

  // the cache
  if (mode == LoglikeMode::Plain && !options.penalize) {
    const int i = lookup(lk.likesav, lk.nlogl, residualvars.varvecres, nrparm, parvec, nparm);
    if (i > 0) {
      xlike = lk.likesav(0, i);
      fvalue = -2.0 * xlike;
      if (options.verbose) io::screen(fmt::free(-i, xlike, "logl found"));
      return;
    }
  }

  // the factorisation of the route in use: held, or made afresh
  HeldFactor sparse_held = held_factor();
  DenseHeld dense_held = held_dense();
  FactorPoint& held = options.dense_mme ? static_cast<FactorPoint&>(dense_held) : sparse_held;
  const bool factorise = !held.holds(residualvars.varvecres, nrparm, parvec, nparm, kSamePoint);
  const bool refresh_held = mode == LoglikeMode::Refresh && !factorise;
  if (refresh_held) {
    // the factor of the point is held: its value only, so that the caller
    // tells a point held from one refused
  } else if (!factorise) {
    ++lk.nreuse;
  } else {
    if (options.dense_mme ? !factorise_packed() : !factorise_sparse()) return;
    ++lk.nfactor;
    if (const FactResult st = held.hold(residualvars.varvecres, nrparm, parvec, nparm); !st.ok())
      stop_factor_status(st);
  }

  // the value; the penalty reads every matrix of the point.  A value that
  // is no finite number (a parameter that is none, terms that overflowed)
  // is no log L: the point is invalid, and the factor that gave it is held
  // for no point
  if (options.penalize) extend_point(parvec, pt, PointScope::All);
  bool refused = false;
  const double f = calc_logl(pt, held, options.details || (options.verbose && options.loglikeonly), refused);
  if (refused) {
    held.spend();
    return;
  }
  if (!std::isfinite(f)) {
    show_not_finite(held.logdet(), held.ypy(), f);
    lk.notfinite = true;
    held.spend();
    return;
  }
  fvalue = f;
  xlike = -0.5 * fvalue;

  // solutions and bookkeeping
  if (options.loglikeonly || refresh_held) return;
  if (mode == LoglikeMode::ValueOnly) {
    residualvars.detres.fill(0.0);
    randomvars.detran.fill(0.0);
    held.spend();  // forgets log|C| and y'Py with the point
    return;
  }
  // the dense factorisation leaves the solutions itself
  if (!options.dense_mme) mmm_backsolve();
  housekeeping(pt, held, parvec, nparm, xlike, factorise);
}

void loglike_as_given(Arr1<double>& parvec, int nparm, double& fvalue, double& xlike, LoglikeMode mode) {
  auto& lk = likelihoods;
  const std::vector<double> kept = lk.given;
  lk.take_given = true;
  loglike(parvec, nparm, fvalue, xlike, mode);
  // a point refused before it was recorded leaves the request standing
  lk.take_given = false;
  lk.given = kept;
}

void take_as_best(const Arr1<double>& parvec, int nparm, double xlike) {
  auto& es = estimates;
  es.xbest = xlike;
  es.has_best = true;
  for (int i = 1; i <= nparm; ++i) es.parbest(i) = parvec(i);
  // the model's own log L at a penalised best point, which the best point
  // file carries beside the penalised one: log L - P/2 + P/2
  if (options.penalize) penalties.xlike_unpen = xlike + 0.5 * penalties.penvalue;
  writebestpoint(0, 0);
  auto& so = solutions;
  std::copy(so.solns.data(), so.solns.data() + so.solns.size(), so.solsave.data());
}

}  // namespace zl
