// Counts, orders and file names of the parameter file against what the
// program holds: a value beyond its limit stops the reader at its line,
// naming the value and the limit, and the limit itself is accepted.  The
// end-to-end table of tests/e2e/hostile_sizes_test.cpp runs the program on
// the fields a worked model has; these are the other forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parfile_fixture.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/socialeffects.h"

namespace zl::testing {

// A namespace of its own: the unity build compiles the tests of a folder as
// one file.
namespace limits {

const std::string kUni = "ANALYSIS UNI\nDATA d\nid\nage\ny\nEND\nPEDIGREE p\nMODEL\nRAN animal NRM\nRAN pe\nTR y\nEND\n";
const std::string kUniVars = "VARIANCE animal 1\n40\nVARIANCE pe 1\n10\nVARIANCE residual 1\n60\n";
const std::string kMrr4 =
    "ANALYSIS MRR PC 4\nDATA d\nTR1 id\nage\ny1\nTR2 id\nage\ny2\nTR3 id\nage\ny3\nTR4 id\nage\ny4\nEND\nMODEL\n"
    "RRC age\n";
const std::string kRR = "ANALYSIS RR\nDATA d\nid\nage\ny\nEND\nMODEL\nRRC age\nRAN pe(1,LEG)\nTR y\nEND\nVARIANCE pe 1\n2.5\n";

// Physical line number (from 1) of the first line holding s.
int line_of(const std::string& text, const std::string& s) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(text.find(s)), '\n'));
}

std::string with_value(std::string s, const std::string& v) {
  for (auto p = s.find('#'); p != std::string::npos; p = s.find('#', p + v.size())) s.replace(p, 1, v);
  return s;
}

}  // namespace limits


class Limits : public ParFileTest {};

TEST_F(Limits, ValuesBeyondTheLimitStopAtTheirLine) {
  // "#" stands for the value: in the file, in the line that names it, and
  // in the message after "line N: "
  const struct {
    std::string file, line, message;
  } fields[] = {
      {"ANALYSIS MUV #\n", "ANALYSIS MUV #", "no. of traits # is outside 1 to 42"},
      {limits::kUni.substr(0, limits::kUni.find("MODEL")) + "MODEL\nFIX age(#)\n", "FIX age(#)", "order of fit # is outside -9999 to 9999"},
      // four traits: their orders of fit add up to the order of one matrix
      {limits::kMrr4 + "RAN pe(#,LEG)\n", "RAN pe(#,LEG)", "order of fit # is outside 1 to 8191"},
      {"ANALYSIS MUV PC 2\nDATA d\nTR1 y1\nTR2 y2\nEND\nMODEL\nRAN a\nTR y1 1\nTR y2 2\nEND\nVARIANCE a 2 #\n",
       "VARIANCE a 2 #", "Reduced rank fit too large: rank of \"a\" # is outside 1 to 2"},
      {limits::kRR + "VARIANCE residual 1 IND #\n", "VARIANCE residual 1 IND #", "no. of classes of ME variances # is outside 1 to 9999"},
      {"PEDIGREE p +GGRP#\n", "PEDIGREE p +GGRP#", "no. of genetic groups (+GGRP) # is outside 1 to 524288"},
      {limits::kUni + limits::kUniVars + "SPECIAL\nGENGROUPS pe #\nEND\n", "GENGROUPS pe #",
       "no. of genetic groups # is outside 1 to 524288"},
  };
  for (const auto& f : fields)
    for (const std::string v : {"2147483647", "2147483648", "1073741824", "99999999"}) {
      const std::string file = limits::with_value(f.file, v);
      const std::string want = "line " + std::to_string(limits::line_of(file, limits::with_value(f.line, v))) + ": " +
                               limits::with_value(f.message, v);
      expect_stops({{file, {want, "Current line : \"" + limits::with_value(f.line, v) + "\""}}});
    }
  // a maximum of levels is only a bound on the codes the data hold
  const std::string grouped = "ANALYSIS MUV 2\nDATA d grp\nTRN\nid\nherd 2147483648\nEND\n";
  expect_stops({{grouped, {"line 5: maximum no. of levels of column \"herd\" 2147483648 is outside 0 to 2147483647"}}});
  // a count of tuning factors beyond the table's 999
  expect_stops({{limits::kUni + limits::kUniVars + "SPECIAL\nPENALTY COVARM pe 2147483647\n",
                 {"PENALTY COVARM pe 2147483647", "Tooo many tuning factors; maximum no. allowed is 999"}}});
}

