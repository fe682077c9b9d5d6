// Levels of a relationship matrix whose values are fixed parameters
// (PSEUDOFIX).  Every other level's prior is its distribution given those
// values.  With A = T D T' (T^-1 = I - P: P holds each level's ancestors
// with their coefficients, D the Mendelian-sampling variances), o the other
// levels and f the fixed ones, that prior has the covariance
//   C = A_oo - A_of A_ff^-1 A_fo
// (times the effect's variance) and the mean A_of A_ff^-1 a_f.  The
// inverse the mixed model equations take is
//   M = A^-1 - [0 0; 0 A_ff^-1],
// whose oo block is C^-1 and whose Schur complement on the fixed levels
// is 0: they enter as fixed effects, their values reaching their
// relatives through the off-diagonal block.  An offspring's term is that
// of its real parents, fixed or not; a fixed level's own term is dropped
// where its ancestors are all fixed (or unknown), and otherwise kept with
// the dense correction among the fixed levels.  Both sire models and the
// animal model share this form; the accuracies of the other levels are
// relative to the diagonal of C.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zl {

// One level's row of P (ancestors listed from p[0], 0 ending the list;
// an animal reached twice, as a sire that is also a maternal grandsire,
// once with the sum of its coefficients) and its Mendelian-sampling
// variance.
struct PedRow {
  std::int32_t p[3] = {0, 0, 0};
  double c[3] = {0.0, 0.0, 0.0};
  double var = 0.0;
  // add: ancestor a (0: unknown, nothing added) with coefficient x.
  void add(std::int32_t a, double x);
};

// A pedigree of levels 1..n, ancestors numbered below their descendants,
// with the marks of its fixed levels.
struct LevelPedigree {
  explicit LevelPedigree(std::int64_t n)
      : row(static_cast<std::size_t>(n) + 1), fixed(static_cast<std::size_t>(n) + 1, 0) {}
  std::int64_t size() const { return static_cast<std::int64_t>(row.size()) - 1; }
  const PedRow& at(std::int64_t i) const { return row[static_cast<std::size_t>(i)]; }
  bool is_fixed(std::int64_t i) const { return fixed[static_cast<std::size_t>(i)] != 0; }
  std::vector<PedRow> row;   // 1..n; row 0 unused
  std::vector<char> fixed;   // 0..n
};

// animal_levels: the rows of an animal pedigree: sire and dam (running
// numbers, index i-1, 0 unknown) with 1/2 each, 1 for an animal that is
// both; variances left 0.
LevelPedigree animal_levels(std::int64_t n, const std::int32_t* sire, const std::int32_t* dam);

// sire_levels: the rows of a sire model: sire 1/2, maternal grandsire
// 1/4 and maternal grand-dam 1/4 (mgd null: none), each known one counted
// whether fixed or not; the variance 1 - sum of the squared coefficients,
// its ancestors being taken as unrelated and not inbred.
LevelPedigree sire_levels(std::int64_t n, const std::int32_t* sire, const std::int32_t* mgs, const std::int32_t* mgd);

// take_diagonal_record: the variances and fixed marks from the diagonal
// record of a relationship inverse file (index i-1): 1/D for a level, -1/D
// for a pseudo-fixed one (a record of 0, which no build writes, counts as
// fixed with variance 0).  unscale (index i-1, null: none) turns a
// dosage-compensated record back into 1/D: g^2 for a male of a matrix
// scaled by the factor g, 1 otherwise.
void take_diagonal_record(LevelPedigree& ped, const double* rec, const double* unscale);

// term_contributions: level i's term (1/d) q q' of A^-1, q = e_i - sum
// c_k e_(p_k), through emit(row, col, value) with row >= col.
template <class Emit>
void term_contributions(const PedRow& r, std::int32_t i, Emit&& emit) {
  const double b = 1.0 / r.var;
  auto lower = [&](std::int32_t x, std::int32_t y, double v) { emit(std::max(x, y), std::min(x, y), v); };
  for (int k = 0; k < 3 && r.p[k] > 0; ++k) {
    lower(r.p[k], r.p[k], r.c[k] * r.c[k] * b);
    for (int l = 0; l < k; ++l) lower(r.p[k], r.p[l], r.c[k] * r.c[l] * b);
  }
  for (int k = 0; k < 3 && r.p[k] > 0; ++k) lower(i, r.p[k], -r.c[k] * b);
  emit(i, i, b);
}

// FixedInverse: the inverse M and log|C| of a pedigree whose variances
// are all positive.  Built once; contributions() may be walked any number
// of times (the element store walks it twice).  A fixed level whose
// ancestors are all fixed or unknown ("closed") has its term dropped: it
// only cancels with A_ff^-1.  When some fixed level is not closed, the
// terms of those levels stay and -J joins the fixed levels' block, J =
// A_ff^-1 less the inverse of the closed levels' own block (the precision
// of the other fixed levels given the closed ones); A_ff comes from the
// ancestors of the fixed levels only.  ok() is false when A_ff (or the
// conditional covariance within it) would not factor, which a pedigree
// with positive variances does not give.
class FixedInverse {
 public:
  explicit FixedInverse(const LevelPedigree& ped);
  bool ok() const { return ok_; }
  // log|C|: the log variances of the other levels, and of the fixed ones
  // that are not closed, less the log determinant of J^-1.
  double logdet() const { return logdet_; }
  template <class Emit>
  void contributions(Emit&& emit) const {
    for (std::int64_t i = 1; i <= ped_.size(); ++i)
      if (!closed_[static_cast<std::size_t>(i)]) term_contributions(ped_.at(i), static_cast<std::int32_t>(i), emit);
    for (const Element& e : block_) emit(e.row, e.col, e.value);
  }

