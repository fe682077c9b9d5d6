// The reader's dispatch, the ANALYSIS, DATA and PEDIGREE lines, the MODEL
// block and the final checks, over small parameter files.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "parfile_fixture.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl::testing {

namespace {

const std::string kUniData = "ANALYSIS UNI\nDATA d.dat\nid\nherd 10\ny\nEND\n";
const std::string kMuv2 = "ANALYSIS MUV 2\nDATA d.dat\nTR1 id\nherd 100\ny1\nTR2 id\nherd 100\ny2\nEND\n";
// Six lines like the univariate head, with the extra column "age" that the RRC lines name as
// control variable.
const std::string kRR = "ANALYSIS RR\nDATA d.dat\nid\nage\ny\nEND\n";

// Builds n numbered lines to run into an upper limit: lines(20, "FIX c", "(1)") gives "FIX c1(1)"
// to "FIX c20(1)". The number goes between head and tail, so the names differ and a stop can be
// traced to one line, as "c50" is when 49 columns are allowed.
std::string lines(int n, const std::string& head, const std::string& tail = "") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += head + std::to_string(i) + tail + "\n";
  return s;
}

}  // namespace

// Adds nothing to the fixture but its own suite name. SetUp runs once per test and read() does not
// clear anything, so a test that reads a second file calls reset_state() itself before doing so.
class ReadParFile : public ParFileTest {};

// The reader prints what is missing before it stops, so the four messages are expected as one
// unbroken text in this order. The final stop is looked for in the log file, not on the screen.
TEST_F(ReadParFile, CommentsOnlyMissEverything) {
  ReadResult r = read("# nothing but comments\n\n#   and blank lines\n");
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.screen.find(" Type of analysis not given\n Data file not fully specified\n"
                          " Model of analysis not fully specified\n Not enough traits specified\n"),
            std::string::npos)
      << r.screen;
  // The final checks belong to no single line, so the report must not quote one.
  EXPECT_FALSE(r.shows("Current line"));
  auto at = r.log.find("***** ERROR reading parameter file : Missing essential information !!!");
  ASSERT_NE(at, std::string::npos) << r.log;
  // The search starts at the position of the error report, which proves the order: first the
  // report, then the stop message.
  EXPECT_NE(r.log.find("Programmed (error) stop for \"ZELMOR\" encountered", at), std::string::npos) << r.log;

  // A minimal file for pooling needs none of it.
  reset_state();
  // Has to follow the reset and precede read(), which passes the option on untouched. The same
  // kind of file that stopped above must now return normally.
  options.minpar = true;
  EXPECT_FALSE(read("# nothing\n").stopped);
}

