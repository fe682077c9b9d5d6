#include "maximise/averinfo.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/penstages.h"
#include "maximise/residuals.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/rrchain.h"
#include "recode/recfiles.h"
#include "sparse/factmmm.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/orders.h"
#include "state/randomvars.h"
#include "state/residualvars.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl {

void ai_forward_solve(const Factor& f, double* brx, int np) {
  const std::int64_t n = f.neqns;
  const std::int32_t* sub = f.nzsub.data();
  const double* x = f.xspars.data();
  const std::size_t w = static_cast<std::size_t>(np);
  for (std::int64_t irow = 1; irow < n; ++irow) {
    double* bi = brx + static_cast<std::size_t>(irow) * w;
    const double d = 1.0 / f.dia(irow);
    bool any = false;
    for (std::size_t p = 0; p < w; ++p) {
      bi[p] *= d;
      any = any || bi[p] != 0.0;
    }
    if (!any) continue;
    const std::int64_t cnt = f.count(irow), v0 = f.val0(irow), s0 = f.sub0(irow);
    for (std::int64_t t = 0; t < cnt; ++t) {
      const double v = x[v0 + t];
      if (v == 0.0) continue;
      double* bj = brx + static_cast<std::size_t>(sub[s0 + t]) * w;
      for (std::size_t p = 0; p < w; ++p) bj[p] -= v * bi[p];
    }
  }
}

void ai_subtract_products(const double* brx, std::int64_t mm, int np, double* dypy2) {
  if (np <= 0 || mm <= 0) return;
  std::vector<double> c(static_cast<std::size_t>(np) * np, 0.0);
  // rows 1..mm of brx are an np x mm matrix by columns
  lapack::dsyrk('U', 'N', np, static_cast<int>(mm), 1.0, brx + np, np, 0.0, c.data(), np);
  for (int k = 1; k <= np; ++k)
    for (int l = k; l <= np; ++l)
      dypy2[ihmssf(k, l, np) - 1] -= c[static_cast<std::size_t>((k - 1) + (l - 1) * np)];
}

namespace {

bool fixed_parameter(int ipar) {
  const auto& f = fixparameters.fixcovparm;
  return f.allocated() && ipar >= f.lo() && ipar <= f.hi() && f(ipar) != 0;
}

// The residual covariance matrix is an identity held fixed: R^-1 B is B.
bool fixed_identity_residual() {
  const auto& fp = fixparameters;
  if (!fp.fix_ivarno.allocated() || !fp.fixedrand.allocated() || !model.identity.allocated()) return false;
  if (fp.fixedrand.lo() > 0 || model.identity.lo() > 0 || fp.fix_ivarno.lo1() > 0 || fp.fix_ivarno.lo2() > 0)
    return false;
  return fp.fix_ivarno(0, 0) < 0 && fp.fixedrand(0) && model.identity(0);
}

bool flag2(const Arr2<int>& a, int i, int j) {
  return a.allocated() && i >= a.lo1() && i <= a.hi1() && j >= a.lo2() && j <= a.hi2() && a(i, j) != 0;
}
int val2(const Arr2<int>& a, int i, int j) {
  return a.allocated() && i >= a.lo1() && i <= a.hi1() && j >= a.lo2() && j <= a.hi2() ? a(i, j) : 0;
}
bool flag1(const Arr1<int>& a, int i) { return a.allocated() && i >= a.lo() && i <= a.hi() && a(i) != 0; }

}  // namespace

