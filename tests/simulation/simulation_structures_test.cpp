// The data simulation run draws every random effect from the covariance
// structure the analysis fits and every residual by the record weights
// the analysis applies, through the real program.  Pedigree effects: a
// small family repeated many times, the sample covariance matrix of its
// members' values over the families compared with the matrix built here
// by hand (the X-linked matrix of the manual's worked pedigree, the
// autosomal one by the tabular method, the sire model's from each bull's
// sire and maternal grandsire), scaled by the dosage factor.  Weights:
// each record's trait value against the weighted sum of its parts, and the
// residuals' variance per weight class against the weighted residual
// variance.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim_run.h"

namespace zl::testing {

namespace {

const char* kSimSeeds = "1234567890 123456789\n";

using Matrix = std::vector<std::vector<double>>;

// Compares the sample covariance matrix of the vectors in v (one vector per
// family, mean taken as 0, as the model's) with want, entry by entry within
// five standard errors of a sample covariance.
void expect_covariances(const std::vector<std::vector<double>>& v, const Matrix& want, const std::string& what) {
  const std::size_t n = want.size();
  const double nf = static_cast<double>(v.size());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (const auto& x : v) s += x[i] * x[j];
      const double se = std::sqrt((want[i][i] * want[j][j] + want[i][j] * want[i][j]) / nf);
      EXPECT_NEAR(s / nf, want[i][j], 5.0 * se + 1e-12) << what << " (" << i + 1 << ", " << j + 1 << ")";
    }
}

double simstr_var(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return s / static_cast<double>(v.size());
}

}  // namespace

