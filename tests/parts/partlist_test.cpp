// The list of part-results files ("SubSetsList") and the part-results
// files as a combination run reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "output/subsetests.h"
#include "parts/itsumcov.h"
#include "state/datafile.h"
#include "state/itsum.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {
namespace {

using testing::DataTest;
using testing::RunResult;

class PartsList : public DataTest {};

TEST_F(PartsList, LinesNamesAndWeights) {
  const std::string long_name = "EstimSubSet" + std::string(60, '1') + ".dat";  // 75 characters
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> exist;
    std::vector<std::string> names;
    std::vector<double> weights;
    bool weighted;
    const char* shows;
  };
  const std::vector<Case> cases = {
      {"as a part analysis writes them, also with leading blanks",
       "EstimSubSet1+2.dat          1.0000     \n   EstimSubSet1+3.dat          1.0000     \n",
       {"EstimSubSet1+2.dat", "EstimSubSet1+3.dat"}, {"EstimSubSet1+2.dat", "EstimSubSet1+3.dat"}, {1.0, 1.0}, false,
       nullptr},
      {"a weight after one blank; none means 1", "A.dat 2\nB.dat\n", {"A.dat", "B.dat"}, {"A.dat", "B.dat"},
       {2.0, 1.0}, true, nullptr},
      {"comments with and without leading blanks, blank lines", "# A.dat\n   # B.dat\n\n   \nC.dat 1.0\n",
       {"A.dat", "B.dat", "C.dat"}, {"C.dat"}, {1.0}, false, nullptr},
      {"a missing file gets no part number; the weight goes with its name", "A.dat\nB.dat 5\n\tC.dat 3\n",
       {"A.dat", "C.dat"}, {"A.dat", "C.dat"}, {1.0, 3.0}, true,
       "POOL/ITSUM: File specified \"B.dat\"  does not exist ?!"},
      {"a weight of 0 is a weight", "A.dat 0\nB.dat\n", {"A.dat", "B.dat"}, {"A.dat", "B.dat"}, {0.0, 1.0}, true,
       nullptr},
      {"a name longer than 60 characters is kept whole", long_name + "   1.0000\n", {long_name}, {long_name}, {1.0},
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    write_file("SubSetsList", c.list);
    for (const std::string& f : c.exist) write_file(f, "x\n");
    RunResult r = run([] { get_filenames(); });
    ASSERT_FALSE(r.stopped) << r.screen;
    ASSERT_EQ(itsum.nfiles, static_cast<int>(c.names.size()));
    for (int p = 1; p <= itsum.nfiles; ++p) {
      EXPECT_EQ(itsum.fnames(p), c.names[static_cast<std::size_t>(p - 1)]);
      EXPECT_EQ(itsum.weights(p), c.weights[static_cast<std::size_t>(p - 1)]);
    }
    EXPECT_EQ(options.weighted, c.weighted);
    if (c.shows) {
      EXPECT_TRUE(r.shows(c.shows)) << r.screen;
    }
    for (const std::string& f : c.exist) std::remove(f.c_str());
  }
}

// A weight that is no number, or is negative, is an error: read as 1.0 or
// taken as it stands it would change the combined matrices unnoticed.
TEST_F(PartsList, Errors) {
  struct Case {
    std::string list;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"# parts\nA.dat 2\nA.dat abc\n",
       {"POOL/ITSUM: Error reading list of filenames !", " File name                      : \"SubSetsList\"",
        " No. of lines read successfully :       2", " Line 3 of the list: \"abc\" is no weight (a number of at least 0)"}},
      {"A.dat -1\n",
       {"POOL/ITSUM: Error reading list of filenames !", " No. of lines read successfully :       0",
        " Line 1 of the list: \"-1\" is no weight"}},
      // a word after the weight: neither dropped nor the weight taken alone
      {"A.dat\nA.dat 1 junk 2\n",
       {" No. of lines read successfully :       1",
        " Line 2 of the list: \"junk\" follows the weight: a line holds a file name and at most its weight"}},
      {"A.dat 1.0000     2\n", {" Line 1 of the list: \"2\" follows the weight"}},
      {"B.dat\n\n", {"POOL/ITSUM: File specified \"B.dat\"  does not exist ?!",
                     "POOL/ITSUM: No part-results file listed in \"SubSetsList\" exists"}},
      {"", {"POOL/ITSUM: No part-results file listed in \"SubSetsList\" exists"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    reset_state();
    write_file("SubSetsList", c.list);
    write_file("A.dat", "x\n");
    RunResult r = run([] { get_filenames(); });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.status, 1);
    for (const std::string& l : c.lines) EXPECT_TRUE(r.shows(l)) << l << "\n" << r.screen;
  }

  reset_state();
  std::remove("SubSetsList");
  RunResult r = run([] { get_filenames(); });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("\"SubSetsList\"")) << r.screen;
}

