// The data simulation run for social random regression models and for
// inbred pedigrees, through the real program.  Each record's trait value
// is checked against the mean, its residual and effect values and its pen
// mates' social values (the sum formed here, times the dilution
// multiplier of the manual formed by hand for each group size), and the
// values' variances against the covariance functions of the parameter
// file; Mendelian deviations of inbred lines against the variances their
// parents' inbreeding coefficients (by the full-sib recursion) give, both
// when the run computes the coefficients and when it reads them back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim_run.h"

namespace zl::testing {

namespace {

double simmod_mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double simmod_var(const std::vector<double>& v) {
  const double m = simmod_mean(v);
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return s / static_cast<double>(v.size() - 1);
}

// Five standard errors of a variance estimated from n normal values.
double simmod_five_se(double var, std::size_t n) { return 5.0 * var * std::sqrt(2.0 / static_cast<double>(n - 1)); }

// phi' K phi for the normalised Legendre basis of order 2 at t in [-1, 1].
double simmod_rr_var(double k11, double k12, double k22, double t) {
  const double p0 = std::sqrt(0.5), p1 = std::sqrt(1.5) * t;
  return p0 * p0 * k11 + 2.0 * p0 * p1 * k12 + p1 * p1 * k22;
}

// One replicate of the model par on the data and pedigree given, from
// fixed seeds: the lines of "SimData001.dat" as numbers (none when the run
// fails).
std::vector<std::vector<double>> simulate_once(const std::string& name, const std::string& par,
                                               const std::string& dat, const std::string& ped) {
  auto dir = fresh_dir(name, {{"run.par", par}, {"d.dat", dat}, {"p.ped", ped}, {"RandomSeeds", "1234567890 123456789\n"}});
  ProgramRun r = run_program(dir, "--simul --batch run");
  EXPECT_EQ(r.status, 0) << r.screen;
  return r.status == 0 ? table(r.file("SimData001.dat")) : std::vector<std::vector<double>>{};
}

}  // namespace

// 2,000 unrelated animals, one record each, in pens: 499 pens of four,
// one pen of one (animal 1997) and one of three; odd pens recorded at age
// 100, even ones at 300.  The pen is an extra effect with dilution 1 (the
// mates' sum over n-1) or a fixed effect without dilution.
TEST(SimulationModels, SocialRandomRegressionRecordsAndMoments) {
  struct Case {
    const char* name;
    const char* pen_term;
    const char* social;
    double dilution;
  };
  const Case cases[] = {{"extra effect, diluted", "EXT pen", "SOCIAL soc pen 10 1 NTWO", 1.0},
                        {"fixed effect, undiluted", "FIX pen", "SOCIAL soc pen 10", 0.0}};
  const int n = 2000;
  auto pen_of = [](int a) { return a <= 1996 ? (a - 1) / 4 + 1 : (a == 1997 ? 500 : 501); };
  std::ostringstream ped, dat;
  std::mt19937 g(17);
  double ysum = 0.0;
  for (int a = 1; a <= n; ++a) {
    ped << a << " 0 0\n";
    const int pen = pen_of(a);
    const double y = 50.0 + (g() % 1000) / 100.0;
    ysum += y;
    dat << a << ' ' << a << ' ' << 1 + a % 2 << ' ' << pen << ' ' << (pen % 2 ? 100 : 300) << ' ' << y << '\n';
  }
  const double ybar = ysum / n;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string par = std::string(
                                "ANALYSIS RR\nDATA d.dat\n  animal\n  soc 2000\n  grp 2\n  pen 501\n  age 2\n  y\nEND\n"
                                "PEDIGREE p.ped\nMODEL\n  RRC age\n  FIX grp\n  ") +
                            c.pen_term +
                            "\n  RAN animal(2,LEG) NRM\n  RAN soc(2,LEG) NRM\n  TRAIT y\nEND\n"
                            "VARIANCE animal 2\n  3 0.5 2\nVARIANCE soc 2\n  1 0.2 0.8\n"
                            "VARIANCE residual 1 HET 2\n  100 200 1.0\n  300 300 1.5\nSPECIAL\n  " +
                            c.social + "\nEND\n";
    const auto rows = simulate_once("sim-social", par, dat.str(), ped.str());
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));

    // each line: the six data columns (the trait replaced), then the
    // residual, the animal's value and its own social value
    std::map<int, std::vector<int>> pens;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 9u);
      ASSERT_EQ(rows[i][0], static_cast<double>(i + 1));
      EXPECT_EQ(rows[i][3], pen_of(static_cast<int>(i + 1)));
      pens[static_cast<int>(rows[i][3])].push_back(static_cast<int>(i));
    }
    for (const auto& [pen, members] : pens)
      for (int i : members) {
        const auto& row = rows[static_cast<std::size_t>(i)];
        double mates = 0.0;
        for (int j : members)
          if (j != i) mates += rows[static_cast<std::size_t>(j)][8];
        const double div = members.size() >= 2 ? std::pow(members.size() - 1.0, c.dilution) : 1.0;
        EXPECT_NEAR(row[5], ybar + row[6] + row[7] + mates / div, 1e-5) << "animal " << row[0] << ", pen " << pen;
      }

    // variances at both ages (t = -1 and t = 1): each about 1,000 values
    std::vector<double> soc[2], ani[2], res[2];
    for (const auto& row : rows) {
      const int k = row[4] < 200 ? 0 : 1;
      res[k].push_back(row[6]);
      ani[k].push_back(row[7]);
      soc[k].push_back(row[8]);
    }
    for (int k = 0; k < 2; ++k) {
      const double t = k == 0 ? -1.0 : 1.0;
      const double vs = simmod_rr_var(1.0, 0.2, 0.8, t), va = simmod_rr_var(3.0, 0.5, 2.0, t), ve = k == 0 ? 1.0 : 1.5;
      EXPECT_NEAR(simmod_var(soc[k]), vs, simmod_five_se(vs, soc[k].size())) << "age class " << k;
      EXPECT_NEAR(simmod_var(ani[k]), va, simmod_five_se(va, ani[k].size())) << "age class " << k;
      EXPECT_NEAR(simmod_var(res[k]), ve, simmod_five_se(ve, res[k].size())) << "age class " << k;
      EXPECT_NEAR(simmod_mean(soc[k]), 0.0, 5.0 * std::sqrt(vs / soc[k].size()));
    }
  }
}

