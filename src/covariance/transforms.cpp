#include "covariance/transforms.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/canondec.h"
#include "covariance/cholesky.h"
#include "covariance/modsigma.h"
#include "covariance/randomholds.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/simulation_record.h"

namespace zl {

namespace {

constexpr double kLogDiagMax = 21.0;   // largest log diagonal (on the unit of a row whose floor lies above it)
constexpr double kLogDiagAboveUnit = 7.0;  // the ceiling lies at least this far above the log of its row's unit
constexpr double kSwitchToLogs = 0.25;  // a plain diagonal below it asks for logs
constexpr double kResidualFloor = 1e-4;  // eigenvalue floor of an "Original" residual

// The random-regression residual names its parameters with the step.
bool rr_residual(int irand) { return irand == 0 && options.randreg; }

// The residual step whose rows matrix irand takes: estimates.mestep for
// the residual, whose steps (the classes of a random regression) follow
// one another in its column of model.cov and its rows of estimates.index
// and unitsc; 1 for every other matrix, which has one, whatever step the
// residual was last decoded in.
int step_of(int irand) { return irand == 0 ? estimates.mestep : 1; }

// Work of the back transform, kept between calls: it runs for every
// matrix on every evaluation.
struct BackWork {
  std::vector<double> half, eig, vecs, prod;
  void size(int n) {
    const std::size_t m = static_cast<std::size_t>(n);
    if (half.size() < m * (m + 1) / 2) half.resize(m * (m + 1) / 2);
    if (eig.size() < m) eig.resize(m);
    if (vecs.size() < m * m) vecs.resize(m * m);
    if (prod.size() < m * m) prod.resize(m * m);
  }
};
BackWork& back_work() {
  static BackWork w;
  return w;
}

// The name of matrix irand as its VARIANCE block gives it.
std::string matrix_name(int irand) {
  if (model.krandom.allocated() && irand >= model.krandom.lo() && irand <= model.krandom.hi())
    return std::string(fmt::trim(model.krandom(irand)));
  return "no. " + std::to_string(irand);
}

// Prints what the factorisation of a starting matrix reports and stops
// where a matrix cannot be used.  stop_negative: a pivot left negative
// ends the run (the parameters would come from a half-formed factor).
// repairs false: the pivots repaired are not reported.
void report_pivots(const CholReport& rep, int irand, int kk, bool stop_negative, bool repairs = true) {
  // the PEQ effect's repairs are never reported
  const bool quiet = irand == residualvars.krndpeq || !repairs;
  const std::string name = matrix_name(irand);
  for (const PivotNote& note : rep.notes) {
    switch (note.action) {
      case PivotAction::Kept:
        break;
      case PivotAction::Fatal:
      case PivotAction::StoredFatal:
        write_errlines(1, cholesky_lines(note, name, kk, numbers.small), true);
        break;
      case PivotAction::StoredFloor:
        break;
      case PivotAction::Start001:
      case PivotAction::BestFloor:
        if (!quiet) write_errlines(1, cholesky_lines(note, name, kk, numbers.small), false);
        break;
      case PivotAction::Later0005:
        if (!quiet && !options.terse) write_errlines(1, cholesky_lines(note, name, kk, numbers.small), false);
        break;
      case PivotAction::Negative:
        if (stop_negative) write_errlines(1, cholesky_lines(note, name, kk, numbers.small), true);
        break;
    }
  }
}

void print_half(const std::vector<double>& ww, int kk, int irand) {
  io::screen(fmt::free("Cholesky decomposition : RE =", irand));
  for (int i = 1; i <= kk; ++i) {
    std::string s = fmt::I(i, 4);
    for (int j = 1; j <= i; ++j) s += fmt::G(ww[ihmssf(i, j, kk) - 1], 13, 5);
    io::screen(s);
  }
}

// A residual with covariances fixed at zero keeps its natural pivot order:
// the zero is held by the factor element of the pair only when no pivot of
// a later trait comes first.  Each residual step (estimates.mestep) by its
// own flags.
bool natural_order(int irand) {
  if (irand != 0 || model.diagonal(0) || !residualvars.fixres.allocated()) return false;
  const int kk = model.kkfit(0), o = (estimates.mestep - 1) * kk * (kk + 1) / 2;
  for (int i = 1; i <= kk; ++i)
    for (int j = i + 1; j <= kk; ++j)
      if (residualvars.fixres(o + ihmssf(i, j, kk))) return true;
  return false;
}

// The pivot order of matrix irand in the table (entries k1+1..k1+kk) is
// the natural one.
bool natural_in_table(int irand, int k1, int kk) {
  for (int r = 1; r <= kk; ++r)
    if (estimates.index(k1 + r, irand) != r) return false;
  return true;
}

// Factorises a starting matrix with the run's settings; origin says what
// the matrix is (the pivots' rules, and whether the order in the table
// and the log-diagonal flag are kept).
CholReport factorise_start(std::vector<double>& ww, int irand, int ibegin, CovOrigin origin) {
  const int kk = model.kkfit(irand);
  const int k1 = kk * (step_of(irand) - 1);
  if (options.details) print_half(ww, kk, irand);
  const bool natural = natural_order(irand);
  // the order and flag of the run that wrote the point, which decide what
  // its parameters are; a fixed zero that needs the natural order keeps it
  const bool keep = origin == CovOrigin::StoredForm && (!natural || natural_in_table(irand, k1, kk));
  CholSettings s;
  // a random effect's covariances held at zero: the order in the table is
  // one whose factor holds them (fixranvars)
  s.keep_order = irand > 0 && random_order_held(irand);
  s.reorder = estimates.reorder && !natural;
  s.first = origin == CovOrigin::Start;
  s.stored = origin == CovOrigin::Stored || origin == CovOrigin::StoredForm;
  s.neworder = !keep;
  s.bestonly = options.bestonly;
  s.modifyrg = penalties.modifyrg;
  s.nologdiags = options.nologdiags || keep;
  s.trace = options.details;
  if (estimates.unitsc.allocated()) s.unit = estimates.unitsc.ptr(k1 + 1, irand);
  CholReport rep = cholesky(ww.data(), numbers.small, kk, model.krfit(irand), ibegin, estimates.index.ptr(k1 + 1, irand),
                            estimates.logdiagonals(irand), s);
  for (const PivotStep& p : rep.steps) io::screen(fmt::free("pivot", p.step, p.trait, p.value));
  return rep;
}

// Stops with the starting-values report (origin Start; that of the best
// point for a stored one) when a pivot of the matrix ww is below the limit
// of starting values; repairs of small pivots are not made or reported
// here.  The pivot order in the table is left as it was.
void stop_invalid_start(const std::vector<double>& ww, int irand, int kk, CovOrigin origin) {
  const int k1 = kk * (step_of(irand) - 1);
  std::vector<int> order(static_cast<std::size_t>(kk));
  for (int r = 1; r <= kk; ++r) order[static_cast<std::size_t>(r - 1)] = estimates.index(k1 + r, irand);
  std::vector<double> copy = ww;
  // no decision on log diagonals
  CholReport rep = factorise_start(copy, irand, -1, origin == CovOrigin::Start ? origin : CovOrigin::Stored);
  for (int r = 1; r <= kk; ++r) estimates.index(k1 + r, irand) = order[static_cast<std::size_t>(r - 1)];
  for (const PivotNote& note : rep.notes)
    if (note.action == PivotAction::Fatal || note.action == PivotAction::StoredFatal)
      write_errlines(1, cholesky_lines(note, matrix_name(irand), kk, numbers.small), true);
}

// Bookkeeping of parameter p of matrix irand, indices i, j.
void book(int p, int irand, int i, int j, double value, const char* tag) {
  estimates.parvec(p) = value;
  estimates.iparnos(1, p) = irand;
  estimates.iparnos(2, p) = i;
  estimates.iparnos(3, p) = j;
  estimates.iparnos(4, p) = estimates.mestep;
  // the residual of random regression is named by its steps, in any form
  if (rr_residual(irand)) {
    estimates.parnames(p) = cov_name("COVS", irand, i, j, estimates.mestep);
  } else {
    estimates.parnames(p) = cov_name(tag, irand, i, j);
  }
}

// A whole matrix fixed: its parameters stay at their values.  Non-diagonal
// matrices cannot be fixed in part.
void fix_whole(int irand, int p0, int p1, bool estimated_too) {
  if (!fixparameters.fixedrand(irand)) return;
  if (fixparameters.fix_ivarno(0, irand) >= 0) {
    io::screen(fmt::free("partial fixing for non-diagonal matrix"));
    zlm_notyet();
  }
  for (int p = p0; p <= p1; ++p) {
    fixparameters.fixcovparm(p) = 1;
    if (estimated_too) estimates.notfixed(p) = 0;
  }
}

// The variance of a diagonal matrix, raised to the operational zero.
double diagonal_variance(int irand, int i) {
  double v = model.cov(i, irand);
  if (v < numbers.zero) {
    v = numbers.zero;
    io::screen(fmt::free("variance set to operational zero", matrix_letter(irand), i));
  }
  return v;
}

// Diagnostic print of the back transform (run option -d).
void print_back(int irand, int kk, int lfit, const double* vv, bool factor) {
  auto V = [&](int i, int j) { return vv[(i - 1) + static_cast<std::size_t>(j - 1) * lfit]; };
  io::screen(fmt::free("par2cov", irand, par_form_name(estimates.para_form(irand))));
  if (factor) {
    io::screen(rr_residual(irand) ? fmt::free("Cholesky decomposition: Random effect", irand, " level", estimates.mestep)
                                  : fmt::free("Cholesky decomposition: Random effect", irand, " index", irand));
    for (int i = 1; i <= kk; ++i) {
      std::string s = "qq  ";
      for (int j = 1; j <= kk; ++j) s += fmt::G(V(i, j), 13, 5);
      io::screen(s);
    }
  } else {
    io::screen(fmt::free("Covariance: Random effect", irand));
  }
  for (int i = 1; i <= kk; ++i) {
    std::string s = "sig ";
    for (int j = 1; j <= kk; ++j) {
      double x = V(i, j);
      if (factor) {
        x = 0.0;
        for (int k = 1; k <= kk; ++k) x += V(i, k) * V(j, k);
      }
      s += fmt::G(x, 13, 5);
    }
    io::screen(s);
  }
}

// Whether an "Original" matrix (half-stored, order kk, on the rows' units)
// whose smallest eigenvalue lmin lies below numbers.small is still a
// covariance matrix to evaluate.  The units come from the point the run
// starts or goes on from, so the absolute floor refuses sound matrices of
// variances below 1 in those units at high correlations (variances 1.3
// and 0.4 at a correlation of -0.9999 have lmin near 6e-5), and EM
// rounds, whose matrices are positive definite by construction, could not
// pass there to a maximum that lies beyond.  Such a matrix is judged on the scale of its own
// variances: every variance at least numbers.small, the correlation
// matrix's smallest eigenvalue at least numbers.eigzer, and lmin itself
// ten times above the eigenvalues that the inverse drops (numbers.eigzer),
// so that the inverse is that of the matrix.
bool sound_on_own_scale(const double* half, double lmin, int kk) {
  if (!(lmin >= 10.0 * numbers.eigzer)) return false;
  std::vector<double> sd(static_cast<std::size_t>(kk));
  for (int i = 1; i <= kk; ++i) {
    const double v = half[ihmii(i, kk) - 1];
    if (!(v >= numbers.small)) return false;
    sd[static_cast<std::size_t>(i - 1)] = std::sqrt(v);
  }
  std::vector<double> r(static_cast<std::size_t>(kk) * (kk + 1) / 2), eig(static_cast<std::size_t>(kk)),
      vecs(static_cast<std::size_t>(kk) * kk);
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j)
      r[ihmssf(i, j, kk) - 1] = half[ihmssf(i, j, kk) - 1] / (sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(j - 1)]);
  double es = 0.0;
  int ineg = 0;
  // correlations the decomposition cannot take are no sound matrix either
  if (eigem(r.data(), eig.data(), numbers.zero, numbers.eigzer, es, kk, vecs.data(), kk, ineg) != EigStatus::Ok)
    return false;
  return ineg == 0;
}

}  // namespace

