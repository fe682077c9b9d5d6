#include "maximise/bending.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/aiforms.h"
#include "covariance/bestpoint.h"
#include "covariance/canondec.h"
#include "covariance/covpoint.h"
#include "covariance/residualvars.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "likelihood/likelihood.h"
#include "likelihood/penstages.h"
#include "maximise/estimates.h"
#include "maximise/newton.h"
#include "output/summary.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"

namespace zl {

namespace {

constexpr double kSmallCan = 0.001;  // margin of the canonical eigenvalues of a penalised start

// What every file of the series holds in place of the log L and the point
// of an analysis whose search evaluated no point it could take as its
// best: a marker value in their place would read as a point.
constexpr std::string_view kNoValidPoint = "no valid point";

// A line with a label and "=" in column 25.
std::string label25(const std::string& text) { return " " + fmt::pad(text, 23) + "="; }

void open_pen(const std::string& name, io::Mode mode) { io::open_unit(io::kPenFiles, fmt::trimmed(name), mode); }

// Up to ten values a line, the first line after its lead.
void write_values(int unit, std::string lead, const std::vector<double>& v, int per_line, int w, int d) {
  std::string line = std::move(lead);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0 && i % static_cast<std::size_t>(per_line) == 0) {
      io::write_line(unit, line);
      line.clear();
    }
    fmt::put_real(line, fmt::Real::F, v[i], w, d);
  }
  io::write_line(unit, line);
}

std::vector<double> canonical_eigenvalues_of_best(int kq) {
  std::vector<double> ce(static_cast<std::size_t>(std::max(numbers.mfit, kq)), -1.0);
  if (estimates.para_form(1) == ParForm::CanonDec) {
    const int m = numbers.mfit;
    Arr1<double> lam;
    std::vector<double> lg(static_cast<std::size_t>(m) * m), le(lg.size()), tt(lg.size());
    bool invalid = false;
    parvec2canon(penalties.can_form, estimates.parbest, lam, lg.data(), le.data(), tt.data(), invalid);
    for (int i = 1; i <= m; ++i) ce[static_cast<std::size_t>(i - 1)] = lam(i);
  }
  return ce;
}

// The canonical eigenvalues of the matrices in model.cov (those of the
// best point stored last): the first random effect against the residual,
// or in a random regression model against the second random effect.
std::vector<double> canonical_eigenvalues_of_matrices() {
  const int m = numbers.mfit;
  std::vector<double> hh(static_cast<std::size_t>(m) * m), lam(static_cast<std::size_t>(m));
  const std::vector<double> g = matrix_half(1, m), e = matrix_half(options.randreg ? 2 : 0, m);
  get_caneig(m, g.data(), e.data(), hh.data(), lam.data());
  return lam;
}

// The name of the copy kept for tuning factor ptune of the file name:
// ".tau=" and the factor, 3 decimals (for 0.5 "BestPoint.tau=0.500").
std::string tau_name(const std::string& name, double ptune) {
  return fmt::trimmed(name) + ".tau=" + std::string(fmt::strip(fmt::F(ptune, 10, 3)));
}

// copy_text: the text file from as a new file to (written under a
// temporary name and renamed when whole); false, with nothing written,
// when from cannot be read whole.
bool copy_text(const std::string& from, const std::string& to) {
  TextFile in;
  if (!in.open(from)) return false;
  std::string text;
  std::string_view line;
  LineRead st;
  while ((st = in.next(line)) == LineRead::Ok) (text += line) += '\n';
  if (st == LineRead::Error) return false;
  io::open_unit(io::kPenFiles, to, io::Mode::Replace);
  if (!text.empty()) {
    text.pop_back();  // write_line ends the last line
    io::write_line(io::kPenFiles, text);
  }
  io::close_unit(io::kPenFiles);
  return true;
}

