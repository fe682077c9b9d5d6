// Run services: messages and the log, the ways a run ends, timing,
// output-file frames and small text helpers.
//
// A run ends in exactly one way: a Stop is thrown and caught by main,
// which shows the stop text and exits with its status (0 for the normal
// end, 1 for every error stop).  Tests call a stage and catch the Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zl {

namespace io {
class WriteFailed;
}

// The end of a run, carried to main.
struct Stop {
  int status = 0;    // process exit status
  std::string text;  // stop text shown on the screen ("" shows nothing)
};

// ---- messages and the log -------------------------------------------------

// write_errlines: writes lines n1..n2 of errl to the screen (trimmed) and to
// the log (padded to 120 characters), opening the log with a date line when
// it is not open.  With optstop the run ends through stopzelmor; otherwise
// the log is closed and the buffer cleared.  A log that cannot be opened or
// written throws io::WriteFailed after the lines are on the screen.
void write_errlines(int n1, int n2, bool optstop);
// open_zlmlog: opens the log on unit |iun| for appending; with iun > 0 a
// date and time line is written first.  The log is a file of the run as
// any other: one that cannot be opened throws io::WriteFailed.
void open_zlmlog(int iun);
// log_line: appends one line to the log, opening the log when it is not
// open; with dated a date and time line goes first.  The log is closed
// after the line unless hold is set (a caller holding it open across
// several lines closes it itself, or the next message batch does).
void log_line(std::string_view line, bool dated = false, bool hold = false);
// time_stamp: writes the date and time line to unit iun.
void time_stamp(int iun);
// The date and time line for the given moment (one leading blank).
std::string date_line(int year, int month, int day, int hour, int minute, int second);

// Puts text into line i of the message buffer.
void errl_set(int i, std::string text);

// ---- stops -----------------------------------------------------------------

// StopPlace: while one lives, every error stop shows the lines its function
// gives (where the stage reading a user's file stands in it: the file, the
// line number, the line) after the stop's own lines and before the stop
// line of the log, so that no stop made while the file is read leaves the
// user to find the place.  The one made last is in force; stops made
// while it shows its lines show none.
class StopPlace {
 public:
  explicit StopPlace(std::function<std::vector<std::string>()> where);
  ~StopPlace();
  StopPlace(const StopPlace&) = delete;
  StopPlace& operator=(const StopPlace&) = delete;
  // show: the lines of the StopPlace in force to the screen and the log.
  static void show();

 private:
  std::function<std::vector<std::string>()> where_;
  StopPlace* outer_;
};

// stopzelmor: programmed error stop; writes its line to the log (opening
// the log when needed) and ends the run with status 1.
[[noreturn]] void stopzelmor();
// zelmordone: normal end with time totals; status 0.
[[noreturn]] void zelmordone();
// zlm_stop: error stop with a fixed stop text of the stage (such as
// "no sweet no."); it leaves the same log line as stopzelmor.
[[noreturn]] void zlm_stop(std::string_view text);
// zlm_stop_lines: the message lines to the screen and the log, then the
// run ends through stopzelmor.
[[noreturn]] void zlm_stop_lines(std::initializer_list<std::string> lines);
// zlm_stop_at: an error in a user's file.  The lines (the file, the line
// or record and the value at fault) go to the screen and the log, then the
// run ends through zlm_stop with the stage's stop text.
[[noreturn]] void zlm_stop_at(std::initializer_list<std::string> lines, std::string_view text);
// zlm_noalloc: an allocation of the named array failed.
[[noreturn]] void zlm_noalloc(std::string_view aa, int ll, std::initializer_list<std::int64_t> m);
// residual_room_stop: the matrices of the residual covariances of the
// records (what names them) cannot have their room: the subject with most
// records (numbers.mobs, mobs_code), the bytes the matrices need (below 0
// when their size does not fit a number) and what to do; ends the run.
[[noreturn]] void residual_room_stop(const std::string& what, double bytes);
// alloc_or_stop: runs the allocation step f; when it stops the run with an
// error (an array's allocation failed) the run ends through zlm_stop with
// the stage's short tag instead.  The normal end passes through.
template <class F>
void alloc_or_stop(const char* tag, F&& f) {
  try {
    f();
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_stop(tag);
  }
}
// zlm_stop_failed_write: the error stop for a file that could not be
// opened or written whole: the file, the system's reason, what is left of
// the file (cut, its earlier version kept, or left as it was when it could
// not be opened) and the notes of the stage, to the
// screen and then to the log.  A log that cannot take them is passed over:
// the screen has had them, and the report must not fail on itself.
[[noreturn]] void zlm_stop_failed_write(const io::WriteFailed& e);
// zlm_notyet: the selected combination of features is not implemented.
[[noreturn]] void zlm_notyet();
// zlm_caution: doubtful combination; warns on the screen and pauses.
void zlm_caution();
// zlm_pause: waits for a line on standard input unless --batch is set.
void zlm_pause();

