// Numbering, capacity, method choice, option search, full adjacency lists,
// the residual coupling and the reuse tests of the ordering caches.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "../test_files.h"
#include "base/zlmroutines.h"
#include "mmm/adjacency.h"
#include "mmm/numbering.h"
#include "mmm/orderings.h"
#include "sparse/linkedlist.h"
#include "state/filenames.h"
#include "state/geninverse_record.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/reset.h"
#include "state/residualvars_record.h"
#include "state/sparse.h"

namespace zl::testing {

namespace {

class EqnOrders : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    forget_fingerprint();
    for (const char* f : {"eqnsorder.bin", "symbfact.bin", "adjacency.bin", "MaxNonZeros", "recoded2.bin"})
      std::remove(f);
  }
  void TearDown() override { reset_state(); }

  // A model of nq traits and neqns equations, no random effects.
  static void sizes(int nq, std::int32_t neqns) {
    numbers.nq = nq;
    numbers.krand = 0;
    mmequations.neqns = neqns;
    model.krfit.alloc("krfit", 0, 0, nq);
  }
};

std::vector<std::int32_t> row_of(std::int64_t r) {
  std::vector<std::int32_t> v;
  for (std::int64_t p = linked_list.ifirst(r); p < linked_list.ifirst(r + 1); ++p) v.push_back(linked_list.ivcol(p));
  return v;
}

// The structure rows 2: (1); 3: (1, 2) in chain form in linked_list (room
// for 5 row heads and 3 elements), with the right-hand-side flags rhs.
void three_row_chains(const std::array<int, 3>& rhs) {
  auto& L = linked_list;
  L.ifirst.alloc("ifirst", 1, 5, 0);
  L.inext.alloc("inext", 1, 3, 0);
  L.ivcol.alloc("ivcol", 1, 3, 0);
  sparse.llxrhs.alloc("llxrhs", 1, 3, 1, 1, 0);
  for (int i = 1; i <= 3; ++i) sparse.llxrhs(i, 1) = rhs[static_cast<std::size_t>(i - 1)];
  L.ifirst(2) = 1;
  L.ifirst(3) = 2;
  L.inext(2) = 3;
  L.ivcol(1) = 1;
  L.ivcol(2) = 1;
  L.ivcol(3) = 2;
  L.nrczhz = 3;
}

// read_back: "adjacency.bin" read into an emptied store of one column
// entry, as a later run would find it; true when it was taken.
bool read_back() {
  auto& L = linked_list;
  sparse.llxrhs.dealloc();
  L.ivcol.alloc("ivcol", 1, 1, 0);
  L.inext.dealloc();
  L.ifirst.fill(0);
  bool found = false;
  find_adjacency(false, found);
  return found;
}

}  // namespace

TEST_F(EqnOrders, FullRankNumberingLeavesOutZeroedEquations) {
  sizes(1, 6);
  mmequations.ieqzero.alloc("ieqzero", 1, 3, 0);
  mmequations.ieqzero(1) = 2;
  mmequations.ieqzero(2) = 5;
  mmequations.nzero = 2;
  set_jeq();
  std::vector<std::int32_t> got(orders.jeq.data(), orders.jeq.data() + 6);
  EXPECT_EQ(got, (std::vector<std::int32_t>{1, 0, 2, 3, 0, 4}));
  EXPECT_EQ(numbers.nsrow, 4);
}

TEST_F(EqnOrders, MethodBySizeOfModel) {
  struct Case {
    std::int32_t neqns;
    bool sire;
    int type;
    int seps;
  };
  for (Case c : {Case{24999, false, 1, 0}, Case{25000, false, 2, 0}, Case{99999, false, 2, 0},
                 Case{100000, false, 3, 5}, Case{100000, true, 2, 0}, Case{199999, false, 3, 5},
                 Case{200000, false, 3, 10}, Case{749999, false, 3, 10}, Case{750000, false, 3, 11}}) {
    orders.order_type = 0;
    orders.metis_opts.fill(0);
    options.siremodel = c.sire;
    bool preset = true;
    assign_order(c.neqns, preset);
    EXPECT_FALSE(preset);
    EXPECT_EQ(orders.order_type, c.type) << c.neqns;
    EXPECT_EQ(orders.metis_opts[7], c.seps) << c.neqns;
  }
  orders.order_type = 2;
  bool preset = false;
  assign_order(10, preset);
  EXPECT_TRUE(preset);
  EXPECT_EQ(orders.order_type, 2);
}

