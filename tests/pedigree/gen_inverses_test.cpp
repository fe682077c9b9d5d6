// The relationship inverse stage: per random effect its inverse built or
// reused, the general inverse checked, the summary and "inbreed.bin".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "mmm/mmmpeds.h"
#include "pedigree/nrminverse.h"
#include "pedigree/pedigrees.h"
#include "pedstage_fixture.h"
#include "pedtest_util.h"
#include "state/geninverse_record.h"
#include "state/levels.h"
#include "state/nrminverse_record.h"
#include "state/randasfix.h"
#include "state/pedigreelist.h"

namespace {

using namespace zl;
using namespace pedstage;
namespace fs = std::filesystem;

const char* const kIssuePedText = "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 2\n";

class Inverses : public PedStage {
 protected:
  // The pedigree stages and the relationship inverse stage of one run.
  static Outcome run_all(const std::string& ped, const std::vector<int>& recs, const std::vector<std::string>& kov = {"NRM"}) {
    reset_state();
    options.batchrun = true;
    set_model(kov, {"animal"});
    write_file("p.ped", ped);
    data(recs);
    return stage([] {
      pedigree_list();
      secateurs();
      gen_inverses();
    });
  }
  static std::map<std::pair<int, int>, double> elements(const pedtest::NrmFile& f) {
    std::map<std::pair<int, int>, double> m;
    for (auto& [c, r, x] : f.el) m[{r, c}] = x;
    return m;
  }
  // Value after the label on a line of "SumPedigree.out".
  static double value_after(const std::string& label) {
    for (auto& l : file_lines("SumPedigree.out")) {
      auto p = l.find(label);
      if (p != std::string::npos) return std::stod(l.substr(p + label.size()));
    }
    ADD_FAILURE() << "no line " << label;
    return 0.0;
  }
};

TEST_F(Inverses, AutosomalInverseOfTheHandExample) {
  Outcome r = run_all(kIssuePedText, {1, 2, 3, 4, 5, 6});
  ASSERT_FALSE(r.stopped) << r.screen;
  // the inverse worked out by hand
  std::map<std::pair<int, int>, double> want = {
      {{1, 1}, 11.0 / 6}, {{2, 2}, 61.0 / 30}, {{3, 3}, 2.5},       {{4, 4}, 11.0 / 6}, {{5, 5}, 38.0 / 15},
      {{6, 6}, 32.0 / 15}, {{2, 1}, 0.5},       {{3, 1}, -1.0},      {{3, 2}, -1.0},     {{4, 1}, -2.0 / 3},
      {{4, 3}, 0.5},       {{5, 2}, 8.0 / 15},  {{5, 3}, -1.0},      {{5, 4}, -1.0},     {{6, 2}, -16.0 / 15},
      {{6, 5}, -16.0 / 15}};
  auto f = pedtest::dump_nrm("nrminvers1.bin");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.nan, 6);
  EXPECT_EQ(f.nnrm, 16);
  EXPECT_NEAR(f.detl, std::log(45.0 / 512.0), 1e-12);
  auto got = elements(f);
  ASSERT_EQ(got.size(), want.size());
  for (auto& [rc, x] : want) EXPECT_NEAR(got[rc], x, 1e-10) << rc.first << "," << rc.second;
  EXPECT_EQ(geninverse.nnginv(1), 16);
  EXPECT_NEAR(geninverse.detginv(1), std::log(45.0 / 512.0), 1e-12);

  auto pruned = file_lines("PrunedPedFile1.dat");
  ASSERT_EQ(pruned.size(), 6u);
  EXPECT_EQ(pruned[4], "       5       4       3               5               4               3  0.125000");
  EXPECT_EQ(pruned[0], "       1       0       0               1               0               0  0.000000");
  EXPECT_EQ(pruned[5].substr(72), "  0.125000");

  std::string sum = slurp("SumPedigree.out");
  EXPECT_NE(sum.find("No. of inbred animals          =       2"), std::string::npos) << sum;
  EXPECT_NE(sum.find("Average inbreeding coefficient =  4.1667 (in %)"), std::string::npos);
  EXPECT_NE(sum.find("  random effect no. = 1 NRM"), std::string::npos);
  EXPECT_NE(sum.find("  no. of elements in NRM/GIN inverse  16"), std::string::npos);
  EXPECT_NEAR(value_after(" log determinant of the matrix (not of its inverse) ="), std::log(45.0 / 512.0), 1e-9);
  EXPECT_NE(sum.find(" end of file "), std::string::npos);
  EXPECT_TRUE(fs::exists("inbreed.bin"));
  EXPECT_EQ(inbreed_file(inbreed_identity(), false), io::CacheState::Ok);
}