// b_matrix_rreg: the working variables of the parameters ibegin+1 ..
// ibegin+npar of random-regression effect irand for the records of the
// current subject (one trait per effect block, no pair, no social effect):
// B(i, p) += phi(age_i)' td(:, :, p)' u_l, u_l the solutions of the
// record's level, over the rows of the record's trait.
template <class Bref>
void b_matrix_rreg(int irand, int ibegin, int npar, const DataVecs& d, const DdVecs& dv, Bref B) {
  const auto& rv = randomvars;
  const auto& sol = solutions.solns;
  const auto& ph = phimat;
  const int nq = numbers.nq, kfit = model.kkfit(irand), jmeta = model.kkmeta(irand), ctrl = ph.kkphi(1, jmeta);
  std::vector<double> svec(static_cast<std::size_t>(std::max(kfit, 1)));
  for (int i = 1; i <= d.nobs; ++i) {
    const int q = nq > 1 ? d.ynq(i) : 1;
    const int jr = val2(model.kranno, irand, q);
    if (jr <= 0) continue;
    int ll = 0;
    for (int l = 1; l < q; ++l) ll += model.ksfit(irand, l);
    const int kks = model.ksfit(irand, q), iage = d.imeta(ctrl, i);
    // the solutions of the record's level: every coefficient of every trait
    std::fill(svec.begin(), svec.end(), 0.0);
    const std::int64_t e0 = mudmap.rn_start(irand) + static_cast<std::int64_t>(model.krfit(irand)) * (d.iraand(jr, i) - 1);
    for (int m = 1; m <= kfit; ++m) {
      const std::int32_t row = orders.ieqnew(e0 + m);
      svec[static_cast<std::size_t>(m - 1)] = row > 0 ? sol(row) : 0.0;
    }
    for (int p = ibegin + 1; p <= ibegin + npar; ++p) {
      double s = 0.0;
      for (int k = 1; k <= kks; ++k) {
        if (!ph.llphi(iage, k, jmeta)) continue;
        double t = 0.0;
        for (int j = 1; j <= kfit; ++j)
          if (rv.lltd(j, ll + k, p)) t += rv.td(j, ll + k, p) * svec[static_cast<std::size_t>(j - 1)];
        s += ph.phi(iage, k, jmeta) * t;
      }
      B(i, p) += s;
    }
  }
  (void)dv;
}

