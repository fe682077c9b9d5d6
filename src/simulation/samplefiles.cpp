// The readers of the AI files of the sampling run: the head and the
// elements of an AI file, and "AvInfoCovs" and "AvInfoParms" read whole
// and checked against the point of "BestPoint".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/aiforms.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "simulation/sampleai.h"
#include "simulation/samplerun.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl {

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

namespace sample_aimatrix_detail {

// ---- input files -----------------------------------------------------------------------------

namespace {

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

// A label padded to width w, so that the "=" of two lines stand one above
// the other whatever the file's name (a blank after a longer one).
std::string count_label(const std::string& s, std::size_t w) { return fmt::pad(s, std::max(w, s.size() + 1)); }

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

}  // namespace

void read_aicovs(SampleRun& w) {
  const std::string name = fmt::trimmed(filenames.aicovsfile);
  const int n = estimates.nsigs;
  if (!open_input(io::kAvInfoIn, name)) missing_file(name);
  const AiHead h = ai_head(io::kAvInfoIn);
  if (!h.ok) element_error(name, 1, 1, n);
  same_point_or_stop(w, name, h, "", name);
  if (h.count != n) {
    close_input(io::kAvInfoIn);
    errl_set(1, fmt::free("No. of covariance components disagree!"));
    errl_set(2, fmt::free(" ... from parameter file/model =", n));
    errl_set(3, fmt::free(count_label(" ... from \"" + name + "\"", 31) + "=", h.count));
    write_errlines(1, cut_note(h, 3), true);
  }
  elements_or_stop(name, n, w.aicovs);
  close_input(io::kAvInfoIn);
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
    errl_set(2, fmt::free(count_label("  ... value from \"" + name + "\"", 38) + "=", h.count));
    errl_set(3, fmt::free("  ... value worked out from .par file =", n));
    write_errlines(1, cut_note(h, 3), true);
  }
  same_point_or_stop(w, name, h, "SampleAI: ", name);
  elements_or_stop(name, n, w.aihalf);

  // the separator line, then one form line per matrix
  std::string_view line;
  bool ok = next_input_line(io::kAvInfoIn, line) == LineRead::Ok;
  for (int k = 0; k <= w.krand && ok; ++k) ok = next_input_line(io::kAvInfoIn, line) == LineRead::Ok && form_line(line, k);
  close_input(io::kAvInfoIn);
  if (!ok) {
    errl_set(1, fmt::free("Error reading add. information for --sample from \"" + name + "\""));
    errl_set(2, fmt::free("  ... try running one more iterate: -c --aireml1 "));
    write_errlines(1, 2, true);
  }
  // a pivot order that is no order of the matrix's rows would address rows
  // it does not have
  for (int k = 0; k <= w.krand; ++k) {
    if (pivot_order_sound(estimates.index.ptr(1, k), model.kkfit(k))) continue;
    errl_set(1, fmt::free("Error reading add. information for --sample from \"" + name + "\""));
    errl_set(2, fmt::free("  ... the pivot order of " + ai_matrix_label(k) + " is no order of its", model.kkfit(k), "rows"));
    errl_set(3, fmt::free("  ... one more iterate (run options -c --aireml1) writes the file anew"));
    write_errlines(1, 3, true);
  }
  for (int k = 0; k <= w.krand; ++k)
    if (estimates.para_form(k) == ParForm::CanonDec)
      refuse_canonical(" ... \"" + name + "\" gives the form \"CanonDec\" for matrix " + std::to_string(k) + " (\"" +
                       fmt::trimmed(model.krandom(k)) + "\")");
}

}  // namespace sample_aimatrix_detail

}  // namespace zl
