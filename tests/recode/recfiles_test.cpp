// The recoded data files: what the writer writes the reader gives back,
// in every form of the observation record; renumbering of equation lists.
#include <gtest/gtest.h>

#include <vector>

#include "io/binfile.h"
#include "recode/recfiles.h"
#include "recode_fixture.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/orders.h"
#include "state/residualvars_record.h"
#include "state/weightedanal.h"

namespace zl::testing {

namespace {

// The per-subject arrays for mobs records, meff equation rows.
void alloc_subject(int mobs, int meff, int maxnr) {
  auto& d = datavecs;
  d.yvec.alloc("yvec", 1, mobs, 0.0);
  d.ynq.alloc("ynq", 1, mobs, 1);
  d.jvec.alloc("jvec", 1, maxnr, 0);
  d.ieqnr.alloc("ieqnr", 1, meff, 1, mobs, 0);
  d.iraand.alloc("iraand", 1, numbers.mrand, 1, mobs, 0);
  d.xcov.alloc("xcov", 1, numbers.mreg, 1, mobs, 0.0);
  d.icov.alloc("icov", 1, numbers.mreg, 1, mobs, 0);
  d.imeta.alloc("imeta", 1, numbers.mmeta, 1, mobs, 0);
  d.igroup.alloc("igroup", 1, mobs, 0);
  d.genprops.alloc("genprops", 1, geneticgroups.nggroups, 0.0);
  weightedanal.weight.alloc("weight", 1, mobs, 0.0);
  weightedanal.weight2.alloc("weight2", 1, mobs, 0.0);
  residualvars.iitime.alloc("iitime", 1, mobs, 0);
}

// Subject s: n records, values that tell subject, record and field apart.
void fill_subject(int s, int n, int meff) {
  auto& d = datavecs;
  d.nobs = n;
  d.kobs = n;
  d.icombi = numbers.mobs == 1 ? 1 : s + 1;
  d.nr = s + 1;
  for (int j = 1; j <= d.nr; ++j) d.jvec(j) = 10 * s + j;
  for (int r = 1; r <= n; ++r) {
    d.yvec(r) = 100.0 * s + r + 0.25;
    d.ynq(r) = numbers.nq == 1 ? 1 : 1 + (r + s) % numbers.nq;
    for (int m = 1; m <= meff; ++m) d.ieqnr(m, r) = (m + r) % 3 == 0 ? -9 : m;
    for (int i = 1; i <= numbers.mrand; ++i) d.iraand(i, r) = 7 * s + i + r;
    for (int i = 1; i <= numbers.mreg; ++i) {
      d.xcov(i, r) = 0.5 * s - i + r;
      d.icov(i, r) = 3 * i + r;
    }
    for (int i = 1; i <= numbers.mmeta; ++i) d.imeta(i, r) = s + i * r;
    d.igroup(r) = s + 2 * r;
    weightedanal.weight(r) = 1.0 + s + 0.5 * r;
    weightedanal.weight2(r) = 2.0 + s - 0.5 * r;
    residualvars.iitime(r) = 1000 + s * 10 + r;
  }
  for (int g = 1; g <= geneticgroups.nggroups; ++g) d.genprops(g) = 0.125 * g + s;
  // subject 2 stands for a later record of a subject written record by
  // record: its records before it ride on its observation record
  d.nbefore = s == 2 ? 5 : 0;
}

}  // namespace

using RecFiles = RecodeTest;

TEST_F(RecFiles, EveryObservationFormReadsBackAsWritten) {
  struct Form {
    int nq;
    bool rr;
    int mobs;
    ObsForm form;
  };
  const int meff = 4, maxnr = 8;
  const int sizes[3] = {1, 3, 2};
  for (const Form& f : std::vector<Form>{{1, false, 1, ObsForm::Single},
                                         {1, false, 3, ObsForm::Repeated},
                                         {2, false, 3, ObsForm::MultiTrait},
                                         {1, true, 3, ObsForm::RandReg},
                                         {3, true, 3, ObsForm::MultiRandReg}}) {
    reset_state();
    numbers.nq = f.nq;
    options.randreg = f.rr;
    numbers.mobs = f.mobs;
    numbers.mrand = 2;
    numbers.mreg = 2;
    numbers.mmeta = f.rr ? 2 : 0;
    options.weighted = options.carry_tvar = options.socialint = true;
    weightedanal.weigh_type = "sirdam";
    weightedanal.useweights = true;
    geneticgroups.gengroups = true;
    geneticgroups.nggroups = 2;
    geneticgroups.krndggrp = 1;
    mudmap.rn_start.alloc("rn_start", 1, 1, 100);
    ASSERT_EQ(obs_form(), f.form);

    // write three subjects
    alloc_subject(f.mobs, meff, maxnr);
    open_recwrite(io::kRecRecords, "recoded1.bin");
    open_recwrite(io::kRecEquations, "recoded2.bin");
    for (int s = 1; s <= 3; ++s) {
      int n = std::min(sizes[s - 1], f.mobs);
      fill_subject(s, n, meff);
      write_recdata(io::kRecRecords, io::kRecEquations, n);
    }
    close_recwrite(io::kRecRecords);
    close_recwrite(io::kRecEquations);
    datavecs = DataVecs{};

    // read them back, twice over: a second pass gives the same subjects
    for (int pass = 1; pass <= 2; ++pass) {
      setup_recdata(io::kRecRecords, io::kRecEquations, meff, maxnr, "recoded2.bin");
      for (int s = 1; s <= 3; ++s) {
        get_recdata(s, io::kRecRecords, io::kRecEquations);
        auto& d = datavecs;
        int n = std::min(sizes[s - 1], f.mobs);
        SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(f.form) << " subject " << s);
        ASSERT_EQ(d.nobs, n);
        EXPECT_EQ(d.kobs, n);
        if (f.form != ObsForm::RandReg) {
          EXPECT_EQ(d.icombi, f.mobs == 1 ? 1 : s + 1);
        }
        // only the forms of subjects written record by record carry it,
        // and a subject without it reads 0 after one with it
        const bool apart = f.form == ObsForm::Repeated || f.form == ObsForm::MultiTrait;
        EXPECT_EQ(d.nbefore, apart && s == 2 ? 5 : 0);
        ASSERT_EQ(d.nr, s + 1);
        ASSERT_EQ(d.nrgg, s + 1 + 2);  // the group equations appended (unordered numbers before the ordering)
        EXPECT_EQ(d.jvec(s + 2), 101);
        EXPECT_EQ(d.jvec(s + 3), 102);
        for (int j = 1; j <= d.nr; ++j) EXPECT_EQ(d.jvec(j), 10 * s + j);
        for (int r = 1; r <= n; ++r) {
          EXPECT_EQ(d.yvec(r), 100.0 * s + r + 0.25);
          if (f.nq > 1) {
            EXPECT_EQ(d.ynq(r), 1 + (r + s) % f.nq);
          }
          for (int m = 1; m <= meff; ++m) EXPECT_EQ(d.ieqnr(m, r), (m + r) % 3 == 0 ? -9 : m);
          for (int i = 1; i <= 2; ++i) {
            EXPECT_EQ(d.iraand(i, r), 7 * s + i + r);
            EXPECT_EQ(d.xcov(i, r), 0.5 * s - i + r);
            EXPECT_EQ(d.icov(i, r), 3 * i + r);
          }
          for (int i = 1; i <= numbers.mmeta; ++i) EXPECT_EQ(d.imeta(i, r), s + i * r);
          EXPECT_EQ(d.igroup(r), s + 2 * r);
          EXPECT_EQ(weightedanal.weight(r), 1.0 + s + 0.5 * r);
          EXPECT_EQ(weightedanal.weight2(r), 2.0 + s - 0.5 * r);
          EXPECT_EQ(residualvars.iitime(r), 1000 + s * 10 + r);
        }
        // what the longer subject before left is cleared
        for (int r = n + 1; r <= f.mobs; ++r) {
          EXPECT_EQ(d.yvec(r), 0.0);
          EXPECT_EQ(d.ieqnr(1, r), 0);
        }
        for (int g = 1; g <= 2; ++g) EXPECT_EQ(d.genprops(g), 0.125 * g + s);
      }
    }
    deall_recdata();
    EXPECT_FALSE(datavecs.ieqnr.allocated());
  }
}

