// The one check of the starting values every route makes (and of the
// variances of "BestPoint" where they take their place), and the check of
// starting variances against the raw variances of their traits:
// implausible starts warn and pause, negative ones and those of five
// times the raw variance or more stop the run (unless --dare).
#pragma once

namespace zl {

// check_starting_values: the one check of the parameter file's starting
// values that every route takes (REML by any search, --like1, --blup, the
// iterative and dense solutions, --snap, --s1step and --simul; not a
// point of "BestPoint", which the program wrote), before any of them uses
// a matrix, so that a start is taken alike by all (mend_start_matrix
// completes it):
//  - a negative variance of a random effect stops the run, naming the
//    block, the variance and its value;
//  - a variance of 0 (below the operational zero) of a diagonal matrix is
//    taken as the operational zero, said once (mend_zeros; the simulation,
//    which draws from the values given, judges them itself);
//  - a matrix that is no covariance matrix stops as at full rank, with the
//    report of its pivots, also where it is fitted at reduced rank (PC),
//    before any question of its rank;
//  - a residual matrix of a random regression (every class that holds
//    records) whose pivot lies below 1e-6 of its row's scale, singular
//    within rounding, stops naming the class and the matrix: the residuals
//    of its traits at one value of the control variable would be bound
//    together, and raising the pivot would fit another model (under
//    RRCRPT0 the check of the records against the classes' starts judges
//    it, naming the records).
// Reads:  model (cov, kkfit, krfit, diagonal, identity, krandom, rr_resteps,
//         me_range), numbers (krand, small, zero), estimates.unitsc,
//         residualvars.rr_levels, the class counts of the first data pass
//         (residual_class_empty).
// Writes: model.cov (a zero variance of a diagonal matrix, mend_zeros).
// Stops:  as above.
void check_starting_values(bool mend_zeros);

// The two parts of check_starting_values: the random effects' (the first
// three points above), which turn on the parameter file alone, so that a
// simulation refuses them before the pedigree stage writes its files, and
// the residual classes' (the last), which reads the class counts of the
// first data pass.
void check_random_starting_values(bool mend_zeros);
void check_residual_starting_values();

// mend_start_matrix: the rest of that check for matrix k (0 the
// residual), once its starting values are as the run takes them: after
// the checks of the records (the bounds of repeated records judge the
// start as given, and a mend only raises variances, which keeps it within
// them) and the covariances held at zero (a random effect's after
// fixranvars).  A full matrix (a random effect's of any order other than
// the PEQ effect's, and the residual, in a random regression that of each
// class, on the units of its class's rows) whose factor has a pivot that
// the rules of starting values repair (below 1e-6 of its row's squared
// unit, or below numbers.small of it under penalties.modifyrg) is mended,
// said once (with the line of its class): that pivot raised to 0.01 of
// the square, so that the covariance form of EM and PX-EM, the factor
// forms, a rebuild of the parameters and the runs at the starting values
// take one matrix.  At full rank the variance of its row is raised by as
// much.  A class singular within rounding has stopped before (the check
// of starting values, or under RRCRPT0 the bound of its records, both of
// which judge the start as given: a mend only raises variances); a class
// without records is mended as the transform would repair it, and keeps
// that start.  A random effect fitted at reduced rank is first taken to
// that rank (check_start_rank: said, or refused by a run at the starting
// values) and mended over the factor columns of its fit, the matrix of
// that rank the mended factor gives taken; either is written back once
// (the PEQ matrix's reduction too, whose pivots the factor forms raise
// without a word).  A matrix that is no covariance matrix is left to the
// transform, which stops it.
// Reads:  model (cov, kkfit, krfit, diagonal, identity, krandom,
//         covround, rr_resteps, me_range), numbers (krand, small, eigzer),
//         estimates (unitsc, reorder, index), options (randreg, bestonly and what
//         check_start_rank reads), penalties.modifyrg, residualvars
//         (fixres, peq_model, krndpeq).
// Writes: model.cov (column k).
// Stops:  a run at the starting values of a reduced-rank effect started
//         above its rank of fit (check_start_rank).
void mend_start_matrix(int k);

// check_best_variances: the variances of the diagonal matrices of
// "BestPoint" that a continuation, --best or a simulation with -c takes in
// place of the starting values.  The program writes none below 0 (a
// variance is the square of a factor diagonal, or held at the operational
// zero at least), so one is a file changed or damaged: no covariance
// matrix, as a full matrix of the file with a pivot below 0 is, and every
// route stops, naming the file, the matrix and the variance, instead of
// taking it as a floor the file does not hold.
// Reads:  model (cov, kkfit, diagonal, identity, krandom), numbers.krand,
//         filenames.bestfile, options.simulonly.
// Stops:  a variance below 0.
void check_best_variances();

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
