// The first pass over the data (ordinary and pre-processed), the code
// lists, the covariable value lists and the measurement-error classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/codeset.h"
#include "data/data.h"
#include "data/data_preproc.h"
#include "data/model.h"
#include "data_fixture.h"
#include "parfile/readparfile.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/residualvars_record.h"

namespace zl::testing {

namespace {

std::vector<int> list_of(const CodeList& c) { return std::vector<int>(c.data(), c.data() + c.size()); }

// One trait, records "id grp pe age y"; extra lines go into the model.
std::string uni_with(const std::string& model_lines, const std::string& tail = "") {
  std::string ped = model_lines.find("NRM") != std::string::npos ? "PEDIGREE p.ped\n" : "";
  return "ANALYSIS UNI\nDATA d.dat\nid\ngrp 10\npe 20\nage\ny\nEND\n" + ped + "MODEL\nSUB id\n" + model_lines +
         "TRAIT y\nEND\n" + tail + "VARIANCE residual 1\n10\n";
}

}  // namespace

class DataScan : public DataTest {
 protected:
  // Reads the parameter file, maps the model and runs the pass (with the
  // relationship matrix of random effect 1 holding the animals given).
  static RunResult scan(const std::string& par, const std::string& data, bool preproc = false,
                        const std::vector<int>& animals = {}) {
    write_file("zelmor.par", par);
    write_file("d.dat", data);
    return run([&] {
      read_parfile();
      model2mudmap();
      if (!animals.empty()) {
        int n = static_cast<int>(animals.size());
        pedigreelist.iranno.alloc("iranno", 1, numbers.krand, 1);
        pedigreelist.nannew.alloc("nannew", 1, 1, n);
        pedigreelist.idwec.alloc("idwec", 1, n, 1, 1);
        for (int j = 1; j <= n; ++j) pedigreelist.idwec(j, 1) = animals[static_cast<std::size_t>(j - 1)];
      }
      if (preproc) {
        data_preproc();
      } else {
        data_scan1st();
      }
    });
  }
  void again() {
    reset_state();
    std::remove("ZELMOR.log");
    options.batchrun = true;
  }
};

// Two traits with their own records and missing values; every expected
// value was computed apart from the program (mean and sample standard
// deviation, sorted distinct codes).
TEST_F(DataScan, StatisticsAndCodeListsOfTwoTraits) {
  RunResult r = scan(
      "ANALYSIS MUV 2\nDATA d.dat\nTR1 t\nid\nherd 50\nage\npe 100\ny1\nTR2 t\nid\nherd 50\nage\npe 100\ny2\nEND\n"
      "MODEL\nSUB id\nFIX herd\nCOV age(1)\nRAN pe\nTR y1 1\nTR y2 2 -99\nEND\n"
      "VARIANCE pe 2\n1 0 1\nVARIANCE residual 2\n1 0 1\n",
      "1 1 30 10 1 12.5\n2 1 30 10 1 3.1\n1 2 7 12 2 14.0\n2 2 7 12 2 -99\n1 3 30 11 3 11.0\n1 3 12 13 3 13.5\n"
      "2 3 12 13 3 2.7\n2 4 45 9 4 4.4\n1 5 7 15 5 -123456789\n2 5 7 15 5 3.9\n2 5 30 14 5 4.1\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  const struct {
    int n;
    double mean, sd, min, max, age_mean, age_sd;
    std::vector<int> herds, ages;
  } expect[] = {
      {4, 12.75, 1.3228756555322954, 11.0, 14.0, 11.5, 1.2909944487358056, {7, 12, 30}, {10, 11, 12, 13}},
      {5, 3.64, 0.7127411872482184, 2.7, 4.4, 12.2, 2.588435821108957, {7, 12, 30, 45}, {9, 10, 13, 14, 15}},
  };
  for (int q = 1; q <= 2; ++q) {
    const auto& e = expect[q - 1];
    EXPECT_EQ(means.nrec(q), e.n) << q;
    EXPECT_NEAR(means.tr_xbar(q), e.mean, 1e-12) << q;
    EXPECT_NEAR(means.tr_var(q), e.sd, 1e-12) << q;
    EXPECT_EQ(means.tr_min(q), e.min);
    EXPECT_EQ(means.tr_max(q), e.max);
    EXPECT_EQ(means.cv_nrec(1, q), e.n);
    EXPECT_NEAR(means.cv_xbar(1, q), e.age_mean, 1e-12);
    EXPECT_NEAR(means.cv_var(1, q), e.age_sd, 1e-12);
    EXPECT_EQ(levels.fx_nlev(1, q), static_cast<int>(e.herds.size()));
    EXPECT_EQ(list_of(levels.fx_codes(1, q)), e.herds);
    EXPECT_EQ(list_of(covmeans.cv_codes(1, q)), e.ages);
    EXPECT_EQ(numbers.mxobs(q), 2);
    EXPECT_EQ(means.nrecskip(q), 1);
  }
  EXPECT_EQ(list_of(levels.rn_codes(1, 1)), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(levels.rn_nlev(1, 1), 5);
  EXPECT_EQ(numbers.mobs, 3);
}

// Standard deviations from a stable update: exactly zero for a constant
// trait; large ones warn (and stop above 1e7).
TEST_F(DataScan, TraitSpread) {
  const std::string par = "ANALYSIS UNI\nDATA d.dat\nid\ny\nEND\nMODEL\nTRAIT y\nEND\nVARIANCE residual 1\n1\n";
  RunResult r = scan(par, "1 1e6\n2 2e6\n3 3e6\n4 4e6\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_NEAR(means.tr_var(1) / std::sqrt(5e12 / 3.0), 1.0, 1e-9);
  EXPECT_EQ(means.tr_xbar(1), 2.5e6);
  EXPECT_TRUE(r.shows(" Warning: trait with large/small standard deviation 1\n"));

  const struct {
    const char* data;
    bool stops;
    const char* line;
  } cases[] = {
      {"1 0.1\n2 0.1\n3 0.1\n", true, " NO variation at all - no analysis!"},
      {"1 123456.789\n2 123456.789\n", true, " NO variation at all - no analysis!"},
      {"1 5\n", true, " NO variation at all - no analysis!"},
      {"1 0\n2 4e7\n3 8e7\n", true, " Trait 1 has a standard deviation above 1.0E7 - the run stops"},
      {"1 1\n2 2\n", false, ""},
  };
  for (const auto& c : cases) {
    again();
    r = scan(par, c.data);
    EXPECT_EQ(r.stopped, c.stops) << c.data << r.screen;
    if (*c.line) {
      EXPECT_TRUE(r.logs(c.line)) << c.data << r.log;
    }
  }
  EXPECT_EQ(means.tr_var(1), std::sqrt(0.5));
}

TEST_F(DataScan, EffectCodes) {
  // codes are whole numbers as they stand, in any order
  RunResult r = scan(uni_with("FIX grp\n"), "1 7 1 1 1\n2 3 1 2 2\n3 7 1 3 3\n4 5 1 4 4\n5 12 1 5 5\n6 0 1 6 6\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(list_of(levels.fx_codes(1, 1)), (std::vector<int>{0, 3, 5, 7, 12}));

  // a fraction in a column of codes is no code, however close to one (it
  // was cut to the whole number below it, 1e-320 to 0, 2.5 in the first
  // column of an interaction into the whole code 2.5 x 10 + 1): the stop
  // names the file, the record, its line, the column and the value
  const char* const fraction = " ***** ERROR : code is not a whole number - data file \"d.dat\", ";
  const struct {
    std::string model;
    const char* data;
    std::vector<std::string> expect;
  } cases[] = {
      {"FIX grp\n", "1 7 1 1 1\n2 13.5 1 2 2\n", {fraction + std::string("record 2 (line 2), column \"grp\": 13.5")}},
      {"FIX grp\n", "1 12.9 1 1 1\n", {"column \"grp\": 12.9"}},
      {"FIX grp\n", "1 -0.5 1 1 1\n", {"column \"grp\": -0.5"}},
      {"FIX grp\n", "1 1e-320 1 1 1\n", {"column \"grp\": 1e-320"}},
      {"RAN pe\n", "1 1 2.9 1 1\n", {"column \"pe\": 2.9"}},
      {"FIX grp*pe\n", "1 1 1 1 1\n2 2.5 1 1 2\n", {"record 2 (line 2), column \"grp\": 2.5"}},
      {"FIX grp*pe\n", "1 1 1.5 1 1\n", {"column \"pe\": 1.5"}},
      {"FIX grp\n", "1 1 1 1 1\n12.5 1 1 1 2\n", {"record 2 (line 2), column \"id\": 12.5"}},
      // whole numbers outside the range of codes
      {"FIX grp\n", "1 1 1 1 1\n2 -1 1 2 2\n",
       {" Invalid effect code : grp -1 -1", " No. of records read successfully so far = 1"}},
      {"FIX grp\n", "1 3e9 1 1 1\n", {" Invalid effect code : grp 3000000000 3000000000"}},
      {"RAN pe\n", "1 1 0 1 1\n", {" Invalid effect code : pe 0 0"}},
      // the levels the DATA block gives the column (grp 10), also for a
      // code that would come first
      {"FIX grp\n",
       "1 20 1 1 1\n2 19 1 1 2\n3 18 1 1 3\n4 17 1 1 4\n5 16 1 1 5\n6 15 1 1 6\n7 14 1 1 7\n8 13 1 1 8\n"
       "9 12 1 1 9\n10 11 1 1 1\n11 1 1 1 2\n",
       {" ***** ERROR scanning data: too many levels ! *****", "   Effect : \"grp\";  Code : 1",
        "   Trait no. : 1 ;  Effect no. : 1", "   Record no. 11", "   Max.  no. of levels allowed : 10"}},
      // subject identities as in the order check
      {"FIX grp\n", "1 1 1 1 1\n0 1 1 1 2\n", {" Data file: Invalid animal ID encountered! 0"}},
      {"FIX grp\n", "3000000000 1 1 1 2\n", {"  ... IDs must lie between 1 and 2147483647"}},
  };
  for (const auto& c : cases) {
    again();
    r = scan(uni_with(c.model, c.model.rfind("RAN", 0) == 0 ? "VARIANCE pe 1\n1\n" : ""), c.data);
    EXPECT_TRUE(r.stopped) << c.data;
    for (const auto& e : c.expect) EXPECT_TRUE(r.logs(e)) << e << "\n" << r.log;
  }
}

// Each effect holds at most the levels the DATA block gives its own
// column, whatever another effect of its kind is given (grp 10 beside pe
// 20: an eleventh level of grp stops, a twentieth of pe does not), on
// both routes.
TEST_F(DataScan, LevelsOfEachEffectBoundedByItsColumn) {
  std::string data, eleven;
  for (int k = 1; k <= 20; ++k) data += std::to_string(k) + " " + std::to_string((k - 1) % 10 + 1) + " " + std::to_string(k) + " 1 " + std::to_string(k % 7) + "\n";
  for (bool pre : {false, true}) {
    SCOPED_TRACE(pre ? "pre-processed" : "plain");
    again();
    RunResult r = scan(uni_with("FIX grp\nRAN pe\n", "VARIANCE pe 1\n1\n"), data, pre);
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(levels.fx_nlev(1, 1), 10);
    EXPECT_EQ(levels.rn_nlev(1, 1), 20);
    again();
    r = scan(uni_with("FIX grp\nRAN pe\n", "VARIANCE pe 1\n1\n"), data + "21 11 1 1 3\n", pre);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.logs("   Max.  no. of levels allowed : 10")) << r.log;
    EXPECT_TRUE(r.logs("   ... the DATA block allows \"grp\" 10 levels")) << r.log;
    again();
    r = scan(uni_with("FIX grp\nRAN pe\n", "VARIANCE pe 1\n1\n"), data + "21 1 21 1 3\n", pre);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.logs("   Effect : \"pe\";  Code : 21")) << r.log;
    EXPECT_TRUE(r.logs("   Max.  no. of levels allowed : 20")) << r.log;
  }
}

// Pairs of codes of an interaction share a code when (a - a') L = b' - b
// (L the maximum of the first column): stop rather than merge them, and
// say that raising L in the DATA block tells them apart (L = 11 does for
// 2 3 and 1 13).
TEST_F(DataScan, InteractionPairsSharingACode) {
  const std::string par = uni_with("FIX grp*pe\n");
  RunResult r = scan(par, "1 1 1 1 1\n2 1 2 1 2\n3 2 1 1 3\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(list_of(levels.fx_codes(1, 1)), (std::vector<int>{11, 12, 21}));

  again();
  r = scan(par, "1 2 3 1 1\n2 1 13 1 2\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows(" ***** ERROR scanning data: interaction codes not unique ! *****\n"
                     "   Effect : \"grp*pe\";  Code : 23\n"
                     "   Pairs of codes : 2 3 and 1 13\n"
                     "   Record no. 2\n"
                     "   ... codes of the second column must lie within 10 consecutive values\n"
                     "   ... the code of a level is \"grp\" x 10 + \"pe\", 10 the number of levels of \"grp\" in the DATA "
                     "block\n"
                     "   ... raise that number above the largest code of \"pe\" less its smallest (to 11 or more for "
                     "these two pairs)\n"))
      << r.screen;
  again();
  r = scan(par.substr(0, par.find("grp 10")) + "grp 11" + par.substr(par.find("grp 10") + 6), "1 2 3 1 1\n2 1 13 1 2\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(list_of(levels.fx_codes(1, 1)), (std::vector<int>{24, 25}));
}

TEST_F(DataScan, GeneticCodesAreAnimalsOfThePedigree) {
  const std::string par = uni_with("RAN id NRM\n", "VARIANCE id 1\n1\n");
  RunResult r = scan(par, "10 1 1 1 1\n30 1 1 1 2\n", false, {10, 20, 30});
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(levels.rn_nlev(1, 1), 3);  // the animals of the relationship matrix

  const struct {
    const char* data;
    const char* line;
  } cases[] = {
      {"5 1 1 1 1\n", " Genetic effect code in data not found in pedigree list !"},
      {"10 1 1 1 1\n35 1 1 1 1\n", " Genetic effect code in data not found in pedigree list !"},
      {"25 1 1 1 1\n", " Genetic effect code in data not found in pedigree!"},
  };
  for (const auto& c : cases) {
    again();
    r = scan(par, c.data, false, {10, 20, 30});
    EXPECT_TRUE(r.stopped) << c.data;
    EXPECT_TRUE(r.logs(c.line)) << r.log;
    EXPECT_TRUE(r.logs("    ID in data :")) << r.log;
  }
}

// A zero covariable: ignored records leave everything untouched, fitted
// zeros are values, and zeros without a rule stop the run.
TEST_F(DataScan, ZeroCovariables) {
  const std::string data = "1 1 1 3 1\n2 1 1 0 9\n3 1 1 5 2\n";
  RunResult r = scan(uni_with("COV age(1)\n", "SPECIAL\nCOVZER age(1) IGN\nEND\n"), data);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(means.nrec(1), 2);
  EXPECT_EQ(means.cv_min(1, 1), 3.0);
  EXPECT_EQ(list_of(covmeans.cv_codes(1, 1)), (std::vector<int>{3, 5}));

  again();
  r = scan(uni_with("COV age(1)\n", "SPECIAL\nCOVZER age(1) FIT\nEND\n"), data);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(means.nrec(1), 3);
  EXPECT_EQ(list_of(covmeans.cv_codes(1, 1)), (std::vector<int>{0, 3, 5}));

  again();
  r = scan(uni_with("COV age(1)\n"), data);
  EXPECT_TRUE(r.stopped);
  // the stop names the covariable, the record and the line that settles it
  EXPECT_TRUE(r.logs(" Value of zero encountered for covariable \"age(1)\" of trait 1 - data record 2")) << r.log;
  EXPECT_TRUE(r.logs("      COVZER age(1) FIT")) << r.log;
  EXPECT_TRUE(r.logs("   or COVZER age(1) IGN")) << r.log;

  // a constant covariable cannot be fitted
  again();
  r = scan(uni_with("COV age(1)\n"), "1 1 1 3 1\n2 1 1 3 9\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.logs(" No variation for covariable \"age(1)\""));
}

// Covariable values become the nearest whole numbers (halves away from
// zero); the list is ascending whatever the order of the records.
TEST_F(DataScan, CovariableValueLists) {
  RunResult r = scan(uni_with("COV age(1)\n", "SPECIAL\nCOVZER age(1) FIT\nEND\n"),
                     "1 1 1 10.2 1\n2 1 1 -3.5 2\n3 1 1 9.8 3\n4 1 1 3.5 4\n5 1 1 2.4999 5\n6 1 1 10.4 6\n7 1 1 0.3 7\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(list_of(covmeans.cv_codes(1, 1)), (std::vector<int>{-4, 0, 2, 4, 10}));
  EXPECT_EQ(covmeans.cv_nlev(1, 1), 5);
  EXPECT_EQ(covmeans.cv_capacity, 16);  // nint(10.4) - nint(-3.5) + 2
}

TEST_F(DataScan, PreProcessedData) {
  // running numbers in any order: each code is its level, the count the
  // largest code; the capacities stay those of the DATA block
  RunResult r = scan(uni_with("FIX grp\nRAN pe\n", "VARIANCE pe 1\n1\n"),
                     "1 2 2 1 1\n2 1 3 1 2\n3 2 1 1 3\n4 3 3 1 4\n4 1 2 1 5\n5 1 2 1 6\n", true);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(levels.fx_nlev(1, 1), 3);
  EXPECT_EQ(list_of(levels.fx_codes(1, 1)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(levels.rn_nlev(1, 1), 3);
  EXPECT_EQ(levels.rn_maxlev, 20);
  EXPECT_EQ(numbers.mobs, 2);
  EXPECT_NEAR(means.tr_var(1), std::sqrt(3.5), 1e-12);

  // codes that are no running numbers: below 1, a number left out below
  // the largest, a code beyond the levels the DATA block gives the column
  // (grp 10)
  struct Bad {
    const char* data;
    std::vector<const char*> lines;
  };
  const std::vector<Bad> bad = {
      {"1 1 1 1 1\n2 0 1 1 2\n", {" Invalid effect code : grp 0 0", "   ... a pre-processed data file (--dpproc) codes",
                                  " -- the problem is most likely at record = 2"}},
      {"1 1 1 1 1\n2 3 1 1 2\n", {" Pre-processed data (--dpproc): code 2 of \"grp\" stands in no record",
                                  "its largest code, 3 , stands for a level with records"}},
      {"1 1 1 1 1\n2 11 1 1 2\n", {"too many levels", "Code : 11", "Max.  no. of levels allowed : 10"}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.data);
    again();
    r = scan(uni_with("FIX grp\n"), b.data, true);
    EXPECT_TRUE(r.stopped);
    for (const char* l : b.lines) EXPECT_TRUE(r.logs(l)) << r.log;
  }
}

// The patterns of the time classes of RPTCOV TSELECT, as "code: counts
// xalike @time; ..." (counts trait by trait).
std::vector<std::string> time_patterns() {
  std::vector<std::string> out;
  for (const RepeatPattern& p : residualvars.rpt_times) {
    std::string t = std::to_string(p.code) + ":";
    for (const TimeClass& c : p.classes) {
      t += " " + std::to_string(c.counts[0]) + "+" + std::to_string(c.counts[1]) + " x" + std::to_string(c.alike) +
           " @" + std::to_string(c.time);
    }
    out.push_back(t);
  }
  return out;
}

// Under TSELECT a subject's records of two traits taken at one time bound
// the residual covariance: each pattern of such a time class once without
// a PEQ effect, every time class of such a subject with one (equal counts
// merged), from both data layouts and from pre-processed data.  Subject 1
// has at time 5 three records of trait 1 and two of trait 2, at time 6 one
// of each and at time 7 two of trait 1; subject 2 at time 1 the counts of
// subject 1's time 5 and at time 2 two of each; subject 3 one of each;
// subject 4 two of each at times 1 and 2.
TEST_F(DataScan, TimeClassesOfRepeatedRecords) {
  const std::string lines =
      "1 1 5 10 20\n1 1 5 11 21\n1 1 5 12 -99\n1 1 6 13 23\n1 1 7 14 -99\n1 1 7 15 -99\n"
      "2 2 1 10 20\n2 2 1 11 21\n2 2 1 12 -99\n2 2 2 13 23\n2 2 2 14 24\n3 3 3 10 20\n"
      "4 4 1 10 20\n4 4 1 11 21\n4 4 2 12 22\n4 4 2 13 23\n";
  // the same records one line per trait and record, trait 1 first
  std::string per_trait;
  {
    std::istringstream in(lines);
    std::vector<std::vector<std::string>> rows;
    for (std::string l; std::getline(in, l);) {
      std::istringstream ls(l);
      rows.emplace_back(std::istream_iterator<std::string>(ls), std::istream_iterator<std::string>());
    }
    for (std::size_t a = 0; a < rows.size();) {
      std::size_t b = a;
      while (b < rows.size() && rows[b][0] == rows[a][0]) ++b;
      for (int q = 1; q <= 2; ++q)
        for (std::size_t k = a; k < b; ++k)
          if (rows[k][2 + static_cast<std::size_t>(q)] != "-99")
            per_trait += std::to_string(q) + " " + rows[k][0] + " " + rows[k][1] + " " + rows[k][2] + " " +
                         rows[k][2 + static_cast<std::size_t>(q)] + "\n";
      a = b;
    }
  }
  auto par = [](bool one_line, bool peq) {
    const std::string pe = peq ? "RAN pe PEQ" : "RAN pe IDE";
    std::string head = one_line ? "DATA d.dat\nid\npe 10\ntime 10\ny1\ny2\nEND\nMODEL EQ\nSUB id\n" + pe +
                                      "\nTR y1 1 -99\nTR y2 2 -99\nEND\n"
                                : "DATA d.dat\nTR1 t\nid\npe 10\ntime 10\ny1\nTR2 t\nid\npe 10\ntime 10\ny2\nEND\n"
                                  "MODEL\nSUB id 1 2\n" + pe + " 1 2\nTR y1 1\nTR y2 2\nEND\n";
    return "ANALYSIS MUV 2\n" + head + "VARIANCE pe 2\n1 0.1 1\nVARIANCE residual 2\n4 1 2\n"
           "SPECIAL\nRPTCOV TSELECT time\nEND\n";
  };
  const std::vector<std::string> apart = {"1: 3+2 x1 @5", "2: 2+2 x1 @2"};
  const std::vector<std::string> joint = {"1: 1+1 x1 @6 2+0 x1 @7 3+2 x1 @5", "2: 2+2 x1 @2 3+2 x1 @1",
                                          "4: 2+2 x2 @1"};
  for (bool peq : {false, true})
    for (int form = 0; form < 3; ++form) {
      SCOPED_TRACE(std::string(peq ? "PEQ " : "") + (form == 0 ? "one line" : form == 1 ? "per trait" : "preproc"));
      again();
      const RunResult r = scan(par(form != 1, peq), form == 1 ? per_trait : lines, form == 2);
      ASSERT_FALSE(r.stopped) << r.screen;
      EXPECT_EQ(time_patterns(), peq ? joint : apart);
      // the subjects' own patterns, of which the recoding names some
      ASSERT_EQ(residualvars.rpt_patterns.size(), 3u);
      EXPECT_EQ(residualvars.rpt_patterns[0].counts, (std::vector<int>{6, 3}));
      EXPECT_TRUE(residualvars.rpt_patterns[0].classes.empty());
      if (peq) {
        EXPECT_EQ(residualvars.rpt_times[0].counts, (std::vector<int>{6, 3}));
      }
    }
}

TEST(CodeSetOrder, AnyArrivalOrderGivesTheSortedDistinctCodes) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, 5000);
  std::vector<int> values;
  for (int k = 0; k < 20000; ++k) values.push_back(k % 3 == 0 ? k : code(rng));
  CodeSet s;
  std::set<int> ref;
  for (int v : values) {
    EXPECT_EQ(s.insert(v), ref.insert(v).second);
    EXPECT_EQ(s.size(), static_cast<std::int64_t>(ref.size()));
  }
  CodeList out;
  s.finish(out, "codes");
  EXPECT_EQ(list_of(out), std::vector<int>(ref.begin(), ref.end()));
}

class MeClasses : public DataTest {
 protected:
  // Control variable 1 with the given distinct values.
  static void values(const std::vector<int>& v) {
    model.kkmeta.alloc("kkmeta", 0, 1, 1);
    levels.mm_nlev.alloc("mm_nlev", 1, 1, 1, 1, static_cast<int>(v.size()));
    levels.mm_codes.alloc("mm_codes", 1, 1, 1, 1);
    CodeList& c = levels.mm_codes(1, 1);
    c.alloc("mmc", 1, static_cast<std::int64_t>(v.size()));
    for (std::size_t j = 0; j < v.size(); ++j) c(static_cast<std::int64_t>(j) + 1) = v[j];
  }
  static std::vector<int> classes() { return list_of(model.me_runno); }
};

TEST_F(MeClasses, StepFunction) {
  values({5, 10, 11, 20});
  model.rr_resvar = "HET";
  model.rr_resteps = 2;
  model.me_range.alloc("merange", 1, 2, 1, 2);
  model.me_range(1, 1) = 1, model.me_range(2, 1) = 10, model.me_range(1, 2) = 11, model.me_range(2, 2) = 20;
  RunResult r = run(mm2ages);
  EXPECT_FALSE(r.shows("work in progress")) << r.screen;  // the bases follow (none here)
  EXPECT_EQ(classes(), (std::vector<int>{1, 1, 2, 2}));

  values({0, 5, 25});
  r = run(mm2ages);
  EXPECT_FALSE(r.shows("work in progress"));
  EXPECT_TRUE(r.shows(" Definition of ME variance function incomplete\n   ... no interval found for value  0\n"
                      " Definition of ME variance function incomplete\n   ... no interval found for value  25\n"))
      << r.screen;

  model.rr_resvar = "HOM";
  run(mm2ages);
  EXPECT_EQ(classes(), (std::vector<int>{1, 1, 1}));
}

TEST_F(MeClasses, ClassFile) {
  model.rr_resvar = "IND";
  model.rr_resteps = 2;
  const struct {
    const char* file;  // nullptr: no file
    std::string line;  // "" : read through
  } cases[] = {
      {"20 1\n30 1\n\n40 2 extra\n50 1\n", ""},
      {"20 1\n25 1\n40 2\n", "    ... levels do not match 2 30 25"},
      {"20 1\n30 3\n40 2\n", "    ... running no. out of range 2 30 3 2"},
      {"20 1\n30 1\n", "    ... current level no. 3 40"},
      {"20 1\n30 x\n", "    ... current level no. 2 30"},
      {nullptr, "    ... file name : \"MEVariances\""},
  };
  for (const auto& c : cases) {
    std::remove("MEVariances");
    std::remove("ZELMOR.log");
    if (c.file) write_file("MEVariances", c.file);
    values({20, 30, 40});
    RunResult r = run(mm2ages);
    EXPECT_FALSE(input_open(1)) << c.file;  // the file is closed after reading
    if (c.line.empty()) {
      EXPECT_FALSE(r.shows("work in progress")) << r.screen;
      EXPECT_EQ(classes(), (std::vector<int>{1, 1, 2}));
    } else {
      EXPECT_TRUE(r.logs(c.line)) << r.log;
      EXPECT_FALSE(r.shows("work in progress"));
    }
  }
}

}  // namespace zl::testing
