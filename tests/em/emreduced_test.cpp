// Reduced-rank EM: the full-model store against a dense Z'R^-1Z of the
// one-way data, the set-up's refusals of the records the full-model passes
// do not read, and PX-EM to the reduced-rank estimates of three traits
// with the group effect at rank 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "em/pxem.h"
#include "em/zhzstore.h"
#include "io/units.h"
#include "likelihood/likelihood.h"
#include "mmm/setups.h"
#include "run/runoptions.h"
#include "run/tweaks.h"
#include "run/zelmor.h"
#include "state/estimates_record.h"
#include "state/geneticgroups.h"
#include "state/maximise.h"
#include "test_matrices.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/reset.h"
#include "state/sparse.h"
#include "state/weightedanal.h"
#include "test_files.h"

namespace zl {

namespace {

// Trait t of individual r of group g (the one-way data of the EM tests).
int yval(int g, int r, int t) {
  return 10 * t + (13 * g * g + 10 * g * t + 5 * t) % 21 + (10 * g * r + 3 * r * r * t + 8 * r + 13 * g * t) % 9;
}

// Weight of individual r of a group in the weighted variant.
double weight(int r) { return 1.0 + 0.5 * (r % 3); }

// Three traits, a column of 1s as fixed effect, the group at rank 2; with
// weighted, a column of design weights (weight(r)) before the trait.
void oneway3_files(bool weighted = false) {
  std::ostringstream d;
  for (int g = 1; g <= 8; ++g)
    for (int r = 1; r <= 4; ++r)
      for (int t = 1; t <= 3; ++t) {
        d << t << " " << 4 * (g - 1) + r << " 1 " << g << " ";
        if (weighted) d << weight(r) << " ";
        d << yval(g, r, t) << "\n";
      }
  testing_files::write_file("d.dat", d.str());
  std::string par = "ANALYSIS MUV PC 3\nDATA d.dat\n";
  for (int t = 1; t <= 3; ++t)
    par += "TR" + std::to_string(t) + "\n  id 40\n  one 2\n  group 10\n" + (weighted ? "  w\n" : "") + "  y" +
           std::to_string(t) + "\n";
  par += "END\nMODEL\n  SUB id 1 2 3\n  FIX one 1 2 3\n  RAN group IDE 1 2 3\n";
  for (int t = 1; t <= 3; ++t) par += "  TR y" + std::to_string(t) + " " + std::to_string(t) + "\n";
  par += "END\nVARIANCE group 3 2\n  30 5 5 30 5 30\nVARIANCE residual 3\n  6 1 1 8 1 6\n";
  if (weighted) par += "SPECIAL\n  WEIGHT w DESI\nEND\n";
  testing_files::write_file("run.par", par);
}

// The stages of a run to the end of its set-up, and on to the end of the
// estimation when estimate is set.  False when the run stopped.
// setup_px false leaves the PX-EM set-up to the EM rounds: the set-up runs
// stage by stage without it.
bool run_set_up(const std::vector<std::string>& args, bool estimate, std::string* screen = nullptr,
                bool setup_px = true) {
  set_command_line(args);
  bool ok = true;
  ::testing::internal::CaptureStdout();
  try {
    if (setup_px) {
      prepare_run();
    } else {
      start_run();
      read_inputs();
      set_up_equations();
      order_equations();
      tweak_more();
      setup4like();
      setup4mmm();
      alloc_resids();
    }
    if (estimate) estimate_run();
  } catch (const Stop&) {
    ok = false;
  }
  io::close_all_units();
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (screen) *screen = out;
  return ok;
}

// The rounds of "Iterates" (lines of EM or PX rounds), each after the
// first checked not to lower log L (its change column).
int rounds_never_falling(const std::string& iterates) {
  std::istringstream lines(iterates);
  std::string line;
  int rounds = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("PX", 0) != 0 && line.rfind("EM", 0) != 0) continue;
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
  return rounds;
}

using testing_matrices::within_digits;

class EmReduced : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    reset_state();
    io::close_all_units();
    for (const char* f : {"ZELMOR.log", "Iterates", "BestPoint", "d.dat", "run.par", "recoded4.bin"})
      std::filesystem::remove(f);
  }
};

// Inverse of a 3 x 3 matrix.
std::vector<double> inverse3(const std::vector<double>& a) {
  auto A = [&](int i, int j) { return a[static_cast<std::size_t>(3 * i + j)]; };
  std::vector<double> c(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      c[static_cast<std::size_t>(3 * i + j)] = A(i1, j1) * A(i2, j2) - A(i1, j2) * A(i2, j1);
    }
  const double det = A(0, 0) * c[0] + A(0, 1) * c[3] + A(0, 2) * c[6];
  for (double& x : c) x /= det;
  return c;
}

