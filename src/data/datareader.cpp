#include "data/datareader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/means.h"
#include "state/model.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

namespace {

// ---- text input units ---------------------------------------------------------

// One text file read in large blocks; lines are handed out as views into
// the block, so reading a line allocates nothing.
class InFile {
 public:
  ~InFile() { close(); }

  bool open(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
      close();
      return false;
    }
    buf_.resize(kBlock);
    reset();
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    reset();
    return true;
  }

  LineRead next(std::string_view& line) {
    for (;;) {
      const char* b = buf_.data() + beg_;
      std::size_t avail = end_ - beg_;
      if (const void* nl = avail ? std::memchr(b, '\n', avail) : nullptr) {
        auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
        line = std::string_view(b, len);
        beg_ += len + 1;
        return LineRead::Ok;
      }
      if (eof_) {
        if (avail == 0) return LineRead::Eof;
        line = std::string_view(b, avail);  // last line without a line end
        beg_ = end_;
        return LineRead::Ok;
      }
      if (err_) return LineRead::Error;
      fill();
    }
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  void reset() {
    beg_ = end_ = 0;
    eof_ = err_ = false;
  }

  // Keeps the unfinished line at the front of the block and reads on after
  // it; a line longer than the block doubles the block.
  void fill() {
    if (beg_ > 0) {
      std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      err_ = true;
    } else if (got == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<std::size_t>(got);
    }
  }

  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t beg_ = 0, end_ = 0;
  bool eof_ = false, err_ = false;
};

std::vector<std::unique_ptr<InFile>>& inputs() {
  static std::vector<std::unique_ptr<InFile>> t;
  return t;
}

InFile* input(int iun) {
  auto& t = inputs();
  if (iun < 0 || static_cast<std::size_t>(iun) >= t.size()) return nullptr;
  return t[static_cast<std::size_t>(iun)].get();
}

// ---- record parsing -----------------------------------------------------------

bool is_blank_line(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

// Position within the current line of a record.  Values are separated by
// blanks or by one comma; a comma with no value before it on its line (two
// commas in a row, or one at the start of a line) would stand for an empty
// value, which data files do not use, so it is a read error.
struct Cursor {
  std::string_view s;
  std::size_t p = 0;
  bool comma_ok = false;
};

enum class Tok { Item, End, Bad };

inline Tok next_token(Cursor& c, std::string_view& tok) {
  const std::size_t n = c.s.size();
  for (;;) {
    while (c.p < n && (c.s[c.p] == ' ' || c.s[c.p] == '\t' || c.s[c.p] == '\r')) ++c.p;
    if (c.p >= n) return Tok::End;
    if (c.s[c.p] == ',') {
      if (!c.comma_ok) return Tok::Bad;
      c.comma_ok = false;
      ++c.p;
      continue;
    }
    std::size_t b = c.p;
    while (c.p < n && !io::is_separator(c.s[c.p])) ++c.p;
    tok = c.s.substr(b, c.p - b);
    c.comma_ok = true;
    return Tok::Item;
  }
}

enum class Got { Item, Eof, Bad };

// The next item of the record, reading on over line ends (a blank line
// holds no items and is passed over).
inline Got next_item(InFile& f, Cursor& c, std::string_view& tok) {
  for (;;) {
    Tok t = next_token(c, tok);
    if (t == Tok::Item) return Got::Item;
    if (t == Tok::Bad) return Got::Bad;
    std::string_view line;
    LineRead r = f.next(line);
    if (r == LineRead::Eof) return Got::Eof;
    if (r == LineRead::Error) return Got::Bad;
    c = Cursor{line};
  }
}

// Plain numbers take the direct route; signs, D exponents and the rest go
// through the shared strict parser, which gives the same results.
inline bool parse_value(std::string_view tok, double& v) {
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec == std::errc() && p == tok.data() + tok.size()) return true;
  return io::parse_real(tok, v);
}

enum class Rec { Ok, Eof, Short };

// Reads values into d[first..last] (1-based positions of the record).
// Eof: the file ended before the first of them, Short: after it.
Rec read_values(InFile& f, Cursor& c, double* d, int first, int last, bool any_before, std::int64_t nrec) {
  std::string_view tok;
  for (int j = first; j <= last; ++j) {
    Got g = next_item(f, c, tok);
    if (g == Got::Eof) return (j == first && !any_before) ? Rec::Eof : Rec::Short;
    if (g == Got::Bad || !parse_value(tok, d[j - 1])) data_err(2, nrec, 0);
  }
  return Rec::Ok;
}

bool ign_zero(int i, int q) {
  const std::string& z = model.covzer(i, q);
  return z.size() >= 3 && z.compare(0, 3, "IGN") == 0;
}

// A record cut short by the end of the file cannot be used; say so once
// per run rather than drop it silently.
void report_short_record(std::int64_t nrec) {
  if (datafile.trunc_warned) return;
  datafile.trunc_warned = true;
  errl_set(1, fmt::free("Warning: data file ends inside a record - incomplete last record ignored"));
  errl_set(2, fmt::free("         No. of complete records read =", nrec));
  write_errlines(1, 2, false);
}

std::string values_line(const double* d, int from, int to) {
  std::string s;
  for (int j = from; j <= to; ++j) s += " " + fmt::free_item(d[j - 1]);
  return s;
}

}  // namespace