void average_info() {
  // check inputs
  const int atype = model.anal_type;
  if (atype < 1 || atype > 4) zlm_stop("error avinfo");
  const bool rreg = atype == 3 || atype == 4;
  if (options.superai) zlm_notyet();   // relationship-weighted residual sums: not built yet
  if (options.weighted) zlm_notyet();  // weighted records: not built yet

  // set up
  zlmtimes(0, 0, "all b");
  const int nparm = estimates.nparm, np = nparm;
  const std::int64_t n = numbers.nsrow;
  const std::size_t w = static_cast<std::size_t>(np);
  const int mobs = std::max(numbers.mobs, 1);
  const int krand = numbers.krand, nq = numbers.nq;
  const int ngdstrt = estimates.ngdstrt;
  const bool principal = options.principal;
  auto& dr = derivs;
  const std::int64_t nhalf = static_cast<std::int64_t>(np) * (np + 1) / 2;
  if (!dr.dypy2.allocated() || dr.dypy2.size() != nhalf) dr.dypy2.alloc("dypy2", 1, std::max<std::int64_t>(nhalf, 1));
  if (!dr.devl2.allocated() || dr.devl2.size() != nhalf) dr.devl2.alloc("devl2", 1, std::max<std::int64_t>(nhalf, 1));
  dr.dypy2.fill(0.0);
  auto& rv = randomvars;
  auto& d = datavecs;
  auto& dv = ddvecs;
  const auto& sol = solutions.solns;
  const bool semip_any = model.semiprnd.allocated();
  auto semip = [&](int r) { return semip_any && r >= model.semiprnd.lo() && r <= model.semiprnd.hi() && model.semiprnd(r); };

  // the random-effect solutions premultiplied by every parameter's
  // derivative matrix, by row of the ordered system (row 0: equations not in
  // it), the parameter index contiguous
  const int nrp = std::max(estimates.ngderivs - ngdstrt, 0);
  std::vector<double> bmat;
  if (!principal && nrp > 0) {
    try {
      bmat.assign(static_cast<std::size_t>(n + 1) * nrp, 0.0);
    } catch (const std::bad_alloc&) {
      zlm_noalloc("bmat", 2, {n, nrp});
    }
    int p = ngdstrt;
    std::vector<double> u(static_cast<std::size_t>(std::max(numbers.mfit, 1)));
    for (int irand = 1; irand <= krand; ++irand) {
      if (irand == residualvars.krndpeq) continue;
      if (semip(irand)) {
        p += estimates.nnparm(irand);
        continue;
      }
      std::int64_t r = mudmap.rn_start(irand);
      const int m = model.krfit(irand);
      for (int l = 1; l <= levels.rn_nlev(irand, 1); ++l, r += m) {
        for (int j = 1; j <= m; ++j) u[static_cast<std::size_t>(j - 1)] = sol(orders.ieqnew(r + j));
        for (int k = p + 1; k <= p + estimates.nnparm(irand); ++k)
          for (int j = 1; j <= m; ++j) {
            const std::int32_t row = orders.ieqnew(r + j);
            if (row <= 0) continue;
            double s = 0.0;
            for (int i = 1; i <= m; ++i)
              if (rv.td(i, j, k) != 0.0) s += rv.td(i, j, k) * u[static_cast<std::size_t>(i - 1)];
            bmat[static_cast<std::size_t>(row) * nrp + (k - ngdstrt - 1)] = s;
          }
      }
      p += estimates.nnparm(irand);
    }
  }
  std::vector<double> b, hh;
  try {
    b.assign(static_cast<std::size_t>(mobs) * w, 0.0);
    hh.assign(static_cast<std::size_t>(mobs) * mobs, 0.0);
  } catch (const std::bad_alloc&) {
    zlm_stop("all b");
  }
  auto B = [&](int iobs, int p) -> double& { return b[static_cast<std::size_t>(iobs - 1) * w + (p - 1)]; };
  if (options.fixvariances && options.details) {
    int first = 0, last = 0;
    for (int k = 1; k <= np; ++k)
      if (!fixed_parameter(k)) {
        if (first == 0) first = k;
        last = k;
      }
    io::screen(fmt::free("reduced brx", first, last));
  }
  std::vector<double> brx;
  try {
    brx.assign(static_cast<std::size_t>(n + 1) * w, 0.0);
  } catch (const std::bad_alloc&) {
    zlm_noalloc("brx", 2, {n, np});
  }
  if (options.details) io::screen("brx allocated");
  if ((options.randreg || options.carry_tvar) && residualvars.detres.allocated()) residualvars.detres.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  const bool rid = fixed_identity_residual();
  RankReport rep;
  std::string text;
  double* dy = dr.dypy2.data();
  RrLayout lay;
  RrReport rrep;
  if (rreg) {
    lay = rr_layout(principal);
    if (principal) zlm_stop("super ai=F, principal =T???");  // reduced rank needs the "--super" variant
    if (lay.any_social) zlm_notyet();                        // social working variables: not built yet
    if (options.sigam) zlm_notyet();  // correlated pairs: not built yet
    if (options.canrreg) zlm_notyet();
  }

  // compute: subject by subject
  for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
    get_recdata(isub, 52, 53);
    MmmStatus st = MmmStatus::ok;
    if (rreg) {
      if (get_dvec_rreg(lay, dv, d, text) != MmmStatus::ok) zlm_stop(text);
      st = get_rinv_rreg(0, false, true, false, lay, residualvars, dv, d, rrep);
      if (st == MmmStatus::rank_deficient) stop_rr_rank(isub, rrep);
      if (st == MmmStatus::not_handled) zlm_stop(rrep.text);
    } else {
      if (get_dvec_muv(0, d.icombi, dv, d, text) == MmmStatus::not_handled) {
        if (text.empty()) stopzelmor();
        zlm_stop(text);
      }
      st = get_rinv_muv(0, d.icombi, d.nobs, options.carry_tvar, residualvars, dv, d, rep);
      if (st == MmmStatus::rank_deficient) {
        write_rank_report(rep);
        stopzelmor();
      }
    }
    calc_residuals();
    const int nobs = d.nobs;
    std::fill(b.begin(), b.end(), 0.0);

    // residual working variables: b_k = dR R^-1 e = H' e, H = R^-1 dR
    for (int iparm = 1; iparm <= estimates.nrdend; ++iparm) {
      auto h = [&](int i, int j) -> double { return hh[static_cast<std::size_t>((i - 1) + (j - 1) * mobs)]; };
      if (rreg) {
        // R^-1 dR of the subject (trace mode: R^-1 as formed above)
        st = get_rinv_rreg(iparm, false, false, false, lay, residualvars, dv, d, rrep);
        if (st == MmmStatus::no_contrib) continue;
        if (st == MmmStatus::not_handled) zlm_stop(rrep.text);
        for (int j = 1; j <= nobs; ++j)
          for (int i = 1; i <= nobs; ++i) hh[static_cast<std::size_t>((i - 1) + (j - 1) * mobs)] = dv.rdrr(i, j);
      } else if (!options.carry_tvar) {
        if (!flag2(residualvars.llrd2, iparm, d.icombi)) continue;
        for (int j = 1; j <= nobs; ++j)
          for (int i = 1; i <= nobs; ++i)
            hh[static_cast<std::size_t>((i - 1) + (j - 1) * mobs)] = residualvars.rd(i, j, iparm, d.icombi);
      } else {
        std::vector<double> zsave(dv.zig.data(), dv.zig.data() + dv.zig.size());
        std::vector<int> lsave(dv.llzig.data(), dv.llzig.data() + dv.llzig.size());
        st = get_rinv_muv(iparm, d.icombi, nobs, true, residualvars, dv, d, rep);
        std::copy(zsave.begin(), zsave.end(), dv.zig.data());
        std::copy(lsave.begin(), lsave.end(), dv.llzig.data());
        if (st == MmmStatus::no_contrib) continue;
        for (int j = 1; j <= nobs; ++j)
          for (int i = 1; i <= nobs; ++i) hh[static_cast<std::size_t>((i - 1) + (j - 1) * mobs)] = dv.rdnow(i, j);
      }
      for (int iobs = 1; iobs <= nobs; ++iobs) {
        double s = 0.0;
        for (int jobs = 1; jobs <= nobs; ++jobs)
          if (h(jobs, iobs) != 0.0) s += h(jobs, iobs) * d.yvec(jobs);
        B(iobs, iparm) = s;
      }
    }

    // random-effect working variables: the design row of the effect times
    // the derivative-weighted solutions of the level
    int ibegin = ngdstrt;
    for (int irand = 1; irand <= krand; ++irand) {
      if (irand == residualvars.krndpeq) continue;
      const int npar = estimates.nnparm(irand);
      const bool pair = flag1(model.ksigam, irand);
      if (rreg) {
        b_matrix_rreg(irand, ibegin, npar, d, dv, [&](int iobs, int p) -> double& { return B(iobs, p); });
        ibegin += npar;
        continue;
      }
      for (int i = 1; i <= nobs; ++i) {
        const int q = nq > 1 ? d.ynq(i) : 1;
        const int jr = val2(model.kranno, irand, q);
        if (jr <= 0) {
          if (pair) zlm_stop_lines({"bmat: sigam PC - only implemented for both effects"});
          continue;
        }
        const int jr2 = pair ? val2(model.kranno2, irand, q) : 0;
        if (!principal) {
          if (semip(irand)) continue;
          for (int part = 0; part < (jr2 > 0 ? 2 : 1); ++part) {
            const int k = dv.kkst(part == 0 ? jr : jr2, q) + 1;
            const std::int32_t pos = d.ieqnr(k, i);
            if (pos <= 0) continue;
            const double* row = bmat.data() + static_cast<std::size_t>(d.jvec(pos)) * nrp;
            if (dv.l1dd(k, i)) {
              for (int p = ibegin + 1; p <= ibegin + npar; ++p) B(i, p) += row[p - ngdstrt - 1];
            } else if (dv.lldd(k, i)) {
              const double dd = dv.dd(k, i);
              for (int p = ibegin + 1; p <= ibegin + npar; ++p) B(i, p) += dd * row[p - ngdstrt - 1];
            }
          }
        } else {
          const int mf = model.krfit(irand);
          std::vector<double> svec(static_cast<std::size_t>(mf), 0.0);
          for (int j = 1; j <= mf; ++j) {
            const std::int32_t pos = d.ieqnr(dv.kkst(jr, q) + j, i);
            svec[static_cast<std::size_t>(j - 1)] = pos > 0 ? sol(d.jvec(pos)) : 0.0;
          }
          const int r = model.iqrun(q, jr);
          const int r2 = jr2 > 0 ? model.add_sigam(jr2, q) + model.iqrun(q, jr2) : 0;
          for (int p = ibegin + 1; p <= ibegin + npar; ++p) {
            double s = 0.0;
            for (int j = 1; j <= mf; ++j) {
              if (rv.lltd(r, j, p)) s += rv.td(r, j, p) * svec[static_cast<std::size_t>(j - 1)];
              if (r2 > 0 && rv.lltd(r2, j, p)) s += rv.td(r2, j, p) * svec[static_cast<std::size_t>(j - 1)];
            }
            if (std::fabs(s) > 1e-15) B(i, p) = s;
          }
        }
      }
      ibegin += npar;
    }

    // accumulation: b_k' R^-1 b_l and the right-hand sides W' R^-1 b_k
    for (int iobs = 1; iobs <= nobs; ++iobs) {
      const int iq = nq > 1 ? d.ynq(iobs) : 1;
      const double* brow = b.data() + static_cast<std::size_t>(iobs - 1) * w;
      for (int iparm = 1; iparm <= np; ++iparm) {
        if (fixed_parameter(iparm)) continue;
        double bb = 0.0;
        if (rid) {
          bb = B(iobs, iparm);
        } else {
          for (int jobs = 1; jobs <= nobs; ++jobs) {
            const double z = dv.zig(jobs, iobs), bj = B(jobs, iparm);
            if (z != 0.0 && bj != 0.0) bb += z * bj;
          }
        }
        if (bb == 0.0) continue;
        for (int jparm = iparm; jparm <= np; ++jparm)
          if (brow[jparm - 1] != 0.0) dy[ihmssf(iparm, jparm, np) - 1] += bb * brow[jparm - 1];
        auto add2brx = [&](std::int64_t irow, double dd, bool one) {
          if (irow > 0) brx[static_cast<std::size_t>(irow) * w + (iparm - 1)] += one ? bb : bb * dd;
        };
        // covariables
        for (int i = 1; i <= numbers.nfr(iq); ++i) {
          const double x = d.xcov(i, iobs);
          if (x == 0.0) continue;
          const std::int32_t row = orders.ieqnew(d.icov(i, iobs));
          if (row > 0) brx[static_cast<std::size_t>(row) * w + (iparm - 1)] += bb * x;
        }
        // fixed effects
        for (int i = 1; i <= numbers.nfxx(iq); ++i) {
          const std::int32_t pos = d.ieqnr(i, iobs);
          if (pos > 0 && dv.lldd(i, iobs)) add2brx(d.jvec(pos), dv.dd(i, iobs), dv.l1dd(i, iobs) != 0);
        }
        // random effects
        for (int irand = 1; irand <= krand; ++irand) {
          if (irand == residualvars.krndpeq || semip(irand)) continue;
          const int jrand = val2(model.kranno, irand, iq);
          const bool pair = flag1(model.ksigam, irand);
          if (rreg) {
            // every coefficient position of the effect, with its multiplier
            if (jrand <= 0) continue;
            const int ii = dv.kkst(jrand, iq);
            for (int k = ii + 1; k <= ii + model.ksfit(irand, iq); ++k) {
              const std::int32_t pos = d.ieqnr(k, iobs);
              if (pos > 0 && dv.lldd(k, iobs)) add2brx(d.jvec(pos), dv.dd(k, iobs), dv.l1dd(k, iobs) != 0);
            }
          } else if (!principal) {
            for (int part = 0; part < 2; ++part) {
              const int jr = part == 0 ? jrand : (pair ? val2(model.kranno2, irand, iq) : 0);
              if (jr <= 0) continue;
              const int k = dv.kkst(jr, iq) + 1;
              const std::int32_t pos = d.ieqnr(k, iobs);
              if (pos > 0 && dv.lldd(k, iobs)) add2brx(d.jvec(pos), dv.dd(k, iobs), dv.l1dd(k, iobs) != 0);
            }
          } else {
            if (jrand <= 0) continue;
            for (int part = 0; part < (pair ? 2 : 1); ++part) {
              const int jr = part == 0 ? jrand : val2(model.kranno2, irand, iq);
              if (jr <= 0) zlm_stop("sigam 88");
              const int ii = dv.kkst(jr, iq);
              for (int k = ii + 1; k <= ii + model.krfit(irand); ++k) {
                const std::int32_t pos = d.ieqnr(k, iobs);
                if (pos > 0 && dv.lldd(k, iobs)) add2brx(d.jvec(pos), dv.dd(k, iobs), false);
              }
            }
          }
        }
      }
    }
  }
  bmat.clear();
  bmat.shrink_to_fit();

  // compute: the forward solve and the products of the solved columns
  if (options.dense_mme) {  // the packed factor of the coefficient matrix, no right-hand-side row
    dense_forward(densemme.zdense, static_cast<int>(n), brx.data() + w, np);  // rows 1..n
    ai_subtract_products(brx.data(), n, np, dy);
  } else {
    const Factor f = mmm_factor();
    ai_forward_solve(f, brx.data(), np);
    ai_subtract_products(brx.data(), n - 1, np, dy);
  }
  if (options.penalize) add_pen4der2();

  // write
  if (options.fixvariances)
    for (int i = 1; i <= np; ++i)
      if (fixed_parameter(i))
        for (int j = 1; j <= np; ++j) dy[ihmssf(std::min(i, j), std::max(i, j), np) - 1] = 0.0;
  for (std::int64_t k = 1; k <= nhalf; ++k) dr.devl2(k) = -0.5 * dr.dypy2(k);
  if (options.print_times) {
    if (options.verbose)
      zlmtimes(2, 0, "AI");
    else if (!options.terse)
      zlmtimes(1, 0, "AI");
  }
  if (options.details) io::screen(fmt::free("end of ainfo: brx", false));
  deall_recdata();
}

}  // namespace zl
