// The element-wise store of the iterative solvers: the place of a pass
// (structure, layout, values, capacity), the pair blocks of "--sweet", the
// two passes over the six-animal model against its equations built in the
// test, and a relationship inverse that cannot be read.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/mmm_fixture.h"
#include "recode/recfiles.h"
#include "solvers/llmme.h"
#include "solvers/solvit.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/px_lnklst.h"
#include "state/sparse.h"

namespace zl::testing {

// The structure pass records each element once whatever the order and the
// repeats; the layout holds exactly those, rows ascending; the value pass
// adds at their places and writes nothing for an element without one.
TEST(SolvitStore, PassRecordsLaysOutAndFills) {
  LlPass st(100);
  const int pairs[][2] = {{3, 1}, {1, 3}, {5, 2}, {4, 1}, {5, 4}, {3, 1}, {2, 5}, {4, 3}};
  for (const auto& p : pairs) EXPECT_TRUE(st.put(p[0], p[1], 1.0));
  EXPECT_TRUE(st.put(2, 2, 9.0));  // a diagonal takes no place
  EXPECT_FALSE(st.full());
  EXPECT_EQ(st.count(), 5);
  PxLnkLst s;
  st.layout(s, 5);
  EXPECT_EQ(s.nrczhz, 5);
  const std::vector<std::int64_t> first = {1, 1, 1, 2, 4, 6};
  for (int r = 1; r <= 6; ++r) EXPECT_EQ(s.jfirst(r), first[static_cast<std::size_t>(r - 1)]) << r;
  const std::vector<std::int32_t> cols = {1, 1, 3, 2, 4};
  for (int p = 1; p <= 5; ++p) EXPECT_EQ(s.jvcol(p), cols[static_cast<std::size_t>(p - 1)]) << p;

  s.zhz.alloc("zhz", 1, 5, 0.0);
  s.zdia.alloc("zdia", 1, 5, 0.0);
  LlPass v(s, 5);
  EXPECT_TRUE(v.put(1, 4, 2.5));
  EXPECT_TRUE(v.put(4, 1, 0.5));
  EXPECT_TRUE(v.put(2, 2, 7.0));
  EXPECT_FALSE(v.put(5, 1, 3.0));  // never recorded
  EXPECT_EQ(v.missed(), 1);
  EXPECT_EQ(v.miss_row(), 5);
  EXPECT_EQ(v.miss_col(), 1);
  EXPECT_EQ(s.zhz(2), 3.0);
  EXPECT_EQ(s.zdia(2), 7.0);
  double sum = 0;
  for (int p = 1; p <= 5; ++p) sum += s.zhz(p);
  EXPECT_EQ(sum, 3.0);

  LlPass small(3);
  for (const auto& p : pairs) small.put(p[0], p[1], 1.0);
  EXPECT_TRUE(small.full());
}

// A pair of "--sweet" shares nf equations per level: a diagonal element of
// the structure goes to every diagonal of the level, an off-diagonal one
// couples equation i of one level with equation i of the other.
TEST(SolvitStore, PairBlocksCoupleLikeEquations) {
  Arr1<std::int32_t> ieqnew("ieqnew", 1, 12, 0);
  for (int e = 1; e <= 12; ++e) ieqnew(e) = e;
  ieqnew(9) = 0;  // an equation not in the system receives nothing
  LlPass st(100);
  ASSERT_TRUE(lladd_block_fa(st, ieqnew, 2, 3, 2, 3, -0.5));
  PxLnkLst s;
  st.layout(s, 12);
  // level 2: equations 6, 7, 8; level 3: 9, 10, 11
  EXPECT_EQ(s.nrczhz, 2);
  EXPECT_EQ(s.jfirst(11) - s.jfirst(10), 1);
  EXPECT_EQ(s.jvcol(s.jfirst(10)), 7);
  EXPECT_EQ(s.jvcol(s.jfirst(11)), 8);
  s.zhz.alloc("zhz", 1, 2, 0.0);
  s.zdia.alloc("zdia", 1, 12, 0.0);
  LlPass v(s, 12);
  ASSERT_TRUE(lladd_block_fa(v, ieqnew, 2, 3, 2, 2, 1.25));
  for (int e = 6; e <= 8; ++e) EXPECT_EQ(s.zdia(e), 1.25);
  EXPECT_EQ(s.zdia(5), 0.0);
  EXPECT_EQ(s.zdia(9), 0.0);
}

class SolvitPasses : public MmmTest {
 protected:
  // Both passes of build_llmme over the model set up by the fixture.
  static void passes() {
    const std::int64_t n = mmequations.neqns;
    RecordWork w;
    w.alloc(numbers.maxnr, numbers.lim1);
    sparse.xrhs.alloc("xrhs", 1, n, 0.0);
    sparse.xhx.alloc("xhx", 1, 1, 1, 1, 0.0);
    auto& px = px_lnklst;
    px.mzhz = 1000;
    setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil2);
    LlPass st(px.mzhz);
    build_llmme(st, w, true);
    st.layout(px, n);
    px.zhz.alloc("zhz", 1, std::max<std::int64_t>(px.nrczhz, 1), 0.0);
    px.zdia.alloc("zdia", 1, n, 0.0);
    sparse.xrhs.fill(0.0);
    setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil2);
    LlPass v(px, n);
    build_llmme(v, w, true);
    close_recunit(io::kRecRecords);
    close_recunit(io::kRecEquations);
    deall_recdata();
  }
};