// ---- text input units -----------------------------------------------------------

bool open_input(int iun, const std::string& path) {
  // check inputs
  if (iun < 0) return false;
  auto& t = inputs();
  if (static_cast<std::size_t>(iun) >= t.size()) t.resize(static_cast<std::size_t>(iun) + 1);
  // compute
  auto f = std::make_unique<InFile>();
  if (!f->open(path)) {
    t[static_cast<std::size_t>(iun)].reset();
    return false;
  }
  t[static_cast<std::size_t>(iun)] = std::move(f);
  return true;
}

bool input_open(int iun) { return input(iun) != nullptr; }

void close_input(int iun) {
  if (input(iun)) inputs()[static_cast<std::size_t>(iun)].reset();
}

void close_all_inputs() { inputs().clear(); }

LineRead next_input_line(int iun, std::string_view& line) {
  InFile* f = input(iun);
  return f ? f->next(line) : LineRead::Error;
}

bool rewind_input(int iun) {
  InFile* f = input(iun);
  return f && f->rewind();
}

// ---- data record reader ---------------------------------------------------------

int max_datcol() {
  int m = 0;
  for (int q = -1; q <= 42; ++q) m = std::max(m, datafile.ndatcol(q));
  return m;
}

std::int64_t subject_identity(double v) {
  // check inputs
  double t = std::trunc(v);
  if (t >= 1.0 && t <= static_cast<double>(numbers.ibig)) return static_cast<std::int64_t>(t);
  // write
  errl_set(1, fmt::free("Data file: Invalid animal ID encountered!",
                        std::fabs(t) < 9.0e18 ? fmt::free_item(static_cast<std::int64_t>(t)) : fmt::free_item(v)));
  int n = 1;
  if (t > static_cast<double>(numbers.ibig)) errl_set(++n, fmt::free("  ... IDs must lie between 1 and", numbers.ibig));
  errl_set(++n, fmt::free("  ... at record no.", datafile.ndatrec));
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

LineRead read_ints(int iun, int n, std::int64_t* v) {
  // set up
  InFile* f = input(iun);
  if (!f) return LineRead::Error;
  Cursor c;
  std::string_view tok;
  // compute
  for (int j = 0; j < n; ++j) {
    Got g = next_item(*f, c, tok);
    if (g == Got::Eof) return LineRead::Eof;
    if (g == Got::Bad || !io::parse_int(tok, v[j])) return LineRead::Error;
  }
  return LineRead::Ok;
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
  // set up
  if (!rewind_input(iun)) stopzelmor();
  // compute
  std::string_view line;
  for (int done = 0; done < n;) {
    if (next_input_line(iun, line) != LineRead::Ok) stopzelmor();
    if (!is_blank_line(line)) ++done;
  }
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
        errl_set(1, fmt::free("Cannot read data file : \"" + name + "\""));
        data_err(2, 0, 1);
      }
      if (is_blank_line(line)) continue;
      if (line.front() != '#') break;
      ++datafile.nskip_drecs;
    }
    datafile.dheadset = true;
    if (datafile.nskip_drecs > 0) {
      datafile.dataheader = true;
      if (options.verbose) io::screen("\"" + name + "\" : skipping first" + fmt::I(datafile.nskip_drecs, 3) + " lines");
    }
  }

  // write
  skip_firstn(iun, datafile.nskip_drecs);
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  if (options.details) io::screen(fmt::free("Data file opened: \"" + name + "\""));
}

