// The probe of a claimed end that turns the principal components of a
// reduced-rank matrix.  Such a matrix is fitted by the first columns of
// its factor, and log L has a stationary point wherever those columns span
// a subspace that the data's own does not: there the gradient vanishes,
// the average information matrix is positive definite, and no step of
// one element gains, yet a turn of the components out of their subspace
// does (three traits at rank 1: AI-REML "converged" 1.59 below the
// maximum, its loading vector some 90 degrees off the maximum's, the
// Hessian's one positive eigenvalue showing the saddle).  The searches'
// own steps do not see such a turn, and the steps of single elements
// lose along it, as they change the phenotypic covariances the data fix.
#pragma once

#include <vector>

#include "likelihood/endprobe.h"
#include "state/arrays.h"

namespace zl {

// probe_turns: the probe of the point x (1..nparm, log L xlike, both left
// at the better point it finds) on log L f: each random effect fitted
// below its order (not in a random regression), with a residual matrix of
// one step that holds every trait of its rows (non-diagonal, in a factor
// form, no PEQ effect), none of the parameters of either held (moves,
// 1..nparm held as [0..nparm-1]), has each of its principal components
// turned toward each direction its components leave out, both ways:
// in the metric of the phenotypic covariances P = G + R of its rows, the
// component's eigenvector of P^-1/2 G P^-1/2 rotated by an angle of 0.1,
// doubled while log L rises up to a right angle, its eigenvalue kept, and
// the residual matrix taking what the genetic matrix gives up, so that P
// stays as it was and the residual matrix stays positive definite.  The
// directions left out are the axes of the traits (in that metric) made
// orthogonal to the components and to each other, in the order of the
// traits.  Each turn starts from x; the best one is kept, and the probe
// ends at the first that gains `enough` or more.  ProbeResult.iparm is the
// first parameter of the matrix turned.  Nothing is evaluated where no
// matrix qualifies (every matrix at full rank); otherwise, where nothing
// gains, two evaluations per component and direction left out.  The
// matrices are placed anew in the forms and pivot orders of x (the
// records come back as they were).  Never stops the run.
ProbeResult probe_turns(const ProbeLogL& f, const std::vector<char>& moves, Arr1<double>& x, double& xlike,
                        double enough);

// turnable: the random effects probe_turns turns at moves (1..krand).
std::vector<int> turnable(const std::vector<char>& moves);

}  // namespace zl
