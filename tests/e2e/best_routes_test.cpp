// The routes that summarise a stored point again, results for "BestPoint"
// (--best, with and without --readai) and sampling from the inverse
// average information (--sample), give what the estimation computed at
// that point: the blocks of "BestSoFar.out" are those of the estimation's
// "SumEstimates.out" (values, names, errors, ratios, the phenotypic
// matrix), for a PEQ effect (which the list of components takes right
// after the residual while "BestPoint" holds it in model order), for a
// correlated pair whose matrix is diagonal, and for
// the components the data leave unestimated (traits never recorded
// together, RPTCOV TSELECT without records at one time, a residual class
// of a random regression without records), also from a "BestPoint" that
// holds a value other than 0 for a covariance held at zero.  The values of
// the PEQ models are checked against "BestPoint" itself by hand (each
// component, the phenotypic sums and the ratios), and the sampling
// variances against the inverse of the information matrix of the file,
// inverted here.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"

namespace best_routes {

using namespace zl_e2e;

int run_in(const fs::path& w, const std::string& args, const std::string& out = "stdout.txt") {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > " + out + " 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A component line of a summary block: "   7  COVS A 1 1  est  se  vrat  ratio  its_se".
struct Line {
  double est = 0, se = NAN, ratio = NAN;
  std::string tag;
};

bool component_line(const std::string& l, std::string& name, Line& c) {
  std::istringstream in(l);
  int k = 0, i = 0, j = 0;
  std::string covs, letter;
  if (!(in >> k >> covs >> letter >> i >> j >> c.est) || covs != "COVS") return false;
  name = letter + " " + std::to_string(i) + " " + std::to_string(j);
  double ratio_se = 0;
  if (in >> c.se) in >> c.tag >> c.ratio >> ratio_se;
  return true;
}

// The blocks of a summary: its lines from the first banner to the footer,
// without the numbers of levels (counted from the data) and, when errors
// is false, without the sections of sampling errors.
std::vector<std::string> blocks(const std::string& text, bool errors) {
  std::vector<std::string> out;
  bool in = false, functions = false;
  for (const std::string& l : zl::testing_files::split_lines(text)) {
    if (l.rfind("*****", 0) == 0) in = true;
    if (l.find("User defined functions of covariances") != std::string::npos) functions = true;
    if (!in || l.rfind("======== end of file", 0) == 0 || l.find("No. of levels") != std::string::npos) continue;
    std::string name;
    Line c;
    if (!errors && (l.find("with approximate sampling errors") != std::string::npos || component_line(l, name, c)))
      continue;
    // a function's line: number, name and value (35 columns), then its error
    out.push_back(!errors && functions ? l.substr(0, 35) : l);
  }
  return out;
}

// The first line where a and b differ, both shown; "" when they agree.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    const std::string x = k < a.size() ? a[k] : "(none)", y = k < b.size() ? b[k] : "(none)";
    if (x != y) return "line " + std::to_string(k + 1) + ":\n" + x + "\n" + y;
  }
  return "";
}

// Every component line of the text, by name ("A 1 2", "T 1 1").
std::map<std::string, Line> components(const std::string& text) {
  std::map<std::string, Line> m;
  for (const std::string& l : zl::testing_files::split_lines(text)) {
    std::string name;
    Line c;
    if (component_line(l, name, c)) m[name] = c;
  }
  return m;
}

// The matrices of "BestPoint" in model order, full, of order nq.
std::vector<std::vector<double>> best_matrices(const fs::path& w, int nq, int nmat) {
  double logl = 0;
  const std::vector<double> v = best_point(w, logl);
  std::vector<std::vector<double>> m;
  std::size_t at = 0;
  for (int k = 0; k < nmat; ++k) {
    std::vector<double> s(static_cast<std::size_t>(nq) * nq);
    for (int i = 0; i < nq; ++i)
      for (int j = i; j < nq; ++j) s[i * nq + j] = s[j * nq + i] = v.at(at++);
    m.push_back(s);
  }
  return m;
}

