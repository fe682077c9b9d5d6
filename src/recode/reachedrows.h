// The rows of each random effect's matrix that the records reach at each
// level, gathered while the data are recoded, for the look at which
// covariances of random effects the data carry information on
// (mmm/relatedrows.h).
#pragma once

namespace zl {

// size_reached_rows: relatedrows.reached and words, one mask per level for
// every random effect whose rows are looked at, every other effect empty.
// Looked at: a matrix of order 2 or more, neither diagonal nor at reduced
// rank nor the PEQ effect nor the random part of a B-spline, of structure
// IDE, NRM, SEX or GIN, in a model without reduced-rank fits,
// factor-analytic pairs or genetic groups (whose shares reach the group
// equations past the equation lists).  Reads model, options, levels,
// residualvars (the PEQ effect), geneticgroups.
void size_reached_rows();

// mark_reached_rows: marks the rows of the current subject's equations
// (datavecs.jvec(1..nr), equation numbers as recode leaves them) at their
// levels: equation rn_start(k) + (l-1) krfit(k) + r is row r of effect k
// at level l.  Reads mudmap.rn_start, model.krfit, levels.rn_nlev.
void mark_reached_rows();

}  // namespace zl
