// Assembly of the mixed model equations of the iterative solvers in the
// element-wise store px_lnklst, in two passes with the same code: a
// structure pass that only records which off-diagonal elements are met,
// after which the store is laid out in compressed rows holding exactly
// those elements, and a value pass that adds the coefficients at their
// places.  Both passes read the same records and files in the same order
// and apply the same tests, so the value pass meets only places the
// structure pass created.
//
// The data part goes through the assembly's own record pass
// (muv_record_pass, rreg_record_pass), the random-effect part through
// for_each_inverse_element and add_block; LlPass is the place both write
// to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mmm/buildmmm.h"
#include "mmm/mmmpeds.h"
#include "state/arrays.h"
#include "state/px_lnklst.h"

namespace zl {

struct DataVecs;

// The place of one assembly pass.  Structure pass: each off-diagonal
// element (max(p,q), min(p,q)) met is recorded (sorted and without repeats
// as the pass goes, in time n log n of the elements met whatever the
// length of a row); diagonals are not kept.  Value pass: diagonals are
// added into zdia, off-diagonal values into zhz at the element's place in
// the compressed rows (a binary search of the row); an element without a
// place is not written, and put returns false.
// A range of equations whose coefficients among themselves go to a dense
// block instead of the store: equations first+1 .. first+n, element (a, b)
// of the range (a, b = 1..n) at block[ijdense(a, b, n) - 1], the upper
// triangle by rows.  n = 0: no range, every coefficient goes to the store.
struct DenseRange {
  std::int64_t first = 0;
  std::int64_t n = 0;
  double* block = nullptr;
  bool holds(std::int64_t e) const { return e > first && e <= first + n; }
};

class LlPass final : public BlockPlace {
 public:
  // A structure pass that may record at most capacity elements.
  explicit LlPass(std::int64_t capacity);
  // A value pass over the compressed store s of n rows.
  LlPass(PxLnkLst& s, std::int64_t n);

  // dense_range: from now on the pairs of equations within d go to its
  // block (value pass) or are not recorded (structure pass).
  void dense_range(const DenseRange& d) { dense_ = d; }

  bool values() const { return store_ != nullptr; }
  bool put(std::int64_t p, std::int64_t q, double v) override;

  // Structure pass: the elements recorded so far, for progress lines (at
  // most that many distinct ones: the latest may still hold repeats; exact
  // after full() or layout); value pass: nrczhz.
  std::int64_t count() const;
  // Structure pass: whether the distinct elements passed the capacity
  // (recording stopped there).
  bool full() {
    flush();
    return full_;
  }
  // layout: px_lnklst in compressed rows 1..n (jfirst, jvcol) holding
  // exactly the elements recorded, nrczhz their number; jnext released.
  void layout(PxLnkLst& s, std::int64_t n);

  // Value pass: elements that found no place (0 in a sound pass), and the
  // first of them.
  std::int64_t missed() const { return missed_; }
  std::int64_t miss_row() const { return miss_r_; }
  std::int64_t miss_col() const { return miss_c_; }

 private:
  void flush();
  DenseRange dense_;
  // structure pass
  std::int64_t capacity_ = 0;
  bool full_ = false;
  std::vector<std::uint64_t> set_, buf_;
  // value pass
  PxLnkLst* store_ = nullptr;
  std::int64_t n_ = 0;
  std::int64_t missed_ = 0, miss_r_ = 0, miss_c_ = 0;
};

// qhq2llmmm: moves the record matrix of the current subject (w.qhq, its
// equations d.jvec 1..nrgg, genetic groups included) into the right-hand
// side xrhs (indexed by row rc.ieqnew) and the pass: each level pair once
// (the lower triangle), covariable pairs with their covariable rows.
// Rows of 0 or less receive nothing.  False when an element had no place.
bool qhq2llmmm(const RecordChain& rc, const DataVecs& d, const RecordWork& w, Arr1<double>& xrhs, LlPass& pass);

// zrhs2spar: the covariable block xhx (upper triangle, covariable i at
// equation cv_start11 + i) into the pass: off-diagonal elements that are
// not zero and the diagonals.  Nothing else writes these elements, so the
// values are those of the block.
bool zrhs2spar(const RecordChain& rc, const Arr2<double>& xhx, LlPass& pass);

// lladd_block_fa: element aa between levels ii and jj of the structure of
// a factor-analytic pair whose two effects share nf equations per level
// from equation rn_start: every equation of the pair with unit variance,
// the structure taken element for element.
bool lladd_block_fa(LlPass& pass, const Arr1<std::int32_t>& ieqnew, std::int32_t rn_start, int nf, std::int64_t ii,
                    std::int64_t jj, double aa);

// llmmm_peds_muv: the random-effect part of a pass: for every random
// effect its structure (identity, relationship inverse, general inverse,
// B-spline structure) times its inverse covariance matrix (randomvars.sigs;
// the genetic-group covariance inverse on a negative diagonal of the
// genetic-group effect's inverse); with "--sweet" the "IDE" effects outside
// the pairs, then each pair on its first effect's relationship inverse.
// Reads model, levels, mudmap, orders, randomvars, randasfix, geninverse,
// numbers, options.  A file that cannot be opened or read stops the run
// naming it; an option without a structure stops with its message.
// False when an element had no place.
bool llmmm_peds_muv(LlPass& pass);

// build_llmme: one assembly pass over the open recoded data (units 52, 53,
// rewound by the caller) into the pass: the data part (xrhs and xhx of the
// record sparse are gathered in both passes), the covariable block, the
// random-effect part; the value pass writes the dumps of the data part and
// of the complete equations (write_zhz700) when dumps is set.  Stops on an analysis type
// other than 1 to 4 ("error mmm_data") and, in the value pass, on an
// element without a place.
void build_llmme(LlPass& pass, RecordWork& w, bool dumps);

// write_zhz700: the equations of the compressed store (n rows) to the dump
// on unit iun: per row the diagonal, then each stored element, as row,
// column (6 columns each) and value (16 columns, 6 decimals).
void write_zhz700(int iun, const PxLnkLst& s, std::int64_t n);

// The files of the dumps on units 701 (data part) and 702 (complete).
std::string zhz700_file(int iun);

}  // namespace zl