TEST_F(RecFiles, ReadingPastTheEndStops) {
  numbers.nq = 1;
  numbers.mobs = 1;
  alloc_subject(1, 1, 2);
  open_recwrite(io::kRecRecords, "recoded1.bin");
  open_recwrite(io::kRecEquations, "recoded2.bin");
  fill_subject(1, 1, 1);
  write_recdata(io::kRecRecords, io::kRecEquations, 1);
  close_recwrite(io::kRecRecords);
  close_recwrite(io::kRecEquations);
  datavecs = DataVecs{};
  Ran r = run([] {
    setup_recdata(io::kRecRecords, io::kRecEquations, 1, 2, "recoded2.bin");
    get_recdata(1, io::kRecRecords, io::kRecEquations);
    get_recdata(2, io::kRecRecords, io::kRecEquations);
  });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("read past the end of the file"));
  r = run([] { setup_recdata(io::kRecRecords, io::kRecEquations, 1, 2, "nofile.bin"); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("cannot open the file"));
}

// Renumbering keeps each entry in its place and writes 0 for an equation
// left out of the ordered system.
TEST_F(RecFiles, NewEqnnosKeepsPositions) {
  io::BinWriter w;
  ASSERT_TRUE(w.open("recoded2.bin"));
  w.i4(3).i4(1).i4(2).i4(5);
  w.end_record();
  w.i4(2).i4(3).i4(4);
  w.end_record();
  w.close();
  numbers.nsubject = 2;
  numbers.maxnr = 3;
  orders.ieqnew.alloc("ieqnew", 1, 5, 0);
  const std::int32_t rows[5] = {4, 0, 1, 3, 2};  // equation 2 is left out
  for (int e = 1; e <= 5; ++e) orders.ieqnew(e) = rows[e - 1];
  new_eqnnos();

  io::BinReader in;
  ASSERT_TRUE(in.open("recoded3.bin"));
  std::vector<std::vector<std::int32_t>> want{{3, 4, 0, 2}, {2, 1, 3}};
  for (const auto& v : want) {
    ASSERT_EQ(in.next_record(), io::ReadStatus::Ok);
    std::vector<std::int32_t> got(v.size());
    ASSERT_TRUE(in.i4s(got.data(), static_cast<std::int64_t>(got.size())));
    EXPECT_EQ(got, v);
  }
  EXPECT_EQ(in.next_record(), io::ReadStatus::End);
}

