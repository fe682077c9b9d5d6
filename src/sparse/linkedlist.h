// Linked-list stores of sparse symmetric matrices (records linked_list and
// px_lnklst): sorted merges of column lists into row chains, locate-or-
// create of single elements, and in-place compression to row storage.
#pragma once

#include <cstdint>

#include "state/arrays.h"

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

}  // namespace zl
