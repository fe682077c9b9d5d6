// VARIANCE blocks, the checks that need them, and the ZEROUT, PSEUDOFIX,
// SE+ and FIXVAR blocks.
#include <gtest/gtest.h>

#include <string>

#include "parfile_fixture.h"
#include "state/errorlines.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/usrdefcovs.h"

namespace zl::testing {

namespace {

const std::string kUniModel =
    "ANALYSIS UNI\nDATA d\nid\nherd\ny\nEND\nPEDIGREE p\nMODEL\nFIX herd\nRAN animal NRM\nTR y\nEND\n";
const std::string kUniVars = "VARIANCE animal 1\n40\nVARIANCE residual 1\n60\n";
const std::string kMuv3Model =
    "ANALYSIS MUV 3\nDATA d\nTR1 id\ny1\nTR2 id\ny2\nTR3 id\ny3\nEND\nPEDIGREE p\n"
    "MODEL\nRAN animal NRM\nRAN pe\nTR y1 1\nTR y2 2\nTR y3 3\nEND\n";
const std::string kRRModel =
    "ANALYSIS RR\nDATA d\nid\nage\ny\nEND\nMODEL\nRRC age\nRAN pe(1,LEG)\nTR y\nEND\nVARIANCE pe 1\n2.5\n";

}  // namespace

class VarBlocks : public ParFileTest {};

TEST_F(VarBlocks, MatricesHeldHalfStoredAsWritten) {
  // Two traits: the residual 10 2 8 (variances 10 and 8, covariance 2)
  // however the values are spread over lines.
  const std::string biv =
      "ANALYSIS MUV 2\nDATA d\nTR1 id\ny1\nTR2 id\ny2\nEND\nMODEL\nRAN pe\nTR y1 1\nTR y2 2\nEND\n"
      "VARIANCE pe 2\n4 1\n3\n";
  for (const char* values : {"10 2 8\n", "10 2\n8\n", "10 2 +\n8\n", "   10\n2 8 # the rest\n"}) {
    reset_state();
    ReadResult r = read(biv + "VARIANCE residual 2\n" + values);
    ASSERT_FALSE(r.stopped) << values << r.screen;
    EXPECT_EQ(model.cov(1, 0), 10.0) << values;
    EXPECT_EQ(model.cov(2, 0), 2.0) << values;
    EXPECT_EQ(model.cov(3, 0), 8.0) << values;
    EXPECT_EQ(model.cov(1, 1), 4.0);
    EXPECT_EQ(model.cov(2, 1), 1.0);
    EXPECT_EQ(model.cov(3, 1), 3.0);
    EXPECT_EQ(model.krandom(0), "Residual");
    EXPECT_EQ(model.krandom(1), "pe");
    EXPECT_EQ(model.kkfit(0), 2);
    EXPECT_EQ(model.kkfit(1), 2);
    EXPECT_EQ(numbers.krand, 1);
  }

  // Three traits: the upper triangle row by row, so element (i, j), i <= j,
  // stands at 3(i-1) + j - (i-1)i/2.
  reset_state();
  ReadResult r = read(kMuv3Model + "VARIANCE animal 3\n11 12 13\n22 23 +\n33\nVARIANCE pe 3 DIA\n5 6 7\n"
                              "VARIANCE ERROR 3\n1 0 0 1 0 1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  const int pos[4][4] = {{0, 0, 0, 0}, {0, 1, 2, 3}, {0, 2, 4, 5}, {0, 3, 5, 6}};
  for (int i = 1; i <= 3; ++i)
    for (int j = i; j <= 3; ++j) EXPECT_EQ(model.cov(pos[i][j], 1), 10.0 * i + j) << i << "," << j;
  // A diagonal matrix keeps its variances at the head of its column.
  EXPECT_TRUE(model.diagonal(2));
  EXPECT_EQ(model.cov(1, 2), 5.0);
  EXPECT_EQ(model.cov(2, 2), 6.0);
  EXPECT_EQ(model.cov(3, 2), 7.0);
  EXPECT_TRUE(model.varset(1, 1) && model.varset(2, 3));
  // A diagonal matrix switches to logarithmic diagonals, at full rank.
  EXPECT_TRUE(estimates.logdiagonals(2));
  EXPECT_FALSE(options.principal);
  // No FIXVAR block: nothing fixed, rows up to the largest order.
  EXPECT_EQ(fixparameters.fix_ivarno.hi1(), 3);
  EXPECT_EQ(fixparameters.fix_ivarno.hi2(), 2);
}

// Each matrix keeps the relative rounding of its values as written: half a
// unit in the last digit written over the value, the largest of the
// matrix's; 0 for a value of 0 and where no value is written.
TEST_F(VarBlocks, RoundingOfTheValuesAsWritten) {
  struct Case {
    const char* item;
    double rounding;
  };
  const Case cases[] = {
      {"24.7468", 0.5e-4 / 24.7468}, {"9.84090", 0.5e-5 / 9.8409}, {"1.5e-3", 0.5e-4 / 1.5e-3},
      {"2.50D+01", 0.5e-1 / 25.0},   {"40", 0.5 / 40.0},           {".5", 0.05 / 0.5},
      {"3.", 0.5 / 3.0},            {"12E2", 50.0 / 1200.0},      {"0", 0.0},
  };
  for (const Case& c : cases) {
    reset_state();
    ReadResult r = read(kUniModel + "VARIANCE animal 1\n" + c.item + "\nVARIANCE residual 1\n60.0\n");
    ASSERT_FALSE(r.stopped) << c.item << r.screen;
    EXPECT_NEAR(model.covround(1), c.rounding, 1e-12 * c.rounding) << c.item;
    EXPECT_NEAR(model.covround(0), 0.05 / 60.0, 1e-15);
  }

  // the largest of a matrix's values; none for an identity matrix
  reset_state();
  ReadResult r = read(kMuv3Model + "VARIANCE animal 3 IDE\nVARIANCE pe 3\n24.7468 15.6054 0 9.84090 0 1.000000\n"
                                   "VARIANCE ERROR 3\n1 0 0 1 0 1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.covround(1), 0.0);
  EXPECT_NEAR(model.covround(2), 0.5e-4 / 15.6054, 1e-18);
  EXPECT_NEAR(model.covround(0), 0.5, 1e-15);
}

TEST_F(VarBlocks, IdentityNoStartAndPairs) {
  ReadResult r = read(kMuv3Model + "VARIANCE animal 3 IDE\nVARIANCE pe 3 NOS\n1 2 3 4 5 6\nVARIANCE res 3\n1 0 0 1 0 1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(model.identity(1));
  for (int p = 1; p <= 6; ++p) EXPECT_EQ(model.cov(p, 1), (p == 1 || p == 4 || p == 6) ? 1.0 : 0.0) << p;
  // NOS needs a pooling run: here the values are read.
  EXPECT_FALSE(model.nostart(2));
  EXPECT_EQ(model.cov(6, 2), 6.0);

  reset_state();
  options.voran = true;
  r = read(kMuv3Model + "VARIANCE animal+pe 6 NOS\nVARIANCE res 3\n1 0 0 1 0 1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(options.sigam);
  EXPECT_TRUE(model.nostart(1));
  EXPECT_EQ(model.cov(1, 1), 1.0);  // (1,1)
  EXPECT_EQ(model.cov(2, 1), 0.02);  // (1,2)
  EXPECT_EQ(model.cov(7, 1), 1.0);  // (2,2)
  EXPECT_EQ(model.cov(21, 1), 1.0);  // (6,6)
  EXPECT_TRUE(model.varset(1, 2) && model.varset(2, 2));

  // Principal components: order and rank.
  reset_state();
  r = read("ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\n"
           "VARIANCE a 4 2\n1 0 0 0 1 0 0 1 0 1\nVARIANCE res 2\n1 0 1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.kkfit(1), 4);
  EXPECT_EQ(model.krfit(1), 2);
  // a diagonal matrix gives its rank too, its order
  reset_state();
  r = read("ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\n"
           "VARIANCE a 2 2 DIA\n1 1\nVARIANCE res 2\n1 0 1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.krfit(1), 2);
  EXPECT_EQ(model.diagonal(1), 1);

  // Starting values from the best point: VAR lines alone.
  reset_state();
  options.continew = true;
  r = read("STARTING from.dat\n" + kUniModel + "VARIANCE animal 1\nVARIANCE residual 1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.krand, 1);
  EXPECT_EQ(model.cov(1, 1), 0.0);
}

TEST_F(VarBlocks, RandomRegressionResiduals) {
  // Four classes need more rows of cov than the model gave it.
  ReadResult r = read(kRRModel + "VARIANCE residual 1 HET 4 age\n1 10 5.0\n11 20 4.0\n21 30 3.0\n31 40 2.0\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.rr_resvar, "HET");
  EXPECT_EQ(model.rr_resteps, 4);
  EXPECT_EQ(model.me_control, "age");
  EXPECT_EQ(model.me_range(1, 2), 11);
  EXPECT_EQ(model.me_range(2, 4), 40);
  EXPECT_EQ(model.cov(1, 0), 5.0);
  EXPECT_EQ(model.cov(2, 0), 4.0);
  EXPECT_EQ(model.cov(4, 0), 2.0);
  EXPECT_EQ(model.cov.hi1(), 4);
  EXPECT_EQ(model.cov(1, 1), 2.5);  // the random effect's values survive the larger cov

  reset_state();
  options.verbose = true;
  r = read(kRRModel + "VARIANCE residual 1 IND 2 mev.dat\n2.0\n3.0\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(filenames.me_varfile, "mev.dat");
  EXPECT_TRUE(r.shows(" Expect to read codes for ME variances from file \"mev.dat\""));
  EXPECT_EQ(model.cov(2, 0), 3.0);
  // a file whose name begins as an option does is named by more than letters
  reset_state();
  r = read(kRRModel + "VARIANCE residual 1 IND 2 diag.dat\n2.0\n3.0\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(filenames.me_varfile, "diag.dat");
  EXPECT_EQ(model.diagonal(0), 0);
  // one class takes one matrix: its option is the option, the file the default
  reset_state();
  r = read(kRRModel + "VARIANCE residual 1 IND 1 DIAG\n4.0\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(filenames.me_varfile, "MEVariances");
  EXPECT_EQ(model.diagonal(0), 1);
  EXPECT_EQ(model.cov(1, 0), 4.0);

  reset_state();
  r = read(kRRModel + "VARIANCE residual HOM\n7.5\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.rr_resteps, 1);
  EXPECT_EQ(model.cov(1, 0), 7.5);
}

TEST_F(VarBlocks, ValueReportListsWhatWasRead) {
  ReadResult r = read(kMuv3Model + "VARIANCE animal 3\n1 2 3 4 abc 6\n");
  ASSERT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows(" ERROR: reading starting values for random effect \"animal\"\n"
                      "        running no. of component for which this occured = 5\n"
                      "        dimension of matrix specified                   = 3\n"
                      "        total no. of values to be read                  = 6\n"
                      "        found \"abc\" where value 5 should stand\n"
                      "        values read for this effect so far\n"
                      " 1 2 3 4\n"
                      " Current line : \"1 2 3 4 abc 6\"\n"
                      "   ... line 19 of the parameter file \"zelmor.par\"\n"))
      << r.screen;

  // 819 values read before the bad one would need 164 lines; the report
  // keeps to the 125 lines of the message buffer and ends with the last ones.
  reset_state();
  std::string file = "ANALYSIS MUV 20\nMODEL\nRAN a\n";
  for (int q = 1; q <= 20; ++q) file += "TR y" + std::to_string(q) + " " + std::to_string(q) + "\n";
  file += "END\nVARIANCE a 40\n";
  for (int i = 1; i < 820; ++i) file += std::to_string(i) + "\n";
  r = read(file + "x\n");
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("running no. of component for which this occured = 820"));
  EXPECT_TRUE(r.shows("... the first"));
  EXPECT_TRUE(r.shows(" 815 816 817 818 819\n")) << r.screen;
  EXPECT_FALSE(r.shows(" 1 2 3 4 5\n"));
}

TEST_F(VarBlocks, CommentsAfterAnyValueLine) {
  // A comment may follow the last value of any line of a list, not only the
  // list's last line; the values are those of the same block without them.
  const std::string biv = "ANALYSIS MUV 2\nDATA d\nTR1 id\ny1\nTR2 id\ny2\nEND\nMODEL\nRAN pe\nTR y1 1\nTR y2 2\nEND\n"
                          "VARIANCE pe 2\n1 1\n3\n";
  ReadResult r = read(kMuv3Model + "VARIANCE animal 3\n20 5 0   # row 1\n  30 0 #row 2\n    40 # row 3\n"
                      "VARIANCE pe 3 DIA\n1 1 1\nVARIANCE residual 3\n1 0 0 1 0 1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  const double want[] = {20, 5, 0, 30, 0, 40};
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(model.cov(i, 1), want[i - 1]) << i;

  // a continuation mark after the values, and a comment after it
  reset_state();
  r = read(biv + "VARIANCE residual 2\n10 2 + # on\n8\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.cov(1, 0), 10.0);
  EXPECT_EQ(model.cov(2, 0), 2.0);
  EXPECT_EQ(model.cov(3, 0), 8.0);

  // With a STARTING line (in a continuation run) a block is its VARIANCE
  // line alone: a value line after it says so.
  reset_state();
  options.continew = true;
  r = read("STARTING VALUES BestPoint\n" + kUniModel + "VARIANCE animal 1\n40\nVARIANCE residual 1\n");
  ASSERT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("line 15: a line of values after the VARIANCE block of \"animal\" has ended\n"
                      "  ... with a STARTING line the VARIANCE blocks have no value lines")) << r.screen;
}

TEST_F(VarBlocks, PenalisedSplineCovariableNamesItsMatrix) {
  // The random coefficients of a "PSP" covariable have their matrix under
  // the covariable's name (case significant, as for random effects).
  const std::string psp = "ANALYSIS UNI\nDATA d\nid\nage\ny\nEND\nPEDIGREE p\nMODEL\nCOV age(4,PSPL) DD2\n"
                          "RAN animal NRM\nTR y\nEND\nVARIANCE animal 1\n40\nVARIANCE age 1\n1\n"
                          "VARIANCE residual 1\n60\n";
  ReadResult ok = read(psp);
  EXPECT_FALSE(ok.stopped) << ok.screen;
  EXPECT_EQ(model.krandom(2), "age");
  std::string other = psp;
  other.replace(other.find("VARIANCE age"), 12, "VARIANCE Age");
  ReadResult bad = read(other);
  EXPECT_TRUE(bad.stopped);
  EXPECT_TRUE(bad.shows("Name for covariance matrix: \"Age\"")) << bad.screen;
}

TEST_F(VarBlocks, Errors) {
  expect_stops({
      {kUniModel + "VARIANCE animal 3\n1 0 0 1 0 1\n", {"Order of covariance matrix invalid or too large for the model"}},
      {kUniModel + "VARIANCE animal 0\n", {"Order of covariance matrix invalid or too large for the model"}},
      {kUniModel + "VARIANCE animal 1\n1\nVARIANCE animal 1\n1\n",
       {"More covariance matrices than random effects in the model"}},
      {kMuv3Model + "VARIANCE animal 1\n1\nVARIANCE animal 1\n1\n", {" Random effect name used more than once : animal"}},
      // one residual matrix too, named as written, whatever stands between
      // the blocks or on their lines
      {kUniModel + kUniVars + "VARIANCE residual 1\n45\n", {" Residual covariance matrix given more than once : residual"}},
      {kUniModel + "VARIANCE Error 1\n60\nVARIANCE animal 1\n40\nVAR RESID 1\n45\n",
       {" Residual covariance matrix given more than once : RESID"}},
      {kRRModel + "VARIANCE residual 1 HET 2\n1 10 5.0\n11 20 4.0\nVARIANCE residual 1 HET 2\n1 10 5.0\n11 20 4.0\n",
       {" Residual covariance matrix given more than once : residual"}},
      {"ANALYSIS UNI\nVARIANCE animal 1\n", {"Specify model before covariances !"}},
      {kUniModel + "VARIANCE\n", {"Name of covariance matrix missing !"}},
      {kUniModel + "VARIANCE animal\n", {"Missing number !"}},
      {kUniModel + "VARIANCE Animal 1\n1\n",
       {" *** Cannot find name for covariance matrix in list of", "Name for covariance matrix: \"Animal\"",
        "        Trait  1   \"animal\""}},
      {kMuv3Model + "VARIANCE animal+mat 6\n",
       {" *** Cannot find name for covariance matrix in list of", "Trait  3   \"animal\"   \"pe\""}},
      {"ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\nVARIANCE a 2 3\n",
       {"Reduced rank fit too large"}},
      // rank 0 would fit the effect without equations
      {"ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\nVARIANCE a 2 0\n",
       {"line 11: rank of \"a\" 0 is outside 1 to 2",
        " ... the rank is from 1 (one principal component) to the order of the matrix, 2 (full rank)"}},
      // every random effect of an analysis with PC gives its rank, a DIA
      // or IDE matrix too: the stop says so, and how a full rank is written
      {"ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\nVARIANCE a 2 DIA\n",
       {"line 11: no rank for \"a\" after its order 2: \"DIA\" stands there",
        " ... an analysis with PC (ANALYSIS MUV PC 2) gives every random effect its rank after the order, DIA and IDE"
        " matrices too",
        " ... at full rank the rank is the order: VARIANCE a 2 2 DIA"}},
      {"ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\nVARIANCE a 2 ide\n",
       {"no rank for \"a\" after its order 2: \"ide\" stands there", "VARIANCE a 2 2 ide"}},
      {"ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\nVARIANCE a 2 # pc\n",
       {"line 11: no rank for \"a\" after its order 2: the line ends", "the rank is the order: VARIANCE a 2 2"}},
      {"ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\nVARIANCE a 4 2 DIA\n",
       {"  incompatible options - need full rank for diagonal matrix", "   random effect: \"a\"",
        "   order of fit specified = 4", "   rank of fit specified  = 2"}},
      {kUniModel + "VARIANCE animal 1\n40\nVARIANCE residual 1\n60\nFIXVAR\nanimal all\nEND\nVARIANCE x 1\n",
       {"VARIANCE block after FIXVAR block !"}},
      // random regression residuals
      {kRRModel + "VARIANCE residual 1\n", {"Premature end of line ?"}},
      {kRRModel + "VARIANCE residual 1 HET\n", {"No. of classes in step function is missing"}},
      {kRRModel + "VARIANCE residual 1 HET x\n", {"Invalid no. of classes for ME variances"}},
      {kRRModel + "VARIANCE residual 1 IND\n", {"No. of different ME variances is missing"}},
      {kRRModel + "VARIANCE residual 1 IND 0\n", {"no. of classes of ME variances 0 is outside 1 to 9999"}},
      {kRRModel + "VARIANCE residual 1 BAD\n", {"Error variance structure option not recognised"}},
      {kRRModel + "VARIANCE residual 1 FUN\n",
       {"*** ZELMOR is work in progress !", "Current line : \"VARIANCE residual 1 FUN\"", "line 14 of the parameter file"}},
      {kRRModel + "VARIANCE residual 1 HET 2\n1 10 5.0\n10 20 4.0\n",
       {" Inconsistent ranges for ME variance\n  step function\n Class no.  2  Range    10    20\n"
        " Class no.  1  Range     1    10\n"}},
      {kRRModel + "VARIANCE residual 1 HET 2\n5 1 5.0\n", {" Invalid range for ME variance step function\n"
                                                     " Class no.  1  Range     5     1\n"}},
      {kRRModel + "VARIANCE residual 1 HET 2\n1 10 5.0\n", {"read error ?"}},
      {kRRModel + "VARIANCE residual 1 HET 2\n1 x 5.0\n", {"Error reading range of ME variance class"}},
      // class ranges that would never be read
      {kRRModel + "VARIANCE residual 1 HET 1\n5.0\n", {"HET residual needs 2 or more class lines with ranges and values"}},
      {kRRModel + "VARIANCE residual 1 HET 2 age DIA\n5.0\n", {"HET residual needs 2 or more class lines"}},
      // IND classes each take a line: DIA or IDE would leave the later ones at 0
      {kRRModel + "VARIANCE residual 1 IND 2 MEVariances DIA\n5.0\n",
       {"IND residual of 2 classes needs a line of values for each class: not with the option DIA"}},
      {kRRModel + "VARIANCE residual 1 IND 2 MEVariances IDE\n",
       {"IND residual of 2 classes needs a line of values for each class: not with the option IDE"}},
      // ... also where the option stands in place of the file (not read as
      // its name), and NOS, which has no effect outside pooling
      {kRRModel + "VARIANCE residual 1 IND 2 DIA\n5.0\n",
       {"IND residual of 2 classes needs a line of values for each class: not with the option DIA",
        "Current line : \"VARIANCE residual 1 IND 2 DIA\""}},
      {kRRModel + "VARIANCE residual 1 IND 3 ide\n", {"IND residual of 3 classes needs a line of values for each class: not with the option IDE"}},
      {kRRModel + "VARIANCE residual 1 IND 2 MEVariances NOS\n2.0\n3.0\n",
       {"IND residual of 2 classes needs a line of values for each class: not with the option NOS"}},
      // final checks that need the covariance matrices
      {"ANALYSIS UNI\nDATA d\nid\ny\nEND\nPEDIGREE p\nMODEL\nRAN pe\nTR y\nEND\nVARIANCE pe 1\n1\nVAR res 1\n1\n",
       {"Pedigree file but no NRM"}},
      {kUniModel + "VARIANCE residual 1\n60\n", {"No covariance components given !"}},
      {kMuv3Model + "VARIANCE animal 3\n1 0 0 1 0 1\nVARIANCE residual 3\n1 0 0 1 0 1\n",
       {" No covariance matrix for random effect given in MODEL: \"pe\" ??", "Missing covariance matrix"}},
      // a full matrix where the upper triangle stands: on the line of the
      // last value, or on a line of its own after the block
      {kMuv3Model + "VARIANCE animal 3\n20 5 0\n5 30 0\n0 0 40\n",
       {"line 21: a line of values after the VARIANCE block of \"animal\" has ended",
        " ... the block holds more values than the upper triangle of its matrix: a matrix of order 3 takes 6 values",
        "Current line : \"0 0 40\"", "line 21 of the parameter file \"zelmor.par\""}},
      {kMuv3Model + "VARIANCE pe 2 # two traits\n10 2\n2 8\n",
       {"line 20: cannot place \"8\" after the last of the 3 values of \"pe\"",
        "the block holds more values than the upper triangle of its matrix: a matrix of order 2 takes 3 values"}},
      {kMuv3Model + "VARIANCE pe 2 DIA\n10 8\n-1\n",
       {"line 20: a line of values after the VARIANCE block of \"pe\" has ended",
        "more values than its diagonal matrix (DIA) of order 2: it takes the 2 variances"}},
      {kMuv3Model + "VARIANCE pe 2 IDE\n1 0 1\n", {"the block of an identity matrix (IDE) has no value lines"}},
      // a line that is neither values nor a keyword stays what it was
      {kMuv3Model + "VARIANCE pe 1\n1\nXVARIANCE animal 3\n", {"Invalid descriptor !"}},
      // the file ends where the values should stand: as a line that holds
      // no value, not a matrix of zeros
      {kUniModel + "VARIANCE residual 1\n",
       {" ERROR: reading starting values for random effect \"Residual\"",
        "running no. of component for which this occured = 1",
        "the parameter file ends where its values should stand", "Current line : \"VARIANCE residual 1\"",
        "line 13 of the parameter file \"zelmor.par\""}},
      {kUniModel + "VARIANCE animal 1\nVARIANCE residual 1\n60\n",
       {" ERROR: reading starting values for random effect \"animal\"",
        "found \"VARIANCE\" where value 1 should stand", "Current line : \"VARIANCE residual 1\""}},
      {kUniModel + "VARIANCE residual 1\n60\nVARIANCE animal 1 DIA\n",
       {"reading starting values for random effect \"animal\"", "the parameter file ends where its values should stand"}},
  });
}

TEST_F(VarBlocks, FixVarBlock) {
  const std::string file = "ANALYSIS MUV 3\nDATA d\nTR1 y1\nTR2 y2\nTR3 y3\nEND\nMODEL\nRAN pe\nRAN a\n"
                           "TR y1 1\nTR y2 2\nTR y3 3\nEND\n"
                           "VARIANCE residual 3\n1 0 0 1 0 1\nVARIANCE pe 3 DIA\n5 6 7\nVARIANCE a 3\n1 0 0 1 0 1\n";
  ReadResult r = read(file + "FIXVAR\npe 1 3\nEND\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" Fixing covariances for \"pe\"\n fix_ivarno 1 2 1 0 2\n")) << r.screen;
  EXPECT_TRUE(options.fixvariances);
  EXPECT_TRUE(fixparameters.fixedrand(1));
  EXPECT_FALSE(fixparameters.fixedrand(0));

  // ALL for a diagonal matrix; a full identity matrix; the residual under
  // any name beginning with RES.
  reset_state();
  r = read(file + "fixvar\npe ALL\na all\nresidual ALL\nEND\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  const auto& fv = fixparameters.fix_ivarno;
  EXPECT_EQ(fv(0, 1), -99);
  EXPECT_EQ(fv(1, 1), 1);
  EXPECT_EQ(fv(3, 1), 3);
  EXPECT_EQ(fv(0, 2), -99);
  EXPECT_EQ(fv(0, 0), -99);
  EXPECT_TRUE(model.identity(2));
  EXPECT_TRUE(model.identity(0));
  EXPECT_TRUE(r.shows(" ... matrix found to be equal to identity"));

  expect_stops({
      {file + "FIXVAR\npe 4\nEND\n", {"No. of variance to be fixed outside 1 to order of matrix"}},
      {file + "FIXVAR\npe 0\nEND\n", {"No. of variance to be fixed outside 1 to order of matrix"}},
      {file + "FIXVAR\npe x\nEND\n", {"Error reading no. of variance to be fixed"}},
      {file + "FIXVAR\npe\nEND\n", {"Error reading no. of variance to be fixed"}},
      {file + "FIXVAR\nPE ALL\nEND\n",
       {" Random effect for which covariances are to be fixed not found", "  ... looking for: \"PE\"",
        "  ... valid names: \"Residual\" 0", "  ... valid names: \"pe\" 1", "? typing error in parameter file ?"}},
      {file + "FIXVAR\na 1\nEND\n", {"can only fix complete non-diagonal covar. matrix", "work in progress"}},
      {file + "FIXVAR\npe 1\n", {"Fix parameters block incomplete !"}},
      {"ANALYSIS UNI\nDATA d\nid\ny\nEND\nMODEL\nTR y\nEND\nFIXVAR\n",
       {" Information on variances components to be \"fixed\" needs to",
        " be given *after* covariance matrices have been specified !", "Move block to bottom of .par file"}},
  });
}

TEST_F(VarBlocks, ZeroOutPseudoFixAndSePlus) {
  options.verbose = true;
  ReadResult r = read(kUniModel + kUniVars +
                      "ZEROUT\nherd 17\nEND\nPSEUDOFIX 0.5\nanimal 12\nanimal 14 # note\nEND\n"
                      "SE+\nSUM total 1 3 2(2.0)\nvra h2 1 4\nCOR rg 2 1 3\nSUMS twelve_characters_long 5\nEND\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(mmequations.naddzer, 1);
  EXPECT_EQ(mmequations.addzername(1), "herd");
  EXPECT_EQ(mmequations.iaddzer(1, 1), 17);
  EXPECT_EQ(mmequations.iaddzer(2, 1), 1);
  EXPECT_TRUE(r.shows("   1  herd" + std::string(32, ' ') + "17   1"));
  EXPECT_TRUE(options.pseudofix);
  EXPECT_EQ(randasfix.psfixfact, 0.5);
  EXPECT_EQ(randasfix.npsfix, 2);
  EXPECT_EQ(randasfix.psfixcode(2), 14);
  EXPECT_TRUE(r.shows(" asfix 2 animal 14"));
  const auto& u = usrdefcovs;
  EXPECT_EQ(u.naddsigs, 2);
  EXPECT_EQ(u.addcovname(1), "total");
  EXPECT_EQ(u.icovadd(0, 1), 3);
  EXPECT_EQ(u.icovadd(1, 1), 1);
  EXPECT_EQ(u.icovadd(3, 1), 2);
  EXPECT_EQ(u.fcovadd(2, 1), 1.0);
  EXPECT_EQ(u.fcovadd(3, 1), 2.0);
  EXPECT_EQ(u.addcovname(2), "twelve_charact");  // kept with 14 characters
  EXPECT_EQ(u.naddgps, 2);
  EXPECT_EQ(u.igpadd(1, 1), 1);
  EXPECT_EQ(u.igpadd(3, 1), 4);
  EXPECT_EQ(u.igpadd(1, 2), 2);
  EXPECT_EQ(u.igpadd(4, 2), 3);

  // Three traits: the trait number follows the code.
  reset_state();
  std::string muv3_herd = kMuv3Model;
  muv3_herd.replace(muv3_herd.find("TR1 id\n"), 7, "TR1 id\nherd\n");
  muv3_herd.replace(muv3_herd.find("TR2 id\n"), 7, "TR2 id\nherd\n");
  muv3_herd.replace(muv3_herd.find("RAN animal"), 10, "FIX herd 2\nRAN animal");
  r = read(muv3_herd + "ZEROUT\nherd 17 2\nEND\n");
  EXPECT_EQ(mmequations.iaddzer(2, 1), 2);

  expect_stops({
      {kMuv3Model + "ZEROUT\nherd 17\nEND\n", {"\"Zero out\" code or trait no."}},
      {kMuv3Model + "ZEROUT\nherd 17 4\nEND\n", {"\"Zero out\" trait no. outside 1 to no. of traits"}},
      {kMuv3Model + "ZEROUT\nherd 17 0\nEND\n", {"\"Zero out\" trait no. outside 1 to no. of traits"}},
      {"ANALYSIS UNI\nZEROUT\n", {"Specify model before additional FE dependencies !"}},
      {kUniModel + "ZEROUT\nEND\nZEROUT\nEND\n", {}},  // "alloc iaddzer" is the stop text
      {kUniModel + "ZEROUT\nherd 1\n", {"\"Zero out\" block incomplete !"}},
      {kUniModel + "PSEUDOFIX\nanimal x\nEND\n", {"Error reading pseudo-fix code"}},
      {kUniModel + "PSEUDOFIX\nanimal 1\n", {"Error reading PSEUDOFIX lines"}},
      {kUniModel + "SE+\nSUM t 1 2(0.5\nEND\n", {"Error reading term of SUM line"}},
      {kUniModel + "SE+\nRAT r 1 2\nEND\n", {"Invalid add. SE code found !"}},
      {kUniModel + "SE+\nVRA r 1\nEND\n", {"Something wrong parsing line !"}},
      {kUniModel + "SE+\nSUM t 1\n", {"Additional SE block incomplete !"}},
  });
}

}  // namespace zl::testing