// The group equations appended to each list are in the numbering of the
// list itself: set-up equation numbers from "recoded2.bin" even when an
// earlier ordering left ieqnew behind (the structure pass reads that file
// while an order is redone), rows of the ordered system from the
// renumbered file.
TEST_F(RecFiles, GroupEquationsFollowTheNumberingOfTheList) {
  numbers.nq = 1;
  numbers.mobs = 1;
  numbers.mrand = 1;
  geneticgroups.gengroups = true;
  geneticgroups.nggroups = 2;
  geneticgroups.krndggrp = 1;
  mudmap.rn_start.alloc("rn_start", 1, 1, 3);  // groups are equations 4 and 5
  alloc_subject(1, 1, 2 + 2);
  open_recwrite(io::kRecRecords, "recoded1.bin");
  open_recwrite(io::kRecEquations, "recoded2.bin");
  for (int s = 1; s <= 2; ++s) {
    fill_subject(s, 1, 1);
    for (int j = 1; j <= datavecs.nr; ++j) datavecs.jvec(j) = j;  // equations 1..s+1
    write_recdata(io::kRecRecords, io::kRecEquations, 1);
  }
  close_recwrite(io::kRecRecords);
  close_recwrite(io::kRecEquations);
  datavecs = DataVecs{};
  numbers.nsubject = 2;
  numbers.maxnr = 3;
  orders.ieqnew.alloc("ieqnew", 1, 5, 0);
  const std::int32_t rows[5] = {5, 2, 4, 1, 0};  // group 2 is left out
  for (int e = 1; e <= 5; ++e) orders.ieqnew(e) = rows[e - 1];
  new_eqnnos();

  struct Pass {
    const char* file;
    std::vector<std::vector<std::int32_t>> lists;
  };
  for (const Pass& p : {Pass{"recoded2.bin", {{1, 2, 4, 5}, {1, 2, 3, 4, 5}}},
                        Pass{"recoded3.bin", {{5, 2, 1, 0}, {5, 2, 4, 1, 0}}}}) {
    SCOPED_TRACE(p.file);
    setup_recdata(io::kRecRecords, io::kRecEquations, 1, 3, p.file);
    for (int s = 1; s <= 2; ++s) {
      get_recdata(s, io::kRecRecords, io::kRecEquations);
      const auto& d = datavecs;
      ASSERT_EQ(d.nrgg, d.nr + 2);
      std::vector<std::int32_t> got(d.jvec.data(), d.jvec.data() + d.nrgg);
      EXPECT_EQ(got, p.lists[static_cast<std::size_t>(s - 1)]);
    }
    close_recunit(io::kRecEquations);
  }
  deall_recdata();
}

}  // namespace zl::testing