// Every case stops the run; the screen shows the texts given, in order.
TEST_F(ReadParFile, ErrorsStopWithTheirMessages) {
  // Each case is a whole file with its expected texts and starts from a reset state, so a case
  // needs its own ANALYSIS, DATA and PEDIGREE lines to get as far as the line it tests. The search
  // for a text begins where the previous one was found, not behind it: two texts may overlap, but
  // giving the same text twice does not prove that it was shown twice. Limits are tested one step
  // beyond the allowed value, such as 43 traits where 42 is the maximum, or c50 where a trait may
  // have 49 columns.
  expect_stops({
      // dispatch
      {"   # word\n", {"Invalid descriptor !", "Current line : \"# Word\""}},
      {"spec\n", {"Invalid descriptor !"}},
      {"FIX VAR\n", {"Invalid descriptor !", "Current line : \"FIX VAR\""}},
      {"FIXVAr\n", {"Invalid descriptor !"}},
      // a line that looks right in an editor: say what is in front of it
      {"\xEF\xBB\xBF# run\n",
       {"Invalid descriptor !", "Current line : \"\xEF\xBB\xBF# run\"",
        "   ... the line begins with a byte-order mark (bytes EF BB BF, which most editors do not show)"}},
      {"\xC2\xA0" "ANALYSIS UNI\n", {"Invalid descriptor !", "   ... the line begins with a non-ASCII character (bytes C2 A0)"}},
      // no file of starting values is read: say what to do instead
      {"STARTING values.dat\n",
       {"Starting values file not read", " ... the file \"values.dat\" is not read: leave this line out and give the values",
        "or continue an earlier run of this model from its \"BestPoint\" with -c"}},
      // ANALYSIS
      {"ANALYSIS MUV\n", {"Number of traits missing"}},
      {"ANALYSIS MUV PC\n", {"Number of traits missing"}},
      {"ANALYSIS MUV 43\n", {"line 1: no. of traits 43 is outside 1 to 42"}},
      {"ANALYSIS MUV 0\n", {"line 1: no. of traits 0 is outside 1 to 42"}},
      {"ANALYSIS MUV x\n", {"Something wrong parsing line !"}},
      {"ANALYSIS SPE\n", {"Special analysis - not yet implemented"}},
      {"ANALYSIS XYZ\n", {"Invalid analysis type specified"}},
      {"ANALYSIS\n", {"Invalid analysis type specified"}},
      {"ANALYSIS UNI\nANALYSIS MUV 2\n", {"Analysis type already given"}},
      // RR is one trait: a number of traits is refused at its line, not
      // dropped until the DATA block's second trait
      {"ANALYSIS RR 2\n",
       {"ANALYSIS RR is one trait - for 2 traits write ANALYSIS MRR 2", "Current line : \"ANALYSIS RR 2\""}},
      {"ANALYSIS RR PC 3 # growth\n", {"ANALYSIS RR PC is one trait - for 3 traits write ANALYSIS MRR PC 3"}},
      {"ANALYSIS RR2\n", {"ANALYSIS RR is one trait - for 2 traits write ANALYSIS MRR 2"}},
      {"ANALYSIS RR 0\n", {"ANALYSIS RR is one trait - for several traits write ANALYSIS MRR and their number"}},
      // DATA, individual layout
      {"ANALYSIS UNI\nDATA d\ny\nEND\nDATA e\ny\nEND\n", {"Data file already given", "Current line : \"DATA e\""}},
      {"ANALYSIS MUV 2\nDATA d\nTR0 a\n", {"Invalid trait no. in DATA block", "Current line : \"TR0 a\""}},
      {"ANALYSIS MUV 2\nDATA d\nTR3 a\n", {"Invalid trait no. in DATA block"}},
      {"DATA d\nTR43 a\n", {"Trait no. too big"}},
      {"ANALYSIS MUV 2\nDATA d\nTRAIT a\n", {"No trait no. found !"}},
      {"ANALYSIS MUV 2\nDATA d\nTR x\n", {"Expect digit !"}},
      {"ANALYSIS MUV 2\nDATA d\nTR \n", {"Missing number !"}},
      {"ANALYSIS UNI\nDATA d\nCOL herd\n", {"Something wrong parsing line !"}},
      {"ANALYSIS UNI\nDATA d\n" + lines(50, "c"), {"Too many data columns for a trait (max. 49)", "\"c50\""}},
      // every stop names the file, the line number and the line
      {"ANALYSIS UNI\nDATA d\n# the columns\nherd many\n",
       {"Something wrong parsing line !", "Current line : \"herd many\"",
        "  ... line 4 of the parameter file \"zelmor.par\""}},
      {"DATA d\nTR2 a\nEND\nANALYSIS UNI\nMODEL\nTR y\nEND\n",
       {"Data columns given for trait no. 2 - above no. of traits"}},
      // DATA, grouped layout
      {"DATA d GRP\n", {"Give analysis type before grouped data !"}},
      {"ANALYSIS MUV 2\nDATA d grp\nid\n", {"Expect line with trait no.s here"}},
      {"ANALYSIS MUV 2\nDATA d grp\nTRN 1\nid\nEND\n", {"Grouped data : trait(s) omitted"}},
      {"ANALYSIS MUV 2\nDATA d grp\nTRN\nNAM y1\n", {"Fewer names than traits on NAM line"}},
      // PEDIGREE
      {"PEDIGREE p\nPEDIGREE q\n", {"Pedigree file already given"}},
      {"PEDIGREE p +INBR SIRE+MGD\n", {"Give SIRE+MGD specification before +VAR"}},
      {"PEDIGREE p +SEX0.5.5\n",
       {"Error: trying to read dosage comp. factor", "PEDIGREE p +SEX0.5.5", "line 1 of the parameter file"}},
      // the inverses divide the males' rows by the factor
      {"PEDIGREE p +SEX0\n", {"Error: dosage comp. factor 0 - the relationship inverse divides", "PEDIGREE p +SEX0",
                               "line 1 of the parameter file"}},
      {"PEDIGREE p +SEX-0.000\n", {"Error: dosage comp. factor 0", "PEDIGREE p +SEX-0.000"}},
      {"PEDIGREE p +GGRP\n",
       {"Pedigree file: +GGRP but no. of groups missing", "PEDIGREE p +GGRP", "line 1 of the parameter file"}},
      {"PEDIGREE p +ggrp +inbr\n", {"Pedigree file: +GGRP - error reading no. of groups", "PEDIGREE p +GGRP +inbr"}},
      {"PEDIGREE p +INBR X +SEX\n", {"Unknown code X", "Current line : \"PEDIGREE p +INBR X +SEX\"", "line 1 of the"}},
      {"PEDIGREE p +fudge\n", {"Unknown code +FUDGE"}},
      // MODEL block
      {"MODEL\n", {"Specify analysis type before model !"}},
      {kUniData + "MODEL\nBAD x\n", {"Invalid code in model specification"}},
      {kUniData + "MODEL\nFIX\n", {"Name missing on model line !"}},
      {kUniData + "MODEL\nRAN a N\n", {"cov. option too short"}},
      {kUniData + "MODEL\nRAN a AB\n", {"Invalid covariance structure"}},
      {kUniData + "MODEL\nRAN animal NRM\n",
       {"Covariance option \"NRM\" specified for: \"animal\"", "   - but no pedigree file has been specified !"}},
      {kUniData + "MODEL\nRAN dam SEX\n", {"Covariance option \"SEX\" specified for: \"dam\"",
                                          "   - need to give corresponding \"NRM\" effect first"}},
      {"PEDIGREE p\n" + kUniData + "MODEL\nRAN a NRM\nRAN d SEX\n",
       {"   - this requires +SEX variable for pedigree file", "     but this has not been given"}},
      {kUniData + "MODEL\nRAN a(2,LEG)\n", {"\"(\" in name only allowed with RR analyses"}},
      {kUniData + "MODEL\nCOV age\n", {"Missing \"(\" in covariable"}},
      {kUniData + "MODEL\nCOV age(2\n", {"Missing \")\" in covariable"}},
      {kUniData + "MODEL\nRRC age\n", {"Code only valid with RR analysis !"}},
      {kUniData + "MODEL\nNUM x\n", {"Invalid for \"equal model\" opt."}},
      {kUniData + "MODEL\nTR y 0.5\n", {"Decimal point in missing value code ?"}},
      {kUniData + "MODEL\nTR y \"5\"->2\n", {"Invalid trait no. ?"}},
      {kUniData + "MODEL\n" + lines(30, "FIX f"), {"Max. no. of fixed effects per trait exceeded !", "\"FIX f30\""}},
      {kUniData + "MODEL\n" + lines(20, "FIX c", "(1)"), {"Max. no. of covariables per trait exceeded !"}},
      {kUniData + "MODEL\n" + lines(8, "RAN r"), {"Max. no. of random effects per trait exceeded !"}},
      {kUniData + "MODEL\n" + lines(10, "EXT e"), {"Max. no. of extra effects per trait exceeded !"}},
      {kMuv2 + "PEDIGREE p.dat\nMODEL\nRAN id NRM 1 3\n", {"Invalid trait no. specified", "Current line : \"RAN id NRM 1 3\""}},
      {kMuv2 + "MODEL\nFIX herd 1 2 1\n", {"Invalid no. of traits"}},
      {kMuv2 + "MODEL\nFIX herd 2 2\n", {"Duplicate trait no. found"}},
      {kMuv2 + "MODEL\nFIX herd 1 x\n", {"line 11: cannot place \"x\" where the numbers of the traits stand"}},
      {kMuv2 + "MODEL\nTR y1\n", {"Trait no. missing ?"}},
      {kMuv2 + "MODEL\nTR y1 3\n", {"Invalid trait no. ?"}},
      {kMuv2 + "MODEL\nTR y1 \"5\">1\n", {"Invalid syntax for renumbering of traits\n", "TR y1 \"5\">1 7 12  \"5\">1"}},
      {kMuv2 + "MODEL\nTR y1 \"5x\"->1\n", {"Invalid syntax for renumbering of traits\n"}},
      {kMuv2 + "MODEL\nTR y1 \"50\"->1\n", {"Trait no. in renumbering must be 1 to 42"}},
      {kMuv2 + "MODEL\nTR y1 \"5\"->3\n", {"Invalid trait no. ?"}},
      {kRR + "MODEL\nRAN a\n", {"RR analysis - no \"(\" in name"}},
      {kRR + "MODEL\nRAN a(2\n", {"RR analysis - no \",\" in name"}},
      {kRR + "MODEL\nRAN a(x,LEG)\n", {"Failed reading order of RR"}},
      {kRR + "MODEL\nRRC age(20)\n", {"Missing symbol \"-\" ?"}},
      {kRR + "MODEL\nRRC age(20-30\n", {"Missing bracket \")\" ?"}},
      {kRR + "MODEL\nRRC age(-5-10)\n", {"1st no. in RRC range"}},
      {kRR + "MODEL\nRRC age(5-)\n", {"2nd no. in RRC range"}},
      {kRR + "MODEL\nRRC age(a-10)\n", {"1st no. in RRC range"}},
      {kRR + "MODEL\nRRC t\nRRC age(1-9)\n", {"Error: range restrictions allowed for 1st control variable only"}},
      {kRR + "MODEL\n" + lines(5, "RRC t"), {"Max. no. of RR control variables exceeded !"}},
      // POOL block
      {kUniData + "POOL\nSMALL 0.001\n", {"POOL block not complete ?"}},
      {"POOL\nEND\n", {"Error: Model not set but no \"MINPAR\" option"}},
      // final checks
      {kUniData + "MODEL\nTR y\nEND\n", {"No residual covariance matrix given !"}},
      {kMuv2 + "MODEL\nTR y1 1\nEND\n", {"Not enough traits specified", "Missing essential information !!!"}},
      {kUniData + "MODEL\nTR y\n", {"Model of analysis not fully specified", "Missing essential information !!!"}},
      {"ANALYSIS UNI\nDATA d\nid\n",
       {"Data file not fully specified", "Missing essential information !!!",
        "  ... in the parameter file \"zelmor.par\", read to its end"}},
  });
}

