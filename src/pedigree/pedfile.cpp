#include "pedigree/pedfile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "data/datareader.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl {

namespace {

// Record lines are looked at as text of at most 88 characters.
constexpr std::size_t kLineLen = 88;

const char* const kColumnHead[3] = {
    "Error reading *first* column in pedigree file ",
    "Error reading *second* column in pedigree file ",
    "Error reading *third* column in pedigree file ",
};

}  // namespace

namespace pedfile {

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

void Items::split(std::string_view line) {
  v.clear();
  io::FreeItems it(line);
  std::string_view tok;
  while (it.next(tok)) v.push_back(tok);
}

Layout layout() {
  auto& P = pedigreelist;
  auto& GG = geneticgroups;
  Layout l;
  l.nid = options.siremgd ? 4 : 3;
  // keyword numbers nid+1..nidin; the one that is neither the sex nor the
  // inbreeding column belongs to the group shares
  int ggslot = 0;
  if (GG.ggrpeds)
    for (int s = l.nid + 1; s <= P.nidin && ggslot == 0; ++s)
      if (s != P.ivarsex && s != P.ivarinbr) ggslot = s;
  int extra = GG.ggrpeds ? std::max(GG.nggroups, 1) - 1 : 0;
  auto col = [&](int slot) { return slot > 0 && ggslot > 0 && ggslot < slot ? slot + extra : slot; };
  if (P.sexpredef) l.sexcol = col(P.ivarsex);
  if (P.inbrpredef) l.inbrcol = col(P.ivarinbr);
  if (GG.ggrpeds) {
    l.ggcol = ggslot;
    l.ngg = GG.nggroups;
  }
  l.width = std::max({l.nid, l.sexcol, l.inbrcol, l.ggcol > 0 ? l.ggcol + l.ngg - 1 : 0});
  return l;
}

std::string shown_name() {
  std::string s = fmt::quoted(fmt::strip(filenames.pedfile));
  if (!filenames.pedfile_given.empty()) s += " (reduced from " + fmt::quoted(fmt::strip(filenames.pedfile_given)) + ")";
  return s;
}

// unreadable_line: stops for a line of the pedigree file on unit iun that
// could not be read (too long, or a failed read), naming the file and the
// record, with the stop text of the caller's report.
[[noreturn]] void unreadable_line(int iun, std::int64_t nrec, std::string_view text) {
  TextFile* f = input_file(iun);
  std::string why = f && f->line_too_long()
                        ? "line longer than " + std::to_string(TextFile::kMaxLine) + " characters"
                        : std::string("read failure");
  zlm_stop_at({fmt::free("Pedigree file " + shown_name() + ", record", nrec + 1, ": " + why),
               fmt::free(" ... no. of records read so far =", nrec)},
              text);
}

void read_error(std::int64_t nrec, std::string_view line) {
  errl_set(1, fmt::free("Pedigree file " + fmt::quoted(fmt::strip(filenames.pedfile)) + ", record", nrec + 1,
                        ": a value is missing or not a (finite) number"));
  errl_set(2, fmt::free("Read error encountered for pedigree file "));
  errl_set(3, fmt::free(" ... no. of records read so far =", nrec));
  errl_set(4, "    ... last line read : " + fmt::quoted(fmt::trim(line.substr(0, std::min(line.size(), kLineLen)))));
  write_errlines(1, 4, true);
  throw Stop{1, ""};  // not reached
}

bool next_record(int iun, std::int64_t nrec, std::string_view& line, Items& it) {
  for (;;) {
    LineRead r = next_input_line(iun, line);
    if (r == LineRead::Eof) return false;
    if (r == LineRead::Error) unreadable_line(iun, nrec, "Read error encountered for pedigree file");
    if (blank(line)) continue;
    it.split(line);
    return true;
  }
}

void report_unlisted(std::int64_t n) {
  if (n == 0) return;
  errl_set(1, fmt::free(n, n == 1 ? "animal of the data has" : "animals of the data have",
                        "no line in pedigree file " + fmt::quoted_trimmed(user_pedfile()) +
                            ": taken as base animals (parents unknown)"));
  write_errlines(1, 1, false);
}

std::int64_t data_identity(double v) {
  if (!(std::fabs(v) < 9.0e18)) return v > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<std::int64_t>(v);
}

std::int32_t data_animal(double v, int col, int q) {
  // check inputs
  std::int64_t id = 0;
  const CodeRead r = read_code(v, 1, numbers.ibig, id);
  if (r == CodeRead::Ok) return static_cast<std::int32_t>(id);
  if (r == CodeRead::Fraction) stop_fraction(v, col, q, datafile.ndatrec);

  // write: a whole number that is no identity
  std::string name = fmt::trimmed(datafile.colname(col, q));
  if (name.empty()) name = fmt::trimmed(datafile.colname(col, 1));
  errl_set(1, fmt::free("Error reading pedigrees : invalid animal ID",
                        id != INT64_MIN && id != INT64_MAX ? fmt::free_item(id) : fmt::free_item(v)));
  errl_set(2, fmt::free(" ... data file " + fmt::quoted_trimmed(filenames.datfile) + ", record " +
                        std::to_string(datafile.ndatrec) + " (line " + std::to_string(datafile.rec_line) +
                        "), column " + fmt::quoted(name)));
  errl_set(3, fmt::free(" ... animals are coded by whole numbers from 1 to", numbers.ibig));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

namespace {

// code_in_range: v is a code identity column c (0 the animal) may hold.
bool code_in_range(int c, std::int64_t v) { return v >= (c == 0 ? 1 : 0) && v <= numbers.ibig; }

// record_place: the message line that names record rec (from 1) of the
// pedigree file open on unit iun, the line just read, and its line in the
// file.
std::string record_place(int iun, std::int64_t rec) {
  const TextFile* f = input_file(iun);
  return fmt::free(" ... pedigree file " + shown_name() + ", record", rec,
                   f ? "(line " + std::to_string(f->line_no()) + ")" : std::string());
}

}  // namespace

bool identities_in_range(const std::int64_t* id, int nid) {
  for (int c = 0; c < nid; ++c)
    if (!code_in_range(c, id[c])) return false;
  return true;
}

void check_record(const std::int64_t* id, int nid, int iun, std::int64_t rec) {
  // check inputs: the range of each column, its column named after the
  // value (the texts lead as the record check has always written them)
  static const char* const kText[4] = {"Invalid animal ID", "Invalid sire ID  ", "Invalid dam ID   ", "Invalid MGDam ID   "};
  int nl = 1;
  for (int c = 0; c < nid; ++c) {
    if (code_in_range(c, id[c])) continue;
    errl_set(++nl, fmt::free(kText[c], id[c], "(column " + std::to_string(c + 1) + ": " +
                                               (c == 0 ? "1 to " : "0 (unknown) or 1 to ") +
                                               std::to_string(numbers.ibig) + ")"));
  }

  // check inputs: the animal and its parents apart, parents first
  const std::int64_t a = id[0], s = id[1], d = id[2], g = nid > 3 ? id[3] : 0;
  auto all3 = [&](const char* text) { errl_set(++nl, fmt::free(text, a, s, d)); };
  auto all4 = [&](const char* text) { errl_set(++nl, fmt::free(text, a, s, d, g)); };
  if (nid > 3) {
    if (a < g) all4("Animal ID smaller than MGD ID");
    if (a == g) all4("Animal and MGD ID identical");
    if (s != 0 && s == g) all4("Sire and MGD ID identical");
    if (d != 0 && d == g) all4("MGS and MGD ID identical");
  }
  if (s > a || d > a) all3("Animal ID smaller than parent ID");
  if (a == s) all3("Animal and sire ID identical");
  if (a == d) all3("Animal and dam ID identical ");
  if (!options.selfing && !options.siremodel && s > 0 && s == d) all3("Sire and dam ID identical  ");

  // write: every fault of the record, then where it stands
  if (nl == 1) return;
  errl_set(1, fmt::free("***** ERROR(S) in pedigree file"));
  errl_set(++nl, record_place(iun, rec));
  write_errlines(1, nl, true);
  throw Stop{1, ""};  // not reached
}

std::string record_values(const Record& r, const Layout& L) {
  std::string s;
  for (int c = 0; c < L.nid; ++c) s += " " + fmt::free_item(r.id[c]);
  if (L.sexcol > 0) s += " " + fmt::free_item(r.sex);
  if (L.inbrcol > 0) s += " " + fmt::free_item(r.inbr);
  for (std::int64_t x : r.shares) s += " " + fmt::free_item(x);
  return s;
}

namespace {

// The columns (from 1) in which two records of layout L differ, each with
// what it holds and both values.
std::vector<std::string> differing_columns(const Record& now, const Record& before, const Layout& L) {
  std::vector<std::string> out;
  auto add = [&](int col, const std::string& what, const std::string& here, const std::string& there) {
    out.push_back("column " + std::to_string(col) + " (" + what + "): " + here + " here, " + there + " before");
  };
  const char* const parent[3] = {"sire", options.siremodel ? "maternal grandsire" : "dam", "maternal granddam"};
  for (int c = 1; c < L.nid; ++c)
    if (now.id[c] != before.id[c])
      add(c + 1, parent[c - 1], fmt::free_item(now.id[c]), fmt::free_item(before.id[c]));
  if (L.sexcol > 0 && now.sex != before.sex)
    add(L.sexcol, "sex", fmt::free_item(now.sex), fmt::free_item(before.sex));
  // the same text read twice gives the same value: any difference is one
  if (L.inbrcol > 0 && !(now.inbr == before.inbr))
    add(L.inbrcol, "inbreeding coefficient", fmt::free_item(now.inbr), fmt::free_item(before.inbr));
  for (std::size_t g = 0; g < now.shares.size() && g < before.shares.size(); ++g)
    if (now.shares[g] != before.shares[g])
      add(L.ggcol + static_cast<int>(g), "genetic-group share " + std::to_string(g + 1), fmt::free_item(now.shares[g]),
          fmt::free_item(before.shares[g]));
  return out;
}

// first_record_of: the first record (from 1) of the pedigree file open on
// unit iun whose animal is ident, and its line; the file is read from its
// start again (only for a report that ends the run).
void first_record_of(int iun, std::int64_t ident, std::int64_t& rec, std::int64_t& line_no) {
  rewind_pedfile(iun);
  std::string_view line;
  Items it;
  rec = 0;
  line_no = 0;
  for (std::int64_t r = 0; next_record(iun, r, line, it); ++r) {
    std::int64_t a = 0;
    if (it.size() < 1 || !io::parse_int(it.v[0], a) || a != ident) continue;
    rec = r + 1;
    if (const TextFile* f = input_file(iun)) line_no = f->line_no();
    return;
  }
}

}  // namespace

void check_repeat(const Record& before, const Record& now, const Layout& L, int iun, std::int64_t rec, bool warn) {
  // check inputs: a repeat that agrees in every column the model reads
  const std::vector<std::string> diff = differing_columns(now, before, L);
  std::string ids;
  for (int c = 0; c < L.nid; ++c) ids += " " + fmt::free_item(now.id[c]);
  errl_set(1, fmt::free("Duplicate ID in pedigree file - record no.", rec, " IDs" + ids));
  if (diff.empty()) {
    if (warn) write_errlines(1, 1, false);
    errl_set(1, "");
    return;
  }

  // write: where both records stand, and what differs
  const TextFile* f = input_file(iun);
  const std::int64_t line_no = f ? f->line_no() : 0;
  std::int64_t first = 0, first_line = 0;
  first_record_of(iun, now.id[0], first, first_line);
  bool parents = false;
  for (int c = 1; c < L.nid; ++c) parents = parents || now.id[c] != before.id[c];
  std::string earlier;
  for (int c = 1; c < L.nid; ++c) earlier += " " + fmt::free_item(before.id[c]);
  errl_set(2, parents ? fmt::free("Mismatch with previous parental IDs given" + earlier)
                      : fmt::free("Mismatch with previous values given for animal", now.id[0]));
  errl_set(3, fmt::free(" ... pedigree file " + shown_name() + ", record", rec, "(line " + std::to_string(line_no) +
                        "):" + record_values(now, L)));
  errl_set(4, fmt::free(" ... the same animal in record", first, "(line " + std::to_string(first_line) +
                        "):" + record_values(before, L)));
  int nl = 4;
  for (const std::string& d : diff) errl_set(++nl, fmt::free(" ... " + d));
  errl_set(++nl, fmt::free(" ... an animal may be listed twice only with the same values in every column: correct "
                           "or delete one of the two lines"));
  write_errlines(1, nl, true);
  throw Stop{1, ""};  // not reached
}

std::string sum_line(std::string_view label, std::int64_t n) {
  fmt::Line l;
  l << " " << label;
  l.tab(45) << "=" << fmt::I(n, 10);
  return l.str();
}

}  // namespace pedfile

// ---- opening ------------------------------------------------------------------

void open_pedfile(int iun) {
  // check inputs
  auto& P = pedigreelist;
  std::string name(fmt::strip(filenames.pedfile));
  const std::string shown = pedfile::shown_name();
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) {
    errl_set(1, fmt::free("Looking for pedigree file : " + shown + " ..."));
    errl_set(2, fmt::free(" ... file doesn't seem to exist !"));
    write_errlines(1, 2, true);
  }
  if (!open_input(iun, name)) {
    errl_set(1, fmt::free("Trying to open pedigree file : " + shown + " ..."));
    errl_set(2, fmt::free(" ... cannot open file as specified !"));
    write_errlines(1, 2, true);
  }

