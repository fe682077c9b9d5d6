// Penalised REML: one penalised analysis or a series over tuning factors,
// and the validation run over the best points such a series stored.
#pragma once

#include "maximise/pentarget.h"

namespace zl {

// bending: runs the penalised estimation (an unpenalised analysis first
// when the first factor is 0), reports every factor to "PenEstimates.dat"
// (with a note where a search did not converge), "PenCanEigvalues.dat"
// (under CANEIG a line for factor 0 with the eigenvalues of the
// unpenalised estimates) and "PenBestPoints.dat", keeps each factor's
// best point in "<bestfile>.tau=<factor>".  A single log L evaluation
// (search type 0) ends the series at once, with nothing more written.
// The target is read and checked (or made) before "PenEstimates.dat" is
// opened, a target file before anything else.
// Reads/writes: penalties (xlike_unpen: the unpenalised log L at each
//         factor's best point, for the estimates summary), estimates,
//         maximise.search_type, aiconv_like, options.penalize, pxem,
//         canrreg; model.cov through the best points.
// Stops:  a target that cannot be used, "BETAORDS" without a range of
//         eigenvalues, the canonical form with a residual covariance that
//         no pair of records shares, unless the run is one log L (all
//         before any result file is opened); the stops of the analyses.
void bending();

// validation: evaluates the unpenalised log L of the present data at every
// best point of "PenBestPoints.dat", one line each to the screen and
// "ValidateLogLike.dat".
// Stops:  "PenBestPoints.dat" cannot be opened; a record that does not end
//         as its form says (a first line without its three numbers,
//         matrices cut short or damaged, a last line without its line
//         end), naming the record and its first line, after the records
//         before it are written.
void validation();

}  // namespace zl
