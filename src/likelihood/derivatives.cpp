#include "likelihood/derivatives.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "covariance/randomvars.h"
#include "likelihood/penstages.h"
#include "likelihood/princder.h"
#include "mmm/residuals.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/weights.h"
#include "mmm/mmmpeds.h"
#include "mmm/rrchain.h"
#include "recode/recfiles.h"
#include "sparse/autodiff.h"
#include "mmm/factmmm.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/densemme.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/randasfix.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/solutions.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace zl {

namespace {

// The covariance matrix of random effect irand is fixed as a whole.
bool fixed_matrix(int irand) {
  const auto& fp = fixparameters;
  if (!fp.fixedrand.allocated() || irand > fp.fixedrand.hi() || !fp.fixedrand(irand)) return false;
  return fp.fix_ivarno.allocated() && irand <= fp.fix_ivarno.hi2() && fp.fix_ivarno(0, irand) < 0;
}

// Levels of a random effect that multiply the log determinant of its
// covariance matrix: all but those treated as fixed.
int effect_levels(int irand) { return logdet_levels(irand); }

KernelTalk kernel_talk() {
  KernelTalk t;
  t.verbose = options.verbose;
  t.details = options.details;
  t.terse = options.terse;
  t.print_times = options.print_times;
  return t;
}

// The factor storage becomes the store of one derivative matrix.
void clear_store() {
  held_factor().spend();
  auto& sp = sparse;
  sp.xspars.fill(0.0);
  sp.dia.fill(0.0);
  sp.xrhs.fill(0.0);
  if (sp.xhx.allocated()) sp.xhx.fill(0.0);
}

// The stop for an element of a derivative block without a place (the
// store's pattern is that of the matrix itself, so it means a damaged
// structure).
[[noreturn]] void block_miss(const PlaceMiss& miss) {
  isploc_lines(miss.irow, miss.jrow);
  write_errlines(1, 4, true);
  stopzelmor();
}

// Stops with the message lines of a failed kernel.
[[noreturn]] void stop_lines(const std::vector<std::string>& lines) {
  const int nl = static_cast<int>(std::min<std::size_t>(lines.size(), 5));
  for (int i = 0; i < nl; ++i) errl_set(i + 1, lines[static_cast<std::size_t>(i)]);
  if (nl > 0) write_errlines(1, nl, true);
  stopzelmor();
}

bool principal_effects() { return options.principal; }

// The random effects' parameters are one canonical block.
bool canonical_block() { return numbers.krand >= 1 && estimates.para_form(1) == ParForm::CanonDec; }

// effect_derivatives: the derivative matrix of every random-effect
// parameter whose matrix is not fixed, in the order of the parameter
// vector, into the store in use: clear() empties it, the reduced-rank
// (mmm_princ_der1) or relationship (mmm_peds_der1) route fills it, and
// take(ipar) weights it.  The routes differ only in their store.
template <class Clear, class Take>
void effect_derivatives(Clear clear, Take take) {
  int ipar = estimates.ngdstrt;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (irand == residualvars.krndpeq) continue;
    if (fixed_matrix(irand)) {
      ipar += estimates.nnparm(irand);
      continue;
    }
    for (int i = 1; i <= model.krfit(irand); ++i)
      for (int j = i; j <= model.kkfit(irand); ++j) {
        if (j > i && model.diagonal(irand)) break;
        ++ipar;
        clear();
        // the random part of a B-spline covariable keeps its own
        // coefficients as equations, with Sigma^-1 in sigs: its blocks
        if (principal_effects() && !semip_effect(irand))
          mmm_princ_der1(ipar, irand, model.kkfit(irand), model.krfit(irand));
        else
          mmm_peds_der1(irand, ipar);
        take(ipar);
      }
  }
}

void finish_derivatives();
void dense_derivatives(RecordWork& w);

}  // namespace

// ---- traces ------------------------------------------------------------------------

double trace_adjoints(const Factor& f, const Arr1<double>& fdia, const Arr1<double>& foff) {
  const std::int64_t n = f.neqns, nnz = f.xlnz(n + 1) - 1;
  double xx = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) xx += f.dia(i) * fdia(i);
  const double* x = f.xspars.data();
  const double* g = foff.data();
  for (std::int64_t k = 0; k < nnz; ++k)
    if (x[k] != 0.0) xx += x[k] * g[k];
  return xx;
}

