// Kernels of the SNP regression run on small systems built in the test:
// the forward solve with the leading rows of a sparse factor, and the
// absorption of the SNP rows, whose estimates must be the SNP part of the
// full solution C^-1 r and whose squared standard errors the diagonal of
// the SNP block of C^-1 (the generalised least-squares fit).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../sparse/factor_fixture.h"
#include "solvers/snappy.h"
#include "sparse/backsolve.h"
#include "test_matrices.h"

namespace zl::testing {

namespace {

using testing_factor::TestFactor;
using testing_spd::Dense;

// The factor of the sparse matrix a in its own pattern (with fill).
TestFactor factor_of(const Dense& a) {
  TestFactor f;
  testing_factor::set_pattern(f, a);
  testing_factor::load_values(f, testing_spd::dense_cholesky(a));
  return f;
}

}  // namespace

TEST(SnapKernels, ForwardSolveWithTheLeadingRowsLeavesTheOthersAlone) {
  const Dense a = testing_spd::random_sparse_spd(12, 0.3, 0.3, 5);
  const Dense l = testing_spd::dense_cholesky(a);
  const std::int64_t n1 = 9;
  const ForwardSpan lead{n1, 1e-8};
  const std::vector<double> b0{1.0, 0.0, -2.0, 0.0, 0.0, 3.0, 0.5, 0.0, -1.0, 7.0, 8.0, 9.0};
  std::vector<double> want(b0);
  for (std::int64_t i = 0; i < n1; ++i) {
    double s = want[static_cast<std::size_t>(i)];
    for (std::int64_t k = 0; k < i; ++k) s -= l(i, k) * want[static_cast<std::size_t>(k)];
    want[static_cast<std::size_t>(i)] = s / l(i, i);
  }
  for (SolveRoute route : {SolveRoute::Columns, SolveRoute::Supernodes}) {
    TestFactor tf = factor_of(a);
    std::vector<double> b(b0);
    EXPECT_TRUE(mmm_forward(tf.view(), b.data(), route, lead).ok());
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], want[i], 1e-12) << i << " route " << int(route);
  }

  // a diagonal below the operational zero where the right-hand side is not 0
  TestFactor tf = factor_of(a);
  tf.dia(4) = 1e-12;
  std::vector<double> c(12, 0.0);
  EXPECT_TRUE(mmm_forward(tf.view(), c.data(), SolveRoute::Columns, lead).ok());  // zeros skip it
  c[3] = 1.0;
  const FactResult st = mmm_forward(tf.view(), c.data(), SolveRoute::Columns, lead);
  EXPECT_EQ(st.status, FactStatus::Pivot);
  EXPECT_EQ(st.code, 4);
}

TEST(SnapKernels, AbsorptionGivesTheGeneralisedLeastSquaresFit) {
  for (int nn : {1, 3}) {
    const std::int64_t n = 10, n1 = n - nn;
    const Dense c = testing_spd::random_sparse_spd(n, 0.4, 0.4, 17 + nn);
    std::vector<double> r{0.5, -1.0, 2.0, 0.0, 1.5, -0.5, 0.25, 1.0, -2.0, 3.0};
    // the full solution and inverse
    const Dense ci = testing_spd::dense_inverse(c);
    std::vector<double> sol(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) sol[static_cast<std::size_t>(i)] += ci(i, j) * r[static_cast<std::size_t>(j)];

    // the run's way: forward solves with the leading rows of the factor
    TestFactor tf = factor_of(c);
    const Factor f = tf.view();
    const ForwardSpan lead{n1, 1e-8};
    std::vector<double> y1(r.begin(), r.begin() + n1), t1(static_cast<std::size_t>(n1 * nn)),
        x22(static_cast<std::size_t>(nn * nn)), r2(r.begin() + n1, r.end());
    ASSERT_TRUE(mmm_forward(f, y1.data(), SolveRoute::Columns, lead).ok());
    for (int k = 0; k < nn; ++k) {
      for (std::int64_t i = 0; i < n1; ++i) t1[static_cast<std::size_t>(i + k * n1)] = c(i, n1 + k);
      ASSERT_TRUE(mmm_forward(f, t1.data() + k * n1, SolveRoute::Columns, lead).ok());
      for (int a = 0; a < nn; ++a) x22[static_cast<std::size_t>(a + k * nn)] = a >= k ? c(n1 + a, n1 + k) : 0.0;
    }
    const SnpFit fit = snp_absorb(n1, nn, y1.data(), t1.data(), x22.data(), r2.data(), 1e-8);
    EXPECT_FALSE(fit.singular);
    for (int k = 0; k < nn; ++k) {
      const double se = std::sqrt(ci(n1 + k, n1 + k));
      EXPECT_NEAR(fit.u[static_cast<std::size_t>(k)], sol[static_cast<std::size_t>(n1 + k)], 1e-10) << nn << k;
      EXPECT_NEAR(fit.se[static_cast<std::size_t>(k)], se, 1e-10) << nn << k;
      EXPECT_NEAR(fit.t[static_cast<std::size_t>(k)], sol[static_cast<std::size_t>(n1 + k)] / se, 1e-9) << nn << k;
    }
  }
}