TEST_F(EqnOrders, OptionSearchVisits44SetsAndEndsOnTheLast) {
  orders.order_type = -3;
  bool preset = false;
  assign_order(10, preset);
  int sets = 1;
  bool kontinue = true;
  for (;;) {
    next_metis(kontinue);
    if (!kontinue) break;
    ++sets;
  }
  EXPECT_EQ(sets, 44);
  EXPECT_EQ(orders.metis_opts, (std::array<int, 8>{3, 3, 2, 2, 0, 1, 200, 15}));
}

TEST_F(EqnOrders, CapacityIsCappedAndNeverNegative) {
  // 10 traits and four million equations overflow 4-byte products
  sizes(10, 4000000);
  EXPECT_EQ(mzhz_estimate(), kMaxZhzStore);
  options.setuplrg = true;
  EXPECT_EQ(mzhz_estimate(), kMaxZhzLarge);
  options.setuplrg = false;
  options.siremodel = true;
  EXPECT_EQ(mzhz_estimate(), kMaxZhzStore);
  // small model: 3 * (33 * neqns / nq + G) * T
  options.siremodel = false;
  sizes(2, 100);
  geninverse.nnginv.alloc("nnginv", 1, 2, 0);
  geninverse.nnginv(1) = 40;
  geninverse.nnginv(2) = 10;
  EXPECT_EQ(mzhz_estimate(), 3 * (33 * 100 / 2 + 50) * 3);
}

TEST_F(EqnOrders, MaxNonZerosAboveZeroIsTakenElseTheFormula) {
  sizes(1, 100);
  options.solvitonly = true;
  testing_files::write_file("MaxNonZeros", "1234\n");
  EXPECT_EQ(mzhz_estimate(), 1234);
  // a file that holds no capacity is reported, and no capacity is given
  struct Case {
    const char* text;
    const char* why;
  };
  for (const Case& c : {Case{"0\n", "its first item is not a positive integer"},
                        Case{"-5\n", "its first item is not a positive integer"},
                        Case{"many\n", "its first item is not a positive integer"},
                        Case{"", "the file is empty"}}) {
    testing_files::write_file("MaxNonZeros", c.text);
    std::remove("ZELMOR.log");
    ::testing::internal::CaptureStdout();
    const std::int64_t est = mzhz_estimate();
    std::int64_t cap = 0;
    const bool given = set_mzhz(cap);
    const std::string screen = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(est, 600) << c.text;
    EXPECT_EQ(cap, 600) << c.text;
    EXPECT_FALSE(given) << c.text;
    EXPECT_NE(screen.find("File \"MaxNonZeros\" holds no capacity:"), std::string::npos) << c.text << screen;
    EXPECT_NE(screen.find(c.why), std::string::npos) << c.text << screen;
    EXPECT_NE(testing_files::slurp("ZELMOR.log").find(c.why), std::string::npos) << c.text;
  }
  testing_files::write_file("MaxNonZeros", "1234\n");
  std::int64_t cap = 0;
  EXPECT_TRUE(set_mzhz(cap));
  EXPECT_EQ(cap, 1234);

  // a count that names its route is given to that route only (the paired
  // and interleaved forms and the single-step block hold other elements)
  struct Route {
    const char* text;
    bool ampaired, s1step;
    int isweet;
    bool taken;
  };
  for (const Route& r : {Route{"1234\n --solvit\n", false, false, 0, true},
                         Route{"1234\n --solvit --ampair\n", false, false, 0, false},
                         Route{"1234\n --solvit --ampair\n", true, false, 0, true},
                         Route{"1234\n --solvit\n", true, false, 0, false},
                         Route{"1234\n --solvit --sweet1\n", false, false, 2, false},
                         Route{"1234\n --solvit --sweet2\n", false, false, 2, true},
                         Route{"1234\n --solvit\n", false, true, 0, false}}) {
    options.ampaired = r.ampaired;
    options.s1step = r.s1step;
    options.sweetfa = r.isweet > 0;
    numbers.isweet = r.isweet;
    testing_files::write_file("MaxNonZeros", r.text);
    ::testing::internal::CaptureStdout();
    const bool given = set_mzhz(cap);
    const std::string screen = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(given, r.taken) << r.text << screen;
    EXPECT_EQ(cap, r.taken ? 1234 : 600) << r.text;
    EXPECT_EQ(screen.find("holds the capacity of the equations of run option") == std::string::npos, r.taken)
        << r.text << screen;
  }
}

