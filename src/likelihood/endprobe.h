// The probe every search makes of the point where it is about to say
// "converged": a step of each parameter in its own scale.  A search ends
// on what its own model of log L shows: AI-REML on the gradient and the
// Newton step of parameters whose gradient vanishes with them (a factor
// diagonal near 0), EM on gains that a variance far below its size makes
// tiny from the first round, Powell's search and the simplex on steps
// along directions that cannot raise a variance with its covariances
// kept.  Such ends lay 0.4 to 10 below the maximum; a step of a share of
// the parameter's size, doubled while log L rises, finds them.
#pragma once

#include <functional>
#include <vector>

#include "likelihood/searchscale.h"
#include "state/arrays.h"

namespace zl {

// Log L of a parameter vector (1..nparm), -1e36 for an invalid point; it
// may correct the vector in place (a floor), and the probe keeps what it
// corrected.
using ProbeLogL = std::function<double(Arr1<double>& x)>;

// How a parameter is stepped.
enum class ProbeKind : char {
  Own,         // its search coordinate by a share of its size (searchscale.h)
  Covariance,  // an element of a factor: the element of its rows of the covariance matrix (a
               // variance for a diagonal) by a share of its size, every other element kept and
               // the matrix placed anew (a step of a factor element alone moves the covariances
               // of its column with it, and keeps a correlation near 1 there)
  Conditional,  // a factor diagonal far below its floor whose matrix cannot be placed anew: its
                // square, the conditional variance, up by a share of the floor's square
};

struct ProbeItem {
  int iparm = 0;
  ProbeKind kind = ProbeKind::Own;
  int dir = 0;  // +1 or -1: that direction only; 0: both, first away from 0 (Own) or up (Covariance)
};

struct ProbeResult {
  double gain = 0.0;    // log L gained over all steps
  int iparm = 0;        // the parameter whose step gained most (0: none gained)
  int evaluations = 0;  // evaluations of log L made
};

// A search's probe of its claimed end: at the parameters x (1..nparm) of
// log L xlike, both left at the better point it finds.
using EndProbe = std::function<ProbeResult(Arr1<double>& x, double& xlike)>;

// The share of a parameter's size of a probe's first step; a step that
// gains is doubled while log L rises.
inline constexpr double kProbeShare = 0.1;

// probe_end: steps the point x (1..nparm) of log L xlike item by item,
// each from the best point so far, by kProbeShare of its size, doubled
// while log L rises (at most 30 doublings); returns x and xlike at the
// best point found and what was gained.  Sizes: an Own item's in the
// scales sc; a Covariance item's, the value of its element, a variance not
// below the square of the floor of its factor diagonal in sc, a covariance
// not below a tenth of the geometric mean of its variances; a Conditional
// item's the square of its floor (the deviation's square stepped).  A
// Covariance step of a matrix whose smallest eigenvalue on its rows' units
// (estimates.unitsc) lies within twice the least the inverse keeps (100
// numbers.zero) and that takes it below that level raises it back there,
// its eigenvectors kept.  An invalid trial point, or a stepped matrix that
// is no covariance matrix, gains nothing.  Where nothing gains it costs one evaluation per item with a
// direction and two per other item.  Covariance items place their matrix
// anew through the covariance records (transform_covs); the records come
// back as they were.  Never stops the run.
ProbeResult probe_end(const ProbeLogL& f, const std::vector<ProbeItem>& items, const SearchScales& sc, Arr1<double>& x,
                      double& xlike);

// at_floor: parameter p of x is a diagonal of a factor whose search
// coordinate (the deviation, for a log diagonal) lies below share times
// its floor in sc: a conditional variance near 0, where the gradient with
// respect to it vanishes with it (a variance near 0, a correlation near
// 1).
bool at_floor(const Arr1<double>& x, int p, const SearchScales& sc, double share = 1.0);

// near_singular_factors: per parameter of x (1..n held as [0..n-1]), 1
// where it is an element of a factor that probe_items places anew (none
// of its parameters held: parameter_held) in a pivot row beyond the first
// whose diagonal's square lies below share of the sum of squares of its
// row (a conditional variance that the rows before it nearly fix, a
// multiple correlation near 1; share 1e-2: above 0.995), or the diagonal
// of a row before the last such row.  There log L's gradient with
// respect to that diagonal and the AI matrix's view of it vanish,
// whatever the units: with the diagonal pinned near 0 the row's
// correlations stay whatever its other elements do, and the search's own
// model sees no way off that edge.  A step of a variance of that row or
// of a row before it, or of a covariance of that row, every other element
// of the matrix kept, changes the conditional variance; the variances of
// the rows after it leave it as it is.
std::vector<char> near_singular_factors(const Arr1<double>& x, const SearchScales& sc, double share);

// probe_items: the steps of a probe of x over the parameters that move
// (moves, 1..nparm held as [0..nparm-1]; a held parameter never does), in
// the order of the vector: an element of a factor that can be placed anew
// (of full rank, not a residual class of a random regression, none of its
// parameters held by parameter_held, whatever moves leaves out) as a
// Covariance item, up only for a diagonal at its floor (at_floor), else
// both ways; another factor diagonal at its floor as a Conditional item,
// up; every other parameter in its own scale, in the direction dir gives
// it (dir empty or 0: both).
std::vector<ProbeItem> probe_items(const Arr1<double>& x, const SearchScales& sc, const std::vector<char>& moves,
                                   const std::vector<int>& dir);

}  // namespace zl
