// The SPECIAL block: its options, the penalty options and the options for
// social effects, genetic groups and SNP effects.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "parfile_fixture.h"
#include "state/denseadjac.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randasfix.h"
#include "state/residualvars_record.h"
#include "state/simulation_record.h"
#include "state/snp_analyses.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl::testing {

namespace {

// Univariate: fixed herd, covariables snp and age, random animal and pe.
const std::string kUni =
    "ANALYSIS UNI\nDATA d\nid\nherd\nsnp\nage\ny\nEND\nPEDIGREE p\n"
    "MODEL\nFIX herd\nCOV snp(1)\nCOV age(2)\nRAN animal NRM\nRAN pe\nTR y\nEND\n"
    "VARIANCE animal 1\n40\nVARIANCE pe 1\n10\nVARIANCE residual 1\n60\n";
// Univariate with one random effect.
const std::string kUni1 =
    "ANALYSIS UNI\nDATA d\nid\ny\nEND\nPEDIGREE p\nMODEL\nRAN animal NRM\nTR y\nEND\n"
    "VARIANCE animal 2\n4 1 3\nVARIANCE residual 1\n60\n";
// Three traits with one random effect.
const std::string kMuv3 =
    "ANALYSIS MUV 3\nDATA d\nTR1 y1\nTR2 y2\nTR3 y3\nEND\nMODEL\nCOV age(2) 1\nCOV wt(1) 2\nRAN pe\n"
    "TR y1 1\nTR y2 2\nTR y3 3\nEND\nVARIANCE pe 3\n1 0 0 1 0 1\nVARIANCE residual 3\n1 0 0 1 0 1\n";
// Random regression with a social effect: groups are the pens (fixed) or
// the grp codes (second extra effect).
const std::string kRRSocial =
    "ANALYSIS RR\nDATA d\nid\npen\ncg\ngrp\nage\ny\nEND\nPEDIGREE p\nMODEL\nRRC age\nFIX pen\nEXT cg\nEXT grp\n"
    "RAN animal(2,LEG) NRM\nRAN soc(2,LEG) NRM\nTR y\nEND\n"
    "VARIANCE animal 2\n1 0 1\nVARIANCE soc 2\n1 0 1\nVARIANCE residual HOM\n1\n";

std::string special(const std::string& lines) { return "SPECIAL\n" + lines + "END\n"; }

}  // namespace

// Adds nothing to ParFileTest; it gives the tests below a common suite name. The parser's results
// are read from global records such as options and penalties, so a test that reads several
// parameter files calls reset_state() between them.
class Special : public ParFileTest {};

// Table test for options that are accepted. Each case reads kUni with its own SPECIAL block, then
// runs a check on the global records that the block should have filled. The checks need no
// captures because those records are globals.
TEST_F(Special, OptionsFillTheirRecords) {
  const struct {
    std::string lines;
    // Runs after the read of its case and before the next reset_state(), while the records still
    // hold what these lines set.
    std::function<void()> check;
  } cases[] = {
      {"weights wt\n",
       [] {
         // Keywords are matched in either case and WEIGHTS is taken like WEIGHT. Without a mode
         // after the variable name the weights are used for prescaling.
         EXPECT_TRUE(weightedanal.useweights && weightedanal.prescale);
         EXPECT_EQ(weightedanal.weigh_type, "presca");
         EXPECT_EQ(weightedanal.weightname, "wt");
         // Prescaling leaves options.weighted off although useweights is on; the design mode in
         // the next case turns it on. The two flags are therefore not interchangeable.
         EXPECT_FALSE(options.weighted);
       }},
      {"WEIGHT wt Design\n",
       [] {
         EXPECT_EQ(weightedanal.weigh_type, "design");
         EXPECT_TRUE(options.weighted);
       }},
      {"WEIGHT wt MACE animal\n",
       [] {
         EXPECT_EQ(weightedanal.weigh_type, "macewt");
         EXPECT_EQ(weightedanal.macevar, "animal");
         EXPECT_TRUE(weightedanal.mace);
       }},
      {"WEIGHT wt resid\n", [] { EXPECT_EQ(weightedanal.weigh_type, "covres"); }},
      {"WEIGHT f1 SD-M sire f2 dam\n",
       [] {
         // The sire and dam form takes four items in a fixed order: first weight, sire effect,
         // second weight, dam effect. "f1 SD-M sire f2 dam" thus puts f2 in weightname2 and dam in
         // damvar.
         EXPECT_EQ(weightedanal.weigh_type, "sirdam");
         EXPECT_EQ(weightedanal.sirevar, "sire");
         EXPECT_EQ(weightedanal.weightname2, "f2");
         EXPECT_EQ(weightedanal.damvar, "dam");
       }},
      {"COVZER age(2) fit\n",
       [] {
         // The first index is the covariable and the second the trait. age(2) is the second
         // covariable of the model, so its option lands in covzer(2, 1), in upper case, while the
         // entry of snp(1) stays blank.
         EXPECT_EQ(model.covzer(2, 1), "FIT");
         EXPECT_EQ(model.covzer(1, 1), "");
       }},
      {"RPTCOV aligned\n",
       [] {
         EXPECT_EQ(residualvars.repeat_resids, "ALIGNED");
         EXPECT_TRUE(residualvars.repeat_set);
       }},
      {"RPTCOV TSELECT time\n",
       [] {
         // TSELECT needs a second word, the time variable. Its name keeps the case it was typed
         // in, unlike the option codes, and choosing it also sets carry_tvar.
         EXPECT_EQ(residualvars.repeat_time, "time");
         EXPECT_TRUE(options.carry_tvar);
       }},
      {"RRCRPT0\nREPEAT\nclones\n",
       [] { EXPECT_TRUE(residualvars.repeat_rr0 && options.repeatedtrue && options.clones); }},
      {"DENSEROWS herd\n",
       [] {
         EXPECT_TRUE(denseadjac.dense_adjacency);
         EXPECT_EQ(denseadjac.dense_name, "herd");
       }},
      {"DENSEROWS age(2)\n", [] { EXPECT_EQ(denseadjac.dense_name, "age(2)"); }},
      {"SIMULFMT (I6, 2F10.3)\n",
       [] {
         EXPECT_EQ(simulation.simfmt, "(I6, 2F10.3)");
         // A repeat count is expanded in the layout: I6 gives one item and 2F10.3 gives two, three
         // in total. The format text itself is kept as typed, including the blank after the comma.
         EXPECT_EQ(simulation.simfmt_layout.items.size(), 3u);
         EXPECT_TRUE(options.simulform);
       }},
      {"SAMPLEAI\n", [] { EXPECT_FALSE(options.singlemat); }},
      {"SAMPLEAI animal covariance trunc append\n",
       [] {
         // Naming a random effect is what selects a single matrix; the bare SAMPLEAI of the case
         // before leaves singlemat off. The words after the name are optional switches, and
         // "covariance" turns samplechols off.
         EXPECT_TRUE(options.singlemat);
         EXPECT_EQ(simulation.rr_aimat, "animal");
         EXPECT_FALSE(options.samplechols);
         EXPECT_TRUE(simulation.truncate && simulation.appendd);
       }},
  };
  for (const auto& c : cases) {
    reset_state();
    // Set to true before reading so that the SAMPLEAI case can show "covariance" switching it off.
    // If it were already false, the check on samplechols would pass without the option doing
    // anything.
    options.samplechols = true;
    ReadResult r = read(kUni + special(c.lines));
    EXPECT_FALSE(r.stopped) << c.lines << r.screen;
    c.check();
  }
}