TEST_F(Inverses, QuaasAndMeuwissenLuoGiveTheSame) {
  ASSERT_FALSE(run_all(kIssuePedText, {1, 2, 3, 4, 5, 6}).stopped);
  auto tier = pedtest::dump_nrm("nrminvers1.bin");
  std::string tier_pruned = slurp("PrunedPedFile1.dat");
  for (int m = 0; m < 2; ++m) {
    fs::remove("nrminvers1.bin");
    fs::remove("PrunedPedFile1.dat");
    reset_state();
    options.batchrun = true;
    set_model({"NRM"}, {"animal"});
    options.quaasnrm = m == 0;
    options.meuwissen = m == 1;
    write_file("p.ped", kIssuePedText);
    data({1, 2, 3, 4, 5, 6});
    Outcome r = stage([] {
      pedigree_list();
      secateurs();
      gen_inverses();
    });
    ASSERT_FALSE(r.stopped) << r.screen;
    auto f = pedtest::dump_nrm("nrminvers1.bin");
    ASSERT_EQ(f.el.size(), tier.el.size());
    for (std::size_t e = 0; e < f.el.size(); ++e) {
      EXPECT_EQ(std::get<0>(f.el[e]), std::get<0>(tier.el[e]));
      EXPECT_EQ(std::get<1>(f.el[e]), std::get<1>(tier.el[e]));
      EXPECT_NEAR(std::get<2>(f.el[e]), std::get<2>(tier.el[e]), 1e-12);
    }
    EXPECT_NEAR(f.detl, tier.detl, 1e-12);
    if (m == 1) {
      EXPECT_EQ(slurp("PrunedPedFile1.dat"), tier_pruned);  // byte for byte
    } else {
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(nrminverse.inbreed(i + 1, 1), i >= 4 ? 0.125 : 0.0, 1e-12);
    }
  }
}