// The store holds exactly the elements of X'X/2 + A^-1 (sigma2e 2,
// sigma2a 1) off the diagonal that are not zero, with their values; the
// diagonals and the right-hand sides X'y/2 are those of the equations.
TEST_F(SolvitPasses, StoreHoldsTheMixedModelEquations) {
  ASSERT_FALSE(setup().stopped);
  Outcome o = capture([] {
    options.solvitonly = true;
    setup_solvit();
    passes();
  });
  ASSERT_FALSE(o.stopped) << o.screen;

  // the equations, built here
  const int sex[7] = {0, 1, 2, 1, 2, 1, 2};
  const double y[7] = {0, 10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
  const int n = mmequations.neqns;
  ASSERT_EQ(n, 8);
  std::vector<std::vector<double>> c(n + 1, std::vector<double>(n + 1, 0.0));
  std::vector<double> r(n + 1, 0.0);
  for (int a = 1; a <= 6; ++a) {
    const int eq[2] = {sex_eq(sex[a]), animal_eq(a)};
    for (int i : eq) {
      r[i] += y[a] / 2.0;
      for (int j : eq) c[i][j] += 0.5;
    }
  }
  const auto ainv = invert(nrm_dense(), 6);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) c[animal_eq(i)][animal_eq(j)] += ainv[i][j];

  const auto& px = px_lnklst;
  int stored = 0;
  for (int row = 1; row <= n; ++row) {
    EXPECT_NEAR(px.zdia(row), c[row][row], 1e-12) << row;
    EXPECT_NEAR(sparse.xrhs(row), r[row], 1e-12) << row;
    for (std::int64_t p = px.jfirst(row); p < px.jfirst(row + 1); ++p) {
      EXPECT_NEAR(px.zhz(p), c[row][px.jvcol(p)], 1e-12) << row << " " << px.jvcol(p);
      ++stored;
    }
  }
  int nonzero = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j < i; ++j) nonzero += std::fabs(c[i][j]) > 1e-12;
  EXPECT_EQ(stored, nonzero);
  EXPECT_TRUE(std::filesystem::exists(zhz700_file(io::kMmeDumpData)));
  EXPECT_TRUE(std::filesystem::exists(zhz700_file(io::kMmeDumpFull)));
}

// A relationship inverse that cannot be opened stops the pass naming it.
TEST_F(SolvitPasses, MissingRelationshipInverseNamed) {
  ASSERT_FALSE(setup().stopped);
  Outcome o = capture([] {
    options.solvitonly = true;
    setup_solvit();
    std::filesystem::remove("nrminvers1.bin");
    LlPass st(1000);
    llmmm_peds_muv(st);
  });
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.shows("nrminvers1.bin")) << o.screen;
}

}  // namespace zl::testing

namespace zl::testing {

// The dump lines render row, column and value as I6, I6, F16.6 do: ties
// of the sixth decimal away from zero, no sign on a negative zero, the
// sign of a small negative, asterisks for a value too wide.
TEST(SolvitStore, DumpLinesAsFixedFormat) {
  const std::vector<double> vals = {0.0078125, -0.0078125, -0.0, -1e-9, 0.5, 1e10, -123456.1234565, 2.0 / 3.0,
                                    123456789.25, std::nan("")};
  PxLnkLst s;
  const std::int64_t n = static_cast<std::int64_t>(vals.size()) + 1;
  s.jfirst.alloc("jfirst", 1, n + 1, 1);
  s.zdia.alloc("zdia", 1, n, 0.0);
  for (std::size_t k = 0; k < vals.size(); ++k) s.zdia(static_cast<std::int64_t>(k) + 1) = vals[k];
  s.jvcol.alloc("jvcol", 1, 1, 0);
  s.zhz.alloc("zhz", 1, 1, 0.0);
  write_zhz700(io::kMmeDumpData, s, n);
  std::ifstream in(zhz700_file(io::kMmeDumpData));
  std::string line;
  for (std::int64_t r = 1; r <= n; ++r) {
    ASSERT_TRUE(std::getline(in, line));
    const double v = r <= static_cast<std::int64_t>(vals.size()) ? vals[static_cast<std::size_t>(r - 1)] : 0.0;
    EXPECT_EQ(line, fmt::I(r, 6) + fmt::I(r, 6) + fmt::F(v, 16, 6)) << r;
  }
}

}  // namespace zl::testing
