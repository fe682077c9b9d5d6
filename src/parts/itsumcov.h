// Iterative summation of part estimates (run option --itsum[N]), and the
// list of part-results files that it shares with pooling.
#pragma once

#include <string>
#include <vector>

#include "parts/sumpart.h"

namespace zl {

// get_filenames: reads the list of part-results files ("SubSetsList") into
// itsum: the lines whose file exists become parts 1..nfiles, in list
// order, each with its weight (1.0 unless a number follows the name).
// Blank lines and lines beginning with the comment symbol are passed over;
// a listed file that does not exist is reported on the screen and passed
// over.  Names are taken whole (as long as the writer made them).  A line
// that leads to a file of an earlier line (a part analysis run again
// appends its line again) is passed over with a line on the screen and in
// the log: each file is one part, with the weight of its first line.
// Reads:  filenames.subsetfile, parameters.cmtsymbol, options.
// Writes: itsum.nfiles, fnames, weights; options.weighted (a weight other
//         than 1.0); with -xj in an iterative summation run one line per
//         part in its developer table.
// Stops:  a list that cannot be opened, or that names no existing file
//         (messages naming it); a line that cannot be read, a weight that
//         is not a number or is negative, or a word after the weight:
//         "POOL/ITSUM: Error reading list of filenames !" with the list's
//         name and the number of lines read before, and the line and word
//         it stopped at; a weight beyond kPartValueMax (parts/partfile.h),
//         naming it, its file and line.
void get_filenames();

// itsumcovmat: the stage of an --itsum run; returns when done.  For the
// residual and then each random effect: the part estimates of the matrix
// (by its name in each part-results file), a start matrix of averaged
// variances and correlations, iterative summation of the expanded part
// matrices, and the result in "PDMatrix.dat" (one value a line; --itsumN
// scales random-effect variances by 1 + N/100 there) and "PDBestPoint"
// (best point layout), each written under a temporary name and renamed
// when complete, so that a run stopped on the way leaves the files of the
// last complete run.  A matrix whose iteration reaches the limit of
// 100000 iterates without converging is written as the last iterate left
// it, said on the screen and in the log with its last change, and marked
// by two comment lines before its block in "PDMatrix.dat".
// Reads:  options, numbers, model, datafile (trait renumbering), itsum,
//         filenames; "SubSetsList" and the part-results files.
// Stops:  a model whose parts cannot be combined (check_part_model:
//         random regression, correlated random effects, a PEQ effect);
//         the stops of get_filenames; a part-results file that cannot be
//         read, or holds a trait that is not one of this analysis;
//         traits with estimates that do not match the matrix's order of
//         fit; parts whose weights for a matrix sum to zero.
void itsumcovmat();

namespace itsum_detail {

// A part-results file as read: its traits (as traits of this analysis)
// and the half-stored matrix of each block, by name.
struct PartFile {
  std::string name;
  std::vector<int> traits;
  std::vector<std::string> block_names;
  std::vector<std::vector<double>> blocks;
};

// read_part_file: reads the part-results file name; its trait codes are
// mapped to traits of this analysis.  Stops as itsumcovmat says; also for
// an empty file, a file that ends before its counts (cut short), a
// matrix value beyond kPartValueMax (parts/partfile.h), each message
// naming the file, the line and, for a value, the value and its place,
// a matrix whose triangles differ (part_matrix_symmetric), naming the
// file, the matrix and the element, and a matrix header whose name is no
// covariance matrix of the model (model.krandom(0..krand)), naming the
// file, the line and the name.
PartFile read_part_file(const std::string& name);

// The start of one matrix: averages of the parts' variances and
// correlations over the traits that have estimates (the effective set).
struct StartMatrix {
  int nq = 0;
  int nqeff = 0;
  std::vector<double> vk, rr0, rr1, vk1;  // nq x nq, leading dimension nq
  std::vector<int> mm;                    // nq x nq counts
  std::vector<char> mm0;                  // nq x nq: pairs held at zero
  // nq x nq by full trait: the parts holding both traits, and those of
  // them whose covariance is not 0
  std::vector<int> covered, nonzero;
  std::vector<double> vmin, vmax;         // 1..nq (index 0 unused)
  std::vector<int> iqnew, jqnew;          // effective <-> full trait, 1-based (index 0 unused)
  double& v(std::vector<double>& a, int i, int j) const {
    return a[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * nq];
  }
};

// get_startmatrix: the start matrix of matrix irand from the store, with
// its screen lines (averages and ranges, gaps, eigenvalue regression).
// Held at zero (mm0): a residual covariance whose part estimates sum to 0
// (none when no part holds both traits), and a covariance of a random
// effect that every part holding both traits has at exactly 0 (a part
// analysis holds such a covariance for want of information); each is
// named on the screen and in the log.
// Stops with the ITSUMCOV mismatch lines when the effective set differs
// from the matrix's order of fit.
void get_startmatrix(int irand, const PartStore& store, StartMatrix& s);

}  // namespace itsum_detail

}  // namespace zl
