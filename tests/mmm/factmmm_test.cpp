// The factorisation stage on the record sparse: results, invalid points,
// the stops and the dependency report.
#include "mmm/factmmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../test_files.h"
#include "base/zlmroutines.h"
#include "io/units.h"
#include "sparse/factor_fixture.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/reset.h"
#include "state/runresults.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl::testing {

namespace {

using testing_factor::example5;
using testing_factor::make_factor;
using testing_factor::TestFactor;
using testing_spd::Dense;

class FactoriseMmm : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }

  // The matrix m into the record sparse, over its own elimination pattern.
  static void load(const Dense& m) {
    TestFactor tf = make_factor(m);
    numbers.nsrow = static_cast<std::int32_t>(tf.n);
    sparse.ixvec1 = tf.xlnz;
    sparse.ixvec2 = tf.xnzsub;
    sparse.ixsub = tf.nzsub;
    sparse.xspars = tf.xspars;
    sparse.dia = tf.dia;
    sparse.maxlnz = tf.xspars.size();
    EXPECT_TRUE(held_factor().assembled().ok());
  }

  // Two traits (or one), trait 1 with fixed effects "herd" (levels at
  // equations 1-2) and "sex" (3-5, codes 11 12 17); factor row r holds
  // equation eq(r), full-rank row 10 + r.
  static void model_of(int nq, std::initializer_list<int> eq) {
    numbers.nq = nq;
    numbers.nfix.alloc("nfix", 1, nq, 0);
    numbers.nfix(1) = 2;
    mudmap.fx_start.alloc("fx_start", 1, 2, 1, nq, 0);
    levels.fx_nlev.alloc("fx_nlev", 1, 2, 1, nq, 0);
    levels.fx_codes.alloc("fx_codes", 1, 2, 1, nq);
    mudmap.fx_start(2, 1) = 2;
    levels.fx_nlev(1, 1) = 2;
    levels.fx_nlev(2, 1) = 3;
    levels.fx_codes(1, 1).alloc("c", 1, 2, 0);
    levels.fx_codes(2, 1).alloc("c", 1, 3, 0);
    levels.fx_codes(2, 1)(1) = 11, levels.fx_codes(2, 1)(2) = 12, levels.fx_codes(2, 1)(3) = 17;
    model.fixed(1, 1) = "herd";
    model.fixed(2, 1) = "sex                 ";
    orders.ieqold.alloc("ieqold", 1, static_cast<std::int64_t>(eq.size()), 0);
    orders.ivperm.alloc("ivperm", 1, static_cast<std::int64_t>(eq.size()) + 1, 0);
    int r = 0;
    for (int e : eq) {
      ++r;
      orders.ieqold(r) = e;
      orders.ivperm(r) = 10 + r;
    }
  }

  // Runs the stage; the screen output, and the stop status (-1 none).
  static int run(double& detc, double& ypy, bool& invalid, std::string& out) {
    int status = -1;
    ::testing::internal::CaptureStdout();
    try {
      factorise_mmm(detc, ypy, invalid);
    } catch (const Stop& s) {
      status = s.status;
    }
    io::flush_screen();
    out = ::testing::internal::GetCapturedStdout();
    return status;
  }
};

// C(1,2) = 5: the leading minor of order 2 is negative.
Dense negative_pivot_at_2() {
  Dense m = example5();
  m(1, 0) = m(0, 1) = 5;
  return m;
}

}  // namespace

TEST_F(FactoriseMmm, ResultsOnBothRoutes) {
  for (bool sn : {true, false})
    for (double dp : {0.0, 10.0}) {
      SCOPED_TRACE(::testing::Message() << "supernode " << sn << " denseprop " << dp);
      load(example5());
      options.supernode = sn;
      sparse.denseprop = dp;
      double detc = 0, ypy = 0;
      bool invalid = false;
      std::string out;
      EXPECT_EQ(run(detc, ypy, invalid, out), -1) << out;
      EXPECT_FALSE(invalid);
      EXPECT_NEAR(detc, std::log(637.0), 1e-9);
      EXPECT_NEAR(ypy, 16.3783359498, 1e-9);
      EXPECT_NEAR(sparse.dia(5), 4.0470156844, 1e-9);
      if (sn) {
        EXPECT_EQ(sparse.nnode, 2);
        EXPECT_EQ(sparse.inode(2), 1);
        EXPECT_FALSE(sparse.ttt2.allocated());  // nothing reads node 1's block
      }
    }
  // [4 2; 2 5]: detc = ln 4, ypy = 5 - 4/4
  Dense m(2);
  m(0, 0) = 4, m(1, 0) = m(0, 1) = 2, m(1, 1) = 5;
  load(m);
  double detc = 0, ypy = 0;
  bool invalid = false;
  std::string out;
  run(detc, ypy, invalid, out);
  EXPECT_NEAR(detc, std::log(4.0), 1e-14);
  EXPECT_NEAR(ypy, 4.0, 1e-14);
}

