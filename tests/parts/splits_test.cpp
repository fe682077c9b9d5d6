// Parameter files of subsets of traits: the subset typed on the terminal,
// its errors, diagonal matrices of effects fitted for some traits, and
// long model lines, each file read back by the parameter-file reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "data/model.h"
#include "parfile/readparfile.h"
#include "parts/splits.h"
#include "run/runoptions.h"
#include "run/tweaks.h"
#include "run/zelmor.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl {
namespace {

using testing::DataTest;
using testing::RunResult;

// Lines of a file without their trailing blanks.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.pop_back();
    out.push_back(l);
  }
  return out;
}

class PartsSubsetFiles : public DataTest {
 protected:
  // A --subset run to its end, with typed as standard input.
  static RunResult subset_run(const std::vector<std::string>& args, const std::string& typed) {
    std::istringstream in(typed);
    std::streambuf* old = std::cin.rdbuf(in.rdbuf());
    RunResult r = run([&] {
      set_command_line(args);
      run_stages();
    });
    std::cin.rdbuf(old);
    std::cin.clear();
    return r;
  }
  // The model of a parameter file as the reader takes it.
  static RunResult read_back(const std::string& name) {
    reset_state();
    options.batchrun = true;
    return run([&] {
      set_command_line({"--batch", name});
      runoptions();
      read_parfile();
      tweak_options();
      model2mudmap();
    });
  }
  static std::string case_file(const std::string& c, const std::string& f) {
    return slurp(std::string(ZELMOR_CASES_DIR) + "/" + c + "/" + f);
  }
};

// Traits 4, 1 and 3 typed over two lines (without --batch, which would
// refuse a terminal the tests may run on): the file of that subset, in
// that order, is the one the end-to-end case of a renumbered analysis
// reads.
TEST_F(PartsSubsetFiles, ChosenSubset) {
  write_file("full.par", case_file("parts_subset_pairs", "full.par"));
  RunResult r = subset_run({"--subset3", "full.par"}, "4 1\n3\n");
  ASSERT_FALSE(r.stopped && r.status != 0) << r.screen;
  EXPECT_TRUE(r.shows("Traits selected:")) << r.screen;
  EXPECT_TRUE(r.shows("  1  y4                    4")) << r.screen;
  const std::vector<std::string> got = text_lines(slurp("subset_04+01+03.par"));
  const std::vector<std::string> want = text_lines(case_file("parts_subset_renumbered", "subset_04+01+03.par"));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[0], "# Multivariate subset : trait no.s   4  1  3");
  EXPECT_EQ(got[1], "ANAL  MUV   3");

  // ... and it reads back: three traits, the residual as typed
  r = read_back("subset_04+01+03.par");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.nq, 3);
  const std::vector<double> res = {5, 1, 1.5, 10, 2, 6};
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(model.cov(i, 0), res[static_cast<std::size_t>(i - 1)]);
}

// A typed number outside 1..nq, or typed twice, would give a file of other
// traits than meant (or none that reads): a message naming it, no file.
TEST_F(PartsSubsetFiles, TypedNumbersChecked) {
  struct Case {
    const char* typed;
    const char* shows;
  };
  const std::vector<Case> cases = {
      {"4 5 1\n", "SPLITS : Invalid trait no. for subset: 5"},
      {"4 0 1\n", "SPLITS : Invalid trait no. for subset: 0"},
      {"4 1 4\n", "SPLITS : Trait no. given twice for subset: 4"},
      {"4 x 1\n", nullptr},  // not a number: the error stop without a message
      {"4 1\n", nullptr},    // the input ends first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    reset_state();
    options.batchrun = true;
    for (const auto& e : std::filesystem::directory_iterator("."))
      if (e.path().filename().string().rfind("subset_", 0) == 0) std::filesystem::remove(e.path());
    write_file("full.par", case_file("parts_subset_pairs", "full.par"));
    RunResult r = subset_run({"--subset3", "full.par"}, c.typed);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.status, 1);
    if (c.shows) {
      EXPECT_TRUE(r.shows(c.shows)) << r.screen;
      EXPECT_TRUE(r.logs(c.shows)) << r.log;
    }
    for (const auto& e : std::filesystem::directory_iterator("."))
      EXPECT_NE(e.path().filename().string().rfind("subset_", 0), 0u) << e.path();
  }
}

