// The part estimates of pooling (list of part-results files or one single
// file) and the starting matrices averaged from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "pool_fixture.h"
#include "state/combinations.h"
#include "state/itsum.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;

struct Block {
  int k;
  std::string name;
  int order;
  std::vector<double> rows;  // n x n, row by row
};

// A part-results file as a part analysis writes it: trait names 30 to a
// line, the trait numbers, the headed blocks, a blank line and counts.
std::string results(const std::vector<int>& traits, const std::vector<Block>& blocks) {
  const int n = static_cast<int>(traits.size());
  std::string s = fmt::I(n, 4);
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 30 == 0) s += "\n    ";
    s += "  y" + std::to_string(traits[static_cast<std::size_t>(i)]);
  }
  s += "\n";
  for (int i = 0; i < n; ++i) s += fmt::I(traits[static_cast<std::size_t>(i)], 4) + ((i + 1) % 30 == 0 || i + 1 == n ? "\n" : "");
  for (const Block& b : blocks) {
    s += fmt::I(b.k, 4) + fmt::I(b.order, 4) + "    " + fmt::pad(b.name, 20) + "\n";
    for (std::size_t i = 0; i < b.rows.size(); ++i) s += " " + fmt::free_item(b.rows[i]) + ((i + 1) % static_cast<std::size_t>(n) == 0 ? "\n" : "");
  }
  // counts: records of each trait, of each pair, levels of the effect
  s += " \n";
  for (int i = 0; i < n; ++i) s += " 20";
  s += "\n";
  for (int i = 0; i < n * (n + 1) / 2; ++i) s += " 20";
  return s + "\n 10\n";
}

class PoolEsts : public PoolTest {
 protected:
  static std::string list(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += n + "\n";
    return s;
  }
};

TEST_F(PoolEsts, ListModeAndCounts) {
  // Part (3,1) lists its traits in descending order and has a residual
  // covariance of exactly 0.
  write_file("EstimSubSet1+2.dat", results({1, 2}, {{0, "Residual", 2, {10, 3, 3, 4}}, {1, "animal", 2, {4, 1, 1, 3}}}));
  write_file("EstimSubSet3+1.dat", results({3, 1}, {{1, "animal", 2, {2, 0.5, 0.5, 4}}, {0, "Residual", 2, {6, 0, 0, 10}}}));
  write_file("SubSetsList", list({"EstimSubSet1+2.dat", "EstimSubSet3+1.dat"}));
  RunResult r = read_pool(minimal(3, {"animal"}, ""));
  ASSERT_FALSE(r.stopped) << r.screen;

  const auto& pp = plpool;
  ASSERT_EQ(itsum.nfiles, 2);
  EXPECT_EQ(pp.itr(0, 2), 2);
  EXPECT_EQ(pp.itr(1, 2), 3);
  EXPECT_EQ(pp.itr(2, 2), 1);
  EXPECT_EQ(pp.pcovs(1, 1, 0, 2), 6.0);
  EXPECT_EQ(pp.pcovs(2, 1, 1, 2), 0.5);
  EXPECT_EQ(pp.pcovs(1, 2, 1, 2), 0.5);
  const auto& pairs = combinations.pairs;
  EXPECT_EQ(pairs(1, 1), 2);
  EXPECT_EQ(pairs(3, 3), 1);
  EXPECT_EQ(pairs(1, 2), 1);
  EXPECT_EQ(pairs(2, 1), 1);
  EXPECT_EQ(pairs(1, 3), 0);
  EXPECT_EQ(pairs(3, 1), 0);
  EXPECT_EQ(pairs(2, 3), 0);

  // Averages: the part in descending order counts for its pairs.
  auto cov = [](int k, int i, int j) { return model.cov(ihmssf(i, j, 3), k); };
  EXPECT_EQ(cov(1, 1, 1), 4.0);
  EXPECT_EQ(cov(1, 1, 3), 0.5);
  EXPECT_EQ(cov(1, 3, 3), 2.0);
  EXPECT_EQ(cov(0, 1, 1), 10.0);
  EXPECT_EQ(cov(0, 1, 3), 0.0);
}

// Triangles that differ in the last digits of a value written to ten
// significant digits are one element, the mean of the two in both
// triangles, as iterative summation takes it.
TEST_F(PoolEsts, TrianglesWithinRounding) {
  const double up = 1.000000001, low = 1.000000002;
  write_file("EstimSubSet1+2.dat", results({1, 2}, {{0, "Residual", 2, {10, up, low, 4}}, {1, "animal", 2, {4, 1, 1, 3}}}));
  write_file("SubSetsList", list({"EstimSubSet1+2.dat"}));
  RunResult r = read_pool(minimal(2, {"animal"}, ""));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(plpool.pcovs(1, 2, 0, 1), 0.5 * (up + low));
  EXPECT_EQ(plpool.pcovs(2, 1, 0, 1), 0.5 * (up + low));
}

