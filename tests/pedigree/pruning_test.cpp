// Pruning, renumbering and the pedigree statistics of each relationship
// matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "io/fmt.h"
#include "pedigree/pedigrees.h"
#include "pedstage_fixture.h"
#include "state/pedigreelist.h"

namespace {

using namespace zl;
using namespace pedstage;

std::string fmt_loop(int l) { return zl::fmt::I(l, 4); }

class Prune : public PedStage {
 protected:
  // Pedigree lines, records per animal (an animal listed k times has k
  // records); runs the list and pruning.
  static Outcome prune(const std::string& ped, const std::vector<int>& recs) {
    write_file("p.ped", ped);
    data(recs);
    return stage([] {
      pedigree_list();
      secateurs();
    });
  }
  // Identities with sire and dam identities of matrix k after pruning.
  static std::vector<std::array<int, 3>> pruned(int k = 1) {
    auto& P = pedigreelist;
    std::vector<std::array<int, 3>> v;
    for (int i = 1; i <= P.nannew(k); ++i) {
      int s = P.jdwec(i, k), d = P.kdwec(i, k);
      v.push_back({P.idwec(i, k), s > 0 ? P.idwec(s, k) : 0, d > 0 ? P.idwec(d, k) : 0});
    }
    return v;
  }
  // The block of one matrix in "SumPedigree.out", from its empty first line.
  static std::vector<std::string> block() {
    auto l = file_lines("SumPedigree.out");
    auto t = std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.find("Pedigree Structure") != std::string::npos; });
    if (t == l.end()) return {};
    return std::vector<std::string>(t - 1, l.end());
  }
};

TEST_F(Prune, RemovalTravelsDownFromFounders) {
  set_model({"NRM"});
  options.verbose = true;
  // 1 -> 10 -> 20 (records): 1 goes in loop 1, 10 in loop 2
  // 2 (records) -> 11 -> 21: 21 goes in loop 1, 11 stays (one offspring)
  // 3 with two offspring stays
  Outcome r = prune("1 0 0\n10 1 0\n20 10 0\n2 0 0\n11 2 0\n21 11 0\n3 0 0\n12 3 0\n13 3 0\n", {20, 2, 12, 13});
  ASSERT_FALSE(r.stopped) << r.screen;
  std::vector<std::array<int, 3>> want = {{2, 0, 0}, {3, 0, 0}, {11, 2, 0}, {12, 3, 0}, {13, 3, 0}, {20, 0, 0}};
  EXPECT_EQ(pruned(), want);
  EXPECT_EQ(pedigreelist.nannew(1), 6);
  EXPECT_TRUE(r.shows("    Pruning : loop=   1      1      1")) << r.screen;
  EXPECT_TRUE(r.shows("    Pruning : loop=   2      1      0"));
  EXPECT_FALSE(r.shows("loop=   3"));
  EXPECT_TRUE(r.shows("New no. of animals      = 6"));
  // the list of identities is released, the pruned copies live on
  EXPECT_FALSE(pedigreelist.idvec.allocated());
  EXPECT_FALSE(pedigreelist.jdvec.allocated());
}

