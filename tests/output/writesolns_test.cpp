// The solution files: "FixSolutions.out" and "RnSoln_animal.dat" of the
// six-animal model solved in the test, and the counts, interactions, extra
// effects, curves and code checks of a small model with planted solutions.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "io/fmt.h"
#include "mmm/mmm_fixture.h"
#include "mmm/setups.h"
#include "output/solnfiles.h"
#include "recode/legendre.h"
#include "output/writesolns.h"
#include "mmm/factmmm.h"
#include "solvers/blup.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/solutions.h"
#include "state/splines_record.h"
#include "test_files.h"

namespace zl::testing {

namespace {

std::vector<std::string> file_lines(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(testing_files::slurp(name));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& l) {
  for (const auto& x : lines)
    if (x == l) return true;
  return false;
}

std::string sp(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Whitespace-separated numbers of a line.
std::vector<double> numbers_of(const std::string& l) {
  std::vector<double> v;
  std::istringstream in(l);
  for (double x; in >> x;) v.push_back(x);
  return v;
}

}  // namespace

class SolnFiles : public MmmTest {
 protected:
  // The six-animal model solved once at the point of the parameter file.
  void solve_six() {
    Outcome o = setup();
    ASSERT_FALSE(o.stopped) << o.screen;
    full_pattern();
    options.supernode = false;
    options.bluponly = true;
    Outcome s = capture([] {
      setup4like();
      setup4mmm();
      point_inverses();
      build_mmm_complete();
      double detc = 0.0, ypy = 0.0;
      bool invalid = false;
      factorise_mmm(detc, ypy, invalid);
      solve_and_invert();
    });
    ASSERT_FALSE(s.stopped) << s.screen;
  }

