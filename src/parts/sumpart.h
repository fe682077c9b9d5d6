// Kernels of iterative summation: the part matrices of one covariance
// matrix, the update that carries each part's estimate onto all traits,
// the iteration, and the eigenvalue floor shared with the start matrix.
//
// Matrices are full and column-major; an order n with leading dimension
// ld addresses element (i, j), 1-based, at p[(i-1) + (j-1)*ld].  Nothing
// here writes or stops; eigem, under tweak_matrix, is the one exception
// (no convergence in 500 sweeps ends the run).
#pragma once

#include <functional>
#include <vector>

namespace zl {

// One part's estimate of the covariance matrix being combined.
struct PartMatrix {
  std::vector<int> traits;   // the part's traits as traits of the full analysis, part order
  std::vector<double> half;  // its estimate, half-stored, of order traits.size()
  double weight = 1.0;       // the weight of its line in the list of parts
};
using PartStore = std::vector<PartMatrix>;

// tweak_matrix: raises the diagonal of the leading nqeff x nqeff block of
// rr (leading dimension ld) so that its smallest eigenvalue becomes eemin,
// when any eigenvalue lies below eigzero; with opt the block is then
// rescaled to unit diagonal.
//  neg   out: eigenvalues of the block below eigzero (0: rr unchanged)
//  eigs  out, when given: the block's eigenvalues, largest first
void tweak_matrix(double* rr, double eemin, int nqeff, int ld, int& neg, bool opt, double eigzero,
                  std::vector<double>* eigs = nullptr);

// gen_inv: the n x n symmetric a (leading dimension n) replaced by its
// generalised inverse by sweeping with pivot tolerance 1e-10; rows and
// columns never pivoted become zero.
void gen_inv(double* a, int n);

// How the update forms each part's two terms.
//  Sweep:  A = (V Q) S (V Q)' with Q the generalised inverse of V cut to
//          the part's traits, B = the generalised inverse of P G P with G
//          that of V: four products and three sweeps of order n per part.
//  Closed: for positive definite V the same terms are
//          A = V[:,p] Vpp^-1 S Vpp^-1 V[p,:] and, outside the part,
//          B = Voo - Vop Vpp^-1 Vpo, so that A + B = V + W (S - Vpp) W'
//          with W = V[:,p] Vpp^-1: a rank-m update of order n^2 m per
//          part.  A V or Vpp with a pivot at or below 1e-10 takes the
//          Sweep form.
enum class SumForm { Closed, Sweep };

// sumpart_update: vknew (n x n, leading dimension n) = the weighted mean
// over the store of A + B for the current matrix V (n x n, leading
// dimension n).  jqnew[t] is the position in V of full trait t (0: not
// in it).  False, with vknew untouched, when the weights sum to zero.
bool sumpart_update(int n, const double* V, const PartStore& store, const std::vector<int>& jqnew, SumForm form,
                    double* vknew);

// What the iteration reports on its way (each may be empty).
struct SumHooks {
  // every 50th iterate: the stop's measure (SumResult::relative)
  std::function<void(int iterate, double relative)> progress;
  std::function<void(const std::vector<double>&)> tweak_eigs;  // eigenvalues at each floor step
};

enum class SumStatus { Ok, ZeroWeights };

struct SumResult {
  SumStatus status = SumStatus::Ok;
  bool converged = false;  // the stop's measure fell below the criterion within maxiter iterates
  int iterates = 0;  // the iterate that converged, or maxiter + 1
  double relative = 0.0;  // the stop's measure in that iterate: mean squared change of
                          // the upper triangle, element (i, j) divided by
                          // sqrt(V(i,i) V(j,j)) of the new matrix
};

// The stop of the iterative summation run: a mean squared relative change
// of 1e-18, changes of about 1e-9 of the estimates.
constexpr double itsum_convcrit = 1e-18;

// iter_sumpart: iterative summation of the expanded part matrices.  From
// the start in the leading nqeff block of vk1 (leading dimension nq) each
// iterate takes the update, sets the pairs held at zero, flagged in mm0
// (nqeff x nqeff block, leading dimension nq; may be null), to
// zero, floors the smallest eigenvalue at 1e-4 and stops when the mean
// squared change of the upper triangle, each element's change relative to
// the square root of the product of its two variances, falls below
// convcrit (converged), or after maxiter iterates (not converged: the
// measure of the last iterate is in relative).  The units of the traits do
// not change the measure.  vk1 holds the last matrix.  ZeroWeights: the
// parts' weights sum to zero; nothing is iterated.
SumResult iter_sumpart(int nqeff, int nq, const PartStore& store, int maxiter, const std::vector<int>& jqnew,
                       double convcrit, double* vk1, const char* mm0, double eigzero, SumForm form,
                       const SumHooks& hooks = {});

}  // namespace zl
