// The pooled likelihood under the family designs, the user's (PSEUPED USR)
// and the built-in "bondari", "famil11" and "famil17", against the sum
// formed here: for every part, nq_p (lsire - 1) (log|V| + tr(V^-1 H)), V
// the family matrix I (x) E + A (x) G of the point and H the same of the
// part's estimates, A the genetic relationships of the family's pedigree
// computed by the tabular method from the pedigrees as drawn (outside
// parents as unrelated founders).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "pool_fixture.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;
namespace dn = testing::dense;

// Relationships of members 1..n of a pedigree whose animals are listed
// parents first (0 unknown); members are the animals given by `members`.
dn::Mat famlike_relationships(const std::vector<std::pair<int, int>>& parents, const std::vector<int>& members) {
  const std::size_t n = parents.size();
  dn::Mat a(n + 1, std::vector<double>(n + 1, 0.0));
  for (std::size_t i = 1; i <= n; ++i) {
    const auto [s, d] = parents[i - 1];
    for (std::size_t j = 1; j < i; ++j) {
      double v = 0.0;
      if (s) v += 0.5 * a[static_cast<std::size_t>(s)][j];
      if (d) v += 0.5 * a[static_cast<std::size_t>(d)][j];
      a[i][j] = a[j][i] = v;
    }
    a[i][i] = 1.0 + (s && d ? 0.5 * a[static_cast<std::size_t>(s)][static_cast<std::size_t>(d)] : 0.0);
  }
  dn::Mat m(members.size(), std::vector<double>(members.size()));
  for (std::size_t i = 0; i < members.size(); ++i)
    for (std::size_t j = 0; j < members.size(); ++j)
      m[i][j] = a[static_cast<std::size_t>(members[i])][static_cast<std::size_t>(members[j])];
  return m;
}

// "bondari": outside animals S=1, D1=2, D2=3, P=4, Q=5, members 6..13.
dn::Mat famlike_bondari() {
  return famlike_relationships({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
                               {1, 2}, {1, 2}, {1, 3}, {1, 3}, {4, 6}, {4, 6}, {9, 5}, {9, 5}},
                              {6, 7, 8, 9, 10, 11, 12, 13});
}