  // A model of one trait with a mean, an interaction, a covariable on
  // powers of age and an extra effect; no random effect.
  static constexpr const char* kSmallData =
      "1 1 1 2001 10 10.0\n2 1 2 2001 12 11.0\n3 2 1 2002 11 12.0\n4 2 2 2002 11.6 13.0\n5 2 2 2003 13 15.0\n";
  void setup_small(const std::string& cov = "age(2)") {
    testing_files::write_file("w.par",
                              "ANALYSIS UNI\nDATA w.dat\n  animal\n  herd 10\n  sex 10\n  year 10\n  age\n  y\nEND\n"
                              "MODEL\n  MEAN\n  FIX herd*sex\n  COV " + cov + "\n  EXT year\n  TRAIT y\nEND\n"
                              "VARIANCE residual 1\n  2.0\n");
    testing_files::write_file("w.dat", kSmallData);
    filenames.parfile = "w.par";
    Outcome o = capture([] {
      read_equations();
      identity_order();
    });
    ASSERT_FALSE(o.stopped) << o.screen;
    solutions.solsave.alloc("solsave", 0, numbers.nsrow, 0.0);
    solutions.solserrors = false;
  }
  static void plant(std::int64_t eq, double u) { solutions.solsave(orders.ieqnew(eq)) = u; }
};

// Fixed-effect solutions of the worked example: solutions, standard
// errors, deviations from their mean, record counts and trait means by
// level, in the layout of the file.
TEST_F(SolnFiles, FixedSolutionsOfTheSixAnimals) {
  solve_six();
  Outcome o = capture([] { write_fixsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto f = file_lines("FixSolutions.out");
  // y is not centred here: the sex solutions are those of y - 11 plus 11
  const std::string head = "  1  sex" + sp(11);
  EXPECT_TRUE(has_line(f, head + sp(13) + "1" + sp(6) + "1" + "     10.1900    " + "     1.16609    " +
                              "   -0.776843    " + sp(8) + "3" + "     10.233    " + "  "));
  EXPECT_TRUE(has_line(f, head + sp(13) + "2" + sp(6) + "2" + "     11.7437    " + "     1.09413    " +
                              "    0.776843    " + sp(8) + "3" + "     11.767    " + "  "));
  EXPECT_TRUE(has_line(f, head + sp(21) + "     10.9668    "));  // the mean of the two
  EXPECT_TRUE(has_line(f, "     Effect" + sp(8) + sp(5) + "Orig.code  Level    Solution" + sp(8) + " S.Error" + sp(8) +
                              "SolSum=0" + sp(6) + "No.recs   Eff.Mean"));
  EXPECT_TRUE(has_line(f, " Fixed effects for trait no.     1   \"y\""));
  EXPECT_TRUE(has_line(f, " **  marks effects which have been set to zero for the analysis "));
  EXPECT_TRUE(has_line(f, "  "));
}

// Random-effect solutions of the worked example: solutions, standard
// errors, accuracies and the inbreeding of animals 5 and 6.
TEST_F(SolnFiles, RandomSolutionsOfTheSixAnimals) {
  solve_six();
  Outcome o = capture([] { write_randsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_TRUE(o.shows("   1  animal                     6  zero soln.s       0")) << o.screen;
  auto f = file_lines("RnSoln_animal.dat");
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0], fmt::pad(" Run N   Original ID Tr     Solution        St.Error   Accuracy  Inbr %", 80));
  const double u[7] = {0, 0.0346654, -0.163208, -0.0958169, 0.210146, 0.191162, 0.0220169};
  const double se[7] = {0, 0.949183, 0.896349, 0.965804, 0.901469, 1.00063, 0.983313};
  const double acc[7] = {0, 0.315, 0.443, 0.259, 0.433, 0.332, 0.375};
  const double inbr[7] = {0, 0, 0, 0, 0, 12.5, 12.5};
  for (int a = 1; a <= 6; ++a) {
    const int l = animal_level(a);
    auto v = numbers_of(f[static_cast<std::size_t>(l)]);
    ASSERT_EQ(v.size(), 7u) << f[static_cast<std::size_t>(l)];
    EXPECT_EQ(v[0], l);
    EXPECT_EQ(v[1], a);
    EXPECT_EQ(v[2], 1);
    EXPECT_NEAR(v[3], u[a], 1e-6) << a;
    EXPECT_NEAR(v[4], se[a], 1e-5) << a;
    EXPECT_NEAR(v[5], acc[a], 5e-4) << a;
    EXPECT_NEAR(v[6], inbr[a], 1e-9) << a;
  }
  // the layout of one line: I6, I14, I3, 2G16.6, 2F8.3
  const int l5 = animal_level(5);
  EXPECT_EQ(f[static_cast<std::size_t>(l5)], fmt::I(l5, 6) + sp(13) + "5" + "  1" + "    0.191162    " +
                                                  "     1.00063    " + "   0.332" + "  12.500");
}

// The inbreeding coefficients come from "inbreed.bin" when they are not in
// memory; a file of another pedigree leaves them at zero with its lines.
TEST_F(SolnFiles, InbreedingFromTheFileOfThePedigree) {
  solve_six();
  auto& N = nrminverse;
  const int l5 = animal_level(5);
  N.inbrset(1) = 0;
  N.inbreed.fill(0.0);
  Outcome o = capture([] { write_randsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_NEAR(N.inbreed(l5, 1), 0.125, 1e-12);
  // another pedigree file named in the parameter file
  N.inbreed.fill(0.0);
  filenames.pedfile = "other.ped";
  o = capture([] { write_randsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_TRUE(o.shows("Mismatch: pedigree file/ inbreed file ?")) << o.screen;
  EXPECT_TRUE(o.shows(" ... all inbreeding coefficients will be shown as zero"));
  EXPECT_EQ(N.inbreed(l5, 1), 0.0);
}

// Counts and means per level from one pass: an interaction coded
// mlevels(A) * A + B, an extra effect, and the covariable curve on powers
// of age about its mean, with the grid 9..14 of which the empty ends are
// left out and a fraction counted at its nearest integer.
TEST_F(SolnFiles, CountsInteractionsExtraEffectsAndCurves) {
  setup_small();
  plant(mudmap.cv_start(1, 1) + 1, 0.5);
  plant(mudmap.cv_start(1, 1) + 2, -0.25);
  options.ycenter = true;  // the curve includes the trait mean
  Outcome o = capture([] { write_fixsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto f = file_lines("FixSolutions.out");
  // interaction codes 11, 12, 21, 22 with 1, 1, 1, 2 records; levels 1 and
  // 4 were set to zero by the least-squares check
  const std::string h = "  1  herd*sex" + sp(6);
  EXPECT_TRUE(has_line(f, h + fmt::I(22, 14) + fmt::I(4, 7) + "     0.00000    " + "     0.00000    " + fmt::I(2, 9) +
                              "     14.000    " + "**"));
  // year: 2 records in 2001 and 2002, one in 2003 (extra effects have no
  // subclass counts)
  const std::string e = "  1  year" + sp(10);
  EXPECT_TRUE(has_line(f, e + fmt::I(2001, 14) + fmt::I(1, 7) + fmt::I(2, 9) + "     10.500    "));
  EXPECT_TRUE(has_line(f, e + fmt::I(2003, 14) + fmt::I(3, 7) + fmt::I(1, 9) + "     15.000    "));
  EXPECT_TRUE(has_line(f, "     No. of subclasses with only 1 record  =       3"));
  EXPECT_TRUE(has_line(f, "     No. of subclasses with only 2 records =       1"));
  EXPECT_TRUE(has_line(f, "  1  age(2)" + sp(13) + sp(14) + fmt::I(1, 7) + "    0.500000    "));
  // f(v) = 12.2 + 0.5 (v - 11.52) - 0.25 (v - 11.52)^2 by hand
  auto c = file_lines("Curve_age(2).dat");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], "    10" + sp(7) + "10.862400    " + fmt::I(1, 8) + "  10.0000    ");
  EXPECT_EQ(c[1], "    11" + sp(7) + "11.872400    " + fmt::I(1, 8) + "  12.0000    ");
  EXPECT_EQ(c[2], "    12" + sp(7) + "12.382400    " + fmt::I(2, 8) + "  12.0000    ");
  EXPECT_EQ(c[3], "    13" + sp(7) + "12.392400    " + fmt::I(1, 8) + "  15.0000    ");
}

// A pre-processed code outside 1..levels is reported through the code
// look-up's message instead of being counted outside the count arrays.
TEST_F(SolnFiles, PreprocessedCodeOutsideTheLevelsIsReported) {
  setup_small();
  options.datpreproc = true;  // the code is its own level: 11 > 4 levels
  Outcome o = capture([] { write_fixsolns(); });
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.shows("Could not find code for fixed effect \"herd*sex\" 1")) << o.screen;
  EXPECT_TRUE(o.shows("Code in data file = 11")) << o.screen;
}

// File names are built in full: a long covariable name and a long trait
// name are not cut to 40 characters.
TEST_F(SolnFiles, CurveFileNamesAreNotCut) {
  setup_small();
  model.covar(1, 1) = "a_covariable_of_20ch";
  model.trait(1) = "a_trait_name_of_20ch";
  numbers.nq = 2;  // the trait name joins the name with two traits
  EXPECT_EQ(curve_file_name(1, 1), "Curve_a_covariable_of_20ch_a_trait_name_of_20ch.dat");
  numbers.nq = 1;
  EXPECT_EQ(curve_file_name(1, 1), "Curve_a_covariable_of_20ch.dat");
}

// The effect absorbed into the residual has no equations and the random
// part of a semi-parametric covariable gets no file: neither has a
// "RnSoln_" file nor a screen line.
TEST_F(SolnFiles, EffectsWithoutASolutionFile) {
  solve_six();
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "PEQ" : "semi-parametric");
    std::filesystem::remove("RnSoln_animal.dat");
    model.kovrnd(1) = kind == 0 ? "PEQ" : "IDE";
    model.semiprnd(1) = kind == 1;
    Outcome o = capture([] { write_randsolns(); });
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_FALSE(std::filesystem::exists("RnSoln_animal.dat"));
    EXPECT_FALSE(o.shows("zero soln.s")) << o.screen;
  }
}

// A variance of zero for the effect gives accuracy 0 instead of a
// division by zero.
TEST_F(SolnFiles, AccuracyOfAZeroVarianceIsZero) {
  solve_six();
  model.cov(1, 1) = 0.0;
  Outcome o = capture([] { write_randsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto f = file_lines("RnSoln_animal.dat");
  ASSERT_EQ(f.size(), 7u);
  for (std::size_t i = 1; i < f.size(); ++i) EXPECT_EQ(numbers_of(f[i])[5], 0.0) << f[i];
}

// A B-spline set shared with other traits may hold values outside this
// trait's range low..high: their curve lines show count 0 and mean 0.
TEST_F(SolnFiles, SplineValuesOutsideTheCountRange) {
  setup_small();
  plant(mudmap.cv_start(1, 1) + 1, 2.0);
  plant(mudmap.cv_start(1, 1) + 2, 4.0);
  auto& spl = splines;
  mudmap.cv_type(1, 1) = "BSP";
  spl.nbspl = 1;
  spl.bsplno.alloc("bsplno", 1, 1, 1, 1, 1);
  spl.bsp_nlev.alloc("bsp_nlev", 1, 1, 3);
  spl.bsp_codes.alloc("bsp_codes", 1, 1);
  spl.bsp_codes(1).alloc("codes", 1, 3, 0);
  spl.bspmat.alloc("bspmat", 1, 1);
  spl.bspmat(1).alloc("bspmat", 1, 3, 1, 3, 0.0);
  const std::int32_t code[3] = {8, 10, 20};  // 8 and 20 lie outside 9..14
  for (int k = 1; k <= 3; ++k) {
    spl.bsp_codes(1)(k) = code[k - 1];
    spl.bspmat(1)(2, k) = 0.25 * k;  // coefficient 1
    spl.bspmat(1)(3, k) = 0.5;       // coefficient 2
  }
  Outcome o = capture([] { write_fixsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto c = file_lines("Curve_age(2).dat");
  ASSERT_EQ(c.size(), 3u);
  // f = 2 b1 + 4 b2 (not centred)
  EXPECT_EQ(c[0], "     8" + sp(7) + "2.5000000    " + fmt::I(0, 8) + "  0.00000    ");
  EXPECT_EQ(c[1], "    10" + sp(7) + "3.0000000    " + fmt::I(1, 8) + "  10.0000    ");
  EXPECT_EQ(c[2], "    20" + sp(7) + "3.5000000    " + fmt::I(0, 8) + "  0.00000    ");
}

// On a Legendre basis the curve takes the normalised polynomials at the
// value mapped from 10..13 onto [-1, 1]: f = 12.2 + 0.5 phi1 - 0.25 phi2,
// phi1 = sqrt(3/2) x, phi2 = sqrt(5/2) (3x^2 - 1)/2, worked apart.
TEST_F(SolnFiles, LegendreCurve) {
  setup_small();
  plant(mudmap.cv_start(1, 1) + 1, 0.5);
  plant(mudmap.cv_start(1, 1) + 2, -0.25);
  mudmap.cv_type(1, 1) = "LEG";
  setup_legendre(3);
  options.ycenter = true;
  Outcome o = capture([] { write_fixsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto c = file_lines("Curve_age(2).dat");
  ASSERT_EQ(c.size(), 4u);
  const double f[4] = {11.1923428568, 12.1276374239, 12.5358857144, 12.4170877282};
  for (int k = 0; k < 4; ++k) {
    auto v = numbers_of(c[static_cast<std::size_t>(k)]);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 10 + k);
    EXPECT_NEAR(v[1], f[k], 1e-6);
  }
}

// A covariable nested within the three years: its coefficients level by
// level, and instead of a curve two lines per level naming its code.
TEST_F(SolnFiles, NestedCovariableHasNoCurve) {
  setup_small("year*age(2)");
  const std::int64_t c0 = mudmap.cv_start(1, 1);
  for (int k = 1; k <= 6; ++k) plant(c0 + k, 0.5 * k);
  Outcome o = capture([] { write_fixsolns(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto f = file_lines("FixSolutions.out");
  EXPECT_TRUE(has_line(f, "     Covariable" + sp(9) + "     Nested Reg.coeff    Solution"));
  // level 3, coefficient 2: equation cv_start + 2*2 + 2; the year has one
  // record, so the least-squares check fixed its coefficients at zero
  EXPECT_TRUE(has_line(f, "  1  year*age(2)" + sp(8) + fmt::I(3, 11) + sp(3) + fmt::I(2, 7) + "     3.00000    **"));
  EXPECT_TRUE(has_line(f, "  1  year*age(2)" + sp(8) + fmt::I(2, 11) + sp(3) + fmt::I(2, 7) + "     2.00000    "));
  auto c = file_lines("Curve_year*age(2).dat");
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0], "Nested curve no. =    1  Code      2001");
  EXPECT_EQ(c[1], " Writing out of curve for nested covariable disabled");
  EXPECT_EQ(c[4], "Nested curve no. =    3  Code      2003");
}

// The SS/CP section: nine values to a line from column 5, an empty line
// after a row that fills its last line (row 9), and row 10 on two lines;
// the screen line breaks after eight values.
TEST(SolnLayouts, SsCpSectionAndScreenLine) {
  const int nq = 10;
  std::vector<double> s(nq * nq, 0.0);
  for (int t = 1; t <= nq; ++t)
    for (int u = 1; u <= t; ++u) s[static_cast<std::size_t>((t - 1) * nq + (u - 1))] = 10.0 * t + u;
  auto l = sscp_lines(s, nq);
  ASSERT_EQ(l.size(), 13u);
  EXPECT_EQ(l[0], " Matrix of SS/CP among residuals");
  EXPECT_EQ(l[1], "   1   11.0000    ");
  EXPECT_EQ(l[9].substr(0, 18), "   9   91.0000    ");
  EXPECT_EQ(l[9].size(), 4u + 9 * 14);
  EXPECT_EQ(l[10], "");
  EXPECT_EQ(l[11].substr(0, 4), "  10");
  EXPECT_EQ(l[11].size(), 4u + 9 * 14);
  EXPECT_EQ(l[12], "    " + fmt::G(110.0, 14, 6));
  auto sc = ss_screen_lines(s, nq);
  ASSERT_EQ(sc.size(), 2u);
  EXPECT_EQ(sc[0].substr(0, 27), " SS residuals   11.0000    ");
  EXPECT_EQ(sc[0].size(), 13u + 8 * 14);
  EXPECT_EQ(sc[1], fmt::G(99.0, 14, 6) + fmt::G(110.0, 14, 6));

  // a cross product of -4.054251e-198 (G14.6 fills its 14 columns) keeps a
  // blank after the trait number and after the value before it
  const std::vector<double> tiny = {2.0, 0.0, -4.054251e-198, -4.054251e-198};
  auto t = sscp_lines(tiny, 2);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2], "   2 -0.40543E-197 -0.40543E-197");
}

// Residuals of the worked example, y - 11 centred and on its own scale;
// a summary file the run holds open gets the section where it stands and
// stays open.
TEST_F(SolnFiles, ResidualsIntoAnOpenSummary) {
  solve_six();
  means.tr_xbar(1) = 0.0;  // y was not centred here
  io::open_unit(io::kSumEstimates, "SumEstimates.out", io::Mode::Write);
  io::write_line(io::kSumEstimates, "first");
  Outcome o = capture([] {
    write_residuals();
    EXPECT_TRUE(io::unit_open(io::kSumEstimates));
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_TRUE(o.shows(" SS residuals  0.580557")) << o.screen;
  auto f = file_lines("SumEstimates.out");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "first");
  EXPECT_EQ(f[2], "   1  0.580557    ");
  const double e[6] = {-0.124662, -0.280474, -0.394179, 0.246173, 0.518841, 0.0343015};
  const double y[6] = {10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
  auto r = file_lines("Residuals.dat");
  ASSERT_EQ(r.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    auto v = numbers_of(r[static_cast<std::size_t>(i)]);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NEAR(v[0], e[i], 1e-6);
    EXPECT_EQ(v[1], y[i]);
    EXPECT_EQ(v[2], y[i]);
  }
}

}  // namespace zl::testing
