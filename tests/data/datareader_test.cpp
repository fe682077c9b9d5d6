// The data record reader over small data files in both layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/datapass.h"
#include "data/datareader.h"
#include "data_fixture.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl::testing {

namespace {

struct Rec {
  int iq;
  bool skip;
  std::vector<double> v;  // dvec(1..mcol)
};

}  // namespace

class DataReader : public DataTest {
 protected:
  // Two traits, records "code id y x": trait in column 3, covariable x in
  // column 4 (zero handling given per trait).
  void trait_first(const std::string& covzer1 = "", const std::string& covzer2 = "") {
    numbers.nq = 2;
    numbers.ncov.alloc("ncov", 1, 2, 1);
    datafile.ndatcol(1) = 4;
    datafile.ndatcol(2) = 4;
    mudmap.tr_dcolno.alloc("trdcol", 1, 2, 3);
    mudmap.cv_dcolno.alloc("cvdcol", 1, 1, 1, 2, 4);
    model.covzer(1, 1) = covzer1;
    model.covzer(1, 2) = covzer2;
    means.nrecskip.alloc("nrecskip", 1, 2, 0);
    filenames.datfile = "d.dat";
  }

  // Three traits in one record "id y1 y2 y3 age" (one model for all).
  void all_traits() {
    numbers.nq = 3;
    numbers.ncov.alloc("ncov", 1, 3, 0);
    options.equal_model = true;
    datafile.ndatcol(1) = 5;
    mudmap.tr_dcolno.alloc("trdcol", 1, 3, 0);
    for (int q = 1; q <= 3; ++q) mudmap.tr_dcolno(q) = q + 1;
    mudmap.mm_dcolno.alloc("mmdcol", 1, 1, 1, 3, 5);
    means.nrecskip.alloc("nrecskip", 1, 3, 0);
    filenames.datfile = "d.dat";
  }

