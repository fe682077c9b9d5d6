#include "sparse/autodiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "factor_fixture.h"
#include "sparse/factorise.h"
#include "sparse/ggsfct.h"

namespace {

using namespace zl;
using testing_factor::example5;
using testing_factor::make_factor;
using testing_factor::random_ordered;
using testing_factor::TestFactor;
using testing_spd::Dense;

// A factorisation and a sweep: the column factor with a trailing block of
// mm rows or the supernodal factor (with mmdense set to mm afterwards, so
// that the column sweep finds no block in ttt2), then either sweep form.
struct Route {
  bool supernodal_factor;
  std::int64_t mm;
  int sweep;  // 1 column form, 2 supernodal form
  F21Form form;
  // the supernodal kernels work a trailing node of this many columns or
  // more in its storage (1: always)
  std::int64_t inplace = kInPlaceNode;
};

std::vector<Route> routes(std::int64_t n, std::int64_t some) {
  return {{false, 0, 1, F21Form::Dense},     {false, some, 1, F21Form::Dense}, {false, n, 1, F21Form::Dense},
          {true, some, 1, F21Form::Dense},   {true, 0, 2, F21Form::Dense},     {true, 0, 2, F21Form::Sparse},
          {false, some, 2, F21Form::Dense},  {true, 0, 2, F21Form::Dense, 1}};
}

std::string name(const Route& r) {
  return std::string(r.supernodal_factor ? "nodes" : "columns") + " factor, mm " + std::to_string(r.mm) +
         ", sweep " + std::to_string(r.sweep) + (r.form == F21Form::Sparse ? " element way" : "") +
         (r.inplace == 1 ? " in place" : "");
}

void factorise(TestFactor& tf, const Route& r) {
  Factor f = tf.view();
  if (r.supernodal_factor) {
    ASSERT_TRUE(xjgsfct_nodes(f, kUpdatePanel, r.inplace).ok());
  } else {
    ASSERT_TRUE(ggsfct(f, r.mm, 1e-8, {}).ok());
  }
  tf.part.mmdense = static_cast<std::int32_t>(r.mm);
}

AdResult sweep(TestFactor& tf, const Route& r, Arr1<double>& fdia, Arr1<double>& foff) {
  Factor f = tf.view();
  return r.sweep == 1 ? autodiff_1(f, fdia, foff, {}) : autodiff_2(f, fdia, foff, {}, r.form, kUpdatePanel, r.inplace);
}

// Factorises m by the route and sweeps with the seed of (log|C| + y'Py)/2.
TestFactor adjoints(const Dense& m, const Route& r, Arr1<double>& fdia, Arr1<double>& foff) {
  TestFactor tf = make_factor(m);
  factorise(tf, r);
  autodiff_seeds(tf.view(), fdia, foff);
  EXPECT_TRUE(sweep(tf, r, fdia, foff).ok());
  return tf;
}

// The expected adjoint at (i,k), i >= k (from 0), by dense algebra: half
// the diagonal and the off-diagonal of C^-1 + s s', -s in the last row,
// 1/2 at its diagonal.
struct Expected {
  Dense z;
  std::vector<double> s;
  std::int64_t n;
  explicit Expected(const Dense& m) : n(m.n) {
    const std::int64_t neq = n - 1;
    z = testing_spd::dense_inverse(testing_spd::leading(m, neq));
    s.assign(static_cast<std::size_t>(neq), 0.0);
    for (std::int64_t i = 0; i < neq; ++i)
      for (std::int64_t k = 0; k < neq; ++k) s[i] += z(i, k) * m(neq, k);
  }
  double at(std::int64_t i, std::int64_t k) const {
    if (i == n - 1) return i == k ? 0.5 : -s[k];
    double v = z(i, k) + s[i] * s[k];
    return i == k ? 0.5 * v : v;
  }
};

TEST(AutoDiff, WorkedExample) {
  const Dense m = example5();
  const Expected e(m);
  const double fdia[] = {0.1405294638, 0.1571608477, 0.1542959171, 0.2103006883, 0.5};
  struct Off {
    int i, j;
    double g;
  };
  const Off off[] = {{2, 1, -0.0529537742}, {4, 1, -0.0147670226}, {3, 2, -0.0018705224},
                     {4, 2, 0.1549502303},  {4, 3, 0.1364914520}};
  for (const Route& r : routes(5, 2)) {
    SCOPED_TRACE(name(r));
    Arr1<double> fd, fo;
    TestFactor tf = adjoints(m, r, fd, fo);
    for (int k = 1; k <= 5; ++k) EXPECT_NEAR(fd(k), fdia[k - 1], 1e-9) << k;
    for (const Off& o : off) EXPECT_NEAR(fo(tf.place(o.i, o.j)), o.g, 1e-9) << o.i << "," << o.j;
    // row 5: the solutions with the sign reversed
    for (int k = 1; k <= 4; ++k) EXPECT_NEAR(fo(tf.place(5, k)), -e.s[k - 1], 1e-9) << k;
    EXPECT_EQ(tf.place(3, 1), 0);  // not in the pattern
    if (r.sweep == 1 && r.mm > 0) {
      EXPECT_FALSE(tf.ttt2.allocated());
    }
  }
}

// A random augmented matrix of 40 equations, optionally with the last
// equation coupled to nothing (the right-hand-side row then a node of its
// own); and a nearly dense one of 150 rows, whose nodes and trailing block
// are wider than a panel.
TEST(AutoDiff, RandomMatricesEqualDenseAlgebra) {
  std::vector<Dense> cases;
  for (unsigned seed : {31u, 32u, 33u}) cases.push_back(random_ordered(seed));
  {
    Dense m = random_ordered(34);
    for (std::int64_t i = 0; i < m.n; ++i)
      if (i != m.n - 2) m(i, m.n - 2) = m(m.n - 2, i) = 0;
    cases.push_back(m);
  }
  cases.push_back(testing_spd::random_sparse_spd(150, 0.3, 1.0, 35));
  for (const Dense& m : cases) {
    const Expected e(m);
    const std::int64_t n = m.n;
    for (const Route& r : routes(n, n > 100 ? 100 : 7)) {
      SCOPED_TRACE(::testing::Message() << "n " << n << ", " << name(r));
      Arr1<double> fd, fo;
      TestFactor tf = adjoints(m, r, fd, fo);
      for (std::int64_t k = 1; k <= n; ++k) {
        EXPECT_NEAR(fd(k), e.at(k - 1, k - 1), 1e-10) << k;
        for (std::int64_t i = k + 1; i <= n; ++i) {
          std::int64_t p = tf.place(i, k);
          if (p > 0) {
            EXPECT_NEAR(fo(p), e.at(i - 1, k - 1), 1e-10) << i << "," << k;
          }
        }
      }
    }
  }
}

// Any seed, off-diagonal ones included: the adjoints are the gradient of
// f(M) = sum of seed(i,k) L(i,k), checked against central differences of a
// dense factorisation, one element of the lower triangle at a time.
TEST(AutoDiff, GeneralSeedIsTheGradient) {
  const Dense m = random_ordered(41);
  const std::int64_t n = m.n;
  TestFactor pattern = make_factor(m);
  std::mt19937 gen(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Arr1<double> seed_d("sd", 1, n), seed_o("so", 1, pattern.xspars.size());
  for (std::int64_t k = 1; k <= n; ++k) seed_d(k) = u(gen);
  for (std::int64_t p = 1; p <= seed_o.size(); ++p) seed_o(p) = u(gen);
  auto f_of = [&](const Dense& a) {
    Dense l = testing_spd::dense_cholesky(a);
    double s = 0.0;
    for (std::int64_t k = 1; k <= n; ++k) {
      s += seed_d(k) * l(k - 1, k - 1);
      for (std::int64_t i = k + 1; i <= n; ++i)
        if (std::int64_t p = pattern.place(i, k); p > 0) s += seed_o(p) * l(i - 1, k - 1);
    }
    return s;
  };
  auto numeric = [&](std::int64_t i, std::int64_t k) {
    const double h = 1e-5;
    Dense a = m, b = m;
    a(i - 1, k - 1) += h, b(i - 1, k - 1) -= h;
    if (i != k) a(k - 1, i - 1) += h, b(k - 1, i - 1) -= h;
    return (f_of(a) - f_of(b)) / (2 * h);
  };
  for (const Route& r : routes(n, 7)) {
    SCOPED_TRACE(name(r));
    TestFactor tf = make_factor(m);
    factorise(tf, r);
    Arr1<double> fd = seed_d, fo = seed_o;
    ASSERT_TRUE(sweep(tf, r, fd, fo).ok());
    for (std::int64_t k = 1; k <= n; k += 3) {
      EXPECT_NEAR(fd(k), numeric(k, k), 1e-7) << k;
      for (std::int64_t i = k + 1; i <= n; ++i)
        if (std::int64_t p = tf.place(i, k); p > 0) {
          EXPECT_NEAR(fo(p), numeric(i, k), 1e-7) << i << "," << k;
        }
    }
  }
}

// The node kernels keep their work blocks in the partition between calls.
// One partition serves patterns of 150, 41 and again 150 rows, its blocks
// filled with NaN before every kernel: a value left from an earlier call
// (or an earlier node) that a kernel read would spread NaN into its result.
// Narrow panels take the nodes' updates and blocks in several pieces.
TEST(AutoDiff, KeptWorkBlocksAreNeverRead) {
  const Dense big = testing_spd::random_sparse_spd(150, 0.3, 1.0, 36);
  const std::vector<Dense> cases = {big, random_ordered(37), big};
  NodePartition::NodeWork kept;
  auto poison = [](NodePartition::NodeWork& w) {
    for (auto* v : {&w.t, &w.g, &w.s21, &w.f21, &w.s22}) std::fill(v->begin(), v->end(), std::nan(""));
    std::fill(w.pos.begin(), w.pos.end(), -3);
  };
  for (const Dense& m : cases) {
    const Expected e(m);
    const std::int64_t n = m.n;
    struct Way {
      F21Form form;
      std::int64_t panel, inplace;
    };
    for (auto [form, panel, inplace] :
         {Way{F21Form::Dense, kUpdatePanel, kInPlaceNode}, Way{F21Form::Sparse, kUpdatePanel, kInPlaceNode},
          Way{F21Form::Dense, 5, kInPlaceNode}, Way{F21Form::Dense, 1, kInPlaceNode}, Way{F21Form::Dense, 5, 1},
          Way{F21Form::Dense, 1, 1}}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " form " << int(form) << " panel " << panel << " in place "
                                      << inplace);
      // factorisation and sweep
      TestFactor tf = make_factor(m);
      Factor f = tf.view();
      tf.part.work = std::move(kept);
      poison(tf.part.work);
      ASSERT_TRUE(xjgsfct_nodes(f, panel, inplace).ok());
      poison(tf.part.work);
      Arr1<double> fd, fo;
      autodiff_seeds(f, fd, fo);
      ASSERT_TRUE(autodiff_2(f, fd, fo, {}, form, panel, inplace).ok());
      for (std::int64_t k = 1; k <= n; ++k) {
        EXPECT_NEAR(fd(k), e.at(k - 1, k - 1), 1e-10) << k;
        for (std::int64_t i = k + 1; i <= n; ++i)
          if (std::int64_t p = tf.place(i, k); p > 0) {
            EXPECT_NEAR(fo(p), e.at(i - 1, k - 1), 1e-10) << i << "," << k;
          }
      }
      // factorisation and sparse inverse on the same blocks
      TestFactor ti = make_factor(m);
      Factor fi = ti.view();
      ti.part.work = std::move(tf.part.work);
      ASSERT_TRUE(xjgsfct_nodes(fi, panel, inplace).ok());
      poison(ti.part.work);
      Arr1<double> solns;
      ASSERT_TRUE(takainv_nodes(fi, solns, {}, form, panel, inplace).ok());
      for (std::int64_t k = 1; k < n; ++k)
        for (std::int64_t i = k; i < n; ++i) {
          const double v = ti.at(i, k);
          if (!std::isnan(v) || i == k) {
            EXPECT_NEAR(v, e.z(i - 1, k - 1), 1e-10) << i << "," << k;
          }
        }
      kept = std::move(ti.part.work);
    }
  }
  EXPECT_GE(kept.s21.size(), 150u);  // grown for the larger pattern and kept
}

TEST(AutoDiff, BadInputsReportedNotSwept) {
  TestFactor tf = make_factor(example5());
  Factor f = tf.view();
  ASSERT_TRUE(xjgsfct_nodes(f).ok());
  Arr1<double> fd, fo;
  autodiff_seeds(f, fd, fo);
  // adjoint arrays of another size
  Arr1<double> short_fd("fd", 1, 4, 1.0), short_fo("fo", 1, 2, 1.0);
  for (int form : {1, 2}) {
    AdResult st = form == 1 ? autodiff_1(f, short_fd, fo, {}) : autodiff_2(f, fd, short_fo, {});
    EXPECT_EQ(st.status, AdStatus::Shape);
    EXPECT_EQ(autodiff_status_lines(st).size(), 1u);
  }
  // a diagonal that is not a positive number
  for (double bad : {0.0, -1.0, std::nan("")}) {
    tf.dia(3) = bad;
    const auto before = fd.raw();
    for (int form : {1, 2}) {
      AdResult st = form == 1 ? autodiff_1(f, fd, fo, {}) : autodiff_2(f, fd, fo, {});
      EXPECT_EQ(st.status, AdStatus::Pivot);
      EXPECT_EQ(st.code, 3);
      EXPECT_EQ(fd.raw(), before);
      auto lines = autodiff_status_lines(st);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("3"), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
