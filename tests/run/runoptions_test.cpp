/*
 * Checks how run option words turn into settings in the global state records, and how those
 * settings select the kind of run. Single words go straight to get_option, while whole runs of the
 * option stage go through runoptions with words from the file "RunOptions", a parameter file and
 * the command line. Results are read back from the state records, the captured screen,
 * "ZELMOR.log" and "CurrentOptions". State and working directory are shared between cases, so the
 * table loops start every row from a fresh set-up. The last tests pass the resulting flags to
 * choose_run_kind.
 */
#include "run/runoptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "test_files.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "io/fmt.h"
#include "run/runkind.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/inversion_record.h"
#include "state/itsum.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/penalties.h"
#include "state/reset.h"
#include "state/simulation_record.h"
#include "state/singlestep_record.h"
#include "state/solveits.h"
#include "state/sparse.h"

namespace zl {
namespace {

using zl::testing_files::slurp;

// Holds no data of its own: what it prepares is global state and files in the working directory.
// Tests with several cases therefore call SetUp again by hand before the next case, since the
// framework calls it just once per test.
class RunOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before set_defaults further down, so that the defaults are laid over cleared
    // records and not over what the previous case left in them.
    reset_state();
    // "RunOptions" and the .par files are input, so a leftover would add options to the next case.
    // "ZELMOR.log" and "CurrentOptions" are output that tests search for text, so a stale one
    // could satisfy a search by mistake. Removing a file that does not exist is no error.
    for (const char* f : {"ZELMOR.log", "RunOptions", "CurrentOptions", "zelmor.par", "run1.par"})
      std::filesystem::remove(f);
    // Drops the words that an earlier run() or a direct set_command_line call put in place.
    set_command_line(std::vector<std::string>{});
    estimates.logdiagonals.alloc("logdiag", 0, 7, 0);
    runoptions_detail::set_defaults();
  }
  // Runs the whole option stage on a command line, screen output captured.
  std::string run(const std::vector<std::string>& args) {
    // The words must be in place before runoptions reads them. Use this helper for command lines
    // that are expected to be accepted: when runoptions throws Stop, the capture is not closed
    // here, so tests that expect a stop capture the output themselves.
    set_command_line(args);
    ::testing::internal::CaptureStdout();
    runoptions();
    return ::testing::internal::GetCapturedStdout();
  }
};

