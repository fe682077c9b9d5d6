// The counts of the data that shape the list of covariance components and
// decide which components the estimation holds, as the best point file
// records them: the runs that read no data (the results for the stored
// point, --best, and the sampling run, --sample) take them from there, so
// that their list, its order and their held components are the
// estimation's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zl {

// The "#data" lines of a best point file, each a kind and its counts; a
// kind the file has no line of is empty.
struct PointData {
  std::optional<std::vector<std::int64_t>> repeats;   // per trait: most records of one subject
  std::optional<std::vector<std::int64_t>> together;  // per pair i < j: subjects with records of both
  std::optional<std::vector<std::int64_t>> sametime;  // per pair i < j: pairs of records at one time
  std::optional<std::vector<std::int64_t>> classes;   // per residual class: values in it
  std::optional<std::vector<std::int64_t>> classtraits;  // per class and trait: values with its records
  std::optional<std::vector<std::int64_t>> classpairs;   // per class and pair i < j: values of an animal
                                                         // with records of both
};

// point_data_lines: the "#data" lines of the counts this run took from its
// data, for the best point file: "#data repeats" and per trait the largest
// number of records of one subject (numbers.mxobs), "#data together" and
// per pair of traits i < j (row by row) the subjects with records of both
// (combinations.pairs(j, i)), under RPTCOV TSELECT "#data sametime" and per
// pair the pairs of their records taken at one time
// (combinations.same_time(i, j)), and in random regression analyses
// "#data classes" and per residual class the values of the control
// variable in it (model.me_nlevels), with several traits also
// "#data classtraits" and per class (and within it per trait) the values
// with records of the trait (model.me_ntrait), and "#data classpairs" and
// per class (and within it per pair of traits i < j) the values at which
// an animal has records of both (model.me_npair).  Only what the run
// counted: none in a run that read no data.
// Reads: numbers (nq, mxobs), combinations (pairs, same_time), model
//        (me_nlevels, me_ntrait, me_npair, rr_resteps), options.randreg.
std::vector<std::string> point_data_lines();

// parse_point_data: the "#data" lines among lines (any other line, and a
// "#data" line of a kind this version does not know, passed over); a line
// whose counts are not all whole numbers of 0 or more is left out.
PointData parse_point_data(const std::vector<std::string>& lines);

// restore_point_data (stage of the runs that read no data, before they
// count the parameters): the counts of the "#data" lines of "BestPoint"
// into the records the estimation counted them in, so that the PEQ
// elements (peq_element), the residual covariances held at zero
// (fixresvars) and the residual classes without records
// (residual_class_empty), the traits without records in a class
// (residual_trait_unrecorded) and the pairs of traits never recorded at
// one value in a class (residual_pair_unshared) are decided as the estimation decided them.  A
// count the file lacks, or holds for another number of traits or classes
// (a file of an earlier version, or of another model), is taken as the
// estimation of a model where it does not matter would take it: every
// trait of a PEQ effect with repeated records, every pair of traits
// recorded together (at one time), every residual class with records;
// the screen and the log say which, when the model depends on it.  A file
// that cannot be read changes nothing: its reader reports it.
// Reads:  "BestPoint", numbers.nq, model (rr_resteps, diagonal),
//         residualvars (peq_model, repeat_resids), options (randreg,
//         aisample_only).
// Writes: numbers.mxobs, nq_repeats, nq_single; combinations.pairs and
//         same_time; model.me_nlevels, me_ntrait, me_npair.
void restore_point_data();

}  // namespace zl