TEST_F(Prune, AgreesWithThePlainLoopsOnRandomPedigrees) {
  int most = 0;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SetUp();
    set_model({"NRM"});
    std::mt19937 rng(seed);
    int n = 400;
    std::string ped;
    std::vector<int> s(static_cast<std::size_t>(n) + 1, 0), d(static_cast<std::size_t>(n) + 1, 0), rec;
    for (int i = 1; i <= n; ++i) {
      if (i > 20 && rng() % 4) s[static_cast<std::size_t>(i)] = 1 + static_cast<int>(rng() % static_cast<unsigned>(i - 1));
      if (i > 20 && rng() % 4) d[static_cast<std::size_t>(i)] = 1 + static_cast<int>(rng() % static_cast<unsigned>(i - 1));
      // chains of single offspring, so that removal goes on over loops
      if (i > 20 && rng() % 3 == 0) {
        s[static_cast<std::size_t>(i)] = i - 1;
        d[static_cast<std::size_t>(i)] = 0;
      }
      if (d[static_cast<std::size_t>(i)] == s[static_cast<std::size_t>(i)]) d[static_cast<std::size_t>(i)] = 0;
      ped += std::to_string(i) + " " + std::to_string(s[static_cast<std::size_t>(i)]) + " " +
             std::to_string(d[static_cast<std::size_t>(i)]) + "\n";
      int k = rng() % 5 == 0 ? static_cast<int>(rng() % 4) : 0;
      for (int j = 0; j < k; ++j) rec.push_back(i);
    }
    // the loops as written: marks on the state at the start of each loop
    std::vector<int> nrec(static_cast<std::size_t>(n) + 1, 0), noff(static_cast<std::size_t>(n) + 1, 0),
        alive(static_cast<std::size_t>(n) + 1, 1);
    for (int a : rec) ++nrec[static_cast<std::size_t>(a)];
    for (int i = 1; i <= n; ++i) {
      if (s[static_cast<std::size_t>(i)] > 0) ++noff[static_cast<std::size_t>(s[static_cast<std::size_t>(i)])];
      if (d[static_cast<std::size_t>(i)] > 0) ++noff[static_cast<std::size_t>(d[static_cast<std::size_t>(i)])];
    }
    auto S = s, D = d;
    int loops = 0;
    for (;;) {
      std::vector<int> mark(static_cast<std::size_t>(n) + 1, 0);
      bool any = false;
      for (int i = 1; i <= n; ++i)
        if (alive[static_cast<std::size_t>(i)] && nrec[static_cast<std::size_t>(i)] < 1 && noff[static_cast<std::size_t>(i)] < 2 &&
            S[static_cast<std::size_t>(i)] == 0 && D[static_cast<std::size_t>(i)] == 0)
          mark[static_cast<std::size_t>(i)] = 1, any = true;
      for (int i = 1; i <= n; ++i)
        if (mark[static_cast<std::size_t>(i)] != 1 && alive[static_cast<std::size_t>(i)] && nrec[static_cast<std::size_t>(i)] < 1 &&
            noff[static_cast<std::size_t>(i)] < 1)
          mark[static_cast<std::size_t>(i)] = 2, any = true;
      if (!any) break;
      ++loops;
      for (int i = 1; i <= n; ++i) {
        if (S[static_cast<std::size_t>(i)] > 0 && mark[static_cast<std::size_t>(S[static_cast<std::size_t>(i)])] == 1) S[static_cast<std::size_t>(i)] = 0;
        if (D[static_cast<std::size_t>(i)] > 0 && mark[static_cast<std::size_t>(D[static_cast<std::size_t>(i)])] == 1) D[static_cast<std::size_t>(i)] = 0;
        if (mark[static_cast<std::size_t>(i)]) alive[static_cast<std::size_t>(i)] = 0;
      }
    }
    std::vector<std::array<int, 3>> want;
    for (int i = 1; i <= n; ++i)
      if (alive[static_cast<std::size_t>(i)]) want.push_back({i, S[static_cast<std::size_t>(i)], D[static_cast<std::size_t>(i)]});

    options.details = true;
    options.selfing = true;  // parents drawn at random serve as sires and dams
    Outcome r = prune(ped, rec);
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(pruned(), want) << seed;
    most = std::max(most, loops);
    if (loops > 0) {
      EXPECT_TRUE(r.shows("Pruning : loop=" + fmt_loop(loops))) << seed << " " << loops;
    }
    EXPECT_FALSE(r.shows("Pruning : loop=" + fmt_loop(loops + 1)));
  }
  EXPECT_GE(most, 3);  // removal went on over several loops
}

TEST_F(Prune, SummaryOfAMatrix) {
  set_model({"NRM"});
  // records: 3 once, 4 twice, 5 three times, 6 once; nothing is pruned
  Outcome r = prune("1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 2\n", {3, 4, 4, 5, 5, 5, 6});
  ASSERT_FALSE(r.stopped) << r.screen;
  // counts by hand; layouts: label from column 2, "=" in column 45
  std::vector<std::string> want = {
      "",
      "*****Pedigree Structure for random effect :    1  ****************************",
      " Original no. of animals                    =         6",
      " No. of animals after pruning               =         6",
      "  ... proportion (%) remaining              =     100.0",
      "",
      " No. of levels w/out records                =         2",
      " No. of levels with records                 =         4  100.0%",
      "  ...  1 record(s)                          =         2   50.0%",
      "  ...  2 record(s)                          =         1   25.0%",
      "  ...  3 record(s)                          =         1   25.0%",
      "  ",
      " No. of animals w/out offspring             =         1   16.7%",
      " No. of animals with offspring              =         5   83.3%",
      "  ... and records                           =         3   50.0%",
      "  ",
      " No. of animals with unknown sire           =         2",
      " No. of animals with unknown dam            =         3",
      " No. of animals with both parents unknown   =         2",
      " No. of animals with records                =",
      "  ... and unknown sire                      =         0",
      "  ... and unknown dam                       =         1",
      "  ... and both parents unknown              =         0",
      " No. of sires                               =         3",
      "  ... with progeny in the data              =         3",
      "  ... with records & progeny in data        =         2",
      " No. of dams                                =         2",
      "  ... with progeny in the data              =         2",
      "  ... with records & progeny in data        =         1",
      "",
      " No. of animals with known/unpruned grand-parents",
      "  ... with paternal grandsire               =         2",
      "  ... with paternal granddam                =         1",
      "  ... with maternal grandsire               =         1",
      "  ... with maternal granddam                =         1",
  };
  EXPECT_EQ(block(), want);
}

