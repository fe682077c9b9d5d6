#include "em/emresid.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/combiresid.h"
#include "covariance/variances.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "em/emquads.h"
#include "likelihood/iterates.h"
#include "mmm/buildmmm.h"
#include "mmm/residuals.h"
#include "mmm/rrchain.h"
#include "mmm/weights.h"
#include "recode/recfiles.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars_record.h"
#include "state/solutions.h"
#include "state/wcwnw.h"
#include "state/weightedanal.h"

namespace zl {

// ---- kernels -------------------------------------------------------------------------

double calc_symtrace(int n, const double* a, std::int64_t lda, const double* b, std::int64_t ldb) {
  double d = 0.0, o = 0.0;
  for (int i = 0; i < n; ++i) {
    const double bii = b[i + i * ldb];
    if (bii != 0.0) d += a[i + i * lda] * bii;
    for (int j = i + 1; j < n; ++j) {
      const double bji = b[j + i * ldb];
      if (bji != 0.0) o += a[j + i * lda] * bji;
    }
  }
  return o + d + o;
}

void alloc_wcwnw(WcwNw& w, int mobs, std::int64_t me, std::int64_t mr, std::int64_t nsrow) {
  mobs = std::max(mobs, 1);
  me = std::max<std::int64_t>(me, 1);
  mr = std::max<std::int64_t>(mr, 1);
  w.ioptcc = 1;
  if (!w.wcw.try_alloc("wcw", 1, mobs, 1, mobs, 0.0))
    residual_room_stop("The residual sums of one animal's records (WCW)", 8.0 * mobs * mobs);
  w.nn.alloc("nn", 1, mobs, 0);
  w.iadd.alloc("iadd", 1, me, 1, mobs, 0);
  w.jadd.alloc("jadd", 1, me, 1, mobs, 0);
  w.row.alloc("row", 1, me, 1, mobs, 0.0);
  w.unity.alloc("unity", 1, me, 1, mobs, 0);
  w.llall.alloc("llall", 1, std::max<std::int64_t>(nsrow, 1), 0);
  w.mmall.alloc("mmall", 1, std::max<std::int64_t>(nsrow, 1), 0);
  w.iiall.alloc("iiall", 1, mr, 0);
  w.cc.alloc("cc", 1, mr * (mr + 1) / 2, 0.0);
  w.llcc.alloc("llcc", 1, mr * (mr + 1) / 2, 0);
  w.wc.alloc("wc", 1, mr, 0.0);
}

RegBlocks reg_blocks(const RrLayout& lay) {
  // the positions the assembly's design row reads (RrEffect::npos): a
  // social effect's block holds every group mate's coefficients, the
  // second part of a pair its own order
  RegBlocks rb;
  const int nq = numbers.nq;
  rb.mrand = lay.mrand;
  rb.count.assign(static_cast<std::size_t>(rb.mrand) * std::max(nq, 1), 0);
  for (int q = 1; q <= nq; ++q)
    for (int e = 1; e <= numbers.nrand(q); ++e) {
      const RrEffect& f = lay.at(e, q);
      if (!f.skip) rb.count[static_cast<std::size_t>((e - 1) + (q - 1) * rb.mrand)] = f.npos;
    }
  return rb;
}

void wcwnew(const PatternMatrix& c, WcwNw& w, const DataVecs& d, const DdVecs& dv, const Arr1<std::int32_t>& ieqnew,
            const RegBlocks* rb) {
  // set up: the design rows and the local numbering of their rows
  const int nq = numbers.nq, nobs = d.nobs;
  std::int64_t mall = 0;
  for (int r = 1; r <= nobs; ++r) {
    const int q = nq > 1 ? d.ynq(r) : 1;
    int n = 0;
    auto entry = [&](std::int64_t x, double v, bool unit) {
      ++n;
      w.iadd(n, r) = x;
      w.row(n, r) = v;
      w.unity(n, r) = unit;
      if (w.mmall(x) == 0) {
        w.mmall(x) = static_cast<std::int32_t>(++mall);
        w.llall(x) = 1;
        w.iiall(mall) = x;
      }
      w.jadd(n, r) = w.mmall(x);
    };
    for (int k = 1; k <= numbers.nfr(q); ++k) {
      const double xv = d.xcov(k, r);
      if (xv == 0.0) continue;
      const std::int32_t x = ieqnew(d.icov(k, r));
      if (x > 0) entry(x, xv, false);
    }
    auto effect = [&](int k, bool unit) {
      const std::int32_t p = d.ieqnr(k, r);
      if (p <= 0) return;
      const std::int32_t x = d.jvec(p);
      if (x > 0) entry(x, dv.dd(k, r), unit);
    };
    if (rb == nullptr) {
      for (int k = 1; k <= numbers.neff(q); ++k) {
        if (k > numbers.nfxx(q) && !dv.lldd(k, r)) continue;
        effect(k, dv.l1dd(k, r) != 0);
      }
      // genetic groups: the animal's shares at the positions after the
      // last random effect's block, on the group equations appended to jvec
      if (d.nrgg > d.nr) {
        const int k0 = dv.kkst(numbers.nrand(q) + 1, q);
        for (int g = 1; g <= d.nrgg - d.nr; ++g) {
          const int k = k0 + g;
          const std::int32_t x = d.jvec(d.nr + g);
          if (dv.lldd(k, r) && x > 0) entry(x, dv.dd(k, r), dv.l1dd(k, r) != 0);
        }
      }
    } else {
      // fixed effects, then each random effect's regression coefficients
      for (int k = 1; k <= numbers.nfxx(q); ++k) effect(k, dv.l1dd(k, r) != 0);
      for (int e = 1; e <= numbers.nrand(q); ++e) {
        const int kk = rb->at(e, q);
        for (int k = dv.kkst(e, q) + 1; k <= dv.kkst(e, q) + kk; ++k)
          if (dv.lldd(k, r)) effect(k, dv.dd(k, r) == 1.0);
      }
    }
    w.nn(r) = n;
  }

  // gather C among the subject's rows (0 outside the kept pattern)
  for (std::int64_t a = 1; a <= mall; ++a)
    for (std::int64_t b = a; b <= mall; ++b) {
      const std::int64_t p = ihmssf(a, b, mall);
      w.cc(p) = get_lhselm(c, w.iiall(a), w.iiall(b));
      w.llcc(p) = w.cc(p) != 0.0;
    }

  // compute: wcw(j, i) += w_j' C w_i
  for (int i = 1; i <= nobs; ++i) {
    for (std::int64_t a = 1; a <= mall; ++a) {
      double s = 0.0;
      for (int k = 1; k <= w.nn(i); ++k) {
        const double x = w.cc(ihmssf(a, w.jadd(k, i), mall));
        s += w.unity(k, i) ? x : x * w.row(k, i);
      }
      w.wc(a) = s;
    }
    for (int j = i; j <= nobs; ++j) {
      double v = 0.0;
      for (int k = 1; k <= w.nn(j); ++k) {
        const double x = w.wc(w.jadd(k, j));
        v += w.unity(k, j) ? x : x * w.row(k, j);
      }
      w.wcw(j, i) += v;
    }
  }

  // clear the marks of the subject's rows only
  for (std::int64_t a = 1; a <= mall; ++a) {
    w.mmall(w.iiall(a)) = 0;
    w.llall(w.iiall(a)) = 0;
  }
}

void trace_qr(int np, Arr2<double>& trqr) {
  const auto& rv = residualvars;
  const auto& cb = combinations;
  trqr.fill(0.0);
  const int nd = rv.rdcoef.allocated() ? static_cast<int>(std::min<std::int64_t>(np, rv.rdcoef.hi2())) : 0;
  std::vector<double> t;
  for (int c = 1; c <= cb.ncombi; ++c) {
    // tr(R^-1 dR_j R^-1 dR_i) of the combination, from its units
    combination_dr_traces(rv, c, nd, t);
    for (int i = 1; i <= nd; ++i) {
      if (!rv.llrd2(i, c)) continue;
      for (int j = i; j <= nd; ++j) {
        if (!rv.llrd2(j, c)) continue;
        trqr(j, i) += t[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * nd] * cb.nncombi(c);
      }
    }
  }
}

void solve_resid(int np, const Arr2<double>& trqr, const Arr1<double>& quadres, Arr1<double>& theta) {
  std::vector<double> w(static_cast<std::size_t>(np) * (np + 1) / 2);
  std::size_t p = 0;
  for (int i = 1; i <= np; ++i)
    for (int j = i; j <= np; ++j) w[p++] = trqr(j, i);
  double det = 0.0;
  int rank = 0;
  if (np > 0) dxjxhf(w.data(), det, 0.0, rank, np, false);
  for (int i = 1; i <= np; ++i) {
    double s = 0.0;
    for (int j = 1; j <= np; ++j) s += w[static_cast<std::size_t>(ihmssf(i, j, np) - 1)] * quadres(j);
    theta(i) = s;
  }
}

// ---- the round's steps ------------------------------------------------------------------

namespace {

// Residual matrices of their own per subject: random regression (classes
// or functions of the control variable) and time-carrying repeated
// records; T is then gathered subject by subject.
bool own_residual_matrices() { return options.randreg || options.carry_tvar; }

// The residual services used here add to running sums of the assembly
// (log determinants, traces, the derivative flags of a combination); the
// EM pass keeps them as the last evaluation left them.
struct KeptSums {
  Arr1<double> detres;
  Arr2<double> trres1;
  Arr2<int> llrdr, llrd2;
  double detwts = 0.0;
  bool invalid = false;
  void keep() {
    const auto& rv = residualvars;
    if (rv.detres.allocated()) detres = rv.detres;
    if (rv.trres1.allocated()) trres1 = rv.trres1;
    if (rv.llrdr.allocated()) llrdr = rv.llrdr;
    if (rv.llrd2.allocated()) llrd2 = rv.llrd2;
    detwts = weightedanal.detwts;
    invalid = weightedanal.invalid;
  }
  void restore() const {
    auto& rv = residualvars;
    if (detres.allocated()) rv.detres = detres;
    if (trres1.allocated()) rv.trres1 = trres1;
    if (llrdr.allocated()) rv.llrdr = llrdr;
    if (llrd2.allocated()) rv.llrd2 = llrd2;
    weightedanal.detwts = detwts;
    weightedanal.invalid = invalid;
  }
};

// Ends the pass: the recoded units closed, the sums restored, then the stop.
[[noreturn]] void pass_stop(const KeptSums& kept, const std::string& text) {
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  kept.restore();
  if (text.empty()) stopzelmor();
  zlm_stop(text);
}

}  // namespace

void em_residuals(Arr1<double>& quadres, Arr2<double>& trqr) {
  // check inputs: group shares under random regression are not placed
  if (geneticgroups.gengroups && options.randreg) zlm_notyet();

  // set up
  auto& d = datavecs;
  auto& dv = ddvecs;
  auto& w = wcwnw;
  auto& rv = residualvars;
  const int np = estimates.nrparm, mobs = static_cast<int>(wcwnw.wcw.hi1());
  const bool own = own_residual_matrices(), weighted = options.weighted;
  const PatternMatrix c = lhs_matrix();
  std::string text;
  KeptSums kept;
  kept.keep();
  RrLayout lay;
  RegBlocks blocks;
  if (options.randreg) {
    lay = rr_layout(options.principal);
    // as in the assembly, which has no such design rows either
    if (lay.any_social && (lay.principal || lay.res_identity)) zlm_notyet();
    blocks = reg_blocks(lay);
  }
  RrReport rrep;
  RankReport rank;
  WeightReport wrep;
  // per subject: R^-1 before any weighting, the records' weight factors t
  // (R of the weighted records is T^-1 R T^-1), and per parameter R^-1 dR_i
  // and R^-1 dR_i R^-1
  const std::size_t nn = static_cast<std::size_t>(mobs) * mobs;
  std::vector<double> rinv(nn), tt(static_cast<std::size_t>(mobs) + 1, 1.0);
  // R^-1 dR_i and R^-1 dR_i R^-1 of every parameter, for the subject's own
  // records only
  std::vector<double> gi, qi;
  std::vector<char> has(static_cast<std::size_t>(np) + 1, 0);
  trqr.fill(0.0);
  const DvecPlan plan = dvec_plan(0);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);

