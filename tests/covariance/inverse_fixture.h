// Shared set-up of the covariance tests: a model of nq traits and its
// covariance matrices laid out in the parameter vector the way the
// parameter-vector code lays them out (Cholesky elements of the factor in
// natural pivot order, or the covariances for "Original"), and the
// per-evaluation arrays allocated with the shapes the likelihood set-ups
// give them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/combiresid.h"
#include "dense/xjroutines.h"
#include "state/combinations.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randomvars_record.h"
#include "state/reset.h"
#include "state/residualvars_record.h"

namespace zl::testing_inverse {

using Vec = std::vector<double>;

// One covariance matrix of the test model: the full matrix by columns.
struct Matrix {
  ParForm form = ParForm::Variance;
  int q = 1;
  Vec sigma;           // q x q, column-major
  bool diag = false;
  bool logs = false;
  int rank = 0;        // rank of fit, 0 for q
};

// Lower Cholesky factor of the full q x q matrix a (column-major).
inline Vec cholesky_lower(const Vec& a, int q) {
  Vec l(static_cast<std::size_t>(q * q), 0.0);
  for (int j = 0; j < q; ++j) {
    double d = a[j + j * q];
    for (int k = 0; k < j; ++k) d -= l[j + k * q] * l[j + k * q];
    l[j + j * q] = std::sqrt(d);
    for (int i = j + 1; i < q; ++i) {
      double s = a[i + j * q];
      for (int k = 0; k < j; ++k) s -= l[i + k * q] * l[j + k * q];
      l[i + j * q] = s / l[j + j * q];
    }
  }
  return l;
}

// Sets up the model: matrices[0] the residual, then random effects 1..;
// combos: record counts per trait of each combination.  Fills parvec.
inline void setup_model(int nq, const std::vector<Matrix>& ms, const std::vector<std::vector<int>>& combos = {}) {
  reset_state();
  const int krand = static_cast<int>(ms.size()) - 1;
  numbers.nq = nq;
  numbers.krand = krand;
  numbers.mxobs.alloc("mxobs", 1, nq, 1);
  model.anal_type = nq > 1 ? 2 : 1;
  model.rr_resteps = 1;
  model.kkfit.alloc("kkfit", 0, krand);
  model.krfit.alloc("krfit", 0, krand);
  model.diagonal.alloc("diagonal", 0, krand);
  model.identity.alloc("identity", 0, krand);
  model.kovrnd.alloc("kovrnd", 1, krand, "NRM");
  fixparameters.fixedrand.alloc("fixedrand", 0, krand);
  fixparameters.fix_ivarno.alloc("fixivar", 0, nq, 0, krand);
  auto& es = estimates;
  int mfit = 0, np = 0, nres = 0;
  std::vector<int> counts;
  for (const Matrix& m : ms) {
    const int r = m.rank ? m.rank : m.q;
    const int n = m.diag ? m.q : r * (2 * m.q - r + 1) / 2;
    counts.push_back(n);
    mfit = std::max(mfit, m.q);
    np += n;
  }
  nres = counts[0];
  numbers.mfit = mfit;
  es.nparm = np;
  es.nrparm1 = es.nrparm = nres;
  es.nrderivs = es.nrdend = nres;
  es.ngdstrt = nres;
  es.ngdend = np;
  es.para_form.alloc("para_form", 0, krand);
  es.logdiagonals.alloc("logdiag", 0, 7);
  es.change2logs.alloc("change2l", 0, krand);
  es.index.alloc("index", 1, mfit, 0, krand);
  es.parvec.alloc("parvec", 1, np);
  es.parlogs.alloc("parlogs", 1, np);
  es.iparnos.alloc("iparnos", 1, 4, 1, np);
  residualvars.fixres.alloc("fixres", 1, ihmii(ms[0].q, ms[0].q));
  int p = 0;
  for (int k = 0; k <= krand; ++k) {
    const Matrix& m = ms[k];
    const int r = m.rank ? m.rank : m.q;
    model.kkfit(k) = m.q;
    model.krfit(k) = r;
    model.diagonal(k) = m.diag;
    es.para_form(k) = m.form;
    es.logdiagonals(k) = m.logs;
    for (int i = 1; i <= m.q; ++i) es.index(i, k) = i;
    const bool chol = m.form != ParForm::Original;
    const Vec l = chol && !m.diag ? cholesky_lower(m.sigma, m.q) : Vec{};
    for (int i = 1; i <= (m.diag ? m.q : chol ? r : m.q); ++i)
      for (int j = i; j <= (m.diag ? i : m.q); ++j) {
        ++p;
        es.iparnos(1, p) = k;
        es.iparnos(2, p) = i;
        es.iparnos(3, p) = j;
        es.iparnos(4, p) = 1;
        double v;
        if (!chol)
          v = m.sigma[(i - 1) + (j - 1) * m.q];
        else if (m.diag)
          v = std::sqrt(m.sigma[(i - 1) + (i - 1) * m.q]);
        else
          v = l[(j - 1) + (i - 1) * m.q];
        if (chol && i == j && m.logs) {
          v = std::log(v);
          es.parlogs(p) = 1;
        }
        es.parvec(p) = v;
      }
  }
  // trait combinations
  auto& cb = combinations;
  cb.ncombi = static_cast<int>(combos.size());
  cb.nqcombi.alloc("nqcombi", 1, nq, 1, std::max(1, cb.ncombi));
  cb.nncombi.alloc("nncombi", 1, std::max(1, cb.ncombi), 1);
  int mobs = 1;
  for (int c = 1; c <= cb.ncombi; ++c) {
    int n = 0;
    for (int t = 1; t <= nq; ++t) {
      cb.nqcombi(t, c) = combos[c - 1][t - 1];
      n += cb.nqcombi(t, c);
      numbers.mxobs(t) = std::max(numbers.mxobs(t), cb.nqcombi(t, c));
    }
    mobs = std::max(mobs, n);
  }
  numbers.mobs = mobs;
}

// The arrays of one evaluation, shaped as the likelihood set-ups shape them.
inline void alloc_evaluation_arrays() {
  const int mobs = numbers.mobs, nc = std::max(1, combinations.ncombi), mf = numbers.mfit;
  const int nrd = std::max(1, estimates.nrderivs);
  auto& rv = residualvars;
  rv.eei.dealloc();
  alloc_combination_inverses();
  rv.detres.alloc("detres", 1, nc);
  rv.varvecres.alloc("varvecr", 1, estimates.nrparm);
  rv.rd0.alloc("rd0", {1, mf, 1, mf, 1, nrd});
  alloc_combination_derivatives();
  rv.trres1.alloc("trres1", 1, nrd, 1, nc);
  rv.llrdr.alloc("llrdr", 1, nc, 1, nrd);
  rv.llrd2.alloc("llrd2", 1, nrd, 1, nc);
  rv.iitime.alloc("iitime", 1, mobs);
  auto& gv = randomvars;
  const int kr = std::max(1, numbers.krand);
  const int s0 = estimates.ngdstrt + 1, s1 = std::max(estimates.ngdend, s0);
  gv.sigs.alloc("sigs", {1, mf, 1, mf, 1, kr});
  gv.detran.alloc("detran", 1, kr);
  gv.td.alloc("td", {1, mf, 1, mf, s0, s1});
  gv.td0.alloc("td0", {1, mf, 1, mf, s0, s1});
  gv.lltd.alloc("lltd", {1, mf, 1, mf, s0, s1});
  gv.trran1.alloc("trran1", s0, s1);
  penalties.td00.alloc("td00", {1, mf, 1, mf, 1, std::max(1, estimates.nparm)});
}

// Parameter vectors beside the current one for derivative slot p of matrix
// irand, whose parameters follow o others.  In the "Variance" form the
// slot's quantity is a covariance component: the matrix sigma (full, by
// columns) is moved by +h and -h in that component and its parameters
// rebuilt; in the other forms the parameter p itself moves.
inline std::pair<Arr1<double>, Arr1<double>> neighbours(int irand, int o, int p, double h, const Vec& sigma) {
  Arr1<double> a = estimates.parvec, b = estimates.parvec;
  if (estimates.para_form(irand) != ParForm::Variance) {
    a(p) += h;
    b(p) -= h;
    return {a, b};
  }
  const int q = model.kkfit(irand);
  const bool diag = model.diagonal(irand) != 0;
  const bool logs = estimates.logdiagonals(irand) != 0;
  int i = 0, j = 0, k = o;
  for (int r = 1; r <= q && !i; ++r)
    for (int c = r; c <= (diag ? r : q); ++c)
      if (++k == p) i = r, j = c;
  for (double s : {h, -h}) {
    Vec m = sigma;
    m[(i - 1) + (j - 1) * q] += s;
    if (i != j) m[(j - 1) + (i - 1) * q] += s;
    const Vec l = cholesky_lower(m, q);
    Arr1<double>& x = s > 0 ? a : b;
    int pp = o;
    for (int c = 1; c <= q; ++c)
      for (int r = c; r <= (diag ? c : q); ++r) {
        const double v = l[(r - 1) + (c - 1) * q];
        x(++pp) = c == r && logs ? std::log(v) : v;
      }
  }
  return {a, b};
}

// Runs fn, which must end the run with the stop text.
template <class F>
void expect_stop(F fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.text, text);
  }
}

}  // namespace zl::testing_inverse
