// The check of starting variances against the raw variances of their
// traits: implausible starts warn and pause, negative ones and those of
// five times the raw variance or more stop the run (unless --dare).
#pragma once

namespace zl {

// checkraw: compares every starting variance with the raw variance of its
// trait (the square of means.tr_var): the variances of a matrix over all
// traits as they stand, and in random regression analyses the residual
// variances of every class that records of the trait fall in (the class
// named) and the variance of every coefficient of a random regression
// (social effects included) on the scale of the trait, the coefficient's
// variance times the largest square of its basis function over the levels
// of its control variable, the most it adds to the variance of one
// record.  A variance below 1% of the raw one warns for plain and
// residual variances only: a coefficient of a higher order is small by
// nature.  Warns and pauses on implausible values, stops on negative ones
// and on five times the raw variance or more (unless --dare), naming
// "BestPoint" where a continuation took the value from there.  Reads:
// model, numbers, means.tr_var, levels.mm_nlev, phimat, fixparameters,
// options, runresults.start_from_best, the class counts of the first data
// pass (residual_element_held).
void checkraw();

// row_raw_sd: the raw standard deviation of row `row` of matrix irand (0
// the residual) as checkraw takes it: that of its trait (means.tr_var),
// and for a coefficient of a random regression (social effects included)
// that divided by the largest absolute value of its basis function, so
// that its variance on the scale of the trait is the raw variance.  0
// where no data were read or the row has no basis set.
double row_raw_sd(int irand, int row);

}  // namespace zl
