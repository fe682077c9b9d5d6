/*
 * Turns the covariance matrices of pooling into one parameter vector and back, and judges whether
 * a decoded matrix may stand. part_covs2parvec appends the matrices one after another, residual
 * first, and part_parvec2covs reads one matrix from a running position in that vector, so a caller
 * must walk them in the same order. The floors follow the trait units in plpool.unit, which
 * set_pool_units derives from model.cov; until it has run, every unit counts as 1. The eigenvalue
 * check borrows its scratch space from the storage that pool_work keeps in plpool.work.
 */
#include "parts/poolparams.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/cholesky.h"
#include "covariance/covpoint.h"
#include "covariance/randomholds.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

bool cholesky_parameters(int irand) { return estimates.para_form(irand) == ParForm::Cholesky; }

// ptransform_covs: the parameters of matrix irand appended after ibegin.
void ptransform_covs(Arr1<double>& parvec, int irand, int& ibegin) {
  // set up: the half-stored matrix
  const int k = model.kkfit(irand), r = model.krfit(irand);
  const bool diag = model.diagonal(irand) != 0;
  std::vector<double> ww(static_cast<std::size_t>(k) * (k + 1) / 2, 0.0);
  for (int i = 1; i <= k; ++i)
    for (int j = i; j <= k; ++j) {
      const std::int64_t p = ihmssf(i, j, k);
      if (!diag) {
        ww[static_cast<std::size_t>(p - 1)] = model.cov(p, irand);
      } else if (i == j) {
        // A diagonal structure stores its k variances one after another, so variance i is read
        // from position i, not from its half-stored position. With k = 3, variance 2 comes from
        // position 2 and goes to position 4 of ww.
        ww[static_cast<std::size_t>(p - 1)] = model.cov(i, irand);
      }
    }

  // compute
  if (!cholesky_parameters(irand)) {
    for (int i = 1; i <= k; ++i)
      for (int j = i; j <= k; ++j) {
        if (diag && j != i) continue;
        const double v = ww[static_cast<std::size_t>(ihmssf(i, j, k) - 1)];
        parvec(++ibegin) = diag ? std::max(v, numbers.zero) : v;
      }
    return;
  }
  if (diag) {
    for (int i = 1; i <= k; ++i) {
      const double u = pool_unit(i);
      // The parameter is a standard deviation. The bound under the root carries the squared unit
      // because a variance scales that way, and it keeps a negative variance away from sqrt.
      parvec(++ibegin) = std::sqrt(std::max(ww[static_cast<std::size_t>(ihmii(i, k) - 1)], numbers.zero * u * u));
    }
    return;
  }
  CholSettings s;
  s.reorder = estimates.reorder;
  s.first = false;
  s.neworder = true;
  // covariances the parts hold at zero: the order fixranvars chose holds them
  s.keep_order = random_order_held(irand);
  s.nologdiags = options.nologdiags;
  if (plpool.unit.allocated()) s.unit = plpool.unit.ptr(1);
  int* order = estimates.index.ptr(1, irand);
  int logdiag = estimates.logdiagonals(irand);
  const CholReport rep = cholesky(ww.data(), numbers.small, k, r, 0, order, logdiag, s);
  if (!options.terse)
    for (const PivotNote& note : rep.notes) {
      const int last = cholesky_lines(note, std::string(fmt::trim(model.krandom(irand))), k, numbers.small);
      if (last > 0) write_errlines(1, last, false);
    }
  // The factor is read in pivot order: order maps a factor row to its matrix row, and the first r
  // columns are enough at rank r. With k = 3 and r = 2 this appends 3 + 2 = 5 parameters instead
  // of 6.
  for (int i = 1; i <= r; ++i)
    for (int j = i; j <= k; ++j) parvec(++ibegin) = ww[static_cast<std::size_t>(ihmssf(order[i - 1], order[j - 1], k) - 1)];
}

}  // namespace

void set_pool_units() {
  const int mfit = numbers.mfit;
  plpool.unit.alloc("unit", 1, std::max(mfit, 1), 1.0);
  for (int i = 1; i <= mfit; ++i) {
    double v = 0.0;
    // The variances of trait i are summed over the matrices that have a row i; a smaller matrix is
    // passed over. Variances of 40 and 60 give 100, a standard deviation of 10 and so a unit of 8.
    for (int k = 0; k <= numbers.krand; ++k) {
      if (i <= model.kkfit(k)) v += matrix_element(k, i, i);
    }
    plpool.unit(i) = unit_of(std::sqrt(std::fabs(v)));
  }
}