// The manual's X-linked pedigree (males 1, 3, 6; 3 and 4 offspring of 1
// and 2, 5 of the full sibs 3 and 4, 6 of 1 and his daughter 4) with a son
// 7 and a daughter 8 of 6 and the inbred 5, 1,500 times.  Without a factor
// the X-linked effect has a male's variance half a female's; a factor g
// scales the males' rows and columns of X by g, and a negative one those
// of the autosomal matrix as well.
TEST(SimulationStructures, XlinkedAndDosageCompensatedEffects) {
  // X by the manual's rules (checked against its worked matrix) and the
  // autosomal A of the same pedigree (tabular)
  const int na = 8;
  const int sire[na] = {0, 0, 1, 1, 3, 1, 6, 6}, dam[na] = {0, 0, 2, 2, 4, 4, 5, 5}, sex[na] = {1, 2, 1, 2, 2, 1, 1, 2};
  const Matrix manual_x = {{0.5, 0, 0, 0.5, 0.25, 0.25},     {0, 1, 0.5, 0.5, 0.75, 0.25},
                           {0, 0.5, 0.5, 0.25, 0.625, 0.125}, {0.5, 0.5, 0.25, 1, 0.75, 0.5},
                           {0.25, 0.75, 0.625, 0.75, 1.25, 0.375}, {0.25, 0.25, 0.125, 0.5, 0.375, 0.5}};
  Matrix x(na, std::vector<double>(na, 0.0)), a = x;
  for (int i = 0; i < na; ++i) {
    const int s = sire[i] - 1, d = dam[i] - 1;
    auto at = [](const Matrix& m, int r, int c) { return r >= 0 ? m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] : 0.0; };
    for (int j = 0; j < i; ++j) {
      x[i][j] = x[j][i] = (sex[i] == 2 ? at(x, s, j) : 0.0) + 0.5 * at(x, d, j);
      a[i][j] = a[j][i] = 0.5 * (at(a, s, j) + at(a, d, j));
    }
    x[i][i] = sex[i] == 1 ? 0.5 : 1.0 + (s >= 0 && d >= 0 ? x[s][d] : 0.0);
    a[i][i] = 1.0 + (s >= 0 && d >= 0 ? 0.5 * a[s][d] : 0.0);
  }
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) ASSERT_DOUBLE_EQ(x[i][j], manual_x[i][j]) << i + 1 << ", " << j + 1;
  EXPECT_DOUBLE_EQ(a[4][4], 1.25);  // 5: offspring of full sibs
  EXPECT_DOUBLE_EQ(x[7][7], 1.375);

  const int families = 1500;
  std::ostringstream ped, dat;
  std::mt19937 g(5);
  for (int f = 0; f < families; ++f)
    for (int i = 0; i < na; ++i) {
      const int o = na * f;
      ped << o + i + 1 << ' ' << (sire[i] ? o + sire[i] : 0) << ' ' << (dam[i] ? o + dam[i] : 0) << ' ' << sex[i] << '\n';
      dat << o + i + 1 << ' ' << o + i + 1 << ' ' << sex[i] << ' ' << 10.0 + (g() % 1000) / 100.0 << '\n';
    }

  struct Case {
    const char* sex_item;
    double gamma;
    bool autosomal_too;
  };
  const Case cases[] = {{"+SEX", 1.0, false}, {"+SEX1.5", 1.5, false}, {"+SEX-1.5", 1.5, true}};
  const double va = 2.0, vx = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sex_item);
    const std::string par = std::string("ANALYSIS UNI\nDATA d.dat\n  animal\n  xanim\n  sex 2\n  y\nEND\nPEDIGREE p.ped ") +
                            c.sex_item +
                            "\nMODEL\n  FIX sex\n  RAN animal NRM\n  RAN xanim SEX\n  TRAIT y\nEND\n"
                            "VARIANCE animal 1\n  2.0\nVARIANCE xanim 1\n  1.0\nVARIANCE residual 1\n  3.0\n";
    auto dir = fresh_dir("sim-xlinked", {{"run.par", par}, {"d.dat", dat.str()}, {"p.ped", ped.str()}, {"RandomSeeds", kSimSeeds}});
    Matrix wa = a, wx = x;
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < na; ++j) {
        const double di = sex[i] == 1 ? c.gamma : 1.0, dj = sex[j] == 1 ? c.gamma : 1.0;
        wx[i][j] *= vx * di * dj;
        wa[i][j] *= va * (c.autosomal_too ? di * dj : 1.0);
      }

    // without a factor the second run takes up the inverses of the first,
    // and the X-linked inbreeding of dam 5 with them
    const int runs = c.gamma == 1.0 ? 2 : 1;
    for (int run = 1; run <= runs; ++run) {
      SCOPED_TRACE(run);
      ProgramRun r = run_program(dir, "--simul --batch run");
      ASSERT_EQ(r.status, 0) << r.screen;
      if (run == 2) {
        EXPECT_TRUE(r.shows("NRM inverse found 2 2")) << r.screen;
      }
      const auto rows = table(r.file("SimData001.dat"));
      ASSERT_EQ(rows.size(), static_cast<std::size_t>(na * families));

      // each line: animal, xanim, sex, y, then the residual and the two values
      std::vector<std::vector<double>> av(families, std::vector<double>(na)), xv = av;
      for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 7u);
        const int id = static_cast<int>(row[0]) - 1;
        av[static_cast<std::size_t>(id / na)][static_cast<std::size_t>(id % na)] = row[5];
        xv[static_cast<std::size_t>(id / na)][static_cast<std::size_t>(id % na)] = row[6];
      }
      expect_covariances(xv, wx, "X-linked");
      expect_covariances(av, wa, "autosomal");

      // the Mendelian deviations of 7 and 8 (values before the factor):
      // their dam 5 has the X-linked inbreeding coefficient 0.25, which
      // leaves each 1/4 (1 - 0.25) of the variance
      std::vector<double> m7, m8;
      for (const auto& v : xv) {
        m7.push_back(v[6] / c.gamma - 0.5 * v[4]);
        m8.push_back(v[7] - v[5] / c.gamma - 0.5 * v[4]);
      }
      const double want = 0.25 * (1.0 - 0.25) * vx;
      EXPECT_NEAR(simstr_var(m7), want, 5.0 * want * std::sqrt(2.0 / families));
      EXPECT_NEAR(simstr_var(m8), want, 5.0 * want * std::sqrt(2.0 / families));
    }
  }
}

