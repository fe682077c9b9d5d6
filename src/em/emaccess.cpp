/*
 * Looks up single elements of symmetric matrices held either in the factor's pattern or packed
 * whole. lhs_matrix and lhs2_matrix wrap shared arrays by reference, and options.dense_mme sets
 * the layout through packed. get_lhselm reads such a view, using pattern_place for off-diagonals
 * in pattern form, while get_zhzelm searches the linked list store.
 */
#include "em/emaccess.h"

#include <algorithm>

#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "state/densemme.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/sparse.h"

namespace zl {

PatternMatrix lhs_matrix() {
  // the held factor's storage, which holds the inverse during the rounds
  const Factor f = mmm_factor();
  if (options.dense_mme) return PatternMatrix{f.xlnz, f.xnzsub, f.nzsub, f.dia, densemme.zdense, numbers.nsrow};
  return PatternMatrix{f.xlnz, f.xnzsub, f.nzsub, f.dia, f.xspars};
}

PatternMatrix lhs2_matrix() {
  return PatternMatrix{sparse.ixvec1, sparse.ixvec2, sparse.ixsub, sparse.pxdia, sparse.pxoff,
                       options.dense_mme ? numbers.nsrow : 0};
}

std::int64_t last_equation_row() { return options.dense_mme ? numbers.nsrow : numbers.nsrow - 1; }

// On the dense route nsrow is itself an equation, so the right-hand side needs an index no
// equation has.
std::int64_t data_rhs_col() { return options.dense_mme ? -1 : numbers.nsrow; }

std::int64_t pattern_place(const PatternMatrix& m, std::int64_t r, std::int64_t c) {
  // check inputs
  if (r < 1 || c < 1 || r == c) return 0;
  const std::int64_t lo = std::min(r, c), hi = std::max(r, c);
  if (lo + 1 > m.ixvec1.hi()) return 0;

  // compute: binary search of the column's ascending subscripts
  const std::int64_t n = m.ixvec1(lo + 1) - m.ixvec1(lo);
  if (n <= 0) return 0;
  const std::int32_t* sub = m.ixsub.data() + (m.ixvec2(lo) - 1);
  const std::int32_t* p = std::lower_bound(sub, sub + n, static_cast<std::int32_t>(hi));
  if (p == sub + n || *p != hi) return 0;
  // Values and subscripts start at separate pointers: with ixvec1(lo) = 10 and subscripts 5, 8, 9,
  // hi = 8 is at offset 1, giving place 11.
  return m.ixvec1(lo) + (p - sub);
}

double get_lhselm(const PatternMatrix& m, std::int64_t irow, std::int64_t icol) {
  if (irow < 1 || icol < 1) return 0.0;
  // Must precede the diagonal test: packed storage keeps the diagonal in off, and dia may hold the
  // right-hand side.
  if (m.packed > 0) return m.off(ijdense(irow, icol, m.packed));
  if (irow == icol) return m.dia(irow);
  const std::int64_t k = pattern_place(m, irow, icol);
  return k < 1 ? 0.0 : m.off(k);
}

LlStatus get_zhzelm(double& xx, std::int64_t irow, std::int64_t icol) {
  xx = 0.0;
  if (irow == icol) {
    if (irow < 1) return LlStatus::BadIndex;
    xx = px_lnklst.zdia(irow);
    return LlStatus::Ok;
  }
  std::int64_t k = 0;
  const LlStatus st = lnkloc(irow, icol, true, k);
  if (st != LlStatus::Ok) return st;
  if (k > 0) xx = px_lnklst.zhz(k);
  return LlStatus::Ok;
}

}  // namespace zl
