// The matrix inversion run: the ordered sweep inverse, the pivot order of
// method "REV", and whole runs on small files checked against exact
// inverses or LAPACK's general solver.
#include "inversion/inversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dense/xjroutines.h"
#include "inversion/invcheck.h"
#include "inversion/invfile.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "run/zelmor.h"
#include "state/filenames.h"
#include "state/inversion_record.h"
#include "state/options.h"
#include "state/reset.h"
#include "test_files.h"

extern "C" {
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb, int* info);
}

namespace zl {
namespace {

using testing_files::slurp;
using testing_files::write_file;
using Vec = std::vector<double>;

// Inverse of the full symmetric n x n matrix m (column-major) by LAPACK's
// general solver.
Vec dense_inverse(Vec m, int n) {
  Vec x(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) x[i + i * n] = 1.0;
  std::vector<int> ipiv(static_cast<std::size_t>(n));
  int info = 0;
  dgesv_(&n, &n, m.data(), &n, ipiv.data(), x.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return x;
}

Vec half_of(const Vec& m, int n) {
  Vec w(static_cast<std::size_t>(ihmii(n, n)));
  full2half(m.data(), w.data(), n, n);
  return w;
}

// ---- ordered sweep inverse -------------------------------------------------

struct SweepCase {
  const char* what;
  int n;
  Vec full;                    // column-major input
  std::vector<std::int32_t> order;
  double zero;
  Vec want;                    // column-major expected result
  int rank;
  double det;
  bool warning;
};

TEST(OrderedSweep, SmallCases) {
  const SweepCase cases[] = {
      {"identity in a shuffled order", 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {3, 1, 4, 2}, 1e-8,
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 4, 0.0, false},
      {"one zero diagonal element", 3, {2, 0, 0, 0, 0, 0, 0, 0, 5}, {1, 2, 3}, 1e-8, {0.5, 0, 0, 0, 0, 0, 0, 0, 0.2},
       2, std::log(10.0), false},
      {"pivot equal to zero is skipped", 2, {1e-8, 0, 0, 3}, {1, 2}, 1e-8, {0, 0, 0, 1.0 / 3}, 1, std::log(3.0),
       false},
      {"indefinite", 2, {1, 2, 2, 1}, {1, 2}, 1e-8, {-1.0 / 3, 2.0 / 3, 2.0 / 3, -1.0 / 3}, 2, 0.0, true},
      {"singular: second pivot vanishes", 2, {4, 2, 2, 1}, {1, 2}, 1e-8, {0.25, 0, 0, 0}, 1, std::log(4.0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    std::filesystem::remove("ZELMOR.log");
    Vec a = half_of(c.full, c.n);
    double det = -1;
    int nrank = -1;
    ::testing::internal::CaptureStdout();
    dxjyhf(a.data(), c.order.data(), det, c.zero, nrank, c.n);
    std::string screen = ::testing::internal::GetCapturedStdout();
    Vec want = half_of(c.want, c.n);
    for (std::size_t p = 0; p < a.size(); ++p) EXPECT_NEAR(a[p], want[p], 1e-14) << p;
    EXPECT_EQ(nrank, c.rank);
    EXPECT_NEAR(det, c.det, 1e-14);
    EXPECT_EQ(screen.find("negative pivots") != std::string::npos, c.warning) << screen;
    if (c.warning) {
      EXPECT_NE(screen.find("no. of positive pivots = 1"), std::string::npos) << screen;
    }
  }
}

// A pivot that is zero at its turn is no dependency when the rows after
// it make it one: the result is a generalised inverse, A G A = A, of the
// rank each matrix has by construction (its determinant, or rows that
// repeat others), whatever the order.
TEST(OrderedSweep, ZeroPivotWaitsForTheRowsAfterIt) {
  struct Case {
    const char* what;
    int n;
    Vec full;  // column-major, symmetric
    int rank;
  };
  const Case cases[] = {
      // determinant -1: full rank, though the first pivot is 0
      {"[[0,1],[1,2]]", 2, {0, 1, 1, 2}, 2},
      // determinant -1, both pivots 0: a 2 x 2 block
      {"[[0,1],[1,0]]", 2, {0, 1, 1, 0}, 2},
      // rows 2 and 3 equal; rows 1 and 2 give [[0,1],[1,2]]
      {"leading zero, then a dependency", 3, {0, 1, 1, 1, 2, 2, 1, 2, 2}, 2},
      // rows 1 and 2 equal, positive semi-definite
      {"singular", 3, {1, 1, 0, 1, 1, 0, 0, 0, 2}, 2},
      // two couplings of zero diagonals: determinant 1
      {"two blocks", 4, {0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0}, 4},
      {"zero matrix", 2, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> order(static_cast<std::size_t>(c.n));
    for (int i = 0; i < c.n; ++i) order[static_cast<std::size_t>(i)] = i + 1;
    do {
      SCOPED_TRACE(std::string(c.what) + ", order starting " + std::to_string(order[0]));
      Vec a = half_of(c.full, c.n);
      double det = 0;
      int nrank = -1;
      ::testing::internal::CaptureStdout();
      dxjyhf(a.data(), order.data(), det, 1e-8, nrank, c.n);
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(nrank, c.rank);
      Vec g(static_cast<std::size_t>(c.n * c.n));
      half2full(a.data(), g.data(), c.n, c.n);
      auto A = [&](int i, int j) { return c.full[static_cast<std::size_t>(i + j * c.n)]; };
      auto G = [&](int i, int j) { return g[static_cast<std::size_t>(i + j * c.n)]; };
      for (int i = 0; i < c.n; ++i)
        for (int j = 0; j < c.n; ++j) {
          double s = 0;
          for (int k = 0; k < c.n; ++k)
            for (int l = 0; l < c.n; ++l) s += A(i, k) * G(k, l) * A(l, j);
          EXPECT_NEAR(s, A(i, j), 1e-12) << "A G A at " << i + 1 << "," << j + 1;
        }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// ---- packed Cholesky ---------------------------------------------------------

// The packed factor keeps the pivots above the operational zero: a row
// that depends on earlier rows leaves a zero column and the rows after it
// are factorised on, so that L L' still equals the matrix; a pivot below
// -zero stops at its column.
TEST(PackedCholesky, DependentRowsLeaveTheFactor) {
  struct Case {
    const char* what;
    int n;
    Vec full;  // column-major
    int rank, negative;
  };
  const Case cases[] = {
      {"positive definite", 3, {4, 2, 0, 2, 3, 1, 0, 1, 2}, 3, 0},
      // row 2 = row 1: the second pivot is 0 and rows 3 and 4 go on
      {"row 2 repeats row 1", 4, {2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 3, 1, 1, 1, 1, 2}, 3, 0},
      // rows sum to zero: the last pivot is of rounding size
      {"rows sum to zero", 3, {2, -1, -1, -1, 2, -1, -1, -1, 2}, 2, 0},
      {"indefinite", 2, {1, 2, 2, 1}, 1, 2},
      {"zero matrix", 2, {0, 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vec a = half_of(c.full, c.n);  // the lower triangle by columns
    const PackedCholesky f = packed_cholesky(a.data(), c.n, 1e-8);
    EXPECT_EQ(f.rank, c.rank);
    EXPECT_EQ(f.negative, c.negative);
    if (c.negative > 0) continue;
    // L L' against the matrix, L(i, j) at the half-stored place of (j, i)
    auto L = [&](int i, int j) { return i < j ? 0.0 : a[static_cast<std::size_t>(ihmssf(i, j, c.n) - 1)]; };
    for (int i = 1; i <= c.n; ++i)
      for (int j = 1; j <= i; ++j) {
        double s = 0;
        for (int k = 1; k <= j; ++k) s += L(i, k) * L(j, k);
        EXPECT_NEAR(s, c.full[static_cast<std::size_t>((i - 1) + (j - 1) * c.n)], 1e-12) << i << "," << j;
      }
  }
}

// A sparse positive definite matrix of order n: a path with a few long links.
Vec sparse_spd(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  Vec m(static_cast<std::size_t>(n * n), 0.0);
  auto link = [&](int i, int j) {
    double x = -u(gen);
    m[i + j * n] += x;
    m[j + i * n] += x;
    m[i + i * n] -= x;
    m[j + j * n] -= x;
  };
  for (int i = 1; i < n; ++i) link(i - 1, i);
  for (int k = 0; k < n / 3; ++k) link(static_cast<int>(gen() % n), static_cast<int>(gen() % n));
  for (int i = 0; i < n; ++i) m[i + i * n] += 0.5;
  return m;
}

TEST(OrderedSweep, AnyOrderGivesTheInverse) {
  const int n = 40;
  Vec m = sparse_spd(n, 7);
  Vec ref = half_of(dense_inverse(m, n), n);
  std::vector<std::int32_t> fwd(n), shuffled(n);
  for (int i = 0; i < n; ++i) fwd[i] = shuffled[i] = i + 1;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  for (const auto* order : {&fwd, &shuffled}) {
    Vec a = half_of(m, n);
    double det = 0;
    int nrank = 0;
    dxjyhf(a.data(), order->data(), det, 1e-8, nrank, n);
    EXPECT_EQ(nrank, n);
    for (std::size_t p = 0; p < a.size(); ++p) EXPECT_NEAR(a[p], ref[p], 1e-10) << p;
  }
}

// The insertion the pivot order of method "REV" is defined by, written out.
std::vector<std::int32_t> insertion_order(const std::vector<std::int32_t>& noff) {
  std::vector<std::int32_t> nord, nnew;
  for (std::size_t i = 0; i < noff.size(); ++i) {
    if (nnew.empty() || noff[i] >= nord.back()) {
      nord.push_back(noff[i]);
      nnew.push_back(static_cast<std::int32_t>(i + 1));
      continue;
    }
    std::size_t j = 0;
    while (nord[j] < noff[i]) ++j;
    nord.insert(nord.begin() + static_cast<std::ptrdiff_t>(j), noff[i]);
    nnew.insert(nnew.begin() + static_cast<std::ptrdiff_t>(j), static_cast<std::int32_t>(i + 1));
  }
  return nnew;
}

TEST(OrderedSweep, RevOrderFollowsTheInsertion) {
  EXPECT_EQ(rev_order({2, 1, 2, 1}), (std::vector<std::int32_t>{4, 2, 1, 3}));
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 gen(seed);
    std::vector<std::int32_t> noff(1 + gen() % 300);
    for (auto& c : noff) c = static_cast<std::int32_t>(gen() % 6);
    EXPECT_EQ(rev_order(noff), insertion_order(noff)) << "seed " << seed;
  }
}

// ---- whole runs -------------------------------------------------------------

struct RunResult {
  int status = -1;
  std::string screen;
};

// Runs the inversion of file in the given mode ("DXJ", "REV", "EIG",
// "LAP", "SPA"), screen captured.
RunResult run_inv(const std::string& mode, const std::string& file, double eigmin = 1e-6) {
  reset_state();
  options.invertonly = true;
  options.batchrun = true;
  inversion.invmode = mode;
  inversion.matmode = mode == "SPA" ? "SPAR" : "FULL";
  inversion.eigmin = eigmin;
  filenames.invinfile = file;
  RunResult r;
  ::testing::internal::CaptureStdout();
  // returned: the run ends normally; a file that cannot be written stops it
  r.status = guarded_run([] { inverse_only(); });
  io::close_all_units();
  r.screen = ::testing::internal::GetCapturedStdout();
  return r;
}

struct Line {
  long i, j;
  double v;
};

std::vector<Line> read_lines(const std::string& name) {
  std::vector<Line> out;
  std::istringstream in(slurp(name));
  Line l{};
  while (in >> l.i >> l.j >> l.v) out.push_back(l);
  return out;
}

const char* kM3 = "1 1 4\n2 1 2\n2 2 3\n2,3,1\n\n3 3 2\n";

TEST(InversionRun, DenseMethodsInvertTheThreeByThree) {
  // [[4,2,0],[2,3,1],[0,1,2]] has determinant 12; its inverse by cofactors:
  const std::vector<Line> want = {{1, 1, 5.0 / 12}, {1, 2, -1.0 / 3}, {1, 3, 1.0 / 6},
                                  {2, 2, 2.0 / 3},  {2, 3, -1.0 / 3}, {3, 3, 2.0 / 3}};
  for (auto [mode, tol] : {std::pair{"DXJ", 1e-10}, {"REV", 1e-10}, {"LAP", 1e-10}, {"EIG", 1e-6}}) {
    SCOPED_TRACE(mode);
    write_file("m3.dat", kM3);
    RunResult r = run_inv(mode, "m3.dat");
    EXPECT_EQ(r.status, 0) << r.screen;
    auto got = read_lines("m3.dat.inv");
    ASSERT_EQ(got.size(), want.size()) << r.screen;
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].i, want[k].i);
      EXPECT_EQ(got[k].j, want[k].j);
      EXPECT_NEAR(got[k].v, want[k].v, tol);
    }
    EXPECT_NE(r.screen.find("Rank of matrix found     = 3"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("Log determinant          = 2.48490665"), std::string::npos) << r.screen;
    EXPECT_FALSE(std::filesystem::exists("m3.dat.new"));
  }
}

TEST(InversionRun, EigRaisesSmallEigenvalues) {
  // [[1,1],[1,1]] = 2 vv' with v = (1,1)/sqrt2; the null direction u =
  // (1,-1)/sqrt2 is raised to 1e-6, so the matrix becomes 2vv' + 1e-6 uu'
  // and its inverse vv'/2 + 1e6 uu'; rank and log determinant are those
  // of the raised matrix.
  write_file("e.dat", "1 1 1\n2 1 1\n2 2 1\n");
  RunResult r = run_inv("EIG", "e.dat");
  EXPECT_EQ(r.status, 0) << r.screen;
  auto raised = read_lines("e.dat.new");
  ASSERT_EQ(raised.size(), 3u);
  EXPECT_NEAR(raised[0].v, 1.0000005, 1e-12);
  EXPECT_NEAR(raised[1].v, 0.9999995, 1e-12);
  EXPECT_NEAR(raised[2].v, 1.0000005, 1e-12);
  auto inv = read_lines("e.dat.inv");
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_NEAR(inv[0].v, 500000.25, 1e-6);
  EXPECT_NEAR(inv[1].v, -499999.75, 1e-6);
  EXPECT_NEAR(inv[2].v, 500000.25, 1e-6);
  EXPECT_NE(r.screen.find("INVERSE: \"New\" matrix written out to file\"e.dat.new\""), std::string::npos);
  EXPECT_NE(r.screen.find("Rank of matrix found     = 2"), std::string::npos) << r.screen;
  // the log determinant of the matrix inverted: ln 2 + ln 1e-6
  EXPECT_NE(r.screen.find("Log determinant          = -13.1223633"), std::string::npos) << r.screen;
}

TEST(InversionRun, RowWithoutElementsIsAZeroDiagonal) {
  // Order 3 from the column number; row 2 holds nothing.
  write_file("g.dat", "1 1 2\n3 3 4\n1 3 0\n");
  for (const char* mode : {"DXJ", "REV"}) {
    SCOPED_TRACE(mode);
    RunResult r = run_inv(mode, "g.dat");
    EXPECT_EQ(r.status, 0) << r.screen;
    auto got = read_lines("g.dat.inv");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].i, 1);
    EXPECT_DOUBLE_EQ(got[0].v, 0.5);
    EXPECT_EQ(got[1].i, 3);
    EXPECT_DOUBLE_EQ(got[1].v, 0.25);
    EXPECT_NE(r.screen.find(" zero diagonal - row 1 2 0\n"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("Rank of matrix found     = 2"), std::string::npos) << r.screen;
  }
}

TEST(InversionRun, RevInvertsAMatrixWhoseFirstPivotIsZero) {
  // [[0,1],[1,2]], determinant -1: the inverse [[-2,1],[1,0]], rank 2
  write_file("z.dat", "1 2 1\n2 2 2\n");
  RunResult r = run_inv("REV", "z.dat");
  EXPECT_EQ(r.status, 0) << r.screen;
  auto got = read_lines("z.dat.inv");
  ASSERT_EQ(got.size(), 2u) << r.screen;
  EXPECT_NEAR(got[0].v, -2.0, 1e-14);
  EXPECT_NEAR(got[1].v, 1.0, 1e-14);
  EXPECT_NE(r.screen.find("Rank of matrix found     = 2"), std::string::npos) << r.screen;
}

// "DXJ" pivots on the largest diagonal left and stops when none is above
// the zero; rows it leaves out that are not dependencies (their Schur
// complement has a non-zero element between zero diagonals) are finished
// by the ordered sweep's rules.  Each result is a generalised inverse,
// A G A = A, of the rank and |determinant| that the matrix has by
// construction: [[0,1],[1,0]] has determinant -1; beside row 1 (4) the
// coupled pair (3) gives -36; a matrix of zeros off a unit diagonal of
// order 3 ([[0,1,1],[1,0,1],[1,1,0]], eigenvalues 2, -1, -1) 2; -5 alone
// -5; the positive semi-definite matrix, whose row 2 is twice row 1,
// keeps the inverse of its rows 1 and 3, zero in row 2.
TEST(InversionRun, DxjFinishesRowsThatAreNoDependencies) {
  struct Case {
    const char* what;
    std::string file;
    int n;
    std::vector<double> full;  // row-major, symmetric
    int rank;
    double absdet;
    std::vector<Line> exact;  // when given, the output file as it must be
  };
  const Case cases[] = {
      {"[[0,1],[1,0]]", "1 2 1\n", 2, {0, 1, 1, 0}, 2, 1.0, {{1, 2, 1.0}}},
      {"zero-diagonal pair beside a positive row", "1 1 4\n2 3 3\n", 3, {4, 0, 0, 0, 0, 3, 0, 3, 0}, 3, 36.0,
       {{1, 1, 0.25}, {2, 3, 1.0 / 3}}},
      {"three rows coupled", "1 2 1\n1 3 1\n2 3 1\n", 3, {0, 1, 1, 1, 0, 1, 1, 1, 0}, 3, 2.0, {}},
      {"negative value of order 1", "1 1 -5\n", 1, {-5}, 1, 5.0, {}},
      {"singular, positive semi-definite", "1 1 1\n1 2 2\n2 2 4\n3 3 2\n", 3, {1, 2, 0, 2, 4, 0, 0, 0, 2}, 2, 2.0,
       {{1, 1, 1.0}, {3, 3, 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("x.dat", c.file);
    RunResult r = run_inv("DXJ", "x.dat");
    ASSERT_EQ(r.status, 0) << r.screen;
    const std::vector<Line> got = read_lines("x.dat.inv");
    if (!c.exact.empty()) {
      ASSERT_EQ(got.size(), c.exact.size()) << r.screen;
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].i, c.exact[k].i);
        EXPECT_EQ(got[k].j, c.exact[k].j);
        EXPECT_DOUBLE_EQ(got[k].v, c.exact[k].v);
      }
    }
    std::vector<double> g(static_cast<std::size_t>(c.n * c.n), 0.0);
    for (const Line& l : got) g[(l.i - 1) * c.n + l.j - 1] = g[(l.j - 1) * c.n + l.i - 1] = l.v;
    auto A = [&](int i, int j) { return c.full[static_cast<std::size_t>(i * c.n + j)]; };
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j) {
        double t = 0;
        for (int k = 0; k < c.n; ++k)
          for (int l = 0; l < c.n; ++l) t += A(i, k) * g[static_cast<std::size_t>(k * c.n + l)] * A(l, j);
        EXPECT_NEAR(t, A(i, j), 1e-12) << "A G A at " << i + 1 << "," << j + 1;
      }
    EXPECT_NE(r.screen.find("Rank of matrix found     = " + std::to_string(c.rank) + "\n"), std::string::npos)
        << r.screen;
    std::istringstream det(r.screen.substr(r.screen.find("Log determinant          =") + 26));
    double d = 99;
    det >> d;
    EXPECT_NEAR(d, std::log(c.absdet), 1e-9);  // the screen shows 10 digits
  }
}

// The sweeps' result is checked row by row against the size of each row's
// terms, whatever the condition of the matrix.  [[4, b, 0], [b, 3, 1],
// [0, 1, 2]] with b = 1e20 or 1e100: the sweep on the largest diagonal
// leaves element (2,2) at rounding size where it is -8/(2 b^2), so that
// (A G A)(1,1) is about b^2 1e-17 where A(1,1) is 4: refused, nothing
// written.  The ordered sweep gives G within rounding of each row's terms,
// checked here by dense products.  A row of zeros beside it (rank 3 of 4)
// takes the check through A G A v = A v, the file read once more; so does
// a singular matrix whose element (1,2) is given twice, 5 and then 2: the
// file's records summed less the value replaced are the matrix inverted,
// and its inverse passes.
TEST(InversionRun, SweepResultsAreCheckedRowByRow) {
  struct Case {
    const char* what;
    const char* mode;
    std::string file;
    const char* refused;  // the row's measure on the screen, or nullptr: inverted
  };
  auto wide = [](const char* b, bool zero_row) {
    return std::string("1 1 4\n1 2 ") + b + "\n2 2 3\n2 3 1\n3 3 2\n" + (zero_row ? "4 4 0\n" : "");
  };
  const Case cases[] = {
      {"1e20 --inv", "DXJ", wide("1e20", false), "row 2 of G A v - v is "},
      {"1e100 --inv", "DXJ", wide("1e100", false), "row 3 of G A v - v is "},
      {"1e20 --invrev", "REV", wide("1e20", false), nullptr},
      {"1e100 --invrev", "REV", wide("1e100", false), nullptr},
      {"1e20 and a zero row --inv", "DXJ", wide("1e20", true), "row 1 of A G A v - A v is "},
      {"1e20 and a zero row --invrev", "REV", wide("1e20", true), nullptr},
      {"element replaced --inv", "DXJ", "1 1 1\n1 2 5\n2 2 4\n2 1 2\n3 3 2\n", nullptr},
      {"element replaced --invrev", "REV", "1 1 1\n1 2 5\n2 2 4\n2 1 2\n3 3 2\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("w.dat", c.file);
    std::filesystem::remove("w.dat.inv");
    RunResult r = run_inv(c.mode, "w.dat");
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.screen;
      EXPECT_NE(r.screen.find(std::string("the inverse of \"w.dat\" by ") +
                              (std::string(c.mode) == "REV" ? "--invrev" : "--inv") + " fails its check"),
                std::string::npos)
          << r.screen;
      EXPECT_NE(r.screen.find(c.refused), std::string::npos) << r.screen;
      EXPECT_FALSE(std::filesystem::exists("w.dat.inv"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.screen;
    // the matrix as the file gives it (the last value of an element), and G
    std::map<std::pair<long, long>, long double> a;
    std::istringstream in(c.file);
    Line l{};
    long n = 0;
    while (in >> l.i >> l.j >> l.v) {
      a[{std::min(l.i, l.j), std::max(l.i, l.j)}] = l.v;
      n = std::max({n, l.i, l.j});
    }
    std::vector<long double> A(static_cast<std::size_t>(n * n), 0.0L), G(A.size(), 0.0L);
    for (const auto& [ij, v] : a) A[(ij.first - 1) * n + ij.second - 1] = A[(ij.second - 1) * n + ij.first - 1] = v;
    for (const Line& g : read_lines("w.dat.inv")) G[(g.i - 1) * n + g.j - 1] = G[(g.j - 1) * n + g.i - 1] = g.v;
    // A G A = A, each element within 1e-12 of the largest term of its row
    for (long i = 0; i < n; ++i) {
      std::vector<long double> t(static_cast<std::size_t>(n), 0.0L);
      long double big = 0.0L;
      for (long j = 0; j < n; ++j)
        for (long k = 0; k < n; ++k)
          for (long q = 0; q < n; ++q) {
            const long double term = A[i * n + k] * G[k * n + q] * A[q * n + j];
            t[j] += term;
            big = std::max(big, std::fabs(term));
          }
      for (long j = 0; j < n; ++j)
        EXPECT_LE(std::fabs(t[j] - A[i * n + j]), 1e-12L * big) << "A G A at " << i + 1 << "," << j + 1;
    }
  }
}

TEST(InversionRun, LaterValueOfAnElementWins) {
  write_file("d.dat", "1 1 2\n1 2 5\n2 2 2\n2 1 1\n");
  RunResult r = run_inv("LAP", "d.dat");
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find("   element specified before ? 2 1 5 1"), std::string::npos) << r.screen;
  auto got = read_lines("d.dat.inv");  // inverse of [[2,1],[1,2]]
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[1].v, -1.0 / 3, 1e-14);
}

TEST(InversionRun, BadInputStops) {
  struct Bad {
    const char* mode;
    const char* text;
    std::vector<std::string> lines;  // on the screen
  };
  const Bad cases[] = {
      {"DXJ", "1 1 1\n0 1 2\n", {"ERROR - Reading from file: \"x.dat\"", "no. of records read so far = 1"}},
      {"DXJ", "1 1 1\n\n2 -1 2\n", {"no. of records read so far = 1"}},
      {"DXJ", "1 1 1\n2 1.5 2\n", {"no. of records read so far = 1"}},
      {"DXJ", "1 1 1\n2 1 1\n2\n", {"no. of records read so far = 2"}},
      {"DXJ", "1 1 1\n2 x 1\n", {"no. of records read so far = 1"}},
      // the value is read in the second pass only
      {"REV", "1 1 1\n2 1 0.5\n2 2 x\n", {"Max. row no. found    =  2", "no. of records read so far = 2"}},
      {"LAP", "1 1 1\n2 1\n2 2 1\n", {"no. of records read so far = 1"}},
      {"SPA", "1 1 1\n2 1 y\n", {"no. of records read so far = 1"}},
      {"DXJ", "10001 1 1\n", {" ... too many rows/columns for full-stored inversion", "current limit is set to:  10000"}},
      {"LAP", "1 40001 1\n", {"current limit is set to:  40000"}},
      {"LAP", "1 1 1\n2 1 2\n2 2 1\n",
       {"Routine DPPTRF returned error code 2", "... matrix to be inverted must be positive definite"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ": " + c.text);
    write_file("x.dat", c.text);
    std::filesystem::remove("x.dat.inv");
    RunResult r = run_inv(c.mode, "x.dat");
    EXPECT_EQ(r.status, 1) << r.screen;
    for (const auto& l : c.lines) EXPECT_NE(r.screen.find(l), std::string::npos) << r.screen;
    EXPECT_FALSE(std::filesystem::exists("x.dat.inv"));
  }
}

// The rank of a matrix does not depend on its units: every method judges
// a pivot against the operational zero relative to its row's diagonal.
// The three-by-three times 1e-10 and 1e10 is inverted by each method into
// its cofactor inverse over the factor, with rank 3 and log determinant
// ln 12 + 3 ln factor; a singular matrix of rank 2 so scaled gets rank 2
// and a generalised inverse G (A G A = A) from the sweeps, and stops
// "--invlap" (naming rank 2) and "--invspa".
TEST(InversionRun, PivotsAreJudgedInTheMatrixUnits) {
  const double cof[3][3] = {{5, -4, 2}, {-4, 8, -4}, {2, -4, 8}};  // 12 times the inverse
  const double sing[3][3] = {{2, 1, 1}, {1, 2, -1}, {1, -1, 2}};   // rows: r3 = r1 - r2
  for (double f : {1e-10, 1e10}) {
    SCOPED_TRACE(f);
    std::ostringstream m3, s3;
    m3.precision(17);
    s3.precision(17);
    m3 << "1 1 " << 4 * f << "\n2 1 " << 2 * f << "\n2 2 " << 3 * f << "\n2 3 " << f << "\n3 3 " << 2 * f << "\n";
    for (int i = 1; i <= 3; ++i)
      for (int j = i; j <= 3; ++j) s3 << i << " " << j << " " << sing[i - 1][j - 1] * f << "\n";
    for (const char* mode : {"DXJ", "REV", "LAP", "EIG", "SPA"}) {
      SCOPED_TRACE(mode);
      const bool spa = std::string(mode) == "SPA";
      write_file("f3.dat", m3.str());
      RunResult r = run_inv(mode, "f3.dat", 1e-6 * f);
      ASSERT_EQ(r.status, 0) << r.screen;
      const auto got = read_lines("f3.dat.inv");
      ASSERT_EQ(got.size(), spa ? 5u : 6u) << r.screen;
      for (const Line& l : got)
        EXPECT_NEAR(l.v * f, cof[l.i - 1][l.j - 1] / 12, 1e-10) << l.i << "," << l.j;
      if (!spa) {
        EXPECT_NE(r.screen.find("Rank of matrix found     = 3"), std::string::npos) << r.screen;
        std::istringstream det(r.screen.substr(r.screen.find("Log determinant          =") + 26));
        double d = 0;
        det >> d;
        EXPECT_NEAR(d, std::log(12.0) + 3 * std::log(f), 1e-7 * std::fabs(d));
      }

      write_file("s3.dat", s3.str());
      std::filesystem::remove("s3.dat.inv");
      r = run_inv(mode, "s3.dat", 1e-6 * f);
      if (std::string(mode) == "EIG") continue;  // raises the null eigenvalue: its rank is 3
      if (std::string(mode) == "LAP" || spa) {
        EXPECT_EQ(r.status, 1) << r.screen;
        EXPECT_FALSE(std::filesystem::exists("s3.dat.inv"));
        if (!spa) {
          EXPECT_NE(r.screen.find("INVERSE - Matrix of order 3 has rank 2 - 1 pivot(s) not above the operational zero 1E-08 "
                                  "times their row's diagonal"),
                    std::string::npos)
              << r.screen;
        }
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.screen;
      EXPECT_NE(r.screen.find("Rank of matrix found     = 2"), std::string::npos) << r.screen;
      double g[3][3] = {};
      for (const Line& l : read_lines("s3.dat.inv")) g[l.i - 1][l.j - 1] = g[l.j - 1][l.i - 1] = l.v;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          double t = 0;
          for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 3; ++l) t += sing[i][k] * f * g[k][l] * sing[l][j] * f;
          EXPECT_NEAR(t / f, sing[i][j], 1e-10) << i << "," << j;
        }
      std::istringstream det(r.screen.substr(r.screen.find("Log determinant          =") + 26));
      double d = 0;
      det >> d;
      EXPECT_NEAR(d, std::log(3.0) + 2 * std::log(f), 1e-7 * std::fabs(d));  // pivots 2 and 3/2 in its units
    }
  }
}

// A centred genomic relationship matrix G = Z Z' / 4 of six animals (Z
// the allele counts centred on each marker's mean), of rank 5 as its rows
// sum to zero: "LAP" stops naming the rank and the methods that take it,
// and writes no inverse; those methods find rank 5 and a generalised
// inverse, G X G = G, checked here by dense products.
TEST(InversionRun, LapStopsOnASingularMatrix) {
  const int n = 6, m = 8;
  const int counts[n][m] = {{0, 1, 2, 1, 0, 2, 1, 1}, {1, 1, 0, 2, 1, 0, 2, 1}, {2, 0, 1, 1, 2, 1, 0, 0},
                            {1, 2, 1, 0, 1, 1, 1, 2}, {0, 1, 1, 2, 0, 2, 2, 1}, {2, 1, 0, 1, 1, 0, 1, 2}};
  Vec z(static_cast<std::size_t>(n * m));
  for (int k = 0; k < m; ++k) {
    double mean = 0;
    for (int i = 0; i < n; ++i) mean += counts[i][k] / double(n);
    for (int i = 0; i < n; ++i) z[i + k * n] = counts[i][k] - mean;
  }
  Vec g(static_cast<std::size_t>(n * n), 0.0);
  std::ostringstream file;
  file.precision(17);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < m; ++k) s += z[i + k * n] * z[j + k * n] / 4;
      g[i + j * n] = g[j + i * n] = s;
      file << i + 1 << " " << j + 1 << " " << s << "\n";
    }
  write_file("g6.dat", file.str());
  std::filesystem::remove("g6.dat.inv");
  RunResult r = run_inv("LAP", "g6.dat");
  EXPECT_EQ(r.status, 1) << r.screen;
  EXPECT_NE(r.screen.find("INVERSE - Matrix of order 6 has rank 5 - 1 pivot(s) not above the operational zero 1E-08 "
                          "times their row's diagonal"),
            std::string::npos)
      << r.screen;
  EXPECT_NE(r.screen.find("\"--invlap\" inverts a matrix of full rank only; \"--inv\", \"--invert\" and \"--invrev\""),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("g6.dat.inv"));
  for (const char* mode : {"DXJ", "REV"}) {
    SCOPED_TRACE(mode);
    r = run_inv(mode, "g6.dat");
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_NE(r.screen.find("Rank of matrix found     = 5"), std::string::npos) << r.screen;
    Vec x(static_cast<std::size_t>(n * n), 0.0);
    for (const Line& l : read_lines("g6.dat.inv")) x[(l.i - 1) + (l.j - 1) * n] = x[(l.j - 1) + (l.i - 1) * n] = l.v;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < n; ++k)
          for (int l = 0; l < n; ++l) s += g[i + k * n] * x[k + l * n] * g[l + j * n];
        EXPECT_NEAR(s, g[i + j * n], 1e-9) << i << "," << j;
      }
  }
}

TEST(InversionRun, FilesThatCannotBeOpenedStop) {
  std::filesystem::remove("none.dat");
  RunResult r = run_inv("DXJ", "none.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.screen.find("INVERSE - Failed to open input file: \"none.dat\""), std::string::npos) << r.screen;

  write_file("o.dat", "1 1 2\n");
  std::filesystem::create_directories("o.dat.inv");
  r = run_inv("REV", "o.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.screen.find("ERROR writing file \"o.dat.inv\" - Is a directory"), std::string::npos) << r.screen;
  std::filesystem::remove_all("o.dat.inv");
}

TEST(InversionRun, EigMinimumMustBePositive) {
  write_file("e.dat", "1 1 1\n");
  for (double m : {0.0, -1.0, std::nan("")}) {
    RunResult r = run_inv("EIG", "e.dat", m);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.screen.find("Minimum eigenvalue for method \"EIG\" must be positive"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("INVERSION of"), std::string::npos);
  }
}

// ---- what a double holds -----------------------------------------------------

// ln det of the symmetric positive definite m (n x n) by Cholesky.
double log_det_spd(Vec m, int n) {
  double ld = 0;
  for (int j = 0; j < n; ++j) {
    double d = m[j + j * n];
    for (int k = 0; k < j; ++k) d -= m[j + k * n] * m[j + k * n];
    d = std::sqrt(d);
    ld += 2 * std::log(d);
    for (int i = j + 1; i < n; ++i) {
      double t = m[i + j * n];
      for (int k = 0; k < j; ++k) t -= m[i + k * n] * m[j + k * n];
      m[i + j * n] = t / d;
    }
  }
  return ld;
}

// The matrix file of the upper triangle of m (n x n), each value as x.
std::string matrix_file(const Vec& m, int n, double factor = 1.0) {
  std::ostringstream f;
  f.precision(17);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j)
      if (m[(i - 1) + (j - 1) * n] != 0.0) f << i << " " << j << " " << m[(i - 1) + (j - 1) * n] * factor << "\n";
  return f.str();
}