// Sire models: bulls 1 and 2 of unknown ancestry, 3 by sire 1 out of a
// daughter of 2, 4 by 3 out of a daughter of 1, and 5 by 3 out of a
// daughter of 3 itself, 2,000 times, each bull with one daughter record;
// with maternal grand-dams (SIRE+MGD) a sixth bull by 1 out of a daughter
// of 2 and of 3.  The bulls' relationships follow from their sires and
// maternal grandparents alone, taken as unrelated and not inbred
// (Mendelian-sampling variances 11/16, 7/16 for a sire that is its own
// maternal grandsire, 10/16 with all three known); no inbreeding
// coefficients are needed, so the run needs no "inbreed.bin".
TEST(SimulationStructures, SireModelRelationshipsAmongSires) {
  struct Case {
    const char* option;
    int n;
    std::array<int, 6> sire, mgs, mgd;
    std::array<double, 6> ms;
  };
  const Case cases[] = {
      {"SIRE", 5, {0, 0, 1, 3, 3, 0}, {0, 0, 2, 1, 3, 0}, {0, 0, 0, 0, 0, 0}, {1.0, 1.0, 11.0 / 16, 11.0 / 16, 7.0 / 16, 0}},
      {"SIRE+MGD", 6, {0, 0, 1, 3, 3, 1}, {0, 0, 2, 1, 3, 2}, {0, 0, 0, 0, 0, 3},
       {1.0, 1.0, 11.0 / 16, 11.0 / 16, 7.0 / 16, 10.0 / 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const int n = c.n;
    const auto z = [](int i) { return static_cast<std::size_t>(i); };
    Matrix a(z(n), std::vector<double>(z(n), 0.0));
    for (int i = 0; i < n; ++i) {
      std::vector<std::pair<int, double>> anc;
      if (c.sire[z(i)]) anc.emplace_back(c.sire[z(i)] - 1, 0.5);
      if (c.mgs[z(i)]) anc.emplace_back(c.mgs[z(i)] - 1, 0.25);
      if (c.mgd[z(i)]) anc.emplace_back(c.mgd[z(i)] - 1, 0.25);
      for (int j = 0; j < i; ++j) {
        double s = 0.0;
        for (const auto& [p, e] : anc) s += e * a[z(p)][z(j)];
        a[z(i)][z(j)] = a[z(j)][z(i)] = s;
      }
      double d = c.ms[z(i)];
      for (const auto& [p, e] : anc)
        for (const auto& [q, f] : anc) d += e * f * a[z(p)][z(q)];
      a[z(i)][z(i)] = d;
    }
    EXPECT_DOUBLE_EQ(a[4][4], 1.0);

    const int families = 2000;
    const double vs = 2.0;
    const bool mgd = n == 6;
    std::ostringstream ped, dat;
    std::mt19937 g(9);
    for (int f = 0; f < families; ++f)
      for (int i = 0; i < n; ++i) {
        const int o = n * f;
        auto id = [o](int x) { return x ? o + x : 0; };
        ped << o + i + 1 << ' ' << id(c.sire[z(i)]) << ' ' << id(c.mgs[z(i)]);
        if (mgd) ped << ' ' << id(c.mgd[z(i)]);
        ped << '\n';
        dat << o + i + 1 << ' ' << 1 + (o + i) % 4 << ' ' << 60.0 + (g() % 1000) / 50.0 << '\n';
      }
    const std::string par = std::string("ANALYSIS UNI\nDATA daughters.dat\n  sire 20000\n  herd 4\n  yield\nEND\nPEDIGREE bulls.ped ") +
                            c.option +
                            "\nMODEL\n  FIX herd\n  RAN sire NRM\n  TRAIT yield\nEND\nVARIANCE sire 1\n  2.0\n"
                            "VARIANCE residual 1\n  40.0\n";
    auto dir = fresh_dir("sim-sire", {{"daughters.par", par}, {"daughters.dat", dat.str()}, {"bulls.ped", ped.str()}});
    ProgramRun r = run_program(dir, "--simul --batch daughters");
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_FALSE(r.shows("Inbreeding coefficients not set")) << r.screen;
    const auto rows = table(r.file("SimData001.dat"));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n * families));
    std::vector<std::vector<double>> sv(families, std::vector<double>(z(n)));
    std::vector<double> res;
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 5u);  // sire, herd, yield, residual, sire value
      const int id = static_cast<int>(row[0]) - 1;
      sv[z(id / n)][z(id % n)] = row[4];
      res.push_back(row[3]);
    }
    Matrix want = a;
    for (auto& row : want)
      for (double& e : row) e *= vs;
    expect_covariances(sv, want, "sires");
    EXPECT_NEAR(simstr_var(res), 40.0, 5.0 * 40.0 * std::sqrt(2.0 / res.size()));
  }
}