 private:
  struct Element {
    std::int32_t row, col;
    double value;
  };
  void fixed_block(const std::vector<std::int32_t>& closed, const std::vector<std::int32_t>& open);
  const LevelPedigree& ped_;
  std::vector<char> closed_;
  std::vector<Element> block_;
  double logdet_ = 0.0;
  bool ok_ = true;
};

// A set of levels, ascending, with each level's position in it (-1
// outside): pos has an entry for every level 0..n.
struct LevelSet {
  std::vector<std::int32_t> level;
  std::vector<std::int32_t> pos;
  std::size_t size() const { return level.size(); }
  std::int32_t at(std::int32_t l) const { return pos[static_cast<std::size_t>(l)]; }
};

// FixedMeans: the means of all levels given the fixed levels' values,
// E[a | a_F] = A_:F A_FF^-1 a_F (the fixed levels' own rows give a_F
// back): the coefficients K of a level's mean on the fixed values, column
// by column.  A_FF comes from the fixed levels and their ancestors.  Only
// the span, the fixed levels, their ancestors and all descendants of
// these, can have a coefficient that is not 0, and each product with A
// passes once over the span and once over the fixed levels and their
// ancestors alone (values at the fixed levels go up their ancestors and
// down the span; what the fixed levels take of a vector over the span
// goes up the span and down their ancestors): its cost follows the
// relatives of the fixed levels, not the whole pedigree (donors without
// known parents span little more than their progeny), with the numbers
// of the passes over every level.  ok() is false when A_FF does not
// factor, which a pedigree with positive variances does not give.
class FixedMeans {
 public:
  explicit FixedMeans(const LevelPedigree& ped);
  bool ok() const { return ok_; }
  // The fixed levels, ascending; column f of the coefficients belongs to
  // fixed()[f].
  const std::vector<std::int32_t>& fixed() const { return fixed_; }
  // The span: every level outside it has the coefficients 0.
  const LevelSet& span() const { return span_; }
  // means: out (n by nb, level i at i-1 + b n) = A_:F A_FF^-1 c for the nb
  // columns of c (m by nb, column b at b m; m the fixed levels): c = e_f
  // gives column f of the coefficients K.
  // With on_span, out holds the span's levels alone (span position j at
  // j + b s, s the span's size): what is outside it is 0.
  void means(const double* c, int nb, std::vector<double>& out, bool on_span = false) const;
  // unit_means: the columns f0 .. f0+nb-1 of K over the span, level-major
  // (span position j at j nb + b), to the bit those of means with c the
  // unit columns, without means' products of A_FF^-1 with them.
  void unit_means(int f0, int nb, std::vector<double>& w) const;
  // products: out (m by nb, column b at b m) = K' w = A_FF^-1 (A w)_F for
  // the nb columns of w (n by nb, level i at i-1 + b n): what the levels'
  // values w tell about the fixed values, without the columns of K.
  // With on_span, w holds the span's levels alone (position j at j + b s):
  // nothing outside it reaches the fixed levels.
  void products(const double* w, int nb, std::vector<double>& out, bool on_span = false) const;
  // span_products: products of w level-major over the span (as unit_means
  // gives it), which it overwrites, without a copy.
  void span_products(double* w, int nb, std::vector<double>& out) const;

 private:
  // span_means: w (level-major over the span, values at the fixed levels
  // alone) := A w.
  void span_means(int nb, double* w) const;
  const LevelPedigree& ped_;
  std::vector<std::int32_t> fixed_;
  LevelSet span_;
  std::vector<std::int32_t> roots_;  // the span positions of the fixed levels and their ancestors
  std::vector<char> rooted_;         // per span position: one of roots_
  std::vector<std::int32_t> placed_;  // per span position: its ancestors' positions (-1: none), three a row
  std::vector<double> affinv_;  // m by m
  bool ok_ = true;
  // the level-major work of the products, kept from call to call: fresh
  // blocks of this size cost more in page faults than the passes
  mutable std::vector<double> work_;
};

// conditional_diagonal: c(i-1) = the diagonal element of C of level i
// (1 + F where no fixed level is related to it), 0 for a fixed level.
// The variance that reaches a level along paths avoiding the fixed levels
// (pedigree_diagonal, with whole, A's diagonal where known: null to trace
// every level), less what the fixed levels with ancestors of the other
// levels tell about those ancestors (a low-rank update, by passes over
// the pedigree).  Every variance of a level that is not fixed must be
// positive.  No failure path.
void conditional_diagonal(const LevelPedigree& ped, const double* whole, std::vector<double>& c);

}  // namespace zl
