#include "sparse/linkedlist.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "base/zlmroutines.h"
#include "state/linked_list.h"
#include "state/px_lnklst.h"
#include "state/reset.h"

namespace {

using namespace zl;

using zl::testing_files::slurp;

class LinkedListStore : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    std::filesystem::remove("ZELMOR.log");
  }
  // A store of nrow rows and room for cap elements.
  static void alloc(int nrow, int cap) {
    auto& L = linked_list;
    L.ifirst.alloc("ifirst", 1, nrow + 1, 0);
    L.inext.alloc("inext", 1, cap, 0);
    L.ivcol.alloc("ivcol", 1, cap, 0);
    L.zhz.alloc("zhz", 1, cap, 0.0);
    L.lmxcol = cap;
    L.lmx1st = nrow + 1;
    L.nrczhz = 0;
  }
  // Columns and values of row r, following its chain.
  static std::vector<std::pair<int, double>> row(int r) {
    std::vector<std::pair<int, double>> out;
    auto& L = linked_list;
    for (std::int64_t p = L.ifirst(r); p > 0; p = L.inext(p)) out.push_back({L.ivcol(p), L.zhz(p)});
    return out;
  }
};

TEST_F(LinkedListStore, MergesSortedListsAndAddsValues) {
  alloc(10, 20);
  std::int32_t c0[1] = {4};
  EXPECT_EQ(lnkzhz(3, 0, c0, nullptr, true), LlStatus::Ok);  // empty list
  EXPECT_EQ(lnkzhz(0, 1, c0, nullptr, true), LlStatus::Ok);  // row 0
  EXPECT_EQ(linked_list.nrczhz, 0);

  std::int32_t c1[2] = {3, 7};
  double v1[2] = {1.0, 2.0};
  EXPECT_EQ(lnkzhz(5, 2, c1, v1, true), LlStatus::Ok);
  std::int32_t c2[3] = {1, 7, 9};
  double v2[3] = {0.5, 0.25, 4.0};
  EXPECT_EQ(lnkzhz(5, 3, c2, v2, true), LlStatus::Ok);
  EXPECT_EQ(linked_list.nrczhz, 4);
  std::vector<std::pair<int, double>> want = {{1, 0.5}, {3, 1.0}, {7, 2.25}, {9, 4.0}};
  EXPECT_EQ(row(5), want);

  // structure only leaves the values alone
  std::int32_t c3[2] = {2, 9};
  EXPECT_EQ(llnkzhz(5, 2, c3, nullptr, false), LlStatus::Ok);
  want = {{1, 0.5}, {2, 0.0}, {3, 1.0}, {7, 2.25}, {9, 4.0}};
  EXPECT_EQ(row(5), want);
}

