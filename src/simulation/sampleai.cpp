#include "simulation/sampleai.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/aiforms.h"
#include "covariance/bestpoint.h"
#include "covariance/cholesky.h"
#include "covariance/covpoint.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "simulation/outputspace.h"
#include "simulation/randnos.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/simulation_record.h"

namespace zl {

// ---- kernels ---------------------------------------------------------------------------

void accumreps(int n, const double* vec, double* bar, double* var) {
  std::size_t ij = 0;
  for (int i = 0; i < n; ++i) {
    bar[i] += vec[i];
    for (int j = i; j < n; ++j) var[ij++] += vec[i] * vec[j];
  }
}

void empirical(int n, std::int64_t nrep, double* bar, double* var) {
  const double r = 1.0 / static_cast<double>(nrep - 1);
  std::size_t ij = 0;
  for (int i = 0; i < n; ++i) {
    const double m = bar[i] / static_cast<double>(nrep);
    for (int j = i; j < n; ++j, ++ij) var[ij] = (var[ij] - bar[j] * m) * r;
  }
  for (int i = 0; i < n; ++i) bar[i] /= static_cast<double>(nrep);
}

bool definite_on_own_scale(const double* half, int k, double floor) {
  // check inputs: a variance that is not positive leaves the matrix
  // indefinite on any scale
  for (int i = 1; i <= k; ++i)
    if (!(half[ihmii(i, k) - 1] > 0.0)) return false;

  // compute: the eigenvalues of the correlation matrix
  std::vector<double> r(half, half + static_cast<std::size_t>(k) * (k + 1) / 2), eig(static_cast<std::size_t>(k)),
      vecs(static_cast<std::size_t>(k) * k);
  scale_half(r.data(), k, unit_diagonal_scales(half, k));
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est = eigem(r.data(), eig.data(), numbers.zero, floor, es, k, vecs.data(), k, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, k);
  return ineg == 0;
}

namespace {

// The next line that is not blank; false at the end or on a read error.
bool next_nonblank(int iun, std::string_view& line) {
  for (;;) {
    if (next_input_line(iun, line) != LineRead::Ok) return false;
    if (!blank_line(line)) return true;
  }
}

// Row and column of an element line.
bool element_pair(std::string_view line, std::int64_t& i, std::int64_t& j) {
  io::FreeItems it(line);
  std::string_view a, b;
  return it.next(a) && it.next(b) && io::parse_int(a, i) && io::parse_int(b, j);
}

}  // namespace

AiHead ai_head(int iun) {
  AiHead h;
  std::string_view line;
  if (next_input_line(iun, line) != LineRead::Ok) return h;
  if (!line.empty() && line[0] == '#') {
    // a comment line, then log L and the count
    if (!next_nonblank(iun, line)) return h;
    io::FreeItems it(line);
    std::string_view a, b;
    h.ok = it.next(a) && it.next(b) && io::parse_real(a, h.logl) && io::parse_int(b, h.count);
    return h;
  }
  if (!io::read_real(line, h.logl)) return h;
  // no count given: the row of the last element line; the list is whole
  // when it ends on the last diagonal element after count(count+1)/2 lines
  std::int64_t i = 0, j = 0, lines = 0, last_j = 0;
  while (next_nonblank(iun, line) && element_pair(line, i, j)) {
    h.count = i;
    last_j = j;
    ++lines;
  }
  h.whole = last_j == h.count && lines == h.count * (h.count + 1) / 2;
  if (!rewind_input(iun) || next_input_line(iun, line) != LineRead::Ok) return h;
  h.ok = true;
  return h;
}

AiRead ai_elements(int iun, std::int64_t n, double* a, std::int64_t& bad_i, std::int64_t& bad_j) {
  std::int64_t ij = 0;
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = i; j <= n; ++j) {
      std::string_view line;
      io::FreeItems it(std::string_view{});
      std::string_view r, c, v;
      double x = 0.0;
      std::int64_t ri = 0, ci = 0;
      bool ok = next_nonblank(iun, line);
      if (ok) {
        it = io::FreeItems(line);
        ok = it.next(r) && it.next(c) && it.next(v) && io::parse_int(r, ri) && io::parse_int(c, ci) &&
             io::parse_real(v, x);
      }
      // an element no information matrix of estimates holds (as a file
      // damaged or written by hand may give) would pass the checks of a
      // matrix and fill the summary with values that say nothing
      const bool in_range = ok && std::fabs(x) <= io::kLargestValue;
      if (!in_range) {
        bad_i = i;
        bad_j = j;
        if (ok) a[ij] = x;
        return ok ? AiRead::OutOfRange : AiRead::NotElement;
      }
      a[ij++] = x;
    }
  return AiRead::Ok;
}

std::vector<RaisedPivot> sampling_factor(int n, double* low) {
  // set up: the variances, which the floor of each pivot is relative to
  auto L = [&](int i, int j) -> double& { return low[(i - 1) + static_cast<std::size_t>(j - 1) * n]; };
  std::vector<double> var(static_cast<std::size_t>(n) + 1);
  for (int i = 1; i <= n; ++i) var[static_cast<std::size_t>(i)] = L(i, i);
  std::vector<RaisedPivot> raised;

  // compute: column by column
  for (int i = 1; i <= n; ++i) {
    double p = L(i, i);
    bool none = p == 0.0;
    for (int k = i + 1; k <= n && none; ++k) none = L(k, i) == 0.0;
    if (none) continue;
    // A pivot is the part of the variance that the values before it leave
    // unexplained.  Its floor is a fraction of the variance, as a figure in
    // the units of the values would raise every pivot of a trait in small
    // units and draw its values with far more than their variance.
    const double floor = kPivotFloor * var[static_cast<std::size_t>(i)];
    if (p < floor || !(p > 0.0)) {
      // no positive floor: a column whose variance is not positive belongs
      // to no value with information, which every sample keeps
      if (!(floor > 0.0)) {
        for (int k = i; k <= n; ++k) L(k, i) = 0.0;
        continue;
      }
      raised.push_back({i, p, floor});
      p = floor;
    }
    const double sq = std::sqrt(p);
    L(i, i) = sq;
    for (int k = i + 1; k <= n; ++k) L(k, i) /= sq;
    for (int j = i + 1; j <= n; ++j)
      for (int k = i + 1; k <= j; ++k) L(j, k) -= L(j, i) * L(k, i);
  }

  // write: the strict upper triangle is zero
  for (int j = 2; j <= n; ++j)
    for (int i = 1; i < j; ++i) L(i, j) = 0.0;
  return raised;
}