// The REML estimates of the one-way data of three traits with the group
// covariance matrix at rank r, in closed form: with W and B the within and
// between sums of squares and products (24 and 7 degrees of freedom), in
// the canonical co-ordinates where W/24 is the identity and B/7 is
// diag(lambda), the r largest lambda keep a group variance of their own
// ((lambda - 1)/4, residual 1) and the others pool into the residual
// ((24 + 7 lambda)/31, group 0); then transformed back.  Upper triangles,
// row by row, of the residual then the group matrix.
std::vector<double> oneway3_closed_form(int rank) {
  double y[8][4][3], gm[8][3] = {}, m[3] = {};
  for (int g = 0; g < 8; ++g)
    for (int r = 0; r < 4; ++r)
      for (int t = 0; t < 3; ++t) {
        y[g][r][t] = yval(g + 1, r + 1, t + 1);
        gm[g][t] += y[g][r][t] / 4;
        m[t] += y[g][r][t] / 32;
      }
  double W[3][3] = {}, B[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int g = 0; g < 8; ++g) {
        B[i][j] += 4 * (gm[g][i] - m[i]) * (gm[g][j] - m[j]) / 7;
        for (int r = 0; r < 4; ++r) W[i][j] += (y[g][r][i] - gm[g][i]) * (y[g][r][j] - gm[g][j]) / 24;
      }
  // W/24 = L L', C = L^-1 (B/7) L^-T
  double L[3][3] = {}, Li[3][3] = {};
  for (int j = 0; j < 3; ++j) {
    double d = W[j][j];
    for (int k = 0; k < j; ++k) d -= L[j][k] * L[j][k];
    L[j][j] = std::sqrt(d);
    for (int i = j + 1; i < 3; ++i) {
      double x = W[i][j];
      for (int k = 0; k < j; ++k) x -= L[i][k] * L[j][k];
      L[i][j] = x / L[j][j];
    }
  }
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 3; ++i) {
      double x = i == c ? 1.0 : 0.0;
      for (int k = 0; k < i; ++k) x -= L[i][k] * Li[k][c];
      Li[i][c] = x / L[i][i];
    }
  std::vector<double> C(9, 0.0), lam, V;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) C[static_cast<std::size_t>(i + 3 * j)] += Li[i][a] * B[a][b] * Li[j][b];
  zl::testing_matrices::jacobi3(C, lam, V);
  double e[3], mm[3];
  for (int i = 0; i < 3; ++i) {
    const double li = lam[static_cast<std::size_t>(i)];
    e[i] = i < rank ? 1.0 : (24 + 7 * li) / 31;
    mm[i] = i < rank ? li : e[i];
  }
  // back: L V diag(x) V' L'
  auto back = [&](const double* x, int i, int j) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
      double a = 0.0, b = 0.0;
      for (int p = 0; p < 3; ++p) {
        a += L[i][p] * V[static_cast<std::size_t>(p + 3 * k)];
        b += L[j][p] * V[static_cast<std::size_t>(p + 3 * k)];
      }
      s += a * x[k] * b;
    }
    return s;
  };
  std::vector<double> out;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) out.push_back(back(e, i, j));
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) out.push_back((back(mm, i, j) - back(e, i, j)) / 4);
  return out;
}

}  // namespace