TEST_F(Limits, LimitsThemselvesAreRead) {
  ReadResult r = read("ANALYSIS UNI\nDATA d\nid\nherd 2147483647\nage\ny\nEND\nPEDIGREE p\nMODEL\nFIX herd\n"
                      "COV age(-9999)\nRAN animal NRM\nRAN pe\nTR y\nEND\n" + limits::kUniVars +
                      "SPECIAL\nGENGROUPS pe 524288\nEND\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(datafile.mlevels(2, 1), 2147483647);
  EXPECT_EQ(geneticgroups.nggroups, 524288);

  reset_state();
  options.batchrun = true;
  r = read("ANALYSIS RR\nDATA d\nid\npen\nage\ny\nEND\nPEDIGREE p\nMODEL\nRRC age\nFIX pen\n"
           "RAN animal(1,LEG) NRM\nRAN soc(1,LEG) NRM\nTR y\nEND\nVARIANCE animal 1\n1\nVARIANCE soc 1\n1\n"
           "VARIANCE residual HOM\n1\n"
           "SPECIAL\nSOCIAL soc pen 550000\nEND\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(socialeffects.mxsgsize, 550000);

  reset_state();
  options.batchrun = true;
  read("ANALYSIS MUV 2\nDATA d grp\nTRN\nid\nherd 2147483647\nEND\n");
  EXPECT_EQ(datafile.mlevels(2, 1), 2147483647);
  EXPECT_EQ(datafile.mlevels(2, 2), 2147483647);
}

TEST_F(Limits, FileNamesOfMoreThan30CharactersStop) {
  // 30 characters are a name; 31 would be cut to another file's name
  const std::string n30 = "weights_of_pigs_in_pen_2024.da", n31 = n30 + "t";
  const struct {
    std::string file;  // "#" stands for the name
    std::string* name;
  } fields[] = {
      {"DATA #\n", &filenames.datfile},
      {"PEDIGREE #\n", &filenames.pedfile},
      {"STARTING #\n", &filenames.stvalfile},
      {limits::kRR + "VARIANCE residual 1 IND 2 #\n", &filenames.me_varfile},
  };
  for (const auto& f : fields) {
    reset_state();
    options.batchrun = true;
    options.continew = true;  // a STARTING line is read only when continuing
    read(limits::with_value(f.file, n30));
    EXPECT_EQ(*f.name, n30) << f.file;
    const std::string file = limits::with_value(f.file, n31);
    expect_stops({{file, {"line " + std::to_string(limits::line_of(file, n31)) + ": file name \"" + n31 +
                              "\" has 31 characters, more than the 30 a file name may have"}}});
  }
  // the file of tuning factors, named on the line after the penalty
  write_file(n30, "0.5\n");
  reset_state();
  options.batchrun = true;
  read(limits::kUni + limits::kUniVars + "SPECIAL\nPENALTY COVARM pe 0\n" + n30 + "\nEND\n");
  EXPECT_EQ(filenames.ptunefile, n30);
  expect_stops({{limits::kUni + limits::kUniVars + "SPECIAL\nPENALTY COVARM pe 0\n" + n31 + "\nEND\n",
                 {"file name \"" + n31 + "\" has 31 characters"}}});
}

}  // namespace zl::testing
