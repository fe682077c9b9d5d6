// Run options: defaults, the four sources of option words, the option
// interpreter, "CurrentOptions" and the listing options.  The sources, the
// option stage and "CurrentOptions" are in runoptions.cpp, the defaults and
// the table of options with their interpreter in optiontable.cpp, the
// readers of the numbers in option words and their ranges in optvalues.cpp,
// the listings of --limit, --help and --lemon in optlistings.cpp.
#pragma once

#include <string>
#include <vector>

namespace zl {

constexpr int kOptWordLen = 40;  // characters of an option word
constexpr int kParLineLen = 88;  // characters of a parameter-file line

// Keeps the command-line arguments for the option stage (argv[1..]).
void set_command_line(int argc, char** argv);
void set_command_line(const std::vector<std::string>& args);

// runoptions: the option stage of a run; fills the option records and
// writes "CurrentOptions".
void runoptions();
// write_curropts: writes "CurrentOptions": where every option word came
// from, the options in force and the algorithms the model replaced
// (runargs.replaced); written again by each such replacement.
void write_curropts();
// The listings: each writes its text to the screen and ends the run
// (normal end) at once, from inside the option interpreter.
[[noreturn]] void print_param_limits();
[[noreturn]] void print_runopts();
[[noreturn]] void print_lemon();

namespace runoptions_detail {
// Exposed for tests: interpret one option word as the given source would;
// source says where the word was read, for the messages on its values
// ("the command line", "\"RunOptions\", line 3"; "" when not told).
void set_defaults();
void get_option(const std::string& word, const std::string& source = {});
// The name of every option the interpreter accepts, in lower case as the
// option table holds it (the parameter-file word excluded).
std::vector<std::string> option_names();
// nnext_var on an 88-character line (1-based columns, see runoptions.cpp).
void nnext_var(const std::string& line, int& i1, int& i2);
}  // namespace runoptions_detail

}  // namespace zl