// A value pass at the starting point holds Z'R^-1Z and Z'R^-1y of the full
// model (fixed effect and group levels with three equations each), formed
// here densely, element for element; the compressed store has exactly the
// non-zero elements (gathered by the structure pass over several merges of
// its buffer) and no chain array.
TEST_F(EmReduced, StoreHoldsTheFullModelsDataPart) {
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "design weights" : "no weights");
    clean();
    oneway3_files(weighted);
    ASSERT_TRUE(run_set_up({"--pxem5000,1e-9", "--batch", "run"}, false));
    ASSERT_TRUE(std::filesystem::exists("recoded4.bin"));
    ::testing::internal::CaptureStdout();
    px_mmm_data(true, true);
    ::testing::internal::GetCapturedStdout();

    // dense: equations of trait t's fixed level and of group g, trait t
    const auto& px = pxempc;
    const int n = px.nsrow2;
    ASSERT_EQ(n, 3 + 8 * 3);
    auto fx = [&](int t) { return px.fx_start2(1, t) + 1; };
    auto gr = [&](int g, int t) { return px.rn_start2(1) + 3 * (g - 1) + t; };
    const std::vector<double> ri = inverse3({6, 1, 1, 1, 8, 1, 1, 1, 6});
    double mean[4] = {0, 0, 0, 0};
    for (int t = 1; t <= 3; ++t) {
      for (int g = 1; g <= 8; ++g)
        for (int r = 1; r <= 4; ++r) mean[t] += yval(g, r, t);
      mean[t] /= 32.0;
    }
    std::vector<double> D(static_cast<std::size_t>((n + 1) * (n + 1)), 0.0), rhs(static_cast<std::size_t>(n + 1), 0.0);
    auto Dm = [&](int i, int j) -> double& { return D[static_cast<std::size_t>(i * (n + 1) + j)]; };
    // design weights multiply every multiplier of a record, and the
    // records keep their trait values uncentred
    for (int g = 1; g <= 8; ++g)
      for (int r = 1; r <= 4; ++r)
        for (int s = 1; s <= 3; ++s)
          for (int t = 1; t <= 3; ++t) {
            const double m = weighted ? weight(r) : 1.0;
            const double w = ri[static_cast<std::size_t>(3 * (s - 1) + t - 1)] * m;
            for (int e : {fx(s), gr(g, s)}) {
              for (int f : {fx(t), gr(g, t)}) Dm(e, f) += w * m;
              rhs[static_cast<std::size_t>(e)] += w * (yval(g, r, t) - (weighted ? 0.0 : mean[t]));
            }
          }

    // the store, element for element
    const auto& st = px_lnklst;
    std::int64_t nonzero = 0;
    for (int e = 1; e <= n; ++e) {
      EXPECT_NEAR(st.zdia(e), Dm(e, e), 1e-10) << e;
      EXPECT_NEAR(st.zrhs(e), rhs[static_cast<std::size_t>(e)], 1e-9) << e;
      for (int f = 1; f < e; ++f) {
        const std::int64_t p = zhz_place(e, f);
        if (Dm(e, f) == 0.0) {
          EXPECT_EQ(p, 0) << e << " " << f;
          continue;
        }
        ++nonzero;
        ASSERT_GT(p, 0) << e << " " << f;
        EXPECT_NEAR(st.zhz(p), Dm(e, f), 1e-12) << e << " " << f;
        EXPECT_EQ(zhz_place(f, e), p);
      }
    }
    EXPECT_EQ(st.nrczhz, nonzero);
    EXPECT_EQ(st.jvcol.size(), nonzero);
    EXPECT_EQ(st.zhz.size(), nonzero);
    EXPECT_FALSE(st.jnext.allocated());
    EXPECT_EQ(st.jfirst(n + 1), nonzero + 1);

    // the set-up again: the same store, the factor's count untouched
    const std::int64_t maxlnz = sparse.maxlnz;
    ::testing::internal::CaptureStdout();
    pxem_setup();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sparse.maxlnz, maxlnz);
    EXPECT_EQ(st.nrczhz, nonzero);
    EXPECT_EQ(st.jvcol.size(), nonzero);
    EXPECT_FALSE(weightedanal.scale2);
  }
}

