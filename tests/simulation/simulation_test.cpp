// The data simulation run, through the real program: the values of a
// small pedigree from a fixed seed pair (worked out with the published
// generator and algorithm FL), the replicates, the summary, and the
// distribution of residuals, group values, founder values and Mendelian
// deviations over 100,000 animals against the variances given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "sim_run.h"
#include "simulation/simulation.h"
#include "state/socialeffects.h"

namespace zl::testing {

namespace {

const char* kSmallPar =
    "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n"
    "  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  1.0\nVARIANCE residual 1\n  4.0\n";

std::filesystem::path small_case(const std::string& name, const std::string& data = "1 1 10\n2 2 12\n3 1 14\n") {
  return fresh_dir(name, {{"run.par", kSmallPar},
                          {"d.dat", data},
                          {"p.ped", "1 0 0\n2 0 0\n3 1 2\n"},
                          {"RandomSeeds", "1234567890 123456789\n"}});
}

double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double variance(const std::vector<double>& v) {
  const double m = mean(v);
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return s / static_cast<double>(v.size() - 1);
}

}  // namespace

TEST(SimulationRun, SmallPedigreeFromFixedSeeds) {
  const auto dir = small_case("sim-small");
  ProgramRun r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(r.shows("\"Seed\" values used for random no. generator = 1234567890 123456789"));
  EXPECT_EQ(r.file("RandomSeeds"), " 2027893223 512001292\n");

  // trait value = mean 12 + residual + animal; the draws in order: the
  // next run's seeds, the three animals, the three residuals
  const auto rows = table(r.file("SimData001.dat"));
  const double want[3][5] = {{1, 1, 11.634759, 0.189301, -0.554542},
                             {2, 2, 8.322147, -3.093240, -0.584613},
                             {3, 1, 8.328190, -2.744487, -0.927323}};
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rows[static_cast<std::size_t>(i)].size(), 5u);
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)], want[i][j], 1e-5);
  }
  // the animal's empirical variance: (0.554542^2 + 0.584613^2 + ...)/2 of
  // the draws, not of the values (animal 3 draws its Mendelian deviate)
  EXPECT_TRUE(r.shows("   1   1     1.00000        0.452626"));

  // the same seeds give the same file, byte for byte
  const std::string first = r.file("SimData001.dat");
  testing_files::write_file((dir / "RandomSeeds").string(), "1234567890 123456789\n");
  ProgramRun again = run_program(dir, "--simul --batch run");
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.file("SimData001.dat"), first);
}