TEST_F(FactoriseMmm, SupernodalRouteStopsOnADenseBlockAtTheStart) {
  load(negative_pivot_at_2());
  ASSERT_TRUE(runresults.firstlogl);
  double detc = 1, ypy = 2;
  bool invalid = false;
  std::string out;
  EXPECT_EQ(run(detc, ypy, invalid, out), 1);
  EXPECT_NE(out.find("Dense fact: Routine DPOTRF returned error code"), std::string::npos) << out;
  EXPECT_NE(out.find("... coefficient matrix must be positive definite"), std::string::npos) << out;
  EXPECT_NE(testing_files::slurp("ZELMOR.log").find("Dense fact: Routine DPOTRF returned error code"),
            std::string::npos);
  // mmmposdef changes nothing on this route
  load(negative_pivot_at_2());
  options.mmmposdef = true;
  EXPECT_EQ(run(detc, ypy, invalid, out), 1);
  EXPECT_NE(out.find("Dense fact: Routine DPOTRF returned error code"), std::string::npos) << out;
  EXPECT_EQ(out.find("This occurred"), std::string::npos) << out;
}

TEST_F(FactoriseMmm, DenseBlockAfterTheFirstEvaluationIsAnInvalidPoint) {
  // A trial point of a search whose matrix a dense block rejects (the
  // supernodal route, or the column route's trailing block) must not end
  // the run; with mmmposdef it still does.
  Dense block(12);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) block(i, j) = i == j ? 4.0 : 1.0;
  block(11, 11) = 0.001;
  struct Case {
    const char* what;
    bool supernode, mmmposdef, details;
    int status;  // -1: no stop, an invalid point
  };
  const Case cases[] = {
      {"supernodal", true, false, false, -1},
      {"supernodal, details", true, false, true, -1},
      {"column route block", false, false, false, -1},
      {"supernodal, mmmposdef", true, true, false, 1},
      {"column route block, mmmposdef", false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    runresults.firstlogl = false;
    options.supernode = c.supernode;
    options.mmmposdef = c.mmmposdef;
    options.details = c.details;
    sparse.denseprop = c.supernode ? 0.0 : 100.0;
    if (c.supernode) load(negative_pivot_at_2());
    else load(block);
    double detc = 1.5, ypy = 2.5;
    bool invalid = false;
    std::string out;
    EXPECT_EQ(run(detc, ypy, invalid, out), c.status) << out;
    EXPECT_EQ(invalid, c.status == -1);
    if (c.status == -1) {
      EXPECT_EQ(detc, 1.5);
      EXPECT_EQ(ypy, 2.5);
      EXPECT_EQ(out.find("DPOTRF"), std::string::npos) << out;
      EXPECT_EQ(out.find("Factorisation of MMM returned invalid flag") != std::string::npos, c.details) << out;
    } else {
      EXPECT_NE(out.find("Dense fact: Routine DPOTRF returned error code"), std::string::npos) << out;
    }
  }
}

TEST_F(FactoriseMmm, ColumnRouteRejectedPivotIsAnInvalidPoint) {
  options.supernode = false;
  for (bool details : {false, true}) {
    load(negative_pivot_at_2());
    options.details = details;
    double detc = 1.5, ypy = 2.5;
    bool invalid = false;
    std::string out;
    EXPECT_EQ(run(detc, ypy, invalid, out), -1);
    EXPECT_TRUE(invalid);
    EXPECT_EQ(detc, 1.5);
    EXPECT_EQ(ypy, 2.5);
    EXPECT_EQ(out.find("Factorisation of MMM returned invalid flag") != std::string::npos, details) << out;
  }
  // invalid is never cleared by the stage
  load(example5());
  options.details = false;
  double detc = 0, ypy = 0;
  bool invalid = true;
  std::string out;
  run(detc, ypy, invalid, out);
  EXPECT_TRUE(invalid);
  EXPECT_NEAR(detc, std::log(637.0), 1e-9);
}