TEST_F(ReadParFile, AnalysisLine) {
  // One row per spelling of the line, with the state it must leave behind. The rows mix upper and
  // lower case, PC before the count, and comments; in "RR # 2 weighings" the 2 stands behind the
  // "#" and must not be taken for a number of traits.
  const struct {
    const char* line;
    // The type is 1 for UNI, 2 for MUV, 3 for RR and 4 for MRR. The number of traits is 1 for UNI
    // and RR, whether or not RR is followed by a 1.
    int type, nq;
    bool pc;
    // The text as typed, in its own case and without the rest of a comment: "muv 3 # three traits"
    // is kept as "muv 3 #".
    const char* analysis;
    // The normalised code, independent of what was typed: "rrx" and "RR PC" both give "RR1", and
    // PC leaves no trace in it.
    const char* b;
  } cases[] = {
      {"ANALYSIS UNI", 1, 1, false, "UNI", "UNI"},
      {"analysis muv 3 # three traits", 2, 3, false, "muv 3 #", "MUV"},
      {"ANALYSIS MUV PC 3", 2, 3, true, "MUV PC 3", "MUV"},
      {"ANA MUV pc 42", 2, 42, true, "MUV pc 42", "MUV"},
      {"ANALYSIS RR PC", 3, 1, true, "RR PC", "RR1"},
      {"ANALYSIS RR 1", 3, 1, false, "RR 1", "RR1"},
      {"ANALYSIS RR # 2 weighings", 3, 1, false, "RR #", "RR1"},
      {"ANALYSIS MRR 2", 4, 2, false, "MRR 2", "MRR"},
      {"ANALYSIS rrx", 3, 1, false, "rrx", "RR1"},
      {"ANALYSIS MRR PC 2", 4, 2, true, "MRR PC 2", "MRR"},
  };
  for (const auto& c : cases) {
    // Results are kept in shared state that outlives a read, so a row without this reset would
    // start with the analysis type of the row before.
    reset_state();
    options.batchrun = true;
    // The file is this one line, so the run ends in the final checks. The values below are read
    // from the state after that stop, which does not undo them.
    ReadResult r = read(std::string(c.line) + "\n");
    EXPECT_EQ(model.anal_type, c.type) << c.line;
    EXPECT_EQ(numbers.nq, c.nq) << c.line;
    EXPECT_EQ(options.principal, c.pc) << c.line;
    EXPECT_EQ(model.analysis, c.analysis) << c.line;
    EXPECT_EQ(model.bnalysis, c.b) << c.line;
    // Types 3 and 4 are the random regressions, so one comparison covers RR and MRR.
    EXPECT_EQ(options.randreg, c.type >= 3) << c.line;
    // The arrays by trait get their size from the ANALYSIS line: "MUV pc 42" must leave an upper
    // bound of 42 before any model line is read.
    EXPECT_EQ(numbers.nrand.hi(), c.nq) << c.line;
    // Shows that the ANALYSIS line itself was accepted and the reader went on to the final checks;
    // a stop at the line would not give this message.
    EXPECT_TRUE(r.shows("Data file not fully specified")) << c.line;
  }
}

TEST_F(ReadParFile, DataColumnsIndividualLayout) {
  // The result is dropped because the stop is expected; the checks that follow look at the columns
  // stored before it.
  read("ANALYSIS MUV 12\nDATA my.dat\n"
       "TR1\nCOLherd 500\nCOLOUR\n"
       "tr2 code\nTraitX\n"  // a column name beginning with Tr in a multivariate analysis stops
       "END\n");
  // The file stops at TraitX; what came before is stored.
  EXPECT_EQ(filenames.datfile, "my.dat");
  // The TR1 line itself counts as the first column although no name follows the number, so COLherd
  // and COLOUR become columns 2 and 3.
  EXPECT_EQ(datafile.ndatcol(1), 3);
  EXPECT_EQ(datafile.colname(1, 1), "");
  // The leading COL is taken off as a keyword even without a blank behind it, leaving "herd" with
  // its 500 levels.
  EXPECT_EQ(datafile.colname(2, 1), "herd");
  EXPECT_EQ(datafile.mlevels(2, 1), 500);
  // The same rule cuts a real name: COLOUR loses its first three letters.
  EXPECT_EQ(datafile.colname(3, 1), "OUR");
  // Without a number after the name the maximum number of levels is -1, which tells it apart from
  // a given count.
  EXPECT_EQ(datafile.mlevels(3, 1), -1);
  // The item after the trait number is the name of that trait's first column, and the keyword may
  // be in lower case.
  EXPECT_EQ(datafile.colname(1, 2), "code");

  reset_state();
  // Two lines name trait 12, and the second adds to its columns instead of starting again. At most
  // two digits are taken as the trait number: TR123 is trait 12 followed by a column called "3".
  ReadResult r = read("ANALYSIS MUV 12\nDATA d\nTR 12 code\nTR123\nx012345678901234567890123 7\nEND\n");
  EXPECT_EQ(datafile.ndatcol(12), 3);
  EXPECT_EQ(datafile.colname(1, 12), "code");
  EXPECT_EQ(datafile.colname(2, 12), "3");
  EXPECT_EQ(datafile.colname(3, 12), "x0123456789012345678");  // cut to 20
  // The cut shortens the stored name only; the number behind the full item is still found.
  EXPECT_EQ(datafile.mlevels(3, 12), 7);
  // Eleven of the twelve traits have no columns here, and the message still does not appear once
  // END has closed the block.
  EXPECT_FALSE(r.shows("Data file not fully specified"));

  // Univariate: a column named TRAITX is kept after a warning.
  reset_state();
  // The same name stops a multivariate analysis, as in the first part of this test, because TR
  // starts a trait line there. With one trait it can be kept as a column.
  r = read("ANALYSIS UNI\nDATA d\nid\nTRAITX\nEND\n");
  EXPECT_TRUE(r.shows("Warning: Column name starting with \"TR\" found"));
  EXPECT_EQ(datafile.colname(2, 1), "TRAITX");
  EXPECT_FALSE(r.shows("Data file not fully specified"));
}

