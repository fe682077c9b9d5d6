// Every numeric field of the run options is read in full and checked: a
// value outside its range, a value that is no number, or one beyond its
// type stops the run with exit 1 before anything is read, naming the
// option, the value and where the word was read.  Each row of the table is
// one option word given one way to the manual's animal model (worked model
// 9.1 of docs/manual.md); a row that the program took would run an
// analysis, so the harness kills a run that goes on for long.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <utility>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace option_values {

namespace fs = std::filesystem;
using zl::testing_files::slurp;
using zl::testing_files::split_lines;

enum class From { CommandLine, RunOptionsFile, ParameterFile };

struct Row {
  const char* word;     // the option word
  const char* message;  // a fragment of the message that names option and value
  From from = From::CommandLine;
};

// The fragments name the option as the word begins with it, the value as
// written, and what is wrong with it; the harness adds the option word and
// the source lines.
const Row kRows[] = {
    // values a user tried, each taken without a word before
    {"--simplex-1", "\"--simplex\" : value \"-1\" out of range"},
    {"--maxgen2147483648", "\"--maxgen\" : value \"2147483648\" out of range"},
    {"--solvitnan", "\"--solvit\" : value \"nan\" cannot be read"},
    {"--amdnan", "\"--amd\" : value \"nan\" cannot be read"},
    {"--amd1e300", "\"--amd\" : value \"1e300\" cannot be read"},
    {"--itsum1e300", "\"--itsum\" : value \"1e300\" out of range"},
    {"--aireml100,1e300", "\"--aireml\" : value \"1e300\" out of range"},
    {"--aireml0", "\"--aireml\" : value \"0\" out of range"},
    {"--aireml-1", "\"--aireml\" : value \"-1\" out of range"},
    {"--emalg0", "\"--emalg\" : value \"0\" out of range"},
    {"--emalg-1", "\"--emalg\" : value \"-1\" out of range"},
    {"--pxem0", "\"--pxem\" : value \"0\" out of range"},
    {"--pxem-1", "\"--pxem\" : value \"-1\" out of range"},
    {"--emai0", "\"--emai\" : value \"0\" out of range"},
    {"--emai-1", "\"--emai\" : value \"-1\" out of range"},
    {"--pxai0", "\"--pxai\" : value \"0\" out of range"},
    {"--pxai-1", "\"--pxai\" : value \"-1\" out of range"},
    {"--cycle0", "\"--cycle\" : value \"0\" out of range"},
    {"--cycle-1", "\"--cycle\" : value \"-1\" out of range"},
    {"--powell50,0", "\"--powell\" : value \"0\" out of range"},
    {"--powell50,0.0", "\"--powell\" : value \"0.0\" out of range"},
    {"--powell50,-0", "\"--powell\" : value \"-0\" out of range"},
    {"--powell50,1e-400", "\"--powell\" : value \"1e-400\" out of range"},
    // every other field of the algorithm options: below, above, beyond
    // the type, no number, a value too many
    {"--aireml100,-1e-6", "\"--aireml\" : value \"-1e-6\" out of range"},
    {"--AIREML2147483648", "\"--AIREML\" : value \"2147483648\" out of range"},
    {"--aireml100,1e-6,5", "\"--aireml\" : value \"1e-6,5\" cannot be read"},
    {"--emalg50,2", "\"--emalg\" : value \"2\" out of range"},
    {"--pxem50,inf", "\"--pxem\" : value \"inf\" cannot be read"},
    {"--emai5,0", "\"--emai\" : value \"0\" out of range"},
    {"--pxai5,20,nan", "\"--pxai\" : value \"nan\" cannot be read"},
    {"--pxai5,20,1.5", "\"--pxai\" : value \"1.5\" out of range"},
    {"--simplex0", "\"--simplex\" : value \"0\" out of range"},
    {"--simplex1000,1.5", "\"--simplex\" : value \"1.5\" out of range"},
    {"--simplex1000,1e-7,0", "\"--simplex\" : value \"0\" out of range"},
    {"--simplex1000,1e-7,2", "\"--simplex\" : value \"2\" out of range"},
    {"--powell0", "\"--powell\" : value \"0\" out of range"},
    {"--powell50,-0.2", "\"--powell\" : value \"-0.2\" out of range"},
    {"--powell50,11", "\"--powell\" : value \"11\" out of range"},
    {"--powell50,1e400", "\"--powell\" : value \"1e400\" out of range"},
    {"--cycle2147483648", "\"--cycle\" : value \"2147483648\" out of range"},
    {"--modaim5", "\"--modaim\" : value \"5\" out of range"},
    {"--modaim3,1.5", "\"--modaim\" : value \"3\" out of range"},
    {"--modaim2,0", "\"--modaim\" : value \"0\" out of range"},
    {"--modaim2,abc", "\"--modaim\" : value \"abc\" cannot be read"},
    // the kinds of run
    {"--simul0", "\"--simul\" : value \"0\" out of range"},
    {"--sample1", "\"--sample\" : value \"1\" out of range"},
    {"--subset0", "\"--subset\" : value \"0\" out of range"},
    {"--subset43", "\"--subset\" : value \"43\" out of range"},
    {"--itsum-5", "\"--itsum\" : value \"-5\" out of range"},
    {"--solvit0", "\"--solvit\" : value \"0\" out of range"},
    {"--solvitGS301", "\"--solvit\" : value \"301\" out of range"},
    {"--solvitXY", "\"--solvit\" : value \"XY\" cannot be read"},
    {"--s1stepb0", "\"--s1step\" : value \"0\" out of range"},
    {"--s1step1e3", "\"--s1step\" : value \"1e3\" cannot be read"},
    {"--sweet12", "\"--sweet\" : value \"12\" out of range"},
    {"--sweet-1", "\"--sweet\" : value \"-1\" out of range"},
    {"--inveig0", "\"--inv\" : value \"0\" out of range"},
    // sparse matrix methods, data and pedigree
    {"--factdp0", "\"--factdp\" : value \"0\" out of range"},
    {"--factdp101", "\"--factdp\" : value \"101\" out of range"},
    {"--metis0", "\"--metis\" : value \"0\" out of range"},
    {"--metisnan", "\"--metis\" : value \"nan\" cannot be read"},
    {"--metis5,-1", "\"--metis\" : value \"-1\" out of range"},
    {"--metis5,0,1,3", "\"--metis\" : value \"3\" out of range"},
    {"--amdpre3", "\"--amd\" : value \"3\" out of range"},
    {"--amdpre12", "\"--amd\" : value \"12\" out of range"},
    {"--maxgen0", "\"--maxgen\" : value \"0\" out of range"},
    {"--maxgen-1", "\"--maxgen\" : value \"-1\" out of range"},
    {"--nonly0", "\"--nonly\" : value \"0\" out of range"},
    {"--nonly2147483648", "\"--nonly\" : value \"2147483648\" out of range"},
    {"--zero0", "\"--zero\" : value \"0\" out of range"},
    {"--zero301", "\"--zero\" : value \"301\" out of range"},
    // the other two sources go through the same check
    {"--aireml0", "\"--aireml\" : value \"0\" out of range", From::RunOptionsFile},
    {"--itsum1e300", "\"--itsum\" : value \"1e300\" out of range", From::RunOptionsFile},
    {"--powell50,0", "\"--powell\" : value \"0\" out of range", From::ParameterFile},
    {"--maxgen2147483648", "\"--maxgen\" : value \"2147483648\" out of range", From::ParameterFile},
};