char matrix_letter(int irand) {
  static const char kLetters[] = "ZABCDEFGHIJKLMNOPQRSTUVWXY";
  return irand >= 0 && irand < static_cast<int>(sizeof kLetters) - 1 ? kLetters[irand] : '*';
}

std::string cov_name(const char* tag, int irand, int i, int j, int step) {
  std::string s = std::string(tag) + " " + matrix_letter(irand) + fmt::I(i, 2) + fmt::I(j, 2);
  if (step > 0) s += fmt::I(step, 2);
  return fmt::pad(s, 14);
}

bool peq_element(int irand, int i, int j) {
  if (irand != residualvars.krndpeq) return true;
  // a run that reads no data (results for the best point) has no counts
  if (!numbers.mxobs.allocated()) return true;
  return numbers.mxobs(i) > 1 || numbers.mxobs(j) > 1;
}

void transform_covs(int irand, int& ibegin, CovOrigin origin, bool report_repairs) {
  // set up: the starting values of the matrix (of the residual step)
  const int kk = model.kkfit(irand), kr = model.krfit(irand);
  const bool diag = model.diagonal(irand) != 0;
  const int nn = kk * (kk + 1) / 2;
  const int step = step_of(irand);
  const int k1 = kk * (step - 1);
  const ParForm form = estimates.para_form(irand);
  std::vector<double> ww(static_cast<std::size_t>(nn), 0.0);
  if (diag) {
    for (int i = 1; i <= kk; ++i) ww[ihmii(i, kk) - 1] = model.cov(i, irand);
  } else {
    for (int ij = 1; ij <= nn; ++ij) ww[ij - 1] = model.cov((step - 1) * nn + ij, irand);
  }
  const int p0 = ibegin + 1;
  const bool logs = estimates.logdiagonals(irand) != 0;

  // compute: by form
  if (factor_form(form) && !diag) {
    // a start the factor refuses is refused as it stands, before its
    // first columns are taken; the check of starting values has already
    // taken a start of higher rank than the fit to its rank and mended it
    // there (mend_start_matrix), in model.cov, so that a rebuild of the
    // parameters from it starts from the same matrix
    if (origin == CovOrigin::Start && kr < kk) stop_invalid_start(ww, irand, kk, origin);
    CholReport rep = factorise_start(ww, irand, ibegin, origin);
    report_pivots(rep, irand, kk, true, report_repairs);
    const bool logd = estimates.logdiagonals(irand) != 0;
    for (int i = 1; i <= kr; ++i)
      for (int j = i; j <= kk; ++j) {
        if (!peq_element(irand, i, j)) continue;
        const int p = ++ibegin;
        const int ti = estimates.index(k1 + i, irand), tj = estimates.index(k1 + j, irand);
        book(p, irand, i, j, ww[ihmssf(ti, tj, kk) - 1], "CHOL");
        estimates.jparno(i, j, irand, step) = p;
        estimates.jparno(j, i, irand, step) = p;
        estimates.parlogs(p) = i == j && logd;
      }
    fix_whole(irand, p0, ibegin, true);
  } else if (factor_form(form)) {
    for (int i = 1; i <= kk; ++i) {
      double x = std::sqrt(diagonal_variance(irand, i));
      if (logs) x = std::log(x);
      const int p = ++ibegin;
      book(p, irand, i, i, x, "CHOL");
      estimates.parlogs(p) = logs;
      if (fixparameters.fixedrand(irand) && fixparameters.fix_ivarno(i, irand) > 0) fixparameters.fixcovparm(p) = 1;
    }
  } else if (form == ParForm::Original && !diag) {
    // The factorisation of a copy only reports doubtful starting values and
    // decides on log diagonals for a later switch to a Cholesky form.
    // A stored point is tested as one (no repair reported at its boundary),
    // a start by the rules of starting values, by which a switch before
    // any EM round takes it (a pivot that --norgmod keeps is not said to
    // be raised).
    const bool stored = origin == CovOrigin::Stored || origin == CovOrigin::StoredForm;
    const CovOrigin test = origin == CovOrigin::Start ? origin : stored ? CovOrigin::Stored : CovOrigin::Later;
    std::vector<double> copy = ww;
    CholReport rep = factorise_start(copy, irand, ibegin, test);
    report_pivots(rep, irand, kk, false, report_repairs);
    // Starting values that are no covariance matrix stop the run here, as
    // in the Cholesky forms: an EM round or the later switch to a Cholesky
    // form could not use them either, and the message must say that the
    // starting values are at fault.
    if (origin != CovOrigin::Later) stop_invalid_start(ww, irand, kk, origin);
    for (int r = 1; r <= kk; ++r) estimates.index(k1 + r, irand) = r;
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= kk; ++j) book(++ibegin, irand, i, j, ww[ihmssf(i, j, kk) - 1], "COVS");
    fix_whole(irand, p0, ibegin, false);
  } else if (form == ParForm::Original) {
    for (int i = 1; i <= kk; ++i) {
      const int p = ++ibegin;
      book(p, irand, i, i, diagonal_variance(irand, i), "COVS");
      if (fixparameters.fixedrand(irand) && fixparameters.fix_ivarno(i, irand) > 0) fixparameters.fixcovparm(p) = 1;
    }
  }
}