// keep_factor_point: the point of tuning factor ptune kept for later runs:
// "BestPoint" as the factor left it, first line and all, in
// "<bestfile>.tau=<factor>", so that the file copied back to "BestPoint"
// is read by --best (and -c) as the point of that factor; and the AI
// files beside it under the same suffix when they belong to that point
// (the stamp of "AvInfoParms" is its checksum), for the sampling errors
// of --best --readai.  AI files of that name left by an earlier run are
// removed when this point has none, as they would be of another point.
// found false: the factor has no point, and the files of its name that an
// earlier run left are removed, as they would be read as its point.
// Factors of 1000 or more keep nothing.
void keep_factor_point(double ptune, bool found = true) {
  // check inputs
  if (ptune >= 1000.0) return;
  const std::string best = fmt::trimmed(filenames.bestfile);
  const std::string pars = fmt::trimmed(filenames.aiparsfile), covs = fmt::trimmed(filenames.aicovsfile);

  // write: the point, then its AI files
  if (!found || !copy_text(best, tau_name(best, ptune))) std::remove(tau_name(best, ptune).c_str());
  std::uint64_t sum = 0;
  const AiStamp st = ai_file_stamp(pars);
  const bool tied = found && st.present && st.readable && bestpoint_checksum(best, sum) && st.sum == sum;
  for (const std::string& name : {covs, pars})
    if (!tied || !copy_text(name, tau_name(name, ptune))) std::remove(tau_name(name, ptune).c_str());
}

// Rows of a matrix: row number, then from column 7 six values a line
// (eight with wide output, fourteen wider), continuations from column 7.
void write_matrix_rows(int unit, const std::vector<double>& a, int n) {
  const int per_line = options.wider ? 14 : options.wide_output ? 8 : 6;
  for (int i = 1; i <= n; ++i) {
    std::string line = fmt::I(i, 4) + "  ";
    for (int j = 1; j <= n; ++j) {
      if (j > 1 && (j - 1) % per_line == 0) {
        io::write_line(unit, line);
        line = std::string(6, ' ');
      }
      fmt::put_real(line, fmt::Real::G, a[static_cast<std::size_t>((i - 1) + (j - 1) * n)], 13, 5);
    }
    io::write_line(unit, line);
  }
}

// write_sig: the title and the block of effect irand: correlations left of
// the diagonal, variances and covariances on and right of it.
void write_sig(int unit, const std::string& title, const Arr2<double>& sig, int irand) {
  const int n = model.kkfit(irand), m = numbers.mfit;
  auto s = [&](int i, int j) { return sig(static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j - 1) * m, irand); };
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double x = s(std::min(i, j), std::max(i, j));
      if (j < i) {
        const double d = s(i, i) * s(j, j);
        x = d > 0.0 ? x / std::sqrt(d) : 0.0;
      }
      a[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = x;
    }
  io::write_line(unit, title);
  write_matrix_rows(unit, a, n);
}