TEST_F(Special, UnknownOptionIsReportedAndPassedOver) {
  // WEIGH is close to WEIGHT but is not taken as a short form of it. The REPEAT line after it
  // proves that reading goes on: the unknown line is dropped, no weights are set, and the next
  // option still takes effect.
  ReadResult r = read(kUni + special("WEIGH wt\nREPEAT\n"));
  EXPECT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" WARNING: SPECIAL option not recognised - line ignored :\n \"WEIGH wt\""));
  EXPECT_NE(r.log.find("WARNING: SPECIAL option not recognised"), std::string::npos);
  EXPECT_FALSE(weightedanal.useweights);
  EXPECT_TRUE(options.repeatedtrue);
}

// RPTCOV sets how records of different traits are correlated: with one
// trait, and in a random regression, it is kept with a warning that it
// does nothing; with several traits it is taken without a word.
TEST_F(Special, RptcovWithoutEffectIsNamed) {
  // Two traits with two regression coefficients each give a pe matrix of order 4, so its upper
  // triangle needs 4 * 5 / 2 = 10 values. The residual matrix of order 2 needs 3. Having two
  // traits keeps the one-trait warning from being the reason for the message here.
  const std::string kRR2 =
      "ANALYSIS MRR 2\nDATA d\nTR1 id\nage\ny1\nTR2 id\nage\ny2\nEND\nMODEL\nRRC age\nRAN pe(2,LEG)\n"
      "TR y1 1\nTR y2 2\nEND\nVARIANCE pe 4\n1 0 0 0 1 0 0 1 0 1\nVARIANCE residual 2 HOM\n1 0 1\n";
  const struct {
    std::string par;
    const char* warning;  // nullptr: none
  } cases[] = {
      {kUni + special("RPTCOV indescr\n"), " WARNING: RPTCOV \"INDESCR\" has no effect in an analysis of one trait"},
      {kRR2 + special("RPTCOV ALIGNED\n"), " WARNING: RPTCOV \"ALIGNED\" has no effect in a random regression"},
      {kMuv3 + special("RPTCOV ALIGNED\n"), nullptr},
  };
  for (const auto& c : cases) {
    reset_state();
    options.batchrun = true;
    ReadResult r = read(c.par);
    EXPECT_FALSE(r.stopped) << r.screen;
    // Checked in all three cases, because the warning does not undo the option: the setting is
    // stored whether or not it has an effect.
    EXPECT_TRUE(residualvars.repeat_set);
    if (c.warning) {
      EXPECT_TRUE(r.shows(c.warning)) << r.screen;
      EXPECT_NE(r.log.find("has no effect"), std::string::npos);
    } else {
      EXPECT_FALSE(r.shows("has no effect")) << r.screen;
    }
  }
}

TEST_F(Special, CovzerWithCovariablesOfSomeTraits) {
  // Trait 2 has its own covariable: reported, and reading goes on because
  // the model has more covariables than trait 2 fits.
  ReadResult r = read(kMuv3 + special("COVZER age(2) IGN\n"));
  // "COV age(2) 1" ties age to trait 1 and "COV wt(1) 2" ties wt to trait 2, so the search for
  // age(2) fails for trait 2 and prints the list of names. The same miss stops the run in the
  // Errors test, where "age" is not found in a univariate model.
  EXPECT_TRUE(r.shows(" COVZER: covariable name not found"));
  EXPECT_TRUE(r.shows(" The no. of covariables fitted for this trait is"));
  EXPECT_FALSE(r.stopped) << r.screen;
  // Trait 1 still gets its setting despite the message for another trait. The index is 1 here, not
  // 2 as with kUni, because age is the first covariable of this model.
  EXPECT_EQ(model.covzer(1, 1), "IGN");
}

