#include "pedigree/geninverse.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "io/textin.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "pedigree/ggshares.h"
#include "pedigree/ginheld.h"
#include "pedigree/pedfile.h"
#include "base/zlmroutines.h"
#include "state/geneticgroups.h"
#include "state/geninverse_record.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/singlestep_record.h"

namespace zl {

namespace check_ginverse_detail {

constexpr int kGin = io::kGinIn;

// A screen line with its value after an "=" in column 45.
std::string at45(std::string_view label, const std::string& value) {
  fmt::Line l;
  l << " " << label;
  l.tab(45) << "=" << value;
  return l.str();
}

// Anything of that name counts: a directory of that name is a file that
// cannot be opened, not a missing one.
bool exists(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(name, ec);
}

// What is wrong with a line of a file open on unit kGin that failed to read.
std::string unread_why() {
  TextFile* f = input_file(kGin);
  return f && f->line_too_long() ? "line longer than " + std::to_string(TextFile::kMaxLine) + " characters"
                                 : std::string("read failure");
}

// A line for a message: at most 60 characters of it, in double quotes.
std::string shown(std::string_view line) {
  std::string_view t = fmt::trim(line);
  return fmt::quoted(t.substr(0, 60)) + (t.size() > 60 ? "..." : "");
}

// codes_error: a record of the codes file that cannot be used; names the
// file, the record and the line, then stops with the stage's stop text.
[[noreturn]] void codes_error(const std::string& cname, std::int64_t nr, const std::string& why) {
  zlm_stop_at({fmt::free("Codes file " + fmt::quoted(cname) + ", record", nr, ": " + why)}, "error gin.codes");
}

// Counts of the element check, kept for the second half.
struct Counts {
  std::int64_t nrec = 0;   // element records
  std::int64_t n = 0;      // largest row or column number: the number of levels
  std::int64_t ndiag = 0;
  std::int64_t nzero = 0;
  std::int64_t nsmall = 0;
};

// at_line: the first line of a stop for an element line: the file, the
// line's number and its text.
std::string at_line(const std::string& name, std::int64_t at, std::string_view line) {
  return fmt::free("File " + fmt::quoted(name) + ", line " + std::to_string(at) + ": " + shown(line));
}

// line_stop: stops the run for element line `at` of file name, its text
// and then the message lines given.
[[noreturn]] void line_stop(const std::string& name, std::int64_t at, std::string_view line,
                            const std::vector<std::string>& why) {
  errl_set(1, at_line(name, at, line));
  int n = 1;
  for (const std::string& w : why) errl_set(++n, w);
  write_errlines(1, n, true);
  stopzelmor();
}

// LevelBound: the most levels the effect may have, known before the
// element lines are read: as many as the DATA block allows a random
// effect, and, with a codes file, as many as it has lines (one a level).
// A row beyond it would stop the run anyway, once the whole file is read:
// it stops at its line, before any table is sized by it (a row near 2^31
// would take gigabytes and minutes first).
struct LevelBound {
  std::int64_t maxlev = 0;
  std::int64_t ncodes = -1;  // non-blank lines of the codes file; -1: none, or not read whole
  std::string cname;
  std::int64_t limit() const {
    const std::int64_t m = std::min<std::int64_t>(maxlev, INT32_MAX);
    return ncodes < 0 ? m : std::min(m, ncodes);
  }
};

// level_bound: the bound for the effect whose codes file is cname.
LevelBound level_bound(const std::string& cname) {
  LevelBound b;
  b.maxlev = levels.rn_maxlev;
  b.cname = cname;
  TextFile f;
  if (!exists(cname) || !f.open(cname)) return b;
  std::string_view line;
  std::int64_t n = 0;
  LineRead r;
  while ((r = f.next(line)) == LineRead::Ok)
    if (!pedfile::blank(line)) ++n;
  // a line that cannot be read stops the reading of the codes themselves
  if (r == LineRead::Eof) b.ncodes = n;
  return b;
}

// beyond_levels: stops the run for element line `at` of file name whose
// row exceeds the bound b of random effect `effect`.
[[noreturn]] void beyond_levels(const std::string& name, const std::string& effect, std::int64_t at,
                                std::string_view line, std::int64_t row, const LevelBound& b) {
  if (row > b.maxlev)
    line_stop(name, at, line,
              {fmt::free("***** Max. no. of random effects levels is too small"),
               fmt::free("      Allowed =", b.maxlev, "  Need =", row),
               fmt::free("      ... the DATA block sets it: give the column of " + fmt::quoted(effect) + " at least", row,
                         "levels (\"" + effect + " " + std::to_string(row) + "\")")});
  if (b.ncodes >= 0 && row > b.ncodes)
    line_stop(name, at, line,
              {fmt::free("***** Error : No. of levels/codes disagree "),
               fmt::free("      row", row, "is beyond the", b.ncodes, "lines of " + fmt::quoted(b.cname)),
               fmt::free("      ... one line for each level 1 to the largest row of " + fmt::quoted(name))});
  line_stop(name, at, line, {fmt::free("***** ERROR : row number too large:", row)});
}

// first_line_beyond: the first element line of file name whose row
// exceeds limit, its number in at and its text in text (the held elements
// of a text that a run before took with a larger bound: the text is read
// once more to name the line, which a stop can afford).
void first_line_beyond(const std::string& name, std::int64_t limit, std::int64_t& at, std::string& text) {
  at = 0;
  text.clear();
  TextFile f;
  if (!f.open(name)) return;
  std::string_view line;
  bool det = false;  // the first non-blank line holds the log determinant
  while (f.next(line) == LineRead::Ok) {
    std::int64_t c = 0, r = 0;
    double x = 0.0;
    if (!det) {
      det = !pedfile::blank(line);
    } else if (io::read_element(line, c, r, x) && r > limit) {
      at = f.line_no();
      text = line;
      return;
    }
  }
}

// Grouping: one way the element lines may be grouped, by row (the rows
// never fall from line to line) or by column.  While the lines keep to
// it, a mark per level of the other index, set to the group it was last
// met in, finds an element given twice the moment its second line
// passes, in memory of one number a level (the levels within the bound
// each line was checked against).  A file that keeps to neither grouping
// is checked after the pass (first_repeat_held).
struct Grouping {
  bool kept = true;
  std::int32_t group = 0;
  std::vector<std::int32_t> mark;  // per level of the other index; 0: not met