// Replaces value no. `which` (from 0) of line `line` (from 1) of "BestPoint".
void edit_best_point(const fs::path& w, int line, int which, const std::string& value) {
  std::vector<std::string> lines = zl::testing_files::file_lines((w / "BestPoint").string());
  std::istringstream in(lines.at(static_cast<std::size_t>(line - 1)));
  std::vector<std::string> items;
  for (std::string x; in >> x;) items.push_back(x);
  items.at(static_cast<std::size_t>(which)) = value;
  std::string l;
  for (const std::string& x : items) l += " " + x;
  lines[static_cast<std::size_t>(line - 1)] = l;
  std::ofstream out(w / "BestPoint", std::ios::trunc);
  for (const std::string& x : lines) out << x << "\n";
}

// The AI files taken by their log L alone, as files of an earlier version
// without the stamp of their point: so that they serve a "BestPoint"
// changed by hand.
void drop_stamp(const fs::path& w) {
  std::vector<std::string> lines = zl::testing_files::file_lines((w / "AvInfoParms").string());
  std::ofstream out(w / "AvInfoParms", std::ios::trunc);
  for (const std::string& x : lines)
    if (x.rfind("point=", 0) != 0) out << x << "\n";
}

// ---- the models -------------------------------------------------------------------

const char* const kTwoTraits =
    "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\npe 200\nsex 2\ny1\nTR2 trno\nanimal\npe 200\nsex 2\ny2\nEND\n"
    "PEDIGREE p.ped\nMODEL\nSUB animal 1 2\nFIX sex 1 2\nRAN animal NRM 1 2\nRAN pe PEQ 1 2\nTR y1 1\nTR y2 2\nEND\n"
    "VARIANCE animal 2\n  3 1 2\nVARIANCE pe 2\n  2 0.6 1.5\nVARIANCE residual 2\n  4 1 3\n"
    "SPECIAL\nRPTCOV ALIGNED\nEND\nSE+\nSUM a11 7\nSUM pe11 4\nEND\n";

struct Model {
  std::string name;
  std::function<void(const fs::path&)> files;  // the data, pedigree and "run.par"
  int edit_line = 0, edit_value = 0;           // a held value of "BestPoint" set to 5.0
  std::string held;                            // its name
  int nq = 0, nmat = 0;                        // for the checks by hand (PEQ models)
};

void copy_case(const std::string& name, const fs::path& w, const std::vector<std::string>& files) {
  for (const std::string& f : files) fs::copy(case_dir(name) / f, w / f);
}