namespace {

constexpr int kMaxRejections = 50;  // rejected draws in a row for one sample

// Working data of the run, shared by its steps.
struct SampleRun {
  int krand = 0, mfit = 1;
  int jrand = -1;            // the named matrix; -1 all
  int lfit = 0, lrfit = 0, lparm = 0, lsigs = 0;
  int ibegin = 0, jbegin = 0, lbegin = 0;
  std::string samples_file;
  bool chols = true, principal = false;
  bool have_sum = false;     // the checksum of the point of "BestPoint" ...
  std::uint64_t best_sum = 0;  // ... which the AI files must carry
  AiStamp stamp;             // the stamp that ends "AvInfoParms"

  std::vector<double> esum;              // 0..krand: trace of each estimate
  std::vector<std::vector<double>> eig1; // 0..krand: its eigenvalues
  std::vector<double> aicovs;            // half-stored nsigs, then its inverse
  std::vector<double> zz;                // lsigs by lsigs block
  std::vector<double> cov20;             // lsigs: bounds of the components
  std::vector<double> aihalf;            // half-stored nparm, then its pseudo-inverse
  std::vector<double> aidiag;            // nparm: the diagonal of aihalf as read
  std::vector<double> eig2;              // nparm
  double conorg = 0.0, orgmax = 0.0, orgmin = 0.0;
  int nnz = 0;

