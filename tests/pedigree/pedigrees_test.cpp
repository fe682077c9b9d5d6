// The pedigree file checks, the pedigree list and pre-processed pedigrees.
#include "pedigree/pedigrees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "data/datareader.h"
#include "pedigree/pedfile.h"
#include "pedigree/reducepeds.h"
#include "pedstage_fixture.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/nrminverse_record.h"
#include "state/pedigreelist.h"

namespace {

using namespace zl;
using namespace pedstage;

class PedFile : public PedStage {
 protected:
  // Opens the pedigree file as the first reader of a run does.
  static Outcome open_it() {
    return stage([] { open_pedfile(1); });
  }
};

TEST_F(PedFile, ColumnCheckDiagnosesTheFirstBadLine) {
  struct Case {
    std::string text;
    std::vector<std::string> shows;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"1 0 0\n12a 0 0\n",
       {"Error reading *first* column in pedigree file", "no. of records read successfully = 1",
        "last line read : \"12a 0 0\"", "non-numerical ID", "non-digit in position 3"},
       {}},
      {"4000000000 0 0\n",
       {"Error reading *first* column", "invalid ID", "the biggest integer number allowed is 2147483647"},
       {"non-numerical"}},
      {"15 x 0\n", {"Error reading *second* column", "non-digit in position 3"}, {}},
      {"5 2 2.5\n", {"Error reading *third* column"}, {}},
      {"2.5 0 0\n", {"Error reading *first* column", "last line read"}, {"invalid ID", "non-numerical"}},
      {"1 0 0\n# comment\n2 0 0\n", {"Error reading *first* column", "position 1"}, {}},
      {"1 0 0\n5 3\n", {"Error reading *third* column", "fewer than 3 values"}, {}},
      // a byte-order mark (before a header line too) would show as a stray byte
      {"\xEF\xBB\xBF" "1 0 0\n",
       {"non-digit in position 1\n   ... the character there is a byte-order mark (bytes EF BB BF"},
       {"\n\xEF\n"}},
      {"\xEF\xBB\xBF# animal sire dam\n1 0 0\n", {"the character there is a byte-order mark"}, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    set_model({"NRM"});
    write_file("p.ped", c.text);
    Outcome r = open_it();
    EXPECT_TRUE(r.stopped) << c.text;
    EXPECT_EQ(r.status, 1);
    for (const auto& s : c.shows) EXPECT_TRUE(r.shows(s)) << c.text << " lacks: " << s << "\n" << r.screen;
    for (const auto& s : c.lacks) EXPECT_FALSE(r.shows(s)) << c.text << " shows: " << s;
    EXPECT_NE(r.log.find("Programmed (error) stop"), std::string::npos);
  }
}

TEST_F(PedFile, HeaderLinesAreCountedAndSkipped) {
  set_model({"NRM"});
  write_file("p.ped", "# pedigree\n\n#  animal sire dam\n7 0 0\n\n8 7 0\n");
  Outcome r = stage([] {
    open_pedfile(1);
    std::string_view l;
    ASSERT_EQ(next_input_line(1, l), LineRead::Ok);
    EXPECT_EQ(l, "7 0 0");
    // a blank line ends the column check: a bad line after it is not seen
  });
  EXPECT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(pedigreelist.nskip_precs, 2);
  EXPECT_TRUE(pedigreelist.pheadset);

  // a file of header lines only, and an empty file
  for (const char* text : {"# only a header\n", ""}) {
    SetUp();
    set_model({"NRM"});
    write_file("p.ped", text);
    Outcome e = open_it();
    EXPECT_TRUE(e.stopped);
    EXPECT_EQ(e.stoptext, "pheadset");
  }
  SetUp();
  set_model({"NRM"});
  Outcome m = open_it();
  EXPECT_TRUE(m.shows("Looking for pedigree file : \"p.ped\" ..."));
  EXPECT_TRUE(m.shows("file doesn't seem to exist !"));
}

TEST_F(PedFile, BlankLineEndsTheColumnCheck) {
  set_model({"NRM"});
  write_file("p.ped", "1 0 0\n\nx y z\n");
  Outcome r = open_it();
  EXPECT_FALSE(r.stopped) << r.screen;
}

TEST_F(PedFile, OptionalColumnsStandAfterTheGroupShares) {
  // "+GGRP 2 +SEX +INBR": shares in columns 4-5, sex 6, inbreeding 7
  pedigreelist.nidin = 6;
  geneticgroups.ggrpeds = true;
  geneticgroups.nggroups = 2;
  pedigreelist.sexpredef = true;
  pedigreelist.ivarsex = 5;
  pedigreelist.inbrpredef = true;
  pedigreelist.ivarinbr = 6;
  auto L = pedfile::layout();
  EXPECT_EQ(L.ggcol, 4);
  EXPECT_EQ(L.sexcol, 6);
  EXPECT_EQ(L.inbrcol, 7);
  EXPECT_EQ(L.width, 7);
  // "+SEX +GGRP 3" with SIRE+MGD: sex 5, shares 6-8
  reset_state();
  options.siremgd = true;
  pedigreelist.nidin = 6;
  geneticgroups.ggrpeds = true;
  geneticgroups.nggroups = 3;
  pedigreelist.sexpredef = true;
  pedigreelist.ivarsex = 5;
  L = pedfile::layout();
  EXPECT_EQ(L.sexcol, 5);
  EXPECT_EQ(L.ggcol, 6);
  EXPECT_EQ(L.width, 8);
}

class PedList : public PedStage {};

TEST_F(PedList, IdentitiesInAnyOrderGiveRanks) {
  // data animals 900 (not in the pedigree) and 40; pedigree in random order
  set_model({"NRM"}, {"animal"});
  data({40, 40, 900, 40});
  write_file("p.ped", "30 10 20\n10 0 0\n40 30 25\n20 0 0\n25 10 0\n");
  Outcome r = stage(pedigree_list);
  ASSERT_FALSE(r.stopped) << r.screen;
  auto& P = pedigreelist;
  std::vector<int> want = {10, 20, 25, 30, 40, 900};
  ASSERT_EQ(numbers.nanim, 6);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(P.idvec(i), want[static_cast<std::size_t>(i - 1)]);
  EXPECT_EQ(P.idvec(0), 2147483647);
  // parents as running numbers
  std::vector<std::pair<int, int>> par = {{0, 0}, {0, 0}, {1, 0}, {1, 2}, {4, 3}, {0, 0}};
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(P.jdvec(i), par[static_cast<std::size_t>(i - 1)].first) << i;
    EXPECT_EQ(P.kdvec(i), par[static_cast<std::size_t>(i - 1)].second) << i;
  }
  std::string sum = slurp("SumPedigree.out");
  EXPECT_NE(sum.find("Summary of Pedigree Information"), std::string::npos);
  // "=" in column 45, the count in the 10 columns after it
  auto line_with = [&](const std::string& label) {
    auto p = sum.find(label);
    EXPECT_NE(p, std::string::npos) << label;
    auto b = sum.rfind('\n', p) + 1;
    return sum.substr(b, sum.find('\n', p) - b);
  };
  std::string d = line_with("No. of animal IDs in data file =");
  EXPECT_EQ(d, " No. of animal IDs in data file =           =         2");
  std::string t = line_with("No. of animal IDs in total     =");
  EXPECT_EQ(t.substr(44), "=         6");
  EXPECT_TRUE(r.shows("Total no. of animal IDs found  = 6"));
  // 900 has no line of its own (25 has one, as a parent)
  EXPECT_TRUE(r.shows(" 1 animal of the data has no line in pedigree file \"p.ped\": taken as base animals (parents "
                      "unknown)\n"))
      << r.screen;
}

