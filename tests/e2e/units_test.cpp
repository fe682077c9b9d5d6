// The units of a trait do not matter: a run on the trait times f with
// starting values times f^2 (covariances times the product of the two
// traits' factors) takes the same number of iterates (+-1) to the same
// estimates, scaled.  The reference is the run on the data as recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"

namespace {

namespace fs = std::filesystem;
using zl_e2e::best_point;
using zl_e2e::slurp;

struct Outcome {
  int rc = -1;
  int iterates = 0;  // iterate lines in "Iterates"
  bool converged = false;
  double logl = 0;
  std::vector<double> best;
};

// Copies src into w, rewrites the data file (column col, 1-based, times f
// wherever it is not the missing code -99) and the lines of the parameter
// file given in lines, then runs args.
Outcome run_scaled(const fs::path& src, const fs::path& w, const std::string& data, int col, double f,
               const std::string& par, const std::vector<std::pair<std::string, std::string>>& lines,
               const std::string& args) {
  fs::remove_all(w);
  fs::create_directories(w);
  for (auto& e : fs::directory_iterator(src))
    if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
  {
    std::istringstream in(slurp(w / data));
    std::ostringstream out;
    for (std::string l; std::getline(in, l);) {
      std::istringstream ls(l);
      std::vector<std::string> words;
      for (std::string x; ls >> x;) words.push_back(x);
      if (words.empty()) continue;
      std::string& x = words.at(static_cast<std::size_t>(col - 1));
      if (std::stod(x) != -99) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", std::stod(x) * f);
        x = buf;
      }
      for (std::size_t i = 0; i < words.size(); ++i) out << (i ? " " : "") << words[i];
      out << "\n";
    }
    std::ofstream(w / data) << out.str();
  }
  std::string text = slurp(w / par);
  for (const auto& [from, to] : lines) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  std::ofstream(w / par) << text;
  Outcome r;
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  r.rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::istringstream it(slurp(w / "Iterates"));
  for (std::string l; std::getline(it, l);) {
    if (l.rfind("AI ", 0) == 0) ++r.iterates;
    if (l.find("*** AIREML has converged") != std::string::npos) r.converged = true;
    if (l.find("not converged") != std::string::npos) r.converged = false;
  }
  r.best = best_point(w, r.logl);
  return r;
}

std::string g(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// examples/: herd fixed, animal NRM; variances 40 and 60.
TEST(TraitUnits, UnivariateAnimalModelScaledFromTinyToHuge) {
  const fs::path src = fs::path(ZELMOR_CASES_DIR).parent_path().parent_path() / "examples";
  auto run = [&](double f) {
    SCOPED_TRACE(f);
    return run_scaled(src, fs::current_path() / ("units-uni-" + g(f)), "example.dat", 3, f, "example.par",
                      {{"  40.0\n", "  " + g(40 * f * f) + "\n"}, {"  60.0\n", "  " + g(60 * f * f) + "\n"}},
                      "--batch example.par");
  };
  const Outcome one = run(1);
  ASSERT_EQ(one.rc, 0);
  ASSERT_TRUE(one.converged);
  ASSERT_EQ(one.best.size(), 2u);
  for (double f : {1e-4, 1e-2, 100.0, 1e4}) {
    SCOPED_TRACE(f);
    const Outcome r = run(f);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.converged);
    EXPECT_LE(std::abs(r.iterates - one.iterates), 1);
    ASSERT_EQ(r.best.size(), 2u);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(r.best[k] / (f * f), one.best[k], 1e-6 * one.best[k]);
  }
}

}  // namespace