// write_bend: the report of one tuning factor, and its best point kept;
// unpen_converged: the unpenalised analysis of the series (whose maximum
// is the reference) converged, or there was none.
void write_bend(int ipen, double ptune, double xlikep, double xlikeup, bool unpen_converged) {
  // set up
  const auto& p = penalties;
  const int kq = model.kkfit(1);
  std::vector<double> ce = canonical_eigenvalues_of_best(kq);
  std::vector<double> ceq(ce.begin(), ce.begin() + kq);
  const bool caneig = p.penchoice == "CANEIG";

  // screen
  io::screen(" Tuning factor     = " + fmt::F(ptune, 20, 10));
  io::screen(" Scaling factor    = " + fmt::F(p.penscale, 20, 10));
  io::screen(" Penalized log L   = " + fmt::F(xlikep, 20, 10));
  io::screen(" Unpenalized log L = " + fmt::F(xlikeup, 20, 10) +
             (p.xlikup0 != 0.0 ? fmt::F(xlikeup - p.xlikup0, 20, 10) : std::string()));
  if (caneig) {
    io::screen(" Estimates of canonical eigenvalues");
    std::string line;
    for (int i = 0; i < kq; ++i) {
      line += fmt::F(ceq[static_cast<std::size_t>(i)], 10, 6);
      if ((i + 1) % 8 == 0 || i + 1 == kq) {
        io::screen(line);
        line.clear();
      }
    }
  }

  // canonical eigenvalues and log L, one line per factor
  open_pen(filenames.pencanfile, io::Mode::Append);
  std::string lead;
  fmt::put_count(lead, ipen, 3);
  lead += fmt::real_field(fmt::Real::F, ptune, 9, 3) + fmt::real_field(fmt::Real::F, xlikep, 16, 3) +
          fmt::real_field(fmt::Real::F, xlikeup, 16, 3);
  if (caneig)
    write_values(io::kPenFiles, lead, ceq, 10, 8, 4);
  else
    io::write_line(io::kPenFiles, lead + (p.xlikup0 != 0.0 ? fmt::real_field(fmt::Real::F, xlikeup - p.xlikup0, 16, 3) : std::string()));
  io::close_unit(io::kPenFiles);

  // the best point, appended to the series' file (which also rewrites
  // "BestPoint" with it) and in a file of its own
  open_pen(filenames.penbestfile, io::Mode::Append);
  io::write_line(io::kPenFiles, fmt::free(ptune, xlikep, xlikeup, p.penscale));
  writebestpoint(0, -io::kPenFiles);
  io::close_unit(io::kPenFiles);
  keep_factor_point(ptune);

  // the estimates of this factor
  open_pen(filenames.penestfile, io::Mode::Append);
  const int u = io::kPenFiles;
  io::write_line(u, " ");
  io::write_line(u, std::string(78, '*'));
  io::write_line(u, " Tuning factor     = " + fmt::F(ptune, 20, 10) + fmt::F(p.penscale, 20, 10) +
                        (caneig ? "    " + p.pen_form : std::string()));
  if (caneig && p.pen_form == "BETAORDS")
    io::write_line(u, " Range for lambdas = " + fmt::F(p.lambda_upp, 20, 10) + fmt::F(p.lambda_low, 20, 10));
  io::write_line(u, " Penalized log L   = " + fmt::F(xlikep, 20, 10));
  io::write_line(u, " Unpenalized log L = " + fmt::F(xlikeup, 20, 10) + fmt::F(xlikeup - p.xlikup0, 20, 10));
  if (p.xlikup0 != 0.0) io::write_line(u, " Maximum log L     = " + fmt::F(p.xlikup0, 20, 10));
  // the file is what is kept of the series: a search that stopped short
  // says so here, not only on the screen
  if (p.xlikup0 != 0.0 && !unpen_converged)
    io::write_line(u, " *** No convergence for the unpenalised analysis: \"Maximum log L\" may lie below the maximum");
  if (!maximise.converged) {
    io::write_line(u, " *** No convergence for this tuning factor: the estimates below are not");
    io::write_line(u, "     its penalised maximum - treat them with caution !!!");
  }
  if (ce[0] < 0.0) {
    // no canonical form: from the matrices of the best point
    const std::vector<double> lam = canonical_eigenvalues_of_matrices();
    std::copy(lam.begin(), lam.begin() + std::min(numbers.mfit, kq), ceq.begin());
  }
  std::string line = " Estimates of canonical eigenvalues ";
  io::write_line(u, line);
  line.clear();
  for (int i = 0; i < kq; ++i) {
    fmt::put_real(line, fmt::Real::F, ceq[static_cast<std::size_t>(i)], 10, 6);
    if ((i + 1) % 8 == 0 || i + 1 == kq) {
      io::write_line(u, line);
      line.clear();
    }
  }
  const int m = numbers.mfit;
  Arr2<double> sig("sig", 1, static_cast<std::int64_t>(m) * m, 0, numbers.krand, 0.0);
  covvec2sig(sig);
  if (options.randreg) {
    io::write_line(u, " Estimates of residual covariances & correlations ");
    const int k0 = model.kkfit(0);
    for (int c = 1; c <= model.rr_resteps; ++c) {
      std::string t = " Class no." + fmt::I(c, 4);
      if (model.rr_resvar == "HET") t += "   Range" + fmt::count_field(model.me_range(1, c), 8) + fmt::count_field(model.me_range(2, c), 8);
      io::write_line(u, t);
      for (int i = 1; i <= k0; ++i) {
        std::string r = fmt::I(i, 4) + "  ";
        for (int j = 1; j <= i; ++j) fmt::put_real(r, fmt::Real::G, residualvars.eevec(ihmssf(j, i, k0), c), 13, 5);
        io::write_line(u, r);
      }
    }
  } else {
    write_sig(u, " Estimates of residual covariances & correlations ", sig, 0);
  }
  for (int irand = 1; irand <= numbers.krand; ++irand)
    write_sig(u, " Estimates for RE" + fmt::I(irand, 3) + "   \"" + fmt::trimmed(model.krandom(irand)) + "\"  ", sig, irand);
  io::close_unit(u);
}

}  // namespace

