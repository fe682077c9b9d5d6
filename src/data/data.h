// First pass over the data: levels, codes, means and counts.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "data/codeset.h"

namespace zl {

// data_scan1st: one pass over the data file collecting the statistics of
// traits, covariables, control variables and weights (means), the code
// list of every effect (levels), the largest numbers of records of one
// subject, and checking codes, pedigree membership of genetic codes and
// variation.  Every error ends the run with its message.
void data_scan1st();

// mean_and_sdev: with xbar the running mean and xss the sum of squared
// deviations of nn values on entry, leaves the mean in xbar and the
// standard deviation in xss (the sum itself when it is not positive);
// nothing changes for nn below 1.
void mean_and_sdev(std::int64_t nn, double& xbar, double& xss);

// mm2ages: the measurement-error class of every level of the control
// variable that defines them (model.me_runno), then the basis functions
// of the random regressions (phimatrix).
void mm2ages();

// count_class_traits (after mm2ages): model.me_ntrait(m, q), the levels of
// the residual's control variable in class m at which trait q has
// records, from codes(q-1), the codes of that variable in the records of
// trait q (the sets are emptied).  Every class with records that holds
// none of a trait is named on the screen and in the log: the trait's
// residual variance there keeps its starting value and its covariances
// are held at zero.
void count_class_traits(std::vector<CodeSet>& codes);

// count_class_pairs (after count_class_traits): model.me_npair(m, ij), for
// traits i < j (ij = ihmssf(i, j, nq)) the values of the residual's
// control variable in class m at which a subject has records of both,
// from pairs_at (per code of that variable, as firstpass::Subjects
// counts them).  Every class that holds records of both traits but none
// at one value on one subject is named on the screen and in the log: the
// residual covariance of the two traits there links no records and is
// held at zero.
void count_class_pairs(const std::map<std::int32_t, std::vector<std::int64_t>>& pairs_at);

// class_level_patterns (after mm2ages): the residual class of each pattern
// of residualvars.rr_levels (collected per code of the control variable
// by firstpass::Subjects under RRCRPT0), each pattern then kept once per
// class, the first animal in the data that has it.
void class_level_patterns();

}  // namespace zl
