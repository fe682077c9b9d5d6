// The models the runs of part analyses take: the one model check of
// --subset, --itsum and --pool, made right after the parameter file and
// before anything else is read, and the traits each random effect of the
// model is fitted for.
#pragma once

#include <vector>

namespace zl {

// The runs of part analyses: parameter files of subsets of traits, and the
// two combinations of their estimates.
enum class PartRoute { Subsets, IterativeSum, Pooling };

// check_part_model: stops the run when its model is one the route does not
// take: for every route a model whose part analyses leave no part-results
// file (part_results_limit: random regression, correlated random effects,
// a PEQ effect); for pooling also a matrix fitted at reduced rank and a
// random effect fitted for some traits only; for a subset of three or
// more traits (--subset3 ...) a MEAN line.  The message names the route,
// the combination, why and what to do instead (screen and log), after the
// lines the route has always shown; exit status 1.  Nothing of the data,
// the part list or the part-results files is read before.
// Reads:  options, numbers, model, residualvars.peq_model.
void check_part_model(PartRoute route);

// effect_traits: the traits of the model that matrix k is fitted for (all
// of its rows when the model does not say, as in a parameter file
// without MODEL block).
std::vector<int> effect_traits(int k);

}  // namespace zl