double trace_inverse(const Factor& f, const Arr1<double>& zdia, const Arr1<double>& zoff) {
  const std::int64_t n = f.neqns;
  double xx = 0.0, yy = 0.0;
  const std::int32_t* sub = f.nzsub.data();
  const double* x = f.xspars.data();
  const double* z = zoff.data();
  for (std::int64_t i = 1; i < n; ++i) {
    xx += f.dia(i) * zdia(i);
    std::int64_t cnt = f.count(i);
    const std::int64_t v0 = f.val0(i), s0 = f.sub0(i);
    if (cnt > 0 && sub[s0 + cnt - 1] == n) --cnt;  // the right-hand-side row is no part of C
    for (std::int64_t t = 0; t < cnt; ++t)
      if (x[v0 + t] != 0.0) yy += x[v0 + t] * z[v0 + t];
  }
  return xx + 2.0 * yy;
}

double dense_trace(std::int64_t n, const double* dc, const double* z) {
  double xx = 0.0, yy = 0.0;
  std::int64_t p = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    xx += dc[p] * z[p];
    for (std::int64_t i = j; i < n; ++i, ++p) yy += dc[p] * z[p];
  }
  return 2.0 * yy - xx;
}

// ---- random-effect derivative blocks ------------------------------------------------

void mmm_peds_der1(int irand, int ijpar) {
  // set up: zig = -S^-1 dS S^-1 over the full mfit x mfit matrices
  const int mfit = std::max(numbers.mfit, 1);
  const auto& rv = randomvars;
  const bool second = options.canrreg && irand == 2;
  const Arr3<double>& t0 = second ? rv.td0cc : rv.td0;
  const std::size_t mm = static_cast<std::size_t>(mfit) * mfit;
  std::vector<double> w(mm, 0.0), zig(mm, 0.0);
  std::vector<int> llzig(mm, 0);
  for (int j = 1; j <= mfit; ++j)
    for (int i = 1; i <= mfit; ++i) {
      double s = 0.0;
      for (int k = 1; k <= mfit; ++k) s += rv.sigs(i, k, irand) * t0(k, j, ijpar);
      w[static_cast<std::size_t>((i - 1) + (j - 1) * mfit)] = s;
    }
  for (int j = 1; j <= mfit; ++j)
    for (int i = 1; i <= mfit; ++i) {
      double s = 0.0;
      for (int k = 1; k <= mfit; ++k) s += w[static_cast<std::size_t>((i - 1) + (k - 1) * mfit)] * rv.sigs(k, j, irand);
      const std::size_t p = static_cast<std::size_t>((i - 1) + (j - 1) * mfit);
      zig[p] = -s;
      llzig[p] = !(zig[p] == 0.0);
    }

  // compute: one block per element of the relationship-type inverse
  MmmStore s = mmm_store();
  const BlockEffect e{model.krfit(irand), mudmap.rn_start(irand), model.diagonal(irand) != 0, options.principal,
                      orders.ieqnew};
  PlaceMiss miss;
  if (semip_effect(irand)) {
    // the spline's structure on the covariable equations
    const SemipLayout l = semip_layout(irand);
    for_each_inverse_element(irand, [&](std::int64_t i, std::int64_t j, double a, bool) {
      if (add_block_cov(s, orders.ieqnew, l.base.data(), static_cast<int>(l.base.size()), i, j, a, zig.data(),
                        llzig.data(), mfit, miss) != MmmStatus::Ok)
        block_miss(miss);
      return true;
    });
    return;
  }
  if (cov_option(fmt::trim(model.kovrnd(irand))) == CovOption::Gin) {
    // a general inverse at the places its assembly found
    if (!add_gin_blocks(irand, s, e, zig.data(), llzig.data(), mfit, miss)) block_miss(miss);
    return;
  }
  for_each_inverse_element(irand, [&](std::int64_t i, std::int64_t j, double a, bool ide) {
    if (add_block(s, e, i, j, a, zig.data(), llzig.data(), mfit, ide, miss) != MmmStatus::Ok) block_miss(miss);
    return true;
  });
}

