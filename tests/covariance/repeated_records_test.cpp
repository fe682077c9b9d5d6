// Record-level residual matrices of repeated records and their derivatives.
// Expected matrices are written out by hand from the pairing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/repeatbound.h"
#include "covariance/residualvars.h"
#include "dense/blaslapack.h"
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

// ---- RPTCOV INDESCR: the bound on the starting values ----------------------

// The record-level matrix of counts n under INDESCR, written out from the
// pairing rule: r_ii + p_ii on the diagonal, p_ii between two records of
// trait i, r_ij + p_ij between records of traits i and j; whether it is
// positive definite, by a Cholesky factorisation.
bool record_matrix_pd(const std::vector<int>& n, const Vec& sige, const Vec& sigr) {
  const int nq = static_cast<int>(n.size());
  std::vector<int> trait;
  for (int q = 0; q < nq; ++q)
    for (int k = 0; k < n[static_cast<std::size_t>(q)]; ++k) trait.push_back(q);
  const int m = static_cast<int>(trait.size());
  Vec v(static_cast<std::size_t>(m) * m);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) {
      const int i = trait[static_cast<std::size_t>(a)], j = trait[static_cast<std::size_t>(b)];
      const double r = sige[static_cast<std::size_t>(i + j * nq)], p = sigr[static_cast<std::size_t>(i + j * nq)];
      v[static_cast<std::size_t>(a + b * m)] = a == b ? r + p : i == j ? p : r + p;
    }
  return lapack::dpotrf('L', m, v.data(), m) == 0;
}

