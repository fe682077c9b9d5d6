// PSEUDOFIX against dense algebra of the model it fits (pseudofix_dense.h):
// a bull treated as fixed with known dams of his calves (and the same
// calves with the dams unknown, and without PSEUDOFIX), the worked example
// of the manual, an inbred pedigree whose two fixed animals are half sibs
// with parents of their own, and bulls below a fixed sire and a fixed
// grandsire in both sire models.  Every inverse builder and the direct
// route give the one answer.  The edges of the block (its lines, pruning,
// pairs, the factor, levels the data cannot estimate, two traits) are in
// pseudofix_edges_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pseudofix_dense.h"

namespace pseudofix_e2e {

// ---- a bull treated as fixed, four calves ----

const char* const kCalvesPar =
    "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n  RAN animal NRM\n"
    "  TRAIT y\nEND\nVARIANCE animal 1\n  2.0\nVARIANCE residual 1\n  3.0\n";

// Four calves of bull 1 out of dams 2 and
// 3, records on the dams and calves, --like1 at animal 2, residual 3; the
// same with the dams unknown, and without PSEUDOFIX.  The old inverse
// (offspring diagonal of the real parents, parent elements scaled by 4/3)
// gave a log L no dense model has where the dams are known.
TEST(PseudoFixedModel, FourCalvesOfAFixedBull) {
  struct Form {
    const char* name;
    const char* ped;
    bool fix;
  };
  const char* known = "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 2\n6 1 3\n7 1 3\n";
  const Form forms[] = {{"dams known", known, true},
                        {"dams unknown", "1 0 0\n2 0 0\n3 0 0\n4 1 0\n5 1 0\n6 1 0\n7 1 0\n", true},
                        {"no PSEUDOFIX", known, false}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const fs::path w = fs::current_path() / "pseudofix-calves";
    fs::remove_all(w);
    fs::create_directories(w);
    std::ofstream(w / "p.ped") << f.ped;
    std::ofstream(w / "d.dat") << "2 2 9.5\n3 2 10.4\n4 1 13.1\n5 2 10.2\n6 1 11.7\n7 2 10.8\n";
    Given g;
    g.A = animal_nrm(w / "p.ped", g.N);
    condition(g, f.fix ? std::vector<int>{1} : std::vector<int>{});
    set_records(g, rows_of(w / "d.dat"), 2);
    DenseReml d = reml(g);
    ASSERT_TRUE(d.eval({3.0, 2.0}, nullptr, nullptr));
    expect_routes(w, std::string(kCalvesPar) + (f.fix ? "PSEUDOFIX\n  animal 1\nEND\n" : ""), d.logl,
                  f.fix && f.ped == known ? kAnimalRoutes : std::vector<std::string>{""});
  }
}

// The worked example of the manual: BLUP at animal 4, residual 2 on both
// routes, and the iterative solution; the calves of the fixed bull have
// accuracies relative to 3/4 of the variance, not to 1.
TEST(PseudoFixedModel, WorkedExampleOfTheManual) {
  for (const char* route : {"", "--dense"}) {
    SCOPED_TRACE(route);
    const fs::path w = copy_case("manual_pseudofix", "pseudofix-manual");
    run(w, slurp(w / "calves.par"), std::string("--blup ") + route);
    Given g;
    g.A = animal_nrm(w / "calves.ped", g.N);
    condition(g, {1});
    set_records(g, rows_of(w / "calves.dat"), 2);
    int moved = 0;
    const std::vector<Level> want = blup(g, 2.0, 4.0);
    expect_solutions(w / "RnSoln_animal.dat", g, want, &moved);
    EXPECT_EQ(moved, 24);
    if (*route) continue;

    // the iterative solution reads the same inverse
    run(w, slurp(w / "calves.par"), "--solvit");
    const Rows lines = rows_of(w / "RnSoln_animal.dat");  // the header has no numbers
    ASSERT_EQ(static_cast<int>(lines.size()), g.N);
    for (const auto& l : lines) EXPECT_NEAR(l[3], want[static_cast<std::size_t>(l[1] - 1)].sol, 1e-4) << l[1];
  }
}

// Inbreeding, and the two fixed animals half sibs with parents of their
// own and the parents of three inbred animals (a block among the fixed
// animals): log L at the start by every route, the REML estimates, and
// BLUP at the start.
TEST(PseudoFixedModel, InbredPedigreeWithTwoFixedParents) {
  const fs::path w = copy_case("pseudofix_inbred", "pseudofix-inbred");
  const std::string par = slurp(w / "run.par");
  Given g;
  g.A = animal_nrm(w / "p.ped", g.N);
  condition(g, {25, 30});
  set_records(g, rows_of(w / "d.dat"), 2);
  DenseReml d = reml(g);
  ASSERT_TRUE(d.eval({4.0, 3.0}, nullptr, nullptr));
  expect_routes(w, par, d.logl, kAnimalRoutes);

  run(w, par, "--blup");
  int moved = 0;
  expect_solutions(w / "RnSoln_animal.dat", g, blup(g, 4.0, 3.0), &moved);
  EXPECT_GE(moved, 10);

  expect_reml_maximum(w, par, d, {4.0, 3.0});
}

// Both sire models on the bulls of figures_sire_accuracy with bull 1 (a
// grandsire of many, founder) and bull 12 (his sire and maternal
// grandsire not fixed) treated as fixed: log L on both routes, BLUP, and
// with maternal grand-dams the REML estimates.  A son of fixed bull 12
// counts his sire as known: 11/16, 10/16 with grand-dams.
TEST(PseudoFixedModel, BullsBelowAFixedSireAndGrandsire) {
  for (bool mgd : {false, true}) {
    SCOPED_TRACE(mgd ? "SIRE+MGD" : "SIRE");
    const std::string par = std::string("ANALYSIS UNI\nDATA d.dat\n  sire 30\n  herd 4\n  y\nEND\nPEDIGREE ") +
                            (mgd ? "pmgd.ped SIRE+MGD" : "p.ped SIRE") +
                            "\nMODEL\n  FIX herd\n  RAN sire NRM\n  TRAIT y\nEND\nVARIANCE sire 1\n  1.5\n"
                            "VARIANCE residual 1\n  8.0\nPSEUDOFIX\nsire 1\nsire 12\nEND\n";
    const fs::path w = copy_case("figures_sire_accuracy", "pseudofix-sires");
    Given g;
    g.A = sire_nrm(w / (mgd ? "pmgd.ped" : "p.ped"), mgd, g.N);
    condition(g, {1, 12});
    set_records(g, rows_of(w / "d.dat"), 4);
    DenseReml d = reml(g);
    ASSERT_TRUE(d.eval({8.0, 1.5}, nullptr, nullptr));
    expect_routes(w, par, d.logl, {"", "--dense"});

    run(w, par, "--blup");
    int moved = 0;
    expect_solutions(w / "RnSoln_sire.dat", g, blup(g, 8.0, 1.5), &moved);
    EXPECT_GE(moved, 3);

    if (!mgd) continue;
    expect_reml_maximum(w, par, d, {8.0, 1.5});
  }
}

// An X-linked matrix takes no fixed animal: the run stops, naming it.
TEST(PseudoFixedModel, XLinkedMatrixRefusesAFixedAnimal) {
  const fs::path w = fs::current_path() / "pseudofix-xlinked";
  fs::remove_all(w);
  fs::create_directories(w);
  std::ofstream(w / "p.ped") << "1 0 0 1\n2 0 0 2\n3 1 2 1\n4 1 2 2\n";
  std::ofstream(w / "d.dat") << "1 1 1 9.9\n2 2 2 8.1\n3 3 1 9.1\n4 4 2 8.7\n";
  std::string screen;
  EXPECT_EQ(zl_e2e::run_par_text(w,
                                 "ANALYSIS UNI\nDATA d.dat\n  animal\n  xanim\n  sex 2\n  y\nEND\nPEDIGREE p.ped +SEX\n"
                                 "MODEL\n  FIX sex\n  RAN animal NRM\n  RAN xanim SEX\n  TRAIT y\nEND\n"
                                 "VARIANCE animal 1\n  2.0\nVARIANCE xanim 1\n  1.0\nVARIANCE residual 1\n  3.0\n"
                                 "PSEUDOFIX\n  xanim 1\nEND\n",
                                 "--like1", screen),
            1);
  EXPECT_NE(screen.find(" xlinked NRM inverse & PSEUDOFIX"), std::string::npos) << screen;
  EXPECT_NE(screen.find("   ... animal 1 is treated as fixed (PSEUDOFIX): an X-linked relationship matrix"),
            std::string::npos)
      << screen;
}

}  // namespace pseudofix_e2e