// A part analysis run again appends its line again: each file is one part,
// whatever the lines or names that lead to it (the first line's weight
// holds), and every repeat is reported.  The list itself stays as it is.
TEST_F(PartsList, RepeatedFilesCountOnce) {
  reset_state();
  const std::string list = "A.dat\nB.dat 2\nA.dat\n./A.dat 3\nB.dat\nC.dat\n";
  write_file("SubSetsList", list);
  for (const char* f : {"A.dat", "B.dat", "C.dat"}) write_file(f, "x\n");
  RunResult r = run([] { get_filenames(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(itsum.nfiles, 3);
  EXPECT_EQ(itsum.fnames(1), "A.dat");
  EXPECT_EQ(itsum.fnames(2), "B.dat");
  EXPECT_EQ(itsum.fnames(3), "C.dat");
  EXPECT_EQ(itsum.weights(1), 1.0);
  EXPECT_EQ(itsum.weights(2), 2.0);
  EXPECT_EQ(itsum.weights(3), 1.0);
  for (const char* l : {"POOL/ITSUM: line 3 of \"SubSetsList\" names the file of line 1 again, \"A.dat\": duplicate skipped",
                        "POOL/ITSUM: line 4 of \"SubSetsList\" names the file of line 1 again, \"./A.dat\": duplicate skipped",
                        "POOL/ITSUM: line 5 of \"SubSetsList\" names the file of line 2 again, \"B.dat\": duplicate skipped"})
    EXPECT_TRUE(r.shows(l)) << l << "\n" << r.screen;
  EXPECT_EQ(slurp("SubSetsList"), list);
  for (const char* f : {"A.dat", "B.dat", "C.dat"}) std::remove(f);
}

// A weight beyond any a real analysis gives (the pooled likelihood and the
// weighted means would overflow) stops, naming the value, file and line.
TEST_F(PartsList, WeightOutOfRange) {
  for (const char* w : {"1e308", "1e101"}) {
    SCOPED_TRACE(w);
    reset_state();
    write_file("SubSetsList", std::string("A.dat\nA2.dat ") + w + "\n");
    write_file("A.dat", "x\n");
    write_file("A2.dat", "x\n");
    RunResult r = run([] { get_filenames(); });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.shows("of part-results file \"A2.dat\" is out of range")) << r.screen;
    EXPECT_TRUE(r.shows("... line 2 of \"SubSetsList\"; the limit is +-1E+100")) << r.screen;
  }
  std::remove("A.dat");
  std::remove("A2.dat");
}

// ---- part-results files ------------------------------------------------------

// Two parts whose names agree in their first 44 characters: a name cut
// there would send both parts' results to one file.
TEST(PartsResultsName, BuiltWhole) {
  EXPECT_EQ(subset_results_name({1, 3, 12}), "EstimSubSet1+3+12.dat");
  EXPECT_EQ(subset_results_name({10, 2}), "EstimSubSet10+2.dat");
  std::vector<int> a, b;
  for (int q = 10; q <= 21; ++q) a.push_back(q), b.push_back(q == 21 ? 22 : q);
  const std::string na = subset_results_name(a), nb = subset_results_name(b);
  EXPECT_EQ(na.substr(0, 44), nb.substr(0, 44));
  EXPECT_NE(na, nb);
  EXPECT_EQ(na.size(), 11 + 12 * 3 - 1 + 4u);
}

class PartsReadFile : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    numbers.nq = 3;
    numbers.krand = 1;
    model.krandom.alloc("krandom", 0, 1, "");
    model.krandom(0) = "Residual";
    model.krandom(1) = "animal";
  }
  static std::string file(const std::string& codes, const std::string& rows = " 1 0.5\n 0.5 2\n") {
    return "   2  a  b\n" + codes + "\n   0   2    Residual\n" + rows + " \n 5 5\n 0 5 0\n 3\n";
  }
};

