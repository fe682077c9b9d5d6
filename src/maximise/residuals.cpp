/*
 * Subtracts from each record of the current subject its fitted value, summed from the solutions.
 * Design positions reach their solution through ieqnr and jvec, covariables through icov and
 * ieqnew. The subtraction is made in place, so a second call on the same data would remove the fit
 * twice.
 */
#include "maximise/residuals.h"

#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/socialeffects.h"
#include "state/solutions.h"

namespace zl {

void calc_residuals() {
  // set up
  const auto& d = datavecs;
  const auto& dv = ddvecs;
  const auto& sol = solutions.solns;
  const int nq = numbers.nq;
  // the fitted value of one design position: positions without an equation
  // and zero multipliers add nothing
  auto term = [&](int i, int iobs) -> double {
    const std::int32_t irow = d.ieqnr(i, iobs);
    if (irow <= 0) return 0.0;
    // Tested before lldd, so a position flagged here takes the solution whole, without reading dd.
    if (dv.l1dd(i, iobs)) return sol(d.jvec(irow));
    if (dv.lldd(i, iobs)) return dv.dd(i, iobs) * sol(d.jvec(irow));
    return 0.0;
  };

  // compute: record by record
  for (int iobs = 1; iobs <= d.nobs; ++iobs) {
    const int iq = nq > 1 ? d.ynq(iobs) : 1;
    double xx = 0.0;
    for (int i = 1; i <= numbers.nfxx(iq); ++i) xx += term(i, iobs);
    if (!options.randreg) {
      for (int i = numbers.nfxx(iq) + 1; i <= numbers.neff(iq); ++i) xx += term(i, iobs);
    } else {
      for (int ii = 1; ii <= numbers.nrand(iq); ++ii) {
        const int ir = model.nranno(ii, iq);
        // Stays 0 when ir is not positive and sigam is off, so the loop over k adds nothing.
        int k2 = 0;
        if (ir > 0)
          k2 = options.principal ? model.krfit(ir) : model.ksfit(ir, iq);
        else if (options.sigam)
          k2 = model.kzfit(ii, iq);
        // With k0 = 5, k2 = 2 and nmates = 4, k2 becomes 6 and positions 6 to 11 are summed.
        if (socialeffects.social.allocated() && socialeffects.social(ii, iq))
          k2 *= socialeffects.nmates(d.igroup(iobs), iq) - 1;
        const int k0 = dv.kkst(ii, iq);
        for (int k = k0 + 1; k <= k0 + k2; ++k) xx += term(k, iobs);
      }
    }
    for (int i = 1; i <= numbers.nfr(iq); ++i) {
      const double x = d.xcov(i, iobs);
      if (x == 0.0) continue;
      const std::int32_t jj = orders.ieqnew(d.icov(i, iobs));
      if (jj > 0) xx += x * sol(jj);
    }
    datavecs.yvec(iobs) -= xx;
  }
}

}  // namespace zl
