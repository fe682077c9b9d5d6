// Reduction of the pedigree to the animals linked to the data.
#include "pedigree/reducepeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "io/fmt.h"
#include "pedigree/pedigrees.h"
#include "pedstage_fixture.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/pedigreelist.h"

namespace {

using namespace zl;
using namespace pedstage;

class Reduce : public PedStage {
 protected:
  void SetUp() override {
    PedStage::SetUp();
    set_model({"NRM"}, {"animal"});
  }
  static std::string row(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += fmt::I(x, 16);
    return s;
  }
  // The reduction of pedigree file ped with two genetic-group shares
  // ("+GGRP 2") after its identity columns, the data of the animal given.
  static Outcome reduce_with_two_groups(const std::string& ped, int animal) {
    geneticgroups.ggrpeds = geneticgroups.gengroups = true;
    geneticgroups.nggroups = 2;
    pedigreelist.nidin = 4;
    write_file("p.ped", ped);
    data({animal});
    return stage(reducepeds);
  }
};

TEST_F(Reduce, KeepsTheDataAnimalsAndTheirAncestors) {
  write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 0\n6 4 0\n");
  data({5});
  Outcome r = stage(reducepeds);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("Found redundant animals in pedigree"));
  EXPECT_TRUE(r.shows(" ... wrote file \"ReducedPedFile.dat\""));
  EXPECT_TRUE(r.shows(" 4 6"));
  auto l = file_lines("ReducedPedFile.dat");
  std::vector<std::string> want = {row({5, 3, 0}), row({3, 1, 2}), row({1, 0, 0}), row({2, 0, 0})};
  EXPECT_EQ(l, want);
  EXPECT_EQ(filenames.pedfile, "ReducedPedFile.dat");
  EXPECT_FALSE(pedigreelist.pheadset);
}

TEST_F(Reduce, OrderMatchesRepeatedSweepsOfTheFile) {
  // a pedigree of several generations in random order, with repeated
  // records, parents without records and data animals outside it
  std::mt19937 rng(7);
  struct Rec {
    int a, s, d;
  };
  std::vector<Rec> ped;
  std::vector<int> prev;
  int id = 100;
  for (int g = 0; g < 7; ++g) {
    std::vector<int> cur;
    for (int i = 0; i < 40; ++i) {
      int a = id++;
      int s = 0, d = 0;
      if (!prev.empty()) {
        if (rng() % 5) s = prev[rng() % prev.size()];
        if (rng() % 5) d = prev[rng() % prev.size()];
        if (s == d) d = 0;
        if (rng() % 7 == 0) s = 5 + static_cast<int>(rng() % 40);  // parent without a record
      }
      cur.push_back(a);
      ped.push_back({a, s, d});
      if (rng() % 15 == 0) ped.push_back({a, s, d});
    }
    prev = cur;
  }
  std::shuffle(ped.begin(), ped.end(), rng);
  std::string text;
  for (auto& r : ped) text += std::to_string(r.a) + " " + std::to_string(r.s) + " " + std::to_string(r.d) + "\n";
  write_file("p.ped", text);
  std::vector<int> dat = {30000};
  for (int i = 0; i < 25; ++i) dat.push_back(100 + 160 + static_cast<int>(rng() % 120));
  data(dat);

  // reference: the data pass, then sweeps over the file until nothing is added
  std::vector<int> order;
  std::map<int, int> pos;
  auto add = [&](int x) {
    if (x > 0 && !pos.count(x)) {
      pos[x] = static_cast<int>(order.size());
      order.push_back(x);
    }
  };
  for (int a : dat) add(a);
  std::map<int, std::pair<int, int>> parents;
  for (std::size_t before = 0; before != order.size();) {
    before = order.size();
    for (auto& r : ped) {
      if (!pos.count(r.a)) continue;
      if (r.s > 0) parents[r.a].first = r.s;
      if (r.d > 0) parents[r.a].second = r.d;
      add(r.s);
      add(r.d);
    }
  }
  std::vector<std::string> want;
  for (int x : order) want.push_back(row({x, parents[x].first, parents[x].second}));

  Outcome r = stage(reducepeds);
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_TRUE(r.shows("Found redundant animals in pedigree"));
  EXPECT_EQ(file_lines("ReducedPedFile.dat"), want);
}

