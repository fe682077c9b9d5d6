#include "maximise/averinfo.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/combiresid.h"
#include "covariance/recordinverse.h"
#include "covariance/residualvars.h"
#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/penstages.h"
#include "mmm/residuals.h"
#include "maximise/zre.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/givenfixed.h"
#include "mmm/mmmpeds.h"
#include "mmm/weights.h"
#include "mmm/rrchain.h"
#include "recode/recfiles.h"
#include "mmm/factmmm.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/geneticgroups.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/phimat.h"
#include "state/orders.h"
#include "state/pedigreelist.h"
#include "state/weightedanal.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/solutions.h"
#include "state/socialeffects.h"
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

// dSigma/dtheta_p of an effect, the matrix of the relationship-weighted
// working variables: the "Cholesky" form keeps it in td when that variant
// is on; the other forms keep S dSigma in td and dSigma itself in td0.
inline double dsig(bool in_td, int i, int j, int p) {
  const auto& rv = randomvars;
  if (in_td) return rv.lltd(i, j, p) ? rv.td(i, j, p) : 0.0;
  return rv.td0(i, j, p);
}

// How the records of a weighted analysis enter: "design" scales the design
// rows (the multipliers already carry the weight; working variables built
// from solutions or sums get it once), the other kinds scale R by per-record
// factors R = T^-1 R0 T^-1, which the residual working variables undo.
struct Weighting {
  bool design = false;
  bool scaled = false;
};

// The current subject of either pass: multipliers, R^-1 (zig) weighted as
// in the assembly, residuals (yvec), ry = R^-1 e and the factors T.
struct Subject {
  bool rreg = false;
  const RrLayout* lay = nullptr;
  const DvecPlan* plan = nullptr;
  Weighting wt;
  std::vector<double> z0, tt, ry, w;  // tt, ry, w: records 1..nobs at 0..nobs-1
};

void read_subject(std::int64_t isub, Subject& s) {
  auto& d = datavecs;
  auto& dv = ddvecs;
  std::string text;
  get_recdata(isub, io::kRecRecords, io::kRecEquations);
  if (s.rreg) {
    RrReport rrep;
    if (get_dvec_rreg(*s.lay, dv, d, text) != MmmStatus::Ok) zlm_stop(text);
    const MmmStatus st = get_rinv_rreg(0, false, true, false, *s.lay, residualvars, dv, d, rrep);
    if (st == MmmStatus::RankDeficient) stop_rr_rank(isub, rrep);
    if (st == MmmStatus::NotHandled) zlm_stop(rrep.text);
  } else {
    if (get_dvec_muv(0, d.icombi, *s.plan, dv, d, text) == MmmStatus::NotHandled) {
      if (text.empty()) stopzelmor();
      zlm_stop(text);
    }
    RankReport rep;
    if (get_rinv_muv(0, d.icombi, d.nobs, options.carry_tvar, residualvars, dv, d, rep) ==
        MmmStatus::RankDeficient) {
      write_rank_report(rep);
      stopzelmor();
    }
  }
  const int n = d.nobs;
  const std::size_t un = static_cast<std::size_t>(n);
  s.tt.assign(un, 1.0);
  s.w.assign(un, 1.0);
  if (options.weighted) {
    if (s.wt.scaled) {
      s.z0.resize(un);
      for (int i = 1; i <= n; ++i) s.z0[static_cast<std::size_t>(i - 1)] = dv.zig(i, i);
    }
    WeightReport wrep;
    scale_obs_stage(0, isub, wrep);
    for (int i = 1; i <= n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - 1);
      if (s.wt.scaled) s.tt[k] = std::sqrt(dv.zig(i, i) / s.z0[k]);
      if (s.wt.design) s.w[k] = weightedanal.weight(i);
    }
  }
  calc_residuals();
  s.ry.assign(un, 0.0);
  for (int i = 1; i <= n; ++i) {
    double x = 0.0;
    for (int j = 1; j <= n; ++j)
      if (dv.llzig(j, i)) x += dv.zig(j, i) * d.yvec(j);
    s.ry[static_cast<std::size_t>(i - 1)] = x;
  }
}