TEST_F(ReadParFile, DataColumnsGroupedLayout) {
  // TRN without numbers addresses all three traits, so id and herd become columns 1 and 2 of each.
  // NAM then gives names in the order of the last TRN line: after "TRN 3 1" the name y3 goes to
  // trait 3 and y1 to trait 1.
  ReadResult r = read("ANALYSIS MUV 3\nDATA d.dat grp\nTRN\nid\nherd 50\nTRN 3 1\nNAM y3 y1\nTRN 2\nNAM y2\nend\n");
  EXPECT_TRUE(r.shows(" end grp data"));
  EXPECT_FALSE(r.shows("Data file not fully specified"));
  // Two shared columns plus one from a NAM line make three for each trait, although trait 2 gets
  // its name from a later TRN group than the others.
  EXPECT_EQ(datafile.ndatcol(1), 3);
  EXPECT_EQ(datafile.ndatcol(2), 3);
  EXPECT_EQ(datafile.ndatcol(3), 3);
  for (int q = 1; q <= 3; ++q) {
    EXPECT_EQ(datafile.colname(1, q), "id");
    EXPECT_EQ(datafile.colname(2, q), "herd");
    EXPECT_EQ(datafile.mlevels(2, q), 50);
    // Fails if NAM hands out names by ascending trait number instead of the order on the TRN line,
    // since traits 1 and 3 would then be swapped.
    EXPECT_EQ(datafile.colname(3, q), "y" + std::to_string(q));
  }
  // A third item "GR" is no grouped layout, and has no place.
  reset_state();
  EXPECT_TRUE(read("ANALYSIS MUV 2\nDATA d.dat GR\nTR1 a\nTR2 b\nEND\n")
                  .shows("line 2: cannot place \"GR\" after the data file name"));
}

TEST_F(ReadParFile, PedigreeOptions) {
  // Each row gives one PEDIGREE line and the column layout it must lead to. A pedigree has three
  // columns to begin with, and each of MGD, +INBR, +SEX and +GGRP adds one.
  const struct {
    const char* line;
    // The number of columns, then the positions of the inbreeding and sex columns, with 0 for one
    // not given. Positions follow the order of the options: "+INBR +SEX" puts them in 4 and 5,
    // while in "+GGRP 12 +INBR" the groups come first and inbreeding moves to 5.
    int nidin, inbr, sex;
    // SIRE alone sets the first flag and SIRE+MGD the first two. A number after +SEX sets dosage,
    // and a minus sign in front of it sets ainv as well.
    bool sire, mgd, dosage, ainv;
    // Held without its sign: "+sex-0.5" gives 0.5 here, and the minus survives only in the ainv
    // flag.
    double gamma;
    int ngg;
  } cases[] = {
      {"PEDIGREE peds.dat +INBR +SEX", 5, 4, 5, false, false, false, false, 0.0, 0},
      {"PEDIGREE peds.dat SIRE+MGD +INBR", 5, 5, 0, true, true, false, false, 0.0, 0},
      {"PEDIGREE peds.dat sire", 3, 0, 0, true, false, false, false, 0.0, 0},
      {"PEDIGREE peds.dat +SEX0.5", 4, 0, 4, false, false, true, false, 0.5, 0},
      {"PEDIGREE peds.dat +sex-0.5", 4, 0, 4, false, false, true, true, 0.5, 0},
      {"PEDIGREE peds.dat +GGRP12", 4, 0, 0, false, false, false, false, 0.0, 12},
      // The count detached from the option is read and used up.
      {"PEDIGREE peds.dat +GGRP 12 +INBR", 5, 5, 0, false, false, false, false, 0.0, 12},
      {"PEDIGREE peds.dat +GGRP 5", 4, 0, 0, false, false, false, false, 0.0, 5},
  };
  for (const auto& c : cases) {
    reset_state();
    // With neither analysis nor data given the run stops later on; only the state left by the
    // PEDIGREE line matters here.
    read(std::string(c.line) + "\n");
    EXPECT_EQ(filenames.pedfile, "peds.dat");
    EXPECT_TRUE(options.pedigrees);
    EXPECT_EQ(pedigreelist.nidin, c.nidin) << c.line;
    EXPECT_EQ(pedigreelist.ivarinbr, c.inbr) << c.line;
    EXPECT_EQ(pedigreelist.ivarsex, c.sex) << c.line;
    EXPECT_EQ(options.siremodel, c.sire) << c.line;
    EXPECT_EQ(options.siremgd, c.mgd) << c.line;
    EXPECT_EQ(pedigreelist.dosage, c.dosage) << c.line;
    EXPECT_EQ(pedigreelist.dose_ainv, c.ainv) << c.line;
    EXPECT_DOUBLE_EQ(pedigreelist.dc_gamma, c.gamma) << c.line;
    EXPECT_EQ(geneticgroups.nggroups, c.ngg) << c.line;
    // The flag has to agree with the count, so it is set just in the rows with a positive number
    // of groups.
    EXPECT_EQ(geneticgroups.gengroups, c.ngg > 0) << c.line;
  }
}