// An animal listed twice must agree in every column the model reads, in
// every form of the file the list reads without the reduction (the sire
// model, SIRE+MGD, +SEX, +INBR, +GGRP): another value stops the run,
// naming the file, both records with their lines, the animal and the
// column; a repeat that agrees, next to its first record or not, is taken.
TEST_F(PedList, RepeatedAnimalAgreesInEveryColumn) {
  struct Case {
    const char* what;
    std::function<void()> form;
    std::string ped;
    std::vector<std::string> shows;  // empty: the pedigree is taken
  };
  auto sex_inbr = [] {
    pedigreelist.nidin = 5;
    pedigreelist.sexpredef = pedigreelist.inbrpredef = true;
    pedigreelist.ivarsex = 4;
    pedigreelist.ivarinbr = 5;
  };
  const std::vector<Case> cases = {
      {"plain", [] {}, "# animal sire dam\n1 0 0\n2 0 0\n3 1 2\n4 0 0\n3 2 1\n",
       {"Duplicate ID in pedigree file - record no. 5  IDs 3 2 1", "Mismatch with previous parental IDs given 1 2",
        " ... pedigree file \"p.ped\", record 5 (line 6): 3 2 1",
        " ... the same animal in record 3 (line 4): 3 1 2", " ... column 2 (sire): 2 here, 1 before",
        " ... column 3 (dam): 1 here, 2 before"}},
      {"SIRE", [] { options.siremodel = true; }, "1 0 0\n2 0 0\n3 1 2\n3 1 0\n",
       {"record 4 (line 4): 3 1 0", " ... column 3 (maternal grandsire): 0 here, 2 before"}},
      {"SIRE+MGD", [] { options.siremodel = options.siremgd = true; }, "1 0 0 0\n2 0 0 0\n5 1 0 2\n5 1 0 0\n",
       {"Mismatch with previous parental IDs given 1 0 2", " ... column 4 (maternal granddam): 0 here, 2 before"}},
      {"+SEX", sex_inbr, "1 0 0 1 0\n1 0 0 2 0\n",
       {"Mismatch with previous values given for animal 1", " ... the same animal in record 1 (line 1): 1 0 0 1 0",
        " ... column 4 (sex): 2 here, 1 before"}},
      {"+INBR", sex_inbr, "1 0 0 1 0.1\n2 0 0 2 0\n1 0 0 1 0.2\n",
       {" ... column 5 (inbreeding coefficient): 0.2 here, 0.1 before"}},
      {"+GGRP",
       [] {
         pedigreelist.nidin = 4;
         geneticgroups.ggrpeds = geneticgroups.gengroups = true;
         geneticgroups.nggroups = 2;
         geneticgroups.ggscale = 1000.0;
       },
       "1 0 0 1000 0\n1 0 0 0 1000\n",
       {" ... column 4 (genetic-group share 1): 0 here, 1000 before",
        " ... column 5 (genetic-group share 2): 1000 here, 0 before"}},
      {"agreeing repeats", sex_inbr, "1 0 0 1 0\n2 0 0 2 0\n3 1 2 2 0.25\n3 1 2 2 0.250\n1 0 0 1 0\n3 1 2 2 .25\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    set_model({"NRM"});
    data({1});
    c.form();
    write_file("p.ped", c.ped);
    Outcome r = stage(pedigree_list);
    if (c.shows.empty()) {
      ASSERT_FALSE(r.stopped) << r.screen;
      EXPECT_EQ(pedigreelist.jdvec(3), 1);
      EXPECT_EQ(pedigreelist.kdvec(3), 2);
      EXPECT_DOUBLE_EQ(pedigreelist.jnbreed(3), 0.25);
      EXPECT_FALSE(r.shows("Duplicate ID")) << r.screen;
      continue;
    }
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.status, 1);
    for (const std::string& l : c.shows) EXPECT_TRUE(r.shows(l)) << l << "\n" << r.screen;
    EXPECT_NE(r.log.find("an animal may be listed twice only with the same values in every column"), std::string::npos)
        << r.log;
  }
}

