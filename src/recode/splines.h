// Covariable bases tabulated at the distinct values of a covariable.
#pragma once

namespace zl {

class DataPass;

// collect_covalues: for every covariable of every trait the ascending list
// of the distinct values it takes, each rounded to the nearest integer,
// into covmeans.  Called by the first data pass after its own pass: it
// rewinds that pass and reads it again.  Does nothing without covariables.
void collect_covalues(DataPass& pass);

}  // namespace zl