// Each row pairs one word with a predicate on the state it must leave. The predicates are
// evaluated after the word was interpreted, so they read the records as they stand then.
TEST_F(RunOptions, WordsSetTheirValues) {
  using Check = std::function<bool()>;
  // Values derived from the one typed: "--solvit7" gives c_conver 1e-7 and d_conver its square,
  // 1e-14, compared as a ratio because the last bits may differ. "--zero10" gives eigzer 100 times
  // and small 10^4 times 1e-10, but "--zero2" leaves small at 0.01, not 100. "--maxgen5" gives
  // mglen 2^5 + 24 = 56, and larger counts are held at 30. "--itsum100" gives 1 + 100/100 = 2. An
  // empty field keeps its default: "--simplex5,,1e-300" leaves simplx_conv at 1e-7.
  const std::pair<const char*, Check> cases[] = {
      {"-V2", [] { return options.verbose && options.verbose2; }},
      {"-v3", [] { return options.verbose && !options.verbose2; }},
      {"--emalg", [] { return maximise.pxem_its == 5000 && maximise.search_type == 5 && !options.pxem; }},
      {"--emalg50", [] { return maximise.pxem_its == 50; }},
      {"--emalg50,1e-7", [] { return maximise.pxem_its == 50 && maximise.emconv_like == 1e-7; }},
      {"--pxai", [] { return maximise.pxem_its == 3 && options.pxai_set && maximise.search_type == 6; }},
      {"--pxai5,20,1e-4",
       [] { return maximise.pxem_its == 5 && maximise.aireml_its == 20 && maximise.aiconv_like == 1e-4; }},
      {"--metisall", [] { return orders.order_type == -3; }},
      {"--metis5,0,7", [] { return orders.metis_opts[7] == 5 && orders.metis_opts[6] == 0 && orders.metis_opts[1] == 1; }},
      {"--solvitGS6", [] { return options.solvitonly && solveits.gauss && solveits.c_conver == 1e-6; }},
      {"--solvit7", [] { return !solveits.gauss && solveits.c_conver == 1e-7 && std::fabs(solveits.d_conver / 1e-14 - 1) < 1e-12; }},
      {"--solvitGS", [] { return solveits.gauss && solveits.c_conver == 1e-8; }},
      // a name followed by text where the option reads no value
      {"--snapx", [] { return options.snipit; }},
      {"--poolx", [] { return options.penpool && options.poolcovs; }},
      {"--setupx", [] { return options.setup_only && !options.setuplrg; }},
      {"--s1stepb9", [] { return singlestep.how_precond == "diagblock" && solveits.c_conver == 1e-9; }},
      {"--s1step9", [] { return singlestep.how_precond == "genoblock" && solveits.c_conver == 1e-9 && std::fabs(solveits.d_conver / 1e-18 - 1) < 1e-12; }},
      {"--zero10", [] { return numbers.zero == 1e-10 && numbers.eigzer == 1e-8 && numbers.small == 1e-6; }},
      {"--zero2", [] { return numbers.zero == 0.01 && numbers.eigzer == 1.0 && numbers.small == 0.01; }},
      {"--zero", [] { return numbers.zero == 1e-8 && numbers.eigzer == 1e-6 && numbers.small == 1e-4; }},
      {"--maxgen5", [] { return nrminverse.maxgen == 5 && nrminverse.mglen == 32 + 24; }},
      {"--maxgen35", [] { return nrminverse.maxgen == 30 && nrminverse.mglen == (1LL << 30) + 24; }},
      {"--wider", [] { return options.wide_output && options.wider; }},
      {"--wide", [] { return options.wide_output && !options.wider; }},
      {"--modaim2,1.5", [] { return maximise.modify_chol == 2 && maximise.ff_aimfact == 1.5 && maximise.aim_factor; }},
      {"--modaim,0.5", [] { return maximise.modify_chol == 2 && maximise.ff_aimfact == 0.5 && maximise.aim_factor; }},
      {"--modaim4", [] { return maximise.modify_chol == 4 && !maximise.aim_factor; }},
      {"--modaim0", [] { return maximise.modify_chol == 0; }},
      {"--cycle", [] { return maximise.ncycle == 222 && options.pxai_set; }},
      {"--simplex", [] { return maximise.search_type == 2 && maximise.simplx_its == kSimplexIterates && options.derfree_set; }},
      {"--powell30,0.5", [] { return maximise.powell_its == 30 && maximise.powell_scale == 0.5; }},
      {"--invrev", [] { return options.invertonly && inversion.invmode == "REV"; }},
      {"--amdpre2", [] { return orders.order_type == 2 && orders.iamdopt == 2; }},
      {"--AMDPRE", [] { return orders.order_type == 2 && orders.iamdopt == 1; }},
      // the ends of every range are taken, each value as written
      {"--aireml2147483647,0", [] { return maximise.aireml_its == 2147483647 && maximise.aiconv_like == 0.0; }},
      {"--aireml1,1", [] { return maximise.aireml_its == 1 && maximise.aiconv_like == 1.0; }},
      {"--aireml,1e-400", [] { return maximise.aireml_its == 0 && maximise.aiconv_like == 0.0; }},  // underflow: 0
      {"--pxem1,0", [] { return maximise.pxem_its == 1 && maximise.emconv_like == 0.0 && options.pxem; }},
      {"--emai1,1,1", [] { return maximise.pxem_its == 1 && maximise.aireml_its == 1 && maximise.aiconv_like == 1.0; }},
      {"--pxai,7", [] { return maximise.pxem_its == 3 && maximise.aireml_its == 7; }},
      {"--simplex1,0,1", [] { return maximise.simplx_its == 1 && maximise.simplx_conv == 0.0 && maximise.simplx_step == 1.0; }},
      {"--simplex5,,1e-300",
       [] { return maximise.simplx_its == 5 && maximise.simplx_conv == 1e-7 && maximise.simplx_step == 1e-300; }},
      {"--powell1,10", [] { return maximise.powell_its == 1 && maximise.powell_scale == 10.0; }},
      {"--powell,1e-300", [] { return maximise.powell_its == 0 && maximise.powell_scale == 1e-300; }},
      {"--cycle2147483647", [] { return maximise.ncycle == 2147483647; }},
      {"--simul1", [] { return simulation.nrepsim == 1; }},
      {"--sample2", [] { return simulation.nrepsim == 2; }},
      {"--subset42", [] { return model.subset_type == 42; }},
      {"--itsum0", [] { return itsum.itsum_diafact == 1.0; }},
      {"--itsum100", [] { return itsum.itsum_diafact == 2.0; }},
      {"--factdp100", [] { return sparse.denseprop == 100.0; }},
      {"--factdp", [] { return sparse.denseprop == 90.0; }},
      {"--inveig1e-300", [] { return inversion.invmode == "EIG" && inversion.eigmin == 1e-300; }},
      {"--zero300", [] { return numbers.zero == std::pow(10.0, -300) && std::fabs(numbers.small / 1e-296 - 1) < 1e-12; }},
      {"--solvit300", [] { return solveits.c_conver == std::pow(10.0, -300); }},
      {"--solvitgs1", [] { return solveits.gauss && solveits.c_conver == 0.1; }},
      {"--maxgen1", [] { return nrminverse.maxgen == 1 && nrminverse.mglen == 2 + 24; }},
      {"--maxgen2147483647", [] { return nrminverse.maxgen == 30; }},
      {"--metis20,0,3,2",
       [] { return orders.metis_opts[7] == 20 && orders.metis_opts[6] == 0 && orders.metis_opts[1] == 3 && orders.metis_opts[3] == 2; }},
      {"--metis1,2147483647",
       [] { return orders.metis_opts[7] == 1 && orders.metis_opts[6] == 2147483647; }},
      {"--sweet9", [] { return numbers.isweet == 9 && options.sweetfa; }},
      // blanks around a value, as a word of "RunOptions" may hold them
      {"--aireml 20 , 1e-6", [] { return maximise.aireml_its == 20 && maximise.aiconv_like == 1e-6; }},
      {"--nonly1000", [] { return datafile.nr_only == 1000 && options.nreconly; }},
      {"--nonly2147483647", [] { return datafile.nr_only == 2147483647 && options.nreconly; }},
      {"--nonly", [] { return !options.nreconly; }},  // no value: reported and ignored
      {"--helpMe", [] { return false; }},  // matched as --help: handled below
  };
  for (const auto& [word, check] : cases) {
    // This word ends in a thrown Stop, which nothing in this loop catches, and its predicate is a
    // plain false.
    if (std::string(word) == "--helpMe") continue;
    // Without a fresh start, rows would see each other's flags: "--wide" expects options.wider to
    // be false, yet the row before it, "--wider", has just set it.
    SetUp();
    ::testing::internal::CaptureStdout();
    // No source is named here, unlike in the test of bad values, and the output is captured only
    // to keep the test's screen quiet.
    runoptions_detail::get_option(word);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(check()) << word;
  }
}

