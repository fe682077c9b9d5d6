// How deep a pedigree the default inbreeding algorithm traces, as the
// manual states it (section 4): with --maxgen at its default of 23, an
// animal whose line of ancestors spans 21 generations is traced, one of 22
// generations stops the run with "Error in Tier's algorithm" and its
// advice, unless the line runs through sires alone (every position of
// generation 22 but its first 12 is beyond the arrays), and 23 always
// stops; --maxgen24 or --meuw take the deeper pedigree.  The pedigree is
// a chain: animal g has animal g-1 as its sire (or dam), each with a record.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dense_reml.h"

namespace pedigree_depth {

namespace fs = std::filesystem;
using zl_e2e::slurp;

// The chain of depth generations above its last animal, through sires or
// dams, a record per animal, and the model of 9.1 on it.
void write_chain(const fs::path& w, int depth, bool sires) {
  fs::remove_all(w);
  fs::create_directories(w);
  std::ofstream ped(w / "p.ped"), dat(w / "p.dat");
  for (int g = 1; g <= depth + 1; ++g) {
    const int parent = g - 1;
    ped << g << ' ' << (sires ? parent : 0) << ' ' << (sires ? 0 : parent) << '\n';
    dat << g << ' ' << 1 + g % 3 << ' ' << 100 + (g * 37 % 23) << '\n';
  }
  std::ofstream(w / "run.par") << "ANALYSIS UNI\nDATA p.dat\n  animal\n  herd 3\n  y\nEND\nPEDIGREE p.ped\n"
                                  "MODEL\n  FIX herd\n  RAN animal NRM\n  TRAIT y\nEND\n"
                                  "VARIANCE animal 1\n  40.0\nVARIANCE residual 1\n  60.0\n";
}

TEST(PedigreeDepth, TheDefaultMaxgenTracesTwentyOneGenerations) {
  struct Row {
    int depth;
    bool sires;
    const char* options;
    int rc;
  };
  std::vector<Row> rows = {
      {21, false, "--blup", 0},        {22, false, "--blup", 1},          {22, false, "", 1},
      {22, false, "--solvit", 1},      {22, true, "--blup", 0},           {23, true, "--blup", 1},
      {22, false, "--maxgen24 --blup", 0}, {22, false, "--meuw --blup", 0}, {22, false, "--meuwissen --blup", 0},
  };
  // the sanitizer build (many times slower) takes the edge and the limit
  // raised; the checked build takes every row
  if (ZL_SANITIZED) rows = {rows[0], rows[1], rows[6]};
  const fs::path w = fs::current_path() / "pedigree-depth";
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.depth) + (r.sires ? " sires " : " dams ") + r.options);
    write_chain(w, r.depth, r.sires);
    const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + r.options +
                            " run > screen.txt 2>&1 < /dev/null";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), r.rc);
    const std::string screen = slurp(w / "screen.txt");
    if (r.rc == 0) continue;
    EXPECT_NE(screen.find("Error in Tier's algorithm to calculate inbreeding coefficients?"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Try: Run option --meuwissen or --quaas"), std::string::npos) << screen;
  }
  fs::remove_all(w);
}

}  // namespace pedigree_depth
