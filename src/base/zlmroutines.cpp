/*
 * Gives the rest of the program its log, its stops, its timing, the frames of its output files and
 * a few text searches. A run ends by a thrown Stop, status 1 for an error and 0 for a normal
 * finish, so destructors still run on the way out. Error text goes into the shared numbered lines
 * of errorlines, then to the screen, then to the log on unit kLog, which is opened on demand and
 * closed after the last line of a group. Timing works on marks kept in times, which zlmtimes moves
 * forward at each call and zelmordone turns into totals.
 */
#include "base/zlmroutines.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

#include "io/binfile.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/times.h"

namespace zl {

namespace {

using io::kLog;

std::tm now_tm() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Empties the texts but keeps the slots, since errl_set and write_errlines reach them by index
// through at().
void clear_errl() {
  for (auto& l : errorlines.errl) l.clear();
}

// Innermost live StopPlace, or null. Each object keeps the one before it in outer_, so the chain
// works as a stack.
StopPlace* stop_place = nullptr;

// Writes the programmed-stop line to the log, opening it when a stage has
// not, so that every stopped run leaves its trace there; the place of the
// stop goes first.
void log_stop_line() {
  // show() leaves the log open if it wrote any lines; log_line then adds the stop line to the same
  // opening and closes the unit.
  StopPlace::show();
  log_line(fmt::free("Programmed (error) stop for \"ZELMOR\" encountered"));
}

}  // namespace

// ---- messages and the log -------------------------------------------------

void errl_set(int i, std::string text) { errorlines.errl.at(static_cast<std::size_t>(i)) = std::move(text); }

// 5 March 2024, 9:07:03 gives "Date  5-03-2024  Time  9:07:03". Columns 9, 26 and 29, counted from
// 1, are the tens digits of month, minute and second.
std::string date_line(int year, int month, int day, int hour, int minute, int second) {
  // check inputs: none; the fields are fixed columns of a 30-character text.
  std::string t = "Date " + fmt::I(day, 2) + "-" + fmt::I(month, 2) + "-" + fmt::I(year, 4) + "  Time " +
                  fmt::I(hour, 2) + ":" + fmt::I(minute, 2) + ":" + fmt::I(second, 2);
  // Month, minutes and seconds get a leading zero; day and hour keep the blank.
  for (int col : {9, 26, 29})
    if (t[static_cast<std::size_t>(col - 1)] == ' ') t[static_cast<std::size_t>(col - 1)] = '0';
  // The blank goes on last, because the column numbers above count from the "D" of "Date".
  return " " + t;
}

void time_stamp(int iun) {
  std::tm tm = now_tm();
  io::write_line(iun, date_line(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

// An undated line joins a log that is already open, or opens it without a time stamp. With hold
// the unit stays open, so the next line can follow without another opening.
void log_line(std::string_view line, bool dated, bool hold) {
  // set up
  if (dated) {
    open_zlmlog(kLog);
  } else if (!io::unit_open(kLog)) {
    open_zlmlog(-kLog);
  }
  // write
  io::write_line(kLog, line);
  if (!hold) io::close_unit(kLog);
}

// The sign of iun is a switch: a negative number opens the same unit but leaves out the time
// stamp. Append mode keeps what earlier openings wrote.
void open_zlmlog(int iun) {
  int u = iun < 0 ? -iun : iun;
  io::open_unit(u, filenames.errlogfile, io::Mode::Append);
  if (iun > 0) time_stamp(u);
}

// Writes slots n1 to n2, both included; if n2 is below n1 no line is written. A slot number
// outside the array throws from at().
void write_errlines(int n1, int n2, bool optstop) {
  // the screen first: a log that cannot be opened or written stops the run,
  // and the message must have been shown by then
  for (int i = n1; i <= n2; ++i) io::screen(fmt::trim(errorlines.errl.at(static_cast<std::size_t>(i))));
  if (!io::unit_open(kLog)) open_zlmlog(kLog);
  for (int i = n1; i <= n2; ++i) {
    const std::string& l = errorlines.errl.at(static_cast<std::size_t>(i));
    // Short lines are filled up to kErrWidth; longer ones are written whole, not cut.
    io::write_line(kLog, l.size() < kErrWidth ? fmt::pad(l, kErrWidth) : l);
  }
  // stopzelmor throws, so the two lines below serve only a run that goes on. On a stop the log is
  // closed by log_line, after the stop line.
  if (optstop) stopzelmor();
  io::close_unit(kLog);
  clear_errl();
}

// ---- stops -----------------------------------------------------------------

namespace {

// The error stop once its lines are in the log.
[[noreturn]] void error_stop() {
  // Both branches end with status 1. In verbose mode the stop line is shown here, and the Stop
  // carries only a short text.
  if (options.verbose) {
    io::screen(fmt::free("Programmed (error) stop for \"ZELMOR\" encountered"));
    throw Stop{1, "exit"};
  }
  throw Stop{1, "exit \"ZELMOR\""};
}

}  // namespace

// The function is only stored here and runs when a stop happens, so a normal run never builds the
// text. Whatever it refers to must live at least as long as this object.
StopPlace::StopPlace(std::function<std::vector<std::string>()> where)
    : where_(std::move(where)), outer_(stop_place) {
  stop_place = this;
}

// Objects must die in the reverse order of their making, as nested scopes do. The test leaves the
// chain alone when show() has set it to null and the place function threw.
StopPlace::~StopPlace() {
  if (stop_place == this) stop_place = outer_;
}

// Shows the innermost place only; outer ones are not walked.
void StopPlace::show() {
  // set up: a stop made inside the place function shows no place
  StopPlace* p = stop_place;
  if (p == nullptr) return;
  // A stop inside where_() comes back here through log_stop_line; the null pointer ends that
  // second call at once instead of recursing.
  stop_place = nullptr;
  const std::vector<std::string> lines = p->where_();
  stop_place = p;
  // write: as write_errlines does, the screen first
  for (const auto& l : lines) io::screen(fmt::trim(l));
  // The lines are held open because log_stop_line writes the stop line next, and that call closes
  // the log.
  for (const auto& l : lines) log_line(l.size() < kErrWidth ? fmt::pad(l, kErrWidth) : l, false, true);
}

void stopzelmor() {
  log_stop_line();
  error_stop();
}

namespace {

// The line of a failed write's report saying what the file of that name
// holds now.
std::string what_is_left(const io::WriteFailed& e) {
  using Left = io::WriteFailed::Left;
  // a folder where the file goes is no fault of the disk, and no run
  // writes the file until it is moved
  if (e.error == EISDIR)
    return " ... \"" + e.file + "\" is a folder, where the run writes that file: move or rename the folder";
  // A failed open has written nothing, so the only question is whether an older file of that name
  // exists. This must be settled before the switch, whose texts speak of a write that had begun.
  if (e.step == io::WriteFailed::Step::Open)
    return e.left == Left::None ? " ... it could not be opened; no file of that name is made"
                                : " ... it could not be opened; the file of that name is left as it was";
  switch (e.left) {
    case Left::Cut: return " ... the file is incomplete";
    case Left::Earlier:
      return e.mode == io::Mode::Append ? " ... the lines that could not be added are taken off again"
                                        : " ... its earlier version is kept";
    case Left::None: break;
  }
  return " ... no file of that name is made";
}

}  // namespace

// Builds its own list instead of using write_errlines, because writing the log may itself fail
// here and that second failure has to be caught.
void zlm_stop_failed_write(const io::WriteFailed& e) {
  // the report
  std::vector<std::string> lines;
  const std::string q = "\"" + e.file + "\"";
  lines.push_back(fmt::free("***** ERROR writing file", q, "- " + std::string(std::strerror(e.error))));
  // A failed rename leaves the full output under its temporary name, so the user is told where to
  // find it. For a folder in the way, what_is_left gives the cause and the remedy instead.
  if (e.step == io::WriteFailed::Step::Rename && e.error != EISDIR)
    lines.push_back(fmt::free(" ... it was written whole as", "\"" + io::temp_name(e.file) + "\"", "but could not be renamed"));
  lines.push_back(fmt::free(what_is_left(e)));
  for (const auto& n : e.notes) lines.push_back(fmt::free(n));

  // write: the screen first, since the log may be on the disk that failed
  for (const auto& l : lines) io::screen(fmt::trim(l));
  // A second WriteFailed is swallowed, so the first report stands and error_stop still ends the
  // run with status 1.
  try {
    if (!io::unit_open(kLog)) open_zlmlog(kLog);
    for (const auto& l : lines) io::write_line(kLog, l.size() < kErrWidth ? fmt::pad(l, kErrWidth) : l);
    log_stop_line();
  } catch (const io::WriteFailed&) {
    io::close_all_units();
  }
  error_stop();
}

// The text travels in the Stop only; the log gets the place and the standard stop line.
void zlm_stop(std::string_view text) {
  log_stop_line();
  throw Stop{1, std::string(text)};
}

// Lines fill the slots from 1 upwards; slot 0 is not used. An empty list still stops the run, with
// just the stop line.
void zlm_stop_lines(std::initializer_list<std::string> lines) {
  int n = 0;
  for (const auto& l : lines) errl_set(++n, l);
  if (n == 0) stopzelmor();
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

// Unlike zlm_stop_lines, the run ends with the caller's own text in the Stop. Hence optstop is
// false: the report is logged, the log closed and the slots cleared before zlm_stop throws.
void zlm_stop_at(std::initializer_list<std::string> lines, std::string_view text) {
  // write: the place first, so the stop text is not all the user sees
  int n = 0;
  for (const auto& l : lines) errl_set(++n, l);
  if (n > 0) write_errlines(1, n, false);
  zlm_stop(text);
}

// On entry tt00 must hold the CPU seconds and clock count of the start of the run; they are
// overwritten by the elapsed times, so this can be done once only.
void zelmordone() {
  // Option 0 prints nothing and just brings times.prev and times.iprev up to now.
  zlmtimes(0, 0, "");
  times.tt00[0] = times.prev - times.tt00[0];
  // Counts are divided by counts per second: from 5000 to 12500 at a rate of 1000 is 7.5 seconds,
  // reported as 7 after truncation.
  times.tt00[1] = (static_cast<double>(times.iprev) - times.tt00[1]) / static_cast<double>(times.rate);
  auto cpu = static_cast<std::int64_t>(std::trunc(times.tt00[0]));
  auto wall = static_cast<std::int64_t>(std::trunc(times.tt00[1]));
  // The second figure is the elapsed (wall-clock) time of the run, not the
  // system CPU time: label it so.
  std::string totals = fmt::I(cpu, 12) + "  Wall clock =" + fmt::I(wall, 12);

  log_line(" Total time used (secs): CPU =" + totals, true, true);
  log_line(fmt::free("\"ZELMOR\" has finished !"));
  if (options.verbose) {
    io::screen(" Total time used (secs): CPU =" + totals);
    io::screen(" \"ZELMOR\" has finished !");
    throw Stop{0, ""};
  }
  // Tested after verbose, so verbose wins when both are set.
  if (options.silent) throw Stop{0, ""};
  io::screen(" Time used (secs): CPU =" + totals);
  throw Stop{0, "\"ZELMOR\" done"};
}

// At most ll characters of aa are used as the name, with ll held between 0 and the length of aa.
void zlm_noalloc(std::string_view aa, int ll, std::initializer_list<std::int64_t> m) {
  // The product is taken in double because it may pass the 64-bit range: 3e9 by 4e9 elements is
  // 1.2e19, above the limit of about 9.2e18.
  double size = 1.0;
  for (auto e : m) size *= static_cast<double>(e);
  int n = 0;
  std::string name(aa.substr(0, std::min<std::size_t>(static_cast<std::size_t>(ll < 0 ? 0 : ll), aa.size())));
  errl_set(++n, " Cannot allocate large array : \"" + name + "\"");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%12.0f", size);
  errl_set(++n, std::string("   ... size required         :") + buf + " elements");
  if (m.size() > 1) {
    std::string l = "   ... individual dimensions :";
    for (auto e : m) l += fmt::I(e, 12);
    errl_set(++n, l);
  }
  errl_set(++n, " Does your computer have enough RAM for this analysis??");
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

// A negative bytes means the size could not be counted. Units are decimal: 2.5e9 shows as "2.50 GB
// (2500000000 bytes)" and 5e8 as "500.0 MB (500000000 bytes)". numbers.mobs and mobs_code must be
// set before the call.
void residual_room_stop(const std::string& what, double bytes) {
  char size[80];
  if (bytes < 0.0)
    std::snprintf(size, sizeof size, "more than a size can count");
  else if (bytes >= 1e9)
    std::snprintf(size, sizeof size, "%.2f GB (%.0f bytes)", bytes / 1e9, bytes);
  else
    std::snprintf(size, sizeof size, "%.1f MB (%.0f bytes)", bytes / 1e6, bytes);
  int n = 0;
  errl_set(++n, "***** ERROR : not enough memory for the residual covariance matrices of the records");
  errl_set(++n, "      " + what + " need " + size);
  errl_set(++n, "      Most records of one animal =" + fmt::I(numbers.mobs, 10) + "  (animal, or subject, " +
                    std::to_string(numbers.mobs_code) + ")");
  errl_set(++n, "      Their room grows with the square of an animal's records of each combination of traits:");
  errl_set(++n, "      fewer records per animal, or a computer with more memory");
  errl_set(++n, " Does your computer have enough RAM for this analysis??");
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

void zlm_notyet() {
  errl_set(1, fmt::free("*** ZELMOR is work in progress !"));
  errl_set(2, fmt::free("Unfortunately, the combination of features selected (model &"));
  errl_set(3, fmt::free("run time options) for this run of ZELMOR has not yet been   "));
  errl_set(4, fmt::free("fully tested or has not been implemented."));
  write_errlines(1, 4, true);
  throw Stop{1, ""};  // not reached
}

// Unlike zlm_notyet this writes to the screen only and lets the run go on after the pause.
void zlm_caution() {
  io::screen(fmt::free("*** ZELMOR is work in progress !"));
  io::screen(fmt::free("    The particular combination of features selected has not "));
  io::screen(fmt::free("    been fully tested/fault trapped and/or may cause"));
  io::screen(fmt::free("    problems - Proceed with CAUTION ! "));
  zlm_pause();
}

void zlm_pause() {
  // A batch run has nobody to answer, and waiting on standard input could block it.
  if (options.batchrun) return;
  io::screen(fmt::free("*** Programmed \"pause\" ***"));
  // The prompt must be out before getline starts to wait.
  io::flush_screen();
  std::string answer;
  std::getline(std::cin, answer);  // at end of input, carry on as if answered
}

namespace detail {

void array_alloc_failed(const char* name, std::initializer_list<std::int64_t> ext) {
  zlm_noalloc(name, 8, ext);
}

// Throws out_of_range and not Stop, so a bad index counts as an internal fault and not as a stop
// on bad input.
void array_out_of_bounds(const char* name, std::int64_t i, std::int64_t lo, std::int64_t hi) {
  throw std::out_of_range(std::string("array ") + name + ": index " + std::to_string(i) + " outside " +
                          std::to_string(lo) + ".." + std::to_string(hi));
}

}  // namespace detail

// ---- timing ----------------------------------------------------------------

double cpu_seconds() {
  timespec ts{};
  // This clock adds up the time of all threads of the process, so CPU time can exceed the elapsed
  // time.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Milliseconds of a clock that never goes back when the system time is changed. Only differences
// between two counts have a meaning.
std::int64_t clock_count() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

PhaseProgress::PhaseProgress(std::string phase, bool quiet, double every)
    : phase_(std::move(phase)), quiet_(quiet), every_(every), start_ms_(clock_count()), last_ms_(start_ms_) {}

void PhaseProgress::at(std::int64_t done, std::int64_t total, const char* unit) {
  // The clock is read on every 64th call only, to keep this cheap in tight loops; a phase with
  // fewer than 64 calls reports nothing.
  if (quiet_ || (++calls_ & 63u) != 0) return;
  const std::int64_t now = clock_count();
  // every_ is in seconds and the counts in milliseconds: 10 means at least 10000 counts between
  // two reports.
  if (static_cast<double>(now - last_ms_) < 1000.0 * every_) return;
  last_ms_ = now;
  io::screen(" " + phase_ + " - at " + unit + " " + std::to_string(done) + " of " + std::to_string(total) + " - " +
             std::to_string((now - start_ms_) / 1000) + " secs so far");
}

// Option 1 prints the CPU time so far; option 2 adds the elapsed time and both figures since the
// last call; other values print nothing. The line goes to unit iun as well if that is at least 1
// and open.
void zlmtimes(int iopt, int iun, std::string_view label) {
  std::int64_t now = clock_count();
  double t = cpu_seconds();
  std::string line;
  if (iopt == 1 || iopt == 2) {
    fmt::Line l;
    l << " ***Time: " << fmt::trim(label);
    if (iopt == 1) {
      l.tab(30) << fmt::F(t, 15, 1);
    } else {
      double rate = static_cast<double>(times.rate);
      double s = static_cast<double>(now - times.iprev) / rate;
      double e = static_cast<double>(now - times.itstrt) / rate;
      l.tab(36) << fmt::I(static_cast<std::int64_t>(t), 12) << fmt::I(static_cast<std::int64_t>(e), 12)
                << " Used since last" << fmt::F(t - times.prev, 12, 1) << fmt::F(s, 12, 1);
    }
    io::screen(l.str());
    if (iun >= 1 && io::unit_open(iun)) io::write_line(iun, l.str());
  }
  // The marks move whatever the option, so "since last" counts from the previous call of any kind,
  // even a silent one.
  times.prev = t;
  times.iprev = now;
}

// ---- output-file frames ----------------------------------------------------

int frame_width() {
  // wider goes before wide_output. The smallest width, 78, stays above the 74 fixed characters of
  // the head and bottom lines.
  if (options.wider) return 146;
  if (options.wide_output) return 112;
  return 78;
}

void write_zlmhead(int iun, std::string_view message) {
  std::string date = "00-00-0000";
  std::string y = std::to_string(kVersionYear), m = std::to_string(kVersionMonth), d = std::to_string(kVersionDay);
  date.replace(6, 4, y);
  // Month and day are set against their right ends, so a single digit keeps the zero before it:
  // month 3 gives "03".
  date.replace(5 - m.size(), m.size(), m);
  date.replace(2 - d.size(), d.size(), d);
  int w = frame_width();
  // The fixed parts of the first line take 74 characters; the rest is filled with "=", 4 of them
  // at width 78.
  int n = w - 74;
  io::write_line(iun, std::string(7, '=') + " Version " + date + " " + std::string(39, '=') + " **XJ** " +
                          std::string(static_cast<std::size_t>(n), '='));
  io::write_line(iun, "");
  io::write_line(iun, std::string(8, ' ') + "Program ZELMOR: " + std::string(message));
  io::write_line(iun, std::string(static_cast<std::size_t>(w), '='));
  io::write_line(iun, "");
}

void write_zlmfiles(int iun) {
  auto item = [iun](std::string_view label, std::string_view value, std::string_view third) {
    fmt::Line l;
    l << " " << label;
    l.tab(25) << ":   \"" << fmt::trim(value) << "\"";
    if (!third.empty()) l << "   " << third;
    io::write_line(iun, l.str());
  };
  if (options.comment) {
    io::write_line(iun, " " + model.commentline);
    io::write_line(iun, "");
  }
  item("Analysis type", model.analysis, "");
  item("Data file", filenames.datfile, "");
  if (options.pedigrees) item("Pedigree file", user_pedfile(), options.siremodel ? "SIREMODEL" : "");
  item("Parameter file", filenames.parfile, "");
  io::write_line(iun, " ");
}

// The fixed parts take 74 characters, so width must be at least 74; a smaller one would turn into
// a huge unsigned count.
std::string bottom_line(int width, int year, int month, int day, int hour, int minute) {
  return std::string(8, '=') + " end of file " + std::string(28, '=') + fmt::I(day, 2, 2) + "-" +
         fmt::I(month, 2, 2) + "-" + fmt::I(year, 4, 4) + std::string(10, '=') + fmt::I(hour, 2, 2) + ":" +
         fmt::I(minute, 2, 2) + std::string(static_cast<std::size_t>(width - 74), '=');
}

// Also closes the unit, so this must be the last write to the file.
void write_zlmbottom(int iun) {
  std::tm tm = now_tm();
  io::write_line(iun, bottom_line(frame_width(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min));
  io::close_unit(iun);
}

// ---- text helpers ----------------------------------------------------------

void capitalise(std::string& opt, int n) {
  // Changes at most the first n characters, and only a to z, so the result does not depend on the
  // locale.
  for (int i = 0; i < n && i < static_cast<int>(opt.size()); ++i) {
    char& c = opt[static_cast<std::size_t>(i)];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// Compares directly because std::isdigit is undefined for negative char values.
bool is_digit(char aa) { return aa >= '0' && aa <= '9'; }

namespace {
// Position (1-based) of symbol in s from column from to the end; 0 if absent.
int find_from(std::string_view s, int from, char symbol) {
  for (int i = from; i <= static_cast<int>(s.size()); ++i)
    if (s[static_cast<std::size_t>(i - 1)] == symbol) return i;
  return 0;
}
std::string_view searched(std::string_view name, int nlen) {
  return fmt::trim(name.substr(0, std::min<std::size_t>(static_cast<std::size_t>(nlen < 0 ? 0 : nlen), name.size())));
}
}  // namespace

int findsym(std::string_view name, int nlen, char symbol) { return find_from(searched(name, nlen), 1, symbol); }

// The second search starts after the first hit, so equal symbols find successive places: "a:b:c"
// with two colons gives 2 and 4. Without the first symbol both are 0.
void find2sym(std::string_view name, int nlen, char s1, char s2, int& ipos1, int& ipos2) {
  std::string_view s = searched(name, nlen);
  ipos1 = find_from(s, 1, s1);
  ipos2 = ipos1 > 0 ? find_from(s, ipos1 + 1, s2) : 0;
}

void find3sym(std::string_view name, int nlen, char s1, char s2, char s3, int& ipos1, int& ipos2, int& ipos3) {
  std::string_view s = searched(name, nlen);
  find2sym(name, nlen, s1, s2, ipos1, ipos2);
  ipos3 = ipos2 > 0 ? find_from(s, ipos2 + 1, s3) : 0;
}

// Columns i to j, both included and counted from 1, with blanks for those outside the text:
// columns 2 to 5 of "abc" give "bc" and two blanks. The result is empty if j is below i.
std::string columns(std::string_view s, int i, int j) {
  std::string r;
  for (int k = i; k <= j; ++k) r += (k >= 1 && k <= static_cast<int>(s.size())) ? s[static_cast<std::size_t>(k - 1)] : ' ';
  return r;
}

std::string parfile_place(int line, std::string_view words) {
  std::string s = "line " + std::to_string(line) + " of the parameter file \"" + std::string(fmt::trim(filenames.parfile)) + "\"";
  if (!words.empty()) s += ": \"" + std::string(words) + "\"";
  return s;
}

}  // namespace zl