// The mates' social values enter a record times the multiplier the
// analysis gives a group of n members: b^d for d below 1 and b for d of 1
// or more, b = 1/(n-1) (NTWO) or (nbar-1)/(n-1) (NBAR), nbar the mean
// group size; 1 without a factor.  40 unrelated pigs in pens of 4, 3, 2
// and 1 (four of each, nbar = 2.5), each record checked against its parts
// with the multiplier formed here.
TEST(SimulationModels, SocialDilutionByGroupSize) {
  struct Case {
    const char* factor;  // the items after the largest group size
    double d;
    bool nbar;
  };
  const Case cases[] = {{"", 0.0, false},        {"2 NTWO", 2.0, false},        {"0.5 NTWO", 0.5, false},
                        {"0.5 NBAR", 0.5, true}, {"1.5 NBAR", 1.5, true}, {"12345.678", 12345.678, false}};
  const int sizes[] = {4, 3, 2, 1};
  std::ostringstream ped, dat;
  int a = 0, pen = 0;
  for (int rep = 0; rep < 4; ++rep)
    for (int n : sizes) {
      ++pen;
      for (int m = 0; m < n; ++m) {
        ++a;
        ped << a << " 0 0\n";
        dat << a << ' ' << a << ' ' << pen << ' ' << 100 + 60 * (pen % 2) << ' ' << 40.0 + a % 7 << '\n';
      }
    }
  const double nbar = 40.0 / 16.0;
  auto multiplier = [&](const Case& c, int n) {
    if (c.d == 0.0) return 1.0;
    const double b = (c.nbar ? nbar - 1.0 : 1.0) / (n - 1);
    return c.d < 1.0 ? std::pow(b, c.d) : b;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SOCIAL soc pen 4 ") + c.factor);
    const std::string par = std::string(
                                "ANALYSIS RR\nDATA d.dat\n  animal\n  soc 40\n  pen 16\n  age 2\n  y\nEND\n"
                                "PEDIGREE p.ped\nMODEL\n  RRC age\n  EXT pen\n  RAN animal(1,LEG) NRM\n"
                                "  RAN soc(1,LEG) NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  3\nVARIANCE soc 1\n  2\n"
                                "VARIANCE residual 1 HOM\n  10\nSPECIAL\n  SOCIAL soc pen 4 ") +
                            c.factor + "\nEND\n";
    const auto rows = simulate_once("sim-dilution", par, dat.str(), ped.str());
    ASSERT_EQ(rows.size(), 40u);

    // each line: animal, soc, pen, age, y, then the residual, the animal's
    // value and its own social value
    std::map<int, std::vector<std::size_t>> pens;
    double ybar = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 8u);
      pens[static_cast<int>(rows[i][2])].push_back(i);
      ybar += 40.0 + static_cast<int>(rows[i][0]) % 7;
    }
    ybar /= 40.0;
    for (const auto& [p, members] : pens) {
      const int n = static_cast<int>(members.size());
      for (std::size_t i : members) {
        double mates = 0.0;
        for (std::size_t j : members)
          if (j != i) mates += rows[j][7];
        const double f = n >= 2 ? multiplier(c, n) : 0.0;
        EXPECT_NEAR(rows[i][4], ybar + rows[i][5] + rows[i][6] + f * mates, 1e-6) << "pen " << p << " of " << n;
      }
    }
  }
}