TEST_F(Special, Errors) {
  // A model with two traits and no pedigree, used to show that the sire and dam weights are
  // refused outside a univariate analysis. The line is otherwise the one accepted in
  // OptionsFillTheirRecords, so the number of traits is what makes it fail.
  const std::string kMuvW = "ANALYSIS MUV 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN pe\nTR y1 1\nTR y2 2\nEND\n"
                            "VARIANCE pe 2\n1 0 1\nVARIANCE residual 2\n1 0 1\n";
  // Each entry pairs a parameter file with texts expected on the screen when the run stops. The
  // first file writes SPECIAL by hand because special() would add the END that has to be absent.
  // "keep" is reported as "KEE" since the COVZER option is cut to three characters and put in
  // upper case. DENSEROWS takes the rest of its line as one name, which is why "herd extra" is not
  // matched to herd.
  expect_stops({
      {kUni + "SPECIAL\nREPEAT\n", {"Specials block not complete ?"}},
      {kUni + special("WEIGHT wt DES\n"), {"invalid option for mode of weighing"}},
      {kUni + special("WEIGHT wt de\n"), {"line 25: cannot place \"de\" as the mode of weighing"}},
      {kUni + special("WEIGHT wt MACE\n"), {"MACE style weights: associated RE missing ?"}},
      {kUni + special("WEIGHT wt SD-M sire\n"), {"Error reading name for inbreeding(dam)"}},
      {kMuvW + special("WEIGHT f1 SD-M sire f2 dam\n"),
       {"Sire+dam model; unvariate analysis only", "*** ZELMOR is work in progress !"}},
      {kUni + special("COVZER age(2) keep\n"), {"COVZER: invalid option - must be FIT or IGN", "not \"KEE\""}},
      {kUni + special("COVZER\n"), {"Error: reading covariable name for COVZER"}},
      {kUni + special("COVZER age(2)\n"), {"Error: reading \"option\" for COVZER"}},
      {kUni + special("COVZER age fit\n"),
       {" COVZER: covariable name not found", "looking for \"age\"", "available names for trait 1  are",
        "snp(1)                age(2)"}},
      {kUni + special("RPTCOV ALIGN\n"),
       {"Invalid option for resid. covar.s among repeated records", "   option found: \"ALIGN\"",
        "valid codes:   \"INDESCR\"  \"ALIGNED\"  \"ZEROALL\"  \"TSELECT\""}},
      {kUni + special("RPTCOV\n"), {"option found: \"\""}},
      {kUni + special("RPTCOV TSELECT\n"), {"Error reading time indicator for TSELECT"}},
      {kUni + special("DENSEROWS herd extra\n"),
       {"SPECIAL: DENSEROWS", "No match found for name of \"dense\" effect",
        "   DENSEROWS \"herd extra\": not a fixed effect of the model", "   DENSEROWS takes one fixed effect (FIX):",
        "      \"herd\""}},
      {kUni + special("DENSEROWS animal\n"), {"   DENSEROWS \"animal\": not a fixed effect of the model", "\"herd\""}},
      {kMuv3 + special("DENSEROWS pe\n"),
       {"   DENSEROWS \"pe\": not a fixed effect of the model",
        "   DENSEROWS takes a fixed effect (FIX), and the model has none"}},
      {kUni + special("SIMULFMT (I6,%s)\n"),
       {"Error when reading output FORMAT for simulated data", "\"SIMULFMT (I6,%s)\"", "not a descriptor"}},
      {kUni + special("SIMULFMT\n"), {"Error when reading output FORMAT for simulated data"}},
  });
}