// Two effects named alike but for their first character, the second with
// a diagonal matrix, share relationship matrix 1; under PSEUDOFIX with a
// list of its own for each, every effect reads (as the assembly reads it)
// its own inverse given the value of its pseudo-fixed animal j (which has
// parents and no offspring): A^-1 less 1/a_jj at (j, j), with the factor
// on that diagonal, from the tabular A of the hand example with a seventh
// animal; the log determinant is log|C| = log|A| - log a_jj with that of
// j's prior N(0, 1/0.5), - log 0.5.
TEST_F(Inverses, PseudoFixedListsOfEffectsSharingAMatrix) {
  reset_state();
  options.batchrun = true;
  set_model({"NRM", "NRM"}, {"Aanimal", "Manimal"});
  model.diagonal(2) = 1;
  auto& R = randasfix;
  options.pseudofix = true;
  R.npsfix = 2;
  R.psfixname.alloc("psfixname", 1, 2, "");
  R.psfixcode.alloc("psfixcode", 1, 2, 0);
  R.psfixname(1) = "Aanimal";
  R.psfixcode(1) = 6;
  R.psfixname(2) = "Manimal";
  R.psfixcode(2) = 7;
  R.psfixfact = 0.5;
  R.psfixrand.alloc("psfixrand", 1, 2, 1);
  write_file("p.ped", std::string(kIssuePedText) + "7 4 3\n");
  write_file("d.dat", "3 1 1.5\n4 1 2.5\n5 4 1.0\n6 5 2.0\n7 4 0.5\n");
  Outcome r = stage([] {
    pedigree_list();
    secateurs();
    gen_inverses();
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(pedigreelist.iranno(1), 1);
  ASSERT_EQ(pedigreelist.iranno(2), 1);

  // dense: the tabular A of the seven animals and its inverse
  const int n = 7;
  const pedtest::Dense a = pedtest::dense_nrm(n);
  double logdet = 0.0;
  const pedtest::Dense ainv = pedtest::dense_inverse(a, n, logdet);
  for (int e = 1; e <= 2; ++e) {
    SCOPED_TRACE(e);
    const int j = e == 1 ? 6 : 7;
    const double ajj = a[static_cast<std::size_t>(j)][static_cast<std::size_t>(j)];
    pedtest::Dense want = ainv;
    want[static_cast<std::size_t>(j)][static_cast<std::size_t>(j)] += 0.5 - 1.0 / ajj;

    NrmReader f;
    int iirand = 0;
    std::int32_t nnrm = 0;
    double detl = 0.0;
    Outcome o = stage([&] { open_nrm44(e, iirand, nnrm, detl, true, f); });
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_EQ(iirand, 1);
    pedtest::Dense got(n + 1, std::vector<double>(n + 1, 0.0));
    std::int32_t col = 0, row = 0;
    double x = 0.0;
    for (std::int32_t k = 1; k <= nnrm; ++k) {
      ASSERT_TRUE(f.next(col, row, x));
      got[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = x;
      got[static_cast<std::size_t>(col)][static_cast<std::size_t>(row)] = x;
    }
    f.close();
    for (int p = 1; p <= n; ++p)
      for (int q = 1; q <= n; ++q)
        EXPECT_NEAR(got[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)],
                    want[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)], 1e-12)
            << p << "," << q;
    EXPECT_NEAR(detl, logdet - std::log(ajj) - std::log(0.5), 1e-12);
    EXPECT_NEAR(geninverse.detginv(e), detl, 1e-12);
  }
  // neither is the plain inverse of matrix 1, which a later run would reuse
  EXPECT_FALSE(fs::exists("nrminvers1.bin"));
  for (const char* f : {"nrminvers1_re1.bin", "nrminvers1_re2.bin"}) {
    EXPECT_TRUE(fs::exists(f)) << f;
    fs::remove(f);
  }
}

// A run that only solves takes the effect's own inverse under PSEUDOFIX
// again, but not one of the earlier form (whose offspring of a fixed
// animal took scaled parent elements): its identity lacks the form, so
// the file, otherwise whole and for the same codes and factor, is built
// anew.
TEST_F(Inverses, PseudoFixedInverseOfTheEarlierFormIsNotTaken) {
  auto run = [] {
    reset_state();
    options.batchrun = true;
    options.solvitonly = true;
    set_model({"NRM"}, {"animal"});
    auto& R = randasfix;
    options.pseudofix = true;
    R.npsfix = 1;
    R.psfixname.alloc("psfixname", 1, 1, "animal");
    R.psfixcode.alloc("psfixcode", 1, 1, 4);
    R.psfixrand.alloc("psfixrand", 1, 1, 1);
    write_file("p.ped", kIssuePedText);
    data({1, 2, 3, 4, 5, 6});
    return stage([] {
      pedigree_list();
      secateurs();
      gen_inverses();
    });
  };
  fs::remove("nrminvers1_re1.bin");
  ASSERT_FALSE(run().stopped);
  const auto built = pedtest::dump_nrm("nrminvers1_re1.bin");
  ASSERT_TRUE(built.ok);
  Outcome again = run();
  ASSERT_FALSE(again.stopped) << again.screen;
  EXPECT_TRUE(again.shows("NRM inverse found 1 1")) << again.screen;

  // the same file under the identity the earlier form wrote
  io::Checksum id;
  id.i8(static_cast<std::int64_t>(pedigree_checksum(1)));
  id.r8(0.0);
  id.i8(1);
  id.i4(4);
  {
    io::BinWriter out;
    ASSERT_TRUE(out.open("nrminvers1_re1.bin"));
    out.i4(built.nan).i4(built.id1).i4(built.id2).i4(0).i4(built.kind);
    out.i4(static_cast<std::int32_t>(id.h & 0xffffffffu)).i4(static_cast<std::int32_t>(id.h >> 32));
    out.end_record();
    out.i4(built.nnrm).r8(built.detl);
    out.end_record();
    out.r8s(built.diag.data(), built.nan);
    out.end_record();
    for (auto& [c, r, x] : built.el) {
      out.i4(c).i4(r).r8(x);
      out.end_record();
    }
    out.checksum_record();
    ASSERT_TRUE(out.close());
  }
  Outcome earlier = run();
  ASSERT_FALSE(earlier.stopped) << earlier.screen;
  EXPECT_TRUE(earlier.shows("File with NRM-inverse found - but no match for analysis !")) << earlier.screen;
  EXPECT_FALSE(earlier.shows("NRM inverse found 1 1"));
  EXPECT_EQ(pedtest::dump_nrm("nrminvers1_re1.bin").checksum, built.checksum);
  fs::remove("nrminvers1_re1.bin");
}

TEST_F(Inverses, ReusedOnlyForTheSamePedigree) {
  ASSERT_FALSE(run_all(kIssuePedText, {1, 2, 3, 4, 5, 6}).stopped);
  auto first = pedtest::dump_nrm("nrminvers1.bin");
  fs::remove("PrunedPedFile1.dat");
  fs::remove("inbreed.bin");
  Outcome r = run_all(kIssuePedText, {1, 2, 3, 4, 5, 6});
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("NRM inverse found 1 1")) << r.screen;
  EXPECT_FALSE(fs::exists("PrunedPedFile1.dat"));
  EXPECT_FALSE(fs::exists("inbreed.bin"));
  EXPECT_EQ(geninverse.nnginv(1), 16);
  EXPECT_NEAR(geninverse.detginv(1), first.detl, 1e-15);

  // one parent changed: the file no longer belongs to the pedigree
  Outcome c = run_all("1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 0\n", {1, 2, 3, 4, 5, 6});
  ASSERT_FALSE(c.stopped) << c.screen;
  EXPECT_TRUE(c.shows("File with NRM-inverse found - but no match for analysis !"));
  EXPECT_FALSE(c.shows("NRM inverse found 1 1"));
  EXPECT_TRUE(fs::exists("PrunedPedFile1.dat"));
  auto f = pedtest::dump_nrm("nrminvers1.bin");
  EXPECT_NE(f.checksum, first.checksum);
  EXPECT_EQ(f.nnrm, 14);  // the pair (5,2) and (6,2) are gone
}