// The recursion of the relationship matrix of effect k (matrix iirand of
// n animals), by the rules its inverse was built with (nrm_kind): the
// effect's own option ("SEX" effects are "NRM" once their inverse is
// built) and the sexes, kept for this form past the inverses, give the
// X-linked paths and the dosage compensation of the males.  zlm_notyet
// when the sexes are not at hand.
std::vector<NrmPath> effect_paths(int k, int iirand, std::int64_t n) {
  const auto& P = pedigreelist;
  const std::int32_t* sire = P.jdwec.ptr(1, iirand);
  const std::int32_t* dam = P.kdwec.ptr(1, iirand);
  if (options.siremodel) {
    const bool mgd = options.siremgd && P.ldwec.allocated() && P.ldwec.size() > 0;
    return nrm_paths(NrmRule::SireModel, n, sire, dam, mgd ? P.ldwec.ptr(1, iirand) : nullptr, nullptr, 0.0);
  }
  const bool xlinked = xlinked_effect(k);
  const bool dosage = xlinked ? P.dosage : P.dose_ainv;
  if (!xlinked && !dosage) return nrm_paths(NrmRule::Autosomal, n, sire, dam, nullptr, nullptr, 0.0);
  const bool have = P.jwsex.allocated() && P.jwsex.size() > 0 && iirand <= P.jwsex.hi2() && n <= P.jwsex.hi1();
  if (!have) zlm_notyet();
  return nrm_paths(xlinked ? NrmRule::Xlinked : NrmRule::Autosomal, n, sire, dam, nullptr, P.jwsex.ptr(1, iirand),
                   dosage ? P.dc_gamma : 0.0);
}

// get_zre: the residual sums of every random effect from one pass over the
// recoded data (rewound afterwards), then for pedigree effects multiplied
// by the relationship matrix (with pseudo-fixed animals, the covariance
// given their values).  Stops: a relationship inverse whose diagonal
// record cannot be read; a dilution mode that is not known; zlm_notyet for
// general inverses.
void get_zre(ZreSums& z, Subject& s, const std::vector<char>& semip) {
  // set up
  if (options.details) io::screen("begin get_zre");
  const int krand = numbers.krand, skip = residualvars.krndpeq;
  std::int64_t m = 1;
  for (int k = 1; k <= krand; ++k) m = std::max<std::int64_t>(m, levels.rn_nlev(k, 1));
  try {
    z.resize(m, std::max(numbers.mfit, 1), krand);
  } catch (const std::bad_alloc&) {
    zlm_noalloc("ZRE", 3, {m, numbers.mfit, krand});
  }
  for (int k = 1; k <= krand; ++k) {
    if (k == skip || semip[static_cast<std::size_t>(k)]) continue;
    const CovOption opt = cov_option(fmt::trim(model.kovrnd(k)));
    if (opt == CovOption::Gin) zlm_notyet();  // A of a general inverse: not available
  }

  // compute: the sums over the records
  for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
    read_subject(isub, s);
    std::string text;
    if (zre_add_subject(z, datavecs, s.ry.data(), s.wt.design ? s.w.data() : nullptr, s.rreg ? s.lay : nullptr, skip,
                        semip, text) != ZreStatus::Ok)
      zlm_stop(text);
  }

  // compute: times A for the pedigree effects
  std::vector<double> nrmdiag;
  for (int k = 1; k <= krand; ++k) {
    if (k == skip || semip[static_cast<std::size_t>(k)]) continue;
    if (!pedigree_based(cov_option(fmt::trim(model.kovrnd(k))))) continue;
    const std::int64_t n = levels.rn_nlev(k, 1);
    int iirand = 0;
    read_nrm_diagonal(k, n, iirand, nrmdiag);
    // with pseudo-fixed animals (record -1/D) the levels' covariance is
    // that given the fixed values, not A
    if (std::any_of(nrmdiag.begin(), nrmdiag.begin() + n, [](double x) { return x <= 0.0; })) {
      const GivenFixedStatus st = given_fixed_times(k, n, model.kkfit(k), z.mfit, z.level(1, k));
      if (st == GivenFixedStatus::Singular)
        zlm_stop_lines({fmt::free("The relationships among the levels PSEUDOFIX treats as fixed of random effect " +
                                  fmt::quoted(fmt::trim(model.krandom(k))) + " are singular")});
      if (st == GivenFixedStatus::Ok) continue;
    }
    const std::vector<NrmPath> paths = effect_paths(k, iirand, n);
    nrm_times(z.level(1, k), model.kkfit(k), z.mfit, n, paths.data(), nrmdiag.data());
  }

  // write: the data from the start again
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
}

}  // namespace

