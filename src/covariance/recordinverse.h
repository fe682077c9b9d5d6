// The inverse of the residual matrix of one combination's (or one
// subject's) records from the structure that the RPTCOV code gives it, in
// place of a dense factorisation of order n, and the derivative products
// of the likelihood from the same structure.
//
// With the records ordered trait by trait (mark(t) records of trait t),
// the pairing rule of get_sigres makes the matrix
//   R = A + S C S',
// S (n x nq) the indicator of each record's trait, C the trait-level
// matrix of what every pair of records of two traits shares (the PEQ
// matrix; the residual covariances too under the default option and
// INDESCR), and A block diagonal over the groups of records that share
// the residual covariances: the k-th records of the traits (ALIGNED), the
// records of one time class (TSELECT), else each record alone.  Within a
// group A_g = D + S_g E_o S_g', D the residual variances, E_o the residual
// covariances.  The Woodbury identity, taken twice in a symmetric form
// that needs no inverse of C or E_o (either may be singular or
// indefinite), gives
//   A_g^-1 = D^-1 - S_g B_k S_g',
//   R^-1   = A^-1 - F H F',   F = A^-1 S,
// with trait-level matrices B_k (one per kind of group: the records of
// each trait it holds) and H, and log|R| from the trait-level factors.
//
// The rows of F are those of a record's class, its kind of group and its
// trait, so that R^-1 and every derivative product take the class form
//   M(y, z) = p(class y, class z) + [y, z in one group] q_k(trait y, trait z)
//             + [y = z] d(trait y):
// trait-level work of O(n nq^2 + classes^2 nq), and O(n^2) to write M out.
// A derivative dR = dA + S dC S' (dA within the groups, as A) gives
//   -R^-1 dR R^-1 = -A^-1 dA A^-1 + Y H F' + F H Y' - F H Z H F' - F2 dC F2',
//   Y = A^-1 dA F, Z = F' dA F, F2 = R^-1 S,
// all of the class form, and tr(R^-1 dR) and dR x without writing out any
// matrix of order n.
#pragma once

#include <cstdint>
#include <vector>

namespace zl {

// The fewest records whose matrix the callers invert by its structure:
// for fewer, the dense factorisation is quicker than setting the
// structure up (and gives what it always gave).
constexpr int kStructuredRecords = 16;

// How the records of a combination fall into the groups of A.
enum class ResidualGroups { Single, Aligned, Times };

// The structured form of R^-1 (0-based records, traits and classes).
struct RecordInverse {
  // the placement of the records (record_placement)
  int n = 0, nq = 0;
  ResidualGroups groups = ResidualGroups::Single;
  std::vector<int> trait, group;    // of each record
  std::vector<int> kind;            // of each group
  std::vector<int> first, members;  // records of group g, ascending: members[first[g] .. first[g+1])
  std::vector<int> counts;          // of each kind, nq values: its records of each trait in one group
  std::vector<int> groups_of;       // of each kind: its groups
  std::vector<int> cls;             // of each record: its class
  std::vector<int> cls_kind, cls_trait;  // of each class
  // the inverse (record_inverse)
  std::vector<double> dinv;  // of each trait: 1 / its residual variance (0 when it has no records)
  std::vector<double> bk;    // of each kind, nq x nq: B_k
  std::vector<double> f;     // of each class, nq values: its row of F
  std::vector<double> g2;    // nq x nq: S' A^-1 S
  std::vector<double> h;     // nq x nq: H
  double logdet = 0.0;       // log|R|
};

// A matrix of the class form above: p (classes x classes, by columns), q
// (of each kind, nq x nq by columns) and d (of each trait).
struct RecordForm {
  std::vector<double> p, q, d;
};

// A derivative of R: dR = dA + S all S', dA taking own(t) on each record
// of trait t and within(t, s) on the pairs of records of traits t != s of
// one group (within's diagonal is 0).
struct RecordDerivative {
  std::vector<double> own, within, all;
};

// record_placement: the placement of the records counted by mark (nq
// traits) under residualvars.repeat_resids (TSELECT reads the time class
// of each record from residualvars.iitime, as get_sigres does): r.n, nq,
// groups, trait, group, kind, first, members, counts, groups_of and the
// classes; the inverse's fields are cleared.
void record_placement(int nq, const int* mark, RecordInverse& r);

// record_inverse: the structure of R^-1 for the records counted by mark
// (nq traits) from the trait-level residual matrix sige and PEQ matrix
// sigr (kk x kk, leading dimension kk), under residualvars.repeat_resids.
// Returns false, r then of no use, unless R is shown positive definite
// with every pivot of a factorisation above zz: its least eigenvalue is
// bounded from below by the residual variances and the least eigenvalues
// of the trait-level matrices factorised, and a bound not above 100 zz (or
// a trait-level matrix that is not positive definite) leaves the matrix
// to the dense route, which decides its rank and pivots.
bool record_inverse(int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                    RecordInverse& r);

// record_derivative: dR for the trait-level derivative hh (nq x nq,
// leading dimension ld) of the residual matrix (irand 0) or of the PEQ
// matrix (irand > 0), under residualvars.repeat_resids: the pairs of
// records get_wwrdr gives it.
RecordDerivative record_derivative(int nq, int irand, const double* hh, std::int64_t ld);

// The class forms of R^-1 (inverse_form), of -R^-1 dR R^-1
// (derivative_product) and of R^-1 dR (derivative_left); r from
// record_inverse.
RecordForm inverse_form(const RecordInverse& r);
RecordForm derivative_product(const RecordInverse& r, const RecordDerivative& dr);
RecordForm derivative_left(const RecordInverse& r, const RecordDerivative& dr);

// derivative_trace: tr(R^-1 dR).
double derivative_trace(const RecordInverse& r, const RecordDerivative& dr);

// derivative_forms: derivative_trace, derivative_product and (left_too)
// derivative_left of one dR, the parts they share formed once.
struct DerivativeForms {
  double trace = 0.0;
  RecordForm product, left;
};
DerivativeForms derivative_forms(const RecordInverse& r, const RecordDerivative& dr, bool left_too);

// form_half: the symmetric m written out half-stored in h (order r.n,
// upper triangle row by row: the lower triangle by columns).  form_full:
// m written out in full into a (leading dimension ld).
void form_half(const RecordInverse& r, const RecordForm& m, double* h);
void form_full(const RecordInverse& r, const RecordForm& m, double* a, std::int64_t ld);

// record_inverse_half: R^-1 half-stored in h (form_half of inverse_form).
void record_inverse_half(const RecordInverse& r, double* h);

// derivative_times: y = dR x (both r.n long); r needs only its placement.
void derivative_times(const RecordInverse& r, const RecordDerivative& dr, const double* x, double* y);

// structured_inverse: record_inverse for the nobs records counted by mark
// when they are kStructuredRecords or more; false (r of no use) for fewer,
// which the dense route inverts quicker, and where record_inverse leaves
// the matrix to the dense route (get_sigres and invert_residual, which
// decide its rank and pivots).
bool structured_inverse(int nobs, int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                        RecordInverse& r);

// derivative_reaches: whether dR has an element that is not zero.
bool derivative_reaches(const RecordInverse& r, const RecordDerivative& dr);

}  // namespace zl
