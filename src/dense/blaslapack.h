// Declarations of the BLAS and LAPACK routines the numeric kernels call,
// in their Fortran calling form: every argument by address, matrices by
// columns, and the hidden lengths of the character arguments at the end
// (harmless for routines that do not read them).  The level-3 wrappers
// choose the call's number of threads from its operation count.
#pragma once

#include <cstddef>

#include "dense/blasthreads.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t luplo);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t luplo);
void dpptrf_(const char* uplo, const int* n, double* ap, int* info, std::size_t luplo);
void dpptri_(const char* uplo, const int* n, double* ap, int* info, std::size_t luplo);
void dpptrs_(const char* uplo, const int* n, const int* nrhs, const double* ap, double* b, const int* ldb, int* info,
             std::size_t luplo);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, std::size_t, std::size_t,
            std::size_t, std::size_t);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t, std::size_t);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* b, const int* ldb, const double* beta, double* c, const int* ldc,
            std::size_t, std::size_t);
void dsyr2k_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
             const int* lda, const double* b, const int* ldb, const double* beta, double* c, const int* ldc,
             std::size_t, std::size_t);
void dspmv_(const char* uplo, const int* n, const double* alpha, const double* ap, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, std::size_t);
void dpstrf_(const char* uplo, const int* n, double* a, const int* lda, int* piv, int* rank, const double* tol,
             double* work, int* info, std::size_t luplo);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
void dspr_(const char* uplo, const int* n, const double* alpha, const double* x, const int* incx, double* ap,
           std::size_t luplo);
}

namespace zl::lapack {

// Thin wrappers taking values instead of addresses; orders fit in int.
inline int dpotrf(char uplo, int n, double* a, int lda) {
  int info = 0;
  blas::ThreadScope threads(static_cast<double>(n) * n * n / 3.0);
  dpotrf_(&uplo, &n, a, &lda, &info, 1);
  return info;
}
inline int dpotri(char uplo, int n, double* a, int lda) {
  int info = 0;
  blas::ThreadScope threads(2.0 * n * n * n / 3.0);
  dpotri_(&uplo, &n, a, &lda, &info, 1);
  return info;
}
// Packed storage: the lower triangle by columns (the half-stored layout).
inline int dpptrf(char uplo, int n, double* ap) {
  int info = 0;
  blas::ThreadScope threads(static_cast<double>(n) * n * n / 3.0);
  dpptrf_(&uplo, &n, ap, &info, 1);
  return info;
}
inline int dpptri(char uplo, int n, double* ap) {
  int info = 0;
  blas::ThreadScope threads(2.0 * n * n * n / 3.0);
  dpptri_(&uplo, &n, ap, &info, 1);
  return info;
}
inline int dpptrs(char uplo, int n, int nrhs, const double* ap, double* b, int ldb) {
  int info = 0;
  dpptrs_(&uplo, &n, &nrhs, ap, b, &ldb, &info, 1);
  return info;
}
inline void dtrsm(char side, char uplo, char transa, char diag, int m, int n, double alpha, const double* a, int lda,
                  double* b, int ldb) {
  blas::ThreadScope threads(side == 'L' || side == 'l' ? static_cast<double>(m) * m * n : static_cast<double>(m) * n * n);
  dtrsm_(&side, &uplo, &transa, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}
inline void dsyrk(char uplo, char trans, int n, int k, double alpha, const double* a, int lda, double beta, double* c,
                  int ldc) {
  blas::ThreadScope threads(static_cast<double>(n) * n * k);
  dsyrk_(&uplo, &trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc, 1, 1);
}
inline void dgemm(char transa, char transb, int m, int n, int k, double alpha, const double* a, int lda,
                  const double* b, int ldb, double beta, double* c, int ldc) {
  blas::ThreadScope threads(2.0 * m * n * k);
  dgemm_(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void dsymm(char side, char uplo, int m, int n, double alpha, const double* a, int lda, const double* b, int ldb,
                  double beta, double* c, int ldc) {
  blas::ThreadScope threads(side == 'L' || side == 'l' ? 2.0 * m * m * n : 2.0 * m * n * n);
  dsymm_(&side, &uplo, &m, &n, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void dsyr2k(char uplo, char trans, int n, int k, double alpha, const double* a, int lda, const double* b,
                   int ldb, double beta, double* c, int ldc) {
  blas::ThreadScope threads(2.0 * n * n * k);
  dsyr2k_(&uplo, &trans, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
// y = alpha A x + beta y, A symmetric of order n, packed (the half-stored
// layout with uplo 'L').
inline void dspmv(char uplo, int n, double alpha, const double* ap, const double* x, double beta, double* y) {
  int one = 1;
  dspmv_(&uplo, &n, &alpha, ap, x, &one, &beta, y, &one, 1);
}
// Cholesky factorisation with diagonal pivoting, P' A P = L L' ('L'),
// stopping at the first largest remaining diagonal not above tol: rank
// is the number of pivots taken, piv the order (1-based), info 1 when
// rank < n.  work holds 2n values.
inline int dpstrf(char uplo, int n, double* a, int lda, int* piv, int& rank, double tol, double* work) {
  int info = 0;
  blas::ThreadScope threads(static_cast<double>(n) * n * n / 3.0);
  dpstrf_(&uplo, &n, a, &lda, piv, &rank, &tol, work, &info, 1);
  return info;
}
inline double ddot(int n, const double* x, const double* y) {
  int one = 1;
  return ddot_(&n, x, &one, y, &one);
}
// Level-2 steps of a packed factorisation, x = alpha x and A = A + alpha x
// x' (A packed, the half-stored layout with uplo 'L'); the caller holds
// the thread scope of the whole factorisation.
inline void dscal(int n, double alpha, double* x) {
  int one = 1;
  dscal_(&n, &alpha, x, &one);
}
inline void dspr(char uplo, int n, double alpha, const double* x, double* ap) {
  int one = 1;
  dspr_(&uplo, &n, &alpha, x, &one, ap, 1);
}

}  // namespace zl::lapack
