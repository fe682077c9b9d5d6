// Search type 5 through the estimation driver, with the run options as the
// command line gives them: the six-animal model for one round ("--emalg1"),
// and the one-way data for one and two traits to convergence by EM and by
// PX-EM ("--emalg5000,1e-9", "--pxem5000,1e-9"), estimates from
// "BestPoint" against the dense and ANOVA / MANOVA values.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/variances.h"
#include "data/checkdata.h"
#include "data/data.h"
#include "data/model.h"
#include "em/pxem.h"
#include "io/units.h"
#include "maximise/estimates.h"
#include "mmm/densecalc.h"
#include "mmm/setups.h"
#include "parfile/readparfile.h"
#include "pedigree/nrminverse.h"
#include "pedigree/pedigrees.h"
#include "pedigree/reducepeds.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "run/runoptions.h"
#include "run/tweaks.h"
#include "sparse/orderings.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/reset.h"
#include "test_files.h"

namespace zl {

namespace {

struct Ran {
  bool stopped = false;
  std::string screen;
};

// The stages of a run up to the end of the estimation.
Ran run_to_estimates(const std::vector<std::string>& args) {
  set_command_line(args);
  Ran r;
  ::testing::internal::CaptureStdout();
  try {
    runoptions();
    read_parfile();
    tweak_options();
    model2mudmap();
    chkdata_sorted();
    if (options.pedigrees) {
      reducepeds();
      pedigree_list();
      secateurs();
    }
    data_scan1st();
    gen_inverses();
    equation_nos();
    data_recode();
    covs2parvec(true, false);
    lsq_fixed();
    if (!options.dense_mme) {
      eqnorders();
      new_eqnnos();
    }
    tweak_more();
    setup4like();
    if (!options.dense_mme) {
      if ((options.principal && options.emalgorithm) || options.pxem) pxem_setup();
      setup4mmm();
    } else {
      setupdense();
      if ((options.principal && options.emalgorithm) || options.pxem) pxem_setup();
    }
    alloc_resids();
    get_estimates();
  } catch (const Stop&) {
    r.stopped = true;
  }
  io::close_all_units();
  r.screen = ::testing::internal::GetCapturedStdout();
  return r;
}

// "BestPoint": log L on the first line, then the components one a line.
std::vector<double> best_point(double& xlike) {
  std::istringstream in(testing_files::slurp("BestPoint"));
  std::string line;
  std::getline(in, line);
  xlike = std::stod(line);
  std::vector<double> v;
  double x = 0.0;
  while (in >> x) v.push_back(x);
  return v;
}

// One-way data: groups g = 1..8 of individuals r = 1..4, traits 1..nt.
void oneway_files(int nt);
// Four traits: residual 6 on the diagonal (8 for trait 2), 1 off it; group
// 30 and 5.
void oneway4_files() {
  oneway_files(4);
  std::string par = "ANALYSIS MUV 4\nDATA d.dat\n";
  for (int t = 1; t <= 4; ++t) par += "TR" + std::to_string(t) + "\n  id 40\n  one 2\n  group 10\n  y" + std::to_string(t) + "\n";
  par += "END\nMODEL\n  SUB id 1 2 3 4\n  FIX one 1 2 3 4\n  RAN group IDE 1 2 3 4\n";
  for (int t = 1; t <= 4; ++t) par += "  TR y" + std::to_string(t) + " " + std::to_string(t) + "\n";
  par += "END\nVARIANCE group 4\n  30 5 5 5 30 5 5 30 5 30\nVARIANCE residual 4\n  6 1 1 1 8 1 1 6 1 6\n";
  testing_files::write_file("run.par", par);
}
void oneway_files(int nt) {
  std::ostringstream d;
  for (int g = 1; g <= 8; ++g)
    for (int r = 1; r <= 4; ++r)
      for (int t = 1; t <= nt; ++t) {
        if (nt > 1) d << t << " ";
        d << 4 * (g - 1) + r << " 1 " << g << " "
          << 10 * t + (13 * g * g + 10 * g * t + 5 * t) % 21 + (10 * g * r + 3 * r * r * t + 8 * r + 13 * g * t) % 9
          << "\n";
      }
  testing_files::write_file("d.dat", d.str());
  if (nt == 1)
    testing_files::write_file("run.par",
                              "ANALYSIS UNI\nDATA d.dat\n  id 40\n  one 2\n  group 10\n  y1\nEND\nMODEL\n  SUB id\n"
                              "  FIX one\n  RAN group IDE\n  TRAIT y1\nEND\nVARIANCE group 1\n  30\n"
                              "VARIANCE residual 1\n  6\n");
  else
    testing_files::write_file(
        "run.par",
        "ANALYSIS MUV 2\nDATA d.dat\nTR1\n  id 40\n  one 2\n  group 10\n  y1\nTR2\n  id 40\n  one 2\n  group 10\n"
        "  y2\nEND\nMODEL\n  SUB id 1 2\n  FIX one 1 2\n  RAN group IDE 1 2\n  TR y1 1\n  TR y2 2\nEND\n"
        "VARIANCE group 2\n  30 5 30\nVARIANCE residual 2\n  6 1 8\n");
}

bool within(double got, double want, int k) {
  return std::abs(got - want) <= std::pow(10.0, -k) * std::max(std::abs(want), 10.0);
}

class EmRun : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    reset_state();
    io::close_all_units();
    for (const char* f : {"ZELMOR.log", "Iterates", "BestPoint", "d.dat", "p.ped", "run.par"}) std::filesystem::remove(f);
  }
};

}  // namespace

