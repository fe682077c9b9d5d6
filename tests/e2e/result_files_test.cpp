// Result files as the manual describes them, read back from runs of the
// real program: the pedigree summary of each of two runs in one folder,
// and the curve of a nested covariable drawn from the solutions as the
// manual says, against the fitted values of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace result_files {

namespace fs = std::filesystem;
using zl::testing_files::file_lines;
using zl::testing_files::slurp;
using zl_e2e::case_dir;

// ln|M| of the symmetric positive definite n x n matrix m by Cholesky.
double log_det(zl_e2e::Mat m, int n) {
  EXPECT_EQ(zl::lapack::dpotrf('L', n, m.data(), n), 0);
  double d = 0;
  for (int i = 0; i < n; ++i) d += 2 * std::log(m[i + static_cast<std::size_t>(i) * n]);
  return d;
}

// The number after `label` on the first line of lines that holds it.
double value_after(const std::vector<std::string>& lines, const std::string& label) {
  for (const std::string& l : lines)
    if (const auto at = l.find(label); at != std::string::npos) return std::stod(l.substr(at + label.size()));
  ADD_FAILURE() << "no line " << label;
  return std::nan("");
}

// "SumPedigree.out" is the last run's alone, framed, whether that run began
// it with a pedigree (NRM) or only with the inverses of its random effects
// (GIN, no pedigree), and its log determinant is that of the matrix itself
// both times: ln|A| of the six animals' pedigree, computed here, which the
// general inverse file of the second run holds the inverse of.
TEST(ResultFiles, PedigreeSummaryOfEachRunInOneFolder) {
  const fs::path w = fs::current_path() / "sumped-runs";
  ASSERT_EQ(zl_e2e::run_case_files("like_animals_nrm", w, "--like1 --batch run"), 0) << slurp((w / "stdout.txt").string());
  int n = 0;
  const zl_e2e::Mat a = zl_e2e::nrm(w / "p.ped", n);
  const double ln_a = log_det(a, n);
  const std::string label = " log determinant of the matrix (not of its inverse) =";
  auto check = [&](const std::string& run, bool pedigree) {
    SCOPED_TRACE(run);
    const auto l = file_lines((w / "SumPedigree.out").string());
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0].rfind("======= Version", 0), 0u) << l[0];
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find(" end of file ") != std::string::npos; }),
              1);
    EXPECT_NE(l.back().find(" end of file "), std::string::npos);
    const std::string text = slurp((w / "SumPedigree.out").string());
    EXPECT_NE(text.find(" Parameter file         :   \"" + run + ".par\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Pedigree Structure for random effect") != std::string::npos, pedigree) << text;
    EXPECT_EQ(text.find(" Pedigree file") != std::string::npos, pedigree) << text;
    EXPECT_NEAR(value_after(l, label), ln_a, 1e-8) << text;
  };
  check("run", true);

  // the same animals with their inverse given as a general inverse file
  for (const char* f : {"animal.gin", "animal.codes"}) fs::copy_file(case_dir("like_animals_gin") / f, w / f);
  std::string screen;
  ASSERT_EQ(zl_e2e::run_par_text(w, slurp((case_dir("like_animals_gin") / "run.par").string()), "--like1", screen), 0)
      << screen;
  check("run", false);
  EXPECT_NE(slurp((w / "SumPedigree.out").string()).find("  random effect no. = 1 GIN"), std::string::npos);
}

