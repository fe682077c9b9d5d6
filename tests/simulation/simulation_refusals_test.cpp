// Models the simulation ("--simul") and the sampling run ("--sample")
// refuse: each stops with status 1 and a message naming what it cannot
// take, before a data set or a sample is written and before the seeds in
// "RandomSeeds" move on.  Two of the simulation's refusals guard states
// that no parameter file reaches (the reader refuses social effects
// outside random regression and the residual variance function first):
// they are set up here in the run's state.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "run/runoptions.h"
#include "run/zelmor.h"
#include "sim_run.h"
#include "simulation/simrun.h"
#include "simulation/simulation.h"
#include "state/model_record.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/simulation_record.h"

namespace zl::testing {

namespace {

const char* kSeeds = "1234567890 123456789\n";
const char* kNotSettled = "... this combination of features is not settled for \"--simul\"";

// One trait recorded at two ages on three unrelated animals; a random
// regression on the age with a homogeneous residual, and whatever extra
// lines follow.
const char* kRrData = "1 1 1 10.1\n1 2 2 11.3\n2 1 1 9.7\n2 2 2 12.2\n3 1 1 10.9\n3 2 2 11.8\n";
std::string rr_par(const std::string& extra = "") {
  return "ANALYSIS RR\nDATA d.dat\n  animal\n  age 2\n  time 2\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  RRC age\n"
         "  RAN animal(2,LEG) NRM\n  TRAIT y\nEND\nVARIANCE animal 2\n  3 0.5 2\nVARIANCE residual 1 HOM\n  1.0\n" +
         extra;
}

}  // namespace

TEST(SimulationRefusals, NotSettledCombinationsStopBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string par, data, ped, what;
  };
  const std::vector<Case> cases = {
      {"time codes in a random regression", rr_par("SPECIAL\n  RPTCOV TSELECT time\nEND\n"), kRrData,
       "1 0 0\n2 0 0\n3 0 0\n", "Simulation of data: time codes of repeated records in random regression"},
      {"genetic groups",
       "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  y\nEND\nPEDIGREE p.ped +GGRP 2\nMODEL\n  FIX sex\n"
       "  RAN animal NRM\n  RAN ggrp IDE\n  TRAIT y\nEND\nVARIANCE animal 1\n  0.3\nVARIANCE ggrp 1\n  0.5\n"
       "VARIANCE residual 1\n  0.5\nSPECIAL\n  GENGROUPS ggrp 2\nEND\n",
       "4 1 10.1\n5 2 11.3\n6 1 9.7\n7 2 12.2\n",
       "1 0 0 1000 0\n2 0 0 0 1000\n3 0 0 1000 0\n4 1 2 500 500\n5 1 0 1000 0\n6 4 3 750 250\n7 5 2 500 500\n",
       "Simulation of data: genetic groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fresh_dir("sim-refused", {{"run.par", c.par}, {"d.dat", c.data}, {"p.ped", c.ped}, {"RandomSeeds", kSeeds}});
    ProgramRun r = run_program(dir, "--simul --batch run");
    EXPECT_EQ(r.status, 1) << r.screen;
    EXPECT_TRUE(r.shows(" " + c.what + "\n")) << r.screen;
    EXPECT_TRUE(r.shows(kNotSettled)) << r.screen;
    EXPECT_FALSE(r.has("SimData001.dat"));
    EXPECT_FALSE(r.has("recoded5.bin"));
    EXPECT_EQ(r.file("RandomSeeds"), kSeeds);
    // refused from the parameter file, before the pedigree stage writes
    EXPECT_FALSE(r.has("SumPedigree.out"));
    EXPECT_FALSE(r.has("inbreed.bin"));
  }
}

namespace {

// Two traits of a random regression on two ages, recorded on three
// unrelated animals; the residual's lines follow.
const char* kMrrData =
    "1 1 1 10.1\n1 1 2 11.3\n2 1 1 20.2\n2 1 2 21.0\n1 2 1 9.7\n1 2 2 12.2\n2 2 1 19.1\n2 2 2 22.5\n"
    "1 3 1 10.9\n1 3 2 11.8\n2 3 1 20.7\n2 3 2 21.9\n";
std::string mrr_par(const std::string& residual) {
  return "ANALYSIS MRR 2\nDATA d.dat\nTR1\n  animal\n  age 2\n  y1\nTR2\n  animal\n  age 2\n  y2\nEND\n"
         "PEDIGREE p.ped\nMODEL\n  SUB animal\n  RRC age\n  RAN animal(1,LEG) NRM\n  TRAIT y1 1\n  TRAIT y2 2\nEND\n"
         "VARIANCE animal 2\n  3 0.5 2\n" + residual;
}

// Two traits, each record of a subject one line with the trait number
// first; a group effect (of rank pc in a reduced-rank analysis) and the
// given matrices.
std::string muv_par(const std::string& group, const std::string& residual, int pc = 0) {
  return std::string(pc > 0 ? "ANALYSIS MUV PC 2" : "ANALYSIS MUV 2") +
         "\nDATA d.dat\nTR1 trno\nanimal\ngrp 3\ny1\nTR2 trno\nanimal\ngrp 3\ny2\nEND\n"
         "MODEL\nSUB animal 1 2\nRAN grp IDE 1 2\nTR y1 1\nTR y2 2\nEND\nVARIANCE grp 2" +
         (pc > 0 ? " " + std::to_string(pc) : "") + "\n  " + group + "\nVARIANCE residual 2\n  " + residual + "\n";
}
const char* kMuvData = "1 1 1 10\n2 1 1 20\n1 2 2 11\n2 2 2 21\n1 3 3 12\n2 3 3 19\n1 4 1 13\n2 4 1 22\n";

}  // namespace

// A matrix drawn from that is no covariance matrix stops the run before
// the seeds move on and before any file of the run is written (the coded
// records of "recoded5.bin" among them), naming the matrix:
// one the analysis refuses as a start with the analysis's own report (the
// same lines as --like1 writes), one the analysis would mend (a zero or
// slightly negative pivot raised to 0.01) with the simulation's, since
// the data follow the values given.
TEST(SimulationRefusals, MatricesThatAreNoCovarianceMatricesStopBeforeTheSeeds) {
  struct Case {
    const char* name;
    std::string par, data;
    std::vector<std::string> says;
    bool like1_too;  // --like1 refuses the same start with the same lines
  };
  const std::vector<Case> cases = {
      {"residual with a correlation above 1", muv_par("3 1 5", "4 5 4"), kMuvData,
       {"       Covariance matrix = \"Residual\" (VARIANCE block)\n", "       Pivot no.         = 2 -2.25 0.0001\n",
        "    Pivot 2 is row 2 of the matrix: its variance must be positive and its\n",
        " Simulation of data: no data set can be drawn from this matrix - nothing is simulated\n"},
       true},
      {"random effect of correlation 1", muv_par("4 4 4", "4 1 4"), kMuvData,
       {" ***** ERROR : Simulation of data: the matrix of \"grp\" (VARIANCE block) is not positive definite\n",
        "       Pivot no.         = 2 0 row 2\n", "(an analysis would raise such a pivot of a start to 0.01"},
       false},
      {"second residual class of a random regression", mrr_par("VARIANCE residual 2 HET 2\n  1 1 4 1 4\n  2 2 4 5 4\n"),
       kMrrData,
       {"       Covariance matrix = \"Residual\" (VARIANCE block)\n", "       Pivot no.         = 2 -2.25 0.0001\n",
        "    ... the matrix of the residual (residual class 2 of 2)\n"},
       true},
      // (the parameter file refuses it, for every run)
      {"diagonal residual with classes", mrr_par("VARIANCE residual 2 IND 2 MEVariances DIA\n  4 3\n"), kMrrData,
       {" ***** ERROR reading parameter file : IND residual of 2 classes needs a line of values for each class: not "
        "with the option DIA\n",
        " Current line : \"VARIANCE residual 2 IND 2 MEVariances DIA\"\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fresh_dir("sim-matrix", {{"run.par", c.par},
                                        {"d.dat", c.data},
                                        {"p.ped", "1 0 0\n2 0 0\n3 0 0\n"},
                                        {"MEVariances", "1 1\n2 2\n"},
                                        {"RandomSeeds", kSeeds}});
    ProgramRun r = run_program(dir, "--simul --batch run");
    EXPECT_EQ(r.status, 1) << r.screen;
    for (const std::string& line : c.says) EXPECT_TRUE(r.shows(line)) << line << r.screen;
    EXPECT_FALSE(r.has("SimData001.dat"));
    EXPECT_FALSE(r.has("recoded5.bin"));
    EXPECT_EQ(r.file("RandomSeeds"), kSeeds);
    if (!c.like1_too) continue;
    ProgramRun a = run_program(dir, "--like1 --batch run");
    EXPECT_EQ(a.status, 1) << a.screen;
    for (std::size_t k = 0; k + 1 < c.says.size(); ++k) EXPECT_TRUE(a.shows(c.says[k])) << c.says[k] << a.screen;
  }
}

// A random effect's VARIANCE block the draws cannot take is refused from
// the parameter file, before the pedigree stage: the files an earlier run
// left in the folder ("SumPedigree.out") stay as they were and none of
// the pedigree's is written.  A start the analysis would mend (a
// correlation of 1) is refused as one it refuses (beyond 1) and one of
// higher rank than its fit are.
TEST(SimulationRefusals, RandomEffectStartsAreRefusedBeforeThePedigreeStage) {
  auto par = [](const std::string& animal, int pc) {
    return std::string(pc > 0 ? "ANALYSIS MUV PC 2" : "ANALYSIS MUV 2") +
           "\nDATA d.dat\nTR1 trno\nanimal\ny1\nTR2 trno\nanimal\ny2\nEND\nPEDIGREE p.ped\n"
           "MODEL\nSUB animal 1 2\nRAN animal NRM 1 2\nTR y1 1\nTR y2 2\nEND\nVARIANCE animal 2" +
           (pc > 0 ? " " + std::to_string(pc) : "") + "\n  " + animal + "\nVARIANCE residual 2\n  4 1 4\n";
  };
  struct Case {
    const char* name;
    std::string par, says;
  };
  const std::vector<Case> cases = {
      {"correlation 1, which the analysis mends", par("4 4 4", 0),
       " ***** ERROR : Simulation of data: the matrix of \"animal\" (VARIANCE block) is not positive definite\n"},
      {"correlation above 1, which the analysis refuses", par("3 5 4", 0), "       Pivot no.         = 2"},
      {"rank 2 for a fit of rank 1", par("3 1 5", 1),
       " ***** ERROR : starting values of \"animal\" (VARIANCE block) are of rank 2, above its rank of fit 1\n"},
  };
  const char* earlier = "SumPedigree.out of an earlier run\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fresh_dir("sim-effect-start", {{"run.par", c.par},
                                              {"d.dat", "1 1 10\n2 1 20\n1 2 11\n2 2 21\n1 3 12\n2 3 19\n"},
                                              {"p.ped", "1 0 0\n2 0 0\n3 1 2\n"},
                                              {"SumPedigree.out", earlier},
                                              {"RandomSeeds", kSeeds}});
    ProgramRun r = run_program(dir, "--simul --batch run");
    EXPECT_EQ(r.status, 1) << r.screen;
    EXPECT_TRUE(r.shows(c.says)) << r.screen;
    EXPECT_EQ(r.file("SumPedigree.out"), earlier);
    EXPECT_FALSE(r.has("inbreed.bin"));
    EXPECT_FALSE(r.has("nrminvers1.bin"));
    EXPECT_FALSE(r.has("recoded5.bin"));
    EXPECT_EQ(r.file("RandomSeeds"), kSeeds);
  }
}

