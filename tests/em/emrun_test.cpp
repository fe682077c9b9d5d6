// Search type 5 through the estimation driver, with the run options as the
// command line gives them: the six-animal model for one round ("--emalg1"),
// and the one-way data for one and two traits to convergence by EM and by
// PX-EM ("--emalg5000,1e-9", "--pxem5000,1e-9"), estimates from
// "BestPoint" against the dense and ANOVA / MANOVA values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/variances.h"
#include "io/units.h"
#include "mmm/densecalc.h"
#include "run/runoptions.h"
#include "run/tweaks.h"
#include "run/zelmor.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/reset.h"
#include "test_files.h"
#include "test_matrices.h"

namespace zl {

namespace {

struct Ran {
  bool stopped = false;
  std::string screen;
};

// The stages of a run up to the end of the estimation (after_tweaks runs
// after the option tweaks).
Ran run_to_estimates(const std::vector<std::string>& args, const std::function<void()>& after_tweaks = [] {}) {
  set_command_line(args);
  Ran r;
  ::testing::internal::CaptureStdout();
  try {
    start_run();
    read_inputs();
    set_up_equations();
    order_equations();
    tweak_more();
    after_tweaks();
    set_up_evaluations();
    estimate_run();
  } catch (const Stop&) {
    r.stopped = true;
  }
  io::close_all_units();
  r.screen = ::testing::internal::GetCapturedStdout();
  return r;
}

// "BestPoint": log L on the first line, then the components one a line.
std::vector<double> best_point(double& xlike) {
  std::istringstream in(testing_files::slurp("BestPoint"));
  std::string line;
  std::getline(in, line);
  xlike = std::stod(line);
  std::vector<double> v;
  double x = 0.0;
  while (in >> x) v.push_back(x);
  return v;
}

// One-way data: groups g = 1..8 of individuals r = 1..4, traits 1..nt.
void oneway_files(int nt);
// Four traits: residual 6 on the diagonal (8 for trait 2), 1 off it; group
// 30 and 5.
void oneway4_files() {
  oneway_files(4);
  std::string par = "ANALYSIS MUV 4\nDATA d.dat\n";
  for (int t = 1; t <= 4; ++t) par += "TR" + std::to_string(t) + "\n  id 40\n  one 2\n  group 10\n  y" + std::to_string(t) + "\n";
  par += "END\nMODEL\n  SUB id 1 2 3 4\n  FIX one 1 2 3 4\n  RAN group IDE 1 2 3 4\n";
  for (int t = 1; t <= 4; ++t) par += "  TR y" + std::to_string(t) + " " + std::to_string(t) + "\n";
  par += "END\nVARIANCE group 4\n  30 5 5 5 30 5 5 30 5 30\nVARIANCE residual 4\n  6 1 1 1 8 1 1 6 1 6\n";
  testing_files::write_file("run.par", par);
}
void oneway_files(int nt) {
  std::ostringstream d;
  for (int g = 1; g <= 8; ++g)
    for (int r = 1; r <= 4; ++r)
      for (int t = 1; t <= nt; ++t) {
        if (nt > 1) d << t << " ";
        d << 4 * (g - 1) + r << " 1 " << g << " "
          << 10 * t + (13 * g * g + 10 * g * t + 5 * t) % 21 + (10 * g * r + 3 * r * r * t + 8 * r + 13 * g * t) % 9
          << "\n";
      }
  testing_files::write_file("d.dat", d.str());
  if (nt == 1)
    testing_files::write_file("run.par",
                              "ANALYSIS UNI\nDATA d.dat\n  id 40\n  one 2\n  group 10\n  y1\nEND\nMODEL\n  SUB id\n"
                              "  FIX one\n  RAN group IDE\n  TRAIT y1\nEND\nVARIANCE group 1\n  30\n"
                              "VARIANCE residual 1\n  6\n");
  else
    testing_files::write_file(
        "run.par",
        "ANALYSIS MUV 2\nDATA d.dat\nTR1\n  id 40\n  one 2\n  group 10\n  y1\nTR2\n  id 40\n  one 2\n  group 10\n"
        "  y2\nEND\nMODEL\n  SUB id 1 2\n  FIX one 1 2\n  RAN group IDE 1 2\n  TR y1 1\n  TR y2 2\nEND\n"
        "VARIANCE group 2\n  30 5 30\nVARIANCE residual 2\n  6 1 8\n");
}

// ---- one EM round by dense algebra -------------------------------------------

using Mat = std::vector<std::vector<double>>;  // 0-based

Mat zeros(std::size_t r, std::size_t c) { return Mat(r, std::vector<double>(c, 0.0)); }

// Inverse of a symmetric positive definite matrix by Gauss-Jordan.
Mat inverse(Mat a) {
  const std::size_t n = a.size();
  Mat b = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double p = a[c][c];
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= p, b[c][j] /= p;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
    }
  }
  return b;
}

// Numerator relationships by the tabular method; animals 1..n, parents
// before offspring, 0 unknown.
Mat relationships(const std::vector<int>& sire, const std::vector<int>& dam) {
  const std::size_t n = sire.size();
  Mat a = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const int s = sire[i], d = dam[i];
    for (std::size_t j = 0; j < i; ++j) {
      double x = 0.0;
      if (s) x += 0.5 * a[j][static_cast<std::size_t>(s - 1)];
      if (d) x += 0.5 * a[j][static_cast<std::size_t>(d - 1)];
      a[i][j] = a[j][i] = x;
    }
    a[i][i] = 1.0 + (s && d ? 0.5 * a[static_cast<std::size_t>(s - 1)][static_cast<std::size_t>(d - 1)] : 0.0);
  }
  return a;
}