// Some options match as a prefix, as "--poolx" does for "--pool", others only as a whole word. An
// unknown word does not stop the run: it is reported on the screen and in the log, and
// interpretation goes on.
TEST_F(RunOptions, WholeWordOptionsAndUnknownWords) {
  ::testing::internal::CaptureStdout();
  runoptions_detail::get_option("--solved");
  runoptions_detail::get_option("--HELPME");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Shows that "--solved" was not taken as "--solve", which would have set this flag. It has to be
  // checked before "--solve" itself is interpreted below.
  EXPECT_FALSE(options.dense_mme);
  EXPECT_NE(out.find(" option not recognised --solved"), std::string::npos);
  EXPECT_NE(out.find(" option not recognised --HELPME"), std::string::npos);
  EXPECT_NE(slurp("ZELMOR.log").find("  --> option not recognised: --solved"), std::string::npos);
  runoptions_detail::get_option("--solve");
  EXPECT_TRUE(options.dense_mme && options.solvitonly);
  // "--help" in lower case is a prefix: the listing ends the run normally.
  ::testing::internal::CaptureStdout();
  try {
    runoptions_detail::get_option("--helpme");
    // Reached only if the word did not end the run; FAIL then leaves the test at once.
    FAIL();
  } catch (const Stop& s) {
    // Status 0 marks a normal end; the stops for bad values carry status 1.
    EXPECT_EQ(s.status, 0);
  }
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Run time options recognised by ZELMOR"), std::string::npos);
}

