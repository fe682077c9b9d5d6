// Solutions and residuals.
#pragma once

#include <cstdint>

namespace zl {

void write_fixsolns();
// write_randsolns: "RnSoln_<effect>.dat" of every random effect (stage).
// The accuracies are relative to each level's own diagonal of the effect's
// matrix: 1 + F (X-linked and dosage rules through the sexes) for a
// relationship matrix; in a sire model the diagonal of the sire-model
// matrix (its ancestors and the diagonal record of its inverse file); for
// a general inverse the diagonal of the matrix it inverts, read from its
// file and inverted once per effect (relative to 1, with a screen line,
// when that matrix is not positive definite).
// Reads:  model, levels, mudmap, solutions, options, pedigreelist,
//         nrminverse (inbreeding, from "inbreed.bin" when not in memory),
//         estimates (the factors of reduced-rank fits, which carry an
//         effect's components to the traits in its "-tr" file and in the
//         combined file of a factor-analytic pair); the ".gin" files,
//         the diagonal record of sire-model relationship inverse files.
// Stops:  a solution file that cannot be opened; a ".gin" file that cannot
//         be read again; a relationship inverse file whose diagonal record
//         cannot be read.
void write_randsolns();
void write_residuals();

}  // namespace zl
