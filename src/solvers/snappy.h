// The SNP regression run: the base model (the model without the SNP
// equations, its covariance matrices taken as known) is assembled and
// factorised once with the SNP equations ordered last; then, SNP after
// SNP from "QTLAllels.dat", only the rows of the SNP equations are built
// and absorbed into the factor of the base model by forward solves, which
// gives each SNP's generalised least-squares estimates, standard errors
// and t values, appended to "QTLSolutions.dat".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zl {

// ---- kernels ---------------------------------------------------------------------

// The estimates of one SNP's nn equations.
struct SnpFit {
  std::vector<double> u, se, t;
  bool singular = false;  // nn = 1: |S| <= zero (or S not a number): all 0
  double s = 0.0;         // nn = 1: the Schur complement S
};
// snp_absorb: the estimates from the forward-solved right-hand side y1 of
// the base rows (n1 values), the forward-solved cross-products T1 (n1 by
// nn, column k at t1[k n1]), the SNP block x22 (nn by nn, lower triangle
// used, column k at x22[k nn]) and the SNP right-hand sides r2:
// S = x22 - T1'T1, u = S^- (r2 - T1'y1), se = sqrt of the diagonal of
// S^-, t = u / se.  nn = 1: S not above zero in size (a negative S too:
// it can come only from rounding) gives zeros.  nn > 1: the generalised
// inverse of S; equations it leaves out get 0, 0 and 0, and a
// non-positive diagonal of the inverse stands as the standard error with
// t = 0.
SnpFit snp_absorb(std::int64_t n1, int nn, const double* y1, const double* t1, const double* x22,
                  const double* r2, double zero);

// What a line of allele counts holds when it is not one count per subject.
struct CountLine {
  enum class Fault { None, Blank, Short, Long, NotACount, NoDigit };
  Fault fault = Fault::None;
  std::int64_t digits = 0;  // Short, Long: the digits of the line
  std::int64_t column = 0;  // NotACount, NoDigit: the column of the character, from 1
};
// snp_counts: one line of allele counts into counts[0..nsub-1]: one digit
// 0, 1 or 2 per subject, in consecutive columns, exactly nsub of them
// (blanks, tabs and a carriage return after the last are passed over).
// One pass over the line; counts is left partly filled when it is at
// fault.
CountLine snp_counts(std::string_view line, std::int64_t nsub, std::int32_t* counts);
// count_fault: what is wrong with the line snp_counts judged, for a
// message ("50 digits where 60 subjects need one each", "a blank at
// column 7: ...", "9 at column 12 is not a count of 0, 1 or 2").
std::string count_fault(const CountLine& c, std::string_view line, std::int64_t nsub);

// ---- stages ----------------------------------------------------------------------

// check_snap_layout: before any data are read, refuses a data file that
// holds all traits on one line (several traits under "MODEL EQ"), where
// data lines and records cannot be counted against each other.
// Reads:  numbers.nq, options.equal_model, datafile (renumber_iq, eq_given).
// Stops:  with a message saying that --snap takes one line per trait and
//         record, and why.
void check_snap_layout();

// build_mmm_part: for the allele counts of the current SNP (snp_analyses
// iqtl), one pass over the recoded data ("recoded3.bin") with the SNP
// covariables' values replaced by the centred counts: the cross-products
// of the SNP equations with every row (snp_analyses.xdense) and their
// right-hand sides (sparse.xrhs of the SNP rows).  Stops on a covariable
// basis other than "POL".
void build_mmm_part();

// snp_snappy: the run (after setup4mmm on the sparse route); returns at
// the end of "QTLAllels.dat".  Stops on a run without "QTLEFF" line, with genetic groups,
// with weights that rescale the covariables, on SNP rows out of the
// SNP-last order, on a missing "QTLAllels.dat", when the base model
// cannot be factorised, on a line of "QTLAllels.dat" that is not what
// its place asks for (one count per subject; no blank line but at the
// end), and on a file that ends inside a SNP (after its name line or
// before its last line of counts), naming the file, the line, what it
// holds and what was expected.  With NAMES a SNP's first line is its name
// whatever it holds; when every name line reads as a line of counts, the
// look of a file without name lines, a warning says so (and the stop of a
// file that ends inside a SNP adds it).
void snp_snappy();

}  // namespace zl
