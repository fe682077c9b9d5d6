// The random-number generator: the published combined generator and
// algorithm FL value for value, uniform integers, the seeds of a run and
// of the next run, and multivariate normal draws through a pivoted factor.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "../io/killed_write.h"
#include "dense/xjroutines.h"
#include "simulation/randnos.h"
#include "state/filenames.h"
#include "state/simulation_record.h"

namespace zl::testing {

class RandomNumbers : public DataTest {};

TEST_F(RandomNumbers, PublishedStreamsFromOneSeedPair) {
  setall(1234567890, 123456789);
  const std::int32_t want[] = {695163044, 696626468, 1059541850, 620042603, 758075822};
  for (std::int32_t w : want) EXPECT_EQ(ignlgi(), w);

  setall(1234567890, 123456789);
  const double normal[] = {0.8703274, 0.8729238, 1.946794, 0.9825295, 0.3539646};
  for (double z : normal) EXPECT_NEAR(snorm(), z, 1e-6);

  // the first use of an unseeded generator takes the same default pair
  reset_state();
  EXPECT_EQ(ignlgi(), 695163044);
}

TEST_F(RandomNumbers, UniformIntegers) {
  // 695163044 - 1 = 695858 * 999 + 901
  setall(1234567890, 123456789);
  EXPECT_EQ(ignuin(1, 999), 902);

  // a range of one value draws nothing
  setall(1234567890, 123456789);
  EXPECT_EQ(ignuin(7, 7), 7);
  EXPECT_EQ(ignlgi(), 695163044);

  for (int k = 0; k < 2000; ++k) {
    const std::int32_t v = ignuin(1, 999);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 999);
  }
  RunResult r = run([] { ignuin(5, 4); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.stoptext, "LOW > HIGH in IGNUIN");
}

TEST_F(RandomNumbers, ClockSeedsDependOnTheMillisecondOnly) {
  // millisecond 1: one pair, the first two values of the default stream;
  // millisecond 0 counts as 1 (the range 1..0 would be empty)
  for (int ms : {1, 0}) {
    ignlgi();  // whatever the generator did before
    std::int32_t s1 = 0, s2 = 0;
    clock_seeds(ms, s1, s2);
    EXPECT_EQ(s1, 695163044) << ms;
    EXPECT_EQ(s2, 696626468) << ms;
  }
  // millisecond 2: ignuin(1, 2) takes the first value (odd less one: 2
  // pairs), the second pair is the fourth and fifth value
  std::int32_t s1 = 0, s2 = 0;
  clock_seeds(2, s1, s2);
  EXPECT_EQ(s1, 620042603);
  EXPECT_EQ(s2, 758075822);
}

TEST_F(RandomNumbers, NextRunSecondSeedIsOneSetallTakes) {
  // the values ignlgi may give beyond what setall takes, and the edges
  EXPECT_EQ(runnable_seed2(2147483398), 2147483398);
  EXPECT_EQ(runnable_seed2(2147483399), 1);
  EXPECT_EQ(runnable_seed2(2147483562), 164);
  EXPECT_EQ(runnable_seed2(1), 1);
  for (std::int32_t s2 : {2147483399, 2147483562}) {
    RunResult r = run([s2] { setall(1, runnable_seed2(s2)); });
    EXPECT_FALSE(r.stopped) << s2;
  }
  // without the reduction setall stops
  RunResult r = run([] { setall(1, 2147483399); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.stoptext, " A, M, S out of order in MLTMOD - ABORT!");
}

TEST_F(RandomNumbers, SeedsOfARunFromTheFile) {
  // the pair of the file is reported; the next pair is determined by it
  write_file("RandomSeeds", "1234567890 123456789\n");
  RunResult r = run([] { setup_randnos(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("\"Seed\" values used for random no. generator = 1234567890 123456789"));
  EXPECT_EQ(slurp("RandomSeeds"), " 2027893223 512001292\n");
  const std::int32_t first = ignlgi();

  // the same file again: the same draws
  reset_state();
  write_file("RandomSeeds", "1234567890,\n123456789\n");
  run([] { setup_randnos(); });
  EXPECT_EQ(ignlgi(), first);

  // the largest pair setall takes is a pair of the file
  reset_state();
  write_file("RandomSeeds", "2147483562 2147483398\n");
  r = run([] { setup_randnos(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("\"Seed\" values used for random no. generator = 2147483562 2147483398"));
}

TEST_F(RandomNumbers, UnreadableOrMissingFileSeedsFromTheClock) {
  // an empty file, or one cut before its second seed, is what a run
  // stopped while writing it would leave: the screen says which
  struct Case {
    const char* text;  // nullptr: no file
    const char* why;   // the line between the two, if any
  };
  for (const Case& c : std::initializer_list<Case>{{"17\n", " ... the file ends before its two seeds"},
                                                    {" 2027", " ... the file ends before its two seeds"},
                                                    {"", " ... the file is empty"},
                                                    {"12 abc\n", nullptr},
                                                    {"1e30 5\n", nullptr},
                                                    {nullptr, nullptr}}) {
    reset_state();
    std::remove("RandomSeeds");
    if (c.text) write_file("RandomSeeds", c.text);
    RunResult r = run([] { setup_randnos(); });
    const char* label = c.text ? c.text : "missing";
    ASSERT_FALSE(r.stopped) << label;
    EXPECT_EQ(r.shows("Error reading random seeds from \"RandomSeeds\""), c.text != nullptr) << label;
    EXPECT_EQ(r.shows(" ... switching to initialisation from clock "), c.text != nullptr) << label;
    if (c.why) {
      EXPECT_TRUE(r.shows(c.why)) << label << r.screen;
    }
    if (!c.why) {
      EXPECT_FALSE(r.shows(" ... the file")) << label << r.screen;
    }
    EXPECT_NE(slurp("RandomSeeds"), "");
  }
}

TEST_F(RandomNumbers, SeedsOutsideTheGeneratorRangeSeedFromTheClock) {
  // setall takes 1 to 2147483562 and 1 to 2147483398: any other pair of the
  // file is treated as an unreadable file, with the pair named, and never
  // reaches the generator's own abort
  const std::string range = ": seeds lie in 1 to 2147483562 and 1 to 2147483398";
  for (const std::string pair : {"0 0", "-1 -1", "5 0", "2147483563 5", "5 2147483399", "99999999999 5"}) {
    const char* text = pair.c_str();
    reset_state();
    write_file("RandomSeeds", pair + "\n");
    RunResult r = run([] { setup_randnos(); });
    ASSERT_FALSE(r.stopped) << text << r.screen;
    EXPECT_TRUE(r.shows("Error reading random seeds from \"RandomSeeds\"\n ... \"RandomSeeds\" holds " + pair + range +
                        "\n ... switching to initialisation from clock "))
        << text << r.screen;
    EXPECT_FALSE(r.shows("MLTMOD")) << text;
    // the pair left for the next run is one the generator takes
    std::int64_t n1 = 0, n2 = 0;
    ASSERT_EQ(std::sscanf(slurp("RandomSeeds").c_str(), "%ld %ld", &n1, &n2), 2) << text;
    EXPECT_TRUE(n1 >= 1 && n1 <= 2147483562 && n2 >= 1 && n2 <= 2147483398) << text;
  }
}

TEST_F(RandomNumbers, RunKilledWhileWritingTheSeedsLeavesThePreviousPair) {
  // the new pair is 23 bytes: a run ended after 5 of them keeps the old file
  write_file("RandomSeeds", "1234567890 123456789\n");
  simulation.seeds_set = false;
  EXPECT_EQ(killed_while_writing([] { setup_randnos(); }, 5), SIGXFSZ);
  EXPECT_EQ(slurp("RandomSeeds"), "1234567890 123456789\n");
  std::remove("RandomSeeds.part");
  // and a whole run replaces it
  RunResult r = run([] { setup_randnos(); });
  ASSERT_FALSE(r.stopped);
  EXPECT_EQ(slurp("RandomSeeds"), " 2027893223 512001292\n");
  EXPECT_FALSE(std::filesystem::exists("RandomSeeds.part"));
}

// ---- multivariate normal deviates ----------------------------------------------------

// chol' chol over the first mfit rows, half-stored.
std::vector<double> product(const MvnFactor& f) {
  std::vector<double> out;
  for (int i = 1; i <= f.kfit; ++i)
    for (int j = i; j <= f.kfit; ++j) {
      double s = 0.0;
      for (int r = 1; r <= f.mfit; ++r)
        s += f.chol[(r - 1) + static_cast<std::size_t>(i - 1) * f.lfit] * f.chol[(r - 1) + static_cast<std::size_t>(j - 1) * f.lfit];
      out.push_back(s);
    }
  return out;
}

TEST_F(RandomNumbers, PivotedFactorReproducesTheMatrix) {
  // full rank, with a zero covariance that needs no update
  const std::vector<double> sig = {4, 2, 0, 9, 3, 5};  // [[4,2,0],[2,9,3],[0,3,5]]
  MvnFactor f;
  xjvninitial(sig.data(), 1e-11, 3, 3, 4, f);
  const std::vector<double> back = product(f);
  for (std::size_t k = 0; k < sig.size(); ++k) EXPECT_NEAR(back[k], sig[k], 1e-12) << k;
  // the largest diagonal is the first pivot: row 1 is sig's row 2 / 3
  EXPECT_NEAR(f.chol[0 + 1 * 4], 3.0, 1e-15);
  EXPECT_NEAR(f.chol[0 + 0 * 4], 2.0 / 3.0, 1e-15);
  for (std::size_t k = 0; k < f.chol.size(); ++k) EXPECT_EQ(f.llchol[k] != 0, f.chol[k] != 0.0);
}

TEST_F(RandomNumbers, ReducedRankFactor) {
  // rank 1 of order 3: one pivot, rows beyond it zero, one deviate per draw
  const std::vector<double> sig = {1, 2, 3, 4, 6, 9};  // v v' with v = (1, 2, 3)
  MvnFactor f;
  xjvninitial(sig.data(), 1e-11, 3, 1, 3, f);
  const std::vector<double> back = product(f);
  for (std::size_t k = 0; k < sig.size(); ++k) EXPECT_NEAR(back[k], sig[k], 1e-12);
  for (int j = 0; j < 3; ++j)
    for (int r = 1; r < 3; ++r) EXPECT_EQ(f.chol[r + static_cast<std::size_t>(j) * 3], 0.0);

  setall(1234567890, 123456789);
  const double z = snorm();
  const std::int32_t after = ignlgi();
  setall(1234567890, 123456789);
  double v[3];
  xjvnormal(f, v);
  EXPECT_EQ(ignlgi(), after);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], z * (i + 1), 1e-12);
}

TEST_F(RandomNumbers, EqualDiagonalsKeepTheirOrder) {
  const std::vector<double> sig = {2, 0, 0, 2, 0, 2};
  MvnFactor f;
  xjvninitial(sig.data(), 1e-11, 3, 3, 3, f);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(f.chol[i + static_cast<std::size_t>(j) * 3], i == j ? std::sqrt(2.0) : 0.0);
}

TEST_F(RandomNumbers, SmallPivotStops) {
  const std::vector<double> sig = {1, 0, 0};  // diag(1, 0)
  MvnFactor f;
  RunResult r = run([&] { xjvninitial(sig.data(), 1e-11, 2, 2, 2, f); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("***** Routine \"XJVNINITIAL\": negative/small pivot encountered"));
  EXPECT_TRUE(r.shows("      Pivot no.         = 2 0"));
  // one pivot step of the same matrix is fine
  r = run([&] { xjvninitial(sig.data(), 1e-11, 2, 1, 2, f); });
  EXPECT_FALSE(r.stopped);
}

}  // namespace zl::testing