// ---- derivative of y'Py -------------------------------------------------------------

namespace {

// der1_ypy_princ: adds to devc the y'Py part of every parameter of the
// reduced-rank effects.  Their parameters enter the design W = Z (I (x) Q)
// of the component scores u, whose covariance holds no parameter, so
// d y'Py/dtheta = -2 (dW/dtheta u)' R^-1 e.  One pass over the recoded data
// per parameter (units 52, 53 opened here); reads randomvars.td0, model,
// the solutions, residualvars, the weights; changes the subject arrays.
void der1_ypy_princ() {
  // check inputs
  if (options.canrreg) zlm_notyet();  // the canonical pair keeps its own factor
  const bool rreg = model.anal_type == 3 || model.anal_type == 4;

  // set up: the multipliers at the current factors
  auto& devc = derivs.devc;
  auto& d = datavecs;
  auto& dv = ddvecs;
  std::vector<double> re;  // R^-1 e of the subject
  if (!rreg) princ_multipliers();

  // compute: parameter by parameter, in the order of the parameter vector
  int iparm = estimates.ngdstrt;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (irand == residualvars.krndpeq) continue;
    const int klfit = model.kkfit(irand), mmfit = model.krfit(irand);
    for (int i = 1; i <= mmfit; ++i)
      for (int j = i; j <= klfit; ++j) {
        if (j > i && model.diagonal(irand)) break;
        ++iparm;
        if (semip_effect(irand)) continue;  // no components: its y'Py part is that of its blocks
        const Arr2<double> hh = princ_factor_derivative(iparm, klfit, mmfit);
        if (!rreg) d1vec_combs_muv(irand, klfit, mmfit, hh);
        PrincSubjects subjects(iparm, irand, hh);
        setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
        double xx = 0.0;
        for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
          subjects.read(isub);
          calc_residuals();
          re.assign(static_cast<std::size_t>(d.nobs) + 1, 0.0);
          for (int io = 1; io <= d.nobs; ++io) {
            double s = 0.0;
            for (int jo = 1; jo <= d.nobs; ++jo)
              if (dv.llzig(jo, io)) s += dv.zig(jo, io) * d.yvec(jo);
            re[static_cast<std::size_t>(io)] = s;
          }
          // (dW u) of each record against R^-1 e
          for (int io = 1; io <= d.nobs; ++io) {
            const int q = d.ynq(io);
            const int jr = model.kranno(irand, q);
            const int jr2 = options.sigam && model.kranno2.allocated() ? model.kranno2(irand, q) : 0;
            double dwu = 0.0;
            for (int jj : {jr, jr2}) {
              if (jj <= 0) continue;
              const int base = dv.kkst(jj, q);
              for (int k = base + 1; k <= base + mmfit; ++k) {
                const double f = dv.d1vec(k, io);
                const int col = d.ieqnr(k, io);
                if (f != 0.0 && col > 0) dwu += f * solutions.solns(d.jvec(col));
              }
            }
            xx += dwu * re[static_cast<std::size_t>(io)];
          }
        }
        devc(iparm) -= 2.0 * xx;
      }
  }
}

}  // namespace