TEST_F(PedList, RecordChecksListEveryFaultOfTheRecord) {
  struct Case {
    std::string ped;
    bool selfing;
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases = {
      {"1 0 0\n2 0 0\n3 1 2\n10 12 -1\n", false,
       {"***** ERROR(S) in pedigree file", "Invalid dam ID    -1", "Animal ID smaller than parent ID 10 12 -1"}},
      {"0 0 0\n", false, {"***** ERROR(S) in pedigree file", "Invalid animal ID 0"}},
      {"5 0 0\n7 5 5\n", false, {"Sire and dam ID identical   7 5 5"}},
      {"5 0 0\n5 5 0\n", false, {"Animal and sire ID identical 5 5 0"}},
      {"1 0 0\n2 0 0\n3 1 0\n4 2 1\n", false, {"***** ERROR in pedigree : Parent occurs as both sire & dam 1"}},
  };
  for (const auto& c : cases) {
    SetUp();
    set_model({"NRM"});
    data({1});
    options.selfing = c.selfing;
    write_file("p.ped", c.ped);
    Outcome r = stage(pedigree_list);
    EXPECT_TRUE(r.stopped) << c.ped;
    EXPECT_EQ(r.status, 1);
    for (const auto& s : c.shows) EXPECT_TRUE(r.shows(s)) << c.ped << " lacks " << s << "\n" << r.screen;
  }
  // selfing lets one animal be sire and dam
  SetUp();
  set_model({"NRM"});
  data({1});
  options.selfing = true;
  write_file("p.ped", "5 0 0\n7 5 5\n");
  Outcome ok = stage(pedigree_list);
  EXPECT_FALSE(ok.stopped) << ok.screen;
  EXPECT_EQ(pedigreelist.jdvec(3), 2);
  EXPECT_EQ(pedigreelist.kdvec(3), 2);
}

TEST_F(PedList, SexInbreedingAndGroupColumns) {
  // "+SEX +INBR": inbreeding 1 is allowed, beyond [0,1] is not
  auto setup = [&](const std::string& ped) {
    SetUp();
    set_model({"NRM"});
    data({1});
    pedigreelist.nidin = 5;
    pedigreelist.sexpredef = true;
    pedigreelist.ivarsex = 4;
    pedigreelist.inbrpredef = true;
    pedigreelist.ivarinbr = 5;
    write_file("p.ped", ped);
  };
  setup("1 0 0 1 0\n2 0 0 2 1\n3 1 2 2 0.25\n");
  Outcome r = stage(pedigree_list);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(pedigreelist.jsex(1), 1);
  EXPECT_EQ(pedigreelist.jsex(3), 2);
  EXPECT_DOUBLE_EQ(pedigreelist.jnbreed(2), 1.0);
  EXPECT_DOUBLE_EQ(pedigreelist.jnbreed(3), 0.25);
  for (const char* bad : {"1.0001", "-0.01"}) {
    setup(std::string("1 0 0 1 ") + bad + "\n");
    Outcome b = stage(pedigree_list);
    EXPECT_TRUE(b.stopped);
    EXPECT_TRUE(b.shows("Invalid inbreeding coeff.")) << b.screen;
  }
  setup("1 0 0 3 0\n");
  Outcome s = stage(pedigree_list);
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(s.shows("Invalid \"sex\" code 1 0 0 3 0")) << s.screen;
  // a record without its sex column is a read error, not a record taken
  // from the next line
  setup("1 0 0 1 0\n2 0 0\n");
  Outcome m = stage(pedigree_list);
  EXPECT_TRUE(m.stopped);
  EXPECT_TRUE(m.shows("Read error encountered for pedigree file")) << m.screen;
  EXPECT_TRUE(m.shows("no. of records read so far = 1"));

  // "+GGRP 2 +SEX": shares divided by the scale, -1 for animals without a
  // record; the sex code after the shares is read
  SetUp();
  set_model({"NRM"});
  data({9, 1});
  pedigreelist.nidin = 5;
  geneticgroups.ggrpeds = geneticgroups.gengroups = true;
  geneticgroups.nggroups = 2;
  geneticgroups.ggscale = 1000.0;
  pedigreelist.sexpredef = true;
  pedigreelist.ivarsex = 5;
  write_file("p.ped", "1 0 0 250 750 1\n2 0 0 1000 0 2\n");
  Outcome g = stage(pedigree_list);
  ASSERT_FALSE(g.stopped) << g.screen;
  EXPECT_DOUBLE_EQ(geneticgroups.gprops_all(1, 1), 0.25);
  EXPECT_DOUBLE_EQ(geneticgroups.gprops_all(2, 1), 0.75);
  EXPECT_DOUBLE_EQ(geneticgroups.gprops_all(1, 2), 1.0);
  EXPECT_DOUBLE_EQ(geneticgroups.gprops_all(1, 3), -1.0);  // animal 9, in the data only
  EXPECT_EQ(pedigreelist.jsex(1), 1);
  EXPECT_EQ(pedigreelist.jsex(2), 2);
  // a share too many would be read as the sex code: the line is refused,
  // with its columns
  write_file("p.ped", "1 0 0 250 750 0 1\n2 0 0 1000 0 2\n");
  Outcome x = stage(pedigree_list);
  EXPECT_TRUE(x.stopped);
  EXPECT_TRUE(x.shows("Pedigree file \"p.ped\", record 1 : the line holds 7 values, 6 expected: animal, sire, dam, 2 "
                      "genetic-group shares, sex code\n")) << x.screen;
}

// Group shares out of place stop the reading of the user's file, in the
// reduction as in the list, naming the record and the share (in any
// column), the count of values or the sum; shares that add up to the
// scale pass.  The reduced file's lines of animals without a line of their
// own (-scale in every share, none known) are read by the list without a
// word.
TEST_F(PedList, GroupSharesFromZeroToTheScaleAddingUpToIt) {
  struct Case {
    std::string shares, message;
  };
  const std::vector<Case> cases = {
      {"40 24 0", ""},
      {"40 32 0", "record 3 : the genetic-group shares add up to 72, not to the scale 64"},
      {"40 20 0", "record 3 : the genetic-group shares add up to 60, not to the scale 64"},
      {"-32 64 32", "record 3 : genetic-group share no. 1 is negative: -32"},
      {"64 -32 32", "record 3 : genetic-group share no. 2 is negative: -32"},
      {"32 64 -32", "record 3 : genetic-group share no. 3 is negative: -32"},
      {"96 -32 0", "record 3 : genetic-group share no. 1 is above the scale 64: 96"},
      {"64.0 0 0", "record 3 : genetic-group share no. 1 is not written as a whole number: \"64.0\""},
      {"0 0 6.4e1", "record 3 : genetic-group share no. 3 is not written as a whole number: \"6.4e1\""},
      {"64 0 0 0", "record 3 : the line holds 4 genetic-group shares, 3 expected"},
      {"64 0", "record 3 : the line holds 2 genetic-group shares, 3 expected"},
  };
  for (const auto& c : cases)
    for (const bool reduce : {false, true}) {
      SCOPED_TRACE(c.shares + (reduce ? " (reduction)" : " (list)"));
      SetUp();
      set_model({"NRM"});
      data({3});
      pedigreelist.nidin = 4;
      geneticgroups.ggrpeds = geneticgroups.gengroups = true;
      geneticgroups.nggroups = 3;
      geneticgroups.ggscale = 64.0;
      write_file("p.ped", "1 0 0 64 0 0\n2 0 0 0 64 0\n3 1 2 " + c.shares + "\n");
      Outcome r = stage(reduce ? reducepeds : pedigree_list);
      EXPECT_EQ(r.stopped, !c.message.empty()) << r.screen;
      if (c.message.empty()) continue;
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.shows(" Pedigree file \"p.ped\", " + c.message + "\n")) << r.screen;
      EXPECT_TRUE(r.shows(" ... an animal has 3 shares, whole numbers from 0 to the scale, here 64, "
                          "that add up to it"));
      EXPECT_TRUE(r.shows("    ... last line read : \"3 1 2 " + c.shares + "\"")) << r.screen;
    }

  SetUp();
  set_model({"NRM"});
  data({13});
  pedigreelist.nidin = 4;
  geneticgroups.ggrpeds = geneticgroups.gengroups = true;
  geneticgroups.nggroups = 2;
  write_file("p.ped", "1 0 0 1000 0\n2 0 0 0 1000\n3 1 2 500 500\n4 1 2 500 500\n13 3 9 500 500\n");
  ASSERT_FALSE(stage(reducepeds).stopped);
  ASSERT_EQ(filenames.pedfile, "ReducedPedFile.dat");
  Outcome l = stage(pedigree_list);
  ASSERT_FALSE(l.stopped) << l.screen;
  std::int32_t j = 0;
  find_anim(9, j);
  EXPECT_DOUBLE_EQ(geneticgroups.gprops_all(1, j), -1.0);
}

