// A subject's records gathered from the data file into datavecs, column
// by column, with the covariable values of each record: what the recoding
// pass and the full-model recoding of the EM rounds read of the data.
#include "recode/gathering.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "data/datapass.h"
#include "data/datareader.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/codes.h"
#include "recode/legendre.h"
#include "recode/recfiles.h"
#include "recode/splines.h"
#include "recode/usrfuncs.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/residualvars_record.h"
#include "state/snp_analyses.h"
#include "state/socialeffects.h"
#include "state/splines_record.h"
#include "state/usrfuncs_record.h"
#include "state/weightedanal.h"

namespace zl {

// ---- covariable values of a record ---------------------------------------------------------

void get_nest_codes(const DataRecord& rec, int icov, int iq, int& ii, int& ll, std::int32_t& jj) {
  jj = 0;
  ii = mudmap.cv_nestcolno(icov, iq);
  ll = mudmap.cv_nesteffno(icov, iq);
  if (ll == 0 || ii < 1) return;
  std::int32_t code = code_of(rec(ii));
  if (ll > 0) {
    jj = find_code(code, levels.fx_nlev(ll, iq), levels.fx_codes(ll, iq));
    if (jj == 0) not_found(code, ll, iq, 2, levels.fx_nlev(ll, iq));
  } else {
    jj = find_code(code, levels.ex_nlev(-ll, iq), levels.ex_codes(-ll, iq));
    if (jj == 0) not_found(code, -ll, iq, 3, levels.ex_nlev(-ll, iq));
  }
}

std::int32_t get_mmcov(int icov, int iq, const DataRecord& rec) {
  std::int32_t m = mudmap.cv_start(icov, iq);
  if (mudmap.cv_nested(icov, iq)) {
    int ii = 0, ll = 0;
    std::int32_t jj = 0;
    get_nest_codes(rec, icov, iq, ii, ll, jj);
    m += (jj - 1) * (model.nreg(icov, iq) - model.nreg0(icov, iq) + 1);
  }
  return m;
}

namespace {

// Covariable icov of trait iq is on powers (decoded once by the recoding
// pass; other callers decode it here).
bool on_powers(int icov, int iq) {
  const auto& p = datavecs.cv_pol;
  return p.allocated() ? p(icov, iq) != 0 : mudmap.cv_type(icov, iq) == "POL";
}

// Basis values of covariable icov of trait iq into xcov(n+1.., kk), the
// equations of their coefficients (after m) into icov(n+1.., kk).
void covariable_values(int icov, int iq, int kk, const DataRecord& rec, std::int32_t m, int& n) {
  auto& d = datavecs;
  int p0 = model.nreg0(icov, iq), p1 = model.nreg(icov, iq);
  if (on_powers(icov, iq)) {
    // powers of the centred value by repeated multiplication
    double x = rec(mudmap.cv_dcolno(icov, iq)) - means.cv_xbar(icov, iq);
    double pw = 1.0;
    for (int p = 0; p <= p1; ++p) {
      if (p > 0) pw *= x;
      if (p < p0) continue;
      ++n;
      d.xcov(n, kk) = pw;
      d.icov(n, kk) = ++m;
    }
    return;
  }
  const std::string& type = mudmap.cv_type(icov, iq);
  double x = rec(mudmap.cv_dcolno(icov, iq));
  if (type == "LEG") {
    // orders 0..nreg at the value mapped from the observed range onto [-1, 1]
    double t = -1.0 + 2.0 * (x - means.cv_min(icov, iq)) / (means.cv_max(icov, iq) - means.cv_min(icov, iq));
    double small[32];
    std::vector<double> big;
    double* w = small;
    if (p1 + 1 > 32) {
      big.resize(static_cast<std::size_t>(p1 + 1));
      w = big.data();
    }
    legendre_pols(t, 1, p1 + 1, w);
    for (int p = p0; p <= p1; ++p) {
      ++n;
      d.xcov(n, kk) = w[p];
      d.icov(n, kk) = ++m;
    }
  } else if (type == "BSP") {
    int s = splines.bsplno(icov, iq);
    const Arr2<double>& tab = splines.bspmat(s);
    int r = bsp_runno(covariable_code(x, icov, iq), s);
    for (int p = p0; p <= p1; ++p) {
      ++n;
      d.xcov(n, kk) = tab(p + 1, r);
      d.icov(n, kk) = ++m;
    }
  } else if (type == "USR") {
    int f = usrfuncs.usrfno(icov, iq);
    const Arr2<double>& tab = usrfuncs.usrfmat(f);
    int r = usrf_runno(covariable_code(x, icov, iq), icov, iq);
    for (int p = p0; p <= p1; ++p) {
      ++n;
      d.xcov(n, kk) = tab(p, r);
      d.icov(n, kk) = ++m;
    }
  }
}

}  // namespace

void accum_covarvec(int iq, int kk, const DataRecord& rec) {
  int n = 0;
  for (int icov = 1; icov <= numbers.ncov(iq); ++icov) covariable_values(icov, iq, kk, rec, get_mmcov(icov, iq, rec), n);
}

void accum_covarsnp(int iq, int kk, const DataRecord& rec) {
  int n = 0;
  auto& sa = snp_analyses;
  for (int s = 1; s <= sa.nqtl; ++s) {
    int icov = sa.qtleff(iq, s);
    if (icov < 1) continue;
    if (!on_powers(icov, iq)) {
      io::screen(fmt::free("only polynomial regression for --snap"));
      zlm_notyet();
    }
    covariable_values(icov, iq, kk, rec, get_mmcov(icov, iq, rec), n);
  }
  for (int icov = 1; icov <= numbers.ncov(iq); ++icov) {
    if (!snp_covariable(icov, iq)) covariable_values(icov, iq, kk, rec, get_mmcov(icov, iq, rec), n);
  }
}

// ---- gathering a subject's records -----------------------------------------------------------

namespace {

// The weight of trait q's observation in a record whose weights are applied
// before the analysis.  A weight that is not positive (or not finite) would
// turn the record into an observation of 0, or of the wrong sign, that still
// enters the analysis: it stops the run naming the record, as a bad residual
// weight does.
double prescale_weight(const DataRecord& rec, int q) {
  const double w = rec(weightedanal.wt_dcolno(q));
  if (w > 0.0 && std::isfinite(w)) return w;
  errl_set(1, fmt::free("***** ERROR : weight not positive - cannot weigh the record before the analysis"));
  errl_set(2, fmt::free("      Record no. =", datafile.ndatrec, "  trait no. =", q));
  errl_set(3, fmt::free("      Weight     =", w));
  write_errlines(1, 3, true);
  return w;  // not reached
}

// The two effects of a pair of "--sweet" are parts of one animal, whose
// equations the recoding takes from the first effect's level: another
// animal in the second effect's column (a dam beside her calf) would have
// her part taken as the calf's.  Stops naming the record.
void check_sweet_codes(const DataRecord& rec, int iq, int kk) {
  const auto& d = datavecs;
  for (int i = 1; i < 2 * numbers.isweet; i += 2) {
    if (d.iraand(i + 1, kk) == d.iraand(i, kk)) continue;
    auto code = [&](int j) { return code_of(rec(mudmap.rn_dcolno(j, iq))); };
    auto name = [&](int j) { return fmt::quoted_trimmed(model.random(j, iq)); };
    errl_set(1, fmt::free("***** ERROR in run option \"--sweet\" : data record", datafile.ndatrec, "holds", code(i),
                          "for " + name(i) + " and", code(i + 1), "for " + name(i + 1)));
    errl_set(2, fmt::free("      ... the two effects of a pair are parts of one animal: the second effect's column",
                          "holds the first's code"));
    write_errlines(1, 2, true);
  }
}

// The effects of trait iq of one data record into column kk of the subject.
void gather_column(SubjectGather& g, const DataRecord& rec, int iq, int kk) {
  auto& d = datavecs;
  const GatherForm& f = g.form;

  // random effects
  for (int i = 1; i <= numbers.nrand(iq); ++i) {
    int col = mudmap.rn_dcolno(i, iq);
    if (col < 1) continue;
    std::int32_t ii = code_of(rec(col));
    int ll = model.nranno(i, iq);
    if (ll == 0 && options.sigam) ll = model.nranno2(i, iq);
    std::int64_t nlev = levels.rn_nlev(ll, 1);
    const std::int32_t* codes = pedigree_based(g.rn_opt(i, iq)) ? pedigreelist.idwec.ptr(1, pedigreelist.iranno(ll))
                                                                 : levels.rn_codes(ll, 1).data();
    std::int32_t lev = find_code(ii, nlev, codes);
    if (lev == 0) not_found(ii, i, iq, 1, nlev);
    d.iraand(i, kk) = lev;
    // the groups follow the animal of the effect that carries them, never
    // the second effect of a pair (the dam of a direct-maternal pair),
    // which shares its covariance matrix
    auto& gg = geneticgroups;
    if (f.genetic_groups && gg.gengroups && model.nranno(i, iq) == gg.gkrand) {
      if (kk == 1) {
        gg.gganim = lev;
        for (int k = 1; k <= gg.nggroups; ++k) d.genprops(k) = gg.gprops_all(k, lev);
        // -1 marks shares never read (an animal of the data without a line
        // of its own in the pedigree file): as coefficients they would put
        // the record on minus every group
        if (gg.krndggrp > 0 && gg.nggroups > 0 && d.genprops(1) < 0.0) {
          errl_set(1, fmt::free("Genetic groups: no group shares for animal", ii,
                                "of random effect \"" + std::string(fmt::trim(model.krandom(ll))) + "\""));
          errl_set(2, fmt::free("   ... give it a line of its own in the pedigree file"));
          write_errlines(1, 2, true);
        }
      } else if (lev != gg.gganim) {
        // a subject carries one set of group equations: its records must
        // all be of one animal
        errl_set(1, fmt::free("Genetic groups: one subject has records of two animals of \"" +
                              std::string(fmt::trim(model.random(i, iq))) + "\":", codes[gg.gganim - 1], "and", ii));
        errl_set(2, fmt::free("   ... data record no.", datafile.ndatrec, "- a subject takes the group shares of one animal"));
        errl_set(3, fmt::free("   ... name the animal's column on a SUB line of the MODEL block"));
        write_errlines(1, 3, true);
      }
    }
  }

  if (options.sweetfa) check_sweet_codes(rec, iq, kk);

  // fixed effects
  for (int i = 1; i <= numbers.nfix(iq); ++i) {
    int ca = mudmap.fx_dcolno(i, iq);
    std::int32_t ii = mudmap.fx_interact(i, iq)
                          ? code_of(rec(ca) * datafile.mlevels(ca, iq) + rec(mudmap.fx_dcolno2(i, iq)))
                          : code_of(rec(ca));
    int nlev = levels.fx_nlev(i, iq);
    std::int32_t lev = find_code(ii, nlev, levels.fx_codes(i, iq));
    if (lev == 0) not_found(ii, i, iq, 2, nlev);
    g.ifix(i, kk) = lev;
  }

  // covariables and control variables
  if (f.snp_first) {
    accum_covarsnp(iq, kk, rec);
  } else {
    accum_covarvec(iq, kk, rec);
  }
  if (options.randreg)
    for (int i = 1; i <= numbers.nmeta(iq); ++i) {
      std::int32_t ii = code_of(rec(mudmap.mm_dcolno(i, iq)));
      std::int32_t lev = control_level(ii, i);
      if (lev == 0) not_found(ii, i, iq, 4, levels.mm_nlev(i, 1));
      d.imeta(i, kk) = lev;
    }

  // weights, social group, time variable
  // Only a weighted analysis carries the weights on; prescaling has
  // already used them on the observations.
  auto& wa = weightedanal;
  if (options.weighted) {
    wa.weight(kk) = rec(wa.wt_dcolno(iq));
    if (f.sirdam) wa.weight2(kk) = rec(wa.wt_dcolno2(iq));
  }
  if (f.social) {
    int l = socialeffects.lsocial(iq);
    if (l > 0) {
      d.igroup(kk) = g.ifix(l, kk);
    } else {
      d.igroup(kk) = find_code(code_of(rec(mudmap.ex_dcolno(-l, iq))), levels.ex_nlev(-l, iq), levels.ex_codes(-l, iq));
    }
  }
  if (f.time_var) {
    std::int32_t ll = code_of(rec(mudmap.peq_dcolno(iq)));
    residualvars.iitime(kk) = ll;
    // the time as its code, as the residual covariances compare it: each
    // trait numbers the levels of its own code table, so that level 1 of
    // two traits may be two different times
    g.jjtime(kk, 1) = ll;
    g.jjtime(kk, 2) = iq;
  }
}

}  // namespace

void gather_record(SubjectGather& g, const DataRecord& rec) {
  auto& d = datavecs;
  int nq = numbers.nq;
  const bool all = g.form.all_traits;

  // trait values
  int iq = all ? 1 : rec.trait;
  bool any = false;
  int traits[64], ntraits = 0;  // at most nq, which the parameter file keeps below 64
  for (int q = all ? 1 : iq; q <= (all ? nq : iq); ++q) {
    double v = rec(mudmap.tr_dcolno(q));
    if (v == static_cast<double>(datafile.missvalue(q))) continue;
    any = true;
    ++d.nobs;
    d.ynq(d.nobs) = q;
    // Weights applied before the analysis make w*y the observation; the
    // centring shifts it by the trait mean only, a constant the fixed
    // effects absorb, so the estimates do not depend on it.
    if (weightedanal.prescale) v *= prescale_weight(rec, q);
    d.yvec(d.nobs) = options.ycenter ? v - means.tr_xbar(q) : v;
    ++g.mark(q);
    if (ntraits < 64) traits[ntraits++] = q;
  }
  if (!any && !all) return;

  // several traits under one model: every observation gets a column of
  // its own trait's effects, as the data pass coded them per trait, so that
  // each later pass reads record o's effects from column o
  if (all && nq > 1) {
    for (int t = 0; t < ntraits; ++t) gather_column(g, rec, traits[t], ++g.kk);
    return;
  }
  gather_column(g, rec, iq, ++g.kk);
}

namespace {

// Columns 1..n of a per-record array put in the order `from` gives
// (new column c is old column from[c-1]); tmp is the caller's scratch.
template <class T>
void permute_columns(Arr2<T>& a, const std::vector<int>& from, std::vector<T>& tmp) {
  if (!a.allocated() || a.size() == 0) return;
  const std::int64_t rows = a.hi1() - a.lo1() + 1;
  const int n = static_cast<int>(from.size());
  tmp.resize(static_cast<std::size_t>(rows * n));
  for (int c = 0; c < n; ++c) std::copy_n(a.ptr(a.lo1(), from[c]), rows, tmp.data() + c * rows);
  for (int c = 0; c < n; ++c) std::copy_n(tmp.data() + c * rows, rows, a.ptr(a.lo1(), c + 1));
}

template <class T>
void permute_entries(Arr1<T>& a, const std::vector<int>& from, std::vector<T>& tmp) {
  if (!a.allocated()) return;
  const int n = static_cast<int>(from.size());
  tmp.resize(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) tmp[static_cast<std::size_t>(c)] = a(from[c]);
  for (int c = 0; c < n; ++c) a(c + 1) = tmp[static_cast<std::size_t>(c)];
}

}  // namespace

void order_by_trait(SubjectGather& g) {
  // check inputs: one column per observation, so that ynq orders both
  auto& d = datavecs;
  const int n = g.kk;
  if (n < 2 || d.nobs != n) return;
  if (std::is_sorted(d.ynq.ptr(1), d.ynq.ptr(1) + n)) return;

  // set up: the stable order of the columns by trait
  static thread_local std::vector<int> from;
  from.resize(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) from[static_cast<std::size_t>(c)] = c + 1;
  std::stable_sort(from.begin(), from.end(), [&](int a, int b) { return d.ynq(a) < d.ynq(b); });

  // compute: every per-record array the gathering filled
  static thread_local std::vector<double> td;
  static thread_local std::vector<std::int32_t> ti;
  permute_entries(d.yvec, from, td);
  permute_entries(d.ynq, from, ti);
  permute_columns(g.ifix, from, ti);
  permute_columns(d.iraand, from, ti);
  permute_columns(d.xcov, from, td);
  permute_columns(d.icov, from, ti);
  if (options.randreg) permute_columns(d.imeta, from, ti);
  if (options.weighted) {
    permute_entries(weightedanal.weight, from, td);
    if (g.form.sirdam) permute_entries(weightedanal.weight2, from, td);
  }
  if (g.form.social) permute_entries(d.igroup, from, ti);
  if (g.form.time_var) {
    permute_entries(residualvars.iitime, from, ti);
    // jjtime holds a record a row: (record, 1) its time code, (record, 2) its trait
    for (int k = 1; k <= 2; ++k) {
      ti.resize(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) ti[static_cast<std::size_t>(c)] = g.jjtime(from[static_cast<std::size_t>(c)], k);
      for (int c = 0; c < n; ++c) g.jjtime(c + 1, k) = ti[static_cast<std::size_t>(c)];
    }
  }
}

void gather_subjects(DataPass& pass, SubjectGather& g, const std::function<void()>& write_subject) {
  auto& d = datavecs;
  bool have = false;
  SubjectBreaks breaks;
  std::int64_t id = 0;
  DataRecord rec;
  // lines that hold several traits deliver a subject's records line by
  // line; every later pass reads them trait by trait
  const bool reorder = g.form.all_traits && numbers.nq > 1;
  auto finish_subject = [&] {
    if (reorder) order_by_trait(g);
    write_subject();
  };
  while (pass.next(rec)) {
    if (breaks.starts(rec, id)) {
      if (have) finish_subject();
      have = true;
      d.nobs = 0;
      g.kk = 0;
      g.mark.fill(0);
      if (g.form.clear_levels) {
        g.ifix.fill(0);
        d.iraand.fill(0);
      }
    }
    gather_record(g, rec);
  }
  if (!have) {
    d.nobs = 0;
    g.kk = 0;
  }
  finish_subject();
}

}  // namespace zl
