// A derivative-free search's end judged on the units of its best point:
// when the units the search ran on held a matrix of two rows or more at an
// edge of them (held_by_search_units).  Two traits of one-way data, a
// group matrix and a residual matrix given as starts; the best point is
// the start, and the units the search ran on are set by hand.  Units are
// powers of two near a row's standard deviation (1 from 1/8 to 8): the
// rank a group matrix keeps on units u is an eigenvalue of 1e-6 u^2, the
// floor of a factor diagonal 1.5e-4 u.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/units.h"
#include "maximise/pointunits.h"
#include "run/runoptions.h"
#include "run/zelmor.h"
#include "state/estimates_record.h"
#include "state/reset.h"
#include "test_files.h"

namespace zl {
namespace {

class PointUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    io::close_all_units();
    std::filesystem::remove("ZELMOR.log");
  }
  void TearDown() override { io::close_all_units(); }
};

// The set-up of the two-trait one-way model with the group matrix g and
// the residual matrix e (upper triangles) as starts, its start the best
// point; false where it stopped.
bool start_at(const std::string& g, const std::string& e) {
  testing_files::write_file("d2.dat",
                            "1 1 10 21\n2 1 12 20\n3 1 14 25\n4 2 8 17\n5 2 9 19\n6 2 13 22\n7 3 15 26\n8 3 17 27\n"
                            "9 3 16 24\n10 4 11 20\n11 4 10 18\n12 4 12 23\n");
  testing_files::write_file("run.par", "ANALYSIS MUV 2\nDATA d2.dat\n  rec\n  grp 4\n  y1\n  y2\nEND\nMODEL EQ\n  MEAN\n"
                                       "  SUB rec\n  RAN grp IDE\n  TRAIT y1 1\n  TRAIT y2 2\nEND\nVARIANCE grp 2\n  " +
                                           g + "\nVARIANCE residual 2\n  " + e + "\n");
  set_command_line(std::vector<std::string>{"--batch", "--dare", "run"});
  try {
    prepare_run();
  } catch (const Stop&) {
    return false;
  }
  auto& es = estimates;
  es.parbest = es.parvec;
  es.xbest = -100.0;
  es.has_best = true;
  return true;
}

TEST_F(PointUnits, AMatrixHeldAtAnEdgeOfTheSearchsUnits) {
  struct Case {
    const char* what;
    const char* g;
    const char* e;
    std::vector<double> ug, ue;  // the units the search ran on, of the group's and the residual's rows
    bool held;
  };
  // the group matrix 4 2-d / 1 with d = 3.2e-4: its smallest eigenvalue
  // is 2.56e-4 (the determinant 4 d - d^2 over the trace, nearly), at the
  // rank units of 16 keep; its largest variance (sd 2) has unit 1
  const char* edge = "4 1.99968 1";
  const Case cases[] = {
      {"group at the edge of its rank on units 16", edge, "6 1 8", {16, 16}, {1, 1}, true},
      {"the same on its own units", edge, "6 1 8", {1, 1}, {1, 1}, false},
      {"a group far from that edge on units 16", "4 1 1", "6 1 8", {16, 16}, {1, 1}, false},
      // a variance gone to 0 (its row's unit far below the start's), the
      // row of the largest variance on its own unit: a maximum on the edge
      // of the parameter space, whatever the start
      {"a variance near 0 beside one on its own unit", "4 0 2.5e-4", "6 1 8", {1, 16}, {1, 1}, false},
      // the residual 9 2.9997 / 1: the second diagonal of its factor is
      // (1 - 2.9997^2 / 9)^1/2 = 0.0141, below twice the floor 1.5e-4 x 64
      {"a residual diagonal at its floor on units 64", "4 1 1", "9 2.9997 1", {1, 1}, {64, 64}, true},
      {"the same on its own units", "4 1 1", "9 2.9997 1", {1, 1}, {1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    ASSERT_TRUE(start_at(c.g, c.e));
    auto& es = estimates;
    for (int r = 1; r <= 2; ++r) {
      es.unitsc(r, 1) = c.ug[static_cast<std::size_t>(r - 1)];
      es.unitsc(r, 0) = c.ue[static_cast<std::size_t>(r - 1)];
    }
    EXPECT_EQ(held_by_search_units(), c.held);
    io::close_all_units();
  }
}

}  // namespace
}  // namespace zl
