// Record-level residual matrices of repeated records and their derivatives.
// Expected matrices are written out by hand from the pairing rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/residualvars.h"
#include "dense/xjroutines.h"
#include "state/numbers.h"
#include "state/reset.h"
#include "state/residualvars_record.h"

namespace zl {
namespace {

using Vec = std::vector<double>;

class RepeatedRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    numbers.nq = 2;
    residualvars.iitime.alloc("iitime", 1, 6);
  }
  // The full matrix of get_sigres for the counts mark (order nobs).
  static Vec sigres_full(const std::vector<int>& mark, const Vec& sige, const Vec& sigr) {
    int nobs = 0;
    for (int m : mark) nobs += m;
    Vec h(static_cast<std::size_t>(ihmii(nobs, nobs))), f(static_cast<std::size_t>(nobs * nobs));
    get_sigres(nobs, nobs, static_cast<int>(mark.size()), static_cast<int>(mark.size()), mark.data(), sige.data(),
               sigr.data(), h.data());
    half2full(h.data(), f.data(), nobs, nobs);
    return f;
  }
};

const Vec kSige = {4, 1, 1, 2};        // [[4,1],[1,2]]
const Vec kNoPeq = {0, 0, 0, 0};
const Vec kSigr = {0.5, 0.3, 0.3, 0};  // PEQ of trait 1 and its covariance with trait 2

// Two records of trait 1, one of trait 2 (records 1, 2 | 3).
TEST_F(RepeatedRecords, OptionsPairRecordsAsTheyShould) {
  struct Case {
    std::string opt;
    Vec sigr;
    Vec want;  // full 3 x 3, column-major (symmetric)
  };
  const std::vector<Case> cases = {
      {"XXXXXXX", kNoPeq, {4, 0, 1, 0, 4, 1, 1, 1, 2}},
      {"INDESCR", kNoPeq, {4, 0, 1, 0, 4, 1, 1, 1, 2}},
      {"ALIGNED", kNoPeq, {4, 0, 1, 0, 4, 0, 1, 0, 2}},
      {"ZEROALL", kNoPeq, {4, 0, 0, 0, 4, 0, 0, 0, 2}},
      // with a PEQ effect: repeats share sigr(1,1); across traits only the
      // default option leaves the PEQ covariance out
      {"XXXXXXX", kSigr, {4.5, 0.5, 1, 0.5, 4.5, 1, 1, 1, 2}},
      {"INDESCR", kSigr, {4.5, 0.5, 1.3, 0.5, 4.5, 1.3, 1.3, 1.3, 2}},
      {"ALIGNED", kSigr, {4.5, 0.5, 1.3, 0.5, 4.5, 0.3, 1.3, 0.3, 2}},
      {"ZEROALL", kSigr, {4.5, 0.5, 0, 0.5, 4.5, 0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    residualvars.repeat_resids = c.opt;
    const Vec got = sigres_full({2, 1}, kSige, c.sigr);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_DOUBLE_EQ(got[k], c.want[k]) << c.opt << " element " << k;
  }
}

TEST_F(RepeatedRecords, TimeClassesSelectResidualCovariances) {
  residualvars.repeat_resids = "TSELECT";
  // records 1, 2 of trait 1 in classes 1, 2; record 3 of trait 2 in class 2
  residualvars.iitime(1) = 1;
  residualvars.iitime(2) = 2;
  residualvars.iitime(3) = 2;
  Vec got = sigres_full({2, 1}, kSige, kSigr);
  EXPECT_DOUBLE_EQ(got[0 + 2 * 3], 0.3);  // different classes: PEQ only
  EXPECT_DOUBLE_EQ(got[1 + 2 * 3], 1.3);  // same class
  // all in one class: as "INDESCR"
  residualvars.iitime(1) = 2;
  got = sigres_full({2, 1}, kSige, kSigr);
  residualvars.repeat_resids = "INDESCR";
  EXPECT_EQ(got, sigres_full({2, 1}, kSige, kSigr));
}

// The derivative of the record-level matrix is the record-level matrix of
// the derivative: get_sigres is linear in sige and sigr, so expanding
// sige + hh (or sigr + hh) and subtracting gives get_wwrdr exactly.
TEST_F(RepeatedRecords, DerivativesFollowTheRecordLevelMatrix) {
  residualvars.iitime(1) = 1;
  residualvars.iitime(2) = 2;
  residualvars.iitime(3) = 1;
  residualvars.iitime(4) = 2;
  residualvars.iitime(5) = 1;
  const std::vector<int> mark = {3, 2};
  const int nobs = 5;
  const std::vector<Vec> hhs = {{1, 0, 0, 0}, {0, 1, 1, 0}, {0, 0, 0, 1}};
  for (const std::string opt : {"XXXXXXX", "INDESCR", "ALIGNED", "TSELECT", "ZEROALL"})
    for (int irand : {0, 3})
      for (const Vec& hh : hhs) {
        residualvars.repeat_resids = opt;
        Vec e = kSige, r = kSigr;
        for (std::size_t k = 0; k < 4; ++k) (irand == 0 ? e : r)[k] += hh[k];
        const Vec a = sigres_full(mark, e, r), b = sigres_full(mark, kSige, kSigr);
        Vec ww(49, -1.0);  // mobs 7: the whole array is written
        get_wwrdr(1, irand, 2, nobs, 7, mark.data(), hh.data(), ww.data());
        for (int j = 0; j < 7; ++j)
          for (int i = 0; i < 7; ++i) {
            const double want = i < nobs && j < nobs ? a[i + j * nobs] - b[i + j * nobs] : 0.0;
            EXPECT_DOUBLE_EQ(ww[i + j * 7], want) << opt << " irand " << irand << " (" << i << "," << j << ")";
          }
      }
}

TEST_F(RepeatedRecords, DerivativeNeedsTheTraitLevelOrder) {
  numbers.nq = 4;
  const std::vector<int> mark = {1, 1, 1, 1};
  Vec hh(9, 0.0), ww(16);
  try {
    get_wwrdr(1, 0, 3, 4, 4, mark.data(), hh.data(), ww.data());
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.text, "get_wwrdr");
  }
}

}  // namespace
}  // namespace zl
