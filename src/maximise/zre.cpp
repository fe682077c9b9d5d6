#include "maximise/zre.h"

#include "mmm/rrchain.h"
#include "state/datavecs.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/phimat.h"

namespace zl {

namespace {

int val2(const Arr2<int>& a, int i, int j) {
  return a.allocated() && i >= a.lo1() && i <= a.hi1() && j >= a.lo2() && j <= a.hi2() ? a(i, j) : 0;
}
bool flag1(const Arr1<int>& a, int i) { return a.allocated() && i >= a.lo() && i <= a.hi() && a(i) != 0; }

}  // namespace

void zre_add_subject(ZreSums& z, const DataVecs& d, const double* ry, const double* wt, const RrLayout* lay, int skip,
                     const std::vector<char>& semip) {
  // set up
  const int nq = numbers.nq;
  const auto& ph = phimat;

  // compute: record by record
  for (int iobs = 1; iobs <= d.nobs; ++iobs) {
    double x = ry[iobs - 1];
    if (wt) x *= wt[iobs - 1];
    if (x == 0.0) continue;
    const int iq = nq > 1 ? d.ynq(iobs) : 1;
    for (int irand = 1; irand <= z.krand; ++irand) {
      if (irand == skip || semip[static_cast<std::size_t>(irand)]) continue;
      const bool pair = flag1(model.ksigam, irand);
      for (int part = 0; part < (pair ? 2 : 1); ++part) {
        const int jr = part == 0 ? val2(model.kranno, irand, iq) : val2(model.kranno2, irand, iq);
        if (jr <= 0) continue;
        double* s = z.level(d.iraand(jr, iobs), irand);
        if (!lay) {
          const int row = (part == 0 ? 0 : model.add_sigam(jr, iq)) + model.iqrun(iq, jr);
          s[row - 1] += x;
          continue;
        }
        // the basis row at the record's level of the effect's control
        // variable; a pair's second effect fills the coefficients after the
        // first's (sigoff), at its own level
        const RrEffect& e = lay->at(jr, iq);
        const int t = d.imeta(e.ctrl, iobs);
        for (int k = 1; k <= e.nfun; ++k)
          if (ph.llphi(t, k, e.set)) s[e.sigoff + k - 1] += ph.phi(t, k, e.set) * x;
      }
    }
  }
}

void nrm_times(double* w, int c, std::int64_t stride, std::int64_t n, const std::int32_t* sire,
               const std::int32_t* dam, const double* diag, double fac2) {
  auto col = [&](std::int64_t a) { return w + (a - 1) * stride; };
  // T': the offspring's values passed up to the parents
  for (std::int64_t a = n; a >= 1; --a) {
    const std::int32_t s = sire[a - 1], dd = dam[a - 1];
    const double* wa = col(a);
    if (s > 0)
      for (int k = 0; k < c; ++k) col(s)[k] += 0.5 * wa[k];
    if (dd > 0)
      for (int k = 0; k < c; ++k) col(dd)[k] += fac2 * wa[k];
  }
  // D: the diagonal record holds the reciprocals of its elements
  for (std::int64_t a = 1; a <= n; ++a)
    if (diag[a - 1] != 1.0)
      for (int k = 0; k < c; ++k) col(a)[k] /= diag[a - 1];
  // T: the parents' values passed down
  for (std::int64_t a = 1; a <= n; ++a) {
    const std::int32_t s = sire[a - 1], dd = dam[a - 1];
    double* wa = col(a);
    if (s > 0)
      for (int k = 0; k < c; ++k) wa[k] += 0.5 * col(s)[k];
    if (dd > 0)
      for (int k = 0; k < c; ++k) wa[k] += fac2 * col(dd)[k];
  }
}

}  // namespace zl