// A run that takes its relationship inverse from the file of an earlier
// run writes the "SumPedigree.out" of a run that builds it, line for line,
// whether "inbreed.bin" is there to give the coefficients or not: the
// inbreeding summary of the hand example (animals 5 and 6 with F = 1/8:
// 2 inbred, average 100 (2/8) / 6 = 4.1667 %, 12.5 % amongst the inbred),
// by Tier's algorithm and by Quaas's (whose coefficients are computed
// with the inverse); for the X-linked matrix daughter 4 of sire 1 and his
// daughter 3 has F = 1/2 (1 of 4, 12.5 %, 50 %).  Two effects of one
// matrix summarise it once, held or not; a solution-only run under
// PSEUDOFIX lists its fixed animal after the summary, held or not.
TEST_F(Inverses, HeldInverseGivesTheSummaryOfABuild) {
  struct Case {
    const char* name;
    std::vector<std::string> kov;
    bool quaas, pseudo;
    const char* ped;
    std::vector<std::string> want;
  };
  const std::vector<std::string> auto_lines = {" Inbreeding coefficients for random effect   1 computed",
                                               " No. of inbred animals          =       2",
                                               " Average inbreeding coefficient =  4.1667 (in %)",
                                               " ... amongst inbred animals     = 12.5000 (in %)"};
  const std::vector<Case> cases = {
      {"tier", {"NRM"}, false, false, kIssuePedText, auto_lines},
      {"quaas", {"NRM"}, true, false, kIssuePedText, auto_lines},
      {"two effects", {"NRM", "NRM"}, false, false, kIssuePedText, auto_lines},
      {"pseudo-fixed", {"NRM"}, false, true, kIssuePedText, auto_lines},
      {"x-linked",
       {"SEX"},
       false,
       false,
       "1 0 0 1\n2 0 0 2\n3 1 2 2\n4 1 3 2\n",
       {" Inbreeding coefficients for random effect   1 computed", " No. of inbred animals          =       1",
        " Average inbreeding coefficient = 12.5000 (in %)", " ... amongst inbred animals     = 50.0000 (in %)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"nrminvers1.bin", "nrminvers1_re1.bin", "inbreed.bin", "PrunedPedFile1.dat"}) fs::remove(f);
    auto run = [&c]() {
      reset_state();
      options.batchrun = true;
      set_model(c.kov, c.kov.size() == 1 ? std::vector<std::string>{"animal"}
                                         : std::vector<std::string>{"Aanimal", "Manimal"});
      options.quaasnrm = c.quaas;
      if (c.pseudo) {
        options.solvitonly = true;
        options.pseudofix = true;
        randasfix.npsfix = 1;
        randasfix.psfixname.alloc("psfixname", 1, 1, "animal");
        randasfix.psfixcode.alloc("psfixcode", 1, 1, 4);
        randasfix.psfixrand.alloc("psfixrand", 1, 1, 1);
      }
      const bool sex = c.kov[0] == "SEX";
      pedigreelist.sexpredef = sex;
      pedigreelist.ivarsex = sex ? 4 : 0;
      pedigreelist.nidin = sex ? 4 : 3;
      write_file("p.ped", c.ped);
      if (sex)
        data({1, 2, 3, 4});
      else if (c.kov.size() == 1)
        data({1, 2, 3, 4, 5, 6});
      else
        write_file("d.dat", "3 3 1.5\n4 4 2.5\n5 5 1.0\n6 6 2.0\n");
      Outcome r = stage([] {
        pedigree_list();
        secateurs();
        gen_inverses();
      });
      EXPECT_FALSE(r.stopped) << r.screen;
      return std::make_pair(r, file_lines("SumPedigree.out"));
    };
    const auto [built, lines] = run();
    EXPECT_FALSE(built.shows("NRM inverse found 1 1"));
    // the summary of the build, against the hand values, once
    auto at = std::find(lines.begin(), lines.end(), c.want[0]);
    ASSERT_NE(at, lines.end()) << slurp("SumPedigree.out");
    ASSERT_GE(lines.end() - at, 4);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(at[static_cast<long>(i)], c.want[i]);
    EXPECT_EQ(std::find(at + 1, lines.end(), c.want[0]), lines.end());
    if (c.pseudo) {
      ASSERT_GE(lines.end() - at, 8);
      EXPECT_EQ(at[7], "  No. of levels to be treated as fixed = 1") << slurp("SumPedigree.out");
    }
    for (bool with_inbreed : {true, false}) {
      SCOPED_TRACE(with_inbreed ? "with inbreed.bin" : "without inbreed.bin");
      if (!with_inbreed) fs::remove("inbreed.bin");
      fs::remove("PrunedPedFile1.dat");
      const auto [held, again] = run();
      EXPECT_TRUE(held.shows("NRM inverse found 1 1")) << held.screen;
      EXPECT_FALSE(fs::exists("PrunedPedFile1.dat"));
      ASSERT_EQ(again.size(), lines.size()) << slurp("SumPedigree.out");
      // the closing line holds the time of day
      EXPECT_NE(again.back().find(" end of file "), std::string::npos);
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(again[i], lines[i]) << "line " << i + 1;
    }
  }
}

TEST_F(Inverses, PrunedAndFullSibExamples) {
  Outcome r = run_all("1 0 0\n2 0 0\n3 1 2\n", {2, 3});
  ASSERT_FALSE(r.stopped) << r.screen;
  auto p = file_lines("PrunedPedFile1.dat");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], "       2       0       1               3               0               2  0.000000");

  fs::remove("nrminvers1.bin");
  Outcome s = run_all("1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 3 4\n", {1, 2, 3, 4, 5, 6});
  ASSERT_FALSE(s.stopped) << s.screen;
  EXPECT_NEAR(nrminverse.inbreed(5, 1), 0.25, 1e-12);
  EXPECT_NEAR(nrminverse.inbreed(6, 1), 0.25, 1e-12);
  EXPECT_NEAR(geninverse.detginv(1), std::log(1.0 / 16.0), 1e-12);
}