namespace bending_detail {

void write_bend_none(int ipen, double ptune, bool unpen_converged) {
  // set up
  const auto& p = penalties;
  const std::string none(kNoValidPoint);
  const std::string kept = tau_name(filenames.bestfile, ptune);

  // screen
  io::screen(" Tuning factor     = " + fmt::F(ptune, 20, 10));
  io::screen(" Penalized log L   = " + none);
  io::screen(" *** No valid point for this tuning factor: its search evaluated none it could take as its best");

  // the series' files, one line or record each
  open_pen(filenames.pencanfile, io::Mode::Append);
  io::write_line(io::kPenFiles, fmt::I(ipen, 3) + fmt::F(ptune, 9, 3) + "  " + none);
  io::close_unit(io::kPenFiles);
  open_pen(filenames.penbestfile, io::Mode::Append);
  io::write_line(io::kPenFiles, fmt::free(ptune, none));
  io::close_unit(io::kPenFiles);
  keep_factor_point(ptune, false);

  // the report of this factor, without estimates
  open_pen(filenames.penestfile, io::Mode::Append);
  const int u = io::kPenFiles;
  io::write_line(u, " ");
  io::write_line(u, std::string(78, '*'));
  io::write_line(u, " Tuning factor     = " + fmt::F(ptune, 20, 10) + fmt::F(p.penscale, 20, 10) +
                        (p.penchoice == "CANEIG" ? "    " + p.pen_form : std::string()));
  io::write_line(u, " Penalized log L   = " + none);
  io::write_line(u, " Unpenalized log L = " + none);
  if (p.xlikup0 != 0.0) io::write_line(u, " Maximum log L     = " + fmt::F(p.xlikup0, 20, 10));
  if (p.xlikup0 != 0.0 && !unpen_converged)
    io::write_line(u, " *** No convergence for the unpenalised analysis: \"Maximum log L\" may lie below the maximum");
  io::write_line(u, " *** No valid point for this tuning factor: its search evaluated none it could take as its best,");
  io::write_line(u, "     so no estimates are given" +
                        (ptune < 1000.0 ? " and no \"" + kept + "\" is kept" : std::string()));
  io::close_unit(u);
}

}  // namespace bending_detail

