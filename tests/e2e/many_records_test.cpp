// One animal with many records beside animals with few, in several
// combinations of records per trait: the gradient of log L at the starting
// values ("-d --aireml1"), and log L with the average information at the
// point of that iterate ("AvInfoCovs"), against dense REML on V built here
// record by record from the rule of each option for the residual
// covariances of records of different traits (RPTCOV INDESCR, ALIGNED,
// ZEROALL, TSELECT), in both data layouts (all traits on a line, a line
// per trait and record), the permanent environment as an effect (IDE) or
// absorbed into the residual covariances (PEQ); and one trait with no
// RPTCOV.  The reference never comes from the program's own output.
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

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace many_records {

using namespace zl_e2e;

struct Line {
  int time = 0;
  std::vector<double> y;  // NaN: missing
};

struct Animal {
  int id = 0, sex = 0;
  std::vector<Line> lines;
};

// A pedigree of 2n animals (parents first) and the data lines of the last
// n: one to three lines each, but the last animal `big` lines; a trait is
// missing on a line with probability 0.2 (a line keeps one trait), or
// (apart) every trait but one of each animal.
struct Data {
  int nq = 2;
  std::vector<std::vector<int>> ped;
  std::vector<Animal> animals;
};

Data make_data(int nq, int big, std::uint64_t seed, int n = 10, bool apart = false) {
  Rng rng(seed);
  Data d;
  d.nq = nq;
  for (int i = 1; i <= 2 * n; ++i) {
    const int s = i > n / 2 ? 1 + 2 * rng.below((i - 1) / 2) : 0;
    const int m = i > n / 2 ? 2 + 2 * rng.below((i - 2) / 2) : 0;
    d.ped.push_back({i, s, m});
  }
  for (int id = n + 1; id <= 2 * n; ++id) {
    Animal a;
    a.id = id;
    a.sex = 1 + rng.below(2);
    const double pe = 2 * rng.normal();
    const int lines = id == 2 * n ? big : 1 + rng.below(3);
    for (int k = 0; k < lines; ++k) {
      Line l;
      l.time = 1 + rng.below(12);
      for (int q = 0; q < nq; ++q)
        l.y.push_back(nq > 1 && rng.uniform() < 0.2 ? std::nan("") : 10 + 3 * q + a.sex + pe + 2 * rng.normal());
      if (std::all_of(l.y.begin(), l.y.end(), [](double y) { return std::isnan(y); })) l.y[0] = 10 + a.sex + pe;
      // apart: an animal's records all of one trait, the traits never
      // recorded together
      if (apart)
        for (int q = 0; q < nq; ++q)
          if (q != id % nq) l.y[static_cast<std::size_t>(q)] = std::nan("");
      a.lines.push_back(l);
    }
    d.animals.push_back(a);
  }
  return d;
}

std::string value(double y) {
  if (std::isnan(y)) return "-99";
  std::ostringstream s;
  s.precision(12);
  s << y;
  return s.str();
}

// The pedigree and the data in both layouts ("one.dat", "tf.dat").
void write_files(const Data& d, const fs::path& w) {
  fs::remove_all(w);
  fs::create_directories(w);
  std::ofstream ped(w / "p.ped"), one(w / "one.dat"), tf(w / "tf.dat");
  for (const auto& r : d.ped) ped << r[0] << " " << r[1] << " " << r[2] << "\n";
  for (const Animal& a : d.animals) {
    for (const Line& l : a.lines) {
      one << a.id << " " << a.id << " " << l.time << " " << a.sex;
      for (double y : l.y) one << " " << value(y);
      one << "\n";
    }
    for (int q = 0; q < d.nq; ++q)
      for (const Line& l : a.lines)
        if (!std::isnan(l.y[static_cast<std::size_t>(q)]))
          tf << q + 1 << " " << a.id << " " << a.id << " " << l.time << " " << a.sex << " "
             << value(l.y[static_cast<std::size_t>(q)]) << "\n";
  }
}

// One case: the layout ("one" or "tf"), the RPTCOV line ("" none), the
// option of the permanent environment ("IDE" or "PEQ").
struct Case {
  std::string layout, rptcov, pe;
};

// Starting values: residual, pe and animal, each an upper triangle.
// The residual covariance is 0 under ZEROALL (which holds it there) and
// small under INDESCR and TSELECT, whose bounds the big animal's records
// (of a trait, or of a trait at one time) make tight.
std::vector<double> start_values(int nq, const std::string& rptcov) {
  const double rc = rptcov == "ZEROALL" ? 0.0 : rptcov == "INDESCR" ? 0.1 : rptcov == "TSELECT" ? 0.3 : 1.0;
  std::vector<double> th;
  for (int i = 0; i < nq; ++i)
    for (int j = i; j < nq; ++j) th.push_back(i == j ? 4.0 + i : rc);
  for (int i = 0; i < nq; ++i)
    for (int j = i; j < nq; ++j) th.push_back(i == j ? 2.0 + 0.5 * i : 0.3);
  for (int i = 0; i < nq; ++i)
    for (int j = i; j < nq; ++j) th.push_back(i == j ? 3.0 + i : 0.8);
  return th;
}

std::string par_file(int nq, const Case& c) {
  const std::vector<double> th = start_values(nq, c.rptcov);
  std::size_t at = 0;
  auto triangle = [&] {
    std::string s;
    for (int i = 0; i < nq; ++i) {
      s += " ";
      for (int j = i; j < nq; ++j) s += " " + value(th[at++]);
      s += "\n";
    }
    return s;
  };
  const std::string cols = "animal\npe 20\ntm 12\nsex 2\n";
  std::string s;
  if (nq == 1) {
    s = "ANALYSIS UNI\nDATA one.dat\n" + cols + "y1\nEND\nPEDIGREE p.ped\nMODEL\nSUB animal\nFIX sex\nRAN pe " + c.pe +
        "\nRAN animal NRM\nTR y1\nEND\n";
  } else if (c.layout == "one") {
    s = "ANALYSIS MUV " + std::to_string(nq) + "\nDATA one.dat\n" + cols;
    for (int q = 1; q <= nq; ++q) s += "y" + std::to_string(q) + "\n";
    s += "END\nPEDIGREE p.ped\nMODEL EQ\nSUB animal\nFIX sex\nRAN pe " + c.pe + "\nRAN animal NRM\n";
    for (int q = 1; q <= nq; ++q) s += "TR y" + std::to_string(q) + " " + std::to_string(q) + " -99\n";
    s += "END\n";
  } else {
    std::string traits;
    for (int q = 1; q <= nq; ++q) traits += " " + std::to_string(q);
    s = "ANALYSIS MUV " + std::to_string(nq) + "\nDATA tf.dat\n";
    for (int q = 1; q <= nq; ++q) s += "TR" + std::to_string(q) + " trno\n" + cols + "y" + std::to_string(q) + "\n";
    s += "END\nPEDIGREE p.ped\nMODEL\nSUB animal" + traits + "\nFIX sex" + traits + "\nRAN pe " + c.pe + traits +
         "\nRAN animal NRM" + traits + "\n";
    for (int q = 1; q <= nq; ++q) s += "TR y" + std::to_string(q) + " " + std::to_string(q) + "\n";
    s += "END\n";
  }
  const std::string res = triangle(), pe = triangle(), an = triangle();
  const std::string n = " " + std::to_string(nq);
  s += "VARIANCE pe" + n + "\n" + pe + "VARIANCE animal" + n + "\n" + an +
       "VARIANCE residual" + n + "\n" + res;
  if (!c.rptcov.empty()) s += "SPECIAL\nRPTCOV " + c.rptcov + (c.rptcov == "TSELECT" ? " tm" : "") + "\nEND\n";
  return s;
}

// Dense REML of the records in trait-first order per animal: sex within
// trait fixed; the residual rule of the option; pe an identity over the
// animals, the animal effect with the relationship matrix.
Fixture dense(const Data& d, const std::string& rptcov, const fs::path& ped) {
  Fixture f;
  const int nq = d.nq;
  std::vector<int> time, animal;
  int subject = 0;
  for (const Animal& a : d.animals) {
    ++subject;
    for (int q = 0; q < nq; ++q)
      for (const Line& l : a.lines) {
        const double y = l.y[static_cast<std::size_t>(q)];
        if (std::isnan(y)) continue;
        std::vector<double> x(static_cast<std::size_t>(2 * nq), 0.0);
        x[static_cast<std::size_t>(2 * q + a.sex - 1)] = 1;
        f.add(q + 1, subject, y, x);
        time.push_back(l.time);
        animal.push_back(a.id);
      }
  }
  f.finish_design(2 * nq);
  f.residual(nq, f.rptcov_pairs(rptcov, time));
  f.random(nq, identity(subject), subject, [&](int r) {
    const Obs& o = f.obs[static_cast<std::size_t>(r)];
    return std::vector<std::pair<int, int>>{{o.trait - 1, o.subject - 1}};
  });
  int N = 0;
  const Mat A = nrm(ped, N);
  f.random(nq, A, N, [&](int r) {
    return std::vector<std::pair<int, int>>{{f.obs[static_cast<std::size_t>(r)].trait - 1, animal[static_cast<std::size_t>(r)] - 1}};
  });
  return f;
}

// The gradient lines of "-d" before the norm (the first iterate's): the
// last number of each is d log L.
std::vector<double> gradient_lines(const std::string& screen, int m) {
  std::vector<std::string> lines;
  std::istringstream out(screen);
  for (std::string l; std::getline(out, l);) {
    if (l.find("Norm of gradient vector") != std::string::npos) break;
    lines.push_back(l);
  }
  std::vector<double> g;
  if (static_cast<int>(lines.size()) < m) return g;
  for (int k = 1; k <= m; ++k) {
    std::istringstream ls(lines[lines.size() - static_cast<std::size_t>(m) - 1 + static_cast<std::size_t>(k)]);
    int i = 0;
    double tr, mat, dl;
    if (!(ls >> i >> tr >> mat >> dl) || i != k) return {};
    g.push_back(dl);
  }
  return g;
}

double max_abs(const std::vector<double>& v) {
  double a = 0;
  for (double x : v) a = std::max(a, std::fabs(x));
  return a;
}

// Runs the case in w: the gradient at the start and the average
// information of the iterate's point against the dense ones.
void check(const Data& d, const Case& c, const fs::path& w) {
  SCOPED_TRACE(c.layout + " " + (c.rptcov.empty() ? "no RPTCOV" : c.rptcov) + " " + c.pe);
  const int nq = d.nq;
  const std::string par = (nq == 1 ? std::string("uni") : c.layout) + ".par";
  std::ofstream(w / par) << par_file(nq, c);
  for (const char* f : {"BestPoint", "AvInfoCovs", "Iterates"}) fs::remove(w / f);
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch -d --aireml1 " + par +
                          " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  const std::string screen = slurp((w / "screen.txt").string());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << screen;

  Fixture f = dense(d, c.rptcov, w / "p.ped");
  const std::vector<double> start = start_values(nq, c.rptcov);
  const int m = static_cast<int>(start.size());
  ASSERT_EQ(static_cast<int>(f.d.K.size()), m);
  std::vector<double> g;
  Mat ai;
  ASSERT_TRUE(f.d.eval(start, &g, &ai));
  const std::vector<double> got = gradient_lines(screen, m);
  ASSERT_EQ(static_cast<int>(got.size()), m) << screen;
  const double gmax = max_abs(g);
  for (int k = 0; k < m; ++k) EXPECT_NEAR(got[static_cast<std::size_t>(k)], g[static_cast<std::size_t>(k)], 1e-7 * std::max(1.0, gmax)) << "parameter " << k + 1;

  // the point of the iterate
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(static_cast<int>(best.size()), m);
  ASSERT_TRUE(f.d.eval(best, &g, &ai));
  EXPECT_NEAR(logl, f.d.logl, 1e-8 * std::fabs(logl));
  std::ifstream in(w / "AvInfoCovs");
  double lfile = 0;
  in >> lfile;
  EXPECT_NEAR(lfile, f.d.logl, 1e-8 * std::fabs(lfile));
  const double amax = max_abs(ai);
  int count = 0;
  for (int i, j; in >> i >> j; ++count) {
    double x;
    in >> x;
    EXPECT_NEAR(x, ai[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * m], 1e-7 * amax) << i << " " << j;
  }
  EXPECT_EQ(count, m * (m + 1) / 2);
}

// Two traits: every option in both layouts, and the absorbed permanent
// environment in each layout and under TSELECT (whose big animal's own
// matrix and its derivative products take its structure).
TEST(ManyRecords, OneBigAnimalMatchesDenseRemlUnderEveryOption) {
  const Data d = make_data(2, 30, 7);
  const fs::path w = fs::current_path() / "many-records";
  write_files(d, w);
  std::vector<Case> cases;
  for (const char* layout : {"one", "tf"})
    for (const char* opt : {"INDESCR", "ALIGNED", "ZEROALL", "TSELECT"}) cases.push_back({layout, opt, "IDE"});
  cases.push_back({"one", "INDESCR", "PEQ"});
  cases.push_back({"tf", "ALIGNED", "PEQ"});
  cases.push_back({"one", "TSELECT", "PEQ"});
  for (const Case& c : cases) check(d, c, w);
}

// One trait: repeated records need no RPTCOV.  The big animal of 30
// records is written whole, a combination of its own; one of 80 (beyond
// the 64 of a subject written whole) record by record.
TEST(ManyRecords, OneTraitWithoutRptcovMatchesDenseReml) {
  for (int big : {30, 80}) {
    SCOPED_TRACE(big);
    const Data d = make_data(1, big, 11);
    const fs::path w = fs::current_path() / "many-records-uni";
    write_files(d, w);
    check(d, {"one", "", "IDE"}, w);
  }
}

// Two traits never recorded together (each animal's records of one trait,
// the residual covariance held at zero): every animal's residual matrix
// is diagonal, in both layouts; the big animal's records written whole
// (30) or apart (80), beside animals written whole.
TEST(ManyRecords, TraitsNeverRecordedTogetherMatchDenseReml) {
  for (int big : {30, 80}) {
    SCOPED_TRACE(big);
    const Data d = make_data(2, big, 13, 10, true);
    const fs::path w = fs::current_path() / "many-records-apart";
    write_files(d, w);
    for (const char* layout : {"one", "tf"}) check(d, {layout, "INDESCR", "IDE"}, w);
  }
}

// The SS/CP of residuals hold, for an animal whose records are written one
// by one (80 of one trait), the products of its residuals in pairs as for
// an animal written whole: a run that only solves (--blup) against the
// sums formed here, animal by animal, from the residuals of
// "Residuals.dat" (the squares, and each pair of an animal's once).
TEST(ManyRecords, ResidualProductsOfAnAnimalWrittenApart) {
  const Data d = make_data(1, 80, 17);
  const fs::path w = fs::current_path() / "many-records-sscp";
  write_files(d, w);
  std::ofstream(w / "uni.par") << par_file(1, {"one", "", "IDE"});
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch --blup uni.par > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp((w / "screen.txt").string());

  // the residuals in the order of the data, an animal's lines together
  std::ifstream res(w / "Residuals.dat");
  double want = 0;
  for (const Animal& a : d.animals) {
    double sum = 0, squares = 0;
    for (std::size_t k = 0; k < a.lines.size(); ++k) {
      std::string line;
      ASSERT_TRUE(std::getline(res, line)) << "animal " << a.id << " record " << k + 1;
      const double e = std::stod(line);
      sum += e;
      squares += e * e;
    }
    want += 0.5 * (sum * sum + squares);
  }
  std::string extra;
  EXPECT_FALSE(std::getline(res, extra) && !extra.empty()) << "a residual beyond the records: " << extra;

  std::ifstream est(w / "SumEstimates.out");
  std::string head;
  std::getline(est, head);
  ASSERT_NE(head.find("Matrix of SS/CP among residuals"), std::string::npos) << head;
  int row = 0;
  double got = 0;
  ASSERT_TRUE(est >> row >> got);
  EXPECT_EQ(row, 1);
  EXPECT_NEAR(got, want, 1e-5 * std::fabs(want));
}

// An animal whose residual matrices cannot have their room, in a run held
// to 4 GB of memory (under AddressSanitizer by its options, a failed
// request returning no memory): the run stops before any iterate, naming
// the animal, its records and the memory wanted.  40,000 records of one
// animal, which its permanent environment (PEQ) couples, need 19.2 GB for
// its residual matrix and its flags, far beyond the bound, so that no
// request near it is ever filled.
TEST(ManyRecords, AnimalWhoseMatricesCannotFitStopsNamingIt) {
  const fs::path w = fs::current_path() / "many-records-room";
  fs::remove_all(w);
  fs::create_directories(w);
  {
    std::ofstream dat(w / "d.dat");
    for (int a = 1; a <= 5; ++a) dat << a << " " << a << " " << 1 + a % 2 << " " << 10 + a << "\n";
    for (int k = 0; k < 40000; ++k) dat << 6 << " " << 6 << " " << 1 + k % 2 << " " << 10 + k % 7 << "\n";
    std::ofstream(w / "run.par") << "ANALYSIS UNI\nDATA d.dat\nanimal 6\npe 6\nsex 2\ny\nEND\nMODEL\nSUB animal\nFIX sex\n"
                                    "RAN pe PEQ\nRAN animal IDE\nTR y\nEND\nVARIANCE pe 1\n  1\nVARIANCE animal 1\n  2\n"
                                    "VARIANCE residual 1\n  4\n";
  }
  std::string limit = "ulimit -v 4194304 && ";
#if ZL_SANITIZED
  const char* given = std::getenv("ASAN_OPTIONS");
  limit = "ASAN_OPTIONS='" + std::string(given ? given : "") + (given && *given ? ":" : "") +
          "allocator_may_return_null=1:max_allocation_size_mb=4096:hard_rss_limit_mb=4096' ";
#endif
  const std::string cmd = "cd '" + w.string() + "' && " + limit + "'" + ZELMOR_EXE +
                          "' --batch run > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  const std::string screen = slurp((w / "screen.txt").string());
  ASSERT_TRUE(WIFEXITED(rc)) << screen;
  EXPECT_EQ(WEXITSTATUS(rc), 1) << screen;
  EXPECT_NE(screen.find("***** ERROR : not enough memory for the residual covariance matrices of the records"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("(ZIG, LLZIG) need 19.20 GB"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Most records of one animal =     40000  (animal, or subject, 6)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("AI iterate"), std::string::npos) << screen;
}

}  // namespace many_records