void der1_ypy() {
  // check inputs
  const int atype = model.anal_type;
  if (atype < 1 || atype > 4) zlm_stop("error avinfo");
  const bool rreg = atype == 3 || atype == 4;
  if (options.carry_tvar) {
    io::screen("dense 1st der ypy res - carry tvar");
    zlm_notyet();
  }
  auto& devc = derivs.devc;
  auto& d = datavecs;
  auto& dv = ddvecs;
  const int nrdend = estimates.nrdend;
  // weights of the design act on the multipliers before the residuals are
  // formed; weights of the residual covariances scale each R^-1 (or its
  // derivative) as T zig T, after it is built
  const std::string wkind = weightedanal.weigh_type.substr(0, 6);
  const bool wdesign = options.weighted && (wkind == "design" || wkind == "presca");
  const bool wresid = options.weighted && !wdesign;
  const double detwts_kept = weightedanal.detwts;
  WeightReport wrep;

  // compute: the residual parameters, one pass over the data
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  RankReport rep;
  RrReport rrep;
  RrLayout lay;
  if (rreg) lay = rr_layout(options.principal);
  const DvecPlan plan = dvec_plan(0);
  std::string text;
  for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
    get_recdata(isub, io::kRecRecords, io::kRecEquations);
    if (rreg) {
      if (get_dvec_rreg(lay, dv, d, text) != MmmStatus::Ok) zlm_stop(text);
    } else if (get_dvec_muv(0, d.icombi, plan, dv, d, text) == MmmStatus::NotHandled) {
      if (text.empty()) stopzelmor();
      zlm_stop(text);
    }
    if (wdesign) scale_obs_stage(0, isub, wrep);
    calc_residuals();
    for (int iparm = 1; iparm <= nrdend; ++iparm) {
      MmmStatus st = MmmStatus::Ok;
      if (rreg) {
        // -R^-1 dR R^-1 of the subject; its trace term was gathered by the
        // derivative pass already
        const double tr = residualvars.trres1(iparm, 1);
        st = get_rinv_rreg(iparm, true, true, false, lay, residualvars, dv, d, rrep);
        residualvars.trres1(iparm, 1) = tr;
        if (st == MmmStatus::RankDeficient) stop_rr_rank(isub, rrep);
        if (st == MmmStatus::NotHandled) zlm_stop(rrep.text);
      } else {
        st = get_rinv_muv(iparm, d.icombi, d.nobs, false, residualvars, dv, d, rep);
      }
      if (st == MmmStatus::NoContrib) continue;
      if (wresid) scale_obs_stage(0, isub, wrep);
      double xx = 0.0;
      for (int iobs = 1; iobs <= d.nobs; ++iobs) {
        const double ei = d.yvec(iobs);
        if (ei == 0.0) continue;
        for (int jobs = 1; jobs <= d.nobs; ++jobs)
          if (dv.llzig(jobs, iobs)) xx += ei * dv.zig(jobs, iobs) * d.yvec(jobs);
      }
      devc(iparm) += xx;
    }
  }

  // compute: the parameters of reduced-rank effects enter the design
  bool any_semip = false;
  for (int irand = 1; irand <= numbers.krand; ++irand) any_semip = any_semip || semip_effect(irand);
  if (options.principal) {
    der1_ypy_princ();
    weightedanal.detwts = detwts_kept;
    if (!any_semip) return;
  }

  // compute: the random-effect parameters, one pass over each effect's
  // inverse.  A canonical block is shared: each matrix of its pair adds its
  // own terms to every parameter of the block (the second matrix of a
  // random-regression pair through its own derivative matrices).
  const int mfit = std::max(numbers.mfit, 1);
  const auto& rv = randomvars;
  const bool canon = canonical_block();
  int iparm = estimates.ngdstrt;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (irand == residualvars.krndpeq) continue;
    if (canon && irand > (options.canrreg ? 2 : 1)) break;
    const Arr3<double>& t0 = options.canrreg && irand == 2 ? rv.td0cc : rv.td0;
    // the random part of a B-spline covariable: levels are the spline's
    // coefficients, on the covariable equations
    const bool semip = semip_effect(irand);
    const SemipLayout lay = semip ? semip_layout(irand) : SemipLayout{};
    const int nl = semip ? lay.ncoef : levels.rn_nlev(irand, 1), m = model.krfit(irand), k = model.kkfit(irand);
    const int np = canon ? estimates.ngdend - estimates.ngdstrt : estimates.nnparm(irand);
    if (options.principal && !semip) {  // reduced-rank effects: done above
      iparm += np;
      continue;
    }
    // uu(:, l) = S^-1 u_l
    std::vector<double> uu(static_cast<std::size_t>(mfit) * (static_cast<std::size_t>(nl) + 1), 0.0);
    std::vector<double> vec(static_cast<std::size_t>(mfit));
    const std::int32_t r0 = mudmap.rn_start(irand);
    auto row_of = [&](int l, int q) -> std::int32_t {
      if (semip) return q <= static_cast<int>(lay.base.size()) ? orders.ieqnew(lay.base[static_cast<std::size_t>(q - 1)] + l) : 0;
      return orders.ieqnew(r0 + static_cast<std::int64_t>(m) * (l - 1) + q);
    };
    for (int l = 1; l <= nl; ++l) {
      for (int q = 1; q <= m; ++q) {
        const std::int32_t row = row_of(l, q);
        vec[static_cast<std::size_t>(q - 1)] = row > 0 ? solutions.solns(row) : 0.0;
      }
      double* ul = uu.data() + static_cast<std::size_t>(l) * mfit;
      for (int j = 1; j <= m; ++j) {
        double s = 0.0;
        for (int q = 1; q <= k; ++q) s += rv.sigs(j, q, irand) * vec[static_cast<std::size_t>(q - 1)];
        ul[j - 1] = s;
      }
    }
    // the non-zero elements of every parameter's derivative matrix
    struct Coef {
      int p, i, j;
      double v;
    };
    std::vector<Coef> coefs;
    for (int ij = iparm + 1; ij <= iparm + np && ij <= estimates.nparm; ++ij)
      for (int i = 1; i <= k; ++i)
        for (int j = 1; j <= k; ++j)
          if (t0(j, i, ij) != 0.0) coefs.push_back({ij, i, j, t0(j, i, ij)});
    std::vector<double> acc(static_cast<std::size_t>(np) + 1, 0.0);
    auto U = [&](int i, std::int64_t l) { return uu[static_cast<std::size_t>(l) * mfit + (i - 1)]; };
    for_each_inverse_element(irand, [&](std::int64_t p, std::int64_t q, double a, bool) {
      if (p < 1 || q < 1 || p > nl || q > nl) return true;
      for (const Coef& c : coefs) {
        const double t = p == q ? a * U(c.i, p) * U(c.j, p) : a * (U(c.i, p) * U(c.j, q) + U(c.i, q) * U(c.j, p));
        acc[static_cast<std::size_t>(c.p - iparm)] += c.v == 1.0 ? t : c.v * t;
      }
      return true;
    });
    for (int ij = iparm + 1; ij <= iparm + np && ij <= estimates.nparm; ++ij)
      devc(ij) -= acc[static_cast<std::size_t>(ij - iparm)];
    if (!canon) iparm += np;
  }
  weightedanal.detwts = detwts_kept;
}