// "--help" lists every option the interpreter accepts, and nothing else:
// each option of the table begins an option word of the listing, and each
// word of the listing begins with an option of the table (as the
// interpreter selects it, so that "--solvitGS" or "-v2" count as listed).
TEST_F(RunOptions, HelpListsEveryOptionOfTheTable) {
  ::testing::internal::CaptureStdout();
  try {
    runoptions_detail::get_option("--help");
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 0);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Collects the first word of each line that begins with a dash and has more than one character.
  // Headings, continuation lines of plain text and a lone dash are passed over. Leading blanks do
  // not matter, as the stream skips them.
  std::vector<std::string> listed;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    std::string w;
    if (ls >> w && w.size() > 1 && w[0] == '-') {
      listed.push_back(w);
      // every option has its text, from column 20
      EXPECT_GT(l.size(), 19u) << l;
      // Index 19 is column 20. A blank there means that the description starts further right than
      // the others, so the listing would no longer line up.
      EXPECT_NE(l.substr(19, 1), " ") << l;
    }
  }
  const std::vector<std::string> names = runoptions_detail::option_names();
  // Guards the two loops below, the first of which would pass without checking a thing if the
  // table came back empty.
  ASSERT_GT(names.size(), 80u);
  // True if w starts with n: "--solvitGS" begins with "--solvit". A word shorter than the option
  // compares as different, so "--sol" does not count as "--solvit".
  auto begins = [](const std::string& w, const std::string& n) { return w.compare(0, n.size(), n) == 0; };
  // First direction: an option in the table needs at least one listed word that starts with it.
  for (const std::string& n : names)
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const std::string& w) { return begins(w, n); }))
        << n << " is accepted but not listed by --help";
  // Second direction, with the roles of the loops swapped but not the arguments of begins: the
  // listed word is still the longer one, and the option its prefix.
  for (const std::string& w : listed)
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return begins(w, n); }))
        << w << " is listed by --help but not accepted";
  // the options the listing once lacked, and the words it misspelt
  for (const char* w : {"--s1step", "--solvitGS", "--donly", "--sweet", "--ampair", "--old"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), w), listed.end()) << w;
  for (const char* bad : {"dnese", "mixd", "anlysis", "aproach"}) EXPECT_EQ(out.find(bad), std::string::npos) << bad;
}