double pool_unit(int i) {
  const auto& u = plpool.unit;
  // A row outside the allocated range also gets unit 1, so callers need no check of their own.
  return u.allocated() && i >= u.lo() && i <= u.hi() ? u(i) : 1.0;
}

// Reads the elements (j, i) with j >= i, the lower triangle, and writes them as the upper triangle
// row by row. With units 1 and 8, a covariance of 4 between rows 1 and 2 becomes 0.5.
void pool_half_on_units(const double* s, int lda, int k, double* half) {
  std::size_t p = 0;
  for (int i = 1; i <= k; ++i)
    for (int j = i; j <= k; ++j)
      half[p++] = s[(j - 1) + static_cast<std::size_t>(i - 1) * lda] / (pool_unit(i) * pool_unit(j));
}

bool pool_held(int k, int i, int j) {
  if (i == j || model.diagonal(k)) return false;
  if (k > 0) return random_held(k, i, j);
  const auto& fr = residualvars.fixres;
  // fixres is half-stored with the residual's order, so the rows are sorted before the position is
  // formed; a position past its end counts as not held.
  const std::int64_t ij = ihmssf(std::min(i, j), std::max(i, j), model.kkfit(0));
  return fr.allocated() && ij <= fr.hi() && fr(ij) != 0;
}

PoolWork& pool_work() {
  PoolWork& w = plpool.work;
  // mobs is raised to at least mfit, so that the mobs-sized buffers can also serve as scratch for
  // a matrix of order mfit.
  const int mfit = numbers.mfit, mobs = std::max(numbers.mobs, numbers.mfit), nmat = numbers.krand + 1;
  const std::size_t m2 = static_cast<std::size_t>(mfit) * mfit;
  // The size of lfac stands for the number of matrices, which has no field of its own here. On
  // this return the buffers keep their old contents; once something has grown, all are zeroed and
  // may move, so pointers taken earlier must not be kept.
  if (w.mfit >= mfit && w.mobs >= mobs && w.lfac.size() >= m2 * static_cast<std::size_t>(nmat)) return w;
  w.mfit = mfit;
  w.mobs = mobs;
  const std::size_t o2 = static_cast<std::size_t>(mobs) * mobs;
  w.e.assign(m2, 0.0);
  w.g.assign(m2, 0.0);
  w.c.assign(m2, 0.0);
  for (int s = 0; s < 3; ++s) {
    w.v[s].assign(m2, 0.0);
    w.h[s].assign(m2, 0.0);
  }
  w.vfam.assign(o2, 0.0);
  w.hfam.assign(o2, 0.0);
  w.chol.assign(o2, 0.0);
  w.lfac.assign(m2 * static_cast<std::size_t>(nmat), 0.0);
  w.half.assign(static_cast<std::size_t>(mfit) * (mfit + 1) / 2, 0.0);
  w.eig.assign(static_cast<std::size_t>(mfit), 0.0);
  w.vv.assign(m2, 0.0);
  return w;
}

// ibegin runs on through the matrices, so the start of one depends on how many parameters those
// before it appended. The step is set to 1 to agree with the decode, which takes its factor rows
// from index(j, irand).
void part_covs2parvec(Arr1<double>& parvec) {
  estimates.mestep = 1;
  int ibegin = 0;
  for (int irand = 0; irand <= numbers.krand; ++irand) ptransform_covs(parvec, irand, ibegin);
}

