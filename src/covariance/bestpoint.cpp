#include "covariance/bestpoint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/pointdata.h"
#include "covariance/randomholds.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"

namespace zl {

namespace {

constexpr int kPerLine = 5;
constexpr double kNoLike = -1e36;
constexpr std::string_view kFormTag = "#form ";  // a line of the forms of the point
constexpr std::string_view kHeldTag = "#held ";  // a covariance held for want of information

// Error codes of the reader (shown to the user).
constexpr int kOpenFailed = 29;
constexpr int kEndOfFile = -1;
constexpr int kNotANumber = 59;
constexpr int kLineTooLong = 60;  // a line longer than any the file's writer writes

// Values of matrix irand in a best point record: the upper triangle (of
// every step for a residual with several steps), the variances of a
// diagonal matrix.
int record_size(int irand) {
  const int kk = model.kkfit(irand);
  if (model.diagonal(irand)) return kk;
  const int nn = kk * (kk + 1) / 2;
  return irand == 0 && model.rr_resteps > 1 ? nn * model.rr_resteps : nn;
}

// Writes one record of n values, a few to the line.
void write_record(int unit, const double* v, int n) {
  std::string line;
  for (int k = 0; k < n; ++k) {
    put_point_value(line, v[k]);
    if ((k + 1) % kPerLine == 0 || k + 1 == n) {
      io::write_line(unit, line);
      line.clear();
    }
  }
}

// "line 3 of "BestPoint"" for line no of the file named file ("line 3"
// when the caller's file has no name to give).
std::string line_of(const std::string& file, std::int64_t no) {
  return "line " + std::to_string(no) + (file.empty() ? std::string() : " of " + fmt::quoted(file));
}

// A line for a message: at most 60 characters of it, in double quotes.
std::string shown(std::string_view line) {
  const std::string_view t = fmt::strip(line);
  return fmt::quoted(t.substr(0, 60)) + (t.size() > 60 ? "..." : "");
}

// The fault of the line that unit `unit` failed to hand out (LineRead
// Error), with the code to report; why names the line.
int unread_line(int unit, const std::string& file, std::string& why) {
  const TextFile* f = input_file(unit);
  if (f != nullptr && f->line_too_long()) {
    why = line_of(file, f->line_no() + 1) + " is longer than " + std::to_string(TextFile::kMaxLine) +
          " characters, which no line of a best point file is";
    return kLineTooLong;
  }
  why = line_of(file, f != nullptr ? f->line_no() + 1 : 0) + " cannot be read";
  return kEndOfFile;
}

// Reads one free-format record of n values from input unit `unit`, over as
// many lines as it takes; the rest of its last line is ignored.  Returns 0,
// kEndOfFile, kNotANumber or kLineTooLong, with what was wrong, naming the
// line, in why; got counts the values read.  A line beginning with "#"
// (the forms of the parameters) stands after the last record only.
int read_best_record(int unit, const std::string& file, double* v, int n, int& got, std::string& why) {
  got = 0;
  std::string_view s, tok;
  while (got < n) {
    const LineRead r = next_input_line(unit, s);
    if (r == LineRead::Error) return unread_line(unit, file, why);
    const std::int64_t no = input_file(unit)->line_no();
    if (r == LineRead::Eof) {
      why = "the file ends after " + line_of(file, no) + ", within the values of the matrices";
      return kEndOfFile;
    }
    io::FreeItems items(s);
    while (got < n && items.next(tok)) {
      if (io::parse_real(tok, v[got])) {
        ++got;
        continue;
      }
      const bool hash = fmt::trim(s).front() == '#';
      why = line_of(file, no) + ": " +
            (hash ? shown(s) + " stands within the values of the matrices: the lines beginning with \"#\" (\"#form\","
                               " the forms of the parameters) follow the last matrix"
                  : fmt::quoted(tok.substr(0, 60)) + " is no number");
      return kNotANumber;
    }
  }
  return 0;
}

// Record 1: log L and the number of parameters as read_best_record reads
// them, and the numbers that follow them on the same line (the tuning
// factor, the number of equations and the model's log L of a penalised
// point) into more, up to the first item that is no number (text: that
// item, "" when there is none).  why: a line that cannot be read, named.
int read_best_head(int iun, double* head, int& got, std::vector<double>& more, std::string& text, std::string& why) {
  got = 0;
  more.clear();
  text.clear();
  std::string_view s, tok;
  while (got < 2) {
    const LineRead r = next_input_line(iun, s);
    if (r == LineRead::Error) return unread_line(iun, fmt::trimmed(filenames.bestfile), why);
    if (r != LineRead::Ok) {
      const std::int64_t no = input_file(iun)->line_no();
      const std::string file = fmt::trimmed(filenames.bestfile);
      why = no == 0 ? fmt::quoted(file) + " is empty"
                    : "the file ends after " + line_of(file, no) + ", within log L and the number of parameters";
      return kEndOfFile;
    }
    io::FreeItems items(s);
    while (got < 2 && items.next(tok)) {
      if (!io::parse_real(tok, head[got])) {
        why = line_of(fmt::trimmed(filenames.bestfile), input_file(iun)->line_no()) + ": " +
              fmt::quoted(tok.substr(0, 60)) +
              " is no number (log L and the number of parameters begin the file)";
        return kNotANumber;
      }
      ++got;
    }
    double x = 0.0;
    while (got == 2 && text.empty() && items.next(tok)) {
      if (io::parse_real(tok, x)) {
        more.push_back(x);
      } else {
        text = tok;
      }
    }
  }
  return 0;
}

// The fault of a log L of record 1 (what: which one it is): no number
// (text), or above the largest magnitude a value of a file of results may
// have; "" for a log L that can be one.  Below, any finite value can be:
// the penalty of a point far off, and y'Py at tiny variances, have no
// bound, and such a point is the best its analysis found.
std::string logl_fault(const char* what, double x, const std::string& text) {
  if (!text.empty()) return std::string(what) + " \"" + text + "\" is no number";
  if (x > io::kLargestValue)
    return std::string(what) + " " + fmt::free_item(x) + " is above " + fmt::free_item(io::kLargestValue) +
           ", which no log L reaches";
  return "";
}

// writebestpoint.get_cov: matrix irand of the point pv into column irand
// of model.cov; ibegin is the position before its first parameter.  A
// matrix the back transform finds invalid is written as it was left, and
// the next one is read from the same position.
void get_cov(Arr1<double>& pv, int irand, int& ibegin) {
  const int mfit = numbers.mfit, kk = model.kkfit(irand);
  const bool diag = model.diagonal(irand) != 0;
  static std::vector<double> vv;  // kept between calls
  auto V = [&](int i, int j) -> double& { return vv[(i - 1) + static_cast<std::size_t>(j - 1) * mfit]; };
  int pos = 0;
  auto append = [&] {
    for (int i = 1; i <= kk; ++i)
      for (int j = i; j <= (diag ? i : kk); ++j) model.cov(++pos, irand) = V(i, j);
  };
  if (irand == 0) {
    // the residual as the likelihood sees it: fixed zeros restored
    for (estimates.mestep = 1; estimates.mestep <= model.rr_resteps; ++estimates.mestep) {
      decode_matrix(pv, 0, ibegin, mfit, vv);
      chol2resvar(mfit, vv.data(), estimates.mestep);
      append();
    }
    estimates.mestep = 1;
    return;
  }
  decode_matrix(pv, irand, ibegin, mfit, vv);
  if (factor_form(estimates.para_form(irand))) {
    static std::vector<double> sig;
    sig.assign(static_cast<std::size_t>(kk) * kk, 0.0);
    for (int j = 1; j <= kk; ++j)
      for (int i = 1; i <= kk; ++i)
        sig[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * kk] =
            sigma_element(vv.data(), mfit, true, i, j);
    for (int j = 1; j <= kk; ++j)
      for (int i = 1; i <= kk; ++i) V(i, j) = sig[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * kk];
  }
  append();
}

// The number of equations in record 1, from the numbers that follow log L
// and the number of parameters there (more, as read_best_head reads them):
// a penalised run puts its tuning factor before the count and, in an
// analysis of data, the model's own log L after it, so the count is the
// one number of a single one and the second of more; -1 when there is no
// such number or it is no count.  A pooled point, written by --pool
// without any data, has 0.
std::int64_t record1_equations(const std::vector<double>& more) {
  if (more.empty()) return -1;
  const double v = more[more.size() == 1 ? 0 : 1];
  return v == std::floor(v) && v >= 0.0 && v < 0x1p62 ? static_cast<std::int64_t>(v) : -1;
}

// The pivot entries of matrix m: its rows in each of its steps (the
// residual of a random regression has one block per residual step).
int form_entries(int m) { return model.kkfit(m) * (m == 0 ? model.rr_resteps : 1); }

// The pivot entries a form line held for every matrix before it held a
// matrix's own: those of "AvInfoParms", one block of mfit per residual
// step, the rows of the matrix first in each.  Files written so are read
// still.
int padded_form_entries() { return model.rr_resteps * numbers.mfit; }

// The form line of matrix m: the tag, then the form, flag and pivot order
// of its rows.
std::string point_form_line(int m) {
  const auto& e = estimates;
  std::string line = std::string(kFormTag) + fmt::pad(par_form_name(e.para_form(m)), 8) + fmt::L(e.logdiagonals(m) != 0, 2);
  for (int k = 1; k <= form_entries(m); ++k) fmt::put_count(line, e.index(k, m), 3);
  return line;
}

// The forms in the lines that follow the last matrix record (tail, in
// order); false when there are none or they do not fit this model: every
// matrix's pivot order, in each of its steps, must be an order of its rows.
bool read_point_forms(const std::vector<std::string>& tail, AiForms& f) {
  const int krand = numbers.krand, padded = padded_form_entries();
  f.form.assign(static_cast<std::size_t>(krand) + 1, ParForm::Variance);
  f.logs.assign(static_cast<std::size_t>(krand) + 1, 0);
  f.order.assign(static_cast<std::size_t>(krand) + 1, {});
  for (int m = 0; m <= krand; ++m) {
    const auto k = static_cast<std::size_t>(m);
    if (k >= tail.size()) return false;
    const std::string_view line = tail[k];
    if (line.substr(0, kFormTag.size()) != kFormTag) return false;
    bool logs = false;
    // one entry beyond the longer layout tells a line that holds too many
    if (!parse_form_line(line.substr(kFormTag.size()), padded + 1, f.form[k], logs, f.order[k])) return false;
    const int got = static_cast<int>(f.order[k].size());
    if (got != form_entries(m) && got != padded) return false;
    f.logs[k] = logs;
    const int kk = model.kkfit(m), steps = m == 0 ? model.rr_resteps : 1;
    for (int st = 0; st < steps; ++st)
      if ((st + 1) * kk > got || !pivot_order_sound(f.order[k].data() + static_cast<std::size_t>(st) * kk, kk))
        return false;
  }
  return true;
}

// list_in_order: the components of the matrices in model.cov into pvec,
// in the order of the list (list_matrices, list_element), which "BestPoint"
// does not keep: it holds the matrices in model order and the PEQ effect
// with every element.  A diagonal residual holds the variances of its
// first step for every step.  Positions beyond pvec are not written.
void list_in_order(Arr1<double>& pvec) {
  std::int64_t ip = 0;
  auto put = [&](double v) {
    if (++ip <= pvec.hi()) pvec(ip) = v;
  };
  for (const int m : list_matrices()) {
    const int kk = model.kkfit(m), nn = kk * (kk + 1) / 2;
    const bool diag = model.diagonal(m) != 0;
    for (int s = 1; s <= (m == 0 ? model.rr_resteps : 1); ++s)
      for (int i = 1; i <= kk; ++i)
        for (int j = i; j <= kk; ++j)
          if (list_element(m, i, j)) put(diag ? model.cov(i, m) : model.cov((s - 1) * nn + ihmssf(i, j, kk), m));
  }
}

// why: what was wrong, when the reader can say it.  The matrix records of
// a caller's file (iun < 0) end in the caller's stop, which says what
// follows.  "BestPoint" itself is ignored only where it is absent (a first
// run has none): one that is there but cannot be read was changed or
// damaged, as every file the program writes reads back, and no route goes
// on from the parameter file in its place (a continuation would report
// estimates of another start as those of the file); every route stops,
// naming the line, as on a negative variance of the file.
void read_failed(int ierr, int irand, int iun, const std::string& file, const std::string& why = "") {
  if (iun > 0) close_input(iun);
  int n = 0;
  errl_set(++n, fmt::free("Encountered some sort of error in reading " +
                          (file.empty() ? std::string("the matrices of a best point") : fmt::quoted(file))));
  errl_set(++n, fmt::free(" ... error code ", ierr, "  random effect", irand));
  if (!why.empty()) errl_set(++n, fmt::free(" ... " + why));
  if (options.aisample_only) {
    errl_set(++n, fmt::free(" ... --sample needs BestPoint from previous run"));
    write_errlines(1, n, true);
  }
  if (iun > 0 && ierr != kOpenFailed) {
    // (--best sets -c too, and the target of a penalty from the point
    // reads it as --best does)
    if (options.bestonly && !penalties.best2phen) errl_set(++n, fmt::free(" ... no results for the best point"));
    if (options.simulonly) errl_set(++n, fmt::free(" ... nothing is simulated"));
    errl_set(++n, fmt::free(" ... the program writes this file whole and readable: it was changed or damaged - restore it"));
    if (options.continew && !options.bestonly)
      errl_set(++n, fmt::free("     or run without -c from the VARIANCE blocks of the parameter file"));
    write_errlines(1, n, true);
  }
  if (iun > 0) errl_set(++n, fmt::free(" ... all input from this file ignored "));
  write_errlines(1, n, false);
}

}  // namespace

void put_point_value(std::string& line, double v) { fmt::put_real(line, fmt::Real::ES, v, 24, 16); }

std::string bestpoint_name(int iround) {
  if (iround == 0) return filenames.bestfile;
  if (iround == -1) return filenames.loglikefile;
  if (iround == -2) return filenames.partbestfile;
  if (iround >= 1 && iround <= 999) return filenames.bestfile + fmt::I(iround, 3, 3);
  return "";
}

void writebestpoint(int iround, int iun) {
  // check inputs
  const std::string name = bestpoint_name(iround);
  if (name.empty()) return;
  if (iround == -2) mmequations.neqns = 0;

  // set up: later runs start from this file, so one that cannot be
  // written stops the run (the file layer keeps the earlier point)
  io::open_unit(io::kBestPoint, name, io::Mode::Replace);

  // write: record 1
  // a penalised analysis adds its tuning factor and, last, the model's own
  // log L at the point (the first value is the penalised log L it
  // maximised), for the results of the point (--best) to report both
  std::string head, reduced;
  put_point_value(head, estimates.xbest);
  fmt::put_count(head, estimates.nparm, 8);
  reduced = head;
  if (options.penalize) put_point_value(head, penalties.ptune);
  fmt::put_count(head, mmequations.neqns, 12);
  if (options.penalize && !options.poolcovs) put_point_value(head, penalties.xlike_unpen);
  io::write_line(io::kBestPoint, head);
  if (iun > 0) io::write_line(iun, reduced);

  // compute: the matrices of the best point into model.cov
  point_covariances(estimates.parbest);

  // write: one record per matrix
  for (int irand = 0; irand <= numbers.krand; ++irand) {
    const int n = record_size(irand);
    write_record(io::kBestPoint, model.cov.ptr(1, irand), n);
    if (iun != 0) write_record(iun > 0 ? iun : -iun, model.cov.ptr(1, irand), n);
  }

  // write: the forms of the parameters of the point, for a continuation
  // to take them (the pooled point is none of an analysis of data)
  if (iround != -2 && estimates.para_form.allocated() && estimates.index.allocated())
    for (int m = 0; m <= numbers.krand; ++m) io::write_line(io::kBestPoint, point_form_line(m));
  // write: the counts of the data that shape the list of components and
  // the components held, for the runs that read no data to take them
  if (iround != -2)
    for (const std::string& line : point_data_lines()) io::write_line(io::kBestPoint, line);
  // the covariances held for want of information, which the results of
  // the point (--best, no data) name as the analysis did
  if (iround != -2)
    for (const HeldCov& h : held_covariances())
      io::write_line(io::kBestPoint, std::string(kHeldTag) + fmt::trimmed(cov_name("COVS", h.k, h.i, h.j)));
  io::close_unit(io::kBestPoint);
}

bool best_point_on_file() { return estimates.has_best || runresults.start_from_best; }

void point_covariances(Arr1<double>& pvec) {
  model.cov.fill(0.0);
  int ibegin = 0;
  get_cov(pvec, 0, ibegin);
  ibegin = estimates.nrparm;
  const int peq = residualvars.peq_model ? residualvars.krndpeq : -99;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (irand == peq) {
      int ipeq = estimates.nrparm1;
      get_cov(pvec, irand, ipeq);
    } else {
      get_cov(pvec, irand, ibegin);
    }
  }
}

