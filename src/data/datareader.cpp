#include "data/datareader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

namespace {

// ---- record parsing -----------------------------------------------------------

// Plain numbers take the direct route; signs, D exponents and the rest go
// through the shared strict parser, which gives the same results.
inline bool parse_value(std::string_view tok, double& v) {
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec == std::errc() && p == tok.data() + tok.size() && std::isfinite(v)) return true;
  return io::parse_real(tok, v);
}

// bad_record: a record that cannot be read; names the file, the record and
// the item at fault before the report of data_err.
[[noreturn]] void bad_record(const TextFile& f, std::int64_t nrec, std::string_view tok, bool have_tok) {
  std::string where = "Data file \"" + std::string(fmt::trim(filenames.datfile)) + "\", record " +
                      std::to_string(nrec + 1) + ": ";
  if (f.line_too_long()) {
    errl_set(1, fmt::free(where + "line longer than " + std::to_string(TextFile::kMaxLine) + " characters"));
  } else if (have_tok) {
    // A value shown in full could be a whole megabyte.
    std::string shown(tok.substr(0, 40));
    if (tok.size() > 40) shown += "...";
    errl_set(1, fmt::free(where + "value \"" + shown + "\" is not a (finite) number"));
    // A byte-order mark or another character beyond ASCII shows as nothing
    // or as garbage in the quoted value: say what it is.
    const std::size_t p = odd_char_at(tok);
    if (p != std::string_view::npos) {
      errl_set(2, fmt::free("  ... the value " + std::string(p == 0 ? "begins with " : "holds ") + odd_char(tok, p)));
      data_err(2, nrec, 2);
    }
  } else {
    errl_set(1, fmt::free(where + "empty item or read failure"));
  }
  data_err(2, nrec, 1);
}

enum class Rec { Ok, Eof, Short };

// Reads values into d[first..last] (1-based positions of the record).
// Eof: the file ended before the first of them, Short: after it.  When
// the record starts here (not any_before), start_line is set to the line
// of its first value.
Rec read_values(TextFile& f, ItemCursor& c, double* d, int first, int last, bool any_before, std::int64_t nrec,
                std::int64_t& start_line) {
  std::string_view tok;
  for (int j = first; j <= last; ++j) {
    ItemRead g = next_item(f, c, tok);
    if (g == ItemRead::Eof) return (j == first && !any_before) ? Rec::Eof : Rec::Short;
    if (j == first && !any_before) start_line = f.line_no();
    if (g == ItemRead::Bad) bad_record(f, nrec, tok, false);
    if (!parse_value(tok, d[j - 1])) bad_record(f, nrec, tok, true);
  }
  return Rec::Ok;
}

// A record cut short by the end of the file cannot be used; say so once
// per run rather than drop it silently.  A file without a single complete
// record stops the run here, naming the file: nothing later could be
// analysed, and the stages after this one would blame their own files.
//   nvals  values of a record of the trait (its trait code included)
void report_short_record(std::int64_t nrec, int nvals) {
  if (nrec == 0) {
    errl_set(1, fmt::free("Data file \"" + std::string(fmt::trim(filenames.datfile)) +
                          "\" holds no complete record: it ends inside its first record"));
    errl_set(2, fmt::free("  ... a record has", nvals, "values, as the DATA block names its columns"));
    data_err(2, 0, 2);
  }
  if (datafile.trunc_warned) return;
  datafile.trunc_warned = true;
  errl_set(1, fmt::free("Warning: data file ends inside a record - incomplete last record ignored"));
  errl_set(2, fmt::free("         No. of complete records read =", nrec));
  write_errlines(1, 2, false);
}

// values_left: the items after cursor c on its line (an empty item
// counts as one and ends the count).
int values_left(const ItemCursor& c) {
  using textin_detail::Tok;
  ItemCursor rest = c;
  std::string_view tok;
  int left = 0;
  for (Tok t = textin_detail::next_token(rest, tok); t != Tok::End; t = textin_detail::next_token(rest, tok)) {
    ++left;
    if (t == Tok::Bad) break;
  }
  return left;
}

// count_extra: the values left over on the line of a record of trait q
// that ended where it began (one that ran on has none: check_record_end).
// Once one record of a trait has none, the trait needs no more counting.
void count_extra(const TextFile& f, const ItemCursor& c, std::int64_t first_line, int q) {
  auto& D = datafile;
  if (D.extra_done || (D.extra_recs(q) > 0 && D.extra_min(q) == 0)) return;
  const int left = f.line_no() == first_line ? values_left(c) : 0;
  if (D.extra_recs(q) == 0 || left < D.extra_min(q)) D.extra_min(q) = left;
  ++D.extra_recs(q);
}