TEST_F(ReadParFile, ModelBlockPerTrait) {
  // Mixes lines with and without trait numbers. A line without them applies to all three traits,
  // as "FIX herd" and "ran mat" do; "RAN animal NRM 1 3" adds a term to traits 1 and 3 alone.
  // Effects are therefore numbered within a trait, and the same index can mean different effects
  // in different traits.
  ReadResult r = read("PEDIGREE p\nANALYSIS MUV 3\n"
                      "MODEL\n"
                      "FIX herd\n"
                      "FIX age(2) 2\n"
                      "COV wt(1) 1 3\n"
                      "RAN animal NRM 1 3\n"
                      "RAN pe 2\n"
                      "ran mat\n"
                      "EXT cg 3\n"
                      "SUB id 1\n"
                      "MEAN 1 3\n"  // the trait numbers follow the keyword
                      "TR y1 1 -9\n"
                      "TR y2 \"7\"->2\n"
                      "Trait y3 3\n"
                      "END\n");
  // The file has no DATA block and no covariance matrices, so the stop is expected. The model was
  // stored by then.
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(options.equal_model);
  // One fixed effect per trait, for trait 2 too: "FIX age(2) 2" is counted with the covariables
  // because of the bracket in its name.
  EXPECT_EQ(numbers.nfix(1), 1);
  EXPECT_EQ(numbers.nfix(3), 1);
  EXPECT_EQ(model.fixed(1, 2), "herd");
  EXPECT_EQ(numbers.ncov(1), 1);
  EXPECT_EQ(numbers.ncov(2), 1);
  EXPECT_EQ(numbers.ncov(3), 1);
  // The number in brackets stays part of the stored name. Trait 2 gets its covariable from a FIX
  // line and trait 3 from a COV line, and both end up in the same list.
  EXPECT_EQ(model.covar(1, 2), "age(2)");
  EXPECT_EQ(model.covar(1, 3), "wt(1)");
  // Marks a covariable given without a covariance option, in contrast to the IDE that a random
  // effect gets by default.
  EXPECT_EQ(model.covcov(1, 3), "XXX");
  // Each trait reaches two by its own route: animal and mat for traits 1 and 3, pe and mat for
  // trait 2.
  EXPECT_EQ(numbers.nrand(1), 2);
  EXPECT_EQ(numbers.nrand(2), 2);
  EXPECT_EQ(numbers.nrand(3), 2);
  EXPECT_EQ(model.random(1, 1), "animal");
  EXPECT_EQ(model.covrand(1, 1), "NRM");
  EXPECT_EQ(model.random(1, 2), "pe");
  // "RAN pe 2" names no covariance option; the 2 has to be read as a trait number and the option
  // filled in as IDE.
  EXPECT_EQ(model.covrand(1, 2), "IDE");
  // Second in trait 3, behind animal, as effects keep the order of their lines.
  EXPECT_EQ(model.random(2, 3), "mat");
  EXPECT_EQ(numbers.next(3), 1);
  EXPECT_EQ(model.extra(1, 3), "cg");
  EXPECT_TRUE(model.subject_set(1));
  EXPECT_FALSE(model.subject_set(2));
  EXPECT_EQ(model.subjname(1), "id");
  // Trait 2 is not on the MEAN line and must stay unset; a reader that took the 1 for a name would
  // lose trait 1.
  EXPECT_TRUE(model.mean(1));
  EXPECT_FALSE(model.mean(2));
  EXPECT_TRUE(model.mean(3));
  EXPECT_EQ(model.trait(1), "y1");
  EXPECT_EQ(datafile.missvalue(1), -9);
  // The default when a TR line gives no missing-value code. The renumbering item on this line must
  // not be mistaken for one.
  EXPECT_EQ(datafile.missvalue(2), -123456789);
  EXPECT_EQ(model.trait(3), "y3");
  // The item "7"->2 says that code 7 in the data stands for trait 2, so the two tables are
  // inverses: newno(7) is 2 and oldno(2) is 7. A trait without such an item keeps its number, as
  // trait 3 does.
  EXPECT_TRUE(datafile.renumber_iq);
  EXPECT_EQ(datafile.iq_newno(7), 2);
  EXPECT_EQ(datafile.iq_oldno(2), 7);
  EXPECT_EQ(datafile.iq_newno(3), 3);
  // Sizes of the per-matrix arrays: 3 RAN lines, at most 2 per trait.
  EXPECT_EQ(numbers.mrand, 3);
  // No VARIANCE line has been read, so the count of matrices is still 0 although the arrays
  // already have room for three.
  EXPECT_EQ(numbers.krand, 0);
  // A symmetric matrix is stored as one triangle: order 2 x 3 = 6 needs 6 x 7 / 2 = 21 elements,
  // which is 3 x 7.
  EXPECT_EQ(model.cov.hi1(), 3 * 7);  // a matrix of order 2 nq
  EXPECT_EQ(model.cov.hi2(), 3);
  // Matrices are counted from 0 because place 0 belongs to the residual; the random effects start
  // at 1.
  EXPECT_EQ(model.kkfit.lo(), 0);
}

TEST_F(ReadParFile, ModelBlockEqualModels) {
  // With EQ every line applies to all traits and carries no trait numbers;
  // the option of a PSP covariable is read.
  read("ANALYSIS MUV 2\nMODEL EQUAL\nCOV age(2,PSP) IDE\nRAN pe\nTR y1 1\nTR y2 2\nEND\n");
  // Set by the word after MODEL. Each check in the loop below then has to hold for both traits,
  // though the file gives each term once.
  EXPECT_TRUE(options.equal_model);
  for (int q = 1; q <= 2; ++q) {
    EXPECT_EQ(model.covar(1, q), "age(2,PSP)");
    EXPECT_EQ(model.covcov(1, q), "IDE");
    // A PSP covariable is counted here on top of its place among the covariables. It needs a
    // covariance matrix of its own, which is why it also enters the total below.
    EXPECT_EQ(numbers.nsemip(q), 1);
    EXPECT_EQ(model.random(1, q), "pe");
  }
  EXPECT_TRUE(options.semipar);
  EXPECT_EQ(numbers.mrand, 2);  // nrand + nsemip

  // Univariate: a trait line with the number 1 is a missing-value code of 1,
  // with a warning that does not stop.
  reset_state();
  // The model is complete but no VARIANCE line follows, so the run still ends, at the check for
  // the residual matrix. Finding that message at the end of the test shows that the warning itself
  // let the reader go on.
  ReadResult r = read(kUniData + "MODEL\nTR y 1\nEND\n");
  EXPECT_TRUE(r.shows("WARNING: univariate analysis - no trait no. to be given"));
  EXPECT_TRUE(r.shows(" -> remove if this is not as intended!"));
  EXPECT_EQ(datafile.missvalue(1), 1);
  EXPECT_TRUE(r.shows("No residual covariance matrix given !"));
}