bool readbestpoint(int iun, Arr1<double>& pvec, double& xlike, bool option, PointForms* forms,
                   const std::string& source) {
  // set up
  const std::string file = iun > 0 ? fmt::trimmed(filenames.bestfile) : source;
  const int krand = numbers.krand;
  double like = kNoLike;
  const int unit = iun > 0 ? iun : -iun;
  int got = 0;
  std::optional<double> model_like, point_tune;
  bool pooled = false;  // the point of a pooling run, whose log L is not one of data

  // compute: record 1
  if (iun > 0) {
    if (!open_input(iun, filenames.bestfile)) {
      read_failed(kOpenFailed, -9, iun, file);
      return false;
    }
    double head[2];
    std::vector<double> more;
    std::string text;
    std::string why;
    int ierr = read_best_head(iun, head, got, more, text, why);
    pooled = ierr == 0 && record1_equations(more) == 0;
    std::int64_t found = 0;
    // a count that is no whole number within 64 bits is no count: the
    // range is checked first, as converting a value past it is undefined
    if (ierr == 0 && !(head[1] >= -0x1p63 && head[1] < 0x1p63 && head[1] == std::floor(head[1]))) ierr = kNotANumber;
    if (ierr != 0) {
      read_failed(ierr, -9, iun, file, why);
      return false;
    }
    like = head[0];
    found = static_cast<std::int64_t>(head[1]);
    // tuning factor, equations, the model's log L: a penalised point's;
    // each log L is one only where it is a number a log L can be
    std::string fault = logl_fault("log L", like, "");
    const char* own = "the model's log L (its last item)";
    if (options.penalize && !options.poolcovs && fault.empty()) {
      if (more.size() >= 3) {
        model_like = more[2];
        fault = logl_fault(own, *model_like, "");
      } else if (more.size() == 2 && !text.empty()) {
        fault = logl_fault(own, 0.0, text);
      }
    }
    if (!fault.empty()) {
      read_failed(kNotANumber, -9, iun, file, line_of(file, 1) + ": " + fault);
      return false;
    }
    // the results of a stored point (--best, say of a factor's copy
    // "BestPoint.tau=2.000" of a series) report the factor it was
    // estimated at, which record 1 holds before the number of equations
    // (0: a point of no penalty), not a factor of the parameter file
    if (options.bestonly && options.penalize && !options.poolcovs) point_tune = more.size() >= 2 ? more[0] : 0.0;
    if (estimates.nparm > 0 && found != estimates.nparm && !options.bestonly) {
      // A foreign log likelihood is no best point of this run: keep ours.
      close_input(iun);
      errl_set(1, fmt::free("Reading \"BestPoint\" - Mismatch in no. of parameters!"));
      errl_set(2, fmt::free("No. of parameters expected =", estimates.nparm));
      errl_set(3, fmt::free("No. of parameters found    =", found));
      errl_set(4, fmt::free(" ... ignoring input from this file !!!"));
      write_errlines(1, 4, false);
      return false;
    }
  }

  // compute: the matrix records, kept apart until all are read
  std::vector<std::vector<double>> rec(static_cast<std::size_t>(krand + 1));
  for (int irand = 0; irand <= krand; ++irand) {
    auto& r = rec[static_cast<std::size_t>(irand)];
    r.assign(static_cast<std::size_t>(record_size(irand)), 0.0);
    std::string why;
    int ierr = read_best_record(unit, file, r.data(), static_cast<int>(r.size()), got, why);
    if (ierr != 0) {
      std::string s = fmt::free(irand);
      for (int k = 0; k < got; ++k) s += " " + fmt::free_item(r[static_cast<std::size_t>(k)]);
      io::screen(s);
      read_failed(ierr, irand, iun, file, why);
      return false;
    }
    if (options.details) io::screen(fmt::free("BestPoint: succesfully read covs for RE", irand, unit));
  }

  // compute: the lines after the matrices (of a file of our own): the
  // forms, when asked for; no line longer than its writer writes, past
  // which neither they nor the checksum of the point could be read; and no
  // line of values, which would be a point of another model (more matrices
  // than this one has) taken in part
  if (iun > 0) {
    std::vector<std::string> tail;
    std::string_view line;
    LineRead r;
    while ((r = next_input_line(unit, line)) == LineRead::Ok) {
      const std::string_view t = fmt::strip(line);
      if (!t.empty() && t.front() != '#') {
        const std::string why =
            line_of(file, input_file(unit)->line_no()) + ": " + shown(line) + " stands after the last matrix: the " +
            std::to_string(krand + 1) + " matrices of this model (residual first, then the random effects in order)"
            " end before it, so the file holds the point of another model";
        read_failed(kNotANumber, krand, iun, file, why);
        return false;
      }
      tail.emplace_back(line);
    }
    if (r == LineRead::Error) {
      std::string why;
      read_failed(unread_line(unit, file, why), krand, iun, file, why);
      return false;
    }
    PointForms stored;
    stored.pooled = pooled;
    stored.present = !pooled && forms != nullptr && read_point_forms(tail, stored.forms);
    if (forms) *forms = stored;
  } else if (forms) {
    *forms = PointForms{};
    forms->pooled = pooled;
  }
  if (option && !options.terse) {
    if (pooled) {
      io::screen(fmt::free("\"BestPoint\" holds the pooled point of part analyses (\"PoolBestPoint\" of --pool): successfully read"));
      io::screen(fmt::free(" its log L", like, "is that of the pooling, not of these data: no maximum so far"));
    } else {
      io::screen(fmt::free("\"BestPoint\" from previous run  successfully read"));
      io::screen(fmt::free(" maximum of log L so far =", model_like ? *model_like : like));
      if (model_like) io::screen(fmt::free(" penalized log L         =", like));
    }
  }

  // write: model.cov and the components in list order
  for (std::int64_t k = 1; k <= std::min<std::int64_t>(pvec.hi(), estimates.nsigz); ++k) pvec(k) = 0.0;
  model.cov.fill(0.0);
  for (int irand = 0; irand <= krand; ++irand) {
    const auto& r = rec[static_cast<std::size_t>(irand)];
    for (std::size_t k = 0; k < r.size(); ++k) model.cov(static_cast<std::int64_t>(k) + 1, irand) = r[k];
  }
  list_in_order(pvec);
  if (iun > 0) close_input(iun);
  xlike = like;
  // the pooling's log L is no value of these data: the first evaluation
  // of a run that evaluates log L is its first best point (the results
  // for the stored point, --best, evaluate none and show the file's value)
  estimates.xbest = pooled && !options.bestonly ? kNoLike : like;
  if (iun > 0) penalties.unpen_read = model_like.has_value();
  if (model_like) penalties.xlike_unpen = *model_like;
  if (point_tune) penalties.ptune = *point_tune;
  return true;
}