// ---- the dense route ------------------------------------------------------------------

namespace {

void dense_derivatives(RecordWork& w) {
  // set up: the packed inverse of the coefficient matrix as the weights
  auto& dm = densemme;
  auto& sp = sparse;
  auto& dr = derivs;
  const std::int64_t n = numbers.nsrow, nss = dm.nssrow;
  if (dm.how_factor == "direct") throw std::logic_error("dense derivatives: the direct scheme is not a likelihood route");
  invert_dense();
  if (!sp.foff.allocated() || sp.foff.size() != nss) sp.foff.alloc("FOFF", 1, std::max<std::int64_t>(nss, 1));
  std::copy(dm.zdense.data(), dm.zdense.data() + nss, sp.foff.data());
  dense_solerrs();
  auto clear_dense = [&] {
    dm.zdense.fill(0.0);
    sp.xrhs.fill(0.0);
    if (numbers.lim1 > 0 && sp.xhx.allocated()) sp.xhx.fill(0.0);
  };
  auto trace = [&](int ipar) {
    dr.devc(ipar) = dense_trace(n, dm.zdense.data(), sp.foff.data());
    if (options.details) io::screen(fmt::free("devc", ipar, dr.devc(ipar)));
  };

  // compute: residual parameters, one data pass each (random regressions
  // through their own record chain)
  const bool rreg = model.anal_type == 3 || model.anal_type == 4;
  if (options.carry_tvar) residualvars.trres1.fill(0.0);
  for (int ipar = 1; ipar <= estimates.nrderivs; ++ipar) {
    if (fixed_parameter(ipar)) continue;
    setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    clear_dense();
    if (rreg)
      mmm_dense_rreg(ipar, w);
    else
      mmm_dense_muv(ipar, w);
    trace(ipar);
  }
  if (options.print_times) zlmtimes(2, 0, "1st - residuals");

  // compute: random-effect parameters, one pass over the effect's inverse each
  effect_derivatives(clear_dense, trace);

  // compute: the y'Py part from the solutions
  der1_ypy();
  sp.foff.dealloc();
  w.release();
  deall_recdata();
}

}  // namespace

// ---- the driver -------------------------------------------------------------------

