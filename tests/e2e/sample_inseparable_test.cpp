// --sample beside a singular average information matrix
// (tests/cases/sample_inseparable: RPTCOV INDESCR beside a PEQ covariance).
// The dense REML builds V with one structure matrix per component: those
// of the residual and the pe covariance are one matrix, so the AI matrix
// has a direction of no information along the two, and only their sum is
// estimable.  The summary gives neither an error; the sampling run must
// take the same decision: neither is drawn (every sample keeps its
// estimate, C and D are 0), and every other component has as C the
// variance of the inverse of the dense AI matrix without one of the two
// (the same in any generalised inverse, as it is estimable).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"

namespace {

using zl_e2e::best_point;
using zl_e2e::case_dir;
using zl_e2e::Fixture;
using zl_e2e::identity;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::slurp;
namespace fs = std::filesystem;

const char* kInseparable = "sample_inseparable";

int run_inseparable(const fs::path& w, const std::string& args) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The case's data (trno animal pe grp one y) as dense REML: a mean per
// trait; residual under INDESCR; pe of the animal; grp.  Components in
// the order of the list: Z, A (pe), B (grp), each 11 12 22.
Fixture inseparable_model() {
  Fixture f;
  for (const auto& r : rows_of(case_dir(kInseparable) / "d.dat")) {
    const int t = static_cast<int>(r[0]);
    std::vector<double> x(2, 0.0);
    x[static_cast<std::size_t>(t - 1)] = 1;
    f.add(t, static_cast<int>(r[1]), r[5], x);
  }
  f.finish_design(2);
  f.residual(2);
  std::vector<int> grp;
  for (const auto& r : rows_of(case_dir(kInseparable) / "d.dat")) grp.push_back(static_cast<int>(r[3]));
  f.random(2, identity(30), 30, [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, f.obs[r].subject - 1}}; });
  f.random(2, identity(6), 6, [&](int r) { return std::vector<std::pair<int, int>>{{f.obs[r].trait - 1, grp[r] - 1}}; });
  return f;
}

// Columns A to D of the "Covariance" section of "SumSampleAI.out", by
// component name ("Z 1 2").
std::map<std::string, std::vector<double>> sampled_covariances(const fs::path& w) {
  std::map<std::string, std::vector<double>> out;
  bool in = false;
  for (const std::string& l : zl::testing_files::split_lines(slurp(w / "SumSampleAI.out"))) {
    if (l.find("\"Covariance\" scale") != std::string::npos) in = true;
    std::istringstream s(l);
    std::string tag, m;
    int i = 0, j = 0, k = 0;
    std::vector<double> v(4);
    if (in && s >> tag >> m >> i >> j >> k >> v[0] >> v[1] >> v[2] >> v[3] && tag == "COVS")
      out[m + " " + std::to_string(i) + " " + std::to_string(j)] = v;
  }
  return out;
}