// b_matrix_rreg: the working variables of the parameters ibegin+1 ..
// ibegin+npar of random-regression effect irand for the records of the
// current subject:
// B(i, p) += phi(age_i)' M_p' v_l over the rows of the record's trait, with
// v_l the solutions of the record's level and M_p = td(:, :, p), or, with
// zre, its sums and M_p = dSigma/dtheta_p; phi carries the design weight.
// A correlated pair (one trait) adds both parts: the first effect's basis
// row on rows 1..k1 at its level, the second's on rows k1+1.. at its own
// level, each against the whole vector of that level.
// A social effect (solutions only) acts on the record through every other
// member of its group: one such term per mate, at the mate's level, with
// the basis row (of the record's trait) scaled by the group's dilution
// factor exactly as in the assembled design.  A group of one adds
// nothing.  fmean (null: none), in a reduced-rank fit with pseudo-fixed
// levels, the components' means given the fixed values (fixed_level_means):
// their working variable, sqrt(2) phi' dF_p' m_l, joins each level's.
// Stops: the dilution code's stop text when it is not known.
template <class Bref>
void b_matrix_rreg(int irand, int ibegin, int npar, const DataVecs& d, const RrLayout& lay, const ZreSums* zre,
                   bool in_td, const double* wt, Bref B, const double* fmean = nullptr) {
  const auto& rv = randomvars;
  // the second matrix of a canonical pair keeps its derivative matrices in
  // the twins of the block's slots
  const bool second = options.canrreg && irand == 2;
  const auto& sol = solutions.solns;
  const auto& ph = phimat;
  auto& se = socialeffects;
  const int nq = numbers.nq, kfit = model.kkfit(irand);
  const bool pair = flag_set(model.ksigam, irand);
  std::vector<double> svec(static_cast<std::size_t>(std::max(kfit, 1)));
  std::vector<double> pvec(static_cast<std::size_t>(std::max(kfit, 1)));
  for (int i = 1; i <= d.nobs; ++i) {
    const int q = nq > 1 ? d.ynq(i) : 1;
    if (value_or_zero(model.kranno, irand, q) <= 0) continue;
    const double w = wt ? wt[i - 1] : 1.0;
    for (int part = 0; part < (pair ? 2 : 1); ++part) {
      const int jr = part == 0 ? value_or_zero(model.kranno, irand, q) : value_or_zero(model.kranno2, irand, q);
      if (jr <= 0) continue;
      const RrEffect& e = lay.at(jr, q);
      const int ll = e.sigoff, kks = e.nfun, iage = d.imeta(e.ctrl, i);
      for (int k = 1; k <= kks; ++k)
        pvec[static_cast<std::size_t>(k - 1)] = ph.llphi(iage, k, e.set) ? w * ph.phi(iage, k, e.set) : 0.0;
      // the levels whose vectors reach the record: its own, or for a social
      // effect every other member of its group
      int nlev = 1, g = 0, own = 0;
      double dil = 1.0;
      if (e.social) {
        g = d.igroup(i);
        nlev = se.nmates(g, q);
        if (nlev <= 1) continue;
        std::string text;
        if (get_dilution(nlev, q, dil, text) != MmmStatus::Ok) zlm_stop(text);
        own = d.iraand(se.ksocial(q), i);
      }
      for (int m = 1; m <= nlev; ++m) {
        int lev = d.iraand(jr, i);
        if (e.social) {
          lev = se.mate(m, g, q);
          if (lev == own) continue;
        }
        // the level's vector: every coefficient of every trait (of both
        // parts of a pair)
        const double* v = nullptr;
        if (zre) {
          v = zre->level(lev, irand);
        } else {
          const std::int64_t e0 = mudmap.rn_start(irand) + static_cast<std::int64_t>(model.krfit(irand)) * (lev - 1);
          for (int j = 1; j <= kfit; ++j) {
            const std::int32_t row = orders.ieqnew(e0 + j);
            svec[static_cast<std::size_t>(j - 1)] = row > 0 ? sol(row) : 0.0;
          }
          v = svec.data();
        }
        for (int p = ibegin + 1; p <= ibegin + npar; ++p) {
          double s = 0.0;
          for (int k = 1; k <= kks; ++k) {
            const double f = pvec[static_cast<std::size_t>(k - 1)];
            if (f == 0.0) continue;
            double t = 0.0;
            for (int j = 1; j <= kfit; ++j) {
              double a;
              if (second)
                a = zre ? rv.td0cc(j, ll + k, p) : rv.tdcc(j, ll + k, p);
              else
                a = zre ? dsig(in_td, j, ll + k, p) : (rv.lltd(j, ll + k, p) ? rv.td(j, ll + k, p) : 0.0);
              if (a != 0.0) t += a * v[j - 1];
            }
            s += f * t;
          }
          if (fmean) {
            // the factor's loadings of the level's mean given the fixed values
            const int mf = model.krfit(irand);
            const double* u = fmean + static_cast<std::size_t>(lev - 1) * static_cast<std::size_t>(mf);
            for (int k = 1; k <= kks; ++k) {
              const double f = pvec[static_cast<std::size_t>(k - 1)];
              if (f == 0.0) continue;
              double t = 0.0;
              for (int j = 1; j <= mf; ++j) t += rv.td0(ll + k, j, p) * u[j - 1];
              s += std::sqrt(2.0) * f * t;
            }
          }
          B(i, p) += dil * s;
        }
      }
    }
  }
}

