#include "covariance/bestpoint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/transforms.h"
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

namespace zl {

namespace {

constexpr int kPerLine = 5;
constexpr double kNoLike = -1e36;

// Error codes of the reader (shown to the user).
constexpr int kOpenFailed = 29;
constexpr int kEndOfFile = -1;
constexpr int kNotANumber = 59;

// Values of matrix irand in a best point record: the upper triangle (of
// every step for a residual with several steps), the variances of a
// diagonal matrix.
int record_size(int irand) {
  const int kk = model.kkfit(irand);
  if (model.diagonal(irand)) return kk;
  const int nn = kk * (kk + 1) / 2;
  return irand == 0 && model.rr_resteps > 1 ? nn * model.rr_resteps : nn;
}

std::string real_item(double v) { return fmt::ES(v, 24, 16); }

// Writes one record of n values, a few to the line.
void write_record(int unit, const double* v, int n) {
  std::string line;
  for (int k = 0; k < n; ++k) {
    line += real_item(v[k]);
    if ((k + 1) % kPerLine == 0 || k + 1 == n) {
      io::write_line(unit, line);
      line.clear();
    }
  }
}

// Reads one free-format record of n values from input unit iun, over as
// many lines as it takes; the rest of its last line is ignored.  Returns 0,
// kEndOfFile, or kNotANumber; got counts the values read.
int read_best_record(int iun, double* v, int n, int& got) {
  int lines = 0;
  switch (read_reals(iun, n, v, got, lines)) {
    case RealsRead::Ok: return 0;
    case RealsRead::End: return kEndOfFile;
    case RealsRead::NotANumber: break;
  }
  return kNotANumber;
}

// Record 1: log L and the number of parameters as read_best_record reads
// them, and the numbers that follow them on the same line (the tuning
// factor, the number of equations and the model's log L of a penalised
// point) into more, up to the first item that is no number.
int read_best_head(int iun, double* head, int& got, std::vector<double>& more) {
  got = 0;
  more.clear();
  std::string_view s, tok;
  while (got < 2) {
    if (next_input_line(iun, s) != LineRead::Ok) return kEndOfFile;
    io::FreeItems items(s);
    while (got < 2 && items.next(tok)) {
      if (!io::parse_real(tok, head[got])) return kNotANumber;
      ++got;
    }
    double x = 0.0;
    while (got == 2 && items.next(tok) && io::parse_real(tok, x)) more.push_back(x);
  }
  return 0;
}

// writebestpoint.get_cov: matrix irand from parbest into column irand of
// model.cov; ibegin is the position before its first parameter.  A matrix
// the back transform finds invalid is written as it was left, and the next
// one is read from the same position.
void get_cov(int irand, int& ibegin) {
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
      decode_matrix(estimates.parbest, 0, ibegin, mfit, vv);
      chol2resvar(mfit, vv.data());
      append();
    }
    estimates.mestep = 1;
    return;
  }
  decode_matrix(estimates.parbest, irand, ibegin, mfit, vv);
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

void read_failed(int ierr, int irand, int iun) {
  if (iun > 0) close_input(iun);
  errl_set(1, fmt::free("Encountered some sort of error in reading \"BestPoint\""));
  errl_set(2, fmt::free(" ... error code ", ierr, "  random effect", irand));
  if (options.aisample_only) {
    errl_set(3, fmt::free(" ... --sample needs BestPoint from previous run"));
    write_errlines(1, 3, true);
  }
  errl_set(3, fmt::free(" ... all input from this file ignored "));
  write_errlines(1, 3, false);
}

}  // namespace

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
  std::string head = real_item(estimates.xbest) + fmt::I(estimates.nparm, 8);
  if (options.penalize) head += real_item(penalties.ptune);
  head += fmt::I(mmequations.neqns, 12);
  if (options.penalize && !options.poolcovs) head += real_item(penalties.xlike_unpen);
  io::write_line(io::kBestPoint, head);
  if (iun > 0) io::write_line(iun, real_item(estimates.xbest) + fmt::I(estimates.nparm, 8));

  // compute: the matrices of the best point into model.cov
  model.cov.fill(0.0);
  int ibegin = 0;
  get_cov(0, ibegin);
  ibegin = estimates.nrparm;
  const int peq = residualvars.peq_model ? residualvars.krndpeq : -99;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (irand == peq) {
      int ipeq = estimates.nrparm1;
      get_cov(irand, ipeq);
    } else {
      get_cov(irand, ibegin);
    }
  }

  // write: one record per matrix
  for (int irand = 0; irand <= numbers.krand; ++irand) {
    const int n = record_size(irand);
    write_record(io::kBestPoint, model.cov.ptr(1, irand), n);
    if (iun != 0) write_record(iun > 0 ? iun : -iun, model.cov.ptr(1, irand), n);
  }
  io::close_unit(io::kBestPoint);
}

bool readbestpoint(int iun, Arr1<double>& pvec, double& xlike, bool option) {
  // set up
  const int krand = numbers.krand;
  double like = kNoLike;
  const int unit = iun > 0 ? iun : -iun;
  int got = 0;
  std::optional<double> model_like;
  bool pooled = false;  // the point of a pooling run, whose log L is not one of data

  // compute: record 1
  if (iun > 0) {
    if (!open_input(iun, filenames.bestfile)) {
      read_failed(kOpenFailed, -9, iun);
      return false;
    }
    double head[2];
    std::vector<double> more;
    int ierr = read_best_head(iun, head, got, more);
    pooled = ierr == 0 && record1_equations(more) == 0;
    std::int64_t found = 0;
    // a count that is no whole number within 64 bits is no count: the
    // range is checked first, as converting a value past it is undefined
    if (ierr == 0 && !(head[1] >= -0x1p63 && head[1] < 0x1p63 && head[1] == std::floor(head[1]))) ierr = kNotANumber;
    if (ierr != 0) {
      read_failed(ierr, -9, iun);
      return false;
    }
    like = head[0];
    found = static_cast<std::int64_t>(head[1]);
    // tuning factor, equations, the model's log L: a penalised point's
    if (options.penalize && !options.poolcovs && more.size() >= 3) model_like = more[2];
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
    int ierr = read_best_record(unit, r.data(), static_cast<int>(r.size()), got);
    if (ierr != 0) {
      std::string s = fmt::free(irand);
      for (int k = 0; k < got; ++k) s += " " + fmt::free_item(r[static_cast<std::size_t>(k)]);
      io::screen(s);
      read_failed(ierr, irand, iun);
      return false;
    }
    if (options.details) io::screen(fmt::free("BestPoint: succesfully read covs for RE", irand, unit));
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
  std::int64_t ip = 0;
  for (int irand = 0; irand <= krand; ++irand) {
    const auto& r = rec[static_cast<std::size_t>(irand)];
    for (std::size_t k = 0; k < r.size(); ++k) {
      model.cov(static_cast<std::int64_t>(k) + 1, irand) = r[k];
      if (++ip <= pvec.hi()) pvec(ip) = r[k];
    }
  }
  if (iun > 0) close_input(iun);
  xlike = like;
  // the pooling's log L is no value of these data: the first evaluation
  // of a run that evaluates log L is its first best point (the results
  // for the stored point, --best, evaluate none and show the file's value)
  estimates.xbest = pooled && !options.bestonly ? kNoLike : like;
  if (iun > 0) penalties.unpen_read = model_like.has_value();
  if (model_like) penalties.xlike_unpen = *model_like;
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