  // add: false when the element of group g and other index o was met
  // before (within the group: the only place it can stand while the
  // grouping is kept).
  bool add(std::int32_t g, std::int32_t o) {
    if (!kept) return true;
    if (g < group) {
      kept = false;
      mark = {};
      return true;
    }
    group = g;
    const auto k = static_cast<std::size_t>(o);
    if (k >= mark.size()) mark.resize(std::max(k + 1, 2 * mark.size()), 0);
    if (mark[k] == g) return false;
    mark[k] = g;
    return true;
  }
};

// first_repeat_held: an element that the held file of random effect irand
// (n levels, nrec elements) holds twice, as its column and row; false when
// each is there once.  The columns of every row are gathered (4 bytes an
// element, for a file whose lines keep to no grouping) and sorted.
bool first_repeat_held(int irand, std::int64_t n, std::int64_t nrec, std::int64_t& col, std::int64_t& row) {
  // set up: where each row's columns start
  std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 2, 0);
  for_each_held_block(irand, [&](const GinBlock& b) {
    for (std::size_t k = 0; k < b.n; ++k) ++start[static_cast<std::size_t>(b.row[k]) + 1];
    return true;
  });
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];

  // compute: the columns row by row, then a repeat within a sorted row
  std::vector<std::int32_t> cols(static_cast<std::size_t>(nrec));
  std::vector<std::int64_t> next(start.begin(), start.end() - 1);
  for_each_held_block(irand, [&](const GinBlock& b) {
    for (std::size_t k = 0; k < b.n; ++k) {
      std::int64_t& at = next[static_cast<std::size_t>(b.row[k])];
      cols[static_cast<std::size_t>(at++)] = b.col[k];
    }
    return true;
  });
  for (std::int64_t r = 1; r <= n; ++r) {
    const auto b = cols.begin() + start[static_cast<std::size_t>(r)];
    const auto e = cols.begin() + start[static_cast<std::size_t>(r) + 1];
    std::sort(b, e);
    const auto at = std::adjacent_find(b, e);
    if (at != e) {
      col = *at;
      row = r;
      return true;
    }
  }
  return false;
}