// A value part that cannot be read, or is read but lies outside its range,
// stops the same way for every option that reads one: the option's name as
// typed, the text, what the field takes and where the word was read, on
// the screen and in the log.  (The end-to-end table of option_values_test
// runs the program on each value a user tried.)
TEST_F(RunOptions, BadValuesStopNamingTheOption) {
  // The parts of the expected message. They are kept apart because the option's name, the faulty
  // field and the whole word appear on different lines of it.
  struct Case {
    const char* word;
    const char* name;      // as the word begins with it
    const char* text;      // the field
    const char* fault;     // "cannot be read" or "out of range"
    const char* expected;  // what stands there
  };
  const char* const kRead = "cannot be read";
  const char* const kRange = "out of range";
  // Only the faulty field is quoted, not the whole value: "--modaim2,xx" reports "xx". The last
  // field takes the rest of the word, so the surplus value in "--aireml20,1e-4,3" makes the text
  // "1e-4,3" unreadable. Numbers too large for the type are out of range, not unreadable:
  // 2147483648 is one above the largest 32-bit integer, and 1e400 overflows a double, whereas
  // "inf" is not read as a number. Many rows give just the beginning of the expected text, which
  // is enough because it is searched for.
  const Case cases[] = {
      {"--samplex", "--sample", "x", kRead, "the number of samples, a whole number from 2 to 2147483647"},
      {"--SIMULx", "--SIMUL", "x", kRead, "the number of replicates, a whole number from 1 to 2147483647"},
      {"--subset3x", "--subset", "3x", kRead, "the number of traits of a subset, a whole number from 1 to 42"},
      {"--cycleXY", "--cycle", "XY", kRead, "the number of cycles, a whole number from 1 to 2147483647"},
      {"--emalg5x", "--emalg", "5x", kRead, "the number of EM rounds, a whole number from 1 to 2147483647"},
      {"--emalg5.0", "--emalg", "5.0", kRead, "the number of EM rounds"},
      {"--aireml20,abc", "--aireml", "abc", kRead, "the convergence criterion (change in log L), a number from 0 to 1"},
      {"--aireml20,1e-4,3", "--aireml", "1e-4,3", kRead, "the convergence criterion"},  // a third value
      {"--aireml20 30", "--aireml", "20 30", kRead, "the number of AI-REML iterates"},
      {"--solvit7x", "--solvit", "7x", kRead, "the exponent n of the convergence criterion 10^-n, a whole number from 1 to 300"},
      {"--solvitXY", "--solvit", "XY", kRead, "the exponent n of the convergence criterion"},
      {"--solvitGSx", "--solvit", "x", kRead, "the exponent n"},
      {"--solvit-5", "--solvit", "-5", kRange, "the exponent n"},
      {"--s1step9x", "--s1step", "9x", kRead, "the exponent n"},
      {"--s1stepx", "--s1step", "x", kRead, "the exponent n"},
      {"--itsumz", "--itsum", "z", kRead, "the raise of the variances in percent, a number from 0 to 100"},
      {"--itsum-5", "--itsum", "-5", kRange, "the raise of the variances in percent"},
      {"--factdpx", "--factdp", "x", kRead, "the share of non-zero elements of a dense row in percent, a number above 0 and at most 100"},
      {"--factdp0", "--factdp", "0", kRange, "the share of non-zero elements of a dense row in percent"},
      {"--zero1e", "--zero", "1e", kRead, "the exponent n of the operational zero 10^-n, a whole number from 1 to 300"},
      {"--zero0", "--zero", "0", kRange, "the exponent n of the operational zero"},
      {"--sweetx", "--sweet", "x", kRead, "the number of pairs of random effects, a whole number from 1 to 9"},
      {"--sweet12", "--sweet", "12", kRange, "the number of pairs of random effects"},
      {"--amdx", "--amd", "x", kRead, "nothing, or \"pre\" with the variant 1 or 2"},
      {"--amdpreq", "--amd", "q", kRead, "the variant of \"--amdpre\", a whole number from 1 to 2"},
      {"--amdpre0", "--amd", "0", kRange, "the variant of \"--amdpre\""},
      {"--maxgen-x", "--maxgen", "-x", kRead, "the number of generations, a whole number from 1 to 2147483647"},
      {"--maxgen0", "--maxgen", "0", kRange, "the number of generations"},
      {"--nonlyab", "--nonly", "ab", kRead, "the number of records, a whole number from 1 to 2147483647"},
      {"--nonly0", "--nonly", "0", kRange, "the number of records"},
      {"--nonly-5", "--nonly", "-5", kRange, "the number of records"},
      {"--nonly2147483648", "--nonly", "2147483648", kRange, "the number of records"},
      {"--nonly99999999999999999999", "--nonly", "99999999999999999999", kRange, "the number of records"},
      {"--modaim5", "--modaim", "5", kRange, "the modification of the AI matrix, a whole number from 0 to 4"},
      {"--modaim-1", "--modaim", "-1", kRange, "the modification of the AI matrix"},
      {"--modaim3,1.5", "--modaim", "3", kRange, "nothing or 2 before the comma"},
      {"--modaim2,xx", "--modaim", "xx", kRead, "the factor on the shift of the AI matrix, a number above 0 and at most 1000"},
      {"--modaim2,0", "--modaim", "0", kRange, "the factor on the shift of the AI matrix"},
      {"--simplex10,1e-7,0", "--simplex", "0", kRange, "the initial step (relative to each parameter), a number above 0 and at most 1"},
      {"--simplex10,2", "--simplex", "2", kRange, "the convergence criterion (variance of the simplex's function values)"},
      {"--powell50,10.5", "--powell", "10.5", kRange, "the step scale, a number above 0 and at most 10"},
      {"--powell50,1e400", "--powell", "1e400", kRange, "the step scale"},
      {"--powell50,inf", "--powell", "inf", kRead, "the step scale"},
      {"--inveig0", "--inv", "0", kRange, "the smallest eigenvalue, a number above 0"},
      {"--metis0", "--metis", "0", kRange, "the number of separators, a whole number from 1 to 2147483647"},
      {"--metisall5", "--metis", "all5", kRead, "the number of separators"},
      {"--metis5,-1", "--metis", "-1", kRange, "the dense-node factor, a whole number from 0 to 2147483647"},
      {"--metis5,0,1,3", "--metis", "3", kRange, "the refinement type, a whole number from 1 to 2"},
      {"--metis5,0,1,2,1", "--metis", "2,1", kRead, "the refinement type"},
  };
  for (const Case& c : cases) {
    // Also removes the log, so that the text found below was written by this row and not by an
    // earlier one.
    SetUp();
    ::testing::internal::CaptureStdout();
    try {
      // The second argument names the source of the word, and comes back in the last line of the
      // message as "... read from the command line".
      runoptions_detail::get_option(c.word, "the command line");
      // ADD_FAILURE records the failure and goes on, so the capture below is still closed and the
      // remaining rows still run. FAIL would leave the test here.
      ADD_FAILURE() << c.word;
    } catch (const Stop& s) {
      EXPECT_EQ(s.status, 1);
    }
    // Both are read once, before the loop over the pieces: fetching the captured output also ends
    // the capture, so it cannot be asked for a second time.
    const std::string out = ::testing::internal::GetCapturedStdout(), log = slurp("ZELMOR.log");
    const std::string want[] = {
        std::string("ERROR in run option \"") + c.name + "\" : value \"" + c.text + "\" " + c.fault,
        std::string("Option : \"") + c.word + "\"", std::string("... expected ") + c.expected,
        "... read from the command line"};
    for (const std::string& w : want) {
      EXPECT_NE(out.find(w), std::string::npos) << c.word << ": screen lacks " << w << "\n" << out;
      EXPECT_NE(log.find(w), std::string::npos) << c.word << ": log lacks " << w;
    }
  }
  // --sweet without its count, or with 0: the stop text, after lines that
  // say what the option takes
  for (const char* w : {"--sweet", "--SWEET0"}) {
    SetUp();
    ::testing::internal::CaptureStdout();
    try {
      runoptions_detail::get_option(w);
      ADD_FAILURE() << w;
    } catch (const Stop& s) {
      EXPECT_EQ(s.status, 1);
      EXPECT_EQ(s.text, "no sweet no.");
    }
    // The seven characters of "--sweet" as typed. For "--SWEET0" this cuts off the 0 and keeps the
    // capitals, since the message repeats the user's spelling: it suggests "--SWEET2".
    const std::string name = std::string(w).substr(0, 7);
    const std::string want = "... expected one digit from 1 to 9 after \"" + name + "\", as in \"" + name + "2\"";
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(want), std::string::npos) << w;
    EXPECT_NE(slurp("ZELMOR.log").find(want), std::string::npos) << w;
  }
  // Too long to be an option word, too long to be a file name.
  for (const std::string& arg : {"--" + std::string(45, 'x'), std::string(31, 'p')}) {
    SetUp();
    // The two words have 47 and 31 characters. They go through the whole option stage and not
    // get_option, because the second does not begin with a dash and is thus taken as a file name.
    set_command_line(std::vector<std::string>{arg});
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(runoptions(), Stop) << arg;
    ::testing::internal::GetCapturedStdout();
  }
}

