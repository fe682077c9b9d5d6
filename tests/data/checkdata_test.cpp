// The data order and repeated-record check over small parameter and data
// files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/checkdata.h"
#include "data/model.h"
#include "data_fixture.h"
#include "parfile/readparfile.h"
#include "state/numbers.h"

namespace zl::testing {

namespace {

// Three traits, records "trait id pe y"; pe accounts for repeated records.
const std::string kMuv3 =
    "ANALYSIS MUV 3\nDATA d.dat\nTR1 t\nid\npe 100\ny1\nTR2 t\nid\npe 100\ny2\nTR3 t\nid\npe 100\ny3\nEND\n"
    "MODEL\nSUB id\nRAN pe\nTR y1 1\nTR y2 2\nTR y3 3\nEND\n"
    "VARIANCE pe 3\n1 0 0 1 0 1\nVARIANCE residual 3\n1 0 0 1 0 1\n";
const std::string kRptcov = "SPECIAL\nRPTCOV INDESCR\nEND\n";

// One trait, records "id pe y"; random is the RAN line of the one random
// effect (none when empty), whose matrix is given with variance 5.
std::string uni(const std::string& random = "RAN pe\n", const std::string& special = "") {
  std::string var;
  if (!random.empty()) var = "VARIANCE " + random.substr(4, random.find_first_of(" \n", 4) - 4) + " 1\n5\n";
  return "ANALYSIS UNI\nDATA d.dat\nid\npe 10000\ny\nEND\n" +
         std::string(random.find("NRM") != std::string::npos ? "PEDIGREE p.ped\n" : "") + "MODEL\nSUB id\n" +
         random + "TRAIT y\nEND\n" + var + "VARIANCE residual 1\n10\n" + special;
}

// s individuals with one record, then r with two.
std::string repeats(int s, int r) {
  std::string d;
  int id = 0;
  for (int k = 0; k < s; ++k, ++id) d += std::to_string(id + 1) + " 1 " + std::to_string(k % 7) + "\n";
  for (int k = 0; k < r; ++k, ++id) d += std::to_string(id + 1) + " 1 3\n" + std::to_string(id + 1) + " 1 4\n";
  return d;
}

}  // namespace

class CheckData : public DataTest {
 protected:
  static RunResult check(const std::string& par, const std::string& data) {
    std::remove("RepeatedRecordCounts");
    write_file("zelmor.par", par);
    write_file("d.dat", data);
    return run([] {
      read_parfile();
      model2mudmap();
      chkdata_sorted();
    });
  }
  void again() {
    reset_state();
    std::remove("ZELMOR.log");
    options.batchrun = true;
  }
};

TEST_F(CheckData, OrderWithinAndBetweenSubjects) {
  // traits 1, 1, 2, 2, 3 in one block; a skipped record of another
  // individual does not split a block
  RunResult r = check(kMuv3 + kRptcov,
                      "1 7 7 1\n1 7 7 2\n2 7 7 3\n2 8 8 -123456789\n2 7 7 4\n3 7 7 5\n1 9 9 1\n2 9 9 2\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.mxobs(1), 2);
  EXPECT_EQ(numbers.mxobs(2), 2);
  EXPECT_EQ(numbers.mxobs(3), 1);
  EXPECT_EQ(numbers.nq_repeats, 2);
  EXPECT_EQ(numbers.nq_single, 1);

  again();
  r = check(kMuv3 + kRptcov, "1 7 7 1\n3 7 7 2\n2 7 7 3\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.logs(" ERROR: Data file out of order? Trait no. within subject"));
  EXPECT_TRUE(r.logs("  ... at record no.               3"));
  EXPECT_TRUE(r.logs("  ... trait no.                   2"));
  EXPECT_TRUE(r.logs("  ... previous trait no.          3"));
  EXPECT_TRUE(r.logs("*** trait number within individual! *********************** "));
}

// Identities are whole numbers from 1 to 2147483647; nothing is narrowed.
TEST_F(CheckData, InvalidIdentities) {
  const struct {
    const char* data;
    std::vector<std::string> expect;
  } cases[] = {
      {"1 1 2\n0 1 3\n", {" Data file: Invalid animal ID encountered! 0", "  ... at record no. 2"}},
      {"-5 1 3\n", {" Data file: Invalid animal ID encountered! -5"}},
      {"3000000000 1 3\n",
       {" Data file: Invalid animal ID encountered! 3000000000", "  ... IDs must lie between 1 and 2147483647"}},
      // a fraction is no identity, neither the whole number below it
      {"2147483648.5 1 3\n", {" ***** ERROR : code is not a whole number - data file \"d.dat\", record 1 (line 1),"
                               " column \"id\": 2147483648.5"}},
      {"7 1 3\n7.25 1 4\n", {"record 2 (line 2), column \"id\": 7.25"}},
  };
  for (const auto& c : cases) {
    again();
    RunResult r = check(uni(), c.data);
    EXPECT_TRUE(r.stopped) << c.data;
    for (const auto& e : c.expect) EXPECT_TRUE(r.logs(e)) << c.data << r.log;
  }
  again();
  EXPECT_FALSE(check(uni(), "2147483647 1 3\n2147483647 1 4\n").stopped);
  EXPECT_EQ(numbers.mxobs(1), 2);
}

// Percentages of individuals with repeated records: below 45 warn, below
// 15 stop unless REPEAT (or CLONES), below 10 stop unless CLONES.
TEST_F(CheckData, ProportionOfRepeatedRecords) {
  const struct {
    int s, r;
    const char* special;
    bool stops;
    const char* line;  // expected in the log ("" none)
  } cases[] = {
      {11, 9, "", false, ""},  // 45.0 %
      {6, 4, "", false, " Data file: Low proportion of repeated records - trait  1    40.0%"},
      {88, 12, "", true, " *** Proportion seems too low for valid analysis !"},
      {88, 12, "SPECIAL\nREPEAT\nEND\n", false, " Data file: Low proportion of repeated records - trait  1    12.0%"},
      {901, 99, "SPECIAL\nREPEAT\nEND\n", true, "  -> Ignoring SPECIAL option REPEATED"},
      {901, 99, "SPECIAL\nCLONES\nEND\n", false, "          No. of individuals with repeated records 99"},
  };
  for (const auto& c : cases) {
    again();
    RunResult r = check(uni("RAN pe\n", c.special), repeats(c.s, c.r));
    EXPECT_EQ(r.stopped, c.stops) << c.s << " " << c.r << c.special << "\n" << r.screen;
    if (*c.line) {
      EXPECT_TRUE(r.logs(c.line)) << c.s << " " << c.r << "\n" << r.log;
    } else {
      EXPECT_FALSE(r.logs("proportion")) << r.log;
    }
  }
}

TEST_F(CheckData, RepeatedRecordsNeedAModelForThem) {
  // the only random effect is genetic
  RunResult r = check(uni("RAN id NRM\n"), "1 1 1\n1 1 2\n2 1 3\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.logs(" Error ? - Model has only one random effect fitted"));
  EXPECT_TRUE(r.logs(" which has covariance structure \"NRM\""));

  // no random effect at all
  again();
  r = check(uni(""), "1 1 1\n1 1 2\n2 1 3\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.logs("          covariance option \"IDE\" or \"PEQ\" "));

  // several traits: the residual covariances of repeats must be specified
  again();
  r = check(kMuv3, "1 7 7 1\n1 7 7 2\n2 7 7 3\n3 7 7 4\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.logs("     via option RPTCOV -- but this has not been set!"));

  // a trait without records is named before the order of the traits is
  // judged (it would read as a trait of single records after the others)
  again();
  r = check(kMuv3 + kRptcov, "2 7 7 1\n2 7 7 2\n3 7 7 3\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.logs(" ***** ERROR : trait 1 (y1) has no records")) << r.log;
  EXPECT_FALSE(r.logs("preceed")) << r.log;

  // traits with repeated records come first
  again();
  r = check(kMuv3 + kRptcov, "1 7 7 1\n2 7 7 2\n2 7 7 3\n3 7 7 4\n3 7 7 5\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.logs(" Error: traits must be ordered so that traits with"));
}

// A record that holds all traits counts for each trait present in it.
TEST_F(CheckData, OneRecordForAllTraits) {
  RunResult r = check(
      "ANALYSIS MUV 2\nDATA d.dat\nid\npe 10\ny1\ny2\nEND\nMODEL EQUAL\nSUB id\nRAN pe\nTR y1 1\nTR y2 2\nEND\n"
      "VARIANCE pe 2\n1 0 1\nVARIANCE residual 2\n1 0 1\n" + kRptcov,
      "1 1 5 6\n1 1 4 7\n2 2 -123456789 8\n3 3 4 -123456789\n4 4 -123456789 9\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.mxobs(1), 2);
  EXPECT_EQ(numbers.mxobs(2), 2);
  std::string counts = slurp("RepeatedRecordCounts");
  EXPECT_NE(counts.find(" Trait no.  1  \"y1\"       3  records\n Max. no. of records/individual   2\n"),
            std::string::npos) << counts;
  EXPECT_NE(counts.find(" Trait no.  2  \"y2\"       4  records\n Max. no. of records/individual   2\n"),
            std::string::npos) << counts;
}

// Without a subject column every record is an individual of its own.
TEST_F(CheckData, NoSubjectColumn) {
  write_file("zelmor.par", "ANALYSIS UNI\nDATA d.dat\nid\ny\nEND\nMODEL\nTRAIT y\nEND\nVARIANCE residual 1\n10\n");
  write_file("d.dat", "1 1\n1 2\n1 3\n");
  std::remove("RepeatedRecordCounts");
  RunResult r = run([] {
    read_parfile();
    model2mudmap();
    chkdata_sorted();
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(numbers.nq_repeats, 0);
  EXPECT_EQ(numbers.mxobs(1), 1);
  EXPECT_FALSE(std::ifstream("RepeatedRecordCounts").good());
}

}  // namespace zl::testing
