// Assembly of the augmented mixed model matrix on the six-animal model:
// the matrix against a dense reference computed apart, the derivative
// data pass, missing places, two-trait blocks and the relationship files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "gin_held.h"
#include "covariance/combiresid.h"
#include "io/binfile.h"
#include "mmm/buildmmm.h"
#include "mmm/mmmpeds.h"
#include "mmm/setups.h"
#include "mmm_fixture.h"
#include "pedigree/nrmfiles.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/geninverse_record.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"

namespace zl::testing {

namespace {

// Dense W'W/se + blockdiag(0, A^-1/sa, 0), W = [X Z y], in the order
// sex 1, sex 2, animals 1..6, y.
std::vector<std::vector<double>> reference(double se, double sa) {
  const int sex[7] = {0, 1, 2, 1, 2, 1, 2};
  const double y[7] = {0, 10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
  std::vector<std::vector<double>> w(7, std::vector<double>(10, 0.0));
  for (int a = 1; a <= 6; ++a) {
    w[a][sex[a]] = 1.0;
    w[a][2 + a] = 1.0;
    w[a][9] = y[a];
  }
  std::vector<std::vector<double>> c(10, std::vector<double>(10, 0.0));
  for (int i = 1; i <= 9; ++i)
    for (int j = 1; j <= 9; ++j)
      for (int a = 1; a <= 6; ++a) c[i][j] += w[a][i] * w[a][j] / se;
  auto ai = invert(nrm_dense(), 6);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) c[2 + i][2 + j] += ai[i][j] / sa;
  return c;
}

}  // namespace

class BuildMmm : public MmmTest {
 protected:
  // Set-up stages, the full pattern, the work arrays and the inverses of
  // the point (residual 2, animal 1, as the parameter file starts them).
  void ready(bool full = true, const std::set<std::pair<int, int>>& holes = {}) {
    Outcome o = setup();
    ASSERT_FALSE(o.stopped) << o.screen;
    if (full)
      full_pattern();
    else
      pattern_without(holes);
    options.supernode = false;
    Outcome s = capture([] {
      setup4like();
      setup4mmm();
      point_inverses();
    });
    ASSERT_FALSE(s.stopped) << s.screen;
  }
  // Row of the reference matrix: 1, 2 sexes, 3..8 animals, 9 y.
  static int row_of_ref(int ref) {
    if (ref <= 2) return sex_eq(ref);
    if (ref <= 8) return animal_eq(ref - 2);
    return numbers.nsrow;
  }
};

// The whole matrix equals the dense augmented matrix element by element,
// with the values worked by hand at a few places and the file's log
// determinant in detl.
TEST_F(BuildMmm, MatrixEqualsTheDenseAugmentedMatrix) {
  ready();
  bool redo = true;
  Outcome o = capture([&] { build_mmm(redo); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_FALSE(redo);
  auto ref = reference(2.0, 1.0);
  for (int i = 1; i <= 9; ++i)
    for (int j = 1; j <= 9; ++j)
      EXPECT_NEAR(at(row_of_ref(i), row_of_ref(j)), ref[i][j], 1e-12) << i << " " << j;
  // by hand
  EXPECT_NEAR(at(sex_eq(1), sex_eq(1)), 1.5, 1e-12);
  EXPECT_NEAR(at(animal_eq(5), animal_eq(5)), 91.0 / 30, 1e-12);
  EXPECT_NEAR(at(animal_eq(6), animal_eq(6)), 79.0 / 30, 1e-12);
  EXPECT_NEAR(at(animal_eq(5), animal_eq(2)), 8.0 / 15, 1e-12);
  EXPECT_NEAR(at(animal_eq(6), animal_eq(5)), -16.0 / 15, 1e-12);
  EXPECT_NEAR(at(sex_eq(1), animal_eq(3)), 0.5, 1e-12);
  const int n = numbers.nsrow;
  EXPECT_NEAR(at(n, sex_eq(1)), 15.35, 1e-12);
  EXPECT_NEAR(at(n, animal_eq(4)), 6.10, 1e-12);
  EXPECT_NEAR(sparse.dia(n), 365.34, 1e-12);
  double logdet = 0.0;
  invert(nrm_dense(), 6, &logdet);
  EXPECT_NEAR(randomvars.detl(1), logdet, 1e-9);
  EXPECT_NEAR(randomvars.detl(1), -2.431662, 1e-6);
}

// The derivative pass for the residual variance, with the closed-form
// derivative -R^-1 R^-1 = -1/4: minus one half of the data part, and no
// element of the relationship inverse.
TEST_F(BuildMmm, DerivativeDataPassForTheResidualVariance) {
  ready();
  auto& rv = residualvars;
  // -R^-1 dR R^-1 of the one record of every combination, held as the
  // residual variance's unit with coefficient 1
  if (estimates.nrderivs < 1) estimates.nrderivs = 1;
  alloc_combination_derivatives();
  rv.llrdr.alloc("llrdr", 1, combinations.ncombi, 1, estimates.nrderivs, 0);
  rv.llrd2.alloc("llrd2", 1, estimates.nrderivs, 1, combinations.ncombi, 0);
  ASSERT_FALSE(rv.rdunits.empty());
  rv.rdcoef(1, 1) = 1.0;
  for (int c = 1; c <= combinations.ncombi; ++c) {
    rv.rdr(1, 1, c, rv.rdslot(1, c)) = -0.25;
    rv.llrdr(c, 1) = 1;
  }
  bool redo = false;
  Outcome o = capture([&] {
    sparse.xspars.fill(0.0);
    sparse.dia.fill(0.0);
    sparse.xrhs.fill(0.0);
    sparse.xhx.fill(0.0);
    RecordWork w;
    w.alloc(numbers.maxnr, numbers.lim1);
    dvec_combs_muv(false);
    setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    mmm_data_muv(1, redo, w);
    close_recunit(io::kRecRecords);
    close_recunit(io::kRecEquations);
    RecordChain rc = record_chain();
    MmmStore s = mmm_store();
    PlaceMiss miss;
    EXPECT_EQ(xrhs2spar(numbers.lim1, rc, s, miss), MmmStatus::Ok);
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_FALSE(redo);
  EXPECT_NEAR(at(sex_eq(1), sex_eq(1)), -0.75, 1e-12);
  EXPECT_NEAR(at(numbers.nsrow, sex_eq(1)), -7.675, 1e-12);
  EXPECT_NEAR(sparse.dia(numbers.nsrow), -182.67, 1e-12);
  EXPECT_EQ(at(animal_eq(5), animal_eq(2)), 0.0);     // A^-1 only
  EXPECT_EQ(at(animal_eq(6), animal_eq(5)), 0.0);
  EXPECT_NEAR(at(animal_eq(5), animal_eq(5)), -0.25, 1e-12);  // the record alone
}

// A level pair without a place stops the record loop; a right-hand side
// without a place asks for a new ordering as well (it is not dropped).
TEST_F(BuildMmm, MissingPlacesAskForANewOrdering) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    SetUp();
    Outcome o0 = setup();
    ASSERT_FALSE(o0.stopped) << o0.screen;
    std::set<std::pair<int, int>> holes;
    if (which == 0)
      holes = {{sex_eq(1), animal_eq(3)}};
    else
      holes = {{numbers.nsrow, animal_eq(4)}};
    pattern_without(holes);
    options.supernode = false;
    bool redo = false;
    Outcome o = capture([&] {
      setup4like();
      setup4mmm();
      point_inverses();
      build_mmm(redo);
    });
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_TRUE(redo);
    // no random-effect blocks; the record loop stopped before the
    // right-hand-side row
    if (which == 0) {
      EXPECT_EQ(at(numbers.nsrow, sex_eq(2)), 0.0);
    }
    EXPECT_EQ(at(animal_eq(5), animal_eq(2)), 0.0);
    EXPECT_EQ(randomvars.detl(1), 0.0);
    TearDown();
  }
}

// A two-trait "NRM" effect: the block of two animals is their element of
// A^-1 times Sigma^-1; a diagonal Sigma gives the pairs within traits only.
TEST_F(BuildMmm, TwoTraitBlocksOfTheRelationshipInverse) {
  Outcome o = setup();
  ASSERT_FALSE(o.stopped) << o.screen;
  // the same relationship file for an effect of two coefficients per level
  model.krfit(1) = 2;
  numbers.mfit = 2;
  mudmap.rn_start(1) = 0;
  numbers.nsrow = 13;
  orders.ieqnew.alloc("ieqnew", 1, 12, 0);
  for (int e = 1; e <= 12; ++e) orders.ieqnew(e) = e;
  pattern_without({});
  sparse.xspars.alloc("xspars", 1, sparse.maxlnz, 0.0);
  sparse.dia.alloc("dia", 1, 13, 0.0);
  sparse.xrhs.alloc("xrhs", 1, 13, 0.0);
  randomvars.sigs.alloc("sigs", {1, 2, 1, 2, 1, 1}, 0.0);
  struct Case {
    bool diagonal;
    double s11, s12, s22;       // Sigma^-1
    double within1, within2, across;  // expected block of animals 5 and 2
  };
  const double a52 = 8.0 / 15;  // A^-1 element of animals 5 and 2
  // Sigma = [[2,1],[1,2]]: inverse [[2,-1],[-1,2]]/3; Sigma = diag(2,4)
  const Case cases[] = {{false, 2.0 / 3, -1.0 / 3, 2.0 / 3, 16.0 / 45, 16.0 / 45, -8.0 / 45},
                        {true, 0.5, 0.0, 0.25, 4.0 / 15, 2.0 / 15, 0.0}};
  for (const Case& c : cases) {
    model.diagonal(1) = c.diagonal;
    randomvars.sigs(1, 1, 1) = c.s11;
    randomvars.sigs(1, 2, 1) = randomvars.sigs(2, 1, 1) = c.s12;
    randomvars.sigs(2, 2, 1) = c.s22;
    sparse.xspars.fill(0.0);
    sparse.dia.fill(0.0);
    Outcome p = capture([] { mmm_peds_muv(); });
    ASSERT_FALSE(p.stopped) << p.screen;
    const int l5 = animal_level(5), l2 = animal_level(2);
    auto eq = [](int l, int k) { return 2 * (l - 1) + k; };
    EXPECT_NEAR(a52 * c.s11, c.within1, 1e-15);
    EXPECT_NEAR(at(eq(l5, 1), eq(l2, 1)), c.within1, 1e-12);
    EXPECT_NEAR(at(eq(l5, 2), eq(l2, 2)), c.within2, 1e-12);
    EXPECT_NEAR(at(eq(l5, 1), eq(l2, 2)), c.across, 1e-12);
    EXPECT_NEAR(at(eq(l5, 2), eq(l2, 1)), c.across, 1e-12);
  }
}

// A relationship file that is missing or ends before its last element,
// and a general inverse file with a line that cannot be read or that ends
// early, stop the run naming the file (and the line).
TEST_F(BuildMmm, UnreadableBlockFilesStopNamingThem) {
  ready();
  const std::string nrm = nrm_file_name(1);
  std::string whole = testing_files::slurp(nrm);
  {
    // truncated inside the element records (past the closing checksum record)
    testing_files::write_file(nrm, whole.substr(0, whole.size() - 80));
    Outcome o = capture([] { mmm_peds_muv(); });
    EXPECT_TRUE(o.stopped);
    EXPECT_TRUE(o.shows(nrm)) << o.screen;
    EXPECT_TRUE(o.shows("cannot be read at element")) << o.screen;
  }
  {
    std::filesystem::remove(nrm);
    Outcome o = capture([] { mmm_peds_muv(); });
    EXPECT_TRUE(o.stopped);
    EXPECT_TRUE(o.shows(nrm)) << o.screen;
  }
  // the same effect from a general inverse: the elements its check holds,
  // missing or cut short, stop the assembly naming the file
  model.kovrnd(1) = "GIN";
  model.krandom(1) = "animal";
  geninverse.nnginv.alloc("nnginv", 1, 1, 3);
  geninverse.detginv.alloc("detginv", 1, 1, 0.0);
  const std::string text = "-1.5\n1 1 2.0\n\n2 1 -0.5\n2 2 1.0\n";
  for (int damage = 0; damage < 2; ++damage) {
    testing_gin::write_held(1, text);
    if (damage == 0)
      std::filesystem::remove(held_gin_name(1));
    else
      testing_gin::cut_held(1, 40);
    Outcome o = capture([] { mmm_peds_muv(); });
    EXPECT_TRUE(o.stopped);
    EXPECT_TRUE(o.shows("\"ginverse_animal.bin\"")) << o.screen;
  }
  // whole: its first line is ln|G^-1|, detl that of G
  testing_gin::write_held(1, text);
  geninverse.detginv(1) = -1.5;
  sparse.dia.fill(0.0);
  sparse.xspars.fill(0.0);
  Outcome o = capture([] { mmm_peds_muv(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_EQ(randomvars.detl(1), 1.5);
  const int r1 = mudmap.rn_start(1) + 1, r2 = mudmap.rn_start(1) + 2;
  EXPECT_NEAR(at(r2, r1), -0.5 * randomvars.sigs(1, 1, 1), 1e-15);
  EXPECT_NEAR(at(r1, r1), 2.0 * randomvars.sigs(1, 1, 1), 1e-15);
}

// Parameter-expanded EM keeps the data part in pxdia and pxoff, reallocated
// to the lengths of the store when a re-ordering changed them.
TEST_F(BuildMmm, ParameterExpandedCopyFollowsTheStore) {
  ready();
  options.pxem = true;
  options.principal = false;
  sparse.pxdia.alloc("pxdia", 1, 3, 0.0);
  sparse.pxoff.alloc("pxoff", 1, 5, 0.0);
  bool redo = true;
  Outcome o = capture([&] { build_mmm(redo); });
  ASSERT_FALSE(o.stopped) << o.screen;
  ASSERT_EQ(sparse.pxdia.size(), sparse.dia.size());
  ASSERT_EQ(sparse.pxoff.size(), sparse.xspars.size());
  EXPECT_NEAR(sparse.pxdia(animal_eq(5)), 0.5, 1e-12);  // the record only
  EXPECT_NEAR(sparse.dia(animal_eq(5)), 91.0 / 30, 1e-12);
  std::int64_t k = isplok(mmm_store(), animal_eq(5), animal_eq(2));
  EXPECT_EQ(sparse.pxoff(k), 0.0);
  EXPECT_FALSE(sparse.fdia.allocated());  // the derivative sweep's arrays stay apart
  EXPECT_NEAR(sparse.xspars(k), 8.0 / 15, 1e-12);
}

}  // namespace zl::testing