namespace {

struct Series {
  int ipen = 1;
  bool unpen_converged = true;  // the unpenalised analysis, when there is one
  bool found = false;           // the factor in hand found a best point
  double xlike_pen = 0.0;
  double xlike_unpen = 0.0;
};

// get_bend_ests: the estimation for factor ptvec(ipen) and its report;
// false when the estimation was a single log L evaluation (the series
// ends there).  The factor's best point is the best point its search
// evaluated (s.found), or none.
bool get_bend_ests(Series& s) {
  auto& p = penalties;
  auto& e = estimates;
  p.ptune = p.ptvec(s.ipen);
  // no best point yet: any valid point the search evaluates is better
  // than none, however low its penalised log L
  e.has_best = false;
  e.parbest.fill(0.0);
  // the point of "BestPoint" that a continuation's first analysis starts
  // from is a point a search wrote, which may lie within the searches' own
  // floors but beyond the margins of a start: moved to those it is another
  // point, whose log L is not the one written.  A canonical eigenvalue the
  // searches left below kSmallCan is taken as it stands; correlations whose
  // smallest eigenvalue is below 0.01 are too where the run evaluates that
  // point alone (--like1), while a search still moves its start off them
  // without a word, which lets it leave a near-singular matrix it stopped at
  const bool stored_start = runresults.start_from_best && s.ipen == 1;
  if (p.ptune > 0.0) {
    if (p.penchoice == "CANEIG" && p.can_form != "NO-CANON" && !stored_start) constrain_caneig(kSmallCan, e.parvec);
    if ((p.penchoice == "COVARM" || p.penchoice == "CORREL") && p.modifyrg && !(stored_start && options.loglikeonly))
      check_rgstart();
  }
  if (!get_estimates()) return false;
  s.found = e.has_best;
  if (!s.found) {
    bending_detail::write_bend_none(s.ipen, p.ptvec(s.ipen), s.unpen_converged);
    return true;
  }
  if (p.ptune == 0.0 && (p.xlikup0 == 0.0 || e.xbest > p.xlikup0)) p.xlikup0 = e.xbest;
  // the unpenalised log L at the penalised maximum, best point untouched:
  // of the point as it stands, as --valid and -c --like1 take it from the
  // files written below (a matrix near singular by the searches' rule,
  // where a penalty drew the search far off, is still that point)
  s.xlike_pen = e.xbest;
  p.ptune = 0.0;
  e.parvec = e.parbest;
  double fvalue = 0.0;
  loglike_as_given(e.parvec, e.nparm, fvalue, s.xlike_unpen, LoglikeMode::ValueOnly);
  p.ptune = p.ptvec(s.ipen);
  p.xlike_unpen = s.xlike_unpen;
  write_bend(s.ipen, p.ptvec(s.ipen), s.xlike_pen, s.xlike_unpen, s.unpen_converged);
  return true;
}

// refuse_canonical_unshared: the canonical decomposition takes the
// residual matrix as a whole and cannot hold one of its covariances at
// zero, so a residual covariance that no pair of records shares would be
// estimated from no information and reported.  A run that estimates stops
// before its first evaluation, naming the covariances (the first ten of
// them), the penalty and the penalties that hold them; one log L at the
// values given (--like1) is that of those values and goes on.
void refuse_canonical_unshared() {
  // check inputs
  if (options.loglikeonly || estimates.para_form(0) != ParForm::CanonDec) return;
  const std::vector<std::string> unshared = unshared_residual_lines();
  if (unshared.empty()) return;

  // write
  constexpr std::size_t kNamed = 10;
  const std::string effect = fmt::trimmed(model.krandom(numbers.krand >= 1 ? 1 : 0));
  int n = 0;
  errl_set(++n, fmt::free("***** ERROR : PENALTY CANEIG with a residual covariance that no pair of records shares"));
  for (std::size_t k = 0; k < std::min(unshared.size(), kNamed); ++k) errl_set(++n, fmt::free("      " + unshared[k]));
  if (unshared.size() > kNamed)
    errl_set(++n, fmt::free("      ... and", static_cast<int>(unshared.size() - kNamed), "more such covariances"));
  errl_set(++n, fmt::free("      ... the penalty on canonical eigenvalues estimates the residual matrix and that of \"" +
                          effect + "\" through their canonical decomposition, which cannot hold one covariance at"
                          " zero: it would be estimated from no information"));
  errl_set(++n, fmt::free("      ... a penalty on the covariance or correlation matrices holds it at zero: PENALTY COVARM"
                          " or CORREL, e.g. PENALTY COVARM " + effect + " PHENV 0.5"));
  write_errlines(1, n, true);
}

// restart_from_matrices: the parameter vector from the matrices in force.
// Before the first analysis of the series (first) those are the matrices
// the run started from, taken as the set-up took them (the starting
// values by their own rules, the point of "BestPoint" in a continuation
// as a point the program wrote), so that the series (or --like1) starts
// at that point and not at one with its small pivots raised (a pivot
// --norgmod keeps, the PEQ matrix's).
void restart_from_matrices(bool first) {
  if (first) {
    rebuild_start_parvec();
  } else {
    covs2parvec(false, true);
  }
  rinverse(decode_point(estimates.parvec, PointScope::Residual), 1);
}

void start_pen_file() {
  open_pen(filenames.penestfile, io::Mode::Write);
  const int u = io::kPenFiles;
  write_zlmhead(u, "Penalized estimation: Summary of results");
  write_zlmfiles(u);
  const int nq = numbers.nq;
  std::int64_t total = 0;
  for (int q = 1; q <= nq; ++q) total += means.nrec(q);
  io::write_line(u, label25("No. of traits") + fmt::count_field(nq, 7));
  for (int q = 1; q <= nq; ++q) {
    const std::string lead = q == 1 ? label25("No. of records") + fmt::count_field(total, 7) + "  " : std::string(34, ' ');
    io::write_line(u, lead + fmt::count_field(means.nrec(q), 7) + "  " + fmt::pad(model.trait(q), 20));
  }
  io::write_line(u, label25("No. of parameters") + fmt::count_field(estimates.nparm, 7));
  io::write_line(u, " " + fmt::pad("Penalty form ", 23) + penalties.penchoice);
  io::write_line(u, " ");
  io::close_unit(u);
}

}  // namespace

