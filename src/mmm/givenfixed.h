// The error variances the accuracies of the levels PSEUDOFIX leaves random
// take: of each level's deviation from its mean given the fixed levels'
// values, which leaves out the error of their estimates (the solution's
// own error variance takes it in).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "recode/lsqfixed.h"

namespace zl {

// A column of the inverse G of the coefficient matrix: col[r-1] = G(r, row)
// for the rows r = 1..nsrow (on the sparse route row nsrow is that of the
// right-hand side, and 0).
using InverseColumn = std::function<void(std::int64_t row, std::vector<double>& col)>;

// check_fixed_levels: every level PSEUDOFIX treats as fixed has a value
// the data can estimate, and each effect keeps levels that are random; a
// fixed level no record reaches (not its own, nor one of a level its
// value tells about: a level joined to it in the pedigree by a path
// through levels that are not fixed) has no estimate, and the equations
// then have no solution (the factorisation failed naming nothing, the
// iterative solution gave 0).  Stops naming PSEUDOFIX, the effect and the
// levels with their lines.  With a PSEUDOFIX factor every fixed level has
// its prior and an estimate: only the stop for an effect without a random
// level remains.  One pass over the recoded data (recoded2.bin, after the
// recoding pass); reads model, levels, mudmap, pedigreelist, randasfix,
// options and the relationship inverse files' diagonal records.  For the
// least-squares check that follows (without a factor) it fills
// randasfix.fixedrows: each level's coefficients on the fixed values, the
// columns the fixed values have in the fixed part of the model, as
// products with the effect's pedigree (held until the check releases
// them).  The stage takes them unless --nolsq skips it, where the
// effect's design is 1 (a random regression's basis values and a
// reduced-rank fit's loadings change with the point: the factorisation
// finds such a value); the iterative solutions (--solvit and its kinds,
// not --sweet or --s1step) make that check of the fixed values alone,
// under --nolsq too, in every model: they never factorise.
void check_fixed_levels();

// fixed_value_multipliers: the records' multipliers the iterative
// solutions' check of the fixed values takes (lsq_fixed_values), the
// assembly's own: a random regression's basis values (with a reduced
// rank, times the factor's loadings), a reduced-rank fit's loadings; empty
// where every design is 1 or no value is to be checked.  After
// setup_solvit (ddvecs' positions, the factors in randomvars.sigs); the
// function reads the subject in datavecs and fills ddvecs, and stops on a
// record the assembly would stop on.
SubjectMultipliers fixed_value_multipliers();

// hold_fixed_values: randasfix.fixedrows as check_fixed_levels fills them,
// for every effect with fixed levels, where the least-squares check takes
// them (no factor, a design of 1); after the relationship inverse files
// are written.  For a check of the fixed values a run makes late (the
// stop of a factorisation under --nolsq).
void hold_fixed_values();

// deviation_terms: for every random effect with levels PSEUDOFIX treats as
// fixed (not in a reduced-rank fit) and each level i left random, its
// coefficient q at row r: the deviation w = a_iq - K_i a_Fq from the mean
// given the fixed values (K_i the level's coefficients on them, FixedMeans)
// has the error variance
//   Var(w^ - w) = G(r, r) - 2 K_i G(F_q, r) + K_i G(F_q, F_q) K_i',
// F_q the fixed levels' rows of coefficient q.  terms[r-1] = the last two
// terms (0 at every other row, r = 1..nsrow); empty when no effect has
// such levels.
// One column of G per fixed level and coefficient, and three products
// with the relationship matrix per fixed level.  Reads model, levels,
// mudmap, orders, pedigreelist, randasfix, options, numbers and the
// relationship inverse files' diagonal records.
void deviation_terms(const InverseColumn& column, std::vector<double>& terms);

// held_deviation_errors: solutions.solerrw from the held factor, which
// must be Factorised (before invert_mmm inverts it): the terms, into
// solerrw; deviation_errors_done then adds solerrs once it is set.  Stops
// the run when the factor cannot solve.  Nothing without such levels.
void held_deviation_errors();
void deviation_errors_done();

// dense_deviation_errors: solutions.solerrw from the packed inverse of the
// dense route (densemme.zdense, after solerrs is set).
void dense_deviation_errors();

// given_fixed_times: w := G w for the c columns of random effect k's n
// levels (level a's at w + (a-1) stride), G the relationship covariance
// the equations give the levels when PSEUDOFIX treats some as fixed:
// S (A - A_:F A_FF^-1 A_F:) S, that of the other levels given the fixed
// values (a fixed level's rows and columns 0), and with a factor x the
// fixed levels' prior added, S (A - A_:F A_FF^-1 A_F: + K K' / x) S (K the
// means' coefficients, FixedMeans); A = T D T' from the pedigree and the
// variances of the inverse file, S its dosage roots.  The relationship-
// weighted average information takes it where A alone would be wrong.
// NoFixed (w untouched) when the effect has no fixed level; Singular when
// A_FF would not factor, which a pedigree with positive variances does
// not give.  Reads as deviation_terms.
enum class GivenFixedStatus { Ok, NoFixed, Singular };
GivenFixedStatus given_fixed_times(int k, std::int64_t n, int c, std::int64_t stride, double* w);

// fixed_level_means: the means of random effect k's coefficients given the
// fixed levels' values, K times their solutions (level a, coefficient j at
// (a-1) krfit + j-1; a fixed level's own solution at its place), from
// solutions.solns.  In a reduced-rank fit these values enter the records
// through the factor, so they move with its parameters.  Empty without
// fixed levels of the effect or with a PSEUDOFIX factor (every level then
// has a prior).
std::vector<double> fixed_level_means(int k);

}  // namespace zl