AiRefusal average_info_refusal() {
  const int atype = model.anal_type;
  if (atype < 1 || atype > 4) return AiRefusal::AnalysisType;
  const bool rreg = atype == 3 || atype == 4;
  const bool superai = options.superai;
  const bool principal = options.principal;
  const int krand = numbers.krand;
  // a canonical block is that of one full-rank pair of matrices
  if (krand >= 1 && estimates.para_form(1) == ParForm::CanonDec && (principal || krand != (options.canrreg ? 2 : 1)))
    return AiRefusal::NotBuilt;
  // genetic groups are placed in the working variables from the solutions
  // only (not in the relationship-weighted sums nor under random regression)
  if (geneticgroups.gengroups && superai) return AiRefusal::GroupsWithSums;
  if (geneticgroups.gengroups && rreg) return AiRefusal::NotBuilt;
  if (!rreg) return AiRefusal::None;
  if (principal && !superai) return AiRefusal::ReducedRankWithoutSums;  // reduced rank needs the sums
  // a pair's coefficients are laid out for one trait only
  if (options.sigam && numbers.nq > 1) return principal ? AiRefusal::PairOfTraitsReduced : AiRefusal::PairOfTraits;
  if (options.sigam && options.weighted && weightedanal.weigh_type.substr(0, 6) == "design")
    return AiRefusal::WeightedPair;
  return AiRefusal::None;
}

namespace {

// penalised_coefficients: the solutions of the coefficients of a spline
// effect (layout lay, solutions sol by row of the ordered system), trait
// position by trait position, each curve without the directions of the
// orthonormal basis nul (nspl rows by columns, semip_unpenalised): ncoef
// values per trait position, an equation not in the system read as 0.
std::vector<double> penalised_coefficients(const SemipLayout& lay, const std::vector<double>& nul,
                                           const Arr1<double>& sol) {
  const int m = static_cast<int>(lay.base.size()), n = lay.nspl;
  const int nnull = n > 0 ? static_cast<int>(nul.size()) / n : 0;
  std::vector<double> c(static_cast<std::size_t>(m) * lay.ncoef, 0.0);
  for (int j = 1; j <= m; ++j)
    for (int l = 1; l <= lay.ncoef; ++l) {
      const std::int32_t row = orders.ieqnew(lay.base[static_cast<std::size_t>(j - 1)] + l);
      c[static_cast<std::size_t>(j - 1) * lay.ncoef + (l - 1)] = row > 0 ? sol(row) : 0.0;
    }
  for (int j = 0; j < m; ++j)
    for (int v = 0; v < lay.nest; ++v) {
      double* curve = c.data() + static_cast<std::size_t>(j) * lay.ncoef + static_cast<std::size_t>(v) * n;
      for (int k = 0; k < nnull; ++k) {
        const double* q = nul.data() + static_cast<std::size_t>(k) * n;
        double d = 0.0;
        for (int i = 0; i < n; ++i) d += q[i] * curve[i];
        for (int i = 0; i < n; ++i) curve[i] -= d * q[i];
      }
    }
  return c;
}

}  // namespace