// A residual covariance of two traits that no animal has records of both
// is in no draw, and the analysis holds it at zero: its start is no
// reason to refuse, whatever it is.
TEST(SimulationRefusals, CovarianceOfTraitsNeverRecordedTogetherIsNoObstacle) {
  auto dir = fresh_dir("sim-apart", {{"run.par", muv_par("3 1 5", "4 5 4")},
                                     {"d.dat", "1 1 1 10\n1 2 2 11\n2 3 3 19\n2 4 1 22\n"},
                                     {"RandomSeeds", kSeeds}});
  ProgramRun r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_EQ(table(r.file("SimData001.dat")).size(), 4u);
}

// A reduced-rank (PC) effect: a start of higher rank than the fit stops
// before any file, as --like1 stops at it, naming the matrix of rank 1
// the draws' factor would take from [3 1; 1 5] (pivot 5 first: l = (1/sqrt 5,
// sqrt 5), l l' = (0.2 1; 1 5)); a start of the fitted rank, l l' with
// l = (2, 1), is drawn as given: each group's value for trait 2 is half
// its value for trait 1.
TEST(SimulationRefusals, StartOfHigherRankThanAReducedRankFit) {
  const std::vector<std::string> says = {
      " ***** ERROR : starting values of \"grp\" (VARIANCE block) are of rank 2, above its rank of fit 1\n",
      "        0.20000000       1.0000000\n                         5.0000000\n",
      "    the simulation of data (--simul) would use the matrix of rank 1 that the\n"};
  auto dir = fresh_dir("sim-pc", {{"run.par", muv_par("3 1 5", "4 1 4", 1)}, {"d.dat", kMuvData}, {"RandomSeeds", kSeeds}});
  ProgramRun r = run_program(dir, "--simul --batch run");
  EXPECT_EQ(r.status, 1) << r.screen;
  for (const std::string& line : says) EXPECT_TRUE(r.shows(line)) << line << r.screen;
  EXPECT_FALSE(r.has("SimData001.dat"));
  EXPECT_FALSE(r.has("recoded5.bin"));
  EXPECT_EQ(r.file("RandomSeeds"), kSeeds);
  ProgramRun a = run_program(dir, "--like1 --batch run");
  EXPECT_EQ(a.status, 1) << a.screen;
  EXPECT_TRUE(a.shows(says[0]) && a.shows(says[1])) << a.screen;

  dir = fresh_dir("sim-pc", {{"run.par", muv_par("4 2 1", "4 1 4", 1)}, {"d.dat", kMuvData}, {"RandomSeeds", kSeeds}});
  r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  // lines: trait, animal, group, value, residual, group's value
  std::vector<double> first(4, 0.0), second(4, 0.0);
  const auto rows = table(r.file("SimData001.dat"));
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 6u);
    (row[0] == 1 ? first : second)[static_cast<std::size_t>(row[2])] = row[5];
  }
  for (std::size_t g = 1; g <= 3; ++g) {
    EXPECT_NE(first[g], 0.0) << g;
    EXPECT_NEAR(second[g], 0.5 * first[g], 1e-8 * (1.0 + std::fabs(first[g]))) << g;
  }
}