// A random effect: design z (records x levels*m, level-major), relationship
// inverse ainv (levels x levels), covariance k (m x m) of the point.
struct DenseEffect {
  Mat z, ainv, k;
};

// One EM round at the point: C = W'R^-1 W + blockdiag(0, K^-1 (x) A^-1)
// with W = [X Z...] and R the records' residual matrix; per record
// s = e^2 + w'C w, and ss(i, j) = e_i e_j + w_i'C w_j; per effect the new
// (u_i'A^-1 u_j + tr(A^-1 C^ij)) / levels.
struct DenseRound {
  std::vector<double> s;
  Mat ss;
  std::vector<Mat> knew;
};
DenseRound dense_em_round(const std::vector<double>& y, const Mat& x, const std::vector<DenseEffect>& effs,
                          const Mat& r) {
  const std::size_t n = y.size();
  const Mat ri = inverse(r);
  std::vector<std::vector<double>> w(n);
  for (std::size_t a = 0; a < n; ++a) {
    w[a] = x[a];
    for (const auto& e : effs) w[a].insert(w[a].end(), e.z[a].begin(), e.z[a].end());
  }
  const std::size_t ne = w[0].size();
  Mat c = zeros(ne, ne);
  std::vector<double> rhs(ne, 0.0);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      if (ri[a][b] == 0.0) continue;
      for (std::size_t i = 0; i < ne; ++i) {
        rhs[i] += w[a][i] * ri[a][b] * y[b];
        for (std::size_t j = 0; j < ne; ++j) c[i][j] += w[a][i] * ri[a][b] * w[b][j];
      }
    }
  std::size_t off = x[0].size();
  std::vector<std::size_t> first;
  for (const auto& e : effs) {
    first.push_back(off);
    const std::size_t m = e.k.size(), nl = e.ainv.size();
    const Mat ki = inverse(e.k);
    for (std::size_t l = 0; l < nl; ++l)
      for (std::size_t l2 = 0; l2 < nl; ++l2)
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t j = 0; j < m; ++j) c[off + l * m + i][off + l2 * m + j] += e.ainv[l][l2] * ki[i][j];
    off += nl * m;
  }
  const Mat ci = inverse(c);
  std::vector<double> sol(ne, 0.0);
  for (std::size_t i = 0; i < ne; ++i)
    for (std::size_t j = 0; j < ne; ++j) sol[i] += ci[i][j] * rhs[j];
  DenseRound d;
  std::vector<double> e(n, 0.0);
  for (std::size_t a = 0; a < n; ++a) {
    e[a] = y[a];
    for (std::size_t i = 0; i < ne; ++i) e[a] -= w[a][i] * sol[i];
  }
  d.ss = zeros(n, n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      double wcw = 0.0;
      for (std::size_t i = 0; i < ne; ++i)
        for (std::size_t j = 0; j < ne; ++j) wcw += w[a][i] * ci[i][j] * w[b][j];
      d.ss[a][b] = e[a] * e[b] + wcw;
    }
  for (std::size_t a = 0; a < n; ++a) d.s.push_back(d.ss[a][a]);
  for (std::size_t k = 0; k < effs.size(); ++k) {
    const auto& ef = effs[k];
    const std::size_t m = ef.k.size(), nl = ef.ainv.size(), b = first[k];
    Mat kn = zeros(m, m);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        double v = 0.0;
        for (std::size_t l = 0; l < nl; ++l)
          for (std::size_t l2 = 0; l2 < nl; ++l2)
            v += ef.ainv[l][l2] * (sol[b + l * m + i] * sol[b + l2 * m + j] + ci[b + l * m + i][b + l2 * m + j]);
        kn[i][j] = v / static_cast<double>(nl);
      }
    d.knew.push_back(kn);
  }
  return d;
}
DenseRound dense_em_round(const std::vector<double>& y, const Mat& x, const std::vector<DenseEffect>& effs,
                          const std::vector<double>& rdiag) {
  Mat r = zeros(rdiag.size(), rdiag.size());
  for (std::size_t a = 0; a < rdiag.size(); ++a) r[a][a] = rdiag[a];
  return dense_em_round(y, x, effs, r);
}

// The EM step of a residual matrix linear in its parameters, R = sum
// theta_i dR_i: T theta_new = q with T(i, j) = tr(R^-1 dR_i R^-1 dR_j) and
// q(i) = tr(R^-1 dR_i R^-1 S), S the round's expected sums ss.
std::vector<double> dense_residual_step(const Mat& r, const std::vector<Mat>& dr, const Mat& ss) {
  const std::size_t n = r.size(), np = dr.size();
  const Mat ri = inverse(r);
  auto mul = [n](const Mat& a, const Mat& b) {
    Mat c = zeros(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k)
        if (a[i][k] != 0.0)
          for (std::size_t j = 0; j < n; ++j) c[i][j] += a[i][k] * b[k][j];
    return c;
  };
  auto trace = [n](const Mat& a, const Mat& b) {
    double t = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) t += a[i][j] * b[j][i];
    return t;
  };
  std::vector<Mat> g;  // R^-1 dR_i R^-1
  for (const Mat& d : dr) g.push_back(mul(mul(ri, d), ri));
  Mat t = zeros(np, np);
  std::vector<double> q(np, 0.0);
  for (std::size_t i = 0; i < np; ++i) {
    q[i] = trace(g[i], ss);
    for (std::size_t j = 0; j < np; ++j) t[i][j] = trace(g[i], dr[j]);
  }
  const Mat ti = inverse(t);
  std::vector<double> theta(np, 0.0);
  for (std::size_t i = 0; i < np; ++i)
    for (std::size_t j = 0; j < np; ++j) theta[i] += ti[i][j] * q[j];
  return theta;
}

