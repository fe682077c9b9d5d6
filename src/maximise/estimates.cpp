#include "maximise/estimates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/covpoint.h"
#include "covariance/residualvars.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "em/pxem.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/likelihood.h"
#include "maximise/driver.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "mmm/mmmpeds.h"
#include "state/aireml_terms.h"
#include "state/derivs.h"
#include "state/errorlines.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/solutions.h"

namespace zl {

namespace {

constexpr int kMaxLines = 125;

// get_estimates.invalid_start: the report of a starting point whose
// covariance matrices cannot be used; ends the run.  by_penalty: the
// penalty refused the point (a penalised analysis of a series, which
// starts where the analysis before it ended; the run's own start stops in
// the penalty's check with its own message).
[[noreturn]] void invalid_start(bool by_penalty) {
  auto& es = estimates;
  const int nparm = es.nparm;
  int n = 0;
  auto add = [&](const std::string& s) {
    if (n < kMaxLines) errl_set(++n, s);
  };
  auto row = [](int i, const std::string& name, double v) {
    return fmt::I(i, 4) + fmt::X(2) + fmt::pad(name, 14) + fmt::F(v, 25, 10);
  };
  add(fmt::free("Invalid code returned when trying to compute log L for"));
  add(fmt::free("starting values - something has gone drastically wrong!"));
  if (by_penalty) {
    // the parameter file's values are not at fault: say whose point it is
    add(fmt::free(" ... the penalty refused this point (above): a penalised analysis starts where the analysis"
                  " before it ended, here with a covariance matrix near singular"));
    if (!penalties.modifyrg)
      add(fmt::free("     run option --norgmod keeps such a start as it stands: without it the start is moved off"
                    " the singular matrix"));
  }
  if (likelihoods.notfinite) {
    // the matrices may be sound: the equations' terms overflowed
    add(fmt::free(" ... -2 log L there is not a finite number: a term of the mixed model equations overflowed"));
    add(fmt::free("     or is no number; look for values far out of range among the records, covariables and weights"));
  }
  add(fmt::free("Vector of parameters:"));
  for (int i = 1; i <= nparm; ++i) add(row(i, es.parnames(i), es.parvec(i)));
  add(fmt::free("Residual covariance components:"));
  rinverse(decode_point(es.parvec, PointScope::Residual), 0);
  for (int i = 1; i <= es.nrparm; ++i) add(row(i, es.covnames(i), residualvars.varvecres(i)));
  const int mfit = std::max(numbers.mfit, 1);
  // every random matrix, each from its own parameters: past an invalid
  // one the next is read after that one's last parameter
  std::vector<double> vv;
  DecodeRules rules = decode_rules_estimation();
  rules.advance_invalid = true;
  int ij = es.nrparm;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (fmt::trim(model.kovrnd(irand)) == "PEQ") continue;
    const bool invalid = decode_matrix(es.parvec, irand, ij, mfit, vv, rules) == MatrixState::Invalid;
    const bool factor = factor_form(es.para_form(irand));
    auto elem = [&](int i, int j) { return sigma_element(vv.data(), mfit, factor, i, j); };
    add(fmt::free("Covariance components for random effect:", irand));
    if (invalid) add(" Invalid flag returned for this matrix ");
    const int k = model.kkfit(irand);
    for (int i = 1; i <= k; ++i)
      for (int j = i; j <= k; ++j)
        if (i == j || !model.diagonal(irand)) add(fmt::free(i, j, elem(i, j)));
  }
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

// The standard errors of the solutions: at the best point the diagonal of
// the inverse of the coefficient matrix, from the factorisation the final
// evaluation holds (sparse or packed dense); at any other point, or when
// the inverse fails, none are written.
void final_solerrs(double xlike) {
  auto& so = solutions;
  if (!estimates.has_best || std::abs(xlike - estimates.xbest) >= 0.001) {
    so.solserrors = false;
    return;
  }
  if (options.dense_mme) {
    dense_errors();
    return;
  }
  so.solserrors = true;
  invert_mmm({.on_failure = OnInvertFailure::NoErrors, .timed = false, .for_files = true});
}

// at_reported_point: the point of the final evaluation made the point the
// run reports, that of "BestPoint", for the result files that follow: the
// best point of the run (estimates.xbest), or where it found none that
// the residual's floor admits, the point a continuation started from.  A
// search can end elsewhere: a count of iterates spent within EM rounds
// (whose points that floor may keep from becoming the best), or a best
// point whose parameters a restart chose anew (pivot orders, log
// diagonals), which estimates.parbest no longer gives: in a reduced-rank
// fit also where the log L of the final evaluation is the best one, as the
// parameters of the best point were evaluated in forms that "BestPoint"
// records and a restart since has changed (bestpoint_in_forms).  There
// estimates.parvec is rebuilt from the file, as a point the program
// wrote, and evaluated (xlike its log L), the file kept as it is: its
// point is the one reported, and the AI files written beside it are tied
// to it; estimates.parbest becomes that point's parameters in the forms
// now in force.  The solutions of the point go to solutions.solsave,
// which the writers read and EM rounds use as work.  Where the final
// evaluation was at the best point (the common end) nothing is evaluated
// again.
void at_reported_point(double& xlike) {
  // check: the final evaluation at the best point, to rounding
  auto& es = estimates;
  // a reduced-rank point is its parameters in their forms: a restart after
  // the best point may have chosen other pivot orders, in which its
  // parameters (which a factorisation held for them answers alike) would
  // read as another point
  const bool in_forms = !options.principal || bestpoint_in_forms(fmt::trimmed(filenames.bestfile));
  const bool at_best =
      es.has_best && in_forms && std::abs(xlike - es.xbest) <= 1e-10 * std::max(1.0, std::abs(es.xbest));
  if (!at_best && best_point_on_file()) {
    // compute: the point of the file, evaluated without being taken as a
    // new best (rounding of the rebuilt factors could raise log L by a hair)
    // (the summary lists the parameters of the point, estimates.parbest,
    // in the forms of the matrix the final AI matrix is formed on)
    const double best = es.xbest;
    const bool had = es.has_best;
    if (best_point_anew()) {
      // the factorisation held is for the parameters, whatever their forms
      if (options.dense_mme) held_dense().spend(); else held_factor().spend();
      es.xbest = std::numeric_limits<double>::infinity();
      es.has_best = true;
      double fv = 0.0;
      loglike(es.parvec, es.nparm, fv, xlike, LoglikeMode::Derivatives);
    }
    es.xbest = best;
    es.has_best = had;
  }

  // write: the solutions of the point
  auto& so = solutions;
  std::copy(so.solns.data(), so.solns.data() + so.solns.size(), so.solsave.data());
}

// stored_point_change: how the matrices of estimates.parvec depart from
// the point of "BestPoint" that model.cov holds as read (point_change);
// model.cov is left as it was.
std::string stored_point_change() {
  const Arr2<double> read = model.cov;
  Arr1<double> point = estimates.parvec;
  point_covariances(point);
  const std::string how = point_change(read);
  model.cov = read;
  return how;
}

}  // namespace

namespace {

// check_residual_df: REML works on the records beyond the rank of the fixed
// effects; without any (a level of a fixed effect for every record) the
// likelihood does not exist and the factorisation would fail on its last
// row, so the run stops saying why.
void check_residual_df() {
  std::int64_t n = 0;
  for (int q = 1; q <= numbers.nq; ++q) n += means.nrec(q);
  if (numbers.nrankx <= 0 || n > numbers.nrankx) return;
  errl_set(1, fmt::free("The fixed effects leave no degrees of freedom for the residual:"));
  errl_set(2, fmt::free("   no. of records =", n, "  rank of the fixed effects =", numbers.nrankx));
  errl_set(3, fmt::free("   ... fit fixed effects with fewer levels than records"));
  write_errlines(1, 3, true);
}

// check_spline_beside_pc: the EM steps of a reduced-rank analysis (PX-EM on
// the full model) do not cover the random part of a B-spline covariable;
// AI-REML and the derivative-free searches do.  An EM search stops the run
// before the first evaluation, saying so.
void check_spline_beside_pc() {
  const int t = maximise.search_type;
  if (!options.principal || t == 0 || t == 1 || t == 2 || t == 3 || t == 8 || t == 9 || t == 10) return;
  for (int r = 1; r <= numbers.krand; ++r) {
    if (!semip_effect(r)) continue;
    io::screen(fmt::free("Random part of B-spline covariable \"" + std::string(fmt::trim(model.krandom(r))) +
                         "\" beside reduced-rank effects:"));
    io::screen(fmt::free("   ... no EM steps for it: use AI-REML (\"--aireml\") or a derivative-free search"));
    zlm_notyet();
  }
}

}  // namespace

bool get_estimates() {
  // set up
  check_residual_df();
  check_spline_beside_pc();
  set_f4px();
  auto& es = estimates;
  auto& mx = maximise;
  const int nparm = es.nparm;
  double fvalue = 0.0, xstart = 0.0, xlike = 0.0;

  // the starting point; a single evaluation at the point of "BestPoint"
  // says when its parameters give other matrices than the file's
  const std::string changed = mx.search_type == 0 && runresults.start_from_best ? stored_point_change() : "";
  likelihoods.take_given = runresults.start_from_best;
  const int refused = likelihoods.npenrefused;
  loglike(es.parvec, nparm, fvalue, xstart, mx.search_type == 0 ? LoglikeMode::Plain : LoglikeMode::Derivatives);
  likelihoods.take_given = false;
  if (std::abs(fvalue - kBigLogL) < 0.1) invalid_start(options.penalize && likelihoods.npenrefused > refused);
  mx.converged = false;
  mx.fakeconv = false;
  runresults.serrors = false;
  options.aireml = false;
  mx.cchanges.fill(0.0);
  if (es.parlogs.allocated()) es.parlogs.fill(0);
  aireml_terms.alpha = 1.0;
  aireml_terms.tau = 0.0;
  derivs.nparm2 = nparm;
  const bool its_given = mx.aireml_its != 0;  // a count of AI-REML iterates asked for
  if (mx.aireml_its == 0 && (mx.search_type == 1 || mx.search_type == 6))
    mx.aireml_its = std::max(10, static_cast<int>(static_cast<double>(1.4f) * nparm));
  aireml_terms.myjacob = options.randreg ? "spsjacob" : "newjacob";
  io::screen(fmt::free("search", mx.search_type));

  // compute: the strategy; the single evaluation is the start's
  if (mx.search_type == 0) {
    if (changed.empty()) {
      io::screen(fmt::free("Single log L evaluation:", xstart));
    } else {
      // the screen and the log: the value is not that of the file's point
      errl_set(1, fmt::free("Single log L evaluation:", xstart) + changed);
      errl_set(2, fmt::free(" ... the point of \"" + fmt::trimmed(filenames.bestfile) +
                            "\" as its parameters give it (a pivot below the floor of a factor, a covariance"
                            " held at zero)"));
      write_errlines(1, 2, false);
    }
    es.xbest = xstart;
    es.has_best = true;
    for (int i = 1; i <= nparm; ++i) es.parbest(i) = es.parvec(i);
    writebestpoint(-1, 0);
    return false;
  }
  SearchStart start{.xstart = xstart, .fvalue = fvalue, .its_given = its_given};
  run_search(start);
  fvalue = start.fvalue;

  // write: the final point, which is the best one, its AI matrix; a
  // covariance that matrix shows without information is held at zero
  // there (the searches without an AI matrix of their own see it here
  // only), and the matrix formed anew at the held point
  loglike(es.parvec, nparm, fvalue, xlike, LoglikeMode::Derivatives);
  at_reported_point(xlike);
  const bool ai_final = options.aireml && es.has_best && std::abs(xlike - es.xbest) < 0.001;
  if (ai_final || holds_beside_search(xlike)) point_aimatrix(xlike, ai_final, "at the end of the search");
  final_solerrs(xlike);
  return true;
}


}  // namespace zl
