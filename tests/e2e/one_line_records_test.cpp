// Several traits on one data line (MODEL EQ) against the same records
// written one line per trait and record: repeated records of an animal
// with a permanent environmental effect, under every option for the
// residual covariances of records of different traits (RPTCOV), with and
// without missing values, with two and three traits.  The reference is
// dense REML on V built here record by record from the rules of each
// option, never the program's own output; with every covariance 0 the
// traits are independent and log L is the sum of the univariate ones.
// Runs on every build, the Release build included.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "muv_fixture.h"

namespace one_line_records {

using namespace zl_e2e;

// One data line of an animal: its time code and one value per trait (NaN
// for a missing one).
struct Line {
  int time = 0;
  std::vector<double> y;
};

struct Animal {
  int id = 0, sex = 0, herd = 0;
  std::vector<Line> lines;
};

// A pedigree of 2n animals (sires odd, dams even, parents first) and the
// lines of the last n: mostly two to four lines each, a trait missing on a
// line with probability miss (a line keeps one trait at least).  The
// values are simulated: sex, breeding values down the pedigree, a
// permanent environment of the animal and a residual of the line, each
// with covariances between the traits.
struct Data {
  int nq = 2, N = 0;
  std::vector<std::vector<int>> ped;  // animal sire dam
  std::vector<Animal> animals;
};

// x = L z for the lower Cholesky factor L of the nq x nq matrix with d on
// the diagonal and o off it.
std::vector<double> correlated(Rng& rng, int nq, double d, double o) {
  Mat c(static_cast<std::size_t>(nq) * nq, o);
  for (int i = 0; i < nq; ++i) c[static_cast<std::size_t>(i) * (nq + 1)] = d;
  zl::lapack::dpotrf('L', nq, c.data(), nq);
  std::vector<double> z(static_cast<std::size_t>(nq)), x(static_cast<std::size_t>(nq), 0.0);
  for (double& v : z) v = rng.normal();
  for (int i = 0; i < nq; ++i)
    for (int j = 0; j <= i; ++j) x[static_cast<std::size_t>(i)] += c[i + static_cast<std::size_t>(j) * nq] * z[static_cast<std::size_t>(j)];
  return x;
}

Data make_data(int nq, double miss, std::uint64_t seed, int n = 40) {
  Rng rng(seed);
  Data d;
  d.nq = nq;
  d.N = 2 * n;
  std::vector<std::vector<double>> bv(static_cast<std::size_t>(d.N) + 1);
  for (int i = 1; i <= d.N; ++i) {
    int s = 0, m = 0;
    std::vector<double> a = correlated(rng, nq, 3, 1);
    if (i > n / 2) {
      s = 1 + 2 * rng.below((i - 1) / 2);
      m = 2 + 2 * rng.below((i - 2) / 2);
      for (int q = 0; q < nq; ++q) {
        const auto k = static_cast<std::size_t>(q);
        a[k] = 0.5 * (bv[static_cast<std::size_t>(s)][k] + bv[static_cast<std::size_t>(m)][k]) + std::sqrt(0.5) * a[k];
      }
    }
    bv[static_cast<std::size_t>(i)] = a;
    d.ped.push_back({i, s, m});
  }
  for (int id = n + 1; id <= d.N; ++id) {
    Animal a;
    a.id = id;
    a.sex = 1 + rng.below(2);
    a.herd = 1 + rng.below(3);
    const std::vector<double> pe = correlated(rng, nq, 2, 0.6);
    const int lines = rng.uniform() < 0.15 ? 1 : 2 + rng.below(3);
    for (int k = 0; k < lines; ++k) {
      Line l;
      l.time = 1 + rng.below(3);
      const std::vector<double> e = correlated(rng, nq, 4, 0.5);
      bool any = false;
      for (int q = 0; q < nq; ++q) {
        const auto t = static_cast<std::size_t>(q);
        const bool gone = rng.uniform() < miss;
        l.y.push_back(gone ? std::nan("") : 10 + q + a.sex + bv[static_cast<std::size_t>(id)][t] + pe[t] + e[t]);
        any = any || !gone;
      }
      if (!any) {
        const int q = rng.below(nq);
        const auto t = static_cast<std::size_t>(q);
        l.y[t] = 10 + q + a.sex + bv[static_cast<std::size_t>(id)][t] + pe[t] + e[t];
      }
      a.lines.push_back(l);
    }
    d.animals.push_back(a);
  }
  return d;
}

std::string value(double y) {
  if (std::isnan(y)) return "-99";
  std::ostringstream s;
  s.precision(10);
  s << y;
  return s.str();
}

// The files of both layouts and of each trait alone in folder w.
void write_files(const Data& d, const fs::path& w) {
  fs::remove_all(w);
  fs::create_directories(w);
  std::ofstream ped(w / "p.ped"), one(w / "one.dat"), tf(w / "tf.dat");
  for (const auto& r : d.ped) ped << r[0] << " " << r[1] << " " << r[2] << "\n";
  for (const Animal& a : d.animals)
    for (const Line& l : a.lines) {
      one << a.id << " " << a.id << " " << l.time << " " << a.herd << " " << a.sex;
      for (double y : l.y) one << " " << value(y);
      one << "\n";
    }
  // one line per trait and record: an animal's records sorted by trait
  for (const Animal& a : d.animals)
    for (int q = 0; q < d.nq; ++q)
      for (const Line& l : a.lines)
        if (!std::isnan(l.y[static_cast<std::size_t>(q)]))
          tf << q + 1 << " " << a.id << " " << a.id << " " << l.time << " " << a.herd << " " << a.sex << " "
             << value(l.y[static_cast<std::size_t>(q)]) << "\n";
  for (int q = 0; q < d.nq; ++q) {
    std::ofstream u(w / (std::string("u").append(std::to_string(q + 1)) + ".dat"));
    for (const Animal& a : d.animals)
      for (const Line& l : a.lines)
        if (!std::isnan(l.y[static_cast<std::size_t>(q)]))
          u << a.id << " " << a.id << " " << l.time << " " << a.herd << " " << a.sex << " "
            << value(l.y[static_cast<std::size_t>(q)]) << "\n";
  }
}

// Starting values: an upper triangle of order nq with d + i for trait i
// (from 0) on the diagonal and o off it.  Variances that differ between
// the traits show records taken for another trait's.
std::string triangle(int nq, double d, double o) {
  std::string s;
  for (int i = 0; i < nq; ++i) {
    s += " ";
    for (int j = i; j < nq; ++j) s.append(" ").append(value(i == j ? d + i : o));
    s += "\n";
  }
  return s;
}

struct Model {
  std::string rptcov;   // "INDESCR", "ALIGNED", "ZEROALL", "TSELECT tm"
  double cov = 1;       // off-diagonal starting values are cov times these
  std::string fix;      // a further fixed effect of every trait ("" none)
};

const char* kColumns = "animal\npe 500\ntm 5\nherd 10\nsex 2\n";

// The parameter file of layout "one" (all traits on a line), "tf" (one
// line per trait and record) or "u1", "u2", ... (that trait alone).
std::string par_file(const std::string& layout, int nq, const Model& m) {
  std::string s;
  const std::string extra = m.fix.empty() ? "" : "FIX " + m.fix;
  if (layout[0] == 'u') {
    s = "ANALYSIS UNI\nDATA " + layout + ".dat\n" + kColumns + "y\nEND\nPEDIGREE p.ped\nMODEL\nSUB animal\nFIX sex\n" +
        (extra.empty() ? "" : extra + "\n") + "RAN pe IDE\nRAN animal NRM\nTR y\nEND\n";
    // trait q's own variances
    const int q = std::stoi(layout.substr(1)) - 1;
    return s + "VARIANCE pe 1\n  " + value(2 + q) + "\nVARIANCE animal 1\n  " + value(3 + q) + "\nVARIANCE residual 1\n  " +
           value(4 + q) + "\n";
  }
  std::string traits;
  for (int q = 1; q <= nq; ++q) traits += " " + std::to_string(q);
  s = "ANALYSIS MUV " + std::to_string(nq) + "\n";
  if (layout == "one") {
    s += "DATA one.dat\n" + std::string(kColumns);
    for (int q = 1; q <= nq; ++q) s += "y" + std::to_string(q) + "\n";
    s += "END\nPEDIGREE p.ped\nMODEL EQ\nSUB animal\nFIX sex\n" + (extra.empty() ? "" : extra + "\n") +
         "RAN pe IDE\nRAN animal NRM\n";
    for (int q = 1; q <= nq; ++q) s += "TR y" + std::to_string(q) + " " + std::to_string(q) + " -99\n";
  } else {
    s += "DATA tf.dat\n";
    for (int q = 1; q <= nq; ++q) s += "TR" + std::to_string(q) + " trno\n" + kColumns + "y" + std::to_string(q) + "\n";
    s += "END\nPEDIGREE p.ped\nMODEL\nSUB animal" + traits + "\nFIX sex" + traits + "\n" +
         (extra.empty() ? "" : extra + traits + "\n") + "RAN pe IDE" + traits + "\nRAN animal NRM" + traits + "\n";
    for (int q = 1; q <= nq; ++q) s += "TR y" + std::to_string(q) + " " + std::to_string(q) + "\n";
  }
  s += "END\nVARIANCE pe " + std::to_string(nq) + "\n" + triangle(nq, 2, 0.6 * m.cov);
  s += "VARIANCE animal " + std::to_string(nq) + "\n" + triangle(nq, 3, 1 * m.cov);
  s += "VARIANCE residual " + std::to_string(nq) + "\n" + triangle(nq, 4, 0.5 * m.cov);
  return s + "SPECIAL\nRPTCOV " + m.rptcov + "\nEND\n";
}

// The starting values in the order of the dense reference: residual,
// then pe, then animal, each an upper triangle row by row.
std::vector<double> start_values(int nq, double cov) {
  std::vector<double> th;
  for (double d : {4.0, 2.0, 3.0}) {
    const double o = (d == 4.0 ? 0.5 : d == 2.0 ? 0.6 : 1.0) * cov;
    for (int i = 0; i < nq; ++i)
      for (int j = i; j < nq; ++j) th.push_back(i == j ? d + i : o);
  }
  return th;
}

// Runs the program in w on parameter file par (written there); its exit
// status, the screen in out.
int run(const fs::path& w, const std::string& par, const std::string& text, const std::string& args, std::string& out) {
  std::ofstream(w / (par + ".par")) << text;
  for (const char* f : {"LogLikeOnly", "BestPoint"}) fs::remove(w / f);
  const std::string cmd =
      "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " " + par + " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  out = slurp((w / "screen.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

double like1(const fs::path& w, const std::string& par, const std::string& text) {
  std::string out;
  EXPECT_EQ(run(w, par, text, "--like1", out), 0) << par << "\n" << out;
  std::ifstream in(w / "LogLikeOnly");
  double l = std::nan("");
  in >> l;
  return l;
}

// Dense REML of the records in trait-first order: X sex within trait (and
// herd*sex within trait when asked), V from the residual rule of the
// option, an identity for pe and the relationship matrix for animal.
Fixture dense(const Data& d, const std::string& rptcov, bool herd_sex = false) {
  Fixture f;
  const int nq = d.nq;
  const int p = herd_sex ? 6 * nq : 2 * nq;  // herd*sex alone spans sex
  std::vector<int> time, animal;
  int subject = 0;
  for (const Animal& a : d.animals) {
    ++subject;
    for (int q = 0; q < nq; ++q)
      for (const Line& l : a.lines) {
        const double y = l.y[static_cast<std::size_t>(q)];
        if (std::isnan(y)) continue;
        std::vector<double> x(static_cast<std::size_t>(p), 0.0);
        if (herd_sex) {
          x[static_cast<std::size_t>(6 * q + 2 * (a.herd - 1) + a.sex - 1)] = 1;
        } else {
          x[static_cast<std::size_t>(2 * q + a.sex - 1)] = 1;
        }
        f.add(q + 1, subject, y, x);
        time.push_back(l.time);
        animal.push_back(a.id);
      }
  }
  f.finish_design(p);
  // residual: a variance per trait; a covariance between records of two
  // traits of one animal as the option says
  f.residual(nq, f.rptcov_pairs(rptcov, time));
  const int S = subject;
  f.random(nq, identity(S), S, [&](int r) {
    return std::vector<std::pair<int, int>>{{f.obs[static_cast<std::size_t>(r)].trait - 1, f.obs[static_cast<std::size_t>(r)].subject - 1}};
  });
  int N = 0;
  const fs::path w = fs::current_path() / "one-line-ped";
  fs::create_directories(w);
  {
    std::ofstream ped(w / "p.ped");
    for (const auto& r : d.ped) ped << r[0] << " " << r[1] << " " << r[2] << "\n";
  }
  const Mat A = nrm(w / "p.ped", N);
  f.random(nq, A, N, [&](int r) {
    return std::vector<std::pair<int, int>>{{f.obs[static_cast<std::size_t>(r)].trait - 1, animal[static_cast<std::size_t>(r)] - 1}};
  });
  return f;
}

// ---- log L at the starting values: the table --------------------------------------------------

struct Case {
  std::string rptcov;
  bool missing;
  int nq;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.rptcov << (c.missing ? ", missing values, " : ", complete, ") << c.nq << " traits";
}

class OneLineAtTheStart : public ::testing::TestWithParam<Case> {};

// Both layouts give the dense log L of the option's V; with every
// covariance 0 both give the sum of the univariate log L of the traits.
TEST_P(OneLineAtTheStart, BothLayoutsGiveTheDenseLogLAndTheUnivariateSum) {
  const Case c = GetParam();
  const Data d = make_data(c.nq, c.missing ? 0.25 : 0.0, 17 + static_cast<std::uint64_t>(c.nq));
  const fs::path w = fs::current_path() / "one-line";
  write_files(d, w);
  const Model m{c.rptcov, 1.0, ""};
  const double one = like1(w, "one", par_file("one", c.nq, m));
  const double tf = like1(w, "tf", par_file("tf", c.nq, m));
  EXPECT_NEAR(one, tf, 1e-9 * std::fabs(tf));
  Fixture f = dense(d, c.rptcov);
  ASSERT_TRUE(f.d.eval(start_values(c.nq, 1.0), nullptr, nullptr));
  EXPECT_NEAR(one, f.d.logl, 1e-8 * std::fabs(f.d.logl));

  const Model zero{c.rptcov, 0.0, ""};
  double sum = 0;
  for (int q = 1; q <= c.nq; ++q) {
    const std::string u = std::string("u").append(std::to_string(q));
    sum += like1(w, u, par_file(u, 1, zero));
  }
  EXPECT_NEAR(like1(w, "one", par_file("one", c.nq, zero)), sum, 1e-9 * std::fabs(sum));
  EXPECT_NEAR(like1(w, "tf", par_file("tf", c.nq, zero)), sum, 1e-9 * std::fabs(sum));
}

std::vector<Case> table() {
  std::vector<Case> out;
  for (const char* o : {"ZEROALL", "INDESCR", "ALIGNED", "TSELECT tm"})
    for (bool miss : {false, true})
      for (int nq : {2, 3}) out.push_back({o, miss, nq});
  return out;
}

std::string case_name(const ::testing::TestParamInfo<Case>& i) {
  return i.param.rptcov.substr(0, 7) + (i.param.missing ? "_missing_" : "_complete_") + std::to_string(i.param.nq) + "traits";
}

INSTANTIATE_TEST_SUITE_P(Rptcov, OneLineAtTheStart, ::testing::ValuesIn(table()), case_name);

// ---- an interaction of two columns ------------------------------------------------------------

// FIX herd*sex on one line codes every trait's levels as the first
// trait's: the log L of the one-line-per-trait file, of the interaction
// written as a column of its own, and of dense REML.
TEST(OneLineRecords, InteractionOfTwoColumnsWithSeveralTraits) {
  for (int nq : {2, 3}) {
    SCOPED_TRACE(nq);
    const Data d = make_data(nq, 0.25, 5);
    const fs::path w = fs::current_path() / "one-line-interaction";
    write_files(d, w);
    const Model m{"ALIGNED", 1.0, "herd*sex"};
    const double one = like1(w, "one", par_file("one", nq, m));
    EXPECT_NEAR(one, like1(w, "tf", par_file("tf", nq, m)), 1e-9 * std::fabs(one));
    // the interaction as a column: its code is 10 herd + sex
    std::ofstream(w / "hs.dat") << [&] {
      std::string t;
      for (const Animal& a : d.animals)
        for (const Line& l : a.lines) {
          t += std::to_string(a.id) + " " + std::to_string(a.id) + " " + std::to_string(l.time) + " " +
               std::to_string(10 * a.herd + a.sex) + " " + std::to_string(a.sex);
          for (double y : l.y) t.append(" ").append(value(y));
          t += "\n";
        }
      return t;
    }();
    std::string col = par_file("one", nq, {"ALIGNED", 1.0, "herd"});
    col.replace(col.find("DATA one.dat"), 12, "DATA hs.dat");
    col.replace(col.find("herd 10"), 7, "herd 40");
    EXPECT_NEAR(one, like1(w, "col", col), 1e-9 * std::fabs(one));
    Fixture f = dense(d, "ALIGNED", true);
    ASSERT_TRUE(f.d.eval(start_values(nq, 1.0), nullptr, nullptr));
    EXPECT_NEAR(one, f.d.logl, 1e-8 * std::fabs(f.d.logl));
  }
}

// ---- to the maximum ---------------------------------------------------------------------------

// The estimates and their standard errors ("SumEstimates.out", the COVS
// lines) of a converged run, in "BestPoint" order.
std::vector<std::pair<double, double>> covs_lines(const fs::path& w) {
  std::vector<std::pair<double, double>> v;
  std::istringstream in(slurp((w / "SumEstimates.out").string()));
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    int k = 0;
    std::string kind, z;
    int i = 0, j = 0;
    double est = 0, se = 0;
    if (ls >> k >> kind >> z >> i >> j >> est >> se && kind == "COVS") v.emplace_back(est, se);
  }
  return v;
}

// Two traits with missing values and ALIGNED: both layouts converge to the
// dense REML maximum, with its standard errors (the square roots of the
// diagonal of the inverse average information at the maximum).
TEST(OneLineRecords, BothLayoutsReachTheDenseMaximumWithItsErrors) {
  const Data d = make_data(2, 0.25, 29, 100);
  const fs::path w = fs::current_path() / "one-line-max";
  write_files(d, w);
  Fixture f = dense(d, "ALIGNED");
  const std::vector<double> top = f.d.maximise(start_values(2, 1.0));
  const double ltop = f.d.logl;
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(top, &g, &ai));
  const int m = static_cast<int>(top.size());
  ASSERT_EQ(zl::lapack::dpotrf('L', m, ai.data(), m), 0);
  ASSERT_EQ(zl::lapack::dpotri('L', m, ai.data(), m), 0);
  for (const std::string layout : {"one", "tf"}) {
    SCOPED_TRACE(layout);
    std::string out;
    ASSERT_EQ(run(w, layout, par_file(layout, 2, {"ALIGNED", 1.0, ""}), "", out), 0) << out;
    double logl = 0;
    const std::vector<double> best = best_point(w, logl);
    ASSERT_EQ(static_cast<int>(best.size()), m);
    EXPECT_NEAR(logl, ltop, 1e-4);
    const auto est = covs_lines(w);
    // the COVS lines of the estimates (the phenotypic ones follow)
    ASSERT_GE(static_cast<int>(est.size()), m) << slurp((w / "SumEstimates.out").string());
    for (int k = 0; k < m; ++k) {
      const double se = std::sqrt(ai[static_cast<std::size_t>(k) * (m + 1)]);
      // the run stops when log L changes by less than its criterion: the
      // estimates agree to a small part of their standard errors
      EXPECT_NEAR(best[static_cast<std::size_t>(k)], top[static_cast<std::size_t>(k)], 0.02 * se) << k;
      EXPECT_NEAR(est[static_cast<std::size_t>(k)].second, se, 0.01 * se) << k;
    }
  }
}

// ---- a residual covariance that takes no part in the model ---------------------------------------

// The Newton decrement g' A^-1 g / 2 of the dense REML at th, dropping
// the structure matrices of the components listed in `out` (held at 0).
double newton_decrement(Fixture f, std::vector<double> th, std::vector<int> out, double& logl) {
  std::sort(out.rbegin(), out.rend());
  for (int k : out) {
    f.d.K.erase(f.d.K.begin() + k);
    th.erase(th.begin() + k);
  }
  std::vector<double> g;
  Mat ai;
  EXPECT_TRUE(f.d.eval(th, &g, &ai));
  logl = f.d.logl;
  const int m = static_cast<int>(th.size());
  EXPECT_EQ(zl::lapack::dpotrf('L', m, ai.data(), m), 0);
  EXPECT_EQ(zl::lapack::dpotri('L', m, ai.data(), m), 0);
  auto inv = [&](int i, int j) { return ai[static_cast<std::size_t>(std::max(i, j)) + static_cast<std::size_t>(std::min(i, j)) * m]; };
  double dec = 0;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) dec += 0.5 * g[static_cast<std::size_t>(i)] * inv(i, j) * g[static_cast<std::size_t>(j)];
  return dec;
}

// Which codes hold the residual covariance of two traits at 0, whatever
// its start: ZEROALL, and TSELECT when no records of the two traits are
// taken at the same time (here the second trait's times moved past the
// first's: each trait's table of time codes then numbers its own times
// 1, 2, 3, which are no common times).  Started at 1 and at 0, a held
// covariance gives one log L, that of dense REML without it, and the
// screen says why it is held; one that is not gives two.
TEST(OneLineRecords, CodesThatGiveTheResidualCovarianceNoPairHoldIt) {
  struct Row {
    std::string name, layout, rptcov;
    bool times_apart, held;
    std::string why;
  };
  const std::vector<Row> rows = {
      {"zeroall", "one", "ZEROALL", false, true, "RPTCOV ZEROALL gives records of different traits no covariance"},
      {"tselect, times apart", "tf", "TSELECT tm", true, true,
       "no records of traits 1 and 2 are taken at the same time (RPTCOV TSELECT)"},
      {"tselect, one line", "one", "TSELECT tm", false, false, ""},
      {"aligned", "one", "ALIGNED", false, false, ""}};
  const Data d = make_data(2, 0.25, 7);
  Fixture f = dense(d, "ZEROALL");
  std::vector<double> th = start_values(2, 1.0);
  ASSERT_TRUE(f.d.eval(th, nullptr, nullptr));
  const double without = f.d.logl;
  const fs::path w = fs::current_path() / "one-line-held";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_files(d, w);
    std::string base = par_file(r.layout, 2, {r.rptcov, 1.0, ""});
    if (r.times_apart) {
      std::string tf;
      for (const std::string& l : zl::testing_files::file_lines((w / "tf.dat").string())) {
        std::istringstream in(l);
        std::vector<std::string> v;
        for (std::string x; in >> x;) v.push_back(x);
        if (v.size() > 3 && v[0] == "2") v[3] = std::to_string(std::stoi(v[3]) + 3);
        for (const std::string& x : v) tf += x + " ";
        tf += "\n";
      }
      std::ofstream(w / "tf.dat") << tf;
      base.replace(base.find("tm 5"), 4, "tm 9");
    }
    std::vector<double> logl;
    for (const std::string start : {"  4 1\n", "  4 0\n"}) {
      std::string par = base;
      const std::string from = "VARIANCE residual 2\n  4 0.5\n";
      ASSERT_NE(par.find(from), std::string::npos);
      par.replace(par.find(from), from.size(), "VARIANCE residual 2\n" + start);
      std::string out;
      ASSERT_EQ(run(w, r.layout, par, "--like1", out), 0) << out;
      if (r.rptcov != "ALIGNED" && r.rptcov != "ZEROALL") {
        EXPECT_NE(out.find("... RPTCOV TSELECT pairs records of two traits taken at the same time"), std::string::npos)
            << out;
      }
      const std::string held = "Residual covariance COVS Z 1 2 held at zero (not estimated): " + r.why;
      if (r.held) {
        EXPECT_NE(out.find(held), std::string::npos) << out;
      } else if (start == "  4 1\n") {
        EXPECT_EQ(out.find("COVS Z 1 2 held"), std::string::npos) << out;
      }
      std::ifstream in(w / "LogLikeOnly");
      double l = std::nan("");
      in >> l;
      logl.push_back(l);
    }
    if (r.held) {
      EXPECT_NEAR(logl[0], without, 1e-8 * std::fabs(without));
      EXPECT_NEAR(logl[1], without, 1e-8 * std::fabs(without));
    } else {
      EXPECT_GT(std::fabs(logl[0] - logl[1]), 1e-3);
    }
    if (r.times_apart) {
      const std::string counts = slurp((w / "RepeatedRecordCounts").string());
      EXPECT_NE(counts.find("Trait  1  Trait  2  No. pairs =           0"), std::string::npos) << counts;
    }
  }
}