  // drawing
  std::vector<double> qq, low, gg, gg20, ss, ww, ww1, v;
  std::vector<std::string> gnames;
  double qqmin = 1e36, qqmax = -1e36;
  std::vector<double> sbar, svar, zbar, zvar;
  std::int64_t mrep = 0, irep = 0;
  bool invalid = false;
};

// Message lines 1..n of the buffer, and the run ends.
[[noreturn]] void stop_with_errlines(int n) {
  write_errlines(1, n, true);
  stopzelmor();
}

[[noreturn]] void refuse(const std::string& line) {
  errl_set(1, fmt::free(line));
  stop_with_errlines(1);
}

// ---- checks and sizes ------------------------------------------------------------------------

// The parameters of the canonical decomposition of a penalised analysis
// (eigenvalues and a transformation shared by two matrices) are neither
// factor elements nor covariances, and the AI files of such an analysis
// hold the information on them: drawn as either, they would give samples
// of no matrix of the model.  The run stops with why in line 2.
[[noreturn]] void refuse_canonical(const std::string& why) {
  errl_set(1, fmt::free("--sample not implemented for the canonical decomposition (form \"CanonDec\")"));
  errl_set(2, fmt::free(why));
  errl_set(3, fmt::free(" ... its parameters are no elements of Cholesky factors nor covariances: no samples drawn"));
  stop_with_errlines(3);
}

void check_run(SampleRun& w) {
  if (simulation.nrepsim < 2) {
    errl_set(1, fmt::free("Sampling from the AI matrix: no. of samples must be at least 2"));
    errl_set(2, fmt::free("... \"--sample\" followed by", simulation.nrepsim, "asks for fewer"));
    write_errlines(1, 2, true);
  }
  if (model.anal_type == 3 || model.anal_type == 4) refuse("--sample not implemented for random regression analyses");
  for (int k = 0; k <= w.krand; ++k)
    if (model.diagonal(k)) refuse("--sample not implemented for diagonal matrices");
  if (options.principal && !options.samplechols)
    refuse("Sampling of covariance components for \"PC\" analyses not possible");
  if (!options.samplechols && !options.singlemat) zlm_stop("all matrices not implemented");
  if (options.penalize && !penalties.no_canon)
    refuse_canonical(" ... the parameter file asks for it (PENALTY CANEIG): \"" + fmt::trimmed(filenames.aiparsfile) +
                     "\" and \"" + fmt::trimmed(filenames.aicovsfile) + "\" hold the information on its parameters");
}

void set_sizes(SampleRun& w) {
  int m = 0;
  set_nparms(m);
  auto& e = estimates;
  e.covvec.alloc("all covvv", 1, std::max(e.nsigz, 1), 0.0);
  fixparameters.fixcovcomp.alloc("alloc zbar", 1, std::max(e.nsigz, 1), 0);
  w.lfit = 0;
  for (int k = 0; k <= w.krand; ++k) w.lfit = std::max(w.lfit, model.kkfit(k));
  if (!options.singlemat) {
    w.jrand = -1;
    w.lparm = e.nparm;
    w.lsigs = e.nsigs;
    w.samples_file = "CovSamples_ALL.dat";
    return;
  }
  const std::string want = fmt::trimmed(simulation.rr_aimat);
  for (int k = 0; k <= w.krand && w.jrand < 0; ++k)
    if (fmt::trimmed(model.krandom(k)) == want) w.jrand = k;
  if (w.jrand < 0) {
    errl_set(1, fmt::free(" Sampling for single matrix chosen: \"" + want + "\""));
    errl_set(2, fmt::free(" Name not found amongst random effects!"));
    write_errlines(1, 2, true);
  }
  const int kk = model.kkfit(w.jrand), kr = model.krfit(w.jrand);
  w.lfit = kk;
  w.lrfit = kr;
  w.lparm = kr * (2 * kk - kr + 1) / 2;
  w.lsigs = kk * (kk + 1) / 2;
  for (int k = 0; k < w.jrand; ++k) {
    const int a = model.kkfit(k), b = model.krfit(k);
    w.ibegin += b * (2 * a - b + 1) / 2;
    w.jbegin += a * (a + 1) / 2;
  }
  w.samples_file = "CovSamples_" + want + ".dat";
}

// ---- input files -----------------------------------------------------------------------------

// A count taken from an element list that stops inside a matrix: the file
// was cut short, and the message says so on the line after nl.
int cut_note(const AiHead& h, int nl) {
  if (h.whole) return nl;
  errl_set(nl + 1, fmt::free(" ... its element lines stop inside the matrix: the file is cut short"));
  return nl + 1;
}

// No line that is not blank follows on unit iun.
bool nothing_after(int iun) {
  std::string_view line;
  return !next_nonblank(iun, line);
}

[[noreturn]] void missing_file(const std::string& name) {
  errl_set(1, fmt::free("***** ERROR : cannot open file \"" + name + "\""));
  errl_set(2, fmt::free(" ... --sample needs the files of an AI-REML run"));
  stop_with_errlines(2);
}

[[noreturn]] void element_error(const std::string& name, std::int64_t i, std::int64_t j, std::int64_t n) {
  // a file that fails at its end was cut short, as a run stopped while
  // writing it leaves it; an empty one holds not even its head
  const bool ended = nothing_after(io::kAvInfoIn);
  const bool empty = ended && rewind_input(io::kAvInfoIn) && nothing_after(io::kAvInfoIn);
  close_input(io::kAvInfoIn);
  errl_set(1, fmt::free("Some error reading from \"" + name + "\""));
  errl_set(2, fmt::free(" ... trying to read element", i, j, " limit=", n));
  int nl = 2;
  if (empty && ended) {
    errl_set(++nl, fmt::free(" ... the file is empty"));
  } else if (ended) {
    errl_set(++nl, fmt::free(" ... the file ends there: it is cut short"));
  }
  stop_with_errlines(nl);
}

[[noreturn]] void element_out_of_range(const std::string& name, std::int64_t i, std::int64_t j, double x) {
  close_input(io::kAvInfoIn);
  errl_set(1, fmt::free("Element of \"" + name + "\" beyond the range of an average information matrix"));
  errl_set(2, fmt::free(" ... element", i, j, "=", x));
  errl_set(3, fmt::free(" ... the limit is +-" + fmt::free_item(io::kLargestValue) + ": no samples drawn"));
  stop_with_errlines(3);
}

// Reads the n(n+1)/2 elements of the file open on unit kAvInfoIn into a;
// any fault ends the run with its message.
void elements_or_stop(const std::string& name, std::int64_t n, std::vector<double>& a) {
  a.assign(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  std::int64_t bi = 0, bj = 0;
  switch (ai_elements(io::kAvInfoIn, n, a.data(), bi, bj)) {
    case AiRead::Ok:
      return;
    case AiRead::OutOfRange:
      element_out_of_range(name, bi, bj, a[static_cast<std::size_t>(ihmssf(bi, bj, n) - 1)]);
    case AiRead::NotElement:
      element_error(name, bi, bj, n);
  }
}

// Ends the run when the AI file name (head h, open on kAvInfoIn) does not
// belong to the point of "BestPoint" (by the stamp w.stamp that ends
// "AvInfoParms", where it has one): the log L of both (tag: the file as
// the lines call it) or the stamps, then why and what to do.
void same_point_or_stop(const SampleRun& w, const std::string& name, const AiHead& h, const std::string& prefix,
                        const std::string& tag) {
  const AiTie tie = ai_tie(h.logl, w.stamp, estimates.xbest, w.have_sum, w.best_sum);
  if (tie == AiTie::Same) return;
  close_input(io::kAvInfoIn);
  int l = 1;
  if (tie == AiTie::OtherLogL) {
    errl_set(1, fmt::free(prefix + "Mismatch in likelihood values!"));
    errl_set(2, fmt::free(" ... from \"BestPoint\"", estimates.xbest));
    errl_set(3, fmt::free(" ... from \"" + tag + "\"", h.logl));
    errl_set(l = 4, fmt::free("These two files must be output from the same run"));
  } else {
    errl_set(1, fmt::free(prefix + "Mismatch in the points of \"BestPoint\" and \"" + name + "\"!"));
  }
  l = ai_tie_lines(tie, name, fmt::trimmed(filenames.bestfile), fmt::trimmed(filenames.aiparsfile), l + 1);
  errl_set(++l, fmt::free(" ... no samples drawn"));
  stop_with_errlines(l);
}

void read_aicovs(SampleRun& w) {
  const std::string name = fmt::trimmed(filenames.aicovsfile);
  const int n = estimates.nsigs;
  if (!open_input(io::kAvInfoIn, name)) missing_file(name);
  const AiHead h = ai_head(io::kAvInfoIn);
  if (!h.ok) element_error(name, 1, 1, n);
  same_point_or_stop(w, name, h, "", "AvInfoCovs");
  if (h.count != n) {
    close_input(io::kAvInfoIn);
    errl_set(1, fmt::free("No. ocf covariance components disagree!"));
    errl_set(2, fmt::free(" ... from parameter file/model =", n));
    errl_set(3, fmt::free(" ... from \"AvInfoCovs\"         =", h.count));
    write_errlines(1, cut_note(h, 3), true);
  }
  elements_or_stop(name, n, w.aicovs);
  close_input(io::kAvInfoIn);
}

// The form line of a matrix: its form, log-diagonal flag and pivot order
// (one entry per row, as the model has no residual steps here).
bool form_line(std::string_view line, int irand) {
  ParForm pf = ParForm::Variance;
  bool logs = false;
  std::vector<int> order;
  const int mfit = numbers.mfit;
  if (!parse_form_line(line, mfit, pf, logs, order) || static_cast<int>(order.size()) != mfit) return false;
  estimates.para_form(irand) = pf;
  estimates.logdiagonals(irand) = logs;
  for (int r = 1; r <= mfit; ++r) estimates.index(r, irand) = order[static_cast<std::size_t>(r - 1)];
  return true;
}

void read_aipars(SampleRun& w) {
  const std::string name = fmt::trimmed(filenames.aiparsfile);
  const int n = estimates.nparm;
  if (!open_input(io::kAvInfoIn, name)) missing_file(name);
  const AiHead h = ai_head(io::kAvInfoIn);
  if (!h.ok) element_error(name, 1, 1, n);
  if (h.count != n) {
    close_input(io::kAvInfoIn);
    errl_set(1, fmt::free("SampleAI: no. of parameters disagree!"));
    errl_set(2, fmt::free("  ... value from \"AvInfoParms\"        =", h.count));
    errl_set(3, fmt::free("  ... value worked out from .par file =", n));
    write_errlines(1, cut_note(h, 3), true);
  }
  same_point_or_stop(w, name, h, "SampleAI: ", "AvInfoPars");
  elements_or_stop(name, n, w.aihalf);

  // the separator line, then one form line per matrix
  std::string_view line;
  bool ok = next_input_line(io::kAvInfoIn, line) == LineRead::Ok;
  for (int k = 0; k <= w.krand && ok; ++k) ok = next_input_line(io::kAvInfoIn, line) == LineRead::Ok && form_line(line, k);
  close_input(io::kAvInfoIn);
  if (!ok) {
    errl_set(1, fmt::free("Error reading add. information for --sample from\"" + name + "\""));
    errl_set(2, fmt::free("  ... try running one more iterate: -c --aireml1 "));
    write_errlines(1, 2, true);
  }
  // a pivot order that is no order of the matrix's rows would address rows
  // it does not have
  for (int k = 0; k <= w.krand; ++k) {
    if (pivot_order_sound(estimates.index.ptr(1, k), model.kkfit(k))) continue;
    errl_set(1, fmt::free("Error reading add. information for --sample from\"" + name + "\""));
    errl_set(2, fmt::free("  ... the pivot order of " + ai_matrix_label(k) + " is no order of its", model.kkfit(k), "rows"));
    errl_set(3, fmt::free("  ... one more iterate (run options -c --aireml1) writes the file anew"));
    write_errlines(1, 3, true);
  }
  for (int k = 0; k <= w.krand; ++k)
    if (estimates.para_form(k) == ParForm::CanonDec)
      refuse_canonical(" ... \"" + name + "\" gives the form \"CanonDec\" for matrix " + std::to_string(k) + " (\"" +
                       fmt::trimmed(model.krandom(k)) + "\")");
}

// ---- the estimates on both scales ----------------------------------------------------------

// Matrix k of "BestPoint" (model.cov) cannot be the estimate of an
// analysis: the run stops naming it, what it holds and what to do.
[[noreturn]] void best_matrix_refused(int k, const std::string& what) {
  const std::string best = fmt::trimmed(filenames.bestfile);
  errl_set(1, fmt::free("\"" + best + "\": " + ai_matrix_label(k) + " is no estimate of a covariance matrix"));
  errl_set(2, fmt::free(what));
  errl_set(3, fmt::free(" ... --sample needs the \"" + best + "\" of the AI-REML run that wrote the AI files;"));
  errl_set(4, fmt::free("     run it again, or continue it (-c), to write the three files anew: no samples drawn"));
  stop_with_errlines(4);
}

// A value no covariance matrix of estimates holds (as a file damaged or
// written by hand may give) would fail the eigen-decomposition of its
// matrix, or fill the summary with values that say nothing.
void best_values_in_range(const SampleRun& w) {
  for (int k = 0; k <= w.krand; ++k) {
    const int n = model.kkfit(k) * (model.kkfit(k) + 1) / 2;
    for (int c = 1; c <= n; ++c)
      if (std::fabs(model.cov(c, k)) > io::kLargestValue)
        best_matrix_refused(k, fmt::free(" ... its value no.", c, "=", model.cov(c, k), " lies beyond +-" +
                                                                              fmt::free_item(io::kLargestValue)));
  }
}

void estimated_matrices(SampleRun& w) {
  w.esum.assign(static_cast<std::size_t>(w.krand) + 1, 0.0);
  w.eig1.assign(static_cast<std::size_t>(w.krand) + 1, {});
  std::vector<double> vv(static_cast<std::size_t>(w.mfit) * w.mfit);
  for (int k = 0; k <= w.krand; ++k) {
    if (w.jrand >= 0 && k != w.jrand) continue;
    const int kk = model.kkfit(k);
    auto& e = w.eig1[static_cast<std::size_t>(k)];
    e.assign(static_cast<std::size_t>(kk), 0.0);
    double es = 0.0;
    int ineg = 0;
    if (eigem(model.cov.ptr(1, k), e.data(), numbers.zero, numbers.eigzer, es, w.mfit, vv.data(), kk, ineg) !=
        EigStatus::Ok)
      best_matrix_refused(k, " ... its eigen-decomposition fails (values too far apart in size)");
    // the trace, as the bound on every sample is taken
    double tr = 0.0;
    for (int i = 1; i <= kk; ++i) tr += model.cov(ihmii(i, kk), k);
    w.esum[static_cast<std::size_t>(k)] = tr;
  }
}

void covariance_scale(SampleRun& w) {
  const int n = estimates.nsigs, ls = w.lsigs;
  w.zz.assign(static_cast<std::size_t>(ls) * ls, 0.0);
  w.cov20.assign(static_cast<std::size_t>(ls), std::numeric_limits<double>::infinity());
  // a reduced-rank analysis has no covariance-scale file: no element bound
  if (w.principal) return;
  read_aicovs(w);
  // The information on a component is in the inverse square of its units:
  // the pivot tolerance applies to the matrix scaled to a unit diagonal,
  // so that a trait in large units (AI elements far below eigzer) keeps
  // its components, and the inverse is scaled back.  The log determinant,
  // of the rows swept, is that of the matrix as read.
  const std::vector<double> sc = unit_diagonal_scales(w.aicovs.data(), n);
  scale_half(w.aicovs.data(), n, sc);
  double det = 0.0;
  int nrank = 0, nneg = 0;
  dxjxhf(w.aicovs.data(), det, numbers.eigzer, nrank, n, false, &nneg);
  scale_half(w.aicovs.data(), n, sc);
  for (int i = 1; i <= n; ++i)
    if (w.aicovs[static_cast<std::size_t>(ihmii(i, n) - 1)] != 0.0) det -= 2.0 * std::log(sc[static_cast<std::size_t>(i - 1)]);
  // An information matrix is positive (semi-)definite: one with a negative
  // pivot, or too large to invert, would give negative or infinite
  // sampling variances, so it is not the matrix of these estimates.
  const bool finite = std::all_of(w.aicovs.begin(), w.aicovs.end(), [](double x) { return std::isfinite(x); });
  if (nneg > 0 || !finite) {
    const std::string name = fmt::trimmed(filenames.aicovsfile);
    errl_set(1, fmt::free("Average information matrix in \"" + name + "\" is not positive definite"));
    if (nneg > 0) {
      errl_set(2, fmt::free(" ... negative pivots           =", nneg, " of", n));
    } else {
      errl_set(2, fmt::free(" ... its inverse has elements too large to represent"));
    }
    errl_set(3, fmt::free(" ... it cannot be the matrix of the estimates in \"BestPoint\": no samples drawn"));
    write_errlines(1, 3, true);
  }
  if (nrank < n) {
    errl_set(1, fmt::free("Average inform. matrix COVARIANCES not of full rank!"));
    errl_set(2, fmt::free("Log determinant            =", det));
    errl_set(3, fmt::free("Rank                       =", nrank, n));
    write_errlines(1, 3, false);
  }
  for (int i = 1; i <= ls; ++i)
    for (int j = i; j <= ls; ++j) {
      const double x = w.aicovs[static_cast<std::size_t>(ihmssf(w.jbegin + i, w.jbegin + j, n) - 1)];
      w.zz[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * ls] = x;
      w.zz[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * ls] = x;
    }
  for (int i = 1; i <= ls; ++i)
    w.cov20[static_cast<std::size_t>(i - 1)] =
        estimates.covvec(w.jbegin + i) + 15.0 * std::sqrt(w.zz[static_cast<std::size_t>(i - 1) * (ls + 1)]);
}

// The parameter vector of the best point in the forms, log diagonals and
// pivot orders of the analysis that wrote "AvInfoParms": the bookkeeping
// (names, positions) comes from the forward transform, and the values of
// each Cholesky factor are taken in the pivot order read, so that they are
// the parameters the information matrix belongs to.  No positive pivot is
// repaired: the analysis's factor diagonals may lie far below the floor of
// starting values (a pivot near 1e-4 is common at a correlation near 1),
// and a raised pivot would centre the samples on another matrix than the
// estimates.  Only a pivot that no positive definite "BestPoint" can give
// is repaired, and that repair is reported.
void best_point_parameters(SampleRun& w) {
  // set up: the arrays of the parameter vector
  auto& e = estimates;
  const int n = e.nparm, krand = w.krand, mfit = w.mfit;
  size_parvec(n, mfit, krand, 1);
  const Arr1<int> logs_read = e.logdiagonals;
  const Arr2<int> order_read = e.index;

  // compute: the forward transform, matrix by matrix
  e.mestep = 1;
  int pos = 0;
  for (int k = 0; k <= krand; ++k) {
    if (k == w.jrand) w.lbegin = pos;
    const int p0 = pos;
    transform_covs(k, pos, false, false);
    const bool chol_form = factor_form(e.para_form(k));
    if (!chol_form || model.diagonal(k)) continue;
    const int kk = model.kkfit(k), kr = model.krfit(k);
    std::vector<double> ww(static_cast<std::size_t>(kk) * (kk + 1) / 2);
    for (std::size_t ij = 0; ij < ww.size(); ++ij) ww[ij] = model.cov(static_cast<std::int64_t>(ij) + 1, k);
    std::vector<int> order(static_cast<std::size_t>(kk));
    for (int r = 1; r <= kk; ++r) order[static_cast<std::size_t>(r - 1)] = order_read(r, k);
    CholSettings s;
    s.reorder = false;
    s.neworder = false;
    int ld = logs_read(k);
    const CholReport rep = cholesky(ww.data(), std::numeric_limits<double>::min(), kk, kr, -1, order.data(), ld, s);
    for (const PivotNote& note : rep.notes)
      if (const int last = cholesky_lines(note, fmt::trimmed(model.krandom(k)), kk, 0.0); last > 0)
        write_errlines(1, last, note.action == PivotAction::Negative);
    int p = p0;
    for (int i = 1; i <= kr; ++i)
      for (int j = i; j <= kk; ++j) {
        if (!peq_element(k, i, j)) continue;
        double x = ww[static_cast<std::size_t>(ihmssf(order[static_cast<std::size_t>(i - 1)], order[static_cast<std::size_t>(j - 1)], kk) - 1)];
        if (i == j && logs_read(k)) x = std::log(x);
        e.parvec(++p) = x;
        e.parlogs(p) = i == j && logs_read(k);
      }
    e.logdiagonals(k) = logs_read(k);
    for (int r = 1; r <= kk; ++r) e.index(r, k) = order_read(r, k);
  }
}

// The parameter-scale AI matrix, its eigenvalues as read (for the summary),
// the parameters of the best point, and the pseudo-inverse in place.  The
// information on a factor element is in the inverse square of its units:
// an absolute tolerance would drop the elements of a trait in large units
// and keep a near dependency among those of a trait in small ones.  So the
// rank test and the eigenvalues the pseudo-inverse drops are those of the
// matrix whose rows of parameters in units are scaled to a unit diagonal.
// A log diagonal is free of units (its information does not change with
// them) and keeps its row: a tolerance on it means what it says in any
// units, as a direction of next to no information (a log diagonal at its
// bound) is dropped.  Stops the run on a matrix that is clearly not
// positive semi-definite.
void parameter_scale(SampleRun& w) {
  // set up: the matrix read, its eigenvalues in its own units, and the
  // parameters of the best point, which say which rows are log diagonals
  auto& e = estimates;
  const int n = e.nparm;
  const auto nn = static_cast<std::size_t>(n);
  e.para_form.alloc("all covv2", 0, w.krand, ParForm::Variance);
  e.index.alloc("all covv2", 1, w.mfit, 0, w.krand, 0);
  read_aipars(w);
  std::vector<double> vv(nn * nn);
  w.eig2.assign(nn, 0.0);
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est = eigem(w.aihalf.data(), w.eig2.data(), numbers.zero, numbers.eigzer, es, n, vv.data(), n, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, n);
  w.orgmax = w.eig2[0];
  w.orgmin = w.eig2[nn - 1];
  w.conorg = w.orgmax / w.orgmin;
  best_point_parameters(w);

  // compute: the eigen-decomposition of S A S
  w.aidiag.assign(nn, 0.0);
  for (int i = 1; i <= n; ++i) w.aidiag[static_cast<std::size_t>(i - 1)] = w.aihalf[static_cast<std::size_t>(ihmii(i, n) - 1)];
  std::vector<double> sc = unit_diagonal_scales(w.aihalf.data(), n);
  for (int i = 1; i <= n; ++i)
    if (e.parlogs(i)) sc[static_cast<std::size_t>(i - 1)] = 1.0;
  scale_half(w.aihalf.data(), n, sc);
  std::vector<double> eig(nn);
  if (const EigStatus est = eigem(w.aihalf.data(), eig.data(), numbers.zero, numbers.eigzer, es, n, vv.data(), n, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, n);
  // The same information as "AvInfoCovs" on another scale, and the
  // transform between the scales is regular: a clearly negative eigenvalue
  // (beyond the tolerance of a rank deficiency) is no information matrix.
  if (eig[nn - 1] < -numbers.eigzer) {
    const std::string name = fmt::trimmed(filenames.aiparsfile);
    errl_set(1, fmt::free("Average information matrix in \"" + name + "\" is not positive definite"));
    errl_set(2, fmt::free(" ... smallest eigenvalue       =", w.eig2[nn - 1]));
    errl_set(3, fmt::free(" ... it cannot be the matrix of the estimates in \"BestPoint\": no samples drawn"));
    write_errlines(1, 3, true);
  }
  if (ineg > 0) {
    errl_set(1, fmt::free("Average inform. matrix PARAMETERS not of full rank! "));
    errl_set(2, fmt::free("Smallest eigenvalue        =", w.eig2[nn - 1]));
    errl_set(3, fmt::free("Rank                       =", n - ineg, n));
    write_errlines(1, 3, false);
  }

  // write: the pseudo-inverse, S (S A S)^+ S
  std::vector<double> inv(nn);
  w.nnz = 0;
  for (std::size_t k = 0; k < nn; ++k) {
    inv[k] = eig[k] > numbers.eigzer ? 1.0 / eig[k] : 0.0;
    if (eig[k] >= numbers.eigzer) ++w.nnz;
  }
  std::size_t ij = 0;
  for (std::size_t i = 0; i < nn; ++i)
    for (std::size_t j = i; j < nn; ++j) {
      double x = 0.0;
      for (std::size_t k = 0; k < nn; ++k) x += vv[i + k * nn] * vv[j + k * nn] * inv[k];
      w.aihalf[ij++] = x;
    }
  scale_half(w.aihalf.data(), n, sc);
}

// ---- drawing ---------------------------------------------------------------------------------

// One vector around the estimates: restarted with new deviates as soon as
// an element passes its bound (restarts do not count as rejections).
void sample_mvn(SampleRun& w, int nn) {
  std::vector<double> z(static_cast<std::size_t>(nn));
  for (int j = 1; j <= nn;) {
    z[static_cast<std::size_t>(j - 1)] = snorm();
    double s = w.gg[static_cast<std::size_t>(j - 1)];
    for (int k = 1; k <= j; ++k)
      s += w.low[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(k - 1) * nn] * z[static_cast<std::size_t>(k - 1)];
    w.ss[static_cast<std::size_t>(j - 1)] = s;
    j = s > w.gg20[static_cast<std::size_t>(j - 1)] ? 1 : j + 1;
  }
  ++w.mrep;
}

// sample2cov: matrix irand from the parameters after position ibegin, its
// tests, and its components into result; sets w.invalid.  Every component
// is compared with its own bound, also in a reduced-rank matrix.
void sample2cov(SampleRun& w, int irand, int& counter, int& ibegin, double* result) {
  const int kk = model.kkfit(irand), lf = w.mfit;
  w.invalid = false;
  std::fill(result, result + static_cast<std::size_t>(kk) * (kk + 1) / 2, 0.0);
  w.invalid = decode_matrix(estimates.parvec, irand, ibegin, lf, w.v) == MatrixState::Invalid;
  if (w.invalid) return;
  // every form but "Original" taken as a factor
  const bool factor = estimates.para_form(irand) != ParForm::Original;
  auto S = [&](int i, int j) { return sigma_element(w.v.data(), lf, factor, i, j); };
  std::size_t ij = 0;
  double trace = 0.0;
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j) {
      const double x = S(i, j);
      if (x > w.cov20[static_cast<std::size_t>(counter++)]) {
        w.invalid = true;
        return;
      }
      result[ij++] = x;
      if (i == j) trace += x;
    }
  if (trace > 8.0 * w.esum[static_cast<std::size_t>(irand)]) w.invalid = true;
}

[[noreturn]] void too_many_rejections(const SampleRun& w) {
  errl_set(1, fmt::free("> 50 attempt to generate a (single) valid sample"));
  errl_set(2, fmt::free("... no. of samples drawn successfully so far ", w.irep));
  stop_with_errlines(2);
}

// write_sample: one accepted sample, the first opening the samples file:
// a run that stops before it has one (on its seeds, or on 50 rejected
// draws) leaves the samples of the run before as they were.
void write_sample(const SampleRun& w, const std::vector<double>& x, int n) {
  if (!io::unit_open(io::kCovSamples))
    io::open_unit(io::kCovSamples, w.samples_file, simulation.appendd ? io::Mode::Append : io::Mode::Write);
  std::string line;
  for (int i = 0; i < n; ++i) {
    line += ' ';
    line += fmt::free_item(x[static_cast<std::size_t>(i)]);
  }
  io::write_line(io::kCovSamples, line);
}

void start_drawing(SampleRun& w, int n, const std::vector<double>& cov) {
  w.low = cov;
  w.gg20.assign(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    w.gg20[static_cast<std::size_t>(i)] = w.gg[static_cast<std::size_t>(i)] + 15.0 * std::sqrt(cov[static_cast<std::size_t>(i) * (n + 1)]);
  for (const RaisedPivot& r : sampling_factor(n, w.low.data()))
    io::screen(fmt::free("small pivot of AI-inverse matrix: set to", r.raised, "=", kPivotFloor, "x its diagonal element, row", r.row));
  w.ss.assign(static_cast<std::size_t>(n), 0.0);
}

void sample_chols(SampleRun& w) {
  // set up: the block of the sampled parameters
  const int lp = w.lparm, n = estimates.nparm;
  w.qq.assign(static_cast<std::size_t>(lp) * lp, 0.0);
  for (int i = 1; i <= lp; ++i)
    for (int j = i; j <= lp; ++j) {
      const double x = w.aihalf[static_cast<std::size_t>(ihmssf(w.ibegin + i, w.ibegin + j, n) - 1)];
      w.qq[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * lp] = x;
      w.qq[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * lp] = x;
    }
  // A value without information (not estimated: a zero row) is no sign of
  // an overparameterised model, and is left out of the smallest.  The
  // variances of parameters in different units (a trait's units, their
  // logarithms) say nothing by their ratio: the warning compares each
  // variance relative to the inverse of its own information, the variance
  // it would have were the others known (the diagonal of the inverse of the
  // matrix scaled to a unit diagonal, 1 for a parameter the others do not
  // explain), which grows as the others come to explain it.
  double relmin = 1e36, relmax = -1e36;
  for (int i = 0; i < lp; ++i) {
    const double d = w.qq[static_cast<std::size_t>(i) * (lp + 1)];
    w.qqmax = std::max(w.qqmax, d);
    if (d == 0.0) continue;
    w.qqmin = std::min(w.qqmin, d);
    const double r = d * w.aidiag[static_cast<std::size_t>(w.ibegin + i)];
    relmin = std::min(relmin, r);
    relmax = std::max(relmax, r);
  }
  if (w.qqmin > w.qqmax) w.qqmin = w.qqmax;
  if (relmin <= relmax && 1000.0 * relmin < relmax) {
    errl_set(1, " " + fmt::free("Diagonal elements of inverse of AI matrix, each relative to the inverse of its AI"));
    errl_set(2, " " + fmt::free("diagonal element (the variance were the other parameters known)"));
    errl_set(3, " " + fmt::free("Smallest  =") + fmt::G(relmin, 13, 6));
    errl_set(4, " " + fmt::free("Largest   =") + fmt::G(relmax, 13, 6));
    errl_set(5, fmt::free("Such discrepancy could be a sign of an overparameterised model"));
    write_errlines(1, 5, false);
  }
  const int i1 = w.jrand >= 0 ? w.lbegin + 1 : 1;
  w.gg.assign(static_cast<std::size_t>(lp), 0.0);
  w.gnames.assign(static_cast<std::size_t>(lp), "");
  for (int i = 0; i < lp; ++i) {
    w.gg[static_cast<std::size_t>(i)] = estimates.parvec(i1 + i);
    w.gnames[static_cast<std::size_t>(i)] = estimates.parnames(i1 + i);
  }
  const std::vector<double> best(estimates.parvec.data(), estimates.parvec.data() + n);
  start_drawing(w, lp, w.qq);
  w.sbar.assign(static_cast<std::size_t>(lp), 0.0);
  w.svar.assign(static_cast<std::size_t>(lp) * (lp + 1) / 2, 0.0);
  w.ww.assign(static_cast<std::size_t>(w.lsigs), 0.0);
  w.ww1.assign(static_cast<std::size_t>(w.mfit) * (w.mfit + 1) / 2, 0.0);

  // compute: accepted samples; 50 rejected draws in a row give up
  while (w.irep < simulation.nrepsim) {
    int nout = 0;
    for (;;) {
      sample_mvn(w, lp);
      bool valid = true;
      if (w.jrand < 0) {
        std::copy(w.ss.begin(), w.ss.end(), estimates.parvec.data());
        int ib = 0, counter = 0;
        std::size_t at = 0;
        for (int k = 0; k <= w.krand && valid; ++k) {
          sample2cov(w, k, counter, ib, w.ww1.data());
          valid = !w.invalid;
          const std::size_t t = static_cast<std::size_t>(model.kkfit(k)) * (model.kkfit(k) + 1) / 2;
          if (valid) std::copy(w.ww1.begin(), w.ww1.begin() + static_cast<std::ptrdiff_t>(t), w.ww.begin() + static_cast<std::ptrdiff_t>(at));
          at += t;
        }
      } else {
        // the other matrices keep the best point's values
        std::copy(best.begin(), best.end(), estimates.parvec.data());
        std::copy(w.ss.begin(), w.ss.end(), estimates.parvec.data() + w.lbegin);
        int ib = w.lbegin, counter = 0;
        sample2cov(w, w.jrand, counter, ib, w.ww.data());
        valid = !w.invalid;
      }
      if (valid) break;
      if (++nout > kMaxRejections) too_many_rejections(w);
    }
    write_sample(w, w.ww, w.lsigs);
    ++w.irep;
    accumreps(lp, w.ss.data(), w.sbar.data(), w.svar.data());
    accumreps(w.lsigs, w.ww.data(), w.zbar.data(), w.zvar.data());
  }
}

void sample_covs(SampleRun& w) {
  // set up
  const int ls = w.lsigs;
  w.gg.assign(static_cast<std::size_t>(ls), 0.0);
  for (int i = 1; i <= ls; ++i) w.gg[static_cast<std::size_t>(i - 1)] = model.cov(i, w.jrand);
  start_drawing(w, ls, w.zz);

  // compute: with TRUNC a matrix whose correlation matrix has an
  // eigenvalue below eigzer is drawn again, 50 times in a row at most
  while (w.irep < simulation.nrepsim) {
    int nout = 0;
    for (;;) {
      sample_mvn(w, ls);
      if (!simulation.truncate || definite_on_own_scale(w.ss.data(), w.lfit, numbers.eigzer)) break;
      if (++nout > kMaxRejections) too_many_rejections(w);
    }
    ++w.irep;
    accumreps(ls, w.ss.data(), w.zbar.data(), w.zvar.data());
    write_sample(w, w.ss, ls);
  }
}

// ---- summary ---------------------------------------------------------------------------------

void wr_mm2(const std::string& mm2) {
  const std::string s(fmt::trim(mm2));
  io::screen(s);
  io::write_line(io::kSumSample, s);
}

void file_line(const std::string& s) { io::write_line(io::kSumSample, s); }

// values nine per line in G13.6
void nine_per_line(const std::vector<double>& v, std::size_t n) {
  std::string line;
  for (std::size_t k = 0; k < n; ++k) {
    line += fmt::G(v[k], 13, 6);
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
bool percent_applies(double c) { return std::isfinite(c) && c != 0.0; }
std::string percent_field(double e) {
  if (!std::isfinite(e)) return fmt::A(kNotApplicable, 9);
  return std::fabs(e) < 9999999.95 ? fmt::F(e, 9, 1) : fmt::E(e, 9, 2);
}

// What a section leaves for the notes under the legend.
struct SectionNotes {
  bool no_c = false;    // C not available
  bool zero_c = false;  // C of 0
  bool marked = false;  // a line marked "* " or "**"
  bool marked_covariance = false;  // ... in the covariance section
};

void section(const char* scale, int n, const std::vector<std::string>& names, const std::vector<double>& est,
             const std::vector<double>& mean, const std::function<double(int)>& cvar, const std::vector<double>& var,
             SectionNotes& notes) {
  wr_mm2(fmt::free("\"" + std::string(scale) + "\" scale: Means & variances over replicates"));
  std::string head(20, ' ');
  for (const char* c : {"A", "B", "C", "D"}) head += std::string(7, ' ') + c + std::string(8, ' ');
  head += std::string(7, ' ') + "E";
  wr_mm2(head);
  double esum = 0.0;
  int ecount = 0;
  for (int i = 1; i <= n; ++i) {
    const double c = cvar(i);
    const double d = var[static_cast<std::size_t>(ihmii(i, n) - 1)];
    const bool applies = percent_applies(c);
    const double e = applies ? 100.0 * std::fabs(d - c) / c : std::nan("");
    if (applies) {
      esum += e;
      ++ecount;
    }
    notes.no_c = notes.no_c || std::isnan(c);
    notes.zero_c = notes.zero_c || c == 0.0;
    const char* mark = !applies ? "  " : e > 20.0 ? "**" : e > 10.0 ? "* " : "  ";
    if (mark[0] == '*') {
      notes.marked = true;
      notes.marked_covariance = notes.marked_covariance || std::string(scale) == "Covariance";
    }
    const std::string cfield = std::isnan(c) ? fmt::A(kNotApplicable, 16) : fmt::G(c, 16, 7);
    std::string line(1, ' ');
    line += fmt::pad(names[static_cast<std::size_t>(i - 1)], 14) + fmt::I(i, 5) + fmt::G(est[static_cast<std::size_t>(i - 1)], 16, 7);
    line += fmt::G(mean[static_cast<std::size_t>(i - 1)], 16, 7) + cfield + fmt::G(d, 16, 7) + percent_field(e) + mark;
    wr_mm2(line);
  }
  wr_mm2(" " + std::string("Average (%)   ") + std::string(69, ' ') +
         percent_field(ecount ? esum / ecount : std::nan("")));
}

// Why lines are marked: what makes the variance over the samples (D) depart
// from that of the inverse AI matrix (C), as far as the run can tell.
void mark_notes(const SampleRun& w, const SectionNotes& notes) {
  const std::string in(24, ' '), more = in + "   ... ";
  const std::int64_t n = simulation.nrepsim;
  wr_mm2(in + "*, **: E above 10, above 20 - D departs from C by that much, through");
  wr_mm2(more + "chance: E has a sampling error of about" + fmt::F(100.0 * std::sqrt(2.0 / static_cast<double>(n - 1)), 6, 1) +
         " with " + std::to_string(n) + " samples");
  if (w.mrep > n)
    wr_mm2(more + "the bounds on the samples, which rejected " + std::to_string(w.mrep - n) + " of " + std::to_string(w.mrep) +
           " draws");
  if (w.chols && notes.marked_covariance)
    wr_mm2(more + "covariances drawn as products of factor elements, whose C holds to first order");
}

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
    file_line(fmt::free("Condition no. of AI matrix (pars) =", w.conorg));
    file_line(fmt::free("... largest eigenvalue            =", w.orgmax));
    file_line(fmt::free("... smallest eigenvalue           =", w.orgmin));
    file_line(" Eigenvalues of average information matrix ");
    nine_per_line(w.eig2, w.eig2.size());
    if (w.nnz < e.nparm) {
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
    for (int k = 0; k <= w.krand; ++k) {
      file_line("\"" + fmt::trimmed(model.krandom(k)) + "\"");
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
  auto cov_var = [&](int i) { return w.principal ? std::nan("") : w.zz[static_cast<std::size_t>(i - 1) * (w.lsigs + 1)]; };
  std::vector<double> cov_est(static_cast<std::size_t>(w.lsigs));
  for (int i = 1; i <= w.lsigs; ++i) cov_est[static_cast<std::size_t>(i - 1)] = e.covvec(w.jbegin + i);
  std::vector<std::string> cov_names(static_cast<std::size_t>(w.lsigs));
  for (int i = 1; i <= w.lsigs; ++i) cov_names[static_cast<std::size_t>(i - 1)] = e.covnames(i);
  if (!w.chols) {
    wr_mm2(" *** Sampling elements of covariance matrix from MVN");
    if (simulation.truncate) wr_mm2(" Disregarding samples whose correlation matrix has eigenvalues < 10**(-4)");
  } else {
    wr_mm2(labelled(" No. of parameters", w.lparm));
    wr_mm2(labelled(" No. of sampling covariances", w.lparm * (w.lparm + 1) / 2));
    wr_mm2(" *** Sampling elements of Cholesky factor from MVN");
    for (int k = 0; k <= w.krand; ++k) {
      if (w.jrand >= 0 && k != w.jrand) continue;
      if (w.jrand < 0) wr_mm2(fmt::free(k, fmt::pad(model.krandom(k), 20)));
      std::string piv = " Ordering of pivots:";
      for (int r = 1; r <= w.mfit; ++r) piv += fmt::I(e.index(r, k), 3);
      wr_mm2(piv);
      if (e.logdiagonals(k)) wr_mm2(" Using log transform. of diagonals");
    }
    io::screen("");
    empirical(w.lparm, simulation.nrepsim, w.sbar.data(), w.svar.data());
    auto par_var = [&](int i) { return w.qq[static_cast<std::size_t>(i - 1) * (w.lparm + 1)]; };
    section("Parameter", w.lparm, w.gnames, w.gg, w.sbar, par_var, w.svar, notes);
  }
  section("Covariance", w.lsigs, cov_names, cov_est, w.zbar, cov_var, w.zvar, notes);
  for (const char* s : {"A: Estimate from \"BestPoint\"", "B: Mean sample over replicates",
                        "C: Variance from average information matrix", "D: Variance over replicates ",
                        "E: Relative difference in variances: 100*|D-C|/C"})
    wr_mm2(std::string(24, ' ') + s);
  if (notes.no_c)
    wr_mm2(std::string(24, ' ') + "n/a: does not apply - a reduced-rank analysis has no information matrix of the covariances");
  if (notes.zero_c) wr_mm2(std::string(24, ' ') + "n/a: does not apply - C is 0 (no information: the value is not estimated)");
  if (notes.marked) mark_notes(w, notes);
  io::screen("");
  file_line("");
  wr_mm2(fmt::free("Output file: \"" + w.samples_file + "\""));
  wr_mm2(fmt::free("No. of samples written out       =", simulation.nrepsim));
  if (w.mrep != simulation.nrepsim) wr_mm2(fmt::free("Total no. of samples drawn       =", w.mrep));
  write_zlmbottom(io::kSumSample);
}

}  // namespace

void sample_aimatrix() {
  // check inputs
  numbers.eigzer = 1e-4;
  simulation.seeds_set = false;
  SampleRun w;
  w.krand = numbers.krand;
  w.mfit = 0;
  for (int k = 0; k <= w.krand; ++k) w.mfit = std::max(w.mfit, model.kkfit(k));
  numbers.mfit = w.mfit;
  w.chols = options.samplechols;
  w.principal = options.principal;
  check_run(w);

  // set up: sizes, the estimates and the inverse information on both scales
  set_sizes(w);
  auto& e = estimates;
  if (!e.logdiagonals.allocated() || e.logdiagonals.hi() < w.krand) e.logdiagonals.alloc("logdiag", 0, std::max(7, w.krand), 0);
  if (!readbestpoint(io::kBestIn, e.covvec, e.xbest, true)) {
    errl_set(1, fmt::free(" ... --sample needs BestPoint from previous run"));
    write_errlines(1, 1, true);
  }
  w.have_sum = bestpoint_checksum(filenames.bestfile, w.best_sum);
  w.stamp = ai_file_stamp(fmt::trimmed(filenames.aiparsfile));
  best_values_in_range(w);
  estimated_matrices(w);
  covariance_scale(w);
  e.covnames.alloc("alloc zbar", 1, std::max(e.nsigz, 1), std::string(14, ' '));
  if (w.chols) parameter_scale(w);

  // compute: the samples, when the disk can hold them (the file is opened
  // with the first: the seeds may stop the run before it)
  check_sample_room(w.jrand);
  setup_randnos();
  w.zbar.assign(static_cast<std::size_t>(w.lsigs), 0.0);
  w.zvar.assign(static_cast<std::size_t>(w.lsigs) * (w.lsigs + 1) / 2, 0.0);
  if (w.chols) {
    sample_chols(w);
  } else {
    sample_covs(w);
  }
  io::close_unit(io::kCovSamples);
  empirical(w.lsigs, simulation.nrepsim, w.zbar.data(), w.zvar.data());

  // write: the names of the components, then the summary
  int jb = 0;
  if (w.jrand < 0) {
    for (int k = 0; k <= w.krand; ++k) write_covname(k, jb);
  } else {
    write_covname(w.jrand, jb);
  }
  try {
    write_summary(w);
  } catch (io::WriteFailed& e) {
    // the samples are whole: say so, since they are what the run is for
    e.notes.push_back(" ... the " + std::to_string(simulation.nrepsim) + " samples are written whole to \"" +
                      w.samples_file + "\"");
    throw;
  }
}

}  // namespace zl
