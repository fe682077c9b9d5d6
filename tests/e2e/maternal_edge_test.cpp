// AI-REML where the REML maximum lies at a singular genetic matrix
// (tests/cases/maternal_edge, simulated by tests/cases/maternal_edge_gen.py):
// one trait of 240 calves with direct and maternal genetic effects whose
// estimated correlation is 1.  Continued with -c from where Powell's
// search stopped near that edge, the line search cut the Newton step to
// between a tenth and a half, the gain fell below the criterion, and the
// run said "has converged" while the step still promised many times the
// criterion, below the maximum.  A cut step is no convergence: the run
// ends at the maximum, or says that it did not converge.  The reference is
// dense REML on V built record by record, maximised over the genetic
// matrices of correlation 1, never the program's own output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "muv_fixture.h"

namespace maternal_edge {

using namespace zl_e2e;

constexpr double kCriterion = 5e-4;  // the default limit on the change in log L

// Dense REML of data set seed (calf dam dam herd y): herd fixed, the
// direct and maternal genetic effects on the relationship matrix of the
// pedigree, the dam's permanent environment; parameters residual, direct,
// covariance, maternal, mpe ("BestPoint" order).
Fixture dense(int seed) {
  Fixture f;
  const auto dir = case_dir("maternal_edge");
  int ndam = 0;
  for (const auto& l : rows_of(dir / ("d" + std::to_string(seed) + ".dat"))) {
    std::vector<double> x(3, 0.0);
    x[static_cast<std::size_t>(l[3]) - 1] = 1;
    f.add(1, static_cast<int>(l[0]), l[4], x);
    f.obs.back().pos = static_cast<int>(l[1]);  // the dam
    ndam = std::max(ndam, static_cast<int>(l[1]));
  }
  f.finish_design(3);
  f.residual(1);
  int N = 0;
  const Mat A = nrm(dir / ("p" + std::to_string(seed) + ".ped"), N);
  f.random(2, A, N, [&](int r) {
    const Obs& o = f.obs[static_cast<std::size_t>(r)];
    return std::vector<std::pair<int, int>>{{0, o.subject - 1}, {1, o.pos - 1}};
  });
  f.random(1, identity(ndam), ndam, [&](int r) {
    return std::vector<std::pair<int, int>>{{0, f.obs[static_cast<std::size_t>(r)].pos - 1}};
  });
  return f;
}

// The REML maximum over the genetic matrices of correlation 1: with the
// maternal standard deviation k times the direct one, V = a (K_direct +
// k K_cov + k^2 K_maternal) + mpe K_mpe + residual I is linear in a, mpe
// and the residual, maximised for each k by dense AI steps, and k by a
// golden-section search.  Returns log L and the point in "BestPoint" order.
std::pair<double, std::vector<double>> edge_maximum(const Fixture& f) {
  DenseReml d = f.d;
  std::vector<double> th = {2.5, 3.0, 0.5};
  auto profile = [&](double k) {
    Mat g = f.d.K[1];
    for (std::size_t i = 0; i < g.size(); ++i) g[i] += k * f.d.K[2][i] + k * k * f.d.K[3][i];
    d.K = {f.d.K[0], g, f.d.K[4]};
    th = d.maximise({2.5, 3.0, 0.5});
    return d.logl;
  };
  const double r = 0.5 * (std::sqrt(5.0) - 1);
  double lo = 0.2, hi = 3.0;
  double x1 = hi - r * (hi - lo), x2 = lo + r * (hi - lo), f1 = profile(x1), f2 = profile(x2);
  while (hi - lo > 1e-4) {
    if (f1 > f2) {
      hi = x2;
      x2 = x1;
      f2 = f1;
      x1 = hi - r * (hi - lo);
      f1 = profile(x1);
    } else {
      lo = x1;
      x1 = x2;
      f1 = f2;
      x2 = lo + r * (hi - lo);
      f2 = profile(x2);
    }
  }
  const double k = 0.5 * (lo + hi);
  const double l = profile(k);
  return {l, {th[0], th[1], k * th[1], k * k * th[1], th[2]}};
}

// The parameter file of data set seed with the starting values start
// (residual, direct, covariance, maternal, mpe).
std::string par_file(int seed, const std::vector<double>& start) {
  std::ostringstream s;
  s.precision(17);
  s << "ANALYSIS UNI\nDATA d" << seed << ".dat\n  animal\n  dam\n  mpe 300\n  herd 3\n  y\nEND\nPEDIGREE p" << seed
    << ".ped\nMODEL\n  FIX herd\n  RAN animal NRM\n  RAN dam NRM\n  RAN mpe\n  TRAIT y -99\nEND\n"
    << "VARIANCE animal+dam 2\n  " << start[1] << " " << start[2] << "\n  " << start[3] << "\nVARIANCE mpe 1\n  "
    << start[4] << "\nVARIANCE residual 1\n  " << start[0] << "\n";
  return s.str();
}

// Runs the program in w with args on the parameter file text; its exit
// status, "Iterates" of the run in its.
int run(const fs::path& w, const std::string& text, const std::string& args, std::string& its) {
  std::ofstream(w / "run.par") << text;
  fs::remove(w / "Iterates");
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " run > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  its = slurp((w / "Iterates").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// From where Powell's search stopped near the edge (a correlation of
// 0.99998) in two data sets, -c: in the first the line search cut a step
// to 0.13 of the Newton step, which gained less than the criterion while
// promising 0.090, and the run said "has converged" 0.008 below the
// maximum of dense REML over the genetic matrices of correlation 1.  Now
// such a run goes on, and ends at that maximum (within the criterion)
// where it says "has converged", else it says that it did not converge;
// it never passes that maximum.  At the edge the AI matrix is singular to
// rounding, so the path of the iterates depends on the BLAS kernel: under
// some kernels the second set converges at the maximum, under others the
// last line search finds no higher point there and the run says that it
// did not converge.  Only what every kernel gives is asserted.
TEST(MaternalEdge, CutStepEndsAtTheMaximumOrNotConverged) {
  // the data sets and the points where Powell's search stopped (residual,
  // direct, covariance, maternal, mpe)
  struct Case {
    int seed;
    std::vector<double> start;
  };
  std::vector<Case> cases = {
      {13, {2.0554226530367385, 3.4550173672514184, 2.6368458318318941, 2.0124244451545708, 0.15570503034770936}},
  };
  if (!ZL_SANITIZED)
    cases.push_back(
        {18, {2.6173788394010074, 3.0803279392364225, 1.9115009067048392, 1.1861853851089788, 0.99806612587448984}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const Fixture f = dense(c.seed);
    const auto [lmax, top] = edge_maximum(f);
    ASSERT_EQ(top.size(), 5u);

    const fs::path w = fs::current_path() / ("maternal-edge-" + std::to_string(c.seed));
    fs::remove_all(w);
    fs::create_directories(w);
    for (const std::string& name : {"p" + std::to_string(c.seed) + ".ped", "d" + std::to_string(c.seed) + ".dat"})
      fs::copy(case_dir("maternal_edge") / name, w / name);
    std::string its;
    ASSERT_EQ(run(w, par_file(c.seed, c.start), "--like1", its), 0);
    fs::copy(w / "LogLikeOnly", w / "BestPoint", fs::copy_options::overwrite_existing);
    ASSERT_EQ(run(w, par_file(c.seed, c.start), "-c", its), 0) << its;
    double logl = 0;
    ASSERT_EQ(best_point(w, logl).size(), 5u);
    EXPECT_LT(logl, lmax + 1e-4);
    if (its.find("*** AIREML has converged") != std::string::npos) {
      EXPECT_GT(logl, lmax - kCriterion) << its;
    } else {
      EXPECT_NE(its.find("not converged !"), std::string::npos) << its;
    }
  }
}

}  // namespace maternal_edge
