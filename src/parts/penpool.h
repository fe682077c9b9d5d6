// Pooling of part estimates by penalised likelihood (run option --pool):
// the covariance matrices of part analyses of subsets of traits are
// combined into full matrices by maximising their likelihood under a
// balanced pseudo design, first unpenalised, then for each tuning factor
// of a series with a penalty.
#pragma once

namespace zl {

// Rounds of the searches in one run of a pooling series: a run ends when a
// round gains less than the criterion DELTAL of the POOL block, or after
// this many.
inline constexpr int kPoolRounds = 100;

// pool_setup: everything before the maximisation: the model check, the
// pseudo design, the part list and estimates, the starting matrices and
// the first parameter vector, "PoolEstimates.out" with the summary of the
// parts and the pseudo pedigree, the free parameters and the arrays of
// the runs.
// Reads:  the model and the POOL block (model, numbers, plpool, penalties,
//         options), "SubSetsList" and the part-results files (or the
//         single file).
// Writes: plpool, itsum, combinations.pairs, estimates (the parameter
//         vector), derivs (free parameters and their arrays), numbers.mfit,
//         mobs, small, mxobs; settings of the run (no pivoting, plain
//         factor diagonals, terse unless -v or -d).
// Stops:  a model pooling does not take (check_part_model: random
//         regression, correlated random effects, a PEQ effect, a matrix
//         at reduced rank, an effect fitted for some traits only); the
//         stops of the stages it calls.
void pool_setup();

// get_partests: maximises the pooled likelihood for one run of the series
// (mround scoring iterates per round).
void get_partests(int mround);

// penpooling: the stage of a --pool run; returns to the main program,
// which ends the run.
void penpooling();

}  // namespace zl
