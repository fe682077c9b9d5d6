// The average information matrix between iterates: which parameters take
// part in the Newton step (pivot check), and the two AI matrix files that
// later runs read for sampling covariances.
#pragma once

#include <string>
#include <vector>

#include "state/arrays.h"

namespace zl {

// The free set of one iterate.
struct FreeSet {
  int nparm2 = 0;       // free parameters
  Arr1<int> fixpar;     // 1..kfit: held fixed this iterate
  Arr1<int> fixpos;     // 1..kfit: position among the free ones (0 unless the check stopped early)
  Arr1<int> vixpos;     // 1..kfit: parameter number of free position k = 1..nparm2
};

enum class PivotStatus {
  Ok,       // the free set is complete
  NoPivot,  // every remaining diagonal element below -1e10 (or not a number)
};

// ai_pivots: Cholesky factorisation with diagonal pivoting (largest
// remaining diagonal, the later of equal ones) of a copy of the half-stored
// AI matrix aa (1..kfit(kfit+1)/2) over the parameters that are estimated:
// one flagged in held (when allocated; fixed by the user or held at its
// starting value) is never pivoted and never free.  All pivots at least
// zero: every other parameter is free.  At the first smaller pivot the
// factorisation stops and every parameter is freed that is not held and
// whose value qq(i) is not exactly 0; the parameters pivoted so far are
// free in any case.  Report lines for the
// screen go to lines (a small pivot other than exactly 0; with details the
// pivots and the free set).  With NoPivot, work holds the partly factorised
// matrix.  Neither writes nor stops.
PivotStatus ai_pivots(int kfit, const Arr1<double>& aa, const Arr1<double>& qq, const Arr1<int>& held,
                      double zero, bool details, FreeSet& fs, std::vector<std::string>& lines,
                      std::vector<double>& work);

// held_parameters: 1..kfit, set for the parameters that are not estimated:
// fixed by the user (fixparameters.fixcovparm) or held at their starting
// value (estimates.notfixed false, as a residual covariance started at 0).
Arr1<int> held_parameters(int kfit);

// check_hmatrix: ai_pivots of aa on the parameters' units (each element
// times parameter_units of its row and column) with numbers.zero,
// options.details and held_parameters into derivs.nparm2, fixpar, fixpos
// and vixpos;
// shows the report lines.  No suitable pivot: "Routine CHECK_HMATRIX: no
// suitable pivot" and the work matrix go to the screen and the log, and
// the run stops.
void check_hmatrix(int kfit, const Arr1<double>& aa, const Arr1<double>& qq);

// write_avinfo: rewrites, unless options.principal, "AvInfoCovs" (log L;
// i, j, -devl2(i, j)), then "AvInfoParms" (log L and nparm; i, j,
// der2(i, j) of the upper triangle row by row; a blank line; per matrix
// 0..krand its form, log-diagonal flag and pivot order; and, when
// "BestPoint" can be read, the stamp of its point, point_stamp, which
// vouches for both files).  The rows and columns of what is not estimated
// (parameter_held, component_held) hold 0, as those of fixed parameters
// do in the AI matrix: the files carry the information on the estimated
// ones only.  Reads derivs, estimates, model.rr_resteps, numbers.mfit,
// numbers.krand, filenames.  Each file is written under a temporary name
// and renamed when complete.  A file that cannot be opened or written
// stops the run naming it (io::WriteFailed).
void write_avinfo(double xlike);

}  // namespace zl