TEST_F(PedList, TooManyAnimals) {
  set_model({"NRM"});
  data({1});
  std::string s;
  s.reserve(8000000);
  for (int i = 1; i <= 550001; ++i) s += std::to_string(i) + " 0 0\n";
  write_file("p.ped", s);
  Outcome r = stage(pedigree_list);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("**** Too many animals in pedigree - current max. is 550000")) << r.screen.substr(0, 2000);
}

TEST_F(PedList, FindAnimReportsAMissingIdentity) {
  set_model({"NRM"});
  data({3});
  write_file("p.ped", "3 0 0\n7 0 0\n9 0 0\n");
  ASSERT_FALSE(stage(pedigree_list).stopped);
  std::int32_t j = 0;
  find_anim(7, j);
  EXPECT_EQ(j, 2);
  Outcome r = stage([] {
    std::int32_t jj = 0;
    find_anim(8, jj);
  });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("Error in \"find_anim\" : animal/dam code not found !"));
  EXPECT_TRUE(r.shows("ID in data = 8"));
  EXPECT_TRUE(r.shows("pedigree list 2 3 7 9")) << r.screen;
  Outcome o = stage([] {
    std::int32_t jj = 0;
    find_anim(10, jj);
  });
  EXPECT_TRUE(o.shows("pedigree list 3 9")) << o.screen;
}

