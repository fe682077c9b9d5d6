// Solutions and residuals.
#pragma once

#include <cstdint>

namespace zl {

void write_fixsolns();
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