// RPTCOV ZEROALL: the residual covariance of the VARIANCE block enters no
// element of V, so it is held at 0 whatever its start.  Started at 1.5
// and at 0, both layouts give the same "SumEstimates.out": the covariance
// named as held and not estimated, out of the phenotypic covariance
// (T 1 2 = A 1 2 + B 1 2) and out of p (8 of 9 parameters, -1/2 AIC =
// log L - 8), "BestPoint" holding 0; and the dense REML of the model
// without it has its maximum there.
TEST(OneLineRecords, ZeroallHoldsTheResidualCovarianceWhateverItsStart) {
  const Data d = make_data(2, 0.25, 7);  // its maximum lies inside the parameter space
  const fs::path w = fs::current_path() / "one-line-zeroall";
  write_files(d, w);
  const std::string held =
      "Residual covariance COVS Z 1 2 held at zero (not estimated): RPTCOV ZEROALL gives records of different traits "
      "no covariance";
  std::vector<SummaryFile> sums;
  std::vector<double> best;
  double best_logl = 0;
  for (const std::string layout : {"one", "tf"})
    for (const std::string start : {"  4 1.5\n", "  4 0\n"}) {
      SCOPED_TRACE(layout + " " + start);
      std::string par = par_file(layout, 2, {"ZEROALL", 1.0, ""});
      const std::string from = "VARIANCE residual 2\n  4 0.5\n";
      ASSERT_NE(par.find(from), std::string::npos);
      par.replace(par.find(from), from.size(), "VARIANCE residual 2\n" + start);
      std::string out;
      ASSERT_EQ(run(w, layout, par, "", out), 0) << out;
      EXPECT_NE(out.find(held), std::string::npos) << out;
      sums.push_back(summary_file(w));
      best = best_point(w, best_logl);
      ASSERT_EQ(best.size(), 9u);
      EXPECT_EQ(best[1], 0.0);
    }

  // the summaries
  for (const SummaryFile& f : sums) {
    EXPECT_EQ(f.covs.count("Z 1 2"), 0u) << f.text;
    EXPECT_NE(f.text.find(held), std::string::npos) << f.text;
    for (const char* label : {"No. of parameters", "... not estimated", "Maximum log L", "-1/2 AIC & AICC"})
      ASSERT_EQ(f.head.count(label), 1u) << label << "\n" << f.text;
    EXPECT_EQ(f.head.at("No. of parameters").at(0), 9);
    EXPECT_EQ(f.head.at("... not estimated").at(0), 1);
    EXPECT_NEAR(f.head.at("-1/2 AIC & AICC").at(0), f.head.at("Maximum log L").at(0) - 8, 1.5e-3);
    ASSERT_EQ(f.covs.count("T 1 2"), 1u) << f.text;
    EXPECT_NEAR(f.covs.at("T 1 2"), f.covs.at("A 1 2") + f.covs.at("B 1 2"), 1e-5 * f.covs.at("T 1 1"));
    // a pointer to a WARNING block has its block
    if (f.text.find("(WARNING below)") != std::string::npos) {
      EXPECT_NE(f.text.find(" WARNING :"), std::string::npos) << f.text;
    }
    for (const auto& [name, est] : sums[0].covs) {
      ASSERT_EQ(f.covs.count(name), 1u) << name;
      EXPECT_NEAR(f.covs.at(name), est, 1e-6 * std::max(1.0, std::fabs(est))) << name;
    }
  }

  // the dense REML of the model: its log L at the program's point, which
  // is its maximum (a Newton decrement far below the run's criterion)
  double logl = 0;
  const double dec = newton_decrement(dense(d, "ZEROALL"), best, {1}, logl);
  EXPECT_NEAR(best_logl, logl, 1e-8 * std::fabs(logl));
  EXPECT_LT(dec, 1e-3);
}

