// What REML's derivative-free searches (Powell's, the simplex) share: the
// function they minimise, the probe of a claimed end, the doubt of an end
// on the bound of repeated records and the start moved off that bound.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "likelihood/endprobe.h"
#include "state/arrays.h"

namespace zl {

// -2 log L of a parameter vector (1..nparm), 1e36 for an invalid point;
// it may correct parameters out of range in place.
using SearchFunction = std::function<double(Arr1<double>& parvec)>;

// search_loglike: the function REML's derivative-free searches (Powell's,
// the simplex) minimise: -2 log L by loglike.  Under RPTCOV INDESCR or
// TSELECT (a bound at estimates.parvec when it is made) a point nearer
// the bound than kEdgeBarrier is invalid without an evaluation, as a
// trial point of AI-REML is: nearer it the residual inverses grow like
// one over the margin and log L loses its digits, so that a search would
// be drawn to the points whose rounding raised log L most.
SearchFunction search_loglike();

// search_probe: the probe of REML's derivative-free searches (Powell's,
// the simplex) at a claimed end: every parameter that is not held
// (parameter_held) stepped in the scales of search_scales, both ways, on
// search_loglike; under a penalty on canonical eigenvalues with none of
// the pair's parameters held, then the eigenvalues all moved by one factor
// (T kept), which leaves the penalty as it is, and, where an eigenvalue
// lies at its bound, each element of the pair's two matrices stepped as a
// parameter in its own scale, the other matrix kept and the pair
// decomposed anew (the result names the pair's first parameter where
// such a step gained most); then the turns of the principal components
// of each reduced-rank matrix (probe_turns; the matrix's first parameter
// named where a turn gained most).  Says nothing: the searches say what
// it gained.
EndProbe search_probe();

// bound_end_doubt: the lines of a derivative-free search that converged
// at parvec on the bound of RPTCOV INDESCR or TSELECT (a margin below
// kEdgeNear): along a curved bound no coordinate step gains, so that the
// confirming restart gains nothing where the maximum lies further along
// it (three traits: 0.009 below); empty elsewhere.
std::vector<std::string> bound_end_doubt(const Arr1<double>& parvec);

// search_start: moves parvec, the start of such a search, off that bound
// past the barrier when it lies nearer (edge_restore); whether it moved.
bool search_start(Arr1<double>& parvec);

}  // namespace zl
