// Covariable bases tabulated at the distinct values of a covariable.
#pragma once

namespace zl {

class DataPass;

// collect_covalues: for every covariable of every trait the ascending list
// of the distinct values it takes, each rounded to the nearest integer,
// into covmeans.  Called by the first data pass after its own pass: it
// rewinds that pass and reads it again.  Does nothing without covariables.
void collect_covalues(DataPass& pass);

// setup_bsplines: knots and basis tables of the B-spline covariables;
// setup_usrfuncs: the tables of user-supplied basis functions (not built
// yet: the run stops as work in progress).
void setup_bsplines();
void setup_usrfuncs(int mreg);

}  // namespace zl
