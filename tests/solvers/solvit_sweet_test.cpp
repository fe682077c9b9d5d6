// "--sweet1" on the model it takes (tests/cases/solvit_sweet_more): a
// reduced-rank analysis of one trait whose pair is an animal's common part
// "animal" (rank 1, variance 20) and specific part "dnimal" (variance 10),
// with a group effect (variance 5) outside the pair and a covariable.  In
// such an analysis every random effect's equations are components of unit
// variance, their loadings (here the roots of the variances) on the
// records.  The solution files of both solvers, and the right-hand sides
// and solutions of "MMEEqNos+Solns.dat" with "--mmeout", against dense
// BLUP of that model built here; the models the option does not take,
// each refused naming what it needs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/case_edits.h"
#include "e2e/dense_reml.h"

namespace {

using zl_e2e::case_dir;
using zl_e2e::Mat;
using zl_e2e::rows_of;
using zl_e2e::run_case_files;
using zl_e2e::slurp;
using zl_e2e::spd_solve;
namespace fs = std::filesystem;

// The loadings of the components: roots of the variances of the parameter
// file.
const double kAnimal = std::sqrt(20.0), kSpecific = std::sqrt(10.0), kGroup = std::sqrt(5.0);

// Dense BLUP on the scale of the components: unknowns x coefficient, sex
// 1..2, (animal, dnimal) of animals 1..8, grp 1..3; keys as the files name
// them.
struct SweetReference {
  std::map<std::string, int> at;  // key -> unknown
  std::vector<double> rhs, sol;
  double of(const std::string& key) const { return sol[static_cast<std::size_t>(at.at(key))]; }
};

SweetReference sweet_reference() {
  int N = 0;
  const Mat a = zl_e2e::nrm(case_dir("solvit_sweet_more") / "p.ped", N);
  const int n = 3 + 2 * N + 3;
  Mat ainv(a.size(), 0.0);
  for (int j = 0; j < N; ++j) {
    std::vector<double> e(static_cast<std::size_t>(N), 0.0);
    e[static_cast<std::size_t>(j)] = 1.0;
    const std::vector<double> x = spd_solve(a, e);
    for (int i = 0; i < N; ++i) ainv[i + static_cast<std::size_t>(j) * N] = x[static_cast<std::size_t>(i)];
  }
  Mat c(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<double> r(static_cast<std::size_t>(n), 0.0);
  auto C = [&](int i, int j) -> double& { return c[i + static_cast<std::size_t>(j) * n]; };
  // records: animal dnimal dam pe sex grp x y, residual variance 40; the
  // covariable is taken as a deviation from its mean
  const auto recs = rows_of(case_dir("solvit_sweet_more") / "d.dat");
  double xbar = 0.0;
  for (const auto& rec : recs) xbar += rec[6] / static_cast<double>(recs.size());
  for (const auto& rec : recs) {
    const int an = static_cast<int>(rec[0]), sx = static_cast<int>(rec[4]), g = static_cast<int>(rec[5]);
    const std::vector<std::pair<int, double>> w{{0, rec[6] - xbar},
                                                {sx, 1.0},
                                                {3 + 2 * (an - 1), kAnimal},
                                                {4 + 2 * (an - 1), kSpecific},
                                                {3 + 2 * N + g - 1, kGroup}};
    for (const auto& [i, wi] : w) {
      r[static_cast<std::size_t>(i)] += wi * rec[7] / 40.0;
      for (const auto& [j, wj] : w) C(i, j) += wi * wj / 40.0;
    }
  }
  for (int p = 0; p < N; ++p)
    for (int q = 0; q < N; ++q)
      for (int t = 0; t < 2; ++t) C(3 + 2 * p + t, 3 + 2 * q + t) += ainv[p + static_cast<std::size_t>(q) * N];
  for (int g = 0; g < 3; ++g) C(3 + 2 * N + g, 3 + 2 * N + g) += 1.0;

  SweetReference ref;
  ref.rhs = r;
  ref.sol = spd_solve(c, r);
  ref.at["x"] = 0;
  for (int s = 1; s <= 2; ++s) ref.at["sex " + std::to_string(s)] = s;
  for (int p = 1; p <= N; ++p) {
    ref.at["animal " + std::to_string(p)] = 3 + 2 * (p - 1);
    ref.at["dnimal " + std::to_string(p)] = 4 + 2 * (p - 1);
  }
  for (int g = 1; g <= 3; ++g) ref.at["grp " + std::to_string(g)] = 3 + 2 * N + g - 1;
  return ref;
}

std::vector<std::string> file_lines(const fs::path& f) {
  std::ifstream in(f);
  std::vector<std::string> l;
  for (std::string s; std::getline(in, s);) l.push_back(s);
  return l;
}

// The solutions of a solution file by identity (columns 7-20), the line
// of coefficient 1 of each level (the file is of one trait or one
// component); header: whether its first line is the header line.
std::map<std::string, double> solutions_by_id(const fs::path& f, bool& header) {
  const auto lines = file_lines(f);
  header = !lines.empty() && lines[0].rfind(" Run N   Original ID Tr     Solution", 0) == 0;
  std::map<std::string, double> out;
  for (const auto& l : lines) {
    if (l.size() < 39 || l.find("Run N") != std::string::npos) continue;
    out[zl::testing_files::trim_blanks(l.substr(6, 14))] = std::stod(l.substr(23, 16));
  }
  return out;
}

// Gauss-Seidel with the criterion 1e-12: with the default 1e-8 on the
// squared change it stops with solutions about 2e-5 from the system's.
// Every file of the pair's two effects and of the group effect: the
// components, the same on the scale of the trait ("-tr": times the
// loading), and the pair's sum on that scale, each effect on its own levels.
TEST(SolvitSweet, SolutionFilesAgainstDenseBlup) {
  const SweetReference ref = sweet_reference();
  for (const char* args : {"--batch --solvit --sweet1 --nocent run", "--batch --solvitGS12 --sweet1 --nocent run"}) {
    SCOPED_TRACE(args);
    const fs::path work = fs::current_path() / "solvit-sweet-more";
    ASSERT_EQ(run_case_files("solvit_sweet_more", work, args), 0) << slurp(work / "stdout.txt");
    struct File {
      std::string name, effect;
      int levels;
      bool header;
      std::function<double(const std::string&)> value;
    };
    const std::vector<File> files{
        {"RnSoln_animal.dat", "animal", 8, true, [&](const std::string& id) { return ref.of("animal " + id); }},
        {"RnSoln_dnimal.dat", "dnimal", 8, true, [&](const std::string& id) { return ref.of("dnimal " + id); }},
        {"RnSoln_grp.dat", "grp", 3, true, [&](const std::string& id) { return ref.of("grp " + id); }},
        {"RnSoln_animal-tr.dat", "animal", 8, true,
         [&](const std::string& id) { return kAnimal * ref.of("animal " + id); }},
        {"RnSoln_dnimal-tr.dat", "dnimal", 8, true,
         [&](const std::string& id) { return kSpecific * ref.of("dnimal " + id); }},
        {"RnSoln_grp-tr.dat", "grp", 3, true, [&](const std::string& id) { return kGroup * ref.of("grp " + id); }},
        {"RnSoln_a+dnimal.dat", "animal", 8, false, [&](const std::string& id) {
           return kAnimal * ref.of("animal " + id) + kSpecific * ref.of("dnimal " + id);
         }}};
    for (const File& f : files) {
      SCOPED_TRACE(f.name);
      bool header = false;
      const auto sol = solutions_by_id(work / f.name, header);
      EXPECT_EQ(header, f.header);
      ASSERT_EQ(static_cast<int>(sol.size()), f.levels);
      for (const auto& [id, v] : sol) EXPECT_NEAR(v, f.value(id), 1e-5) << f.effect << " " << id;
    }
  }
}

// "MMEEqNos+Solns.dat": label 1 in columns 15-26, label 2 in 27-38, code
// 40-53, running number 54-60, right-hand side 61-76, solution 77-92.  The
// pair's equations alternate level by level ("CF" the common part, "SF" the
// specific part); the group effect's are its components ("PC").
TEST(SolvitSweet, EquationFileOfThePairAndTheCovariable) {
  const SweetReference ref = sweet_reference();
  const fs::path work = fs::current_path() / "solvit-sweet-mme";
  ASSERT_EQ(run_case_files("solvit_sweet_more", work, "--batch --mmeout --sweet1 --nocent run"), 0)
      << slurp(work / "stdout.txt");
  const auto eq = file_lines(work / "MMEEqNos+Solns.dat");
  ASSERT_EQ(eq.size(), ref.sol.size());
  int cf = 0, sf = 0, cov = 0;
  for (std::size_t k = 0; k < eq.size(); ++k) {
    const std::string& l = eq[k];
    ASSERT_GE(l.size(), 92u) << l;
    EXPECT_EQ(std::stol(l.substr(0, 12)), static_cast<long>(k + 1));
    const std::string l1 = zl::testing_files::trim_blanks(l.substr(14, 12)),
                      l2 = zl::testing_files::trim_blanks(l.substr(26, 12));
    const long code = std::stol(l.substr(39, 14)), runno = std::stol(l.substr(53, 7));
    std::string key;
    if (l1 == "CF 1") {
      ++cf;
      EXPECT_EQ(l2, "animal");
      key = "animal " + std::to_string(code);
      EXPECT_EQ(zl::testing_files::trim_blanks(eq.at(k + 1).substr(14, 12)), "SF 1");
    } else if (l1 == "SF 1") {
      ++sf;
      EXPECT_EQ(l2, "dnimal");
      key = "dnimal " + std::to_string(code);
    } else if (l2.rfind("x", 0) == 0) {
      ++cov;
      EXPECT_EQ(l1, "y");
      EXPECT_EQ(code, 1);   // not nested
      EXPECT_EQ(runno, 1);  // its one coefficient
      key = "x";
    } else if (l2 == "grp") {
      EXPECT_EQ(l1, "PC 1");  // its one component
      key = "grp " + std::to_string(code);
    } else {
      EXPECT_EQ(l1, "y");
      key = l2 + " " + std::to_string(code);
    }
    ASSERT_TRUE(ref.at.count(key)) << l;
    const std::size_t u = static_cast<std::size_t>(ref.at.at(key));
    EXPECT_NEAR(std::stod(l.substr(60, 16)), ref.rhs[u], 1e-6 * (1.0 + std::fabs(ref.rhs[u]))) << l;
    EXPECT_NEAR(std::stod(l.substr(76, 16)), ref.sol[u], 1e-5) << l;
  }
  EXPECT_EQ(cf, 8);
  EXPECT_EQ(sf, 8);
  EXPECT_EQ(cov, 1);
}

// The models "--sweet1" does not take, as variants of the case: each stops
// (exit 1) naming the option and what it needs, before any solution file.
TEST(SolvitSweet, ModelsItDoesNotTakeAreRefused) {
  using zl::testing_cases::Edit;
  struct Row {
    const char* what;
    std::vector<Edit> edits;
    const char* says;
  };
  const std::vector<Row> rows{
      {"full rank", {{"run.par", "ANALYSIS MUV PC 1", "ANALYSIS UNI"}}, "it solves reduced-rank analyses only"},
      {"first effect without relationships",
       {{"run.par", "RAN animal NRM", "RAN animal IDE"}, {"run.par", "  animal\n", "  animal 8\n"}},
       "random effect \"animal\" opens a pair but is not an \"NRM\" effect"},
      {"second effect without relationships",
       {{"run.par", "RAN dnimal NRM", "RAN dnimal IDE"}, {"run.par", "  dnimal\n", "  dnimal 8\n"}},
       "random effect \"dnimal\" closes a pair but is not an \"NRM\" effect"},
      {"a correlated pair",
       {{"run.par", "VARIANCE animal 1 1\n  20.0\nVARIANCE dnimal 1 1 DIA\n  10.0",
         "VARIANCE animal+dnimal 2 2\n  20.0 0.0 10.0"}},
       "random effect \"dnimal\" of trait 1 is not effect 2 of the pairs"},
      {"the dam's column as the second effect (direct and maternal)",
       {{"run.par", "  dnimal\n  dam\n", "  xnimal\n  dnimal\n"}},
       "data record 1 holds 1 for \"animal\" and 3 for \"dnimal\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path w = fs::current_path() / "solvit-sweet-no";
    zl::testing_cases::copy_cases(w, "solvit_sweet_more");
    std::string text;
    for (const Edit& e : row.edits) ASSERT_NE(zl::testing_cases::apply_edit(w, e, text), std::string::npos) << e.from;
    std::string out;
    EXPECT_EQ(zl_e2e::run_par_text(w, text, "--solvit --sweet1", out), 1);
    EXPECT_NE(out.find(std::string("***** ERROR in run option \"--sweet\" : ") + row.says), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(w / "RnSoln_animal.dat"));
  }
}

}  // namespace
