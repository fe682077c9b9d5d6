// SNP regression with two SNP covariables of one trait, through the real
// program: each SNP's line per covariable ("name-1", "name-2") holds the
// generalised least-squares fit of both covariables together, formed here
// densely: V = Z A Z' 20 + I 40, P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1,
// b = (W'PW)^-1 W'Py, se = sqrt(diag (W'PW)^-1), W the two count columns
// (centring them changes nothing beside the sex effect).  A SNP whose
// second counts are all equal fits the first alone and gives the second
// zeros, marked on both lines.  One SNP covariable of two traits gives one
// line per SNP with both estimates, both standard errors and both t values,
// against the same fit of the two traits' records together.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "simulation/sim_run.h"

namespace zl::testing {

namespace {

using SnapMat = std::vector<std::vector<double>>;

SnapMat snap_mul(const SnapMat& a, const SnapMat& b) {
  SnapMat c(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k)
      for (std::size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}

SnapMat snap_t(const SnapMat& a) {
  SnapMat t(a[0].size(), std::vector<double>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

// Gauss-Jordan inverse of a small non-singular matrix.
SnapMat snap_inv(SnapMat a) {
  const std::size_t n = a.size();
  SnapMat b(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    const double d = a[c][c];
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= d, b[c][j] /= d;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
    }
  }
  return b;
}

// The numerator relationship matrix of the 8 animals by the tabular
// method (parents before their offspring, 0 an unknown parent).
SnapMat snap_nrm(const std::vector<int>& sire, const std::vector<int>& dam) {
  SnapMat A(8, std::vector<double>(8, 0.0));
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < i; ++j) {
      double v = 0.0;
      if (sire[i]) v += 0.5 * A[static_cast<std::size_t>(j)][static_cast<std::size_t>(sire[i] - 1)];
      if (dam[i]) v += 0.5 * A[static_cast<std::size_t>(j)][static_cast<std::size_t>(dam[i] - 1)];
      A[i][j] = A[j][i] = v;
    }
    A[i][i] = 1.0 + (sire[i] && dam[i] ? 0.5 * A[static_cast<std::size_t>(sire[i] - 1)][static_cast<std::size_t>(dam[i] - 1)] : 0.0);
  }
  return A;
}

}  // namespace

TEST(SnapSeveral, TwoCovariablesOfOneTraitAgainstGeneralisedLeastSquares) {
  const std::vector<int> sire{0, 0, 0, 1, 3, 1, 4, 3}, dam{0, 0, 0, 0, 2, 2, 5, 6}, sex{1, 2, 1, 1, 2, 2, 1, 1};
  const std::vector<double> y{4.1, 3.2, 5.6, 4.5, 2.9, 3.9, 3.5, 5.0};
  struct Snp {
    const char* name;
    const char* c1;
    const char* c2;
  };
  const Snp snps[] = {{"snpA", "21012012", "10201120"}, {"snpB", "00112211", "21100120"}, {"snpC", "12102201", "11111111"}};
  std::ostringstream ped, dat, allels;
  for (int a = 1; a <= 8; ++a) {
    ped << a << ' ' << sire[a - 1] << ' ' << dam[a - 1] << '\n';
    dat << a << ' ' << sex[a - 1] << ' ' << y[a - 1] << ' ' << 1 + (a * 3) % 5 << ' ' << 1 + (a * 7) % 4 << '\n';
  }
  for (const Snp& s : snps) allels << s.name << '\n' << s.c1 << '\n' << s.c2 << '\n';
  const std::string par =
      "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  y\n  snp1\n  snp2\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n"
      "  COV snp1(1)\n  COV snp2(1)\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  20.0\n"
      "VARIANCE residual 1\n  40.0\nSPECIAL\n  QTLEFF snp1(1) NAMES\n  QTLEFF snp2(1) NAMES\nEND\n";
  auto dir = fresh_dir("snap-several",
                       {{"run.par", par}, {"d.dat", dat.str()}, {"p.ped", ped.str()}, {"QTLAllels.dat", allels.str()}});
  ProgramRun r = run_program(dir, "--batch --snap run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(r.shows("3 SNPs processed")) << r.screen;

  // the dense reference
  const SnapMat A = snap_nrm(sire, dam);
  SnapMat V(8, std::vector<double>(8)), X(8, std::vector<double>(2, 0.0)), Y(8, std::vector<double>(1));
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) V[i][j] = 20.0 * A[i][j] + (i == j ? 40.0 : 0.0);
    X[i][static_cast<std::size_t>(sex[i] - 1)] = 1.0;
    Y[i][0] = y[i];
  }
  const SnapMat Vi = snap_inv(V);
  const SnapMat ViX = snap_mul(Vi, X);
  const SnapMat Q = snap_mul(snap_mul(ViX, snap_inv(snap_mul(snap_t(X), ViX))), snap_t(ViX));
  SnapMat P = Vi;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) P[i][j] -= Q[i][j];

  // the file: per SNP two lines "u se t name-i [all counts = v]", the
  // marker on the line of a covariable with one count only
  const auto lines = [&] {
    std::vector<std::string> v;
    std::istringstream in(r.file("QTLSolutions.dat"));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }();
  ASSERT_EQ(lines.size(), 6u) << r.file("QTLSolutions.dat");
  for (int s = 0; s < 3; ++s) {
    const bool mono = s == 2;
    const std::size_t k = mono ? 1 : 2;
    SnapMat W(8, std::vector<double>(k));
    for (int i = 0; i < 8; ++i) {
      W[i][0] = snps[s].c1[i] - '0';
      if (k == 2) W[i][1] = snps[s].c2[i] - '0';
    }
    const SnapMat M = snap_inv(snap_mul(snap_t(W), snap_mul(P, W)));
    const SnapMat b = snap_mul(M, snap_mul(snap_t(W), snap_mul(P, Y)));
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string& l = lines[static_cast<std::size_t>(2 * s) + i];
      SCOPED_TRACE(l);
      std::istringstream ls(l);
      double u = 0, se = 0, t = 0;
      std::string name;
      ls >> u >> se >> t >> name;
      EXPECT_EQ(name, std::string(snps[s].name) + "-" + std::to_string(i + 1));
      // only the line of the covariable whose counts are all the same
      EXPECT_EQ(l.find("all counts = 1") != std::string::npos, mono && i == 1);
      if (i < k) {
        const double want_se = std::sqrt(M[i][i]);
        EXPECT_NEAR(u, b[i][0], 1e-5 * (1.0 + std::fabs(b[i][0])));
        EXPECT_NEAR(se, want_se, 1e-5 * want_se);
        EXPECT_NEAR(t, b[i][0] / want_se, 1e-5 * (1.0 + std::fabs(b[i][0] / want_se)));
      } else {
        EXPECT_EQ(u, 0.0);
        EXPECT_EQ(se, 0.0);
        EXPECT_EQ(t, 0.0);
      }
    }
  }
  EXPECT_TRUE(r.shows("All allele counts are the same!")) << r.screen;
}