// The bound of repeat_bound is that of the record-level matrix, pattern by
// pattern; of several patterns that fail, the worst is named with its pair.
TEST_F(RepeatedRecords, IndescrBoundIsThatOfTheRecordLevelMatrix) {
  residualvars.repeat_resids = "INDESCR";
  struct Case {
    const char* what;
    std::vector<int> n;
    Vec sige, sigr;
  };
  auto two = [](double r11, double r12, double r22) { return Vec{r11, r12, r12, r22}; };
  const Vec three = {2, -0.6, -0.6, -0.6, 2, -0.6, -0.6, -0.6, 2};
  const std::vector<Case> cases = {
      // 30 20 / 30: r12^2 = 400 against 900 / (n1 n2)
      {"3+2 at 20", {3, 2}, two(30, 20, 30), kNoPeq},
      {"2+2 at 20", {2, 2}, two(30, 20, 30), kNoPeq},
      {"2+1 at 20", {2, 1}, two(30, 20, 30), kNoPeq},
      {"3+2 at 12.2", {3, 2}, two(30, 12.2, 30), kNoPeq},
      {"3+2 at 12.25", {3, 2}, two(30, 12.25, 30), kNoPeq},
      {"3+2 at -12.25", {3, 2}, two(30, -12.25, 30), kNoPeq},
      // with a PEQ effect: (r12 + p12)^2 < (r11/3 + p11)(r22/2 + p22)
      {"PEQ 0.6", {3, 2}, kSige, {0.5, 0.6, 0.6, 0.2}},
      {"PEQ 0.3", {3, 2}, kSige, {0.5, 0.3, 0.3, 0.2}},
      // three traits: every pair within its bound, the three together not
      {"three 2+2+2", {2, 2, 2}, three, Vec(9, 0.0)},
      {"three 2+0+2", {2, 0, 2}, three, Vec(9, 0.0)},
      {"three 1+1+1", {1, 1, 1}, three, Vec(9, 0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int nq = static_cast<int>(c.n.size());
    const RepeatBound b = repeat_bound(nq, {{c.n, 7, {}}}, c.sige.data(), c.sigr.data(), 1e-8);
    EXPECT_EQ(b.ok, record_matrix_pd(c.n, c.sige, c.sigr));
  }

  // the worst of three patterns that fail at 20: 3+2 (bound 150), named
  // with traits 1 and 2 and both sides of its bound
  const std::vector<RepeatPattern> pats = {{{2, 2}, 101, {}}, {{3, 2}, 103, {}}, {{2, 1}, 105, {}}, {{4, 1}, 107, {}}};
  const Vec e = two(30, 20, 30);
  const RepeatBound b = repeat_bound(2, pats, e.data(), kNoPeq.data(), 1e-8);
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(b.pattern, 1);
  EXPECT_EQ(b.ti, 1);
  EXPECT_EQ(b.tj, 2);
  EXPECT_DOUBLE_EQ(b.lhs, 400.0);
  EXPECT_DOUBLE_EQ(b.rhs, 150.0);
  // three traits that fail together only: no pair to name; scaled, the
  // terms have 1 on the diagonal and -0.6 f off it, least eigenvalue
  // 1 - 1.2 f: -0.2 at f = 1, positive for f < 1 / 1.2 = 0.83333
  const RepeatBound t = repeat_bound(3, {{{2, 2, 2}, 9, {}}}, three.data(), Vec(9, 0.0).data(), 1e-8);
  ASSERT_FALSE(t.ok);
  EXPECT_EQ(t.ti, 0);
  EXPECT_NEAR(t.least, -0.2, 1e-12);
  EXPECT_DOUBLE_EQ(t.scale, 0.8333);
  // the share with a PEQ matrix: (f + 0.6)^2 < (4/3 + 0.5)(2/2 + 0.2) = 2.2,
  // f < sqrt(2.2) - 0.6 = 0.883249; of two patterns the tighter one holds
  const RepeatBound p = repeat_bound(2, {{{2, 2}, 4, {}}, {{3, 2}, 5, {}}}, kSige.data(), Vec{0.5, 0.6, 0.6, 0.2}.data(), 1e-8);
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.pattern, 1);
  EXPECT_DOUBLE_EQ(p.scale, 0.8832);
}

// Within a hair of the bound the start is inside it (ok, its least
// eigenvalue above 0) and the share that moves it off the bound is the
// largest that keeps the margin at the barrier; a hair beyond the bound it
// is not ok, with a least eigenvalue below 0 and the pair named.  Animal
// of 3 and 2 records, 30 r12 / 30: scaled to a unit diagonal the terms
// have r12 / sqrt(10 x 15) = rho off the diagonal, least eigenvalue
// 1 - rho, so the share is (1 - 1e-8) / rho.
TEST_F(RepeatedRecords, IndescrStartWithinAHairOfTheBound) {
  residualvars.repeat_resids = "INDESCR";
  auto two = [](double r12) { return Vec{30, r12, r12, 30}; };
  const std::vector<RepeatPattern> pats = {{{2, 1}, 101, {}}, {{3, 2}, 103, {}}};
  for (double rho : {1 - 1e-9, 1 - 1e-12, -(1 - 1e-9)}) {
    SCOPED_TRACE(rho);
    const Vec e = two(rho * std::sqrt(150.0));
    const RepeatBound b = repeat_bound(2, pats, e.data(), kNoPeq.data(), 1e-8);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.pattern, 1);
    EXPECT_NEAR(b.least, 1 - std::fabs(rho), 1e-14);
    EXPECT_NEAR(b.shrink, (1 - kRepeatBarrier) / std::fabs(rho), 1e-14);
  }
  // no shrink a margin at the barrier or above
  const Vec inside = two(0.99 * std::sqrt(150.0));
  EXPECT_EQ(repeat_bound(2, pats, inside.data(), kNoPeq.data(), 1e-8).shrink, 0.0);
  const Vec beyond = two((1 + 1e-12) * std::sqrt(150.0));
  const RepeatBound b = repeat_bound(2, pats, beyond.data(), kNoPeq.data(), 1e-8);
  EXPECT_FALSE(b.ok);
  EXPECT_LT(b.least, 0.0);
  EXPECT_EQ(b.ti, 1);
  EXPECT_EQ(b.tj, 2);
  EXPECT_EQ(b.shrink, 0.0);
}