using testing_matrices::within_digits;

class EmRun : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    reset_state();
    io::close_all_units();
    for (const char* f : {"ZELMOR.log", "Iterates", "BestPoint", "d.dat", "p.ped", "run.par"}) std::filesystem::remove(f);
  }
};

}  // namespace

// Six animals (residual 2, animal 1), one EM round: the residual (e'e +
// tr(WCW'))/6 and the animal variance (u'A^-1u + tr(A^-1 C_aa))/6, log L
// at the new point, and the unconverged close.
TEST_F(EmRun, OneRoundOnTheSixAnimals) {
  testing_files::write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 2\n");
  testing_files::write_file("d.dat", "1 1 10.1\n2 2 11.3\n3 1 9.7\n4 2 12.2\n5 1 10.9\n6 2 11.8\n");
  testing_files::write_file("run.par",
                            "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
                            "  FIX sex\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  1.0\n"
                            "VARIANCE residual 1\n  2.0\n");
  Ran r = run_to_estimates({"--emalg1", "--batch", "run"});
  ASSERT_FALSE(r.stopped) << r.screen;
  double xlike = 0.0;
  std::vector<double> v = best_point(xlike);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(within_digits(v[0], 1.054638369, 8)) << v[0];
  EXPECT_TRUE(within_digits(v[1], 0.8736350455, 8)) << v[1];
  EXPECT_NEAR(xlike, -2.307957, 1e-6);
  const std::string it = testing_files::slurp("Iterates");
  EXPECT_NE(it.find("EM    1"), std::string::npos) << it;
  EXPECT_NE(it.find("*** (PX-) EM has not converged !"), std::string::npos) << it;
}