TEST_F(EqnOrders, UnknownAmdpreDigitStopsNamingTheOption) {
  orders.order_type = 2;
  orders.iamdopt = 3;
  try {
    check_amdopt();
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
  }
  orders.iamdopt = 2;
  EXPECT_NO_THROW(check_amdopt());
}

TEST_F(EqnOrders, FullAdjacencyOfOneElement) {
  // element (3,1) of a 3-row lower triangle, compressed
  auto& L = linked_list;
  L.ifirst.alloc("ifirst", 1, 4, 0);
  L.ivcol.alloc("ivcol", 1, 6, 0);
  L.ifirst(1) = 1;
  L.ifirst(2) = 1;
  L.ifirst(3) = 1;
  L.ifirst(4) = 2;
  L.ivcol(1) = 1;
  L.nrczhz = 1;
  adjac2full(3);
  EXPECT_EQ(row_of(1), (std::vector<std::int32_t>{3}));
  EXPECT_TRUE(row_of(2).empty());
  EXPECT_EQ(row_of(3), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(L.ifirst(1), 1);
  EXPECT_EQ(L.ifirst(2), 2);
  EXPECT_EQ(L.ifirst(3), 2);
  EXPECT_EQ(L.ifirst(4), 3);
}

TEST_F(EqnOrders, FullAdjacencyRowsAscendBothTriangles) {
  // lower triangle of 4 rows: (2,1) (3,1) (3,2) (4,2)
  auto& L = linked_list;
  L.ifirst.alloc("ifirst", 1, 5, 0);
  L.ivcol.alloc("ivcol", 1, 8, 0);
  std::vector<std::int64_t> first{1, 1, 2, 4, 5};
  std::vector<std::int32_t> cols{1, 1, 2, 2};
  for (int i = 0; i < 5; ++i) L.ifirst(i + 1) = first[static_cast<std::size_t>(i)];
  for (int i = 0; i < 4; ++i) L.ivcol(i + 1) = cols[static_cast<std::size_t>(i)];
  L.nrczhz = 4;
  adjac2full(4);
  EXPECT_EQ(row_of(1), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(row_of(2), (std::vector<std::int32_t>{1, 3, 4}));
  EXPECT_EQ(row_of(3), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(row_of(4), (std::vector<std::int32_t>{2}));
}

TEST_F(EqnOrders, PeqEffectAlwaysCouplesTheRecordsOfASubject) {
  // one trait with repeated records and a residual marked diagonal: the
  // PEQ effect still couples the records
  numbers.nq = 1;
  model.diagonal.alloc("diagonal", 0, 1, 0);
  model.identity.alloc("identity", 0, 1, 0);
  model.diagonal(0) = 1;
  bool ddiag = true, getrinv = true;
  residualvars.peq_model = true;
  rinv_structure(true, ddiag, getrinv);
  EXPECT_FALSE(ddiag);
  residualvars.peq_model = false;
  rinv_structure(true, ddiag, getrinv);
  EXPECT_TRUE(ddiag);
  // several traits, residual not diagonal: coupled
  numbers.nq = 2;
  model.diagonal(0) = 0;
  rinv_structure(false, ddiag, getrinv);
  EXPECT_FALSE(ddiag);
}

TEST_F(EqnOrders, StoredOrderIsReusedOnlyWithItsFingerprint) {
  using namespace eqnorders_detail;
  sizes(1, 3);
  testing_files::write_file("recoded2.bin", "first");
  numbers.nsrow = 4;
  orders.order_type = 1;
  orders.invprm.alloc("invprm", 1, 4, 0);
  orders.ivperm.alloc("ivperm", 1, 4, 0);
  orders.ivperm(1) = 3;
  orders.ivperm(2) = 2;
  orders.ivperm(3) = 1;
  orders.ivperm(4) = 4;
  for (int i = 1; i <= 4; ++i) orders.invprm(orders.ivperm(i)) = i;
  sparse.maxlnz = 3;
  write_order(1e36, 7.0, 5);

  OrderRun run;
  bool match = false;
  orders.ivperm.fill(0);
  previous_order(run, match, false, 4);
  EXPECT_TRUE(match);
  EXPECT_EQ(run.kkops, 7.0);
  EXPECT_EQ(run.nofsub, 5);
  EXPECT_EQ(orders.ivperm(1), 3);

  // another set of equation lists: the order is not taken
  testing_files::write_file("recoded2.bin", "second");
  forget_fingerprint();
  previous_order(run, match, false, 4);
  EXPECT_FALSE(match);
  EXPECT_EQ(run.kkops, 1e36);

  // a worse order does not replace a better one
  write_order(7.0, 9.0, 5);
  forget_fingerprint();
  testing_files::write_file("recoded2.bin", "first");
  previous_order(run, match, false, 4);
  EXPECT_TRUE(match);
  EXPECT_EQ(run.kkops, 7.0);
}

TEST_F(EqnOrders, CachedStructureWithMoreElementsEnlargesTheStore) {
  // a structure of 3 rows written with 3 elements, read back into a column
  // store of 1 entry
  sizes(1, 3);
  testing_files::write_file("recoded2.bin", "lists");
  numbers.nsrow = 3;
  auto& L = linked_list;
  three_row_chains({1, 1, 1});
  write_adjacency();
  ASSERT_TRUE(read_back());
  EXPECT_EQ(L.nrczhz, 3);
  EXPECT_GE(L.ivcol.size(), 3);
  EXPECT_GE(L.lmxcol, L.ivcol.size());
  EXPECT_EQ(L.ivcol(3), 2);
  EXPECT_EQ(L.inext(2), 3);
  EXPECT_EQ(L.ifirst(3), 2);
  // a changed model is not matched
  model.krfit.alloc("krfit", 0, 0, 1);
  numbers.nq = 2;
  forget_fingerprint();
  EXPECT_FALSE(read_back());
}

TEST_F(EqnOrders, KeptStructureIsTheCacheReadBack) {
  // rows 2: (1); 3: (1, 2) in chain form, written to the cache and kept
  sizes(1, 3);
  testing_files::write_file("recoded2.bin", "lists");
  numbers.nsrow = 3;
  auto& L = linked_list;
  auto build = [] { three_row_chains({0, 1, 0}); };
  build();
  write_adjacency();
  keep_structure_header();
  sort_lnklst(3, L.nrczhz, L.ifirst, L.inext, L.ivcol);
  keep_structure_rows(3);
  // the second use (with the right-hand-side row 4) from memory and from
  // the file give the same compressed rows and flags
  auto compressed = [&] {
    std::vector<std::int64_t> v(L.ifirst.data(), L.ifirst.data() + 4);
    v.insert(v.end(), L.ivcol.data(), L.ivcol.data() + L.nrczhz);
    v.push_back(L.nrczhz);
    for (int i = 1; i <= 3; ++i) v.push_back(sparse.llxrhs(i, 1) ? 1 : 0);
    return v;
  };
  numbers.nsrow = 4;
  L.ifirst.fill(0);
  L.ivcol.alloc("ivcol", 1, 1, 0);
  ASSERT_TRUE(take_kept_structure(true));
  EXPECT_GE(L.ivcol.size(), 2 * (4 + 3 + 1));  // room for the full lists with the right-hand side
  const std::vector<std::int64_t> kept = compressed();
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 1, 2, 4, 1, 1, 2, 3, 0, 1, 0}));
  L.ifirst.fill(0);
  bool found = false;
  find_adjacency(true, found);
  ASSERT_TRUE(found);
  sort_lnklst(3, L.nrczhz, L.ifirst, L.inext, L.ivcol);
  EXPECT_EQ(compressed(), kept);
  // another model, a forgotten fingerprint or a cache written since: not
  // taken
  numbers.nq = 2;
  EXPECT_FALSE(take_kept_structure(true));
  numbers.nq = 1;
  EXPECT_TRUE(take_kept_structure(true));
  build();
  numbers.nsrow = 3;
  write_adjacency();
  numbers.nsrow = 4;
  EXPECT_FALSE(take_kept_structure(true));
  forget_fingerprint();
  EXPECT_FALSE(take_kept_structure(true));
}

