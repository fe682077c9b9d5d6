// The edges of PSEUDOFIX against dense algebra of the model it fits
// (pseudofix_dense.h), on the worked example of the manual (bull 1 fixed,
// animal variance 4, residual 2): the lines of the block and of ZEROUT, each
// with its stop or its dense log L; the factor as the fixed levels' prior;
// a fixed base bull with one calf, which pruning dropped, on every route; a
// correlated pair, refused on every route; levels the data cannot
// estimate; accuracies of two traits and at the end of a REML run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pseudofix_dense.h"

namespace pseudofix_e2e {

namespace {

// The worked example in folder `folder` with `ped` and `dat` appended to
// its pedigree and data files; its parameter file's text with the
// PSEUDOFIX block replaced by `block`.
struct Calves {
  fs::path w;
  std::string par;
  Calves(const std::string& folder, const std::string& block, const std::string& ped = "", const std::string& dat = "") {
    w = copy_case("manual_pseudofix", folder);
    std::ofstream(w / "calves.ped", std::ios::app) << ped;
    std::ofstream(w / "calves.dat", std::ios::app) << dat;
    par = slurp(w / "calves.par");
    par = par.substr(0, par.find("PSEUDOFIX")) + block;
  }
  // The model given the values of the fixed levels ids.
  Given given(const std::vector<int>& ids) const {
    Given g;
    g.A = animal_nrm(w / "calves.ped", g.N);
    condition(g, ids);
    set_records(g, rows_of(w / "calves.dat"), 2);
    return g;
  }
};

// REML of the model in which each fixed level has the prior N(0, s2a / k)
// (the PSEUDOFIX factor k) and the others theirs given the fixed values:
// Var(a) = s2a G, G_ff = I / k, G_of = K / k, G_oo = C + K K' / k.
DenseReml reml_with_factor(const Given& g, double k) {
  // set up: G over all levels
  const int N = g.N;
  Mat G(static_cast<std::size_t>(N) * N, 0.0);
  auto at = [&](int i, int j) -> double& { return G[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * N]; };
  for (int f = 0; f < g.nf(); ++f) at(g.fixed[f], g.fixed[f]) = 1.0 / k;
  for (int a = 0; a < g.no(); ++a) {
    for (int f = 0; f < g.nf(); ++f) at(g.other[a], g.fixed[f]) = at(g.fixed[f], g.other[a]) = g.k(a, f) / k;
    for (int b = 0; b < g.no(); ++b) {
      double x = g.c(a, b);
      for (int f = 0; f < g.nf(); ++f) x += g.k(a, f) * g.k(b, f) / k;
      at(g.other[a], g.other[b]) = x;
    }
  }

  // compute: V = s2e I + s2a Z G Z'
  DenseReml d;
  d.n = g.n;
  d.p = g.p;
  d.y = g.y;
  d.X = g.X;
  Mat zgz(static_cast<std::size_t>(g.n) * g.n, 0.0);
  for (int r = 0; r < g.n; ++r)
    for (int s = 0; s < g.n; ++s) zgz[r + static_cast<std::size_t>(s) * g.n] = at(g.level[r], g.level[s]);
  d.K = {zl_e2e::identity(g.n), zgz};
  return d;
}

// Runs par in w with args: the exit status, the screen in screen.
int run_status(const fs::path& w, const std::string& par, const std::string& args, std::string& screen) {
  return zl_e2e::run_par_text(w, par, args, screen);
}

}  // namespace

// The lines of the PSEUDOFIX and ZEROUT blocks: each stops naming its line
// and what the block can name, or gives the log L of the dense model its
// lines state.  A repeated level counted twice (log L off by half ln s2a),
// a misspelt or fixed effect and a code of no animal were passed over; a
// negative factor was taken as none; a factor's prior was left out of
// log L; a level no record reaches ended in "DPOTRF returned error code 1";
// ZEROUT of "sxe" or a random effect zeroed nothing, and of a code in no
// record stopped in "find_code".
TEST(PseudoFixedEdges, LinesOfTheBlocks) {
  const std::string bull = "PSEUDOFIX\n  animal 1\nEND\n";
  const std::string all = [] {
    std::string b = "PSEUDOFIX\n";
    for (int i = 1; i <= 38; ++i) b += "  animal " + std::to_string(i) + "\n";
    return b + "END\n";
  }();
  const struct {
    std::string block, args, ped, dat;
    std::vector<std::string> stop;  // none: the dense log L
    std::vector<int> fixed;
    double factor;
  } cases[] = {
      {bull, "--like1", "", "", {}, {1}, 0.0},
      {"PSEUDOFIX\n  animal 1\n  animal 1\nEND\n", "--like1", "", "",
       {"line 20: level 1 of \"animal\" treated as fixed twice (PSEUDOFIX lines 19 and 20)"}, {}, 0},
      {"PSEUDOFIX\n  anmial 1\nEND\n", "--like1", "", "",
       {"PSEUDOFIX names \"anmial\", no random effect of the model",
        "line 19 of the parameter file \"run.par\": \"anmial 1\"",
        "the effects PSEUDOFIX can name (a relationship matrix from the pedigree): \"animal\""},
       {}, 0},
      {"PSEUDOFIX\n  ANIMAL 3\nEND\n", "--like1", "", "", {"PSEUDOFIX names \"ANIMAL\", no random effect of the model"}, {}, 0},
      {"PSEUDOFIX\n  sex 1\nEND\n", "--like1", "", "", {"PSEUDOFIX names \"sex\", a fixed effect"}, {}, 0},
      {"PSEUDOFIX\n  animal 999\nEND\n", "--like1", "", "",
       {"PSEUDOFIX names code 999, no animal of the pedigree file \"calves.ped\"",
        "line 19 of the parameter file \"run.par\": \"animal 999\""},
       {}, 0},
      {"PSEUDOFIX -2.0\n  animal 1\nEND\n", "--like1", "", "", {"line 18: PSEUDOFIX factor -2.0 is below 0"}, {}, 0},
      {"PSEUDOFIX 0.5\n  animal 1\nEND\n", "--like1 --quaas", "", "",
       {"PSEUDOFIX factor 0.5 with --quaas: Quaas's algorithm takes no factor for the levels treated as fixed"}, {}, 0},
      {"PSEUDOFIX 0.5\n  animal 1\nEND\n", "--like1", "", "", {}, {1}, 0.5},
      {"PSEUDOFIX 0.5\n  animal 1\nEND\n", "--like1 --dense", "", "", {}, {1}, 0.5},
      {"PSEUDOFIX 2\n  animal 1\n  animal 38\nEND\n", "--like1", "", "", {}, {1, 38}, 2.0},
      // bull 39's only calf 40 is fixed too and has no known dam
      {"PSEUDOFIX\n  animal 1\n  animal 39\n  animal 40\nEND\n", "--like1", "39 0 0\n40 39 0\n", "40 1 13.3\n",
       {"PSEUDOFIX treats levels of \"animal\" as fixed whose values the data cannot estimate",
        "line 20 of the parameter file \"run.par\": \"animal 39\""},
       {}, 0},
      {"PSEUDOFIX\n  animal 1\n  animal 39\n  animal 40\nEND\n", "--solvit", "39 0 0\n40 39 0\n", "40 1 13.3\n",
       {"PSEUDOFIX treats levels of \"animal\" as fixed whose values the data cannot estimate"}, {}, 0},
      {all, "--like1", "", "", {"PSEUDOFIX treats every level of \"animal\" as fixed: none is left random"}, {}, 0},
      {all, "--blup --dense", "", "", {"PSEUDOFIX treats every level of \"animal\" as fixed: none is left random"}, {}, 0},
      {bull + "ZEROUT\n  sxe 1\nEND\n", "--like1", "", "",
       {"line 22: ZEROUT names \"sxe\", no fixed effect of trait 1", "the fixed effects of trait 1: \"sex\""}, {}, 0},
      {bull + "ZEROUT\n  animal 3\nEND\n", "--like1", "", "", {"line 22: ZEROUT names \"animal\", a random effect of trait 1"}, {}, 0},
      {bull + "ZEROUT\n  sex 9\nEND\n", "--like1", "", "",
       {"ZEROUT names code 9 of fixed effect \"sex\", which stands in no record of trait 1",
        "line 22 of the parameter file \"run.par\": \"sex 9\""},
       {}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block + c.args);
    const Calves cv("pseudofix-lines-" + std::to_string(++n), c.block, c.ped, c.dat);
    std::string screen;
    const int status = run_status(cv.w, cv.par, c.args, screen);
    if (!c.stop.empty()) {
      EXPECT_EQ(status, 1) << screen;
      for (const std::string& l : c.stop) EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;
      continue;
    }
    ASSERT_EQ(status, 0) << screen;
    const Given g = cv.given(c.fixed);
    DenseReml d = c.factor > 0.0 ? reml_with_factor(g, c.factor) : reml(g);
    ASSERT_TRUE(d.eval({2.0, 4.0}, nullptr, nullptr));
    EXPECT_NEAR(logl_of(cv.w), d.logl, 1e-8 * std::fabs(d.logl));
  }
}

// A fixed bull whose calves are the only records of a group of a fixed
// effect: his value and the group's are one column up to a factor, which
// "DPOTRF returned error code 5" (or an invalid start by columns)
// reported; the least-squares check of the fixed part names him, and
// --solvit makes that check of the fixed values before it iterates (its
// iterates drifted to a value of his that the solver chose).
TEST(PseudoFixedEdges, FixedValueConfoundedWithAFixedEffect) {
  const Calves cv("pseudofix-confounded", "PSEUDOFIX\n  animal 1\nEND\n");
  {
    std::ofstream out(cv.w / "g.dat");
    for (const auto& r : rows_of(cv.w / "calves.dat"))
      out << r[0] << " " << r[1] << " " << r[2] << " " << (r[0] >= 9 && r[0] <= 32 ? 2 : 1) << "\n";
  }
  std::string par = cv.par;
  par.replace(par.find("calves.dat"), 10, "g.dat");
  par.replace(par.find("  y\nEND"), 7, "  y\n  grp 2\nEND");
  par.replace(par.find("  FIX sex\n"), 10, "  FIX sex\n  FIX grp\n");
  for (const char* route : {"--like1", "--like1 --old", "--blup --dense", "--solvit"}) {
    SCOPED_TRACE(route);
    std::string screen;
    EXPECT_EQ(run_status(cv.w, par, route, screen), 1) << screen;
    EXPECT_NE(screen.find("PSEUDOFIX treats levels as fixed whose values the data cannot tell from the fixed effects"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("line 21 of the parameter file \"run.par\": \"animal 1\""), std::string::npos) << screen;
  }
}

// The same bull, with the group as the only fixed effect and his group
// zeroed out in ZEROUT: the group's row comes after the fixed value's,
// whose column it repeats, so its pivot is zero and it is a dependency (no
// warning that it is none); the run fits group 1 and the bull's value.
TEST(PseudoFixedEdges, ZeroOutLevelAfterTheFixedValues) {
  const Calves cv("pseudofix-zeroout-after", "PSEUDOFIX\n  animal 1\nEND\nZEROUT\n  grp 2\nEND\n");
  Given g = cv.given({1});
  g.p = 1;
  g.X.assign(static_cast<std::size_t>(g.n), 0.0);
  {
    std::ofstream out(cv.w / "g.dat");
    int r = 0;
    for (const auto& row : rows_of(cv.w / "calves.dat")) {
      const bool two = row[0] >= 9 && row[0] <= 32;
      out << row[0] << " " << row[1] << " " << row[2] << " " << (two ? 2 : 1) << "\n";
      g.X[static_cast<std::size_t>(r++)] = two ? 0.0 : 1.0;
    }
  }
  std::string par = cv.par;
  par.replace(par.find("calves.dat"), 10, "g.dat");
  par.replace(par.find("  y\nEND"), 7, "  y\n  grp 2\nEND");
  par.replace(par.find("  FIX sex\n"), 10, "  FIX grp\n");
  std::string screen;
  ASSERT_EQ(run_status(cv.w, par, "--like1", screen), 0) << screen;
  EXPECT_EQ(screen.find("no dependency among the fixed effects"), std::string::npos) << screen;
  DenseReml d = reml(g);
  ASSERT_TRUE(d.eval({2.0, 4.0}, nullptr, nullptr));
  EXPECT_NEAR(logl_of(cv.w), d.logl, 1e-8 * std::fabs(d.logl));
}

// With a factor every fixed level has its proper prior N(0, s2a / k), so
// neither a fixed level no record reaches (bull 39, whose only calf 40 is
// fixed too) nor one confounded with a group of a fixed effect (bull 1,
// whose calves are group 2) leaves the model without an estimate: both
// stops fired all the same.  Each run gives the dense log L of the model
// with the prior.
TEST(PseudoFixedEdges, AFactorsPriorLeavesNoLevelWithoutAnEstimate) {
  const struct {
    std::string block, ped, dat;
    std::vector<int> fixed;
    bool group;  // records of calves 9 to 32 in group 2 of a fixed effect
  } cases[] = {
      {"PSEUDOFIX 0.5\n  animal 1\n  animal 39\n  animal 40\nEND\n", "39 0 0\n40 39 0\n", "40 1 13.3\n", {1, 39, 40}, false},
      {"PSEUDOFIX 0.5\n  animal 1\nEND\n", "", "", {1}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const Calves cv("pseudofix-factor-prior-" + std::to_string(++n), c.block, c.ped, c.dat);
    std::string par = cv.par;
    Given g = cv.given(c.fixed);
    if (c.group) {
      std::ofstream out(cv.w / "g.dat");
      for (const auto& r : rows_of(cv.w / "calves.dat")) {
        const bool two = r[0] >= 9 && r[0] <= 32;
        out << r[0] << " " << r[1] << " " << r[2] << " " << (two ? 2 : 1) << "\n";
        g.X.push_back(two ? 1.0 : 0.0);  // group 1 is the program's zero
      }
      g.p = 3;
      par.replace(par.find("calves.dat"), 10, "g.dat");
      par.replace(par.find("  y\nEND"), 7, "  y\n  grp 2\nEND");
      par.replace(par.find("  FIX sex\n"), 10, "  FIX sex\n  FIX grp\n");
    }
    std::string screen;
    ASSERT_EQ(run_status(cv.w, par, "--like1", screen), 0) << screen;
    DenseReml d = reml_with_factor(g, 0.5);
    ASSERT_TRUE(d.eval({2.0, 4.0}, nullptr, nullptr));
    EXPECT_NEAR(logl_of(cv.w), d.logl, 1e-8 * std::fabs(d.logl));
  }
}

// A REML run with a factor maximises the log L of its model, the fixed
// levels' prior included (it maximised that less its normalising term).
TEST(PseudoFixedEdges, RemlWithAFactorEndsAtItsModelsMaximum) {
  const Calves cv("pseudofix-factor-reml", "PSEUDOFIX 0.5\n  animal 1\nEND\n");
  DenseReml d = reml_with_factor(cv.given({1}), 0.5);
  expect_reml_maximum(cv.w, cv.par, d, {2.0, 4.0});
}

// Bull 39, a base animal without a record and with one calf (40, out of
// cow 3), treated as fixed with bull 1: pruning dropped him in --like1 and
// REML runs and fitted him as random, while --blup and --noprune kept him.
// Every route now fits the one model: log L pruned and not, the REML
// estimates, and the solutions with errors and accuracies of --blup
// (sparse and dense), of the REML run's end and of --solvit.
TEST(PseudoFixedEdges, PrunedBullOnEveryRoute) {
  const Calves cv("pseudofix-pruned-bull", "PSEUDOFIX\n  animal 1\n  animal 39\nEND\n", "39 0 0\n40 39 3\n",
                  "40 1 13.3\n");
  const Given g = cv.given({1, 39});
  DenseReml d = reml(g);
  ASSERT_TRUE(d.eval({2.0, 4.0}, nullptr, nullptr));
  for (const char* route : {"--like1", "--like1 --noprune", "--like1 --dense"}) {
    SCOPED_TRACE(route);
    run(cv.w, cv.par, route);
    EXPECT_NEAR(logl_of(cv.w), d.logl, 1e-8 * std::fabs(d.logl));
  }
  for (const char* route : {"--blup", "--blup --dense"}) {
    SCOPED_TRACE(route);
    run(cv.w, cv.par, route);
    expect_solutions(cv.w / "RnSoln_animal.dat", g, blup(g, 2.0, 4.0));
  }
  run(cv.w, cv.par, "--solvit");
  const std::vector<Level> want = blup(g, 2.0, 4.0);
  const Rows lines = rows_of(cv.w / "RnSoln_animal.dat");
  ASSERT_EQ(static_cast<int>(lines.size()), g.N);
  for (const auto& l : lines) EXPECT_NEAR(l[3], want[static_cast<std::size_t>(l[1] - 1)].sol, 1e-4) << l[1];

  // REML: log L at the point it ends at, which lies at the maximum as far
  // as its stopping rule takes it (log L is flat there: s2a within 1 %),
  // and the solutions at that point
  run(cv.w, cv.par, "");
  double logl = 0;
  const std::vector<double> best = best_point(cv.w, logl);
  ASSERT_EQ(best.size(), 2u);
  ASSERT_TRUE(d.eval(best, nullptr, nullptr));
  EXPECT_NEAR(logl, d.logl, 1e-8 * std::fabs(logl));
  const std::vector<double> th = d.maximise({2.0, 4.0});
  EXPECT_LT(d.logl - logl, 1e-3);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(best[k], th[k], 0.02 * th[k]) << k;
  expect_solutions(cv.w / "RnSoln_animal.dat", g, blup(g, best[0], best[1]));
}

// A correlated pair: --solvit took a fixed calf as random, the other
// routes stopped with only "ZELMOR is work in progress"; every route now
// refuses it, naming PSEUDOFIX, the line and the pair.  A fixed level of
// another effect beside the pair: the solutions at given covariances
// against the equations built densely.
TEST(PseudoFixedEdges, CorrelatedPairRefusedOnEveryRoute) {
  const fs::path w = copy_case("manual_maternal", "pseudofix-pair");
  std::string par = slurp(w / "wean.par") + "PSEUDOFIX\n  calf 31\nEND\n";
  for (const char* route : {"--like1", "", "--blup", "--solvit", "--noprune --like1", "--dense --like1"}) {
    SCOPED_TRACE(route);
    std::string screen;
    EXPECT_EQ(run_status(w, par, route, screen), 1) << screen;
    EXPECT_NE(screen.find("PSEUDOFIX names a level of \"calf\", an effect of the correlated pair \"calf+dam\""),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\"calf 31\""), std::string::npos) << screen;
  }
  // a fixed level of another pedigree effect beside the pair: each effect
  // takes its own relationship inverse, the pair the whole A^-1 and mpe
  // its inverse given the fixed dam, so the iterative solution fits the
  // model; the routes that factorise stop, naming PSEUDOFIX and the pair
  std::string beside = slurp(w / "wean.par") + "PSEUDOFIX\n  mpe 26\nEND\n";
  beside.replace(beside.find("RAN mpe IDE"), 11, "RAN mpe NRM");
  for (const char* route : {"--like1", "--blup"}) {
    SCOPED_TRACE(route);
    std::string screen;
    EXPECT_EQ(run_status(w, beside, route, screen), 1) << screen;
    EXPECT_NE(screen.find("PSEUDOFIX in a model with the correlated pair of random effects \"calf+dam\""),
              std::string::npos)
        << screen;
  }

  // the equations built densely: herd 1..3, calf and dam (G0^-1 x A^-1),
  // mpe with (A^-1 - e_f e_f' / A_ff) / 2, the prior of the other dams
  // given dam f = 26 and none of its own; residual variance 12
  int N = 0;
  const Mat A = zl_e2e::nrm(w / "wean.ped", N);
  const Mat ainv = spd_inverse(A, N);
  const int n = 3 + 3 * N, f = 25;
  Mat c(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<double> r(static_cast<std::size_t>(n), 0.0);
  auto at = [&](int i, int j) -> double& { return c[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n]; };
  for (const auto& rec : rows_of(w / "wean.dat")) {  // calf dam mpe herd wwt
    const int cols[] = {static_cast<int>(rec[3]) - 1, 2 + static_cast<int>(rec[0]), 2 + N + static_cast<int>(rec[1]),
                        2 + 2 * N + static_cast<int>(rec[2])};
    for (int i : cols) {
      r[static_cast<std::size_t>(i)] += rec[4] / 12.0;
      for (int j : cols) at(i, j) += 1.0 / 12.0;
    }
  }
  const double g0inv[2][2] = {{5.0 / 39, 1.0 / 39}, {1.0 / 39, 8.0 / 39}};  // [8 -1; -1 5]^-1
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      const double a = ainv[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * N];
      for (int t = 0; t < 2; ++t)
        for (int u = 0; u < 2; ++u) at(3 + t * N + i, 3 + u * N + j) += g0inv[t][u] * a;
      at(3 + 2 * N + i, 3 + 2 * N + j) += a / 2.0;
    }
  at(3 + 2 * N + f, 3 + 2 * N + f) -= 1.0 / (2.0 * A[static_cast<std::size_t>(f) * (N + 1)]);
  const std::vector<double> x = zl_e2e::spd_solve(c, r);
  for (const char* route : {"--solvit", "--solvitGS", "--solve"}) {
    SCOPED_TRACE(route);
    std::string screen;
    ASSERT_EQ(run_status(w, beside, route, screen), 0) << screen;
    int seen = 0;
    for (const char* file : {"RnSoln_calf+dam.dat", "RnSoln_mpe.dat"}) {
      int id = 0;
      for (const auto& l : zl::testing_files::file_lines((w / file).string())) {
        if (l.size() < 39 || l.find("Run N") != std::string::npos) continue;
        if (l.substr(6, 14).find_first_not_of(' ') != std::string::npos) id = std::stoi(l.substr(6, 14));
        const int t = std::stoi(l.substr(20, 3));
        const int eq = std::string(file) == "RnSoln_mpe.dat" ? 2 + 2 * N + id : 2 + (t - 1) * N + id;
        EXPECT_NEAR(std::stod(l.substr(23, 16)), x[static_cast<std::size_t>(eq)], 2e-5) << file << " " << id << " " << t;
        ++seen;
      }
    }
    EXPECT_EQ(seen, 3 * N);
  }
}

// Codes are identities on the pre-processed route too (its data file holds
// the animals by their lines): a fixed cow named by her identity gives the
// log L of the plain route, and one named by her line (4, no identity)
// stops naming the line and what a code is.  Both were ignored.
TEST(PseudoFixedEdges, CodesAreIdentitiesOfAPreprocessedPedigree) {
  const fs::path w = copy_case("manual_preproc", "pseudofix-preproc");
  const std::string block = "PSEUDOFIX\n  animal 5012\nEND\n";
  run(w, slurp(w / "cows.par") + block, "--like1");
  const double plain = logl_of(w);
  run(w, slurp(w / "cowspp.par") + block, "--like1 --dpproc --ppproc");
  EXPECT_NEAR(logl_of(w), plain, 1e-8 * std::fabs(plain));
  std::string screen;
  EXPECT_EQ(run_status(w, slurp(w / "cowspp.par") + "PSEUDOFIX\n  animal 4\nEND\n", "--like1 --dpproc --ppproc", screen), 1);
  EXPECT_NE(screen.find("PSEUDOFIX names code 4, no animal of the pedigree file \"cowspp.ped\""), std::string::npos) << screen;
  EXPECT_NE(screen.find("the first column of its line of the pre-processed pedigree file, not the number of that line"),
            std::string::npos)
      << screen;
}

// The accuracies of an inbred pedigree at the end of a REML run are those
// of the dense model at the point the run ends at: every level with a
// record of its own that is not fixed has one above 0 (20 of 58 showed
// 0.000, their error taking in that of the fixed levels' estimates).
TEST(PseudoFixedEdges, InbredAccuraciesAtTheEndOfReml) {
  const fs::path w = copy_case("pseudofix_inbred", "pseudofix-inbred-end");
  const std::string par = slurp(w / "run.par");
  run(w, par, "");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 2u);
  Given g;
  g.A = animal_nrm(w / "p.ped", g.N);
  condition(g, {25, 30});
  set_records(g, rows_of(w / "d.dat"), 2);
  const std::vector<Level> want = blup(g, best[0], best[1]);
  expect_solutions(w / "RnSoln_animal.dat", g, want);
  int recorded = 0;
  for (int l : g.level)
    if (g.oat(l) >= 0) {
      ++recorded;
      EXPECT_GT(want[static_cast<std::size_t>(l)].acc, 0.0) << "level " << l + 1;
    }
  EXPECT_GT(recorded, 40);
}

// Two traits on one line (the second made from the first and a stream of
// its own), bull 1 and cow 5 fixed: solutions, errors and accuracies of
// both traits by the dense mixed model equations in (b, a_f, u) with the
// prior C^-1 (x) G^-1 on u and R^-1 per record, on both routes.
TEST(PseudoFixedEdges, AccuraciesOfTwoTraits) {
  // set up: the files of two traits
  const fs::path w = copy_case("manual_pseudofix", "pseudofix-two-traits");
  const Rows recs = rows_of(w / "calves.dat");
  zl_e2e::Rng rng(19);
  {
    std::ofstream out(w / "two.dat");
    for (const auto& r : recs) out << r[0] << " " << r[1] << " " << r[2] << " " << 0.4 * r[2] + 2.0 + rng.normal() << "\n";
  }
  const std::string par =
      "ANALYSIS MUV 2\nDATA two.dat\n  animal\n  sex 2\n  y\n  y2\nEND\nPEDIGREE calves.ped\nMODEL EQ\n  FIX sex\n"
      "  RAN animal NRM\n  TRAIT y 1\n  TRAIT y2 2\nEND\nVARIANCE animal 2\n  4.0 1.2\n  2.5\nVARIANCE residual 2\n"
      "  2.0 0.6\n  1.5\nPSEUDOFIX\n  animal 1\n  animal 5\nEND\n";
  const double G0[2][2] = {{4.0, 1.2}, {1.2, 2.5}}, R0[2][2] = {{2.0, 0.6}, {0.6, 1.5}};
  Given g;
  g.A = animal_nrm(w / "calves.ped", g.N);
  condition(g, {1, 5});

  // compute: unknowns b (sex x trait: 4), a_f (nf x 2), u (no x 2); rows
  // (record, trait)
  const int nr = static_cast<int>(recs.size()), nf = g.nf(), no = g.no(), m = 4 + 2 * nf + 2 * no, n = 2 * nr;
  std::vector<double> y(static_cast<std::size_t>(n));
  Mat W(static_cast<std::size_t>(n) * m, 0.0), Ri(static_cast<std::size_t>(n) * n, 0.0);
  auto w_ = [&](int r, int c) -> double& { return W[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n]; };
  const double det = R0[0][0] * R0[1][1] - R0[0][1] * R0[1][0];
  const double r0i[2][2] = {{R0[1][1] / det, -R0[0][1] / det}, {-R0[1][0] / det, R0[0][0] / det}};
  const Rows two = rows_of(w / "two.dat");
  for (int r = 0; r < nr; ++r) {
    const int l = static_cast<int>(recs[static_cast<std::size_t>(r)][0]) - 1, sx = static_cast<int>(recs[static_cast<std::size_t>(r)][1]) - 1;
    for (int q = 0; q < 2; ++q) {
      const int row = 2 * r + q;
      y[static_cast<std::size_t>(row)] = two[static_cast<std::size_t>(r)][static_cast<std::size_t>(2 + q)];
      w_(row, 2 * sx + q) = 1;
      const int a = g.oat(l);
      for (int f = 0; f < nf; ++f) w_(row, 4 + 2 * f + q) = a >= 0 ? g.k(a, f) : (g.fixed[f] == l ? 1.0 : 0.0);
      if (a >= 0) w_(row, 4 + 2 * nf + 2 * a + q) = 1;
      for (int p = 0; p < 2; ++p) Ri[static_cast<std::size_t>(row) + static_cast<std::size_t>(2 * r + p) * n] = r0i[q][p];
    }
  }
  const Mat ci = spd_inverse(g.C, no);
  const double gdet = G0[0][0] * G0[1][1] - G0[0][1] * G0[1][0];
  const double g0i[2][2] = {{G0[1][1] / gdet, -G0[0][1] / gdet}, {-G0[1][0] / gdet, G0[0][0] / gdet}};
  Mat lhs(static_cast<std::size_t>(m) * m, 0.0);
  std::vector<double> rhs(static_cast<std::size_t>(m), 0.0), sol(static_cast<std::size_t>(m), 0.0);
  for (int i = 0; i < m; ++i)
    for (int r = 0; r < n; ++r) {
      double wr = 0;  // (W' R^-1)(i, r)
      for (int s = 0; s < n; ++s) wr += w_(s, i) * Ri[static_cast<std::size_t>(s) + static_cast<std::size_t>(r) * n];
      if (wr == 0.0) continue;
      rhs[static_cast<std::size_t>(i)] += wr * y[static_cast<std::size_t>(r)];
      for (int j = 0; j < m; ++j) lhs[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * m] += wr * w_(r, j);
    }
  for (int a = 0; a < no; ++a)
    for (int b = 0; b < no; ++b)
      for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q)
          lhs[static_cast<std::size_t>(4 + 2 * nf + 2 * a + p) + static_cast<std::size_t>(4 + 2 * nf + 2 * b + q) * m] +=
              ci[static_cast<std::size_t>(a) + static_cast<std::size_t>(b) * no] * g0i[p][q];
  const Mat inv = spd_inverse(lhs, m);
  auto v = [&](int i, int j) { return inv[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * m]; };
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) sol[static_cast<std::size_t>(i)] += v(i, j) * rhs[static_cast<std::size_t>(j)];

  // check: each route's lines (level, trait) against the dense values
  for (const char* route : {"--blup", "--blup --dense"}) {
    SCOPED_TRACE(route);
    run(w, par, route);
    const auto lines = zl::testing_files::file_lines((w / "RnSoln_animal.dat").string());
    ASSERT_EQ(static_cast<int>(lines.size()), 1 + 2 * g.N);
    for (int k = 1; k <= 2 * g.N; ++k) {
      std::istringstream in(lines[static_cast<std::size_t>(k)]);
      long run = 0, id = 0, tr = 0;
      double s = 0, se = 0, acc = 0;
      in >> run;
      if (k % 2 == 1) in >> id;
      ASSERT_TRUE(in >> tr >> s >> se >> acc) << lines[static_cast<std::size_t>(k)];
      const int l = static_cast<int>(run) - 1, q = static_cast<int>(tr) - 1, a = g.oat(l);
      std::vector<double> t(static_cast<std::size_t>(m), 0.0);  // a_lq as a function of the unknowns
      if (a < 0) {
        for (int f = 0; f < nf; ++f)
          if (g.fixed[f] == l) t[static_cast<std::size_t>(4 + 2 * f + q)] = 1;
      } else {
        for (int f = 0; f < nf; ++f) t[static_cast<std::size_t>(4 + 2 * f + q)] = g.k(a, f);
        t[static_cast<std::size_t>(4 + 2 * nf + 2 * a + q)] = 1;
      }
      double ws = 0, pev = 0;
      for (int i = 0; i < m; ++i) {
        ws += t[static_cast<std::size_t>(i)] * sol[static_cast<std::size_t>(i)];
        for (int j = 0; j < m; ++j) pev += t[static_cast<std::size_t>(i)] * v(i, j) * t[static_cast<std::size_t>(j)];
      }
      const double want_acc =
          a < 0 ? 0.0
                : std::sqrt(std::max(0.0, 1 - v(4 + 2 * nf + 2 * a + q, 4 + 2 * nf + 2 * a + q) / (G0[q][q] * g.c(a, a))));
      EXPECT_NEAR(s, ws, 2e-5 * std::max(1.0, std::fabs(ws))) << "level " << run << " trait " << tr;
      EXPECT_NEAR(se, std::sqrt(pev), 2e-5 * std::sqrt(pev)) << "level " << run << " trait " << tr;
      EXPECT_NEAR(acc, want_acc, 6e-4) << "level " << run << " trait " << tr;
    }
  }
}

}  // namespace pseudofix_e2e