// Runs the program in the working directory, killed after a generous
// time: its exit status (-1 for a signal) and its screen.
int run_zelmor(const std::string& args, std::string& screen, int kill_after_s = 60) {
  const std::string cmd = "timeout -s KILL " + std::to_string(kill_after_s) + " '" + std::string(ZELMOR_EXE) + "' " +
                          args + " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  screen = slurp("screen.txt");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void copy_case(const char* name) {
  for (auto& e : fs::directory_iterator(fs::path(ZELMOR_CASES_DIR) / name))
    if (e.path().filename() != "case.txt") fs::copy(e.path(), e.path().filename(), fs::copy_options::overwrite_existing);
}

// The screen holds no line twice in a row (a message written per step of
// a loop that does not end).
void expect_no_line_repeated(const std::string& screen, const std::string& what) {
  const std::vector<std::string> lines = split_lines(screen);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find_first_not_of(' ') == std::string::npos) continue;
    EXPECT_NE(lines[i], lines[i - 1]) << what << ": line " << i + 1 << " repeated";
  }
}

class OptionValues : public ::testing::TestWithParam<Row> {};

TEST_P(OptionValues, StopNamingTheOptionAndTheValue) {
  const Row& r = GetParam();
  copy_case("manual_animal");
  std::string args = "--batch ";
  std::string source = "... read from the command line";
  if (r.from == From::CommandLine) {
    args += "'" + std::string(r.word) + "' ";
  } else if (r.from == From::RunOptionsFile) {
    std::ofstream("RunOptions") << "-v\n" << r.word << "\n";
    source = "... read from \"RunOptions\", line 2";
  } else {
    const std::string par = slurp("weights.par");
    std::ofstream("weights.par", std::ios::trunc) << "# with run options\nRUNOPTIONS -v " << r.word << "\n" << par;
    source = "... read from the run-option line of \"weights.par\", line 2";
  }
  std::string screen;
  EXPECT_EQ(run_zelmor(args + "weights", screen), 1) << r.word << "\n" << screen;
  for (const std::string& want : {"***** ERROR in run option " + std::string(r.message),
                                  "Option : \"" + std::string(r.word) + "\"", std::string("... expected "), source})
    EXPECT_NE(screen.find(want), std::string::npos) << r.word << ": the screen lacks " << want << "\n" << screen;
  // nothing was read or written before the stop
  EXPECT_FALSE(fs::exists("BestPoint")) << r.word;
  EXPECT_FALSE(fs::exists("SumEstimates.out")) << r.word;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string n = std::to_string(info.index) + "_";
  for (const char* c = info.param.word; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Table, OptionValues, ::testing::ValuesIn(kRows), row_name);

// Powell's search with a step scale of 0 in the manual's animal and
// bivariate models (worked models 9.1 and 9.3) ends at once with the
// message, never as a search that does not end; the run is killed if it
// goes on.
TEST(OptionValuesPowell, ZeroStepScaleEndsNamingTheOption) {
  const std::pair<const char*, const char*> models[] = {{"manual_animal", "weights"}, {"manual_bivariate", "growth"}};
  for (const auto& [dir, par] : models) {
    for (const char* v : {"0", "0.0", "-0", "1e-400"}) {
      for (auto& e : fs::directory_iterator(fs::current_path())) fs::remove_all(e.path());
      copy_case(dir);
      const std::string word = std::string("--powell50,") + v;
      std::string screen;
      EXPECT_EQ(run_zelmor("--batch " + word + " " + par, screen), 1) << dir << " " << word << "\n" << screen;
      EXPECT_NE(screen.find("ERROR in run option \"--powell\" : value \"" + std::string(v) + "\" out of range"),
                std::string::npos)
          << dir << " " << word << "\n" << screen;
      EXPECT_NE(screen.find("the step scale, a number above 0 and at most 10"), std::string::npos) << screen;
      expect_no_line_repeated(screen, std::string(dir) + " " + word);
    }
  }
}

}  // namespace option_values