// A run continued with -c draws from the matrices of "BestPoint", not
// from the VARIANCE blocks, and says so.  The point's residual variance 10
// and animal variance 2.25 scale the deviates of the small case (drawn
// from 4 and 1) by sqrt(10 / 4) and 1.5; the file is the one a run
// without -c gives from VARIANCE blocks holding those values.  A point
// that cannot be read, of another model or that is no covariance matrix
// stops the run before it writes any file, naming the file.
TEST(SimulationRun, ContinuationDrawsFromTheBestPoint) {
  const std::string point = " -10.0 2 6\n 10.0\n 2.25\n";
  auto dir = small_case("sim-best");
  testing_files::write_file((dir / "BestPoint").string(), point);
  ProgramRun r = run_program(dir, "-c --simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(r.shows(" Simulation of data: drawn from the covariance matrices of \"BestPoint\" (-c), not from the "
                      "VARIANCE blocks\n"))
      << r.screen;
  EXPECT_TRUE(r.shows(" Values given: the covariance matrices of \"BestPoint\" (-c)\n")) << r.screen;
  EXPECT_TRUE(r.shows("   1   1     2.25000 ")) << r.screen;
  EXPECT_TRUE(r.shows("   1   1     10.0000 ")) << r.screen;
  const double res[3] = {0.189301, -3.093240, -2.744487}, ani[3] = {-0.554542, -0.584613, -0.927323};
  const auto rows = table(r.file("SimData001.dat"));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const double e = std::sqrt(2.5) * res[i], a = 1.5 * ani[i];
    EXPECT_NEAR(rows[i][3], e, 1e-5);
    EXPECT_NEAR(rows[i][4], a, 1e-5);
    EXPECT_NEAR(rows[i][2], 12.0 + e + a, 1e-5);
  }
  const std::string par = std::string(kSmallPar);
  std::string given = par;
  given.replace(given.find("  1.0\n"), 6, "  2.25\n");
  given.replace(given.find("  4.0\n"), 6, "  10.0\n");
  auto plain = fresh_dir("sim-best-given", {{"run.par", given},
                                            {"d.dat", "1 1 10\n2 2 12\n3 1 14\n"},
                                            {"p.ped", "1 0 0\n2 0 0\n3 1 2\n"},
                                            {"RandomSeeds", "1234567890 123456789\n"}});
  ProgramRun g = run_program(plain, "--simul --batch run");
  ASSERT_EQ(g.status, 0) << g.screen;
  EXPECT_EQ(g.file("SimData001.dat"), r.file("SimData001.dat"));

  struct Refused {
    const char* name;
    const char* point;  // nullptr: no file
    const char* says;
  };
  const Refused refused[] = {
      {"no best point", nullptr, " Simulation of data: -c draws from the covariance matrices of \"BestPoint\", which "
                                 "cannot be read - nothing is simulated\n"},
      {"the point of another model", " -10.0 3 6\n 10.0\n 2.25\n", " Reading \"BestPoint\" - Mismatch in no. of parameters!\n"},
      {"no covariance matrix", " -10.0 2 6\n 10.0\n -1.0\n", "       Covariance matrix = \"animal\" (\"BestPoint\", -c)\n"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto d = small_case("sim-best-refused");
    if (c.point) testing_files::write_file((d / "BestPoint").string(), c.point);
    ProgramRun x = run_program(d, "-c --simul --batch run");
    EXPECT_EQ(x.status, 1) << x.screen;
    EXPECT_TRUE(x.shows(c.says)) << x.screen;
    EXPECT_FALSE(x.has("SimData001.dat"));
    EXPECT_FALSE(x.has("recoded5.bin"));
    EXPECT_EQ(x.file("RandomSeeds"), "1234567890 123456789\n");
  }
}

TEST(SimulationRun, ReplicateCountsAndNames) {
  EXPECT_EQ(simdata_name(1), "SimData001.dat");
  EXPECT_EQ(simdata_name(10), "SimData010.dat");
  EXPECT_EQ(simdata_name(100), "SimData100.dat");
  EXPECT_EQ(simdata_name(1000), "SimData1000.dat");

  // no replicate at all is refused before anything is written
  auto dir = small_case("sim-zero");
  ProgramRun r = run_program(dir, "--simul0 --batch run");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("\"--simul\" : value \"0\" out of range")) << r.screen;
  EXPECT_FALSE(r.has("SimData001.dat"));
  EXPECT_EQ(r.file("RandomSeeds"), "1234567890 123456789\n");

  // twelve replicates, each from the stream the one before left
  dir = small_case("sim-twelve");
  r = run_program(dir, "--simul12 --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  for (int k = 1; k <= 12; ++k) EXPECT_TRUE(r.has(simdata_name(k))) << k;
  EXPECT_FALSE(r.has(simdata_name(13)));
  EXPECT_NE(r.file(simdata_name(1)), r.file(simdata_name(2)));
}

// The lines of a data file without the lines at the positions given.
std::string without_lines(const std::string& text, const std::vector<std::size_t>& drop) {
  std::istringstream in(text);
  std::string out, line;
  for (std::size_t i = 0; std::getline(in, line); ++i)
    if (std::find(drop.begin(), drop.end(), i) == drop.end()) out += line + "\n";
  return out;
}

// The run's summary of the draws: the screen from its first block on, to
// the line of the time used.
std::string draws_summary(const std::string& screen) {
  const std::size_t from = screen.find(" Random effect no.");
  const std::size_t to = screen.find(" Time used");
  return from == std::string::npos || to == std::string::npos ? "" : screen.substr(from, to - from);
}

