// Code look-up, the subject's equation list and trait combinations.
#include <gtest/gtest.h>

#include <vector>

#include "recode/codes.h"
#include "recode_fixture.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl::testing {

namespace {
Arr1<std::int32_t> table(const std::vector<std::int32_t>& v) {
  Arr1<std::int32_t> a("codes", 1, static_cast<std::int64_t>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<std::int64_t>(i) + 1) = v[i];
  return a;
}
}  // namespace

using Codes = RecodeTest;

// Every code absent from a table ends on an empty range: below the first
// entry, between entries, above the last, and in an empty table.
TEST_F(Codes, FindCodeEndsOnEveryAbsentCode) {
  struct Case {
    std::vector<std::int32_t> t;
    std::int32_t code, level;
  };
  for (const Case& c : std::vector<Case>{{{10, 20, 30}, 10, 1}, {{10, 20, 30}, 30, 3}, {{10, 20, 30}, 20, 2},
                                         {{10, 20, 30}, 40, 0}, {{10, 20, 30}, 25, 0}, {{10, 20, 30}, 5, 0},
                                         {{10, 20, 30}, INT32_MIN, 0}, {{10, 20, 30}, INT32_MAX, 0}, {{7}, 7, 1},
                                         {{7}, 6, 0}, {{7}, 8, 0}, {{}, 3, 0}}) {
    Arr1<std::int32_t> t = table(c.t);
    EXPECT_EQ(find_code(c.code, t.size(), t), c.level) << c.code;
  }
  options.datpreproc = true;
  Arr1<std::int32_t> t = table({1, 2});
  EXPECT_EQ(find_code(9, 2, t), 9);  // pre-processed codes are levels
}