class SimulationGuards : public DataTest {};

// Social effects outside a random regression: the records of such a model
// would carry their own social value, not their mates'.
TEST_F(SimulationGuards, SocialEffectsWithoutRandomRegression) {
  simulation.nrepsim = 1;
  options.randreg = false;
  options.socialint = true;
  RunResult r = run([] { check_simulation(); });
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows(" Simulation of data: social effects in a model that is not random regression\n")) << r.screen;
  EXPECT_TRUE(r.shows(kNotSettled)) << r.screen;
}

// A residual structure other than the measurement-error classes of a random
// regression: the subject's residual matrix has no value to draw from.
TEST_F(SimulationGuards, RandomRegressionResidualWithoutClasses) {
  write_file("run.par", rr_par());
  write_file("d.dat", kRrData);
  write_file("p.ped", "1 0 0\n2 0 0\n3 0 0\n");
  write_file("RandomSeeds", kSeeds);
  RunResult r = run([] {
    set_command_line({"--simul", "--batch", "run"});
    start_run();
    read_model();
    read_data();
    model.rr_resvar = "FUN";
    simulate_data();
  });
  ASSERT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows(" Simulation of data: residual structure \"FUN\"\n")) << r.screen;
  EXPECT_TRUE(r.shows(kNotSettled)) << r.screen;
}

