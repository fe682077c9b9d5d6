// Pivoting Cholesky factorisation of one covariance matrix in place, with
// the repair of small pivots and the choice of log diagonals.
#pragma once

#include <string>
#include <vector>

namespace zl {

// What happened to a pivot below the threshold.
enum class PivotAction {
  Kept,       // used as it is (a small positive starting pivot); not reported
  Start001,   // starting values: replaced by 0.01
  Later0005,  // a later matrix: replaced by 0.005
  BestFloor,  // best-point run, starting pivot in [-0.0005, 0]: replaced by (1.5 zero)^2
  Fatal,      // starting values below -0.0005: the factorisation stopped there
  Negative,   // a later matrix below -0.5: left, the factorisation stopped there
  // A point the program wrote (settings.stored); a pivot at or above
  // (1.5 zero)^2 is Kept, unreported.
  StoredFloor,  // from -0.0005 to (1.5 zero)^2: the back transform's floor (1.5 zero)^2; not reported
  StoredFatal,  // below -0.0005: no covariance matrix; the factorisation stopped there
};

struct PivotNote {
  int step = 0;        // pivot step r
  int row = 0;         // row of the matrix taken as that pivot
  double value = 0.0;  // the pivot as found
  PivotAction action = PivotAction::Kept;
  double limit = 0.0;     // Start001: the size below which it was replaced (on the row's units)
  double repaired = 0.0;  // the value it went on with (that of value when kept)
};

// One pivot step, kept for diagnostic prints.
struct PivotStep {
  int step = 0;
  int trait = 0;  // row of the matrix taken as pivot
  double value = 0.0;
};

struct CholSettings {
  bool reorder = true;      // pivoting allowed
  bool first = false;       // the matrix holds the user's starting values
  // the matrix is a point the program wrote ("BestPoint" read back), not
  // the user's starting values: its pivots are those of a factor whose
  // diagonals the back transform held at or above 1.5 zero, so a small
  // one is no fault to repair (first is then ignored)
  bool stored = false;
  bool neworder = true;     // choose a new pivot order
  bool keep_order = false;  // take the order given, starting values too (no reorder, no new order)
  bool bestonly = false;    // results for the stored best point only
  bool modifyrg = false;    // repair every small starting pivot
  bool nologdiags = false;  // never switch to log diagonals
  bool trace = false;       // keep every pivot step in the report
  // unit[t-1]: the unit of row t (estimates.unitsc); the pivot limits and
  // repairs are taken on its square, the log-diagonal limit on it.  May be
  // null: all 1.
  const double* unit = nullptr;
};

struct CholReport {
  bool pivmod = false;            // some pivot was replaced
  bool invalid = false;           // a negative pivot remained; ww is half factorised
  std::vector<PivotNote> notes;   // pivots below the threshold, in the order met
  std::vector<PivotStep> steps;   // every pivot step (with settings.trace)
};

// cholesky: factorises the half-stored symmetric matrix ww of order kfit in
// place, computing mfit factor columns (mfit < kfit for a reduced-rank fit;
// the trailing slots then hold the Schur complement).
//  ww      in/out: on return the slot (t_r, t_r) holds L(r, r) (or its log)
//                  and the slot (t_r, t_s), s > r, holds L(s, r), with
//                  t_r = order[r-1]
//  zero    in:     pivot threshold (numbers.small)
//  ibegin  in:     zero or more: take the log-diagonal step; negative: skip it
//  order   in/out: order[0..kfit-1], the pivot order (trait of each pivot);
//                  reset to the natural order with first or neworder,
//                  unless keep_order
//  logdiag in/out: the matrix carries log diagonals; may be switched on
//                  when a factor diagonal is below kLogSwitch of its row's unit
// Never writes or stops: small pivots come back in the report, and the
// caller prints and stops as it must.
// The share of its row's unit below which a factor diagonal switches its
// matrix to log diagonals.
inline constexpr double kLogSwitch = 0.625;

CholReport cholesky(double* ww, double zero, int kfit, int mfit, int ibegin, int* order, int& logdiag,
                    const CholSettings& s);

// cholesky_lines: fills message lines 1.. of errl for a pivot note of the
// matrix named name (the name of its VARIANCE block) and returns the last
// line that belongs to the report of that note (0 for a pivot that is kept
// silently).  A starting matrix that cannot be used is told what to mend;
// one that is positive definite but too near singular, that its pivot was
// moved off 0 and by how much.
int cholesky_lines(const PivotNote& note, const std::string& name, int kfit, double zero);

}  // namespace zl
