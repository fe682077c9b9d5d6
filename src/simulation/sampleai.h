// The sampling run: covariance matrices drawn from the multivariate normal
// approximation of the sampling distribution of the REML estimates (the
// estimates of "BestPoint" as mean, the inverse of the average information
// matrix of "AvInfoParms" or "AvInfoCovs" as covariance matrix).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zl {

// sample_aimatrix (stage, the whole sampling run): reads "BestPoint",
// "AvInfoCovs" and (Cholesky route) "AvInfoParms", draws simulation.nrepsim accepted
// samples of all matrices or of the matrix named on the SAMPLEAI line,
// writes them to "CovSamples_ALL.dat" or "CovSamples_<name>.dat" and their
// means and variances beside the estimates and the inverse information to
// "SumSampleAI.out".
// Reads:  model, numbers, options, simulation, filenames.
// Writes: estimates (parameter vector of the best point, names, forms),
//         numbers.eigzer (1e-4), the generator and "RandomSeeds".
// Stops:  fewer than 2 samples; random regression, diagonal matrices, a
//         covariance route for a reduced-rank analysis or for all
//         matrices; the canonical decomposition of a penalised analysis
//         (asked for by the parameter file, or the form "CanonDec" in
//         "AvInfoParms"); a name that is no matrix; a value of "BestPoint"
//         beyond io::kLargestValue; input files missing, from another
//         analysis or another point (ai_tie), empty, cut short or
//         unreadable, or with
//         an element beyond io::kLargestValue or a pivot order that is no
//         order of its matrix's rows; an AI matrix
//         that is not positive definite ("AvInfoCovs" with a negative
//         pivot, "AvInfoParms" with an eigenvalue below -1e-4); more
//         samples than the free disk space can hold; 50 rejected draws
//         in a row.
void sample_aimatrix();

// ---- kernels -------------------------------------------------------------------------

// accumreps: adds vec (n) to bar and vec(i) vec(j) to var(ij), i <= j,
// ij counting the upper triangle row by row.
void accumreps(int n, const double* vec, double* bar, double* var);
// empirical: the sums of accumreps over nrep vectors into means and
// covariances (divisor nrep - 1).
void empirical(int n, std::int64_t nrep, double* bar, double* var);

// The head of an AI file: its log likelihood and the count of its matrix
// (the row of the last element line when the file gives no count; whole is
// then false when those lines are not a complete upper triangle of that
// order, as in a file cut short).
struct AiHead {
  bool ok = false;
  double logl = 0.0;
  std::int64_t count = 0;
  bool whole = true;
};
// ai_head: reads the head of the AI file open on input unit iun and leaves
// the unit positioned at the first element line.
AiHead ai_head(int iun);
// ai_elements: n(n+1)/2 element lines (row, column, value; blank lines
// passed over) into the half-stored a.  Stops at the first line that is
// not such an element (NotElement) or whose value lies beyond
// io::kLargestValue in magnitude (OutOfRange, the value in a), with its
// position in bad_i, bad_j.
enum class AiRead { Ok, NotElement, OutOfRange };
AiRead ai_elements(int iun, std::int64_t n, double* a, std::int64_t& bad_i, std::int64_t& bad_j);

// sampling_factor: the lower Cholesky factor of the full symmetric n by n
// matrix low (column-major), in place, with every pivot below kPivotFloor
// times its row's diagonal element (the value's variance) raised to that
// floor, so that a rescaled value gives the rescaled factor; the factor is
// then that of low plus the raises on the diagonal.  Returns the raised
// pivots.  A column that is exactly zero from its pivot down, or whose
// diagonal element is not positive, is zero: it belongs to a value without
// information (not estimated), which every sample keeps at its estimate.
// The strict upper triangle is set to zero.
constexpr double kPivotFloor = 1e-4;
struct RaisedPivot {
  int row = 0;
  double pivot = 0.0;   // as the factorisation reached it
  double raised = 0.0;  // the floor it was raised to
};
std::vector<RaisedPivot> sampling_factor(int n, double* low);

// definite_on_own_scale: every variance of the half-stored symmetric
// matrix half (order k) is positive and no eigenvalue of its correlation
// matrix lies below floor: a test that gives the same answer for a matrix
// whose traits are in other units, as an eigenvalue of the matrix itself
// would not (a trait in small units has small eigenvalues).
bool definite_on_own_scale(const double* half, int k, double floor);

}  // namespace zl