// report_extra: at the end of the first pass read to its end, warns once
// for each trait every record of which stands on a line with more values
// than the DATA block names.  Such values are ignored, as the columns a
// file may hold after those named; on every line they more likely mean a
// column left out of the DATA block, which shifts the later ones.
void report_extra() {
  auto& D = datafile;
  if (D.extra_done) return;
  D.extra_done = true;
  int n = 1;
  for (int q = 1; q <= numbers.nq; ++q) {
    if (D.extra_recs(q) == 0 || D.extra_min(q) == 0) continue;
    const int named = one_line_records() ? max_datcol() : D.ndatcol(q);
    if (one_line_records())
      errl_set(++n, fmt::free("  ... the DATA block names", named, "values a record; every line holds at least",
                              named + D.extra_min(q)));
    else
      errl_set(++n, fmt::free("  ... records of trait " + std::to_string(D.renumber_iq ? D.iq_oldno(q) : q) +
                                  ": the DATA block names",
                              named, "values (with the trait no.); every line holds at least", named + D.extra_min(q)));
  }
  if (n == 1) return;
  errl_set(1, fmt::free("Warning: every line of data file \"" + std::string(fmt::trim(filenames.datfile)) +
                        "\" holds more values than the DATA block names"));
  errl_set(++n, fmt::free("  ... the values after the named columns are ignored: is a column missing from the DATA block?"));
  write_errlines(1, n, false);
}

// check_record_end: a record that ran on over a line end must end at the
// end of its last line.  Values left there mean that an earlier line of
// the record held too few, so the record took values of the next one:
// one record would be wrong and the next lost.  Stops the run naming the
// file, the lines and the number of values a record has.
//   first_line  line of the record's first value
//   nvals       values of the record (its trait code included)
void check_record_end(const TextFile& f, const ItemCursor& c, std::int64_t first_line, int nvals,
                      std::int64_t nrec) {
  if (f.line_no() == first_line) return;
  const int left = values_left(c);
  if (left == 0) return;
  const std::string name(fmt::trim(filenames.datfile));
  errl_set(1, fmt::free("Data file \"" + name + "\", line " + std::to_string(f.line_no()) + ": " +
                        std::to_string(left) + (left == 1 ? " value" : " values") + " left over after record " +
                        std::to_string(nrec + 1)));
  errl_set(2, fmt::free("  that record of " + std::to_string(nvals) + " values began on line " +
                        std::to_string(first_line) + " and ran on to line " + std::to_string(f.line_no()) +
                        ": line " + std::to_string(first_line) + " holds too few values?"));
  errl_set(3, fmt::free("  (a record continued on a further line must end at the end of that line)"));
  data_err(2, nrec, 3);
}

std::string values_line(const double* d, int from, int to) {
  std::string s;
  for (int j = from; j <= to; ++j) s += " " + fmt::free_item(d[j - 1]);
  return s;
}

}  // namespace

// ---- data record reader ---------------------------------------------------------

int max_datcol() {
  int m = 0;
  for (int q = -1; q <= 42; ++q) m = std::max(m, datafile.ndatcol(q));
  return m;
}

CodeRead read_code(double v, std::int64_t lo, std::int64_t hi, std::int64_t& code) {
  // compute: the comparison with its own integer part holds for whole
  // numbers only (NaN never equals itself)
  const double t = std::trunc(v);
  code = std::fabs(t) < 9.0e18 ? static_cast<std::int64_t>(t) : (t < 0 ? INT64_MIN : INT64_MAX);
  if (v != t) return CodeRead::Fraction;
  return t >= static_cast<double>(lo) && t <= static_cast<double>(hi) ? CodeRead::Ok : CodeRead::Outside;
}