TEST_F(FactoriseMmm, ColumnRouteDenseBlockFailureStopsAtTheStart) {
  // a full matrix of 12 rows with y'Py = 0.001 - r'C^-1 r < 0: with
  // denseprop 100 all 12 rows form the block, and dpotrf rejects it
  Dense m(12);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) m(i, j) = i == j ? 4.0 : 1.0;
  m(11, 11) = 0.001;
  options.supernode = false;
  sparse.denseprop = 100.0;
  load(m);
  double detc = 1, ypy = 2;
  bool invalid = false;
  std::string out;
  EXPECT_EQ(run(detc, ypy, invalid, out), 1);
  EXPECT_NE(out.find("Dense fact: Routine DPOTRF returned error code 12\n"), std::string::npos) << out;
  EXPECT_NE(out.find("... coefficient matrix must be positive definite"), std::string::npos) << out;
  EXPECT_FALSE(invalid);
  // a block limited under 10 rows is not used: the last pivot is rejected
  load(m);
  sparse.maxdense = 9;
  EXPECT_EQ(run(detc, ypy, invalid, out), -1) << out;
  EXPECT_TRUE(invalid);
  EXPECT_EQ(detc, 1);
}

struct WarnfixCase {
  const char* what;
  int nq;
  bool firstlogl;
  int row_eq;  // equation at factor row 2
  std::vector<std::string> want, absent;
};

