// Covariances without information held from the average information matrix.
#include "maximise/aiholds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/randomholds.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/units.h"
#include "likelihood/likelihood.h"
#include "output/apprxaicovs.h"
#include "state/arrays.h"
#include "state/estimates_record.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/relatedrows_record.h"

namespace zl {

namespace {

// The share of its size below which log L does not tell two points apart
// (the rounding of the sums and log determinants it is formed of), and
// the share of the run's criterion that two points may differ by and
// still count as one value: a held point that leaves log L as it was
// must not be one the search would have told apart from it.
constexpr double kLogLRounding = 1e-11;
constexpr double kHeldShare = 1e-9;
constexpr double kCriterionShare = 0.1;

using Triple = std::array<int, 3>;

bool listed(const std::vector<Triple>& v, const Triple& t) { return std::find(v.begin(), v.end(), t) != v.end(); }

// Matrix k of model.cov, with the covariances of zeros (and those held
// already) at zero, is positive definite on the scale of its variances:
// each pivot of its correlation matrix at least the operational zero.
bool definite_with_zeros(int k, const std::vector<Triple>& zeros) {
  const int kk = model.kkfit(k);
  std::vector<double> a(static_cast<std::size_t>(kk) * kk);
  auto A = [&](int i, int j) -> double& {
    return a[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * kk];
  };
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j) {
      const bool zero = i != j && (random_held(k, i, j) || listed(zeros, Triple{k, i, j}));
      A(i, j) = A(j, i) = zero ? 0.0 : model.cov(ihmssf(i, j, kk), k);
    }
  for (int i = 1; i <= kk; ++i)
    if (!(A(i, i) > 0.0)) return false;
  std::vector<double> sd(static_cast<std::size_t>(kk) + 1);
  for (int i = 1; i <= kk; ++i) sd[static_cast<std::size_t>(i)] = std::sqrt(A(i, i));
  for (int i = 1; i <= kk; ++i)
    for (int j = 1; j <= kk; ++j) A(i, j) /= sd[static_cast<std::size_t>(i)] * sd[static_cast<std::size_t>(j)];
  for (int c = 1; c <= kk; ++c) {
    double p = A(c, c);
    for (int m = 1; m < c; ++m) p -= A(c, m) * A(c, m);
    if (!(p >= numbers.zero)) return false;
    const double d = std::sqrt(p);
    A(c, c) = d;
    for (int r = c + 1; r <= kk; ++r) {
      double x = A(r, c);
      for (int m = 1; m < c; ++m) x -= A(r, m) * A(c, m);
      A(r, c) = x / d;
    }
  }
  return true;
}

void forget(std::vector<Triple>& from, const std::vector<Triple>& these) {
  from.erase(std::remove_if(from.begin(), from.end(), [&](const Triple& t) { return listed(these, t); }), from.end());
}

}  // namespace

namespace aiholds_detail {

bool unchanged_logl(double x0, double x1, double criterion) {
  const double size = std::max(1.0, std::fabs(x0));
  const double tol = std::max(10.0 * kLogLRounding * size, std::min(kCriterionShare * criterion, kHeldShare * size));
  return std::fabs(x1 - x0) <= tol;
}

}  // namespace aiholds_detail

bool hold_uninformed(double& xlike, const std::string& when, const AiLogLike& f) {
  // check inputs: the components must be the parameters' own, and the
  // point the best so far, which the held point replaces
  auto& es = estimates;
  auto& rr = relatedrows;
  if (options.principal || options.penalize || options.bestonly) return false;
  // (with no best point yet any point is the best so far)
  if (es.has_best && !aiholds_detail::unchanged_logl(es.xbest, xlike, maximise.aiconv_like) && es.xbest > xlike)
    return false;

  // compute: the covariances to hold, their matrices positive definite
  // with them at zero
  std::vector<Triple> found;
  for (const int c : ai_no_information()) {
    HeldCov h;
    if (!random_covariance_at(c, h) || !random_holdable(h.k)) continue;
    const Triple t{h.k, h.i, h.j};
    if (!listed(rr.aiheld, t) && !listed(rr.tried, t)) found.push_back(t);
  }
  if (found.empty()) return false;
  point_covariances(es.parvec);
  const Arr2<double> covs = model.cov;
  // (one that would not keep it so is looked at again at later points;
  // two at once may leave a matrix no covariance matrix that each alone
  // does not, so one effect's are taken together only where they keep it one)
  std::vector<Triple> kept;
  for (const Triple& t : found) {
    std::vector<Triple> same = {t};
    for (const Triple& u : kept)
      if (u[0] == t[0]) same.push_back(u);
    if (definite_with_zeros(t[0], same)) kept.push_back(t);
  }
  if (kept.empty()) return false;

  // compute: the point with them held (fixranvars sets them to zero and
  // takes a form of their matrix that holds them), where a form does
  for (const Triple& t : kept) rr.aiheld.push_back(t);
  covs2parvec(false, false);
  std::vector<Triple> held, not_held;
  for (const Triple& t : kept) (random_held(t[0], t[1], t[2]) ? held : not_held).push_back(t);
  forget(rr.aiheld, not_held);
  for (const Triple& t : not_held) rr.tried.push_back(t);
  if (held.empty()) {
    // the same point as before, its parameters perhaps pivoted anew: the
    // factor and the derivatives on the covariance scale are still its own
    model.cov = covs;
    covs2parvec(false, false);
    return false;
  }

  // compute: its log L, without taking it as a best point yet
  const double x1 = f(es.parvec, LoglikeMode::ValueOnly);
  if (!aiholds_detail::unchanged_logl(xlike, x1, maximise.aiconv_like)) {
    // log L depends on them after all: the point as it was
    forget(rr.aiheld, held);
    for (const Triple& t : held) rr.tried.push_back(t);
    model.cov = covs;
    covs2parvec(false, false);
    xlike = f(es.parvec, LoglikeMode::Derivatives);
    return true;
  }

  // write: the held point, the best from here on, and the lines that say so
  xlike = f(es.parvec, LoglikeMode::Derivatives);
  take_as_best(es.parvec, es.nparm, xlike);
  for (const Triple& t : held) {
    const std::string line = held_random_line(HeldCov{t[0], t[1], t[2]}, when);
    io::screen(line);
    log_line(line);
  }
  return true;
}

}  // namespace zl
