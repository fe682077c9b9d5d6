// The reports of a pooling run in "PoolEstimates.out" that are not the
// estimates of one run.
#pragma once

#include <string>
#include <string_view>

namespace zl {

// framed: a heading line of width characters of frame, with text written
// from column 6 into the field that ends at column field_end (blanks after
// the text); the line grows when the field reaches beyond it.
std::string framed(char frame, std::string_view text, int field_end, int width = 78);

// write_partinfo: creates "PoolEstimates.out" (unit 3): the header, the
// settings, the traits, one line per part with its traits (and weight),
// and per covariance component the number of parts that estimate it with
// their mean, minimum and maximum, and the eigenvalues of each averaged
// matrix.  The screen names the convergence criterion in force (0 without
// a POOL block, when the rounds run to their limit).  A covariance pooling
// holds at zero (pool_held) is marked so; any other random-effect
// component no part estimates is flagged "Missing estimate???" in the file
// and on the screen, and the run pauses.
// Reads:  plpool (part estimates, settings, eigall(:, :, 0)), itsum,
//         estimates.covnames, model, numbers, options.
// Writes: plpool.pvbar (means of the variances), plpool.eigall (zeroed).
void write_partinfo();

// write_pseudoped: appends the pseudo design to "PoolEstimates.out": its
// kind and numbers, and for the family designs the coefficient matrix of
// every random effect; nothing for "nonenon".
void write_pseudoped();

// side_by_side: appends the runs of a penalised series side by side: the
// tuning factors, the Frobenius distances to the unpenalised estimates,
// every component, the variance ratios and correlations of the random
// effects, and the eigenvalues; unit 3 stays open for the footer.
// Covariances held at zero (pool_held) have no row; a line says so.
// Reads:  plpool.zig, eigall, fnorm, fnormp, krand1, penalties.ptvec,
//         npenal, estimates.covnames, the holds (pool_held), model.
// Writes: plpool.zig of the random effects (ratios and correlations).
// Stops:  a variance product below zero in a correlation ("COV2COR").
void side_by_side();

}  // namespace zl
