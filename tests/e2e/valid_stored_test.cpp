// The validation run (--valid) evaluates the point a record of
// "PenBestPoints.dat" stores, not one its repairs made, and says on the
// record's line when the point it evaluates is another.  The data of case
// penalty_validation (two traits on 32 individuals in 8 groups, trno id
// group one y), the log L by dense REML at the point evaluated.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "muv_fixture.h"

namespace {

using zl_e2e::case_dir;
using zl_e2e::Fixture;
using zl_e2e::rows_of;
using zl_e2e::slurp;
namespace fs = std::filesystem;

// A record of "PenBestPoints.dat": factor 4, its two log L and scale, the
// residual matrix, then the group matrix (upper triangles).
std::string pen_record(const std::vector<double>& res, const std::vector<double>& grp) {
  std::string s = " 4 -118.7649294 -111.9271506 0.5\n";
  for (const auto* m : {&res, &grp}) {
    for (const double x : *m) s += " " + std::to_string(x);
    s += "\n";
  }
  return s;
}

// Dense REML of the records (trno id group one y): a mean per trait, the
// residuals of one individual's traits correlated, group IDE over 8 levels.
Fixture validation_model(const std::vector<std::vector<double>>& recs) {
  Fixture f;
  for (const auto& r : recs) {
    const int t = static_cast<int>(r[0]);
    f.add(t, static_cast<int>(r[1]), r[4], {t == 1 ? 1.0 : 0.0, t == 2 ? 1.0 : 0.0});
  }
  f.finish_design(2);
  f.residual(2);
  f.random(2, zl_e2e::identity(8), 8, [&](int r) {
    return std::vector<std::pair<int, int>>{{static_cast<int>(recs[r][0]) - 1, static_cast<int>(recs[r][2]) - 1}};
  });
  return f;
}

// Two data sets and a record each: the series' own data and a group matrix
// of eigenvalues 8.03 and 2e-6, whose second pivot (4e-6) the rebuild of
// a point of the run's own search would raise to 0.005 (log L 0.13 off);
// and data in which no individual has both traits (trait 2 on individuals
// 101..132), where the residual covariance is no part of the model and is
// held at zero: the record's -0.366 is changed, and the line says so.
TEST(ValidationStoredPoint, EvaluatesTheStoredPointOrSaysHowItChanged) {
  struct Case {
    const char* name;
    int shift;  // added to the individuals of trait 2
    std::vector<double> res, grp, evaluated_res;
    const char* note;
  };
  const std::vector<double> res = {6.2716650401975622, -0.36598324125338821, 5.3936780760272676};
  for (const Case& c : {Case{"near-singular group matrix", 0, res, {4.015001, 4.014999, 4.015001}, res, ""},
                        Case{"residual covariance held", 100, res, {29.966, 1.918, 32.735}, {res[0], 0.0, res[2]},
                             "  changed: COVS Z 1 2 -0.365983 -> 0"}}) {
    SCOPED_TRACE(c.name);
    const fs::path w = fs::current_path() / "valid-stored";
    fs::remove_all(w);
    fs::create_directories(w);
    fs::copy(case_dir("penalty_validation") / "run.par", w / "run.par");
    auto recs = rows_of(case_dir("penalty_validation") / "d.dat");
    std::ofstream data(w / "d.dat");
    for (auto& r : recs) {
      if (r[0] == 2) r[1] += c.shift;
      data << r[0] << ' ' << r[1] << ' ' << r[2] << ' ' << r[3] << ' ' << r[4] << '\n';
    }
    data.close();
    zl::testing_files::write_file((w / "PenBestPoints.dat").string(), pen_record(c.res, c.grp));
    const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --valid run > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp(w / "stdout.txt");

    Fixture f = validation_model(recs);
    std::vector<double> th = c.evaluated_res;
    th.insert(th.end(), c.grp.begin(), c.grp.end());
    ASSERT_TRUE(f.d.eval(th, nullptr, nullptr));
    const auto lines = zl::testing_files::file_lines((w / "ValidateLogLike.dat").string());
    ASSERT_EQ(lines.size(), 1u);
    const auto out = rows_of(w / "ValidateLogLike.dat");
    ASSERT_GE(out[0].size(), 5u);
    EXPECT_NEAR(out[0][2], f.d.logl, 5.1e-5);  // four decimals
    const std::string line = lines[0];
    const auto at = line.find("  changed");
    EXPECT_EQ(at == std::string::npos ? std::string() : line.substr(at), c.note) << line;
  }
}

}  // namespace