// ---- RPTCOV TSELECT: the bound of the records taken at one time -----------

// A subject of time classes (each alike times over, as a pattern holds
// them): its record-level matrix written out from the pairing rule (r_ii
// + p_ii on the diagonal, p_ii between two records of trait i, r_ij + p_ij
// between records of traits i and j taken at one time, p_ij at different
// times), and its cell matrix B over (time, trait) with B_xx = p_ii +
// r_ii / n_x, both with every class alike taken apart.
struct TimeSubject {
  Vec v, b, d;  // full record-level matrix, cell matrix, diagonal of B
  int n = 0, m = 0;
};
TimeSubject time_subject(const std::vector<TimeClass>& classes, const Vec& sige, const Vec& sigr) {
  const int nq = static_cast<int>(classes[0].counts.size());
  std::vector<int> trait, time, cell_trait, cell_time, cell_n;
  int t = 0;
  for (const TimeClass& c : classes)
    for (int a = 0; a < c.alike; ++a, ++t)
      for (int q = 0; q < nq; ++q) {
        const int k = c.counts[static_cast<std::size_t>(q)];
        if (k < 1) continue;
        cell_trait.push_back(q);
        cell_time.push_back(t);
        cell_n.push_back(k);
        for (int r = 0; r < k; ++r) {
          trait.push_back(q);
          time.push_back(t);
        }
      }
  auto pair = [&](int i, int j, bool same_time) {
    const double r = sige[static_cast<std::size_t>(i + j * nq)], p = sigr[static_cast<std::size_t>(i + j * nq)];
    return i == j ? p : same_time ? r + p : p;
  };
  TimeSubject s;
  s.n = static_cast<int>(trait.size());
  s.m = static_cast<int>(cell_trait.size());
  s.v.assign(static_cast<std::size_t>(s.n) * s.n, 0.0);
  for (int a = 0; a < s.n; ++a)
    for (int c = 0; c < s.n; ++c) {
      const int i = trait[static_cast<std::size_t>(a)], j = trait[static_cast<std::size_t>(c)];
      s.v[static_cast<std::size_t>(a + c * s.n)] =
          a == c ? sige[static_cast<std::size_t>(i + i * nq)] + sigr[static_cast<std::size_t>(i + i * nq)]
                 : pair(i, j, time[static_cast<std::size_t>(a)] == time[static_cast<std::size_t>(c)]);
    }
  s.b.assign(static_cast<std::size_t>(s.m) * s.m, 0.0);
  for (int x = 0; x < s.m; ++x)
    for (int y = 0; y < s.m; ++y) {
      const int i = cell_trait[static_cast<std::size_t>(x)], j = cell_trait[static_cast<std::size_t>(y)];
      double e = pair(i, j, cell_time[static_cast<std::size_t>(x)] == cell_time[static_cast<std::size_t>(y)]);
      if (x == y) e = sigr[static_cast<std::size_t>(i + i * nq)] + sige[static_cast<std::size_t>(i + i * nq)] / cell_n[static_cast<std::size_t>(x)];
      s.b[static_cast<std::size_t>(x + y * s.m)] = e;
    }
  for (int x = 0; x < s.m; ++x) s.d.push_back(s.b[static_cast<std::size_t>(x + x * s.m)]);
  return s;
}

// The least eigenvalue of B scaled to a unit diagonal: the largest l with
// B - l D positive definite, by bisection.
double least_scaled(const TimeSubject& s) {
  double lo = -20.0, hi = 1.0;
  for (int it = 0; it < 80; ++it) {
    const double l = 0.5 * (lo + hi);
    Vec a = s.b;
    for (int x = 0; x < s.m; ++x) a[static_cast<std::size_t>(x + x * s.m)] -= l * s.d[static_cast<std::size_t>(x)];
    (lapack::dpotrf('L', s.m, a.data(), s.m) == 0 ? lo : hi) = l;
  }
  return lo;
}