// A record the analysis leaves out keeps its line, so that the lines of a
// data set stand in the order of the data file's records: its columns as
// read, its trait at the missing-value code, the residual and the effects
// 0.  Those records take no random number: the other lines, and the
// summary of the draws, are those of the data file without them, byte for
// byte.  One trait (a missing record inside the file and one at its end,
// after the last subject), two traits one a line, a random regression with
// an RRC range (a record outside it among its animal's records, and one at
// the end), and a social model, whose records wait for the mates' values.
TEST(SimulationRun, RecordsTheAnalysisLeavesOutKeepTheirLines) {
  struct Case {
    const char* name;
    std::string par, ped, data;
    std::vector<std::size_t> left_out;  // lines (from 0) of the records left out
    std::size_t trait_col;              // the trait's position (from 0) on a line
    double missing;                     // its missing-value code
    std::size_t values;                 // residual and effects after the columns
  };
  const std::string muv =
      "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\ngrp 3\ny1\nTR2 trno\nanimal\ngrp 3\ny2\nEND\n"
      "MODEL\nSUB animal 1 2\nRAN grp IDE 1 2\nTR y1 1 -99\nTR y2 2 -99\nEND\nVARIANCE grp 2\n  3 1 5\n"
      "VARIANCE residual 2\n  4 1 4\n";
  const std::string rr =
      "ANALYSIS RR\nDATA d.dat\n  animal\n  age 3\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  RRC age(1-2)\n"
      "  RAN animal(2,LEG) NRM\n  TRAIT y\nEND\nVARIANCE animal 2\n  3 0.5 2\nVARIANCE residual 1 HOM\n  1.0\n";
  const std::string social =
      "ANALYSIS RR\nDATA d.dat\n  animal\n  soc 6\n  pen 2\n  age 2\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
      "  RRC age\n  EXT pen\n  RAN animal(1,LEG) NRM\n  RAN soc(1,LEG) NRM\n  TRAIT y -9\nEND\n"
      "VARIANCE animal 1\n  3\nVARIANCE soc 1\n  2\nVARIANCE residual 1 HOM\n  10\nSPECIAL\n  SOCIAL soc pen 4\nEND\n";
  const std::vector<Case> cases = {
      {"one trait", kSmallPar, "1 0 0\n2 0 0\n3 1 2\n4 1 2\n",
       "1 1 10\n2 2 -123456789\n3 1 14\n4 2 -123456789\n", {1, 3}, 2, -123456789.0, 2},
      {"two traits, one a line", muv, "",
       "1 1 1 10\n2 1 1 20\n1 2 2 11\n2 2 2 -99\n1 3 3 -99\n2 3 3 19\n1 4 1 13\n2 4 1 22\n", {3, 4}, 3, -99.0, 2},
      {"random regression with an RRC range", rr, "1 0 0\n2 0 0\n3 0 0\n",
       "1 1 10.1\n1 3 12.0\n1 2 11.3\n2 1 9.7\n2 2 12.2\n3 1 10.9\n3 2 11.8\n3 3 13.0\n", {1, 7}, 2,
       -123456789.0, 2},
      {"social effects", social, "1 0 0\n2 0 0\n3 0 0\n4 0 0\n5 0 0\n6 0 0\n",
       "1 1 1 100 40\n2 2 1 100 -9\n3 3 1 160 42\n4 4 2 100 41\n5 5 2 160 43\n6 6 2 160 -9\n", {1, 5}, 4, -9.0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seeds = "1234567890 123456789\n";
    ProgramRun all = run_program(fresh_dir("sim-left-out", {{"run.par", c.par}, {"d.dat", c.data}, {"p.ped", c.ped},
                                                            {"RandomSeeds", seeds}}),
                                 "--simul --batch run");
    ProgramRun kept = run_program(fresh_dir("sim-left-out-not", {{"run.par", c.par},
                                                                 {"d.dat", without_lines(c.data, c.left_out)},
                                                                 {"p.ped", c.ped},
                                                                 {"RandomSeeds", seeds}}),
                                  "--simul --batch run");
    ASSERT_EQ(all.status, 0) << all.screen;
    ASSERT_EQ(kept.status, 0) << kept.screen;
    const std::string written = all.file("SimData001.dat");
    EXPECT_EQ(without_lines(written, c.left_out), kept.file("SimData001.dat"));
    EXPECT_EQ(draws_summary(all.screen), draws_summary(kept.screen));
    EXPECT_NE(draws_summary(all.screen), "");

    // the lines of the records left out: the data line, the trait missing
    const auto rows = table(written), data = table(c.data);
    ASSERT_EQ(rows.size(), data.size());
    for (std::size_t i : c.left_out) {
      std::vector<double> want = data[i];
      want[c.trait_col] = c.missing;
      want.resize(want.size() + c.values, 0.0);
      EXPECT_EQ(rows[i], want) << "line " << i + 1;
    }
  }
}

TEST(SimulationRun, TwoTraitsResidualsAndDiagonalMatrix) {
  // two traits, residual [[4, 2], [2, 3]], a group effect with a diagonal
  // matrix of variances 3 and 5; subjects with both records share one
  // pattern, so the residual check is printed
  std::ostringstream d;
  std::mt19937 g(3);
  for (int a = 1; a <= 4000; ++a) {
    d << 1 << ' ' << a << ' ' << 1 + a % 50 << ' ' << 10.0 + (g() % 1000) / 1000.0 << '\n';
    d << 2 << ' ' << a << ' ' << 1 + a % 50 << ' ' << 20.0 + (g() % 1000) / 1000.0 << '\n';
  }
  const std::string par =
      "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\ngrp 50\ny1\nTR2 trno\nanimal\ngrp 50\ny2\nEND\n"
      "MODEL\nSUB animal 1 2\nRAN grp IDE 1 2\nTR y1 1\nTR y2 2\nEND\n"
      "VARIANCE grp 2 DIA\n  3 5\nVARIANCE residual 2\n  4 2 3\n";
  auto dir = fresh_dir("sim-muv", {{"run.par", par}, {"d.dat", d.str()}, {"RandomSeeds", "1234567890 123456789\n"}});
  ProgramRun r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  // the diagonal matrix on its diagonal, zero off it
  EXPECT_TRUE(r.shows("   1   1     3.00000 ")) << r.screen;
  EXPECT_TRUE(r.shows("   1   2     0.00000 ")) << r.screen;
  EXPECT_TRUE(r.shows("   2   2     5.00000 ")) << r.screen;
  ASSERT_TRUE(r.shows(" Residuals"));

  // the residuals of a subject are drawn jointly: their covariance over
  // 4,000 subjects (standard error about 0.06), from the pairs of records
  // of "SimData001.dat" (trait 1, trait 2)
  auto expect_residuals = [](const std::string& sim, double v1, double c12, double v2) {
    const auto rows = table(sim);
    ASSERT_EQ(rows.size(), 8000u);
    double s12 = 0.0, s11 = 0.0, s22 = 0.0;
    for (std::size_t k = 0; k + 1 < rows.size(); k += 2) {
      ASSERT_EQ(rows[k][0], 1);
      ASSERT_EQ(rows[k + 1][0], 2);
      const double e1 = rows[k][4], e2 = rows[k + 1][4];
      s11 += e1 * e1;
      s12 += e1 * e2;
      s22 += e2 * e2;
    }
    EXPECT_NEAR(s11 / 4000, v1, 0.4);
    EXPECT_NEAR(s12 / 4000, c12, 0.25);
    EXPECT_NEAR(s22 / 4000, v2, 0.3);
  };
  expect_residuals(r.file("SimData001.dat"), 4.0, 2.0, 3.0);

  // a diagonal residual matrix holds its variances only: 4 and 3, and
  // uncorrelated residuals
  std::string dia = par;
  dia.replace(dia.find("VARIANCE residual 2\n  4 2 3\n"), std::string::npos, "VARIANCE residual 2 DIA\n  4 3\n");
  dir = fresh_dir("sim-muv-dia", {{"run.par", dia}, {"d.dat", d.str()}, {"RandomSeeds", "1234567890 123456789\n"}});
  r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  expect_residuals(r.file("SimData001.dat"), 4.0, 0.0, 3.0);

  // one subject without its second record: two patterns, no residual check
  std::string fewer = d.str();
  fewer.erase(fewer.rfind("2 4000"));
  dir = fresh_dir("sim-muv2", {{"run.par", par}, {"d.dat", fewer}, {"RandomSeeds", "1234567890 123456789\n"}});
  r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_FALSE(r.shows(" Residuals"));
  EXPECT_EQ(table(r.file("SimData001.dat")).size(), 7999u);
}

// A PEQ effect is the permanent environment of the animal taken into the
// residual covariances of its records, and is drawn with them: a record's
// residual has the variance p + e and two records of one trait of an
// animal the covariance p (the model of RAN pe IDE), a trait with single
// records no PEQ variance, and under ALIGNED the first records of two
// traits r12 + p12 and the others p12.  2,000 animals, two replicates,
// each covariance within five standard errors of its sample mean product.
TEST(SimulationRun, PeqEffectDrawnWithTheResiduals) {
  struct Case {
    const char* name;
    std::string par;
    bool trait_first;         // data lines begin with the trait number
    std::vector<int> traits;  // the trait of each record of an animal
    std::vector<std::vector<double>> cov;  // of an animal's residuals, in record order
  };
  const std::vector<Case> cases = {
      {"one trait, three records",
       "ANALYSIS UNI\nDATA d.dat\n  animal\n  pe 2000\n  y\nEND\nMODEL\n  RAN pe PEQ\n  TRAIT y\nEND\n"
       "VARIANCE pe 1\n  3\nVARIANCE residual 1\n  6\n",
       false,
       {1, 1, 1},
       {{9, 3, 3}, {3, 9, 3}, {3, 3, 9}}},
      {"two traits, the second with single records",
       "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\nanimal\npe 2000\ny1\nTR2 trno\nanimal\npe 2000\ny2\nEND\n"
       "MODEL\nSUB animal 1 2\nRAN pe PEQ 1 2\nTR y1 1\nTR y2 2\nEND\n"
       "VARIANCE pe 2\n  3 1 2\nVARIANCE residual 2\n  6 2 4\nSPECIAL\nRPTCOV ALIGNED\nEND\n",
       true,
       {1, 1, 2},
       {{9, 3, 3}, {3, 9, 1}, {3, 1, 4}}},
  };
  const int n = 2000, reps = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream d;
    double ysum[3] = {0, 0, 0};
    int ycount[3] = {0, 0, 0};
    for (int a = 1; a <= n; ++a)
      for (int t : c.traits) {
        const double y = 10.0 * t + (a % 9) / 10.0;
        ysum[t] += y;
        ++ycount[t];
        if (c.trait_first) d << t << ' ';
        d << a << ' ' << a << ' ' << y << '\n';
      }
    auto dir = fresh_dir("sim-peq", {{"run.par", c.par}, {"d.dat", d.str()}, {"RandomSeeds", "1234567890 123456789\n"}});
    ProgramRun r = run_program(dir, "--simul" + std::to_string(reps) + " --batch run");
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_TRUE(r.shows("PEQ: drawn with the residuals")) << r.screen;

    // each line: (trait), animal, pe, y, residual, 0 for the PEQ effect;
    // the trait value is the mean plus the residual
    const std::size_t m = c.traits.size();
    std::vector<std::vector<double>> sum(m, std::vector<double>(m, 0.0));
    for (int rep = 1; rep <= reps; ++rep) {
      const auto rows = table(r.file(simdata_name(rep)));
      ASSERT_EQ(rows.size(), n * m);
      for (std::size_t k = 0; k < rows.size(); k += m)
        for (std::size_t i = 0; i < m; ++i) {
          const auto& row = rows[k + i];
          const std::size_t o = c.trait_first ? 1 : 0;
          ASSERT_EQ(row.size(), o + 5);
          const int t = c.traits[i];
          EXPECT_EQ(row[o + 4], 0.0);
          EXPECT_NEAR(row[o + 2], ysum[t] / ycount[t] + row[o + 3], 1e-6);
          for (std::size_t j = 0; j <= i; ++j) sum[i][j] += row[o + 3] * rows[k + j][o + 3];
        }
    }
    const double cnt = static_cast<double>(n) * reps;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        const double want = c.cov[i][j];
        const double se = std::sqrt((c.cov[i][i] * c.cov[j][j] + want * want) / cnt);
        EXPECT_NEAR(sum[i][j] / cnt, want, 5.0 * se) << "records " << i + 1 << " and " << j + 1;
      }
  }
}