TEST(SampleInseparable, ComponentsWithoutErrorAreNotDrawnOnEitherRoute) {
  const fs::path w = fs::current_path() / "sample-inseparable";
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "run.par"}) fs::copy(case_dir(kInseparable) / f, w / f);
  ASSERT_EQ(run_inseparable(w, "run"), 0) << slurp(w / "stdout.txt");
  const std::string summary = slurp(w / "SumEstimates.out");

  // reference: the dense AI matrix at the point of "BestPoint"
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), 9u);
  Fixture f = inseparable_model();
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(best, &g, &ai));
  EXPECT_NEAR(f.d.logl, logl, 1e-6);
  const int m = 9;
  for (int k = 0; k < m; ++k)  // Z 1 2 and A 1 2 enter V alike
    EXPECT_NEAR(ai[1 + static_cast<std::size_t>(k) * m], ai[4 + static_cast<std::size_t>(k) * m], 1e-9 * ai[0]);
  // the inverse without A 1 2 (index 4)
  std::vector<int> kept_rows;
  for (int k = 0; k < m; ++k)
    if (k != 4) kept_rows.push_back(k);
  const int r = static_cast<int>(kept_rows.size());
  Mat sub(static_cast<std::size_t>(r) * r);
  for (int a = 0; a < r; ++a)
    for (int b = 0; b < r; ++b) sub[a + static_cast<std::size_t>(b) * r] = ai[kept_rows[a] + static_cast<std::size_t>(kept_rows[b]) * m];
  ASSERT_EQ(zl::lapack::dpotrf('L', r, sub.data(), r), 0);
  ASSERT_EQ(zl::lapack::dpotri('L', r, sub.data(), r), 0);
  std::map<std::string, double> cvar;
  const char* names[] = {"Z 1 1", "Z 1 2", "Z 2 2", "A 1 1", "A 1 2", "A 2 2", "B 1 1", "B 1 2", "B 2 2"};
  for (int a = 0; a < r; ++a) cvar[names[kept_rows[a]]] = sub[a + static_cast<std::size_t>(a) * r];

  // the summary gives Z 1 2 and A 1 2 no error, the others that of the reference
  std::map<std::string, double> errors;
  for (const std::string& l : zl::testing_files::split_lines(summary)) {
    std::istringstream s(l);
    std::string tag, mat;
    int k = 0, i = 0, j = 0;
    double est = 0, se = 0;
    if (s >> k >> tag >> mat >> i >> j >> est && tag == "COVS")
      errors[mat + " " + std::to_string(i) + " " + std::to_string(j)] = s >> se ? se : std::nan("");
  }
  for (const char* n : names) {
    ASSERT_EQ(errors.count(n), 1u) << n;
    if (std::string(n) == "Z 1 2" || std::string(n) == "A 1 2") {
      EXPECT_TRUE(std::isnan(errors[n])) << n;
    } else {
      EXPECT_NEAR(errors[n] * errors[n], cvar[n], 2e-3 * cvar[n]) << n;
    }
  }

  // both routes: all matrices through the Cholesky factors, the pe
  // matrix alone through its covariances
  struct Route {
    const char* special;
    const char* file;
    std::vector<int> comps;  // positions among the components sampled
  };
  for (const Route& route : {Route{"", "CovSamples_ALL.dat", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
                             Route{"SAMPLEAI pe COVAR\n", "CovSamples_pe.dat", {3, 4, 5}}}) {
    SCOPED_TRACE(route.file);
    std::string par = slurp(case_dir(kInseparable) / "run.par");
    par.replace(par.find("RPTCOV INDESCR\n"), 15, std::string("RPTCOV INDESCR\n") + route.special);
    zl::testing_files::write_file((w / "samp.par").string(), par);
    ASSERT_EQ(run_inseparable(w, "--sample300 samp"), 0) << slurp(w / "stdout.txt");
    const auto section = sampled_covariances(w);
    const auto samples = rows_of(w / route.file);
    ASSERT_EQ(samples.size(), 300u);
    for (std::size_t c = 0; c < route.comps.size(); ++c) {
      const int k = route.comps[c];
      const std::string n = names[k];
      SCOPED_TRACE(n);
      ASSERT_EQ(section.count(n), 1u);
      const std::vector<double>& v = section.at(n);
      double lo = 1e300, hi = -1e300;
      for (const auto& s : samples) {
        lo = std::min(lo, s[c]);
        hi = std::max(hi, s[c]);
      }
      if (n == "Z 1 2" || n == "A 1 2") {
        EXPECT_EQ(v[2], 0.0);
        EXPECT_EQ(v[3], 0.0);
        EXPECT_NEAR(lo, best[static_cast<std::size_t>(k)], 1e-9 * std::fabs(best[static_cast<std::size_t>(k)]));
        EXPECT_NEAR(hi, best[static_cast<std::size_t>(k)], 1e-9 * std::fabs(best[static_cast<std::size_t>(k)]));
      } else {
        EXPECT_NEAR(v[2], cvar[n], 2e-3 * cvar[n]);
        EXPECT_GT(hi - lo, 0.1 * std::sqrt(cvar[n]));
      }
    }
  }
}

}  // namespace