// Under TSELECT a pattern's classes are judged as the records of the
// subject they stand for: without a PEQ effect class by class, with one
// together, where the PEQ covariances that records at different times
// share rescue a class of its own but cancel between classes alike.  The
// least eigenvalue of a failing pattern is that of its whole cell matrix
// (classes alike taken apart), and the pair named is the one of its class.
TEST_F(RepeatedRecords, TselectBoundIsThatOfTheRecordsOfEachTime) {
  residualvars.repeat_resids = "TSELECT";
  auto two = [](double r11, double r12, double r22) { return Vec{r11, r12, r12, r22}; };
  const Vec peq = {1, 0.5, 0.5, 1};
  struct Case {
    const char* what;
    std::vector<TimeClass> classes;
    Vec sige, sigr;
  };
  // 2 + 2 records at one time need r12^2 < 4 * 2 / 4 = 2 without a PEQ
  // effect, (r12 + 0.5)^2 < (2 + 1)(1 + 1) = 6 with it
  const std::vector<Case> cases = {
      {"2+2 at 1.4", {{{2, 2}, 1, 3}}, two(4, 1.4, 2), kNoPeq},
      {"2+2 at 1.42", {{{2, 2}, 1, 3}}, two(4, 1.42, 2), kNoPeq},
      {"2+2 and 1+1 at 1.42", {{{1, 1}, 1, 4}, {{2, 2}, 1, 3}}, two(4, 1.42, 2), kNoPeq},
      {"3+2 at -1.2", {{{3, 2}, 1, 3}}, two(4, -1.2, 2), kNoPeq},
      {"PEQ 2+2 at 1.6", {{{2, 2}, 1, 3}}, two(4, 1.6, 2), peq},
      {"PEQ 2+2 twice at 1.6", {{{2, 2}, 2, 3}}, two(4, 1.6, 2), peq},
      {"PEQ 2+2 and 2+1 at 1.6", {{{2, 1}, 1, 5}, {{2, 2}, 1, 3}}, two(4, 1.6, 2), peq},
      {"PEQ 2+2, 2+0, 0+2 at 1.6", {{{0, 2}, 1, 6}, {{2, 0}, 1, 5}, {{2, 2}, 1, 3}}, two(4, 1.6, 2), peq},
      {"PEQ 2+2 and 1+1 twice at 1.9", {{{1, 1}, 2, 4}, {{2, 2}, 1, 3}}, two(4, 1.9, 2), peq},
      {"PEQ 2+2 at 1.95", {{{2, 2}, 1, 3}}, two(4, 1.95, 2), peq},
  };
  int failing = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> total(2, 0);
    for (const TimeClass& k : c.classes)
      for (int q = 0; q < 2; ++q) total[static_cast<std::size_t>(q)] += k.alike * k.counts[static_cast<std::size_t>(q)];
    const TimeSubject s = time_subject(c.classes, c.sige, c.sigr);
    Vec v = s.v;
    const bool pd = lapack::dpotrf('L', s.n, v.data(), s.n) == 0;
    const RepeatBound b = repeat_bound(2, {{total, 7, c.classes}}, c.sige.data(), c.sigr.data(), 1e-8);
    EXPECT_EQ(b.ok, pd);
    if (!b.ok) {
      ++failing;
      EXPECT_NEAR(b.least, least_scaled(s), 1e-9);
    }
  }
  EXPECT_GE(failing, 4);

  // the pair of a class alike twice: its residual terms alone, n = 2 and 2
  // at each time, r12 between -sqrt(2) and sqrt(2)
  const RepeatBound b = repeat_bound(2, {{{4, 4}, 7, {{{2, 2}, 2, 3}}}}, two(4, 1.6, 2).data(), peq.data(), 1e-8);
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(b.ti, 1);
  EXPECT_EQ(b.tj, 2);
  EXPECT_TRUE(b.apart);
  EXPECT_DOUBLE_EQ(b.lhs, 1.6 * 1.6);
  EXPECT_DOUBLE_EQ(b.rhs, 2.0);
  EXPECT_DOUBLE_EQ(b.peq, 0.0);
  // of the second class of a pattern, with the PEQ terms: (1.95 + 0.5)^2
  // against 6
  const RepeatBound c = repeat_bound(2, {{{3, 3}, 7, {{{1, 1}, 1, 4}, {{2, 2}, 1, 3}}}}, two(4, 1.95, 2).data(),
                                     peq.data(), 1e-8);
  ASSERT_FALSE(c.ok);
  EXPECT_EQ(c.cls, 1);
  EXPECT_FALSE(c.apart);
  EXPECT_NEAR(c.lhs, 2.45 * 2.45, 1e-12);
  EXPECT_NEAR(c.rhs, 6.0, 1e-12);
  EXPECT_DOUBLE_EQ(c.peq, 0.5);
}

