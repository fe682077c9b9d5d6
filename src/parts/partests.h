// The part estimates that pooling combines, and the starting matrices
// averaged from them.
#pragma once

namespace zl {

// collect_part_ests: reads the matrices of every part, from the
// part-results files of the list (itsum, filled by get_filenames) or from
// the single file named by SINGLE, into plpool.itr and plpool.pcovs, and
// counts per pair of traits the parts with a non-zero residual covariance
// (combinations.pairs, symmetric), which the parameter vector reads to fix
// residual covariances no part estimates.
// Single file: per part a line "n, its n trait numbers [, weight]", then
// the krand+1 half-stored matrices (residual first), each from a new line.
// Reads:  plpool.part_singlin, itsum (list mode), filenames.part_sinfile,
//         numbers.mfit, krand, model.krandom; the files.
// Writes: plpool.itr, pcovs, partpairs (the parts holding each pair of
//         traits), partheld (the covariances of random effects that every
//         part holding both traits has at exactly 0, which pooling holds
//         at zero); combinations.pairs; in single-file mode itsum.nfiles,
//         fnames, weights and options.weighted.
// A part-results file must hold its counts after the matrices, though
// pooling takes none: a file that ends before them was cut short, and its
// last values may be cut too.  A block of the single file that repeats an
// earlier one (same traits and values) counts once, with a line on the
// screen and in the log.
// Stops:  a file that cannot be read, is empty or cut, a number of traits
//         outside 1..mfit, a trait outside 1..mfit or given twice, a
//         matrix number outside 0..krand, a random effect that a part's
//         traits lack (an order of fit below the part's number of traits,
//         or no block: one report of every such effect and part), a
//         matrix name other than the model's, a matrix whose triangles
//         differ (part_matrix_symmetric, naming the element), a value
//         or weight beyond kPartValueMax (parts/partfile.h), a single file
//         without parts or with a weight that is no number of at least 0;
//         each message names the file and the part, before anything of
//         the part is stored.
void collect_part_ests();

// average_covs: the starting matrices: every element the plain average of
// the parts that hold it; where the averaged correlation matrix has an
// eigenvalue below 1.01 part_small, its eigenvalues are raised to that
// floor and the covariances rebuilt (variances kept).  Leaves the matrices
// in model.cov (a diagonal structure's variances at the head of its
// column) and their eigenvalues in plpool.eigall(:, k, 0).
// Reads:  plpool.itr, pcovs, part_small, itsum.nfiles, numbers, model.
// Stops:  a trait of a matrix whose averaged variance is not positive (no
//         part holds it, or the parts give 0 or less): its correlations
//         would be 0/0.
void average_covs();

}  // namespace zl