TEST(SimulationRun, DistributionOverAHundredThousandAnimals) {
  // 20,000 founders, 80,000 offspring of founder pairs, one record each;
  // animal sigma2 20, 5,000 groups sigma2 10, residual sigma2 40
  std::ostringstream ped, dat;
  std::mt19937 g(11);
  const int nf = 20000, no = 80000;
  std::vector<int> sire(nf + no + 1, 0), dam(nf + no + 1, 0);
  for (int a = 1; a <= nf; ++a) ped << a << " 0 0\n";
  for (int a = nf + 1; a <= nf + no; ++a) {
    sire[a] = 1 + static_cast<int>(g() % (nf / 2));
    dam[a] = nf / 2 + 1 + static_cast<int>(g() % (nf / 2));
    ped << a << ' ' << sire[a] << ' ' << dam[a] << '\n';
  }
  double ysum = 0.0;
  for (int a = 1; a <= nf + no; ++a) {
    const double y = 10.0 + (g() % 1000) / 1000.0;
    ysum += y;
    dat << a << ' ' << 1 + (a * 7919) % 5000 << ' ' << y << '\n';
  }
  const std::string par =
      "ANALYSIS UNI\nDATA d.dat\n  animal\n  grp 5000\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  RAN animal NRM\n"
      "  RAN grp IDE\n  TRAIT y\nEND\nVARIANCE animal 1\n  20\nVARIANCE grp 1\n  10\nVARIANCE residual 1\n  40\n";
  auto dir = fresh_dir("sim-big", {{"run.par", par}, {"d.dat", dat.str()}, {"p.ped", ped.str()},
                                   {"RandomSeeds", "1234567890 123456789\n"}});
  ProgramRun r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  const auto rows = table(r.file("SimData001.dat"));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(nf + no));

  // each line: animal, group, trait value, residual, animal value, group value
  const double ybar = ysum / (nf + no);
  std::vector<double> resid, founders, mendel;
  std::map<int, double> groups;
  std::vector<double> a(nf + no + 1, 0.0);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 6u);
    EXPECT_NEAR(row[2], ybar + row[3] + row[4] + row[5], 1e-4);
    resid.push_back(row[3]);
    a[static_cast<std::size_t>(row[0])] = row[4];
    groups[static_cast<int>(row[1])] = row[5];
  }
  for (int k = 1; k <= nf; ++k) founders.push_back(a[static_cast<std::size_t>(k)]);
  for (int k = nf + 1; k <= nf + no; ++k)
    mendel.push_back(a[static_cast<std::size_t>(k)] - 0.5 * (a[static_cast<std::size_t>(sire[k])] + a[static_cast<std::size_t>(dam[k])]));
  std::vector<double> gv;
  for (const auto& [code, v] : groups) gv.push_back(v);
  ASSERT_EQ(gv.size(), 5000u);

  // four standard errors of each variance
  EXPECT_NEAR(variance(resid), 40.0, 0.72);
  EXPECT_NEAR(variance(gv), 10.0, 0.8);
  EXPECT_NEAR(variance(founders), 20.0, 0.8);
  EXPECT_NEAR(variance(mendel), 10.0, 0.2);
  EXPECT_NEAR(mean(mendel), 0.0, 0.05);
}