// An animal of the data of an X-linked effect needs a line of its own,
// whether or not the NRM effect takes it as a base animal (column 1) and
// whether or not it is a parent in the file (7): its X-linked variance
// depends on its sex.  The stop names the effect, the animal and the file.
TEST_F(PedList, XLinkedAnimalOfTheDataNeedsItsOwnLine) {
  struct Case {
    std::string data, shows;
  };
  const std::vector<Case> cases = {
      {"3 3 1.0\n4 4 1.0\n", ""},
      {"3 3 1.0\n991 991 1.0\n", "animal 991 of the data has no line in pedigree file \"p.ped\""},
      {"3 3 1.0\n4 991 1.0\n", "animal 991 of the data has no line in pedigree file \"p.ped\""},
      {"3 7 1.0\n4 990 1.0\n4 991 1.0\n", "animal 7 of the data has no line in pedigree file \"p.ped\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    SetUp();
    set_model({"NRM", "SEX"}, {"animal", "xanim"});
    pedigreelist.sexpredef = true;
    pedigreelist.ivarsex = 4;
    pedigreelist.nidin = 4;
    write_file("p.ped", "1 0 0 1\n2 0 0 2\n3 1 2 2\n4 1 2 1\n8 1 7 2\n");
    write_file("d.dat", c.data);
    Outcome r = stage(pedigree_list);
    EXPECT_EQ(r.stopped, !c.shows.empty()) << r.screen;
    if (c.shows.empty()) continue;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.shows(" X-linked effect \"xanim\" (SEX): " + c.shows)) << r.screen;
    EXPECT_TRUE(r.shows("give it a line of its own with its sex code"));
    EXPECT_EQ(r.shows("2 further animals of the effect lack one as well"), c.data.find("990") != std::string::npos)
        << r.screen;
    EXPECT_FALSE(r.shows("find_anim"));
  }
}