TEST_F(Prune, RecordThresholdsOfRandomRegressions) {
  set_model({"NRM"});
  options.randreg = true;
  zl::model.kkfit(1) = 1;  // thresholds 0, 1 and 2
  Outcome r = prune("1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 2\n", {3, 4, 4, 5, 5, 5, 6});
  ASSERT_FALSE(r.stopped) << r.screen;
  std::string sum = slurp("SumPedigree.out");
  for (const char* s : {" Minimum no. of records specified           =         0",
                        " No. of animals with at least  0 records    =         6  150.0%",
                        " Minimum no. of records specified           =         2",
                        // threshold 1: parents of animals with records are 1 to 5
                        "    have at least  1 records                =         5",
                        "    themselves or on a parent               =         4",
                        "    themselves, on a parent or sib(s)       =         4   66.7%",
                        "    ... in the data                         =         4  100.0%"})
    EXPECT_NE(sum.find(s), std::string::npos) << s << "\n" << sum;
}

TEST_F(Prune, FounderWithOneOffspringAndTheShareRemaining) {
  set_model({"NRM"});
  Outcome r = prune("1 0 0\n2 0 0\n3 1 2\n", {2, 3});
  ASSERT_FALSE(r.stopped) << r.screen;
  std::vector<std::array<int, 3>> want = {{2, 0, 0}, {3, 0, 2}};
  EXPECT_EQ(pruned(), want);
  auto b = block();
  ASSERT_GT(b.size(), 5u);
  EXPECT_EQ(b[3], " No. of animals after pruning               =         2");
  EXPECT_EQ(b[4], "  ... proportion (%) remaining              =      66.7");
  // a pruned founder's offspring counts with an unknown sire
  EXPECT_NE(slurp("SumPedigree.out").find(" No. of animals with unknown sire           =         2"), std::string::npos);
}

TEST_F(Prune, NoPruningStillSummarises) {
  for (int which = 0; which < 3; ++which) {
    SetUp();
    set_model({"NRM"});
    options.noprune = which == 0;
    options.bluponly = which == 1;
    options.sigam = which == 2;
    Outcome r = prune("1 0 0\n2 0 0\n3 1 2\n", {2, 3});
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(pedigreelist.nannew(1), 3);
    auto b = block();
    ASSERT_GT(b.size(), 5u);
    EXPECT_EQ(b[4], "  ... proportion (%) remaining              =     100.0");
  }
  // sire models and solution-only runs get their copies only
  SetUp();
  set_model({"NRM"});
  options.siremodel = true;
  Outcome r = prune("1 0 0\n2 0 0\n3 1 2\n", {2, 3});
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(pedigreelist.nannew(1), 3);
  EXPECT_TRUE(block().empty());
  EXPECT_TRUE(pedigreelist.idvec.allocated());
}

// Two effects that share a matrix are pruned and summarised once, with the
// records of both: the second effect's animals stay in the matrix.
TEST_F(Prune, SharedMatrixIsPrunedOnceWithTheRecordsOfEveryEffect) {
  set_model({"NRM", "NRM", "NRM"}, {"animal", "animal", "maternal"});
  write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n4 0 0\n5 4 0\n");
  // columns: animal, animal (same matrix), maternal, trait
  write_file("d.dat", "3 5 5 1.0\n2 5 3 1.0\n");
  Outcome r = stage([] {
    pedigree_list();
    secateurs();
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(pedigreelist.iranno(1), 1);
  EXPECT_EQ(pedigreelist.iranno(2), 1);
  EXPECT_EQ(pedigreelist.iranno(3), 2);
  // matrix 1 by the records of effects 1 (animals 3, 2) and 2 (animal 5,
  // twice): the founders 1 and 4 go, 5 stays without its sire
  std::vector<std::array<int, 3>> want1 = {{2, 0, 0}, {3, 0, 2}, {5, 0, 0}};
  EXPECT_EQ(pruned(1), want1);
  // matrix 2 by those of effect 3 (animals 5, 3): the founders go
  std::vector<std::array<int, 3>> want2 = {{3, 0, 0}, {5, 0, 0}};
  EXPECT_EQ(pruned(2), want2);
  std::string sum = slurp("SumPedigree.out");
  EXPECT_NE(sum.find("Pedigree Structure for random effect :    1"), std::string::npos);
  EXPECT_EQ(sum.find("Pedigree Structure for random effect :    2"), std::string::npos);
  EXPECT_NE(sum.find("Pedigree Structure for random effect :    3"), std::string::npos);
  // the summary of matrix 1 counts the records of both effects
  EXPECT_NE(sum.find(" No. of levels with records                 =         3  100.0%"), std::string::npos) << sum;
}

}  // namespace