std::string point_change(const Arr2<double>& read) {
  double worst = 0.0;
  std::string how;
  for (int k = 0; k <= numbers.krand; ++k) {
    const int kk = model.kkfit(k);
    const bool diag = model.diagonal(k) != 0;
    const int nval = diag ? kk : kk * (kk + 1) / 2, steps = k == 0 ? model.rr_resteps : 1;
    for (int s = 1; s <= steps; ++s)
      for (int i = 1; i <= kk; ++i)
        for (int j = i; j <= (diag ? i : kk); ++j) {
          auto at = [&](int a, int b) { return (s - 1) * nval + (diag ? a : ihmssf(a, b, kk)); };
          const double scale = std::sqrt(std::fabs(read(at(i, i), k) * read(at(j, j), k)));
          const double was = read(at(i, j), k), now = model.cov(at(i, j), k);
          const double rel = std::fabs(now - was) / (scale > 0.0 ? scale : 1.0);
          if (rel <= 1e-10 || rel <= worst) continue;
          worst = rel;
          how = "  changed: " + fmt::trimmed(cov_name("COVS", k, i, j, steps > 1 ? s : 0)) + " " + fmt::free_item(was) +
                " -> " + fmt::free_item(now);
        }
  }
  return how;
}

std::vector<HeldCov> bestpoint_held(const std::string& name) {
  std::vector<HeldCov> out;
  TextFile f;
  if (!f.open(name)) return out;
  std::string_view line;
  while (f.next(line) == LineRead::Ok) {
    const std::string_view t = fmt::trim(line);
    if (t.substr(0, kHeldTag.size()) != kHeldTag) continue;
    io::FreeItems items(t.substr(kHeldTag.size()));
    std::string_view tag, letter, a, b;
    double x = 0.0, y = 0.0;
    if (!items.next(tag) || tag != "COVS" || !items.next(letter) || letter.size() != 1 || !items.next(a) ||
        !items.next(b) || !io::parse_real(a, x) || !io::parse_real(b, y))
      continue;
    HeldCov h;
    for (int k = 1; k <= numbers.krand; ++k)
      if (matrix_letter(k) == letter[0]) h.k = k;
    // the range before the cast: a number beyond an int has no int value
    const int kk = h.k > 0 ? model.kkfit(h.k) : 0;
    auto row = [kk](double v) { return v >= 1.0 && v <= kk && v == std::floor(v); };
    if (!row(x) || !row(y)) continue;
    h.i = static_cast<int>(x);
    h.j = static_cast<int>(y);
    if (h.i < h.j) out.push_back(h);
  }
  return out;
}