TEST(SnapSeveral, OneCovariableOfTwoTraitsAgainstGeneralisedLeastSquares) {
  const std::vector<int> sire{0, 0, 0, 1, 3, 1, 4, 3}, dam{0, 0, 0, 0, 2, 2, 5, 6}, sex{1, 2, 1, 1, 2, 2, 1, 1};
  const std::vector<double> y1{4.1, 3.2, 5.6, 4.5, 2.9, 3.9, 3.5, 5.0}, y2{7.0, 6.1, 8.8, 7.7, 5.2, 6.6, 6.9, 8.1};
  const char* counts[] = {"21012012", "00112211"};
  const double G[2][2] = {{20, 5}, {5, 15}}, R[2][2] = {{40, 10}, {10, 30}};
  std::ostringstream ped, dat, allels;
  for (int a = 1; a <= 8; ++a) {
    ped << a << ' ' << sire[a - 1] << ' ' << dam[a - 1] << '\n';
    dat << "1 " << a << ' ' << sex[a - 1] << ' ' << y1[a - 1] << ' ' << 1 + (a * 3) % 5 << '\n';
    dat << "2 " << a << ' ' << sex[a - 1] << ' ' << y2[a - 1] << ' ' << 1 + (a * 3) % 5 << '\n';
  }
  for (const char* c : counts) allels << c << '\n';
  const std::string par =
      "ANALYSIS MUV 2\nDATA d.dat\nTR1 trno\n  animal\n  sex 2\n  y1\n  snp\nTR2 trno\n  animal\n  sex 2\n  y2\n  snp\n"
      "END\nPEDIGREE p.ped\nMODEL\n  SUB animal 1 2\n  FIX sex 1 2\n  COV snp(1) 1 2\n  RAN animal NRM 1 2\n  TR y1 1\n"
      "  TR y2 2\nEND\nVARIANCE animal 2\n  20 5 15\nVARIANCE residual 2\n  40 10 30\nSPECIAL\n  QTLEFF snp(1)\nEND\n";
  auto dir = fresh_dir("snap-two-traits",
                       {{"run.par", par}, {"d.dat", dat.str()}, {"p.ped", ped.str()}, {"QTLAllels.dat", allels.str()}});
  ProgramRun r = run_program(dir, "--batch --snap run");
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(r.shows("2 SNPs processed")) << r.screen;

  // the records animal by animal, trait 1 then 2
  const SnapMat A = snap_nrm(sire, dam);
  SnapMat V(16, std::vector<double>(16)), X(16, std::vector<double>(4, 0.0)), Y(16, std::vector<double>(1));
  for (int i = 0; i < 16; ++i) {
    const int a = i / 2, t = i % 2;
    for (int j = 0; j < 16; ++j) {
      const int b = j / 2, u = j % 2;
      V[i][j] = A[a][b] * G[t][u] + (a == b ? R[t][u] : 0.0);
    }
    X[i][static_cast<std::size_t>(2 * t + sex[a] - 1)] = 1.0;
    Y[i][0] = t == 0 ? y1[a] : y2[a];
  }
  const SnapMat Vi = snap_inv(V);
  const SnapMat ViX = snap_mul(Vi, X);
  const SnapMat Q = snap_mul(snap_mul(ViX, snap_inv(snap_mul(snap_t(X), ViX))), snap_t(ViX));
  SnapMat P = Vi;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) P[i][j] -= Q[i][j];

  std::vector<std::string> lines;
  {
    std::istringstream in(r.file("QTLSolutions.dat"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u) << r.file("QTLSolutions.dat");
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(lines[static_cast<std::size_t>(s)]);
    SnapMat W(16, std::vector<double>(2, 0.0));
    for (int i = 0; i < 16; ++i) W[i][static_cast<std::size_t>(i % 2)] = counts[s][i / 2] - '0';
    const SnapMat M = snap_inv(snap_mul(snap_t(W), snap_mul(P, W)));
    const SnapMat b = snap_mul(M, snap_mul(snap_t(W), snap_mul(P, Y)));
    std::istringstream ls(lines[static_cast<std::size_t>(s)]);
    double v[6] = {};
    for (double& x : v) ls >> x;
    std::string name;
    ls >> name;
    EXPECT_EQ(name, "QTLeffect" + std::to_string(s + 1));
    for (std::size_t t = 0; t < 2; ++t) {
      const double se = std::sqrt(M[t][t]);
      EXPECT_NEAR(v[t], b[t][0], 1e-5 * (1.0 + std::fabs(b[t][0])));
      EXPECT_NEAR(v[2 + t], se, 1e-5 * se);
      EXPECT_NEAR(v[4 + t], b[t][0] / se, 1e-5 * (1.0 + std::fabs(b[t][0] / se)));
    }
  }
}

}  // namespace zl::testing