// repeated_element: stops the run for the element of column col and row
// row given twice in file name, naming the first two lines that give it
// (the file is read once more to find them: a stop can afford it).
[[noreturn]] void repeated_element(const std::string& name, std::int64_t col, std::int64_t row) {
  std::int64_t at[2] = {0, 0};
  int found = 0;
  if (open_input(kGin, name)) {
    TextFile* f = input_file(kGin);
    std::string_view line;
    bool det = false;  // the first non-blank line holds the log determinant
    while (found < 2 && f->next(line) == LineRead::Ok) {
      std::int64_t c = 0, r = 0;
      double x = 0.0;
      if (!det) {
        det = !pedfile::blank(line);
      } else if (io::read_element(line, c, r, x) && c == col && r == row) {
        at[found++] = f->line_no();
      }
    }
    close_input(kGin);
  }
  const std::string where = found == 2 ? "lines " + std::to_string(at[0]) + " and " + std::to_string(at[1]) : "two lines";
  errl_set(1, fmt::free("File " + fmt::quoted(name) + ", " + where + ": the element of row " + std::to_string(row) +
                        " and column " + std::to_string(col) + " is given twice"));
  errl_set(2, fmt::free("*** Each element of the lower triangle is given once: the values of two lines of one"
                        " element would be added up"));
  errl_set(3, fmt::free("    (give the element on one line, with the sum of the values if that is the element meant)"));
  write_errlines(1, 3, true);
  stopzelmor();
}

void warn(int nl) {
  write_errlines(1, nl, false);
  zlm_pause();
}