bool bestpoint_in_forms(const std::string& name) {
  // set up: the form lines, in order, as writebestpoint wrote them
  TextFile f;
  if (!f.open(name)) return false;
  std::vector<std::string> lines;
  std::string_view line;
  LineRead st;
  while ((st = f.next(line)) == LineRead::Ok)
    if (line.substr(0, kFormTag.size()) == kFormTag) lines.emplace_back(fmt::trimmed(std::string(line)));
  if (st == LineRead::Error || !estimates.para_form.allocated() || !estimates.index.allocated()) return false;

  // compute: every matrix's line as the forms in force give it
  if (lines.size() != static_cast<std::size_t>(numbers.krand) + 1) return false;
  for (int m = 0; m <= numbers.krand; ++m)
    if (lines[static_cast<std::size_t>(m)] != fmt::trimmed(point_form_line(m))) return false;
  return true;
}

bool bestpoint_checksum(const std::string& name, std::uint64_t& sum) {
  // set up: the first line holds log L and counts, no part of the point
  TextFile f;
  if (!f.open(name)) return false;
  std::string_view line;
  if (f.next(line) != LineRead::Ok) return false;

  // compute: the values as numbers, so that the layout of the lines (a
  // file written again, or by hand) does not matter
  io::Checksum h;
  LineRead st;
  while ((st = f.next(line)) == LineRead::Ok) {
    const std::size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos && line[lead] == '#') continue;
    io::FreeItems items(line);
    std::string_view tok;
    while (items.next(tok)) {
      double v = 0.0;
      if (!io::parse_real(tok, v)) return false;
      h.r8(v + 0.0);  // -0 and 0 are one value
    }
  }
  if (st == LineRead::Error) return false;
  sum = h.h;
  return true;
}

}  // namespace zl