TEST_F(FactoriseMmm, PositiveDefiniteRequiredReportsTheDependency) {
  const std::string l1 = "***** ERROR in sparse matrix factorisation";
  const std::string l2 = "mixed model matrix is not positive definite!!!";
  const WarnfixCase cases[] = {
      {"level 2 of the second effect, one trait", 1, true, 4,
       {l1, l2, "This occurred in first likelihood evaluation attempted.",
        "This indicates that - most likely - this is due to an",
        "unidentified dependency among fixed effects levels fitted.",
        "Error ocuured at row no.              = 2\n", "Corresponding \"original\" equation no. = 12\n",
        "This belongs to fixed effect \"sex\"\n", "No. of levels fitted for this effect  = 3\n",
        "Problem occurs for level no.          = 2 12\n", "Check \"fixed\" part of the model carefully !"},
       {}},
      {"two traits name the trait", 2, true, 3,
       {"This belongs to fixed effect \"sex\" and trait no. 1\n", "Problem occurs for level no.          = 1 11\n"},
       {}},
      {"first effect", 1, true, 2,
       {"This belongs to fixed effect \"herd\"\n", "No. of levels fitted for this effect  = 2\n"},
       {}},
      {"a row outside the fixed effects leaves lines 8 to 11 blank", 1, true, 6,
       {"Error ocuured at row no.              = 2\n"},
       {"This belongs", "No. of levels", "Problem occurs", "Check \"fixed\""}},
      {"after the first evaluation only lines 1 and 2", 1, false, 4, {l1, l2}, {"This occurred", "Error ocuured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    load(negative_pivot_at_2());
    model_of(c.nq, {1, c.row_eq, 3, 5});
    options.supernode = false;
    options.mmmposdef = true;
    runresults.firstlogl = c.firstlogl;
    double detc = 1.5, ypy = 2.5;
    bool invalid = false;
    std::string out;
    EXPECT_EQ(run(detc, ypy, invalid, out), 1);
    EXPECT_FALSE(invalid);
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
    std::string log = testing_files::slurp("ZELMOR.log");
    EXPECT_NE(log.find("Programmed (error) stop"), std::string::npos);
    EXPECT_NE(log.find(l1), std::string::npos);
  }
}

TEST_F(FactoriseMmm, ReportOnTheRightHandSideRow) {
  // y'Py < 0 with no block: the pivot of the last row, which is no equation
  Dense m = example5();
  m(4, 4) = 3;
  load(m);
  model_of(1, {1, 2, 3, 4});
  orders.ivperm(5) = 15;
  options.supernode = false;
  options.mmmposdef = true;
  double detc = 0, ypy = 0;
  bool invalid = false;
  std::string out;
  EXPECT_EQ(run(detc, ypy, invalid, out), 1);
  EXPECT_NE(out.find("Error ocuured at row no.              = 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Corresponding \"original\" equation no. = 15\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("This belongs"), std::string::npos) << out;
}

}  // namespace zl::testing

namespace zl::testing {

namespace {

class MmmPartition : public FactoriseMmm {
 protected:
  static std::string partition(bool report) {
    ::testing::internal::CaptureStdout();
    mmm_partition(report);
    io::flush_screen();
    return ::testing::internal::GetCapturedStdout();
  }
};

// A full matrix of n rows (every column holds every later row).
Dense full(int n) {
  Dense m(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m(i, j) = i == j ? 2.0 * n : 1.0;
  return m;
}

// Diagonal rows 1..n-1 with a full last row: column j holds row n only.
Dense arrow(int n) {
  Dense m(n);
  for (int i = 0; i < n - 1; ++i) {
    m(i, i) = 2 + i;
    m(n - 1, i) = m(i, n - 1) = 0.5 * (i + 1);
  }
  m(n - 1, n - 1) = 30;
  return m;
}

}  // namespace

TEST_F(MmmPartition, SupernodalRouteLinesAndNodeOneBlock) {
  load(example5());
  std::string out = partition(true);
  EXPECT_EQ(out, " no. of rows = 5  no. of nodes = 2\n");
  EXPECT_EQ(sparse.nnode, 2);
  EXPECT_EQ(sparse.inode(1), 5);
  EXPECT_EQ(sparse.inode(2), 1);
  EXPECT_EQ(sparse.inode(3), 0);
  EXPECT_EQ(sparse.mmdense, 0);
  options.verbose = true;
  sparse.denseprop = 0.5;
  out = partition(true);
  EXPECT_EQ(out, " 1 1\n 4 1\n no. of rows = 5  no. of nodes = 2\n");
  EXPECT_EQ(sparse.mmdense, 4);  // the rows of node 1, whatever their number
  EXPECT_EQ(partition(false), "");
  // one row: one node
  Dense one(1);
  one(0, 0) = 2;
  load(one);
  partition(false);
  EXPECT_EQ(sparse.nnode, 1);
  EXPECT_EQ(sparse.inode(1), 1);
  EXPECT_EQ(sparse.inode(2), 0);
}

TEST_F(MmmPartition, ColumnRouteBlockAndMessage) {
  options.supernode = false;
  struct Case {
    const char* what;
    Dense m;
    double denseprop;
    const char* mm_line;  // nullptr: no "mm =" line
    int mmdense;
  };
  const Case cases[] = {
      {"no threshold: no block, the message all the same", full(12), 0.0, nullptr, 0},
      {"every column above the threshold", full(12), 90.0, " mm = 12 ", 12},
      {"a dense tail of 9 rows is shown but not used", full(9), 90.0, " mm = 9 ", 0},
      // columns 11 (1 of 1 rows) and 10 (1 of 2, not under 50 %) reach the
      // threshold, column 9 (1 of 3) does not
      {"the arrow: the scan stops at the first column under the threshold", arrow(12), 50.0, " mm = 3 50 % full", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.m);
    sparse.denseprop = c.denseprop;
    sparse.mmdense = 77;
    std::string out = partition(true);
    EXPECT_EQ(sparse.mmdense, c.mmdense);
    if (c.mm_line) {
      EXPECT_EQ(out.rfind(c.mm_line, 0), 0u) << out;
      EXPECT_NE(out.find("% full\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("mm ="), std::string::npos) << out;
    }
    EXPECT_NE(out.find("don't use supernodes\n"), std::string::npos) << out;
    EXPECT_NE(testing_files::slurp("ZELMOR.log").find("don't use supernodes"), std::string::npos);
  }
}

TEST_F(MmmPartition, ReorderedPatternGetsItsOwnPartitionAndBlock) {
  // rows n-1 (an equation) and n (the right-hand side) coupled to every
  // row, the others diagonal: in this order node 1 is rows n-2..n and the
  // rest are single columns (the column route's tail of 3 rows is no
  // block); re-ordered with that equation first, the factor is full: one
  // node, and a block of all n rows
  const int n = 12;
  Dense a(n);
  for (int i = 0; i < n; ++i) a(i, i) = 20.0 + i;
  for (int i = 0; i < n - 2; ++i) {
    a(n - 2, i) = a(i, n - 2) = 1.0;
    a(n - 1, i) = a(i, n - 1) = 0.5 * (i + 1);
  }
  a(n - 1, n - 2) = a(n - 2, n - 1) = 2.0;
  a(n - 1, n - 1) = 40.0;
  std::vector<std::int64_t> perm(n);
  for (int i = 0; i < n; ++i) perm[i] = i;
  std::swap(perm[0], perm[n - 2]);
  Dense b = testing_spd::permuted(a, perm);
  for (bool sn : {true, false}) {
    SCOPED_TRACE(sn ? "supernodal" : "column");
    reset_state();
    options.supernode = sn;
    sparse.denseprop = 90.0;
    load(a);
    EXPECT_EQ(partition(false), "");
    if (sn) {
      EXPECT_EQ(sparse.nnode, n - 2);
      EXPECT_EQ(sparse.inode(2), n - 3);
    } else {
      EXPECT_EQ(sparse.mmdense, 0);
    }
    double detc = 0, ypy = 0;
    bool invalid = false;
    std::string out;
    run(detc, ypy, invalid, out);
    const double ypy_a = ypy, detc_a = detc;

    // the re-ordered pattern: the partition follows it, and a block held
    // for the old pattern goes
    load(b);
    sparse.ttt2.alloc("TTT2", n - 2, n, n - 2, n, 0.0);
    EXPECT_EQ(partition(false), "");
    EXPECT_FALSE(sparse.ttt2.allocated());
    if (sn) {
      EXPECT_EQ(sparse.nnode, 1);
      EXPECT_EQ(sparse.inode(2), 0);
      EXPECT_EQ(sparse.mmdense, n);
    } else {
      EXPECT_EQ(sparse.mmdense, n);
    }
    run(detc, ypy, invalid, out);
    EXPECT_FALSE(invalid);
    EXPECT_NEAR(detc, detc_a, 1e-12);
    EXPECT_NEAR(ypy, ypy_a, 1e-12);
    if (!sn) {
      // the block of the new pattern is the one held now
      ASSERT_TRUE(sparse.ttt2.allocated());
      EXPECT_EQ(sparse.ttt2.lo1(), 1);
    }
  }
}

// ---- the one inversion of the held factor ------------------------------------------

// Runs invert_mmm with a policy; the stop status (-1 none) and the screen.
int run_invert(const InvertPolicy& policy, bool& done, std::string& out) {
  int status = -1;
  ::testing::internal::CaptureStdout();
  try {
    done = invert_mmm(policy);
  } catch (const Stop& s) {
    status = s.status;
  }
  io::flush_screen();
  out = ::testing::internal::GetCapturedStdout();
  return status;
}

// Both routes: the solutions and the prediction error variances equal the
// dense inverse's, and the factor is no longer held.
TEST_F(FactoriseMmm, InvertFillsTheStandardErrors) {
  const Dense z = testing_spd::dense_inverse(testing_spd::leading(example5(), 4));
  for (bool sn : {false, true}) {
    reset_state();
    load(example5());
    options.supernode = sn;
    double detc = 0, ypy = 0;
    bool invalid = false;
    std::string out;
    ASSERT_EQ(run(detc, ypy, invalid, out), -1) << out;
    EXPECT_EQ(held_factor().state(), FactorState::Factorised);
    solutions.solserrors = true;
    solutions.solns.alloc("solns", 0, 5, 0.0);
    bool done = false;
    EXPECT_EQ(run_invert({.on_failure = OnInvertFailure::NoErrors, .timed = false}, done, out), -1) << out;
    EXPECT_TRUE(done);
    EXPECT_TRUE(solutions.solserrors);
    ASSERT_EQ(solutions.solerrs.size(), 5);
    for (int i = 1; i <= 4; ++i) EXPECT_NEAR(solutions.solerrs(i), z(i - 1, i - 1), 1e-12) << sn << i;
    EXPECT_NEAR(solutions.solns(4), 0.5164835165, 1e-9);
    EXPECT_EQ(held_factor().state(), FactorState::Inverted);
  }
}

// A diagonal block the supernodal inverse cannot invert: the caller's
// policy decides between the stop and a run without standard errors.
TEST_F(FactoriseMmm, InvertFailureFollowsThePolicy) {
  for (OnInvertFailure policy : {OnInvertFailure::Stop, OnInvertFailure::NoErrors}) {
    reset_state();
    load(example5());
    options.supernode = true;
    double detc = 0, ypy = 0;
    bool invalid = false;
    std::string out;
    ASSERT_EQ(run(detc, ypy, invalid, out), -1) << out;
    sparse.dia(3) = 0.0;
    solutions.solserrors = true;
    solutions.solns.alloc("solns", 0, 5, 0.0);
    bool done = true;
    const int status = run_invert({.on_failure = policy, .timed = true}, done, out);
    EXPECT_NE(out.find("Takaha: Routine DPOTRI returned error code"), std::string::npos) << out;
    EXPECT_EQ(held_factor().state(), FactorState::Spent);
    if (policy == OnInvertFailure::Stop) {
      EXPECT_EQ(status, 1);
      EXPECT_NE(out.find("... coefficient matrix must be positive definite"), std::string::npos) << out;
    } else {
      EXPECT_EQ(status, -1);
      EXPECT_FALSE(done);
      EXPECT_FALSE(solutions.solserrors);
      EXPECT_NE(out.find("... no standard errors of the solutions"), std::string::npos) << out;
    }
  }
}

}  // namespace zl::testing
