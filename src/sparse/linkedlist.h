// Linked-list stores of sparse symmetric matrices (records linked_list and
// px_lnklst): sorted merges of column lists into row chains, locate-or-
// create of single elements, and in-place compression to row storage.
//
// The operations are kernels: a full store or a bad index comes back as a
// status and leaves the store as it was before the element that failed;
// the stage that called turns it into the run's message and stop, through
// the stop services at the end of this header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "state/arrays.h"
#include "state/linked_list.h"
#include "state/px_lnklst.h"

namespace zl {

// Outcome of an operation on a linked-list store.
enum class LlStatus {
  Ok,
  Short,     // a structure-only merge passed its capacity (lmxcol); it went
             // on counting, so nrczhz tells by how much it fell short
  Full,      // no room for another element; the element was not stored
  BadIndex,  // a row or column that is not positive
};

// One linked-list store as the operations see it: the arrays of one
// record.  Both records are stores of the same kind; ll_store binds one.
struct LlStore {
  Arr1<std::int64_t>& first;  // row heads (chain form) or row starts (compressed)
  Arr1<std::int64_t>& next;   // links of the chain form, 0 = end of row
  Arr1<std::int32_t>& col;    // column of each element
  std::int64_t& count;        // elements in use
};
LlStore ll_store(LinkedList& l);
LlStore ll_store(PxLnkLst& x);

// lnkzhz: merges nn strictly ascending columns ivec[0..nn-1] into row irow
// of linked_list, keeping the chain ascending.  With opt the values
// rvec[k] are added (new elements start with them); without, only the
// structure is built.  Short: a structure-only merge ran out of capacity
// (lmxcol).  Full: a merge with values needed an element beyond the length
// of zhz (the merge ends there; report with lnkzhz_stop).  nn < 1 or
// irow < 1: nothing happens (Ok).
LlStatus lnkzhz(std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt);

// LnkBatch: structure-only merges of lnkzhz into linked_list, held back
// and applied together.  One merge walks its row's chain from the head, so
// a row that many merges reach (a parent with many mates or progeny
// numbered after them) costs its length per merge; a batch walks each row
// it reaches once.  flush leaves the rows the same merges give one by one
// (the same columns, ascending, and the same count and progress lines),
// but stores each row's new elements next to each other, so that later
// walks and the compression read a row in runs rather than one far-off
// element at a time.  Kept small against the store (due), a batch makes
// the whole build linear in the elements.  A structure-only store of
// linked_list may hold its arrays shorter than its capacity lmxcol: they
// grow with the elements stored, up to lmxcol (also in lnkzhz).
class LnkBatch {
 public:
  // add: a merge of nn strictly ascending columns ivec into row irow, as
  // lnkzhz(irow, nn, ivec, nullptr, false) would do it; nn < 1 or irow < 1
  // add nothing.
  void add(std::int32_t irow, int nn, const std::int32_t* ivec);
  // due: the merges waiting are many enough against the elements stored
  // that applying them now keeps the work linear.
  bool due() const;
  bool empty() const { return rows_.empty(); }
  // flush: applies the waiting merges and empties the batch.  Short as
  // lnkzhz: the capacity lmxcol was passed; the new elements beyond it are
  // counted in nrczhz but not stored (which ones is not defined).
  LlStatus flush();

