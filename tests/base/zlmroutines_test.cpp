#include "base/zlmroutines.h"

#include <gtest/gtest.h>
#include <tuple>

#include "test_files.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "run/zelmor.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/options.h"
#include "state/reset.h"
#include "state/times.h"

namespace zl {
namespace {

using zl::testing_files::slurp;

class RunServices : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    std::filesystem::remove("ZELMOR.log");
  }
  // run: body as the program runs its stages; its exit status, and what it
  // wrote to the screen in screen
  static int run(const std::function<void()>& body, std::string& screen) {
    ::testing::internal::CaptureStdout();
    const int status = guarded_run(body);
    screen = ::testing::internal::GetCapturedStdout();
    return status;
  }
};

TEST_F(RunServices, DateAndClosingLinesFollowTheirColumns) {
  EXPECT_EQ(date_line(2024, 3, 5, 9, 5, 7), " Date  5-03-2024  Time  9:05:07");
  EXPECT_EQ(date_line(2026, 12, 31, 23, 59, 0), " Date 31-12-2026  Time 23:59:00");
  std::string b = bottom_line(78, 2024, 3, 5, 9, 5);
  EXPECT_EQ(b.size(), 78u);
  EXPECT_EQ(b, "======== end of file ============================05-03-2024==========09:05====");
  EXPECT_EQ(bottom_line(112, 2024, 3, 5, 9, 5).size(), 112u);
  EXPECT_EQ(bottom_line(146, 2024, 3, 5, 9, 5).size(), 146u);
}

TEST_F(RunServices, HeaderFramesHaveTheOptionWidth) {
  for (auto [wide, wider, width] : {std::tuple{false, false, 78}, {true, false, 112}, {true, true, 146}}) {
    options.wide_output = wide;
    options.wider = wider;
    io::open_unit(61, "h.out", io::Mode::Write);
    write_zlmhead(61, "Title here");
    io::close_unit(61);
    std::istringstream in(slurp("h.out"));
    std::string l1, l2, l3, l4;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    std::getline(in, l4);
    EXPECT_EQ(static_cast<int>(l1.size()), width);
    EXPECT_EQ(l1.substr(0, 26), "======= Version 19-11-2013");
    EXPECT_EQ(l3, "        Program ZELMOR: Title here");
    EXPECT_EQ(l4, std::string(static_cast<std::size_t>(width), '='));
  }
}

TEST_F(RunServices, WriteErrlinesTrimsScreenPadsLogAndClears) {
  errl_set(1, " a message   ");
  ::testing::internal::CaptureStdout();
  write_errlines(1, 1, false);
  std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(screen, " a message\n");
  std::string log = slurp("ZELMOR.log");
  EXPECT_NE(log.find(" Date "), std::string::npos);
  EXPECT_NE(log.find(" a message" + std::string(110, ' ') + "\n"), std::string::npos);
  EXPECT_TRUE(errorlines.errl[1].empty());

  // An empty range writes only the date line.
  std::filesystem::remove("ZELMOR.log");
  write_errlines(1, 0, false);
  log = slurp("ZELMOR.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(RunServices, ErrorStopsLeaveTheirLineInTheLogAndExitOne) {
  // The log is not open: the stop opens it for its line.
  try {
    stopzelmor();
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.text, "exit \"ZELMOR\"");
  }
  EXPECT_NE(slurp("ZELMOR.log").find(" Programmed (error) stop for \"ZELMOR\" encountered"), std::string::npos);

  options.verbose = true;
  ::testing::internal::CaptureStdout();
  try {
    stopzelmor();
  } catch (const Stop& s) {
    EXPECT_EQ(s.text, "exit");
  }
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Programmed (error) stop"), std::string::npos);

  std::filesystem::remove("ZELMOR.log");
  try {
    zlm_stop("no sweet no.");
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.text, "no sweet no.");
  }
  EXPECT_NE(slurp("ZELMOR.log").find("Programmed (error) stop"), std::string::npos);
}

// While a StopPlace lives, every error stop shows its lines once, after
// the stop's own and before the stop line of the log; the inner one is in
// force, and none once they are gone.
TEST_F(RunServices, StopPlaceShowsWhereTheStopWasMade) {
  auto stop_screen = [](const std::function<void()>& stop) {
    ::testing::internal::CaptureStdout();
    try {
      stop();
    } catch (const Stop&) {
    }
    return ::testing::internal::GetCapturedStdout() + "|" + slurp("ZELMOR.log");
  };
  {
    StopPlace outer([] { return std::vector<std::string>{" outer place"}; });
    {
      StopPlace inner([] { return std::vector<std::string>{" line 5 of \"x.par\"", " second"}; });
      const std::string got = stop_screen([] { zlm_stop_lines({" the message"}); });
      EXPECT_NE(got.find(" the message\n line 5 of \"x.par\"\n second\n|"), std::string::npos) << got;
      const auto at = got.find(" line 5 of \"x.par\"", got.find('|'));
      ASSERT_NE(at, std::string::npos) << got;
      EXPECT_LT(at, got.find("Programmed (error) stop", at)) << got;
      EXPECT_EQ(got.find("outer place"), std::string::npos) << got;
    }
    std::filesystem::remove("ZELMOR.log");
    EXPECT_NE(stop_screen([] { zlm_stop("short"); }).find("outer place"), std::string::npos);
  }
  std::filesystem::remove("ZELMOR.log");
  EXPECT_EQ(stop_screen([] { stopzelmor(); }).find("place"), std::string::npos);
}

