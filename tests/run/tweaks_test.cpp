// Reconciliation of the run options with the model, before and after
// set-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "covariance/variances.h"
#include "run/runoptions.h"
#include "run/tweaks.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"

namespace zl::testing {

class Tweaks : public DataTest {
 protected:
  // nq traits without means, krand full-rank matrices of order 1.
  static void model_of(int nq, int krand) {
    numbers.nq = nq;
    numbers.krand = krand;
    model.mean.alloc("mean", 1, nq, 0);
    model.kkfit.alloc("kkfit", 0, krand, 1);
    model.krfit.alloc("krfit", 0, krand, 1);
  }
};

TEST_F(Tweaks, PxemWithCorrelatedEffectsFallsBackToEm) {
  model_of(1, 1);
  options.sigam = true;
  options.pxai_set = true;  // "--pxem" as run option
  maximise.search_type = 5;
  RunResult r = run(tweak_options);
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(r.shows(" PX-EM algorithm not implemented for correlated random effects \n"
                      "  ... switching to plain EM instead ! \n"
                      "   ... PX-EM rounds replaced by EM rounds:\n"
                      "       PX-EM has no expansion for a correlated pair of random effects\n"))
      << r.screen;
  EXPECT_NE(slurp("CurrentOptions").find(" pxem            F\n"), std::string::npos);
  EXPECT_FALSE(options.pxem);
  EXPECT_TRUE(options.emalgorithm);
  EXPECT_EQ(maximise.search_type, 5);
  EXPECT_FALSE(options.allow_tweak);

  // Without an algorithm chosen, AI-REML is taken (and may be tweaked later).
  reset_state();
  model_of(1, 1);
  options.sigam = true;
  r = run(tweak_options);
  EXPECT_FALSE(r.shows("PX-EM algorithm"));
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_FALSE(options.emalgorithm);
  EXPECT_TRUE(options.aireml);
  EXPECT_TRUE(options.pxai_set);
  EXPECT_TRUE(options.allow_tweak);
}

TEST_F(Tweaks, PenalisedSearchTypes) {
  const struct {
    bool derfree;
    int search_in;
    int search_out;
  } cases[] = {{true, 2, 10}, {true, 3, 9}, {false, 6, 8}};
  for (const auto& c : cases) {
    reset_state();
    model_of(1, 1);
    options.penalize = true;
    options.derfree_set = c.derfree;
    options.pxai_set = c.derfree;
    maximise.search_type = c.search_in;
    run(tweak_options);
    EXPECT_EQ(maximise.search_type, c.search_out) << c.search_in;
    EXPECT_FALSE(options.pxem);
    EXPECT_EQ(options.aireml, !c.derfree);
  }
}

TEST_F(Tweaks, ReducedRankAndReconstruction) {
  // full rank, no reduced-rank analysis: no reconstruction unless asked for
  model_of(1, 2);
  run(tweak_options);
  EXPECT_FALSE(options.reconstruct);
  EXPECT_FALSE(options.superai);

  reset_state();
  model_of(2, 2);
  options.principal = true;
  model.kkfit(2) = 2;  // the second matrix has reduced rank
  run(tweak_options);
  EXPECT_TRUE(options.superai);
  EXPECT_TRUE(options.reconstruct);
  EXPECT_TRUE(options.pxem);
}

// The warning and its pause come once per trait with the means option.
TEST_F(Tweaks, MeansWithEmWarnPerTrait) {
  model_of(3, 1);
  model.mean(1) = model.mean(3) = 1;
  options.principal = true;
  RunResult r = run(tweak_options);
  const std::string w = " Means option with (PX)-EM/PC option is NOT reliable\n  ... best to specify --aireml\n";
  auto first = r.screen.find(w);
  ASSERT_NE(first, std::string::npos) << r.screen;
  auto second = r.screen.find(w, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(r.screen.find(w, second + 1), std::string::npos);
  EXPECT_NE(r.screen.find("Proceed with CAUTION", second), std::string::npos);
}

TEST_F(Tweaks, AfterSetUp) {
  // few parameters: AI-REML, then the parameter vector is rebuilt
  model_of(1, 1);
  model.cov.alloc("cov", 1, 1, 0, 1, 4.0);
  model.diagonal.alloc("diagonal", 0, 1, 0);
  model.identity.alloc("identity", 0, 1, 0);
  fixparameters.fixedrand.alloc("fixedran", 0, 1, 0);
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(estimates.para_form(0), ParForm::Original);  // the default search starts with EM
  r = run(tweak_more);
  EXPECT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_FALSE(options.pxem);
  EXPECT_EQ(estimates.para_form(0), ParForm::Variance);  // rebuilt for AI-REML
  EXPECT_EQ(estimates.parvec(1), 2.0);

  // many parameters and an algorithm fixed by option: only the late rules
  reset_state();
  model_of(1, 1);
  estimates.nparm = 30;
  options.pxai_set = true;
  options.allow_tweak = false;
  options.loglikeonly = true;
  options.simulonly = options.nreconly = true;
  r = run(tweak_more);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(maximise.search_type, 0);
  EXPECT_FALSE(options.nreconly);

  options.dense_mme = options.principal = true;
  r = run(tweak_more);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.logs(" \"Dense mode\" for PC models not implemented"));

  // repeated records with a time variable need AI-REML
  reset_state();
  model_of(1, 1);
  estimates.nparm = 30;
  options.pxai_set = true;
  options.allow_tweak = false;
  residualvars.repeat_resids = "TSELECT";
  maximise.search_type = 6;
  r = run(tweak_more);
  EXPECT_TRUE(r.shows("  TSELECT  --> switching to AI-REML only\n"
                      "   ... PX-EM rounds before AI-REML replaced by AI-REML from the first iterate:\n"
                      "       with RPTCOV TSELECT the residual covariances depend on the time of each record"))
      << r.screen;
  EXPECT_NE(slurp("CurrentOptions").find(" replaced        PX-EM rounds before AI-REML -> AI-REML"), std::string::npos);
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_TRUE(r.shows("parameter vector rebuilt before it was set up"));  // no set-up here
}

// A model with a "PEQ" effect runs no EM rounds: AI-REML, with screen
// lines that say what was replaced and why, and "CurrentOptions" written
// again with the options in force and the replacement.
TEST_F(Tweaks, PeqModelRunsAireml) {
  for (const int search : {5, 6}) {
    SCOPED_TRACE(search);
    reset_state();
    model_of(1, 1);
    model.krandom.alloc("krandom", 0, 1, "");
    model.krandom(1) = "pe";
    residualvars.krndpeq = 1;
    estimates.nparm = 30;
    options.pxai_set = true;
    options.allow_tweak = false;
    options.emalgorithm = options.pxem = true;
    maximise.search_type = search;
    residualvars.peq_model = true;
    RunResult r = run(tweak_more);
    EXPECT_TRUE(r.shows(" --> switching to AI-REML")) << r.screen;
    const std::string what = search == 5 ? "PX-EM rounds" : "PX-EM rounds before AI-REML";
    EXPECT_TRUE(r.shows("   ... " + what + " replaced by AI-REML from the first iterate:\n"
                        "       the covariances of the PEQ effect \"pe\" are held with the residual covariances, and EM "
                        "rounds have no update for them\n"))
        << r.screen;
    EXPECT_EQ(maximise.search_type, 1);
    EXPECT_FALSE(options.emalgorithm);
    EXPECT_FALSE(options.pxem);
    const std::string cur = slurp("CurrentOptions");
    EXPECT_NE(cur.find(" pxem            F\n"), std::string::npos) << cur;
    EXPECT_NE(cur.find(" search_type     1\n"), std::string::npos) << cur;
    EXPECT_NE(cur.find(" replaced        " + what + " -> AI-REML from the first iterate: the covariances of the PEQ"),
              std::string::npos)
        << cur;
  }
}

// SNP regression and the validation run need the sparse factor: with the
// dense route or any iterative solution the run stops before the data are
// read, naming the option and the other option, whichever comes first on
// the line.
TEST_F(Tweaks, SnapWithoutAFactorIsRefused) {
  const struct {
    std::vector<const char*> words;
    const char* shows;
    const char* asked = " --snap not implemented for ";
  } cases[] = {
      {{"--snap", "--solvit"}, "(run option --solvit)"},
      {{"--solvit", "--snap"}, "(run option --solvit)"},
      {{"--snap", "--solvit8"}, "(run option --solvit)"},
      {{"--snap", "--solvitGS"}, "(run option --solvitGS)"},
      {{"--SOLVITGS6", "--SNAP"}, "(run option --solvitGS)"},
      {{"--snap", "--ampair"}, "(run option --ampair)"},
      {{"--ampair", "--snap"}, "(run option --ampair)"},
      {{"--snap", "--mmeout"}, "(run option --mmeout)"},
      {{"--snap", "--donly"}, "(run option --donly)"},
      {{"--snap", "--sweet1"}, "(run option --sweet)"},
      {{"--s1step", "--snap"}, "(run option --s1step)"},
      {{"--snap", "--dense"}, "(run option --dense or --solve)"},
      {{"--solve", "--snap"}, "(run option --dense or --solve)"},
      {{"--valid", "--dense"}, "(run option --dense or --solve)", " --valid not implemented for "},
      {{"--solve", "--valid"}, "(run option --dense or --solve)", " --valid not implemented for "},
      {{"--valid", "--solvit"}, "(run option --solvit)", " --valid not implemented for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.words[0]) + " " + c.words[1]);
    reset_state();
    model_of(1, 1);
    RunResult r = run([&] {
      runoptions_detail::set_defaults();
      for (const char* w : c.words) runoptions_detail::get_option(w);
      tweak_options();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.shows(c.asked)) << r.screen;
    EXPECT_TRUE(r.shows(c.shows)) << r.screen;
    EXPECT_TRUE(r.logs(c.shows)) << r.log;
  }
  // on its own, or with the other kinds of run, --snap passes; so does
  // --valid on its own
  reset_state();
  model_of(1, 1);
  RunResult v = run([&] {
    runoptions_detail::set_defaults();
    runoptions_detail::get_option("--valid");
    tweak_options();
  });
  EXPECT_FALSE(v.stopped) << v.screen;
  for (const char* other : {"--blup", "--like1"}) {
    reset_state();
    model_of(1, 1);
    RunResult r = run([&] {
      runoptions_detail::set_defaults();
      runoptions_detail::get_option("--snap");
      runoptions_detail::get_option(other);
      tweak_options();
    });
    EXPECT_FALSE(r.stopped) << other << r.screen;
  }
}

}  // namespace zl::testing