// 4,000 records in two weight classes, a sire and a dam effect (IDE) with
// variances 2 and 1 and a residual variance of 4.  Each kind of weight
// gives each class the residual variance the analysis fits, and the trait
// value its form: the mean plus the effects, times the weight with DESIGN,
// and the whole record over the weight without a mode.
TEST(SimulationStructures, WeightedResiduals) {
  struct Case {
    const char* name;
    const char* special;
    std::array<double, 2> w, w2;  // the weight columns of each class
    std::array<double, 2> resvar;  // the residual variance of each class
    int form;                      // 0 mean + effects + e, 1 w (mean + effects) + e, 2 (mean + effects + e) / w
  };
  const double vs = 2.0, vd = 1.0, ve = 4.0;
  const Case cases[] = {
      {"RESI", "WEIGHT w RESI", {0.25, 4.0}, {1, 1}, {0.25 * ve, 4.0 * ve}, 0},
      {"MACE", "WEIGHT w MACE sire", {0.5, 2.0}, {1, 1}, {ve * vs / 0.5, ve * vs / 2.0}, 0},
      {"SD-M", "WEIGHT w SD-M sire w2 dam", {0.0, 1.0}, {0.0, 1.0}, {ve, ve * (1.0 - (vs + vd) / (vs + vd + ve))}, 0},
      {"DESIGN", "WEIGHT w DESIGN", {0.5, 2.0}, {1, 1}, {ve, ve}, 1},
      {"no mode", "WEIGHT w", {0.5, 2.0}, {1, 1}, {ve, ve}, 2},
  };
  const int n = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream dat;
    std::mt19937 g(11);
    for (int i = 1; i <= n; ++i) {
      const int k = i % 2;
      dat << i << ' ' << 1 + i % 40 << ' ' << 1 + i % 60 << ' ' << c.w[static_cast<std::size_t>(k)] << ' '
          << c.w2[static_cast<std::size_t>(k)] << ' ' << 20.0 + (g() % 1000) / 100.0 << '\n';
    }
    const std::string par = std::string(
                                "ANALYSIS UNI\nDATA d.dat\n  id\n  sire 40\n  dam 60\n  w\n  w2\n  y\nEND\nMODEL\n  SUB id\n"
                                "  RAN sire IDE\n  RAN dam IDE\n  TRAIT y\nEND\n"
                                "VARIANCE sire 1\n  2.0\nVARIANCE dam 1\n  1.0\nVARIANCE residual 1\n  4.0\nSPECIAL\n  ") +
                            c.special + "\nEND\n";
    auto dir = fresh_dir("sim-weights", {{"run.par", par}, {"d.dat", dat.str()}, {"RandomSeeds", kSimSeeds}});
    ProgramRun r = run_program(dir, "--simul --batch run");
    ASSERT_EQ(r.status, 0) << r.screen;
    const auto rows = table(r.file("SimData001.dat"));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));

    // each line: id, sire, dam, w, w2, y, then the residual and the values
    // of the sire and the dam; what is left of y is the mean, one value
    std::vector<double> res[2];
    double mean0 = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      ASSERT_EQ(row.size(), 9u);
      const double w = row[3], y = row[5], e = row[6], u = row[7] + row[8];
      res[static_cast<int>(row[0]) % 2].push_back(e);
      const double mean = c.form == 0 ? y - e - u : c.form == 1 ? (y - e) / w - u : w * y - e - u;
      if (i == 0) mean0 = mean;
      EXPECT_NEAR(mean, mean0, 1e-6 * (1.0 + std::fabs(mean0))) << "record " << row[0];
    }
    for (int k = 0; k < 2; ++k) {
      const double want = c.resvar[static_cast<std::size_t>(k)];
      EXPECT_NEAR(simstr_var(res[k]), want, 5.0 * want * std::sqrt(2.0 / res[k].size())) << "weight class " << k;
    }
  }
}

