// The pieces both first passes over the data share (the ordinary scan
// and the scan of pre-processed data): statistics of traits, covariables,
// control variables and weights, the subjects and their patterns of
// repeated records, the codes of the effects.
#include "data/firstpass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "data/data.h"
#include "data/datareader.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"
#include "state/residualvars_record.h"
#include "state/weightedanal.h"

namespace zl {

// ---- shared by both first passes ----------------------------------------------

namespace firstpass {

void alloc_stats() {
  int nq = numbers.nq, mcov = numbers.mcov;
  auto& m = means;
  m.nrec.alloc("nrec", 1, nq, 0);
  m.nrecskip.alloc("nrecskip", 1, nq, 0);
  m.tr_xbar.alloc("tr_xbar", 1, nq, 0.0);
  m.tr_var.alloc("tr_var", 1, nq, 0.0);
  m.tr_min.alloc("tr_min", 1, nq, 1e12);
  m.tr_max.alloc("tr_max", 1, nq, -1e12);
  m.cv_nrec.alloc("cv_nrec", 1, mcov, 1, nq, 0);
  m.cv_xbar.alloc("cv_xbar", 1, mcov, 1, nq, 0.0);
  m.cv_var.alloc("cv_var", 1, mcov, 1, nq, 0.0);
  m.cv_min.alloc("cv_min", 1, mcov, 1, nq, 1e12);
  m.cv_max.alloc("cv_max", 1, mcov, 1, nq, -1e12);
  if (options.randreg) {
    int mm = numbers.mmeta;
    m.mm_nrec.alloc("mm_nrec", 1, mm, 1, nq, 0);
    m.mm_xbar.alloc("mm_xbar", 1, mm, 1, nq, 0.0);
    m.mm_var.alloc("mm_var", 1, mm, 1, nq, 0.0);
    m.mm_min.alloc("mm_min", 1, mm, 1, nq, 1e12);
    m.mm_max.alloc("mm_max", 1, mm, 1, nq, -1e12);
  }
  numbers.mxobs.alloc("mxobs", 1, nq, 0);
  numbers.mobs = 0;
  numbers.mobs_code = 0;
}

void accum_stat(int kind, int q, int i, double x) {
  auto& m = means;
  std::int64_t* n;
  double *mean, *m2, *mn, *mx;
  if (kind == 1) {
    n = &m.nrec(q), mean = &m.tr_xbar(q), m2 = &m.tr_var(q), mn = &m.tr_min(q), mx = &m.tr_max(q);
  } else if (kind == 2) {
    n = &m.cv_nrec(i, q), mean = &m.cv_xbar(i, q), m2 = &m.cv_var(i, q), mn = &m.cv_min(i, q), mx = &m.cv_max(i, q);
  } else if (kind == 3) {
    n = &m.mm_nrec(i, q), mean = &m.mm_xbar(i, q), m2 = &m.mm_var(i, q), mn = &m.mm_min(i, q), mx = &m.mm_max(i, q);
  } else {
    return;
  }
  welford(++*n, x, *mean, *m2);
  if (x < *mn) *mn = x;
  if (x > *mx) *mx = x;
}

void finish_stats() {
  auto& m = means;
  for (int q = 1; q <= numbers.nq; ++q) {
    mean_and_sdev(m.nrec(q), m.tr_xbar(q), m.tr_var(q));
    for (int i = 1; i <= numbers.ncov(q); ++i) mean_and_sdev(m.cv_nrec(i, q), m.cv_xbar(i, q), m.cv_var(i, q));
    if (options.randreg)
      for (int i = 1; i <= numbers.nmeta(q); ++i) mean_and_sdev(m.mm_nrec(i, q), m.mm_xbar(i, q), m.mm_var(i, q));
  }
}

Subjects::Subjects(int nq) : mmrec(static_cast<std::size_t>(nq) + 1, 0) {
  // the residual matrix of a subject with repeated records depends on how
  // many records of each trait it has (under TSELECT, at each time): under
  // INDESCR and TSELECT the starting values are checked for every such
  // pattern before they are used, and under every code the recoding names
  // an animal of each pattern of unequal numbers
  patterns = residualvars.repeat_set && nq > 1 && !options.randreg;
  times = patterns && options.carry_tvar && fmt::trimmed(residualvars.repeat_resids) == "TSELECT";
  // in a random regression the residuals of two traits share a covariance
  // only at one value of the control variable on one subject
  rr_pairs = options.randreg && nq > 1;
  // ... and under RRCRPT0 records of one trait there are independent, so
  // records of two traits at one value bound the class's covariance
  rr_levels = rr_pairs && residualvars.repeat_rr0;
  residualvars.rpt_patterns.clear();
  residualvars.rpt_times.clear();
  residualvars.rr_levels.clear();
}

namespace {

// A class of records that can break the bound alone: two traits or more,
// two records or more of one of them.
bool class_bounds(const std::vector<int>& counts) {
  int traits = 0, most = 0;
  for (int n : counts) {
    traits += n > 0;
    most = std::max(most, n);
  }
  return traits >= 2 && most >= 2;
}

}  // namespace

void Subjects::close_times() {
  // check inputs: a class that can break the bound
  auto& rv = residualvars;
  if (!std::any_of(at_time.begin(), at_time.end(), [](const auto& t) { return class_bounds(t.second); })) return;

  // compute: without a PEQ effect every such class on its own
  if (!rv.peq_model) {
    for (const auto& [time, counts] : at_time)
      if (class_bounds(counts) && seen_times.emplace(counts, seen_times.size()).second)
        rv.rpt_times.push_back({counts, ipre, {{counts, 1, time}}});
    return;
  }

  // compute: with one, all the classes of the subject, those of equal
  // counts merged (the bound needs only how many there are)
  std::map<std::vector<int>, TimeClass> merged;
  for (const auto& [time, counts] : at_time) {
    auto [it, added] = merged.emplace(counts, TimeClass{counts, 1, time});
    if (!added) ++it->second.alike;
  }
  RepeatPattern p{std::vector<int>(mmrec.begin() + 1, mmrec.end()), ipre, {}};
  std::vector<int> key;
  for (auto& [counts, c] : merged) {
    key.insert(key.end(), counts.begin(), counts.end());
    key.push_back(c.alike);
    p.classes.push_back(std::move(c));
  }
  if (seen_times.emplace(key, seen_times.size()).second) rv.rpt_times.push_back(std::move(p));
}

void Subjects::close_pairs() {
  const int nq = static_cast<int>(mmrec.size()) - 1;
  for (const auto& [code, counts] : at_time) {
    std::vector<std::int64_t>* to = nullptr;
    for (int i = 1; i < nq; ++i) {
      if (counts[static_cast<std::size_t>(i - 1)] == 0) continue;
      for (int j = i + 1; j <= nq; ++j) {
        if (counts[static_cast<std::size_t>(j - 1)] == 0) continue;
        if (!to) {
          to = &pairs_at[code];
          to->resize(static_cast<std::size_t>(nq) * nq, 0);
        }
        ++(*to)[static_cast<std::size_t>(i - 1) * nq + (j - 1)];
      }
    }
  }
}

void Subjects::close_levels() {
  for (const auto& [code, counts] : at_time)
    if (class_bounds(counts) && seen_levels.emplace(code, counts).second)
      residualvars.rr_levels.push_back({counts, ipre, code, 0});
}

void Subjects::close() {
  if (ipre > 0) {
    if (nobs > numbers.mobs) {
      numbers.mobs = nobs;
      numbers.mobs_code = ipre;
    }
    int traits = 0, most = 0;
    for (int q = 1; q <= numbers.nq; ++q) {
      const int n = mmrec[static_cast<std::size_t>(q)];
      numbers.mxobs(q) = std::max(numbers.mxobs(q), n);
      traits += n > 0;
      most = std::max(most, n);
    }
    if (patterns && traits >= 2 && most >= 2) {
      std::vector<int> counts(mmrec.begin() + 1, mmrec.end());
      if (seen.emplace(counts, seen.size()).second) residualvars.rpt_patterns.push_back({std::move(counts), ipre, {}});
    }
    if (times) close_times();
    if (rr_pairs) close_pairs();
    if (rr_levels) close_levels();
  }
  nobs = 0;
  std::fill(mmrec.begin(), mmrec.end(), 0);
  at_time.clear();
}

void Subjects::next(int q, double value) {
  close();
  ipre = mudmap.subject(q) < 1 ? ipre + 1 : subject_identity(value, q);
}

void random_effect_levels(bool log_too) {
  const auto& gg = geneticgroups;
  for (int k = 1; k <= numbers.krand; ++k) {
    if (gg.gengroups && k == gg.krndggrp) {
      // the genetic-group effect has no data column: its levels are the
      // groups, coded 1..nggroups, so that every subject's appended group
      // equations exist in the numbering
      levels.rn_nlev(k, 1) = gg.nggroups;
      CodeList& c = levels.rn_codes(k, 1);
      c.alloc("rn_codes", 1, gg.nggroups, 0);
      for (int g = 1; g <= gg.nggroups; ++g) c(g) = g;
    } else if (pedigree_based(cov_option(model.kovrnd(k)))) {
      levels.rn_nlev(k, 1) = pedigreelist.nannew(pedigreelist.iranno(k));
    } else if (model.semiprnd(k)) {
      if (findsym(model.krandom(k), 20, parameters.intactsym) == 0) {
        levels.rn_nlev(k, 1) = 1;
      } else if (numbers.nq > 1) {
        std::string line = fmt::free("nested semiparamet. regress. multivariate analysis");
        io::screen(line);
        if (log_too) log_line(line, true, true);
        zlm_notyet();
      } else {
        int c = -model.kranno(k, 1);
        int j = mudmap.cv_nesteffno(c, 1);
        int n = j > 0 ? levels.fx_nlev(j, 1) : levels.ex_nlev(-j, 1);
        levels.rn_nlev(k, 1) = std::max(levels.rn_nlev(k, 1), n);
      }
    }
  }
}

std::int32_t level_code(double xx, int col, int q, int lo, const std::string& ee, const char* what, const char* hint) {
  std::int64_t c = 0;
  const CodeRead r = read_code(xx, lo, numbers.ibig, c);
  if (r == CodeRead::Ok) return static_cast<std::int32_t>(c);
  if (r == CodeRead::Fraction) stop_fraction(xx, col, q, datafile.ndatrec);
  std::string code = c != INT64_MIN && c != INT64_MAX ? fmt::free_item(c) : fmt::free_item(std::trunc(xx));
  errl_set(1, fmt::free(std::string(what) + std::string(fmt::trim(ee)), xx, code));
  int n = 1;
  if (hint) errl_set(++n, fmt::free(hint));
  data_err(2, datafile.ndatrec - 1, n);
}

// Distinct random effect of random effect i of trait q (the second of a
// pair when it is not the first); 0 when it has none.
Arr2<CovOption> random_options() {
  const int nq = numbers.nq;
  Arr2<CovOption> opt("rn_opt", 1, model.covrand.hi1(), 1, nq, CovOption::Other);
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i) opt(i, q) = cov_option(model.covrand(i, q));
  return opt;
}

int random_no(int i, int q) {
  int k = model.nranno(i, q);
  if (k == 0 && options.sigam) k = model.nranno2(i, q);
  return k;
}

void alloc_weight_stats() {
  auto& wa = weightedanal;
  if (!options.weighted) return;
  const int nq = numbers.nq;
  wa.wt_xbar.alloc("wt_xbar", 1, nq, 0.0);
  wa.wt_var.alloc("wt_var", 1, nq, 0.0);
  wa.wt_min.alloc("wt_min", 1, nq, 1e12);
  wa.wt_max.alloc("wt_max", 1, nq, -1e12);
}

void accum_weight(int q, double w) {
  auto& wa = weightedanal;
  welford(means.nrec(q), w, wa.wt_xbar(q), wa.wt_var(q));
  wa.wt_min(q) = std::min(wa.wt_min(q), w);
  wa.wt_max(q) = std::max(wa.wt_max(q), w);
}

// The weights the mixed model equations resolve.  A weight scales a
// record's residual variance, or its value, and up to 1e6 either way the
// factorisation keeps the digits of the records and of the other effects;
// further from 1 it loses them, and a small animal model gave a wrong log
// L at weights of 1e18 and equations that were not positive definite at
// 1e-20, with no word of the weights.  A design weight multiplies the
// record's design row, so its terms of the equations by its square: one
// record weighted 1e5 put log L off by 6e-4 (the stopping criterion), 1e6
// by 0.09, 1e9 made the equations not positive definite and 1e160 gave a
// log L that was no number; 0 (the record left out of the design) and
// small weights lose nothing.  The sire and dam weights are inbreeding
// coefficients: above 1 they can make the residual variance of a record
// negative.
constexpr double kWeightLow = 1e-6, kWeightHigh = 1e6, kDesignHigh = 1e4;

namespace {

// What a kind of weight must be, and how the stop says it.
struct WeightRule {
  bool ok = true;           // the weight passes
  std::string what;         // the first line's complaint
  std::string cannot;       // ... and what the run cannot do with it
  std::string rule;         // what the mode does with a weight, and its range
  std::string advice;       // how to bring the weights into the range ("" none)
};

WeightRule weight_rule(double w, const std::string& col) {
  const auto& wa = weightedanal;
  WeightRule r;
  const bool finite = std::isfinite(w);
  if (wa.prescale || wa.weigh_type == "covres" || wa.weigh_type == "macewt") {
    r.ok = w >= kWeightLow && w <= kWeightHigh;
    const bool positive = w > 0.0 && finite;
    r.what = positive ? "weight outside 1e-6 to 1e6" : "weight not positive";
    if (wa.prescale) {
      r.cannot = "cannot weigh the record before the analysis";
      r.rule = "WEIGHT " + col + " without a mode multiplies the record by its weight before the analysis";
    } else {
      r.cannot = "cannot scale the residual variance";
      r.rule = "the residual variance of a record is scaled by its weight (WEIGHT " + col + " " +
               (wa.weigh_type == "covres" ? "RESI" : "MACE") + ")";
    }
    r.rule += ": every weight must lie from 1e-6 to 1e6";
    if (positive)
      r.advice = std::string("divide every weight by one number to bring them into the range (") +
                 (wa.prescale ? "the units of the trait take it up)" : "the residual variance takes it up)");
  } else if (wa.weigh_type == "design") {
    r.ok = finite && std::fabs(w) <= kDesignHigh;
    r.what = "weight beyond 1e4 in size";
    r.cannot = "cannot weigh the design of the record";
    r.rule = "WEIGHT " + col + " DESIGN multiplies the design row of a record by its weight, and its terms of the"
             " equations by its square: every weight must lie from -1e4 to 1e4 (0 leaves the record out of the design)";
    r.advice = "divide every weight by one number to bring them into the range (the variances of the random"
               " effects take up its square)";
  } else if (wa.weigh_type == "sirdam") {
    r.ok = finite && w <= 1.0;
    r.what = "weight above 1";
    r.cannot = "cannot scale the residual variance";
    r.rule = "WEIGHT " + fmt::trimmed(wa.weightname) + " SD-M takes the columns \"" + fmt::trimmed(wa.weightname) + "\" and \"" +
             fmt::trimmed(wa.weightname2) + "\" as the inbreeding coefficients of the sire and of the dam: each must be" +
             " 1 at most (below 0 counts as 0)";
  }
  return r;
}

}  // namespace

void check_weight(int q, double w, std::int64_t line, bool second) {
  // check inputs
  const auto& wa = weightedanal;
  if (!wa.useweights) return;
  const std::string col = fmt::trimmed(second ? wa.weightname2 : wa.weightname);
  const WeightRule r = weight_rule(w, col);
  if (r.ok) return;

  // write
  char value[32];
  std::snprintf(value, sizeof value, "%.6g", w);
  errl_set(1, fmt::free("***** ERROR : " + r.what + " - " + r.cannot));
  errl_set(2, fmt::free("      Data file \"" + fmt::trimmed(filenames.datfile) + "\", line " + std::to_string(line) +
                        ": weight " + value + " in column \"" + col + "\" of a record of trait " +
                        std::to_string(q) + " (\"" + fmt::trimmed(model.trait(q)) + "\")"));
  errl_set(3, fmt::free("      ... " + r.rule));
  int n = 3;
  if (!r.advice.empty())
    errl_set(++n, fmt::free("      ... further from 1 the mixed model equations lose the digits they need: " + r.advice));
  write_errlines(1, n, true);
}

namespace {

// The smallest size of a design weight whose square the doubles hold with
// its digits: below it the square is 0 (or a denormal of a few digits),
// and the record's terms of the equations vanish as with a weight of 0.
const double kDesignTiny = std::sqrt(std::numeric_limits<double>::min());

// Design weights of trait q that all vanish from the equations (each 0, or
// its square below the doubles' range) leave its effects without a record:
// the equations are not positive definite.  Said here, naming the weights,
// not when the equations are factorised.
void check_design_weights(int q) {
  const auto& wa = weightedanal;
  if (wa.weigh_type != "design" || means.nrec(q) == 0) return;
  const double largest = std::max(std::fabs(wa.wt_min(q)), std::fabs(wa.wt_max(q)));
  if (largest >= kDesignTiny) return;
  const std::string col = fmt::trimmed(wa.weightname);
  char lo[32], hi[32], tiny[32];
  std::snprintf(lo, sizeof lo, "%.6g", wa.wt_min(q));
  std::snprintf(hi, sizeof hi, "%.6g", wa.wt_max(q));
  std::snprintf(tiny, sizeof tiny, "%.2g", kDesignTiny);
  errl_set(1, fmt::free("***** ERROR : every design weight of trait " + std::to_string(q) + " (\"" +
                        fmt::trimmed(model.trait(q)) + "\") is 0 or too small to count - no record of it enters the equations"));
  errl_set(2, fmt::free("      Data file \"" + fmt::trimmed(filenames.datfile) + "\", column \"" + col + "\": the weights of its " +
                        std::to_string(means.nrec(q)) + " records lie from " + lo + " to " + hi));
  errl_set(3, fmt::free("      ... WEIGHT " + col + " DESIGN multiplies the design row of a record by its weight, and its terms of"
                        " the equations by its square: below " + tiny + " in size the square is 0 to the arithmetic, so the"
                        " equations of the trait's effects are empty (not positive definite)"));
  if (largest > 0.0)
    errl_set(4, fmt::free("      ... multiply every weight by one number to bring them near 1 (the variances of the random"
                          " effects take up its square); a weight of 0 leaves only its own record out of the design"));
  else
    errl_set(4, fmt::free("      ... a weight of 0 leaves its record out of the design: give the records of the trait their"
                          " weights"));
  write_errlines(1, 4, true);
}

}  // namespace

void finish_weight_stats() {
  auto& wa = weightedanal;
  if (!options.weighted) return;
  for (int q = 1; q <= numbers.nq; ++q) check_design_weights(q);
  for (int q = 1; q <= numbers.nq; ++q) mean_and_sdev(means.nrec(q), wa.wt_xbar(q), wa.wt_var(q));
}

}  // namespace firstpass

void mean_and_sdev(std::int64_t nn, double& xbar, double& xss) {
  if (nn <= 0) return;
  double v = xss;
  if (nn > 1) v /= static_cast<double>(nn - 1);
  if (v > 0.0) v = std::sqrt(v);
  xss = v;
}

}  // namespace zl