// gin_levels: the codes of the n levels, from the codes file or by
// default, and the number of levels of the effect.
void gin_levels(int irand, const Counts& c) {
  // check inputs: room for the levels
  auto& Lv = levels;
  auto& GG = geneticgroups;
  const std::string effect(fmt::trim(model.krandom(irand)));
  const auto n = static_cast<std::int32_t>(c.n);
  if (!Lv.rn_nlev.allocated()) Lv.rn_nlev.alloc("rn_nlev", 1, numbers.krand, 1, 1, 0);
  if (!Lv.rn_codes.allocated()) Lv.rn_codes.alloc("rn_codes", 1, numbers.krand, 1, 1);
  // a pre-processed data file codes each level by its row: the largest
  // code of the data must be a row of the inverse
  if (options.datpreproc && Lv.rn_nlev(irand, 1) > n) {
    errl_set(1, fmt::free("***** Error : pre-processed data (--dpproc) code", Lv.rn_nlev(irand, 1), "of " +
                          fmt::quoted(effect) + " beyond the", n, "rows of its G-inverse"));
    errl_set(2, fmt::free("      ... the code of a level is its row in " + fmt::quoted(effect + ".gin")));
    write_errlines(1, 2, true);
  }
  // levels without records are predicted through the inverse: the normal
  // case of a single-step analysis (the animals of the whole pedigree) and
  // of any relatives without records, so this is a note, not an alarm
  if (Lv.rn_nlev(irand, 1) < n) {
    io::screen(fmt::free("More levels of " + fmt::quoted(effect) + " in its G-inverse than in the data: the levels without"));
    io::screen(fmt::free(std::string("records are predicted through their relationships") +
                         (options.s1step ? ", as usual in a single-step analysis" : "")));
    io::screen("      " + at45("No. of levels found in data", fmt::I(Lv.rn_nlev(irand, 1), 10)).substr(1));
    io::screen("      " + at45("Max. row/column no. in G-inverse", fmt::I(n, 10)).substr(1));
    if (n > Lv.rn_maxlev) {
      errl_set(1, fmt::free("***** Max. no. of random effects levels is too small"));
      errl_set(2, fmt::free("      Allowed =", Lv.rn_maxlev, "  Need =", n));
      errl_set(3, fmt::free("      ... the DATA block sets it: give the column of " + fmt::quoted(effect) + " at least", n,
                            "levels (\"" + effect + " " + std::to_string(n) + "\")"));
      write_errlines(1, 3, true);
    }
  }

  // set up: the fields a codes record carries after level and code
  const bool groups = GG.gengroups && !GG.ggrpeds;
  int m = 0;
  if (groups) m += GG.nggroups;
  if (options.s1step) {
    m += 1;
    singlestep.itvec.alloc("itvec", 1, n, 0);
  }
  auto& codes = Lv.rn_codes(irand, 1);
  codes.alloc("rn_codes", 1, n, 0);
  const std::string cname = effect + ".codes";
  if (options.verbose) io::screen(fmt::free("***** Looking for file with codes " + fmt::quoted(cname)));

  // compute: default codes without a codes file
  if (!exists(cname)) {
    if (options.s1step) {
      errl_set(1, fmt::free("\"Single step\" option selected - \"*.codes\" file not found"));
      write_errlines(1, 1, true);
    }
    if (groups) {
      errl_set(1, fmt::free("Genetic groups expected from\" *.codes\" - file not found"));
      write_errlines(1, 1, true);
    }
    io::screen(fmt::free("***** No file with additional codes ! " + fmt::quoted(cname)));
    int from = 0;  // an "NRM" effect whose pruned pedigree has n animals
    auto& P = pedigreelist;
    if (options.pedigrees && P.iranno.allocated())
      for (int j = 1; j <= numbers.krand && from == 0; ++j)
        if (cov_option(model.kovrnd(j)) == CovOption::Nrm && j <= P.iranno.hi() && P.iranno(j) > 0 &&
            P.nannew(P.iranno(j)) == n)
          from = j;
    if (from > 0) {
      io::screen(fmt::free("      No. of levels match those for " + fmt::quoted(fmt::trim(model.krandom(from)))));
      io::screen(fmt::free("      Assuming codes are the same as well "));
      io::screen(fmt::free("      -- If this is not true, program will crash later !"));
      for (std::int32_t l = 1; l <= n; ++l) codes(l) = P.idwec(l, P.iranno(from));
    } else {
      io::screen(fmt::free("      Assume \"running order\" of 1 to", n));
      io::screen(fmt::free("      -- If this is not true, program will crash later !"));
      for (std::int32_t l = 1; l <= n; ++l) codes(l) = l;
    }
  } else {
    // compute: the codes file, one record per level
    if (!open_input(kGin, cname)) codes_error(cname, 0, "cannot be opened");
    std::vector<char> given(static_cast<std::size_t>(n) + 1, 0);
    const ShareLayout shares_at = codes_share_layout(cname);
    const std::string record_fields = groups ? shares_at.fields
                                             : options.s1step ? "level, code, genotype status (1 not genotyped, 2 genotyped)"
                                                              : "level, code";
    std::vector<std::int64_t> shares;
    pedfile::Items it;
    std::string_view line;
    std::int64_t nr = 0;
    for (;;) {
      LineRead r = next_input_line(kGin, line);
      if (r == LineRead::Eof) break;
      if (r == LineRead::Error) codes_error(cname, nr + 1, unread_why());
      if (pedfile::blank(line)) continue;
      it.split(line);
      // with group shares a line holds exactly the fields of the run's
      // layout: a genotype status read as a share, or a share passed over,
      // would shift every group of the level without a word
      if (groups) check_shares(shares_at, nr + 1, line, it, shares);
      std::int64_t lev = 0, code = 0;
      if (it.size() < 2 + m || !io::parse_int(it.v[0], lev) || !io::parse_int(it.v[1], code))
        codes_error(cname, nr + 1, std::to_string(2 + m) + " whole numbers expected: " + record_fields + "; line " +
                                       shown(line));
      // the shares of every level, sized once the first record holds as
      // many as the GENGROUPS line gives
      if (groups && nr == 0) GG.gprops_all.alloc("gprops_all", 1, GG.nggroups, 1, n, -1.0);
      ++nr;
      // a level outside the inverse, or given twice, would leave another
      // level without its code
      if (lev < 1 || lev > n || given[static_cast<std::size_t>(lev)]) {
        errl_set(1, fmt::free("***** Error : invalid level no. in " + fmt::quoted(cname), lev));
        errl_set(2, fmt::free(lev < 1 || lev > n ? "      ... level numbers must lie between 1 and" : "      ... level given twice; no. of levels =", n));
        errl_set(3, fmt::free("      ... record no.", nr));
        write_errlines(1, 3, true);
      }
      if (code < INT32_MIN || code > INT32_MAX) codes_error(cname, nr, "code beyond 4-byte integers, line " + shown(line));
      given[static_cast<std::size_t>(lev)] = 1;
      if (options.s1step) {
        int st = 0;
        if (!io::parse_int(it.v[2], st))
          codes_error(cname, nr, "the genotype status (third value) is not a whole number, line " + shown(line));
        // the status decides where the level's equations go: any other
        // value would count nowhere and leave its equations unnumbered
        if (st != 1 && st != 2) {
          errl_set(1, fmt::free("***** Error : invalid genotype status in " + fmt::quoted(cname) + " for level", lev, ":", st));
          errl_set(2, fmt::free("      ... the status must be 1 (not genotyped) or 2 (genotyped); record no.", nr));
          write_errlines(1, 2, true);
        }
        singlestep.itvec(lev) = st;
      }
      for (int g = 1; g <= (groups ? GG.nggroups : 0); ++g)
        GG.gprops_all(g, lev) = static_cast<double>(shares[static_cast<std::size_t>(g - 1)]) / GG.ggscale;
      codes(lev) = static_cast<std::int32_t>(code);
      if (options.details) io::screen(fmt::free("gin codes", nr, lev, code));
    }
    close_input(kGin);
    io::screen(fmt::free("Have read", nr, " codes from " + fmt::quoted(cname)));
    if (nr != n) {
      errl_set(1, fmt::free("GIN: Have read", nr, " codes from " + fmt::quoted(cname)));
      errl_set(2, fmt::free("***** Error : No. of levels/codes disagree "));
      errl_set(3, fmt::free("      No. of codes read =", nr));
      errl_set(4, fmt::free("      No. expected      =", n));
      errl_set(5, fmt::free("      ... one line for each level 1 to", n, "(the rows of " + fmt::quoted(effect + ".gin") + ")"));
      write_errlines(1, 5, true);
    }
  }

  // check: later stages find a level by bisection in its codes
  for (std::int32_t l = 2; l <= n; ++l)
    if (codes(l) <= codes(l - 1)) {
      errl_set(1, fmt::free("***** Error : codes of " + fmt::quoted(effect) + " must ascend with the level no., without repeats"));
      errl_set(2, fmt::free("      ... level", l - 1, "code", codes(l - 1)));
      errl_set(3, fmt::free("      ... level", l, "code", codes(l)));
      write_errlines(1, 3, true);
    }

  // write
  Lv.rn_nlev(irand, 1) = n;
  io::screen(at45("Max. number of levels for " + fmt::quoted(effect) + " set", fmt::I(n, 10)));
}

}  // namespace check_ginverse_detail