TEST_F(Inverses, XLinked) {
  auto setup = [](const std::string& ped) {
    reset_state();
    options.batchrun = true;
    set_model({"SEX"}, {"animal"});
    pedigreelist.sexpredef = true;
    pedigreelist.ivarsex = 4;
    pedigreelist.nidin = 4;
    write_file("p.ped", ped);
    data({1, 2, 3, 4});
    return stage([] {
      pedigree_list();
      secateurs();
      gen_inverses();
    });
  };
  Outcome r = setup("1 0 0 1\n2 0 0 2\n3 1 2 2\n4 1 3 2\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  auto f = pedtest::dump_nrm("nrminvers1.bin");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.kind, kNrmXlinked);
  std::map<std::pair<int, int>, double> want = {{{1, 1}, 10}, {{2, 1}, 2},  {{2, 2}, 2},  {{3, 1}, -2}, {{3, 2}, -2},
                                                {{3, 3}, 5},  {{4, 1}, -4}, {{4, 3}, -2}, {{4, 4}, 4}};
  auto got = elements(f);
  ASSERT_EQ(got.size(), want.size());
  for (auto& [rc, x] : want) EXPECT_NEAR(got[rc], x, 1e-12) << rc.first << "," << rc.second;
  EXPECT_NEAR(f.detl, std::log(1.0 / 32.0), 1e-12);
  EXPECT_EQ(file_lines("PrunedPedFile1.dat")[3].substr(72), "  0.500000");
  EXPECT_EQ(zl::model.kovrnd(1), "NRM");  // later stages read it as any relationship inverse
  EXPECT_FALSE(pedigreelist.jwsex.allocated());

  fs::remove("nrminvers1.bin");
  Outcome m = setup("1 0 0 1\n2 0 0 1\n3 1 2 2\n4 1 3 2\n");
  EXPECT_TRUE(m.stopped);
  EXPECT_EQ(m.status, 1);
  EXPECT_TRUE(m.shows("XLINK: Pedigree/sex mismatch ??")) << m.screen;
  EXPECT_TRUE(m.shows("... expected code for females 2"));
}

TEST_F(Inverses, SireModel) {
  for (bool mgd : {false, true}) {
    fs::remove("nrminvers1.bin");
    reset_state();
    options.batchrun = true;
    set_model({"NRM"}, {"sire"});
    options.siremodel = true;
    options.siremgd = mgd;
    pedigreelist.nidin = mgd ? 4 : 3;
    write_file("p.ped", mgd ? "1 0 0 0\n2 1 1 0\n" : "1 0 0\n2 1 1\n");
    data({1, 2});
    Outcome r = stage([] {
      pedigree_list();
      secateurs();
      gen_inverses();
    });
    ASSERT_FALSE(r.stopped) << r.screen;
    auto f = pedtest::dump_nrm("nrminvers1.bin");
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.kind, mgd ? kNrmSireMgd : kNrmSire);
    // A = [[1, 3/4], [3/4, 1]]
    auto got = elements(f);
    EXPECT_NEAR(got[std::make_pair(1, 1)], 16.0 / 7, 1e-12);
    EXPECT_NEAR(got[std::make_pair(2, 1)], -12.0 / 7, 1e-12);
    EXPECT_NEAR(got[std::make_pair(2, 2)], 16.0 / 7, 1e-12);
    EXPECT_NEAR(geninverse.detginv(1), std::log(7.0 / 16.0), 1e-12);
    EXPECT_FALSE(fs::exists("PrunedPedFile1.dat"));
  }
}

