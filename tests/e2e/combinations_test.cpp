// Many combinations of records per trait: animals with repeated records of
// several traits (a line per trait and record, RPTCOV INDESCR, a permanent
// environment as an effect) in some 900 combinations that need a residual
// matrix each, beside animals whose records are all of one trait (2 to 28
// records of one of three traits, 2 to 64 of one of two), whose residual
// matrix is diagonal and which are written whole only because that is
// faster: together more than the 999 combinations of the table.
// Whichever come first in the file, the run passes the recoding and its
// log L (--like1) is that of REML computed here animal by animal: without
// a pedigree V is block diagonal, so that log|V|, X'V^-1X, X'V^-1y and
// y'V^-1y are sums over the animals' blocks.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dense_reml.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace combinations_e2e {

using namespace zl_e2e;

struct Record {
  int trait = 0;  // 0-based
  int sex = 1;
  double y = 0;
};

struct Animal {
  int id = 0;
  std::vector<Record> records;  // trait by trait
};

// The animals of nq traits (3 or 2): one for each count pattern of two
// traits or more with at most `most` records (three traits 16, two 42;
// with two traits also the first 11 patterns of 43) and one for each
// single record, then (or first, with diagonal_first) one for each 2 to
// `one` records of a single trait (28 of three traits, 64 of two).
std::vector<Animal> make_animals(int nq, bool diagonal_first, std::uint64_t seed) {
  std::vector<std::vector<int>> patterns, diagonal;
  const int most = nq == 3 ? 16 : 42, one = nq == 3 ? 28 : 64;
  int extra = nq == 3 ? 0 : 11;
  for (int a = 0; a <= most + 1; ++a)
    for (int b = 0; a + b <= most + 1; ++b)
      for (int c = 0; a + b + c <= most + 1 && (nq == 3 || c == 0); ++c) {
        const int traits = (a > 0) + (b > 0) + (c > 0), sum = a + b + c;
        if (sum == 1 || (traits >= 2 && sum <= most)) patterns.push_back({a, b, c});
        else if (traits >= 2 && extra > 0) {
          patterns.push_back({a, b, c});
          --extra;
        }
      }
  for (int n = 2; n <= one; ++n)
    for (int q = 0; q < nq; ++q) {
      std::vector<int> p(3, 0);
      p[static_cast<std::size_t>(q)] = n;
      diagonal.push_back(p);
    }
  std::vector<std::vector<int>> all = diagonal_first ? diagonal : patterns;
  const auto& rest = diagonal_first ? patterns : diagonal;
  all.insert(all.end(), rest.begin(), rest.end());
  Rng rng(seed);
  std::vector<Animal> out;
  for (const auto& p : all) {
    Animal a;
    a.id = static_cast<int>(out.size()) + 1;
    const double pe = rng.normal();
    for (int q = 0; q < nq; ++q)
      for (int k = 0; k < p[static_cast<std::size_t>(q)]; ++k) {
        const int sex = 1 + rng.below(2);
        a.records.push_back({q, sex, 10 + 3 * q + sex + pe + 2 * rng.normal()});
      }
    out.push_back(a);
  }
  return out;
}

// Residual and permanent environment of three traits, each the upper
// triangle row by row (two traits: the first two rows and columns).  The
// residual covariances are small: under INDESCR every record of a trait
// shares them with every record of another, and the animals of many
// records bound them tightly.
const double kResidual[3][3] = {{4.0, 0.02, 0.01}, {0.02, 5.0, 0.015}, {0.01, 0.015, 6.0}};
const double kPe[3][3] = {{2.0, 0.3, 0.2}, {0.3, 2.5, 0.4}, {0.2, 0.4, 3.0}};

std::string par_file(int nq, int animals) {
  std::ostringstream s;
  s.precision(12);
  std::string traits;
  for (int q = 1; q <= nq; ++q) traits += " " + std::to_string(q);
  s << "ANALYSIS MUV " << nq << "\nDATA d.dat\n";
  for (int q = 1; q <= nq; ++q) s << "TR" << q << " trno\nanimal " << animals << "\npe " << animals << "\nsex 2\ny" << q << "\n";
  s << "END\nMODEL\nSUB animal" << traits << "\nFIX sex" << traits << "\nRAN pe IDE" << traits << "\n";
  for (int q = 1; q <= nq; ++q) s << "TR y" << q << " " << q << "\n";
  s << "END\n";
  auto triangle = [&](const double (*v)[3]) {
    for (int i = 0; i < nq; ++i) {
      s << " ";
      for (int j = i; j < nq; ++j) s << " " << v[i][j];
      s << "\n";
    }
  };
  s << "VARIANCE pe " << nq << "\n";
  triangle(kPe);
  s << "VARIANCE residual " << nq << "\n";
  triangle(kResidual);
  s << "SPECIAL\nRPTCOV INDESCR\nEND\n";
  return s.str();
}

