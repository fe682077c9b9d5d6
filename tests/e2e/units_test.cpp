// The units of a trait do not matter: a run on the trait times f with
// starting values times f^2 (covariances times the product of the two
// traits' factors) takes the same number of iterates (+-1, where rounding
// cannot decide the last) to the same estimates, scaled.  The reference is the run on the data as recorded.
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

// The same model at f = 1e-6 (variances of 4e-11 and 6e-11): the residual
// matrix of a record lies below the tolerance of its inverse (1e-10), and
// the run stops naming that scale and what to do, not only the rank.
TEST(TraitUnits, ResidualBelowTheToleranceOfItsInverseNamesTheScale) {
  const fs::path src = fs::path(ZELMOR_CASES_DIR).parent_path().parent_path() / "examples";
  const double f = 1e-6;
  const Outcome r =
      run_scaled(src, fs::current_path() / "units-uni-tiny", "example.dat", 3, f, "example.par",
                 {{"  40.0\n", "  " + g(40 * f * f) + "\n"}, {"  60.0\n", "  " + g(60 * f * f) + "\n"}},
                 "--batch --like1 example.par");
  EXPECT_EQ(r.rc, 1);
  const std::string out = slurp(fs::current_path() / "units-uni-tiny" / "stdout.txt");
  for (const char* line :
       {"***** ERROR : Residual covariance matrix not of full rank",
        "      ... its largest variance 6E-11 lies within 100 times the tolerance 1E-10 of its inverse (0.01 times the "
        "operational zero)",
        "      ... records in units so small are not analysed: multiply them by a power of 10 (their variances by"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// tests/cases/muv_equal_missing (animal model, fixed effects of each
// trait, records missing for some traits) with its first trait y1 times f,
// on two traits (y1, y2) and on all three, run to a log L criterion of
// 1e-12 (the default one ends the unit-scale run about 1e-3 short of the
// maximum, so nothing scaled can agree with it to 1e-6).  REML log L moves
// by -(n1 - p1) log f: n1 = 93 records of y1, p1 = 5 fixed effects of y1
// (sex 2, age 1, sex*wt 2), since log|V| moves by 2 n1 log f and
// log|X'V^-1 X| by -2 p1 log f.  The power of two that carries f = 1e3
// leaves y1 at about half its recorded spread, so the factor of the
// starting matrices pivots the traits in another order than at f = 1 and
// the runs take other paths to the same maximum; the gradient limit must
// not end either run before the log L criterion is met.  A criterion of
// 1e-12 lies near the rounding of log L, so rounding decides at which
// iterate it is met (the counts differ by BLAS kernel, by up to two): the
// iterates are not compared here.
TEST(TraitUnits, OneOfSeveralTraitsScaled) {
  if (ZL_SANITIZED) GTEST_SKIP() << "runs to convergence: checked build only";
  const fs::path src = fs::path(ZELMOR_CASES_DIR) / "muv_equal_missing";
  const double n1_less_p1 = 93 - 5;
  for (const int nt : {2, 3}) {
    SCOPED_TRACE(nt);
    auto run = [&](double f) {
      SCOPED_TRACE(f);
      std::vector<std::pair<std::string, std::string>> lines;
      if (nt == 2)
        lines = {{"ANALYSIS MUV 3", "ANALYSIS MUV 2"},
                 {"  TR y3 3 -99\n", ""},
                 {"VARIANCE animal 3\n  3 1 0.5 2.5 0.7 2", "VARIANCE animal 2\n  " + g(3 * f * f) + " " + g(f) + " 2.5"},
                 {"VARIANCE residual 3\n  5 1.5 1 4 1.2 3",
                  "VARIANCE residual 2\n  " + g(5 * f * f) + " " + g(1.5 * f) + " 4"}};
      else
        lines = {{"  3 1 0.5 2.5 0.7 2", "  " + g(3 * f * f) + " " + g(f) + " " + g(0.5 * f) + " 2.5 0.7 2"},
                 {"  5 1.5 1 4 1.2 3", "  " + g(5 * f * f) + " " + g(1.5 * f) + " " + g(f) + " 4 1.2 3"}};
      return run_scaled(src, fs::current_path() / ("units-muv" + std::to_string(nt) + "-" + g(f)), "d.dat", 5, f,
                        "run.par", lines, "--batch --aireml100,1e-12 run.par");
    };
    // rows and columns of the upper triangle by rows, as "BestPoint" holds
    // each matrix
    std::vector<int> row, col;
    for (int i = 1; i <= nt; ++i)
      for (int j = i; j <= nt; ++j) {
        row.push_back(i);
        col.push_back(j);
      }
    const std::size_t nh = row.size();
    auto value = [&](const Outcome& r, double f, std::size_t m, int i, int j) {
      std::size_t k = 0;
      while (row[k] != i || col[k] != j) ++k;
      return r.best.at(m * nh + k) / ((i == 1 ? f : 1.0) * (j == 1 ? f : 1.0));
    };
    // a covariance is compared on the scale of its two variances
    auto compare = [&](const Outcome& a, double fa, const Outcome& b, double fb, double tol) {
      ASSERT_EQ(a.best.size(), 2 * nh);
      ASSERT_EQ(b.best.size(), 2 * nh);
      for (std::size_t m = 0; m < 2; ++m)
        for (std::size_t k = 0; k < nh; ++k) {
          const int i = row[k], j = col[k];
          const double scale = std::sqrt(value(b, fb, m, i, i) * value(b, fb, m, j, j));
          EXPECT_NEAR(value(a, fa, m, i, j), value(b, fb, m, i, j), tol * scale) << m << " " << i << " " << j;
        }
    };

    const Outcome one = run(1);
    ASSERT_EQ(one.rc, 0);
    ASSERT_TRUE(one.converged);
    std::vector<Outcome> scaled;
    for (double f : {1e-3, 1e3}) {
      SCOPED_TRACE(f);
      const Outcome r = run(f);
      ASSERT_EQ(r.rc, 0);
      EXPECT_TRUE(r.converged);
      EXPECT_NEAR(r.logl - one.logl, -n1_less_p1 * std::log(f), 1e-6);
      compare(r, f, one, 1, 1e-6);
      scaled.push_back(r);
    }
    compare(scaled[0], 1e-3, scaled[1], 1e3, 1e-6);
  }
}

}  // namespace
