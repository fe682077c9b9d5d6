#include "mmm/residuals.h"

#include "mmm/factmmm.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/socialeffects.h"
#include "state/solutions.h"

namespace zl {

void mmm_backsolve() {
  if (const FactResult st = held_factor().backsolve(solutions.solns); !st.ok()) stop_factor_status(st);
}

namespace {

// calc_residuals.add_ddxsoln: the contribution of design position i of
// record iobs to its fitted value.
inline double add_ddxsoln(std::int64_t i, std::int64_t iobs) {
  const auto& d = datavecs;
  const auto& dv = ddvecs;
  const std::int32_t irow = d.ieqnr(i, iobs);
  if (irow <= 0) return 0.0;
  if (dv.l1dd(i, iobs)) return solutions.solns(d.jvec(irow));
  if (dv.lldd(i, iobs)) return dv.dd(i, iobs) * solutions.solns(d.jvec(irow));
  return 0.0;
}

// Coefficients of random effect ii of trait iq in the record's design row
// under random regression (the group mates' ones for a social effect).
int rreg_block(int ii, int iq, std::int64_t iobs) {
  const int k = model.nranno(ii, iq);
  int k2 = 0;
  if (k > 0)
    k2 = options.principal ? model.krfit(k) : model.ksfit(k, iq);
  else if (options.sigam)
    k2 = model.kzfit(ii, iq);
  if (socialeffects.social.allocated() && socialeffects.social(ii, iq))
    k2 *= socialeffects.nmates(datavecs.igroup(iobs), iq) - 1;
  return k2;
}

}  // namespace

void calc_residuals() {
  // set up
  auto& d = datavecs;
  const int nq = numbers.nq;

  // compute: fitted value and residual of each record
  for (std::int64_t iobs = 1; iobs <= d.nobs; ++iobs) {
    const int iq = nq > 1 ? d.ynq(iobs) : 1;
    const int nfxx = numbers.nfxx(iq);
    double xx = 0.0;
    for (std::int64_t i = 1; i <= nfxx; ++i) xx += add_ddxsoln(i, iobs);
    if (!options.randreg) {
      for (std::int64_t i = nfxx + 1; i <= numbers.neff(iq); ++i) xx += add_ddxsoln(i, iobs);
    } else {
      for (int ii = 1; ii <= numbers.nrand(iq); ++ii) {
        const std::int64_t k1 = ddvecs.kkst(ii, iq), k2 = rreg_block(ii, iq, iobs);
        for (std::int64_t i = k1 + 1; i <= k1 + k2; ++i) xx += add_ddxsoln(i, iobs);
      }
    }
    if (geneticgroups.gengroups && !options.randreg) {
      // the group equations follow the subject's own, the group positions
      // the last random effect's block
      const std::int64_t k0 = ddvecs.kkst(numbers.nrand(iq) + 1, iq);
      for (int g = 1; g <= geneticgroups.nggroups && d.nr + g <= d.nrgg; ++g) {
        const std::int64_t k = k0 + g;
        const double s = solutions.solns(d.jvec(d.nr + g));
        if (ddvecs.l1dd(k, iobs))
          xx += s;
        else if (ddvecs.lldd(k, iobs))
          xx += ddvecs.dd(k, iobs) * s;
      }
    }
    for (std::int64_t i = 1; i <= numbers.nfr(iq); ++i) {
      const double x = d.xcov(i, iobs);
      if (x == 0.0) continue;
      const std::int32_t jj = orders.ieqnew(d.icov(i, iobs));
      if (jj > 0) xx += x * solutions.solns(jj);
    }

    // write
    d.yvec(iobs) -= xx;
  }
}

}  // namespace zl
