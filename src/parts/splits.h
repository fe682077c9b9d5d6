// Parameter files for analyses of subsets of the traits (run option
// --subset[N]): ordinary parameter files of the full model cut down to one
// trait, two traits or a subset typed on the terminal, with the traits
// renumbered, so that each part analysis leaves its estimates for
// iterative summation or pooling.
#pragma once

namespace zl {

// split_analyses: the stage of a --subset run; returns when done.
//  size 1 (model.subset_type): "uni_<q>.par" for every trait;
//  size 2: "biv_<q1>+<q2>.par" for every pair and "run_bivar.sh";
//  size 3..nq: the trait numbers are read from standard input, then
//          "subset_<q>+...+<q>.par" in the order typed.
// Each file holds the header comment, the RUNOP and COMMENT lines of the
// full analysis, the analysis line, PED, DATA, MODEL (terms with the part
// trait numbers and the trait lines mapping each data code to its part
// trait), the VAR blocks cut to the part's traits, ZEROUT and PSEUDOFIX.
// Reads:  options, numbers, model, datafile, filenames, mmequations,
//         randasfix; standard input for a chosen subset.
// Writes nothing when there is nothing to split (one trait with size 1,
//         fewer than three with size 2).
// Stops:  a model whose parts cannot be combined, or MEAN lines with a
//         size above 2 (check_part_model, before anything is written);
//         a size outside 1..nq ("SPLITS : Invalid option for subsets:");
//         a typed trait number outside 1..nq or typed twice (message, no
//         file); unreadable typed input; a file that cannot be written.
void split_analyses();

}  // namespace zl