TEST_F(LinkedListStore, StructureOverflowIsShortAndCountsOn) {
  alloc(4, 10);
  linked_list.lmxcol = 2;
  std::int32_t c[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(lnkzhz(4, 5, c, nullptr, false), LlStatus::Short);
  EXPECT_EQ(linked_list.nrczhz, 5);  // three above the capacity
  EXPECT_EQ(row(4).size(), 2u);
}

// A batch leaves the rows that the same merges give one by one, and the
// same count, on arrays that grow with the store up to its capacity.  Random
// merges, some into rows that already hold columns, some repeating
// columns, flushed at random points; one long row reached by many single
// merges (a parent numbered after its many mates).
TEST_F(LinkedListStore, BatchLeavesTheChainOfMergesOneByOne) {
  const int nrow = 60, cap = 4000;
  std::mt19937 rng(7);
  std::vector<std::pair<int, std::vector<std::int32_t>>> merges;
  for (int k = 0; k < 500; ++k) {
    int r = 1 + static_cast<int>(rng() % nrow);
    std::set<std::int32_t> cols;
    int nn = 1 + static_cast<int>(rng() % 6);
    while (static_cast<int>(cols.size()) < nn) cols.insert(1 + static_cast<std::int32_t>(rng() % 80));
    merges.push_back({r, {cols.begin(), cols.end()}});
  }
  for (std::int32_t c = 80; c >= 1; --c) merges.push_back({nrow, {c}});
  std::vector<bool> flush_after(merges.size());
  for (std::size_t k = 0; k < merges.size(); ++k) flush_after[k] = rng() % 40 == 0;

  alloc(nrow, cap);
  for (const auto& [r, cols] : merges)
    ASSERT_EQ(lnkzhz(r, static_cast<int>(cols.size()), cols.data(), nullptr, false), LlStatus::Ok);
  auto& L = linked_list;
  const std::int64_t n1 = L.nrczhz;
  std::vector<std::vector<std::pair<int, double>>> rows1;
  for (int r = 1; r <= nrow; ++r) rows1.push_back(row(r));

  // the batch starts on arrays of 16 elements, which grow with the store
  alloc(nrow, 16);
  L.zhz.alloc("zhz", 1, cap, 0.0);  // row() shows the values too
  L.lmxcol = cap;
  LnkBatch batch;
  for (std::size_t k = 0; k < merges.size(); ++k) {
    batch.add(merges[k].first, static_cast<int>(merges[k].second.size()), merges[k].second.data());
    if (flush_after[k]) {
      ASSERT_EQ(batch.flush(), LlStatus::Ok);
    }
  }
  ASSERT_EQ(batch.flush(), LlStatus::Ok);
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(L.nrczhz, n1);
  EXPECT_GE(L.ivcol.size(), n1);
  EXPECT_LE(L.ivcol.size(), cap);
  for (int r = 1; r <= nrow; ++r) EXPECT_EQ(row(r), rows1[static_cast<std::size_t>(r - 1)]) << "row " << r;
}

// One flush stores each row's new elements side by side, ascending, so a
// row of a dense block is one run of the store, whatever the order the
// merges came in (a lower triangle given column by column reaches every
// row once per column).
TEST_F(LinkedListStore, BatchStoresARowsNewElementsSideBySide) {
  const int n = 40;
  alloc(n, n * n);
  LnkBatch batch;
  for (std::int32_t c = 1; c < n; ++c)
    for (std::int32_t r = c + 1; r <= n; ++r) batch.add(r, 1, &c);
  ASSERT_EQ(batch.flush(), LlStatus::Ok);
  auto& L = linked_list;
  ASSERT_EQ(L.nrczhz, n * (n - 1) / 2);
  for (int r = 2; r <= n; ++r) {
    std::int32_t want = 1;
    for (std::int64_t p = L.ifirst(r); p > 0; p = L.inext(p), ++want) {
      EXPECT_EQ(L.ivcol(p), want);
      if (L.inext(p) > 0) {
        EXPECT_EQ(L.inext(p), p + 1) << "row " << r;
      }
    }
    EXPECT_EQ(want, r);
  }
}

// Past the capacity a batch is Short like the merge: the new elements are
// counted, only as many as fit are stored, and the stored rows stay chains.
TEST_F(LinkedListStore, BatchPastCapacityIsShortAndCountsOn) {
  alloc(4, 10);
  linked_list.lmxcol = 2;
  LnkBatch batch;
  std::int32_t a[2] = {1, 2}, b[2] = {1, 3}, c[1] = {2};
  batch.add(4, 2, a);
  batch.add(3, 2, b);
  batch.add(4, 1, c);  // already there: not counted
  EXPECT_EQ(batch.flush(), LlStatus::Short);
  EXPECT_EQ(linked_list.nrczhz, 4);
  // two of the four new elements stored, each row an ascending chain
  EXPECT_EQ(row(3).size() + row(4).size(), 2u);
  for (int r : {3, 4})
    for (const auto& [c, v] : row(r)) EXPECT_TRUE(r == 3 ? (c == 1 || c == 3) : (c == 1 || c == 2));
}

TEST_F(LinkedListStore, ValueOverflowIsFullAndItsStopKeepsTheMessage) {
  alloc(4, 2);
  linked_list.lnktxt = "NRMInv";
  std::int32_t c[3] = {1, 2, 3};
  double v[3] = {1, 1, 1};
  // the merge ends at the element that does not fit; the store keeps the
  // elements before it
  EXPECT_EQ(lnkzhz(3, 3, c, v, true), LlStatus::Full);
  EXPECT_EQ(linked_list.nrczhz, 2);
  EXPECT_EQ(row(3), (std::vector<std::pair<int, double>>{{1, 1.0}, {2, 1.0}}));
  EXPECT_THROW(lnkzhz_stop(3), Stop);
  std::string log = slurp("ZELMOR.log");
  EXPECT_NE(log.find("NRMInv               3               2  at row           3"), std::string::npos) << log;
  EXPECT_NE(log.find(" \"lnkzhz\" : dimensions exceeded !!"), std::string::npos);
  EXPECT_NE(log.find(" ... current limit is 2"), std::string::npos);

  EXPECT_EQ(llnkzhz(4, 3, c, v, true), LlStatus::Full);
  try {
    llnkzhz_stop();
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.text, "\"lnkzhz\" : dimensions exceeded !!");
  }
}

