// The parameter file reader's shared state and line services.
//
// One ParReader lives for one reading of the parameter file.  Every block
// reader (and the pooling block reader of the part-analysis subsystem)
// works on the same current line and the same item positions through it.
//
// Lines are at most 88 columns.  Columns are numbered from 1; column 89
// means "past the end of the line".  A tab in the file is read as a blank,
// one column for one, so items and columns are the same for both.  The current item runs from column i1
// to column i2 - 1: i2 is the column after its last character (89 when it
// ends in column 88).  No item is left when i1 > 88.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/zlmroutines.h"
#include "io/textin.h"
#include "state/arrays.h"

namespace zl::parfile {

constexpr int kLineLen = 88;     // columns of a parameter-file line
constexpr int kPastEnd = 89;     // column past the end of a line
constexpr int kNameLen = 20;     // names of traits, effects, columns
constexpr int kFileLen = 30;     // file names
constexpr int kMaxTraits = 42;
constexpr int kMaxRanTrait = 7;  // random effects per trait
constexpr int kMaxFix = 29;      // fixed effects per trait
constexpr int kMaxCov = 19;      // covariables per trait
constexpr int kMaxExtra = 9;     // extra effects per trait
constexpr int kMaxRrc = 4;       // RR control variables per trait
constexpr int kMaxCols = 49;     // data columns per trait

// Limits of counts and orders the file gives, checked where they are read,
// before anything is sized by them.
constexpr std::int64_t kMaxCode = 2147483647;  // levels of a column: its codes run up to this
// The values a control variable may take: they bound the order of fit of a
// regression (COV, RAN in random regression), which needs as many values,
// and the classes of measurement-error variances, which hold them.
constexpr int kMaxControlValues = 9999;
// The order of a covariance matrix: the reader keeps room for m (2m + 1)
// elements of every matrix, a count of 32 bits.
constexpr int kMaxMatrixOrder = 32767;
// Genetic groups: one line of the pedigree or codes file holds every share
// of an animal, a share takes at least two characters, and a line at most
// TextFile::kMaxLine.
constexpr int kMaxGroups = static_cast<int>(TextFile::kMaxLine / 2);
static_assert(kMaxGroups == 524288, "kGroupsWhy names the limit");
constexpr std::string_view kGroupsWhy =
    "an animal's shares stand on one line of the pedigree or codes file, which holds at most 524288 of them";

class ParReader {
 public:
  ParReader();

  // ---- the current line ---------------------------------------------------
  std::string pline;  // 88 characters, blank-padded, left-adjusted when read
  int nline = 0;      // lines accepted so far (comments and blank lines not counted)
  int i1 = 0, i2 = 0, i3 = 0;
  int ii = 0;         // status of the last read; scratch of the blocks
  bool skip = false;           // the last line read was a comment or blank line
  bool capital = true;         // upper-case the first three characters of each line
  bool blockmode = false;      // ... or only when they spell END
  bool print_curline = true;   // error reports show the current line
  std::string opt;             // scratch: a keyword (3 characters)
  std::string rr;              // scratch: a name (20 characters, trimmed)

  // ---- completion flags ---------------------------------------------------
  bool analysis_set = false;
  bool data_spec = false;
  bool model_set = false;
  bool traits_set = false;
  bool rand_fitted = false;
  bool nrm_set = false;
  bool resid_set = false;
  bool kkfit_set = false;
  bool dat_grouped = false;
  bool fixvar_read = false;    // a FIXVAR block was read
  int zerout_at = 0;           // line of the ZEROUT block's opening line, 0 none read
  int pseudofix_at = 0;        // ... of the PSEUDOFIX block's
  bool values_ended = false;   // the line read last ended a VARIANCE block

  // ---- scratch shared by the blocks ---------------------------------------
  Arr1<int> itrvec;                              // traits of the current line
  int ntr = 0;                                   // their count
  int mtr = 0;                                   // trait lines read in the MODEL block
  Arr2<int> ktfit{"ktfit", 1, kMaxRanTrait, 1, kMaxTraits};  // RR orders of fit summed
  int nqq = 0;                                   // rows of model.cov
  int iq = 1;                                    // current trait of the DATA block
  int kk = 0;                                    // RR order of fit / matrix number
  int ifit = 0, jfit = 0, ij = 0, mm = 0;        // scratch of the VARIANCE blocks

  // ---- the file -----------------------------------------------------------
  // open: opens the parameter file for reading; false when it cannot be.
  bool open(const std::string& path);
  void close();
  // Physical line number in the file of the current line (0 before the
  // first line is read).
  int record_no() const { return line_no_; }

  // ---- column access ------------------------------------------------------
  // Character in column k (1-based); a blank outside 1..88.
  char c(int k) const;
  // Columns i..j of the current line (blanks beyond it).
  std::string cols(int i, int j) const { return columns_of(pline, i, j); }
  static std::string columns_of(std::string_view s, int i, int j);
  // Length of the current line without trailing blanks.
  int tl() const;
  // The current line as a line of a message.
  std::string message_line() const;
  // The current item (columns i1..i2-1); empty when none is left.
  std::string item() const;
  bool has_item() const { return i1 <= kLineLen; }
  // Makes s (cut or padded to 88 columns) the current line; s is taken as
  // it stands, not left-adjusted.
  void set_line(std::string_view s);
  // Left-adjusts the current line.
  void left_adjust();