void bending() {
  // set up
  auto& p = penalties;
  auto& mx = maximise;
  if (options.details) io::screen(fmt::free("Begin BENDING"));
  p.xlik00 = 0.0;
  check_penalty_orders();
  refuse_canonical_unshared();
  const bool canon_rr = estimates.para_form(1) == ParForm::CanonDec && options.randreg;
  const bool matrices = p.penchoice == "COVARM" || p.penchoice == "CORREL";
  // A target that cannot be used stops the run before any result file of
  // the series is opened, so that those of an earlier run stay as they
  // were: one from the file is read and checked first of all, one made
  // from the matrices (PHENV) when they are there.
  const bool target_file = matrices && (p.read_pentarget || p.no_unpen);
  if (target_file) get_pentarget();
  Series s;

  // one penalised analysis
  if (p.singlepen) {
    if (options.search_may) mx.search_type = 8;
    if (canon_rr) options.canrreg = true;
    s.ipen = 1;
    p.xlikup0 = 0.0;
    options.penalize = true;
    if (matrices && !target_file) get_pentarget();
    start_pen_file();
    if (!get_bend_ests(s)) return;
    if (s.found)
      write_estimates();
    else
      io::screen(" ... no estimates written: the penalised analysis found no valid point");
  } else {
    // a series: the unpenalised analysis first when the first factor is 0
    int first = 1;
    if (p.ptvec(1) == 0.0) {
      options.penalize = false;
      const int saved = mx.search_type;
      if (mx.search_type == 8) {
        mx.search_type = 6;
        options.pxem = true;
      }
      if (p.penchoice == "CANEIG") {
        estimates.parlogs.fill(0);
        options.canrreg = false;
      }
      restart_from_matrices(true);
      if (!get_estimates()) return;
      // without a point of its own there is no unpenalised maximum (0:
      // none), and "BestPoint" holds another analysis's point
      const bool found = estimates.has_best;
      keep_factor_point(0.0, found);
      if (!found) io::screen(" Unpenalised analysis: " + std::string(kNoValidPoint) + " - no maximum log L to compare with");
      s.unpen_converged = mx.converged;
      p.xlik00 = p.xlikup0 = found ? estimates.xbest : 0.0;
      p.no_unpen = false;
      mx.search_type = saved;
      first = 2;
      if (p.penchoice == "CANEIG") {
        // the eigenvalues of the unpenalised estimates: the unpenalised
        // analysis has no canonical form, and penalties.caneig still holds
        // those of the starting values
        const std::string lead = fmt::I(1, 3) + fmt::F(0.0, 9, 2);
        open_pen(filenames.pencanfile, io::Mode::Append);
        if (found) {
          const std::vector<double> ce = canonical_eigenvalues_of_matrices();
          if (p.pen_form == "BETAORDS" && !p.lrange_set) {
            p.lambda_upp = ce.front();
            p.lambda_low = ce.back();
            p.lrange_set = true;
          }
          write_values(io::kPenFiles,
                       lead + fmt::real_field(fmt::Real::F, estimates.xbest, 16, 3) +
                           fmt::real_field(fmt::Real::F, estimates.xbest, 16, 3),
                       ce, 10, 8, 4);
        } else {
          io::write_line(io::kPenFiles, lead + "  " + std::string(kNoValidPoint));
        }
        io::close_unit(io::kPenFiles);
      }
    } else {
      p.xlikup0 = 0.0;
    }

    // settings of the penalised analyses
    options.penalize = true;
    if (options.search_may) mx.search_type = 8;
    options.pxem = false;
    if (p.penchoice == "CANEIG") mx.aiconv_like *= 0.05;
    if (canon_rr) options.canrreg = true;
    if (matrices && !target_file) get_pentarget();
    if (p.pen_form == "BETAORDS") {
      if (!p.lrange_set) {
        errl_set(1, fmt::free("Penalty form \"" + p.pen_form + "\" but range not set!"));
        write_errlines(1, 1, true);
      }
      p.lambda_low = std::max(p.lambda_low - numbers.small, 0.0);
      p.lambda_upp = std::min(p.lambda_upp + numbers.small, 1.0);
      p.ceig_min = p.lambda_low + numbers.small;
      p.ceig_max = p.lambda_upp - numbers.small;
    }
    start_pen_file();

    // the factors in the order given
    for (s.ipen = first; s.ipen <= p.npenal; ++s.ipen) {
      restart_from_matrices(s.ipen == 1);
      if (!get_bend_ests(s)) return;
      // a factor without a point, or a series whose unpenalised analysis
      // found none, has no change in log L to judge
      if (s.found && p.xlikup0 != 0.0 && p.limitlogl && std::fabs(s.xlike_unpen - p.xlikup0) > p.penliklim) {
        io::screen(fmt::free("Reached specified limit for change in log L"));
        io::screen(fmt::free(p.ptvec(s.ipen), s.xlike_unpen, p.xlikup0, p.penliklim));
        open_pen(filenames.penestfile, io::Mode::Append);
        const int u = io::kPenFiles;
        io::write_line(u, fmt::free("Reached specified limit for change in log L"));
        io::write_line(u, fmt::free("   Tuning factor              =", p.ptvec(s.ipen)));
        io::write_line(u, fmt::free("   Unpenalized log likelihood =", s.xlike_unpen));
        io::write_line(u, fmt::free("   Maximum  log likelihood    =", p.xlikup0));
        io::write_line(u, fmt::free("   Limit given                =", p.penliklim));
        io::close_unit(u);
        write_estimates();
        break;
      }
    }
  }

  // write: the footer
  open_pen(filenames.penestfile, io::Mode::Append);
  write_zlmbottom(io::kPenFiles);
}