void average_info() {
  // check inputs
  switch (average_info_refusal()) {
    case AiRefusal::None:
      break;
    case AiRefusal::AnalysisType:
      zlm_stop("error avinfo");
    case AiRefusal::NotBuilt:
      zlm_notyet();
    case AiRefusal::GroupsWithSums:
      zlm_stop_lines({fmt::free("Genetic groups: SPECIAL GENGROUPS " + std::string(fmt::trim(geneticgroups.rr_ggroups)) +
                                " with run option \"--super\" - not available"),
                      fmt::free(" ... the average information from relationship-weighted sums has no place for the"),
                      fmt::free("     group shares: run without --super")});
    case AiRefusal::ReducedRankWithoutSums:
      zlm_stop("super ai=F, principal =T???");
    case AiRefusal::PairOfTraitsReduced:
      zlm_stop("mrr-sigam-avinfo");
    case AiRefusal::PairOfTraits:
      errl_set(1, fmt::free("nq>1 for sigam randreg"));
      write_errlines(1, 1, true);
      break;
    case AiRefusal::WeightedPair:
      io::screen("weighted design, sigam not done");
      zlm_notyet();
  }
  const int atype = model.anal_type;
  const bool rreg = atype == 3 || atype == 4;
  const bool superai = options.superai;
  const bool principal = options.principal;
  const int krand = numbers.krand, nq = numbers.nq;
  RrLayout lay;
  if (rreg) lay = rr_layout(principal);
  const DvecPlan plan = dvec_plan(0);
  Subject subj;
  subj.rreg = rreg;
  subj.lay = &lay;
  subj.plan = &plan;
  if (options.weighted) {
    const std::string kind = weightedanal.weigh_type.substr(0, 6);
    subj.wt.design = kind == "design" && !weightedanal.scale2;  // as the multipliers are scaled
    subj.wt.scaled = kind != "design" && kind != "presca";
  }

  // set up
  zlmtimes(0, 0, "all b");
  const int nparm = estimates.nparm, np = nparm;
  const std::int64_t n = numbers.nsrow;
  const std::size_t w = static_cast<std::size_t>(np);
  const int mobs = numbers.mobs_written();
  const int ngdstrt = estimates.ngdstrt;
  auto& dr = derivs;
  const std::int64_t nhalf = static_cast<std::int64_t>(np) * (np + 1) / 2;
  if (!dr.dypy2.allocated() || dr.dypy2.size() != nhalf) dr.dypy2.alloc("dypy2", 1, std::max<std::int64_t>(nhalf, 1));
  if (!dr.devl2.allocated() || dr.devl2.size() != nhalf) dr.devl2.alloc("devl2", 1, std::max<std::int64_t>(nhalf, 1));
  dr.dypy2.fill(0.0);
  auto& rv = randomvars;
  auto& d = datavecs;
  auto& dv = ddvecs;
  const auto& sol = solutions.solns;
  // the evaluation's weight terms; the passes below gather them again
  const double detwts_kept = weightedanal.detwts;
  const bool invalid_kept = weightedanal.invalid;
  std::vector<char> semip(static_cast<std::size_t>(krand) + 1, 0);
  for (int r = 1; r <= krand; ++r)
    semip[static_cast<std::size_t>(r)] =
        model.semiprnd.allocated() && r >= model.semiprnd.lo() && r <= model.semiprnd.hi() && model.semiprnd(r);
  std::vector<char> in_td(static_cast<std::size_t>(krand) + 1, 0);
  for (int r = 1; r <= krand; ++r) in_td[static_cast<std::size_t>(r)] = estimates.para_form(r) == ParForm::Cholesky;

  // the random-effect solutions premultiplied by every parameter's
  // derivative matrix, by row of the ordered system (row 0: equations not in
  // it), the parameter index contiguous
  const int nrp = std::max(estimates.ngderivs - ngdstrt, 0);
  std::vector<double> bmat;
  const bool any_semip = std::find(semip.begin(), semip.end(), 1) != semip.end();
  if (((!principal && !rreg && !superai) || any_semip) && nrp > 0) {
    try {
      bmat.assign(static_cast<std::size_t>(n + 1) * nrp, 0.0);
    } catch (const std::bad_alloc&) {
      zlm_noalloc("bmat", 2, {n, nrp});
    }
    int p = ngdstrt;
    std::vector<double> u(static_cast<std::size_t>(std::max(numbers.mfit, 1)));
    for (int irand = 1; irand <= krand; ++irand) {
      if (irand == residualvars.krndpeq) continue;
      if (semip[static_cast<std::size_t>(irand)]) {
        // the random part of a B-spline covariable: its levels are the
        // spline's coefficients on the covariable equations.  Its
        // unpenalised directions are fixed effects, which P removes, so
        // dSigma Sigma^-1 stands for (K^+ K) (x) dSigma Sigma^-1: the
        // coefficients go in without those directions, which near a
        // singular Sigma would leave b'Pb the difference of two huge terms
        const SemipLayout lay_s = semip_layout(irand);
        const int m = static_cast<int>(lay_s.base.size());
        const std::vector<double> pen = penalised_coefficients(lay_s, semip_unpenalised(irand), sol);
        for (int l = 1; l <= lay_s.ncoef; ++l) {
          for (int j = 1; j <= m; ++j)
            u[static_cast<std::size_t>(j - 1)] = pen[static_cast<std::size_t>(j - 1) * lay_s.ncoef + (l - 1)];
          for (int k = p + 1; k <= p + estimates.nnparm(irand); ++k)
            for (int j = 1; j <= m; ++j) {
              const std::int32_t row = orders.ieqnew(lay_s.base[static_cast<std::size_t>(j - 1)] + l);
              if (row <= 0) continue;
              double s = 0.0;
              for (int i = 1; i <= m; ++i)
                if (rv.td(i, j, k) != 0.0) s += rv.td(i, j, k) * u[static_cast<std::size_t>(i - 1)];
              bmat[static_cast<std::size_t>(row) * nrp + (k - ngdstrt - 1)] = s;
            }
        }
        p += estimates.nnparm(irand);
        continue;
      }
      if (principal || rreg || superai) {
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
  std::vector<double> b, rty, hv;
  try {
    b.assign(static_cast<std::size_t>(mobs) * w, 0.0);
    rty.assign(static_cast<std::size_t>(mobs), 0.0);
    hv.assign(rty.size(), 0.0);
  } catch (const std::bad_alloc&) {
    zlm_stop("all b");
  }
  auto B = [&](int iobs, int p) -> double& { return b[static_cast<std::size_t>(iobs - 1) * w + (p - 1)]; };
  // a subject's own matrix: its records' placement, and dR of each
  // residual parameter, which no subject changes
  const int kfit0 = model.kkfit(0);
  if (options.carry_tvar && kfit0 != nq) zlm_stop("get_wwrdr");
  std::vector<int> mark(static_cast<std::size_t>(std::max(nq, 1)));
  std::vector<RecordDerivative> own_dr;
  if (options.carry_tvar && !rreg) {
    std::vector<double> hh(static_cast<std::size_t>(kfit0) * kfit0);
    for (int iparm = 1; iparm <= estimates.nrdend; ++iparm) {
      for (int j = 1; j <= kfit0; ++j)
        for (int i = 1; i <= kfit0; ++i) hh[static_cast<std::size_t>((i - 1) + (j - 1) * kfit0)] = residualvars.rd0(i, j, iparm);
      own_dr.push_back(record_derivative(nq, estimates.iparnos(1, iparm), hh.data(), kfit0));
    }
  }
  RecordInverse place;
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
  const bool keep_detres = (options.randreg || options.carry_tvar) && residualvars.detres.allocated();
  if (keep_detres) residualvars.detres.fill(0.0);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  ZreSums zre;
  // a reduced-rank fit's pseudo-fixed values enter the records through the
  // factor: the means they give every level move the records' expectation
  // with its parameters, a working variable of weight sqrt(2) beside the
  // covariance's (the information of a parameter of the mean)
  std::vector<std::vector<double>> fixmeans(static_cast<std::size_t>(krand) + 1);
  if (superai && principal && options.pseudofix)
    for (int r = 1; r <= krand; ++r)
      if (r != residualvars.krndpeq && !semip[static_cast<std::size_t>(r)] &&
          estimates.para_form(r) == ParForm::Cholesky && !flag_set(model.ksigam, r))
        fixmeans[static_cast<std::size_t>(r)] = fixed_level_means(r);
  if (superai) {
    get_zre(zre, subj, semip);
    if (keep_detres) residualvars.detres.fill(0.0);  // gathered once more by the main pass
  }
  // R^-1 B is B only when no weight rescales R
  const bool rid = residual_fixed_identity() && !subj.wt.scaled;
  double* dy = dr.dypy2.data();

  // compute: subject by subject
  for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
    read_subject(isub, subj);
    const int nobs = d.nobs;
    std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(nobs) * np, 0.0);
    const double* tt = subj.tt.data();
    const double* wt = subj.wt.design ? subj.w.data() : nullptr;

    // residual working variables: b_k = dR R^-1 e, with R = T^-1 R0 T^-1
    // of a weighted analysis b_k = T^-1 dR0 R0^-1 T e, R0^-1 T e = T^-1
    // R^-1 e once for the subject; a subject's own matrix takes dR0 from
    // the placement of its records
    if (!rreg)
      for (int j = 1; j <= nobs; ++j) rty[static_cast<std::size_t>(j - 1)] = subj.ry[static_cast<std::size_t>(j - 1)] / tt[j - 1];
    if (!rreg && options.carry_tvar) {
      for (int q = 1; q <= nq; ++q) mark[static_cast<std::size_t>(q - 1)] = combinations.nqcombi(q, d.icombi);
      record_placement(nq, mark.data(), place);
    }
    for (int iparm = 1; iparm <= estimates.nrdend; ++iparm) {
      if (rreg) {
        // dR0 of the subject, then b = T^-1 dR0 T^-1 R^-1 e
        RrReport rrep;
        const MmmStatus st = get_rinv_rreg(iparm, false, false, true, lay, residualvars, dv, d, rrep);
        if (st == MmmStatus::NoContrib) continue;
        if (st == MmmStatus::NotHandled) zlm_stop(rrep.text);
        for (int iobs = 1; iobs <= nobs; ++iobs) {
          double s = 0.0;
          for (int jobs = 1; jobs <= nobs; ++jobs) {
            const double r = dv.rdrr(iobs, jobs);
            if (r != 0.0) s += r * subj.ry[static_cast<std::size_t>(jobs - 1)] / tt[jobs - 1];
          }
          B(iobs, iparm) = s / tt[iobs - 1];
        }
        continue;
      }
      if (!options.carry_tvar) {
        if (!flag_set(residualvars.llrd2, iparm, d.icombi)) continue;
        combination_dr_times(residualvars, d.icombi, iparm, rty.data(), hv.data());
        for (int iobs = 1; iobs <= nobs; ++iobs) B(iobs, iparm) = hv[static_cast<std::size_t>(iobs - 1)] / tt[iobs - 1];
        continue;
      }
      // the subject's own matrix: dR0 from the pairing of its records,
      // O(nobs) a parameter
      const RecordDerivative& dr = own_dr[static_cast<std::size_t>(iparm - 1)];
      if (!derivative_reaches(place, dr)) continue;
      derivative_times(place, dr, rty.data(), hv.data());
      for (int iobs = 1; iobs <= nobs; ++iobs) B(iobs, iparm) = hv[static_cast<std::size_t>(iobs - 1)] / tt[iobs - 1];
    }

    // random-effect working variables: the design row of the effect times
    // the derivative-weighted solutions of the level, or with the sums,
    // Z dSigma (x) A Z'R^-1 e
    int ibegin = ngdstrt;
    for (int irand = 1; irand <= krand; ++irand) {
      if (irand == residualvars.krndpeq) continue;
      const int npar = estimates.nnparm(irand);
      const bool pair = flag_set(model.ksigam, irand);
      const bool sp = semip[static_cast<std::size_t>(irand)] != 0;
      const bool itd = in_td[static_cast<std::size_t>(irand)] != 0;
      if (rreg) {
        if (!sp)
          b_matrix_rreg(irand, ibegin, npar, d, lay, superai ? &zre : nullptr, itd, wt,
                        [&](int iobs, int p) -> double& { return B(iobs, p); },
                        fixmeans[static_cast<std::size_t>(irand)].empty() ? nullptr
                                                                          : fixmeans[static_cast<std::size_t>(irand)].data());
        // both matrices of a canonical pair add into the block's columns
        if (!options.canrreg) ibegin += npar;
        continue;
      }
      const int kfit = model.kkfit(irand);
      for (int i = 1; i <= nobs; ++i) {
        const int q = nq > 1 ? d.ynq(i) : 1;
        const int jr = value_or_zero(model.kranno, irand, q);
        if (jr <= 0) {
          if (pair) zlm_stop_lines({"bmat: sigam PC - only implemented for both effects"});
          continue;
        }
        const int jr2 = pair ? value_or_zero(model.kranno2, irand, q) : 0;
        const double wi = wt ? wt[i - 1] : 1.0;
        if (superai) {
          if (sp) continue;
          const int r = model.iqrun(q, jr);
          const double* t1 = zre.level(d.iraand(jr, i), irand);
          const double* t2 = nullptr;
          int r2 = 0;
          if (pair) {
            if (jr2 <= 0) zlm_stop_lines({"bmat2: sigam PC - need both effects fitted"});
            r2 = model.add_sigam(jr2, q) + model.iqrun(q, jr2);
            t2 = zre.level(d.iraand(jr2, i), irand);
          }
          for (int p = ibegin + 1; p <= ibegin + npar; ++p) {
            double s = 0.0;
            for (int k = 1; k <= kfit; ++k) {
              const double a = dsig(itd, k, r, p);
              if (a != 0.0) s += a * t1[k - 1];
              if (t2) {
                const double a2 = dsig(itd, k, r2, p);
                if (a2 != 0.0) s += a2 * t2[k - 1];
              }
            }
            if (std::fabs(s) > 1e-14) B(i, p) += wi * s;
          }
          const std::vector<double>& fm = fixmeans[static_cast<std::size_t>(irand)];
          if (!fm.empty()) {
            const int mf = model.krfit(irand);
            const double* u = fm.data() + static_cast<std::size_t>(d.iraand(jr, i) - 1) * static_cast<std::size_t>(mf);
            for (int p = ibegin + 1; p <= ibegin + npar; ++p) {
              double s = 0.0;
              for (int j = 1; j <= mf; ++j) s += rv.td0(r, j, p) * u[j - 1];
              B(i, p) += wi * std::sqrt(2.0) * s;
            }
          }
        } else if (!principal) {
          if (sp) continue;
          // the multipliers carry the design weight already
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
          // the group effect reaches the record through the animal's shares
          // on the group equations appended to jvec
          if (irand == geneticgroups.krndggrp) {
            const int k0 = dv.kkst(numbers.nrand(q) + 1, q);
            for (int g = 1; g <= d.nrgg - d.nr; ++g) {
              const int k = k0 + g;
              if (!dv.lldd(k, i)) continue;
              const double* row = bmat.data() + static_cast<std::size_t>(d.jvec(d.nr + g)) * nrp;
              for (int p = ibegin + 1; p <= ibegin + npar; ++p) B(i, p) += dv.dd(k, i) * row[p - ngdstrt - 1];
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
            if (std::fabs(s) > 1e-15) B(i, p) = wi * s;
          }
        }
      }
      ibegin += npar;
    }
    // the random parts of B-spline covariables reach the record through
    // the covariable's basis values (which carry the design weight)
    if (any_semip && !bmat.empty())
      for (int i = 1; i <= nobs; ++i) {
        const int q = nq > 1 ? d.ynq(i) : 1;
        for (int k = 1; k <= numbers.nfr(q); ++k) {
          const double x = d.xcov(k, i);
          if (x == 0.0) continue;
          const std::int32_t row = orders.ieqnew(d.icov(k, i));
          if (row <= 0) continue;
          const double* br = bmat.data() + static_cast<std::size_t>(row) * nrp;
          for (int p = 1; p <= nrp; ++p)
            if (br[p - 1] != 0.0) B(i, ngdstrt + p) += x * br[p - 1];
        }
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
          if (irand == residualvars.krndpeq || semip[static_cast<std::size_t>(irand)]) continue;
          const int jrand = value_or_zero(model.kranno, irand, iq);
          const bool pair = flag_set(model.ksigam, irand);
          if (rreg && pair) {
            // both parts of a pair: each its own positions (coefficients,
            // or components under reduced rank) with their multipliers
            if (jrand <= 0) continue;
            for (int part = 0; part < 2; ++part) {
              const int jr = part == 0 ? jrand : value_or_zero(model.kranno2, irand, iq);
              if (jr <= 0) zlm_stop("sigam 88");
              const int ii = dv.kkst(jr, iq), npos = lay.at(jr, iq).npos;
              for (int k = ii + 1; k <= ii + npos; ++k) {
                const std::int32_t pos = d.ieqnr(k, iobs);
                if (pos > 0 && dv.lldd(k, iobs)) add2brx(d.jvec(pos), dv.dd(k, iobs), dv.l1dd(k, iobs) != 0);
              }
            }
          } else if (rreg) {
            // every coefficient position of the effect (components under
            // reduced rank), with its multiplier
            if (jrand <= 0) continue;
            // (a social effect: the coefficients of every group mate)
            const int ii = dv.kkst(jrand, iq);
            const RrEffect& e = lay.at(jrand, iq);
            const int npos =
                e.social ? e.npos : (nq > 1 && !principal ? model.ksfit(irand, iq) : model.krfit(irand));
            for (int k = ii + 1; k <= ii + npos; ++k) {
              const std::int32_t pos = d.ieqnr(k, iobs);
              if (pos > 0 && dv.lldd(k, iobs)) add2brx(d.jvec(pos), dv.dd(k, iobs), dv.l1dd(k, iobs) != 0);
            }
          } else if (!principal) {
            for (int part = 0; part < 2; ++part) {
              const int jr = part == 0 ? jrand : (pair ? value_or_zero(model.kranno2, irand, iq) : 0);
              if (jr <= 0) continue;
              const int k = dv.kkst(jr, iq) + 1;
              const std::int32_t pos = d.ieqnr(k, iobs);
              if (pos > 0 && dv.lldd(k, iobs)) add2brx(d.jvec(pos), dv.dd(k, iobs), dv.l1dd(k, iobs) != 0);
            }
          } else {
            if (jrand <= 0) continue;
            for (int part = 0; part < (pair ? 2 : 1); ++part) {
              const int jr = part == 0 ? jrand : value_or_zero(model.kranno2, irand, iq);
              if (jr <= 0) zlm_stop("sigam 88");
              const int ii = dv.kkst(jr, iq);
              for (int k = ii + 1; k <= ii + model.krfit(irand); ++k) {
                const std::int32_t pos = d.ieqnr(k, iobs);
                if (pos > 0 && dv.lldd(k, iobs)) add2brx(d.jvec(pos), dv.dd(k, iobs), false);
              }
            }
          }
        }
        // genetic groups: the shares on the appended group equations
        if (d.nrgg > d.nr) {
          const int k0 = dv.kkst(numbers.nrand(iq) + 1, iq);
          for (int g = 1; g <= d.nrgg - d.nr; ++g) {
            const int k = k0 + g;
            if (dv.lldd(k, iobs)) add2brx(d.jvec(d.nr + g), dv.dd(k, iobs), dv.l1dd(k, iobs) != 0);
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
  weightedanal.detwts = detwts_kept;
  weightedanal.invalid = invalid_kept;
  if (options.print_times) {
    if (options.verbose)
      zlmtimes(2, 0, "AI");
    else if (!options.terse)
      zlmtimes(1, 0, "AI");
  }
  if (options.details) io::screen(fmt::free("end of ainfo: brx", false));
  deall_recdata();
  if (superai && options.details) io::screen("ZRE deallocated");
}

}  // namespace zl
