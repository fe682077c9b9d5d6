// The end of a derivative-free search judged on the units of its best
// point.  Powell's search and the simplex judge a point on the units of
// the rows of the point they started from (set_row_units): the floor of a
// factor diagonal (1.5e-4 of its row's unit) and the rank the inverse of
// a matrix keeps (eigenvalues of the matrix scaled by those units above
// 1e-6) lie on them.  From a start far above the estimates those floors
// lie near the estimates themselves: a variance driven onto its floor
// cannot go lower (every variance 10^6 times its estimate: "converged"
// 0.1 to 8 below the maximum), and the smallest eigenvalue of a matrix
// whose maximum lies nearer singular holds the search at the rank's edge
// (a maternal model's four-by-four genetic matrix from 100 times its
// starts, units 16 times those of its end: "converged" 0.236 below).  The
// driver judges such an end once more (search_on_point_units): a matrix
// held at an edge of the search's units, or a probe of the end on the
// point's units that gains, sends the search on from there on those
// units; elsewhere (an end that is the maximum, whose rows merely came
// far below their starts) the end stands.
//
// Reads: estimates (parbest, xbest, unitsc, parameters and forms),
// model (the matrices' orders and options); gains_on_point_units writes
// estimates.unitsc and parvec, and evaluates log L (loglike).
#pragma once

namespace zl {

// units_above_best_point: true where the unit a row of the matrices of
// estimates.parbest gives it (unit_of its standard deviation) lies
// kUnitsAbove (2) times or more below the unit the search ran on
// (estimates.unitsc).  model.cov comes back as it was.
bool units_above_best_point();

// held_by_search_units: a matrix of estimates.parbest of two rows or more
// (not diagonal, not PEQ, not a residual class of a random regression)
// whose row of the largest variance has a unit on the search kUnitsAbove
// times or more above its unit at the point lies at an edge of the
// search's units (within twice of it): a factor diagonal at its floor, or
// ("Variance" and canonical forms, whose rank g_inverse judges) its
// smallest eigenvalue at the edge of its rank.  (A row whose variance went
// to 0, a maximum on the edge of the parameter space, has a unit far below
// the start's whatever the start.)  The units held the search there, not log L; a step of one
// element, as the probe takes it, does not follow such an edge.  A
// variance at such an edge (a matrix of one row, or diagonal) is one the
// probe steps.  model.cov comes back as it was.
bool held_by_search_units();

// gains_on_point_units: the probe of the end of a derivative-free search
// (search_probe) at the best point (estimates.parbest, xbest) on the units
// of that point's rows; true where it lowered -2 log L by crit (the
// search's criterion) or more.  Where it gained anything the point it
// found is the best point and estimates.parvec, and the units stay those
// of the point; elsewhere estimates.unitsc comes back as it was.  Its
// points are those the search's own probe evaluated where the units do
// not hold them, which the likelihood's cache answers: an end that is the
// maximum costs nothing.  model.cov comes back as it was.
bool gains_on_point_units(double crit);

}  // namespace zl