TEST(SimulationRun, RandomRegressionValuesFollowTheBasis) {
  // permanent environment on two Legendre coefficients of age: a record's
  // value is c0 phi0 + c1 phi1(age), so the values of one animal lie on a
  // line in age; the trait is mean + residual + value
  std::ostringstream d;
  std::mt19937 g(5);
  double ysum = 0.0;
  int n = 0;
  for (int a = 1; a <= 300; ++a)
    for (int k = 0; k < 4; ++k) {
      const int age = 100 * (1 + (a + 2 * k) % 8);
      const double y = 20.0 + (g() % 1000) / 100.0;
      ysum += y;
      ++n;
      d << a << ' ' << 1 + a % 2 << ' ' << age << ' ' << y << '\n';
    }
  const std::string par =
      "ANALYSIS RR\nDATA d.dat\n  animal 300\n  grp 2\n  age 8\n  y\nEND\nMODEL\n  RRC age\n  FIX grp\n"
      "  RAN animal(2,LEG) IDE\n  TRAIT y\nEND\nVARIANCE animal 2\n  3 0.3 2\n"
      "VARIANCE residual 1 HET 2\n  100 400 2.0\n  500 800 4.0\n";
  auto dir = fresh_dir("sim-rr", {{"run.par", par}, {"d.dat", d.str()}, {"RandomSeeds", "1234567890 123456789\n"}});
  ProgramRun r = run_program(dir, "--simul --batch run");
  ASSERT_EQ(r.status, 0) << r.screen;
  const auto rows = table(r.file("SimData001.dat"));
  ASSERT_EQ(rows.size(), 1200u);
  const double ybar = ysum / n;
  for (std::size_t k = 0; k < rows.size(); k += 4) {
    for (std::size_t j = k; j < k + 4; ++j) {
      ASSERT_EQ(rows[j].size(), 6u);
      EXPECT_NEAR(rows[j][3], ybar + rows[j][4] + rows[j][5], 1e-6);
    }
    // slopes between the first record and each later one agree
    const double s1 = (rows[k + 1][5] - rows[k][5]) / (rows[k + 1][2] - rows[k][2]);
    for (std::size_t j = k + 2; j < k + 4; ++j)
      EXPECT_NEAR((rows[j][5] - rows[k][5]) / (rows[j][2] - rows[k][2]), s1, 1e-9) << "animal " << rows[k][0];
  }
  // residual variances of the two classes (600 records each, se about 0.12 and 0.23)
  std::vector<double> lo, hi;
  for (const auto& row : rows) (row[2] <= 400 ? lo : hi).push_back(row[4]);
  EXPECT_NEAR(variance(lo), 2.0, 0.5);
  EXPECT_NEAR(variance(hi), 4.0, 1.0);
  EXPECT_FALSE(r.shows(" Residuals"));
}

