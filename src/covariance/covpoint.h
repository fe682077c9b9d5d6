// One point of the parameter vector decoded into its covariance matrices.
//
// An evaluation decodes its parameter vector once, matrix by matrix through
// the back transform (parvec2covs), and hands the point to everything it
// computes from it: the residual and random-effect inverses, the penalty
// and the admissibility check of a new best point.  None of them reads the
// vector again.
//
// The decode keeps what the back transform does besides returning a
// matrix: diagonal parameters out of range are corrected in the vector,
// estimates.parlogs, change2logs and the "Original" rows of index are set,
// a canonical block refreshes penalties.caneig, and estimates.mestep is
// left as the residual steps left it.  It decodes the matrices in the
// order the evaluation needs them and stops at the first one that is not
// valid, so that an invalid point changes no parameter after it.
#pragma once

#include <vector>

#include "state/arrays.h"

namespace zl {

struct DecodeRules;

// What a decode covers.
enum class PointScope {
  // Every residual step, then the PEQ matrix: what the residual inverses
  // read.  A residual fixed at the identity of a univariate or
  // multivariate analysis has inverses that need no PEQ matrix; it is left
  // out there.
  Residual,
  // The random effects other than the PEQ effect, in order: what the
  // random-effect inverses read.
  Random,
  // Residual, then Random when the residual side is valid.
  Inverses,
  // Every matrix (the PEQ matrix also beside a residual fixed at the
  // identity): what the penalty reads.
  All,
};

// State of one matrix of a point.
enum class MatrixState : unsigned char { Missing, Valid, Invalid };

// The canonical decomposition of a point, as every use after the first
// decode of the block sees it (the first decode may move eigenvalues onto
// their bounds and write them back into the vector): the eigenvalues, the
// diagonal matrices L and I - L and T, of order m = numbers.mfit,
// column-major.
struct CanonPoint {
  bool decoded = false;
  std::vector<double> caneig;  // m
  std::vector<double> lambg;   // m x m
  std::vector<double> lambe;   // m x m
  std::vector<double> tt;      // m x m
};

// The decoded point.  Every matrix is held at order ld (the largest order
// of the model), column-major, as parvec2covs returns it: the covariance
// factor F (Sigma = F F') in the "Variance" and "Cholesky" forms, Sigma
// itself in the "Original" and "CanonDec" forms, zero outside the matrix's
// own order.
struct CovPoint {
  int ld = 1;
  std::vector<std::vector<double>> residual;  // residual step s at s - 1
  std::vector<MatrixState> residual_state;
  std::vector<std::vector<double>> random;    // matrix irand >= 1 (the PEQ matrix at krndpeq) at irand
  std::vector<MatrixState> random_state;
  CanonPoint canon;
  // a point evaluated as it stands (DecodeRules::as_given): its
  // "Original" matrices are judged positive definite only
  bool as_given = false;
  // what has been decoded (a side is decoded once, up to its first
  // invalid matrix)
  bool residual_done = false;
  bool peq_done = false;
  bool random_done = false;

  // state: of matrix irand (0 the residual, of residual step step).
  MatrixState state(int irand, int step = 1) const;
  // matrix: the decoded matrix irand (ld by ld).  A matrix that was not
  // decoded valid is an internal fault (std::logic_error).
  const double* matrix(int irand, int step = 1) const;
  // copy: the leading lfit by lfit block of matrix irand into vv (lfit by
  // lfit, all of it written; lfit <= ld): what parvec2covs returns for
  // that order.
  void copy(int irand, int step, int lfit, double* vv) const;
};

// decode_matrix: matrix irand (the residual in step estimates.mestep) from
// the parameters after position ibegin of parvec, into m at order ld (ld by
// ld, column-major, zero outside the matrix's own order), with its state:
// Valid, or Invalid for a point outside the admissible region.  ibegin
// comes back at the matrix's last parameter when it is valid and as it was
// when not; an invalid matrix is handed back as far as the back transform
// had filled it.  The one decode of a single matrix: reads and writes what
// parvec2covs does and nothing else (no canonical block is refreshed), so
// that callers without an evaluation set-up (the sampler) and callers that
// keep going past an invalid matrix use it directly.
MatrixState decode_matrix(Arr1<double>& parvec, int irand, int& ibegin, int ld, std::vector<double>& m);
// decode_matrix with the back transform's rules given (see DecodeRules):
// a report that lists every matrix passes advance_invalid, so that the
// matrix after an invalid one is read from its own parameters.
MatrixState decode_matrix(Arr1<double>& parvec, int irand, int& ibegin, int ld, std::vector<double>& m,
                          const DecodeRules& rules);

// sigma_element: element (i, j) (from 1) of Sigma from a decoded matrix m
// of order ld (column-major): of F F' when m holds the factor F (factor),
// m(i, j) itself otherwise.  The sum runs over all ld columns; those past
// the matrix's own order are zero.
double sigma_element(const double* m, int ld, bool factor, int i, int j);

// decode_point: the matrices of parvec that scope covers.  parvec: the
// parameter vector (1..nparm), corrected in place as the back transform
// corrects it.  as_given: the point is evaluated as it stands (see
// CovPoint::as_given; kept for extend_point).  Reads what parvec2covs and
// parvec2canon read; writes their records (see above).  Random
// regressions (analysis types 3 and 4) have model.rr_resteps residual
// steps, other analyses one.
CovPoint decode_point(Arr1<double>& parvec, PointScope scope = PointScope::All, bool as_given = false);

// extend_point: decodes what scope covers beyond what pt holds, from the
// same vector.  A side already decoded is not decoded again.
void extend_point(Arr1<double>& parvec, CovPoint& pt, PointScope scope);

}  // namespace zl