// The suffix ".par" is added when the name lacks it and is not doubled when it is there. A name of
// 26 characters is kept as given, without the suffix.
TEST_F(RunOptions, ParameterFileNameFromTheLastArgument) {
  const std::pair<std::string, std::string> cases[] = {
      {"run1", "run1.par"}, {"run1.par", "run1.par"}, {std::string(26, 'a'), std::string(26, 'a')}};
  for (const auto& [arg, want] : cases) {
    SetUp();
    // The option before the name shows that the file name is taken from the last word, not the
    // first.
    run({"--batch", arg});
    EXPECT_EQ(filenames.parfile, want);
  }
  // The matrix file of --inv is not a parameter file, and nothing after it is read.
  SetUp();
  // "--invrev" takes the word after it as the matrix file. The parameter file keeps its default
  // name, and the "-v" behind it must have no effect, which the check of options.verbose confirms.
  run({"--invrev", "mat.dat", "-v"});
  EXPECT_EQ(filenames.invinfile, "mat.dat");
  EXPECT_EQ(filenames.parfile, "zelmor.par");
  EXPECT_FALSE(options.verbose);
}

TEST_F(RunOptions, SourcesApplyInOrderAndAreListed) {
  // The second line keeps its two leading blanks on purpose: the word is then "  -v", which
  // matches no option.
  std::ofstream("RunOptions") << "--emalg\n  -v\n-c\n";
  // The comment and the empty line come first to show that both are skipped in the search for the
  // option line.
  std::ofstream("run1.par") << "# comment\n\nRUNOPTIONS --pxai -t\nANALYSIS UNI\n";
  // The file name "run1" must be found before the options are applied, as it decides which
  // parameter file is read, although the command line's own options come last. Each source names a
  // different algorithm: "--emalg" sets search_type 5, "--pxai" 6 and "--aireml" 1, so the final 1
  // shows that the last source wins. Options that no later source touches, -c and -t, stay in
  // force.
  std::string out = run({"--aireml", "run1"});
  // RunOptions gave --emalg and -c; the .par line --pxai; the command line --aireml last.
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_TRUE(options.continew);
  EXPECT_TRUE(options.terse);
  EXPECT_TRUE(options.runopar);
  // Three blanks stand before "-v": one from the message and two from the word itself.
  EXPECT_NE(out.find("option not recognised   -v"), std::string::npos);  // leading blanks are kept
  std::string cur = slurp("CurrentOptions");
  // The positions found in the file are compared below, so the listing must follow the order in
  // which the sources were applied. The parameter file name is listed like the other words of the
  // command line.
  auto a = cur.find("Read from \"RunOptions\" :     --emalg");
  auto b = cur.find("Read from parameter file :   --pxai");
  auto c = cur.find("Read from command line   :   --aireml");
  auto d = cur.find("Read from command line   :   run1");
  EXPECT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_NE(cur.find(" search_type     1"), std::string::npos);
  EXPECT_NE(cur.find(" parameter file: \"run1.par\""), std::string::npos);
  EXPECT_NE(cur.find("======== end of file"), std::string::npos);
}