void derivatives_mmm() {
  // check inputs
  const int atype = model.anal_type;
  if (atype < 1 || atype > 4) zlm_stop("error mmm_data");
  const bool rreg = atype == 3 || atype == 4;
  const bool canon = canonical_block();
  // the block is that of one pair: the residual and effect 1, or with
  // random regression effects 1 and 2
  if (canon && (numbers.krand != (options.canrreg ? 2 : 1) || options.principal)) zlm_notyet();

  // set up
  zlmtimes(0, 0, "");
  double tprev = cpu_seconds();
  const int nparm = estimates.nparm;
  auto& dr = derivs;
  auto& sp = sparse;
  const std::int64_t n = numbers.nsrow;
  if (!dr.devc.allocated() || dr.devc.hi() < nparm) dr.devc.alloc("devc", 1, std::max(nparm, 1), 0.0);
  if (!dr.devl1.allocated() || dr.devl1.hi() < nparm) dr.devl1.alloc("devl1", 1, std::max(nparm, 1), 0.0);
  dr.devc.fill(0.0);
  const std::int32_t mmr = numbers.maxnr + (geneticgroups.gengroups ? geneticgroups.nggroups : 0);
  RecordWork w;
  w.alloc(mmr, numbers.lim1);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  if (options.dense_mme) {
    if (canon) zlm_notyet();  // the dense loop has no canonical branch
    dense_derivatives(w);
    finish_derivatives();
    return;
  }
  Factor f = mmm_factor();
  const KernelTalk talk = kernel_talk();

  // compute: the weights of the derivative matrices
  const bool audiff = options.supernode2;
  if (audiff) {
    held_factor().spend();  // the sweeps overwrite the factor storage
    autodiff_seeds(f, sp.fdia, sp.foff);
    AdResult st;
    try {
      st = options.supernode ? autodiff_2(f, sp.fdia, sp.foff, talk) : autodiff_1(f, sp.fdia, sp.foff, talk);
    } catch (const std::bad_alloc&) {
      zlm_stop(options.supernode ? "alloc autodiff" : "alloc dxspb3");
    }
    if (!st.ok()) stop_lines(autodiff_status_lines(st));
    if (options.details) io::screen(" Auto differentiation complete");
  } else {
    invert_mmm({.on_failure = OnInvertFailure::Stop, .timed = true});
    // no fill: the copies below overwrite every element
    if (!sp.fdia.allocated() || sp.fdia.size() != n) sp.fdia.alloc("FDIA", 1, n);
    if (const std::int64_t nx = std::max<std::int64_t>(1, sp.xspars.size()); !sp.foff.allocated() || sp.foff.size() != nx)
      sp.foff.alloc("FOFF", 1, nx);
    std::copy(sp.dia.data(), sp.dia.data() + n, sp.fdia.data());
    std::copy(sp.xspars.data(), sp.xspars.data() + sp.xspars.size(), sp.foff.data());
    if (options.details) io::screen(" Inverse complete");
  }
  auto spar_trace = [&](int ipar) {
    const double xx = audiff ? trace_adjoints(f, sp.fdia, sp.foff) : trace_inverse(f, sp.fdia, sp.foff);
    dr.devc(ipar) += xx;
    if (options.verbose) {
      const double t = cpu_seconds();
      if (t - tprev > 150.0) io::screen(fmt::free("1st deriv", ipar, " time =", t));
      tprev = t;
    }
    if (options.details) io::screen(fmt::free("devc", ipar, dr.devc(ipar)));
  };

  // compute: the residual parameters, one data pass each
  bool option = false;
  if (options.carry_tvar) residualvars.trres1.fill(0.0);
  const RecordChain rc = record_chain();
  MmmStore s = mmm_store();
  PlaceMiss miss;
  for (int ipar = 1; ipar <= estimates.nrderivs; ++ipar) {
    if (fixed_parameter(ipar)) continue;
    clear_store();
    setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    option = false;
    if (rreg) {
      // at the point just evaluated: a singular residual matrix there is no
      // trial point's
      reset_own_invalid();
      mmm_data_rreg(ipar, option, w);
      stop_own_rank();
    } else
      mmm_data_muv(ipar, option, w);
    xrhs2spar(numbers.lim1, rc, s, miss);
    spar_trace(ipar);
  }
  if (options.print_times) zlmtimes(2, 0, "1st - residuals");

  // compute: the random-effect parameters, one pass over each effect's
  // inverse per parameter; a canonical block's parameters reach both
  // matrices of its pair (on top of the residual part gathered above when
  // the residual is the partner)
  if (canon) {
    for (int ipar = estimates.ngdstrt + 1; ipar <= estimates.ngdend; ++ipar) {
      clear_store();
      mmm_peds_der1(1, ipar);
      if (options.canrreg) mmm_peds_der1(2, ipar);
      xrhs2spar(0, rc, s, miss);
      spar_trace(ipar);
    }
  }
  if (!canon)
    effect_derivatives(clear_store, [&](int ipar) {
      xrhs2spar(0, rc, s, miss);
      spar_trace(ipar);
    });

  // compute: the y'Py part of the inverse route; the adjoints carry it,
  // at half weight for every parameter alike
  if (audiff) {
    for (int k = 1; k <= nparm; ++k) dr.devc(k) *= 2.0;
  } else {
    der1_ypy();
  }
  // fdia and foff stay for the next evaluation of the pattern (the seeds
  // refill them; a new pattern reallocates them); the sparse inverse
  // releases them, as its square block of the trailing node needs the room
  w.release();
  deall_recdata();
  finish_derivatives();
}

