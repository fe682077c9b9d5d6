// "Residuals.dat" and the SS/CP section of "SumEstimates.out": one pass
// over the recoded data with the saved solutions.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/residuals.h"
#include "mmm/rrchain.h"
#include "mmm/weights.h"
#include "output/solnfiles.h"
#include "output/writesolns.h"
#include "recode/recfiles.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/means.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/solutions.h"
#include "state/weightedanal.h"

namespace zl {

std::vector<std::string> sscp_lines(const std::vector<double>& s, int nq) {
  std::vector<std::string> out;
  out.push_back(fmt::free("Matrix of SS/CP among residuals"));
  for (int t = 1; t <= nq; ++t) {
    // I4, 20(T5, 9G14.6, /): nine values to a line from column 5; a row
    // that fills its last line is followed by an empty line
    std::string l = fmt::I(t, 4);
    int on_line = 0;
    for (int u = 1; u <= t; ++u) {
      if (on_line == 9) {
        out.push_back(l);
        l = fmt::X(4);
        on_line = 0;
      }
      fmt::put_real(l, fmt::Real::G, s[static_cast<std::size_t>((t - 1) * nq + (u - 1))], 14, 6);
      ++on_line;
    }
    out.push_back(l);
    if (t % 9 == 0) out.emplace_back();
  }
  return out;
}

std::vector<std::string> ss_screen_lines(const std::vector<double>& s, int nq) {
  // 1X, A, (8G14.6): further lines hold only values, eight to a line
  std::vector<std::string> out;
  std::string l = " SS residuals";
  for (int t = 1; t <= nq; ++t) {
    if (t > 1 && (t - 1) % 8 == 0) {
      out.push_back(l);
      l.clear();
    }
    fmt::put_real(l, fmt::Real::G, s[static_cast<std::size_t>((t - 1) * nq + (t - 1))], 14, 6);
  }
  out.push_back(l);
  return out;
}

void write_residuals() {
  // set up: the saved solutions, S = 0, the file; the residual inverses
  // formed for the weights must not disturb the log determinants of the
  // evaluated point
  auto& so = solutions;
  auto& rv = residualvars;
  const RrLayout lay = options.randreg ? rr_layout(options.principal) : RrLayout{};
  const double detres_kept = rv.detres.allocated() ? rv.detres(1) : 0.0;
  const double detwts_kept = weightedanal.detwts;
  RankReport rank;
  RrReport rrep;
  WeightReport wrep;
  auto& d = datavecs;
  const int nq = numbers.nq;
  so.solns = so.solsave;
  std::vector<double> S(static_cast<std::size_t>(nq) * nq, 0.0);
  std::vector<double> y(static_cast<std::size_t>(numbers.mobs_written()) + 1, 0.0);
  const std::string fname(fmt::strip(filenames.residsfile));
  io::open_unit(io::kResiduals, fname, io::Mode::Write);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  std::string text, line;
  const DvecPlan plan = dvec_plan(0);
  // the residuals of each trait of the data subject's records written
  // before the current subject (a subject written record by record)
  std::vector<double> before(static_cast<std::size_t>(nq) + 1, 0.0);

  // compute: subject by subject
  for (std::int64_t isub = 1; isub <= numbers.nsubject; ++isub) {
    get_recdata(isub, io::kRecRecords, io::kRecEquations);
    for (int r = 1; r <= d.nobs; ++r) y[static_cast<std::size_t>(r)] = d.yvec(r);
    if (!options.randreg) {
      if (get_dvec_muv(0, d.icombi, plan, ddvecs, d, text) == MmmStatus::NotHandled) {
        if (text.empty()) stopzelmor();
        zlm_stop(text);
      }
    } else if (get_dvec_rreg(lay, ddvecs, d, text) != MmmStatus::Ok) {
      zlm_stop(text);
    }
    // weighted: residuals of the weighted observations, y as recorded
    if (options.weighted) {
      const MmmStatus st = options.randreg
                               ? get_rinv_rreg(0, false, true, false, lay, rv, ddvecs, d, rrep)
                               : get_rinv_muv(0, d.icombi, d.nobs, options.carry_tvar, rv, ddvecs, d, rank);
      if (st == MmmStatus::RankDeficient || st == MmmStatus::NotHandled) stopzelmor();
      scale_obs_stage(0, isub, wrep);
    }
    calc_residuals();
    if (d.nbefore == 0) std::fill(before.begin(), before.end(), 0.0);
    for (int r = 1; r <= d.nobs; ++r) {
      const int t = nq > 1 ? d.ynq(r) : 1;
      const double e = d.yvec(r), yr = y[static_cast<std::size_t>(r)];
      line.clear();
      fmt::G_append(line, e, 16, 6);
      fmt::G_append(line, yr, 16, 6);
      fmt::G_append(line, yr + means.tr_xbar(t), 16, 6);
      io::write_line(io::kResiduals, line);
      for (int s = 1; s <= r; ++s) {
        const int u = nq > 1 ? d.ynq(s) : 1;
        const int hi = std::max(t, u), lo = std::min(t, u);
        S[static_cast<std::size_t>((hi - 1) * nq + (lo - 1))] += e * d.yvec(s);
      }
      for (int u = 1; u <= nq; ++u) {
        const int hi = std::max(t, u), lo = std::min(t, u);
        S[static_cast<std::size_t>((hi - 1) * nq + (lo - 1))] += e * before[static_cast<std::size_t>(u)];
      }
    }
    for (int r = 1; r <= d.nobs; ++r) before[static_cast<std::size_t>(nq > 1 ? d.ynq(r) : 1)] += d.yvec(r);
  }
  io::close_unit(io::kResiduals);
  if (rv.detres.allocated()) rv.detres(1) = detres_kept;
  weightedanal.detwts = detwts_kept;
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  deall_recdata();

  // write: the screen line, then the section of the estimates summary
  for (const std::string& l : ss_screen_lines(S, nq)) io::screen(l);
  const std::string est(fmt::strip(filenames.estfile));
  const bool held = io::unit_name(io::kSumEstimates) == est;
  if (!held) io::open_unit(io::kSumEstimates, est, io::Mode::Write);
  for (const std::string& l : sscp_lines(S, nq)) io::write_line(io::kSumEstimates, l);
  if (!held) io::close_unit(io::kSumEstimates);
}

}  // namespace zl