TEST_F(LinkedListStore, CompressionGroupsRowsWithAscendingColumns) {
  // elements created in random order across rows, through both stores
  const int nrow = 40;
  std::mt19937 rng(7);
  std::map<int, std::set<int>> ref;
  auto& px = px_lnklst;
  px.jfirst.alloc("jfirst", 1, nrow + 1, 0);
  px.jnext.alloc("jnext", 1, 400, 0);
  px.jvcol.alloc("jvcol", 1, 400, 0);
  alloc(nrow, 400);
  for (int k = 0; k < 300; ++k) {
    int r = 1 + static_cast<int>(rng() % nrow), c = 1 + static_cast<int>(rng() % nrow);
    if (r % 7 == 0 || c % 7 == 0) continue;  // leave some rows empty
    std::int64_t p = 0;
    ASSERT_EQ(lnkloc(r, c, false, p), LlStatus::Ok);
    EXPECT_EQ(px.jvcol(p), std::min(r, c));
    ref[std::max(r, c)].insert(std::min(r, c));
    std::int32_t cc = std::min(r, c);
    EXPECT_EQ(lnkzhz(std::max(r, c), 1, &cc, nullptr, false), LlStatus::Ok);
  }
  std::int64_t count = 0;
  for (auto& [r, s] : ref) count += static_cast<std::int64_t>(s.size());
  ASSERT_EQ(px.nrczhz, count);

  sort_pxlnklst(nrow);
  sort_lnklst(nrow, 400, linked_list.ifirst, linked_list.inext, linked_list.ivcol);
  for (int r = 1; r <= nrow; ++r) {
    std::vector<int> want(ref[r].begin(), ref[r].end()), got1, got2;
    for (std::int64_t p = px.jfirst(r); p < px.jfirst(r + 1); ++p) got1.push_back(px.jvcol(p));
    for (std::int64_t p = linked_list.ifirst(r); p < linked_list.ifirst(r + 1); ++p) got2.push_back(linked_list.ivcol(p));
    EXPECT_EQ(got1, want) << "row " << r;
    EXPECT_EQ(got2, want) << "row " << r;
  }
  EXPECT_EQ(px.jfirst(nrow + 1), count + 1);
  EXPECT_EQ(px.jfirst(7), px.jfirst(8));  // an empty row

  // sorted look-ups find what exists and create nothing
  auto hit = std::find_if(ref.begin(), ref.end(), [](auto& e) { return !e.second.empty(); });
  int r = hit->first, c = *hit->second.begin();
  std::int64_t p = 0;
  EXPECT_EQ(lnkloc(c, r, true, p), LlStatus::Ok);
  ASSERT_GT(p, 0);
  EXPECT_EQ(px.jvcol(p), c);
  EXPECT_EQ(lnkloc(7, 3, true, p), LlStatus::Ok);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(px.nrczhz, count);
}