TEST_F(PedList, RelationshipMatrixPerRandomEffect) {
  struct Case {
    std::vector<std::string> kov, names;
    std::vector<int> diag;
    bool solvit;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {{"NRM", "IDE", "NRM"}, {"animal", "pe", "maternal"}, {0, 0, 0}, false, {1, 0, 2}},
      {{"NRM", "NRM"}, {"animal", "animal"}, {0, 0}, false, {1, 1}},
      // same name after the first character, and a diagonal matrix
      {{"NRM", "NRM", "NRM"}, {"xanimal", "yanimal", "zanimal"}, {0, 1, 0}, false, {1, 1, 2}},
      // an X-linked effect never shares an autosomal matrix
      {{"NRM", "SEX"}, {"xanimal", "yanimal"}, {0, 1}, false, {1, 2}},
      // without pruning the autosomal effects share the whole pedigree's
      // matrix, the X-linked ones another
      {{"NRM", "SEX", "IDE"}, {"a", "b", "c"}, {0, 0, 0}, true, {1, 2, 0}},
      {{"SEX", "NRM", "NRM", "SEX"}, {"a", "b", "c", "d"}, {0, 0, 0, 0}, true, {1, 2, 2, 1}},
  };
  for (const auto& c : cases) {
    SetUp();
    set_model(c.kov, c.names);
    for (std::size_t k = 0; k < c.diag.size(); ++k) zl::model.diagonal(static_cast<int>(k) + 1) = c.diag[k];
    options.solvitonly = c.solvit;
    set_iranno();
    for (std::size_t k = 0; k < c.want.size(); ++k) EXPECT_EQ(pedigreelist.iranno(static_cast<int>(k) + 1), c.want[k]) << k;
  }
}