void rewind_datfile(int iun) {
  skip_firstn(iun, datafile.nskip_drecs);
  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
}

void getrec_dvec(Arr1<double>& dvec, int mcol, int iun, std::int64_t& nrec, std::int64_t& nrsub, int& iq,
                 bool& llskip, bool& eofile) {
  // check inputs
  llskip = false;
  eofile = false;
  InFile* f = input(iun);
  if (!f) stopzelmor();
  double* d = dvec.ptr(1);
  if (mcol > 0) (void)dvec.ptr(mcol);  // the whole record fits (checked in test builds)
  const int nq = numbers.nq;
  Cursor c;

  if (options.equal_model && !datafile.renumber_iq) {
    // compute: all-traits layout, one record holds every trait
    Rec r = read_values(*f, c, d, 1, mcol, false, nrec);
    if (r != Rec::Ok) {
      if (r == Rec::Short) report_short_record(nrec);
      eofile = true;
      return;
    }
    iq = 1;
    bool any = false;
    for (int i = 1; i <= nq && !any; ++i) {
      if (d[mudmap.tr_dcolno(i) - 1] == static_cast<double>(datafile.missvalue(i))) continue;
      if (options.limit_rrc) {
        double v = d[mudmap.mm_dcolno(1, i) - 1];
        if (v < datafile.rrc_minval || v > datafile.rrc_maxval) continue;
      }
      any = true;
    }
    llskip = !any;
  } else {
    // compute: trait-first layout, the trait code leads
    std::fill(d, d + mcol, 0.0);
    std::string_view tok;
    Got g = next_item(*f, c, tok);
    if (g == Got::Eof) {
      eofile = true;
      return;
    }
    int code = 0;
    if (g == Got::Bad || !io::parse_int(tok, code)) data_err(2, nrec, 0);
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
    if (q >= 1) {
      Rec r = read_values(*f, c, d, 2, datafile.ndatcol(q), true, nrec);
      if (r != Rec::Ok) {
        report_short_record(nrec);
        eofile = true;
        return;
      }
    }
    if (options.details && nrec < 7) io::screen(fmt::free(nrec + 1, code) + values_line(d, 2, mcol));
    if (q < 1 || q > nq) {
      llskip = true;
    } else if (d[mudmap.tr_dcolno(q) - 1] == static_cast<double>(datafile.missvalue(q))) {
      llskip = true;
    } else {
      for (int i = 1; i <= numbers.ncov(q); ++i)
        if (d[mudmap.cv_dcolno(i, q) - 1] == 0.0 && ign_zero(i, q)) {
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
  if (llskip && options.countskip && iq >= 1) {
    if (iq <= nq) ++means.nrecskip(iq);
    if (options.details) {
      io::screen(fmt::free("Skipping record no.", nrec));
      io::screen(values_line(d, 1, mcol));
    }
  }
  if (options.nreconly && nrsub > datafile.nr_only) llskip = true;
}

}  // namespace zl