TEST_F(Inverses, PreProcessedPedigree) {
  // the hand example with its inbreeding coefficients and Mendelian-
  // sampling variances, parents as line numbers
  reset_state();
  options.batchrun = true;
  set_model({"NRM"}, {"animal"});
  options.pedpreproc = true;
  write_file("p.ped", "1 0 0 0 1\n2 0 0 0 1\n3 1 2 0 0.5\n4 1 0 0 0.75\n5 4 3 0.125 0.5\n6 5 2 0.125 0.46875\n");
  Outcome r = stage([] {
    pedigree_list();
    gen_inverses();
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  auto f = pedtest::dump_nrm("nrminvers1.bin");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.nnrm, 16);
  EXPECT_NEAR(f.detl, std::log(45.0 / 512.0), 1e-12);
  EXPECT_NEAR(elements(f)[std::make_pair(6, 5)], -16.0 / 15, 1e-12);
  EXPECT_EQ(file_lines("PrunedPedFile1.dat")[5].substr(72), "  0.125000");
}

// Without a pedigree the stage begins the summary itself: an earlier
// run's file is replaced by the framed header and the closing line.
TEST_F(Inverses, WithoutRandomEffects) {
  reset_state();
  options.batchrun = true;
  set_model({});
  options.pedigrees = false;
  write_file("SumPedigree.out", "an earlier run's summary\n");
  Outcome r = stage(gen_inverses);
  ASSERT_FALSE(r.stopped) << r.screen;
  auto l = file_lines("SumPedigree.out");
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0].rfind("======= Version", 0), 0u) << l[0];
  EXPECT_NE(slurp("SumPedigree.out").find("Summary of Pedigree Information"), std::string::npos);
  EXPECT_EQ(slurp("SumPedigree.out").find("an earlier run"), std::string::npos);
  EXPECT_NE(l.back().find(" end of file "), std::string::npos);
}

TEST_F(Inverses, GeneralInverseEffect) {
  reset_state();
  options.batchrun = true;
  set_model({"GIN"}, {"animal"});
  options.pedigrees = false;
  levels.rn_maxlev = 100;
  write_file("animal.gin", "0.0\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n3 4 0.5\n");
  write_file("animal.codes", "1 11\n2 12\n3 13\n4 14\n");
  Outcome r = stage(gen_inverses);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(geninverse.nnginv(1), 5);
  std::string sum = slurp("SumPedigree.out");
  EXPECT_NE(sum.find("  random effect no. = 1 GIN"), std::string::npos) << sum;
  EXPECT_NE(sum.find("  no. of elements in NRM/GIN inverse  5"), std::string::npos);
}

}  // namespace
