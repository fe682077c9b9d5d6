#include "covariance/cholesky.h"

#include <cmath>
#include <string>
#include <utility>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"

namespace zl {

namespace {

constexpr double kSearchStart = -1e15;
constexpr double kStartStop = -0.0005;   // starting pivot below it: give up
constexpr double kStartTiny = 1e-6;      // starting pivot below it: always repaired
constexpr double kStartRepair = 0.01;
constexpr double kLaterRepair = 0.005;
constexpr double kLaterLimit = -0.5;     // later pivot below it: the matrix is invalid

// The action for a pivot below the threshold, and the value to go on with;
// limit: for a starting pivot replaced, the size below which it was.
// Every limit is taken on the row's squared unit u2 (1 near unit scale).
PivotAction small_pivot(double& piv, double& limit, double zero, const CholSettings& s, double u2) {
  if (s.stored) {
    // The back transform holds a factor diagonal at 1.5 zero at least, so
    // in the order that wrote the point a pivot lies at or above the
    // square of that floor, below it by rounding only (a diagonal on the
    // floor), and in another order of a singular matrix at or just below
    // zero: either way the floor the run that wrote the point took.
    const double floor2 = (1.5 * zero) * (1.5 * zero) * u2;
    if (piv >= floor2) return PivotAction::Kept;
    if (piv < kStartStop * u2) return PivotAction::StoredFatal;
    piv = floor2;
    return PivotAction::StoredFloor;
  }
  if (s.first) {
    if (piv < kStartStop * u2) return PivotAction::Fatal;
    if (!s.bestonly && (piv < kStartTiny * u2 || s.modifyrg)) {
      limit = piv < kStartTiny * u2 ? kStartTiny * u2 : zero * u2;
      piv = kStartRepair * u2;
      return PivotAction::Start001;
    }
    // A best-point run keeps its starting values, but a negative pivot
    // would leave the matrix half factorised (and a zero one would divide
    // by zero): use the smallest square a factor diagonal may have.
    if (s.bestonly && piv <= 0.0) {
      piv = (1.5 * zero) * (1.5 * zero) * u2;
      return PivotAction::BestFloor;
    }
    return PivotAction::Kept;
  }
  if (piv >= kLaterLimit * u2) {
    piv = kLaterRepair * u2;
    return PivotAction::Later0005;
  }
  return PivotAction::Negative;
}

}  // namespace

CholReport cholesky(double* ww, double zero, int kfit, int mfit, int ibegin, int* order, int& logdiag,
                    const CholSettings& s) {
  // set up
  CholReport rep;
  auto W = [&](int i, int j) -> double& { return ww[ihmssf(i, j, kfit) - 1]; };
  if ((s.first || s.neworder) && !s.keep_order)
    for (int r = 1; r <= kfit; ++r) order[r - 1] = r;

  // compute: one factor column per pivot step
  for (int r = 1; r <= mfit; ++r) {
    if (s.reorder && s.neworder && !s.keep_order) {
      // the largest remaining diagonal; the earliest of equal ones
      double best = kSearchStart;
      int bp = r;
      for (int p = r; p <= kfit; ++p) {
        // on the rows' units: the order does not follow the units of the traits
        const double up = s.unit ? s.unit[order[p - 1] - 1] : 1.0;
        double d = W(order[p - 1], order[p - 1]) / (up * up);
        if (d > best) {
          best = d;
          bp = p;
        }
      }
      if (bp != r) std::swap(order[r - 1], order[bp - 1]);
    }
    const int t = order[r - 1];
    double piv = W(t, t);
    if (s.trace) rep.steps.push_back({r, t, piv});
    const double u = s.unit ? s.unit[t - 1] : 1.0;

    if (piv < zero * u * u) {
      PivotNote note{r, t, piv, PivotAction::Kept};
      note.action = small_pivot(piv, note.limit, zero, s, u * u);
      note.repaired = piv;
      if (note.action == PivotAction::Start001 || note.action == PivotAction::Later0005 ||
          note.action == PivotAction::BestFloor || note.action == PivotAction::StoredFloor)
        rep.pivmod = true;
      rep.notes.push_back(note);
    }
    if (piv < 0.0) {
      rep.invalid = true;
      return rep;
    }

    const double d = std::sqrt(piv);
    W(t, t) = d;
    for (int s2 = r + 1; s2 <= kfit; ++s2) {
      const int u = order[s2 - 1];
      double& tu = W(t, u);
      if (tu == 0.0) continue;  // nothing to update in this row
      tu /= d;
      for (int q = r + 1; q <= s2; ++q) {
        const int v = order[q - 1];
        W(u, v) -= tu * W(t, v);
      }
    }
  }

  // compute: log diagonals, decided on the factor's diagonal
  if (ibegin >= 0) {
    if (!logdiag && !s.nologdiags)
      for (int r = 1; r <= mfit; ++r)
        if (std::fabs(W(order[r - 1], order[r - 1])) < kLogSwitch * (s.unit ? s.unit[order[r - 1] - 1] : 1.0)) {
          logdiag = 1;
          break;
        }
    if (logdiag)
      for (int r = 1; r <= mfit; ++r) {
        double& x = W(order[r - 1], order[r - 1]);
        x = std::log(x);
      }
  }
  return rep;
}

int cholesky_lines(const PivotNote& note, const std::string& name, int kfit, double zero) {
  // set up: the common head of every report
  if (note.action == PivotAction::Kept || note.action == PivotAction::StoredFloor) return 0;
  errl_set(1, fmt::free("***** Routine \"CHOLESKY\": negative/small pivot encountered"));
  errl_set(2, fmt::free("      Covariance matrix = \"" + name + "\" (VARIANCE block)"));
  errl_set(3, fmt::free("      No. of effects    =", kfit));
  errl_set(4, fmt::free("      Pivot no.         =", note.step, note.value, zero));

  // write: the tail of each kind
  auto starting = [] {
    errl_set(5, fmt::free("Matrix of starting values is \"invalid\" "));
    errl_set(6, fmt::free(" - change & ensure matrix is positive definite !"));
  };
  switch (note.action) {
    case PivotAction::Kept:
      break;
    case PivotAction::Fatal:
      starting();
      errl_set(7, fmt::free("   (check that UPPER triangle of matrix is given)"));
      // The pivot is what is left of the row's variance once the rows
      // pivoted before it are taken out: say which row and what mends it.
      errl_set(8, fmt::free("   Pivot", note.step, "is row", note.row,
                            "of the matrix: its variance must be positive and its"));
      errl_set(9, fmt::free("   correlations with the other rows must lie between -1 and 1"));
      return 9;
    case PivotAction::Start001:
      if (note.value > 0.0) {
        // a positive definite matrix, only too near singular: not "invalid"
        errl_set(5, fmt::free("   ... the pivot is above 0: the matrix of starting values is positive definite,"));
        errl_set(6, fmt::free("       but the pivot is below " + fmt::free_item(note.limit) +
                              ", where the matrix is too near singular to invert"));
        errl_set(7, fmt::free("   -> moved off it: the pivot set to " + fmt::free_item(note.repaired) + ", the variance of row " +
                              std::to_string(note.row) + " raised by " + fmt::free_item(note.repaired - note.value)));
        return 7;
      }
      starting();
      errl_set(7, fmt::free("Continuing setting this pivot to 0.01d0 ..."));
      return 7;
    case PivotAction::BestFloor:
      starting();
      return 6;
    case PivotAction::Later0005:
      errl_set(5, fmt::free("Continuing setting this pivot to 0.005d0 ..."));
      return 5;
    case PivotAction::Negative:
      return 4;
    case PivotAction::StoredFloor:
      return 0;
    case PivotAction::StoredFatal:
      // not the user's starting values: the program wrote a covariance
      // matrix there, which a file changed by hand or cut may no longer be
      errl_set(5, fmt::free("Matrix of \"BestPoint\" is no covariance matrix (not positive semi-definite)"));
      errl_set(6, fmt::free(" - the file was changed or damaged: restore it, or run without -c from the"));
      errl_set(7, fmt::free("   starting values of the parameter file"));
      return 7;
  }
  return 0;
}

}  // namespace zl