TEST_F(EqnOrders, CompressedStructureIsWrittenAsTheChainsItHolds) {
  // rows 1: (), 2: (1), 3: (1, 2), then an empty row 4, held compressed:
  // the cache holds chains that read back to the same rows
  sizes(1, 4);
  testing_files::write_file("recoded2.bin", "lists");
  numbers.nsrow = 4;
  auto& L = linked_list;
  three_row_chains({0, 1, 1});
  sparse.llxrhs.alloc("llxrhs", 1, 4, 1, 1, 0);
  sort_lnklst(4, L.nrczhz, L.ifirst, L.inext, L.ivcol);
  auto compressed = [&] {
    std::vector<std::int64_t> v(L.ifirst.data(), L.ifirst.data() + 5);
    v.insert(v.end(), L.ivcol.data(), L.ivcol.data() + L.nrczhz);
    return v;
  };
  const std::vector<std::int64_t> rows = compressed();
  ASSERT_EQ(rows, (std::vector<std::int64_t>{1, 1, 2, 4, 4, 1, 1, 2}));
  write_adjacency(true);
  ASSERT_TRUE(read_back());
  EXPECT_EQ(L.ifirst(1), 0);  // empty rows have no chain
  EXPECT_EQ(L.ifirst(4), 0);
  EXPECT_EQ(L.ifirst(5), 0);
  sort_lnklst(4, L.nrczhz, L.ifirst, L.inext, L.ivcol);
  EXPECT_EQ(compressed(), rows);
}

TEST_F(EqnOrders, FingerprintSeesEveryByteOfTheEquationLists) {
  // a change in any word, in either half of a word, in the bytes after the
  // last whole chunk, or in the length gives another fingerprint
  sizes(1, 3);
  std::vector<io::Digest> seen;
  auto fingerprint_of = [&](const std::string& text) {
    testing_files::write_file("recoded2.bin", text);
    forget_fingerprint();
    seen.push_back(structure_fingerprint());
  };
  const std::string base(100, 'a');
  fingerprint_of(base);
  for (std::size_t p : {0, 7, 31, 32, 63, 96, 99}) {
    std::string t = base;
    t[p] = 'b';
    fingerprint_of(t);
  }
  fingerprint_of(base + std::string(1, '\0'));
  fingerprint_of(std::string(3000000, 'a'));
  fingerprint_of(std::string(1500000, 'a') + "b" + std::string(1499999, 'a'));
  for (std::size_t i = 0; i < seen.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
}

}  // namespace zl::testing