void check_start_matrix(int irand, CovOrigin origin) {
  // set up: the starting values of the matrix as transform_covs takes them
  const int kk = model.kkfit(irand), nn = kk * (kk + 1) / 2;
  std::vector<double> ww(static_cast<std::size_t>(nn), 0.0);
  const int step = step_of(irand);
  if (model.diagonal(irand)) {
    for (int i = 1; i <= kk; ++i) ww[ihmii(i, kk) - 1] = model.cov(i, irand);
  } else {
    for (int ij = 1; ij <= nn; ++ij) ww[ij - 1] = model.cov((step - 1) * nn + ij, irand);
  }

  // check
  stop_invalid_start(ww, irand, kk, origin);
}

double floored_diagonal(double x, double bound) {
  return std::fabs(x) < bound ? std::copysign(bound, x == 0.0 ? 1.0 : x) : x;
}

DecodeRules decode_rules_estimation() {
  DecodeRules r;
  r.floor = options.aisample_only && !simulation.truncate ? 1e-10 : 1.5 * numbers.small;
  return r;
}

void parvec2covs(Arr1<double>& pvec, int irand, int& ibegin, int lfit, double* vv, bool& invalid) {
  parvec2covs(pvec, irand, ibegin, lfit, vv, invalid, decode_rules_estimation());
}

