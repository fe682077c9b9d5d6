// The rank of a starting matrix against the rank its effect is fitted at:
// a reduced-rank fit (PC) takes a start of higher rank to its rank by the
// first columns of the start's Cholesky factor pivoted on the largest
// remaining variance.
#pragma once

#include <string>
#include <vector>

namespace zl {

// What judge_rank found: the rank, and the eigenvalue that decided it.
struct RankJudgement {
  int rank = 0;
  // the smallest eigenvalue (in magnitude) counted, and the size below
  // which it would have been zero, both as fractions of the largest;
  // 0 when none was counted
  double smallest = 0.0;
  double limit = 0.0;
  // an eigenvalue counted is negative: no covariance matrix
  bool negative = false;
};

// judge_rank: the rank of the half-stored symmetric matrix half (order kk)
// whose values are rounded by at most the fraction rounding of each (0:
// exact): the number of eigenvalues of the matrix scaled to a unit
// diagonal (each row and column by the root of its diagonal's magnitude,
// a row of zero diagonal as it is), so that the units of the traits do not
// decide it, whose magnitude exceeds numbers.eigzer times the largest
// plus what changing each value by its rounding can move it (to first
// order, rounding times the sum of |v_i| |v_j| |s_ij| over the scaled
// matrix s with the eigenvalue's unit vector v): an eigenvalue that the
// rounding of the digits as written can make zero is zero.  A negative
// eigenvalue counts too: such a matrix is of no rank below its order that
// a factor could give.  Stops only where the eigen-decomposition fails.
RankJudgement judge_rank(const std::vector<double>& half, int kk, double rounding);

// start_rounding: the rounding judge_rank takes for the starting values of
// matrix irand: that of the digits the parameter file wrote them with
// (model.covround), counted as no coarser than six significant digits,
// the digits the program prints its estimates with, so that round numbers
// a user writes ("2 1 1") are taken as they stand.
double start_rounding(int irand);

// reduce_to_rank: the matrix of rank kr (half-stored, order kk) of the
// first kr columns F of the Cholesky factor of half pivoted on the largest
// remaining diagonal (the earliest of equal ones), F F'.  A column whose
// pivot is not positive, and those after it, stay 0.
std::vector<double> reduce_to_rank(const std::vector<double>& half, int kk, int kr);

// factor_outer: F F', half-stored (order kk), of the kk x kr factor f
// held by columns.
std::vector<double> factor_outer(const std::vector<double>& f, int kk, int kr);

// rank_judged_lines: the lines that tell how a rank above the fit was
// judged (the smallest eigenvalue counted and the limit it passed);
// written: the limit holds the rounding of the values as written.
std::vector<std::string> rank_judged_lines(const RankJudgement& j, bool written);

// factor_lines: the lines that name the matrix of rank kr a matrix of
// higher rank was taken to, after head ("the search starts from"), whose
// ("their", "its") the factor is.
std::vector<std::string> factor_lines(const std::string& head, int kr, const std::string& whose);

// check_start_rank: the starting matrix start (half-stored, order
// model.kkfit(irand)) of random effect irand, fitted at rank kr =
// model.krfit(irand).  Returns the matrix the run takes,
// reduce_to_rank(start): start itself where it is of rank kr, that but
// for the rounding of its values where its rank (judge_rank, at the
// rounding of start_rounding) is not above kr, without a word; and where
// it is above kr
//  - a run at the starting values (--blup, --like1, the iterative
//    solutions, --snap, and --simul, which draws its data through that
//    factor), which would give results for a matrix other than the one
//    given, stops naming the effect, the start's rank, the rank of fit,
//    the eigenvalue judged and that matrix;
//  - a search starts from that matrix, and the screen and the log say so,
//    with the matrix;
//  - a set-up run (--setup) and a validation run (--valid), which use no
//    starting values, say nothing (and take start).
// Reads:  model (krandom, kkfit, krfit, covround), options (simulonly,
//         bluponly, loglikeonly, solvitonly, snipit, setup_only,
//         validateonly), numbers.eigzer.
// Stops:  a run at the starting values, as above.
std::vector<double> check_start_rank(int irand, const std::vector<double>& start);

// reduce_best_matrix: matrix k of the point of "BestPoint" that a run
// with -c has read into model.cov, fitted at rank model.krfit(k) below its
// order, as every run takes it.  The program writes that point at the rank
// of fit (to its full digits, judged without rounding): such a matrix, and
// a diagonal or identity one, is left as it stands, without a word.  One
// of higher rank (the file changed by hand) gives way in model.cov to
// reduce_to_rank of it, and the screen and the log say so, with the
// matrix the run takes (the simulation draws from it, a search starts
// from it, a run at the point evaluates it).  Returns whether it did.
// Reads:  model (kkfit, krfit, diagonal, identity, krandom, cov),
//         filenames.bestfile, options (simulonly, bestonly, and what
//         run_at_start reads), numbers.eigzer.
// Writes: model.cov (matrix k, where reduced).
// Stops:  a matrix with an eigenvalue below 0 beyond the operational
//         zero: no covariance matrix, of no rank a factor could give.
bool reduce_best_matrix(int k);

// rank_rows: the lines of the upper triangle of the half-stored matrix
// half (order kk) row by row, as the messages on ranks print it.
std::vector<std::string> rank_rows(const std::vector<double>& half, int kk);

// write_rank_lines: writes lines through the message buffer, in batches
// it holds; the last batch ends the run with stop.
void write_rank_lines(const std::vector<std::string>& lines, bool stop);

}  // namespace zl