TEST_F(LinkedListStore, LocateOrCreateInChainForm) {
  auto& px = px_lnklst;
  px.jfirst.alloc("jfirst", 1, 9, 0);
  px.jnext.alloc("jnext", 1, 3, 0);
  px.jvcol.alloc("jvcol", 1, 3, 0);
  std::int64_t a = 0, b = 0;
  EXPECT_EQ(lnkloc(5, 2, false, a), LlStatus::Ok);
  EXPECT_EQ(lnkloc(2, 5, false, b), LlStatus::Ok);
  EXPECT_EQ(b, a);
  EXPECT_EQ(lnklok(5, 2), a);
  EXPECT_EQ(lnklok(5, 3), 0);
  EXPECT_EQ(lnklok(0, 3), 0);
  lnkloc(5, 1, false, b);  // becomes the head of row 5
  lnkloc(5, 4, false, b);  // between 2 and the end
  EXPECT_EQ(px.nrczhz, 3);
  std::vector<int> cols;
  for (std::int64_t p = px.jfirst(5); p > 0; p = px.jnext(p)) cols.push_back(px.jvcol(p));
  EXPECT_EQ(cols, (std::vector<int>{1, 2, 4}));

  // a bad index and a full store come back as statuses, the store
  // unchanged; the stop gives the texts the run always gave
  for (auto [r, c, want, text] : {std::tuple{0, 3, LlStatus::BadIndex, "lnkloc row/col no"},
                                  std::tuple{6, 1, LlStatus::Full, "\"lnkloc\" : dimensions exceeded !!"}}) {
    std::int64_t p = -1;
    EXPECT_EQ(lnkloc(r, c, false, p), want);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(px.nrczhz, 3);
    try {
      lnkloc_stop(want, r, c);
      FAIL();
    } catch (const Stop& s) {
      EXPECT_EQ(s.text, text);
    }
  }
}

TEST_F(LinkedListStore, AssemblySumsInTheOrderGivenAndSortsRows) {
  // row 3 gets its columns out of order and column 2 three times: summed
  // in the order given, 1e16 + 1 - 1e16 is 0 (any other order gives 1);
  // row 1 stays empty; row 4 arrives sorted
  using C = std::tuple<int, int, double>;
  const std::vector<C> in = {{3, 2, 1e16}, {4, 1, 5.0}, {3, 3, 7.0}, {3, 2, 1.0}, {3, 1, 2.0},
                             {4, 4, 6.0},  {3, 2, -1e16}, {2, 2, 1.5}};
  for (bool values : {true, false}) {
    SCOPED_TRACE(values);
    auto& L = linked_list;
    ll_assemble(
        4, 4,
        [&](auto&& emit) {
          for (auto& [r, c, v] : in) emit(r, c, v);
        },
        values);
    EXPECT_EQ(L.nrczhz, 6);
    std::vector<std::int64_t> starts = {L.ifirst(1), L.ifirst(2), L.ifirst(3), L.ifirst(4), L.ifirst(5)};
    EXPECT_EQ(starts, (std::vector<std::int64_t>{1, 1, 2, 5, 7}));
    std::vector<int> cols;
    for (std::int64_t p = 1; p <= 6; ++p) cols.push_back(L.ivcol(p));
    EXPECT_EQ(cols, (std::vector<int>{2, 1, 2, 3, 1, 4}));
    if (values) {
      std::vector<double> vals;
      for (std::int64_t p = 1; p <= 6; ++p) vals.push_back(L.zhz(p));
      EXPECT_EQ(vals, (std::vector<double>{1.5, 2.0, 0.0, 7.0, 5.0, 6.0}));
    }
    EXPECT_FALSE(L.inext.allocated());
  }
}

}  // namespace