void parvec2covs(Arr1<double>& pvec, int irand, int& ibegin, int lfit, double* vv, bool& invalid,
                 const DecodeRules& rules) {
  // set up
  const int kk = model.kkfit(irand), kr = model.krfit(irand);
  const bool diag = model.diagonal(irand) != 0;
  const int k1 = kk * (step_of(irand) - 1);
  const ParForm form = estimates.para_form(irand);
  const bool factor = rules.cholesky_only ? form == ParForm::Cholesky : factor_form(form);
  const bool elements = rules.cholesky_only ? !factor : form == ParForm::Original;
  const double slow = rules.floor;
  const double lnslow = std::log(slow);
  if (rules.write_logs) estimates.change2logs(irand) = 0;
  int ij = ibegin;
  auto V = [&](int i, int j) -> double& { return vv[(i - 1) + static_cast<std::size_t>(j - 1) * lfit]; };
  std::fill(vv, vv + static_cast<std::size_t>(lfit) * lfit, 0.0);
  // an invalid matrix leaves ibegin as it was, or (by the rules) at the
  // last parameter read
  auto reject = [&] {
    invalid = true;
    if (rules.advance_invalid) ibegin = ij;
  };

  // compute: by form
  if (factor) {
    const bool logs = rules.log_diagonals && estimates.logdiagonals(irand) != 0;
    for (int i = 1; i <= kr; ++i)
      for (int j = i; j <= (diag ? i : kk); ++j) {
        if (rules.peq_skip && !peq_element(irand, i, j)) continue;
        double x = pvec(++ij);
        const int row = estimates.index(k1 + j, irand);
        // the limits on a factor diagonal are on the unit of its row
        double u = 1.0;
        if (i == j) {
          if (rules.row_unit != nullptr)
            u = rules.row_unit(row);
          else if (estimates.unitsc.allocated())
            u = estimates.unitsc(k1 + row, irand);
        }
        if (i != j) {
          V(row, i) = x;
        } else if (logs) {
          // the ceiling is absolute while it lies above the floor; for a row
          // of so large a unit that it would lie below it (a variance
          // started at 1e48) it moves onto the unit too: there each decoding
          // once moved the diagonal from one limit to the other, so that the
          // point written was not the point evaluated.  Where the absolute
          // ceiling is sound it stays: searches from far starts lean on it.
          // It never lies within kLogDiagAboveUnit of the unit, so that a
          // point judged on units of its own (a continuation's, a start's)
          // is taken as it stands: a residual variance of 1.1e23 written to
          // "BestPoint" was read back as 1.7e18 (e^42)
          const double lnunit = u == 1.0 ? 0.0 : std::log(u);
          const double lnlow = lnslow + lnunit;
          const double lnhigh =
              lnlow < kLogDiagMax ? std::max(kLogDiagMax, lnunit + kLogDiagAboveUnit) : kLogDiagMax + lnunit;
          if (x < lnlow) {
            x = lnlow;
          } else if (x > lnhigh) {
            if (options.aisample_only && simulation.truncate) {
              reject();
              return;
            }
            x = lnhigh;
          }
          pvec(ij) = x;
          if (rules.write_logs) estimates.parlogs(ij) = 1;
          V(row, i) = std::exp(x);
        } else {
          x = floored_diagonal(x, slow * u);
          pvec(ij) = x;
          if (rules.write_logs && std::fabs(x) < kSwitchToLogs * u) estimates.change2logs(irand) = 1;
          V(row, i) = x;
        }
      }
  } else if (elements && !rules.judge_original) {
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= (diag ? i : kk); ++j) {
        const double x = pvec(++ij);
        V(i, j) = x;
        V(j, i) = x;
      }
  } else if (elements) {
    BackWork& w = back_work();
    w.size(kk);
    std::fill(w.half.begin(), w.half.begin() + kk * (kk + 1) / 2, 0.0);
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= (diag ? i : kk); ++j) {
        const double x = pvec(++ij);
        V(i, j) = x;
        V(j, i) = x;
        w.half[ihmssf(i, j, kk) - 1] = x;
      }
    // Judged on the rows' units, so that the floors below mean the same
    // whatever the units of the traits (a copy: V keeps the parameters).
    if (estimates.unitsc.allocated())
      for (int i = 1; i <= kk; ++i)
        for (int j = i; j <= (diag ? i : kk); ++j)
          w.half[ihmssf(i, j, kk) - 1] /= estimates.unitsc(k1 + i, irand) * estimates.unitsc(k1 + j, irand);
    // The residual is judged after the repair that keeps its fixed zeros;
    // the matrix returned is the one the parameters give.
    if (irand == 0) modify_sigma(numbers.zero, kResidualFloor, w.half.data(), kk);
    double es = 0.0;
    int ineg = 0;
    // a matrix the decomposition cannot take (elements out of all scale
    // of each other) is no point of the likelihood: invalid, not a stop
    if (eigem(w.half.data(), w.eig.data(), numbers.zero, numbers.small, es, kk, w.vecs.data(), kk, ineg) !=
        EigStatus::Ok) {
      reject();
      return;
    }
    const double lmin = w.eig[static_cast<std::size_t>(kk - 1)];
    if (ineg > 0 && !(rules.as_given ? lmin > 0.0 : sound_on_own_scale(w.half.data(), lmin, kk))) {
      reject();
      return;
    }
    for (int r = 1; r <= kk; ++r) estimates.index(k1 + r, irand) = r;
  } else if (form == ParForm::CanonDec) {
    // the pair shares one block, which the decomposition locates itself
    canon_covs(irand, pvec, lfit, vv, invalid);
    if (invalid) {
      reject();
      return;
    }
  }

  // write
  if (rules.print_details && options.details) print_back(irand, kk, lfit, vv, factor);
  ibegin = ij;
}