// ---- simulation ------------------------------------------------------------------------------

// --simul writes its data one line per trait and record: a one-line file of
// several traits stops before any draw, naming the layout and the remedy.
TEST(OneLineRecords, SimulationOfOneLineDataStopsNamingTheLayout) {
  const Data d = make_data(2, 0.0, 3);
  const fs::path w = fs::current_path() / "one-line-simul";
  write_files(d, w);
  std::string out;
  EXPECT_EQ(run(w, "one", par_file("one", 2, {"ALIGNED", 1.0, ""}), "--simul", out), 1) << out;
  EXPECT_NE(out.find("the data file holds all traits on one line"), std::string::npos) << out;
  EXPECT_NE(out.find("one line per trait and record"), std::string::npos) << out;
  EXPECT_EQ(out.find("work in progress"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(w / "SimData001.dat"));
}

}  // namespace one_line_records

namespace one_line_records {

// ---- random regression ------------------------------------------------------------------------

// The two traits of the manual's random regression measured at one age
// share a line; a fifth of the values missing.  The one-line file and the
// same records one line per trait give one log L at the start and one
// maximum.
TEST(OneLineRecords, RandomRegressionOfTwoTraitsOnOneLine) {
  // set up: the lines (animal pe sex age weight girth) from the case's records
  const fs::path w = fs::current_path() / "one-line-mrr";
  fs::remove_all(w);
  fs::create_directories(w);
  fs::copy(case_dir("manual_mrr") / "growth.ped", w / "growth.ped");
  std::vector<std::vector<double>> lines;  // animal pe sex age y1 y2
  for (const auto& r : rows_of(case_dir("manual_mrr") / "measures.dat")) {
    auto at = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l[0] == r[1] && l[3] == r[4]; });
    if (at == lines.end()) {
      lines.push_back({r[1], r[2], r[3], r[4], std::nan(""), std::nan("")});
      at = lines.end() - 1;
    }
    (*at)[4 + static_cast<std::size_t>(r[0]) - 1] = r[5];
  }
  Rng rng(41);
  for (auto& l : lines) {
    const double u = rng.uniform();
    if (u < 0.1 && !std::isnan(l[5])) l[4] = std::nan("");
    if (u > 0.9 && !std::isnan(l[4])) l[5] = std::nan("");
  }
  std::ofstream one(w / "one.dat"), tf(w / "tf.dat");
  for (const auto& l : lines)
    one << l[0] << " " << l[1] << " " << l[2] << " " << l[3] << " " << value(l[4]) << " " << value(l[5]) << "\n";
  for (std::size_t a = 0; a < lines.size();) {
    std::size_t b = a;
    while (b < lines.size() && lines[b][0] == lines[a][0]) ++b;
    for (int q = 0; q < 2; ++q)
      for (std::size_t k = a; k < b; ++k)
        if (!std::isnan(lines[k][4 + static_cast<std::size_t>(q)]))
          tf << q + 1 << " " << lines[k][0] << " " << lines[k][1] << " " << lines[k][2] << " " << lines[k][3] << " "
             << value(lines[k][4 + static_cast<std::size_t>(q)]) << "\n";
    a = b;
  }
  one.close();
  tf.close();
  std::string tf_par = slurp((case_dir("manual_mrr") / "measures.par").string());
  tf_par.replace(tf_par.find("measures.dat"), 12, "tf.dat");
  const std::string one_par =
      "ANALYSIS MRR 2\nDATA one.dat\n animal\n pe 70\n sex 2\n age 5\n weight\n girth\nEND\nPEDIGREE growth.ped\n"
      "MODEL EQ\n SUB animal\n RRC age\n FIX sex\n COV age(2)\n RAN animal(2,LEG) NRM\n RAN pe(1,LEG) IDE\n"
      " TRAIT weight 1 -99\n TRAIT girth 2 -99\nEND\n" +
      tf_par.substr(tf_par.find("VARIANCE animal"));

  // compute and check: the start, then the maximum
  const double l1 = like1(w, "one", one_par);
  EXPECT_NEAR(l1, like1(w, "tf", tf_par), 1e-9 * std::fabs(l1));
  if (ZL_SANITIZED) return;  // the search: checked and Release builds
  std::string out;
  double best_one = 0, best_tf = 0;
  ASSERT_EQ(run(w, "one", one_par, "", out), 0) << out;
  const std::vector<double> p_one = best_point(w, best_one);
  ASSERT_EQ(run(w, "tf", tf_par, "", out), 0) << out;
  const std::vector<double> p_tf = best_point(w, best_tf);
  EXPECT_NEAR(best_one, best_tf, 1e-9 * std::fabs(best_tf));
  ASSERT_EQ(p_one.size(), p_tf.size());
  for (std::size_t k = 0; k < p_one.size(); ++k) EXPECT_NEAR(p_one[k], p_tf[k], 1e-9 * std::max(1.0, std::fabs(p_tf[k])));
}

}  // namespace one_line_records
