// A saddle of a reduced-rank fit: tests/cases/pc_saddle (three traits,
// "animal" at rank 1) against dense REML of the model.  log L of a rank-1
// matrix G = l l' beside the residual R is maximised over (R, l) by
// average-information steps (the AI matrix of the components carried to
// (R, l) by the Jacobian), each doubled while log L rises (full steps
// creep along the flat directions of a rank-1 fit).  From the case's start
// they reach the maximum; AI-REML once said "converged" at a saddle 1.59
// below it, its loading vector some 90 degrees off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"

namespace {

namespace fs = std::filesystem;
using zl_e2e::case_dir;
using zl_e2e::Fixture;
using zl_e2e::Mat;
using zl_e2e::rows_of;

const char* kSaddleCase = "pc_saddle";

// The case's model: per trait the five herds and the second sex, the
// residual (R 11 12 13 22 23 33), then "animal" (G, the same order) on
// the relationship matrix.
Fixture saddle_model() {
  Fixture f;
  int N = 0;
  const Mat A = zl_e2e::nrm(case_dir(kSaddleCase) / "p.ped", N);
  for (const auto& r : rows_of(case_dir(kSaddleCase) / "d.dat"))
    for (int t = 1; t <= 3; ++t) {
      std::vector<double> x(18, 0.0);
      x[static_cast<std::size_t>(6 * (t - 1) + static_cast<int>(r[1]) - 1)] = 1;
      if (r[2] == 2) x[static_cast<std::size_t>(6 * (t - 1) + 5)] = 1;
      f.add(t, static_cast<int>(r[0]), r[static_cast<std::size_t>(2 + t)], x);
    }
  f.finish_design(18);
  f.residual(3);
  f.random(3, A, N, [&f](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; });
  return f;
}

// The components (R, then G = l l') of the point (R upper triangle, l).
std::vector<double> rank_one_components(const std::vector<double>& p) {
  std::vector<double> th(p.begin(), p.begin() + 6);
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) th.push_back(p[static_cast<std::size_t>(6 + i)] * p[static_cast<std::size_t>(6 + j)]);
  return th;
}

// Average-information steps in (R, l) from p, halved while log L falls,
// until no parameter moves by 1e-9 of its size; log L at the end.
double climb(Fixture& f, std::vector<double> p) {
  for (int it = 0; it < 400; ++it) {
    std::vector<double> g;
    Mat ai;
    if (!f.d.eval(rank_one_components(p), &g, &ai)) return -1e300;
    const double l0 = f.d.logl;
    // J: d theta / d (R, l), 12 x 9
    Mat J(12 * 9, 0.0);
    for (int k = 0; k < 6; ++k) J[static_cast<std::size_t>(k + 12 * k)] = 1;
    for (int i = 0, c = 6; i < 3; ++i)
      for (int j = i; j < 3; ++j, ++c)
        for (int k = 0; k < 3; ++k)
          J[static_cast<std::size_t>(c + 12 * (6 + k))] =
              (i == k ? p[static_cast<std::size_t>(6 + j)] : 0.0) + (j == k ? p[static_cast<std::size_t>(6 + i)] : 0.0);
    std::vector<double> gp(9, 0.0);
    Mat h(81, 0.0);
    for (int a = 0; a < 9; ++a)
      for (int u = 0; u < 12; ++u) {
        gp[static_cast<std::size_t>(a)] += J[static_cast<std::size_t>(u + 12 * a)] * g[static_cast<std::size_t>(u)];
        for (int b = 0; b < 9; ++b)
          for (int v = 0; v < 12; ++v)
            h[static_cast<std::size_t>(a + 9 * b)] += J[static_cast<std::size_t>(u + 12 * a)] *
                                                       ai[static_cast<std::size_t>(u + 12 * v)] *
                                                       J[static_cast<std::size_t>(v + 12 * b)];
      }
    const std::vector<double> d = zl_e2e::spd_solve(h, gp);
    // the step halved while log L falls, doubled while it rises (the AI
    // matrix overstates the curvature along the flat directions of a
    // rank-1 fit, and full steps creep)
    auto at_step = [&](double step) {
      std::vector<double> t = p;
      for (int k = 0; k < 9; ++k) t[static_cast<std::size_t>(k)] += step * d[static_cast<std::size_t>(k)];
      return t;
    };
    auto value = [&](const std::vector<double>& t) {
      return f.d.eval(rank_one_components(t), nullptr, nullptr) ? f.d.logl : -1e300;
    };
    double step = 1, best = value(at_step(1));
    while (best < l0 && step > 1e-6) best = value(at_step(step *= 0.5));
    if (!(best >= l0)) break;
    for (int k = 0; k < 6; ++k) {
      const double next = value(at_step(2 * step));
      if (!(next > best)) break;
      best = next;
      step *= 2;
    }
    const std::vector<double> t = at_step(step);
    double change = 0;
    for (int k = 0; k < 9; ++k)
      change = std::max(change, std::fabs(t[static_cast<std::size_t>(k)] - p[static_cast<std::size_t>(k)]) /
                                    std::max(std::fabs(t[static_cast<std::size_t>(k)]), 1.0));
    p = t;
    if (change < 1e-5) break;
  }
  EXPECT_TRUE(f.d.eval(rank_one_components(p), nullptr, nullptr));
  return f.d.logl;
}

// The maximum by dense REML; AI-REML (the default, and asked for), which
// stopped at the saddle 1.59 below, ends at it within what its criterion
// leaves, and the log L it writes is the dense one of the point it
// writes.
TEST(ReducedRankSaddle, EverySearchLeavesTheSaddleForTheMaximum) {
  Fixture f = saddle_model();
  const std::vector<double> r0{40, 10, 5, 30, 4, 25};
  auto from = [&r0](double a, double b, double c) {
    std::vector<double> p = r0;
    p.insert(p.end(), {a, b, c});
    return p;
  };
  const double top = climb(f, from(4, 2.5, 1.5));

  const fs::path w = fs::current_path() / "pc-saddle";
  struct Route {
    const char* args;
    double within;  // what the search's criterion leaves below the maximum
  };
  for (const Route& r : {Route{"", 2e-3}, Route{"--aireml", 2e-3}}) {
    SCOPED_TRACE(r.args);
    ASSERT_EQ(zl_e2e::run_case_files(kSaddleCase, w, std::string("--batch ") + r.args + " run"), 0)
        << zl_e2e::slurp((w / "stdout.txt").string());
    double logl = 0;
    const std::vector<double> v = zl_e2e::best_point(w, logl);
    ASSERT_GE(v.size(), 12u);
    EXPECT_NEAR(logl, top, r.within);
    ASSERT_TRUE(f.d.eval(std::vector<double>(v.begin(), v.begin() + 12), nullptr, nullptr));
    EXPECT_NEAR(f.d.logl, logl, 1e-6);
  }
}

}  // namespace