 private:
  std::vector<std::int32_t> rows_, cols_;  // one (row, column) per merged column, in order
  std::vector<std::int64_t> seen_;         // per column: stamp of the last row walked that holds it
  std::int64_t stamp_ = 0;
  // work arrays of flush, kept from flush to flush: a batch runs to
  // millions of merges, and fresh arrays would cost their pages each time
  std::vector<std::size_t> start_, byrow_, fill_;
  std::vector<std::int64_t> pos_;
};

// ll_reserve: the arrays of the structure-only store of linked_list grown
// at once to hold n elements (at most its capacity lmxcol), where a caller
// knows how many a source can add: one copy instead of several.
void ll_reserve(std::int64_t n);

// llnkzhz: the same merge with the least-squares check's progress interval
// and overflow rules (capacity: the length of ivcol; report a Full with
// llnkzhz_stop).
LlStatus llnkzhz(std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt);

// ll_compress: compresses the chain form held in first(1..nsrow+1), next
// and col of store s into row storage in the same arrays: row r at
// positions first(r)..first(r+1)-1, columns ascending.  Values are not
// moved, next is left as it was.  Time: one walk of every chain; memory: a
// copy of the columns (4 bytes an element, s.count of them reserved) while
// it runs.  Returns the number of elements.
std::int64_t ll_compress(const LlStore& s, std::int64_t nsrow);

// sort_lnklst: ll_compress of the chain form in ifirst, inext and ivcol
// holding nn elements.
void sort_lnklst(std::int64_t nsrow, std::int64_t nn, Arr1<std::int64_t>& ifirst, Arr1<std::int64_t>& inext,
                 Arr1<std::int32_t>& ivcol);

// sort_pxlnklst: ll_compress of px_lnklst (newplc: the number of elements).
void sort_pxlnklst(std::int64_t nsrow);

// lnkloc: position pos of element (max(jrow,jcol), min(jrow,jcol)) of
// px_lnklst; in chain form (sorted false) a missing element is created, in
// compressed form pos is 0 for it.  Never writes zhz.  BadIndex for a
// non-positive index, Full when there is no room for a new element (pos
// 0); report either with lnkloc_stop.
LlStatus lnkloc(std::int64_t jrow, std::int64_t jcol, bool sorted, std::int64_t& pos);

// lnklok: look-up only in the chain form of px_lnklst; 0 when absent or
// when an index is not positive.
std::int64_t lnklok(std::int64_t jrow, std::int64_t jcol);

// ---- stops for the stages that use the stores --------------------------------
// The messages and stop texts the run gives for a failed operation.

// lnkzhz_stop: Full of lnkzhz at row irow: the store's label, the element
// count, capacity and row, "\"lnkzhz\" : dimensions exceeded !!" and the
// limit, to screen and log; ends the run.
[[noreturn]] void lnkzhz_stop(std::int64_t irow);
// llnkzhz_stop: Full of llnkzhz; ends the run.
[[noreturn]] void llnkzhz_stop();
// lnkloc_stop: BadIndex or Full of lnkloc(jrow, jcol, false); ends the run.
[[noreturn]] void lnkloc_stop(LlStatus st, std::int64_t jrow, std::int64_t jcol);

namespace ll_assemble_detail {
// Pieces of ll_assemble that do not depend on the source of contributions.
void begin(std::int64_t nrow);
void place(std::int64_t nrow, bool values);
void finish(std::int64_t nrow, std::int64_t ncol, bool values);
}  // namespace ll_assemble_detail

// ll_assemble: builds linked_list, in compressed form, from a stream of
// contributions to the elements of rows 1..nrow, columns 1..ncol.
// source(emit) must call emit(row, col, value) once per contribution and
// give the same contributions in the same order each time it is called
// (it is called twice: to count, then to place).  Contributions to one
// element are summed in the order given, the first one starting the
// value, so the sums are those of merging them one by one with lnkzhz.
// Without values only the structure is built.  Afterwards row r holds
// positions ifirst(r)..ifirst(r+1)-1 with ascending columns, nrczhz is the
// number of distinct elements, inext is released.  Time: one pass per
// call of source plus the elements, and sorting only for rows whose
// contributions did not arrive in column order.
template <class Source>
void ll_assemble(std::int64_t nrow, std::int64_t ncol, Source&& source, bool values) {
  auto& L = linked_list;
  // count: row r's contributions in ifirst(r+1)
  ll_assemble_detail::begin(nrow);
  source([&](std::int32_t r, std::int32_t, double) { ++L.ifirst(r + 1); });
  // place: each row's contributions in order, ifirst(r+1) moving from the
  // row's start to its end
  ll_assemble_detail::place(nrow, values);
  if (values) {
    source([&](std::int32_t r, std::int32_t c, double v) {
      std::int64_t p = L.ifirst(r + 1)++;
      L.ivcol(p) = c;
      L.zhz(p) = v;
    });
  } else {
    source([&](std::int32_t r, std::int32_t c, double) { L.ivcol(L.ifirst(r + 1)++) = c; });
  }
  // merge repeated elements and sort rows
  ll_assemble_detail::finish(nrow, ncol, values);
}

namespace ll_merge_detail {
// Where ll_merge_pairs puts the pairs of each row r: its slot runs from
// ifirst(r), the row's own elements first (up to mid[r]), then its pairs
// (up to fill[r]).
struct Slots {
  std::vector<std::int64_t> mid, fill;
};
// open: the rows moved apart into slots that take their counted pairs
// (count[r], r = 1..nrow); ivcol grown to at least room.
void open(std::int64_t nrow, std::int64_t room, const std::vector<std::int64_t>& count, Slots& slots);
// close: each slot's pairs sorted and merged into its row, the rows packed
// together again; Short when they hold more than lmxcol elements.
LlStatus close(std::int64_t nrow, Slots& slots);
}  // namespace ll_merge_detail

// ll_merge_pairs: merges pairs into the compressed rows 1..nrow of
// linked_list (row r at ifirst(r)..ifirst(r+1)-1, columns ascending,
// nrczhz elements), as structure-only merges would, without a chain: rows
// stay ascending, hold each column once, and nrczhz becomes their count.
// source(emit) must call emit(row, col) with 1 <= col < row <= nrow for
// each pair, the same pairs in the same order each time (it is called
// twice: to count, then to place).  ivcol grows to at least room, and to
// the old elements plus the pairs while the merge runs.  BadIndex: a pair
// out of range (nothing changed); Short: the merged rows hold more than
// the capacity lmxcol (they are merged, nrczhz tells how many).  Time: two
// calls of source, one pass over the elements, and sorting only for rows
// whose pairs did not arrive in column order.
template <class Source>
LlStatus ll_merge_pairs(std::int64_t nrow, std::int64_t room, Source&& source) {
  // count: each row's pairs, and that every pair is in range
  std::vector<std::int64_t> count(static_cast<std::size_t>(std::max<std::int64_t>(nrow, 0)) + 2, 0);
  bool bad = false;
  source([&](std::int32_t r, std::int32_t c) {
    if (c >= 1 && c < r && r <= nrow)
      ++count[static_cast<std::size_t>(r)];
    else
      bad = true;
  });
  if (bad) return LlStatus::BadIndex;
  // place: each pair at the end of its row's slot
  ll_merge_detail::Slots slots;
  ll_merge_detail::open(nrow, room, count, slots);
  std::int32_t* col = linked_list.ivcol.data();  // col[k - 1] is ivcol(k)
  source([&](std::int32_t r, std::int32_t c) { col[slots.fill[static_cast<std::size_t>(r)]++ - 1] = c; });
  return ll_merge_detail::close(nrow, slots);
}

}  // namespace zl