  // compute: header lines and columns, once per file
  if (!P.pheadset) {
    P.nskip_precs = 0;
    std::string_view line;
    for (;;) {
      LineRead r = next_input_line(iun, line);
      if (r == LineRead::Error) pedfile::unreadable_line(iun, P.nskip_precs, "pheadset");
      // A file of comments and blank lines holds no pedigree at all.
      if (r == LineRead::Eof)
        zlm_stop_at({fmt::free("Pedigree file " + shown + " holds no records (", P.nskip_precs,
                               " comment lines)")},
                    "pheadset");
      line = line.substr(0, std::min(line.size(), kLineLen));
      if (pedfile::blank(line)) continue;
      if (line.front() != '#') break;
      ++P.nskip_precs;
    }
    P.pheadset = true;
    if (P.nskip_precs > 0 && options.verbose)
      io::screen(fmt::free(fmt::quoted(name) + ": skipping first", P.nskip_precs, " lines"));
    check_pedfile(iun);
  }
  rewind_pedfile(iun);
}

void rewind_pedfile(int iun) {
  if (!skip_nonblank_lines(iun, pedigreelist.nskip_precs)) stopzelmor();
}

// ---- column check ----------------------------------------------------------------

namespace check_pedfile_detail {

// pedfile_error: diagnosis of column kk of the line (the heading is in
// line 1 already); ends the run.
[[noreturn]] void pedfile_error(int kk, std::int64_t nrec, std::string_view line, bool short_line) {
  // set up
  std::string_view shown = fmt::trim(line);
  errl_set(2, fmt::free("  ... no. of records read successfully =", nrec));
  errl_set(3, "    ... last line read : " + fmt::quoted(shown));
  int last = 3;

  // compute: a line that ends early has no value to diagnose
  if (short_line) {
    errl_set(4, fmt::free("  ... the line holds fewer than 3 values (animal, sire, dam)"));
    last = 4;
  } else {
    pedfile::Items it;
    it.split(line);
    double x = 0.0;
    if (io::parse_real(it.v[static_cast<std::size_t>(kk - 1)], x)) {
      if (x > static_cast<double>(numbers.ibig)) {
        errl_set(4, fmt::free("  ... this appears to be due to an invalid ID        ", x));
        errl_set(5, fmt::free("  ... remember: the biggest integer number allowed is", numbers.ibig));
        last = 5;
      }
    } else {
      // first character that is not a digit (a blank is none either)
      std::size_t p = 0;
      while (p < shown.size() && is_digit(shown[p])) ++p;
      errl_set(4, fmt::free("  ... this appears to be due to a non-numerical ID"));
      errl_set(5, fmt::free("  ... non-digit in position", static_cast<std::int64_t>(p + 1)));
      // A byte-order mark or another character beyond ASCII would show as
      // a stray byte: say what it is instead.
      std::string odd = odd_char(shown, p);
      errl_set(6, odd.empty() ? std::string(shown.substr(0, std::min(p + 1, shown.size())))
                              : fmt::free("  ... the character there is " + odd));
      last = 6;
    }
  }

  // write
  write_errlines(1, last, true);
  throw Stop{1, ""};  // not reached
}

}  // namespace check_pedfile_detail

void check_pedfile(int iun) {
  // set up
  rewind_pedfile(iun);
  std::int64_t nrec = 0;
  std::string_view raw;
  pedfile::Items it;

  // compute: every record line up to the end or the first blank line
  for (;;) {
    LineRead r = next_input_line(iun, raw);
    if (r == LineRead::Eof) break;
    std::string_view line = raw.substr(0, std::min(raw.size(), kLineLen));
    if (r == LineRead::Error) pedfile::unreadable_line(iun, nrec, "Error when reading pedigree file");
    if (pedfile::blank(line)) break;
    it.split(line);
    for (int kk = 1; kk <= 3; ++kk) {
      int v = 0;
      bool short_line = it.size() < kk;
      if (short_line || !io::parse_int(it.v[static_cast<std::size_t>(kk - 1)], v)) {
        errl_set(1, fmt::free(kColumnHead[kk - 1]));
        check_pedfile_detail::pedfile_error(kk, nrec, line, short_line);
      }
    }
    ++nrec;
  }
}

}  // namespace zl