TEST(SimulationRun, SocialGroupZeroHasNoMates) {
  reset_state();
  auto& se = socialeffects;
  se.nmates.alloc("nmates", 1, 3, 1, 1, 0);
  se.nmates(1, 1) = 1;
  se.nmates(2, 1) = 4;
  EXPECT_EQ(group_mates(0, 1), 0);  // not in the table: fewer than two
  EXPECT_EQ(group_mates(1, 1), 1);
  EXPECT_EQ(group_mates(2, 1), 4);
  EXPECT_EQ(group_mates(4, 1), 0);
  EXPECT_EQ(group_mates(2, 2), 0);
}

TEST(SimulationRun, UnsupportedEffectIsRefusedBeforeAnythingIsWritten) {
  const std::string par =
      "ANALYSIS UNI\nDATA d.dat\n  animal 2\n  y\nEND\nMODEL\n  RAN animal GIN\n  TRAIT y\nEND\n"
      "VARIANCE animal 1\n  1.0\nVARIANCE residual 1\n  4.0\n";
  auto dir = fresh_dir("sim-gin", {{"run.par", par},
                                   {"d.dat", "1 10\n2 12\n"},
                                   {"animal.gin", "0.0\n1 1 1.0\n2 2 1.0\n"},
                                   {"animal.codes", "1 1\n2 2\n"},
                                   {"RandomSeeds", "1234567890 123456789\n"}});
  ProgramRun r = run_program(dir, "--simul --batch run");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("Cannot simulate data for this random effect :")) << r.screen;
  EXPECT_TRUE(r.shows("animal               1  with covariance structure  GIN"));
  EXPECT_EQ(r.file("RandomSeeds"), "1234567890 123456789\n");
}

}  // namespace zl::testing