void check_ginverse(int irand) {
  using namespace check_ginverse_detail;
  // check inputs
  auto& G = geninverse;
  const std::string effect(fmt::trim(model.krandom(irand)));
  const std::string name = effect + ".gin";
  auto cannot_locate = [&] {
    errl_set(1, fmt::free("**** ERROR : cannot locate generalised inverse"));
    errl_set(2, fmt::free("     Random effect no.", irand, fmt::quoted(effect)));
    errl_set(3, fmt::free("     File with G-inverse expected : " + fmt::quoted(name)));
    write_errlines(1, 3, true);
  };
  if (!exists(name)) cannot_locate();

  // set up: the elements of an earlier run's check, while the text is the
  // one they were read from; else the text is parsed, once for the run,
  // and its elements held as they pass
  // the text's identity is taken once: the held file and the structure's
  // fingerprint both name the text by it
  const std::string held_name = held_gin_name(irand);
  const io::Digest text_sum = gin_text_sum(name);
  if (G.textsum.allocated() && irand <= G.textsum.hi()) G.textsum(irand) = text_sum;
  double det = 0.0;
  const io::CacheState held = take_held_gin(held_name, text_sum, det);
  if (held != io::CacheState::Ok) io::cache_rebuilt(held_name, held);
  HeldGinWriter hold;
  if (held != io::CacheState::Ok && !open_input(kGin, name)) cannot_locate();

  // compute: the log determinant, alone on the first line; a first line
  // of several values is an element line of a file without it, whose
  // every element would then be read one line out of step
  pedfile::Items it;
  std::string_view line;
  auto line_no = [] {
    TextFile* f = input_file(kGin);
    return f ? f->line_no() : std::int64_t{0};
  };
  if (held != io::CacheState::Ok) {
    LineRead r;
    while ((r = next_input_line(kGin, line)) == LineRead::Ok && pedfile::blank(line)) {
    }
    if (r == LineRead::Ok) it.split(line);
    if (r != LineRead::Ok || it.size() != 1 || !io::parse_real(it.v[0], det)) {
      errl_set(1, fmt::free(" Error: reading 1st line of " + fmt::quoted(name)));
      errl_set(2, fmt::free(" ... its first line must hold the log determinant of the G-inverse, a single number"));
      errl_set(3, fmt::free(" ... " + (r == LineRead::Ok   ? "line " + std::to_string(line_no()) + " read : " + shown(line)
                                         : r == LineRead::Eof ? std::string("file holds no lines")
                                                              : unread_why())));
      write_errlines(1, 3, true);
    }
    // the elements cannot be held for the later stages: the run stops
    // naming the file and the system's reason
    if (!hold.open(held_name, text_sum, det)) throw hold.failure();
  }
  G.detginv(irand) = det;
  if (std::fabs(det) > 1e36) {
    errl_set(1, fmt::free(" Invalid value for log determinant of G-inverse ?"));
    errl_set(2, fmt::free(" ... value encountered :", det));
    warn(2);
  }
  if (options.details) io::screen(fmt::free("det g-inv", irand, det));

  // compute: every element, streamed, each row within the levels the
  // effect can have
  const LevelBound bound = level_bound(effect + ".codes");
  const std::int64_t limit = bound.limit();
  Counts c;
  auto tally = [&](std::int64_t col, std::int64_t row, double x) {
    if (x == 0.0)
      ++c.nzero;
    else if (std::fabs(x) < 1e-12)
      ++c.nsmall;
    c.n = std::max({c.n, row, col});
    if (row == col) ++c.ndiag;
  };
  if (held == io::CacheState::Ok) {
    // elements the check of an earlier run passed: counted as the text's
    // lines are, with the same screen lines; that run's bound may have
    // been larger
    std::int64_t beyond = 0;
    for_each_held_block(irand, [&](const GinBlock& b) {
      for (std::size_t k = 0; k < b.n; ++k) {
        ++c.nrec;
        if (options.details) io::screen(fmt::free("g-inv", c.nrec, b.col[k], b.row[k], b.val[k]));
        if (options.verbose && c.nrec % 250000 == 0) io::screen(fmt::free("Check " + fmt::quoted(name), c.nrec));
        if (b.row[k] > limit) {
          beyond = b.row[k];
          return false;
        }
        tally(b.col[k], b.row[k], b.val[k]);
      }
      return true;
    });
    if (beyond > 0) {
      std::int64_t at = 0;
      std::string text;
      first_line_beyond(name, limit, at, text);
      beyond_levels(name, effect, at, text, beyond, bound);
    }
  }
  // a dense inverse has millions of lines: each is parsed in one walk,
  // and a blank line is told from a bad one only when it fails to parse;
  // an element given twice (which every later stage would add up) is
  // found as its second line passes, in the usual orders of the lines
  Grouping by_row, by_col;
  TextFile* text = held != io::CacheState::Ok ? input_file(kGin) : nullptr;
  while (held != io::CacheState::Ok) {
    LineRead r = text->next(line);
    if (r == LineRead::Eof) break;
    std::int64_t col = 0, row = 0;
    double x = 0.0;
    const bool read = r == LineRead::Ok && io::read_element(line, col, row, x);
    if (!read && r == LineRead::Ok && pedfile::blank(line)) continue;
    if (!read) {
      errl_set(1, fmt::free("File " + fmt::quoted(name) + ", record", c.nrec + 1, ": " +
                            (r == LineRead::Error ? unread_why()
                                                  : "column, row and a (finite) element expected, line " + shown(line))));
      errl_set(2, fmt::free("***** ERROR : Reading file " + fmt::quoted(name)));
      errl_set(3, fmt::free("      Records processed so far :", c.nrec));
      write_errlines(1, 3, true);
    }
    ++c.nrec;
    if (options.details) io::screen(fmt::free("g-inv", c.nrec, col, row, x));
    // No inverse of a covariance structure holds such a value, and the
    // mixed model matrix would overflow with it in whatever the factor
    // reports next: the element is named here.
    if (std::fabs(x) > io::kLargestValue) {
      errl_set(1, fmt::free("File " + fmt::quoted(name) + ", line " + std::to_string(line_no()) + ": element", col, row, "=", x));
      errl_set(2, fmt::free("*** is beyond the range of an inverse of a covariance structure: the limit is +-" +
                            fmt::free_item(io::kLargestValue)));
      write_errlines(1, 2, true);
    }
    if (options.verbose && c.nrec % 250000 == 0) io::screen(fmt::free("Check " + fmt::quoted(name), c.nrec));
    if (col > row) {
      errl_set(1, fmt::free("File " + fmt::quoted(name) + ", line " + std::to_string(line_no()) + ": column no. > row no.", col,
                            row));
      errl_set(2, fmt::free("*** Each element line is: column, row, value - with column <= row"));
      errl_set(3, "    (each element of the triangle once: the line \"" + std::to_string(col) + " " + std::to_string(row) +
                      " x\" is given as \"" + std::to_string(row) + " " + std::to_string(col) + " x\")");
      write_errlines(1, 3, true);
    }
    if (row < 1)
      line_stop(name, line_no(), line,
                {fmt::free("Generalized Inverse: Invalid row no.", row),
                 fmt::free("*** rows and columns count the levels from 1")});
    if (col < 1)
      line_stop(name, line_no(), line,
                {fmt::free("Generalized Inverse: Invalid column no.", col),
                 fmt::free("*** rows and columns count the levels from 1")});
    if (row == col && !(x > 0.0))
      line_stop(name, line_no(), line,
                {fmt::free(effect, "GIN - Non-positive diagonal element?", row, x),
                 fmt::free("*** the diagonal elements of an inverse of a covariance structure are positive")});
    if (row > limit) beyond_levels(name, effect, line_no(), line, row, bound);
    tally(col, row, x);
    const auto c32 = static_cast<std::int32_t>(col), r32 = static_cast<std::int32_t>(row);
    if (!by_row.add(r32, c32) || !by_col.add(c32, r32)) repeated_element(name, col, row);
    hold.add(c32, r32, x);
  }
  if (held != io::CacheState::Ok) {
    close_input(kGin);
    if (!hold.close()) throw hold.failure();
    // lines that kept to no grouping: the held elements are checked whole,
    // and the held file of a text refused goes with the refusal (a later
    // run would take it in place of the text)
    std::int64_t rc = 0, rr = 0;
    if (!by_row.kept && !by_col.kept && first_repeat_held(irand, c.n, c.nrec, rc, rr)) {
      std::error_code ec;
      std::filesystem::remove(held_name, ec);
      repeated_element(name, rc, rr);
    }
    by_row = Grouping{};
    by_col = Grouping{};
  }
  G.nnginv(irand) = static_cast<std::int32_t>(std::min<std::int64_t>(c.nrec, INT32_MAX));

  // check: an inverse without elements has no levels to fit
  if (c.nrec == 0) {
    errl_set(1, fmt::free("***** ERROR : no elements found in " + fmt::quoted(name)));
    errl_set(2, fmt::free("      ... after its log determinant, one element (column, row, value) per line expected"));
    write_errlines(1, 2, true);
  }

  // write: statistics
  const double dn = static_cast<double>(c.n);
  const double dense = 200.0 * static_cast<double>(c.nrec) / (dn * (dn + 1.0));
  io::screen(" File " + fmt::quoted(name));
  io::screen(at45("No. of records", fmt::I(c.nrec, 10)));
  io::screen(at45("Denseness of matrix", fmt::F(dense, 10, 1) + "%"));
  // A dense inverse (a genomic G^-1) makes one dense block of the
  // equations, which the supernodal factorisation works on as dense
  // blocks and the single-step solution holds dense itself: holding every
  // equation dense would gain nothing, so the line says what the run does
  // and waits for no answer.  Only the column factorisation ("--old") does
  // not work on the block as a whole.
  if (dense > 70.0 && !options.dense_mme) {
    io::screen(fmt::free("GIN matrix >70% full: its levels form one dense block of the mixed model equations"));
    io::screen(fmt::free(options.s1step      ? " ... which the single-step solution holds dense"
                         : options.supernode ? " ... which the sparse route factorises as dense blocks"
                                             : " ... which \"--old\" factorises column by column: the default is faster"));
  }
  io::screen(at45("No. of diagonal elements found", fmt::I(c.ndiag, 10)));
  io::screen(at45("No. of zero elements found    ", fmt::I(c.nzero, 10)));
  if (4 * c.nzero > c.nrec) {
    errl_set(1, fmt::free("Warning: Proportion of zero elements exceeds 25% "));
    errl_set(2, fmt::free("ZELMOR will *not* disregard these automatically "));
    errl_set(3, fmt::free("Delete zero elements for efficient computation?"));
    warn(3);
  }
  io::screen(at45("No. of elements close to zero",
                  fmt::I(c.nsmall, 10) + fmt::F(100.0 * static_cast<double>(c.nsmall) / static_cast<double>(c.nrec), 6, 1) + "%"));
  io::screen(at45("Log determinant given", fmt::F(det, 18, 6)));
  if (c.ndiag != c.n) {
    errl_set(1, fmt::free("Warning: No. of diagonal elements & no. of levels differ", c.ndiag, c.n));
    warn(1);
  }

  gin_levels(irand, c);
}

}  // namespace zl
