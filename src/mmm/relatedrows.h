// Which covariances of random effects the data carry information on: the
// rows of an effect's matrix whose records fall on related levels.
#pragma once

namespace zl {

// find_related_rows (stage, after the recoding): relatedrows.linked from
// the rows the recoding marked at each level (relatedrows.reached, released
// here) and the relationships of the levels.  Rows i and j of an effect are
// linked when some record of row i and some of row j fall on levels with a
// non-zero relationship: only then does the likelihood depend on their
// covariance.  A pedigree relationship (NRM, SEX, sire models) is non-zero
// between two animals that share an ancestor, either being its own; the
// levels of an IDE effect are related to themselves only; the levels of a
// general inverse are taken as related within each connected part of its
// graph (a relationship outside such a part is zero, inside it may be
// too).  A pedigree whose parents do not come before their offspring is
// taken so too.  Runs that only solve at given covariances (--blup,
// --solve, --solvit, --snap, single-step) look at nothing: there a
// covariance the likelihood does not depend on still shapes the
// predictions (of trait 1 for the animals of the other herd book).  Reads model, options, levels, pedigreelist; the
// relationship and general inverse files.
void find_related_rows();

}  // namespace zl