// Every method either writes an inverse of finite numbers that is the
// inverse (checked here against one computed apart: LAPACK's general
// solver, a closed form, or by hand), with a finite log determinant, or
// stops, writing nothing, with a message that names the row:
//  - a well-conditioned control C (4 x 4, zeros off the diagonal);
//  - 1e308 M, M = 0.1 I + 0.9 J (4 x 4): its inverse M^-1 / 1e308 is
//    representable, but each row of |A| |v| is above 1.85e308, which the
//    check once took for a failure; with a fifth row of zero given (a
//    dependent row) the check goes through A G A v = A v; the Jacobi
//    decomposition fails on it;
//  - [[4, 1e200, 0], [1e200, 3, 2], [0, 2, 0]], determinant -16, element
//    (3,3) of its inverse 1e400/16: the sweeps meet a Schur complement of
//    -1e400/12 (on the largest diagonal, in units of the unit diagonal,
//    row 1 after row 2) or -1e400/4 (the ordered sweep, row 2 after row
//    1); "EIG" raises -1e200 and the eigenvalue near 0 to 1e-6, so that
//    with u = (1, 1, 0)/sqrt 2 the inverse is 1e6 (I - u u') (+ 1e-200 u u');
//  - diag(1e-310, 1), whose inverse 1e310 no double holds ("EIG" raises
//    1e-310 to 1e-6);
//  - a row no record names: the sweeps leave it zero, "EIG" raises its
//    zero eigenvalue, and the methods of full rank stop naming it, as they
//    do at once for row 3 of a file whose order is 2147483647.
TEST(InversionRun, EveryMethodWritesAFiniteCheckedInverseOrStops) {
  // set up: the matrices and their inverses, full and column-major
  const int n4 = 4;
  const Vec c = {4, 1, 0, 0.5, 1, 3, 1, 0, 0, 1, 2, 0.5, 0.5, 0, 0.5, 2};
  const Vec cinv = dense_inverse(c, n4);
  Vec m(16, 0.9), topinv(16), top5inv(25, 0.0);
  for (int i = 0; i < n4; ++i) m[i + i * n4] = 1.0;
  const Vec minv = dense_inverse(m, n4);
  for (int i = 0; i < 16; ++i) topinv[i] = minv[i] / 1e308;
  for (int i = 0; i < n4; ++i)
    for (int j = 0; j < n4; ++j) top5inv[i + j * 5] = topinv[i + j * n4];
  const Vec eig_overflow = {5e5, -5e5, 0, -5e5, 5e5, 0, 0, 0, 1e6};
  const Vec eig_subnormal = {1e6, 0, 0, 1};
  const Vec empty_g = {4.0 / 7, 0, -1.0 / 7, 0, 0, 0, -1.0 / 7, 0, 2.0 / 7};  // rows 1, 3: [[2, 1], [1, 4]]^-1
  Vec empty_eig = empty_g;
  empty_eig[4] = 1e6;
  const double ln_top = 4 * std::log(1e308) + log_det_spd(m, n4), nan = std::nan("");

  // What a method does with an input: the screen line of its stop, or
  // (stop nullptr) the inverse it writes, its rank and log determinant.
  struct By {
    const char* mode;
    const char* stop;
    const Vec* want;
    int rank;
    double logdet;
  };
  struct Input {
    const char* what;
    std::string file;
    int n;
    std::vector<By> by;
  };
  const std::string sweep = ": its diagonal in the sweep, after the rows swept before it, is beyond the range of a double";
  const std::string sweep1 = "row 1" + sweep, sweep2 = "row 2" + sweep;
  const char* sweep_row1 = sweep1.c_str();
  const char* sweep_row2 = sweep2.c_str();
  const char* element11 = "row 1: element (1, 1) of the inverse is beyond the range of a double";
  const char* not_pd = "matrix is not positive definite !!!";
  const Input inputs[] = {
      {"control", matrix_file(c, n4), n4,
       {{"DXJ", nullptr, &cinv, 4, log_det_spd(c, n4)},
        {"REV", nullptr, &cinv, 4, log_det_spd(c, n4)},
        {"LAP", nullptr, &cinv, 4, log_det_spd(c, n4)},
        {"EIG", nullptr, &cinv, 4, log_det_spd(c, n4)},
        {"SPA", nullptr, &cinv, 0, nan}}},
      {"near the top of the range", matrix_file(m, n4, 1e308), n4,
       {{"DXJ", nullptr, &topinv, 4, ln_top},
        {"REV", nullptr, &topinv, 4, ln_top},
        {"LAP", nullptr, &topinv, 4, ln_top},
        {"EIG", "eigenvalue decomposition failed", nullptr, 0, nan},
        {"SPA", nullptr, &topinv, 0, nan}}},
      {"near the top, and a dependent row", matrix_file(m, n4, 1e308) + "5 5 0\n", 5,
       {{"DXJ", nullptr, &top5inv, 4, ln_top},
        {"REV", nullptr, &top5inv, 4, ln_top},
        {"LAP", "INVERSE - Matrix of order 5 has rank 4", nullptr, 0, nan},
        {"EIG", "eigenvalue decomposition failed", nullptr, 0, nan},
        {"SPA", not_pd, nullptr, 0, nan}}},
      {"inverse beyond a double", "1 1 4\n1 2 1e200\n2 2 3\n2 3 2\n", 3,
       {{"DXJ", sweep_row1, nullptr, 0, nan},
        {"REV", sweep_row2, nullptr, 0, nan},
        {"LAP", "Routine DPPTRF returned error code 2", nullptr, 0, nan},
        {"EIG", nullptr, &eig_overflow, 3, std::log(1e200) + 2 * std::log(1e-6)},
        {"SPA", not_pd, nullptr, 0, nan}}},
      {"subnormal diagonal", "1 1 1e-310\n2 2 1.0\n", 2,
       {{"DXJ", element11, nullptr, 0, nan},
        {"REV", element11, nullptr, 0, nan},
        {"LAP", element11, nullptr, 0, nan},
        {"EIG", nullptr, &eig_subnormal, 2, std::log(1e-6)},
        {"SPA", element11, nullptr, 0, nan}}},
      {"a row without elements", "1 1 2\n3 3 4\n1 3 1\n", 3,
       {{"DXJ", nullptr, &empty_g, 2, std::log(7.0)},
        {"REV", nullptr, &empty_g, 2, std::log(7.0)},
        {"LAP", "row 2 of \"x.dat\" holds no element: the matrix (of order 3) is singular", nullptr, 0, nan},
        {"EIG", nullptr, &empty_eig, 3, std::log(7.0) + std::log(1e-6)},
        {"SPA", "row 2 of \"x.dat\" holds no element: the matrix (of order 3) is singular", nullptr, 0, nan}}},
      {"rows without elements up to 2147483647", "1 1 2.0\n2 2 3.0\n2147483647 1 1.0\n", 0,
       {{"DXJ", "current limit is set to:  10000", nullptr, 0, nan},
        {"REV", "current limit is set to:  10000", nullptr, 0, nan},
        {"LAP", "current limit is set to:  40000", nullptr, 0, nan},
        {"EIG", "current limit is set to:  10000", nullptr, 0, nan},
        {"SPA", "row 3 of \"x.dat\" holds no element: the matrix (of order 2147483647) is singular", nullptr, 0,
         nan}}},
  };

  for (const Input& in : inputs)
    for (const By& by : in.by) {
      SCOPED_TRACE(std::string(in.what) + ", " + by.mode);
      write_file("x.dat", in.file);
      std::filesystem::remove("x.dat.inv");
      const RunResult r = run_inv(by.mode, "x.dat");
      if (by.stop != nullptr) {
        EXPECT_EQ(r.status, 1) << r.screen;
        EXPECT_NE(r.screen.find(by.stop), std::string::npos) << r.screen;
        EXPECT_EQ(r.screen.find("Rank of matrix found"), std::string::npos) << r.screen;
        EXPECT_FALSE(std::filesystem::exists("x.dat.inv"));
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.screen;
      // check: numbers only, each within 1e-9 of the largest element of its
      // row of the inverse, every element not zero of the triangle written
      // (the sparse method: the diagonal and its factor's pattern)
      const std::string text = slurp("x.dat.inv");
      EXPECT_EQ(text.find("inf"), std::string::npos) << text;
      EXPECT_EQ(text.find("nan"), std::string::npos) << text;
      const int n = in.n;
      const Vec& g = *by.want;
      std::map<std::pair<long, long>, double> got;
      for (const Line& l : read_lines("x.dat.inv")) got[{std::min(l.i, l.j), std::max(l.i, l.j)}] = l.v;
      for (int i = 1; i <= n; ++i) {
        double big = 0;
        for (int j = 1; j <= n; ++j) big = std::max(big, std::fabs(g[(i - 1) + (j - 1) * n]));
        for (int j = i; j <= n; ++j) {
          const double want = g[(i - 1) + (j - 1) * n];
          const auto it = got.find({i, j});
          const bool needed = want != 0.0 && (std::string(by.mode) != "SPA" || i == j);
          if (it == got.end()) {
            EXPECT_FALSE(needed) << "element " << i << "," << j << " not written";
            continue;
          }
          EXPECT_LE(std::fabs(it->second - want), 1e-9 * big) << i << "," << j << ": " << it->second << " " << want;
        }
      }
      if (std::string(by.mode) == "SPA") continue;
      EXPECT_NE(r.screen.find("Rank of matrix found     = " + std::to_string(by.rank)), std::string::npos) << r.screen;
      std::istringstream det(r.screen.substr(r.screen.find("Log determinant          =") + 26));
      double d = 0;
      det >> d;
      EXPECT_NEAR(d, by.logdet, 1e-8 * std::max(1.0, std::fabs(by.logdet)));
    }
}

// The check of an inverse holds each row's sums on a scale of its own
// where a double does not: for A = 1e308 M (M = 0.1 I + 0.9 J, 4 x 4) every
// row of |A| |v| lies above the largest double.  Its inverse M^-1 / 1e308
// passes, as M^-1 passes for M; the same with one element off by a part in
// 1e4 fails in the rows it is in, for either.  So with a fifth row of zero
// beside it, where the check takes A G A v = A v, A read from the file.
TEST(InverseCheck, ScaledRowsDoNotOverflow) {
  using namespace inverse_only_detail;
  Vec m(16, 0.9);
  for (int i = 0; i < 4; ++i) m[i + i * 4] = 1.0;
  const Vec minv = dense_inverse(m, 4);
  for (int n : {4, 5})
    for (double f : {1.0, 1e308}) {
      SCOPED_TRACE(std::to_string(n) + " rows, times " + std::to_string(f));
      Vec a(static_cast<std::size_t>(n * n), 0.0), g(a.size(), 0.0);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          a[i + j * n] = m[i + j * 4] * f;
          g[i + j * n] = minv[i + j * 4] / f;
        }
      write_file("r.dat", matrix_file(a, n) + (n == 5 ? "5 5 0\n" : ""));
      MatrixFile mf;
      mf.name = "r.dat";
      mf.nrec = n == 5 ? 11 : 10;
      const Vec ah = half_of(a, n);
      const InverseProbe p = probe_matrix(ah.data(), n);
      EXPECT_EQ(p.wav.empty(), f == 1.0);
      Vec gh = half_of(g, n);
      InverseVerdict vd = judge_inverse(mf, p, {}, gh.data(), n, 1e-6, 1e-8, true);
      EXPECT_TRUE(vd.pass) << vd.row << ": " << vd.residual << " above " << vd.scale;
      EXPECT_EQ(vd.full_rank, n == 4);
      gh[ihmssf(2, 3, n) - 1] *= 1.0001;
      vd = judge_inverse(mf, p, {}, gh.data(), n, 1e-6, 1e-8, true);
      EXPECT_FALSE(vd.pass);
      EXPECT_TRUE(vd.row == 2 || vd.row == 3) << vd.row;
      EXPECT_TRUE(vd.finite);
    }
}

