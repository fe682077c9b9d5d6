// Half-stored matrices, eigen-decomposition, inversion and generalised
// inverses.  Reference values come from closed forms, hand calculation or
// LAPACK.
#include "dense/xjroutines.h"

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "base/zlmroutines.h"
#include "state/eigendec.h"
#include "state/reset.h"
#include "test_matrices.h"
#include "test_files.h"

extern "C" {
void dspev_(const char* jobz, const char* uplo, const int* n, double* ap, double* w, double* z, const int* ldz,
            double* work, int* info);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb, int* info);
}

namespace zl {
namespace {

class Dense : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }
};

using Vec = std::vector<double>;

// Half-stored vector of the full symmetric n x n matrix m (column-major).
Vec half_of(const Vec& m, int n) {
  Vec w(static_cast<std::size_t>(ihmii(n, n)));
  full2half(m.data(), w.data(), n, n);
  return w;
}

Vec full_of(const Vec& w, int n) {
  Vec m(static_cast<std::size_t>(n * n));
  half2full(w.data(), m.data(), n, n);
  return m;
}

Vec random_spd(int n, unsigned seed) { return testing_matrices::random_sym(n, seed, 0.5); }

// LAPACK eigenvalues of a half-stored matrix, descending.
Vec lapack_eigenvalues(Vec w, int n) {
  Vec ev(static_cast<std::size_t>(n)), z(1), work(static_cast<std::size_t>(3 * n));
  int one = 1, info = 0;
  dspev_("N", "L", &n, w.data(), ev.data(), z.data(), &one, work.data(), &info);
  EXPECT_EQ(info, 0);
  std::reverse(ev.begin(), ev.end());
  return ev;
}