  // ---- line services ------------------------------------------------------
  // get_pline: reads the next line that is neither a comment (column 1 "#")
  // nor blank, turns its tabs into blanks, left-adjusts it, counts it,
  // echoes it with --verbose and upper-cases its first three characters by
  // the case flags.  Returns 0 when a line was read, 1 at the end of the
  // file (skip then stays true).  A line with text beyond column 88 stops
  // the run with the error report.
  int get_pline();
  // last_char: i2 = the column before the first blank at or after i1, or
  // the trimmed length when no blank follows.
  void last_char(int a, int& b) const;
  // first_char: b = the first non-blank column at or after a; the trimmed
  // length + 1 when there is none, or a itself when a is beyond the line.
  void first_char(int a, int& b) const;
  // next_var: moves to the next blank-separated item.  On entry b lies in
  // the current item or on a blank after it; on return a is the first
  // column of the next item and b the column after it; a = b = 89 when no
  // item is left.
  void next_var(int& a, int& b) const;
  void next_var() { next_var(i1, i2); }
  // end_var: b = the first blank at or after a, or 89 when there is none.
  void end_var(int a, int& b) const;
  // end_char: b = the column of the last "#" in a..trimmed length, or the
  // trimmed length when there is none.
  void end_char(int a, int& b) const;
  // find_char: the first column from 4 to the trimmed length holding ch,
  // before a trailing comment (a word beginning with "#"); 0 when none does.
  int find_char(char ch) const;
  // next_digit: the next item read as an integer; errors "Missing number !",
  // "Expect digit !" and "Something wrong parsing line !".
  void next_digit(int& a, int& b, int& v);
  // first_item: makes the first item of the line current.
  void first_item();
  // item_no: makes the n-th item of the line current (none left: i1 > 88).
  void item_no(int n);
  // value_item: before the next value of a list that may run over several
  // lines: reads a continuation line when no item is left, the current
  // item begins with the continuation mark "+", or the rest of the line is
  // a comment (from a word beginning with "#" on).
  void value_item();
  // conti_line: reads a continuation line (error "Reading continuation line
  // failed !" at the end of the file) and makes its first item current.
  void conti_line();

  // ---- reading numbers ----------------------------------------------------
  // The first word of s read whole as an integer / real; on failure the
  // error report "Something wrong parsing line !" (or the message given).
  int int_of(std::string_view s, std::string_view err = kParseErr);
  double real_of(std::string_view s, std::string_view err = kParseErr);
  // count_of: the first item of s (up to its first blank: a comma or a tab
  // is no separator), read in 64 bits, as a count or an order
  // from lo to hi.  No whole number there is the reader error err; a number
  // outside lo..hi stops the run naming the line, what the number counts
  // (what), the number and the limits, with the reason of the limit (why)
  // when one is given.
  int count_of(std::string_view s, std::string_view err, std::string_view what, std::int64_t lo, std::int64_t hi,
               std::string_view why = {});
  // next_count: count_of on the next item, which must begin with a digit
  // (errors "Missing number !" and "Expect digit !" as next_digit).
  int next_count(std::string_view what, std::int64_t lo, std::int64_t hi, std::string_view why = {});
  // file_name: the current item as a file name.  A name longer than the 30
  // characters a file name holds stops the run naming it and the width: a
  // name cut short would open another file.
  std::string file_name();

  // ---- errors -------------------------------------------------------------
  // Every stop made while the reader lives (its own reports and those of
  // the blocks, however they end the run) shows where it stands, after the
  // stop's own lines: place() gives the lines, a StopPlace shows them.
  // place: the current line (with what is odd at its start) and its number
  // in the file; once the file is read to its end (print_curline false),
  // the file alone.
  std::vector<std::string> place() const;
  // rdpar_err: the error report with the current line; ends the run.
  [[noreturn]] void rdpar_err(std::string_view err);
  // at_line: what, led by "line N: " for the line of the file read last.
  std::string at_line(std::string_view what) const;
  // unplaced: a word of the current line that has no place where it stands
  // (where, as "after the number of traits") stops the run, naming the
  // line and the word, with the form that would place it (hint) when one
  // is given.  A word passed over would leave the analysis other than the
  // file asks for.
  [[noreturn]] void unplaced(std::string_view word, std::string_view where, std::string_view hint = {});
  // line_ends: the current item was the last the line may hold; a next
  // item stops the run through unplaced, unless it begins a comment.
  void line_ends(std::string_view where, std::string_view hint = {});
  // at_end: no item is left but a comment: after the fields of a line, a
  // word beginning with the comment mark "#" begins a comment that runs to
  // the end of the line.
  bool at_end() const;

  static constexpr std::string_view kParseErr = "Something wrong parsing line !";

 private:
  TextFile in_;
  StopPlace stop_place_{[this] { return place(); }};
  std::string path_;  // the file opened
  int recno_ = 0;     // records read so far, comment and blank lines included
  int line_no_ = 0;   // the record that is the current line
};

// Text cut to n characters and without trailing blanks: how names and file
// names are stored.
std::string cut(std::string_view s, std::size_t n);
// Upper-cased copy of s.
std::string upper(std::string_view s);
// Names compare with trailing blanks ignored and case significant.
bool same_name(std::string_view a, std::string_view b);
// The first blank-separated word of s ("" when it holds none): items of
// the parameter file are separated by blanks only.
std::string_view first_word(std::string_view s);
// line_columns: the columns a line of the file (without its line end)
// takes as the reader counts them: from column 1, indentation included,
// to its last character that is not a blank; a tab is one column and a
// carriage return at its end none.  Every line but a comment line
// (column 1 "#") must end by column 88, a trailing comment included.
std::size_t line_columns(std::string_view record);

}  // namespace zl::parfile
