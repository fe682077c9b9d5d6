// Linked-list stores of sparse symmetric matrices (records linked_list and
// px_lnklst): sorted merges of column lists into row chains, locate-or-
// create of single elements, and in-place compression to row storage.
#pragma once

#include <cstdint>

#include "state/arrays.h"
#include "state/linked_list.h"

namespace zl {

// lnkzhz: merges nn strictly ascending columns ivec[0..nn-1] into row irow
// of linked_list, keeping the chain ascending.  With opt the values
// rvec[k] are added (new elements start with them); without, only the
// structure is built.  error is set when a structure-only merge runs out of
// capacity (lmxcol); a merge with values beyond the length of zhz stops the
// run with a message.  nn < 1 or irow < 1: nothing happens.
void lnkzhz(std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt, bool& error);

// llnkzhz: the same merge with the least-squares check's progress interval
// and overflow rules (capacity: the length of ivcol).
void llnkzhz(std::int64_t irow, int nn, const std::int32_t* ivec, const double* rvec, bool opt, bool& error);

// sort_lnklst: compresses the chain form held in ifirst(1..nsrow+1),
// inext and ivcol (nn elements long) in place into row storage: row r at
// positions ifirst(r)..ifirst(r+1)-1, columns ascending.  Values are not
// moved.
void sort_lnklst(std::int64_t nsrow, std::int64_t nn, Arr1<std::int64_t>& ifirst, Arr1<std::int64_t>& inext,
                 Arr1<std::int32_t>& ivcol);

// sort_pxlnklst: the same on jfirst, jnext and jvcol of px_lnklst.
void sort_pxlnklst(std::int64_t nsrow);

// lnkloc: position of element (max(jrow,jcol), min(jrow,jcol)) of
// px_lnklst; in chain form (sorted false) a missing element is created, in
// compressed form 0 is returned for it.  Never writes zhz.  Non-positive
// indices stop with "lnkloc row/col no"; a full store stops.
std::int64_t lnkloc(std::int64_t jrow, std::int64_t jcol, bool sorted);

// lnklok: look-up only in the chain form of px_lnklst; 0 when absent or
// when an index is not positive.
std::int64_t lnklok(std::int64_t jrow, std::int64_t jcol);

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
  source([&L](std::int32_t r, std::int32_t, double) { ++L.ifirst(r + 1); });
  // place: each row's contributions in order, ifirst(r+1) moving from the
  // row's start to its end
  ll_assemble_detail::place(nrow, values);
  if (values) {
    source([&L](std::int32_t r, std::int32_t c, double v) {
      std::int64_t p = L.ifirst(r + 1)++;
      L.ivcol(p) = c;
      L.zhz(p) = v;
    });
  } else {
    source([&L](std::int32_t r, std::int32_t c, double) { L.ivcol(L.ifirst(r + 1)++) = c; });
  }
  // merge repeated elements and sort rows
  ll_assemble_detail::finish(nrow, ncol, values);
}

}  // namespace zl