  // compute: subject by subject
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, io::kRecRecords, io::kRecEquations);
    const int nobs = d.nobs;
    auto at = [nobs](std::vector<double>& v, std::size_t base, int i, int j) -> double& {
      return v[base + static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * nobs];
    };

    // the design multipliers and the residual inverse of the point
    if (options.randreg) {
      const MmmStatus st = get_rinv_rreg(0, false, true, false, lay, rv, dv, d, rrep);
      if (st == MmmStatus::RankDeficient) {
        close_recunit(io::kRecRecords);
        close_recunit(io::kRecEquations);
        kept.restore();
        stop_rr_rank(s, rrep);
      }
      if (st == MmmStatus::NotHandled) pass_stop(kept, rrep.text);
      if (get_dvec_rreg(lay, dv, d, text) != MmmStatus::Ok) pass_stop(kept, text);
    } else {
      if (get_dvec_muv(0, d.icombi, plan, dv, d, text) == MmmStatus::NotHandled) pass_stop(kept, text);
      if (weighted || own) {
        const MmmStatus st = get_rinv_muv(0, d.icombi, nobs, options.carry_tvar, rv, dv, d, rank);
        if (st == MmmStatus::RankDeficient) {
          write_rank_report(rank);
          pass_stop(kept, "");
        }
      }
    }
    if (weighted || own)
      for (int j = 1; j <= nobs; ++j)
        for (int i = 1; i <= nobs; ++i) at(rinv, 0, i, j) = dv.zig(i, j);

    // weighted records: rescaled design, or T R^-1 T in place of R^-1
    std::fill(tt.begin(), tt.end(), 1.0);
    if (weighted) {
      scale_obs_stage(0, s, wrep);
      for (int i = 1; i <= nobs; ++i) {
        const double r0 = at(rinv, 0, i, i), r1 = dv.zig(i, i);
        if (r0 > 0.0 && r1 > 0.0) tt[static_cast<std::size_t>(i)] = std::sqrt(r1 / r0);
      }
    }

    // S = e e' + W C W' of the (weighted) records
    calc_residuals();
    for (int i = 1; i <= nobs; ++i)
      for (int j = i; j <= nobs; ++j) w.wcw(j, i) = d.yvec(i) * d.yvec(j);
    wcwnew(c, w, d, dv, orders.ieqnew, options.randreg ? &blocks : nullptr);
    if (weighted)
      for (int i = 1; i <= nobs; ++i) {
        const double ti = tt[static_cast<std::size_t>(i)];
        for (int j = i; j <= nobs; ++j) w.wcw(j, i) *= ti * tt[static_cast<std::size_t>(j)];
      }

    // q(i) += tr(S R^-1 dR_i R^-1); with own matrices also T
    auto fixed_zero = [&](int i) {
      return i <= estimates.nrparm1 && rv.fixres.allocated() && i <= rv.fixres.hi() && rv.fixres(i);
    };
    if (!own) {
      for (int i = 1; i <= np; ++i) {
        if (fixed_zero(i)) continue;
        if (i > rv.llrdr.hi2() || !rv.llrdr(d.icombi, i)) continue;
        // the combination's -(R^-1 dR_i R^-1)
        quadres(i) -= combination_rdr_trace(rv, d.icombi, i, w.wcw.ptr(1, 1), mobs);
      }
      continue;
    }
    const std::size_t ns = static_cast<std::size_t>(nobs) * nobs;
    if (gi.size() < ns * static_cast<std::size_t>(np)) {
      gi.resize(ns * static_cast<std::size_t>(np));
      qi.resize(gi.size());
    }
    for (int i = 1; i <= np; ++i) {
      has[static_cast<std::size_t>(i)] = 0;
      if (fixed_zero(i)) continue;
      const std::size_t b = ns * static_cast<std::size_t>(i - 1);
      if (options.randreg) {
        // dR_i alone; R^-1 dR_i and R^-1 dR_i R^-1 from the kept R^-1
        const MmmStatus st = get_rinv_rreg(i, false, false, true, lay, rv, dv, d, rrep);
        if (st == MmmStatus::NoContrib) continue;
        if (st != MmmStatus::Ok) pass_stop(kept, rrep.text);
        lapack::dsymm('L', 'L', nobs, nobs, 1.0, rinv.data(), nobs, dv.rdrr.data(), static_cast<int>(dv.rdrr.hi1()),
                      0.0, gi.data() + b, nobs);
        lapack::dsymm('R', 'L', nobs, nobs, 1.0, rinv.data(), nobs, gi.data() + b, nobs, 0.0, qi.data() + b, nobs);
      } else {
        // the subject's own matrix: rdnow = R^-1 dR_i, zig = -(R^-1 dR_i R^-1)
        const MmmStatus st = get_rinv_muv(i, d.icombi, nobs, true, rv, dv, d, rank, true);
        if (st == MmmStatus::NoContrib) continue;
        if (st == MmmStatus::RankDeficient) {
          write_rank_report(rank);
          pass_stop(kept, "");
        }
        for (int j = 1; j <= nobs; ++j)
          for (int a = 1; a <= nobs; ++a) {
            at(gi, b, a, j) = dv.rdnow(a, j);
            at(qi, b, a, j) = -dv.zig(a, j);
          }
      }
      has[static_cast<std::size_t>(i)] = 1;
      quadres(i) += calc_symtrace(nobs, w.wcw.ptr(1, 1), mobs, qi.data() + b, nobs);
    }
    for (int i = 1; i <= np; ++i) {
      if (!has[static_cast<std::size_t>(i)]) continue;
      const std::size_t bi = ns * static_cast<std::size_t>(i - 1);
      for (int j = i; j <= np; ++j) {
        if (!has[static_cast<std::size_t>(j)]) continue;
        const std::size_t bj = ns * static_cast<std::size_t>(j - 1);
        double x = 0.0;
        for (int a = 1; a <= nobs; ++a)
          for (int bb = 1; bb <= nobs; ++bb) x += at(gi, bj, bb, a) * at(gi, bi, a, bb);
        trqr(j, i) += x;
      }
    }
  }

  // write
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  kept.restore();
}

