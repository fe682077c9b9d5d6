// The parameter file reader's line services: tokenisers, the line reader
// and the error report.
#include <gtest/gtest.h>

#include <string>

#include "parfile/parreader.h"
#include "parfile_fixture.h"
#include "state/errorlines.h"

namespace zl::testing {

using parfile::ParReader;

class ParReaderTest : public ParFileTest {};

// Runs f, which must end the run; returns line 1 of the message buffer.
template <class F>
std::string stop_message(F f) {
  ::testing::internal::CaptureStdout();
  std::string msg;
  try {
    f();
    ADD_FAILURE() << "no stop";
  } catch (const Stop&) {
    msg = errorlines.errl[1];
  }
  io::close_all_units();
  ::testing::internal::GetCapturedStdout();
  return msg;
}

TEST_F(ParReaderTest, NextVarWalksItemsAndMarksTheEnd) {
  ParReader r;
  // Items at columns 1-3, 5-6, 9 and, last, one ending in column 88; a tab
  // belongs to an item.
  std::string line = "ABC de  f\tg" + std::string(74, ' ') + "xyz";
  ASSERT_EQ(line.size(), 88u);
  r.set_line(line);
  r.i2 = 1;
  struct Step {
    int i1, i2;
    std::string item;
  };
  for (const Step& s : {Step{5, 7, "de"}, Step{9, 12, "f\tg"}, Step{86, 89, "xyz"}}) {
    r.next_var();
    EXPECT_EQ(r.i1, s.i1);
    EXPECT_EQ(r.i2, s.i2);
    EXPECT_TRUE(r.has_item());
    EXPECT_EQ(r.item(), s.item);
  }
  r.next_var();
  EXPECT_FALSE(r.has_item());
  EXPECT_EQ(r.i1, 89);
  EXPECT_EQ(r.i2, 89);
  r.next_var();  // stays at the end
  EXPECT_EQ(r.i1, 89);
}

TEST_F(ParReaderTest, ColumnFinders) {
  ParReader r;
  r.set_line("MUV 3 # three # traits");
  int b = 0;
  r.last_char(1, b);
  EXPECT_EQ(b, 3);
  r.last_char(21, b);  // last item: up to the trimmed length
  EXPECT_EQ(b, 22);
  r.first_char(4, b);
  EXPECT_EQ(b, 5);
  r.first_char(30, b);  // beyond the line: unchanged
  EXPECT_EQ(b, 30);
  r.end_char(5, b);  // the last "#"
  EXPECT_EQ(b, 15);
  r.set_line("MUV 3");
  r.end_char(5, b);  // no "#": the trimmed length
  EXPECT_EQ(b, 5);
  r.end_var(2, b);
  EXPECT_EQ(b, 4);
  r.set_line("(ab(c");
  EXPECT_EQ(r.find_char('('), 4);  // searched from column 4 on
  EXPECT_EQ(r.find_char(')'), 0);
}

TEST_F(ParReaderTest, NextDigitReadsAnIntegerOrReports) {
  ParReader r;
  r.set_line("VAR animal 12");
  int v = 0;
  r.i2 = 4;
  r.next_var();
  r.next_digit(r.i1, r.i2, v);
  EXPECT_EQ(v, 12);

  const struct {
    const char* line;
    const char* msg;
  } cases[] = {{"VAR animal", "Missing number !"},
               {"VAR animal x3", "Expect digit !"},
               {"VAR animal 3x", "Something wrong parsing line !"}};
  for (const auto& c : cases) {
    r.set_line(c.line);
    r.i2 = 4;
    r.next_var();
    std::string msg = stop_message([&] { r.next_digit(r.i1, r.i2, v); });
    EXPECT_NE(msg.find(c.msg), std::string::npos) << c.line << ": " << msg;
  }
}

TEST_F(ParReaderTest, GetPlineSkipsCommentsAndAppliesCaseRules) {
  write_file("lines.par",
             "# comment\n"
             "\n"
             "   \n"
             "   # not a comment\n"
             "data x.dat\r\n"
             "end of block\n"
             "Enx\n"
             "\t\tFIX\therd\t# tabs\n");
  ParReader r;
  ASSERT_TRUE(r.open("lines.par"));
  ASSERT_EQ(r.get_pline(), 0);
  EXPECT_EQ(r.pline.size(), 88u);
  EXPECT_EQ(r.cols(1, 17), "# Not a comment  ");  // left-adjusted, then upper-cased
  EXPECT_EQ(r.nline, 1);
  ASSERT_EQ(r.get_pline(), 0);
  EXPECT_EQ(r.cols(1, 11), "DATa x.dat ");  // three characters, no CR
  r.capital = false;
  r.blockmode = true;
  ASSERT_EQ(r.get_pline(), 0);
  EXPECT_EQ(r.cols(1, 6), "END of");
  ASSERT_EQ(r.get_pline(), 0);
  EXPECT_EQ(r.cols(1, 3), "Enx");
  // a tab is a blank, one column for one
  ASSERT_EQ(r.get_pline(), 0);
  EXPECT_EQ(r.cols(1, 17), "FIX herd # tabs  ");
  r.i2 = 1;
  r.next_var();
  EXPECT_EQ(r.item(), "herd");
  EXPECT_EQ(r.get_pline(), 1);
  EXPECT_TRUE(r.skip);
  EXPECT_EQ(r.nline, 5);
  EXPECT_EQ(r.record_no(), 8);  // the line still current
}

TEST_F(ParReaderTest, LineBeyondColumn88StopsNamingTheLine) {
  // A comment may be long; the value at column 90 of line 3 may not be cut.
  std::string longline = "RAN animal NRM" + std::string(75, ' ') + "13";  // "1" in column 90
  ASSERT_EQ(longline.size(), 91u);
  write_file("long.par", "#" + std::string(120, '-') + "\nMODEL\n" + longline + "\n");
  ParReader r;
  ASSERT_TRUE(r.open("long.par"));
  ASSERT_EQ(r.get_pline(), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(r.get_pline(), Stop);
  io::close_all_units();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("***** ERROR reading parameter file : Line 3 of the file goes beyond column 88 !"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Current line : \"RAN animal NRM" + std::string(75, ' ') + "13\""), std::string::npos) << out;
}

TEST_F(ParReaderTest, ErrorReportWithAndWithoutCurrentLine) {
  ParReader r;
  r.set_line("RAN id NRM 1 3");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(r.rdpar_err("Invalid trait no. specified"), Stop);
  r.print_curline = false;
  EXPECT_THROW(r.rdpar_err("Missing essential information !!!"), Stop);
  io::close_all_units();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" ***** ERROR reading parameter file : Invalid trait no. specified\n"
                     " Current line : \"RAN id NRM 1 3\"\n"),
            std::string::npos)
      << out;
  // The second report has no current line.
  EXPECT_NE(out.find("Missing essential information !!!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Current line"), out.rfind("Current line")) << out;
}

}  // namespace zl::testing
