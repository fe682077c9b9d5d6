// Pieces shared by the two first passes over the data (the ordinary scan
// and the scan of pre-processed data): statistics, subjects and the levels
// of random effects.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "state/arrays.h"
#include "state/model_record.h"

namespace zl::firstpass {

// Statistics are accumulated with Welford's update: during a pass the
// _xbar fields hold the running mean and the _var fields the sum of
// squared deviations from it, so a constant variable ends with exactly
// zero spread.
inline void welford(std::int64_t n, double x, double& mean, double& m2) {
  double d = x - mean;
  mean += d / static_cast<double>(n);
  m2 += d * (x - mean);
}

// Allocates the trait, covariable and (random regression) control-variable
// statistics of means with counts 0, minima 1e12 and maxima -1e12, and
// numbers.mxobs (set to 0).
void alloc_stats();

// Adds x to the statistics of trait q (kind 1), covariable i (2) or control
// variable i (3) of trait q.
void accum_stat(int kind, int q, int i, double x);

// Turns the running means and sums of squares into means and standard
// deviations for traits, covariables and control variables.
void finish_stats();

// Statistics of the record weights of a weighted analysis (weightedanal):
// allocated with alloc_weight_stats (nothing without weights), the weight
// of each record of trait q added after its trait value (accum_weight),
// finished into means and standard deviations (finish_weight_stats).
void alloc_weight_stats();
void accum_weight(int q, double w);
void finish_weight_stats();

// check_weight: the weight w of trait q's value in the record that began
// on line `line` of the data file (second: the column of the dam's weight
// of SD-M weights).  Weights applied before the analysis and weights that
// scale the residual variance (WEIGHT without a mode, RESI, MACE) must lie
// from 1e-6 to 1e6, where the equations keep their digits; design weights
// (DESIGN) from -1e4 to 1e4, 0 included; the inbreeding coefficients of
// SD-M weights must be 1 at most.  Any other stops the run naming the data
// file, the line, the column, the trait, the value and the range.  Runs
// without weights take any value.
void check_weight(int q, double w, std::int64_t line, bool second = false);

// The records of the current subject, folded into numbers.mobs and mxobs
// when the subject closes; with an RPTCOV line and several traits also
// its pattern of repeated records (residualvars.rpt_patterns, emptied when
// the pass starts), and under TSELECT the patterns of its time classes
// (residualvars.rpt_times).
struct Subjects {
  std::int64_t ipre = 0;           // identity of the current subject (0 before the first)
  int nobs = 0;                    // trait records of the current subject
  std::vector<int> mmrec;          // ... per trait
  bool patterns = false;           // collect the patterns of repeated records
  bool times = false;              // ... and those of the time classes (TSELECT)
  bool rr_pairs = false;           // random regression of several traits: count the pairs of traits
                                   // recorded at one value of the residual's control variable
  std::map<std::vector<int>, std::size_t> seen;  // patterns met, by their counts
  std::map<std::vector<int>, std::size_t> seen_times;  // time patterns met, by their classes
  std::map<std::int32_t, std::vector<int>> at_time;    // records per trait at each time code
                                                       // (under rr_pairs: at each code of that variable)
  // rr_pairs: per code of the control variable, per pair of traits i < j
  // (position (i-1)*nq + j-1), the subjects with records of both at it
  std::map<std::int32_t, std::vector<std::int64_t>> pairs_at;
  bool rr_levels = false;          // rr_pairs under RRCRPT0: the patterns of records at one value
                                   // (residualvars.rr_levels), each once per code
  std::set<std::pair<std::int32_t, std::vector<int>>> seen_levels;

  explicit Subjects(int nq);
  void close();                    // folds the current subject (when its identity is above 0)
  void next(int q, double value);  // closes and opens the subject of trait q's subject column
  // a record of trait q, taken at time code time (read under TSELECT only;
  // under rr_pairs the code of the residual's control variable)
  void count(int q, std::int32_t time) {
    ++nobs;
    ++mmrec[static_cast<std::size_t>(q)];
    if (times || rr_pairs) {
      std::vector<int>& c = at_time[time];
      c.resize(mmrec.size() - 1, 0);
      ++c[static_cast<std::size_t>(q - 1)];
    }
  }

 private:
  void close_times();              // the time patterns of the current subject
  void close_pairs();              // its pairs of traits at one value (rr_pairs)
  void close_levels();             // its patterns of records at one value (rr_levels)
};

// level_code: the code that value xx of data column col of trait q stands
// for, a whole number from lo (1 for random effects, 0 otherwise) to
// 2147483647 (read_code).  A fraction ends the run naming the file, the
// record, the column and the value (stop_fraction); a code outside the
// range with the message "<what><name> value code", the line hint (when
// given) and the data-error report naming the current record.
std::int32_t level_code(double xx, int col, int q, int lo, const std::string& ee, const char* what,
                        const char* hint = nullptr);

// How a first pass takes the codes of the effects: Listed, any whole
// numbers, the levels of an effect being the distinct codes in ascending
// order; Running, the running numbers 1, 2, 3, ... of a pre-processed data
// file, each code its own level.
enum class Codes { Listed, Running };

// scan: the first pass over the data (the stage data_scan1st, or
// data_preproc with Running codes): statistics, code lists, subjects and
// every check of the codes and of the variation.  Every fault ends the run.
void scan(Codes codes);

// The line a bad code of a pre-processed data file adds to its message.
inline constexpr const char* kRunningHint =
    "   ... a pre-processed data file (--dpproc) codes the levels of every effect 1, 2, 3, ...";

// missing_code: stops the run for the running numbers of a pre-processed
// effect (kind 3 control variable i, 4 fixed effect i of trait q, 5
// random effect i, 6 extra effect i of trait q) that leave out code k
// between their first number, first (1, or the start of an RRC range),
// and their largest code, largest: every number is a level.
[[noreturn]] void missing_code(int kind, int i, int q, std::int32_t k, std::int32_t largest, std::int32_t first = 1);


// random_options: the covariance option of random effect i of trait q,
// decoded from model.covrand for the per-record loop of a pass.
Arr2<CovOption> random_options();

// random_no: the covariance matrix of random effect i of trait q (of the
// second effect of a pair when it is not the first); 0 when none.
int random_no(int i, int q);

// Levels of random effects after a pass: genetic effects have the animals
// of their relationship matrix; a semi-parametric random effect at least
// one level (or those of the effect its covariable is nested within).
// log_too: the message of the case not implemented goes to the log too.
void random_effect_levels(bool log_too);

}  // namespace zl::firstpass
