// The records of a replicate of the data simulation run: each subject's
// residuals drawn jointly, its records written in step with the data file
// with their weights, and the social effects once every individual of the
// replicate has its values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/residualvars.h"
#include "covariance/variances.h"
#include "data/datapass.h"
#include "io/fmt.h"
#include "io/units.h"
#include "io/userfmt.h"
#include "mmm/rrchain.h"
#include "simulation/randnos.h"
#include "simulation/simrun.h"
#include "simulation/simulation.h"
#include "state/datafile.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/phimat.h"
#include "state/residualvars_record.h"
#include "state/simulation_record.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl::simulate_data_detail {

namespace {

// The subject's residuals drawn jointly from w.sigres (order nobs).
void draw_residuals(SimRun& w, int nobs) {
  xjvninitial(w.sigres.data(), w.zz, nobs, nobs, w.mobs, w.cholres);
  xjvnormal(w.cholres, w.ysim.data());
}

void append_real(std::string& s, double v) {
  // the free-format form of fmt::free, without its allocations
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
  for (char* c = buf; c < r.ptr; ++c)
    if (*c == 'e') *c = 'E';
  s += ' ';
  s.append(buf, r.ptr);
}

// One output line: the data columns of the record (with several traits
// the trait number first and then the trait's own columns), then simval.
void record_items(SimRun& w, int q, std::vector<double>& items) {
  items.clear();
  if (w.nq == 1) {
    items.insert(items.end(), w.dvec.begin(), w.dvec.end());
  } else {
    items.push_back(q);
    for (int c = 2; c <= datafile.ndatcol(q); ++c) items.push_back(w.dvec[static_cast<std::size_t>(c - 1)]);
  }
  items.insert(items.end(), w.simval.begin(), w.simval.end());
}

void write_items(SimRun& w, int q, const std::vector<double>& items) {
  if (w.userfmt) {
    for (const std::string& l : io::render(simulation.simfmt_layout, items)) io::write_line(io::kSimData, l);
    return;
  }
  w.line.clear();
  std::size_t k = 0;
  if (w.nq > 1) {
    w.line += ' ';
    w.line += std::to_string(q);
    k = 1;
  }
  for (; k < items.size(); ++k) append_real(w.line, items[k]);
  io::write_line(io::kSimData, w.line);
}

// put_record: the current record (w.dvec, w.simval) of trait q written,
// or with social effects held until every individual of the replicate has
// its value (h its group, its own level of the social effect, its level
// of the control variable and the multiplier of its effects).
void put_record(SimRun& w, int q, const SimRun::Held& h, std::vector<double>& items) {
  if (!w.social) {
    record_items(w, q, items);
    write_items(w, q, items);
    return;
  }
  w.held.push_back(h);
  w.held.back().q = q;
  w.held_values.insert(w.held_values.end(), w.dvec.begin(), w.dvec.end());
  w.held_values.insert(w.held_values.end(), w.simval.begin(), w.simval.end());
}

// pass_over: a record of an analysed trait that the analysis leaves out
// (its trait at the missing-value code, outside the range of an RRC line,
// a covariable of 0 to be ignored) keeps its line, so that the lines of a
// data set stand in the order of the data file's records: its columns as
// read, its trait at the missing-value code (no value is simulated for
// it), the residual and the effects 0.  It takes no random number.
// Records of traits not analysed have no line.
void pass_over(SimRun& w, const DataRecord& rec, std::vector<double>& items) {
  const int q = rec.trait;
  if (q < 1 || q > w.nq) return;
  std::copy(rec.values(), rec.values() + w.mcol, w.dvec.begin());
  w.dvec[static_cast<std::size_t>(mudmap.tr_dcolno(q) - 1)] = static_cast<double>(datafile.missvalue(q));
  std::fill(w.simval.begin(), w.simval.end(), 0.0);
  put_record(w, q, SimRun::Held{}, items);
}

// Fills the current record vector from the next usable data record, the
// records passed over before it given their lines.
int next_usable_record(SimRun& w, DataPass& pass, DataRecord& rec, std::vector<double>& items) {
  bool usable = false;
  while (pass.next_read(rec, usable)) {
    if (!usable) {
      pass_over(w, rec, items);
      continue;
    }
    std::copy(rec.values(), rec.values() + w.mcol, w.dvec.begin());
    return rec.trait;
  }
  errl_set(1, fmt::free("***** ERROR : data file ended before the coded records of a subject"));
  write_errlines(1, 1, true);
  stopzelmor();
}

// The level of the control variable of record o at the subject's row
// `row`; an effect without a control variable of its own reads level 1.
I32 control_level(const SimRun& w, const CodedSubject& s, int row, int o) {
  const std::size_t mm = static_cast<std::size_t>(std::max(w.mmeta, 1));
  return row >= 1 ? s.imeta[static_cast<std::size_t>(row - 1) + mm * (o - 1)] : 1;
}

// The value of random-regression effect e at level l of its effect and
// level a of its control variable: its coefficients times the basis.
double basis_value(SimRun& w, const RrEffect& e, I32 a, I32 l) {
  double v = 0.0;
  for (int cf = 1; cf <= e.nfun; ++cf)
    if (phimat.llphi(a, cf, e.set)) v += w.rr(e.jrand, e.sigoff + cf, l) * phimat.phi(a, cf, e.set);
  return v;
}

// write_records: the subject's records, in step with the data file, each
// with its drawn residual (w.ysim) plus the value of every random effect
// that has a data column.  effect_value(i, q, r, l, v) forms the value v of
// the effect at position i of trait q on record r at level l, and returns
// false for an effect that takes no part; it is the only difference
// between the models.  Records are written at once, or with social
// effects held until every individual of the replicate has its value.
template <class EffectValue>
void write_records(SimRun& w, DataPass& pass, const CodedSubject& s, std::vector<double>& items,
                   EffectValue effect_value) {
  DataRecord rec;
  RecordWeight rw;
  double f = 1.0;
  for (int r = 1; r <= s.kk; ++r) {
    next_usable_record(w, pass, rec, items);
    const int q = s.ynq[static_cast<std::size_t>(r - 1)];
    const int c = mudmap.tr_dcolno(q);
    record_weight(q, rec, rw, f);  // checked before the coding pass
    const double e = rw.residual * w.ysim[static_cast<std::size_t>(r - 1)];
    double y = 0.0;
    std::fill(w.simval.begin(), w.simval.end(), 0.0);
    w.simval[0] = e;
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      if (!w.at(i, q).has_col || w.at(i, q).in_residual) continue;
      const I32 l = s.iraand[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(w.mrand) * (r - 1)];
      double v = 0.0;
      if (!effect_value(i, q, r, l, v)) continue;
      y += v;
      w.simval[static_cast<std::size_t>(i)] = v;
    }
    // fixed effects contribute nothing (their values are zero in this run);
    // a trait at its missing code stays missing
    double& yc = w.dvec[static_cast<std::size_t>(c - 1)];
    if (yc != static_cast<double>(datafile.missvalue(q))) yc = rw.outer * (rw.effects * (y + means.tr_xbar(q)) + e);
    SimRun::Held h;
    if (w.social) {
      const int ms = socialeffects.ksocial(q);
      h.lift = rw.outer * rw.effects;
      h.group = s.igroup[static_cast<std::size_t>(r - 1)];
      h.own = ms >= 1 ? s.iraand[static_cast<std::size_t>(ms - 1) + static_cast<std::size_t>(w.mrand) * (r - 1)] : 0;
      h.level = ms >= 1 ? control_level(w, s, w.lay.at(ms, q).ctrl, r) : 0;
    }
    put_record(w, q, h, items);
  }
}


}  // namespace