bool eigen_floor_ok(const double* a, int lda, int k, double floor, double* work, const double* unit) {
  // set up: A - floor I (on the units), lower triangle, and the scale of
  // rounding
  auto W = [&](int i, int j) -> double& { return work[(i - 1) + static_cast<std::size_t>(j - 1) * k]; };
  auto A = [&](int i, int j) {
    const double x = a[(i - 1) + static_cast<std::size_t>(j - 1) * lda];
    return unit ? x / (unit[i - 1] * unit[j - 1]) : x;
  };
  double scale = std::fabs(floor);
  for (int j = 1; j <= k; ++j) {
    for (int i = j; i <= k; ++i) W(i, j) = A(i, j);
    scale = std::max(scale, std::fabs(W(j, j)));
    W(j, j) -= floor;
  }
  // The tolerance grows with the order and the largest diagonal or floor: k = 10 and scale 1 give
  // about 3.6e-14.
  const double tol = 16.0 * k * std::numeric_limits<double>::epsilon() * scale;

  // compute: the factor column by column while every pivot is clearly
  // positive; a clearly negative one means an eigenvalue below the floor
  for (int j = 1; j <= k; ++j) {
    double d = W(j, j);
    for (int l = 1; l < j; ++l) d -= W(j, l) * W(j, l);
    if (d < -tol) return false;
    if (d <= tol) {
      // within rounding of 0: the eigenvalues themselves decide
      std::vector<double> half(static_cast<std::size_t>(k) * (k + 1) / 2), eig(static_cast<std::size_t>(k)),
          vv(static_cast<std::size_t>(k) * k);
      // The half-stored copy is taken from a again, because work already holds part of the factor.
      // For rows (2, 1) and (1, 2) with floor 1 the second pivot is 1 - 1 = 0, and the eigenvalues
      // 3 and 1 then let the matrix pass.
      std::size_t p = 0;
      for (int i = 1; i <= k; ++i)
        for (int jj = i; jj <= k; ++jj) half[p++] = A(jj, i);
      double es = 0.0;
      int ineg = 0;
      if (const EigStatus est =
              eigem(half.data(), eig.data(), numbers.zero, numbers.eigzer, es, k, vv.data(), k, ineg);
          est != EigStatus::Ok)
        eigem_stop(est, k);
      // The last eigenvalue is taken as the smallest, which relies on eigem returning them in
      // descending order.
      return !(eig[static_cast<std::size_t>(k - 1)] < floor);
    }
    const double ljj = std::sqrt(d);
    W(j, j) = ljj;
    for (int i = j + 1; i <= k; ++i) {
      double s = W(i, j);
      for (int l = 1; l < j; ++l) s -= W(i, l) * W(j, l);
      W(i, j) = s / ljj;
    }
  }
  return true;
}

void part_parvec2covs(Arr1<double>& parvec, int irand, int& ibegin, int lfit, double* hh, double* chol,
                      bool& invalid) {
  // set up: pooling's rules of the decode (the callers decode at residual
  // step 1, so the factor rows are index(j, irand))
  const int k = model.kkfit(irand);
  const std::size_t ll = static_cast<std::size_t>(lfit) * lfit;
  auto at = [lfit](int i, int j) { return (i - 1) + static_cast<std::size_t>(j - 1) * lfit; };
  DecodeRules rules;
  rules.cholesky_only = true;     // every other form holds Sigma's elements
  rules.log_diagonals = false;    // plain diagonals only
  rules.peq_skip = false;         // every factor element is a parameter
  rules.write_logs = false;       // the estimation's log switches are not pooling's
  rules.floor = numbers.small;    // on the traits' units of pooling
  rules.row_unit = &pool_unit;
  rules.judge_original = false;   // Sigma taken as given; judged below
  rules.advance_invalid = true;   // the caller reads on past it
  rules.print_details = false;

  // compute: Sigma from the factor, or from its own elements
  if (cholesky_parameters(irand)) {
    // Cleared first because the loop below fills just the leading k x k block of the lfit x lfit
    // matrix.
    std::fill(hh, hh + ll, 0.0);
    parvec2covs(parvec, irand, ibegin, lfit, chol, invalid, rules);
    for (int j = 1; j <= k; ++j)
      for (int i = j; i <= k; ++i) hh[at(i, j)] = hh[at(j, i)] = sigma_element(chol, lfit, true, i, j);
  } else {
    std::fill(chol, chol + ll, 0.0);
    parvec2covs(parvec, irand, ibegin, lfit, hh, invalid, rules);
  }

  // check: no eigenvalue below the pooling floor
  const double* unit = plpool.unit.allocated() && plpool.unit.hi() >= k ? plpool.unit.ptr(1) : nullptr;
  // The check overwrites the chol buffer of pool_work, so nothing kept there survives this call.
  if (!eigen_floor_ok(hh, lfit, k, plpool.part_small, pool_work().chol.data(), unit)) invalid = true;
}

}  // namespace zl
