// The residual matrices of the trait combinations: their room, their
// inverses, the derivative products of the units, and what a record pass
// takes from them for one subject.
//
// Combination c has n_c records, nqcombi(q, c) of trait q, ordered trait by
// trait; its matrices (residualvars.eei, rdr) are of order n_c, so that
// memory grows with the pairs of records of each combination, not with
// the largest subject times the number of combinations.
//
// The derivative of a combination's residual matrix R with respect to a
// residual-side parameter is linear in the trait-level derivative hh
// (rd0): dR = sum over the units U (residualvars.rdunits: an element (a, b)
// of the residual or of the PEQ matrix) of hh(b, a) U, each U the pattern
// of record pairs that takes that element.  Such a pattern is one of
//   the records of trait a each with itself (residual variance),
//   every record of trait a with every record of trait b (PEQ, and the
//     residual covariance under the default option and INDESCR),
//   the k-th record of trait a with the k-th of trait b (ALIGNED),
// so that -R^-1 U R^-1 is formed from the structure of R^-1
// (recordinverse.h) in O(n_c^2), or as one rank-k update (dsyrk, dsyr2k)
// of a combination of few records, or a rank-two update, whatever the
// parameterisation; a parameter's products are sums of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zl {

// combination_records: n_c, the records of combination c; with a residual
// fixed at an identity when the data were recoded (one combination for
// every subject) the most records of one subject, numbers.mobs.
int combination_records(int c);
// combination_orders: combination_records of combinations 1..ncombi.
std::vector<int> combination_orders();

// alloc_combination_inverses: residualvars.eei, one matrix of order n_c
// per combination, unless allocated.  Stops through residual_room_stop
// (base/zlmroutines.h) when the room cannot be had; nothing is then
// allocated.
void alloc_combination_inverses();

// alloc_combination_derivatives: the units of the model
// (residualvars.rdunits), their matrix in each combination (rdslot), the
// coefficient table rdcoef (units x nrderivs), trunit and rdr (one matrix
// of order n_c per unit present in c).  With options.carry_tvar (each
// subject's own matrix) there are no units.  Stops through
// residual_room_stop when the room cannot be had.
void alloc_combination_derivatives();

// invert_residual: generalised inverse in place of the half-stored
// covariance matrix a of order n, pivoting on the largest remaining
// diagonal while it exceeds zz: the inverse of a positive definite matrix
// by a pivoted Cholesky factorisation (LAPACK), any other by dxjxhf,
// which leaves a as that routine does.  det the sum of the logs of the
// pivots, nrank the pivots taken, nneg the negative ones.
void invert_residual(double* a, std::int64_t n, double zz, double& det, int& nrank, int& nneg);

// form_unit_products: rdr and trunit of every combination at the point
// whose inverses rinverse formed: from the structure of R^-1 (O(n_c^2)
// each) for the combinations that structured(c - 1) marks as inverted by
// it, else from eei by LAPACK's rank-k kernels.
void form_unit_products(const std::vector<char>& structured);

// unit_coefficients: rdcoef(:, ijpar) from hh (kfit x kfit, the
// trait-level derivative of matrix irand for parameter ijpar), then for
// every combination llrdr, llrd2 and trres1 of the parameter.  Ends the
// run with "rdr units" when hh has an element that no unit of irand takes
// (a fault of the set-up).
void unit_coefficients(int irand, int ijpar, int kfit, const std::vector<double>& hh);

// ---- for one subject of combination c ----------------------------------------
// These read the inverses and unit products of rv (residualvars or a
// copy of the same shapes).

struct ResidualVars;

// combination_rinv: out (leading dimension ld, full) = the leading
// nobs x nobs block of R^-1 (nobs up to n_c).
void combination_rinv(const ResidualVars& rv, int c, int nobs, double* out, std::int64_t ld);

// combination_rdr: out (order n_c, leading dimension ld, full) =
// -R^-1 dR R^-1 of parameter iparm; zero when dR is.
void combination_rdr(const ResidualVars& rv, int c, int iparm, double* out, std::int64_t ld);

// combination_dr_times: y = dR x of parameter iparm (both n_c long).
void combination_dr_times(const ResidualVars& rv, int c, int iparm, const double* x, double* y);

// combination_rdr_trace: tr(S (-R^-1 dR R^-1)) of parameter iparm, S
// symmetric of order n_c given by its lower triangle (leading dimension
// lds).
double combination_rdr_trace(const ResidualVars& rv, int c, int iparm, const double* s, std::int64_t lds);

// combination_dr_traces: t(i, j) (nd x nd by columns, both triangles) =
// tr(R^-1 dR_i R^-1 dR_j) for parameters i, j = 1..nd of combination c.
void combination_dr_traces(const ResidualVars& rv, int c, int nd, std::vector<double>& t);

}  // namespace zl