std::vector<Model> models() {
  std::vector<Model> m;
  // two traits with repeated records, the PEQ effect second
  m.push_back({"peq_two_traits", [](const fs::path& w) {
                 copy_case("muv_repeated", w, {"d.dat", "p.ped"});
                 std::ofstream(w / "run.par") << kTwoTraits;
               }, 0, 0, "", 2, 3});
  // one trait, the permanent environment as PEQ
  m.push_back({"peq_one_trait", [](const fs::path& w) {
                 copy_case("manual_repeat", w, {"milk.dat", "milk.ped"});
                 std::string par = slurp(case_dir("manual_repeat") / "milk.par");
                 par.replace(par.find("RAN pe IDE"), 10, "RAN pe PEQ");
                 std::ofstream(w / "run.par") << par;
               }, 0, 0, "", 1, 3});
  // a correlated pair of two traits whose matrix is diagonal: its held
  // covariances have no place among the sampling covariances
  m.push_back({"pair_diagonal", [](const fs::path& w) {
                 copy_case("muv_maternal", w, {"d.dat", "p.ped"});
                 std::string par = slurp(case_dir("muv_maternal") / "run.par");
                 const std::string full = "VARIANCE animal+dam 4\n  4 1 -1 0.3 3 0.2 -0.5 3 0.8 2.5\n";
                 par.replace(par.find(full), full.size(), "VARIANCE animal+dam 4 DIA\n  4 3 3 2.5\n");
                 std::ofstream(w / "run.par") << par;
               }, 0, 0, "", 0, 0});
  // residual variances by class: no animal has records of both traits
  m.push_back({"never_together", [](const fs::path& w) {
                 copy_case("manual_resclass", w, {"sexes.dat", "weights.ped"});
                 fs::copy(case_dir("manual_resclass") / "sexes.par", w / "run.par");
               }, 2, 1, "COVS Z 1 2"});
  // RPTCOV TSELECT whose time codes never put records of both traits at
  // one time: trait 1 at times 1.., trait 2 at times 5..
  m.push_back({"tselect_apart", [](const fs::path& w) {
                 copy_case("muv_repeated", w, {"p.ped"});
                 std::ofstream d(w / "d.dat");
                 std::map<std::pair<int, int>, int> n;
                 for (const auto& r : rows_of(case_dir("muv_repeated") / "d.dat")) {
                   const int t = static_cast<int>(r[0]), a = static_cast<int>(r[1]);
                   const int k = ++n[{t, a}];
                   d << t << " " << a << " " << r[2] << " " << r[3] << " " << (t == 1 ? k : 4 + k) << " " << r[4] << "\n";
                 }
                 std::string par = kTwoTraits;
                 for (const char* s : {"sex 2\ny1\n", "sex 2\ny2\n"}) par.replace(par.find(s), 6, "sex 2\nday 9\n");
                 par.replace(par.find("RPTCOV ALIGNED"), 14, "RPTCOV TSELECT day");
                 std::ofstream(w / "run.par") << par;
               }, 2, 1, "COVS Z 1 2"});
  // a random regression whose second residual class holds no age
  m.push_back({"rr_empty_class", [](const fs::path& w) {
                 copy_case("rr_empty_het_range", w, {"weighings.dat", "growth.ped"});
                 fs::copy(case_dir("rr_empty_het_range") / "weighings.par", w / "run.par");
               }, 0, 0, "", 0, 0});
  // two traits under random regression with three residual classes, the
  // measures of the worked model kept where keep(row) holds (the class at
  // 240 held in part, its covariance at 5 in "BestPoint")
  auto rr_classes = [](const std::function<bool(const std::vector<double>&)>& keep) {
    return [keep](const fs::path& w) {
      copy_case("manual_mrr", w, {"growth.ped"});
      std::ofstream d(w / "measures.dat");
      for (const auto& r : rows_of(case_dir("manual_mrr") / "measures.dat"))
        if (keep(r)) d << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " " << r[4] << " " << r[5] << "\n";
      std::string par = slurp(case_dir("manual_mrr") / "measures.par");
      const std::string hom = "VARIANCE residual 2 HOM\n  15  2\n      5\n";
      par.replace(par.find(hom), hom.size(),
                  "VARIANCE residual 2 HET 3\n  60 180  15 2 5\n  240 240  15 2 5\n  300 300  15 2 5\n");
      std::ofstream(w / "run.par") << par;
    };
  };
  // the second class holding records of trait 2 only
  m.push_back({"rr_unrecorded_trait", rr_classes([](const std::vector<double>& r) { return !(r[0] == 1 && r[4] == 240); }),
               2, 4, "COVS Z 1 2 2"});
  // the second class holding records of both traits but none of both at
  // one age on one animal
  m.push_back({"rr_unshared_pair", rr_classes([](const std::vector<double>& r) {
                 return r[4] != 240 || (static_cast<int>(r[1]) % 2 == 0) == (r[0] == 1);
               }),
               2, 4, "COVS Z 1 2 2"});
  return m;
}

void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

class Routes : public ::testing::TestWithParam<Model> {};