class PreProc : public PedStage {
 protected:
  void SetUp() override {
    PedStage::SetUp();
    set_model({"NRM"});
    options.pedpreproc = true;
  }
};

TEST_F(PreProc, ReadsThePedigreeOfMatrixOne) {
  // 14 is the offspring of 11 and its daughter 13 (F = 1/4), 15 that of
  // 13 and 14: F = a(13,14)/2 = 3/8, d = 1/2 - (0 + 1/4)/4
  write_file("p.ped", "# id sire dam F d\n11 0 0 0 1\n12 0 0 0 1\n13 1 2 0 0.5\n14 1 3 0.25 0.5\n15 3 4 0.375 0.4375\n");
  Outcome r = stage(pedigree_list);
  ASSERT_FALSE(r.stopped) << r.screen;
  auto& P = pedigreelist;
  EXPECT_EQ(numbers.nanim, 5);
  EXPECT_EQ(P.nannew(1), 5);
  EXPECT_EQ(P.idwec(5, 1), 15);
  EXPECT_EQ(P.jdwec(5, 1), 3);
  EXPECT_EQ(P.kdwec(5, 1), 4);
  EXPECT_DOUBLE_EQ(nrminverse.inbreed(5, 1), 0.375);
  EXPECT_DOUBLE_EQ(nrminverse.ppdiag(5), 0.4375);
  EXPECT_EQ(nrminverse.inbrset(1), 1);
  EXPECT_TRUE(r.shows("pedigree file preprocessed p.ped"));
}