void write_data(const std::vector<Animal>& animals, const fs::path& w) {
  std::ofstream d(w / "d.dat");
  d.precision(12);
  for (const Animal& a : animals)
    for (const Record& r : a.records) d << r.trait + 1 << " " << a.id << " " << a.id << " " << r.sex << " " << r.y << "\n";
}

// REML log L (no 2 pi) of the animals' records: V of an animal's records
// r, s is pe(q_r, q_s) + residual(q_r, q_s) when r = s or the traits
// differ (INDESCR), pe(q_r, q_s) otherwise; sex within trait fixed.
double dense_logl(int nq, const std::vector<Animal>& animals) {
  const int p = 2 * nq;
  std::vector<double> xvx(static_cast<std::size_t>(p * p), 0.0), xvy(static_cast<std::size_t>(p), 0.0);
  double ldv = 0, yvy = 0;
  for (const Animal& a : animals) {
    const int n = static_cast<int>(a.records.size());
    Mat v(static_cast<std::size_t>(n) * n), b(static_cast<std::size_t>(n) * (p + 1), 0.0);
    for (int r = 0; r < n; ++r) {
      const Record& x = a.records[static_cast<std::size_t>(r)];
      for (int c = 0; c < n; ++c) {
        const Record& z = a.records[static_cast<std::size_t>(c)];
        double e = kPe[x.trait][z.trait];
        if (r == c || x.trait != z.trait) e += kResidual[x.trait][z.trait];
        v[static_cast<std::size_t>(r + c * n)] = e;
      }
      b[static_cast<std::size_t>(r + (2 * x.trait + x.sex - 1) * n)] = 1;
      b[static_cast<std::size_t>(r + p * n)] = x.y;
    }
    EXPECT_EQ(zl::lapack::dpotrf('L', n, v.data(), n), 0) << "animal " << a.id;
    for (int r = 0; r < n; ++r) ldv += 2 * std::log(v[static_cast<std::size_t>(r + r * n)]);
    // L^-1 [X y], then its cross-products
    const char sl = 'L', un = 'N';
    const int np1 = p + 1;
    const double one = 1.0;
    dtrsm_(&sl, &sl, &un, &un, &n, &np1, &one, v.data(), &n, b.data(), &n, 1, 1, 1, 1);
    for (int i = 0; i <= p; ++i)
      for (int j = 0; j <= p; ++j) {
        double t = 0;
        for (int r = 0; r < n; ++r) t += b[static_cast<std::size_t>(r + i * n)] * b[static_cast<std::size_t>(r + j * n)];
        if (i < p && j < p) xvx[static_cast<std::size_t>(i + j * p)] += t;
        else if (i < p && j == p) xvy[static_cast<std::size_t>(i)] += t;
        else if (i == p && j == p) yvy += t;
      }
  }
  // log|X'V^-1X| and y'Py = y'V^-1y - (X'V^-1y)'(X'V^-1X)^-1 X'V^-1y
  EXPECT_EQ(zl::lapack::dpotrf('L', p, xvx.data(), p), 0);
  double ldm = 0;
  for (int i = 0; i < p; ++i) ldm += 2 * std::log(xvx[static_cast<std::size_t>(i + i * p)]);
  std::vector<double> z = xvy;
  for (int i = 0; i < p; ++i) {
    for (int k = 0; k < i; ++k) z[static_cast<std::size_t>(i)] -= xvx[static_cast<std::size_t>(i + k * p)] * z[static_cast<std::size_t>(k)];
    z[static_cast<std::size_t>(i)] /= xvx[static_cast<std::size_t>(i + i * p)];
  }
  double ypy = yvy;
  for (double x : z) ypy -= x * x;
  return -0.5 * (ldv + ldm + ypy);
}

// Three traits and two, both orders of the animals: those of one trait
// first (in the version before, they filled the table of combinations
// before the animals that need theirs came, and the run stopped) and last.
TEST(ManyCombinations, AnimalsOfOneTraitNeverCrowdOutCombinationsOthersNeed) {
  for (int nq : {3, 2})
    for (bool diagonal_first : {true, false}) {
      SCOPED_TRACE(std::to_string(nq) + (diagonal_first ? " traits, animals of one trait first" : " traits, animals of one trait last"));
      const std::vector<Animal> animals = make_animals(nq, diagonal_first, 5);
      const fs::path w = fs::current_path() / "many-combinations";
      fs::remove_all(w);
      fs::create_directories(w);
      write_data(animals, w);
      std::string screen;
      ASSERT_EQ(run_par_text(w, par_file(nq, static_cast<int>(animals.size())), "--like1", screen), 0) << screen;
      EXPECT_EQ(screen.find("too many combinations"), std::string::npos) << screen;
      std::ifstream in(w / "LogLikeOnly");
      double logl = 0;
      ASSERT_TRUE(in >> logl) << screen;
      const double want = dense_logl(nq, animals);
      EXPECT_NEAR(logl, want, 1e-8 * std::fabs(want));
    }
}

}  // namespace combinations_e2e