TEST_P(Routes, BestSoFarIsTheSummaryOfTheEstimation) {
  const Model& m = GetParam();
  const fs::path w = fs::current_path() / ("best-routes-" + m.name);
  fs::remove_all(w);
  fs::create_directories(w);
  m.files(w);
  ASSERT_EQ(run_in(w, "--batch --aireml4 run"), 0) << slurp(w / "stdout.txt");
  const std::string est = slurp(w / "SumEstimates.out");
  if (m.edit_line > 0) {
    // the held covariance at 5 in "BestPoint", as a run of another model
    // may leave it: taken as 0 and said so
    edit_best_point(w, m.edit_line, m.edit_value, "5.0");
    drop_stamp(w);
  }
  std::string with_errors;
  for (const bool readai : {true, false}) {
    SCOPED_TRACE(readai ? "--best --readai" : "--best");
    ASSERT_EQ(run_in(w, readai ? "--batch --best --readai run" : "--batch --best run", "best.txt"), 0)
        << slurp(w / "best.txt");
    const std::string best = slurp(w / "BestSoFar.out"), screen = slurp(w / "best.txt");
    if (readai) with_errors = best;
    EXPECT_EQ(first_difference(blocks(best, readai), blocks(est, readai)), "") << best << "\n---\n" << est;
    EXPECT_EQ(screen.find("records no counts"), std::string::npos) << screen;
    if (m.edit_line > 0) {
      EXPECT_NE(screen.find("\"BestPoint\" holds 5 for " + m.held + ", which is held at zero: taken as 0"),
                std::string::npos)
          << screen;
    }
  }

  // by hand, for the PEQ models: every component is the value of
  // "BestPoint", the phenotypic matrix the sum of all, a ratio its share
  if (m.nq == 0) return;
  const auto mats = best_matrices(w, m.nq, m.nmat);
  const auto got = components(with_errors);
  const auto want_se = components(est);
  const char letters[] = "ZAB";
  for (int k = 0; k <= m.nmat; ++k)
    for (int i = 1; i <= m.nq; ++i)
      for (int j = i; j <= m.nq; ++j) {
        double t = 0;
        for (int q = 0; q < m.nmat; ++q) t += mats[q][(i - 1) * m.nq + (j - 1)];
        const std::string name = std::string(1, k < m.nmat ? letters[k] : 'T') + " " + std::to_string(i) + " " +
                                 std::to_string(j);
        SCOPED_TRACE(name);
        ASSERT_EQ(got.count(name), 1u);
        const Line& c = got.at(name);
        const double v = k < m.nmat ? mats[k][(i - 1) * m.nq + (j - 1)] : t;
        EXPECT_NEAR(c.est, v, 1e-5 * std::fabs(v) + 1e-9);
        EXPECT_EQ(c.se, want_se.at(name).se);
        if (k < m.nmat && i == j) {
          double tii = 0;
          for (int q = 0; q < m.nmat; ++q) tii += mats[q][(i - 1) * m.nq + (i - 1)];
          EXPECT_EQ(c.tag, "vrat");
          EXPECT_NEAR(c.ratio, mats[k][(i - 1) * m.nq + (i - 1)] / tii, 6e-4);
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Models, Routes, ::testing::ValuesIn(models()),
                         [](const ::testing::TestParamInfo<Model>& p) { return p.param.name; });

// --sample after the two-trait PEQ model: each component and parameter is
// drawn with its own information.  Column C of "SumSampleAI.out" is the
// square of the sampling error "SumEstimates.out" gives the component of
// that name, and on the parameter scale the diagonal of the inverse of the
// matrix of "AvInfoParms" (inverted here), which the variance over the
// samples (D) meets within their sampling error.
TEST(SampleRoute, MomentsOfThePeqModelAreThoseOfItsInformation) {
  const fs::path w = fs::current_path() / "best-routes-sample";
  fs::remove_all(w);
  fs::create_directories(w);
  models()[0].files(w);
  ASSERT_EQ(run_in(w, "--batch --aireml4 run"), 0) << slurp(w / "stdout.txt");
  ASSERT_EQ(run_in(w, "--batch --sample2000 run"), 0) << slurp(w / "stdout.txt");
  const auto se = components(slurp(w / "SumEstimates.out"));

  // the information of the parameters, inverted
  std::vector<double> ai;
  {
    std::ifstream in(w / "AvInfoParms");
    std::string first;
    std::getline(in, first);
    for (std::string l; std::getline(in, l);) {
      std::istringstream ls(l);
      int i = 0, j = 0;
      double v = 0;
      if (!(ls >> i >> j >> v)) break;
      ai.push_back(v);
    }
  }
  const int n = 9;
  ASSERT_EQ(ai.size(), static_cast<std::size_t>(n * (n + 1) / 2));
  Mat full(static_cast<std::size_t>(n) * n);
  for (int i = 0, k = 0; i < n; ++i)
    for (int j = i; j < n; ++j, ++k) full[i + static_cast<std::size_t>(j) * n] = full[j + static_cast<std::size_t>(i) * n] = ai[k];
  ASSERT_EQ(zl::lapack::dpotrf('L', n, full.data(), n), 0);
  ASSERT_EQ(zl::lapack::dpotri('L', n, full.data(), n), 0);

  // the two sections of the summary
  int params = 0, covs = 0;
  bool covariance = false;
  for (const std::string& l : zl::testing_files::split_lines(slurp(w / "SumSampleAI.out"))) {
    if (l.find("scale: Means & variances over replicates") != std::string::npos)
      covariance = l.find("\"Covariance\"") != std::string::npos;
    std::istringstream in(l);
    std::string tag, letter;
    int i = 0, j = 0, no = 0;
    double a = 0, b = 0, c = 0, d = 0;
    if (!(in >> tag >> letter >> i >> j >> no >> a >> b >> c >> d) || (tag != "COVS" && tag != "CHOL")) continue;
    const std::string name = letter + " " + std::to_string(i) + " " + std::to_string(j);
    SCOPED_TRACE(l);
    if (covariance) {
      ++covs;
      ASSERT_EQ(se.count(name), 1u);
      EXPECT_NEAR(a, se.at(name).est, 1e-5 * std::fabs(a) + 1e-6);
      EXPECT_NEAR(c, se.at(name).se * se.at(name).se, 2e-5 * c);
    } else {
      ++params;
      const double inv = full[(no - 1) + static_cast<std::size_t>(no - 1) * n];
      EXPECT_NEAR(c, inv, 1e-5 * inv);
      EXPECT_NEAR(d, inv, 0.15 * inv);  // E about 3 (100 sqrt(2/2000)) on average
    }
  }
  EXPECT_EQ(params, 9);
  EXPECT_EQ(covs, 9);
}

// A "BestPoint" without the counts of the data (of an earlier version):
// --best says what its results take instead, and a continuation of one
// iterate writes the file anew with them.
TEST(BestRoute, FileWithoutTheCountsOfTheDataIsSaidSo) {
  const fs::path w = fs::current_path() / "best-routes-old";
  fs::remove_all(w);
  fs::create_directories(w);
  models()[0].files(w);
  ASSERT_EQ(run_in(w, "--batch --aireml2 run"), 0) << slurp(w / "stdout.txt");
  // the counts of the data file: the most records of one animal per
  // trait, and the animals with records of both
  std::map<int, std::map<int, int>> n;  // animal -> trait -> records
  for (const auto& r : rows_of(w / "d.dat")) ++n[static_cast<int>(r[1])][static_cast<int>(r[0])];
  int most1 = 0, most2 = 0, both = 0;
  for (auto& [a, t] : n) {
    most1 = std::max(most1, t[1]);
    most2 = std::max(most2, t[2]);
    both += t[1] > 0 && t[2] > 0;
  }
  const std::string counts = "\n#data repeats " + std::to_string(most1) + " " + std::to_string(most2) +
                             "\n#data together " + std::to_string(both) + "\n";
  const std::string with = slurp(w / "BestPoint");
  ASSERT_NE(with.find(counts), std::string::npos) << counts << with;
  std::ofstream(w / "BestPoint", std::ios::trunc) << with.substr(0, with.find("#data"));
  ASSERT_EQ(run_in(w, "--batch --best run"), 0);
  const std::string screen = slurp(w / "stdout.txt");
  for (const char* said : {" \"BestPoint\" records no counts of the data that fit this model (a file of an earlier",
                           "   every trait as having repeated records (every element of the PEQ effect estimated)",
                           "   every pair of traits as recorded together (no residual covariance held for want of records)"})
    EXPECT_NE(screen.find(said), std::string::npos) << said << "\n" << screen;
  ASSERT_EQ(run_in(w, "--batch -c --aireml1 run"), 0) << slurp(w / "stdout.txt");
  EXPECT_NE(slurp(w / "BestPoint").find(counts), std::string::npos);
}

}  // namespace best_routes