// Six animals (residual 2, animal 1), one EM round: the residual (e'e +
// tr(WCW'))/6 and the animal variance (u'A^-1u + tr(A^-1 C_aa))/6, log L
// at the new point, and the unconverged close.
TEST_F(EmRun, OneRoundOnTheSixAnimals) {
  testing_files::write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 2\n");
  testing_files::write_file("d.dat", "1 1 10.1\n2 2 11.3\n3 1 9.7\n4 2 12.2\n5 1 10.9\n6 2 11.8\n");
  testing_files::write_file("run.par",
                            "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
                            "  FIX sex\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  1.0\n"
                            "VARIANCE residual 1\n  2.0\n");
  Ran r = run_to_estimates({"--emalg1", "--batch", "run"});
  ASSERT_FALSE(r.stopped) << r.screen;
  double xlike = 0.0;
  std::vector<double> v = best_point(xlike);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(within(v[0], 1.054638369, 8)) << v[0];
  EXPECT_TRUE(within(v[1], 0.8736350455, 8)) << v[1];
  EXPECT_NEAR(xlike, -2.307957, 1e-6);
  const std::string it = testing_files::slurp("Iterates");
  EXPECT_NE(it.find("EM    1"), std::string::npos) << it;
  EXPECT_NE(it.find("*** (PX-) EM has not converged !"), std::string::npos) << it;
}

// One and two traits, EM and PX-EM, on the sparse and the dense route, to
// convergence: the ANOVA and MANOVA estimates, log L, the converged close,
// and no round that lowers log L.
TEST_F(EmRun, OneWayDataToConvergence) {
  struct Case {
    int nt;
    std::vector<double> want;
    double xlike;
  };
  const Case cases[] = {{1, {6.260417, 35.014137}, -56.694042},
                        {2, {6.260417, -0.364583, 5.385417, 35.014137, 2.485119, 38.715030}, -111.838603}};
  for (const Case& c : cases)
    for (const char* route : {"--batch", "--dense"}) {
      for (const char* opt : {"--emalg5000,1e-9", "--pxem5000,1e-9"}) {
        SCOPED_TRACE(std::string(opt) + " " + route + " traits " + std::to_string(c.nt));
        clean();
        oneway_files(c.nt);
        Ran r = run_to_estimates({opt, route, "--batch", "run"});
        ASSERT_FALSE(r.stopped) << r.screen;
        EXPECT_TRUE(maximise.converged);
        double xlike = 0.0;
        std::vector<double> v = best_point(xlike);
        ASSERT_EQ(v.size(), c.want.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(within(v[i], c.want[i], 5)) << i << " " << v[i];
        EXPECT_NEAR(xlike, c.xlike, 1e-6);
        const std::string it = testing_files::slurp("Iterates");
        EXPECT_NE(it.find("*** (PX-) EM has converged"), std::string::npos) << it;
        // the change in log L of every round (fourth column) is not below -1e-6
        std::istringstream in(it);
        std::string line;
        int rounds = 0;
        while (std::getline(in, line)) {
          if (line.rfind("EM", 0) != 0 && line.rfind("PX", 0) != 0) continue;
          std::istringstream w(line);
          std::string tag;
          int n = 0;
          double x = 0.0, dd = 0.0;
          w >> tag >> n >> x >> dd;
          if (n > 0) EXPECT_GT(dd, -1e-6) << line;
          ++rounds;
        }
        EXPECT_GT(rounds, 2);
        const bool px = std::string(opt).rfind("--pxem", 0) == 0;
        EXPECT_EQ(it.find("\nPX    1") != std::string::npos, px) << it;
      }
    }
}

// Four traits (20 parameters) without an algorithm option: PX-EM rounds,
// then AI-REML iterates to convergence, at the MANOVA estimates.
TEST_F(EmRun, FourTraitsByDefaultRunExpandedRoundsThenAireml) {
  oneway4_files();
  Ran r = run_to_estimates({"--batch", "run"});
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(maximise.search_type, 6);
  const std::vector<double> want{6.260417,  -0.364583, -0.708333, -0.864583, 5.385417,  -0.864583, 0.104167,
                                 7.510417,  -1.083333, 8.041667,  35.014137, 2.485119,  -9.442336, -2.368676,
                                 38.715030, -5.914435, -3.575149, 36.817708, 3.043155,  24.936012};
  double xlike = 0.0;
  std::vector<double> v = best_point(xlike);
  ASSERT_EQ(v.size(), want.size());
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(within(v[i], want[i], 4)) << i << " " << v[i];
  EXPECT_NEAR(xlike, -228.312776, 1e-4);
  const std::string it = testing_files::slurp("Iterates");
  EXPECT_NE(it.find("\nPX    1"), std::string::npos) << it;
  EXPECT_NE(it.find("\nAI "), std::string::npos) << it;
  EXPECT_NE(it.find("*** AIREML has converged"), std::string::npos) << it;
}

}  // namespace zl