  // Opens the file on unit 1 and reads it to its end; out keeps the
  // records read before a stop.
  static void read_all(std::vector<Rec>& out) {
    out.clear();
    int mcol = max_datcol();
    Arr1<double> dvec("dvec", 1, mcol, -1.0);
    open_datfile(1);
    for (;;) {
      int iq = 0;
      bool skip = false, eof = false;
      getrec_dvec(dvec, mcol, 1, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
      if (eof) break;
      out.push_back({iq, skip, std::vector<double>(dvec.data(), dvec.data() + mcol)});
    }
  }
};

TEST_F(DataReader, HeaderLinesAreCountedOnceAndSkippedOnRewind) {
  trait_first();
  options.verbose = true;
  write_file("d.dat", "# first\n#second\n\n# third\n 1 7 2.5 3\n 2 7 4 5\n");
  RunResult r = run([] {
    open_datfile(1);
    Arr1<double> dvec("dvec", 1, 4);
    int iq;
    bool skip, eof;
    getrec_dvec(dvec, 4, 1, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    EXPECT_EQ(dvec(3), 2.5);
    getrec_dvec(dvec, 4, 1, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    EXPECT_EQ(datafile.ndatrec, 2);
    rewind_datfile(1);
    EXPECT_EQ(datafile.ndatrec, 0);
    getrec_dvec(dvec, 4, 1, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    EXPECT_EQ(dvec(3), 2.5);
    // A second opening reuses the count taken at the first.
    write_file("d.dat", "# one header only now\n 2 7 4 5\n 1 7 9 9\n");
    open_datfile(2);
    getrec_dvec(dvec, 4, 2, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    EXPECT_TRUE(eof);  // three non-blank lines skipped: nothing left
  });
  EXPECT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(datafile.nskip_drecs, 3);
  EXPECT_TRUE(datafile.dataheader);
  EXPECT_TRUE(r.shows("\"d.dat\" : skipping first  3 lines")) << r.screen;
}

// Trait-first records: values run on over line ends, and the skip rules follow the trait's missing code and the zero
// handling of its covariable.
TEST_F(DataReader, TraitFirstRecords) {
  trait_first("", "IGN");
  means.countskip = true;
  datafile.missvalue(2) = -9;
  write_file("d.dat",
             "1 10 5.5 0\n"            // trait 1, a zero covariable is a value
             "2,11,-9,1\n"             // trait 2 at its missing code: skipped
             "2 12\n\n  6.5D1\n 3\n"   // one record over three lines
             "2 13 1 0\n"              // trait 2, zero covariable with IGN: skipped
             "1 14 -123456789.5 +2e0\n"  // not the missing code of trait 1
             "1 15 -123456789 1\n");   // ... this is
  std::vector<Rec> recs;
  RunResult r = run([&] { read_all(recs); });
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::vector<Rec> expect = {
      {1, false, {1, 10, 5.5, 0}},          {2, true, {2, 11, -9, 1}},
      {2, false, {2, 12, 65, 3}},           {2, true, {2, 13, 1, 0}},
      {1, false, {1, 14, -123456789.5, 2}}, {1, true, {1, 15, -123456789, 1}},
  };
  ASSERT_EQ(recs.size(), expect.size());
  for (std::size_t k = 0; k < recs.size(); ++k) {
    EXPECT_EQ(recs[k].iq, expect[k].iq) << k;
    EXPECT_EQ(recs[k].skip, expect[k].skip) << k;
    EXPECT_EQ(recs[k].v, expect[k].v) << k;
  }
  EXPECT_EQ(datafile.ndatrec, 6);
  EXPECT_EQ(datafile.ndatsub, 3);
  EXPECT_EQ(means.nrecskip(1), 1);
  EXPECT_EQ(means.nrecskip(2), 2);
}

TEST_F(DataReader, AllTraitsRecords) {
  all_traits();
  means.countskip = true;
  datafile.missvalue(2) = 0;
  write_file("d.dat",
             "1 -123456789 0 -123456789 30\n"  // no trait present
             "2 1.5 0 -123456789 30\n"         // trait 1 present
             "3 -123456789 0 7 50\n");         // trait 3 present
  std::vector<Rec> recs;
  RunResult r = run([&] { read_all(recs); });
  ASSERT_FALSE(r.stopped) << r.screen;
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[0].skip);
  EXPECT_FALSE(recs[1].skip);
  EXPECT_FALSE(recs[2].skip);
  EXPECT_EQ(recs[2].iq, 1);
  EXPECT_EQ(recs[2].v, (std::vector<double>{3, -123456789, 0, 7, 50}));
  EXPECT_EQ(datafile.ndatsub, 2);
  EXPECT_EQ(means.nrecskip(1), 1);

  // Values of the control variable outside the range kept skip the record.
  reset_state();
  all_traits();
  options.limit_rrc = true;
  datafile.rrc_minval = 20;
  datafile.rrc_maxval = 40;
  write_file("d.dat", "2 1.5 0 -123456789 30\n3 -123456789 0 7 50\n");
  r = run([&] { read_all(recs); });
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_FALSE(recs[0].skip);
  EXPECT_TRUE(recs[1].skip);
}

TEST_F(DataReader, RenumberedTraitCodes) {
  trait_first();
  datafile.renumber_iq = true;
  datafile.iq_newno(5) = 1;
  datafile.iq_newno(7) = 2;
  means.countskip = true;
  write_file("d.dat", "7 1 2 3\n6 whatever follows\n5 1 4 5\n43 1 2 3\n");
  std::vector<Rec> recs;
  RunResult r = run([&] { read_all(recs); });
  ASSERT_TRUE(r.stopped);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].iq, 2);
  EXPECT_EQ(recs[0].v[0], 2.0);
  EXPECT_EQ(recs[1].iq, -1);  // code not analysed: the rest of its line is not read
  EXPECT_TRUE(recs[1].skip);
  EXPECT_EQ(recs[2].iq, 1);
  EXPECT_EQ(means.nrecskip(1) + means.nrecskip(2), 0);
  EXPECT_TRUE(r.shows(" invalid trait no. ?! 43\n ***** ERROR : reading data file *****\n"
                      " No. of records read successfully so far = 3\n"
                      " -- the problem is most likely at record = 4\n"))
      << r.screen;
}

TEST_F(DataReader, OnlyTheFirstRecordsWithNrOnly) {
  trait_first();
  options.nreconly = true;
  datafile.nr_only = 2;
  write_file("d.dat", "1 1 1 1\n1 2 2 2\n1 3 -123456789 3\n1 4 4 4\n");
  std::vector<Rec> recs;
  run([&] { read_all(recs); });
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_FALSE(recs[1].skip);
  EXPECT_TRUE(recs[2].skip);
  EXPECT_TRUE(recs[3].skip);
  EXPECT_EQ(datafile.ndatsub, 3);  // records past the limit that pass the checks still count
}

// A pass hands out the usable records only, counts every record read, and
// starts again at the first record after a rewind.
TEST_F(DataReader, PassDeliversUsableRecords) {
  trait_first("", "IGN");
  datafile.missvalue(2) = -9;
  write_file("d.dat", "# header\n1 10 5.5 0\n2 11 -9 1\n2 13 1 0\n2 12 6 3\n");
  RunResult r = run([] {
    DataPass pass;
    DataRecord rec;
    EXPECT_EQ(pass.columns(), 4);
    std::vector<std::vector<double>> got;
    while (pass.next(rec)) {
      EXPECT_EQ(rec(1), rec.trait);
      got.push_back(std::vector<double>(rec.values(), rec.values() + 4));
    }
    EXPECT_EQ(got, (std::vector<std::vector<double>>{{1, 10, 5.5, 0}, {2, 12, 6, 3}}));
    EXPECT_EQ(pass.records(), 4);
    EXPECT_EQ(pass.used(), 2);
    pass.rewind();
    EXPECT_EQ(pass.records(), 0);
    ASSERT_TRUE(pass.next(rec));
    EXPECT_EQ(rec(2), 10.0);
    EXPECT_EQ(pass.records(), 1);
  });
  EXPECT_FALSE(r.stopped) << r.screen;
}

// Every bad file stops the run with its message.
TEST_F(DataReader, BadFilesStop) {
  const struct {
    const char* what;
    const char* data;  // nullptr: no file
    std::vector<std::string> expect;
  } cases[] = {
      {"missing file", nullptr,
       {" Looking for data file : \"d.dat\" ...\n ***** ERROR : cannot find data file *****\n"}},
      {"empty file", "",
       {" Data file holds no records : \"d.dat\"\n ***** ERROR : reading data file *****\n",
        "so far = 0\n", "at record = 1\n"}},
      {"headers only", "# a\n\n# b\n", {" Data file holds no records : \"d.dat\"\n"}},
      {"value not a number", "1 1 2 3\n2 1 x 3\n",
       {" ***** ERROR : reading data file *****\n No. of records read successfully so far = 1\n"
        " -- the problem is most likely at record = 2\n"}},
      {"code with a point", "1.0 1 2 3\n", {"***** ERROR : reading data file *****", "at record = 1\n"}},
      {"empty value", "1 1,,2 3\n", {"***** ERROR : reading data file *****"}},
      {"comment after the first record", "1 1 2 3\n# note\n", {"at record = 2\n"}},
      {"header after a blank first char", " # note\n1 1 2 3\n", {"at record = 1\n"}},
      {"code out of range", "1 1 2 3\n3 1 2 3\n",
       {" Invalid trait no. found: 3\n Records read successfully so far = 1\n"}},
      // A file cut inside its first record holds nothing to analyse: the
      // reader says so, rather than a later stage about a file of its own.
      {"cut inside the first record", "1 1 2",
       {" Data file \"d.dat\" holds no complete record: it ends inside its first record\n"
        "   ... a record has 4 values, as the DATA block names its columns\n"
        " ***** ERROR : reading data file *****\n No. of records read successfully so far = 0\n"}},
      // Characters that show as nothing or garbage in the quoted value
      {"byte-order mark", "\xEF\xBB\xBF" "1 1 2 3\n",
       {" Data file \"d.dat\", record 1: value \"\xEF\xBB\xBF" "1\" is not a (finite) number\n"
        "   ... the value begins with a byte-order mark (bytes EF BB BF, which most editors do not show)\n"}},
      {"byte-order mark before a header line", "\xEF\xBB\xBF# id y x\n1 1 2 3\n",
       {"   ... the value begins with a byte-order mark (bytes EF BB BF"}},
      {"no-break space", "1 1 2 3\n1 1\xC2\xA0" "2 3\n",
       {"record 2: value", "   ... the value holds a non-ASCII character (bytes C2 A0)\n"}},
  };
  for (const auto& c : cases) {
    reset_state();
    std::remove("d.dat");
    std::remove("ZELMOR.log");
    trait_first();
    options.batchrun = true;
    if (c.data) write_file("d.dat", c.data);
    RunResult r = run([] {
      std::vector<Rec> recs;
      read_all(recs);
    });
    EXPECT_TRUE(r.stopped) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    for (const auto& e : c.expect) EXPECT_TRUE(r.shows(e)) << c.what << "\n" << r.screen;
    EXPECT_TRUE(r.logs("Programmed (error) stop")) << c.what;
  }
}

// A record that runs on over a line end must end at the end of that line:
// a line with a value too few would otherwise take the first value of the
// next line and drop the rest of it.  Extra values on a record's own first
// line are still passed over.  The message names the file line (header
// and blank lines counted), the record and its number of values.
TEST_F(DataReader, ValuesLeftOverOnAContinuationLineStop) {
  const struct {
    const char* what;
    bool all;
    const char* data;
    std::vector<std::string> expect;
  } cases[] = {
      {"trait first", false, "# header\n1 1 2 3 77\n\n2 5 6\n2 7 8 9\n1 1 1 1\n",
       {" Data file \"d.dat\", line 5: 3 values left over after record 2\n"
        "   that record of 4 values began on line 4 and ran on to line 5: line 4 holds too few values?\n",
        " ***** ERROR : reading data file *****\n No. of records read successfully so far = 1\n"}},
      {"all traits", true, "1 2 3 4 5\n6 7 8 9\n10 11 12 13 14\n",
       {" Data file \"d.dat\", line 3: 4 values left over after record 2\n",
        "record of 5 values began on line 2"}},
      {"one value left", true, "1 2 3\n4 5 6\n", {"line 2: 1 value left over after record 1\n"}},
  };
  for (const auto& c : cases) {
    reset_state();
    std::remove("ZELMOR.log");
    if (c.all) all_traits(); else trait_first();
    options.batchrun = true;
    write_file("d.dat", c.data);
    std::vector<Rec> recs;
    RunResult r = run([&] { read_all(recs); });
    EXPECT_TRUE(r.stopped) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    for (const auto& e : c.expect) EXPECT_TRUE(r.shows(e)) << c.what << "\n" << r.screen;
  }
}

// A last record cut short is reported (once per run) and not delivered.
TEST_F(DataReader, ShortLastRecordWarns) {
  trait_first();
  write_file("d.dat", "1 1 2 3\n2 5\n");
  std::vector<Rec> recs;
  RunResult r = run([&] {
    read_all(recs);
    read_all(recs);
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_EQ(datafile.ndatrec, 1);
  const std::string w = " Warning: data file ends inside a record - incomplete last record ignored";
  auto at = r.screen.find(w);
  ASSERT_NE(at, std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.find(w, at + 1), std::string::npos);
  EXPECT_TRUE(r.logs("No. of complete records read = 1"));
}

// The all-traits layout has the same stop for a first record cut short.
TEST_F(DataReader, FirstRecordCutShortStopsInBothLayouts) {
  all_traits();
  options.batchrun = true;
  write_file("d.dat", "1 2 3\n");
  std::vector<Rec> recs;
  RunResult r = run([&] { read_all(recs); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows(" Data file \"d.dat\" holds no complete record: it ends inside its first record\n"
                      "   ... a record has 5 values, as the DATA block names its columns\n"))
      << r.screen;
}

// Values after a record's last column are ignored; on every line of a
// trait they most likely mean a column left out of the DATA block, and the
// first pass read to its end warns once, naming the counts.  A single line
// without them, or a record continued over a line end, is no such file.
TEST_F(DataReader, ExtraValuesOnEveryLineWarnOnce) {
  const char* head = " Warning: every line of data file \"d.dat\" holds more values than the DATA block names\n";
  const char* tail = "   ... the values after the named columns are ignored: is a column missing from the DATA block?\n";
  const struct {
    const char* what;
    int layout;  // 0 all traits, 1 trait first, 2 trait first renumbered (codes 5, 7)
    const char* data;
    std::vector<std::string> expect;  // empty: no warning
    std::vector<std::string> lacks;
  } cases[] = {
      {"all traits, one value more on every line", 0, "# id y1 y2 y3 age\n1 2 3 4 5 6\n\n2 3 4 5 6 7 8\n",
       {head, "   ... the DATA block names 5 values a record; every line holds at least 6\n", tail},
       {}},
      {"all traits, one line without", 0, "1 2 3 4 5 6\n2 3 4 5 6\n3 4 5 6 7 8\n", {}, {}},
      {"all traits, a record over two lines", 0, "1 2 3 4 5 6\n2 3 4\n5 6\n", {}, {}},
      {"trait first, trait 2 only", 1, "1 1 2 3\n2 1 2 3 9 9\n1 5 6 7\n2 5 6 7 9 9 9\n",
       {head, "   ... records of trait 2: the DATA block names 4 values (with the trait no.); every line holds at least 6\n",
        tail},
       {"records of trait 1"}},
      {"trait first, both traits", 1, "1 1 2 3 0\n2 1 2 3 9\n",
       {"records of trait 1: the DATA block names 4 values", "records of trait 2: the DATA block names 4 values"},
       {}},
      {"renumbered, a code not analysed", 2, "7 1 2 3 4\n6 1 2 3 4 5 6 7\n5 1 2 3\n7 4 5 6 7\n",
       {"   ... records of trait 7: the DATA block names 4 values (with the trait no.); every line holds at least 5\n"},
       {"records of trait 5", "records of trait 6", "records of trait 2"}},
  };
  for (const auto& c : cases) {
    reset_state();
    std::remove("ZELMOR.log");
    if (c.layout == 0) all_traits(); else trait_first();
    if (c.layout == 2) {
      datafile.renumber_iq = true;
      datafile.iq_newno(5) = 1;
      datafile.iq_oldno(1) = 5;
      datafile.iq_newno(7) = 2;
      datafile.iq_oldno(2) = 7;
    }
    write_file("d.dat", c.data);
    std::vector<Rec> recs;
    RunResult r = run([&] {
      read_all(recs);
      read_all(recs);
    });
    ASSERT_FALSE(r.stopped) << c.what << "\n" << r.screen;
    EXPECT_FALSE(recs.empty()) << c.what;
    if (c.expect.empty()) {
      EXPECT_EQ(r.screen.find("Warning: every line"), std::string::npos) << c.what << "\n" << r.screen;
    }
    for (const auto& e : c.expect) EXPECT_TRUE(r.shows(e)) << c.what << "\n" << r.screen;
    for (const auto& e : c.lacks) EXPECT_FALSE(r.shows(e)) << c.what << "\n" << r.screen;
    const auto at = r.screen.find("Warning: every line");
    if (at != std::string::npos) {
      EXPECT_EQ(r.screen.find("Warning: every line", at + 1), std::string::npos) << c.what;
      EXPECT_TRUE(r.logs("Warning: every line of data file")) << c.what;
    }
  }
}

TEST_F(DataReader, ProgressLineEvery50000Records) {
  trait_first();
  options.verbose = true;
  std::string data;
  for (int k = 1; k <= 50000; ++k) data += k == 50000 ? "1 1 -123456789 1\n" : "1 1 1 1\n";
  write_file("d.dat", data);
  RunResult r = run([] {
      std::vector<Rec> recs;
      read_all(recs);
    });
  EXPECT_TRUE(r.shows("    data: at  50000\n")) << r.screen.substr(0, 200);
}

}  // namespace zl::testing