// One and two traits, EM and PX-EM, on the sparse and the dense route, to
// convergence: the ANOVA and MANOVA estimates, log L, the converged close,
// and no round that lowers log L.
TEST_F(EmRun, OneWayDataToConvergence) {
  struct Case {
    int nt;
    std::vector<double> want;
    double xlike;
  };
  const Case cases[] = {{1, {6.260417, 35.014137}, -56.694042},
                        {2, {6.260417, -0.364583, 5.385417, 35.014137, 2.485119, 38.715030}, -111.838603}};
  for (const Case& c : cases)
    for (const char* route : {"--batch", "--dense"}) {
      for (const char* opt : {"--emalg5000,1e-9", "--pxem5000,1e-9"}) {
        SCOPED_TRACE(std::string(opt) + " " + route + " traits " + std::to_string(c.nt));
        clean();
        oneway_files(c.nt);
        Ran r = run_to_estimates({opt, route, "--batch", "run"});
        ASSERT_FALSE(r.stopped) << r.screen;
        EXPECT_TRUE(maximise.converged);
        double xlike = 0.0;
        std::vector<double> v = best_point(xlike);
        ASSERT_EQ(v.size(), c.want.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(within_digits(v[i], c.want[i], 5)) << i << " " << v[i];
        EXPECT_NEAR(xlike, c.xlike, 1e-6);
        const std::string it = testing_files::slurp("Iterates");
        EXPECT_NE(it.find("*** (PX-) EM has converged"), std::string::npos) << it;
        // the change in log L of every round (fourth column) is not below -1e-6
        std::istringstream in(it);
        std::string line;
        int rounds = 0;
        while (std::getline(in, line)) {
          if (line.rfind("EM", 0) != 0 && line.rfind("PX", 0) != 0) continue;
          std::istringstream w(line);
          std::string tag;
          int n = 0;
          double x = 0.0, dd = 0.0;
          w >> tag >> n >> x >> dd;
          if (n > 0) {
            EXPECT_GT(dd, -1e-6) << line;
          }
          ++rounds;
        }
        EXPECT_GT(rounds, 2);
        const bool px = std::string(opt).rfind("--pxem", 0) == 0;
        EXPECT_EQ(it.find("\nPX    1") != std::string::npos, px) << it;
      }
    }
}

// Time-selected residual covariances of repeated records ("RPTCOV TSELECT",
// each subject's own residual matrix from its records' time classes; the
// option tweaks send such runs to AI-REML, so the test takes them back to
// EM): with every record in one time class the subject's matrix is the
// residual matrix of its traits, and EM reaches the MANOVA estimates of
// the two-trait one-way data.
TEST_F(EmRun, OwnResidualMatricesOfTimeClassesReachTheManovaEstimates) {
  oneway_files(2);
  std::string d = testing_files::slurp("d.dat"), withtime;
  std::istringstream in(d);
  for (std::string line; std::getline(in, line);) withtime += line + " 1\n";
  testing_files::write_file("d.dat", withtime);
  testing_files::write_file(
      "run.par",
      "ANALYSIS MUV 2\nDATA d.dat\nTR1\n  id 40\n  one 2\n  group 10\n  y1\n  time 2\nTR2\n  id 40\n  one 2\n"
      "  group 10\n  y2\n  time 2\nEND\nMODEL\n  SUB id 1 2\n  FIX one 1 2\n  RAN group IDE 1 2\n  TR y1 1\n"
      "  TR y2 2\nEND\nVARIANCE group 2\n  30 5 30\nVARIANCE residual 2\n  6 1 8\n"
      "SPECIAL\n  RPTCOV TSELECT time\nEND\n");
  Ran r = run_to_estimates({"--emalg5000,1e-9", "--batch", "run"}, [] {
    ASSERT_TRUE(options.carry_tvar);
    maximise.search_type = 5;
    options.emalgorithm = true;
    options.aireml = false;
    options.pxai_set = false;
    covs2parvec(false, false);
  });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(maximise.converged);
  const std::vector<double> want{6.260417, -0.364583, 5.385417, 35.014137, 2.485119, 38.715030};
  double xlike = 0.0;
  const std::vector<double> v = best_point(xlike);
  ASSERT_EQ(v.size(), want.size());
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(within_digits(v[i], want[i], 5)) << i << " " << v[i];
  EXPECT_NEAR(xlike, -111.838603, 1e-6);
}

// Two crossed random effects (group g = 1..8, position r = 1..4, one record
// a cell), joint PX-EM to convergence on the sparse and the dense route:
// the balanced two-way ANOVA estimates worked from the records here,
// MSE, (MS_g - MSE)/4 and (MS_r - MSE)/8.
TEST_F(EmRun, CrossedEffectsReachTheAnovaEstimates) {
  double y[9][5] = {}, m = 0.0, gm[9] = {}, rm[5] = {};
  std::ostringstream dat;
  for (int g = 1; g <= 8; ++g)
    for (int r = 1; r <= 4; ++r) {
      y[g][r] = 10 + (13 * g * g + 10 * g + 5) % 21 + (10 * g * r + 3 * r * r + 8 * r + 13 * g) % 9 + 2 * r;
      dat << 4 * (g - 1) + r << " 1 " << g << " " << r << " " << y[g][r] << "\n";
      m += y[g][r] / 32.0, gm[g] += y[g][r] / 4.0, rm[r] += y[g][r] / 8.0;
    }
  double ssg = 0.0, ssr = 0.0, sst = 0.0;
  for (int g = 1; g <= 8; ++g) ssg += 4.0 * (gm[g] - m) * (gm[g] - m);
  for (int r = 1; r <= 4; ++r) ssr += 8.0 * (rm[r] - m) * (rm[r] - m);
  for (int g = 1; g <= 8; ++g)
    for (int r = 1; r <= 4; ++r) sst += (y[g][r] - m) * (y[g][r] - m);
  const double mse = (sst - ssg - ssr) / 21.0;
  const std::vector<double> want{mse, (ssg / 7.0 - mse) / 4.0, (ssr / 3.0 - mse) / 8.0};
  for (const char* route : {"--batch", "--dense"}) {
    SCOPED_TRACE(route);
    clean();
    testing_files::write_file("d.dat", dat.str());
    testing_files::write_file("run.par",
                              "ANALYSIS UNI\nDATA d.dat\n  id 40\n  one 2\n  group 10\n  pos 5\n  y1\nEND\nMODEL\n"
                              "  SUB id\n  FIX one\n  RAN group IDE\n  RAN pos IDE\n  TRAIT y1\nEND\nVARIANCE group 1\n"
                              "  30\nVARIANCE pos 1\n  3\nVARIANCE residual 1\n  6\n");
    Ran r = run_to_estimates({"--pxem5000,1e-11", route, "--batch", "run"});
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_TRUE(maximise.converged);
    double xlike = 0.0;
    const std::vector<double> v = best_point(xlike);
    ASSERT_EQ(v.size(), want.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(within_digits(v[i], want[i], 5)) << i << " " << v[i];
    EXPECT_NE(testing_files::slurp("Iterates").find("\nPX    1"), std::string::npos);
  }
}

// One round with weighted records against the dense round at (2, 1), on
// the sparse and the dense route.  "WEIGHT w RESI": the residual variance
// of record i is theta w_i, so theta_new = sum (e_i^2 + w_i'C w_i) / w_i / 6.
// "WEIGHT w DESI": the design rows are w_i times the record's, the
// residual variance theta, so theta_new = sum (e_i^2 + w_i'C w_i) / 6.
TEST_F(EmRun, OneRoundWithWeightedRecords) {
  const std::vector<int> sire{0, 0, 1, 1, 4, 5}, dam{0, 0, 2, 0, 3, 2};
  const std::vector<double> y{10.1, 11.3, 9.7, 12.2, 10.9, 11.8}, wt{1.0, 2.0, 0.5, 4.0, 1.5, 3.0};
  for (const bool design : {false, true}) {
    Mat x = zeros(6, 2);
    DenseEffect animal{zeros(6, 6), inverse(relationships(sire, dam)), {{1.0}}};
    std::vector<double> rd(6);
    for (std::size_t a = 0; a < 6; ++a) {
      x[a][a % 2] = design ? wt[a] : 1.0;
      animal.z[a][a] = design ? wt[a] : 1.0;
      rd[a] = design ? 2.0 : 2.0 * wt[a];
    }
    const DenseRound d = dense_em_round(y, x, {animal}, rd);
    double theta = 0.0;
    for (std::size_t a = 0; a < 6; ++a) theta += d.s[a] / (design ? 1.0 : wt[a]) / 6.0;

    for (const char* route : {"--batch", "--dense"}) {
      SCOPED_TRACE(std::string(route) + (design ? " DESI" : " RESI"));
      clean();
      testing_files::write_file("p.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 4 3\n6 5 2\n");
      std::ostringstream dat;
      for (int a = 0; a < 6; ++a) dat << a + 1 << " " << 1 + a % 2 << " " << wt[a] << " " << y[a] << "\n";
      testing_files::write_file("d.dat", dat.str());
      testing_files::write_file("run.par",
                                std::string("ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  w\n  y\nEND\nPEDIGREE "
                                            "p.ped\nMODEL\n  FIX sex\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE "
                                            "animal 1\n  1.0\nVARIANCE residual 1\n  2.0\nSPECIAL\n  WEIGHT w ") +
                                    (design ? "DESI" : "RESI") + "\nEND\n");
      Ran r = run_to_estimates({"--emalg1", route, "--batch", "run"});
      ASSERT_FALSE(r.stopped) << r.screen;
      double xlike = 0.0;
      const std::vector<double> v = best_point(xlike);
      ASSERT_EQ(v.size(), 2u);
      EXPECT_NEAR(v[0], theta, 1e-9);
      EXPECT_NEAR(v[1], d.knew[0][0][0], 1e-9);
    }
  }
}

// One round of a Legendre random regression (animal NRM and pe IDE of
// order 2, residual classes by age, HET): each class's new variance is the
// mean of e^2 + w'C w over its records, each effect's new matrix
// (U'A^-1 U + tr(A^-1 C_uu)) / levels, all by dense algebra from the
// normalised Legendre basis at ages -1, 0, 1; sparse and dense route.
TEST_F(EmRun, OneRoundOfARandomRegression) {
  const std::vector<int> sire{0, 0, 0, 1, 1, 1, 4, 4, 6, 6}, dam{0, 0, 0, 2, 2, 3, 5, 5, 7, 8};
  struct Rec {
    int an, grp, age;
    double y;
  };
  const std::vector<Rec> recs{{1, 1, 100, 10.1}, {1, 1, 200, 12.3}, {2, 2, 100, 9.4},  {2, 2, 300, 15.2},
                              {3, 1, 200, 11.0}, {3, 1, 300, 14.1}, {4, 2, 100, 10.7}, {4, 2, 200, 12.9},
                              {5, 1, 100, 9.9},  {5, 1, 300, 14.8}, {6, 2, 200, 12.2}, {6, 2, 300, 15.9},
                              {7, 1, 100, 10.4}, {7, 1, 200, 13.1}, {8, 2, 300, 14.4}, {9, 1, 100, 11.2},
                              {9, 1, 200, 12.6}, {10, 2, 300, 16.0}};
  const std::size_t n = recs.size();
  Mat x = zeros(n, 2);
  DenseEffect animal{zeros(n, 20), inverse(relationships(sire, dam)), {{3.0, 0.5}, {0.5, 2.0}}};
  DenseEffect pe{zeros(n, 20), zeros(10, 10), {{2.0, 0.3}, {0.3, 1.5}}};
  for (std::size_t l = 0; l < 10; ++l) pe.ainv[l][l] = 1.0;
  std::vector<double> y, rd;
  for (std::size_t i = 0; i < n; ++i) {
    const Rec& c = recs[i];
    const double t = (c.age - 200) / 100.0, phi[2] = {std::sqrt(0.5), std::sqrt(1.5) * t};
    x[i][static_cast<std::size_t>(c.grp - 1)] = 1.0;
    for (std::size_t j = 0; j < 2; ++j) {
      animal.z[i][static_cast<std::size_t>(c.an - 1) * 2 + j] = phi[j];
      pe.z[i][static_cast<std::size_t>(c.an - 1) * 2 + j] = phi[j];
    }
    y.push_back(c.y);
    rd.push_back(c.age < 300 ? 1.0 : 1.5);
  }
  const DenseRound d = dense_em_round(y, x, {animal, pe}, rd);
  double s1 = 0.0, s2 = 0.0;
  int n1 = 0, n2 = 0;
  for (std::size_t i = 0; i < n; ++i) (recs[i].age < 300 ? (s1 += d.s[i], ++n1) : (s2 += d.s[i], ++n2));
  const std::vector<double> want{s1 / n1,          s2 / n2,          d.knew[0][0][0], d.knew[0][0][1],
                                 d.knew[0][1][1], d.knew[1][0][0], d.knew[1][0][1], d.knew[1][1][1]};

  for (const char* route : {"--batch", "--dense"}) {
    SCOPED_TRACE(route);
    clean();
    std::ostringstream ped, dat;
    for (std::size_t i = 0; i < 10; ++i) ped << i + 1 << " " << sire[i] << " " << dam[i] << "\n";
    for (const Rec& c : recs) dat << c.an << " " << c.an << " " << c.grp << " " << c.age << " " << c.y << "\n";
    testing_files::write_file("p.ped", ped.str());
    testing_files::write_file("d.dat", dat.str());
    testing_files::write_file(
        "run.par",
        "ANALYSIS RR\nDATA d.dat\n  animal\n  pe 10\n  grp 2\n  age 3\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
        "  RRC age\n  FIX grp\n  RAN animal(2,LEG) NRM\n  RAN pe(2,LEG) IDE\n  TRAIT y\nEND\n"
        "VARIANCE animal 2\n  3 0.5 2\nVARIANCE pe 2\n  2 0.3 1.5\nVARIANCE residual 1 HET 2\n"
        "  100 200 1.0\n  300 300 1.5\n");
    Ran r = run_to_estimates({"--emalg1", route, "--batch", "run"});
    ASSERT_FALSE(r.stopped) << r.screen;
    double xlike = 0.0;
    const std::vector<double> v = best_point(xlike);
    ASSERT_EQ(v.size(), want.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-9) << i;
  }
}

// One round of a correlated pair of random regressions of unequal orders
// (animal of order 3 and dam of order 2 in one joint matrix of order 5,
// pe beside them): the dam's design row has its own two positions, so
// each class's new residual variance is the mean of e^2 + w'C w over its
// records with w from the dense design; every new matrix as above.  An
// order-3 regression on three ages leaves the equations poorly
// conditioned: both sides agree to about 1e-7.
TEST_F(EmRun, OneRoundOfAPairOfUnequalOrders) {
  const std::vector<int> sire{0, 0, 0, 1, 1, 1, 4, 4, 6, 6}, dam{0, 0, 0, 2, 2, 3, 5, 5, 7, 8};
  struct Rec {
    int an, grp, age;
    double y;
  };
  const std::vector<Rec> recs{{1, 1, 100, 10.1}, {1, 1, 200, 12.3}, {2, 2, 100, 9.4},  {2, 2, 300, 15.2},
                              {3, 1, 200, 11.0}, {3, 1, 300, 14.1}, {4, 2, 100, 10.7}, {4, 2, 200, 12.9},
                              {5, 1, 100, 9.9},  {5, 1, 300, 14.8}, {6, 2, 200, 12.2}, {6, 2, 300, 15.9},
                              {7, 1, 100, 10.4}, {7, 1, 200, 13.1}, {8, 2, 300, 14.4}, {9, 1, 100, 11.2},
                              {9, 1, 200, 12.6}, {10, 2, 300, 16.0}};
  auto dam_of = [&](int an) { return dam[static_cast<std::size_t>(an - 1)] > 0 ? dam[static_cast<std::size_t>(an - 1)] : 2; };
  const std::size_t n = recs.size();
  Mat x = zeros(n, 2);
  const Mat kg{{3, 0.5, 0.2, 0.4, 0.1}, {0.5, 2, 0.2, 0.2, 0.3}, {0.2, 0.2, 1, 0.1, 0.1}, {0.4, 0.2, 0.1, 1.5, 0.2},
               {0.1, 0.3, 0.1, 0.2, 1}};
  DenseEffect pair{zeros(n, 50), inverse(relationships(sire, dam)), kg};
  DenseEffect pe{zeros(n, 20), zeros(10, 10), {{2.0, 0.3}, {0.3, 1.5}}};
  for (std::size_t l = 0; l < 10; ++l) pe.ainv[l][l] = 1.0;
  std::vector<double> y, rd;
  for (std::size_t i = 0; i < n; ++i) {
    const Rec& c = recs[i];
    const double t = (c.age - 200) / 100.0;
    const double phi[3] = {std::sqrt(0.5), std::sqrt(1.5) * t, std::sqrt(2.5) * (1.5 * t * t - 0.5)};
    x[i][static_cast<std::size_t>(c.grp - 1)] = 1.0;
    for (std::size_t j = 0; j < 3; ++j) pair.z[i][static_cast<std::size_t>(c.an - 1) * 5 + j] = phi[j];
    for (std::size_t j = 0; j < 2; ++j) {
      pair.z[i][static_cast<std::size_t>(dam_of(c.an) - 1) * 5 + 3 + j] += phi[j];
      pe.z[i][static_cast<std::size_t>(c.an - 1) * 2 + j] = phi[j];
    }
    y.push_back(c.y);
    rd.push_back(c.age < 300 ? 1.0 : 1.5);
  }
  const DenseRound d = dense_em_round(y, x, {pair, pe}, rd);
  double s1 = 0.0, s2 = 0.0;
  int n1 = 0, n2 = 0;
  for (std::size_t i = 0; i < n; ++i) (recs[i].age < 300 ? (s1 += d.s[i], ++n1) : (s2 += d.s[i], ++n2));
  std::vector<double> want{s1 / n1, s2 / n2};
  for (const Mat& k : d.knew)
    for (std::size_t i = 0; i < k.size(); ++i)
      for (std::size_t j = i; j < k.size(); ++j) want.push_back(k[i][j]);

  for (const char* route : {"--batch", "--dense"}) {
    SCOPED_TRACE(route);
    clean();
    std::ostringstream ped, dat;
    for (std::size_t i = 0; i < 10; ++i) ped << i + 1 << " " << sire[i] << " " << dam[i] << "\n";
    for (const Rec& c : recs)
      dat << c.an << " " << dam_of(c.an) << " " << c.an << " " << c.grp << " " << c.age << " " << c.y << "\n";
    testing_files::write_file("p.ped", ped.str());
    testing_files::write_file("d.dat", dat.str());
    testing_files::write_file(
        "run.par",
        "ANALYSIS RR\nDATA d.dat\n  animal\n  dam 10\n  pe 10\n  grp 2\n  age 3\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
        "  RRC age\n  FIX grp\n  RAN animal(3,LEG) NRM\n  RAN dam(2,LEG) NRM\n  RAN pe(2,LEG) IDE\n  TRAIT y\nEND\n"
        "VARIANCE animal+dam 5\n  3 0.5 0.2 0.4 0.1\n  2 0.2 0.2 0.3\n  1 0.1 0.1\n  1.5 0.2\n  1\n"
        "VARIANCE pe 2\n  2 0.3 1.5\nVARIANCE residual 1 HET 2\n  100 200 1.0\n  300 300 1.5\n");
    Ran r = run_to_estimates({"--emalg1", route, "--batch", "run"});
    ASSERT_FALSE(r.stopped) << r.screen;
    double xlike = 0.0;
    const std::vector<double> v = best_point(xlike);
    ASSERT_EQ(v.size(), want.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-6 * (1.0 + std::abs(want[i]))) << i;
  }
}

// One round of a social random regression: besides its own animal's
// regression (animal NRM), each record takes the "soc" regression (NRM) of
// every pen mate, scaled by the pen's dilution factor, so S of a subject
// holds the mates' coefficients in W C W'.  One trait with residual
// classes by age, with and without dilution (animal 10 alone in its pen),
// and two traits with a residual matrix of the traits recorded together
// (each record takes its own trait's coefficients of each mate): the new
// residual parameters from the EM step on the dense S, each effect's new
// matrix (U'A^-1 U + tr(A^-1 C_uu)) / levels; sparse and dense route.
TEST_F(EmRun, OneRoundOfASocialRandomRegression) {
  const std::vector<int> sire{0, 0, 0, 1, 1, 1, 4, 4, 6, 6}, dam{0, 0, 0, 2, 2, 3, 5, 5, 7, 8};
  struct Rec {
    int trait, an, grp, age;
    double y;
  };
  std::vector<Rec> one{{1, 1, 1, 100, 10.1}, {1, 1, 1, 200, 12.3}, {1, 2, 2, 100, 9.4},  {1, 2, 2, 300, 15.2},
                       {1, 3, 1, 200, 11.0}, {1, 3, 1, 300, 14.1}, {1, 4, 2, 100, 10.7}, {1, 4, 2, 200, 12.9},
                       {1, 5, 1, 100, 9.9},  {1, 5, 1, 300, 14.8}, {1, 6, 2, 200, 12.2}, {1, 6, 2, 300, 15.9},
                       {1, 7, 1, 100, 10.4}, {1, 7, 1, 200, 13.1}, {1, 8, 2, 300, 14.4}, {1, 9, 1, 100, 11.2},
                       {1, 9, 1, 200, 12.6}, {1, 10, 2, 300, 16.0}};
  // two traits: a trait-2 record beside each animal's first record, the
  // data sorted by animal and trait
  std::vector<Rec> two;
  for (std::size_t i = 0; i < one.size(); ++i) {
    two.push_back(one[i]);
    if (i == 0 || one[i - 1].an != one[i].an)
      two.push_back({2, one[i].an, one[i].grp, one[i].age, 0.5 * one[i].y + 0.1 * one[i].an});
  }
  std::stable_sort(two.begin(), two.end(),
                   [](const Rec& a, const Rec& b) { return a.an != b.an ? a.an < b.an : a.trait < b.trait; });
  auto pen = [](int an) { return an == 10 ? 4 : an % 3 + 1; };
  // tol: the inverses of the two-trait covariance matrices (order 4) come
  // from an iterative eigen-decomposition, good to about 1e-10
  struct Case {
    const char* name;
    int nt;
    const char* social;
    double (*dilution)(int);
    double tol;
  };
  const Case cases[] = {
      {"one trait", 1, "SOCIAL soc pen 10", [](int) { return 1.0; }, 1e-9},
      {"one trait, diluted", 1, "SOCIAL soc pen 10 1 NTWO", [](int n) { return 1.0 / (n - 1); }, 1e-9},
      {"two traits", 2, "SOCIAL soc pen 10", [](int) { return 1.0; }, 1e-7},
  };
  const Mat ka1{{3.0, 0.5}, {0.5, 2.0}}, ks1{{1.0, 0.2}, {0.2, 0.8}};
  const Mat ka2{{3, 0.5, 1, 0.2}, {0.5, 2, 0.2, 0.5}, {1, 0.2, 2, 0.3}, {0.2, 0.5, 0.3, 1.5}};
  const Mat ks2{{2, 0.3, 0.5, 0.1}, {0.3, 1.5, 0.1, 0.2}, {0.5, 0.1, 1.2, 0.2}, {0.1, 0.2, 0.2, 1}};
  const Mat re2{{2.0, 0.5}, {0.5, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // dense: the animal's and the mates' coefficients of the record's trait
    const std::vector<Rec>& recs = c.nt == 1 ? one : two;
    const std::size_t n = recs.size(), m = 2 * static_cast<std::size_t>(c.nt);
    Mat x = zeros(n, 2 * static_cast<std::size_t>(c.nt));
    DenseEffect animal{zeros(n, 10 * m), inverse(relationships(sire, dam)), c.nt == 1 ? ka1 : ka2};
    DenseEffect soc{zeros(n, 10 * m), animal.ainv, c.nt == 1 ? ks1 : ks2};
    std::vector<double> y;
    for (std::size_t i = 0; i < n; ++i) {
      const Rec& r = recs[i];
      const double t = (r.age - 200) / 100.0, phi[2] = {std::sqrt(0.5), std::sqrt(1.5) * t};
      const std::size_t q0 = 2 * static_cast<std::size_t>(r.trait - 1);
      x[i][q0 + static_cast<std::size_t>(r.grp - 1)] = 1.0;
      std::vector<int> mates;
      for (int a = 1; a <= 10; ++a)
        if (a != r.an && pen(a) == pen(r.an)) mates.push_back(a);
      const double f = mates.empty() ? 0.0 : c.dilution(static_cast<int>(mates.size()) + 1);
      for (std::size_t j = 0; j < 2; ++j) {
        animal.z[i][static_cast<std::size_t>(r.an - 1) * m + q0 + j] = phi[j];
        for (int a : mates) soc.z[i][static_cast<std::size_t>(a - 1) * m + q0 + j] += f * phi[j];
      }
      y.push_back(r.y);
    }
    // R: records of one animal at one age are correlated through the
    // traits; one trait: the classes 100-200 (1.0) and 300 (1.5)
    Mat rmat = zeros(n, n);
    std::vector<Mat> dr;
    const std::size_t nres = c.nt == 1 ? 2 : 3;
    for (std::size_t k = 0; k < nres; ++k) dr.push_back(zeros(n, n));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const Rec &a = recs[i], &b = recs[j];
        if (a.an != b.an || a.age != b.age) continue;
        if (c.nt == 1) {
          const std::size_t k = a.age < 300 ? 0 : 1;
          rmat[i][j] = k == 0 ? 1.0 : 1.5;
          dr[k][i][j] = 1.0;
        } else {
          const std::size_t ta = static_cast<std::size_t>(a.trait - 1), tb = static_cast<std::size_t>(b.trait - 1);
          rmat[i][j] = re2[ta][tb];
          dr[ta == tb ? 2 * ta : 1][i][j] = 1.0;  // r11, r12, r22
        }
      }
    const DenseRound d = dense_em_round(y, x, {animal, soc}, rmat);
    std::vector<double> want = dense_residual_step(rmat, dr, d.ss);
    for (const Mat& k : d.knew)
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i; j < m; ++j) want.push_back(k[i][j]);

    for (const char* route : {"--batch", "--dense"}) {
      SCOPED_TRACE(route);
      clean();
      std::ostringstream ped, dat;
      for (std::size_t i = 0; i < 10; ++i) ped << i + 1 << " " << sire[i] << " " << dam[i] << "\n";
      for (const Rec& r : recs) {
        if (c.nt > 1) dat << r.trait << " ";
        dat << r.an << " " << r.an << " " << r.grp << " " << pen(r.an) << " " << r.age << " " << r.y << "\n";
      }
      testing_files::write_file("p.ped", ped.str());
      testing_files::write_file("d.dat", dat.str());
      const std::string columns = "  animal\n  soc 10\n  grp 2\n  pen 4\n  age 3\n";
      testing_files::write_file(
          "run.par",
          c.nt == 1 ? "ANALYSIS RR\nDATA d.dat\n" + columns +
                          "  y\nEND\nPEDIGREE p.ped\nMODEL\n  RRC age\n  FIX grp\n  EXT pen\n  RAN animal(2,LEG) NRM\n"
                          "  RAN soc(2,LEG) NRM\n  TRAIT y\nEND\nVARIANCE animal 2\n  3 0.5 2\nVARIANCE soc 2\n"
                          "  1 0.2 0.8\nVARIANCE residual 1 HET 2\n  100 200 1.0\n  300 300 1.5\nSPECIAL\n  " +
                          c.social + "\nEND\n"
                    : "ANALYSIS MRR 2\nDATA d.dat\nTR1\n" + columns + "  y1\nTR2\n" + columns +
                          "  y2\nEND\nPEDIGREE p.ped\nMODEL\n  SUB animal 1 2\n  RRC age 1 2\n  FIX grp 1 2\n"
                          "  EXT pen 1 2\n  RAN animal(2,LEG) NRM 1 2\n  RAN soc(2,LEG) NRM 1 2\n  TR y1 1\n"
                          "  TR y2 2\nEND\nVARIANCE animal 4\n  3 0.5 1 0.2\n  2 0.2 0.5\n  2 0.3\n  1.5\n"
                          "VARIANCE soc 4\n  2 0.3 0.5 0.1\n  1.5 0.1 0.2\n  1.2 0.2\n  1\n"
                          "VARIANCE residual 2 HOM\n  2 0.5 1\nSPECIAL\n  " +
                          c.social + "\nEND\n");
      Ran r = run_to_estimates({"--emalg1", route, "--batch", "run"});
      ASSERT_FALSE(r.stopped) << r.screen;
      double xlike = 0.0;
      const std::vector<double> v = best_point(xlike);
      ASSERT_EQ(v.size(), want.size());
      for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], want[i], c.tol * (1.0 + std::abs(want[i]))) << i;
    }
  }
}