// The first row that no element names, whatever the order: from marks
// where the order is within twice the elements, else from the rows named,
// sorted (an order of 2147483647 with three elements).
TEST(InverseCheck, FirstEmptyRowCostsTheElementsNotTheOrder) {
  struct Case {
    std::int64_t n;
    std::vector<std::int32_t> row, col;
    std::int64_t want;
  };
  const Case cases[] = {
      {3, {1, 2, 3}, {1, 2, 3}, 0},
      {3, {1, 3}, {1, 3}, 2},
      {3, {3, 3}, {2, 3}, 1},
      {4, {4, 2}, {1, 3}, 0},
      {2147483647, {1, 2, 2147483647}, {1, 2, 1}, 3},
      {2147483647, {2147483647}, {2147483646}, 1},
      {9, {1, 2, 3}, {4, 5, 6}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(inverse_only_detail::first_empty_row(c.n, c.row.data(), c.col.data(), c.row.size()), c.want);
  }
}

// ---- sparse method -----------------------------------------------------------

TEST(SparseInversion, SmallPatterns) {
  struct Spa {
    const char* what;
    const char* text;
    std::vector<Line> want;
  };
  const Spa cases[] = {
      {"diagonal: no off-diagonal pattern", "2 2 4\n1 1 2\n3 3 8\n", {{1, 1, 0.5}, {2, 2, 0.25}, {3, 3, 0.125}}},
      // tridiagonal [[4,2,0],[2,3,1],[0,1,2]]: no fill, so exactly the
      // diagonal and the first sub-diagonal of the inverse
      {"tridiagonal", "1 1 4\n2 1 2\n2 2 3\n2,3,1\n\n3 3 2\n",
       {{1, 1, 5.0 / 12}, {2, 1, -1.0 / 3}, {2, 2, 2.0 / 3}, {3, 2, -1.0 / 3}, {3, 3, 2.0 / 3}}},
      {"an element given as zero is written", "1 1 2\n2 2 4\n1 2 0\n", {{1, 1, 0.5}, {2, 1, 0.0}, {2, 2, 0.25}}},
      {"the later of (i,j) and (j,i) counts", "1 1 2\n1 2 5\n2 2 2\n2 1 1\n",
       {{1, 1, 2.0 / 3}, {2, 1, -1.0 / 3}, {2, 2, 2.0 / 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("s.dat", c.text);
    RunResult r = run_inv("SPA", "s.dat");
    EXPECT_EQ(r.status, 0) << r.screen;
    auto got = read_lines("s.dat.inv");
    ASSERT_EQ(got.size(), c.want.size()) << slurp("s.dat.inv");
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].i, c.want[k].i) << k;
      EXPECT_EQ(got[k].j, c.want[k].j) << k;
      EXPECT_NEAR(got[k].v, c.want[k].v, 1e-14) << k;
    }
    EXPECT_NE(r.screen.find("   No. of non-zero elements = " + std::to_string(c.want.size())), std::string::npos);
    EXPECT_EQ(r.screen.find("Rank of matrix"), std::string::npos);
  }
}

TEST(SparseInversion, NotPositiveDefiniteStops) {
  for (const char* text : {"1 1 1\n2 1 2\n2 2 1\n", "1 1 1\n2 2 -1\n"}) {
    write_file("n.dat", text);
    RunResult r = run_inv("SPA", "n.dat");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.screen.find("***** ERROR in sparse matrix factorisation"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("matrix is not positive definite !!!"), std::string::npos) << r.screen;
    EXPECT_FALSE(std::filesystem::exists("n.dat.inv"));
  }
}

// Runs the real program in the test's directory; returns its exit status.
int run_program(const std::string& args) {
  std::string cmd = std::string("'") + ZELMOR_EXE + "' " + args + " > program.out 2>&1 < /dev/null";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(SparseInversion, TreeWithLinksAgainstTheDenseInverse) {
  // A tree of 60 nodes plus 25 links, made positive definite by its
  // diagonal; element (7, 3) is given as (3, 7) first and again as (7, 3)
  // with the value that counts.
  const int n = 60;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0.2, 1.0);
  Vec m(static_cast<std::size_t>(n * n), 0.0);
  std::ostringstream file;
  file.precision(17);
  std::map<std::pair<int, int>, bool> given;  // (row, column), row >= column
  auto edge = [&](int i, int j, double v) {
    m[(i - 1) + (j - 1) * n] = m[(j - 1) + (i - 1) * n] = v;
    given[{std::max(i, j), std::min(i, j)}] = true;
  };
  for (int i = 2; i <= n; ++i) {
    int parent = (i == 7) ? 3 : 1 + static_cast<int>(gen() % (i - 1));
    double v = -u(gen);
    if (i == 7) file << "3 7 99\n";
    edge(i, parent, v);
    file << i << " " << parent << " " << v << "\n";
  }
  for (int k = 0; k < 25;) {
    int i = 1 + static_cast<int>(gen() % n), j = 1 + static_cast<int>(gen() % n);
    if (i == j || given.count({std::max(i, j), std::min(i, j)})) continue;
    double v = -u(gen);
    edge(i, j, v);
    file << j << "," << i << "," << v << "\n";
    ++k;
  }
  for (int i = 1; i <= n; ++i) {
    double s = 0.5;
    for (int j = 1; j <= n; ++j)
      if (j != i) s += std::abs(m[(i - 1) + (j - 1) * n]);
    m[(i - 1) + (i - 1) * n] = s;
    given[{i, i}] = true;
    file << i << " " << i << " " << s << "\n";
  }
  write_file("t60.dat", file.str());
  Vec ref = dense_inverse(m, n);
  auto inv = [&](long i, long j) { return ref[(i - 1) + (j - 1) * n]; };

  ASSERT_EQ(run_program("--invspa t60.dat"), 0) << slurp("program.out");
  auto got = read_lines("t60.dat.inv");
  std::map<std::pair<long, long>, int> seen;
  long prev_i = 0, prev_j = 0;
  for (const auto& l : got) {
    EXPECT_LE(l.j, l.i);
    EXPECT_TRUE(l.i > prev_i ? prev_j == prev_i : (l.i == prev_i && l.j > prev_j))
        << "order at " << l.i << "," << l.j;
    EXPECT_NEAR(l.v, inv(l.i, l.j), 1e-9) << l.i << "," << l.j;
    ++seen[{l.i, l.j}];
    prev_i = l.i;
    prev_j = l.j;
  }
  EXPECT_EQ(prev_i, n);
  EXPECT_EQ(prev_j, n);
  for (const auto& [ij, _] : given) {
    int times = seen[ij];
    EXPECT_EQ(times, 1) << ij.first << "," << ij.second;
  }

  ASSERT_EQ(run_program("--inv t60.dat"), 0) << slurp("program.out");
  auto full = read_lines("t60.dat.inv");
  ASSERT_EQ(full.size(), 1830u);
  for (const auto& l : full) {
    EXPECT_LE(l.i, l.j);
    EXPECT_NEAR(l.v, inv(l.i, l.j), 1e-9) << l.i << "," << l.j;
  }
}

}  // namespace
}  // namespace zl
