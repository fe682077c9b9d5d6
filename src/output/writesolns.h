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
//         estimates (the factors of reduced-rank fits); the ".gin" files,
//         the diagonal record of sire-model relationship inverse files.
// Stops:  a solution file that cannot be opened; a ".gin" file that cannot
//         be read again; a relationship inverse file whose diagonal record
//         cannot be read.
void write_randsolns();
void write_residuals();

// write_randsweet: the random-effect solution files of the paired
// factor-analytic layout of the iterative solver ("--sweet n"): for each
// pair one file per effect (no header line), the equations of the two
// effects alternating level by level from the first effect's start, both
// identified by the first effect's levels; then every other effect with
// its data codes.  One screen line per effect.
void write_randsweet();

// write_sol: one solution line to the open unit iun: level i with
// identity icode (shown on coefficient 1), coefficient iq, the row k1 of
// its equation (0 none: no standard error), random effect irand, solution
// zz and inbreeding coefficient ffx; the layout follows solserrors, the
// reduced-rank fit and the covariance option of the effect.
void write_sol(int iun, std::int64_t i, std::int64_t icode, int iq, std::int64_t k1, int irand, double zz,
               double ffx);

}  // namespace zl