// MACE weights divide by the trait's variance in the named effect: at a
// value of 0 (here of "BestPoint", -c) a record would have no residual
// variance, and the run stops naming the record before any file of the
// run is written or the seeds move on.  A VARIANCE block of 0 is refused
// before that, from the parameter file, as a matrix the draws cannot take.
TEST(SimulationStructures, WeightsWithoutResidualVarianceStop) {
  const std::string par =
      "ANALYSIS UNI\nDATA d.dat\n  id\n  sire 4\n  w\n  y\nEND\nMODEL\n  SUB id\n  RAN sire IDE\n  TRAIT y\nEND\n"
      "VARIANCE sire 1\n  1.0\nVARIANCE residual 1\n  4.0\nSPECIAL\n  WEIGHT w MACE sire\nEND\n";
  auto dir = fresh_dir("sim-weights-stop", {{"run.par", par},
                                             {"d.dat", "1 1 0.5 10\n2 2 2 11\n3 3 1 12\n4 4 1 13\n"},
                                             {"BestPoint", " -10.0 2 4\n 4.0\n 0.0\n"},
                                             {"RandomSeeds", kSimSeeds}});
  ProgramRun r = run_program(dir, "-c --simul --batch run");
  EXPECT_EQ(r.status, 1) << r.screen;
  EXPECT_TRUE(r.shows("the weights of a record leave it no positive residual variance - cannot simulate it")) << r.screen;
  EXPECT_TRUE(r.shows("Data file \"d.dat\", line 1: a record of trait 1 (\"y\"), WEIGHT w MACE")) << r.screen;
  EXPECT_TRUE(r.shows("over the weight: that variance is 0")) << r.screen;
  EXPECT_FALSE(r.has("SimData001.dat"));
  EXPECT_FALSE(r.has("recoded5.bin"));
  EXPECT_FALSE(r.has("recoded5.bin.part"));
  EXPECT_EQ(r.file("RandomSeeds"), kSimSeeds);

  std::string zero = par;
  zero.replace(zero.find("  1.0\n"), 6, "  0.0\n");
  dir = fresh_dir("sim-weights-stop", {{"run.par", zero},
                                        {"d.dat", "1 1 0.5 10\n2 2 2 11\n3 3 1 12\n4 4 1 13\n"},
                                        {"RandomSeeds", kSimSeeds}});
  r = run_program(dir, "--simul --batch run");
  EXPECT_EQ(r.status, 1) << r.screen;
  EXPECT_TRUE(r.shows("Simulation of data: the matrix of \"sire\" (VARIANCE block) is not positive definite")) << r.screen;
  EXPECT_FALSE(r.has("SumPedigree.out"));
  EXPECT_EQ(r.file("RandomSeeds"), kSimSeeds);
}

}  // namespace zl::testing
