// The data simulation run: simulated data sets under the model of
// analysis and the starting covariance matrices of the parameter file.
#pragma once

#include <cstdint>
#include <string>

namespace zl {

// simulate_data (stage, the whole run): draws from the starting covariance
// matrices of the parameter file, or with -c from those of "BestPoint";
// codes the data file once into "recoded5.bin", seeds the generator, and
// for each of simulation.nrepsim replicates draws every random effect from
// the structure the analysis fits (down the pedigree for relationship
// matrices: autosomal, X-linked, sire model, with the dosage factor) and
// every subject's residuals (with a PEQ effect, which the analysis takes
// into them) and writes "SimData001.dat" onwards, each under a temporary
// name until it is whole: one line per record of an analysed trait, in
// the order of the data file, the trait value replaced by mean + residual
// + random effects (the social effects of the group mates times the
// dilution multiplier of the assembly), as the record's weight enters the
// analysis, followed by the residual and the effect values; a record the
// analysis leaves out keeps its line with its trait missing.  "RandomSeeds"
// holds the pair the replicates are drawn from until the last is whole,
// then the next run's pair.  Ends with a summary of the empirical
// covariance matrices on the screen.
// Reads:  model, numbers, options, levels, mudmap, datafile, means,
//         pedigreelist, nrminverse (or "inbreed.bin"), residualvars,
//         socialeffects, phimat, simulation, weightedanal, filenames,
//         "BestPoint" (-c).
// Writes: numbers.nsubject, combinations.ncombi, simulation seeds,
//         runresults.start_from_best (-c), "recoded5.bin", "RandomSeeds",
//         "SimData<r>.dat".
// Stops:  -c without a readable "BestPoint" of this model;
//         a code not in its table; a residual matrix (or, with -c, a
//         matrix of "BestPoint") that is not positive definite (without
//         -c, check_simulation judged the random effects' matrices);
//         starting values beyond the bound of
//         repeated records; two records of one trait at one level of a
//         random regression's residual classes without RRCRPT0; missing
//         inbreeding coefficients (animal models); weights that leave a
//         record no residual variance; more replicates than the free disk
//         space can hold.  All of these before any file of the run is
//         written (the pedigree and data stages before it have written
//         theirs).
void simulate_data();

// check_simulation (stage): what --simul refuses that the parameter file
// and the run options decide, before the pedigree and data stages write
// any file, so that the files of an earlier run in the folder
// ("SumPedigree.out", the relationship inverses) stay as they were.
// Reads:  simulation.nrepsim, options, numbers, model (kovrnd, krandom,
//         cov, kkfit, krfit, diagonal), residualvars.peq_model,
//         geneticgroups, randasfix.
// Stops:  fewer than 1 replicate; combinations not built (several traits
//         under one model, PEQ in random regression) or not settled (time
//         codes in random regression, social effects without random
//         regression, genetic groups); PSEUDOFIX with a factor; a random
//         effect neither "IDE", "NRM", "SEX" nor "PEQ"; without -c, a
//         random effect's VARIANCE block that is no start
//         (check_random_starting_values), one of higher rank than its
//         reduced-rank fit, or one the analysis would mend, which the
//         draws cannot factor (check_effect_draws).
void check_simulation();

// simdata_name: the file of replicate r: "SimData" with r in a field of
// three digits ("SimData001.dat"), or in its own digits from 1000 on.
std::string simdata_name(int r);

// group_mates: members of social group g for trait q; 0 for group 0 (the
// code of an extra effect not in its table) and any group outside the
// table, which therefore counts as a group of fewer than two.
int group_mates(std::int32_t g, int q);

}  // namespace zl
