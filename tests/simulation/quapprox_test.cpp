// The quadratic approximation of a profile likelihood: the vertex and its
// standard error against the parabola worked out by hand, and the rewrite
// of the pedigree and SOCIAL lines in a form the reader takes back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "parfile/parreader.h"
#include "simulation/quapprox.h"

namespace zl::testing {

TEST(QuapproxKernels, VertexAndStandardError) {
  struct Case {
    double z[3], f[3];
    double vertex, se;
  };
  // (0.2, -10), (0.5, -9), (0.8, -10): f = -9 - (x - 0.5)^2 / 0.09, so the
  // quadratic coefficient is -1/0.09 and se = 1 / sqrt(2 / 0.09) = 0.212132;
  // (0.3, -10), (0.5, -9), (0.7, -10.02): A+B+C = 0.404, D+E+F = 0.4032,
  // t = 0.404 / -0.016
  const Case cases[] = {{{0.2, 0.5, 0.8}, {-10, -9, -10}, 0.5, 0.212132034},
                        {{0.3, 0.5, 0.7}, {-10, -9, -10.02}, 0.5 * 0.4032 / 0.404, 1.0 / std::sqrt(2 * 25.25)}};
  for (const Case& c : cases) {
    double v = -1, se = -1;
    EXPECT_EQ(quapprox(c.z, c.f, v), QuadFit::Vertex);
    EXPECT_NEAR(v, c.vertex, 1e-9);
    EXPECT_TRUE(quapprse(c.z, c.f, se));
    EXPECT_NEAR(se, c.se, 1e-9);
  }
  // three points on a line have no vertex
  const double z[3] = {0.2, 0.5, 0.8}, f[3] = {-9, -9, -9};
  double v = -1, se = -1;
  EXPECT_EQ(quapprox(z, f, v), QuadFit::NoMaximum);
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(quapprse(z, f, se));
}

// No maximum, no vertex: equal log likelihoods of many digits, whose
// textbook sums are rounding noise of either sign, and a parabola opening
// upward; a best point whose neighbours fall by tiny amounts still has one.
TEST(QuapproxKernels, NoVertexWithoutAMaximum) {
  const struct {
    double z[3], f[3];
  } none[] = {{{0.1, 0.35, 0.93}, {-123456789.123, -123456789.123, -123456789.123}},
              {{0.2, 0.5, 0.8}, {-9, -10, -9}}};
  for (const auto& c : none) {
    double v = -1;
    EXPECT_EQ(quapprox(c.z, c.f, v), QuadFit::NoMaximum) << c.f[0];
    EXPECT_EQ(v, 0.0);
  }
  // f = f2 - 1e-4 h^2 / 0.09 about 0.5: vertex 0.5 whatever f2
  const double z[3] = {0.2, 0.5, 0.8}, f[3] = {-1234.0001, -1234.0, -1234.0001};
  double v = -1;
  EXPECT_EQ(quapprox(z, f, v), QuadFit::Vertex);
  EXPECT_NEAR(v, 0.5, 1e-9);
}

// Factors large beside their spacing s: through (z2 - s, f2 - 1), (z2,
// f2), (z2 + s, f2 - 2) the parabola is f2 - (h/s)/2 - 3 (h/s)^2/2 about
// z2 (h = z - z2), so the vertex is z2 - s/6 and se = s/sqrt(3).  The
// squares of the textbook form lost the spacing (1e7 + 0.001: the vertex
// 9999998.360873, outside the points).  Factors 1e300 apart overflow the
// squares of the fit.
TEST(QuapproxKernels, LargeFactorsKeepTheirSpacing) {
  const struct {
    double z2, s;
  } rows[] = {{1e7 + 0.001, 0.001}, {1e5 + 0.001, 0.001}, {1e8 + 1, 1}};
  for (const auto& r : rows) {
    const double z[3] = {r.z2 - r.s, r.z2, r.z2 + r.s}, f[3] = {-5, -4, -6};
    double v = -1, se = -1;
    ASSERT_EQ(quapprox(z, f, v), QuadFit::Vertex) << r.z2;
    EXPECT_NEAR(v, r.z2 - r.s / 6, 2e-8 * r.s + 1e-15 * r.z2) << r.z2;
    EXPECT_TRUE(quapprse(z, f, se));
    EXPECT_NEAR(se, r.s / std::sqrt(3.0), 1e-6 * r.s) << r.z2;
  }
  const double z[3] = {1e300, 2e300, 3e300}, f[3] = {-5, -4, -6};
  double v = -1;
  EXPECT_EQ(quapprox(z, f, v), QuadFit::Overflow);
  EXPECT_EQ(v, 0.0);
}

// Numbers too wide for their columns: an exponent form in the same width
// on the screen, the full fixed-point number in the parameter file.
TEST(QuapproxKernels, WideNumbersShowNoAsterisks) {
  EXPECT_EQ(screen_field(0.49901, 10, 6), "  0.499010");
  EXPECT_EQ(screen_field(4900.0, 10, 6), " 4.900E+03");
  EXPECT_EQ(screen_field(-100.0, 10, 6), " -1.00E+02");
  EXPECT_EQ(screen_field(-123456789.123, 18, 3), "    -123456789.123");
  EXPECT_EQ(factor_text(0.5, 9), " 0.500000");
  EXPECT_EQ(factor_text(4900.0, 10), "4900.000000");
  EXPECT_EQ(factor_text(-12345.5, 9), "-12345.500000");
}

// The factor after "+SEX" as the reader takes it back: its sign is the
// model (negative: the autosomal inverse scaled as well), its size the
// vertex's.  The program writes the size of a negative factor into the
// points file, a hand-written file may hold the signed factors: either
// way one minus sign.  A negative vertex for a positive factor is another
// model, and a size of 0 divides the inverses by 0: no text.
TEST(QuapproxKernels, DosageFactorAsTheReaderTakesIt) {
  const struct {
    double v;
    bool ainv;
    DosageFactor got;
    const char* text;
  } cases[] = {
      {0.49901, false, DosageFactor::Ok, "0.499010"},
      {0.49901, true, DosageFactor::Ok, "-0.499010"},
      {-2.002475, true, DosageFactor::Ok, "-2.002475"},
      {4900.0, false, DosageFactor::Ok, "4900.000000"},
      {0.0000006, false, DosageFactor::Ok, "0.000001"},
      {-2.002475, false, DosageFactor::Negative, ""},
      {0.0, true, DosageFactor::Zero, ""},
      {-0.0, false, DosageFactor::Zero, ""},
      {0.0000004, false, DosageFactor::Zero, ""},
      {-0.0000004, true, DosageFactor::Zero, ""},
  };
  for (const auto& c : cases) {
    std::string text = "x";
    EXPECT_EQ(dosage_factor_text(c.v, c.ainv, text), c.got) << c.v << " " << c.ainv;
    EXPECT_EQ(text, c.text) << c.v << " " << c.ainv;
  }
}

TEST(QuapproxKernels, PedigreeLineKeepsAllButTheFactor) {
  const struct {
    const char* in;
    const char* factor;
    const char* out;
  } cases[] = {
      {"PEDIGREE ped.dat +SEX0.5 +INBR", "0.499010", "PEDIGREE ped.dat +SEX0.499010 +INBR"},
      {"PEDIGREE ped.dat +sex0.5", "0.499010", "PEDIGREE ped.dat +sex0.499010"},
      {"PEDIGREE ped.dat +SEX-0.5 +INBR", "-0.499010", "PEDIGREE ped.dat +SEX-0.499010 +INBR"},
      // the sign is part of the factor replaced: never two
      {"PEDIGREE ped.dat +SEX-2 +INBR", "-2.002475", "PEDIGREE ped.dat +SEX-2.002475 +INBR"},
      {"PEDIGREE ped.dat +SEX.25", "0.499010", "PEDIGREE ped.dat +SEX0.499010"},
      {"\tPED\tped.dat\t+SEX2\r", "1.500000", "\tPED\tped.dat\t+SEX1.500000\r"},
      // the pedigree file's name and a comment are no options
      {"PEDIGREE +sex2.ped +SEX2", "1.500000", "PEDIGREE +sex2.ped +SEX1.500000"},
      {"PEDIGREE ped.dat +INBR", "0.499010", "PEDIGREE ped.dat +INBR"},
      {"PEDIGREE ped.dat +INBR # not +SEX2", "0.499010", "PEDIGREE ped.dat +INBR # not +SEX2"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_ped_line(c.in, c.factor), c.out) << c.in;
}

// Only the SOCIAL line of the social effect is rewritten: a DATA column
// whose name begins with the keyword's letters ("soc", "social"), another
// effect's line and a comment line stay as they are.
TEST(QuapproxKernels, SocialLineKeepsAllButTheFactor) {
  const struct {
    const char* in;
    const char* out;  // nullptr: not the SOCIAL line, unchanged
  } cases[] = {
      {"  SOCIAL soc pen 4", "  SOCIAL soc pen 4   0.482000  NTWO"},
      {"SOCIAL soc pen 10 0.5 NBAR", "SOCIAL soc pen 10   0.482000  NTWO"},
      {"\tsocial\tsoc\tpen\t4\t0.5   # dilution\r", "\tsocial\tsoc\tpen\t4   0.482000  NTWO  # dilution\r"},
      {"  soc", nullptr},
      {"  soc 0.5 NTWO", nullptr},
      {"  social soc pen", nullptr},
      {"  SOCIAL other pen 4", nullptr},
      {"# SOCIAL soc pen 4", nullptr},
  };
  for (const auto& c : cases) {
    std::string line = c.in;
    EXPECT_EQ(rewrite_social_line(line, "soc", "pen", 0.482, "NTWO"), c.out != nullptr) << c.in;
    EXPECT_EQ(line, c.out ? c.out : c.in) << c.in;
  }
}

// A rewritten line that would run past column 88, where the next run
// stops, is written so that it reads back: its comment on a line of its
// own before it, or, without that, its words one blank apart.  The
// factor's line keeps its words; every line ends by column 88.
TEST(QuapproxKernels, RewrittenLinesEndByColumn88) {
  const auto to86 = [](std::string s) { return s + std::string(86 - s.size(), 'x'); };
  const std::string social_comment = to86("  SOCIAL soc pen 4 0.5 NBAR  # dilution of the mates ");
  const std::string ped_comment = to86("PEDIGREE ped.dat +SEX0.5 +INBR  # sire dam sex ");
  std::string social = social_comment;
  ASSERT_TRUE(rewrite_social_line(social, "soc", "pen", 0.47, "NBAR"));
  const std::string ped = rewrite_ped_line(ped_comment, "0.470000");
  const std::string wide = "SOCIAL" + std::string(30, ' ') + "soc" + std::string(30, ' ') + "pen 4   0.470000  NBAR";
  const std::string fits88 = "PEDIGREE ped.dat +SEX0.470000" + std::string(59, ' ');
  const std::string word40(40, 'w');
  const struct {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"  SOCIAL soc pen 4   0.470000  NBAR  # kept", {"  SOCIAL soc pen 4   0.470000  NBAR  # kept"}},
      {fits88 + "\t   \r", {fits88 + "\t   \r"}},
      {social, {social_comment.substr(social_comment.find('#')), "  SOCIAL soc pen 4   0.470000  NBAR"}},
      {ped, {ped_comment.substr(ped_comment.find('#')), "PEDIGREE ped.dat +SEX0.470000 +INBR"}},
      {ped + "\r", {ped_comment.substr(ped_comment.find('#')) + "\r", "PEDIGREE ped.dat +SEX0.470000 +INBR\r"}},
      {wide, {"SOCIAL soc pen 4 0.470000 NBAR"}},
      {wide + "  # note", {"# note", "SOCIAL soc pen 4 0.470000 NBAR"}},
      {"SOCIAL " + word40 + " " + word40 + " 4   0.470000  NBAR", {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> got = readable_par_lines(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    for (const std::string& l : got) EXPECT_LE(parfile::line_columns(l), 88u) << l;
  }
  // the lines as they came before: past column 88
  EXPECT_GT(parfile::line_columns(social), 88u);
  EXPECT_GT(parfile::line_columns(ped), 88u);
}

}  // namespace zl::testing