TEST_F(ReadParFile, ModelBlockRandomRegression) {
  // The two random effects have orders of fit 3 and 4, and the larger one decides the size of the
  // matrices: a triangle of order 2 x 4 = 8 has 8 x 9 / 2 = 36 elements.
  ReadResult r = read(kRR + "MODEL\nRRC age(20-120)\nRAN animal(3,LEG)\nRAN pe(4,LEG)\nTR y\nEND\n");
  EXPECT_TRUE(r.shows(" subset of RRC values: range 20 120"));
  // Set because the RRC line gives a range; the limits on either side of the "-" are stored as
  // whole numbers.
  EXPECT_TRUE(options.limit_rrc);
  EXPECT_EQ(datafile.rrc_minval, 20);
  EXPECT_EQ(datafile.rrc_maxval, 120);
  // The control variable is kept twice, by trait and in a list for the whole analysis. With one
  // trait both hold one entry, and the range in brackets is not part of the name.
  EXPECT_EQ(numbers.nmeta(1), 1);
  EXPECT_EQ(model.rricontrol(1, 1), "age");
  EXPECT_EQ(numbers.mmeta, 1);
  EXPECT_EQ(model.rrcontrol(1), "age");
  // Unlike the control variable, a random effect keeps its brackets with order and function as
  // part of its name.
  EXPECT_EQ(model.random(1, 1), "animal(3,LEG)");
  // Room for the largest order of fit: m = 4, m(2m + 1) rows.
  EXPECT_EQ(model.cov.hi1(), 36);
}

TEST_F(ReadParFile, TopLevelLinesAndPool) {
  options.continew = true;  // starting values from a file only when continuing
  // Lines outside the blocks, in lower case and before ANALYSIS. The POOL block stops the run at
  // its end line, so the analysis, data and model that follow are never reached here.
  ReadResult r = read("runoptions -v\ncomment   My first   analysis\nTOTAL x\n"
                      "starting start.dat\nPOOL\nanything\nend\n" +
                      kUniData + "MODEL\nTR y\nEND\n");
  // Blanks in front of the text are dropped, those inside it are kept, and the case stays as
  // typed.
  EXPECT_EQ(model.commentline, "My first   analysis");
  EXPECT_TRUE(options.comment);
  EXPECT_EQ(filenames.stvalfile, "start.dat");
  EXPECT_TRUE(options.startfile);
  // The POOL block before the model: passed over, then its model check stops.
  EXPECT_TRUE(r.shows("Error: Model not set but no \"MINPAR\" option"));

  reset_state();
  options.continew = true;
  // The same POOL block after a model passes its check. The missing residual matrix is what stops
  // this run, and its message proves that the reader got beyond the block.
  r = read(kUniData + "MODEL\nTR y\nEND\nPOOL\nanything\nEND\n");
  EXPECT_TRUE(r.shows("No residual covariance matrix given !"));
}

TEST_F(ReadParFile, VerboseEcho) {
  // Set after SetUp has reset the state and before read(), which leaves the options as they are.
  options.verbose = true;
  ReadResult r = read("# comment\nanalysis uni\nDATA d\nid\nEND\nmodel\nTR y\nEND\n");
  EXPECT_TRUE(r.shows(" **analysis uni**\n"));  // echoed before upper-casing
  EXPECT_FALSE(r.shows("# comment"));
  // The quoted code is the text as typed, while the type number comes from the recognised code.
  EXPECT_TRUE(r.shows("  Analysis type = 1  \"uni\""));
  EXPECT_TRUE(r.shows("  Trait no.  1  \"y\"  Missing value  -123456789"));
  // The file has eight lines, but the comment in front is not counted, which leaves seven. The
  // number is thus a count of lines used and differs from the line numbers given in error
  // messages.
  EXPECT_TRUE(r.shows(" End of parameter file reached :   7 lines read"));
}


TEST_F(ReadParFile, ItemsEndingInColumns87And88AreRead) {
  // Trait numbers in columns 87 and 88 belong to the list.
  std::string ext = "EXT cg 1";
  // Fills with blanks so that the digit ends exactly in the wanted column: the text has 8
  // characters, so 87 - 8 - 1 = 78 blanks are put in front of the "3".
  ext += std::string(87 - ext.size() - 1, ' ') + "3";
  ASSERT_EQ(ext.size(), 87u);
  std::string ran = "RAN pe";
  ran += std::string(88 - ran.size() - 1, ' ') + "2";
  read("ANALYSIS MUV 3\nMODEL\n" + ext + "\n" + ran + "\nEND\n");
  EXPECT_EQ(numbers.next(1), 1);
  EXPECT_EQ(numbers.next(2), 0);
  // Depends on the digit in column 87: if it were lost, the line would still be valid and name
  // trait 1 alone.
  EXPECT_EQ(numbers.next(3), 1);
  // If the 2 in column 88 were lost, the line would carry no trait number and apply to all traits,
  // so the zero for trait 1 matters as much as the one for trait 2.
  EXPECT_EQ(numbers.nrand(1), 0);
  EXPECT_EQ(numbers.nrand(2), 1);
}