void chol2resvar(int lfit, double* vv, int step) {
  // set up
  const int kk = model.kkfit(0);
  auto V = [&](int i, int j) -> double& { return vv[(i - 1) + static_cast<std::size_t>(j - 1) * lfit]; };

  // compute: Sigma = F F' (F lives in the leading kk columns and rows)
  const ParForm form = estimates.para_form(0);
  if (form != ParForm::Original && form != ParForm::CanonDec) {
    BackWork& w = back_work();
    w.size(kk);
    for (int j = 1; j <= kk; ++j)
      for (int i = j; i <= kk; ++i) {
        double x = 0.0;
        for (int k = 1; k <= kk; ++k) x += V(i, k) * V(j, k);
        w.prod[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * kk] = x;
      }
    for (int j = 1; j <= kk; ++j)
      for (int i = j; i <= kk; ++i) {
        const double x = w.prod[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * kk];
        V(i, j) = x;
        V(j, i) = x;
      }
  }

  // write: the covariances fixed at zero are exactly zero.  A diagonal
  // residual has no covariances, and its fixed variances are held by the
  // parameter vector: its entries count variances, not triangle positions.
  if (model.diagonal(0)) return;
  int ij = (step - 1) * kk * (kk + 1) / 2;
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j) {
      ++ij;
      if (residualvars.fixres.allocated() && ij <= residualvars.fixres.hi() && residualvars.fixres(ij)) {
        V(i, j) = 0.0;
        V(j, i) = 0.0;
      }
    }
}

}  // namespace zl
