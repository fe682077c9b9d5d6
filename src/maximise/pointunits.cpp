#include "maximise/pointunits.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "covariance/bestpoint.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "likelihood/endprobe.h"
#include "maximise/searchprobe.h"
#include "state/arrays.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl {

namespace {

constexpr double kUnitsAbove = 2.0;  // a row's unit this many times above its unit at the end: judged anew
// kEdge: a factor diagonal within this factor of its floor on its row's
// unit (decode_rules_estimation), or a matrix whose smallest eigenvalue,
// scaled by the units of its rows, lies within it of the least the
// inverse keeps (100 numbers.zero, g_inverse), lies at an edge of those
// units.
constexpr double kEdge = 2.0;

}  // namespace

bool units_above_best_point() {
  // check inputs
  auto& es = estimates;
  if (!es.parbest.allocated() || !es.unitsc.allocated() || !es.has_best) return false;

  // compute: the best point's matrices, row by row
  const Arr2<double> saved = model.cov;
  Arr1<double> point = es.parbest;
  point_covariances(point);
  bool above = false;
  for (int irand = 0; irand <= numbers.krand && !above; ++irand) {
    const int kk = model.kkfit(irand), nn = kk * (kk + 1) / 2;
    const int steps = irand == 0 ? model.rr_resteps : 1;
    for (int s = 1; s <= steps; ++s)
      for (int r = 1; r <= kk; ++r) {
        const double v = model.diagonal(irand) ? model.cov(r, irand) : model.cov((s - 1) * nn + ihmii(r, kk), irand);
        const double u = es.unitsc((s - 1) * kk + r, irand);
        if (std::isfinite(v) && kUnitsAbove * unit_of(std::sqrt(std::fabs(v))) <= u) above = true;
      }
  }
  model.cov = saved;
  return above;
}

// A step of one element does not follow an edge of the units in a matrix
// of two rows or more: the residual of two traits started at 1e200 holds
// its variance and its covariance, in proportion, on the floor, where a
// step of either alone loses.
bool held_by_search_units() {
  // set up
  auto& es = estimates;
  if (!es.parbest.allocated() || !es.unitsc.allocated() || !es.has_best) return false;
  const Arr2<double> saved = model.cov;
  Arr1<double> point = es.parbest;
  point_covariances(point);
  const double least = 100.0 * numbers.zero, floor = decode_rules_estimation().floor;
  const bool canon = numbers.krand >= 1 && es.para_form(1) == ParForm::CanonDec;
  auto judged = [&](int irand) {
    return irand >= 0 && irand <= numbers.krand && model.kkfit(irand) >= 2 && !model.diagonal(irand) &&
           !(irand == 0 && model.rr_resteps > 1) && (irand == 0 || cov_option(model.kovrnd(irand)) != CovOption::Peq);
  };
  // the matrix lies on the search's units above its own: the unit of its
  // row of the largest variance does (the unit of a row whose variance
  // went to 0 at the point, a maximum on the edge of the parameter space,
  // says nothing of the start)
  auto above = [&](int irand) {
    const int k = model.kkfit(irand);
    int top = 1;
    for (int r = 2; r <= k; ++r)
      if (model.cov(ihmii(r, k), irand) > model.cov(ihmii(top, k), irand)) top = r;
    const double v = model.cov(ihmii(top, k), irand);
    return std::isfinite(v) && kUnitsAbove * unit_of(std::sqrt(std::fabs(v))) <= es.unitsc(top, irand);
  };

  // compute: a factor diagonal at its floor
  bool edge = false;
  for (int p = 1; p <= es.nparm && !edge; ++p) {
    const int irand = es.iparnos(1, p), i = es.iparnos(2, p), j = es.iparnos(3, p);
    if ((canon && p > es.npreres) || i != j || !judged(irand) || !factor_form(es.para_form(irand))) continue;
    const int row = es.index(j, irand);
    const double d = es.logdiagonals(irand) ? std::exp(es.parbest(p)) : std::fabs(es.parbest(p));
    edge = d < kEdge * floor * es.unitsc(row, irand) && above(irand);
  }

  // compute: the smallest eigenvalue of a matrix on its rows' units
  for (int irand = 1; irand <= numbers.krand && !edge; ++irand) {
    const ParForm form = es.para_form(irand);
    const int k = model.kkfit(irand);
    if (!judged(irand) || (form != ParForm::Variance && form != ParForm::CanonDec) || !above(irand)) continue;
    std::vector<double> h(static_cast<std::size_t>(ihmii(k, k))), eig(static_cast<std::size_t>(k)),
        vv(static_cast<std::size_t>(k) * k);
    for (int i = 1; i <= k; ++i)
      for (int j = i; j <= k; ++j)
        h[static_cast<std::size_t>(ihmssf(i, j, k) - 1)] =
            model.cov(ihmssf(i, j, k), irand) / (es.unitsc(i, irand) * es.unitsc(j, irand));
    double sum = 0.0;
    int neg = 0;
    if (eigem(h.data(), eig.data(), numbers.zero, least, sum, k, vv.data(), k, neg) == EigStatus::Ok)
      edge = eig[static_cast<std::size_t>(k - 1)] < kEdge * least;
  }

  // write
  model.cov = saved;
  return edge;
}

bool gains_on_point_units(double crit) {
  // set up: the units of the point's rows
  auto& es = estimates;
  const Arr2<double> units = es.unitsc, cov = model.cov;
  Arr1<double> x = es.parbest;
  point_covariances(x);
  set_row_units();
  model.cov = cov;

  // compute: the probe from the point as the search left it
  x = es.parbest;
  es.parvec = x;
  double xlike = es.xbest;
  const ProbeResult pr = search_probe()(x, xlike);

  // write
  if (!(pr.gain > 0.0)) {
    es.unitsc = units;
    return false;
  }
  es.parvec = x;
  return 2.0 * pr.gain >= crit;
}

}  // namespace zl
