// Covariances of random effects held at zero because the data carry no
// information on them (no record of one row falls on a level related to
// one of a record of the other): the marks, the form their matrix needs,
// the parameters and components they hold, and the lines that name them.
#pragma once

#include <string>
#include <vector>

namespace zl {

// One held covariance: matrix k (1..krand), rows i < j.
struct HeldCov {
  int k = 0, i = 0, j = 0;
};

// fixranvars: relatedrows.fixran from what the look at the data found
// (relatedrows.linked: a covariance of two rows that no records on related
// levels share) and what a search found from the average information
// matrix (relatedrows.aiheld, hold_uninformed), or, for the results of a
// stored point (--best, no data), from the held covariances "BestPoint"
// records.  Every held covariance
// starts at zero (model.cov), so that the factor of its matrix holds it:
// the matrix takes a pivot order whose factor has no element at a held
// position (estimates.index: the natural order, the rows of held
// covariances first or last), or the "Original" form when none of these
// does (not under --forchol, where its covariances are not held then).
// Nothing is held in the canonical form of a penalised analysis.
// Reads:  relatedrows.linked and aiheld, model, options, estimates.para_form,
//         residualvars (the PEQ effect), the best point file (--best).
// Writes: relatedrows.fixran, model.cov, estimates.para_form and index.
void fixranvars();

// random_holdable: random effect k can hold a covariance at zero: a
// full-rank, non-diagonal matrix of order 2 or more, not the PEQ effect,
// whose parameters are factor elements or covariances.
bool random_holdable(int k);

// random_order_held: the factor of random effect k holds covariances at
// zero in the pivot order fixranvars put in estimates.index: that order is
// kept (starting values too).
bool random_order_held(int k);

// random_held: the covariance of rows i and j of random effect k is held
// at zero (false for i == j and outside the marks).
bool random_held(int k, int i, int j);

// hold_random_parameters: estimates.notfixed 0 for the parameters of the
// held covariances: the factor element of the pair in the pivot order
// that holds it, or the covariance itself in the "Original" form.
void hold_random_parameters();

// random_component_held: component c (1..nsigs, list order) is a held
// covariance of a random effect.
bool random_component_held(int c);

// random_covariance_at: component c (list order) is the covariance of
// rows i < j of a random effect k that is not the PEQ effect; h says
// which.  False for a variance, a residual or PEQ component, or a
// position beyond the random effects.
bool random_covariance_at(int c, HeldCov& h);

// held_covariances: every held covariance, in list order.
std::vector<HeldCov> held_covariances();

// held_random_line: the line that names held covariance h and why it is
// held: no records on related levels (of one level for an IDE effect),
// its row of the average information matrix 0 (relatedrows.aiheld), or,
// for a stored point (--best), the analysis that wrote it; when, unless
// empty, follows "held at zero" ("from iterate 3 on").
std::string held_random_line(const HeldCov& h, const std::string& when);

// held_random_lines: one line for each held covariance of random effect k
// (0: of every effect), naming it and why it is held (held_random_line);
// with advice a short note on what that means follows the last.  Empty
// when none is held.
std::vector<std::string> held_random_lines(int k, bool advice);

}  // namespace zl