TEST_F(Special, PenaltyTuningFactors) {
  // A range from 0 to 1 in steps of 0.25, ending exactly at 1.
  options.verbose = true;
  // A count of -1 announces one line holding start, end and step. For "0 1 0.25" that gives (1 -
  // 0) / 0.25 + 1 = 5 factors, and both ends belong to the range.
  ReadResult r = read(kUni + special("PENALTY COVARM pe -1\n0 1 0.25\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" Penalized estimation: no. of tuning factors = 5\n"
                      "     0.000     0.250     0.500     0.750     1.000\n"))
      << r.screen;
  EXPECT_TRUE(r.shows(" No. of matrices to be penalized             =  1\n   1     pe\n")) << r.screen;
  EXPECT_EQ(penalties.ptvec(5), 1.0);
  // The factors are numbered from 1. Element 0 exists but holds the marker -111.0, so a loop over
  // the factors has to start at 1.
  EXPECT_EQ(penalties.ptvec(0), -111.0);
  EXPECT_EQ(penalties.penchoice, "COVARM");
  EXPECT_TRUE(options.penalize);
  // The two index vectors are inverse to each other. The first penalized matrix is pe, the second
  // random effect, so jjrndpen(1) is 2, and iirndpen(2) leads back from effect 2 to place 1 in the
  // list of penalized matrices.
  EXPECT_EQ(penalties.jjrndpen(1), 2);
  EXPECT_EQ(penalties.iirndpen(2), 1);

  // The last item of the PENALTY line decides where the factors come from. With a decimal point,
  // as 0.5, it is the factor itself; a positive whole number is a count of values to follow; a
  // negative one is the number of range lines; 0 means a file named on the next line. Values may
  // run over several lines with or without "+", and text after "#" is dropped. The range "0 1 0.3"
  // gives five factors, the last being 1.2, because the end is not a cap.
  const struct {
    std::string lines;
    std::vector<double> factors;
  } cases[] = {
      {"PENALTY COVARM pe 0.5\n", {0.5}},
      {"PENALTY CORREL pe residual 3\n0.1 0.2 +\n0.3\n", {0.1, 0.2, 0.3}},
      {"PENALTY CORREL pe residual 3\n0.1 0.2  # the small ones\n0.3 # the last\n", {0.1, 0.2, 0.3}},
      {"PENALTY COVARM pe -1\n0 1 0.3\n", {0.0, 0.3, 0.6, 0.3 * 3, 0.3 * 4}},  // the last passes the end
      {"PENALTY COVARM pe -2\n0 0.5 0.25\n1 1.5 0.5\n", {0.0, 0.25, 0.5, 1.0, 1.5}},
      {"PENALTY COVARM pe 0\ntunes.txt\n", {0.0, 0.1, 0.5}},
      {"PENALTY COVARM pe 2\n0 999\n", {0.0, 999.0}},
      // PENALTY LIMIT before the lines of the factors, or after them
      {"PENALTY COVARM pe -1\nPENALTY LIMIT 1.92\n0 10 5\n", {0.0, 5.0, 10.0}},
      {"PENALTY COVARM pe 2\nPENALTY LIMIT 1.92\n0 5\n", {0.0, 5.0}},
      {"PENALTY COVARM pe 0\npenalty limit 1.92\ntunes.txt\n", {0.0, 0.1, 0.5}},
      {"PENALTY COVARM pe -1\n0 10 5\nPENALTY LIMIT 1.92\n", {0.0, 5.0, 10.0}},
      {"PENALTY COVARM pe -1\nPENALTY LIMIT1.92 # 5 % point\n0 10 5 # three factors\n", {0.0, 5.0, 10.0}},
      {"PENALTY CANEIG LOGB 0.5\n", {0.5}},
  };
  for (const auto& c : cases) {
    reset_state();
    // Must be written before read(), since a count of 0 opens the file during reading. One value
    // is taken from the start of each line and blank lines are passed over, so these four lines
    // give the three factors 0, 0.1 and 0.5.
    write_file("tunes.txt", "0\n0.1 first value only\n\n0.5\n");
    // CANEIG is accepted for models with a single random effect, hence kUni1. The other cases
    // penalize pe, which kUni1 does not have, so neither model can serve the whole table.
    r = read((c.lines.find("CANEIG") != std::string::npos ? kUni1 : kUni) + special(c.lines));
    ASSERT_FALSE(r.stopped) << c.lines << r.screen;
    // Stops the test on a wrong count before the loop below uses it; otherwise ptvec would be
    // compared at positions the parser did not fill.
    ASSERT_EQ(penalties.npenal, static_cast<int>(c.factors.size())) << c.lines;
    for (std::size_t i = 0; i < c.factors.size(); ++i)
      EXPECT_DOUBLE_EQ(penalties.ptvec(static_cast<std::int64_t>(i) + 1), c.factors[i]) << c.lines << i;
    // singlepen has to agree with the count: it is true for the cases with exactly one factor,
    // such as "pe 0.5", and false for lists, ranges and files with more.
    EXPECT_EQ(penalties.singlepen, c.factors.size() == 1) << c.lines;
    // Both spellings are searched because one case writes the option in lower case. That also
    // covers "LIMIT1.92", where the value follows the keyword without a blank.
    const bool limit = c.lines.find("LIMIT") != std::string::npos || c.lines.find("limit") != std::string::npos;
    EXPECT_EQ(penalties.limitlogl, limit) << c.lines;
    if (limit) {
      EXPECT_EQ(penalties.penliklim, 1.92) << c.lines;
    }
  }
  // These last checks read what the final case of the table left behind, so the CANEIG LOGB case
  // has to stay at the end. LOGB selects the logarithmic form and sets bothlogs as well.
  EXPECT_TRUE(penalties.bothlogs);
  EXPECT_EQ(penalties.pen_form, "LOGARITH");
  EXPECT_EQ(penalties.penchoice, "CANEIG");
}