// A diagonal matrix of an effect fitted for traits 2 and 3 holds their
// variances at its own positions 1 and 2.  Picking them by the full
// analysis's trait numbers would give trait 3's variance from beyond the
// matrix, and a matrix of the wrong order for the pair (1, 3).
TEST_F(PartsSubsetFiles, DiagonalOfSomeTraits) {
  write_file("full.par",
             "ANALYSIS MUV 3\nDATA d.dat\nTR1 trno\nid\nlitter 20\ny1\nTR2 trno\nid\nlitter 20\ny2\n"
             "TR3 trno\nid\nlitter 20\ny3\nEND\nMODEL\n  MEAN\n  RAN litter IDE 2 3\n  TR y1 1\n  TR y2 2\n"
             "  TR y3 3\nEND\nVARIANCE litter 2 DIAG\n  1.5 1.2\nVARIANCE residual 3\n  10 3 2 8 1 6\n");
  RunResult r = subset_run({"--batch", "--subset", "full.par"}, "");
  ASSERT_EQ(r.status, 0) << r.screen;
  struct Case {
    const char* file;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"biv_01+02.par", {"VAR  litter                1  1  DIAG", " 1.5"}},
      {"biv_01+03.par", {"VAR  litter                1  1  DIAG", " 1.2"}},
      {"biv_02+03.par", {"VAR  litter                2  2  DIAG", " 1.5", " 1.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::string> got = text_lines(slurp(c.file));
    auto at = std::find(got.begin(), got.end(), c.lines[0]);
    ASSERT_NE(at, got.end());
    for (std::size_t k = 1; k < c.lines.size(); ++k) EXPECT_EQ(*(at + static_cast<std::ptrdiff_t>(k)), c.lines[k]);
    r = read_back(c.file);
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(model.kkfit(1), static_cast<int>(c.lines.size()) - 1);
  }
}

// A subset of 21 traits that share their effects: a model line with 21
// trait numbers would run past column 88, where the reader stops; the
// numbers go on in further lines of the same term, and the file reads.
TEST_F(PartsSubsetFiles, LongModelLines) {
  const int nq = 22;
  std::string par = "ANALYSIS MUV " + std::to_string(nq) + "\nDATA d.dat\n";
  for (int q = 1; q <= nq; ++q) par += "TR" + std::to_string(q) + " trno\nid 30\ngrp 9\nage\ny" + std::to_string(q) + "\n";
  par += "END\nMODEL\n  COV age(1)\n  FIX grp\n  RAN id IDE\n";
  for (int q = 1; q <= nq; ++q) par += "  TR y" + std::to_string(q) + " " + std::to_string(q) + "\n";
  par += "END\nVARIANCE id " + std::to_string(nq) + " DIAG\n";
  for (int q = 1; q <= nq; ++q) par += " " + std::to_string(q);
  par += "\nVARIANCE residual " + std::to_string(nq) + "\n";
  for (int i = 1; i <= nq; ++i)
    for (int j = i; j <= nq; ++j) par += i == j ? " 10\n" : " 1\n";
  write_file("full.par", par);
  std::string typed;
  for (int q = 22; q >= 2; --q) typed += std::to_string(q) + " ";
  RunResult r = subset_run({"--subset21", "full.par"}, typed + "\n");
  ASSERT_EQ(r.status, 0) << r.screen;
  std::string name = "subset_22";
  for (int q = 21; q >= 2; --q) name += "+" + std::string(q < 10 ? "0" : "") + std::to_string(q);
  name += ".par";
  const std::vector<std::string> got = text_lines(slurp(name));
  ASSERT_FALSE(got.empty()) << name;
  int ran_lines = 0;
  for (const std::string& l : got) {
    if (!l.empty() && l[0] != '#') {
      EXPECT_LE(l.size(), 88u) << l;
    }
    if (l.rfind("   RAN  id", 0) == 0) ++ran_lines;
  }
  EXPECT_EQ(ran_lines, 2);

  // (a name that long does not pass as a parameter file name: renamed)
  std::filesystem::copy_file(name, "sub21.par", std::filesystem::copy_options::overwrite_existing);
  r = read_back("sub21.par");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.nq, 21);
  EXPECT_EQ(model.kkfit(1), 21);
  for (int q = 1; q <= 21; ++q) {
    EXPECT_EQ(numbers.nrand(q), 1) << q;
    EXPECT_EQ(numbers.ncov(q), 1) << q;
    EXPECT_EQ(numbers.nfix(q), 1) << q;
  }
  // the diagonal keeps each trait's own variance: part trait 1 is trait 22
  EXPECT_EQ(model.cov(1, 1), 22.0);
  EXPECT_EQ(model.cov(21, 1), 2.0);
}

}  // namespace
}  // namespace zl
