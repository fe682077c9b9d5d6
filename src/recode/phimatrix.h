// Values of the basis functions of random regressions at the levels of
// their control variables.
#pragma once

namespace zl {

// phimatrix (stage): groups the random-regression effects into basis sets
// (one per control variable, basis and degree; every "EIG" effect its
// own), replaces model.kkmeta(irand) by the effect's set, and fills phimat
// with every set evaluated at every level of its control variable to the
// largest order of fit on that variable.  Writes each computed basis to
// "<control>_<letters><order>.baf" and reads a "USR" basis from such a
// file; an "EIG" basis comes from the covariance matrix file
// "RRCovMatrix<n><effect>.dat".  Reads model, levels, options and numbers.
// Stops on a file that cannot be opened or read, on an order of fit the
// levels or the degree cannot carry, and on an unknown basis.
void phimatrix();

}  // namespace zl