// A part of more than 30 traits carries its names over two lines.
TEST_F(PoolEsts, PartOfManyTraits) {
  const int n = 31;
  std::vector<int> traits;
  std::vector<double> rows(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 1; i <= n; ++i) {
    traits.push_back(i);
    rows[static_cast<std::size_t>((i - 1) * n + (i - 1))] = i;
  }
  write_file("EstimSubSetMany.dat", results(traits, {{0, "Residual", n, rows}}));
  write_file("SubSetsList", list({"EstimSubSetMany.dat"}));
  RunResult r = read_pool(minimal(n, {}, ""));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(plpool.itr(31, 1), 31);
  EXPECT_EQ(plpool.pcovs(31, 31, 0, 1), 31.0);
}

TEST_F(PoolEsts, SingleFile) {
  write_file("parts.txt", "2 1 2\n4 1\n 3\n2 .5 1\n\n3 1 2 3 1.0\n5 1 2 4\n1 6\n1 0 0\n2 0\n3\n");
  RunResult r = read_pool(minimal(3, {"animal"}, "SINGLE parts.txt\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" no. of part analyses  2")) << r.screen;
  ASSERT_EQ(itsum.nfiles, 2);
  EXPECT_EQ(itsum.fnames(1), "parts.txt");
  EXPECT_EQ(itsum.fnames(2), "parts.txt");
  EXPECT_EQ(itsum.weights(1), 1.0);
  EXPECT_EQ(itsum.weights(2), 1.0);
  EXPECT_TRUE(options.weighted);  // a weight was given, if only 1.0
  const auto& pp = plpool;
  EXPECT_EQ(pp.itr(0, 2), 3);
  EXPECT_EQ(pp.pcovs(1, 1, 0, 1), 4.0);
  EXPECT_EQ(pp.pcovs(1, 2, 0, 1), 1.0);
  EXPECT_EQ(pp.pcovs(2, 1, 0, 1), 1.0);
  EXPECT_EQ(pp.pcovs(2, 2, 1, 1), 1.0);
  EXPECT_EQ(pp.pcovs(2, 2, 0, 2), 4.0);
  EXPECT_EQ(pp.pcovs(3, 2, 0, 2), 1.0);
  EXPECT_EQ(pp.pcovs(3, 3, 1, 2), 3.0);
}

TEST_F(PoolEsts, ErrorsNameTheFileAndPart) {
  struct Case {
    const char* what;
    std::string part;  // "EstimSubSetA.dat" in the list, or with single set the single file
    bool single;
    std::vector<std::string> lines;
  };
  const std::vector<double> r2 = {10, 3, 3, 4}, g2 = {4, 1, 1, 3};
  const std::vector<Case> cases = {
      {"more traits than the model", results({1, 2, 3, 4}, {}), false,
       {"Error: no. of traits of a part 4 outside 1 to 3", "File: \"EstimSubSetA.dat\" 1"}},
      {"trait outside the model", results({1, 5}, {}), false, {"Error: trait no. out if range\" 5", "File:"}},
      {"trait twice", results({2, 2}, {}), false, {"Error: trait no. given twice in a part: 2", "EstimSubSetA.dat"}},
      {"matrix number outside 0..krand", results({1, 2}, {{0, "Residual", 2, r2}, {2, "animal", 2, g2}}), false,
       {"Error: matrix no. 2 in a header is outside 0 to 1", "EstimSubSetA.dat"}},
      {"order of fit", results({1, 2}, {{0, "Residual", 2, r2}, {1, "animal", 1, g2}}), false,
       {"***** ERROR pooling part estimates: a random effect is not fitted for every trait",
        "Random effect 1 \"animal\" is fitted for trait(s) 1 2 3 of the 3 traits - parts whose traits lack it:",
        "part 1 \"EstimSubSetA.dat\"  traits 1 2", "every", "random effect must be fitted for every trait"}},
      {"no block for an effect", results({1, 2}, {{0, "Residual", 2, r2}}), false,
       {"Random effect 1 \"animal\" is fitted for trait(s) 1 2 3 of the 3 traits", "part 1 \"EstimSubSetA.dat\"  traits 1 2"}},
      {"name", results({1, 2}, {{0, "Residual", 2, r2}, {1, "Animal", 2, g2}}), false,
       {"Mismatch in model/random effects names", "Random effect no. 1", "Name in model: \"animal\"",
        "Name in file: \"Animal\""}},
      // the two triangles of an element differ: no triangle is chosen
      {"matrix not symmetric", results({1, 2}, {{0, "Residual", 2, {4.4, 0.4, 0.9, 2.2}}, {1, "animal", 2, g2}}), false,
       {"Error: matrix 0 \"Residual\" is not symmetric: row 1 column 2 holds 0.4, row 2 column 1 holds 0.9",
        "File: \"EstimSubSetA.dat\" 1", "a part analysis writes both triangles of each matrix equal"}},
      {"a matrix value that is no number", "   2  y1  y2\n   1   2\n   0   2    Residual\n 10 3\n 3 4x\n", false,
       {"Error: Reading covariance matrix for \"Residual\"", "EstimSubSetA.dat", "No. of traits = 2"}},
      {"single file without parts", "\n\n", true, {"Error: no part estimates in single file \"parts.txt\""}},
      {"single file, weight no number", "2 1 2 x\n1 0 1\n1 0 1\n", true,
       {"Error: weight of a part must be a number of at least 0: \"x\"", "Info for 0  parts read so far"}},
      {"single file, too many traits", "2 1 2\n1 0 1\n1 0 1\n4 1 2 3 4\n", true,
       {"Error: no. of traits of a part 4 outside 1 to 3", "Info for 1  parts read so far"}},
      {"single file, trait twice", "2 3 3\n1 0 1\n1 0 1\n", true, {"trait no. given twice"}},
      {"single file, short matrix", "2 1 2\n1 0 1\n1 0\n", true,
       {"Error: Reading covariance matrix for RE 1", "Info for 0  parts read so far"}},
      // values no analysis gives: the pooled likelihood would overflow on them
      {"value out of range", results({1, 2}, {{0, "Residual", 2, r2}, {1, "animal", 2, {4, 1, 1, 1e101}}}), false,
       {"Error: value 1E+101 of matrix 1 \"animal\", row 2 column 2 is out of range", "File: \"EstimSubSetA.dat\" 1",
        "... the limit is +-1E+100"}},
      {"single file, value out of range", "2 1 2\n1 0 1\n1 0 1\n\n2 2 3\n1 -1e308 1\n1 0 1\n", true,
       {"Error: value -1E+308 of matrix 0 \"Residual\", element 2 is out of range", "File: \"parts.txt\", part 2"}},
      {"single file, weight out of range", "2 1 2 1e308\n1 0 1\n1 0 1\n", true,
       {"Error: weight 1E+308 of a part is out of range", "File: \"parts.txt\", part 1", "the limit is +-1E+100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    pool_options();
    write_file(c.single ? "parts.txt" : "EstimSubSetA.dat", c.part);
    write_file("SubSetsList", list({"EstimSubSetA.dat"}));
    RunResult r = read_pool(minimal(3, {"animal"}, c.single ? "SINGLE parts.txt\n" : ""));
    EXPECT_TRUE(r.stopped);
    std::size_t at = 0;
    for (const std::string& l : c.lines) {
      at = r.screen.find(l, at);
      EXPECT_NE(at, std::string::npos) << "lacks: " << l << "\n" << r.screen;
      if (at == std::string::npos) break;
    }
  }
}

// A part-results file cut at any point (a run stopped while writing it)
// is never read as a part: every cut stops the run naming the file, and
// a cut in the values, which may leave a number cut short, or after them
// says the file is cut.
TEST_F(PoolEsts, CutFilesAreReported) {
  const std::string full = results({1, 2}, {{0, "Residual", 2, {10, 3, 3, 4.25}}, {1, "animal", 2, {4, 1, 1, 3.5}}});
  write_file("SubSetsList", list({"EstimSubSetA.dat"}));
  const std::size_t counts = full.find(" \n") + 2;  // the counts begin after the blank line
  for (std::size_t len = 0; len < counts + 12; ++len) {
    SCOPED_TRACE(full.substr(0, len));
    reset_state();
    pool_options();
    write_file("EstimSubSetA.dat", full.substr(0, len));
    RunResult r = read_pool(minimal(2, {"animal"}, ""));
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.shows("\"EstimSubSetA.dat\"")) << r.screen;
    const std::size_t last_row = full.find(" 1 3.5");
    if (len == 0 || len >= last_row) {
      EXPECT_TRUE(r.shows("Error: part-results file \"EstimSubSetA.dat\" is empty or cut: it ends before")) << r.screen;
    }
  }

  // the whole file reads
  reset_state();
  pool_options();
  write_file("EstimSubSetA.dat", full);
  RunResult r = read_pool(minimal(2, {"animal"}, ""));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(plpool.pcovs(2, 2, 1, 1), 3.5);
}

// A file edited with tabs reads as written with blanks, the fixed-layout
// headers included.
TEST_F(PoolEsts, TabsAsBlanks) {
  write_file("EstimSubSetA.dat",
             "2\ty1\ty2\n1\t2\n0\t2\tResidual\n10\t3\n3\t4\n   1\t2\tanimal\n4\t1\n1\t3\n\t\n20\t20\n0\t20\t0\n10\n");
  write_file("SubSetsList", list({"EstimSubSetA.dat"}));
  RunResult r = read_pool(minimal(2, {"animal"}, ""));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(plpool.pcovs(1, 1, 0, 1), 10.0);
  EXPECT_EQ(plpool.pcovs(2, 1, 0, 1), 3.0);
  EXPECT_EQ(plpool.pcovs(2, 2, 1, 1), 3.0);
}

// A part block given twice in the single file counts once; a block of the
// same traits with other estimates is another part.
TEST_F(PoolEsts, SingleFileRepeatedBlock) {
  write_file("parts.txt", "2 1 2\n4 1 3\n2 .5 1\n\n2 1 2 2\n4 1 3\n2 .5 1\n\n2 1 2\n4 1 3\n2 .5 1.5\n");
  RunResult r = read_pool(minimal(2, {"animal"}, "SINGLE parts.txt\n"));
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("Part 2 of single file \"parts.txt\" repeats part 1 of it: duplicate skipped")) << r.screen;
  EXPECT_TRUE(r.log.find("duplicate skipped") != std::string::npos) << r.log;
  ASSERT_EQ(itsum.nfiles, 2);
  EXPECT_EQ(itsum.weights(1), 1.0);
  EXPECT_EQ(plpool.pcovs(2, 2, 1, 1), 1.0);
  EXPECT_EQ(plpool.pcovs(2, 2, 1, 2), 1.5);
}

TEST_F(PoolEsts, StartingMatrices) {
  // A correlation of 1: the eigenvalues 2 and 0 of the correlation matrix
  // are raised to 1.01e-4, the covariance rebuilt; the other matrix passes
  // as it is.  The weight of the second part changes nothing.
  write_file("EstimSubSetA.dat", results({1, 2}, {{0, "Residual", 2, {4, 2, 2, 1}}, {1, "animal", 2, {1, 0.2, 0.2, 2}}}));
  write_file("EstimSubSetB.dat", results({1, 2}, {{0, "Residual", 2, {4, 2, 2, 1}}, {1, "animal", 2, {3, 0.6, 0.6, 4}}}));
  write_file("SubSetsList", "EstimSubSetA.dat\nEstimSubSetB.dat 3\n");
  RunResult r = read_pool(minimal(2, {"animal"}, ""));
  ASSERT_FALSE(r.stopped) << r.screen;
  const double f = 1.01e-4, rho = (2 - f) / (2 + f);
  EXPECT_NEAR(model.cov(2, 0), rho * 2.0, 1e-12);
  EXPECT_EQ(model.cov(1, 0), 4.0);
  EXPECT_EQ(model.cov(3, 0), 1.0);
  EXPECT_EQ(model.cov(1, 1), 2.0);
  EXPECT_DOUBLE_EQ(model.cov(2, 1), 0.4);
  EXPECT_EQ(model.cov(3, 1), 3.0);

  // A trait that no part holds: its correlations would be 0/0.
  reset_state();
  pool_options();
  write_file("SubSetsList", "EstimSubSetA.dat\n");
  r = read_pool(minimal(3, {"animal"}, ""));
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("Error: averaged variance of trait 3 \"trait3\" is not positive: 0")) << r.screen;
  EXPECT_TRUE(r.shows("for matrix 0 \"Residual\" - 0 parts hold it")) << r.screen;
}

// A diagonal structure keeps its variances at the head of its column.
TEST_F(PoolEsts, DiagonalStructure) {
  write_file("EstimSubSetA.dat", results({1, 2}, {{0, "Residual", 2, {4, 1, 1, 3}}, {1, "animal", 2, {1.5, 0, 0, 2.5}}}));
  write_file("SubSetsList", "EstimSubSetA.dat\n");
  RunResult r = read_pool("ANALYSIS MUV 2\nVARIANCE animal 2 DIAG\n1 1\nVARIANCE residual 2\n1 0 1\nPOOL\nMINPAR\nEND\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(model.cov(1, 1), 1.5);
  EXPECT_EQ(model.cov(2, 1), 2.5);
  EXPECT_EQ(estimates.nparm, 5);
}

}  // namespace
}  // namespace zl