TEST(SnapKernels, AbsorptionOfAnEmptyOrNegativeComplementGivesZeros) {
  // one base row: S = x22 - t^2 with t = 2, for x22 = 4 (0), 4 - 1e-12
  // (rounding below zero) and 3.9 (negative)
  const double y1 = 1.0, t1 = 2.0, r2 = 1.0;
  for (double x22 : {4.0, 4.0 - 1e-12, 3.9}) {
    const SnpFit fit = snp_absorb(1, 1, &y1, &t1, &x22, &r2, 1e-8);
    EXPECT_TRUE(fit.singular) << x22;
    EXPECT_EQ(fit.u[0], 0.0);
    EXPECT_EQ(fit.se[0], 0.0);
    EXPECT_EQ(fit.t[0], 0.0);
  }
  // several equations, one of them without information: estimate 0
  const std::vector<double> t2{0.0, 0.0}, x2{2.0, 0.0, 0.0, 0.0}, rr{1.0, 5.0};
  const SnpFit fit = snp_absorb(1, 2, &y1, t2.data(), x2.data(), rr.data(), 1e-8);
  EXPECT_NEAR(fit.u[0], 0.5, 1e-12);
  EXPECT_NEAR(fit.se[0], std::sqrt(0.5), 1e-12);
  EXPECT_EQ(fit.u[1], 0.0);
  EXPECT_EQ(fit.se[1], 0.0);
  EXPECT_EQ(fit.t[1], 0.0);
}

TEST(SnapKernels, CountLinesReadOneDigitPerSubject) {
  std::vector<std::int32_t> c(5, 9);
  EXPECT_EQ(snp_counts("20102", 5, c.data()).fault, CountLine::Fault::None);
  EXPECT_EQ(c, (std::vector<std::int32_t>{2, 0, 1, 0, 2}));
  // blanks, tabs and a carriage return after the last count are no part of it
  EXPECT_EQ(snp_counts("01210 \t\r", 5, c.data()).fault, CountLine::Fault::None);
  EXPECT_EQ(c, (std::vector<std::int32_t>{0, 1, 2, 1, 0}));
}

// Every other line is refused, saying what it holds: before, a short line
// read 0 for the subjects it lacks, a blank between digits read as a count
// of 0, a 9 as a count, and digits past the subjects were passed over.
TEST(SnapKernels, CountLinesOtherThanOneDigitPerSubjectAreRefused) {
  const struct {
    const char* line;
    CountLine::Fault fault;
    const char* text;
  } cases[] = {
      {"2010", CountLine::Fault::Short, "4 digits where 5 subjects need one each"},
      {"201021", CountLine::Fault::Long, "6 digits where 5 subjects need one each"},
      {"2 0 1 0 2", CountLine::Fault::NoDigit,
       "a blank at column 2: the counts stand in consecutive columns, without blanks"},
      {"20\t102", CountLine::Fault::NoDigit,
       "a tab at column 3: the counts stand in consecutive columns, without blanks"},
      {"20192", CountLine::Fault::NotACount, "9 at column 4 is not a count of 0, 1 or 2"},
      {"snp12", CountLine::Fault::NoDigit, "\"s\" at column 1 is not a count of 0, 1 or 2"},
      {"201-2", CountLine::Fault::NoDigit, "\"-\" at column 4 is not a count of 0, 1 or 2"},
      {"20\xC2\xA0" "02", CountLine::Fault::NoDigit,
       "a non-ASCII character (bytes C2 A0) at column 3, not a count of 0, 1 or 2"},
      {"  \r", CountLine::Fault::Blank, "a blank line where 5 subjects need a digit each"},
  };
  std::vector<std::int32_t> c(5, 0);
  for (const auto& k : cases) {
    const CountLine got = snp_counts(k.line, 5, c.data());
    EXPECT_EQ(got.fault, k.fault) << k.line;
    EXPECT_EQ(count_fault(got, k.line, 5), k.text) << k.line;
  }
  EXPECT_EQ(count_fault(snp_counts("", 1, c.data()), "", 1), "a blank line where 1 subject needs a digit");
  EXPECT_EQ(count_fault(snp_counts("11", 1, c.data()), "11", 1), "2 digits where 1 subject needs one");
}

}  // namespace zl::testing