TEST_F(PartsReadFile, TraitsOfThisAnalysis) {
  // without renumbering the codes are the traits
  write_file("p.dat", file("   3   1"));
  itsum_detail::PartFile pf;
  RunResult r = run([&] { pf = itsum_detail::read_part_file("p.dat"); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(pf.traits, (std::vector<int>{3, 1}));
  ASSERT_EQ(pf.blocks.size(), 1u);
  EXPECT_EQ(pf.block_names[0], "Residual");
  EXPECT_EQ(pf.blocks[0], (std::vector<double>{1, 0.5, 2}));

  // an analysis that renumbers the data's codes 4, 1, 3 as traits 1 to 3
  datafile.renumber_iq = true;
  datafile.iq_newno(4) = 1, datafile.iq_newno(1) = 2, datafile.iq_newno(3) = 3;
  write_file("p.dat", file("   4   3"));
  r = run([&] { pf = itsum_detail::read_part_file("p.dat"); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(pf.traits, (std::vector<int>{1, 3}));
}

// A part of 31 traits: its names run onto a second line, and the codes
// follow them.
TEST_F(PartsReadFile, NamesOverTwoLines) {
  numbers.nq = 31;
  std::string f = "  31", codes, row;
  for (int q = 1; q <= 31; ++q) {
    if (q == 31) f += "\n";
    f += "  t" + std::to_string(q);
    codes += (q < 10 ? "   " : "  ") + std::to_string(q);
  }
  f += "\n" + codes + "\n   0  31    Residual\n";
  for (int i = 1; i <= 31; ++i) {
    row.clear();
    for (int j = 1; j <= 31; ++j) row += i == j ? " 2" : " 0";
    f += row + "\n";
  }
  f += " \n";
  for (int q = 1; q <= 31; ++q) f += " 5";
  f += "\n";
  for (int q = 1; q <= 31 * 32 / 2; ++q) f += " 5";
  f += "\n 7\n";
  write_file("p.dat", f);
  itsum_detail::PartFile pf;
  RunResult r = run([&] { pf = itsum_detail::read_part_file("p.dat"); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(pf.traits.size(), 31u);
  EXPECT_EQ(pf.traits[30], 31);
}

// Triangles that differ only in the last digits of a value written to ten
// or more significant digits are one element: the mean of the two, in
// both triangles (the pooling reader takes the same).
TEST_F(PartsReadFile, TrianglesWithinRounding) {
  write_file("p.dat", file("   3   1", " 1 0.5000000001\n 0.5000000002 2\n"));
  itsum_detail::PartFile pf;
  RunResult r = run([&] { pf = itsum_detail::read_part_file("p.dat"); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(pf.blocks.size(), 1u);
  EXPECT_EQ(pf.blocks[0], (std::vector<double>{1, 0.5 * (0.5000000001 + 0.5000000002), 2}));
}

// A file edited with tabs reads as written with blanks, the fixed-layout
// header included.
TEST_F(PartsReadFile, TabsAsBlanks) {
  write_file("p.dat", "2\ta\tb\n3\t1\n0\t2\tResidual\n1\t0.5\n0.5\t2\n\t\n5\t5\n0\t5\t0\n3\n");
  itsum_detail::PartFile pf;
  RunResult r = run([&] { pf = itsum_detail::read_part_file("p.dat"); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(pf.traits, (std::vector<int>{3, 1}));
  ASSERT_EQ(pf.block_names, (std::vector<std::string>{"Residual"}));
  EXPECT_EQ(pf.blocks[0], (std::vector<double>{1, 0.5, 2}));
}

// s with the first `from` replaced by `to`.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  return s.replace(s.find(from), from.size(), to);
}

TEST_F(PartsReadFile, Errors) {
  struct Case {
    std::string text;
    const char* shows;
  };
  const std::vector<Case> cases = {
      {"   x  a  b\n", " Error reading from file \"p.dat\" "},
      {file("   1   y"), " Error 2 reading from file \"p.dat\" "},
      {file("   1   7"), "holds trait 7"},  // no trait 7 in this analysis
      {file("   2   2"), "holds trait 2"},  // a trait twice
      // codes no int holds, or no whole number, are no trait either
      {file("   1   1e308"), "holds trait 1E+308"},
      {file("   -3e9   2"), "holds trait -3000000000"},
      {file("   1   2.5"), "holds trait 2.5"},
      {file("   1   2", " 1 0.5\n 0.5 abc\n"), "line 5 : matrix row expected"},
      {"   2  a  b\n   1   2\n   0   2    Residual\n 1 0.5\n 0.5 2\n", "file ends before the counts of records: the file is cut"},
      {"", "ITSUMCOV: part-results file \"p.dat\" is empty"},
      {"   2  a  b\n   1   2\n   0   2    Residual\n 1 0.5\n 0.5", "line 5 : file ends before a matrix row: the file is cut"},
      {file("   1   2").substr(0, file("   1   2").size() - 8), "counts of records and pairs: the file is cut"},
      // values no analysis gives, named with their place
      {file("   1   2", " 1 -1e308\n -1e308 2\n"), "line 4 : value -1E+308 of \"Residual\", row 1 column 2 is out of range;"},
      {file("   1   2", " 1 0.5\n 0.5 1.5e100\n"), "value 1.5E+100 of \"Residual\", row 2 column 2 is out of range; the limit is +-1E+100"},
      // triangles that differ are two elements, neither of which is taken
      {file("   1   2", " 4.4 0.4\n 0.9 2.2\n"),
       "matrix \"Residual\" is not symmetric: row 1 column 2 holds 0.4, row 2 column 1 holds 0.9"},
      {file("   1   2", " 4.4 0\n 1e-6 2.2\n"), "row 1 column 2 holds 0, row 2 column 1 holds 1E-06"},
      // a header that names no matrix of the model: misspelt, shifted one
      // column to the left, a stray comma, another case
      {replaced(file("   1   2"), "Residual", "Residuax"), "line 3 : the matrix header names \"Residuax\", no covariance matrix"},
      {replaced(file("   1   2"), "   0   2    Residual", "   0   2   Residual"), "names \"esidual\", no covariance"},
      {replaced(file("   1   2"), "Residual", "Residual,"), "names \"Residual,\", no covariance matrix"},
      {replaced(file("   1   2"), "Residual", "residual"),
       "... the matrices of the model: \"Residual\", \"animal\" (upper and lower case distinct)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file("p.dat", c.text);
    RunResult r = run([] { itsum_detail::read_part_file("p.dat"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.shows(c.shows)) << r.screen;
  }
}

// ---- start matrices ------------------------------------------------------------

class PartsStart : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    numbers.nq = 3;
    model.trait.alloc("trait", 1, 3, "y");
    model.krandom.alloc("krandom", 0, 1, "Residual");
    model.krandom(1) = "animal";
    model.kkfit.alloc("kkfit", 0, 1, 3);
  }
};

// Pairwise correlations 0.9, 0.9 and -0.9 cannot hold together: the
// correlation matrix I + 0.9 M, M = [[0,1,1],[1,0,-1],[1,-1,0]] with
// eigenvalues 1, 1, -2, has eigenvalues 1.9, 1.9, -0.8 (mean 1), so the
// regression coefficient is (1e-5 - 1) / (-0.8 - 1).
TEST_F(PartsStart, ImpossibleCorrelationsRegressed) {
  const PartStore store = {{{1, 2}, {1, 0.9, 1}, 1.0}, {{1, 3}, {4, 1.8, 1}, 1.0}, {{2, 3}, {1, -0.9, 1}, 1.0}};
  itsum_detail::StartMatrix s;
  RunResult r = run([&] { itsum_detail::get_startmatrix(1, store, s); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" Minimum eigenvalue           =   -0.800000")) << r.screen;
  EXPECT_TRUE(r.shows(" Mean eigenvalue              =     1.00000")) << r.screen;
  EXPECT_TRUE(r.shows(" Regression coeff. required   =    0.555550")) << r.screen;
  // The eigenvalues 1.9 go to 1 + 0.9 bb = 1.499995 and -0.8 to 1e-5 (above
  // the floor's threshold, so no floor step): rr1 = 1.499995 I -
  // 1.499985 v v' with v = (1, -1, -1) / sqrt(3), of unit diagonal.
  const double o = 1.499985 / 3;
  EXPECT_NEAR(s.v(s.rr1, 1, 1), 1.0, 1e-10);
  EXPECT_NEAR(s.v(s.rr1, 1, 2), o, 1e-10);
  EXPECT_NEAR(s.v(s.rr1, 2, 3), -o, 1e-10);
  EXPECT_NEAR(s.v(s.vk1, 1, 1), 2.5, 1e-10);
  EXPECT_NEAR(s.v(s.vk1, 1, 2), o * std::sqrt(2.5), 1e-10);
  EXPECT_NEAR(s.v(s.vk1, 2, 3), -o, 1e-10);
}

// Estimates for all three traits of a matrix fitted for two: taking the
// first two rows would give the matrix of other traits; the run stops.
TEST_F(PartsStart, MoreTraitsThanFitted) {
  model.kkfit(1) = 2;
  const PartStore store = {{{1, 2}, {1, 0, 1}, 1.0}, {{2, 3}, {1, 0, 1}, 1.0}};
  itsum_detail::StartMatrix s;
  RunResult r = run([&] { itsum_detail::get_startmatrix(1, store, s); });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("mismatch in no. effects/info in subsets supplied")) << r.screen;
  EXPECT_TRUE(r.shows("order of fit :  2")) << r.screen;
  EXPECT_TRUE(r.shows("no. of effects from submatrices :  3")) << r.screen;
}

// A trait from one part only, beside a trait from none, is left out too.
TEST_F(PartsStart, EffectiveSetNeedsTwoParts) {
  model.kkfit(1) = 1;
  const PartStore store = {{{1, 2}, {1, 0, 2}, 1.0}, {{2, 3}, {3, 0, 0}, 1.0}};
  itsum_detail::StartMatrix s;
  RunResult r = run([&] { itsum_detail::get_startmatrix(1, store, s); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(s.nqeff, 1);
  EXPECT_EQ(s.iqnew[1], 2);
  EXPECT_NEAR(s.v(s.vk1, 1, 1), 2.5, 1e-12);
}

}  // namespace
}  // namespace zl