// A file that cannot be written whole ends the run through the error
// stop: its name, the system's reason, what is left of it and the stage's
// notes on the screen and in the log; also when it is flushed only at the
// normal end, and when the log itself is the file (its report then goes
// to the screen alone, without trying the log for ever).
TEST_F(RunServices, AFileThatCannotBeWrittenStopsTheRunNamingIt) {
  std::string out;
  EXPECT_EQ(run(
                [] {
                  try {
                    io::open_unit(io::kSumEstimates, "/dev/full", io::Mode::Write);
                    io::write_line(io::kSumEstimates, "estimates");
                    io::close_unit(io::kSumEstimates);
                  } catch (io::WriteFailed& e) {
                    e.notes.push_back(" ... what the stage had written");
                    throw;
                  }
                },
                out),
            1);
  EXPECT_EQ(out,
            " ***** ERROR writing file \"/dev/full\" - No space left on device\n"
            "  ... the file is incomplete\n"
            "  ... what the stage had written\n"
            "exit \"ZELMOR\"\n");
  const std::string log = slurp("ZELMOR.log");
  EXPECT_NE(log.find(fmt::pad(" ***** ERROR writing file \"/dev/full\" - No space left on device", kErrWidth) + "\n"),
            std::string::npos);
  EXPECT_NE(log.find(" Programmed (error) stop for \"ZELMOR\" encountered"), std::string::npos);

  EXPECT_EQ(run(
                [] {
                  io::open_unit(io::kFixSolns, "/dev/full", io::Mode::Write);
                  io::write_line(io::kFixSolns, "solutions");
                  throw Stop{0, "\"ZELMOR\" done"};
                },
                out),
            1);
  EXPECT_NE(out.find("ERROR writing file \"/dev/full\""), std::string::npos) << out;
  EXPECT_EQ(out.find("done"), std::string::npos) << out;

  filenames.errlogfile = "/dev/full";
  EXPECT_EQ(run([] { log_line(" a line of the log"); }, out), 1);
  EXPECT_EQ(out, " ***** ERROR writing file \"/dev/full\" - No space left on device\n"
                 "  ... the file is incomplete\n"
                 "exit \"ZELMOR\"\n");
}

// A file that cannot be opened stops the run as a failed write does, with
// the same report (a folder of its name said to be one); a log that
// cannot be opened stops it too, but a message on its way to it has
// reached the screen first.
TEST_F(RunServices, AFileThatCannotBeOpenedStopsTheRunNamingIt) {
  std::string out;
  std::filesystem::create_directory("Iterates");
  EXPECT_EQ(run([] { io::append_line(io::kIterates, "Iterates", "*** AIREML has converged"); }, out), 1);
  EXPECT_EQ(out, " ***** ERROR writing file \"Iterates\" - Is a directory\n"
                 "  ... \"Iterates\" is a folder, where the run writes that file: move or rename the folder\n"
                 "exit \"ZELMOR\"\n");
  EXPECT_NE(slurp("ZELMOR.log").find(" ... \"Iterates\" is a folder"), std::string::npos);
  EXPECT_EQ(run([] { io::open_unit(io::kSumModel, "no_dir/SumModel.out", io::Mode::Write); }, out), 1);
  EXPECT_NE(out.find("ERROR writing file \"no_dir/SumModel.out\" - No such file or directory\n"
                     "  ... it could not be opened; no file of that name is made\n"),
            std::string::npos)
      << out;
  std::filesystem::remove_all("Iterates");

  std::filesystem::remove("ZELMOR.log");
  std::filesystem::create_directory("ZELMOR.log");
  EXPECT_EQ(run(
                [] {
                  errl_set(1, " a warning");
                  write_errlines(1, 1, false);
                },
                out),
            1);
  EXPECT_EQ(out, " a warning\n"
                 " ***** ERROR writing file \"ZELMOR.log\" - Is a directory\n"
                 "  ... \"ZELMOR.log\" is a folder, where the run writes that file: move or rename the folder\n"
                 "exit \"ZELMOR\"\n");
  std::filesystem::remove_all("ZELMOR.log");
}

TEST_F(RunServices, NoallocReportsNameSizeAndDimensions) {
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(zlm_noalloc("xspars12345", 8, {100000, 300000}), Stop);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Cannot allocate large array : \"xspars12\""), std::string::npos);
  EXPECT_NE(out.find("   ... size required         : 30000000000 elements"), std::string::npos);
  EXPECT_NE(out.find("   ... individual dimensions :      100000      300000"), std::string::npos);
  EXPECT_NE(out.find(" Does your computer have enough RAM for this analysis??"), std::string::npos);

  ::testing::internal::CaptureStdout();
  EXPECT_THROW(zlm_noalloc("ivec", 4, {10}), Stop);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("individual dimensions"), std::string::npos);
}