void em_covarsres(int np, Arr2<double>& trqr, const Arr1<double>& quadres) {
  // set up: T of the trait combinations; parameters held by FIXVAR, and
  // those held at their values (the residual of a random-regression class
  // without records, whose equations are empty), move to the right-hand
  // side with their values
  if (!own_residual_matrices()) trace_qr(np, trqr);
  auto is_held = [](int i) { return parameter_held(i); };
  Arr1<double> q("quadres", 1, std::max(np, 1), 0.0), theta("theta", 1, std::max(np, 1), 0.0);
  Arr2<double> t("trqr", 1, std::max(np, 1), 1, std::max(np, 1), 0.0);
  for (int i = 1; i <= np; ++i) {
    q(i) = quadres(i);
    for (int j = i; j <= np; ++j) t(j, i) = trqr(j, i);
  }
  for (int x = 1; x <= np; ++x) {
    if (!is_held(x)) continue;
    const double v = estimates.parvec(x);
    for (int i = 1; i <= np; ++i) {
      if (is_held(i)) continue;
      q(i) -= (i >= x ? t(i, x) : t(x, i)) * v;
    }
    for (int i = 1; i <= np; ++i) (i >= x ? t(i, x) : t(x, i)) = 0.0;
  }

  // compute
  solve_resid(np, t, q, theta);

  // write
  for (int i = 1; i <= np; ++i) {
    if (is_held(i)) continue;
    print_estimates(i, 0, estimates.parvec(i), theta(i));
    estimates.parvec(i) = theta(i);
  }
}

}  // namespace zl