// LAPACK inverse of a full matrix.
Vec lapack_inverse(Vec m, int n) {
  Vec b(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) b[i + i * n] = 1.0;
  std::vector<int> ipiv(static_cast<std::size_t>(n));
  int info = 0;
  dgesv_(&n, &n, m.data(), &n, ipiv.data(), b.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return b;
}

std::vector<std::string> lines_in(const std::string& s) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t e = s.find('\n', b);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// ---- half-stored layout -----------------------------------------------------

TEST_F(Dense, IndexFunctions) {
  for (std::int64_t n : {1, 2, 3, 7}) {
    EXPECT_EQ(ihmssf(1, 1, n), 1);
    EXPECT_EQ(ihmssf(n, n, n), n * (n + 1) / 2);
    EXPECT_EQ(ihmii(n, n), n * (n + 1) / 2);
    EXPECT_EQ(ihmssf(1, n, n), n);
    EXPECT_EQ(ihmssf(n, 1, n), n);
    if (n >= 2) {
      EXPECT_EQ(ihmssf(2, 2, n), n + 1);
    }
    // the positions run through 1..n(n+1)/2 in row order of the upper triangle
    std::int64_t pos = 0;
    for (std::int64_t i = 1; i <= n; ++i) {
      EXPECT_EQ(ihmii(i, n), ihmssf(i, i, n));
      for (std::int64_t j = i; j <= n; ++j) EXPECT_EQ(ihmssf(i, j, n), ++pos);
    }
  }
  // orders whose half-stored length exceeds 32 bits
  const std::int64_t big = 100000;
  EXPECT_EQ(ihmii(big, big), 5000050000LL);
  EXPECT_EQ(ihmssf(big, big - 1, big), 5000050000LL - 1);
}

TEST_F(Dense, ConversionsAndTraces) {
  // lower triangle of a 3x3 block in a 4x4 array; the upper one differs
  const int m = 4;
  Vec hh(16, 99.0);
  double lower[3][3] = {{1, 0, 0}, {2, 4, 0}, {3, 5, 6}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) hh[i + j * m] = lower[i][j];
  Vec ww(6, -1.0);
  full2half(hh.data(), ww.data(), m, 3);
  EXPECT_EQ(ww, (Vec{1, 2, 3, 4, 5, 6}));

  Vec back(16, 7.0);
  half2full(ww.data(), back.data(), m, 3);
  Vec want = {1, 2, 3, 0, 2, 4, 5, 0, 3, 5, 6, 0, 0, 0, 0, 0};
  EXPECT_EQ(back, want);

  half2full(ww.data(), back.data(), m, 0);
  EXPECT_EQ(back, Vec(16, 0.0));
  Vec dg(16, 7.0);
  vec2diag(ww.data(), dg.data(), m, 0);
  EXPECT_EQ(dg, Vec(16, 0.0));
  vec2diag(ww.data(), dg.data(), m, 2);
  EXPECT_EQ(dg, (Vec{1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(trace(want.data(), m, 1), 1.0);
  EXPECT_EQ(trace(want.data(), m, 3), 11.0);
  // A = want (symmetric), B = diag(1,2,0,..) padded: tr(AB) = 1*1 + 4*2
  Vec b(16, 0.0);
  b[0] = 1;
  b[5] = 2;
  b[1] = b[4] = 0.5;  // symmetric off-diagonal: adds 2*2*0.5
  EXPECT_DOUBLE_EQ(two_trace(want.data(), b.data(), m, 3), 1 + 8 + 2);
  EXPECT_DOUBLE_EQ(two_trace(b.data(), want.data(), m, 3), 11.0);
}

TEST_F(Dense, AllocEigKeepsSameOrderAndReallocatesOther) {
  alloc_eig(3);
  ASSERT_EQ(eigendec.eig.hi(), 3);
  ASSERT_EQ(eigendec.vv.hi1(), 3);
  ASSERT_EQ(eigendec.vv.hi2(), 3);
  eigendec.eig(2) = 5.0;
  eigendec.vv(3, 1) = 6.0;
  alloc_eig(3);
  EXPECT_EQ(eigendec.eig(2), 5.0);
  EXPECT_EQ(eigendec.vv(3, 1), 6.0);
  alloc_eig(5);
  EXPECT_EQ(eigendec.eig.hi(), 5);
  EXPECT_EQ(eigendec.vv.hi1(), 5);
  EXPECT_EQ(eigendec.vv.hi2(), 5);

  // an order whose square cannot be held stops with the short text
  try {
    alloc_eig(std::int64_t{1} << 30);
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.text, "alloc eig/vv");
  }
}

// ---- eigem ----------------------------------------------------------------

TEST_F(Dense, EigemTwoByTwo) {
  alloc_eig(2);
  Vec sig = {2, 1, 2};
  EXPECT_EQ(eigem(sig.data(), eigendec.eig.data(), 1e-8, 1e-6, eigendec.es, 2, eigendec.vv.data(), 2, eigendec.ineg),
            EigStatus::Ok);
  EXPECT_NEAR(eigendec.eig(1), 3.0, 1e-12);
  EXPECT_NEAR(eigendec.eig(2), 1.0, 1e-12);
  EXPECT_NEAR(eigendec.es, 4.0, 1e-12);
  EXPECT_EQ(eigendec.ineg, 0);
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(std::fabs(eigendec.vv(1, 1)), h, 1e-7);
  EXPECT_NEAR(std::fabs(eigendec.vv(2, 1)), h, 1e-7);
  EXPECT_NEAR(eigendec.vv(1, 1) * eigendec.vv(2, 1), 0.5, 1e-12);   // same sign
  EXPECT_NEAR(eigendec.vv(1, 2) * eigendec.vv(2, 2), -0.5, 1e-12);  // opposite signs
  EXPECT_EQ(sig, (Vec{2, 1, 2}));                                   // input untouched
}

// A matrix of tiny entries is decomposed like its scaled copy; with
// absolute thresholds it came back unrotated (diagonal 1e-7, 1e-7).
TEST_F(Dense, EigemTinyScaleIsRotated) {
  for (double scale : {1e-7, 1e-30}) {
    Vec sig = {scale, 0.9 * scale, scale};
    Vec eig(2), vv(4);
    double es = 0;
    int ineg = -1;
    EXPECT_EQ(eigem(sig.data(), eig.data(), 1e-8, 0.0, es, 2, vv.data(), 2, ineg), EigStatus::Ok);
    EXPECT_NEAR(eig[0] / scale, 1.9, 1e-9) << scale;
    EXPECT_NEAR(eig[1] / scale, 0.1, 1e-9) << scale;
    EXPECT_NEAR(std::fabs(vv[0]), std::sqrt(0.5), 1e-9);
    EXPECT_EQ(ineg, 0);
  }
}

// A variance far above its neighbour: theta squared overflows, and the
// pair was never rotated (NoConvergence at a start of 1e200).  The
// eigenvalues of [[a, b], [b, c]] with a >> b, c are a + b^2/a and
// c - b^2/a, i.e. a and c to the last digit.
TEST_F(Dense, EigemRotatesAPairOfVastlyDifferentScales) {
  struct Case {
    Vec sig;
    double big, small;
  };
  for (const Case& c : {Case{{1e200, 3, 6}, 1e200, 6}, Case{{6, 3, 1e200}, 1e200, 6}, Case{{1e160, -2, 0.5}, 1e160, 0.5},
                        Case{{1e300, 1e3, 1e-3}, 1e300, 1e-3 - 1e-294}}) {
    Vec eig(2), vv(4);
    double es = 0;
    int ineg = -1;
    ASSERT_EQ(eigem(c.sig.data(), eig.data(), 1e-8, 0.0, es, 2, vv.data(), 2, ineg), EigStatus::Ok) << c.big;
    EXPECT_DOUBLE_EQ(eig[0], c.big);
    EXPECT_NEAR(eig[1], c.small, 1e-12 * c.small);
    EXPECT_EQ(ineg, 0);
    // the large eigenvalue's vector is the unit vector of its diagonal
    const int at = c.sig[0] > c.sig[2] ? 0 : 1;
    EXPECT_NEAR(std::fabs(vv[at]), 1.0, 1e-15);
    EXPECT_NEAR(std::fabs(vv[2 + (1 - at)]), 1.0, 1e-15);
  }
}

TEST_F(Dense, EigemDiagonalTiesAndOrderOne) {
  // diagonal: no rotation, ties in diagonal order
  Vec d = {1, 0, 0, 0, 3, 0, 0, 3, 0, -2};  // diag(1, 3, 3, -2)
  Vec eig(4), vv(16, 9.0);
  double es = 0;
  int ineg = 0;
  EXPECT_EQ(eigem(d.data(), eig.data(), 1e-8, 1e-6, es, 4, vv.data(), 4, ineg), EigStatus::Ok);
  EXPECT_EQ(eig, (Vec{3, 3, 1, -2}));
  EXPECT_EQ(ineg, 1);
  EXPECT_EQ(es, 5.0);
  int unit_row[4] = {2, 3, 1, 4};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_EQ(vv[r + 4 * c], r + 1 == unit_row[c] ? 1.0 : 0.0);

  // order 1 writes vv(1,1) only, never beyond it in the caller's array
  for (double s : {2.5, 1e-7}) {
    Vec sig = {s};
    Vec e1(1), v1(9, 7.0);
    EXPECT_EQ(eigem(sig.data(), e1.data(), 1e-8, 1e-6, es, 3, v1.data(), 1, ineg), EigStatus::Ok);
    EXPECT_EQ(e1[0], s);
    EXPECT_EQ(es, s);
    EXPECT_EQ(ineg, s < 1e-6 ? 1 : 0);
    EXPECT_EQ(v1[0], 1.0);
    for (int k = 1; k < 9; ++k) EXPECT_EQ(v1[k], 7.0);
  }
}

// Eigenvalues far below -1e6 are ordered like any others.
TEST_F(Dense, EigemOrdersLargeNegativeEigenvalues) {
  Vec sig = {-5e6, 0, 0, 1, 0, -2e6};
  Vec eig(3), vv(9);
  double es = 0;
  int ineg = 0;
  EXPECT_EQ(eigem(sig.data(), eig.data(), 1e-8, 1e-6, es, 3, vv.data(), 3, ineg), EigStatus::Ok);
  EXPECT_EQ(eig, (Vec{1, -2e6, -5e6}));
  EXPECT_EQ(vv, (Vec{0, 1, 0, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(ineg, 2);
  EXPECT_EQ(es, 1 - 2e6 - 5e6);
}

TEST_F(Dense, EigemRandomMatchesLapackAndReconstructs) {
  const int n = 7, iv = 9;
  Vec m = random_spd(n, 11);
  for (int i = 0; i < n; ++i) m[i + i * n] -= 2.0;  // some negative eigenvalues too
  Vec sig = half_of(m, n);
  Vec eig(n), vv(static_cast<std::size_t>(iv * n), 0.0);
  double es = 0;
  int ineg = 0;
  EXPECT_EQ(eigem(sig.data(), eig.data(), 1e-8, 0.0, es, iv, vv.data(), n, ineg), EigStatus::Ok);
  Vec ref = lapack_eigenvalues(sig, n);
  int nneg = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(eig[i], ref[i], 1e-10);
    if (ref[i] < 0) ++nneg;
  }
  EXPECT_EQ(ineg, nneg);
  double tr = 0;
  for (int i = 0; i < n; ++i) tr += m[i + i * n];
  EXPECT_NEAR(es, tr, 1e-12);
  // V diag V' = M and V'V = I
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0, o = 0;
      for (int k = 0; k < n; ++k) {
        s += vv[i + k * iv] * eig[k] * vv[j + k * iv];
        o += vv[k + i * iv] * vv[k + j * iv];
      }
      // rotations stop once twice the off-diagonal sum of squares is below 1e-12
      EXPECT_NEAR(s, m[i + j * n], 1e-6);
      EXPECT_NEAR(o, i == j ? 1.0 : 0.0, 1e-12);
    }
}

TEST_F(Dense, EigemStops) {
  Vec sig = {1.0}, eig(1), vv(1);
  double es;
  int ineg;
  // the kernel reports, the caller stops through eigem_stop
  EXPECT_EQ(eigem(sig.data(), eig.data(), 1e-8, 1e-6, es, 1, vv.data(), 0, ineg), EigStatus::BadOrder);
  ::testing::internal::CaptureStdout();
  try {
    eigem_stop(eigem(sig.data(), eig.data(), 1e-8, 1e-6, es, 1, vv.data(), 0, ineg), 0);
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
  }
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("eigem : n = 0"), std::string::npos);

  // a matrix that cannot converge: its diagnostics go to the screen only,
  // the log gets just the stop line every error stop leaves
  std::filesystem::remove("ZELMOR.log");
  Vec bad = {1, std::nan(""), 2};
  Vec e2(2), v2(4);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(eigem(bad.data(), e2.data(), 1e-8, 1e-6, es, 2, v2.data(), 2, ineg), EigStatus::NoConvergence);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  try {
    eigem_stop(eigem(bad.data(), e2.data(), 1e-8, 1e-6, es, 2, v2.data(), 2, ineg), 2);
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.text, "numerical problems");
  }
  auto out = lines_in(::testing::internal::GetCapturedStdout());
  {
    std::ifstream log("ZELMOR.log");
    std::string all((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(all, " Programmed (error) stop for \"ZELMOR\" encountered\n");
  }
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], " eigenvalue decomposition failed ");
  EXPECT_EQ(out[1].rfind(" MAX. NO. OF SWEEPS REACHED    = 500", 0), 0u);
  EXPECT_EQ(out[2].rfind(" ACCURACY TOLERANCE GIVEN      =", 0), 0u);
}

// ---- invvert --------------------------------------------------------------

TEST_F(Dense, Invvert) {
  Vec a = {0, 1, 1, 0};
  bool bad = true;
  invvert(a.data(), 2, 2, bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(a, (Vec{0, 1, 1, 0}));

  // non-symmetric matrix that needs interchanges, in a larger array
  const int n = 4, ia = 6;
  double m[4][4] = {{1e-3, 2, 3, 1}, {4, 1, -1, 0}, {2, 7, 1e-4, 3}, {-1, 0.5, 2, 5}};
  Vec full(static_cast<std::size_t>(ia * n), 0.0), plain(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) full[i + j * ia] = plain[i + j * n] = m[i][j];
  invvert(full.data(), ia, n, bad);
  EXPECT_FALSE(bad);
  Vec ref = lapack_inverse(plain, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_NEAR(full[i + j * ia], ref[i + j * n], 1e-12);

  Vec z = {1, 2, 0, 0};  // zero second column
  ::testing::internal::CaptureStdout();
  invvert(z.data(), 2, 2, bad);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bad);
  EXPECT_EQ(out.rfind(" \"INVVRT\": pivot < op. zero", 0), 0u) << out;
}

// ---- dxjxhf, fdxjxhf --------------------------------------------------------

TEST_F(Dense, DxjxhfHilbert) {
  Vec a = {1, 1.0 / 2, 1.0 / 3, 1.0 / 3, 1.0 / 4, 1.0 / 5};
  double det = 0;
  int rank = 0;
  dxjxhf(a.data(), det, 1e-8, rank, 3, false);
  EXPECT_EQ(rank, 3);
  EXPECT_NEAR(det, -std::log(2160.0), 1e-9);
  EXPECT_NEAR(det, -7.6778635, 1e-7);
  Vec inv = {9, -36, 30, 192, -180, 180};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(a[k], inv[k], 1e-8) << k;
}

TEST_F(Dense, DxjxhfSingularIndefiniteWithPrint) {
  Vec a = {4, 0, 0, -2, 0, 0};
  double det = 0;
  int rank = 0;
  ::testing::internal::CaptureStdout();
  dxjxhf(a.data(), det, 1e-8, rank, 3, true);
  auto out = lines_in(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(rank, 2);
  EXPECT_NEAR(det, std::log(8.0), 1e-14);
  EXPECT_EQ(a, (Vec{0.25, 0, 0, -0.5, 0, 0}));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].rfind(" NEGATIVE PIVOT, IGNORE SIGN FOR LOG DET 2 2 -2", 0), 0u) << out[0];
  EXPECT_EQ(out[1], " GENERALISED INVERSE OF MATRIX WITH ORDER =    3   AND RANK =    2");
  EXPECT_EQ(out[2], " NO. OF NEGATIVE PIVOTS = 1");
  EXPECT_EQ(out[3], " dxjxhf : uneven no. of negative pivots - log determinant not correct !");
}

TEST_F(Dense, DxjxhfZeroDependentAndOrderOne) {
  Vec z(6, 0.0);
  double det = 1;
  int rank = 1;
  ::testing::internal::CaptureStdout();
  dxjxhf(z.data(), det, 1e-8, rank, 3, true);
  auto out = lines_in(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(rank, 0);
  EXPECT_EQ(det, 0.0);
  EXPECT_EQ(z, Vec(6, 0.0));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], " GENERALISED INVERSE OF MATRIX WITH ORDER =    3   AND RANK =    0");

  // rows 1 and 2 equal: row 3 (largest pivot) and row 1 are taken
  Vec d = {1, 1, 0, 1, 0, 2};
  dxjxhf(d.data(), det, 1e-8, rank, 3, false);
  EXPECT_EQ(rank, 2);
  EXPECT_NEAR(det, std::log(2.0), 1e-15);
  EXPECT_EQ(d, (Vec{1, 0, 0, 0, 0, 0.5}));

  // order 1: a negative value is rank 0, and nothing is printed
  for (auto [v, r, dt, inv] : {std::tuple{-3.0, 0, 0.0, 0.0}, std::tuple{4.0, 1, std::log(4.0), 0.25},
                               std::tuple{1e-9, 0, 0.0, 0.0}}) {
    Vec one = {v};
    ::testing::internal::CaptureStdout();
    dxjxhf(one.data(), det, 1e-8, rank, 1, true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rank, r);
    EXPECT_EQ(det, dt);
    EXPECT_EQ(one[0], inv);
  }
}

TEST_F(Dense, DxjxhfPositiveDefiniteAndFullStored) {
  const int n = 6, m = 8;
  Vec mat = random_spd(n, 5);
  Vec a = half_of(mat, n);
  double det = 0;
  int rank = 0;
  dxjxhf(a.data(), det, 1e-8, rank, n, false);
  EXPECT_EQ(rank, n);
  Vec ref = lapack_inverse(mat, n);
  Vec got = full_of(a, n);
  for (int k = 0; k < n * n; ++k) EXPECT_NEAR(got[k], ref[k], 1e-10);
  double logdet = 0;
  for (double e : lapack_eigenvalues(half_of(mat, n), n)) logdet += std::log(e);
  EXPECT_NEAR(det, logdet, 1e-10);

  // full-stored form in a larger array: rest zeroed
  Vec full(static_cast<std::size_t>(m * m), 5.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) full[i + j * m] = mat[i + j * n];
  double det2 = 0;
  int rank2 = 0;
  fdxjxhf(full.data(), det2, 1e-8, rank2, n, m, false);
  EXPECT_EQ(rank2, n);
  EXPECT_DOUBLE_EQ(det2, det);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      EXPECT_EQ(full[i + j * m], i < n && j < n ? got[i + j * n] : 0.0) << i << ',' << j;
}

// ---- ginverse ---------------------------------------------------------------

TEST_F(Dense, Ginverse) {
  // [[1,1],[1,1]]: eigenvalues 2 and 0; Moore-Penrose inverse 0.25 everywhere
  Vec s = {1, 1, 1};
  Vec eig(2);
  double det = 0;
  int rank = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ginverse(s.data(), eig.data(), det, 1e-8, rank, 2, true), EigStatus::Ok);
  auto out = lines_in(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(rank, 1);
  EXPECT_NEAR(det, std::log(2.0), 1e-14);
  EXPECT_NEAR(eig[0], 0.5, 1e-14);
  EXPECT_NEAR(eig[1], 0.0, 1e-14);
  for (double v : s) EXPECT_NEAR(v, 0.25, 1e-14);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rfind(" \"ginverse\" : rank, det = 2 1 0.69314718", 0), 0u) << out[0];
  EXPECT_EQ(out[1].rfind(" eigs 0.5", 0), 0u) << out[1];

  // positive definite: the inverse and the log determinant
  const int n = 5;
  Vec mat = random_spd(n, 3);
  Vec h = half_of(mat, n);
  Vec e5(n);
  EXPECT_EQ(ginverse(h.data(), e5.data(), det, 1e-8, rank, n, false), EigStatus::Ok);
  EXPECT_EQ(rank, n);
  Vec ref = lapack_inverse(mat, n);
  Vec got = full_of(h, n);
  // as accurate as the eigenvectors, whose rotations stop at 1e-6
  for (int k = 0; k < n * n; ++k) EXPECT_NEAR(got[k], ref[k], 1e-6);
  double logdet = 0;
  for (double e : lapack_eigenvalues(half_of(mat, n), n)) logdet += std::log(e);
  EXPECT_NEAR(det, logdet, 1e-10);

  // all eigenvalues below 100*zero: rank 0 and zeros
  Vec tiny = {1e-7, 0, 5e-7};
  Vec e2(2);
  EXPECT_EQ(ginverse(tiny.data(), e2.data(), det, 1e-8, rank, 2, false), EigStatus::Ok);
  EXPECT_EQ(rank, 0);
  EXPECT_EQ(det, 0.0);
  EXPECT_EQ(tiny, Vec(3, 0.0));
}

}  // namespace
}  // namespace zl
