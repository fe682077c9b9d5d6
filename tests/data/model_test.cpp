// The model mapping over small parameter files: column numbers, level
// maxima and the index arrays of the random effects, and the mapping
// errors with their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/model.h"
#include "data_fixture.h"
#include "parfile/readparfile.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"

namespace zl::testing {

class ModelMap : public DataTest {
 protected:
  // Reads text as the parameter file and maps the model.
  static RunResult map(const std::string& par) {
    write_file("zelmor.par", par);
    return run([] {
      read_parfile();
      model2mudmap();
    });
  }
};

TEST_F(ModelMap, Univariate) {
  RunResult r = map(
      "ANALYSIS UNI\nDATA d.dat\nanimal\nherd 150\nsex 2\npe 500\nage\nweight\nEND\nPEDIGREE p.ped\n"
      "MODEL\nFIX herd\nFIX sex\nCOV age(-2)\nRAN animal NRM\nRAN pe\nTRAIT weight\nEND\n"
      "VARIANCE animal 1\n40\nVARIANCE pe 1\n10\nVARIANCE residual 1\n60\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(mudmap.tr_dcolno(1), 6);
  EXPECT_EQ(mudmap.fx_dcolno(1, 1), 2);
  EXPECT_EQ(mudmap.fx_dcolno(2, 1), 3);
  EXPECT_EQ(mudmap.fx_dcolno2(1, 1), 0);
  // each effect is held to the levels of its own column
  EXPECT_EQ(levels_allowed(4, 1, 1), 150);
  EXPECT_EQ(levels_allowed(4, 2, 1), 2);
  EXPECT_EQ(levels_allowed(5, 2, 1), 500);
  EXPECT_EQ(numbers.nfxx(1), 2);
  // age(-2): intercept, linear and quadratic
  EXPECT_EQ(mudmap.cv_dcolno(1, 1), 5);
  EXPECT_EQ(mudmap.cv_type(1, 1), "POL");
  EXPECT_EQ(model.nreg0(1, 1), 0);
  EXPECT_EQ(model.nreg(1, 1), 2);
  EXPECT_EQ(numbers.nfr(1), 3);
  EXPECT_EQ(numbers.lim1, 3);
  EXPECT_EQ(mudmap.rn_dcolno(1, 1), 1);
  EXPECT_EQ(mudmap.rn_dcolno(2, 1), 4);
  EXPECT_EQ(model.ngeneff(1), 1);
  EXPECT_EQ(levels.rn_maxlev, 500);  // the genetic effect has no maximum of its own
  EXPECT_EQ(model.kranno(1, 1), 1);
  EXPECT_EQ(model.kranno(2, 1), 2);
  EXPECT_EQ(model.nranno(1, 1), 1);
  EXPECT_EQ(model.nranno(2, 1), 2);
  EXPECT_EQ(model.nnq(1), 1);
  EXPECT_EQ(model.kqrun(1, 2), 1);
  EXPECT_EQ(model.kqrun(1, 3), 1);  // krand + 1
  EXPECT_EQ(model.kovrnd(1), "NRM");
  EXPECT_EQ(model.kovrnd(2), "IDE");
  EXPECT_EQ(mudmap.subject(1), 1);  // from the NRM effect
  EXPECT_EQ(mudmap.miss_iq(2, 1), 0);
}

TEST_F(ModelMap, MultivariateWithModelsPerTrait) {
  RunResult r = map(
      "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\nherd 100\nyear 20\ny1\n"
      "TR2 trno\nanimal\npe 300\nherd 100\nyear 20\ny2\nEND\nPEDIGREE p.ped\n"
      "MODEL\nFIX herd 1\nFIX herd*year 2\nRAN animal NRM\nRAN pe 2\nTR y1 1\nTR y2 2\nEND\n"
      "VARIANCE animal 2\n40 10 30\nVARIANCE pe 1\n10\nVARIANCE residual 2\n60 10 50\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(mudmap.tr_dcolno(1), 5);
  EXPECT_EQ(mudmap.tr_dcolno(2), 6);
  EXPECT_EQ(mudmap.tr_trno(2), 2);
  EXPECT_EQ(mudmap.fx_dcolno(1, 1), 3);
  EXPECT_EQ(mudmap.fx_interact(1, 1), 0);
  EXPECT_EQ(mudmap.fx_dcolno(1, 2), 4);
  EXPECT_EQ(mudmap.fx_dcolno2(1, 2), 5);
  EXPECT_EQ(mudmap.fx_interact(1, 2), 1);
  EXPECT_EQ(levels_allowed(4, 1, 1), 100);
  EXPECT_EQ(levels_allowed(4, 1, 2), 2000);  // the interaction: 100 x 20
  EXPECT_EQ(mudmap.rn_dcolno(1, 2), 2);
  EXPECT_EQ(mudmap.rn_dcolno(2, 2), 3);
  EXPECT_EQ(levels.rn_maxlev, 300);
  // animal in both traits, pe in trait 2 only
  EXPECT_EQ(model.kranno(1, 1), 1);
  EXPECT_EQ(model.kranno(1, 2), 1);
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.kqrun(1, 1), 1);
  EXPECT_EQ(model.kqrun(2, 1), 2);
  EXPECT_EQ(model.kranno(2, 1), 0);
  EXPECT_EQ(model.kranno(2, 2), 2);
  EXPECT_EQ(model.nnq(2), 1);
  EXPECT_EQ(model.kqrun(1, 2), 2);
  EXPECT_EQ(model.nranno(2, 2), 2);
  EXPECT_EQ(mudmap.miss_iq(2, 2), 0);
  EXPECT_EQ(mudmap.subject(1), 2);
  EXPECT_EQ(mudmap.subject(2), 2);
}

// One model for all traits: trait 1 is mapped and copied, and the matrix of
// a random effect has a row for every trait.
TEST_F(ModelMap, EqualModel) {
  RunResult r = map(
      "ANALYSIS MUV 2\nDATA d.dat\nanimal\nherd 50\ny1\ny2\nEND\nPEDIGREE p.ped\n"
      "MODEL EQUAL\nFIX herd\nRAN animal NRM\nTR y1 1\nTR y2 2\nEND\n"
      "VARIANCE animal 2\n40 10 30\nVARIANCE residual 2\n60 10 50\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_TRUE(options.equal_model);
  EXPECT_EQ(mudmap.tr_dcolno(1), 3);
  EXPECT_EQ(mudmap.tr_dcolno(2), 4);
  EXPECT_EQ(mudmap.fx_dcolno(1, 2), 2);
  EXPECT_EQ(levels_allowed(4, 1, 1), 50);
  EXPECT_EQ(levels_allowed(4, 1, 2), 50);  // trait 2 reads trait 1's column
  EXPECT_EQ(mudmap.rn_dcolno(1, 2), 1);
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.kqrun(1, 1), 1);
  EXPECT_EQ(model.kqrun(2, 1), 2);
  EXPECT_EQ(model.kranno(1, 2), 1);
  EXPECT_EQ(model.nranno(1, 2), 1);
  EXPECT_EQ(mudmap.miss_iq(1, 2), 0);
  EXPECT_EQ(mudmap.subject(2), 1);
}

TEST_F(ModelMap, RandomRegression) {
  RunResult r = map(
      "ANALYSIS RR\nDATA d.dat\nid\nage 60\nwt\npe 900\ny\nEND\nPEDIGREE p.ped\n"
      "MODEL\nRRC age\nCOV age(3,leg)\nCOV wt(4,BSPC)\nRAN id(3,LEG) NRM\nRAN pe(4,BSPQ)\nTRAIT y\nEND\n"
      "VARIANCE id 3\n3 1 1 2 1 1\nVARIANCE pe 4\n1 0 0 0 1 0 0 1 0 1\nVARIANCE residual 1 HOM\n5\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(mudmap.cv_type(1, 1), "LEG");
  EXPECT_EQ(model.nreg0(1, 1), 1);
  EXPECT_EQ(model.nreg(1, 1), 3);
  EXPECT_EQ(mudmap.cv_type(2, 1), "BSP");
  EXPECT_EQ(model.covdegree(2, 1), 3);
  EXPECT_EQ(numbers.lim1, 7);
  EXPECT_TRUE(options.legendre);
  EXPECT_TRUE(options.bsplines);
  EXPECT_EQ(mudmap.rn_dcolno(1, 1), 1);
  EXPECT_EQ(mudmap.rn_dcolno(2, 1), 4);
  EXPECT_EQ(model.kfitrnd(1, 1), 3);
  EXPECT_EQ(model.irtype(1, 1), 1);
  EXPECT_EQ(model.kfitrnd(2, 1), 4);
  EXPECT_EQ(model.irtype(2, 1), 2);
  EXPECT_EQ(model.spldegree(2, 1), 2);
  EXPECT_EQ(model.irmeta(1, 1), 1);
  EXPECT_EQ(model.jrmeta(1, 1), 2);  // the last effect on the control variable
  EXPECT_EQ(mudmap.mm_dcolno(1, 1), 2);
  EXPECT_EQ(levels_allowed(3, 1, 1), 60);
  EXPECT_EQ(levels.rn_maxlev, 900);
  EXPECT_EQ(model.kkmeta(0), 1);
  EXPECT_EQ(model.kkmeta(2), 1);
  EXPECT_EQ(model.ksfit(1, 1), 3);
  EXPECT_EQ(model.ksfit(2, 1), 4);
  EXPECT_EQ(model.rrtype(2), 2);
  EXPECT_EQ(model.rrdegree(2), 2);
  EXPECT_EQ(model.mrrfit(1), 4);
  EXPECT_EQ(mudmap.subject(1), 1);
}

TEST_F(ModelMap, MaternalPair) {
  RunResult r = map(
      "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\ndam\ny1\nTR2 trno\nanimal\ndam\ny2\nEND\nPEDIGREE p.ped\n"
      "MODEL\nRAN animal NRM\nRAN dam NRM\nTR y1 1\nTR y2 2\nEND\n"
      "VARIANCE animal+dam 4\n4 1 1 0 4 0 1 2 0 2\nVARIANCE residual 2\n60 10 50\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_TRUE(options.sigam);
  for (int q = 1; q <= 2; ++q) {
    EXPECT_EQ(model.mark_sigam(1, q), 1);
    EXPECT_EQ(model.mark_sigam(2, q), 2);
    EXPECT_EQ(model.add_sigam(1, q), 0);
    EXPECT_EQ(model.add_sigam(2, q), 2);
    EXPECT_EQ(model.kranno(1, q), 1);
    EXPECT_EQ(model.kranno2(1, q), 2);
    EXPECT_EQ(model.nranno2(2, q), 1);
    EXPECT_EQ(mudmap.subject(q), 2);
  }
  EXPECT_EQ(model.nnq(1), 2);
  EXPECT_EQ(model.nnq2(1), 2);
  EXPECT_EQ((std::vector<int>{model.kqrun(1, 1), model.kqrun(2, 1), model.kqrun(3, 1), model.kqrun(4, 1)}),
            (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(model.kovrnd(1), "NRM");
  EXPECT_TRUE(r.shows("Proceed with CAUTION"));
}

// Every PSEUDOFIX line names a level of an effect whose relationship
// matrix comes from the pedigree: a line naming a misspelt effect, a fixed
// effect, an IDE effect or an effect of a correlated pair stops the run,
// naming its line and what the block can name (they were passed over, and
// the model without them fitted).  The refusal of another effect beside a
// pair names the pair; the runs that solve at given covariances take it.
TEST_F(ModelMap, PseudoFixedLinesNameAnEffectWithAPedigreeMatrix) {
  const std::string uni =
      "ANALYSIS UNI\nDATA d.dat\nanimal\nherd 9\npe 50\ny\nEND\nPEDIGREE p.ped\n"
      "MODEL\nFIX herd\nRAN animal NRM\nRAN pe\nTRAIT y\nEND\n"
      "VARIANCE animal 1\n4\nVARIANCE pe 1\n1\nVARIANCE residual 1\n6\nPSEUDOFIX\nanimal 12\n";
  const std::string pair =
      "ANALYSIS UNI\nDATA d.dat\ncalf\ndam\nanimal\ny\nEND\nPEDIGREE p.ped\n"
      "MODEL\nRAN calf NRM\nRAN dam NRM\nRAN animal NRM\nTRAIT y\nEND\n"
      "VARIANCE calf+dam 2\n4 1 2\nVARIANCE animal 1\n1\nVARIANCE residual 1\n6\nPSEUDOFIX\n";
  const std::string can = "the effects PSEUDOFIX can name (a relationship matrix from the pedigree): \"animal\"";
  const struct {
    std::string par;
    bool solvit;
    std::vector<std::string> lines;  // none: the run goes on
  } cases[] = {
      {uni + "END\n", false, {}},
      {uni + "anmial 3\nEND\n", false,
       {"***** ERROR : PSEUDOFIX names \"anmial\", no random effect of the model",
        "line 23 of the parameter file \"zelmor.par\": \"anmial 3\"", can}},
      {uni + "ANIMAL 3\nEND\n", false, {"PSEUDOFIX names \"ANIMAL\", no random effect of the model"}},
      {uni + "herd 1\nEND\n", false,
       {"***** ERROR : PSEUDOFIX names \"herd\", a fixed effect", "line 23 of the parameter file \"zelmor.par\": \"herd 1\"",
        can}},
      {uni + "pe 3\nEND\n", false,
       {"***** ERROR : PSEUDOFIX names a level of \"pe\", a random effect of covariance option IDE",
        "line 23 of the parameter file \"zelmor.par\": \"pe 3\"", "not for IDE or GIN effects"}},
      {pair + "calf 3\nEND\n", true,
       {"***** ERROR : PSEUDOFIX names a level of \"calf\", an effect of the correlated pair \"calf+dam\"",
        "line 22 of the parameter file \"zelmor.par\": \"calf 3\"", "PSEUDOFIX takes no effect of a correlated pair"}},
      {pair + "dam 3\nEND\n", false, {"an effect of the correlated pair \"calf+dam\""}},
      {pair + "animal 3\nEND\n", false,
       {"***** ERROR : PSEUDOFIX in a model with the correlated pair of random effects \"calf+dam\"",
        "*** ZELMOR is work in progress !"}},
      {pair + "animal 3\nEND\n", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.par);
    reset_state();
    options.batchrun = true;
    options.solvitonly = c.solvit;
    RunResult r = map(c.par);
    EXPECT_EQ(r.stopped, !c.lines.empty()) << r.screen;
    for (const std::string& l : c.lines) EXPECT_TRUE(r.logs(l)) << l << "\n" << r.screen;
    if (c.lines.empty() && !c.solvit) {
      EXPECT_EQ(randasfix.psfixrand(1), 1);
    }
  }
}

// A sire model's relationship inverse has no X-linked form and takes no
// dosage factor: an X-linked effect or a negative factor (which scales the
// autosomal inverse) stops before the data are read, naming the effect or
// the factor; a positive factor without an X-linked effect scales nothing.
TEST_F(ModelMap, SireModelRefusesXlinkedAndScaledInverses) {
  auto par = [](const std::string& sex, bool xlinked) {
    return "ANALYSIS UNI\nDATA d.dat\nsire\nxsire\nherd 9\ny\nEND\nPEDIGREE p.ped SIRE " + sex +
           "\nMODEL\nFIX herd\nRAN sire NRM\n" + (xlinked ? "RAN xsire SEX\n" : "") +
           "TRAIT y\nEND\nVARIANCE sire 1\n4\n" + (xlinked ? "VARIANCE xsire 1\n1\n" : "") +
           "VARIANCE residual 1\n6\n";
  };
  const struct {
    std::string par;
    std::vector<std::string> lines;  // none: the run goes on
  } cases[] = {
      {par("+SEX", false), {}},
      {par("+SEX2", false), {}},
      {par("+SEX", true),
       {"Sire model (PEDIGREE ... SIRE) with the X-linked effect \"xsire\" (SEX) - not available",
        "holds no X-linked relationships"}},
      {par("+SEX-2", false),
       {"Sire model (PEDIGREE ... SIRE) with a negative dosage compensation factor (+SEX-) - not available",
        "is not scaled by it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.par);
    reset_state();
    options.batchrun = true;
    RunResult r = map(c.par);
    EXPECT_EQ(r.stopped, !c.lines.empty()) << r.screen;
    for (const std::string& l : c.lines) EXPECT_TRUE(r.logs(l)) << l << "\n" << r.screen;
  }
}

// Every case stops the run; the log shows the lines given, in the frame of
// the mapping errors unless stated.
TEST_F(ModelMap, MappingErrors) {
  const std::string uni = "ANALYSIS UNI\nDATA d.dat\nid\nherd\nyear 20\ngrp\nage\npe\ny\nEND\nMODEL\n";
  const std::string tail = "TRAIT y\nEND\nVARIANCE residual 1\n6\n";
  const struct {
    std::string par;
    std::vector<std::string> expect;
    bool framed;
  } cases[] = {
      // the first column of an interaction needs a maximum to code pairs
      {uni + "FIX herd*year\n" + tail,
       {" No max. no. of levels specified for \"herd\" ?",
        "  ... it is needed to code the interaction \"herd*year\""},
       true},
      {uni + "FIX year*herd\n" + tail, {" No max. no. of levels specified for \"year*herd\" ?"}, true},
      {uni + "FIX herd\n" + tail, {" No max. no. of levels specified for \"herd\"?"}, true},
      {uni + "EXT grp\n" + tail, {" No max. no. of levels specified for \"grp\" ?"}, true},
      {uni + "RAN pe\n" + tail + "VARIANCE pe 1\n1\n", {" No max. no. of levels specified for \"pe\" ?"}, true},
      {uni + "COV age(4,SPL)\n" + tail,
       {" Error : Covariable type \"SPL\" not available - use \"BSP\" : \"age(4,SPL)\""},
       true},
      {uni + "COV age(x)\n" + tail, {" Error reading no. of regression coefficients in \"age(x)\""}, true},
      {uni + "COV age(3,LE)\n" + tail, {" Error : Covariable type too short : \"LE\""}, true},
      {uni + "COV age(4,BSP)\n" + tail, {" Invalid option for degree of spline \"X\""}, true},
      {uni + "COV age(-3,USR)\n" + tail,
       {" Minus sign for no. of regression coefficients invalid", " for USR defined basis function !"},
       true},
      {uni + "COV year*age(2)\n" + tail, {" Error : Cannot find FE for nested covariable "}, true},
      {"ANALYSIS MUV 3\nDATA d.dat\nTR1 t\nid\ny1\nTR2 t\nid\ny2\nTR3 t\nid\ny3\nEND\n"
       "MODEL\nSUB id 1 2\nTR y1 1\nTR y2 2\nTR y3 3\nEND\nVARIANCE residual 3\n1 0 0 1 0 1\n",
       {" error: subject must be set for all traits", "  no code \"\" for trait   3   3 ?"},
       true},
      {"ANALYSIS MUV 2\nDATA d.dat\nTR1 t\nanimal\ndam\ny1\nTR2 t\nanimal\ndam\ny2\nEND\nPEDIGREE p.ped\n"
       "MODEL\nRAN animal NRM\nRAN dam NRM\nTR y1 1\nTR y2 2\nEND\n"
       "VARIANCE animal+dam 3\n1 0 0 1 0 1\nVARIANCE residual 2\n6 1 6\n",
       {" Sigam: Mismatch in order of fit ?  2 2 3 animal+dam"},
       false},
  };
  for (const auto& c : cases) {
    reset_state();
    std::remove("ZELMOR.log");
    options.batchrun = true;
    RunResult r = map(c.par);
    EXPECT_TRUE(r.stopped) << c.par;
    EXPECT_EQ(r.status, 1) << c.par;
    for (const auto& e : c.expect) EXPECT_TRUE(r.logs(e)) << c.par << "\n" << r.log;
    EXPECT_EQ(r.logs(" ***** ERROR  mapping model to data file *****"), c.framed) << c.par;
  }
}

}  // namespace zl::testing
