// Social groups collected from the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/datapass.h"
#include "recode/socialgroups.h"
#include "recode_fixture.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/socialeffects.h"

namespace zl::testing {

namespace {

// One trait, records "animal pen y"; pens p have sizes[p-1] animals (each
// with two records, so that a second record adds no member).  The animals
// listed in unrecorded have the value -9, the missing-value code, on both
// records, those in half_recorded on the first only.
void pens(const std::vector<int>& sizes, int mxsgsize, const std::vector<int>& unrecorded = {},
          const std::vector<int>& half_recorded = {}) {
  numbers.nq = 1;
  numbers.mobs = 2;
  numbers.mrand = 1;
  numbers.mfix = 1;
  numbers.ncov.alloc("ncov", 1, 1, 0);
  numbers.nrand.alloc("nrand", 1, 1, 1);
  options.equal_model = true;
  datafile.ndatcol(1) = 3;
  mudmap.tr_dcolno.alloc("trdcol", 1, 1, 3);
  mudmap.rn_dcolno.alloc("rndcol", 1, 1, 1, 1, 1);
  mudmap.fx_dcolno.alloc("fxdcol", 1, 1, 1, 1, 2);
  model.nranno.alloc("nranno", 1, 1, 1, 1, 1);
  model.covrand(1, 1) = "IDE";
  model.random(1, 1) = "animal";
  model.fixed(1, 1) = "pen";
  auto& se = socialeffects;
  se.ksocial.alloc("ksocial", 1, 1, 1);
  se.lsocial.alloc("lsocial", 1, 1, 1);
  se.mxsgsize = mxsgsize;
  se.social.alloc("social", 1, 1, 1, 1, 0);
  std::string data;
  int animal = 0;
  std::vector<std::int32_t> animals;
  for (std::size_t p = 0; p < sizes.size(); ++p)
    for (int k = 0; k < sizes[p]; ++k) {
      ++animal;
      animals.push_back(animal);
      const bool none = std::count(unrecorded.begin(), unrecorded.end(), animal) > 0;
      const bool half = std::count(half_recorded.begin(), half_recorded.end(), animal) > 0;
      for (int rec = 0; rec < 2; ++rec)
        data += std::to_string(animal) + " " + std::to_string(10 * (p + 1)) + (none || (half && rec == 0) ? " -9\n" : " 1.5\n");
    }
  testing_files::write_file("d.dat", data);
  datafile.missvalue(1) = -9;
  filenames.datfile = "d.dat";
  levels.rn_nlev.alloc("rn_nlev", 1, 1, 1, 1, animal);
  levels.rn_codes.alloc("rn_codes", 1, 1, 1, 1);
  levels.rn_codes(1, 1).alloc("codes", 1, animal);
  for (int a = 1; a <= animal; ++a) levels.rn_codes(1, 1)(a) = a;
  int np = static_cast<int>(sizes.size());
  levels.fx_nlev.alloc("fx_nlev", 1, 1, 1, 1, np);
  levels.fx_codes.alloc("fx_codes", 1, 1, 1, 1);
  levels.fx_codes(1, 1).alloc("codes", 1, np);
  for (int p = 1; p <= np; ++p) levels.fx_codes(1, 1)(p) = 10 * p;
}

}  // namespace

using SocialGroups = RecodeTest;

TEST_F(SocialGroups, CountsAndSizesOfGroups) {
  pens({2, 4, 6}, 6);
  options.verbose = true;
  Ran r = run([] {
    DataPass pass;
    collect_socgroups(pass);
    // the pass is back at its first record
    DataRecord rec;
    ASSERT_TRUE(pass.next(rec));
    EXPECT_EQ(rec(1), 1.0);
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  auto& se = socialeffects;
  EXPECT_EQ(se.nsgroups(1), 3);
  EXPECT_DOUBLE_EQ(se.sgrbar(1), 4.0);
  EXPECT_EQ(se.mxmates, 6);
  EXPECT_EQ(se.nmates(2, 1), 4);
  EXPECT_EQ(se.mate(1, 2, 1), 3);  // members in the order first met
  EXPECT_EQ(se.mate(4, 2, 1), 6);
  EXPECT_TRUE(se.social(1, 1));
  EXPECT_TRUE(r.shows(" No. of social groups 3"));
  EXPECT_TRUE(r.shows(" Mean group size  4.00"));
  EXPECT_TRUE(r.shows(" Maximum group size  6"));
}

// The stop names the first group met that outgrew the size given, its
// size, and the size that every group fits in.
TEST_F(SocialGroups, GroupLargerThanAllowedStops) {
  pens({2, 6, 7}, 5);
  model.fixed(1, 1) = "pen";
  Ran r = run([] {
    DataPass pass;
    collect_socgroups(pass);
  });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("Maximum size given for social group excceded! 5")) << r.screen;
  EXPECT_TRUE(r.shows(" ... group 20 of \"pen\" (trait 1) has 6 members")) << r.screen;
  EXPECT_TRUE(r.shows(" ... 2 group(s) exceed the size given; the largest has 7 members: give at least 7 on the SOCIAL line"))
      << r.screen;
}

// Animals whose trait is missing are no group members; the screen says how
// many were left out.  An animal with one record missing and one present
// is a member, and an animal left out counts once for its two lines.
TEST_F(SocialGroups, MembersWithoutARecordAreCountedOut) {
  pens({2, 4, 6}, 6, {1, 4, 7}, {5});
  Ran r = run([] {
    DataPass pass;
    collect_socgroups(pass);
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  auto& se = socialeffects;
  EXPECT_EQ(se.nmates(1, 1), 1);
  EXPECT_EQ(se.nmates(2, 1), 3);
  EXPECT_EQ(se.nmates(3, 1), 5);
  EXPECT_EQ(se.mate(2, 2, 1), 5);
  EXPECT_TRUE(r.shows("Social groups of trait 1: 3 group member(s) without a record left out of their groups")) << r.screen;
  EXPECT_TRUE(r.shows(" ... their social effects on the recorded members of their groups are not in the model"));

  // all recorded: nothing to say
  pens({2, 4, 6}, 6);
  Ran all = run([] {
    DataPass pass;
    collect_socgroups(pass);
  });
  EXPECT_FALSE(all.shows("without a record")) << all.screen;
}

}  // namespace zl::testing