TEST_F(Special, PenaltySettings) {
  // Words between COVARM and the tuning factor may be switches or names of matrices: PHENV and
  // kldiv set flags, while pe and residual are the matrices to be penalized. The factor comes
  // last.
  ReadResult r = read(kUni + special("PENALTY COVARM PHENV kldiv pe residual 0.5\nPENALTY EIGRA 0.9 0.2\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_FALSE(penalties.read_pentarget);
  EXPECT_FALSE(penalties.no_unpen);
  EXPECT_TRUE(penalties.kulleib);
  EXPECT_EQ(penalties.nmatpen, 2);
  // The residual matrix is coded 0, as it is not among the numbered random effects. It is second
  // in the list because it was named after pe.
  EXPECT_EQ(penalties.jjrndpen(2), 0);
  // The limits may be given in either order: "0.9 0.2" here and "0 1" below both end with the
  // smaller value in lambda_low.
  EXPECT_EQ(penalties.lambda_low, 0.2);
  EXPECT_EQ(penalties.lambda_upp, 0.9);
  EXPECT_TRUE(penalties.lrange_set);

  reset_state();
  r = read(kUni1 + special("PENALTY EIGRA 0 1\nPENALTY CANEIG BET NOC 0.5\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  // Limits of exactly 0 and 1 are accepted but moved inwards by numbers.small, so the stored range
  // excludes both end points. Values further out, such as 2 or -1, stop the run in PenaltyErrors.
  EXPECT_EQ(penalties.lambda_low, numbers.small);
  EXPECT_EQ(penalties.lambda_upp, 1.0 - numbers.small);
  EXPECT_EQ(penalties.pen_form, "BETAORDS");
  EXPECT_EQ(penalties.can_form, "NO-CANON");
  EXPECT_TRUE(penalties.no_canon);
  EXPECT_FALSE(penalties.limitlogl);

  // SPLIT takes the tuning factors of the COVAR line before it.
  reset_state();
  // The letter of the split type is attached to the keyword, and the two numbers are the traits in
  // each part. They have to add up to the number of traits in the analysis, here 2 + 1 = 3, which
  // puts traits 1 and 2 against trait 3.
  r = read(kMuv3 + special("PENALTY COVARM pe 2\n0 0.5\nPENALTY SPLITA 2 1\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(penalties.splitpen);
  EXPECT_EQ(penalties.split_type, "A");
  EXPECT_EQ(penalties.npen1, 2);
  EXPECT_EQ(penalties.npen2, 1);
  EXPECT_TRUE(r.shows("SPLIT penalty selected: Traits 1 to  2 vs. traits  3 to  3"));
  // The SPLIT line brings no factors of its own, so the two read for COVARM must still be there
  // unchanged.
  EXPECT_EQ(penalties.npenal, 2);
  EXPECT_EQ(penalties.ptvec(2), 0.5);
}

TEST_F(Special, PenaltyErrors) {
  // Three files that open without trouble but fail on their contents: a line without a number, a
  // factor over the limit of 999, and no value at all. They are written before expect_stops()
  // because the cases below refer to them by name.
  write_file("bad.txt", "0\nabc\n0.5\n");
  write_file("big.txt", "0\n1000\n");
  write_file("empty.txt", "\n");
  expect_stops({
      {kUni + special("PENALTY CO\n"),
       {"SPECIAL: PENALTY - Line too short: trying to read penalty form", "PENALTY CO"}},
      {kUni + special("PENALTY FOOBAR\n"), {"Choice of penalty: invalid option FOOBA"}},
      {kUni + special("PENALTY COVARM pe 2\n0.1 0.1\n"), {"Tuning factors should be in ascending order 2 0.1 0.1"}},
      {kUni + special("PENALTY COVARM pe -0.5\n"),
       {"Penalty tuning factor must be positive!", "  value found = -0.5"}},
      {kUni + special("PENALTY COVARM pe 2\n0.1 x\n"),
       {"Error: trying to read tuning factor 2", "   values read so far 0.1"}},
      {kUni + "SPECIAL\nPENALTY COVARM pe 3\n0.1 0.2\n", {"Reading continuation line failed !"}},
      {kUni + special("PENALTY LIMIT 5\nPENALTY COVARM pe 0.2\n"),
       {"First tuning factor must be zero for ZELMOR to stop", "when a pre-defined change in log L is reached!"}},
      {kUni + special("PENALTY COVARM 0.5\n"), {"Error: No matrices to be penalized have been given!"}},
      {kUni + special("PENALTY COVARM xyz 0.5\n"),
       {"PENALTY COVARM xyz 0.5", "Penalty: Failed to identify random matrix", "looking for \"xyz\"",
        "names available :", "\"Residual\", \"animal\", \"pe\","}},
      {kUni + special("PENALTY COVARM pe 0\nnosuch.txt\n"), {"Error: Failed to open file \"nosuch.txt\""}},
      {kUni + special("PENALTY COVARM pe 0\nbad.txt\n"),
       {"Error: tuning factor file \"bad.txt\", line 2 holds no number:", "\"abc\""}},
      {kUni + special("PENALTY COVARM pe 0\nempty.txt\n"), {"Error: no tuning factors in file \"empty.txt\""}},
      {kUni + special("PENALTY COVARM pe -1\n0 1\n"), {"Error: trying to read *range* of tuning factors"}},
      // ranges that run downwards or never end, and factors above 999,
      // stop naming their line (kUni has 23 lines, SPECIAL is line 24)
      {kUni + special("PENALTY COVARM pe -1\n5 1 1\n"),
       {"Parameter file \"zelmor.par\", line 26 : Error: invalid range of tuning factors 5 1", "5 1 1"}},
      {kUni + special("PENALTY COVARM pe -1\n0 1 0\n"),
       {"line 26 : invalid step of tuning factors 0", "must be above 0", "0 1 0"}},
      {kUni + special("PENALTY COVARM pe -1\n0 10 -1\n"), {"line 26 : invalid step of tuning factors -1"}},
      {kUni + special("PENALTY COVARM pe -1\n0 1 0.0001\n"),
       {"line 26 : range 0 1 0.0001:", "Tooo many tuning factors; maximum no. allowed is 999"}},
      {kUni + special("PENALTY COVARM pe -1\n500 1000 250\n"),
       {"line 26 : tuning factor 1000 is above 999, the largest allowed:", "500 1000 250"}},
      {kUni + special("PENALTY COVARM pe 3\n0 4\n1500\n"), {"line 27 : tuning factor 1500 is above 999"}},
      {kUni + special("PENALTY COVARM pe 1500.0\n"), {"line 25 : tuning factor 1500 is above 999"}},
      {kUni + special("PENALTY COVARM pe 0\nbig.txt\n"),
       {"Error: tuning factor file \"big.txt\", line 2 : tuning factor 1000 is above 999"}},
      // PENALTY LIMIT among the lines of the factors, and after a first
      // factor that is not 0
      {kUni + special("PENALTY COVARM pe -2\n0 10 5\nPENALTY LIMIT 1.92\n20 30 10\n"),
       {"line 27 : PENALTY LIMIT among the lines of tuning factors;", "PENALTY LIMIT 1.92"}},
      {kUni + special("PENALTY COVARM pe -1\n2 10 4\nPENALTY LIMIT 1.92\n"),
       {"First tuning factor must be zero for ZELMOR to stop"}},
      {kUni + special("PENALTY COVARM pe -1\nPENALTY LIMIT 1.92\n2 10 4\n"),
       {"First tuning factor must be zero for ZELMOR to stop"}},
      // a limit that is no number above 0 stops naming the line
      {kUni + special("PENALTY LIMIT x\n"), {"line 25 : PENALTY LIMIT \"x\" is no number:", "PENALTY LIMIT x"}},
      {kUni + special("PENALTY LIMIT\n"), {"line 25 : PENALTY LIMIT without its value:"}},
      {kUni + special("PENALTY LIMIT 0.0\n"), {"line 25 : PENALTY LIMIT 0.0 is not above 0:"}},
      // a count 0 reads the factors from the file named on the next line
      {kUni + special("PENALTY COVARM pe 0\nEND\n"),
       {"line 25 : the count 0 of tuning factors reads them from the file", "(0.0, 5.0)",
        "and the next line ends the SPECIAL block"}},
      {kUni + special("PENALTY COVARM pe 0\n0 0.5\n"),
       {"line 25 : the count 0 of tuning factors", "and line 26 names \"0\", which cannot be opened"}},
      {kUni + special("PENALTY EIGRA 0 2\n"), {"Invalid value for upper limit of cam eigenvalues 2"}},
      {kUni + special("PENALTY EIGRA -1 0.5\n"), {"Invalid value for lower limit of can. eigenvalues -1"}},
      {kUni + special("PENALTY EIGRA 0.5\n"), {"Penalty: failed to read range for order statistics"}},
      {kUni + special("PENALTY CANEIG 0.5\n"),
       {"Penalty on canonical eigenvalues: only implemented", "for models with a single random effect!"}},
      {kUni1 + special("PENALTY CANEIG XYZ\n"),
       {"Option: form of penalty on can. eigenvalues not", "recognised: \"XYZ\""}},
      {kUni1 + special("PENALTY CANEIG LOG ABC\n"), {"Option: form of canon not recognised: \"ABC\""}},
      {kUni1 + special("PENALTY CANEIG x3\n"), {"Option: form of penalty on can. eigenvalues not"}},
      {kUni + special("PENALTY SPLITA 1 0\n"), {"SPECIAL: PENALTY SPLIT - only valid with COVAR set"}},
      {kMuv3 + special("PENALTY SPLITD 2 1\n"), {"SPECIAL: PENALTY SPLIT - Type must be A, B or C"}},
      {kMuv3 + special("PENALTY SPLITA 2 2\n"), {"SPECIAL: PENALTY SPLIT - no.s traits do not sum to total"}},
      {kMuv3 + special("PENALTY SPLITA 0 3\n"), {"SPECIAL: PENALTY SPLIT - no. traits invalid"}},
      {kMuv3 + special("PENALTY SPLITA 2\n"), {"SPECIAL: PENALTY SPLIT - Failed to read no. traits"}},
      // the tuning-factor vector exists once: a second COVAR line ends the
      // run with the stop text "all ptvec"
      {kUni + special("PENALTY COVARM pe 0.5\nPENALTY COVARM animal 0.5\n"), {}},
  });
}

TEST_F(Special, SocialEffects) {
  // The items after SOCIAL are the effect, the group variable, the largest group size, and then
  // optionally a dilution factor and its mode. The first three are required; GroupAndSnpErrors
  // leaves out the size and the name in turn.
  ReadResult r = read(kRRSocial + special("SOCIAL soc grp 10 0.5 nbar\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  // A reference to the global record, not a copy, so the checks further down see the values of the
  // latest read().
  const auto& s = socialeffects;
  EXPECT_TRUE(options.socialint);
  EXPECT_EQ(s.social_effect, "soc");
  EXPECT_EQ(s.mxsgsize, 10);
  EXPECT_EQ(s.i2soc, 18);  // "SOCIAL soc grp 10": the column after "10"
  // Counts covariance matrices, not effects. Here soc has a matrix of its own, the second; in the
  // animal+soc case below both effects share one matrix and the value becomes 1.
  EXPECT_EQ(s.kksocial, 2);
  EXPECT_EQ(s.ksocial(1), 2);
  // The sign tells the two kinds of group effect apart: positive numbers count the FIX effects,
  // negative ones the EXT effects. Hence pen gives 1 and grp, which follows cg among the EXT
  // lines, gives -2.
  EXPECT_EQ(s.lsocial(1), -2);  // the second extra effect
  EXPECT_EQ(s.dilution, 0.5);
  EXPECT_TRUE(s.dilset);
  EXPECT_EQ(s.dilmode, "NBAR");

  const struct {
    std::string line;
    int lsocial;
    bool dilset;
    std::string dilmode;
  } cases[] = {{"SOCIAL soc pen 10\n", 1, false, ""}, {"SOCIAL soc pen 10 0.5\n", 1, true, "NTWO"}};
  for (const auto& c : cases) {
    reset_state();
    r = read(kRRSocial + special(c.line));
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(s.lsocial(1), c.lsocial);
    EXPECT_EQ(s.dilset, c.dilset);
    EXPECT_EQ(s.dilmode, c.dilmode);
  }

  // In a pair of correlated effects the name after "+" is matched.
  reset_state();
  std::string pair = kRRSocial;
  const std::string two = "VARIANCE animal 2\n1 0 1\nVARIANCE soc 2\n1 0 1\n";
  // Joins the two matrices of order 2 into one of order 4, with 10 values in its upper triangle.
  // The text in "two" must match kRRSocial exactly: if it is not found, replace() throws
  // std::out_of_range.
  pair.replace(pair.find(two), two.size(), "VARIANCE animal+soc 4\n1 0 0 0 1 0 0 1 0 1\n");
  r = read(pair + special("SOCIAL soc pen 10\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(s.kksocial, 1);

  // A social effect without a relationship matrix is doubtful, not wrong.
  reset_state();
  std::string ide = kRRSocial;
  // 14 is the length of "soc(2,LEG) NRM", so the replacement drops NRM from the social effect and
  // leaves the animal effect untouched. Without an option the effect counts as IDE, the code named
  // in the warning.
  ide.replace(ide.find("soc(2,LEG) NRM"), 14, "soc(2,LEG)");
  r = read(ide + special("SOCIAL soc pen 10\n"));
  EXPECT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" Social effect *not* a genetic effect?\n Covariance option given is \"IDE\"!"));
}

TEST_F(Special, GroupsAndSnpEffects) {
  ReadResult r = read(kUni + special("GENGROUPS animal 12\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(geneticgroups.gengroups);
  EXPECT_EQ(geneticgroups.nggroups, 12);
  // No scale is given on this line, so 1000 is the default.
  EXPECT_EQ(geneticgroups.ggscale, 1000.0);
  EXPECT_EQ(geneticgroups.krndggrp, 1);
  EXPECT_TRUE(r.shows(" SPECIAL: Fit genetic groups for S1STEP"));
  // The scale is an optional third item. An unreadable one falls back to 1000, whereas an
  // unreadable number of groups, as in "GENGROUPS animal x", stops the run.
  for (auto [line, scale] : {std::pair{"GENGROUPS animal 12 100\n", 100.0}, {"GENGROUPS animal 12 x\n", 1000.0}}) {
    reset_state();
    read(kUni + special(line));
    EXPECT_EQ(geneticgroups.ggscale, scale) << line;
  }

  // Random genetic groups: an order-2 matrix, three values over two lines.
  reset_state();
  // GGROUP is accepted under two conditions: this run time option and a PSEUDOFIX block that comes
  // before SPECIAL in the file. The option is set after reset_state() so that it is in place for
  // the read that follows.
  options.solvitonly = true;
  r = read(kUni1 + "PSEUDOFIX\nanimal 1\nEND\n" + special("GGROUP animal\n1 +\n2 3\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(randasfix.ggrand, 1);
  // The order of the matrix. An upper triangle of order 2 has 2 * 3 / 2 = 3 values, stored in the
  // sequence in which they were read, with "+" carrying the list on to the second line.
  EXPECT_EQ(randasfix.ggfit, 2);
  EXPECT_EQ(randasfix.covgg(1), 1.0);
  EXPECT_EQ(randasfix.covgg(2), 2.0);
  EXPECT_EQ(randasfix.covgg(3), 3.0);
  EXPECT_TRUE(randasfix.ggmatrix);
  EXPECT_EQ(randasfix.psfixfact, -1.0);

  // SNP effects are the first covariables, in order.
  reset_state();
  // QTLEFF is refused without this run time option. GroupAndSnpErrors reads the same kind of line
  // with it switched off.
  options.snipit = true;
  r = read(kUni + special("QTLEFF snp(1) Names\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(snp_analyses.nqtl, 1);
  EXPECT_EQ(snp_analyses.qtleff(1, 1), 1);
  EXPECT_TRUE(snp_analyses.qtlname);

  // One SNP file for all SNP covariables: NAMES on any of their lines
  // gives it name lines; a line without the word does not take that back.
  const struct {
    const char* lines;
    bool names;
  } named[] = {
      {"QTLEFF snp(1) NAMES\nQTLEFF age(2)\n", true},
      {"QTLEFF snp(1)\nQTLEFF age(2) names\n", true},
      {"QTLEFF snp(1) NAMES\nQTLEFF age(2) NAMES\n", true},
      {"QTLEFF snp(1)\nQTLEFF age(2)\n", false},
  };
  for (const auto& c : named) {
    reset_state();
    options.snipit = true;
    r = read(kUni + special(c.lines));
    ASSERT_FALSE(r.stopped) << r.screen;
    // Both covariables count as SNP effects here, age(2) included. It is accepted as the second
    // QTLEFF line because it is the second covariable; given as the first, it would stop the run.
    EXPECT_EQ(snp_analyses.nqtl, 2) << c.lines;
    EXPECT_EQ(snp_analyses.qtlname, c.names) << c.lines;
  }
}

TEST_F(Special, GroupAndSnpErrors) {
  // eleven SNP covariables, each named on its own line: one past the limit
  std::string eleven = "ANALYSIS UNI\nDATA d\nid\n", cov, ten;
  // Builds three matching lists in one pass: the data columns s1 to s11, their COV lines and their
  // QTLEFF lines. Since they share one order, no line is refused for its position, and the run
  // reaches the limit of 10 at the eleventh QTLEFF.
  for (int i = 1; i <= 11; ++i) {
    eleven += "s" + std::to_string(i) + "\n";
    cov += "COV s" + std::to_string(i) + "(1)\n";
    ten += "QTLEFF s" + std::to_string(i) + "(1)\n";
  }
  // The rest of the file is added after the loop because the data block must list its columns
  // before the model can use them.
  eleven += "y\nEND\nPEDIGREE p\nMODEL\n" + cov + "RAN animal NRM\nTR y\nEND\nVARIANCE animal 1\n40\nVARIANCE residual 1\n60\n";
  const struct {
    // Conditions for the case: solvit and snap switch on run time options, while pseudo asks for a
    // PSEUDOFIX block in the file. Varying them on the same GGROUP lines shows which requirement
    // is reported as not met.
    bool solvit, pseudo, snap;
    std::string file;
    std::vector<std::string> expect;
  } cases[] = {
      {false, false, false, kUni + special("SOCIAL soc pen 10\n"), {"SOCIAL models only available for RR analyses"}},
      {false, false, false, kRRSocial + special("SOCIAL soc pen 10\nSOCIAL soc pen 10\n"),
       {"SOCIAL: only one social effect can be given"}},
      {false, false, false, kRRSocial + special("SOCIAL soc pen 10 NBAR\n"), {"Social \"dilution\" factor!"}},
      {false, false, false, kRRSocial + special("SOCIAL soc pen 10 0.5 XYZW\n"), {"Invalid code for dilution target"}},
      {false, false, false, kRRSocial + special("SOCIAL soc pen\n"), {"Max. size of \"social\" group !"}},
      {false, false, false, kRRSocial + special("SOCIAL\n"), {"Name for \"social\" effect !"}},
      {false, false, false, kRRSocial + special("SOCIAL xx pen 10\n"),
       {"No match found among RE for \"social\" effect", "   Name given: \"xx\"", "   RE in model:  \"animal\"",
        "   RE in model:  \"soc\""}},
      {false, false, false, kRRSocial + special("SOCIAL soc room 10\n"),
       {"No match found among FIX/EXT effects for \"social\" group", "   FIX in model:       1  \"pen\"",
        "   EXT in model:       2  \"grp\""}},
      {false, false, false, kUni + special("GENGROUPS xx 12\n"),
       {"Genetic groups specified but no match among RE in model", "xx"}},
      {false, false, false, kUni + special("GENGROUPS animal\n"), {"Reading no. of genetic groups"}},
      {false, false, false, kUni + special("GENGROUPS animal x\n"), {"Reading no. of genetic groups"}},
      {false, false, false, kUni1 + special("GGROUP animal\n1 2 3\n"),
       {"GGROUP animal", "this option is only valid with --solvit"}},
      {true, false, false, kUni1 + special("GGROUP animal\n1 2 3\n"),
       {"GGROUP animal", "this option is only valid with if \"PSEUFX\" codes", "have been given earlier"}},
      {true, true, false, kUni1 + special("GGROUP animal\n1 x 3\n"), {"Error reading genetic group covariances"}},
      {true, true, false, kUni1 + special("GGROUP animal\n1 2 3\nGGROUP animal\n1 2 3\n"),
       {"GGROUP: genetic group covariances given more than once"}},
      {true, true, false, kUni1 + special("GGROUP bull\n1 2 3\n"),
       {"Random effect for genetic groups covariances not found", "  ... valid names: \"animal\" 1"}},
      {false, false, false, kUni + special("QTLEFF snp(1)\n"),
       {"QTLEFF snp(1)", "option \"QTLEFF\" is only valid with run time option --snap"}},
      {false, false, true, kUni + special("QTLEFF age(2)\n"),
       {"Covariable \"age(2)\" for SNP effect 1", " ... this is cov. no. 2 -- it should be no. 1",
        " ... SNPs should be fitted as the FIRST covariable(s) in the model!"}},
      {false, false, true, kUni + special("QTLEFF wt\n"),
       {"Covariable \"wt\" for SNP effect not found in model", " ... valid names for trait no. 1", "snp(1) age(2)"}},
      {false, false, true, eleven + special(ten), {"Maximum no. of \"QTLEFF\" exceeded", "Current (hard-coded) limit = 10"}},
      {false, false, true, kUni + special("QTLEFF snp(1)\nQTLEFF snp(1)\n"),
       {"\"QTLEFF\" given twice for covariable \"snp(1)\"", "QTLEFF snp(1)"}},
  };
  for (const auto& c : cases) {
    reset_state();
    options.batchrun = true;
    options.solvitonly = c.solvit;
    options.snipit = c.snap;
    std::string file = c.file;
    // The block goes in front of SPECIAL because GGROUP looks for codes given earlier in the file.
    // find() returns the first match, which is the block itself, as the model texts in front of it
    // do not contain the word.
    if (c.pseudo) file.insert(file.find("SPECIAL"), "PSEUDOFIX\nanimal 1\nEND\n");
    ReadResult r = read(file);
    EXPECT_TRUE(r.stopped) << file;
    std::size_t at = 0;
    for (const auto& e : c.expect) {
      // Each search starts where the last text was found, so the expected texts must appear on the
      // screen in the listed order, with other output allowed between them.
      at = r.screen.find(e, at);
      EXPECT_NE(at, std::string::npos) << "file:\n" << file << "lacks: " << e << "\nscreen:\n" << r.screen;
      // Once a text is absent there is no position to go on from, and searching from npos would
      // report the remaining texts as absent too.
      if (at == std::string::npos) break;
    }
  }
}

}  // namespace zl::testing
