/*
 * Collects the option words of a run from three places and hands each to get_option, which
 * interprets it. runoptions() drives this: defaults first, then the "RunOptions" file, the
 * run-option line of the parameter file and the command line, so set_command_line has to be called
 * before it. Each source checks the length of a word before interpreting it, and records the word
 * in runargs.sources. write_curropts prints those records along with the option values then in the
 * shared state.
 */
#include "run/runoptions.h"

#include <algorithm>

#include <sys/stat.h>

#include "io/fmt.h"
#include "io/textin.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "run/optword.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/runargs.h"

namespace zl {

namespace runoptions_detail {

std::string arg_word(int i) {
  if (i < 1 || i > static_cast<int>(runargs.args.size())) return {};
  return std::string(fmt::strip(runargs.args[static_cast<std::size_t>(i - 1)]));
}

}  // namespace runoptions_detail

using runoptions_detail::arg_word;
using runoptions_detail::Word;

namespace {

// Keeps the line in memory instead of writing it at once, because write_curropts may run several
// times and lists all the sources each time.
void record_source(const std::string& prefix, const Word& wd) {
  fmt::Line l;
  l << prefix;
  l.tab(30) << wd.trimmed();
  runargs.sources.push_back(l.str());
}

// An option word longer than its 40 characters would be cut and misread.
void check_word_length(const std::string& s, const char* where) {
  // Blanks around the word do not count, and a word of exactly 40 characters passes. A longer one
  // stops the run.
  std::string_view t = fmt::strip(s);
  if (t.size() <= static_cast<std::size_t>(kOptWordLen)) return;
  errl_set(1, fmt::free(std::string("***** ERROR in run options : option longer than 40 characters (") + where + ")"));
  errl_set(2, fmt::free("Option : \"" + std::string(t) + "\""));
  write_errlines(1, 2, true);
}

}  // namespace

// ---- command line ----------------------------------------------------------

void set_command_line(int argc, char** argv) {
  // Clearing first lets a second call replace the arguments instead of adding to them. The program
  // name argv[0] is left out, so args[0] is word 1 for arg_word.
  runargs.args.clear();
  for (int i = 1; i < argc; ++i) runargs.args.emplace_back(argv[i]);
}

void set_command_line(const std::vector<std::string>& args) { runargs.args = args; }

namespace runoptions_detail {

// Moves to the next word after column i2: on return i1 is its first column and i2 the column just
// after its last. For "RUNOP --a --bb" with i2 = 6, the first call gives 7 and 10, the second 11
// and 15.
void nnext_var(const std::string& line, int& i1, int& i2) {
  auto c = [&](int k) { return k >= 1 && k <= static_cast<int>(line.size()) ? line[static_cast<std::size_t>(k - 1)] : ' '; };
  // Past the last column no word is left: both ends move past it, so a
  // caller's loop over the words always ends.
  auto none_left = [&]() { i1 = i2 = kParLineLen + 1; };
  // A word ending in column 88 leaves i2 at 89, so the following call ends here.
  if (i2 > kParLineLen) return none_left();
  // When i2 falls inside a word, the rest of that word is skipped and not returned as a word of
  // its own.
  if (c(i2) != ' ') {
    while (i2 <= kParLineLen && c(i2) != ' ') ++i2;
    if (i2 > kParLineLen) return none_left();
  }
  i1 = i2;
  while (i1 <= kParLineLen && c(i1) == ' ') ++i1;
  if (i1 > kParLineLen) return none_left();
  i2 = i1;
  while (i2 <= kParLineLen && c(i2) != ' ') ++i2;
}

}  // namespace runoptions_detail

using runoptions_detail::get_option;
using runoptions_detail::nnext_var;

namespace {

bool file_exists(const std::string& name) {
  struct stat st{};
  return stat(name.c_str(), &st) == 0;
}

// Source 1: the "RunOptions" file, one word a line.
void options_from_file() {
  if (!file_exists(filenames.runopfile)) return;
  TextFile in;
  if (!in.open(filenames.runopfile)) return;
  open_zlmlog(io::kLog);
  std::string_view got;
  const std::string quoted = "\"" + std::string(fmt::trim(filenames.runopfile)) + "\"";
  for (int lineno = 1; in.next(got) == LineRead::Ok; ++lineno) {
    std::string line(got);
    // Lines ended by CR LF would otherwise carry the carriage return into the option word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The word is not left-justified: a word with leading blanks is unknown.
    if (fmt::trim(line).size() > static_cast<std::size_t>(kOptWordLen)) check_word_length(line, "RunOptions");
    std::string w = fmt::pad(line, kOptWordLen);
    get_option(w, quoted + ", line " + std::to_string(lineno));
    Word wd(w);
    record_source("Read from " + quoted + " : ", wd);
    fmt::Line l;
    l << " " << " Read from run option from " << quoted << ": ";
    l.tab(40) << wd.trimmed();
    log_line(l.str(), false, true);
  }
  io::close_unit(io::kLog);
}

// Source 2: a run-option line as the first significant line of the
// parameter file.
void options_from_parfile() {
  TextFile in;
  if (!in.open(filenames.parfile)) return;
  std::string line;
  std::string_view got;
  bool found = false;
  int lineno = 0;
  // Comment and blank lines are passed over but still counted, so messages give the true line
  // number in the file. Only a '#' in column 1 marks a comment.
  while (in.next(got) == LineRead::Ok) {
    ++lineno;
    line.assign(got);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // a tab is a blank here as in the rest of the parameter file
    std::replace(line.begin(), line.end(), '\t', ' ');
    if (!line.empty() && line[0] == '#') continue;
    if (fmt::strip(line).empty()) continue;
    found = true;
    break;
  }
  if (!found) return;
  // Left-justifying puts the keyword in columns 1 to 5 even when the line is indented, which the
  // fixed start column of the word search relies on.
  line = fmt::pad(fmt::strip(line), kParLineLen);
  int tl = static_cast<int>(fmt::trim(line).size());
  if (tl < 5) return;
  std::string key = line.substr(0, 5);
  // The keyword is matched in either case and on five letters only; "RunOption" passes too, and
  // nnext_var skips its remaining letters from column 6.
  capitalise(key, 5);
  if (key != "RUNOP") return;
  options.runopar = true;
  model.runopline = line;
  const std::string source =
      "the run-option line of \"" + std::string(fmt::trim(filenames.parfile)) + "\", line " + std::to_string(lineno);
  int i1 = 0, i2 = 6;
  nnext_var(line, i1, i2);
  // i2 - 1 is the last column of the word. Once no word is left both ends stand at 89, beyond any
  // tl, and the loop stops.
  while (i1 <= tl && i2 - 1 <= tl) {
    // The slice includes the column after the word, normally a blank, which the length check and
    // Word::trimmed drop.
    std::string w = columns(line, i1, i2);
    check_word_length(w, "parameter file");
    get_option(w, source);
    Word wd(w);
    record_source("Read from parameter file : ", wd);
    log_line(" Read run option from .par file   : " + wd.trimmed());
    nnext_var(line, i1, i2);
  }
}

// Source 3: the command line.
void options_from_command_line() {
  // Both values are set afresh because the early pass in runoptions has already interpreted a
  // word.
  runargs.nargs = static_cast<int>(runargs.args.size());
  runargs.nomore = false;
  if (runargs.nargs == 0) return;
  open_zlmlog(-io::kLog);
  // The position is kept in runargs, not in a local variable, so code reached from get_option can
  // see it, and the loop continues from wherever it then stands.
  for (runargs.argpos = 1; runargs.argpos <= runargs.nargs; ++runargs.argpos) {
    std::string a = arg_word(runargs.argpos);
    check_word_length(a, "command line");
    get_option(a, "the command line");
    record_source("Read from command line   : ", Word(a));
    log_line(" Read run option from command line: " + Word(a).trimmed(), false, true);
    // Tested after the word is recorded, so the word that ends the options is still listed while
    // those after it are not interpreted.
    if (runargs.nomore) break;
  }
  io::close_unit(io::kLog);
}

}  // namespace

// The order matters: the parameter file cannot be opened until its name is known, yet command-line
// words must be interpreted after those in it. The last argument is therefore interpreted twice,
// once early and once in its turn.
void runoptions() {
  // set up
  runargs.argpos = -1;
  runargs.nargs = 0;
  runargs.sources.clear();
  estimates.logdiagonals.alloc("logdiag", 0, 7, 0);
  runoptions_detail::set_defaults();

  // compute: the sources in order
  options_from_file();

  runargs.nargs = static_cast<int>(runargs.args.size());
  runargs.nomore = false;
  runargs.argpos = runargs.nargs;
  if (runargs.nargs >= 1) {
    // The early pass makes the parameter file's name known.
    // Nothing after an "--inv" word is an option or a parameter file.
    bool after_inv = false;
    // The last word itself is not tested, only those before it. With "--inv file" the word "file"
    // is skipped by the early pass, whereas a lone "--inv" is interpreted.
    for (int i = 1; i < runargs.nargs; ++i) {
      std::string a = arg_word(i);
      after_inv = after_inv || a.rfind("--inv", 0) == 0 || a.rfind("--INV", 0) == 0;
    }
    if (!after_inv) {
      std::string a = arg_word(runargs.nargs);
      check_word_length(a, "command line");
      get_option(a, "the command line");
    }
  }
  options_from_parfile();
  options_from_command_line();

  // write
  write_curropts();
  // A continued run for which no algorithm was set takes search type 1 without EM or PX-EM.
  // Setting pxai_set makes it count as chosen, so rules in tweak_options that act only when it is
  // unset leave it alone.
  if (options.continew && !options.pxai_set) {
    maximise.search_type = 1;
    options.emalgorithm = options.pxem = false;
    options.pxai_set = options.search_may = options.allow_tweak = true;
  }
}

// Writes the whole file anew from the current state, so callers change the options and
// runargs.replaced before calling it.
void write_curropts() {
  constexpr int u = io::kCurrentOpts;
  io::open_unit(u, filenames.curoptfile, io::Mode::Write);
  write_zlmhead(u, "Current Run options");
  // the sources are kept: the file is written again when the model
  // replaces the algorithm they chose
  for (const auto& s : runargs.sources) io::write_line(u, fmt::trim(s));
  io::write_line(u, " ");
  auto flag = [](const char* label, bool v) { io::write_line(u, fmt::free(label, v)); };
  flag("reconstruct    ", options.reconstruct);
  std::string ld = fmt::free("logdiagonals   ");
  // The allocation test comes first, so that an unallocated array prints as eight false flags and
  // is not read.
  for (int i = 0; i <= 7; ++i)
    ld += " " + fmt::free_item(estimates.logdiagonals.allocated() && estimates.logdiagonals(i) != 0);
  io::write_line(u, ld);
  flag("reorder        ", estimates.reorder);
  flag("emalgorithm    ", options.emalgorithm);
  flag("pxem           ", options.pxem);
  flag("pxai           ", options.pxai);
  flag("emai           ", options.emai);
  flag("strict_ai      ", options.strict_ai);
  flag("optim_ai       ", options.optim_ai);
  flag("mmmposdef      ", options.mmmposdef);
  io::write_line(u, fmt::free("order_type     ", orders.order_type));
  io::write_line(u, fmt::free("search_type    ", maximise.search_type));
  flag("continue       ", options.continew);
  flag("verbose        ", options.verbose);
  io::write_line(u, fmt::free("pxem_its       ", maximise.pxem_its));
  io::write_line(u, fmt::free("aireml_its     ", maximise.aireml_its));
  io::write_line(u, fmt::free("aiconv_like    ", maximise.aiconv_like));
  io::write_line(u, fmt::free("aiconv_norm    ", maximise.aiconv_norm));
  for (const auto& r : runargs.replaced) io::write_line(u, fmt::free("replaced       ", r));
  io::write_line(u, fmt::free("parameter file: \"" + std::string(fmt::trim(filenames.parfile)) + "\""));
  write_zlmbottom(u);
}

}  // namespace zl
