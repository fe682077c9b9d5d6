// The part-results file of a part analysis and its line in the list of
// such files: the format that a part analysis writes and that the runs
// combining part estimates (iterative summation, pooling) read.
//
// "SubSetsList": one line per part, the file name from column 1, then the
// weight 1.0 as F16.4 and five blanks; appended to by every part analysis.
// "EstimSubSet<codes>.dat", one record after the other:
//   1  nq (I4), then "  " and each trait name (30 names a line)
//   2  the data's trait code of each trait (30I4)
//   3  per matrix, residual first: k, kkfit(k) (2I4), 4X, its name (A20);
//      then nq free-format lines, row i of the nq x nq matrix by trait
//      (zero rows and columns for traits the effect is not fitted for)
//   4  a blank line, which ends the matrices
//   5  records of each trait; 6 the upper triangle of combinations.pairs;
//   7  the levels of each random effect (free format, zeros in a run that
//      read no data); 8 with -xj a blank line and the component lines.
// Free-format values are written in the shortest form that reads back to
// the same double.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/arrays.h"

namespace zl {

// A model whose part analyses leave no part-results file: no combination
// of parts (iterative summation, pooling) could take its matrices.  The
// runs of part analyses (--subset, --itsum, --pool) refuse it at their
// model check with these texts.
struct PartModelLimit {
  std::string what;     // the combination, as the messages name it
  std::string why;      // why no combination of parts takes it
  std::string instead;  // what to do instead
};

// part_results_limit: the first of the models whose estimates no part-
// results file carries, none when the model is not one: a random
// regression (its matrices are of regression coefficients, not of
// traits), correlated random effects (their joint matrix spans two
// effects), a PEQ effect (absorbed into the residual covariances).
// Reads: options.randreg, sigam, model (analysis type, matrix names),
//        residualvars (the PEQ effect).
std::optional<PartModelLimit> part_results_limit();

// subset_results_name: "EstimSubSet" + the codes joined by "+" + ".dat",
// built whole (a name cut to a fixed length could equal another part's).
std::string subset_results_name(const std::vector<int>& codes);

// full_real: v in the shortest text that reads back to the same double.
std::string full_real(double v);

// write_subset_ests: the part-results file of this analysis and its line
// in the list; the last step of the estimates summary when the data's
// trait codes are renumbered.  Nothing is written for a model that no
// combination of parts takes (part_results_limit): the screen and the log
// say why instead.
//  sig       the full matrices of the estimates, as covvec2sig builds them
//  sumlines  the component lines of the summary (written with -xj)
// The results file is written under a temporary name and renamed when
// complete, and its line is appended to the list only then: a run stopped
// on the way never leaves a cut file, nor a line naming one.
// Reads:  options, numbers, model, datafile, means, combinations, levels,
//         residualvars, estimates.nsigz, filenames.subsetfile.
// Stops:  a file that cannot be opened for writing.
void write_subset_ests(const Arr2<double>& sig, const Arr1<std::string>& sumlines);

}  // namespace zl
