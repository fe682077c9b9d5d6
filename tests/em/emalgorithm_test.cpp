// The EM driver end to end on small models, with an evaluation of log L
// made in the test from the program's own pieces (covariance inverses,
// assembly, factorisation, sparse inverse): one round of the six-animal
// model, and plain and parameter-expanded EM to convergence on one-way
// data, whose REML estimates are the ANOVA ones.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../mmm/mmm_fixture.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "em/emalgorithm.h"
#include "em/pxem.h"
#include "mmm/buildmmm.h"
#include "mmm/setups.h"
#include "sparse/factorise.h"
#include "sparse/takahashi.h"
#include "state/combinations.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/solutions.h"

namespace zl::testing {

namespace {

// log L of the point in the store: -(log|R| + log|G| + log|C| + y'Py)/2.
struct Evaluator {
  NodePartition part;
  Arr2<double> ttt2;
  std::vector<double> last;
  bool held = false;
  int evaluations = 0;

  Factor factor() {
    auto& sp = sparse;
    return Factor{numbers.nsrow, sp.ixvec1, sp.ixvec2, sp.ixsub, sp.xspars, sp.dia, part, ttt2};
  }
  void loglike(Arr1<double>& p, int n, double& fvalue, double& xlike, LoglikeMode mode) {
    std::vector<double> v(p.data(), p.data() + n);
    if (mode == LoglikeMode::Refresh && held && v == last) return;
    ++evaluations;
    held = false;
    xlike = -1e36;
    fvalue = 2e36;
    if (rinverse(decode_point(p, PointScope::Residual), 0).invalid() ||
        g_inverse(decode_point(p, PointScope::Random), 0) != CovStatus::Ok)
      return;
    bool redo = true;
    build_mmm(redo);
    if (redo) return;
    Factor f = factor();
    FactSettings fs;
    fs.supernode = false;
    double detc = 0, ypy = 0;
    if (!factorise_mmm_core(f, fs, detc, ypy).ok()) return;
    double m2 = detc + ypy;
    for (int c = 1; c <= combinations.ncombi; ++c) m2 += combinations.nncombi(c) * residualvars.detres(c);
    for (int k = 1; k <= numbers.krand; ++k)
      m2 += levels.rn_nlev(k, 1) * randomvars.detran(k) + model.kkfit(k) * randomvars.detl(k);
    fvalue = m2;
    xlike = -0.5 * m2;
    last = v;
    held = true;
  }
  void invert() {
    Factor f = factor();
    takaha_inverse(f, solutions.solns, {});
    held = false;
  }
};

struct Round {
  int n;
  double xlike, xlpre;
};

// One-way data: groups g = 1..8 of four individuals r; traits 1..nt.
std::string oneway_data(int nt = 1) {
  std::ostringstream s;
  for (int g = 1; g <= 8; ++g)
    for (int r = 1; r <= 4; ++r) {
      for (int t = 1; t <= nt; ++t) {
        if (nt > 1) s << t << " ";
        s << 4 * (g - 1) + r << " 1 " << g << " "
          << 10 * t + (13 * g * g + 10 * g * t + 5 * t) % 21 + (10 * g * r + 3 * r * r * t + 8 * r + 13 * g * t) % 9
          << "\n";
      }
    }
  return s.str();
}
// Crossed: a second random effect, the individual's position r in its group.
std::string crossed_data() {
  std::ostringstream s;
  for (int g = 1; g <= 8; ++g)
    for (int r = 1; r <= 4; ++r)
      s << 4 * (g - 1) + r << " 1 " << g << " " << r << " "
        << 10 + (13 * g * g + 10 * g + 5) % 21 + (10 * g * r + 3 * r * r + 8 * r + 13 * g) % 9 + 2 * r << "\n";
  return s.str();
}
const char* kCrossedPar =
    "ANALYSIS UNI\nDATA d.dat\n  id 40\n  one 2\n  group 10\n  pos 5\n  y1\nEND\nMODEL\n  SUB id\n  FIX one\n"
    "  RAN group IDE\n  RAN pos IDE\n  TRAIT y1\nEND\nVARIANCE group 1\n  30\nVARIANCE pos 1\n  3\n"
    "VARIANCE residual 1\n  6\n";
const char* kOneway2Par =
    "ANALYSIS MUV 2\nDATA d.dat\nTR1\n  id 40\n  one 2\n  group 10\n  y1\nTR2\n  id 40\n  one 2\n  group 10\n  y2\n"
    "END\nMODEL\n  SUB id 1 2\n  FIX one 1 2\n  RAN group IDE 1 2\n  TR y1 1\n  TR y2 2\nEND\n"
    "VARIANCE group 2\n  30 5 30\nVARIANCE residual 2\n  6 1 8\n";
const char* kOnewayPar =
    "ANALYSIS UNI\nDATA d.dat\n  id 40\n  one 2\n  group 10\n  y1\nEND\nMODEL\n  FIX one\n  RAN group IDE\n"
    "  TRAIT y1\nEND\nVARIANCE group 1\n  30\nVARIANCE residual 1\n  6\n";

}  // namespace

class EmDriver : public MmmTest {
 protected:
  Evaluator ev;
  std::vector<Round> rounds;
  EmServices services() {
    EmServices sv;
    sv.loglike = [this](Arr1<double>& p, int n, double& f, double& x, LoglikeMode d) { ev.loglike(p, n, f, x, d); };
    sv.invert = [this] { ev.invert(); };
    sv.print_iterate = [this](int n, double x, double xp, double, double, double, const std::array<double, 2>&,
                              bool) { rounds.push_back({n, x, xp}); };
    sv.norm_parchanges = [](int n, const Arr1<double>& po, const Arr1<double>& pn, double& norm, bool& conv) {
      double s1 = 0, s2 = 0;
      for (int i = 1; i <= n; ++i) s1 += (po(i) - pn(i)) * (po(i) - pn(i)), s2 += pn(i) * pn(i);
      norm = s2 > 1e-8 ? std::sqrt(s1 / s2) : -999.0;
      if (std::abs(norm) < 1e-8) conv = true;
    };
    return sv;
  }
  // Set-up stages of a run on the given files, an identity order, a full
  // pattern and the work arrays.
  void ready_files(const std::string& par, const std::string& data, bool px) {
    testing_files::write_file("zelmor.par", par);
    testing_files::write_file("d.dat", data);
    Outcome o = capture([&] {
      options.ycenter = false;
      read_inputs();
      options.emalgorithm = true;  // over what the option tweaks chose
      options.pxem = px;
      set_up_equations();
      identity_order();
      full_pattern();
      options.supernode = false;
      setup4like();
      if (px) {
        pxem_setup();
        set_f4px();
      }
      setup4mmm();
      alloc_resids();
    });
    ASSERT_FALSE(o.stopped) << o.screen;
  }
  // The same after a fresh start, for a test that takes several models.
  void ready_afresh(const std::string& par, const std::string& data, bool px) {
    TearDown();
    SetUp();
    rounds.clear();
    ev = Evaluator{};
    ready_files(par, data, px);
  }
  double start() {
    double f = 0, x = 0;
    ev.loglike(estimates.parvec, estimates.nparm, f, x, LoglikeMode::Derivatives);
    return x;
  }
  // EM rounds from the starting point until log L changes by less than
  // conv.
  Outcome to_convergence(double conv) {
    maximise.search_type = 5;
    maximise.emconv_like = conv;
    return capture([&] {
      double x0 = start();
      int ncall = 0;
      em_algorithm(5000, ncall, x0, 0.0, services());
    });
  }
};

// Six animals, one round: the new residual (e'e + tr(WCW'))/6, the new
// animal variance (u'A^-1u + tr(A^-1 C_aa))/6 and log L at the new point.
TEST_F(EmDriver, OneRoundOfTheSixAnimalModel) {
  Outcome o = setup();
  ASSERT_FALSE(o.stopped) << o.screen;
  full_pattern();
  options.supernode = false;
  options.pxem = false;
  maximise.search_type = 5;
  Outcome s = capture([&] {
    setup4like();
    setup4mmm();
    alloc_resids();
    double x0 = start();
    int ncall = 0;
    em_algorithm(1, ncall, x0, 0.0, services());
    EXPECT_EQ(ncall, 1);
  });
  ASSERT_FALSE(s.stopped) << s.screen;
  EXPECT_NEAR(estimates.parvec(1), 1.054638369, 1e-8);
  EXPECT_NEAR(estimates.parvec(2), 0.8736350455, 1e-8);
  ASSERT_EQ(rounds.size(), 2u);  // round 0 and round 1
  EXPECT_EQ(rounds[0].n, 0);
  EXPECT_NEAR(rounds[1].xlike, -2.307957, 1e-6);
  EXPECT_FALSE(maximise.converged);
  std::string it = testing_files::slurp("Iterates");
  EXPECT_NE(it.find("*** (PX-) EM has not converged !"), std::string::npos) << it;
  EXPECT_FALSE(solutions.solserrors);
}

// Plain EM and PX-EM to convergence on one-way data: the ANOVA estimates,
// log L never lower after a round, PX-EM in no more rounds.
TEST_F(EmDriver, PlainAndExpandedEmReachTheAnovaEstimates) {
  int plain_rounds = 0;
  for (bool px : {false, true}) {
    SCOPED_TRACE(px ? "PX-EM" : "EM");
    ready_afresh(kOnewayPar, oneway_data(), px);
    std::filesystem::remove("Iterates");
    Outcome s = to_convergence(1e-9);
    ASSERT_FALSE(s.stopped) << s.screen;
    EXPECT_TRUE(maximise.converged);
    // 1e-5 of max(|value|, 10)
    EXPECT_NEAR(estimates.parvec(1), 6.260417, 1e-4);
    EXPECT_NEAR(estimates.parvec(2), 35.014137, 3.5e-4);
    ASSERT_GE(rounds.size(), 2u);
    EXPECT_NEAR(rounds.back().xlike, -56.694042, 1e-6);
    for (const Round& r : rounds) EXPECT_GT(r.xlike - r.xlpre, -1e-6) << r.n;
    std::string it = testing_files::slurp("Iterates");
    EXPECT_NE(it.find("*** (PX-) EM has converged"), std::string::npos) << it;
    if (!px)
      plain_rounds = static_cast<int>(rounds.size());
    else
      EXPECT_LE(static_cast<int>(rounds.size()), plain_rounds);
  }
}

// Two traits: the MANOVA estimates by plain EM and PX-EM.
TEST_F(EmDriver, TwoTraitsReachTheManovaEstimates) {
  const double want[6] = {6.260417, -0.364583, 5.385417, 35.014137, 2.485119, 38.715030};
  for (bool px : {false, true}) {
    SCOPED_TRACE(px ? "PX-EM" : "EM");
    ready_afresh(kOneway2Par, oneway_data(2), px);
    ASSERT_EQ(estimates.nparm, 6);
    Outcome s = to_convergence(1e-9);
    ASSERT_FALSE(s.stopped) << s.screen;
    EXPECT_TRUE(maximise.converged);
    for (int i = 1; i <= 6; ++i)
      EXPECT_NEAR(estimates.parvec(i), want[i - 1], 1e-5 * std::max(10.0, std::abs(want[i - 1]))) << i;
    EXPECT_NEAR(rounds.back().xlike, -111.838603, 1e-5);
    for (const Round& r : rounds) EXPECT_GT(r.xlike - r.xlpre, -1e-6) << r.n;
  }
}

// Two random effects: PX-EM solves the expansion of both jointly and
// reaches the point plain EM reaches in fewer rounds, log L never lower
// after a round.
TEST_F(EmDriver, JointExpansionOfTwoEffectsAgreesWithPlainEm) {
  std::vector<double> plain;
  double plain_like = 0.0;
  std::size_t plain_rounds = 0;
  for (bool px : {false, true}) {
    SCOPED_TRACE(px ? "PX-EM" : "EM");
    ready_afresh(kCrossedPar, crossed_data(), px);
    ASSERT_EQ(estimates.nparm, 3);
    Outcome s = to_convergence(1e-11);
    ASSERT_FALSE(s.stopped) << s.screen;
    EXPECT_TRUE(maximise.converged);
    for (const Round& r : rounds) EXPECT_GT(r.xlike - r.xlpre, -1e-6) << r.n;
    if (!px) {
      plain.assign(estimates.parvec.data(), estimates.parvec.data() + 3);
      plain_like = rounds.back().xlike;
      plain_rounds = rounds.size();
      EXPECT_TRUE(options.emalgorithm);
    } else {
      for (int i = 1; i <= 3; ++i) EXPECT_NEAR(estimates.parvec(i), plain[i - 1], 1e-3 * plain[i - 1]) << i;
      EXPECT_NEAR(rounds.back().xlike, plain_like, 1e-6);
      EXPECT_TRUE(options.pxem);  // no round fell back
      EXPECT_LT(rounds.size(), plain_rounds);
    }
  }
}

// A wholly fixed effect keeps its covariances and the effect after it is
// updated in its own block, on the per-effect and the joint route.
TEST_F(EmDriver, WhollyFixedEffectKeepsItsBlock) {
  for (bool px : {false, true}) {
    SCOPED_TRACE(px ? "PX-EM" : "EM");
    ready_afresh(kCrossedPar, crossed_data(), px);
    auto& f = fixparameters;
    f.fixedrand.alloc("fixedrand", 0, 2, 0);
    f.fix_ivarno.alloc("fix_ivarno", 0, 1, 0, 2, 0);
    f.fixedrand(1) = 1;
    f.fix_ivarno(0, 1) = -99;
    maximise.search_type = 5;
    Outcome s = capture([&] {
      double x0 = start();
      int ncall = 0;
      em_algorithm(3, ncall, x0, 0.0, services());
    });
    ASSERT_FALSE(s.stopped) << s.screen;
    EXPECT_EQ(estimates.parvec(2), 30.0);
    EXPECT_NE(estimates.parvec(3), 3.0);
    EXPECT_NE(estimates.parvec(1), 6.0);
  }
}

// A new point that is not valid ends the rounds unconverged with the
// parameters and solutions of the round's start, and says so: as the end
// of an EM analysis (search 5), and in words where AI-REML follows the
// rounds (search 6), with no line of a run that ends unconverged.
TEST_F(EmDriver, InvalidNewPointIsNotConvergence) {
  for (int search : {5, 6}) {
    SCOPED_TRACE(search);
    std::filesystem::remove("Iterates");
    ready_files(kOnewayPar, oneway_data(), false);
    maximise.search_type = search;
    EmServices sv = services();
    int calls = 0;
    sv.loglike = [&](Arr1<double>& p, int n, double& f, double& x, LoglikeMode d) {
      ev.loglike(p, n, f, x, d);
      if (d == LoglikeMode::Derivatives && ++calls == 1) x = -1e36;  // the first new point
    };
    std::vector<double> before;
    Outcome s = capture([&] {
      double x0 = start();
      before.assign(estimates.parvec.data(), estimates.parvec.data() + 2);
      int ncall = 0;
      em_algorithm(10, ncall, x0, 0.0, sv);
      EXPECT_EQ(ncall, 0);
    });
    ASSERT_FALSE(s.stopped) << s.screen;
    EXPECT_TRUE(s.shows("the new point is not valid")) << s.screen;
    EXPECT_FALSE(maximise.converged);
    EXPECT_EQ(estimates.parvec(1), before[0]);
    EXPECT_EQ(estimates.parvec(2), before[1]);
    std::string it = testing_files::slurp("Iterates");
    const std::string goes_on = "*** (PX-) EM rounds ended at an invalid point - AI-REML goes on from the best point";
    if (search == 5) {
      EXPECT_NE(it.find("*** (PX-) EM has not converged !"), std::string::npos) << it;
      EXPECT_TRUE(s.shows("Will not write out approximate s.e.")) << s.screen;
    } else {
      EXPECT_EQ(it.find("has not converged"), std::string::npos) << it;
      EXPECT_FALSE(s.shows("Will not write")) << s.screen;
      EXPECT_NE(it.find(goes_on), std::string::npos) << it;
      EXPECT_TRUE(s.shows(goes_on)) << s.screen;
    }
  }
}

// An EM round cannot lower log L: one that does beyond the rounding of
// log L (here by 0.5) ends the rounds unconverged, saying so, as the end
// of an EM analysis (search 5) and where AI-REML follows explicitly
// chosen rounds (search 6 with --pxai), which the rounds used to end as
// converged; a loss within the rounding (1e-12 at a log L of -16) is the
// top as far as log L can tell.
TEST_F(EmDriver, RoundThatLowersLogLIsNotConvergence) {
  const struct {
    int search;
    double loss;
    bool converged;
  } rows[] = {{5, 0.5, false}, {6, 0.5, false}, {5, 1e-12, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.search << " " << r.loss);
    std::filesystem::remove("Iterates");
    ready_files(kOnewayPar, oneway_data(), false);
    maximise.search_type = r.search;
    options.pxai_set = true;
    EmServices sv = services();
    double first = 0;  // log L at the start
    int calls = 0;
    sv.loglike = [&](Arr1<double>& p, int n, double& f, double& x, LoglikeMode d) {
      ev.loglike(p, n, f, x, d);
      if (d == LoglikeMode::Derivatives && ++calls == 2) x = first - r.loss;  // the first new point
      // the steps that probe a claimed end find nothing higher around it
      if (d == LoglikeMode::Plain) x = first - 1.0;
    };
    Outcome s = capture([&] {
      double x0 = start();
      first = x0;
      ++calls;
      int ncall = 0;
      em_algorithm(10, ncall, x0, 0.0, sv);
      EXPECT_EQ(ncall, 1);
    });
    options.pxai_set = false;
    ASSERT_FALSE(s.stopped) << s.screen;
    EXPECT_EQ(maximise.converged, r.converged);
    const std::string it = testing_files::slurp("Iterates");
    if (r.converged) {
      EXPECT_NE(it.find("*** (PX-) EM has converged"), std::string::npos) << it;
    } else if (r.search == 5) {
      EXPECT_NE(it.find("*** (PX-) EM has not converged !"), std::string::npos) << it;
      EXPECT_NE(it.find("the round lowered log L"), std::string::npos) << it;
    } else {
      EXPECT_EQ(it.find("has converged"), std::string::npos) << it;
      EXPECT_NE(it.find("*** (PX-) EM rounds ended where a round lowered log L by"), std::string::npos) << it;
    }
  }
}

// A change norm of -999 (nothing to compare) does not count as convergence.
TEST_F(EmDriver, SentinelChangeNormDoesNotConverge) {
  ready_files(kOnewayPar, oneway_data(), false);
  maximise.search_type = 5;
  maximise.emconv_like = -1.0;  // the log L test never stops the rounds here
  EmServices sv = services();
  sv.norm_parchanges = [](int, const Arr1<double>&, const Arr1<double>&, double& norm, bool&) { norm = -999.0; };
  Outcome s = capture([&] {
    double x0 = start();
    int ncall = 0;
    em_algorithm(4, ncall, x0, 0.0, sv);
    EXPECT_EQ(ncall, 4);
  });
  ASSERT_FALSE(s.stopped) << s.screen;
  EXPECT_FALSE(maximise.converged);
}

// PX-EM asked for a diagonal structure runs plain EM rounds and says so.
TEST_F(EmDriver, ExpansionOfADiagonalStructureRunsPlainEm) {
  ready_files(kOneway2Par, oneway_data(2), true);
  model.diagonal(1) = 1;
  maximise.search_type = 5;
  Outcome s = capture([&] {
    double x0 = start();
    int ncall = 0;
    em_algorithm(1, ncall, x0, 0.0, services());
  });
  ASSERT_FALSE(s.stopped) << s.screen;
  EXPECT_TRUE(s.shows("plain EM rounds instead")) << s.screen;
  EXPECT_FALSE(options.pxem);
}

// A PX round that lowers log L is undone and redone once as plain EM: the
// round gives the plain EM point, is reported once, and expansion is on
// again for the next round.
TEST_F(EmDriver, ExpandedRoundThatLowersLogLFallsBackToPlainEm) {
  // one effect (per-effect route) and two (joint route: after the fall-back
  // each effect gets the plain EM matrix, no stale expansion)
  for (int nr : {1, 2}) {
    std::vector<double> plain;
    for (bool px : {false, true}) {
      SCOPED_TRACE(std::string(px ? "PX-EM" : "EM") + " effects " + std::to_string(nr));
      if (nr == 1)
        ready_afresh(kOnewayPar, oneway_data(), px);
      else
        ready_afresh(kCrossedPar, crossed_data(), px);
      const int np = estimates.nparm;
      maximise.search_type = 5;
      EmServices sv = services();
      int calls = 0;
      sv.loglike = [&](Arr1<double>& p, int n, double& f, double& x, LoglikeMode d) {
        ev.loglike(p, n, f, x, d);
        if (px && d == LoglikeMode::Derivatives && ++calls == 2) x -= 1.0;  // the first PX point seems worse
      };
      Outcome s = capture([&] {
        double x0 = start();
        ++calls;
        int ncall = 0;
        em_algorithm(1, ncall, x0, 0.0, sv);
        EXPECT_EQ(ncall, 1);
      });
      ASSERT_FALSE(s.stopped) << s.screen;
      if (!px) {
        plain.assign(estimates.parvec.data(), estimates.parvec.data() + np);
      } else {
        EXPECT_TRUE(options.pxem);
        EXPECT_EQ(rounds.size(), 2u);
        for (int i = 1; i <= np; ++i) EXPECT_NEAR(estimates.parvec(i), plain[i - 1], 1e-12) << i;
      }
    }
  }
}

// Refused expansions (log L lowered, or a point not valid) are redone as
// plain EM and expansion resumes; three refusals in a row end it for good.
// Every refused round costs one more evaluation; rounds redone give the
// plain EM points.
TEST_F(EmDriver, RefusedExpansionsResumeUntilThreeInARow) {
  // five plain EM rounds
  ready_afresh(kOnewayPar, oneway_data(), false);
  maximise.search_type = 5;
  maximise.emconv_like = -1.0;  // the log L test never stops the rounds here
  Outcome e = capture([&] {
    double x0 = start();
    int ncall = 0;
    em_algorithm(5, ncall, x0, 0.0, services());
  });
  ASSERT_FALSE(e.stopped) << e.screen;
  const std::vector<double> plain(estimates.parvec.data(), estimates.parvec.data() + estimates.nparm);

  struct Case {
    int refuse;       // the first so many expanded points are refused
    double refused;   // log L reported for a refused point (0: 1 lower)
    int evaluations;  // new points evaluated in five rounds
    bool pxem;        // expansion still on after them
  } cases[] = {
      {1, -1e36, 6, true},  // a point not valid, once: expansion goes on
      {2, 0.0, 7, true},    // log L lowered twice: goes on
      {99, 0.0, 8, false},  // always: three redone rounds, then plain EM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse);
    ready_afresh(kOnewayPar, oneway_data(), true);
    maximise.search_type = 5;
    maximise.emconv_like = -1.0;
    EmServices sv = services();
    bool armed = false;
    int refused = 0, evaluations = 0;
    sv.loglike = [&](Arr1<double>& p, int n, double& f, double& x, LoglikeMode d) {
      ev.loglike(p, n, f, x, d);
      if (!armed || d != LoglikeMode::Derivatives) return;
      ++evaluations;
      // the driver evaluates a redone round with expansion off
      if (options.pxem && refused < c.refuse) {
        ++refused;
        x = c.refused == 0.0 ? x - 1.0 : c.refused;
      }
    };
    Outcome s = capture([&] {
      double x0 = start();
      armed = true;
      int ncall = 0;
      em_algorithm(5, ncall, x0, 0.0, sv);
      EXPECT_EQ(ncall, 5);
    });
    ASSERT_FALSE(s.stopped) << s.screen;
    EXPECT_EQ(evaluations, c.evaluations);
    EXPECT_EQ(options.pxem, c.pxem);
    EXPECT_FALSE(s.shows("not valid")) << s.screen;
    if (!c.pxem) {
      for (int i = 1; i <= estimates.nparm; ++i) EXPECT_NEAR(estimates.parvec(i), plain[i - 1], 1e-12) << i;
    }
  }
}

}  // namespace zl::testing