TEST_F(Codes, AddCodeKeepsTheListSortedAndNewCodeFindsPositions) {
  datavecs.jvec.alloc("jvec", 1, 4, 0);
  std::int32_t nr = 0;
  for (std::int32_t c : {3, 9, 7, 9, 12}) add_code(c, nr);
  ASSERT_EQ(nr, 4);
  EXPECT_EQ(std::vector<std::int32_t>(datavecs.jvec.data(), datavecs.jvec.data() + 4),
            (std::vector<std::int32_t>{3, 7, 9, 12}));
  std::int32_t e = 9, none = -9;
  new_code(e, nr);
  new_code(none, nr);
  EXPECT_EQ(e, 3);
  EXPECT_EQ(none, -9);

  // a full list, an equation below 1 and an absent equation stop the run
  Ran r = run([&] { add_code(1, nr); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("jvec too small"));
  for (std::int32_t bad : {0, 8, 2, 13}) {
    r = run([&] {
      std::int32_t x = bad;
      new_code(x, nr);
    });
    EXPECT_TRUE(r.stopped) << bad;
  }
}

// Combinations are told apart by every trait's count (also traits beyond
// the fortieth), numbered in order of first appearance, with pair counts.
TEST_F(Codes, CombinationsCompareAllTraits) {
  int nq = 42;
  numbers.nq = nq;
  numbers.mobs = 9;
  auto& c = combinations;
  c.xcombi.alloc("xcombi", 1, 999);
  c.nqcombi.alloc("nqcombi", 1, nq, 1, 999, 0);
  c.nncombi.alloc("nncombi", 1, 999, 0);
  c.pairs.alloc("pairs", 1, nq, 1, nq, 0);
  Arr1<std::int32_t> a("mark", 1, nq, 0), b("mark", 1, nq, 0);
  a(1) = 2;
  a(41) = 1;
  b(1) = 2;
  b(42) = 1;
  std::int32_t ia = 0, ib = 0, ia2 = 0;
  combination_no(ia, nq, a);
  combination_no(ib, nq, b);
  combination_no(ia2, nq, a);
  EXPECT_EQ(ia, 1);
  EXPECT_EQ(ib, 2);
  EXPECT_EQ(ia2, 1);
  EXPECT_EQ(c.ncombi, 2);
  EXPECT_EQ(c.nncombi(1), 2);
  EXPECT_EQ(c.nqcombi(41, 1), 1);
  EXPECT_EQ(c.nqcombi(42, 2), 1);
  EXPECT_EQ(c.pairs(41, 1), 2);  // subjects with both traits
  EXPECT_EQ(c.pairs(1, 41), 2);  // summed smaller counts
  EXPECT_EQ(c.pairs(42, 1), 1);

  // a residual fixed at an identity: one combination for all
  fixparameters.fix_ivarno.alloc("fixivar", 0, 1, 0, 0, 0);
  fixparameters.fix_ivarno(0, 0) = -99;
  fixparameters.fixedrand.alloc("fixedran", 0, 0, 1);
  model.identity.alloc("identity", 0, 0, 1);
  c.ncombi = 0;
  c.nncombi.fill(0);
  std::int32_t ic = 0;
  combination_no(ic, nq, b);
  EXPECT_EQ(ic, 1);
  EXPECT_EQ(c.ncombi, 1);
}

// The combinations of subjects written whole only to be faster have room
// of their own beyond the table's: they never take the place of a
// combination another subject needs, in whatever order the subjects come;
// a subject that needs the combination of such a subject makes it its
// own, and only more such combinations than the table takes stop the run,
// saying what to change.
TEST_F(Codes, CombinationsOfFasterFormHaveRoomOfTheirOwn) {
  const int nq = 2;
  numbers.nq = nq;
  numbers.mobs = 9;
  auto& c = combinations;
  auto setup = [&] {
    c = Combinations{};
    c.mxcombi = 2;
    c.mxwhole = 1;
    c.xcombi.alloc("xcombi", 1, 3);
    c.nqcombi.alloc("nqcombi", 1, nq, 1, 3, 0);
    c.nncombi.alloc("nncombi", 1, 3, 0);
    c.whole_only.alloc("whole_only", 1, 3, 0);
    c.pairs.alloc("pairs", 1, nq, 1, nq, 0);
  };
  auto mark = [&](int a, int b) {
    Arr1<std::int32_t> m("mark", 1, nq, 0);
    m(1) = a;
    m(2) = b;
    return m;
  };
  // whole (2,0) first or last, beside (1,1) and (1,2), which need a place
  for (bool whole_first : {true, false}) {
    SCOPED_TRACE(whole_first ? "whole first" : "whole last");
    setup();
    std::int32_t ic = 0;
    if (whole_first) combination_no(ic, nq, mark(2, 0), true);
    Ran r = run([&] {
      combination_no(ic, nq, mark(1, 1));
      combination_no(ic, nq, mark(1, 2));
    });
    EXPECT_FALSE(r.stopped) << r.screen;
    EXPECT_TRUE(combination_room(nq, mark(2, 0)));
    EXPECT_EQ(combination_room(nq, mark(0, 3)), !whole_first);
    if (!whole_first) combination_no(ic, nq, mark(2, 0), true);
    EXPECT_EQ(c.ncombi, 3);
    EXPECT_EQ(c.nwhole, 1);
    EXPECT_FALSE(combination_room(nq, mark(0, 3)));
  }

  // a subject that needs the combination (2,0): no room left for it
  std::int32_t ic = 0;
  Ran r = run([&] { combination_no(ic, nq, mark(2, 0)); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.stoptext, "too many combinations");
  EXPECT_TRUE(r.shows("***** ERROR : more than 2 combinations of records per trait")) << r.screen;
  EXPECT_TRUE(r.shows("Fewer combinations: analyse fewer traits together")) << r.screen;

  // with room, it is made the subject's own: the faster form's room frees
  setup();
  c.mxcombi = 3;
  combination_no(ic, nq, mark(2, 0), true);
  combination_no(ic, nq, mark(1, 1));
  EXPECT_FALSE(combination_room(nq, mark(0, 3)));
  combination_no(ic, nq, mark(2, 0));
  EXPECT_EQ(ic, 1);
  EXPECT_EQ(c.nwhole, 0);
  EXPECT_EQ(c.nncombi(1), 2);
  EXPECT_TRUE(combination_room(nq, mark(0, 3)));
}

}  // namespace zl::testing