// What a line holds beyond its numbers: F from 0 to below 1, sire and dam
// apart (the same line only with --self or in a sire model), and d the
// one its parents' F give to rounding (1e-4: four decimals), by hand:
// 3 and 4 are 1 x 2 and 1 x 3, F(4) = a(1,3)/2 = 1/4; 5 of 3 x 4 has
// d = 1/2 - (0 + 1/4)/4 = 0.4375, of 4 alone 3/4 - 1/16, of 4 x 4 (selfed)
// 1/2 - (1/4 + 1/4)/4.
TEST_F(PreProc, LinesHoldWhatTheirParentsGive) {
  const std::string head = "1 0 0 0 1\n2 0 0 0 1\n3 1 2 0 0.5\n4 1 3 0.25 0.5\n";
  struct Case {
    std::string tail, stop;  // stop "": the file is taken
    bool self = false, sire = false;
  };
  const std::vector<Case> cases = {
      {"5 3 4 0.375 0.4375\n", ""},
      {"5 3 4 0.375 0.43755\n", ""},   // within rounding
      {"5 3 4 0.375 0.438\n", "Mendelian-sampling variance not the one the parents' inbreeding gives"},
      {"5 3 4 0.375 0.5\n", "the variance is 0.5 - (F of the sire + F of the dam)/4 = 0.4375"},
      {"5 0 4 0 0.6875\n", ""},        // one parent: 3/4 - 1/16
      {"5 4 0 0 0.75\n", "the variance is 0.75 - (F of the sire)/4 = 0.6875"},
      {"5 0 0 0 0.5\n", "the variance is 1, both parents unknown"},
      {"5 3 4 0.999 0.4375\n", ""},
      {"5 3 4 1 0.4375\n", "inbreeding coefficient outside 0 to below 1"},
      {"5 3 4 -0.001 0.4375\n", "inbreeding coefficient outside 0 to below 1"},
      {"5 3 4 nan 0.4375\n", "five numbers expected"},
      {"5 4 4 0.625 0.375\n", "Sire and dam ID identical"},
      {"5 4 4 0.625 0.375\n", "", true},              // selfing: d = 1/2 - (1/4 + 1/4)/4
      {"5 4 4 0 0.5\n", "", false, true},             // a sire model: sire and MGS, d not its own
  };
  for (const auto& c : cases) {
    SetUp();
    options.selfing = c.self;
    options.siremodel = c.sire;
    write_file("p.ped", head + c.tail);
    Outcome r = stage(pedigree_list);
    EXPECT_EQ(r.stopped, !c.stop.empty()) << c.tail << r.screen;
    if (c.stop.empty()) continue;
    EXPECT_TRUE(r.shows(c.stop)) << c.tail << "\n" << r.screen;
    EXPECT_TRUE(r.shows("record no. 5 (line 5 of the file)")) << r.screen;
  }
}

TEST_F(PreProc, FaultsStopWithTheRecord) {
  struct Case {
    std::string ped, shows;
  };
  const std::vector<Case> cases = {
      {"1 0 0 0 1\n2 2 0 0 1\n", "parents must be given by the numbers of earlier lines"},
      {"1 0 0 0 1\n2 -1 0 0 1\n", "parents must be given by the numbers of earlier lines"},
      {"1 0 0 0 1\n2 1 0 0 0\n", "Mendelian-sampling variance must be positive"},
      {"5 0 0 0 1\n3 0 0 0 1\n", "animal IDs must be positive and ascending"},
      {"1 0 0 0 1\n2 1 0 x 0.75\n3 0 0 0 1\n", "five numbers expected"},
      {"1 0 0 0 1\n2 1 0 0\n", "five numbers expected"},
  };
  for (const auto& c : cases) {
    SetUp();
    write_file("p.ped", c.ped);
    Outcome r = stage(pedigree_list);
    EXPECT_TRUE(r.stopped) << c.ped;
    EXPECT_TRUE(r.shows(c.shows)) << c.ped << "\n" << r.screen;
    EXPECT_TRUE(r.shows("record no. 2")) << r.screen;
  }
  // a record that cannot be read is not taken for the end of the file
  SetUp();
  write_file("p.ped", "1 0 0 0 1\n\nx 0 0 0 1\n3 0 0 0 1\n");
  Outcome e = stage(pedigree_list);
  EXPECT_TRUE(e.stopped);
  EXPECT_TRUE(e.shows("first value is no integer")) << e.screen;
  // without pruning every effect's relationship matrix is the whole file:
  // two effects share it
  SetUp();
  set_model({"NRM", "NRM"}, {"animal", "maternal"});
  options.pedpreproc = true;
  write_file("p.ped", "1 0 0 0 1\n2 0 1 0 0.75\n");
  Outcome m = stage(pedigree_list);
  EXPECT_FALSE(m.stopped) << m.screen;
  EXPECT_EQ(pedigreelist.iranno(1), 1);
  EXPECT_EQ(pedigreelist.iranno(2), 1);
  EXPECT_EQ(pedigreelist.nannew(1), 2);
}

}  // namespace