namespace {

// pc_fixed_slopes: the slope of the Jacobian that log L takes out for the
// principal components of levels without a prior (calc_logl): -n d
// log|L'L| / d theta for every free parameter of such an effect, into
// devl1 (the -2 log L scale).
void pc_fixed_slopes(Arr1<double>& devl1) {
  std::vector<double> gram_inv;
  int last = 0;
  for (int k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) {
    const int irand = estimates.iparnos(1, k);
    if (irand < 1 || irand == residualvars.krndpeq || fixed_matrix(irand) || fixed_parameter(k)) continue;
    const int nfix = pc_fixed_levels(irand);
    if (nfix == 0) continue;
    double logdet = 0.0;
    if (irand != last && !factor_gram(irand, logdet, &gram_inv)) return;  // the point's log L is no number
    last = irand;
    devl1(k) -= nfix * factor_gram_slope(irand, k, gram_inv);
  }
}

void finish_derivatives() {
  // write: the trace terms of the covariance matrices
  auto& dr = derivs;
  const int nparm = estimates.nparm;
  auto& devl1 = dr.devl1;
  devl1.fill(0.0);
  for (int k = 1; k <= estimates.nrdend; ++k) {
    if (fixed_parameter(k)) continue;
    if (!options.randreg && !options.carry_tvar) {
      double t = 0.0;
      for (int c = 1; c <= combinations.ncombi; ++c) t += residualvars.trres1(k, c) * combinations.nncombi(c);
      devl1(k) = t;
    } else {
      devl1(k) = residualvars.trres1(k, 1);
    }
  }
  for (int k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) {
    const int irand = estimates.iparnos(1, k);
    // reduced rank: no trace terms of the components' identity matrices
    // (the random part of a B-spline covariable keeps its Sigma)
    if (options.principal && (irand < 1 || !semip_effect(irand))) continue;
    if (irand < 1 || irand == residualvars.krndpeq || fixed_matrix(irand)) continue;
    devl1(k) += effect_levels(irand) * randomvars.trran1(k);
    if (options.canrreg && numbers.krand >= 2) devl1(k) += effect_levels(2) * randomvars.trran1cc(k);
  }
  pc_fixed_slopes(devl1);
  if (options.penalize) add_pen4der1();
  if (options.details) {
    double norm = 0.0;
    for (int k = 1; k <= nparm; ++k) {
      const double g = -0.5 * (devl1(k) + dr.devc(k));
      norm += g * g;
      io::screen(fmt::free(k, devl1(k), dr.devc(k), g));
    }
    io::screen(fmt::free("Norm of gradient vector =", std::sqrt(norm)));
  }
  for (int k = 1; k <= nparm; ++k) devl1(k) = -0.5 * (dr.devc(k) + devl1(k));
  if (options.print_times) zlmtimes(2, 0, "1st - all");
}

}  // namespace

}  // namespace zl