bool record_weight(int q, const DataRecord& rec, RecordWeight& rw, double& f) {
  const auto& wa = weightedanal;
  rw = RecordWeight{};
  f = 1.0;
  if (!wa.useweights) return true;
  const double w = rec(wa.wt_dcolno(q));
  const std::string kind = wa.weigh_type.substr(0, 6);
  if (kind == "design") {
    rw.effects = w;
  } else if (kind == "presca") {
    rw.outer = 1.0 / w;
  } else if (kind == "covres") {
    f = w;
  } else if (kind == "macewt") {
    f = matrix_element(wa.imace, q, q) / w;
  } else if (kind == "sirdam") {
    const double w2 = rec(wa.wt_dcolno2(q));
    if (w != 0.0 || w2 != 0.0) {
      const double e = matrix_element(0, q, q);
      const int qs = wa.iisir_add + q, qd = wa.iidam_add + q;
      const double sv = matrix_element(wa.iwtsir, qs, qs), dv = matrix_element(wa.iwtdam, qd, qd);
      double y = w > 0.0 ? w * sv : 0.0;
      if (w2 > 0.0) y += w2 * dv;
      f = 1.0 - y / (sv + dv + e);
    }
  }
  if (!(f > 0.0) || !std::isfinite(f)) return false;
  rw.residual = std::sqrt(f);
  return true;
}

void makedata_muv(SimRun& w, DataPass& pass, const CodedSubject& s, std::vector<double>& items) {
  // residuals of all the subject's observations, drawn jointly
  if (w.tvar)
    for (int k = 1; k <= s.kk; ++k) residualvars.iitime(k) = s.iitime[static_cast<std::size_t>(k - 1)];
  get_sigres(s.nobs, w.mobs, w.nq, model.kkfit(0), s.mark.data(), w.sige.data(), w.sigr.data(), w.sigres.data());
  draw_residuals(w, s.nobs);
  // the summary's check is of the residual matrix itself: the draws
  // before any record weight scales them
  if (w.ncombi == 1)
    for (int o = 1; o <= s.nobs; ++o)
      for (int o2 = o; o2 <= s.nobs; ++o2) {
        const std::size_t at = static_cast<std::size_t>(o2 - 1) + static_cast<std::size_t>(o - 1) * w.mobs;
        w.nncove[at] += 1;
        w.sscove[at] += w.ysim[static_cast<std::size_t>(o - 1)] * w.ysim[static_cast<std::size_t>(o2 - 1)];
      }

  // the records: an effect's value is its level's coefficient of the trait
  write_records(w, pass, s, items, [&w](int i, int q, int, I32 l, double& v) {
    const EffectAt& e = w.at(i, q);
    if (e.k < 1) return false;
    v = w.rr(e.k, e.row, l);
    return true;
  });
}