// A word or number a line has no place for stops the run naming the line
// and the word; what the line reads is unchanged.
TEST_F(ReadParFile, WordsWithoutAPlaceStopNamingThem) {
  const std::string model = "MODEL\nFIX herd\nRAN id IDE\nTR y\nEND\n";
  const std::string vars = "VARIANCE id 1\n1\nVARIANCE residual 1\n2\n";
  const std::string rr = kRR + "MODEL\nRRC age\nRAN id(2,LEG) IDE\nTR y\nEND\nVARIANCE id 2\n1 0 1\n";
  // The first text names the line and the refused word. Where a second is given, it is mostly the
  // hint at the right form, such as "ANALYSIS MUV PC 3" for "MUV 3 pc", or the name of what was
  // expected.
  expect_stops({
      {"ANALYSIS MUV 3 pc\n", {"line 1: cannot place \"pc\" after the number of traits", "ANALYSIS MUV PC 3"}},
      {"ANALYSIS MRR 2 PC\n", {"line 1: cannot place \"PC\" after the number of traits", "ANALYSIS MRR PC 2"}},
      {"ANALYSIS MUV 3,4\n", {"Something wrong parsing line !"}},
      {"ANALYSIS UNI x\n", {"line 1: cannot place \"x\" after the analysis code UNI"}},
      {"ANALYSIS RR PC 1 x\n", {"line 1: cannot place \"x\" after the analysis code RR"}},
      {"STARTING VALUES s.dat x\n", {"line 1: cannot place \"x\" after the name of the file of starting values"}},
      {"PEDIGREE p +SEX0.5x\n", {"line 1: cannot place \"X\" after +SEX and its dosage compensation factor"}},
      {"ANALYSIS MUV 2\nDATA d.dat GRP x\n", {"line 2: cannot place \"x\" after GRP"}},
      {"ANALYSIS MUV 2\nDATA d.dat GRP\nTRN\nid 5 x\n", {"line 4: cannot place \"x\" after the maximum no. of levels"}},
      {"ANALYSIS MUV 2\nDATA d.dat GRP\nTRN 1 2\nNAM y1 y2 y3\n", {"line 4: cannot place \"y3\" after the names of the 2 traits"}},
      {kUniData + "MODEL EQ x\n", {"line 7: cannot place \"x\" after MODEL EQ"}},
      {kUniData + "MODEL\nMEAN mu 2\n", {"Invalid trait no. specified"}},
      {kUniData + "MODEL\nTR y -9 x\n", {"line 8: cannot place \"x\" after the missing-value code"}},
      {kUniData + "MODEL\nRAN id IDE x\n", {"line 8: cannot place \"x\" where the numbers of the traits stand"}},
      {kMuv2 + "MODEL EQ\nSUB id 2\n", {"line 11: cannot place \"2\" as trait numbers of a line of one model"}},
      // the VARIANCE lines
      {kUniData + model + "VARIANCE id 1 IDE DIA\n", {"line 12: cannot place \"DIA\" after the option IDE"}},
      {kUniData + model + "VARIANCE id 1 2\n", {"line 12: cannot place \"2\" as the rank of \"id\"", "(ANALYSIS UNI PC)"}},
      {kUniData + model + "VARIANCE id 1 1 1\n", {"line 12: cannot place \"1\" after the order and the rank of \"id\""}},
      {kUniData + model + "VARIANCE residual 1 1 1\n",
       {"line 12: cannot place \"1\" after the order and the rank of the residual matrix"}},
      {kUniData + model + "VARIANCE residual -1\n", {"line 12: cannot place \"-1\" as the order of the residual matrix"}},
      {kUniData + model + "VARIANCE residual inf\n", {"line 12: cannot place \"inf\" as the order of the residual matrix"}},
      {kUniData + model + "VARIANCE id 1\n1 2\n", {"line 13: cannot place \"2\" after the last of the 1 values of \"id\""}},
      {"ANALYSIS MUV PC 2\nDATA d.dat\nTR1 id\ny1\nTR2 id\ny2\nEND\nMODEL\nRAN id IDE\nTR y1 1\nTR y2 2\nEND\n"
       "VARIANCE id 2 1 1\n",
       {"line 13: cannot place \"1\" after the order and the rank of \"id\""}},
      {rr + "VARIANCE residual 1 HOM weight\n",
       {"line 14: cannot place \"weight\" as the control variable of the residual classes", "\"age\""}},
      {rr + "VARIANCE residual 1 HOM 2\n", {"line 14: cannot place \"2\" as the control variable"}},
      {rr + "VARIANCE residual 1 IND 2 classes.dat x\n", {"line 14: cannot place \"x\" as an option of the VARIANCE line"}},
      {rr + "VARIANCE residual 1 HET 2\n1 5 2.0 3.0\n", {"line 15: cannot place \"3.0\" after the last of the 1 values"}},
      // the blocks after the covariance matrices
      {kUniData + model + vars + "ZEROUT\nherd 3 1 2\n", {"line 17: cannot place \"2\" after the trait no. of a level"}},
      {kUniData + model + vars + "PSEUDOFIX 0.5 2\n", {"line 16: cannot place \"2\" after the factor of the PSEUDOFIX line"}},
      {kUniData + model + vars + "PSEUDOFIX\nid 3 4\n", {"line 17: cannot place \"4\" after the code of a pseudo-fixed level"}},
      {kUniData + model + vars + "SE+\nVRA h2 1 3 2\n", {"line 17: cannot place \"2\" after the two components of a ratio"}},
      {kUniData + model + vars + "FIXVAR\nid ALL 2\n", {"line 17: cannot place \"2\" after ALL"}},
      {kUniData + model + vars + "SPECIAL\nREPEAT 2\n", {"line 17: cannot place \"2\" after REPEAT"}},
      {kUniData + model + vars + "SPECIAL\nWEIGHT herd DESIGN x\n", {"line 17: cannot place \"x\" after the mode of weighing"}},
      {kUniData + model + vars + "SPECIAL\nSAMPLEAI id TRUNK\n", {"line 17: cannot place \"TRUNK\" as a setting of SAMPLEAI"}},
      {kUniData + model + vars + "SPECIAL\nRPTCOV ALIGNED x\n", {"line 17: cannot place \"x\" after the code of RPTCOV"}},
      {kUniData + model + vars + "SPECIAL\nGENGROUPS id 3 scale\n",
       {"line 17: cannot place \"scale\" as the scale of the genetic-group shares"}},
      {kUniData + model + vars + "SPECIAL\nPENALTY EIGRA 0.1 0.9 1\n", {"line 17: cannot place \"1\" after the range of PENALTY EIGRA"}},
  });
}

// Comments after the fields of a line, and the forms the files of part
// analyses and of earlier users write, are read as before.
TEST_F(ReadParFile, CommentsAfterTheFieldsPass) {
  ReadResult r = read("ANALYSIS MUV 2 # two traits\nDATA d.dat # the data\nTR1 id\nherd 100 # herds\ny1\nTR2 id\n"
                      "herd 100\ny2\nEND\nMODEL # one per trait\nFIX herd 1 2 # both\nRAN id IDE # all\nMEAN 2\n"
                      "TR y1 1 -9 # kg\nTR y2 2\nEND\nVAR  id  2  2  # full rank\n1 0\n1 # the last value\n"
                      "VAR  Residual  2  2\n2 0 2 # after the last value\nZEROUT\nherd 3 2 # level 3\nEND\n");
  // An assertion rather than an expectation, since after a stop the state would be half filled and
  // the checks below would mislead. The screen is printed to show which line was refused.
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.nq, 2);
  EXPECT_EQ(numbers.nfix(1), 1);
  EXPECT_EQ(numbers.nfix(2), 1);
  // The "#" on the RAN line stands where trait numbers could be, and the line must still count as
  // having none and apply to both traits.
  EXPECT_EQ(numbers.nrand(1), 1);
  EXPECT_EQ(numbers.nrand(2), 1);
  EXPECT_FALSE(model.mean(1));
  EXPECT_TRUE(model.mean(2));
  EXPECT_EQ(datafile.missvalue(1), -9);
  // The second 2 on "VAR id 2 2" is the rank, equal to the order here.
  EXPECT_EQ(model.krfit(1), 2);
  // Place 3 of a triangle of order 2 is the second diagonal element, and matrix 0 is the residual:
  // the values 2 0 2 were read in spite of the comment behind them.
  EXPECT_EQ(model.cov(3, 0), 2.0);
  // Row 1 of an entry holds the level and row 2 the trait number, so "herd 3 2" gives 3 and 2.
  EXPECT_EQ(mmequations.iaddzer(1, 1), 3);
  EXPECT_EQ(mmequations.iaddzer(2, 1), 2);

  // one trait: a ZEROUT line without its trait no., a residual of a random
  // regression without a control variable, each with a comment
  reset_state();
  // The comment takes the place of the control variable on the residual line and of the trait
  // number on the ZEROUT line; neither may be filled with a word from it.
  r = read(kRR + "MODEL\nRRC age\nFIX herd\nRAN id(2,LEG) IDE\nTR y\nEND\nVARIANCE id 2\n1 0 1\n"
                 "VARIANCE residual 1 HOM # one class\n2\nZEROUT\nherd 3 # level 3\nEND\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.rr_resvar, "HOM");
  EXPECT_EQ(model.cov(1, 0), 2.0);
  // With one trait the number left out is taken as 1; the 3 in the comment must not be used for
  // it.
  EXPECT_EQ(mmequations.iaddzer(2, 1), 1);
}

