// PENALTY option of the SPECIAL block: which matrices are penalised and
// how, and the tuning factors of the penalty.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "base/zlmroutines.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/penalties.h"

namespace zl::parfile {

bool free_reals(std::string_view s, std::vector<double>& v, std::size_t k) {
  io::FreeItems it(s);
  std::string_view tok;
  v.clear();
  while (v.size() < k && it.next(tok)) {
    double x;
    if (!io::parse_real(tok, x)) return false;
    v.push_back(x);
  }
  return v.size() == k;
}

namespace {

// At most kMaxTune factors, none above kMaxTune: the table of factors and
// the best point files of the factors ("BestPoint.tau=999.000") hold no
// more.
constexpr int kMaxTune = 999;

// The place of the current line, the lead of a message on it.
std::string at_line(const ParReader& r, const std::string& what) {
  return fmt::free("Parameter file \"" + std::string(fmt::trim(filenames.parfile)) + "\", line", r.record_no(),
                   ": " + what);
}

// A tuning factor above the largest allowed stops the run naming the line.
void check_factor_limit(double x, const ParReader& r) {
  if (x <= kMaxTune) return;
  zlm_stop_lines({at_line(r, "tuning factor " + fmt::free_item(x) + " is above " + std::to_string(kMaxTune) +
                                ", the largest allowed:"),
                  r.message_line()});
}

void check_ptune(bool ok, double ptune, const ParReader& r) {
  if (!ok)
    zlm_stop_lines({at_line(r, "tuning factor \"" + r.item() + "\" is no number"),
                    fmt::free("Error reading penalty tuning factor/method"), r.message_line()});
  if (ptune < 0)
    zlm_stop_lines({at_line(r, "tuning factor " + fmt::free_item(ptune) + " is below 0"),
                    fmt::free("Penalty tuning factor must be positive!"), fmt::free("  value found =", ptune)});
  check_factor_limit(ptune, r);
}

// PENALTY LIMIT on the current line (its second item current): the limit
// of the change in log L that ends a series, a number above 0, the last
// item of the line.  The first factor of a series with a limit must be 0;
// a LIMIT line after the factors checks that here, one before them when
// they are read.
void read_limit(ParReader& r) {
  // check inputs: the value, attached to LIMIT or the next item
  auto& p = penalties;
  std::string value = r.cols(r.i1 + 5, r.i2 - 1);
  if (value.empty()) {
    r.next_var();
    value = r.item();
  }
  double x = 0.0;
  const char* what = "   the limit is the change in log L that ends the series, a number above 0 (as 1.92)";
  if (value.empty())
    zlm_stop_lines({at_line(r, "PENALTY LIMIT without its value:"), fmt::free(what), r.message_line()});
  if (!io::parse_real(value, x))
    zlm_stop_lines({at_line(r, "PENALTY LIMIT \"" + value + "\" is no number:"), fmt::free(what), r.message_line()});
  if (!(x > 0.0))
    zlm_stop_lines({at_line(r, "PENALTY LIMIT " + value + " is not above 0:"), fmt::free(what), r.message_line()});
  r.line_ends("after the value of PENALTY LIMIT", "PENALTY LIMIT takes one value");
  p.penliklim = x;
  p.limitlogl = true;
  if (p.ptvec.allocated() && p.npenal >= 1 && p.ptvec(1) != 0.0)
    zlm_stop_lines({fmt::free("First tuning factor must be zero for ZELMOR to stop"),
                    fmt::free("when a pre-defined change in log L is reached! ")});
}

// Whether the current line is a PENALTY LIMIT line; leaves its second item
// current when it is.
bool limit_line(ParReader& r) {
  r.first_item();
  if (upper(r.item()).rfind("PENAL", 0) != 0) return false;
  r.item_no(2);
  if (r.has_item() && upper(r.cols(r.i1, r.i1 + 4)) == "LIMIT") return true;
  r.first_item();
  return false;
}

// The next line of tuning factors (or of their file name) as the current
// line, its first item current.  A PENALTY LIMIT line may stand before
// those lines, which is where "before the line of the factors" puts it;
// one among them (started: some were read) stops the run naming it.
void factor_line(ParReader& r, bool started) {
  for (;;) {
    r.conti_line();
    if (!limit_line(r)) return;
    if (started)
      zlm_stop_lines({at_line(r, "PENALTY LIMIT among the lines of tuning factors;"),
                      fmt::free("   give it before the PENALTY line of the factors or after their last line"),
                      r.message_line()});
    read_limit(r);
  }
}

// Tuning specification at the current item: a single factor when it holds
// the first decimal point of the line, else the count of factors that
// follow (positive), of ranges (negative) or 0 for a file.
void get_npen_ptune(ParReader& r, const char* count_err) {
  auto& p = penalties;
  int dot = r.find_char('.');
  std::string rest = r.cols(r.i1, kLineLen);
  const char* ends = "the tuning specification ends the line: its factors, if any, follow on the next lines";
  if (dot >= r.i1) {
    p.npenal = 1;
    bool ok = io::parse_real(r.item(), p.ptune);
    check_ptune(ok, p.ptune, r);
    r.line_ends("after the tuning factor", ends);
    return;
  }
  // A count is read in 64 bits: the number of ranges is its negative,
  // which no 32-bit value could hold for the smallest count.
  std::int64_t count = 0;
  if (!io::parse_int(r.item(), count) || count > INT_MAX) {
    zlm_stop_lines({at_line(r, "tuning specification \"" + r.item() + "\" is neither a factor (with a decimal point)"),
                    fmt::free("   nor a whole number: the count of factors (0: a file of them, -n: n ranges)"),
                    fmt::free(count_err), fmt::free(r.i1, std::string(fmt::trim(rest)))});
  }
  // Every range adds at least one factor, so more ranges than factors
  // allowed cannot be read either.
  if (count < -kMaxTune || count > kMaxTune) {
    zlm_stop_lines({at_line(r, "count " + r.item() + " of tuning factors:"), r.message_line(),
                    fmt::free(" Tooo many tuning factors; maximum no. allowed is", kMaxTune)});
  }
  r.line_ends("after the count of tuning factors", ends);
  p.npenal = static_cast<int>(count);
}

void pen_covar(ParReader& r, const std::string& opt5) {
  // set up
  auto& p = penalties;
  int kr = numbers.krand;
  p.no_canon = true;
  p.penchoice = opt5 == "COVAR" ? "COVARM" : "CORREL";
  if (!p.iirndpen.allocated()) {
    p.iirndpen.alloc("iirndpen", 0, kr, 0);
    p.jjrndpen.alloc("jjrndpen", 1, kr + 1, -1);
    p.nmatpen = 0;
    p.npenal = 1;
  }

  // compute: matrix names, switches, and the tuning specification last
  for (r.next_var(); !r.at_end(); r.next_var()) {
    std::string up = upper(r.item());
    if (up.rfind("PHENV", 0) == 0) {
      p.read_pentarget = false;
      if (options.continew) {
        p.best2phen = true;
      } else {
        p.no_unpen = false;
      }
      continue;
    }
    if (up.rfind("KLDIV", 0) == 0) {
      p.kulleib = true;
      continue;
    }
    if (is_digit(r.c(r.i1)) || r.c(r.i1) == '-') {
      get_npen_ptune(r, "GET_NPEN_TUNE: error reading no. of tuning factors ");
      break;
    }
    if (++p.nmatpen > kr + 1) {
      zlm_stop_lines({fmt::free("Too many random matrices to be penalized")});
    }
    int i = matrix_no(r.item());
    if (i < 0) {
      std::string names;
      // a file without a MODEL block has no names to offer
      if (model.krandom.allocated())
        for (std::int64_t k = model.krandom.lo(); k <= std::min<std::int64_t>(kr, model.krandom.hi()); ++k)
          names += "\"" + model.krandom(k) + "\", ";
      zlm_stop_lines({at_line(r, "no covariance matrix \"" + r.item() + "\" to penalise:"), r.message_line(),
                      fmt::free("Penalty: Failed to identify random matrix"),
                 fmt::free("         looking for \"" + r.item() + "\""), fmt::free("         names available :"),
                 fmt::free(names)});
    }
    p.iirndpen(i) = p.nmatpen;
    p.jjrndpen(p.nmatpen) = i;
  }
  if (p.nmatpen == 0) zlm_stop_lines({fmt::free("Error: No matrices to be penalized have been given!")});
}

void pen_caneig(ParReader& r) {
  // check inputs
  auto& p = penalties;
  if (numbers.krand > 1 && !options.randreg)
    zlm_stop_lines({fmt::free("Penalty on canonical eigenvalues: only implemented"),
               fmt::free("for models with a single random effect!")});
  if (numbers.krand > 2 && options.randreg)
    zlm_stop_lines({fmt::free("Penalty on canonical eigenvalues: only implemented"),
               fmt::free("for RR models with two random effects!")});

  // set up
  p.penchoice = "CANEIG";
  if (options.details) io::screen(fmt::free("PenChoice = " + p.penchoice));
  p.pen_form = p.can_form = "LOGARITH";
  p.npenal = 1;
  p.bothlogs = false;
  const char* count_err = "error reading no. of tuning factors ";

  // compute: form of penalty, scale, tuning specification
  auto tuning_here = [&r]() { return is_digit(r.c(r.i1)) || r.c(r.i1) == '-'; };
  r.next_var();
  if (r.at_end()) return;
  if (tuning_here()) return get_npen_ptune(r, count_err);
  std::string f = upper(r.cols(r.i1, r.i1 + 2));
  if (f == "ORG") {
    p.pen_form = "ORIGINAL";
  } else if (f == "LOG") {
    p.pen_form = "LOGARITH";
    p.bothlogs = r.c(r.i1 + 3) == 'B' || r.c(r.i1 + 3) == 'b';
  } else if (f == "BET") {
    p.pen_form = "BETAORDS";
    p.can_form = "ORIGINAL";
  } else {
    zlm_stop_lines({at_line(r, "PENALTY CANEIG \"" + r.item() + "\" is neither a form (ORG, LOG, BET) nor a tuning"),
                    fmt::free("   specification (a factor with a decimal point, or a whole number)"),
                    fmt::free("Option: form of penalty on can. eigenvalues not"), fmt::free(" recognised: \"" + f + "\"")});
  }
  if (options.details) io::screen(fmt::free(" pen_form = " + p.pen_form));

  r.next_var();
  if (r.at_end()) return;
  if (tuning_here()) return get_npen_ptune(r, count_err);
  std::string c = upper(r.cols(r.i1, r.i1 + 2));
  if (c == "ORG") {
    p.can_form = "ORIGINAL";
  } else if (c == "LOG") {
    p.can_form = "LOGARITH";
  } else if (c == "TIC") {
    p.can_form = "LOGISTIC";
  } else if (c == "NOC") {
    p.no_canon = true;
    p.can_form = "NO-CANON";
  } else {
    zlm_stop_lines({at_line(r, "PENALTY CANEIG: \"" + r.item() + "\" is neither a form of the canonical parameters"),
                    fmt::free("   (ORG, LOG, TIC, NOC) nor a tuning specification"),
                    fmt::free("Option: form of canon not recognised: \"" + c + "\"")});
  }

  r.next_var();
  if (!r.at_end()) get_npen_ptune(r, count_err);
}

// Tuning factors from a file: the first value of each line; blank lines
// are passed over and a line that holds no number is an error.
void factors_from_file(ParReader& r) {
  // check inputs: the name on the next line, the count 0 on this one
  auto& p = penalties;
  const int count_line = r.record_no();
  const std::string count_at = fmt::free("Parameter file \"" + std::string(fmt::trim(filenames.parfile)) + "\", line",
                                         count_line, ": the count 0 of tuning factors reads them from the file");
  const char* single = "   named on the next line; a single factor is written with a decimal point (0.0, 5.0)";
  factor_line(r, false);
  if (r.item() == "END")
    zlm_stop_lines({count_at, fmt::free(single), fmt::free("   and the next line ends the SPECIAL block")});
  filenames.ptunefile = r.file_name();
  const std::string& name = filenames.ptunefile;
  TextFile in;
  if (!in.open(name)) {
    zlm_stop_lines({count_at, fmt::free(single),
                    fmt::free("   and line", r.record_no(), "names \"" + name + "\", which cannot be opened"),
                    fmt::free("Error: Failed to open file \"" + name + "\"")});
  }
  r.line_ends("after the name of the file of tuning factors", "the line holds the file name alone");
  std::vector<double> v;
  std::string_view line;
  for (int ln = 1; in.next(line) == LineRead::Ok; ++ln) {
    if (fmt::strip(line).empty()) continue;
    double x;
    if (!io::read_real(line, x)) {
      zlm_stop_lines({fmt::free("Error: tuning factor file \"" + name + "\", line", ln, "holds no number:"),
                      fmt::free("\"" + std::string(fmt::trim(line)) + "\"")});
    }
    if (x > kMaxTune) {
      zlm_stop_lines({fmt::free("Error: tuning factor file \"" + name + "\", line", ln, ": tuning factor " +
                                fmt::free_item(x) + " is above " + std::to_string(kMaxTune) + ", the largest allowed")});
    }
    v.push_back(x);
  }
  if (v.size() > static_cast<std::size_t>(kMaxTune)) {
    zlm_stop_lines({fmt::free("Error: tuning factor file \"" + name + "\" holds", static_cast<std::int64_t>(v.size()),
                              "tuning factors;"),
                    fmt::free(" Tooo many tuning factors; maximum no. allowed is", kMaxTune)});
  }
  if (v.empty()) {
    zlm_stop_lines({fmt::free("Error: no tuning factors in file \"" + name + "\"")});
  }
  p.npenal = static_cast<int>(v.size());
  p.ptvec.alloc("ptvec", 0, p.npenal, 0.0);
  for (int i = 1; i <= p.npenal; ++i) p.ptvec(i) = v[static_cast<std::size_t>(i - 1)];
  if (options.details) {
    io::screen(fmt::free("read", p.npenal, " tuning factors from \"" + name + "\""));
    for (int i = 1; i <= p.npenal; i += 20) {
      std::string l;
      for (int j = i; j <= std::min(p.npenal, i + 19); ++j) l += fmt::F(p.ptvec(j), 8, 1);
      io::screen(l);
    }
  }
}

// Tuning factors from ranges "x1 x2 step", one a line: x1 + k step for
// k = 0, 1, ... while the value before stays below x2.  A range must run
// upwards in steps above 0 (another gives no factor, or never ends): one
// that does not stops the run naming its line.
void factors_from_ranges(ParReader& r, int nranges) {
  auto& p = penalties;
  p.ptvec.alloc("ptvec", 0, kMaxTune, 0.0);
  int n = 0;
  for (int k = 1; k <= nranges; ++k) {
    factor_line(r, k > 1);
    double x[3] = {0.0, 0.0, 0.0};
    int got = 0;
    while (got < 3 && r.has_item() && io::parse_real(r.item(), x[got])) {
      ++got;
      r.next_var();
    }
    if (got < 3) {
      zlm_stop_lines({at_line(r, "range " + std::to_string(k) + " of " + std::to_string(nranges) +
                                     " of tuning factors is not \"from to step\":"),
                      r.message_line(), fmt::free("Error: trying to read *range* of tuning factors")});
    }
    if (!r.at_end()) r.unplaced(r.item(), "after the step of a range of tuning factors", "a range line is \"from to step\"");
    const double x1 = x[0], x2 = x[1], step = x[2];
    if (!(x2 > x1))
      zlm_stop_lines({at_line(r, "Error: invalid range of tuning factors " + fmt::free_item(x1) + " " +
                                     fmt::free_item(x2)),
                      fmt::free("   the end of a range (second value) must lie above its start (first value)"),
                      r.message_line()});
    if (!(step > 0.0))
      zlm_stop_lines({at_line(r, "invalid step of tuning factors " + fmt::free_item(step)),
                      fmt::free("   the step of a range (third value) must be above 0"), r.message_line()});
    for (long j = 0; x1 + static_cast<double>(j - 1) * step < x2; ++j) {
      if (++n > kMaxTune) {
        zlm_stop_lines({at_line(r, "range " + fmt::free_item(x1) + " " + fmt::free_item(x2) + " " +
                                       fmt::free_item(step) + ":"),
                        fmt::free(" Tooo many tuning factors; maximum no. allowed is", kMaxTune)});
      }
      p.ptvec(n) = x1 + static_cast<double>(j) * step;
      check_factor_limit(p.ptvec(n), r);
    }
  }
  p.npenal = n;
}

// The tuning factors of a penalty line (after its kind has been read).
void read_factors(ParReader& r) {
  auto& p = penalties;
  p.ceig_min = numbers.small;
  p.ceig_max = 1.0 - numbers.small;
  if (p.ptvec.allocated())
    zlm_stop_at({fmt::free("Parameter file \"" + std::string(fmt::trim(filenames.parfile)) + "\", line",
                           r.record_no(), ": tuning factors given a second time"),
                 r.message_line()},
                "all ptvec");
  if (p.npenal > 0) {
    if (p.npenal == 1 && p.ptune >= 0) {
      p.ptvec.alloc("ptvec", 0, 1, 0.0);
      p.ptvec(1) = p.ptune;
      return;
    }
    // The values are read before the table is made, so a count far beyond
    // the values that follow ends at the missing value, not in an
    // allocation of its size.
    std::vector<double> v;
    r.i1 = r.i2 = kPastEnd;  // the values start on the next line
    for (int i = 1; i <= p.npenal; ++i) {
      if (r.at_end() || r.c(r.i1) == parameters.contsymbol) factor_line(r, i > 1);
      double x = 0.0;
      if (!io::parse_real(r.item(), x)) {
        io::screen(r.message_line());
        io::screen(fmt::free("Error: trying to read tuning factor", i));
        if (i > 1) {
          std::string l = fmt::free("   values read so far");
          for (int j = 1; j < i; ++j) l += " " + fmt::free_item(v[static_cast<std::size_t>(j - 1)]);
          io::screen(l);
        }
        stopzelmor();
      }
      check_factor_limit(x, r);
      v.push_back(x);
      r.next_var();
    }
    if (!r.at_end())
      r.unplaced(r.item(), "after the last of the " + std::to_string(p.npenal) + " tuning factors",
                 "the count on the PENALTY line says how many factors follow");
    p.ptvec.alloc("ptvec", 0, p.npenal, 0.0);
    for (int i = 1; i <= p.npenal; ++i) p.ptvec(i) = v[static_cast<std::size_t>(i - 1)];
  } else if (p.npenal == 0) {
    factors_from_file(r);
  } else {
    factors_from_ranges(r, -p.npenal);
  }
}

// Checks of the tuning factors and the summary.
void check_factors() {
  auto& p = penalties;
  p.singlepen = p.npenal == 1;
  p.ptvec(0) = -111.0;
  if (p.limitlogl && p.ptvec(1) != 0.0)
    zlm_stop_lines({fmt::free("First tuning factor must be zero for ZELMOR to stop"),
               fmt::free("when a pre-defined change in log L is reached! ")});
  for (int i = 1; i <= p.npenal; ++i) {
    if (p.ptvec(i) < 0) zlm_stop_lines({fmt::free("Tuning factors must be positive", i, p.ptvec(i))});
    if (i > 1 && !p.singlepen && p.ptvec(i) <= p.ptvec(i - 1))
      zlm_stop_lines({fmt::free("Tuning factors should be in ascending order", i, p.ptvec(i - 1), p.ptvec(i))});
  }
  if (!options.verbose) return;
  if (p.npenal == 1) {
    io::screen(fmt::free("Penalized estimation: single tuning factor  =", p.ptvec(1)));
  } else {
    io::screen(fmt::free("Penalized estimation: no. of tuning factors =", p.npenal));
    for (int i = 1; i <= p.npenal; i += 10) {
      std::string l;
      for (int j = i; j <= std::min(p.npenal, i + 9); ++j) l += fmt::F(p.ptvec(j), 10, 3);
      io::screen(l);
    }
  }
  if (p.limitlogl) io::screen(fmt::free("Stop when change in log L exceeds:  value   = ", p.penliklim));
  io::screen(fmt::free("Choice of form of penalization              = " + p.penchoice));
  if (p.penchoice == "CANEIG") {
    io::screen(fmt::free("Scale for penalty                           = " + p.pen_form));
    io::screen(fmt::free("Parameterization                            = " + p.can_form));
  } else {
    io::screen(fmt::free("No. of matrices to be penalized             = ", p.nmatpen));
    for (int k = 1; k <= p.nmatpen; ++k) io::screen(fmt::I(k, 4) + "     " + model.krandom(p.jjrndpen(k)));
  }
}

}  // namespace

// The canonical decomposition (G = T L T', E = T (I - L) T') parameterises
// both matrices in full: a diagonal one would get covariances that its
// model holds at zero, and the block would not fit its count of
// parameters.  A penalty on the matrices themselves keeps it diagonal.
void check_caneig_matrices() {
  // check inputs: the pair the canonical form decomposes, G and E
  const auto& p = penalties;
  if (!options.penalize || p.penchoice != "CANEIG" || p.no_canon || !model.diagonal.allocated()) return;
  const int g = 1, e = options.randreg ? 2 : 0;
  std::vector<int> diag;
  for (const int k : {g, e})
    if (k <= numbers.krand && k <= model.diagonal.hi() && model.diagonal(k)) diag.push_back(k);
  if (diag.empty()) return;

  // write
  auto name = [](int k) { return "\"" + fmt::trimmed(model.krandom(k)) + "\""; };
  const int k = diag.front();
  errl_set(1, fmt::free("***** ERROR : PENALTY CANEIG with a diagonal covariance matrix (DIA): " + name(k) +
                        (diag.size() > 1 ? " and " + name(diag.back()) : std::string())));
  errl_set(2, fmt::free("      ... the penalty on canonical eigenvalues estimates the matrices of " + name(g) + " (G) and " +
                        name(e) + " (E) through their canonical decomposition, G = T L T' and E = T (I - L) T', which"
                        " takes both in full and cannot hold the covariances of a diagonal matrix at zero"));
  errl_set(3, fmt::free("      ... give the matrix in full with covariances 0 to start (then estimated): VARIANCE " +
                        fmt::trimmed(model.krandom(k)) + " " + std::to_string(model.kkfit(k)) +
                        " and its upper triangle; or keep it diagonal under a penalty on the covariance or"
                        " correlation matrices: PENALTY COVARM or CORREL, e.g. PENALTY COVARM " +
                        fmt::trimmed(model.krandom(g)) + " PHENV 0.5"));
  write_errlines(1, 3, true);
}

void tuning_factors(ParReader& r) {
  // check inputs: the kind of penalty
  auto& p = penalties;
  options.penalize = true;
  r.item_no(2);
  if (!r.has_item() || r.i2 - r.i1 < 4)
    zlm_stop_lines({fmt::free("SPECIAL: PENALTY - Line too short: trying to read penalty form"), r.message_line()});
  std::string kind = upper(r.cols(r.i1, r.i1 + 4));

  // compute
  if (kind == "LIMIT") return read_limit(r);
  if (kind == "EIGRA") {
    double x[2] = {0.0, 0.0};
    for (double& v : x) {
      r.next_var();
      if (!r.has_item() || !io::parse_real(r.item(), v))
        zlm_stop_lines({at_line(r, "PENALTY EIGRA takes two canonical eigenvalues:"), r.message_line(),
                        fmt::free("Penalty: failed to read range for order statistics")});
    }
    r.line_ends("after the range of PENALTY EIGRA", "PENALTY EIGRA lower upper");
    p.lambda_low = std::min(x[0], x[1]);
    p.lambda_upp = std::max(x[0], x[1]);
    if (p.lambda_upp > 1)
      zlm_stop_lines({fmt::free(" Invalid value for upper limit of cam eigenvalues", p.lambda_upp)});
    if (p.lambda_low < 0)
      zlm_stop_lines({fmt::free(" Invalid value for lower limit of can. eigenvalues", p.lambda_low)});
    p.lambda_upp = std::min(p.lambda_upp, 1.0 - numbers.small);
    p.lambda_low = std::max(p.lambda_low, numbers.small);
    p.lrange_set = true;
    return;
  }
  if (kind == "SPLIT") {
    p.split_type = upper(r.cols(r.i1 + 5, r.i1 + 5));
    if (p.split_type != "A" && p.split_type != "B" && p.split_type != "C")
      zlm_stop_lines({fmt::free("SPECIAL: PENALTY SPLIT - Type must be A, B or C"), r.message_line()});
    std::string counts = r.cols(r.i1 + 6, kLineLen);
    io::FreeItems it(counts);
    std::string_view t1, t2;
    if (!it.next(t1) || !it.next(t2) || !io::parse_int(t1, p.npen1) || !io::parse_int(t2, p.npen2))
      zlm_stop_lines({fmt::free("SPECIAL: PENALTY SPLIT - Failed to read no. traits"), r.message_line()});
    if (std::string_view t3; it.next(t3))
      r.unplaced(t3, "after the numbers of traits of PENALTY SPLIT", "PENALTY SPLITx n1 n2 (x: A, B or C)");
    if (p.npen1 + p.npen2 != numbers.nq)
      zlm_stop_lines({fmt::free("SPECIAL: PENALTY SPLIT - no.s traits do not sum to total"), r.message_line()});
    if (p.npen2 >= numbers.nq) zlm_stop_lines({fmt::free("SPECIAL: PENALTY SPLIT - no. traits invalid"), r.message_line()});
    if (p.penchoice != "COVARM")
      zlm_stop_lines({fmt::free("SPECIAL: PENALTY SPLIT - only valid with COVAR set"), r.message_line()});
    p.splitpen = true;
    io::screen("SPLIT penalty selected: Traits 1 to" + fmt::I(p.npen1, 3) + " vs. traits" + fmt::I(p.npen1 + 1, 3) +
               " to" + fmt::I(numbers.nq, 3));
    // The split applies to the tuning factors of the COVAR line before.
    check_factors();
    return;
  }
  if (kind == "CANEI") {
    pen_caneig(r);
  } else if (kind == "COVAR" || kind == "CORRE") {
    pen_covar(r, kind);
  } else {
    zlm_stop_lines({fmt::free("Choice of penalty: invalid option " + kind)});
  }
  read_factors(r);
  check_factors();
}

}  // namespace zl::parfile