bool at_one_level(const SimRun& w, const CodedSubject& s, int o, int o2) {
  return s.ynq[static_cast<std::size_t>(o - 1)] == s.ynq[static_cast<std::size_t>(o2 - 1)] &&
         control_level(w, s, w.lay.ctrl0, o) == control_level(w, s, w.lay.ctrl0, o2);
}

void finish_records(SimRun& w, DataPass& pass, std::vector<double>& items) {
  DataRecord rec;
  bool usable = false;
  while (pass.next_read(rec, usable)) {
    if (!usable) {
      pass_over(w, rec, items);
      continue;
    }
    errl_set(1, fmt::free("***** ERROR : data file holds records after the coded records of its last subject"));
    write_errlines(1, 1, true);
  }
}

void rr_sigres(SimRun& w, const CodedSubject& s, int& same) {
  const int nobs = s.nobs;
  const int ctrl0 = w.lay.ctrl0;
  std::size_t ij = 0;
  bool ok = true;
  same = 0;
  for (int o = 1; o <= nobs; ++o) {
    const int q = s.ynq[static_cast<std::size_t>(o - 1)];
    const I32 a = control_level(w, s, ctrl0, o);
    w.sigres[ij++] = mevar(q, q, a, a, residualvars, ok);
    for (int o2 = o + 1; o2 <= nobs; ++o2) {
      const int q2 = s.ynq[static_cast<std::size_t>(o2 - 1)];
      const I32 a2 = control_level(w, s, ctrl0, o2);
      const bool one_level = a == a2 && q == q2;
      if (one_level && !residualvars.repeat_rr0) ++same;
      w.sigres[ij++] = one_level && residualvars.repeat_rr0 ? 0.0 : mevar(q, q2, a, a2, residualvars, ok);
    }
  }
  if (!ok) not_settled("residual structure \"" + std::string(fmt::trim(model.rr_resvar)) + "\"");
}

void makedata_rreg(SimRun& w, DataPass& pass, const CodedSubject& s, std::vector<double>& items) {
  // residual matrix of the subject from the measurement-error classes
  const int nobs = s.nobs;
  int same = 0;
  rr_sigres(w, s, same);
  draw_residuals(w, nobs);

  // the records: an effect's value from its coefficients and the basis
  // values at the record's level of its control variable
  write_records(w, pass, s, items, [&w, &s](int i, int q, int r, I32 l, double& v) {
    const RrEffect& e = w.lay.at(i, q);
    if (e.skip || e.jrand < 1) return false;
    v = basis_value(w, e, control_level(w, s, e.ctrl, r), l);
    return true;
  });
}

void make_social(SimRun& w, std::vector<double>& items) {
  auto& se = socialeffects;
  const std::size_t width = static_cast<std::size_t>(w.mcol) + w.simval.size();
  for (std::size_t r = 0; r < w.held.size(); ++r) {
    const SimRun::Held& h = w.held[r];
    const double* vals = w.held_values.data() + r * width;
    std::copy(vals, vals + w.mcol, w.dvec.begin());
    std::copy(vals + w.mcol, vals + width, w.simval.begin());
    const int q = h.q;
    const int ms = se.ksocial(q);
    const int c = mudmap.tr_dcolno(q);
    double& y = w.dvec[static_cast<std::size_t>(c - 1)];
    if (ms >= 1 && y != static_cast<double>(datafile.missvalue(q))) {
      const double own = w.simval[static_cast<std::size_t>(ms)];
      const int n = group_mates(h.group, q);
      double xx = 0.0;
      if (n >= 2) {
        const RrEffect& e = w.lay.at(ms, q);
        for (int j = 1; j <= n; ++j) {
          const I32 mate = se.mate(j, h.group, q);
          if (mate == h.own) continue;
          xx += basis_value(w, e, h.level, mate);
        }
        // the mates' values times the multiplier of the group's size that
        // the assembly gives them
        double f = 1.0;
        std::string text;
        if (get_dilution(n, q, f, text) != MmmStatus::Ok)
          not_settled("social dilution target \"" + fmt::trimmed(se.dilmode) + "\"");
        xx *= f;
      }
      y += h.lift * (xx - own);
    }
    record_items(w, q, items);
    write_items(w, q, items);
  }
  w.held.clear();
  w.held_values.clear();
}

}  // namespace zl::simulate_data_detail
