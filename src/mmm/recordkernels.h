// The two record kernels every record pass shares, whatever store it
// fills: the residual-weighted design row of one record, and the insertion
// of a subject's record matrix into a store.  The assembly (sparse and
// dense), the derivative passes and the full-model Z'HZ store of the EM
// rounds differ only in their multiplier arrays, the rule by which a
// position's multiplier enters the row, and where an element of the matrix
// goes; those are the parameters here.
//
// Inline templates: both kernels sit in the innermost loop of every pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mmm/buildmmm.h"
#include "state/arrays.h"
#include "state/datavecs.h"

namespace zl {

// ---- the design row ------------------------------------------------------------

// Multipliers of the positions of a subject's records: dd(k, j) of
// position k of record j, with the flags lldd (not zero) and l1dd (exactly
// one).  The assembly's (ddvecs) or the full model's (pxempc).
struct RowMultipliers {
  const Arr2<double>& dd;
  const Arr2<int>& lldd;
  const Arr2<int>& l1dd;
};

// How the multiplier of a position scales the row coefficient e.
enum class MultRule {
  Unit,     // l1dd ? e : e * dd, a zero multiplier read as any other
  Flagged,  // l1dd ? e : e * dd where lldd; a zero multiplier adds nothing
  NonZero,  // e * dd where lldd; a zero multiplier adds nothing
  One,      // e: the position's multiplier is taken as 1
};

// DesignRow: row(0 : top) of R^-1 [y | X | W] for one record of a subject,
// gathered over the records the residual couples with it: row(0) the
// observations, row(c - cv_minus) covariable equation c, row(lim1 + p)
// position p of the subject's equation list.  The constructor clears the
// part of the row the subject uses; flags() writes the non-zero flags and
// list that the accumulation reads.  Nothing is allocated.
class DesignRow {
 public:
  DesignRow(double* row, int top, int lim1, int cv_minus) : row_(row), top_(top), lim1_(lim1), cv_minus_(cv_minus) {
    std::fill(row_, row_ + top_ + 1, 0.0);
  }

  // Record j's observation and its nfr covariables (read from column c),
  // with coefficient e.
  void observation(double e, const DataVecs& d, int j, int c, int nfr) {
    row_[0] += e * d.yvec(j);
    for (int k = 1; k <= nfr; ++k) {
      const double x = d.xcov(k, c);
      if (x != 0.0) row_[d.icov(k, c) - cv_minus_] += e * x;
    }
  }

  // Positions k0..k1 of record j (equations from column c), each with its
  // multiplier by rule R; positions without an equation add nothing.
  template <MultRule R>
  void positions(double e, const DataVecs& d, const RowMultipliers& m, int j, int c, int k0, int k1) {
    for (int k = k0; k <= k1; ++k) {
      const int p = d.ieqnr(k, c);
      if (p > 0) add<R>(lim1_ + p, e, m, k, j);
    }
  }

  // Row element at gets e times multiplier k of record j, by rule R.
  template <MultRule R>
  void add(int at, double e, const RowMultipliers& m, int k, int j) {
    if constexpr (R == MultRule::One) {
      row_[at] += e;
    } else if constexpr (R == MultRule::Unit) {
      row_[at] += m.l1dd(k, j) ? e : e * m.dd(k, j);
    } else if constexpr (R == MultRule::Flagged) {
      if (m.l1dd(k, j))
        row_[at] += e;
      else if (m.lldd(k, j))
        row_[at] += e * m.dd(k, j);
    } else {
      if (m.lldd(k, j)) row_[at] += e * m.dd(k, j);
    }
  }

  // The flags lrow(0 : top) and the list of non-zero indices (a NaN
  // counts as non-zero).
  void flags(int* lrow, std::vector<std::int32_t>& nz) const {
    nz.clear();
    for (int t = 0; t <= top_; ++t) {
      lrow[t] = !(row_[t] == 0.0);
      if (lrow[t]) nz.push_back(t);
    }
  }

 private:
  double* row_;
  int top_, lim1_, cv_minus_;
};

// ---- the record matrix into a store ----------------------------------------------

// insert_record_matrix: adds the record matrix of the current subject
// (columns 1..nrgg of w.qhq, the appended genetic-group equations
// included) into a store: row 0 of each column into xrhs, every other
// non-zero element (irow, jrow) with value q to place(kind, irow, jrow,
// index, q), kind cov_pair (index the covariable coefficient) or
// level_pair (index into the column, the diagonal included).  place adds
// the value where its store keeps it and returns false when the store has
// no place for it.  not_both: each pair of levels once, from the column of
// the larger row.  Equations of row 0 receive nothing.  Returns NoPlace
// at the first element refused; what was added before stays.
template <class Place>
MmmStatus insert_record_matrix(bool not_both, const RecordChain& rc, const DataVecs& d, const RecordWork& w,
                               Arr1<double>& xrhs, Place&& place) {
  const int lim1 = rc.lim1, top = d.nrgg + lim1;
  for (int i = 1; i <= d.nrgg; ++i) {
    const std::int64_t irow = d.jvec(i);
    if (irow <= 0) continue;
    const double* col = w.qhq.ptr(0, i);
    xrhs(irow) += col[0];
    int j1 = 1;
    while (j1 <= top && col[j1] == 0.0) ++j1;
    if (j1 > top) continue;

    // covariable pairs
    for (int j = j1; j <= lim1; ++j) {
      const double q = col[j];
      if (q == 0.0) continue;
      const std::int64_t jrow = rc.ieqnew(j + rc.cv_minus);
      if (jrow == 0) continue;
      if (!place(PlaceMiss::Kind::cov_pair, irow, jrow, j, q)) return MmmStatus::NoPlace;
    }

    // level pairs, the diagonal included
    for (int jj = std::max(lim1 + 1, j1); jj <= top; ++jj) {
      const double q = col[jj];
      if (q == 0.0) continue;
      const std::int64_t jrow = d.jvec(jj - lim1);
      if (jrow <= 0) continue;
      if (jrow > irow && not_both) continue;
      if (!place(PlaceMiss::Kind::level_pair, irow, jrow, jj, q)) return MmmStatus::NoPlace;
    }
  }
  return MmmStatus::Ok;
}

}  // namespace zl
