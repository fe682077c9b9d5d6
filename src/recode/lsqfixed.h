// Least-squares check of the fixed effects: X'X of the fixed part
// (covariable coefficients, fixed-effect levels, trait means) from the
// recoded data, eliminated in equation order; every row whose pivot is
// numerically zero is a further dependency and is fixed at zero.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recode/lsqelim.h"
#include "state/arrays.h"

namespace zl {

// lsq_fixed (stage): reads the recoded data ("recoded2.bin" numbering),
// numbers, model.mean and mmequations; appends the dependencies found to
// mmequations.ieqzero (growing it as needed), flags every equation fixed
// at zero in solutions.setzero (rows from below 1 for the means) and sets
// numbers.nrankx.  The SNP covariables of a SNP regression run are left
// out: their data values only stand in for allele counts.  The ZEROUT
// levels beyond the numbering's own constraints are eliminated after every
// other row: one whose pivot is not zero is no dependency; it stays fixed
// at zero, is listed in mmequations.zerofree, and its rank is out of
// nrankx; the screen and log say so (zerofree_lines).  Under PSEUDOFIX
// the values of the fixed levels are columns of the fixed part as well
// (randasfix.fixedrows, which the check of the fixed levels fills),
// eliminated after the rows kept and before those ZEROUT levels: one that
// is dependent stops the run, naming its line; nrankx counts X alone.
// With --nolsq it only says so; nrankx is then the rows less the equations
// fixed at zero.
void lsq_fixed();

// The multipliers of the current subject's records (datavecs, as the
// reader left it) on their positions, as the assembly takes them:
// mult(m, iobs) of position m of record iobs (a random regression's basis
// values, a reduced-rank fit's loadings).  Called once a subject, after
// it is read; empty: every multiplier 1.
using SubjectMultipliers = std::function<const Arr2<double>&()>;

// lsq_fixed_values: the check of the values PSEUDOFIX fixes alone, for
// the iterative solutions, which make no least-squares check: X'X with the
// fixed values' columns (randasfix.fixedrows, released here) eliminated as
// lsq_fixed does, under --nolsq too; a fixed value confounded with the
// fixed effects stops the run as there, naming its line.  A record's
// design of a fixed value's effect is its multiplier of the level's
// coefficient (multipliers; 1 without them).  The fixed part's own
// dependencies are left as they are (nothing is fixed at zero, nothing
// reported; mmequations, solutions and numbers unchanged): the first
// equation of the fixed part (a covariable or fixed level, not a trait
// mean) found a combination of those before it is returned, 0 when there
// is none.  With stop false a confounded value returns -1 instead of
// stopping (for a caller with a stop of its own).  Nothing without such
// values (0).
std::int32_t lsq_fixed_values(bool stop = true, const SubjectMultipliers& multipliers = {});

// zerofree_lines: the warning of the ZEROUT levels that are no dependency
// (mmequations.zerofree), naming each and the rank of X with and without
// them; empty when there are none.  For the screen, the log and
// "FixSolutions.out".
std::vector<std::string> zerofree_lines();

// lsq_fixed_by: lsq_fixed by the route of the elimination given (see
// lsqelim.h), for the tests and benchmarks that set the routes side by
// side; the route taken (the one given under --nolsq).
LsqRoute lsq_fixed_by(LsqRoute route);

}  // namespace zl