// The words of a line.
std::vector<std::string> words(const std::string& l) {
  std::istringstream in(l);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// A covariable nested within sex gets no curve: its file holds a line
// with the level and its code and the line that says so, per level.  Its
// curve as the manual draws it, per level the trait mean plus the level's
// coefficients times the powers of the deviation from the covariable's
// mean of "SumModel.out" (the trait is centred, so without the mean
// here), plus the record's herd, sex and animal solutions, is each
// record's fitted value: its centred observation less its residual
// ("Residuals.dat").
TEST(ResultFiles, NestedCovariableCurveFromItsSolutions) {
  const fs::path w = fs::current_path() / "nested-curve";
  fs::remove_all(w);
  fs::create_directories(w);
  for (const char* f : {"d.dat", "p.ped"}) fs::copy_file(case_dir("design_fixed") / f, w / f);
  const std::string par =
      "ANALYSIS UNI\nDATA d.dat\n  animal\n  herd 3\n  pen 6\n  sex 2\n  age\n  wt\n  y\nEND\nPEDIGREE p.ped\n"
      "MODEL\n  FIX herd\n  FIX sex\n  COV sex*age(2)\n  RAN animal NRM\n  TRAIT y\nEND\n"
      "VARIANCE animal 1\n  2.0\nVARIANCE residual 1\n  3.0\n";
  std::string screen;
  ASSERT_EQ(zl_e2e::run_par_text(w, par, "--blup", screen), 0) << screen;

  // the curve file: no curve, the levels named
  const auto curve = file_lines((w / "Curve_sex*age(2).dat").string());
  ASSERT_EQ(curve.size(), 4u);
  for (int c = 1; c <= 2; ++c) {
    EXPECT_EQ(curve[static_cast<std::size_t>(2 * c - 2)], "Nested curve no. =    " + std::to_string(c) + "  Code         " + std::to_string(c));
    EXPECT_EQ(curve[static_cast<std::size_t>(2 * c - 1)], " Writing out of curve for nested covariable disabled");
  }

  // the solutions: herd and sex by code, the coefficients by level, the
  // animals by identity; the covariable's mean
  std::map<int, double> herd, sex, animal;
  double b[3][3] = {};
  double xbar = std::nan("");
  for (const std::string& l : file_lines((w / "FixSolutions.out").string())) {
    const auto t = words(l);
    if (t.size() >= 5 && t[1] == "sex*age(2)") b[std::stoi(t[2])][std::stoi(t[3])] = std::stod(t[4]);
    if (t.size() >= 5 && t[1] == "herd") herd[std::stoi(t[2])] = std::stod(t[4]);
    if (t.size() >= 5 && t[1] == "sex") sex[std::stoi(t[2])] = std::stod(t[4]);
  }
  for (const auto& r : zl_e2e::rows_of(w / "RnSoln_animal.dat")) animal[static_cast<int>(r[1])] = r[3];
  for (const std::string& l : file_lines((w / "SumModel.out").string()))
    if (l.find("\"sex*age(2)\"") != std::string::npos) xbar = std::stod(words(l).at(3));
  ASSERT_EQ(herd.size(), 3u);
  ASSERT_EQ(sex.size(), 2u);
  ASSERT_FALSE(std::isnan(xbar));

  // check: every record's fitted value (6 significant digits written)
  const auto recs = zl_e2e::rows_of(w / "d.dat");  // animal herd pen sex age wt y
  const auto res = zl_e2e::rows_of(w / "Residuals.dat");  // residual, centred y, y
  ASSERT_EQ(res.size(), recs.size());
  for (std::size_t k = 0; k < recs.size(); ++k) {
    const int c = static_cast<int>(recs[k][3]);
    const double d = recs[k][4] - xbar;
    const double fit = herd.at(static_cast<int>(recs[k][1])) + sex.at(c) + b[c][1] * d + b[c][2] * d * d +
                       animal.at(static_cast<int>(recs[k][0]));
    EXPECT_NEAR(fit, res[k][1] - res[k][0], 2e-4) << "record " << k + 1;
  }
}

// The best point file of an estimation whose residual covariance is held
// at -1e-150 (FIXVAR): every value of it stands after a blank, so that it
// reads word by word (as read.table and the program read it), and a
// continuation from it, -c --like1, evaluates that point: its log L, the
// file's own and dense REML's at the file's matrices agree (-112.7241, not
// the -112.9159 of the parameter file's start).  Two traits, a mean each,
// groups (IDE) with a 2 x 2 matrix G and the residual R: V = sum over
// records sharing a group of G(t, t') plus, for the two records of an
// animal, R(t, t').
TEST(ResultFiles, HeldNegativeCovarianceReadsBackFromTheBestPoint) {
  const fs::path w = fs::current_path() / "held-negative-covariance";
  ASSERT_EQ(zl_e2e::run_case_files("format_glued_exponent", w, "--batch run"), 0) << slurp((w / "stdout.txt").string());

  // every word of the matrix lines is a number
  std::vector<double> v;
  const auto lines = file_lines((w / "BestPoint").string());
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t k = 1; k < lines.size() && lines[k].rfind('#', 0) != 0; ++k)
    for (const std::string& t : words(lines[k])) {
      char* end = nullptr;
      v.push_back(std::strtod(t.c_str(), &end));
      EXPECT_EQ(*end, '\0') << "line " << k + 1 << ": " << lines[k];
    }
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[1], -1e-150);
  const double file_logl = std::stod(words(lines[0]).at(0));

  // dense REML at the file's matrices
  const auto recs = zl_e2e::rows_of(w / "d.dat");  // trait id group one y
  zl_e2e::DenseReml d;
  d.n = static_cast<int>(recs.size());
  d.p = 2;
  d.X.assign(static_cast<std::size_t>(d.n) * 2, 0.0);
  zl_e2e::Mat V(static_cast<std::size_t>(d.n) * d.n, 0.0);
  auto el = [](const std::vector<double>& m, int a, int b) { return a == b ? m[a == 1 ? 0 : 2] : m[1]; };
  const std::vector<double> R(v.begin(), v.begin() + 3), G(v.begin() + 3, v.end());
  for (int r = 0; r < d.n; ++r) {
    const auto& x = recs[static_cast<std::size_t>(r)];
    d.y.push_back(x[4]);
    d.X[static_cast<std::size_t>(r) + static_cast<std::size_t>(x[0] - 1) * d.n] = 1.0;
    for (int s = 0; s < d.n; ++s) {
      const auto& z = recs[static_cast<std::size_t>(s)];
      const int a = static_cast<int>(x[0]), b = static_cast<int>(z[0]);
      double e = x[2] == z[2] ? el(G, a, b) : 0.0;
      if (x[1] == z[1]) e += el(R, a, b);
      V[static_cast<std::size_t>(r) + static_cast<std::size_t>(s) * d.n] = e;
    }
  }
  d.K = {V};
  ASSERT_TRUE(d.eval({1.0}, nullptr, nullptr));
  EXPECT_NEAR(d.logl, -112.7241, 5e-5);
  EXPECT_NEAR(file_logl, d.logl, 1e-6);

  // the continuation evaluates the point of the file
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' -c --like1 --batch run > like1.txt 2>&1 < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp((w / "like1.txt").string());
  const std::string screen = slurp((w / "like1.txt").string());
  EXPECT_EQ(screen.find("is no number"), std::string::npos) << screen;
  const auto like = file_lines((w / "LogLikeOnly").string());
  ASSERT_FALSE(like.empty());
  EXPECT_NEAR(std::stod(words(like[0]).at(0)), d.logl, 1e-6) << screen;
}

// A best point file that is there but cannot be read (a value glued to the
// one before it, as an earlier version wrote a held covariance of -1e-150)
// stops every route that takes it, naming the file and the line, instead
// of going on from the parameter file's starting values.
TEST(ResultFiles, UnreadableBestPointStopsEveryRoute) {
  const fs::path w = fs::current_path() / "unreadable-best";
  for (const char* args : {"-c --like1", "-c", "-c --blup", "-c --solvit", "-c --emalg", "--best"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(zl_e2e::run_case_files("format_unreadable_best", w, std::string(args) + " --batch run"), 1);
    const std::string screen = slurp((w / "stdout.txt").string());
    EXPECT_NE(screen.find("line 2 of \"BestPoint\": \"5.9999999999999991E+00-1.0000000000000000E-150\" is no number"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("it was changed or damaged - restore it"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("all input from this file ignored"), std::string::npos) << screen;
    EXPECT_FALSE(fs::exists(w / "LogLikeOnly"));
    EXPECT_FALSE(fs::exists(w / "BestSoFar.out"));
  }
}

}  // namespace result_files
