// Subject recoding: which subjects of one trait, whose residual matrix is
// diagonal, are written whole and which record by record, as the reader
// gives them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "recode_fixture.h"
#include "state/combinations.h"
#include "state/datavecs.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/residualvars_record.h"

namespace zl::testing {

namespace {

// What the reader gives back of one written subject.
struct Written {
  int nobs = 0, nbefore = 0;
  double y1 = 0.0;
};

// One trait, one fixed effect of 3 levels (equations 1-3), no random
// effect; subjects of the record counts given, record r of a subject at
// level 1 + r % 3 with the value 10 * subject + r.  Recodes them (with
// capacity combis of the combination table, and room for whole further
// combinations of subjects written whole only to be faster) and reads the
// files back.
std::vector<Written> recode_subjects(const std::vector<int>& counts, int combis, int whole) {
  int mobs = 1;
  for (int n : counts) mobs = std::max(mobs, n);
  numbers.nq = 1;
  numbers.mobs = mobs;
  numbers.mfix = numbers.meff = 1;
  numbers.mrand = numbers.mreg = 0;
  numbers.nfix.alloc("nfix", 1, 1, 1);
  numbers.nrand.alloc("nrand", 1, 1, 0);
  numbers.nfr.alloc("nfr", 1, 1, 0);
  model.mean.alloc("mean", 1, 1, 0);
  mudmap.fx_start.alloc("fx_start", 1, 1, 1, 1, 0);
  mudmap.rn_start.alloc("rn_start", 1, 0, 0);
  auto& c = combinations;
  c.mxcombi = combis;
  c.mxwhole = whole;
  c.xcombi.alloc("xcombi", 1, combis + whole);
  c.nqcombi.alloc("nqcombi", 1, 1, 1, combis + whole, 0);
  c.nncombi.alloc("nncombi", 1, combis + whole, 0);
  c.whole_only.alloc("whole_only", 1, combis + whole, 0);
  c.pairs.alloc("pairs", 1, 1, 1, 1, 0);
  auto& d = datavecs;
  d.yvec.alloc("yvec", 1, mobs, 0.0);
  d.ynq.alloc("ynq", 1, mobs, 1);
  d.jvec.alloc("jvec", 1, 8, 0);
  d.ieqnr.alloc("ieqnr", 1, 1, 1, mobs, -9);
  d.iraand.alloc("iraand", 1, 0, 1, mobs, 0);
  d.xcov.alloc("xcov", 1, 0, 1, mobs, 0.0);
  d.icov.alloc("icov", 1, 0, 1, mobs, 0);
  Arr1<std::int32_t> mark("mark", 1, 1, 0);
  Arr2<std::int32_t> ifix("ifix", 1, 1, 1, mobs, 0);
  Arr1<int> kxfit("kxfit", 0, 0, 1);
  open_recwrite(io::kRecRecords, "recoded1.bin");
  open_recwrite(io::kRecEquations, "recoded2.bin");
  numbers.nsubject = 0;
  numbers.maxnr = 0;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    const int n = counts[s];
    d.nobs = n;
    mark(1) = n;
    for (int r = 1; r <= n; ++r) {
      d.yvec(r) = 10.0 * static_cast<double>(s + 1) + r;
      ifix(1, r) = 1 + r % 3;
    }
    recode(false, n, mark, kxfit, ifix, io::kRecRecords, io::kRecEquations, numbers.maxnr, mudmap.fx_start,
           mudmap.rn_start);
  }
  close_recwrite(io::kRecRecords);
  close_recwrite(io::kRecEquations);
  deall_recdata();

  std::vector<Written> out;
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, "recoded2.bin");
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, io::kRecRecords, io::kRecEquations);
    out.push_back({d.nobs, d.nbefore, d.yvec(1)});
  }
  deall_recdata();
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  return out;
}

}  // namespace

using Recode = RecodeTest;

// A subject of up to 64 records is written whole, a longer one record by
// record (each record then knows how many of its subject's came before
// it); a permanent environment absorbed into the residual (PEQ) couples
// the records, so that subject stays whole whatever its length; and a
// short subject whose combination of counts the room of such subjects'
// combinations has no place for is written record by record, taking the
// combination of one record, rather than stopping the run.
TEST_F(Recode, LongSubjectsOfADiagonalMatrixAreWrittenRecordByRecord) {
  struct Case {
    const char* what;
    std::vector<int> counts;
    bool peq;
    int combis, whole;
    std::vector<std::pair<int, int>> written;  // records and records before, of each subject written
  };
  std::vector<std::pair<int, int>> apart65;
  for (int r = 0; r < 65; ++r) apart65.emplace_back(1, r);
  for (const Case& c : std::vector<Case>{
           {"whole up to 64", {2, 64, 3}, false, 999, 63, {{2, 0}, {64, 0}, {3, 0}}},
           {"65 apart", {65}, false, 999, 63, apart65},
           {"PEQ keeps 65 whole", {65}, true, 999, 63, {{65, 0}}},
           {"no room for 3 records", {1, 64, 3}, false, 1, 1, {{1, 0}, {64, 0}, {1, 0}, {1, 1}, {1, 2}}},
           {"no room for 4 records after 3", {3, 1, 4}, false, 1, 1, {{3, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}},
       }) {
    SCOPED_TRACE(c.what);
    reset_state();
    residualvars.peq_model = c.peq;
    const std::vector<Written> got = recode_subjects(c.counts, c.combis, c.whole);
    ASSERT_EQ(got.size(), c.written.size());
    int subject = 0, most = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "written " << k + 1);
      EXPECT_EQ(got[k].nobs, c.written[k].first);
      EXPECT_EQ(got[k].nbefore, c.written[k].second);
      // its first record: the next of its data subject
      if (got[k].nbefore == 0) ++subject;
      EXPECT_EQ(got[k].y1, 10.0 * subject + got[k].nbefore + 1);
      most = std::max(most, got[k].nobs);
    }
    EXPECT_EQ(subject, static_cast<int>(c.counts.size()));
    EXPECT_EQ(numbers.mobs_recoded, most);
  }
}

}  // namespace zl::testing