// Random regression of two traits under RRCRPT0: n1 records of trait 1
// and n2 of trait 2 of an animal at one value of the control variable have
// r11 I, r22 I within each trait and r12 between them.  Its eigenvalues are
// r11 and r22 on the differences within a trait and, on the sums, those of
// [[r11, sqrt(n1 n2) r12], [sqrt(n1 n2) r12, r22]]: the least is
// (r11 + r22) / 2 - sqrt(((r11 - r22) / 2)^2 + n1 n2 r12^2).  A pattern
// whose least eigenvalue is below zero is refused, in the class it falls
// in, and the first refused pattern is named; a Cholesky factorisation of
// the matrix written out record by record agrees.
TEST_F(RepeatedRecords, RrcrptRecordsAtOneValueBoundTheClassCovariance) {
  struct Case {
    std::vector<int> n;
    int cls;
    double r12;  // of class 1 (r11 15, r22 5); class 2 is [[9, 3], [3, 5]]
  };
  const std::vector<Case> cases = {{{2, 1}, 1, 6.0},  {{2, 1}, 1, 6.2},  {{2, 1}, 1, -6.2}, {{2, 1}, 1, 7.0},
                                   {{2, 2}, 1, 4.3},  {{2, 2}, 1, 4.4},  {{1, 3}, 1, 4.9},  {{1, 3}, 1, -5.1},
                                   {{1, 1}, 1, 8.6},  {{3, 2}, 2, 0.0},  {{2, 1}, 2, 0.0}};
  Arr2<double> ee("eevec", 1, 3, 1, 2, 0.0);
  ee(1, 2) = 9, ee(2, 2) = 3, ee(3, 2) = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n[0]) + "+" + std::to_string(c.n[1]) + " class " + std::to_string(c.cls) + " r12 " +
                 std::to_string(c.r12));
    ee(1, 1) = 15, ee(2, 1) = c.r12, ee(3, 1) = 5;
    const double r11 = ee(1, c.cls), r12 = ee(2, c.cls), r22 = ee(3, c.cls);
    const double least = 0.5 * (r11 + r22) - std::sqrt(0.25 * (r11 - r22) * (r11 - r22) + c.n[0] * c.n[1] * r12 * r12);
    ASSERT_GT(std::fabs(least), 0.05);  // away from the bound
    residualvars.rr_levels = {{c.n, 31, 120, c.cls}};
    EXPECT_EQ(rr_level_failing(ee), least < 0 ? 0 : -1) << least;
    EXPECT_EQ(least > 0, record_matrix_pd(c.n, {r11, r12, r12, r22}, kNoPeq));
  }
  // the first pattern refused of several; none without patterns
  ee(2, 1) = 6.0;
  residualvars.rr_levels = {{{2, 1}, 31, 120, 1}, {{2, 2}, 33, 60, 1}, {{3, 2}, 35, 300, 2}, {{2, 1}, 37, 240, 2}};
  EXPECT_EQ(rr_level_failing(ee), 1);
  residualvars.rr_levels.clear();
  EXPECT_EQ(rr_level_failing(ee), -1);
}

}  // namespace
}  // namespace zl