// ---- timing ----------------------------------------------------------------

double cpu_seconds();
std::int64_t clock_count();
// zlmtimes: iopt 0 records only; 1 prints the CPU time so far; 2 prints CPU
// and elapsed times since the start and since the last call.  The line
// goes to the screen and, with iun >= 1, to unit iun.
void zlmtimes(int iopt, int iun, std::string_view label);

// Seconds between two progress lines of a long phase.
constexpr double kProgressSecs = 10.0;

// PhaseProgress: the progress lines of one long phase (a factorisation,
// the derivatives of an iterate, the inbreeding coefficients): each names
// the phase, how far it has come and the seconds it has run,
//   " Factorising the mixed model equations - at node 2000 of 22511 - 10 secs so far"
// at most one every `every` seconds of wall-clock time, and none for a
// phase that ends sooner, so that a small run shows none and a large one
// shows that it goes on.  quiet (-t) shows none.
class PhaseProgress {
 public:
  PhaseProgress(std::string phase, bool quiet, double every = kProgressSecs);
  // at: the phase has reached done of total (unit: "node", "row",
  // "animal"); the clock is read at every 64th call only, so a loop may
  // call it for each of its steps.
  void at(std::int64_t done, std::int64_t total, const char* unit);

 private:
  std::string phase_;
  bool quiet_;
  double every_;
  std::int64_t start_ms_, last_ms_;
  std::uint32_t calls_ = 0;
};

// ---- output-file frames ----------------------------------------------------

// Width of frame lines: 146 with --wide r, 112 with --wide, else 78.
int frame_width();
void write_zlmhead(int iun, std::string_view message);
void write_zlmfiles(int iun);
// write_zlmbottom: closing line with the date and time, then closes iun.
void write_zlmbottom(int iun);
// The closing line for the given moment and width.
std::string bottom_line(int width, int year, int month, int day, int hour, int minute);

// ---- text helpers ----------------------------------------------------------

// capitalise: upper-cases letters a-z among the first n characters.
void capitalise(std::string& opt, int n);
bool is_digit(char aa);
// findsym / find2sym / find3sym: 1-based positions of the first occurrence
// of each symbol in order within the trimmed first nlen characters; 0 when
// absent, and a later position is 0 whenever an earlier one is.
int findsym(std::string_view name, int nlen, char symbol);
void find2sym(std::string_view name, int nlen, char s1, char s2, int& ipos1, int& ipos2);
void find3sym(std::string_view name, int nlen, char s1, char s2, char s3, int& ipos1, int& ipos2,
              int& ipos3);
// Columns i..j (1-based, inclusive) of s, blank beyond its end.
std::string columns(std::string_view s, int i, int j);
// parfile_place: where a line of the parameter file stands, for the stop
// of a later stage that names it: "line N of the parameter file "NAME"",
// then ": "words"" when the line's words are given.
std::string parfile_place(int line, std::string_view words = {});

}  // namespace zl