namespace {

// cut_record: a record of the file (name) that does not end as its form
// says, record no. `record` from line `first`, stops the run: a series
// killed while it appended leaves one, and its numbers would be taken for
// another point.  The records before it are evaluated and written.
[[noreturn]] void cut_record(const std::string& name, int record, std::int64_t first, const std::string& why) {
  close_input(io::kPenBestIn);
  errl_set(1, fmt::free("Validation run: record " + std::to_string(record) + " of \"" + name + "\" (from line " +
                        std::to_string(first) + ") is not a whole record: " + why));
  errl_set(2, fmt::free(" ... a series stopped while it appended to the file leaves such a record: delete it, or run"
                        " its tuning factor again"));
  int n = 2;
  if (record > 1)
    errl_set(++n, fmt::free(" ... the records before it are evaluated in \"" + fmt::trimmed(filenames.validfile) +
                            "\""));
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

// no_point_record: line is the one line of a record of an analysis that
// found no point (write_bend_none): its tuning factor, then the words.
bool no_point_record(std::string_view line) {
  io::FreeItems items(line);
  std::string_view tok;
  double x = 0.0;
  return items.next(tok) && io::parse_real(tok, x) && fmt::strip(items.rest()) == kNoValidPoint;
}

// put_valid_line: one line of the validation run, to its file and the screen.
void put_valid_line(const std::string& out) {
  io::open_unit(io::kValidLogL, fmt::trimmed(filenames.validfile), io::Mode::Append);
  io::write_line(io::kValidLogL, out);
  io::close_unit(io::kValidLogL);
  io::screen(out);
}

}  // namespace

void validation() {
  // check inputs
  const std::string name = fmt::trimmed(filenames.penbestfile);
  if (!open_input(io::kPenBestIn, name)) {
    errl_set(1, fmt::free("Validation run: Error opening \"" + name + "\""));
    write_errlines(1, 1, true);
  }

  // set up
  options.penalize = false;
  penalties.ptune = 0.0;
  auto& e = estimates;
  int count = 0;
  if (!e.covvec.allocated()) e.covvec.alloc("covvec", 1, std::max(e.nsigz, 1), 0.0);

  // compute: every stored point in turn
  std::string_view line, tok;
  for (;;) {
    const LineRead r = next_input_line(io::kPenBestIn, line);
    if (r == LineRead::Error)
      cut_record(name, count + 1, input_file(io::kPenBestIn)->line_no() + 1, "a line cannot be read");
    if (r != LineRead::Ok) break;
    if (blank_line(line)) continue;
    const std::int64_t first = input_file(io::kPenBestIn)->line_no();
    double v[3] = {0.0, 0.0, 0.0};
    io::FreeItems items(line);
    int got = 0;
    while (got < 3 && items.next(tok) && io::parse_real(tok, v[got])) ++got;
    // the record of a tuning factor that found no point has no matrices:
    // said on its line, with nothing evaluated
    if (got == 1 && no_point_record(line)) {
      put_valid_line(fmt::I(++count, 4) + fmt::F(v[0], 10, 3) + "  " + std::string(kNoValidPoint));
      continue;
    }
    if (got < 3)
      cut_record(name, count + 1, first,
                 "its first line " + fmt::quoted(fmt::strip(line).substr(0, 60)) +
                     " does not begin with the 3 numbers of a record (tuning factor, penalised and unpenalised log L)");
    ++count;
    e.parvec.fill(0.0);
    e.covvec.fill(0.0);
    model.cov.fill(0.0);
    double xx = 0.0;
    if (!readbestpoint(-io::kPenBestIn, e.covvec, xx, false, nullptr, name))
      cut_record(name, count, first, "its matrices are cut short or damaged (above)");
    // the writer ends every line: a last line without its end was cut
    // within it, and its last number may be the first digits of another
    if (!input_file(io::kPenBestIn)->line_ended())
      cut_record(name, count, first,
                 "its last line, line " + std::to_string(input_file(io::kPenBestIn)->line_no()) +
                     ", has no line end: the file was cut within it");
    // the record is a point a penalised series wrote: its parameters are
    // taken as that series took them (a small pivot is no fault to raise),
    // and what this run cannot take as it is (a covariance it holds at
    // zero, a pivot below the floor of every factor) is said on its line
    const Arr2<double> read = model.cov;
    covs2parvec(false, false, true);
    Arr1<double> point = e.parvec;
    point_covariances(point);
    const std::string changed = point_change(read);
    double fvalue = 0.0, xlvalid = 0.0;
    loglike(e.parvec, e.nparm, fvalue, xlvalid, LoglikeMode::ValueOnly);

    // write
    // an invalid point (-1e36) in a field it fits, and said to be one; a
    // valid log L lower still is a value, not a refusal
    const bool invalid = refused_point(xlvalid);
    put_valid_line(fmt::I(count, 4) + fmt::F(v[0], 10, 3) +
                   (invalid ? fmt::E(xlvalid, 20, 6) : fmt::F(xlvalid, 20, 4)) + fmt::F(v[1], 20, 4) +
                   fmt::F(v[2], 20, 4) + changed + (invalid ? "  invalid point" : ""));
  }
  close_input(io::kPenBestIn);
}

}  // namespace zl
