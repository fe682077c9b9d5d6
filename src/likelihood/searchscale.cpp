#include "likelihood/searchscale.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "covariance/startcheck.h"
#include "covariance/variances.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

double SearchScales::to_search(int i, double p) const {
  if (empty() || kind[static_cast<std::size_t>(i - 1)] != SearchKind::SdLog) return p;
  return std::exp(p);
}

double SearchScales::to_param(int i, double y) const {
  if (empty() || kind[static_cast<std::size_t>(i - 1)] != SearchKind::SdLog) return y;
  // a deviation and its negative give one matrix: the log of its size
  const double a = std::fabs(y);
  return std::log(a > 0.0 ? a : std::numeric_limits<double>::min());
}

double SearchScales::floor_of(int i) const {
  return empty() ? 0.0 : floor[static_cast<std::size_t>(i - 1)];
}

double SearchScales::base(int i, double y) const {
  if (!empty() && kind[static_cast<std::size_t>(i - 1)] == SearchKind::Log) return 1.0;
  return std::max(std::fabs(y), floor_of(i));
}

double SearchScales::size(int i, double y) const {
  if (empty()) return y;
  if (kind[static_cast<std::size_t>(i - 1)] == SearchKind::Log) return 1.0;
  const double a = std::max(std::fabs(y), floor_of(i));
  return y < 0.0 ? -a : a;
}

SearchScales search_scales(const Arr1<double>& xvec) {
  // set up
  const auto& es = estimates;
  const int n = static_cast<int>(xvec.size());
  SearchScales s;
  s.kind.assign(static_cast<std::size_t>(std::max(n, 0)), SearchKind::Plain);
  s.floor.assign(s.kind.size(), 0.0);
  if (n <= 0 || !es.iparnos.allocated()) return s;
  const std::vector<double> unit = parameter_units(n);
  // the data's size of a row, else the unit its point gave it
  auto sd_or = [](int irand, int row, double fallback) {
    const double sd = row_raw_sd(irand, row);
    return sd > 0.0 ? sd : fallback;
  };
  const bool canon = numbers.krand >= 1 && es.para_form.allocated() && es.para_form(1) == ParForm::CanonDec;
  const std::string form = penalties.can_form;
  const bool log_eigen = form == "LOGARITH" || form == "LOGISTIC";

  // compute
  for (int p = 1; p <= n; ++p) {
    const auto k = static_cast<std::size_t>(p - 1);
    const double u = unit[static_cast<std::size_t>(p)];
    if (canon && p > es.npreres) {
      // the canonical eigenvalues, then T column by column
      const int m = std::max(numbers.mfit, 1), r = p - es.npreres;
      if (r <= m) {
        if (log_eigen) s.kind[k] = SearchKind::Log;
        else s.floor[k] = kFloorShare;  // an eigenvalue lies in (0, 1)
      } else {
        s.floor[k] = kFloorShare * sd_or(0, (r - m - 1) % m + 1, u);
      }
      continue;
    }
    const int irand = es.iparnos(1, p), i = es.iparnos(2, p), j = es.iparnos(3, p);
    const int step = std::max(es.iparnos(4, p), 1);
    if (irand < 0 || irand > numbers.krand || i < 1 || j < 1) {
      s.floor[k] = kFloorShare * u;
      continue;
    }
    // a factor diagonal of a matrix on log diagonals (the decoding's rule:
    // parlogs is set only as points are decoded)
    const bool logs = factor_form(es.para_form(irand)) && i == j && es.logdiagonals.allocated() &&
                      irand <= es.logdiagonals.hi() && es.logdiagonals(irand) != 0;
    if (logs) s.kind[k] = SearchKind::SdLog;
    if (logs || factor_form(es.para_form(irand))) {
      // a factor element has the size of its row's standard deviation
      const int kk = model.kkfit(irand) * (step - 1) + j;
      const int row = es.index.allocated() && kk <= es.index.hi1() ? es.index(kk, irand) : j;
      const int ku = model.kkfit(irand) * (step - 1) + row;
      const double row_unit =
          es.unitsc.allocated() && row >= 1 && ku <= es.unitsc.hi1() ? es.unitsc(ku, irand) : 1.0;
      s.floor[k] = kFloorShare * sd_or(irand, row, logs ? row_unit : u);
    } else {
      // a variance or covariance that of the product of its rows'
      s.floor[k] = kFloorShare * kFloorShare * sd_or(irand, i, 0.0) * sd_or(irand, j, 0.0);
      if (!(s.floor[k] > 0.0)) s.floor[k] = kFloorShare * kFloorShare * u;
    }
  }
  return s;
}

}  // namespace zl