// Direct-maternal pair (both effects of one matrix, the calf in column 1,
// the dam in column 2): a dam named only in the second column, a foster
// dam with no record and no calf, keeps her line and her parents; only a
// dam without a line of her own is counted as lacking one.
TEST_F(Reduce, DamsOfTheSecondEffectOfAPairKeepTheirAncestors) {
  set_model({"NRM", "IDE"}, {"calf+dam", "none"});
  numbers.krand = 1;
  options.sigam = true;
  model.kranno2.alloc("kranno2", 1, 2, 1, 1, 0);
  model.kranno(2, 1) = 0;
  model.kranno2(1, 1) = 2;
  write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n5 0 0\n6 5 0\n7 0 0\n8 0 0\n9 7 8\n11 3 9\n");
  write_file("d.dat", "3 9 1.5\n11 10 2.5\n");
  Outcome r = stage(reducepeds);
  ASSERT_FALSE(r.stopped) << r.screen;
  std::vector<std::string> want = {row({3, 1, 2}),  row({9, 7, 8}), row({11, 3, 9}), row({10, 0, 0}),
                                   row({1, 0, 0}),  row({2, 0, 0}), row({7, 0, 0}),  row({8, 0, 0})};
  EXPECT_EQ(file_lines("ReducedPedFile.dat"), want);
  EXPECT_TRUE(r.shows(" 1 animal of the data has no line in pedigree file \"p.ped\"")) << r.screen;
}

TEST_F(Reduce, RepeatedAnimals) {
  // the same parents: one warning per repeat
  write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n3 1 2\n4 0 0\n3 1 2\n");
  data({3});
  Outcome r = stage(reducepeds);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("Duplicate ID in pedigree file - record no. 4  IDs 3 1 2"));
  EXPECT_TRUE(r.shows("Duplicate ID in pedigree file - record no. 6  IDs 3 1 2"));
  EXPECT_NE(r.log.find("Duplicate ID in pedigree file - record no. 6"), std::string::npos);
  // other parents: the run stops
  SetUp();
  write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n3 2 1\n");
  data({3});
  Outcome s = stage(reducepeds);
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(s.shows("Duplicate ID in pedigree file - record no. 4  IDs 3 2 1"));
  EXPECT_TRUE(s.shows("Mismatch with previous parental IDs given 1 2")) << s.screen;
  EXPECT_TRUE(s.shows(" ... the same animal in record 3 (line 3): 3 1 2")) << s.screen;
  // the same parents, other group shares: the run stops as well
  SetUp();
  Outcome g = reduce_with_two_groups("1 0 0 1000 0\n2 0 0 0 1000\n3 1 2 500 500\n3 1 2 400 600\n", 3);
  EXPECT_TRUE(g.stopped);
  EXPECT_TRUE(g.shows("Mismatch with previous values given for animal 3")) << g.screen;
  EXPECT_TRUE(g.shows(" ... column 4 (genetic-group share 1): 400 here, 500 before")) << g.screen;
}

TEST_F(Reduce, DataAnimalOutsideThePedigreeAndHeaderLines) {
  write_file("p.ped", "# animal sire dam\n1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 1 2\n");
  data({3, 99});
  Outcome r = stage(reducepeds);
  ASSERT_FALSE(r.stopped) << r.screen;
  std::vector<std::string> want = {row({3, 1, 2}), row({99, 0, 0}), row({1, 0, 0}), row({2, 0, 0})};
  EXPECT_EQ(file_lines("ReducedPedFile.dat"), want);
}

// Data animals without a line of their own enter the reduced file as base
// animals, and the reduction counts them (a parent without a line is no
// data animal).  What the user reads afterwards names the user's file: the
// list's screen line and the header of "SumPedigree.out".
TEST_F(Reduce, DataAnimalsWithoutALineAreCountedAndTheUsersFileIsNamed) {
  write_file("p.ped", "1 0 0\n3 1 2\n5 3 0\n6 1 0\n10 0 0\n11 0 0\n12 10 11\n");
  data({5, 7, 8});
  Outcome r = stage(reducepeds);
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(filenames.pedfile, "ReducedPedFile.dat");
  const std::string line =
      " 2 animals of the data have no line in pedigree file \"p.ped\": taken as base animals (parents unknown)";
  EXPECT_TRUE(r.shows(line + "\n")) << r.screen;
  EXPECT_NE(r.log.find(line), std::string::npos);

  Outcome l = stage(pedigree_list);
  ASSERT_FALSE(l.stopped) << l.screen;
  EXPECT_FALSE(l.shows("no line in pedigree file")) << l.screen;  // counted once, by the reduction
  EXPECT_TRUE(l.shows(" Pedigree file                  =   p.ped\n")) << l.screen;
  const std::string sum = slurp("SumPedigree.out");
  EXPECT_NE(sum.find(" Pedigree file          :   \"p.ped\""), std::string::npos) << sum;
  EXPECT_EQ(sum.find("ReducedPedFile"), std::string::npos) << sum;
}

