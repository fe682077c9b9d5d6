// The summary of the sampling run, "SumSampleAI.out": the information
// matrix, the estimated matrices, and the means and variances over the
// samples against the estimates and the inverse AI matrix, with the notes
// on what the run can tell of their differences.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "simulation/sampleai.h"
#include "simulation/samplerun.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/simulation_record.h"

namespace zl::sample_aimatrix_detail {

// ---- summary ---------------------------------------------------------------------------------

namespace {

// Sends one text to both the screen and the summary unit. The unit has to be open by then, which
// write_summary sees to before anything else.
void wr_mm2(const std::string& mm2) {
  const std::string s(fmt::trim(mm2));
  io::screen(s);
  io::write_line(io::kSumSample, s);
}

// For the detail that belongs in the file but would crowd the screen: nothing written through here
// is echoed.
void file_line(const std::string& s) { io::write_line(io::kSumSample, s); }

// values nine per line in G13.6
void nine_per_line(const std::vector<double>& v, std::size_t n) {
  std::string line;
  for (std::size_t k = 0; k < n; ++k) {
    fmt::put_real(line, fmt::Real::G, v[k], 13, 6);
    // A line goes out at every ninth value and after the last one, so 20 values give lines of 9, 9
    // and 2. With n of 0 nothing is written, and v must hold at least n values.
    if ((k + 1) % 9 == 0 || k + 1 == n) {
      file_line(line);
      line.clear();
    }
  }
}

std::string labelled(const std::string& text, int value) {
  fmt::Line l(text);
  l.tab(30) << "=" << fmt::I(value, 10);
  return l.str();
}

// Column E of a line: 100 |D - C| / C.  Where C is not available (NaN) or
// 0 (a parameter without information) it does not apply, and says so; a
// value too large for one decimal in 9 columns goes to exponent form:
// no field of asterisks.
constexpr const char* kNotApplicable = "n/a";
// Guards the division by C in section: NaN, an infinite value and 0 are all turned away.
bool percent_applies(double c) { return std::isfinite(c) && c != 0.0; }
std::string percent_field(double e) {
  if (!std::isfinite(e)) return fmt::A(kNotApplicable, 9);
  // Nine columns with one decimal leave seven digits before the point. 9999999.9 just fits, while
  // 9999999.95 would round to 10000000.0, ten characters wide.
  return std::fabs(e) < 9999999.95 ? fmt::real_field(fmt::Real::F, e, 9, 1) : fmt::E(e, 9, 2);
}

// What a section leaves for the notes under the legend.
struct SectionNotes {
  // The flags are only ever raised, never reset, and one object passes through both sections, so
  // each tells whether the case arose in either of them.
  bool no_c = false;    // C not available
  bool zero_c = false;  // C of 0
  bool marked = false;  // a line marked "* " or "**"
  bool marked_covariance = false;  // ... in the covariance section
};

// Prints one line per element and closes with the average of E. C comes through a 1-based callback
// because its source differs between the sections and may not exist; names, est and mean are plain
// vectors read at i - 1.
void section(const char* scale, int n, const std::vector<std::string>& names, const std::vector<double>& est,
             const std::vector<double>& mean, const std::function<double(int)>& cvar, const std::vector<double>& var,
             SectionNotes& notes) {
  wr_mm2(fmt::free("\"" + std::string(scale) + "\" scale: Means & variances over replicates"));
  std::string head(20, ' ');
  // Each heading takes 7 + 1 + 8 = 16 columns, the width of the G fields printed below it.
  for (const char* c : {"A", "B", "C", "D"}) head += std::string(7, ' ') + c + std::string(8, ' ');
  head += std::string(7, ' ') + "E";
  wr_mm2(head);
  double esum = 0.0;
  int ecount = 0;
  for (int i = 1; i <= n; ++i) {
    const double c = cvar(i);
    // ihmii gives the 1-based place of diagonal element i in the packed matrix, hence the - 1 for
    // the vector.
    const double d = var[static_cast<std::size_t>(ihmii(i, n) - 1)];
    const bool applies = percent_applies(c);
    // With C = 0.04 and D = 0.05, E is 100 * 0.01 / 0.04 = 25, which earns "**". The NaN of a line
    // where E does not apply is turned into "n/a" by percent_field.
    const double e = applies ? 100.0 * std::fabs(d - c) / c : std::nan("");
    // Lines without an E stay out of both sum and count, so they do not pull the average down.
    if (applies) {
      esum += e;
      ++ecount;
    }
    notes.no_c = notes.no_c || std::isnan(c);
    notes.zero_c = notes.zero_c || c == 0.0;
    // The limits are strict: an E of exactly 10 has no mark and one of exactly 20 has a single
    // star.
    const char* mark = !applies ? "  " : e > 20.0 ? "**" : e > 10.0 ? "* " : "  ";
    if (mark[0] == '*') {
      notes.marked = true;
      // The section is recognised by its title, so this literal must stay equal to the one
      // write_summary passes.
      notes.marked_covariance = notes.marked_covariance || std::string(scale) == "Covariance";
    }
    // Only a missing C is replaced by text here; a C of 0 is printed as a number, with "n/a" in
    // column E alone.
    const std::string cfield = std::isnan(c) ? fmt::A(kNotApplicable, 16) : fmt::G(c, 16, 7);
    std::string line(1, ' ');
    line += fmt::pad(names[static_cast<std::size_t>(i - 1)], 14) + fmt::I(i, 5) + fmt::G(est[static_cast<std::size_t>(i - 1)], 16, 7);
    line += fmt::G(mean[static_cast<std::size_t>(i - 1)], 16, 7) + cfield + fmt::G(d, 16, 7) + percent_field(e) + mark;
    wr_mm2(line);
  }
  // The label's 15 characters and 69 blanks make 84, the same as 1 + 14 + 5 + 4 * 16 in the lines
  // above, which puts the average under column E.
  wr_mm2(" " + std::string("Average (%)   ") + std::string(69, ' ') +
         percent_field(ecount ? esum / ecount : std::nan("")));
}

// Why lines are marked: what makes the variance over the samples (D) depart
// from that of the inverse AI matrix (C), as far as the run can tell.
void mark_notes(const SampleRun& w, const SectionNotes& notes) {
  const std::string in(24, ' '), more = in + "   ... ";
  const std::int64_t n = simulation.nrepsim;
  wr_mm2(in + "*, **: E above 10, above 20 - D departs from C by that much, through");
  // The relative standard error of a variance from n normal samples is sqrt(2 / (n - 1)): about
  // 10% for 201 samples, so single stars are then to be expected by chance.
  wr_mm2(more + "chance: E has a sampling error of about" + fmt::F(100.0 * std::sqrt(2.0 / static_cast<double>(n - 1)), 6, 1) +
         " with " + std::to_string(n) + " samples");
  if (w.mrep > n)
    wr_mm2(more + "the bounds on the samples, which rejected " + std::to_string(w.mrep - n) + " of " + std::to_string(w.mrep) +
           " draws");
  // This applies to the covariance section only: the parameters themselves are drawn directly, not
  // formed as products.
  if (w.chols && notes.marked_covariance)
    wr_mm2(more + "covariances drawn as products of factor elements, whose C holds to first order");
}

}  // namespace

// Opens the unit, then writes the heading, information matrix, estimated matrices, sections and
// legend in that order. The mean and variance of the sampled covariances (zbar, zvar) are read as
// they stand and must be filled before the call; those of the parameters are computed here, which
// is why w is not const.
void write_summary(SampleRun& w) {
  auto& e = estimates;
  const std::string name = fmt::trimmed(filenames.sumsampfile);
  io::open_unit(io::kSumSample, name, io::Mode::Write);
  write_zlmhead(io::kSumSample, "Summary sampling covariances using AI inverse");
  write_zlmfiles(io::kSumSample);

  // the information matrix
  file_line(fmt::free("Maximum of log likelihood found   =", e.xbest));
  file_line(fmt::free("Total no. of parameters           =", e.nparm));
  if (w.chols) {
    // over the parameters estimated; those held have rows of 0
    const int estimated = static_cast<int>(w.eig2.size());
    file_line(fmt::free("Condition no. of AI matrix (pars) =", w.conorg));
    file_line(fmt::free("... largest eigenvalue            =", w.orgmax));
    file_line(fmt::free("... smallest eigenvalue           =", w.orgmin));
    if (!w.held.empty()) {
      file_line(fmt::free("... of the parameters estimated   =", estimated));
      file_line(fmt::free("... held (not estimated, rows of 0 in the AI matrix) =", static_cast<int>(w.held.size())));
      std::string line;
      for (std::size_t k = 0; k < w.held.size(); ++k) {
        line += "   " + fmt::trimmed(e.parnames(w.held[k]));
        // Six names to a line, with the last line written even when it is not full.
        if ((k + 1) % 6 == 0 || k + 1 == w.held.size()) {
          file_line(line);
          line.clear();
        }
      }
    }
    file_line(" Eigenvalues of average information matrix ");
    nine_per_line(w.eig2, w.eig2.size());
    // Shown only when some eigenvalues of the estimated parameters were counted as zero, since the
    // threshold matters only then.
    if (w.nnz < estimated) {
      file_line(fmt::free("Ignored eigenvalues of AI < than  =", numbers.eigzer));
      file_line(fmt::free("... of the AI matrix, its rows in units scaled to a unit diagonal"));
      file_line(fmt::free("... no. of non-zero eigenvalues   =", w.nnz));
    }
    file_line(" Diagonal elements of inverse of AI matrix");
    file_line(" Smallest  =" + fmt::G(w.qqmin, 13, 6));
    file_line(" Largest   =" + fmt::G(w.qqmax, 13, 6));
  }

  // the estimated matrices
  if (w.jrand < 0) {
    file_line(" Sampling covariance matrices for all REs");
    file_line(" Eigenvalues ");
    // A negative jrand stands for all effects together; the loop starts at 0 to take in the
    // residual matrix.
    for (int k = 0; k <= w.krand; ++k) {
      file_line("\"" + fmt::trimmed(model.krandom(k)) + "\"");
      // Only the first krfit(k) values are listed, so a matrix fitted at reduced rank shows no
      // more eigenvalues than its rank.
      nine_per_line(w.eig1[static_cast<std::size_t>(k)], static_cast<std::size_t>(model.krfit(k)));
    }
  } else {
    file_line(" Sampling covariance matrix for RE \"" + fmt::trimmed(model.krandom(w.jrand)) + "\"");
    file_line(labelled(" Dimension of matrix", w.lfit));
    if (w.lrfit < w.lfit) file_line(labelled(" ... estimated at rank", w.lrfit));
    file_line(" Eigenvalues of covariance matrix");
    nine_per_line(w.eig1[static_cast<std::size_t>(w.jrand)], static_cast<std::size_t>(w.lrfit));
  }

  // what was sampled, and the two sections
  SectionNotes notes;
  // NaN marks C as unavailable and leads section to print "n/a" and raise no_c. Otherwise zz is a
  // full square matrix whose diagonal lies lsigs + 1 apart: for lsigs = 3, at 0, 4 and 8.
  auto cov_var = [&](int i) { return w.principal ? std::nan("") : w.zz[static_cast<std::size_t>(i - 1) * (w.lsigs + 1)]; };
  std::vector<double> cov_est(static_cast<std::size_t>(w.lsigs));
  // covvec is read from jbegin + 1 onwards, the stretch that holds the sampled elements.
  for (int i = 1; i <= w.lsigs; ++i) cov_est[static_cast<std::size_t>(i - 1)] = e.covvec(w.jbegin + i);
  std::vector<std::string> cov_names(static_cast<std::size_t>(w.lsigs));
  for (int i = 1; i <= w.lsigs; ++i) cov_names[static_cast<std::size_t>(i - 1)] = e.covnames(i);
  if (!w.chols) {
    wr_mm2(" *** Sampling elements of covariance matrix from MVN");
    if (simulation.truncate) wr_mm2(" Disregarding samples whose correlation matrix has eigenvalues < 10**(-4)");
  } else {
    wr_mm2(labelled(" No. of parameters", w.lparm));
    // A symmetric matrix of order lparm has this many distinct elements, for example 10 for 4
    // parameters.
    wr_mm2(labelled(" No. of sampling covariances", w.lparm * (w.lparm + 1) / 2));
    wr_mm2(" *** Sampling elements of Cholesky factor from MVN");
    for (int k = 0; k <= w.krand; ++k) {
      // When a single effect was sampled, the other matrices are passed over.
      if (w.jrand >= 0 && k != w.jrand) continue;
      if (w.jrand < 0) wr_mm2(fmt::free(k, fmt::pad(model.krandom(k), 20)));
      std::string piv = " Ordering of pivots:";
      for (int r = 1; r <= w.mfit; ++r) fmt::put_count(piv, e.index(r, k), 3);
      wr_mm2(piv);
      if (e.logdiagonals(k)) wr_mm2(" Using log transform. of diagonals");
    }
    io::screen("");
    // Fills sbar and svar from the samples, so it has to come before the section that prints them
    // as columns B and D.
    empirical(w.lparm, simulation.nrepsim, w.sbar.data(), w.svar.data());
    auto par_var = [&](int i) { return w.qq[static_cast<std::size_t>(i - 1) * (w.lparm + 1)]; };
    section("Parameter", w.lparm, w.gnames, w.gg, w.sbar, par_var, w.svar, notes);
  }
  // Printed on either sampling route, whereas the parameter section needs factor elements to have
  // been sampled.
  section("Covariance", w.lsigs, cov_names, cov_est, w.zbar, cov_var, w.zvar, notes);
  for (const char* s : {"A: Estimate from \"BestPoint\"", "B: Mean sample over replicates",
                        "C: Variance from average information matrix", "D: Variance over replicates ",
                        "E: Relative difference in variances: 100*|D-C|/C"})
    wr_mm2(std::string(24, ' ') + s);
  if (notes.no_c)
    wr_mm2(std::string(24, ' ') + "n/a: does not apply - a reduced-rank analysis has no information matrix of the covariances");
  if (notes.zero_c) wr_mm2(std::string(24, ' ') + "n/a: does not apply - C is 0 (no information: the value is not estimated)");
  // A single entry of 1 in kept is enough for this line, which is worded to follow on from the
  // note on a C of 0.
  if (std::find(w.kept.begin(), w.kept.end(), 1) != w.kept.end())
    wr_mm2(std::string(24, ' ') + "     ... or no sampling error (the AI matrix cannot separate it): kept at A, not drawn");
  // Comes after both sections because the marks it explains are collected while they print.
  if (notes.marked) mark_notes(w, notes);
  io::screen("");
  file_line("");
  wr_mm2(fmt::free("Output file: \"" + w.samples_file + "\""));
  wr_mm2(fmt::free("No. of samples written out       =", simulation.nrepsim));
  // The two counts differ only when draws were rejected, so the total is left out when it would
  // repeat the line before.
  if (w.mrep != simulation.nrepsim) wr_mm2(fmt::free("Total no. of samples drawn       =", w.mrep));
  write_zlmbottom(io::kSumSample);
}

}  // namespace zl::sample_aimatrix_detail