// Four traits (20 parameters) without an algorithm option: PX-EM rounds,
// then AI-REML iterates to convergence, at the MANOVA estimates, on the
// sparse and the dense route.
TEST_F(EmRun, FourTraitsByDefaultRunExpandedRoundsThenAireml) {
  const std::vector<double> want{6.260417,  -0.364583, -0.708333, -0.864583, 5.385417,  -0.864583, 0.104167,
                                 7.510417,  -1.083333, 8.041667,  35.014137, 2.485119,  -9.442336, -2.368676,
                                 38.715030, -5.914435, -3.575149, 36.817708, 3.043155,  24.936012};
  for (const char* route : {"--batch", "--dense"}) {
    SCOPED_TRACE(route);
    clean();
    oneway4_files();
    Ran r = run_to_estimates({route, "--batch", "run"});
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_EQ(maximise.search_type, 6);
    double xlike = 0.0;
    std::vector<double> v = best_point(xlike);
    ASSERT_EQ(v.size(), want.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(within_digits(v[i], want[i], 4)) << i << " " << v[i];
    EXPECT_NEAR(xlike, -228.312776, 1e-4);
    const std::string it = testing_files::slurp("Iterates");
    EXPECT_NE(it.find("\nPX    1"), std::string::npos) << it;
    EXPECT_NE(it.find("\nAI "), std::string::npos) << it;
    EXPECT_NE(it.find("*** AIREML has converged"), std::string::npos) << it;
  }
}

}  // namespace zl