// A data file whose usable records name no animal would reduce the
// pedigree to nothing: the run stops naming the data, before any file is
// written.
TEST_F(Reduce, NoUsableRecordStopsNamingTheData) {
  write_file("p.ped", "1 0 0\n3 1 2\n5 3 0\n");
  write_file("d.dat", "5 -123456789\n3 -123456789\n");
  Outcome r = stage(reducepeds);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows(" Data file \"d.dat\": no usable record holds the code of an animal\n"
                      "   ... records read = 2, usable records = 0\n"
                      "   ... so no animal of pedigree file \"p.ped\" is linked to the data\n"))
      << r.screen;
  EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat"));
}

TEST_F(Reduce, WhenNothingIsReduced) {
  struct Case {
    std::string what;
    std::function<void()> set;
    std::vector<int> dat;
  };
  const std::vector<Case> cases = {
      {"every animal linked", [] {}, {5, 6}},
      {"sire model", [] { options.siremodel = true; }, {5}},
      {"sex codes", [] { pedigreelist.sexpredef = true; }, {5}},
      {"inbreeding given", [] { pedigreelist.inbrpredef = true; }, {5}},
      {"pre-processed", [] { options.pedpreproc = true; }, {5}},
      {"solution only", [] { options.solvitonly = true; }, {5}},
  };
  for (const auto& c : cases) {
    SetUp();
    write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 0\n6 4 0\n");
    data(c.dat);
    c.set();
    pedigreelist.pheadset = true;
    Outcome r = stage(reducepeds);
    EXPECT_FALSE(r.stopped) << c.what;
    EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat")) << c.what;
    EXPECT_EQ(filenames.pedfile, "p.ped") << c.what;
    // scanned by the reduction and kept, or cleared for the list to scan
    EXPECT_EQ(pedigreelist.pheadset, c.what == "every animal linked") << c.what;
  }
  // a sire model asks for it with "--redped"
  SetUp();
  write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 0\n6 4 0\n");
  data({5});
  options.siremodel = options.reduce_peds = true;
  ASSERT_FALSE(stage(reducepeds).stopped);
  EXPECT_TRUE(std::filesystem::exists("ReducedPedFile.dat"));
}

TEST_F(Reduce, UnreadableRecordIsAnErrorNotAShorterPedigree) {
  // the column check stops at the blank line, the reduction reads on
  write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n\n4 1 x\n5 4 3\n");
  data({5});
  Outcome r = stage(reducepeds);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("Read error encountered for pedigree file")) << r.screen;
  EXPECT_TRUE(r.shows("no. of records read so far = 3"));
  EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat"));
}

TEST_F(Reduce, KeepsEveryColumnOfTheInput) {
  // further columns (a birth year, a name) as the line gives them, each in
  // 16 characters; one of 16 or more in full after a blank, neither cut
  // nor run into the column before it; a line of fewer columns (the first
  // too) keeps its own, and an animal without a record gets none (8 is
  // left out)
  write_file("p.ped",
             "1 0 0\n2 0 0 1998 abcdefghijklmnopqrstuvwxyz\n3,1,2,1999,abcdefghijklmnop\n"
             "4 1 2 1999 x4\n5 3 9 2001 x41\n6 4 0\n7 6 0 2003 x7\n8 0 0 2002 x8\n");
  data({5, 7});
  Outcome t = stage(reducepeds);
  ASSERT_FALSE(t.stopped) << t.screen;
  const std::string year = fmt::I(1999, 16);
  std::vector<std::string> text = {row({5, 3, 9, 2001}) + fmt::A("x41", 16),
                                   row({7, 6, 0, 2003}) + fmt::A("x7", 16),
                                   row({3, 1, 2}) + year + " abcdefghijklmnop",
                                   row({9, 0, 0}),
                                   row({6, 4, 0}),
                                   row({1, 0, 0}),
                                   row({2, 0, 0, 1998}) + " abcdefghijklmnopqrstuvwxyz",
                                   row({4, 1, 2}) + year + fmt::A("x4", 16)};
  EXPECT_EQ(file_lines("ReducedPedFile.dat"), text);

  // "+GGRP 2": the shares travel with the animals as numbers (one written
  // wider than 16 characters, or with a sign, as its number); an animal
  // without a record of its own gets shares of -1 (unknown), as without
  // the reduction
  SetUp();
  Outcome r = reduce_with_two_groups(
      "1 0 0 1000 0\n2 0 0 0 1000\n3 1 2 00000000000000000500 +500\n4 1 2 500 500\n5 3 9 500 500\n", 5);
  ASSERT_FALSE(r.stopped) << r.screen;
  std::vector<std::string> want = {row({5, 3, 9, 500, 500}), row({3, 1, 2, 500, 500}), row({9, 0, 0, -1000, -1000}),
                                   row({1, 0, 0, 1000, 0}), row({2, 0, 0, 0, 1000})};
  EXPECT_EQ(file_lines("ReducedPedFile.dat"), want);
}

}  // namespace