TEST_F(LinkedListStore, PairsMergeIntoCompressedRowsAsChainMergesWould) {
  // rows with columns of their own (some empty), then pairs: out of order,
  // repeated, equal to a column the row holds, before, after and between
  // its own columns; every row must come out as the chain merges of all
  // of them one by one would leave it, compressed
  const int nrow = 30;
  auto& L = linked_list;
  for (unsigned seed : {3u, 11u, 29u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    alloc(nrow, 200);
    L.zhz.dealloc();
    std::map<int, std::set<int>> ref;
    auto pick = [&](int& r, std::int32_t& c) {
      r = 2 + static_cast<int>(rng() % (nrow - 1));
      c = 1 + static_cast<std::int32_t>(rng() % static_cast<unsigned>(r - 1));
    };
    for (int k = 0; k < 60; ++k) {
      int r = 0;
      std::int32_t c = 0;
      pick(r, c);
      if (r % 5 == 0) continue;  // rows without columns of their own
      ref[r].insert(c);
      ASSERT_EQ(lnkzhz(r, 1, &c, nullptr, false), LlStatus::Ok);
    }
    sort_lnklst(nrow, L.nrczhz, L.ifirst, L.inext, L.ivcol);
    std::vector<std::pair<int, std::int32_t>> pairs;
    for (int k = 0; k < 150; ++k) {
      int r = 0;
      std::int32_t c = 0;
      pick(r, c);
      if (r % 7 == 0) continue;  // rows without pairs
      pairs.emplace_back(r, c);
      if (k % 4 == 0) pairs.emplace_back(r, c);  // the same pair again
    }
    // one row's pairs in ascending order, past its own columns
    for (std::int32_t c = 1; c < nrow; ++c) pairs.emplace_back(nrow, c);
    for (auto [r, c] : pairs) ref[r].insert(c);
    L.lmxcol = 1000;
    const LlStatus st = ll_merge_pairs(nrow, 700, [&](auto&& emit) {
      for (auto [r, c] : pairs) emit(r, c);
    });
    ASSERT_EQ(st, LlStatus::Ok);
    std::int64_t count = 0;
    for (int r = 1; r <= nrow; ++r) {
      std::vector<int> want(ref[r].begin(), ref[r].end()), got;
      for (std::int64_t p = L.ifirst(r); p < L.ifirst(r + 1); ++p) got.push_back(L.ivcol(p));
      EXPECT_EQ(got, want) << "row " << r;
      count += static_cast<std::int64_t>(want.size());
    }
    EXPECT_EQ(L.nrczhz, count);
    EXPECT_EQ(L.ifirst(nrow + 1), count + 1);
    EXPECT_GE(L.ivcol.size(), 700);
  }
}

TEST_F(LinkedListStore, PairsOutOfRangeOrPastTheCapacityAreReported) {
  auto& L = linked_list;
  auto rows = [&] {
    std::vector<std::int64_t> v(L.ifirst.data(), L.ifirst.data() + 5);
    v.insert(v.end(), L.ivcol.data(), L.ivcol.data() + L.nrczhz);
    return v;
  };
  // rows 2: (1), 4: (1, 3) compressed
  alloc(4, 3);
  L.zhz.dealloc();
  const std::int64_t first[] = {1, 1, 2, 2, 4};
  std::copy(first, first + 5, L.ifirst.data());
  L.ivcol(1) = 1;
  L.ivcol(2) = 1;
  L.ivcol(3) = 3;
  L.nrczhz = 3;
  const std::vector<std::int64_t> before = rows();
  // a column not below its row, a row past the last, a column below 1:
  // nothing changes
  for (const auto& pair : std::vector<std::pair<int, int>>{{3, 3}, {5, 1}, {3, 0}}) {
    EXPECT_EQ(ll_merge_pairs(4, 0, [&](auto&& emit) { emit(pair.first, pair.second); }), LlStatus::BadIndex)
        << pair.first << " " << pair.second;
    EXPECT_EQ(rows(), before);
  }
  // two new elements where the capacity takes one more: merged, reported
  L.lmxcol = 4;
  EXPECT_EQ(ll_merge_pairs(4, 0, [&](auto&& emit) {
              emit(3, 2);
              emit(4, 2);
              emit(4, 1);
            }),
            LlStatus::Short);
  EXPECT_EQ(L.nrczhz, 5);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 1, 2, 3, 6, 1, 2, 1, 2, 3}));
}