// Random regression at reduced rank: the coefficients of each level enter
// the full model's store with the basis values at the record's age
// (Legendre polynomials, normalised, of ages 100, 200, 300), no
// principal-component transformation: a value pass holds Z'R^-1Z and
// Z'R^-1y of records with R = 4 I, formed here densely.  With design
// weights every column of a record's design, the herd's included, is
// scaled by its weight, so the store stays W'R^-1W of one design W.
TEST_F(EmReduced, RandomRegressionStoreUsesTheBasisValues) {
  // twelve individuals at three ages (the second one missing for every
  // fourth), herd 1 + (id mod 3), id's three coefficients at rank 2
  struct Rec {
    int id, herd, age;
    double y, w;
  };
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "design weights" : "no weights");
    clean();
    std::vector<Rec> recs;
    std::ostringstream d;
    for (int i = 1; i <= 12; ++i)
      for (int a : {100, 200, 300}) {
        if (i % 4 == 0 && a == 200) continue;
        const double y = 50 + (i * 7 % 11) + a / 50.0 + ((i * a) % 13) * 0.5;
        const double w = weighted ? 0.5 + 0.5 * ((i + a / 100) % 3) : 1.0;
        recs.push_back({i, 1 + i % 3, a, y, w});
        d << i << " " << 1 + i % 3 << " " << a << " ";
        if (weighted) d << w << " ";
        d << y << "\n";
      }
    testing_files::write_file("d.dat", d.str());
    testing_files::write_file("run.par", std::string("ANALYSIS RR PC\nDATA d.dat\n  id 20\n  herd 3\n  age 3\n") +
                                             (weighted ? "  w\n" : "") +
                                             "  y\nEND\nMODEL\n  RRC age\n"
                                             "  SUB id\n  FIX herd\n  RAN id(3,LEG) IDE\n  TRAIT y\nEND\nVARIANCE id 3 2\n"
                                             "  3 0.5 0.1 2 0.2 1\nVARIANCE residual 1 HOM\n  4\n" +
                                             (weighted ? "SPECIAL\n  WEIGHT w DESI\nEND\n" : ""));
    ASSERT_TRUE(run_set_up({"--pxem5000,1e-9", "--batch", "run"}, false));
    ::testing::internal::CaptureStdout();
    bool stopped = false;
    try {
      px_mmm_data(true, true);
    } catch (const Stop&) {
      stopped = true;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(stopped) << out;

    // dense: herd level h, coefficient j of id i; a weighted record keeps
    // its observation uncentred
    const auto& px = pxempc;
    const int n = px.nsrow2;
    ASSERT_EQ(n, 3 + 12 * 3);
    double mean = 0.0;
    for (const Rec& r : recs) mean += r.y;
    mean /= static_cast<double>(recs.size());
    auto phi = [](int age, int j) {
      const double x = (age - 200) / 100.0;
      if (j == 1) return std::sqrt(0.5);
      if (j == 2) return std::sqrt(1.5) * x;
      return std::sqrt(2.5) * (3 * x * x - 1) / 2;
    };
    std::vector<double> D(static_cast<std::size_t>((n + 1) * (n + 1)), 0.0),
        rhs(static_cast<std::size_t>(n + 1), 0.0);
    auto Dm = [&](int i, int j) -> double& { return D[static_cast<std::size_t>(i * (n + 1) + j)]; };
    for (const Rec& r : recs) {
      std::vector<std::pair<int, double>> z{{px.fx_start2(1, 1) + r.herd, r.w}};
      for (int j = 1; j <= 3; ++j) z.push_back({px.rn_start2(1) + 3 * (r.id - 1) + j, r.w * phi(r.age, j)});
      for (auto [e, ze] : z) {
        for (auto [f, zf] : z) Dm(e, f) += ze * zf / 4.0;
        rhs[static_cast<std::size_t>(e)] += ze * (r.y - (weighted ? 0.0 : mean)) / 4.0;
      }
    }
    const auto& st = px_lnklst;
    std::int64_t nonzero = 0;
    for (int e = 1; e <= n; ++e) {
      EXPECT_NEAR(st.zdia(e), Dm(e, e), 1e-10) << e;
      EXPECT_NEAR(st.zrhs(e), rhs[static_cast<std::size_t>(e)], 1e-9) << e;
      for (int f = 1; f < e; ++f) {
        const std::int64_t p = zhz_place(e, f);
        if (std::fabs(Dm(e, f)) < 1e-14) continue;
        ++nonzero;
        ASSERT_GT(p, 0) << e << " " << f;
        EXPECT_NEAR(st.zhz(p), Dm(e, f), 1e-12) << e << " " << f;
      }
    }
    EXPECT_EQ(st.nrczhz, nonzero);
  }
}