TEST_F(RunServices, NormalEndAndCautionInBatchMode) {
  options.batchrun = true;
  ::testing::internal::CaptureStdout();
  zlm_caution();  // must not wait for input
  try {
    zelmordone();
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.text, "\"ZELMOR\" done");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("    problems - Proceed with CAUTION ! "), std::string::npos);
  EXPECT_NE(out.find(" Time used (secs): CPU ="), std::string::npos);
  std::string log = slurp("ZELMOR.log");
  EXPECT_NE(log.find(" Total time used (secs): CPU ="), std::string::npos);
  EXPECT_NE(log.find("\"ZELMOR\" has finished !"), std::string::npos);
}

// The closing line gives the CPU seconds and the elapsed seconds of the
// run, the second labelled as wall-clock time: a run that started 7 s ago
// and used no CPU since says 0 and 7.
TEST_F(RunServices, ClosingTimesLabelTheElapsedTimeAsWallClock) {
  options.batchrun = true;
  times.tt00[0] = cpu_seconds();
  times.tt00[1] = static_cast<double>(clock_count() - 7 * times.rate);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(zelmordone(), Stop);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Time used (secs): CPU =           0  Wall clock =           7"), std::string::npos) << out;
  EXPECT_EQ(out.find("System"), std::string::npos) << out;
  EXPECT_NE(slurp("ZELMOR.log").find(" Total time used (secs): CPU =           0  Wall clock =           7"),
            std::string::npos);
}

// Progress lines of a long phase name it, say how far it has come of how
// much and the seconds so far, at most one per interval (the clock read at
// every 64th step); a phase shorter than the interval, or -t, shows none.
TEST_F(RunServices, ProgressLinesNameThePhaseAtMostOncePerInterval) {
  struct Case {
    double every;
    bool quiet;
    std::string want;
  };
  for (const Case& c : {Case{0.0, false, " Factorising - at node 64 of 200 - 0 secs so far\n"
                                         " Factorising - at node 128 of 200 - 0 secs so far\n"
                                         " Factorising - at node 192 of 200 - 0 secs so far\n"},
                        Case{0.0, true, ""}, Case{1e9, false, ""}}) {
    SCOPED_TRACE(c.want);
    ::testing::internal::CaptureStdout();
    PhaseProgress p("Factorising", c.quiet, c.every);
    for (int k = 1; k <= 200; ++k) p.at(k, 200, "node");
    io::flush_screen();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
}

TEST_F(RunServices, TextHelpers) {
  std::string s = "runop xy";
  capitalise(s, 5);
  EXPECT_EQ(s, "RUNOP xy");
  std::string t = "abc";
  capitalise(t, 0);
  EXPECT_EQ(t, "abc");
  EXPECT_TRUE(is_digit('7'));
  EXPECT_FALSE(is_digit('a'));
  EXPECT_EQ(findsym("ab   ", 5, ' '), 0);  // a match only in trailing blanks does not count
  int p1, p2, p3;
  // Positions count from 1: the comma of "--aireml5,1e-4" stands in column 10.
  find2sym("--aireml5,1e-4", 14, ',', ',', p1, p2);
  EXPECT_EQ(p1, 10);
  EXPECT_EQ(p2, 0);
  find3sym("--metis5,0,2", 12, ',', ',', ',', p1, p2, p3);
  EXPECT_EQ(p1, 9);
  EXPECT_EQ(p2, 11);
  EXPECT_EQ(p3, 0);
  find3sym("a,b", 3, 'x', ',', ',', p1, p2, p3);
  EXPECT_EQ(p1 + p2 + p3, 0);
  find2sym("ab,", 3, ',', ',', p1, p2);  // first symbol in the last column
  EXPECT_EQ(p1, 3);
  EXPECT_EQ(p2, 0);
  EXPECT_EQ(columns("abc", 2, 5), "bc  ");
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

TEST_F(RunServices, TimingLinesAndAnalysisBlock) {
  zlmtimes(0, 0, "");
  ::testing::internal::CaptureStdout();
  zlmtimes(1, 0, "a label of more than 18 chars");
  zlmtimes(2, 0, "label");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::istringstream in(out);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l1.size(), 44u);  // the time field ends in column 44 and cuts a long label
  EXPECT_EQ(l1.substr(0, 29), " ***Time: a label of more tha");
  EXPECT_EQ(l2.substr(0, 15), " ***Time: label");
  EXPECT_NE(l2.find(" Used since last"), std::string::npos);
  EXPECT_EQ(l2.size(), 35u + 24 + 16 + 24);

  options.pedigrees = options.siremodel = true;
  filenames.pedfile = "sires.ped";
  io::open_unit(61, "f.out", io::Mode::Write);
  write_zlmfiles(61);
  io::close_unit(61);
  std::string f = slurp("f.out");
  EXPECT_NE(f.find(" Pedigree file          :   \"sires.ped\"   SIREMODEL"), std::string::npos);
  EXPECT_NE(f.find(" Parameter file         :   \"zelmor.par\""), std::string::npos);
}

}  // namespace
}  // namespace zl
