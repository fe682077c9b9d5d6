/*
 * Applies record weights to one subject's arrays in place, so it must run once per subject on
 * freshly built arrays. Design weights change the multipliers and covariables and return early.
 * The other scaling kinds first work out a factor for each record and only then touch zig and
 * detwts, so a refused record leaves both unchanged. scale_obs_stage runs this on the shared
 * records and turns the status into a stop or a flag.
 */
#include "mmm/weights.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/variances.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/means.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/weightedanal.h"

namespace zl {

namespace {

enum class Kind { design, macewt, sirdam, covres, presca, other };

// Only the first six characters count, and case matters; a shorter or empty string gives other.
Kind weight_kind(const std::string& t) {
  const std::string k = t.substr(0, 6);
  if (k == "design") return Kind::design;
  if (k == "macewt") return Kind::macewt;
  if (k == "sirdam") return Kind::sirdam;
  if (k == "covres") return Kind::covres;
  if (k == "presca") return Kind::presca;
  return Kind::other;
}

}  // namespace

MmmStatus scale_obs(int iparm, WeightedAnal& wa, DdVecs& dv, DataVecs& d, WeightReport& rep, std::string& text) {
  // check inputs
  const Kind kind = weight_kind(wa.weigh_type);
  if (kind == Kind::other) {
    text = "error mmm_data";
    return MmmStatus::NotHandled;
  }
  if (kind == Kind::presca) return MmmStatus::Ok;
  const int n = d.nobs;

  // compute: the design
  if (kind == Kind::design) {
    for (int i = 1; i <= n; ++i) {
      const int q = d.ynq(i);
      const double w = wa.weight(i);
      if (options.ycenter) d.yvec(i) += means.tr_xbar(q);
      // With scale2 the multipliers and d1vec stay unweighted, but the covariables below are still
      // scaled.
      if (!wa.scale2) {
        for (std::int64_t k = 1; k <= numbers.meff; ++k) {
          // l1dd marks a multiplier of one. The weight replaces it and the flag is cleared, or a
          // reader going by the flag would miss the weight. With w 0.5, a flagged entry becomes
          // 0.5 and a stored 2.0 becomes 1.0.
          if (dv.l1dd(k, i)) {
            dv.dd(k, i) = w;
            dv.l1dd(k, i) = 0;
          } else if (dv.lldd(k, i)) {
            dv.dd(k, i) *= w;
          }
          if (iparm > 0) dv.d1vec(k, i) *= w;
        }
      }
      for (int c = 1; c <= numbers.nfr(q); ++c) d.xcov(c, i) *= w;
    }
    return MmmStatus::Ok;
  }

  // compute: the factor of each record, then T zig T
  static thread_local std::vector<double> tt;
  // Records count from 1, so element 0 is unused. A record skipped below keeps the factor 1.
  tt.assign(static_cast<std::size_t>(n) + 1, 1.0);
  double det = 0.0;
  for (int i = 1; i <= n; ++i) {
    const int q = d.ynq(i);
    const double w = wa.weight(i);
    double f = 1.0;
    if (kind == Kind::macewt) {
      // Written as a negation so that NaN is refused along with zero and negative weights.
      if (!(w > 0.0)) {
        rep = WeightReport{i, w};
        return MmmStatus::BadWeight;
      }
      f = w / matrix_element(wa.imace, q, q);
      det += std::log(f);
    } else if (kind == Kind::covres) {
      if (!(w > 0.0)) {
        rep = WeightReport{i, w};
        return MmmStatus::BadWeight;
      }
      // A weight of 4 multiplies the record's diagonal of zig by 0.25 and adds log 4; a weight of
      // 1 changes nothing.
      if (w != 1.0) {
        det += std::log(w);
        f = 1.0 / w;
      }
    } else {  // sirdam
      const double w2 = wa.weight2(i);
      // A record with both weights zero stays unscaled, and this comes before the
      // random-regression refusal.
      if (w == 0.0 && w2 == 0.0) continue;
      if (options.randreg) {
        text = "randreg error covar";
        return MmmStatus::NotHandled;
      }
      const double e = matrix_element(0, q, q);
      const int qs = wa.iisir_add + q, qd = wa.iidam_add + q;
      const double s = matrix_element(wa.iwtsir, qs, qs), dm = matrix_element(wa.iwtdam, qd, qd);
      double y = w > 0.0 ? w * s : 0.0;
      if (w2 > 0.0) y += w2 * dm;
      // With s and dm 10, e 80 and both weights 0.5, y is 10, g is 0.9 and the diagonal of zig
      // grows by 1/0.9.
      const double g = 1.0 - y / (s + dm + e);
      if (!(g > 0.0)) return MmmStatus::InvalidPoint;
      det += std::log(g);
      f = 1.0 / g;
    }
    // The root is kept so that a pair of records gets the product of two roots: factors 0.25 and 1
    // scale their off-diagonal element by 0.5.
    tt[static_cast<std::size_t>(i)] = std::sqrt(f);
  }
  for (int i = 1; i <= n; ++i) {
    const double ti = tt[static_cast<std::size_t>(i)];
    dv.zig(i, i) *= ti * ti;
    for (int j = 1; j < i; ++j)
      if (dv.llzig(j, i)) {
        // Only the upper element is scaled, then copied below, which keeps zig exactly symmetric.
        dv.zig(j, i) *= ti * tt[static_cast<std::size_t>(j)];
        dv.zig(i, j) = dv.zig(j, i);
      }
  }

  // write
  wa.detwts += det;
  return MmmStatus::Ok;
}

void scale_obs_stage(int iparm, std::int64_t isub, WeightReport& rep) {
  std::string text;
  const MmmStatus st = scale_obs(iparm, weightedanal, ddvecs, datavecs, rep, text);
  if (st == MmmStatus::Ok) return;
  if (st == MmmStatus::InvalidPoint) {
    // The run goes on with this subject unscaled, so the caller must test the flag; it is not
    // cleared here.
    weightedanal.invalid = true;
    return;
  }
  if (st == MmmStatus::BadWeight) {
    errl_set(1, fmt::free("***** ERROR : weight not positive - cannot scale the residual variance"));
    errl_set(2, fmt::free("      Subject no. =", isub, "  record no. =", rep.iobs));
    errl_set(3, fmt::free("      Weight      =", rep.weight));
    write_errlines(1, 3, true);
  }
  if (text == "randreg error covar") {
    io::screen(text);
    stopzelmor();
  }
  zlm_stop(text);
}

}  // namespace zl
