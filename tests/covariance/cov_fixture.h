// Shared fixture of the covariance tests: the model records the parameter
// vector is built from, set by hand (traits, matrices with their starting
// values, which traits are recorded together), and small matrix helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "covariance/transforms.h"
#include "dense/xjroutines.h"
#include "state/combinations.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl::testing {

// A matrix of the model: order, starting values (half-stored upper
// triangle, or the variances of a diagonal matrix), rank of fit.
struct Mat {
  int order = 1;
  std::vector<double> start;
  bool diagonal = false;
  int rank = 0;  // 0: full rank
};

// Two traits, residual 40 5 30 and genetic 20 3 10.
inline const std::vector<Mat> kBivariate = {{2, {40, 5, 30}}, {2, {20, 3, 10}}};

class CovTest : public DataTest {
 protected:
  // Sets the model records for nq traits and the matrices residual first;
  // every pair of traits is recorded together and no trait is repeated.
  static void set_model(int nq, const std::vector<Mat>& mats) {
    const int krand = static_cast<int>(mats.size()) - 1;
    int rows = 1, mfit = 1;
    for (const Mat& m : mats) {
      rows = std::max(rows, static_cast<int>(m.start.size()));
      mfit = std::max(mfit, m.order);
    }
    numbers.nq = nq;
    numbers.krand = krand;
    numbers.mrand = std::max(krand, 1);
    model.anal_type = nq == 1 ? 1 : 2;
    model.rr_resteps = 1;
    model.kkfit.alloc("kkfit", 0, numbers.mrand, 0);
    model.krfit.alloc("krfit", 0, numbers.mrand, 0);
    model.diagonal.alloc("diagonal", 0, numbers.mrand, 0);
    model.identity.alloc("identity", 0, numbers.mrand, 0);
    model.krandom.alloc("krandom", 0, numbers.mrand, "");
    model.cov.alloc("cov", 1, rows, 0, numbers.mrand, 0.0);
    model.trait.alloc("trait", 1, nq, "");
    for (int q = 1; q <= nq; ++q) model.trait(q) = "y" + std::to_string(q);
    model.krandom(0) = "Residual";
    for (int k = 0; k <= krand; ++k) {
      const Mat& m = mats[static_cast<std::size_t>(k)];
      model.kkfit(k) = m.order;
      model.krfit(k) = m.rank > 0 ? m.rank : m.order;
      model.diagonal(k) = m.diagonal;
      if (k > 0) model.krandom(k) = "eff" + std::to_string(k);
      for (std::size_t i = 0; i < m.start.size(); ++i) model.cov(static_cast<std::int64_t>(i) + 1, k) = m.start[i];
    }
    fixparameters.fixedrand.alloc("fixedran", 0, numbers.mrand, 0);
    fixparameters.fix_ivarno.alloc("fixivarn", 0, mfit, 0, krand, 0);
    estimates.change2logs.alloc("chng2log", 0, numbers.mrand, 0);
    numbers.mxobs.alloc("mxobs", 1, nq, 1);
    combinations.pairs.alloc("pairs", 1, nq, 1, nq, 1);
    means.tr_var.alloc("tr_var", 1, nq, 1.0);
  }

  // The search of --aireml: covariance matrices on the Cholesky scale.
  static void aireml() {
    options.emalgorithm = false;
    options.pxem = false;
  }

  // Sigma of matrix irand from the current parameter vector, as a full
  // kk x kk matrix (row-major vector), through the back transform.
  static std::vector<double> sigma_of(int irand, int& ibegin) {
    const int mfit = numbers.mfit, kk = model.kkfit(irand);
    std::vector<double> vv(static_cast<std::size_t>(mfit * mfit));
    bool invalid = false;
    parvec2covs(estimates.parvec, irand, ibegin, mfit, vv.data(), invalid);
    EXPECT_FALSE(invalid);
    std::vector<double> s(static_cast<std::size_t>(kk * kk));
    const ParForm f = estimates.para_form(irand);
    const bool factor = f == ParForm::Variance || f == ParForm::Cholesky;
    for (int i = 1; i <= kk; ++i)
      for (int j = 1; j <= kk; ++j) {
        double x = 0.0;
        if (factor) {
          for (int k = 1; k <= kk; ++k) x += vv[(i - 1) + (k - 1) * mfit] * vv[(j - 1) + (k - 1) * mfit];
        } else {
          x = vv[(i - 1) + (j - 1) * mfit];
        }
        s[(i - 1) * kk + (j - 1)] = x;
      }
    return s;
  }

  // The starting matrix irand as a full matrix (row-major).
  static std::vector<double> start_of(int irand) {
    const int kk = model.kkfit(irand);
    std::vector<double> s(static_cast<std::size_t>(kk * kk), 0.0);
    for (int i = 1; i <= kk; ++i)
      for (int j = 1; j <= kk; ++j) {
        if (model.diagonal(irand) && i != j) continue;
        s[(i - 1) * kk + (j - 1)] = model.cov(model.diagonal(irand) ? i : ihmssf(i, j, kk), irand);
      }
    return s;
  }
};

}  // namespace zl::testing