// Without an algorithm a run starts with search_type 6, but a continuation switches to 1. An
// algorithm named by the user is kept. As "--pxai" asks for the very value the default has,
// search_type alone cannot tell the two cases apart.
TEST_F(RunOptions, ContinuationWithoutAlgorithmRunsAiReml) {
  run({"-c"});
  EXPECT_EQ(maximise.search_type, 1);
  EXPECT_FALSE(options.emalgorithm);
  SetUp();
  run({"-c", "--pxai"});
  EXPECT_EQ(maximise.search_type, 6);
}

TEST_F(RunOptions, RunOptionLineAloneAppliesNothing) {
  // The keyword is accepted in its short form, five letters. The line is noted in options.runopar,
  // but as no word follows, search_type stays at its default of 6.
  std::ofstream("zelmor.par") << "RUNOP\nANALYSIS UNI\n";
  run({});
  EXPECT_TRUE(options.runopar);
  EXPECT_EQ(maximise.search_type, 6);
  // A comment line that begins with a blank is the first significant line.
  SetUp();
  // A "#" in the first column marks a line to skip, as in the test of the sources; behind a blank
  // it does not. The search ends at this line, so the option line below it is not read and "-v"
  // has no effect.
  std::ofstream("zelmor.par") << " # note\nRUNOPTIONS -v\n";
  run({});
  EXPECT_FALSE(options.runopar);
  EXPECT_FALSE(options.verbose);
}

TEST_F(RunOptions, TabsOnTheRunOptionLineAreBlanks) {
  // No blanks at all stand between the words, so both options are found only if a tab separates
  // words as a blank does.
  std::ofstream("zelmor.par") << "RUNOPTIONS\t--emalg\t-t\nANALYSIS UNI\n";
  run({});
  EXPECT_TRUE(options.runopar);
  EXPECT_EQ(maximise.search_type, 5);  // EM
  EXPECT_TRUE(options.terse);
}

TEST_F(RunOptions, NextWordOnAParameterLine) {
  std::string line = fmt::pad("RUNOPTIONS --pxai -v", 88);
  // Columns count from 1; i1 is the start of a word and i2 the column just past its end. The
  // search resumes at i2. Starting at 6, behind the five letters of "RUNOP", it first passes the
  // rest of the keyword: "--pxai" fills columns 12 to 17, which gives 12 and 18.
  int i1 = 0, i2 = 6;
  runoptions_detail::nnext_var(line, i1, i2);
  EXPECT_EQ(i1, 12);
  EXPECT_EQ(i2, 18);
  runoptions_detail::nnext_var(line, i1, i2);
  EXPECT_EQ(i1, 19);
  EXPECT_EQ(i2, 21);
  runoptions_detail::nnext_var(line, i1, i2);
  // No word is left, so i2 ends one past the line's width of 88.
  EXPECT_EQ(i2, 89);
  // A word that ends in the last column is the last word: no word after it.
  line = fmt::pad("RUNOPTIONS -v", 86) + "-v";
  // The line is again 88 wide, 86 + 2, with its last word in columns 87 and 88. Both positions are
  // set back, since each call carries on from where the one before stopped.
  i1 = 0, i2 = 6;
  runoptions_detail::nnext_var(line, i1, i2);
  runoptions_detail::nnext_var(line, i1, i2);
  EXPECT_EQ(i1, 87);
  EXPECT_EQ(i2, 89);
  runoptions_detail::nnext_var(line, i1, i2);
  // A start beyond the width is the sign that no word was found. i2 would not tell, as it is 89
  // already for the last word.
  EXPECT_GT(i1, 88);
}


// ---- the kind of run -------------------------------------------------------
// The kind chosen from the options in force: run option words as the
// interpreter takes them, and the two flags the parameter file sets.

struct KindCase {
  // Interpreted one after the other, so a row can also show that the order typed does not decide:
  // "--solvit" before "--dense" still gives the dense route.
  std::vector<std::string> words;  // run options, in the order given
  bool penalty = false;            // the parameter file asks for penalised REML
  bool target_only = false;        // ... for the shrinkage target only
  RunKind kind;
};