// "famil11": members 1..11 as listed.
dn::Mat famlike_famil11() {
  return famlike_relationships({{0, 0}, {0, 0}, {0, 0}, {1, 3}, {1, 3}, {2, 3}, {2, 3}, {2, 4}, {2, 4}, {1, 7}, {1, 7}},
                              {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
}

// "famil17": members 1..17, then outside mates U, V, W, X as 18..21 (listed
// first so that parents precede their progeny: renumbered here).
dn::Mat famlike_famil17() {
  // animals: 1..4 U V W X (as 5..8), then members 5..17 as 9..21
  auto m = [](int member) { return member <= 4 ? member : member + 4; };
  std::vector<std::pair<int, int>> p = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  const std::vector<std::pair<int, int>> later = {{m(1), m(2)},  {m(1), m(2)},  {m(1), m(3)},  {m(1), m(3)}, {0, 0},
                                                  {m(4), m(5)},  {m(4), m(5)},  {m(8), m(9)},  {m(8), m(9)},
                                                  {5, m(11)},    {6, m(11)},    {m(12), 7},    {m(12), 8}};
  p.insert(p.end(), later.begin(), later.end());
  std::vector<int> members;
  for (int k = 1; k <= 17; ++k) members.push_back(m(k));
  return famlike_relationships(p, members);
}

// A (x) S plus I (x) R, members outermost.
dn::Mat famlike_matrix(const dn::Mat& a, const dn::Mat& g, const dn::Mat& r) {
  const std::size_t nf = a.size(), nq = g.size();
  dn::Mat v(nf * nq, std::vector<double>(nf * nq, 0.0));
  for (std::size_t f = 0; f < nf; ++f)
    for (std::size_t h = 0; h < nf; ++h)
      for (std::size_t i = 0; i < nq; ++i)
        for (std::size_t j = 0; j < nq; ++j) v[f * nq + i][h * nq + j] = a[f][h] * g[i][j] + (f == h ? r[i][j] : 0.0);
  return v;
}

dn::Mat famlike_sub(const dn::Mat& m, const std::vector<int>& t) {
  dn::Mat s(t.size(), std::vector<double>(t.size()));
  for (std::size_t i = 0; i < t.size(); ++i)
    for (std::size_t j = 0; j < t.size(); ++j)
      s[i][j] = m[static_cast<std::size_t>(t[i] - 1)][static_cast<std::size_t>(t[j] - 1)];
  return s;
}

class PoolFamilyLike : public PoolTest {};

TEST_F(PoolFamilyLike, FamilyDesignsAgainstTheDenseSum) {
  // the part estimates: three pairs cut from E, G; the point: other E, G
  const dn::Mat ee = {{10, 3, 2}, {3, 8, 1}, {2, 1, 6}}, gg = {{4, 1, 0.5}, {1, 3, 0.8}, {0.5, 0.8, 2}};
  const dn::Mat pe = {{11, 2.5, 1.5}, {2.5, 7, 1.2}, {1.5, 1.2, 6.5}}, pg = {{3.5, 0.6, 0.7}, {0.6, 3.4, 0.5}, {0.7, 0.5, 2.2}};
  const std::vector<std::vector<int>> pairs = {{1, 2}, {1, 3}, {2, 3}};
  std::string parts;
  for (const auto& t : pairs) {
    parts += "2 " + std::to_string(t[0]) + " " + std::to_string(t[1]) + "\n";
    for (const dn::Mat* m : {&pe, &pg}) {
      const dn::Mat s = famlike_sub(*m, t);
      parts += fmt::free(s[0][0], s[0][1], s[1][1]) + "\n";
    }
  }
  // USR: three members, the first the sire of the other two (half-sibs)
  // whose dams are related (coefficients 1 0.5 0.5 / 1 0.375 / 1)
  const dn::Mat usr = {{1, 0.5, 0.5}, {0.5, 1, 0.375}, {0.5, 0.375, 1}};
  struct Case {
    const char* what;
    std::string pool;
    dn::Mat a;
    int lsire;
  };
  const std::vector<Case> cases = {
      {"user family of three", "SINGLE parts.txt\nPSEUPED USR 3 6\nanimal\n1 0.5 0.5 +\n1 0.375\n1\n", usr, 6},
      {"bondari", "SINGLE parts.txt\nPSEUPED BON 4\nDIRADD animal\n", famlike_bondari(), 4},
      {"famil11", "SINGLE parts.txt\nPSEUPED F11 3\nDIRADD animal\n", famlike_famil11(), 3},
      {"famil17", "SINGLE parts.txt\nPSEUPED F17 2\nDIRADD animal\n", famlike_famil17(), 2},
  };
  // telling values of the built-in designs' tables, worked out by hand, as a
  // check of the pedigrees here
  EXPECT_DOUBLE_EQ(famlike_famil11()[3][9], 0.375);
  EXPECT_DOUBLE_EQ(famlike_famil11()[7][9], 0.3125);
  EXPECT_DOUBLE_EQ(famlike_famil17()[13][15], 0.015625);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    pool_options();
    write_file("parts.txt", parts);
    RunResult r = read_pool(minimal(3, {"animal"}, c.pool));
    ASSERT_FALSE(r.stopped) << r.screen;
    auto half = [](const dn::Mat& m) {
      std::vector<double> h;
      for (std::size_t i = 0; i < m.size(); ++i)
        for (std::size_t j = i; j < m.size(); ++j) h.push_back(m[i][j]);
      return h;
    };
    double f = 0.0;
    r = run([&] { f = fvalue_at({half(ee), half(gg)}); });
    ASSERT_FALSE(r.stopped) << r.screen;

    double want = 0.0;
    for (const auto& t : pairs) {
      const dn::Mat v = famlike_matrix(c.a, famlike_sub(gg, t), famlike_sub(ee, t)), h = famlike_matrix(c.a, famlike_sub(pg, t), famlike_sub(pe, t));
      want += 2.0 * (c.lsire - 1) * (dn::logdet(v) + dn::trace_ab(dn::inverse(v), h));
    }
    EXPECT_NEAR(f, want, 1e-8 * std::fabs(want));
  }
}

}  // namespace
}  // namespace zl