void stop_fraction(double v, int col, int q, std::int64_t rec) {
  // set up: the column's name from the DATA block (in the all-traits
  // layout the first trait names every column) and the value in its
  // shortest form that reads back the same
  std::string name = col >= 1 && col <= 49 && q >= 1 && q <= 42 ? fmt::trimmed(datafile.colname(col, q)) : "";
  if (name.empty() && col >= 1 && col <= 49) name = fmt::trimmed(datafile.colname(col, 1));
  char text[40];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  const std::string value = ec == std::errc() ? std::string(text, end) : fmt::free_item(v);

  // write
  errl_set(1, fmt::free("***** ERROR : code is not a whole number - data file " + fmt::quoted_trimmed(filenames.datfile) +
                        ", record " + std::to_string(rec) + " (line " + std::to_string(datafile.rec_line) +
                        "), column " + fmt::quoted(name) + ": " + value));
  errl_set(2, fmt::free("      ... the codes of effects, subjects, control variables and times are whole numbers as they"));
  errl_set(3, fmt::free("          stand: a fraction would be taken for another code"));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

std::int64_t subject_identity(double v, int q) {
  // check inputs
  std::int64_t id = 0;
  const CodeRead r = read_code(v, 1, numbers.ibig, id);
  if (r == CodeRead::Ok) return id;
  if (r == CodeRead::Fraction) stop_fraction(v, mudmap.subject(q), q, datafile.ndatrec);
  // write
  errl_set(1, fmt::free("Data file: Invalid animal ID encountered!",
                        id != INT64_MIN && id != INT64_MAX ? fmt::free_item(id) : fmt::free_item(v)));
  int n = 1;
  if (id > numbers.ibig) errl_set(++n, fmt::free("  ... IDs must lie between 1 and", numbers.ibig));
  errl_set(++n, fmt::free("  ... at record no.", datafile.ndatrec));
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

void data_err(int ii, std::int64_t n, int k) {
  // write
  int m = k + 1;
  if (ii == 0) {
    errl_set(m, fmt::free("***** ERROR : cannot find data file *****"));
  } else if (ii == 1) {
    errl_set(m, fmt::free("***** ERROR : opening data file *****"));
  } else {
    errl_set(m, fmt::free("***** ERROR : reading data file *****"));
    errl_set(m + 1, fmt::free("No. of records read successfully so far =", n));
    errl_set(m + 2, fmt::free("-- the problem is most likely at record =", n + 1));
    m += 2;
  }
  write_errlines(1, m, true);
  throw Stop{1, ""};  // not reached
}

void skip_firstn(int iun, int n) {
  if (!skip_nonblank_lines(iun, n)) stopzelmor();
}

void open_datfile(int iun) {
  // check inputs
  std::string name(fmt::trim(filenames.datfile));
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) {
    errl_set(1, fmt::free("Looking for data file : \"" + name + "\" ..."));
    data_err(0, 0, 1);
  }
  if (!open_input(iun, name)) {
    errl_set(1, fmt::free("Trying to open  data file : \"" + name + "\" ..."));
    data_err(1, 0, 1);
  }

  // compute: header lines, counted once per run
  if (!datafile.dheadset) {
    datafile.nskip_drecs = 0;
    datafile.dataheader = false;
    std::string_view line;
    for (;;) {
      LineRead r = next_input_line(iun, line);
      // A file without a single record cannot be analysed; name it rather
      // than stop with a bare stop text.
      if (r == LineRead::Eof) {
        errl_set(1, fmt::free("Data file holds no records : \"" + name + "\""));
        data_err(2, 0, 1);
      }
      if (r == LineRead::Error) {
        TextFile* f = input_file(iun);
        if (f && f->line_too_long()) bad_record(*f, datafile.nskip_drecs, {}, false);
        errl_set(1, fmt::free("Cannot read data file : \"" + name + "\""));
        data_err(2, 0, 1);
      }
      if (blank_line(line)) continue;
      if (line.front() != '#') break;
      ++datafile.nskip_drecs;
    }
    datafile.dheadset = true;
    if (datafile.nskip_drecs > 0) {
      datafile.dataheader = true;
      if (options.verbose) io::screen("\"" + name + "\" : skipping first" + fmt::I(datafile.nskip_drecs, 3) + " lines");
    }
  }

  // write: the treatment of zero covariables, decoded once for the pass
  const auto nz = std::min(datafile.zerocov.hi1(), model.covzer.hi1());
  for (std::int64_t q = 1; q <= std::min(datafile.zerocov.hi2(), model.covzer.hi2()); ++q)
    for (std::int64_t i = 1; i <= nz; ++i) datafile.zerocov(i, q) = zero_cov(model.covzer(i, q));
  skip_firstn(iun, datafile.nskip_drecs);
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  datafile.extra_recs.fill(0);
  if (options.details) io::screen(fmt::free("Data file opened: \"" + name + "\""));
}

void rewind_datfile(int iun) {
  skip_firstn(iun, datafile.nskip_drecs);
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  datafile.extra_recs.fill(0);
}

void getrec_dvec(Arr1<double>& dvec, int mcol, int iun, std::int64_t& nrec, std::int64_t& nrsub, int& iq,
                 bool& llskip, bool& eofile) {
  // check inputs
  llskip = false;
  eofile = false;
  TextFile* f = input_file(iun);
  if (!f) stopzelmor();
  double* d = dvec.ptr(1);
  if (mcol > 0) (void)dvec.ptr(mcol);  // the whole record fits (checked in test builds)
  const int nq = numbers.nq;
  ItemCursor c;

  if (one_line_records()) {
    // compute: all-traits layout, one record holds every trait
    std::int64_t start_line = 0;
    Rec r = read_values(*f, c, d, 1, mcol, false, nrec, start_line);
    if (r != Rec::Ok) {
      if (r == Rec::Short) report_short_record(nrec, mcol);
      report_extra();
      eofile = true;
      return;
    }
    check_record_end(*f, c, start_line, mcol, nrec);
    count_extra(*f, c, start_line, 1);
    datafile.rec_line = start_line;
    iq = 1;
    bool any = false;
    for (int i = 1; i <= nq && !any; ++i) {
      if (d[mudmap.tr_dcolno(i) - 1] == static_cast<double>(datafile.missvalue(i))) continue;
      if (options.limit_rrc) {
        // a fraction is no value of the control variable, inside the range
        // or out of it: it stops here as it would in the pass over codes
        const int col = mudmap.mm_dcolno(1, i);
        const double v = d[col - 1];
        std::int64_t age = 0;
        if (read_code(v, INT64_MIN, INT64_MAX, age) == CodeRead::Fraction) stop_fraction(v, col, i, nrec + 1);
        if (age < datafile.rrc_minval || age > datafile.rrc_maxval) continue;
      }
      any = true;
    }
    llskip = !any;
  } else {
    // compute: trait-first layout, the trait code leads
    std::fill(d, d + mcol, 0.0);
    std::string_view tok;
    ItemRead g = next_item(*f, c, tok);
    if (g == ItemRead::Eof) {
      report_extra();
      eofile = true;
      return;
    }
    int code = 0;
    if (g == ItemRead::Bad) bad_record(*f, nrec, tok, false);
    if (!io::parse_int(tok, code)) bad_record(*f, nrec, tok, true);
    if (datafile.renumber_iq) {
      if (code < 1 || code > 42) {
        errl_set(1, fmt::free("invalid trait no. ?!", code));
        data_err(2, nrec, 1);
      }
    } else if (code < 1 || code > nq) {
      errl_set(1, fmt::free("Invalid trait no. found:", code));
      errl_set(2, fmt::free("Records read successfully so far =", nrec));
      write_errlines(1, 2, true);
    }
    int q = datafile.renumber_iq ? datafile.iq_newno(code) : code;
    datafile.rec_line = f->line_no();  // the line of the trait code
    if (q >= 1) {
      const std::int64_t start_line = f->line_no();  // the line of the trait code
      std::int64_t unused = 0;
      Rec r = read_values(*f, c, d, 2, datafile.ndatcol(q), true, nrec, unused);
      if (r != Rec::Ok) {
        report_short_record(nrec, datafile.ndatcol(q));
        report_extra();
        eofile = true;
        return;
      }
      check_record_end(*f, c, start_line, datafile.ndatcol(q), nrec);
      if (q <= nq) count_extra(*f, c, start_line, q);
    }
    if (options.details && nrec < 7) io::screen(fmt::free(nrec + 1, code) + values_line(d, 2, mcol));
    if (q < 1 || q > nq) {
      llskip = true;
    } else if (d[mudmap.tr_dcolno(q) - 1] == static_cast<double>(datafile.missvalue(q))) {
      llskip = true;
    } else {
      for (int i = 1; i <= numbers.ncov(q); ++i)
        if (d[mudmap.cv_dcolno(i, q) - 1] == 0.0 && datafile.zerocov(i, q) == ZeroCov::Ign) {
          llskip = true;
          break;
        }
    }
    d[0] = q;
    iq = q;
  }

  // write: counters, progress, skipped records
  ++nrec;
  if (!llskip) ++nrsub;
  if (options.verbose && nrec % 50000 == 0) io::screen(fmt::free("   data: at ", nrec));
  if (llskip && means.countskip && iq >= 1) {
    if (iq <= nq) ++means.nrecskip(iq);
    if (options.details) {
      io::screen(fmt::free("Skipping record no.", nrec));
      io::screen(values_line(d, 1, mcol));
    }
  }
  if (options.nreconly && nrsub > datafile.nr_only) llskip = true;
}

}  // namespace zl