namespace {

// What the reader made of a file: the layout, the model and the matrices.
std::string what_was_read() {
  // Writes the state into one text so that two reads can be compared with a single equality.
  // Covariables, extra effects, means and renumbering are left out, so a difference in those would
  // pass unseen.
  std::ostringstream o;
  o << model.anal_type << ' ' << numbers.nq << ' ' << filenames.datfile << ' ' << filenames.pedfile << ' '
    << pedigreelist.nidin << ' ' << pedigreelist.inbrpredef << ' ' << geneticgroups.nggroups << '\n';
  for (int q = 1; q <= numbers.nq; ++q) {
    // Names and level counts are joined by a colon, so a column without a count shows as "id:-1".
    for (int c = 1; c <= datafile.ndatcol(q); ++c) o << datafile.colname(c, q) << ':' << datafile.mlevels(c, q) << ' ';
    for (int i = 1; i <= numbers.nfix(q); ++i) o << "F " << model.fixed(i, q) << ' ';
    for (int i = 1; i <= numbers.nrand(q); ++i) o << "R " << model.random(i, q) << ' ' << model.covrand(i, q) << ' ';
    o << model.trait(q) << ' ' << datafile.missvalue(q) << '\n';
  }
  // Starts at 0 to include the residual matrix ahead of those of the random effects.
  for (int k = 0; k <= numbers.krand; ++k) {
    o << model.krandom(k) << ' ' << model.kkfit(k) << ':';
    // Elements in the stored triangle: order 2 gives 2 x 3 / 2 = 3 values.
    for (int i = 1; i <= model.kkfit(k) * (model.kkfit(k) + 1) / 2; ++i) o << ' ' << model.cov(i, k);
    o << '\n';
  }
  return o.str();
}

}  // namespace

// Tabs between and before the fields, and comments wherever a field may be
// left out or after any line's last field, read as the same file without
// them.
TEST_F(ReadParFile, TabsAndCommentsReadAsTheCleanFile) {
  const std::string clean =
      "ANALYSIS MUV 2\nDATA d.dat\n  TR1 id\n  herd 100\n  y1\n  TR2 id\n  herd 100\n  y2\nEND\n"
      "PEDIGREE p.ped +INBR\nMODEL\n  FIX herd\n  RAN id NRM\n  TRAIT y1 1 -9\n  TRAIT y2 2 -9\nEND\n"
      "VARIANCE id 2\n  15 2\n  3\nVARIANCE residual 2\n  35 3\n  6\n";
  ReadResult r = read(clean);
  ASSERT_FALSE(r.stopped) << r.screen;
  // Has to be taken before the next reset, which clears the state it is built from.
  const std::string want = what_was_read();
  // Guards the comparison itself: two empty summaries would be equal too.
  ASSERT_NE(want.find("id:-1 herd:100 y1:-1"), std::string::npos) << want;

  // The comments hold text that would change the reading if it were not skipped. "(herd-year)"
  // could make the fixed effect a covariable, "0.1" on the trait line looks like a decimal
  // missing-value code, and the 1 in "# row 1" could pass for the third value of a matrix whose
  // first row gives only two.
  const std::string messy =
      "ANALYSIS\tMUV\t2\t# two traits\nDATA\td.dat\n\tTR1 id   # the animal\n\therd\t100\n\ty1 # kg\n"
      "\tTR2\tid # again\n\therd 100\n\ty2\nEND\n"
      "PEDIGREE\tp.ped\t+INBR   # with inbreeding\nMODEL\n\tFIX\therd # (herd-year)\n\tRAN\tid\tNRM\n"
      "\tTRAIT\ty1\t1\t-9\t# in 0.1 kg, (-9: none)\n"
      "\tTRAIT y2 2 -9\nEND\nVARIANCE\tid\t2\n\t15\t2\t# row 1\n\t\t3\nVARIANCE residual 2\n  35 3   # row 1\n  6\n";
  reset_state();
  options.batchrun = true;
  r = read(messy);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(what_was_read(), want);

  // the grouped layout, and the PEDIGREE line without options
  const std::string grouped = "ANALYSIS MUV 2\nDATA d.dat GRP\nTRN\nid\nherd 100\nNAM y1 y2\nEND\nPEDIGREE p.ped\n"
                              "MODEL EQ\nFIX herd\nRAN id NRM\nTR y1 1\nTR y2 2\nEND\n"
                              "VARIANCE id 2\n1 0 1\nVARIANCE residual 2\n1 0 1\n";
  reset_state();
  options.batchrun = true;
  r = read(grouped);
  ASSERT_FALSE(r.stopped) << r.screen;
  // Its own reference, as the layout, the equal model and the matrices differ from those of the
  // first file.
  const std::string want_grouped = what_was_read();
  std::string commented = grouped;
  // The line breaks belong to the search text so that only a line consisting of id alone matches,
  // not the id in "RAN id NRM". The 4 is the length of the text searched for.
  commented.replace(commented.find("\nid\n"), 4, "\n\tid\t# the animal\n");
  // The 14 is the length of "PEDIGREE p.ped" and must change with it. The "#" now stands where the
  // first option would be.
  commented.replace(commented.find("PEDIGREE p.ped"), 14, "PEDIGREE p.ped # A-inverse");
  reset_state();
  options.batchrun = true;
  r = read(commented);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(what_was_read(), want_grouped);
}

TEST_F(ReadParFile, MissingFileIsReported) {
  // The reader opens the file named in the state, while read() writes its text to "zelmor.par".
  // The empty file written there therefore plays no part in this test.
  filenames.parfile = "nosuch.par";
  ReadResult r = read("");
  EXPECT_TRUE(r.stopped);
  // Both lines are expected together, and the second quotes the name from the state, so that a
  // mistyped file name can be recognised.
  EXPECT_TRUE(r.shows(" Can not open parameter file !\n ... tried to open \"nosuch.par\" but failed !"));
}

}  // namespace zl::testing
