// Covariable bases tabulated at the distinct values of a covariable.
#pragma once

namespace zl {

// collect_covalues: for every covariable of every trait the ascending list
// of the distinct values it takes, each rounded to the nearest integer,
// into covmeans.  Called by the first data pass after its own pass, with
// the data file still open on unit 1 (which it rereads and leaves open).
// Does nothing without covariables.
void collect_covalues();

}  // namespace zl