// The order in which the sequence tests the flags decides every row with
// more than one option: the earlier branch of the stage sequence wins.
const KindCase kKindCases[] = {
    {{}, false, false, RunKind::Reml},
    {{"--like1"}, false, false, RunKind::Reml},  // a single evaluation is the estimation's
    {{"--best"}, false, false, RunKind::BestPoint},
    {{"--best", "--sample"}, false, false, RunKind::BestPoint},
    {{"--subset"}, false, false, RunKind::Subsets},
    {{"--itsum"}, false, false, RunKind::IterativeSum},
    {{"--pool"}, false, false, RunKind::Pooling},
    {{"--sample"}, false, false, RunKind::SampleAi},
    {{"--quapp"}, false, false, RunKind::QuadApprox},
    {{}, false, true, RunKind::PenaltyTarget},
    {{"--simul"}, false, false, RunKind::Simulation},
    {{"--simul", "--blup"}, false, false, RunKind::Simulation},
    {{"--s1step"}, false, false, RunKind::SingleStep},  // it sets the solver flag too
    {{"--solvit"}, false, false, RunKind::IterativeSolution},
    {{"--mmeout"}, false, false, RunKind::IterativeSolution},
    {{"--setup"}, false, false, RunKind::SetUpOnly},
    {{"--setup", "--blup"}, false, false, RunKind::SetUpOnly},
    {{"--snap"}, false, false, RunKind::SnpRegression},
    {{"--snap", "--blup"}, false, false, RunKind::SnpRegression},
    {{"--blup"}, false, false, RunKind::Blup},
    {{"--valid"}, false, false, RunKind::Validation},
    {{}, true, false, RunKind::Penalised},
    {{"--blup"}, true, false, RunKind::Blup},
    // the dense route: the iterative solver, SNP regression and validation
    // are not runs of that route
    {{"--dense", "--blup"}, false, false, RunKind::DenseBlup},
    {{"--solve"}, false, false, RunKind::DenseBlup},
    {{"--solvit", "--dense"}, false, false, RunKind::DenseBlup},
    {{"--dense", "--snap"}, false, false, RunKind::Reml},
    {{"--dense", "--valid"}, true, false, RunKind::Penalised},
};

// Not built on the fixture: rows need neither files nor a command line, so the loop resets the
// state itself.
TEST(RunKind, ChosenFromTheOptionsInForce) {
  for (const KindCase& c : kKindCases) {
    std::string named;
    for (const auto& w : c.words) named += w + " ";
    // Names the row in the message of a failure, which would otherwise show only two enumerators.
    SCOPED_TRACE("options: " + named + (c.penalty ? "penalty " : "") + (c.target_only ? "target" : ""));
    reset_state();
    runoptions_detail::set_defaults();
    for (const auto& w : c.words) runoptions_detail::get_option(w);
    // Both flags are assigned after the words and in every row, false as well as true, so that the
    // row alone decides them whatever the options did.
    options.penalize = c.penalty;
    penalties.best2phen = c.target_only;
    EXPECT_EQ(choose_run_kind(options, penalties), c.kind);
  }
}

// --pool or --itsum without a method selects neither: the special runs
// that need no data are passed over as a whole, later kinds still count.
TEST(RunKind, PoolingWithoutAMethodPassesTheSpecialRunsOver) {
  // Local objects are enough here, because the choice is made from the two records handed over.
  // They hold their initial values, so no pooling method is set.
  Options o;
  Penalties p;
  o.poolcovs = true;
  // On its own this flag would select the sampling run, as "--sample" does in the table. With
  // poolcovs set and no method it is passed over, and the result is plain estimation. The
  // simulation flag set next belongs to a later kind and does count.
  o.aisample_only = true;
  EXPECT_EQ(choose_run_kind(o, p), RunKind::Reml);
  o.simulonly = true;
  EXPECT_EQ(choose_run_kind(o, p), RunKind::Simulation);
}

TEST(RunKind, InversionNeedsNoParameterFile) {
  Options o;
  Penalties p;
  o.invertonly = true;
  // These two flags select BestPoint and PenaltyTarget when they stand alone, so the result shows
  // that inversion is tested before both.
  o.bestonly = true;  // flags of other kinds do not count
  p.best2phen = true;
  EXPECT_EQ(choose_run_kind(o, p), RunKind::Inversion);
}

}  // namespace
}  // namespace zl