// 300 lines of full-sib matings over six generations (two founders, then
// two offspring of the pair before); the parents of generation t have
// F(t-1) from F(t) = (1 + 2 F(t-1) + F(t-2)) / 4, so the Mendelian
// deviation of generation t has variance sigma2 (1/2 - F(t-1)/2).  A
// covariable is in the model (coded, not simulated: its column is passed
// on).  The second run ("--quaas", whose build computes the coefficients
// with the inverse) finds the relationship inverse of the first and reads
// the coefficients back from "inbreed.bin"; without that file it computes
// them, as a run without the held inverse would have them.
TEST(SimulationModels, InbredLinesComputedAndReadBack) {
  const int lines = 300, gens = 6, per = 2 * (gens + 1);
  const double sigma2 = 2.0;
  std::vector<double> f(gens + 1, 0.0);
  for (int t = 2; t <= gens; ++t) f[t] = (1.0 + 2.0 * f[t - 1] + f[t - 2]) / 4.0;
  EXPECT_DOUBLE_EQ(f[6], 0.671875);

  std::ostringstream ped, dat;
  std::vector<int> gen(lines * per + 1), sire(lines * per + 1, 0), dam(lines * per + 1, 0);
  std::vector<double> x(lines * per + 1);
  std::mt19937 g(23);
  for (int l = 0; l < lines; ++l)
    for (int t = 0; t <= gens; ++t)
      for (int s = 0; s < 2; ++s) {
        const int a = l * per + 2 * t + s + 1;
        gen[a] = t;
        if (t > 0) {
          sire[a] = l * per + 2 * (t - 1) + 1;
          dam[a] = sire[a] + 1;
        }
        ped << a << ' ' << sire[a] << ' ' << dam[a] << '\n';
      }
  for (int a = 1; a <= lines * per; ++a) {
    x[a] = 1.0 + (g() % 100) / 10.0;
    dat << a << ' ' << x[a] << ' ' << 30.0 + (g() % 1000) / 100.0 << '\n';
  }
  const std::string par =
      "ANALYSIS UNI\nDATA d.dat\n  animal\n  x\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  COV x(1)\n  RAN animal NRM\n"
      "  TRAIT y\nEND\nVARIANCE animal 1\n  2.0\nVARIANCE residual 1\n  3.0\n";
  auto dir = fresh_dir("sim-inbred", {{"run.par", par}, {"d.dat", dat.str()}, {"p.ped", ped.str()},
                                      {"RandomSeeds", "1234567890 123456789\n"}});

  auto check = [&](const ProgramRun& r) {
    const auto rows = table(r.file("SimData001.dat"));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(lines * per));
    std::vector<double> a(lines * per + 1, 0.0);
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 5u);  // animal, x, y, residual, animal value
      const int id = static_cast<int>(row[0]);
      EXPECT_DOUBLE_EQ(row[1], x[static_cast<std::size_t>(id)]);
      a[static_cast<std::size_t>(id)] = row[4];
    }
    // standardised deviations per generation and pooled
    std::vector<double> all, last;
    for (int id = 1; id <= lines * per; ++id) {
      const int t = gen[static_cast<std::size_t>(id)];
      if (t == 0) continue;
      const double want = sigma2 * (0.5 - 0.5 * f[t - 1]);
      const double z = (a[static_cast<std::size_t>(id)] -
                        0.5 * (a[static_cast<std::size_t>(sire[id])] + a[static_cast<std::size_t>(dam[id])])) /
                       std::sqrt(want);
      all.push_back(z);
      if (t == gens) last.push_back(z);
    }
    EXPECT_NEAR(simmod_var(all), 1.0, simmod_five_se(1.0, all.size()));
    EXPECT_NEAR(simmod_var(last), 1.0, simmod_five_se(1.0, last.size()));
    EXPECT_NEAR(simmod_mean(all), 0.0, 5.0 / std::sqrt(static_cast<double>(all.size())));
  };

  ProgramRun r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  ASSERT_TRUE(r.has("inbreed.bin"));
  check(r);
  const std::string first = r.file("SimData001.dat");

  // the relationship inverse of the first run is taken up again and sets
  // no coefficients: they come from "inbreed.bin"
  r = run_program(dir, "--simul --batch --quaas run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(r.shows("NRM inverse found")) << r.screen;
  check(r);
  EXPECT_NE(r.file("SimData001.dat"), first);  // the seeds moved on

  // without it the run computes them, as a run without the held inverse
  std::filesystem::remove(dir / "inbreed.bin");
  std::filesystem::remove(dir / "SimData001.dat");
  r = run_program(dir, "--simul --batch --quaas run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(r.shows("NRM inverse found")) << r.screen;
  check(r);
}

}  // namespace zl::testing
