#include "covariance/startcheck.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/cholesky.h"
#include "covariance/randomholds.h"
#include "covariance/residualvars.h"
#include "covariance/startrank.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/phimat.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"

namespace zl {

namespace {

// Variance at position ip of matrix irand (a row of the matrix, or of a
// diagonal one) is held at its starting value by a FIXVAR block: the whole
// matrix, or that variance of a diagonal one.
bool held_variance(int irand, int ip) {
  const auto& f = fixparameters;
  if (!f.fixedrand.allocated() || !f.fix_ivarno.allocated() || irand > f.fixedrand.hi() || !f.fixedrand(irand))
    return false;
  if (f.fix_ivarno(0, irand) < 0) return true;
  return model.diagonal(irand) && ip <= f.fix_ivarno.hi1() && f.fix_ivarno(ip, irand) > 0;
}

// One variance v on the scale of its trait against the raw variance r;
// message lines 2 to 5 (trait, matrix, raw variance, start) are filled by
// the caller.  small: a start below 1% of r warns as well.
void judge_start(double v, double r, bool held, bool small) {
  if (v < 0.0) {
    errl_set(1, fmt::free("AAAARGH - Starting value for variance is negative!"));
    write_errlines(1, 5, true);
  } else if (v < 0.01 * r) {
    if (small) {
      errl_set(1, fmt::free("Starting value for variance component less than 1% of raw variance"));
      if (options.continew) {
        write_errlines(1, 5, false);
      } else {
        errl_set(6, fmt::free("Proceed with caution if you really mean this "));
        write_errlines(1, 6, false);
        zlm_pause();
      }
    }
  } else if (v <= r) {
    // plausible
  } else if (v < 5.0 * r) {
    errl_set(1, fmt::free("Starting value for variance component exceeds raw variance"));
    errl_set(6, fmt::free("Proceed with caution if you really mean this "));
    write_errlines(1, 6, false);
    zlm_pause();
  } else if (!options.daredevil) {
    errl_set(1, fmt::free("Starting value for variance component exceeds raw variance"));
    errl_set(6, fmt::free("Value exceeds 5 times raw value - I cowardly refuse!"));
    if (held) {
      // a held value is the model the user means (a group variance
      // held large, say), not a start the search would leave
      errl_set(7, fmt::free("This variance is held at its value (FIXVAR): run option --dare"));
      errl_set(8, fmt::free(" lets the run go on with it"));
      write_errlines(1, 8, true);
    } else {
      errl_set(7, fmt::free("Please supply sensible starting values for variances"));
      errl_set(8, fmt::free(" - you will be rewarded by better convergence rates"));
      // a start far from the estimates may be meant (a test of the search)
      errl_set(9, fmt::free("To start from this value all the same, give run option --dare"));
      int n = 9;
      // -c reads no values of the VARIANCE blocks: say where this one stands
      if (runresults.start_from_best)
        errl_set(++n, fmt::free("The value is that of \"" + fmt::trimmed(filenames.bestfile) +
                                "\" (-c): correct it there, or run without -c from the VARIANCE blocks"));
      write_errlines(1, n, true);
    }
  }
  // lines filled but not written are not to be shown by a later message
  for (int l = 1; l <= 10; ++l) errl_set(l, "");
}

// The raw variance of trait q.
double raw_variance(int q) { return means.tr_var(q) * means.tr_var(q); }

// Every variance of a matrix over all traits, as it stands.
void check_plain() {
  const int nq = numbers.nq;
  for (int irand = 0; irand <= numbers.krand; ++irand) {
    if (model.kkfit(irand) != nq) continue;
    for (int iq = 1; iq <= nq; ++iq) {
      const double v = matrix_element(irand, iq, iq);
      errl_set(2, fmt::free("   trait no.        ", iq, model.trait(iq)));
      errl_set(3, fmt::free("   random effect no.", irand, model.krandom(irand)));
      errl_set(4, fmt::free("   \"raw\" variance   ", raw_variance(iq)));
      errl_set(5, fmt::free("   starting value   ", v));
      judge_start(v, raw_variance(iq), held_variance(irand, iq), true);
    }
  }
}

// The line that names residual class s of a random regression (its range
// of the control variable for HET classes).
std::string class_line(int s) {
  std::string l = fmt::free("   residual class   ", s, "of", model.rr_resteps);
  if (res_structure(model.rr_resvar) == ResStructure::Het && model.me_range.allocated() && s <= model.me_range.hi2())
    l += " (range " + std::to_string(model.me_range(1, s)) + " to " + std::to_string(model.me_range(2, s)) + ")";
  return l;
}

// Every residual variance of a random regression, class by class: a
// class's matrix is the residual of the records in it, judged against the
// raw variance of its trait as the single residual of other analyses is
// (with one class, that one).  A start far off gives its rows units that
// the search and its stopping rules then keep.  A variance no record uses
// (a class without records, or without records of the trait) keeps its
// start and is passed over.
void check_residual_classes() {
  const int kk = model.kkfit(0), nn = kk * (kk + 1) / 2, steps = std::max(model.rr_resteps, 1);
  if (kk != numbers.nq) return;
  for (int s = 1; s <= steps; ++s)
    for (int q = 1; q <= kk; ++q) {
      if (residual_element_held(s, q, q)) continue;
      const double v = model.diagonal(0) ? model.cov(q, 0) : model.cov((s - 1) * nn + ihmii(q, kk), 0);
      errl_set(2, fmt::free("   trait no.        ", q, model.trait(q)));
      errl_set(3, steps > 1 ? class_line(s) : fmt::free("   random effect no.", 0, model.krandom(0)));
      errl_set(4, fmt::free("   \"raw\" variance   ", raw_variance(q)));
      errl_set(5, fmt::free("   starting value   ", v));
      judge_start(v, raw_variance(q), held_variance(0, q), true);
    }
}

// The largest square of basis function j of set s over the nlev levels of
// its control variable.
double largest_square(int s, int j, int nlev) {
  double m = 0.0;
  for (int v = 1; v <= nlev; ++v) m = std::max(m, phimat.phi(v, j, s) * phimat.phi(v, j, s));
  return m;
}

// Every coefficient variance of the random regressions, on the scale of
// its trait.  A coefficient's variance counts on a record times the square
// of its basis function: a start can look small and be far beyond any
// variance of the trait.
void check_coefficients() {
  for (int k = 1; k <= numbers.krand; ++k) {
    const int s = model.kkmeta(k);
    if (s < 1 || s > phimat.nphi) continue;  // no basis set (random part of a spline covariable)
    const int nlev = levels.mm_nlev(phimat.kkphi(1, s), 1);
    int row = 0;  // rows of the traits before q in the matrix
    for (int q = 1; q <= numbers.nq; ++q) {
      const int n = model.ksfit(k, q);
      for (int j = 1; j <= n; ++j) {
        const double c = matrix_element(k, row + j, row + j), p2 = largest_square(s, j, nlev);
        const double v = c * p2;
        errl_set(2, fmt::free("   trait no.        ", q, model.trait(q)));
        errl_set(3, fmt::free("   random effect no.", k, model.krandom(k), " coefficient", j));
        errl_set(4, fmt::free("   \"raw\" variance   ", raw_variance(q)));
        errl_set(5, fmt::free("   starting value   ", c, "  x", p2, "=", v, " on the scale of the trait"));
        judge_start(v, raw_variance(q), held_variance(k, row + j), false);
      }
      row += n;
    }
  }
}

// ---- the one check of starting values -------------------------------------------

// The name of matrix k as its VARIANCE block gives it.
std::string block_name(int k) { return fmt::trimmed(model.krandom(k)); }

// The half-stored starting matrix of k (of residual class s), as the
// forward transform takes it.
std::vector<double> start_half(int k, int s) {
  const int kk = model.kkfit(k), nn = kk * (kk + 1) / 2;
  std::vector<double> h(static_cast<std::size_t>(nn), 0.0);
  if (model.diagonal(k)) {
    for (int i = 1; i <= kk; ++i) h[static_cast<std::size_t>(ihmii(i, kk) - 1)] = model.cov(i, k);
  } else {
    for (int ij = 1; ij <= nn; ++ij) h[static_cast<std::size_t>(ij - 1)] = model.cov((s - 1) * nn + ij, k);
  }
  return h;
}

// The pivots of the start h of matrix k (class s) as a factor of full
// order would find them, with the rules of starting values (a pivot below
// -0.0005 of its row's scale fatal, one below 1e-6 of it marked for
// repair), on the units of its rows where the run has set them.
CholReport full_order_pivots(std::vector<double> h, int k, int s) {
  const int kk = model.kkfit(k);
  std::vector<int> order(static_cast<std::size_t>(kk));
  int logdiag = 0;
  CholSettings cs;
  cs.first = true;
  const int row0 = kk * (s - 1) + 1;
  if (estimates.unitsc.allocated() && k <= estimates.unitsc.hi2() && row0 + kk - 1 <= estimates.unitsc.hi1())
    cs.unit = estimates.unitsc.ptr(row0, k);
  return cholesky(h.data(), numbers.small, kk, kk, -1, order.data(), logdiag, cs);
}

// A residual (of class s) with covariances held at zero is factorised in
// its natural order: only there does its factor hold the zeros.
bool natural_residual(int s) {
  if (model.diagonal(0) || !residualvars.fixres.allocated()) return false;
  const int kk = model.kkfit(0), o = (s - 1) * kk * (kk + 1) / 2;
  for (int i = 1; i <= kk; ++i)
    for (int j = i + 1; j <= kk; ++j)
      if (o + ihmssf(i, j, kk) <= residualvars.fixres.hi() && residualvars.fixres(o + ihmssf(i, j, kk))) return true;
  return false;
}

// The matrix of rank kr that the first kr factor columns cholesky left in
// w (half-stored, order kk, pivot order `order`, plain diagonals) give:
// F F', column r of F the r-th pivoted column at its traits' rows.
std::vector<double> factor_product(const std::vector<double>& w, const std::vector<int>& order, int kk, int kr) {
  auto W = [&](int i, int j) { return w[static_cast<std::size_t>(ihmssf(i, j, kk) - 1)]; };
  std::vector<double> f(static_cast<std::size_t>(kk) * kr, 0.0);
  for (int r = 1; r <= kr; ++r) {
    const int t = order[static_cast<std::size_t>(r - 1)];
    for (int s = r; s <= kk; ++s) {
      const int u = order[static_cast<std::size_t>(s - 1)];
      f[static_cast<std::size_t>(u - 1) + static_cast<std::size_t>(r - 1) * kk] = W(t, u);
    }
  }
  return factor_outer(f, kk, kr);
}

// mend_start_pivots: the start h (half-stored) of matrix k (of residual
// class s, 1 for a random effect) mended where a pivot of its factor lies
// below the limit of starting values: below 1e-6 of its row's squared
// unit, or below numbers.small of it while the start's correlations are
// checked (penalties.modifyrg, the default), in the pivot order the
// transform takes, over the factor columns it takes (the rank of fit).
// Such a pivot is raised to 0.01 of the square:
//  - a full matrix (the residual, of each class of a random regression,
//    or a random effect fitted at full rank): the variance of its row
//    raised by as much, every other element kept, so that the covariance
//    form of EM and PX-EM, which takes a matrix as it stands, starts from
//    the matrix the factor forms would have repaired;
//  - a matrix fitted at reduced rank, already of that rank (a start of
//    higher rank taken to it): the matrix of that rank the repaired factor
//    gives, so that a rebuild of the parameters from it (the default
//    search, --blup, once the parameters are counted) factorises it as the
//    first build did, in the same pivot order to the same factor, instead
//    of meeting the pivot again (and raising it to 0.005 of the square).
// Each mend is said once, here, with the report of its pivot (and the
// line of its class); the transforms then find nothing to repair.  A
// second factorisation of the mended matrix, whose order may differ,
// mends again what is still below the limit (rarely anything).  A matrix
// that is no covariance matrix is left to the transform, which stops it.
// Returns whether h was mended.
bool mend_start_pivots(int k, int s, std::vector<double>& h) {
  // set up: the factor forms' settings for a start
  constexpr int kPasses = 3;
  const int kk = model.kkfit(k), kr = k == 0 ? kk : std::min(model.krfit(k), kk);
  const int row0 = kk * (s - 1) + 1, steps = k == 0 ? std::max(model.rr_resteps, 1) : 1;
  CholSettings cs;
  cs.first = true;
  cs.reorder = estimates.reorder && !(k == 0 && natural_residual(s));
  // covariances held at zero keep the order that holds them
  cs.keep_order = k > 0 && random_order_held(k);
  cs.modifyrg = penalties.modifyrg;
  cs.bestonly = options.bestonly;
  if (estimates.unitsc.allocated() && k <= estimates.unitsc.hi2() && row0 + kk - 1 <= estimates.unitsc.hi1())
    cs.unit = estimates.unitsc.ptr(row0, k);
  std::vector<int> order(static_cast<std::size_t>(kk));
  for (int r = 1; r <= kk; ++r)
    order[static_cast<std::size_t>(r - 1)] = cs.keep_order ? estimates.index(r, k) : r;

  // compute: raise each pivot that the rules repair, then factorise again
  bool mended = false;
  for (int pass = 1; pass <= kPasses; ++pass) {
    std::vector<double> w = h;
    int logdiag = 0;
    const CholReport rep = cholesky(w.data(), numbers.small, kk, kr, -1, order.data(), logdiag, cs);
    // no covariance matrix: the transform stops it, with its report
    if (rep.invalid) return mended;
    bool again = false;
    for (const PivotNote& note : rep.notes) {
      if (note.action != PivotAction::Start001) continue;
      if (kr == kk) h[static_cast<std::size_t>(ihmii(note.row, kk) - 1)] += note.repaired - note.value;
      int n = cholesky_lines(note, block_name(k), kk, numbers.small);
      if (steps > 1) errl_set(++n, class_line(s));
      write_errlines(1, n, false);
      again = true;
    }
    if (!again) break;
    if (kr < kk) h = factor_product(w, order, kk, kr);
    mended = true;
  }
  return mended;
}

// A negative variance of the diagonal matrix of random effect k stops the
// run; a zero one (below the operational zero) becomes the floor (mend).  (A full matrix's
// variances are judged by its pivots.)
void judge_variances(int k, bool mend) {
  for (int i = 1; i <= model.kkfit(k); ++i) {
    double& v = model.cov(i, k);
    if (v < 0.0) {
      errl_set(1, fmt::free("VARIANCE", block_name(k), ": variance", i, "is negative :", v));
      errl_set(2, fmt::free("   ... a variance starts at 0 or above (one of 0 is taken as " + fmt::free_item(numbers.small) +
                            ", the smallest variance a search takes)"));
      write_errlines(1, 2, true);
    }
    if (mend && v < numbers.zero) {
      // the smallest variance every form of the parameters takes (the
      // covariance form of the EM rounds judges a variance below it on its
      // row's unit no covariance matrix; the factor forms hold a factor
      // diagonal above 1.5 numbers.small), so that each route starts from
      // one point
      const double u = estimates.unitsc.allocated() && k <= estimates.unitsc.hi2() && i <= estimates.unitsc.hi1()
                           ? estimates.unitsc(i, k)
                           : 1.0;
      v = numbers.small * u * u;
      io::screen(fmt::free("variance set to operational zero", block_name(k), i, ":", v));
    }
  }
}

// A start that is no covariance matrix stops with the report of its
// pivots, as at full rank; line `extra` (when not empty) says where it
// stands.
void stop_fatal_pivots(const CholReport& rep, int k, const std::string& extra) {
  for (const PivotNote& note : rep.notes) {
    if (note.action != PivotAction::Fatal) continue;
    int n = cholesky_lines(note, block_name(k), model.kkfit(k), numbers.small);
    if (!extra.empty()) errl_set(++n, extra);
    write_errlines(1, n, true);
  }
}

// The residual matrix of class s of a random regression: no covariance
// matrix, or singular within rounding.
void judge_residual_class(int s) {
  const int steps = std::max(model.rr_resteps, 1);
  const std::string where = steps > 1 ? class_line(s) : std::string();
  const CholReport rep = full_order_pivots(start_half(0, s), 0, s);
  stop_fatal_pivots(rep, 0,
                    steps > 1 ? fmt::free("   ... the matrix of the residual (residual class", s, "of", std::to_string(steps) + ")")
                              : std::string());
  for (const PivotNote& note : rep.notes) {
    if (note.action != PivotAction::Start001) continue;
    int n = 0;
    errl_set(++n, fmt::free("***** ERROR : the starting residual covariance matrix (VARIANCE residual)" +
                            std::string(steps > 1 ? " of class " + std::to_string(s) + " of " + std::to_string(steps) : "") +
                            " is singular"));
    if (!where.empty()) errl_set(++n, where);
    errl_set(++n, fmt::free("      No. of effects    =", model.kkfit(0)));
    errl_set(++n, fmt::free("      Pivot no.         =", note.step, note.value, "(row", std::to_string(note.row) + "), below", note.limit));
    errl_set(++n, fmt::free("   ... what is left of the variance of row", note.row, "once the rows pivoted before it are taken"));
    errl_set(++n, fmt::free("       out is nought: the residuals of the traits of an animal at one value of the control"));
    errl_set(++n, fmt::free("       variable would be bound together (a correlation of 1), and raising the pivot, as"));
    errl_set(++n, fmt::free("       is done for a random effect, would fit residuals the records were not given"));
    errl_set(++n, fmt::free("   -> give a positive definite matrix: every variance positive and every correlation"));
    errl_set(++n, fmt::free("      strictly between -1 and 1"));
    write_errlines(1, n, true);
  }
}

}  // namespace

void check_random_starting_values(bool mend_zeros) {
  // check: the random effects' variances, then their matrices at full order
  for (int k = 1; k <= numbers.krand; ++k) {
    if (model.identity.allocated() && k <= model.identity.hi() && model.identity(k)) continue;
    if (model.diagonal(k)) {
      judge_variances(k, mend_zeros);
      continue;
    }
    const bool reduced = model.krfit(k) < model.kkfit(k);
    const std::string below =
        reduced ? "    ... fitted at rank " + std::to_string(model.krfit(k)) + " of " + std::to_string(model.kkfit(k)) +
                      ": a start of higher rank is taken to that rank, but this one is no covariance matrix"
                : std::string();
    stop_fatal_pivots(full_order_pivots(start_half(k, 1), k, 1), k, below);
  }
}

void check_residual_starting_values() {
  // check: the residual matrices of a random regression, class by class;
  // under RRCRPT0 the check of the records judges each class's start (a
  // singular one fails its bound wherever two traits share a value),
  // naming the animal and its records
  if (!options.randreg || model.diagonal(0) || model.kkfit(0) < 2 || !residualvars.rr_levels.empty()) return;
  for (int s = 1; s <= std::max(model.rr_resteps, 1); ++s)
    if (!residual_class_empty(s)) judge_residual_class(s);
}

void check_starting_values(bool mend_zeros) {
  check_random_starting_values(mend_zeros);
  check_residual_starting_values();
}

void mend_start_matrix(int k) {
  // check inputs
  if (k < 0 || k > numbers.krand || model.diagonal(k)) return;
  if (model.identity.allocated() && k <= model.identity.hi() && model.identity(k)) return;
  const bool reduced = k > 0 && model.krfit(k) < model.kkfit(k);
  // the PEQ matrix, which every search takes in a factor form, is repaired
  // there without a word
  const bool peq = residualvars.peq_model && k == residualvars.krndpeq;
  if (peq && !reduced) return;

  // compute and write: the residual class by class (one class outside
  // random regression), each in its place in model.cov; a class with
  // records singular within rounding has stopped before
  // (judge_residual_class, or the bound of its records under RRCRPT0),
  // and a class without records, which no check stops, is mended as the
  // transform would repair it, and held there
  if (k == 0) {
    const int nn = model.kkfit(0) * (model.kkfit(0) + 1) / 2;
    for (int s = 1; s <= (options.randreg ? std::max(model.rr_resteps, 1) : 1); ++s) {
      std::vector<double> h = start_half(0, s);
      if (!mend_start_pivots(0, s, h)) continue;
      for (int ij = 1; ij <= nn; ++ij) model.cov((s - 1) * nn + ij, 0) = h[static_cast<std::size_t>(ij - 1)];
    }
    return;
  }

  // compute: a reduced-rank start taken to its rank first (said, or
  // refused by a run at the starting values), then mended at that rank
  std::vector<double> h = start_half(k, 1);
  if (reduced) h = check_start_rank(k, h);
  const bool mended = !peq && mend_start_pivots(k, 1, h);

  // write: the matrix every route takes, once
  if (!reduced && !mended) return;
  const int nn = static_cast<int>(h.size());
  for (int ij = 1; ij <= nn; ++ij) model.cov(ij, k) = h[static_cast<std::size_t>(ij - 1)];
}

void check_best_variances() {
  const std::string best = fmt::trimmed(filenames.bestfile);
  const std::string sim = options.simulonly ? "Simulation of data: " : "";
  for (int k = 0; k <= numbers.krand; ++k) {
    // check inputs: a diagonal matrix's variances stand in the file as they are
    if (!model.diagonal(k) || (model.identity.allocated() && k <= model.identity.hi() && model.identity(k))) continue;
    // (a diagonal residual of several steps is written as the variances
    // of step 1, which stand for every step)
    for (int i = 1; i <= model.kkfit(k); ++i) {
      const double v = model.cov(i, k);
      if (!(v < 0.0)) continue;
      errl_set(1, fmt::free("***** ERROR : " + sim + "the matrix of \"" + block_name(k) + "\" in \"" + best +
                            "\" (-c) is no covariance matrix: variance", i, "is negative :", v));
      errl_set(2, fmt::free("   ... the program writes none: the file was changed or damaged: restore it, or run"));
      errl_set(3, fmt::free(std::string("       without -c from the VARIANCE blocks of the parameter file") +
                            (options.simulonly ? " - nothing is simulated" : "")));
      write_errlines(1, 3, true);
    }
  }
}

void checkraw() {
  if (options.randreg) {
    check_residual_classes();
    check_coefficients();
  } else {
    check_plain();
  }
}

double row_raw_sd(int irand, int row) {
  // check inputs
  const auto& m = means;
  if (!m.tr_var.allocated() || row < 1 || irand < 0 || irand > numbers.krand) return 0.0;
  auto sd_of = [&](int q) {
    const double sd = q >= 1 && q <= numbers.nq && q <= m.tr_var.hi() ? m.tr_var(q) : 0.0;
    return sd > 0.0 && std::isfinite(sd) ? sd : 0.0;
  };

  // compute: a trait's row
  if (irand == 0) return sd_of(row);
  if (!options.randreg) {
    if (!model.kqrun.allocated() || row > model.kqrun.hi1() || irand > model.kqrun.hi2()) return 0.0;
    return sd_of(model.kqrun(row, irand));
  }

  // compute: a coefficient's row, through its trait's rows before it
  const int s = model.kkmeta(irand);
  if (s < 1 || s > phimat.nphi || !model.ksfit.allocated()) return 0.0;
  const int nlev = levels.mm_nlev(phimat.kkphi(1, s), 1);
  int before = 0;
  for (int q = 1; q <= numbers.nq; ++q) {
    const int n = model.ksfit(irand, q);
    if (row <= before + n) {
      const double p2 = largest_square(s, row - before, nlev);
      return p2 > 0.0 ? sd_of(q) / std::sqrt(p2) : 0.0;
    }
    before += n;
  }
  return 0.0;
}

}  // namespace zl
