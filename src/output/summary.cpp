#include "output/summary.h"
#include "output/rrcurves.h"
#include "output/subsetests.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/residualvars.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "output/apprxaicovs.h"
#include "output/summaryformat.h"
#include "state/datafile.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/socialeffects.h"
#include "state/usrdefcovs.h"

namespace zl {

namespace {
using namespace summary_format;
}  // namespace

// ---- the estimates summary ---------------------------------------------------

namespace {

// write_estimates.wr_conv_crit: the convergence criteria of the last three
// iterates.  The Newton decrement is shown as the gain in log L that the
// Newton step of the iterate promised, -slope/2 = g'A^-1 g / 2 (g the
// gradient, A the AI matrix as the step modified it): not negative, and
// on the scale of the criterion on the change in log L.
void wr_conv_crit() {
  const auto& c = maximise.cchanges;
  auto three = [&](int col, int d) {
    std::string s;
    for (int r = 1; r <= 3; ++r) s += fnum(c(r, col), 12, d);
    return s;
  };
  auto decrements = [&] {
    std::string s;
    for (int r = 1; r <= 3; ++r) s += fnum(-0.5 * c(r, 4) + 0.0, 12, 4);  // + 0.0: no "-0.0000" for 0
    return s;
  };
  put_summary_line("");
  put_summary_line(" Convergence criteria for last 3 iterates");
  put_summary_line((fmt::Line() << " Change in log likelihood").tab(30) << "=" << three(1, 6));
  const int st = maximise.search_type;
  if (st != 2 && st != 3) put_summary_line((fmt::Line() << " Change in parameter vector").tab(30) << "=" << three(2, 6));
  if (st == 1 || st == 6) {
    put_summary_line((fmt::Line() << " Norm of gradient vector").tab(30) << "=" << three(3, 4));
    put_summary_line((fmt::Line() << " Newton decrement").tab(30) << "=" << decrements());
  }
  if (!maximise.converged) {
    put_summary_line(fmt::free("*** \"ZELMOR\" : Full convergence has not been achieved "));
    put_summary_line(fmt::free("               Treat results with caution !!!  "));
  }
}

// estimated_parameters: p of the information criteria, the parameters the
// search moved.  The AI matrix's free set (derivs.nparm2) leaves out the
// parameters held at their values; the other searches count every
// parameter (nparm2 = nparm), so the held ones are taken off here.
int estimated_parameters() {
  // a covariance without information that the search moved all the same
  // (one the data could not be seen to leave out before it) is no
  // estimate either
  const int nparm = estimates.nparm, none = static_cast<int>(ai_no_information().size());
  if (derivs.nparm2 < nparm) return derivs.nparm2 - none;
  int p = 0;
  for (int i = 1; i <= nparm; ++i)
    if (!parameter_held(i)) ++p;
  return p - none;
}

}  // namespace

namespace {

// left_out_lines: the lines that name the parameters not counted as
// estimated that the run does not hold: those the pivot check of the AI
// matrix at the end left out of its free set, which it does with a
// parameter at exactly 0 where the matrix cannot tell it from others
// (the held ones have lines of their own).  Empty where there are none.
std::vector<std::string> left_out_lines() {
  const auto& d = derivs;
  std::vector<std::string> names;
  if (d.nparm2 < estimates.nparm && d.fixpar.allocated())
    for (int i = 1; i <= estimates.nparm && i <= d.fixpar.hi(); ++i)
      if (d.fixpar(i) != 0 && !parameter_held(i)) names.push_back(fmt::trimmed(estimates.parnames(i)));
  if (names.empty()) return {};
  std::vector<std::string> out{"       at 0, left out by the AI matrix, which cannot tell them from others:"};
  std::string l = fmt::X(7);
  for (const std::string& n : names) {
    if (l.size() + n.size() + 2 > 79) out.push_back(l), l = fmt::X(7);
    l += " " + n + (&n == &names.back() ? "" : ",");
  }
  out.push_back(l);
  return out;
}

}  // namespace

std::vector<std::string> parameter_count_lines(int nparm, int estimated) {
  std::vector<std::string> out{(fmt::Line() << " No. of parameters").tab(25) << "=" << fmt::count_field(nparm, 7)};
  if (estimated < nparm)
    out.push_back((fmt::Line() << "   ... not estimated").tab(25) << "=" << fmt::count_field(nparm - estimated, 7));
  return out;
}

std::vector<std::string> held_phenotypic_lines(const Arr2<double>& sigp) {
  std::vector<std::string> out;
  const std::vector<HeldCov> held = held_covariances();
  for (int i = 1; i <= numbers.nq; ++i)
    for (int j = i + 1; j <= numbers.nq; ++j) {
      if (sigp(j, i) != 0.0) continue;
      const bool part = std::any_of(held.begin(), held.end(), [&](const HeldCov& h) {
        const int a = get_iq(h.k, h.i), b = get_iq(h.k, h.j);
        return (a == i && b == j) || (a == j && b == i);
      });
      if (part)
        out.push_back(" Phenotypic covariance COVS T" + fmt::I(i, 2) + fmt::I(j, 2) +
                      " is 0: it sums covariances held at zero (not estimated)");
    }
  return out;
}

namespace {

// Counts, the maximum log likelihood and the information criteria; in a
// penalised run the penalised maximum after them.
void wr_counts() {
  const int nq = numbers.nq;
  std::int64_t ntot = 0;
  for (int q = 1; q <= nq; ++q) ntot += means.nrec.allocated() ? means.nrec(q) : 0;
  auto nrec = [&](int q) { return means.nrec.allocated() ? means.nrec(q) : std::int64_t{0}; };
  if (nq < 4) {
    fmt::Line l1, l2;
    (l1 << " No. of traits").tab(25) << "=";
    l1.count(nq, 7);
    (l2 << " No. of records").tab(25) << "=";
    l2.count(ntot, 7);
    l1.tab(35);
    l2.tab(35);
    for (int q = 1; q <= nq; ++q) {
      l1 << fmt::A(fmt::trimmed(model.trait(q)), 20);
      l2.count(nrec(q), 12);
    }
    put_summary_line(l1);
    put_summary_line(l2);
  } else {
    put_summary_line((fmt::Line() << " No. of traits").tab(25) << "=" << fmt::count_field(nq, 7));
    fmt::Line l2;
    (l2 << " No. of records").tab(25) << "=";
    l2.count(ntot, 7);
    l2.tab(35).count(nrec(1), 7) << fmt::X(2) << fmt::pad(fmt::trimmed(model.trait(1)), 20);
    put_summary_line(l2);
    for (int q = 2; q <= nq; ++q) {
      fmt::Line l;
      (l << " ").tab(35).count(nrec(q), 7) << fmt::X(2) << fmt::pad(fmt::trimmed(model.trait(q)), 20);
      put_summary_line(l);
    }
  }
  const int nparm = estimates.nparm, p = estimated_parameters();
  for (const std::string& line : parameter_count_lines(nparm, p)) put_summary_line(line);
  for (const std::string& line : left_out_lines()) put_summary_line(line);
  // A penalised run maximises log L - P/2; the criteria compare models by
  // the model's own log L at the estimates, which the series evaluated
  // without the penalty, and the penalised value has a line of its own.
  const bool penalised = options.penalize && penalties.ptune != 0.0;
  const double xbest = penalised ? penalties.xlike_unpen : estimates.xbest;
  put_summary_line((fmt::Line() << " Maximum log L").tab(25) << "=" << fnum(xbest, 18, 3));
  // A zero denominator gives a value that is not finite: "n/a".
  const double aic = xbest - p;
  const double aicc = aic - static_cast<double>(static_cast<std::int64_t>(p) * (p + 1)) /
                                (static_cast<double>(ntot - p) - 1.0);
  put_summary_line((fmt::Line() << " -1/2 AIC & AICC").tab(25) << "=" << fnum(aic, 18, 3) << fnum(aicc, 18, 3));
  const double c = 0.5 * std::log(static_cast<double>(ntot - numbers.nrankx));
  put_summary_line((fmt::Line() << " -1/2 BIC").tab(25) << "=" << fnum(xbest - c * p, 18, 3) << fmt::X(4)
      << "\"Penalty factor\" =" << fnum(c, 8, 3));
  if (penalised) put_summary_line((fmt::Line() << " Penalized log L").tab(25) << "=" << fnum(estimates.xbest, 18, 3));
}

// parameters_apart: for each parameter 1..n of the half-stored AI matrix h
// (held rows cleared), whether the data tell it apart from the others:
// no direction of no information moves it (entry 0 unused).
std::vector<bool> parameters_apart(const std::vector<double>& h, int n) {
  std::vector<bool> apart(static_cast<std::size_t>(n) + 1, true);
  for (const std::vector<double>& w : ai_null_directions(h, n, numbers.zero, parameter_held))
    for (int i = 1; i <= n; ++i)
      if (w[static_cast<std::size_t>(i - 1)] != 0.0) apart[static_cast<std::size_t>(i)] = false;
  return apart;
}

// write_inseparable: the components that a singular AI matrix cannot
// separate, which the blocks below show without sampling errors.  When
// the list of parameters (params_noted) pointed here for parameters the
// data cannot separate while every component keeps its error (the AI
// matrix of the parameters singular where that of the components is not,
// as at a factor of a matrix on the boundary), the block says that.
void write_inseparable(bool params_noted) {
  const std::vector<std::string> none = no_information_names();
  if (!none.empty()) {
    put_summary_line("");
    put_summary_line(" WARNING : the data carry no information on these components: log L does not");
    put_summary_line("           depend on them, and they are no estimates; they have no sampling");
    put_summary_line("           error, no correlation or ratio, and no place in p of the criteria");
    for (const std::string& n : none) put_summary_line(fmt::X(11) + n);
    if (params_noted) {
      put_summary_line("           (the parameters listed above without a sampling error are the");
      put_summary_line("           factor elements they are formed from)");
    }
  }
  const std::vector<std::string> names = inseparable_components();
  if (names.empty() && none.empty() && params_noted) {
    put_summary_line("");
    put_summary_line(" WARNING : the average information matrix of the parameters is singular:");
    put_summary_line("           the data cannot separate the parameters listed above without a");
    if (runresults.serrors) {
      put_summary_line("           sampling error; the covariance components formed from them are");
      put_summary_line("           separable and have theirs");
    } else {
      put_summary_line("           sampling error");
    }
    return;
  }
  if (names.empty()) return;
  put_summary_line("");
  put_summary_line(" WARNING : the average information matrix is singular: the data cannot");
  put_summary_line("           separate these components, and only combinations of them are");
  put_summary_line("           estimable; they, and what is formed from them alone, are given");
  put_summary_line("           no sampling errors");
  for (const std::string& n : names) put_summary_line(fmt::X(11) + n);
  if (params_noted && none.empty()) {
    put_summary_line("           (the parameters listed above without a sampling error are the");
    put_summary_line("           factor elements they are formed from)");
  }
}

// The parameter list, with sampling errors from the inverse of the
// information matrix when they are available.  Returns whether it noted
// parameters without a sampling error, pointing to the WARNING block.
bool wr_parameters() {
  const int nparm = estimates.nparm;
  // residual parameters held at their values are not listed: covariances
  // held at zero (of the PEQ effect too), and in random regression
  // analyses the classes without records (their block says so)
  auto skipped = [&](int i) {
    // and the random-effect covariances held for want of information
    // (their blocks name them); a matrix fixed as a whole is listed
    if (i > estimates.nrparm)
      return !estimates.notfixed(i) && !(fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(i));
    if (i > estimates.nrparm1) return i <= estimates.nrparm && !estimates.notfixed(i);
    return !estimates.notfixed(i) && (!options.randreg || rr_residual_parameter_held(i));
  };
  auto marker = [&](int i) {
    return fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(i) ? std::string("constant")
                                                                                : std::string(8, ' ');
  };
  auto head = [&](int i) {
    return (fmt::Line() << fmt::I(i, 4) << fmt::X(3) << fmt::pad(estimates.parnames(i), 14)).tab(25);
  };
  if (runresults.serrors && derivs.der2.allocated()) {
    std::vector<double> h(derivs.der2.ptr(1), derivs.der2.ptr(1) + static_cast<std::size_t>(nparm) * (nparm + 1) / 2);
    // the inverse over the estimated parameters only
    clear_held(h, nparm, parameter_held);
    const std::vector<bool> apart = parameters_apart(h, nparm);
    double det = 0.0;
    int rank = 0;
    dxjxhf(h.data(), det, numbers.zero, rank, nparm, false);
    const int p = derivs.nparm2;
    if (rank < p && options.verbose) {
      put_summary_line(fmt::free(" "));
      put_summary_line(fmt::free("WARNING : Matrix of sampling variances not of full rank", rank, p, nparm));
      put_summary_line(fmt::free("          -> approximation of sampling errors may be dubious"));
      put_summary_line(fmt::free(" "));
    }
    put_summary_line("");
    put_summary_line(" Parameter estimates with approx. sampling erors");
    bool neg = false;
    for (int i = 1; i <= nparm; ++i) {
      if (skipped(i)) continue;
      const double v = h[static_cast<std::size_t>(ihmii(i, nparm) - 1)];
      if (v < 0.0) neg = true;
      const double se = !apart[static_cast<std::size_t>(i)] ? std::nan("") : v > 0.0 ? std::sqrt(v) : v;
      put_summary_line(head(i) << gnum(estimates.parbest(i), 18, 6) << error_field(se, 18, 6) << fmt::X(2) << marker(i));
    }
    if (neg) put_summary_line(fmt::free(kNegativeSe));
    if (std::count(apart.begin() + 1, apart.end(), false) > 0) {
      put_summary_line(fmt::free("No sampling error: the data cannot separate these parameters (WARNING below)"));
      return true;
    }
  } else if (!options.bluponly) {
    put_summary_line("");
    put_summary_line(" Parameter estimates");
    for (int i = 1; i <= nparm; ++i)
      if (!skipped(i)) put_summary_line(head(i) << gnum(estimates.parbest(i), 18, 6) << fmt::X(2) << marker(i));
  }
  return false;
}

// write_estimates.write_mecovs: the residual matrices of the measurement
// error classes of a random regression analysis.
void write_mecovs() {
  const int k0 = model.kkfit(0), steps = model.rr_resteps;
  const int per_line = options.wide_output ? (options.wider ? 12 : 8) : 6;
  put_summary_line(fmt::free("No. of measurement error variance classes =", steps));
  for (int m = 1; m <= steps; ++m) {
    if (fmt::trim(model.rr_resvar) == "HET")
      put_summary_line(" Class no." + fmt::I(m, 4) + fmt::X(3) + "Range" + fmt::count_field(model.me_range(1, m), 8) +
          fmt::count_field(model.me_range(2, m), 8));
    else
      put_summary_line(" Class no." + fmt::I(m, 4));
    if (residual_class_empty(m)) put_summary_line(" No record in this class: starting values, not estimated");
    for (int q = 1; q <= k0; ++q)
      if (residual_trait_unrecorded(m, q))
        put_summary_line(" No record of trait" + fmt::I(q, 3) +
                         " in this class: its variance the starting value, its covariances zero, not estimated");
    for (int i = 1; i <= k0; ++i)
      for (int j = i + 1; j <= k0; ++j)
        if (residual_pair_unshared(m, i, j))
          put_summary_line(" No records of traits" + fmt::I(i, 3) + " and" + fmt::I(j, 3) +
                           " at one value on one animal in this class: their covariance zero, not estimated");
    put_summary_line(" (Co)Variance components");
    for (int i = 1; i <= k0; ++i) {
      std::vector<std::string> row;
      for (int j = 1; j <= i; ++j) row.push_back(gnum(residualvars.eevec(ihmssf(i, j, k0), m), 13, 5));
      put_row(fmt::I(i, 4), row, per_line);
    }
  }
  estimates.mestep = steps + 1;
  if (!runresults.serrors) return;
  put_summary_line(" Covariance components with approximate sampling errors");
  bool neg = false;
  int ip = 0;
  const int nn = model.diagonal(0) ? k0 : k0 * (k0 + 1) / 2;
  for (int m = 1; m <= steps; ++m)
    for (int k = 1, i = 1, j = 1; k <= nn; ++k) {
      ++ip;
      // the traits of position k: row by row, or the diagonal only
      if (k > 1 && (model.diagonal(0) || ++j > k0)) j = ++i;
      const double v = derivs.hess2(ip, ip), est = residualvars.eevec(k, m);
      if ((v == 0.0 && est == 0.0) || residual_element_held(m, i, j)) continue;
      if (v < 0.0) neg = true;
      const double se = !separable(ip) ? std::nan("") : v > 0.0 ? std::sqrt(v) : v;
      put_summary_line(fmt::I(ip, 4) + fmt::X(2) + fmt::pad(estimates.covnames(ip), 14) + gnum(est, 15, 6) +
          error_field(se, 15, 6));
    }
  if (neg) put_summary_line(fmt::free(kNegativeSe));
}

// write_estimates.write_usrdef: user-defined linear functions, variance
// ratios and correlations.
void write_usrdef() {
  auto& u = usrdefcovs;
  auto& cv = estimates.covvec;
  const int nsigz = estimates.nsigz;
  put_banner(" User defined functions of covariances");
  if (u.naddsigs > 0) {
    put_summary_line(" Linear functions of covariances ");
    for (int f = 1; f <= u.naddsigs; ++f) {
      const int q = nsigz - u.naddsigs + f;
      double x = 0.0;
      for (int t = 1; t <= u.icovadd(0, f); ++t) x += u.fcovadd(t, f) * cv(u.icovadd(t, f));
      cv(q) = x;
      std::string line = fmt::I(q, 4) + fmt::X(2) + fmt::pad(u.addcovname(f), 14) + gnum(x, 15, 6);
      if (runresults.serrors) {
        double y = derivs.hess2(q, q);
        if (y > 0.0) y = std::sqrt(y);
        line += error_field(separable(q) ? y : std::nan(""), 15, 6);
      }
      put_summary_line(line);
    }
  }
  if (u.naddgps > 0) {
    put_summary_line(" Variance ratios and correlations ");
    for (int g = 1; g <= u.naddgps; ++g) {
      const int a = u.igpadd(2, g), b = u.igpadd(3, g), c = u.igpadd(4, g);
      const bool ratio = u.igpadd(1, g) == 1;
      const double d = ratio ? cv(b) : cv(b) * cv(c);
      if (d < numbers.zero) {
        // The file keeps a line for it too, with the reason: an archived
        // summary must not lose a function without a word.
        io::screen(fmt::free(" Cannot calculate ", u.addgpname(g), "  invalid denominator", d));
        const std::string why = ratio ? "its denominator, component " + std::to_string(b) + ", is"
                                      : "the product of its variances, components " + std::to_string(b) + " and " +
                                            std::to_string(c) + ", is";
        put_summary_line(fmt::I(g, 4) + fmt::X(2) + fmt::pad(u.addgpname(g), 14) + "   cannot be formed: " +
                         why + " " + fmt::free_item(d));
        continue;
      }
      double value = 0.0, se = 0.0;
      if (ratio) {
        value = cv(a) / d;
        if (runresults.serrors) hsq_se(a, b, cv(a), d, se);
      } else {
        value = cv(a) / std::sqrt(d);
        if (runresults.serrors) corr_se(a, b, c, cv(a), cv(b), cv(c), se);
      }
      std::string line = fmt::I(g, 4) + fmt::X(2) + fmt::pad(u.addgpname(g), 14) + gnum(value, 15, 6);
      if (runresults.serrors) line += error_field(se, 15, 6);
      put_summary_line(line + fmt::X(3) + (ratio ? "vrat" : "corr"));
    }
  }
}

// The lines that head the block of matrix k.
void wr_block_head(int k) {
  const int kk = model.kkfit(k);
  if (k > 0) {
    if (!options.bestonly && levels.rn_nlev.allocated())
      put_summary_line(fmt::X(6) + "No. of levels        =" + fmt::count_field(levels.rn_nlev(k, 1), 8));
    put_summary_line(fmt::X(6) + "Covariance structure = " + fmt::X(4) + fmt::pad(model.kovrnd(k), 3));
  }
  if (options.principal)
    put_summary_line(fmt::X(6) + "Order & rank of fit  =" + fmt::I(kk, 8) + fmt::I(model.krfit(k), 8));
  else
    put_summary_line(fmt::X(6) + "Order of fit         =" + fmt::I(kk, 8));
  if (k == 0 && residualvars.repeat_set)
    put_summary_line(fmt::X(6) + "Repeated records: Option RPTCOV set to \"" + fmt::pad(residualvars.repeat_resids, 7) + "\"");
  if (k > 0 && fmt::trim(model.kovrnd(k)) == "SEX" && pedigreelist.dosage) {
    put_summary_line(fmt::X(6) + "Dosage comp. factor  = " + fmt::X(3) + fnum(pedigreelist.dc_gamma, 8, 4));
  } else if (k > 0 && k == socialeffects.kksocial && options.socialint) {
    const auto& s = socialeffects;
    put_summary_line(fmt::X(6) + "\"Social\" genetic effect -- group: \"" + fmt::trimmed(s.social_group) + "\"");
    std::string groups = fmt::X(9) + "No. of groups     =", sizes = fmt::X(9) + "Mean group size   =";
    for (int q = 1; q <= numbers.nq; ++q) {
      groups += fmt::count_field(s.nsgroups.allocated() ? s.nsgroups(q) : 0, 8);
      sizes += fnum(s.sgrbar.allocated() ? s.sgrbar(q) : 0.0, 8, 3);
    }
    put_summary_line(groups);
    put_summary_line(sizes);
    std::string dil = fmt::X(9) + "Dilution factor   =" + fnum(s.dilution, 8, 3);
    if (s.dilution > 0.0) dil += fmt::X(3) + fmt::pad(s.dilmode, 4);
    put_summary_line(dil);
  }
}

// Effects k-1 and k form a factor-analytic pair: common factors in k-1,
// specific ones (diagonal) in k, named alike from the second character on.
bool fa_pair(int k) {
  if (k < 2 || !model.diagonal(k)) return false;
  const std::string a = fmt::trimmed(model.krandom(k - 1)), b = fmt::trimmed(model.krandom(k));
  return a.size() >= 1 && b.size() >= 1 && a.substr(1) == b.substr(1) && model.kkfit(k) == model.kkfit(k - 1) &&
         fmt::trim(model.kovrnd(k)) == fmt::trim(model.kovrnd(k - 1));
}

}  // namespace

void write_estimates() {
  // check inputs: results for the stored best point need that point
  const bool best = options.bestonly;
  estimates.covvec.fill(0.0);
  double like = 0.0;
  if (best && !options.bluponly && !readbestpoint(io::kBestIn, estimates.covvec, like, false)) {
    errl_set(1, fmt::free("***** ERROR : no results for the best point - \"" + filenames.bestfile +
                          "\" could not be read"));
    write_errlines(1, 1, true);
  }

  // set up: the file, created anew
  const std::string name = fmt::trimmed(best ? filenames.best2file : filenames.estfile);
  io::open_unit(kUnit, name, io::Mode::Write);
  runresults.summary_files = {{name, "the estimates of the covariance components"}};
  const int mfit = numbers.mfit, krand = numbers.krand, nsigz = estimates.nsigz;
  Arr1<std::string> sumlines("sumlines", 1, std::max(nsigz, 1), std::string(120, ' '));

  // write: header, counts and criteria
  write_zlmhead(kUnit, options.bluponly ? "Covariance components specified" : "Estimates of covariance components");
  write_zlmfiles(kUnit);
  if (!best && !options.bluponly && !options.poolcovs) {
    wr_counts();
  } else if (best && !options.bluponly && !options.poolcovs) {
    // a penalised point: the model's log L first, as the run's summary
    // gives it, and the penalised maximum on a line of its own
    const bool penalised = options.penalize && penalties.unpen_read;
    put_summary_line((fmt::Line() << " Maximum log L so far").tab(25)
                     << "=" << fnum(penalised ? penalties.xlike_unpen : estimates.xbest, 18, 3));
    if (penalised) put_summary_line((fmt::Line() << " Penalized log L").tab(25) << "=" << fnum(estimates.xbest, 18, 3));
  }

  // write: the profile line
  const std::string qa = fmt::trimmed(filenames.quapproxfile);
  if (pedigreelist.dosage) {
    io::open_unit(io::kQuapprox, qa, io::Mode::Append);
    io::write_line(io::kQuapprox, fmt::free(pedigreelist.dc_gamma, estimates.xbest));
    io::close_unit(io::kQuapprox);
    runresults.summary_files.emplace_back(qa, "a line added: dosage compensation factor, log L");
  } else if (options.socialint && socialeffects.dilset) {
    io::open_unit(io::kQuapprox, qa, io::Mode::Append);
    io::write_line(io::kQuapprox, fmt::free(socialeffects.dilution, estimates.xbest));
    io::close_unit(io::kQuapprox);
    runresults.summary_files.emplace_back(qa, "a line added: dilution factor, log L");
  }

  // write: parameters and convergence
  const bool params_noted = !best && wr_parameters();
  if (!best && !options.bluponly) wr_conv_crit();

  // compute: the matrices of the best point
  if (options.randreg && !residualvars.eevec.allocated()) {
    const int k0 = model.kkfit(0);
    residualvars.eevec.alloc("eevec", 1, std::max(k0 * (k0 + 1) / 2, 1), 1, model.rr_resteps, 0.0);
  }
  if (!best && !options.bluponly) {
    estimates.covvec.fill(0.0);
    readbestpoint(io::kBestIn, estimates.covvec, like, false);
  }
  Arr2<double> sig("sig", 1, static_cast<std::int64_t>(mfit) * mfit, 0, krand, 0.0);
  Arr2<double> sigp("sigp", 1, mfit, 1, mfit, 0.0);
  covvec2sig(sig);
  bool phenvar = false;
  if (krand > 0 && !options.bluponly) calc_phenvars(sig, phenvar, sigp);
  if (runresults.serrors) approxai_covs();
  if (runresults.serrors || params_noted) write_inseparable(params_noted);

  // write: one block per effect; residual components held at zero follow
  // the residual block, and the screen repeats them after the estimates
  const bool say_held = !options.bluponly && !options.poolcovs;
  const std::vector<std::string> held = say_held ? held_residual_lines(true) : std::vector<std::string>();
  const std::vector<std::string> held_peq = say_held ? held_peq_lines() : std::vector<std::string>();
  int last_held = 0;  // the last effect with covariances held for want of information
  for (const HeldCov& h : held_covariances()) last_held = say_held ? h.k : 0;
  for (int k = 0; k <= krand; ++k) {
    if (k == 0) {
      put_banner(" Estimates of residual covariances   ");
    } else {
      put_banner(" Estimates for RE" + fmt::I(k, 3) + fmt::X(3) + "\"" + fmt::trimmed(model.krandom(k)) + "\"   ");
    }
    wr_block_head(k);
    if (k == 0 && options.randreg) {
      write_mecovs();
    } else {
      write_covmat(k, model.kkfit(k), model.krfit(k), sig.ptr(1, k), sigp, phenvar, sumlines);
    }
    if (fa_pair(k)) {
      Arr2<double> sigfa("sigfa", 1, mfit, 1, mfit, 0.0);
      for (int j = 1; j <= mfit; ++j)
        for (int i = 1; i <= mfit; ++i) sigfa(i, j) = sig_el(sig, mfit, i, j, k - 1) + sig_el(sig, mfit, i, j, k);
      const std::string b = fmt::trimmed(model.krandom(k));
      put_banner(" Estimates for RE" + fmt::X(6) + "\"" + fmt::trimmed(model.krandom(k - 1)).substr(0, 1) + "+" + b +
                 "\"    ");
      write_covmat(krand + 2, model.kkfit(k), model.kkfit(k), sigfa.ptr(1, 1), sigp, phenvar, sumlines);
    }
    if (k == 0 && numbers.nq_repeats > 0 && numbers.nq_single > 0) {
      put_summary_line(fmt::X(6) + "Multivariate analysis of traits with repeated & single records");
      put_summary_line(fmt::X(6) + "Interpret estimates of residual components with care!");
    }
    if (k == 0)
      for (const auto& line : held) put_summary_line(line);
    if (k > 0 && is_peq_effect(k))
      for (const auto& line : held_peq) put_summary_line(line);
    if (k > 0 && say_held)
      for (const auto& line : held_random_lines(k, k == last_held)) put_summary_line(line);
  }

  // write: curves, the phenotypic matrix, user-defined functions, footer
  if (options.randreg && !best) rrvariances(sig);
  if (phenvar) {
    put_banner(" Estimates of phenotypic covariances  ");
    write_covmat(krand + 1, numbers.nq, numbers.nq, sigp.ptr(1, 1), sigp, false, sumlines);
    if (say_held)
      for (const auto& line : held_phenotypic_lines(sigp)) put_summary_line(line);
  }
  if (usrdefcovs.naddsigs > 0 || usrdefcovs.naddgps > 0) write_usrdef();
  write_zlmbottom(kUnit);
  for (const auto& line : held) io::screen(line);
  for (const auto& line : held_peq) io::screen(line);
  if (say_held)
    for (const auto& line : held_random_lines(0, false)) io::screen(line);
  if (datafile.renumber_iq) write_subset_ests(sig, sumlines);
}

}  // namespace zl
