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
// best point in "<bestfile>.tau=<factor>": the best point its search
// evaluated, however low its log L.  A factor whose search evaluated none
// it could take says "no valid point" in each file instead
// (bending_detail::write_bend_none), and an unpenalised analysis without
// one leaves the series no maximum log L.  A single log L evaluation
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
// "ValidateLogLike.dat"; the record of a factor that found no point (its
// factor and "no valid point") gets the line of its factor and those
// words, with nothing evaluated.
// Stops:  "PenBestPoints.dat" cannot be opened; a record that does not end
//         as its form says (a first line without its three numbers,
//         matrices cut short or damaged, a last line without its line
//         end), naming the record and its first line, after the records
//         before it are written.
void validation();

// Pieces of the series, for the tests.
namespace bending_detail {

// write_bend_none: the report of tuning factor ptune (number ipen of the
// series) whose search evaluated no point it could take as its best, in
// place of write_bend's: "no valid point" on the screen and in each file
// of the series where its log L and point would stand ("PenCanEigvalues.dat"
// after the factor; in "PenBestPoints.dat" a record of the one line
// "<factor> no valid point", without matrices; in "PenEstimates.dat" both
// log L, with no estimates), and no "<bestfile>.tau=<factor>" (nor AI
// files of that name): one an earlier run left is removed.  "BestPoint"
// is left as it was, the point the factor started from with the log L
// and factor of the analysis that found it.  unpen_converged: the
// unpenalised analysis of the series converged, or there was none.
// Reads penalties (penscale, penchoice, pen_form, xlikup0), filenames.
void write_bend_none(int ipen, double ptune, bool unpen_converged);

}  // namespace bending_detail

}  // namespace zl
