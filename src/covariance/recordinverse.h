// The inverse of the residual matrix of one combination's (or one
// subject's) records from the structure that the RPTCOV code gives it, in
// place of a dense factorisation of order n.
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
//   A_g^-1 = D^-1 - D^-1 S_g H_g S_g' D^-1,
//   R^-1   = A^-1 - F H F',   F = A^-1 S,
// with trait-level matrices H_g (one per kind of group: the records of
// each trait it holds) and H, and log|R| from the trait-level factors: the
// structure costs O(n nq^2 + nq^3 kinds), R^-1 written out O(n^2 nq).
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

// The structured form of R^-1 (0-based records and traits).
struct RecordInverse {
  int n = 0, nq = 0;
  ResidualGroups groups = ResidualGroups::Single;
  bool one_per_trait = true;        // no group holds two records of a trait
  std::vector<int> trait, group;    // of each record
  std::vector<int> kind;            // of each group
  std::vector<int> first, members;  // records of group g, ascending: members[first[g] .. first[g+1])
  std::vector<double> dinv;         // of each trait: 1 / its residual variance
  std::vector<double> bk;           // of each kind, nq x nq: H_g(t, s) / (d_t d_s)
  std::vector<double> f, p;         // of each record, nq values: its row of F and of F H
  std::vector<double> h;            // nq x nq: H
  double logdet = 0.0;              // log|R|
};

// record_inverse: the structure of R^-1 for the records counted by mark
// (nq traits) from the trait-level residual matrix sige and PEQ matrix
// sigr (kk x kk, leading dimension kk), under residualvars.repeat_resids;
// TSELECT reads the time class of each record from residualvars.iitime,
// as get_sigres does.  Returns false, r then of no use, unless R is shown
// positive definite with every pivot of a factorisation above zz: its
// least eigenvalue is bounded from below by the residual variances and
// the least eigenvalues of the trait-level matrices factorised, and a
// bound not above 100 zz (or a trait-level matrix that is not positive
// definite) leaves the matrix to the dense route, which decides its rank
// and pivots.
bool record_inverse(int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                    RecordInverse& r);

// record_inverse_half: R^-1 half-stored in h (order r.n, upper triangle
// row by row: the lower triangle by columns).
void record_inverse_half(const RecordInverse& r, double* h);

// record_unit_product: h (half-stored, order r.n) = -R^-1 U R^-1, U the
// pattern of record pairs of trait a's records each with itself (b < 0)
// or of the k-th record of trait a with the k-th of trait b (b >= 0).
// Returns false, h untouched, where the structure cannot serve (a group
// with two records of a trait, or aligned pairs of records not grouped by
// their position).
bool record_unit_product(const RecordInverse& r, int a, int b, double* h);

// residual_inverse: R^-1 of the nobs records counted by mark, half-stored
// in work (nobs(nobs+1)/2 values), with log|R| in det, the rank in nrank
// and the negative pivots in nneg: from the structure when there are
// kStructuredRecords records or more and record_inverse vouches for it
// (nrank nobs, nneg 0), else by get_sigres and
// invert_residual, which give the rank and pivots and leave work as the
// sweeps do for the message of a matrix of lower rank.  Returns whether
// the structure served.
bool residual_inverse(int nobs, int nq, int kk, const int* mark, const double* sige, const double* sigr, double zz,
                      double* work, double& det, int& nrank, int& nneg);

}  // namespace zl