// Records the full-model passes would not read (second weights, time
// codes, social groups, group proportions, covariables counted by only one
// of mreg and mcov) stop the set-up as not implemented, before any file of
// the full model is written.
TEST_F(EmReduced, SetupRefusesRecordsItCannotRead) {
  struct Case {
    const char* what;
    void (*set)();
  };
  const Case cases[] = {
      {"sirdam", [] {
         options.weighted = true;
         weightedanal.weigh_type = "sirdam";
       }},
      {"time codes", [] { options.carry_tvar = true; }},
      {"social", [] { options.socialint = true; }},
      {"genetic groups", [] { geneticgroups.gengroups = true; }},
      {"mreg only", [] { numbers.mreg = 2; }},
      {"mcov only", [] { numbers.mcov = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clean();
    options.principal = true;
    options.pxem = true;
    numbers.mreg = numbers.mcov = 0;
    c.set();
    ::testing::internal::CaptureStdout();
    int status = 0;
    try {
      pxem_setup();
    } catch (const Stop& s) {
      status = s.status;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("*** ZELMOR is work in progress !"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists("recoded4.bin"));
  }
}

// Three traits, the group at rank 2, PX-EM to convergence: the reduced-rank
// estimates (the closed form, formed here, gives the values listed) and
// log L, "recoded4.bin" written, and no
// round that lowers log L (the pivot order of the factor may change from
// round to round as the best point is read back).  The same when the EM
// rounds find the full model's set-up not done, and by plain EM (loadings
// without the scores' covariance).
TEST_F(EmReduced, ThreeTraitsGroupAtRankTwo) {
  struct Case {
    const char* opt;
    bool setup_px;
  };
  const Case cases[] = {{"--pxem5000,1e-9", true}, {"--pxem5000,1e-9", false}, {"--emalg5000,1e-9", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.opt) + (c.setup_px ? " set-up before estimation" : " set-up by the rounds"));
    clean();
    oneway3_files();
    std::string screen;
    ASSERT_TRUE(run_set_up({c.opt, "--batch", "run"}, true, &screen, c.setup_px)) << screen;
    EXPECT_TRUE(std::filesystem::exists("recoded4.bin"));
    EXPECT_TRUE(maximise.converged);
    std::istringstream in(testing_files::slurp("BestPoint"));
    std::string line;
    std::getline(in, line);
    const double xlike = std::stod(line);
    std::vector<double> v;
    for (double x = 0.0; in >> x;) v.push_back(x);
    const std::vector<double> want{12.908189, -2.661428, 10.223413, 6.178990,  -4.641567, 25.486827,
                                   27.654104, 5.028054,  -21.545341, 37.836430, -1.732774, 16.915254};
    const std::vector<double> closed = oneway3_closed_form(2);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(within_digits(closed[i], want[i], 5)) << i << " " << closed[i];
    ASSERT_EQ(v.size(), want.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(within_digits(v[i], want[i], 3)) << i << " " << v[i];
    EXPECT_TRUE(within_digits(xlike, -184.531674, 4)) << xlike;
    const std::string it = testing_files::slurp("Iterates");
    EXPECT_NE(it.find("*** (PX-) EM has converged"), std::string::npos) << it;
    EXPECT_GT(rounds_never_falling(it), 2);
  }
}

// Two random effects (group at rank 2, pen at rank 1), expansion equations
// of both solved jointly: log L never falls from round to round, and the
// end point is a maximum of log L along every parameter of the factors and
// the residual (steps of 1e-3 either way lower it).
TEST_F(EmReduced, TwoEffectsJointlyReachAMaximum) {
  std::ostringstream d;
  for (int g = 1; g <= 8; ++g)
    for (int r = 1; r <= 4; ++r) {
      const int i = 4 * (g - 1) + r;
      for (int t = 1; t <= 3; ++t)
        d << t << " " << i << " 1 " << g << " " << 1 + i % 5 << " " << yval(g, r, t) + (i * 7 + t * 3) % 5 << "\n";
    }
  testing_files::write_file("d.dat", d.str());
  std::string par = "ANALYSIS MUV PC 3\nDATA d.dat\n";
  for (int t = 1; t <= 3; ++t)
    par += "TR" + std::to_string(t) + "\n  id 40\n  one 2\n  group 10\n  pen 5\n  y" + std::to_string(t) + "\n";
  par += "END\nMODEL\n  SUB id 1 2 3\n  FIX one 1 2 3\n  RAN group IDE 1 2 3\n  RAN pen IDE 1 2 3\n";
  for (int t = 1; t <= 3; ++t) par += "  TR y" + std::to_string(t) + " " + std::to_string(t) + "\n";
  par += "END\nVARIANCE group 3 2\n  30 5 5 30 5 30\nVARIANCE pen 3 1\n  3 1 1 3 1 3\nVARIANCE residual 3\n"
         "  6 1 1 8 1 6\n";
  testing_files::write_file("run.par", par);
  std::string screen;
  ASSERT_TRUE(run_set_up({"--pxem5000,1e-9", "--batch", "run"}, true, &screen)) << screen;
  EXPECT_TRUE(maximise.converged);

  // rounds
  EXPECT_GT(rounds_never_falling(testing_files::slurp("Iterates")), 10);

  // the end point against its neighbours
  const int np = estimates.nparm;
  Arr1<double> p("p", 1, np, 0.0);
  for (int i = 1; i <= np; ++i) p(i) = estimates.parvec(i);
  ::testing::internal::CaptureStdout();
  double f = 0.0, best = 0.0, x = 0.0;
  loglike(p, np, f, best, LoglikeMode::Derivatives);
  std::vector<std::string> higher;
  for (int i = 1; i <= np; ++i)
    for (double h : {-1e-3, 1e-3}) {
      Arr1<double> q = p;
      q(i) += h;
      loglike(q, np, f, x, LoglikeMode::Derivatives);
      if (x > best + 1e-7)
        higher.push_back(std::to_string(i) + " " + std::to_string(h) + " " + std::to_string(x - best));
    }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(higher.empty()) << higher.front();
  EXPECT_GT(best, -1e30);
}

}  // namespace zl