// A diagonal residual (DIA) holds its variances alone: each trait's
// records are drawn with its own variance, and records of two traits at
// one age are uncorrelated.
TEST_F(SimulationGuards, DiagonalResidualOfARandomRegressionByItsVariances) {
  write_file("run.par", mrr_par("VARIANCE residual 2 HOM age DIA\n  4 3\n"));
  write_file("d.dat", kMrrData);
  write_file("p.ped", "1 0 0\n2 0 0\n3 0 0\n");
  RunResult r = run([] {
    set_command_line({"--simul", "--batch", "run"});
    start_run();
    read_model();
    read_data();
    simulate_data_detail::set_sigres_rreg();
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  const auto& ee = residualvars.eevec;
  ASSERT_EQ(ee.hi1(), 3);
  EXPECT_EQ(ee(1, 1), 4.0);
  EXPECT_EQ(ee(2, 1), 0.0);
  EXPECT_EQ(ee(3, 1), 3.0);
}

// Matrices the sampling cannot draw: random regression coefficients, a
// diagonal matrix (its parameters are not those of a full one), and the
// covariance components of a principal-component (reduced-rank) analysis.
TEST(SampleAiRefusals, ModelsTheSamplingDoesNotTake) {
  struct Case {
    const char* name;
    std::string par, data, ped, says;
  };
  const std::vector<Case> cases = {
      {"random regression", rr_par(), kRrData, "1 0 0\n2 0 0\n3 0 0\n", "not implemented for random regression"},
      {"diagonal matrix",
       "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\ngrp 2\ny1\nTR2 trno\nanimal\ngrp 2\ny2\nEND\n"
       "MODEL\nSUB animal 1 2\nRAN grp IDE 1 2\nTR y1 1\nTR y2 2\nEND\n"
       "VARIANCE grp 2 DIA\n  3 5\nVARIANCE residual 2\n  4 2 3\n",
       "1 1 1 10\n2 1 1 20\n1 2 2 11\n2 2 2 21\n", "", "not implemented for diagonal matrices"},
      {"covariances of a reduced-rank analysis",
       "ANALYSIS MUV PC 2\nDATA d.dat\n  animal\n  y\n  z\nEND\nPEDIGREE p.ped\nMODEL EQ\n  RAN animal NRM\n"
       "  TR y 1\n  TR z 2\nEND\nVARIANCE animal 2 1\n  2 0.5 1\nVARIANCE residual 2\n  3 0.5 2\n"
       "SPECIAL\n  SAMPLEAI animal COVAR\nEND\n",
       "1 10 20\n2 12 21\n", "1 0 0\n2 0 0\n", "\"PC\" analyses not possible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fresh_dir("sample-refused", {{"run.par", c.par}, {"d.dat", c.data}, {"p.ped", c.ped}, {"RandomSeeds", kSeeds}});
    ProgramRun r = run_program(dir, "--sample20 --batch run");
    EXPECT_EQ(r.status, 1) << r.screen;
    EXPECT_TRUE(r.shows(c.says)) << r.screen;
    EXPECT_FALSE(r.has("SumSampleAI.out"));
    EXPECT_EQ(r.file("RandomSeeds"), kSeeds);
  }
}

}  // namespace zl::testing
