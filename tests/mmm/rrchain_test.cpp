// The random-regression record chain: the whole assembled matrix of a
// Legendre animal model against a dense matrix built in the test, its
// derivative pass, the structure the set-up builds, the B-spline block,
// the variance and correlation curves, and the per-subject kernels
// (residual matrix by level blocks, dilution, weights) on hand-made
// subjects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "covariance/covpoint.h"
#include "io/fmt.h"
#include "mmm/adjacency.h"
#include "mmm/buildmmm.h"
#include "mmm/mmmpeds.h"
#include "mmm/rrchain.h"
#include "mmm/setups.h"
#include "mmm/weights.h"
#include "likelihood/princder.h"
#include "output/rrcurves.h"
#include "output/summary.h"
#include "state/derivs.h"
#include "mmm_fixture.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/ddvecs.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/phimat.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl::testing {

namespace {

// Ten animals (9 inbred), each with two or one records at ages 100, 200,
// 300; group fixed; Legendre order 2 for animal (NRM) and pe (IDE);
// residual classes 100-200 (1.0) and 300 (1.5).
const int kSire[11] = {0, 0, 0, 0, 1, 1, 1, 4, 4, 6, 6};
const int kDam[11] = {0, 0, 0, 0, 2, 2, 3, 5, 5, 7, 8};
struct Rec {
  int animal, grp, age;
  double y;
};
const Rec kRecs[] = {{1, 1, 100, 10.1}, {1, 1, 200, 12.3}, {2, 2, 100, 9.4},  {2, 2, 300, 15.2}, {3, 1, 200, 11.0},
                     {3, 1, 300, 14.1}, {4, 2, 100, 10.7}, {4, 2, 200, 12.9}, {5, 1, 100, 9.9},  {5, 1, 300, 14.8},
                     {6, 2, 200, 12.2}, {6, 2, 300, 15.9}, {7, 1, 100, 10.4}, {7, 1, 200, 13.1}, {8, 2, 300, 14.4},
                     {9, 1, 100, 11.2}, {9, 1, 200, 12.6}, {10, 2, 300, 16.0}};

// Design weight of record k (0-based) in the weighted variant: 1 among them,
// whose unit multipliers must be cleared all the same.
double design_weight(int k) { return 0.5 + 0.25 * (k % 5); }

std::string rr_par(const std::string& extra = "", bool weighted = false) {
  return std::string("ANALYSIS RR\nDATA d.dat\n  animal\n  pe 10\n  grp 2\n  age 3\n") + (weighted ? "  w\n" : "") +
         "  y\nEND\nPEDIGREE p.ped\nMODEL\n"
         "  RRC age\n  FIX grp\n  RAN animal(2,LEG) NRM\n  RAN pe(2,LEG) IDE\n  TRAIT y\nEND\n"
         "VARIANCE animal 2\n  3 0.5 2\nVARIANCE pe 2\n  2 0.3 1.5\nVARIANCE residual 1 HET 2\n"
         "  100 200 1.0\n  300 300 1.5\n" +
         (weighted ? "SPECIAL\n  WEIGHT w DESI\nEND\n" : "") + extra;
}

std::vector<std::vector<double>> nrm10() {
  std::vector<std::vector<double>> a(11, std::vector<double>(11, 0.0));
  for (int i = 1; i <= 10; ++i) {
    for (int j = 1; j < i; ++j) {
      double x = 0.0;
      if (kSire[i]) x += 0.5 * a[j][kSire[i]];
      if (kDam[i]) x += 0.5 * a[j][kDam[i]];
      a[i][j] = a[j][i] = x;
    }
    a[i][i] = 1.0 + (kSire[i] && kDam[i] ? 0.5 * a[kSire[i]][kDam[i]] : 0.0);
  }
  return a;
}

// phi_n = sqrt(n + 1/2) P_n on [-1, 1], ages 100..300 mapped linearly
double leg(int n, int age) {
  const double x = -1.0 + 2.0 * (age - 100) / 200.0;
  return n == 0 ? std::sqrt(0.5) : std::sqrt(1.5) * x;
}

int matrix_of(const char* name) {
  for (int k = 1; k <= numbers.krand; ++k)
    if (fmt::trim(model.krandom(k)) == name) return k;
  return 0;
}

}  // namespace

class RrChain : public MmmTest {
 protected:
  // ordered: the structure, ordering and factor pattern of the set-up;
  // else the identity order and a full pattern.
  // weighted: each record's design weight in the column before y.
  void ready(const std::string& par = rr_par(), bool ordered = false, const std::string& own_data = "",
             bool weighted = false) {
    std::string data = own_data, ped;
    if (data.empty())
      for (const Rec& r : kRecs)
        data += std::to_string(r.animal) + " " + std::to_string(r.animal) + " " + std::to_string(r.grp) + " " +
                std::to_string(r.age) + " " +
                (weighted ? fmt::free_item(design_weight(static_cast<int>(&r - kRecs))) + " " : "") +
                fmt::free_item(r.y) + "\n";
    for (int i = 1; i <= 10; ++i)
      ped += std::to_string(i) + " " + std::to_string(kSire[i]) + " " + std::to_string(kDam[i]) + "\n";
    testing_files::write_file("zelmor.par", par);
    testing_files::write_file("p.ped", ped);
    testing_files::write_file("d.dat", data);
    Outcome o = capture([ordered] {
      read_equations();
      if (ordered)
        order_equations();
      else
        identity_order();
    });
    ASSERT_FALSE(o.stopped) << o.screen;
    if (!ordered) full_pattern();
    options.supernode = false;
    Outcome s = capture([] {
      setup4like();
      setup4mmm();
      ASSERT_FALSE(rinverse(decode_point(estimates.parvec, PointScope::Residual), 0).invalid());
      ASSERT_EQ(g_inverse(decode_point(estimates.parvec, PointScope::Random), 0), CovStatus::Ok);
    });
    ASSERT_FALSE(s.stopped) << s.screen;
  }

  // Equations of the dense reference: group g, coefficient t of animal id,
  // of pe code id; the last row the observations.
  static int grp_eq(int g) { return mudmap.fx_start(1, 1) + g; }
  static int ani_eq(int id, int t) {
    const int k = matrix_of("animal");
    for (int l = 1; l <= pedigreelist.nannew(1); ++l)
      if (pedigreelist.idwec(l, 1) == id) return mudmap.rn_start(k) + 2 * (l - 1) + t;
    return 0;
  }
  static int pe_eq(int id, int t) {
    const int k = matrix_of("pe");
    const CodeList& codes = levels.rn_codes(k, 1);
    for (std::int64_t l = 1; l <= levels.rn_nlev(k, 1); ++l)
      if (codes(l) == id) return mudmap.rn_start(k) + 2 * static_cast<int>(l - 1) + t;
    return 0;
  }
  // row of the ordered matrix of an equation (the last row: observations)
  static int row_of(int e) { return e == numbers.nsrow ? e : orders.ieqnew(e); }

  // W' R^-1 W (+ the random-effect blocks), W = [X Z_a Z_pe y] by equation;
  // dres: the derivative of R^-1 instead (class dclass), no blocks;
  // weighted: each record's row of [X Z_a Z_pe] times its design weight.
  static std::vector<std::vector<double>> reference(bool blocks, int dclass = 0, bool weighted = false) {
    const int n = numbers.nsrow;
    std::vector<std::vector<double>> c(n + 1, std::vector<double>(n + 1, 0.0));
    const double se[3] = {0, 1.0, 1.5};
    for (const Rec& r : kRecs) {
      const double dw = weighted ? design_weight(static_cast<int>(&r - kRecs)) : 1.0;
      std::vector<std::pair<int, double>> w;
      w.push_back({grp_eq(r.grp), dw});
      for (int t = 1; t <= 2; ++t) {
        w.push_back({ani_eq(r.animal, t), dw * leg(t - 1, r.age)});
        w.push_back({pe_eq(r.animal, t), dw * leg(t - 1, r.age)});
      }
      w.push_back({n, r.y});
      const int cls = r.age == 300 ? 2 : 1;
      double ri = 1.0 / se[cls];
      if (dclass) ri = cls == dclass ? -1.0 / (se[cls] * se[cls]) : 0.0;
      for (auto& a : w)
        for (auto& b : w) c[a.first][b.first] += a.second * b.second * ri;
    }
    if (!blocks) return c;
    auto ai = invert(nrm10(), 10);
    const double ka[3][3] = {{0, 0, 0}, {0, 3, 0.5}, {0, 0.5, 2}}, kp[3][3] = {{0, 0, 0}, {0, 2, 0.3}, {0, 0.3, 1.5}};
    auto inv2 = [](const double k[3][3], int i, int j) {
      const double det = k[1][1] * k[2][2] - k[1][2] * k[1][2];
      if (i == j) return k[3 - i][3 - i] / det;
      return -k[1][2] / det;
    };
    for (int i = 1; i <= 10; ++i)
      for (int j = 1; j <= 10; ++j)
        for (int s = 1; s <= 2; ++s)
          for (int t = 1; t <= 2; ++t) {
            c[ani_eq(i, s)][ani_eq(j, t)] += ai[i][j] * inv2(ka, s, t);
            if (i == j) c[pe_eq(i, s)][pe_eq(j, t)] += inv2(kp, s, t);
          }
    return c;
  }
};

// The assembled matrix of the Legendre model equals the dense augmented
// matrix element by element, and log det R is summed over the subjects;
// with design weights every coefficient of a record's row, the fixed
// effect's included, is scaled by the weight, and the observation is not.
TEST_F(RrChain, MatrixEqualsTheDenseAugmentedMatrix) {
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "design weights" : "no weights");
    SetUp();
    ready(rr_par("", weighted), false, "", weighted);
    bool redo = true;
    Outcome o = capture([&] { build_mmm(redo); });
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_FALSE(redo);
    auto ref = reference(true, 0, weighted);
    const int n = numbers.nsrow;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) EXPECT_NEAR(at(i, j), ref[i][j], 1e-10) << i << " " << j;
    // six records at age 300 (class 1.5), twelve in class 1.0
    EXPECT_NEAR(residualvars.detres(1), 6 * std::log(1.5), 1e-12);
    // by hand: pe level of animal 8 (one record, age 300, phi = (0.7071,
    // 1.2247), weight 1.5 in the weighted variant)
    const double w2 = weighted ? 1.5 * 1.5 : 1.0;
    EXPECT_NEAR(at(pe_eq(8, 1), pe_eq(8, 2)), w2 * std::sqrt(0.5) * std::sqrt(1.5) / 1.5 + (-0.3 / (3.0 - 0.09)),
                1e-12);
  }
}

// The structure the set-up builds from the record chain holds every
// element the assembly places: the matrix in the fill-reducing order is
// the same dense matrix, without a request for a new ordering.
TEST_F(RrChain, StructureHoldsEveryElementOfTheAssembly) {
  ready(rr_par(), true);
  ASSERT_EQ(numbers.nsrow, mmequations.neqns + 1);
  bool redo = true;
  Outcome o = capture([&] { build_mmm(redo); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_FALSE(redo);
  auto ref = reference(true);
  const int n = numbers.nsrow;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) EXPECT_NEAR(at(row_of(i), row_of(j)), ref[i][j], 1e-10) << i << " " << j;
}

// The derivative pass for the variance of residual class 1: the data part
// with -R^-1 dR R^-1, nothing from subjects whose records are all at 300,
// and the trace term sum tr(R^-1 dR) gathered by the pass.
TEST_F(RrChain, DerivativeDataPassForAResidualClass) {
  ready();
  int iparm = 0;
  for (int k = 1; k <= estimates.nparm; ++k)
    if (estimates.iparnos(1, k) == 0 && estimates.iparnos(4, k) == 1) iparm = k;
  ASSERT_GT(iparm, 0);
  ASSERT_TRUE(estimates.para_form(0) == ParForm::Variance || estimates.para_form(0) == ParForm::Original);
  sparse.xspars.fill(0.0);
  sparse.dia.fill(0.0);
  sparse.xrhs.fill(0.0);
  sparse.xhx.fill(0.0);
  bool redo = false;
  RecordWork w;
  w.alloc(numbers.maxnr, numbers.lim1);
  Outcome o = capture([&] {
    setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    mmm_data_rreg(iparm, redo, w);
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto ref = reference(false, 1);
  const int n = numbers.nsrow;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (i != n || j != n) {
        // the right-hand sides stay in xrhs until xrhs2spar
        const double got = i == n ? sparse.xrhs(j) : j == n ? sparse.xrhs(i) : at(i, j);
        EXPECT_NEAR(got, ref[i][j], 1e-10) << i << " " << j;
      }
  EXPECT_NEAR(sparse.dia(n), ref[n][n], 1e-10);
  // the trace term of the first derivatives: twelve records in class 1
  EXPECT_NEAR(residualvars.trres1(iparm, 1), 12.0, 1e-12);
}

// The random part of a penalised B-spline covariable adds the file's
// second-difference structure D'D, times the inverse of its variance, to
// the block of the covariable's coefficients; the structure the set-up
// builds holds it.
TEST_F(RrChain, PenalisedSplineBlockOnTheCovariableEquations) {
  const std::string par =
      "ANALYSIS UNI\nDATA d.dat\n  animal\n  pe 10\n  grp 2\n  age 3\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
      "  COV age(4,PSPL) DD2\n  FIX grp\n  RAN animal NRM\n  RAN pe IDE\n  TRAIT y\nEND\nVARIANCE animal 1\n  3\n"
      "VARIANCE pe 1\n  1\n"
      "VARIANCE age 1\n  2\nVARIANCE residual 1\n  2\n";
  ready(par, true);
  const int n = 4;  // coefficients of age(4,PSPL)
  std::vector<std::vector<double>> dd(n + 1, std::vector<double>(n + 1, 0.0));
  for (int r = 1; r <= n - 2; ++r) {
    const double d[3] = {1, -2, 1};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) dd[r + a][r + b] += d[a] * d[b];
  }
  sparse.xspars.fill(0.0);
  sparse.dia.fill(0.0);
  Outcome o = capture([] { mmm_peds_muv(); });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto row = [](int l) { return orders.ieqnew(mudmap.cv_start(1, 1) + l); };
  int present = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (row(i) > 0 && row(j) > 0) {  // a coefficient the fixed effects make dependent has no row
        ++present;
        EXPECT_NEAR(at(row(i), row(j)), dd[i][j] / 2.0, 1e-12) << i << " " << j;
      }
  EXPECT_GE(present, 4);
  bool redo = true;
  o = capture([&] { build_mmm(redo); });
  ASSERT_FALSE(o.stopped) << o.screen;
  EXPECT_FALSE(redo);
}

// The variance and correlation curves of the Legendre model: phi(t)'K phi(t)
// for animal and pe, the class residual and their sum at each age, and the
// correlations phi(t1)'K phi(t) / sqrt(v(t1) v(t)) of the block of level 1;
// with sampling covariances the identity, the error of a variance curve is
// sqrt(phi1^4 + 4 phi1^2 phi2^2 + phi2^4).
TEST_F(RrChain, VarianceAndCorrelationCurves) {
  ready();
  const int mfit = numbers.mfit, krand = numbers.krand, ka = matrix_of("animal"), kp = matrix_of("pe");
  ASSERT_EQ(krand, 2);
  Arr2<double> sig("sig", 1, static_cast<std::int64_t>(mfit) * mfit, 0, krand, 0.0);
  const double K[3][2][2] = {{{0, 0}, {0, 0}}, {{3, 0.5}, {0.5, 2}}, {{2, 0.3}, {0.3, 1.5}}};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) {
      sig_el(sig, mfit, i, j, ka) = K[1][i - 1][j - 1];
      sig_el(sig, mfit, i, j, kp) = K[2][i - 1][j - 1];
    }
  auto curve = [&](int k, int a1, int a2) {
    double x = 0.0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) x += leg(i, a1) * leg(j, a2) * K[k][i][j];
    return x;
  };
  auto column = [](const std::string& line, int n) {  // n-th blank-separated item
    std::istringstream in(line);
    std::string t;
    for (int i = 0; i < n; ++i) in >> t;
    return std::stod(t);
  };
  auto lines = [](const char* name) {
    std::ifstream in(name);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  const int ages[4] = {0, 100, 200, 300};
  const double res[4] = {0, 1.0, 1.0, 1.5};
  Outcome o = capture([&] { rrvariances(sig); });
  ASSERT_FALSE(o.stopped) << o.screen;
  auto var = lines("RanRegVariances.dat");
  ASSERT_EQ(var.size(), 4u);
  for (int v = 1; v <= 3; ++v) {
    const double va = curve(1, ages[v], ages[v]), vp = curve(2, ages[v], ages[v]);
    EXPECT_EQ(column(var[v], 2), ages[v]);
    EXPECT_NEAR(column(var[v], 3), res[v], 1e-5);
    EXPECT_NEAR(column(var[v], 3 + ka), va, 1e-5 * va);
    EXPECT_NEAR(column(var[v], 3 + kp), vp, 1e-5 * vp);
    EXPECT_NEAR(column(var[v], 6), va + vp + res[v], 1e-5 * (va + vp + res[v]));
  }
  auto cor = lines("RanRegCorrels.dat");
  ASSERT_GE(cor.size(), 4u);
  EXPECT_NE(cor[0].find("Correlations for level no.  1  value    100"), std::string::npos) << cor[0];
  for (int v = 1; v <= 3; ++v)
    for (int k : {ka, kp}) {
      const double want = curve(k == ka ? 1 : 2, 100, ages[v]) /
                          std::sqrt(curve(k == ka ? 1 : 2, 100, 100) * curve(k == ka ? 1 : 2, ages[v], ages[v]));
      EXPECT_NEAR(column(cor[v], 2 + k), want, 0.0005) << v << " " << k;
    }
  // the selected levels of three values: 1, 1 (mm/2), 2 (3mm/4), 3
  EXPECT_EQ(cor.size(), 4u * 4u);

  // with sampling errors
  runresults.serrors = true;
  auto& dv = derivs;
  dv.c2v_mfit = mfit;
  dv.c2v_nmat = krand + 2;
  dv.cov2vec_flat.alloc("c2v", 1, static_cast<std::int64_t>(dv.c2v_nmat) * mfit * mfit, 0);
  int p = 2;  // the two residual classes first
  for (int k = 1; k <= krand; ++k)
    for (int i = 1; i <= 2; ++i)
      for (int j = i; j <= 2; ++j) dv.cov2vec(i, j, k) = dv.cov2vec(j, i, k) = ++p;
  dv.hess2.alloc("hess2", 1, p, 1, p, 0.0);
  for (int i = 1; i <= p; ++i) dv.hess2(i, i) = 1.0;
  o = capture([&] { rrvariances(sig); });
  ASSERT_FALSE(o.stopped) << o.screen;
  var = lines("RanRegVariances.dat");
  ASSERT_EQ(var.size(), 4u);
  for (int v = 1; v <= 3; ++v) {
    const double a = leg(0, ages[v]), b = leg(1, ages[v]);
    const double want = std::sqrt(a * a * a * a + 4 * a * a * b * b + b * b * b * b);
    EXPECT_NEAR(column(var[v], 2 + 2 * ka), want, 1e-5 * want) << var[v];
    EXPECT_NEAR(column(var[v], 2 + 2 * kp), want, 1e-5 * want) << var[v];
  }

  // Sampling variances of 1e8 make errors of thousands and more, too wide
  // for the fixed-point fields: every row of a file still splits on blanks
  // into the same number of fields, each a number (or "fail"), so that R's
  // read.table reads the rows of a block.
  for (int i = 1; i <= p; ++i) dv.hess2(i, i) = 1e8;
  o = capture([&] { rrvariances(sig); });
  ASSERT_FALSE(o.stopped) << o.screen;
  for (const char* name : {"RanRegVariances.dat", "RanRegVarRatios.dat", "RanRegCorrels.dat"}) {
    std::size_t width = 0;
    int rows = 0;
    for (const std::string& l : lines(name)) {
      std::istringstream in(l);
      std::vector<std::string> f;
      for (std::string t; in >> t;) f.push_back(t);
      if (f.empty() || f[0].find_first_not_of("0123456789") != std::string::npos) continue;  // a heading
      ++rows;
      EXPECT_EQ(l.find('*'), std::string::npos) << name << ": " << l;
      if (width == 0) width = f.size();
      EXPECT_EQ(f.size(), width) << name << ": " << l;
      for (const std::string& t : f) {
        char* end = nullptr;
        std::strtod(t.c_str(), &end);
        EXPECT_TRUE(t == "fail" || *end == 0) << name << ": " << t << " in " << l;
      }
    }
    EXPECT_GE(rows, 3) << name;
  }
}

class RrPc : public RrChain {
 protected:
  // The derivative of the matrix with respect to each parameter of the
  // animal's principal-component factor against the central difference of
  // the assembled data part (the identity blocks of reduced-rank effects
  // do not depend on the factor).
  void pc_derivatives_match_differences(bool rreg) {
    ASSERT_TRUE(options.principal);
    const int ka = matrix_of("animal");
    const int n = numbers.nsrow;
    auto snapshot = [&]() {
      std::vector<double> v;
      for (int i = 1; i < n; ++i) v.push_back(sparse.dia(i));
      for (int i = 1; i < n; ++i) v.push_back(sparse.xrhs(i));
      for (std::int64_t k = 1; k <= sparse.maxlnz; ++k) v.push_back(sparse.xspars(k));
      return v;
    };
    auto zero = [] {
      sparse.xspars.fill(0.0);
      sparse.dia.fill(0.0);
      sparse.xrhs.fill(0.0);
      sparse.xhx.fill(0.0);
    };
    auto data_part = [&]() {
      zero();
      ASSERT_EQ(g_inverse(decode_point(estimates.parvec, PointScope::Random), 0), CovStatus::Ok);
      RecordWork w;
      w.alloc(numbers.maxnr, numbers.lim1);
      bool redo = false;
      Outcome o = capture([&] {
        setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
        if (rreg)
          mmm_data_rreg(0, redo, w);
        else
          mmm_data_muv(0, redo, w);
        close_recunit(io::kRecRecords);
        close_recunit(io::kRecEquations);
      });
      ASSERT_FALSE(o.stopped) << o.screen;
    };
    int tested = 0;
    for (int iparm = 1; iparm <= estimates.nparm; ++iparm) {
      if (estimates.iparnos(1, iparm) != ka) continue;
      ++tested;
      ASSERT_EQ(g_inverse(decode_point(estimates.parvec, PointScope::Random), 1), CovStatus::Ok);
      zero();
      Outcome o = capture([&] { mmm_princ_der1(iparm, ka, model.kkfit(ka), model.krfit(ka)); });
      ASSERT_FALSE(o.stopped) << o.screen;
      std::vector<double> got = snapshot();
      const double h = 1e-5, p0 = estimates.parvec(iparm);
      estimates.parvec(iparm) = p0 + h;
      data_part();
      std::vector<double> up = snapshot();
      estimates.parvec(iparm) = p0 - h;
      data_part();
      std::vector<double> dn = snapshot();
      estimates.parvec(iparm) = p0;
      double biggest = 0.0;
      for (std::size_t k = 0; k < got.size(); ++k) {
        const double fd = (up[k] - dn[k]) / (2 * h);
        biggest = std::max(biggest, std::abs(fd));
        EXPECT_NEAR(got[k], fd, 1e-6 * (1.0 + std::abs(fd))) << iparm << " " << k;
      }
      EXPECT_GT(biggest, 0.1);
    }
    EXPECT_EQ(tested, 3);
  }
};

// "RR PC" at full rank: derivative multipliers from the basis values.
TEST_F(RrPc, ReducedRankDerivativeEqualsCentralDifferences) {
  std::string par = rr_par();
  par.replace(par.find("ANALYSIS RR"), 11, "ANALYSIS RR PC");
  par.replace(par.find("VARIANCE animal 2"), 17, "VARIANCE animal 2 2");
  par.replace(par.find("VARIANCE pe 2"), 13, "VARIANCE pe 2 2");
  ready(par);
  pc_derivatives_match_differences(true);
}

// "MUV PC", two traits on separate lines, some animals with one trait:
// derivative multipliers per trait combination.
TEST_F(RrPc, MultivariateReducedRankDerivativeEqualsCentralDifferences) {
  std::string data;
  for (int a = 1; a <= 10; ++a) {
    const Rec& r1 = kRecs[2 * (a - 1) < 18 ? 2 * (a - 1) : 17];
    data += "1 " + std::to_string(a) + " " + std::to_string(r1.grp) + " " + fmt::free_item(r1.y) + "\n";
    if (a % 3 != 0) data += "2 " + std::to_string(a) + " " + std::to_string(r1.grp) + " " + fmt::free_item(r1.y * 0.7 + a) + "\n";
  }
  const std::string par =
      "ANALYSIS MUV PC 2\nDATA d.dat\nTR1\nanimal\ngrp 2\ny1\nTR2\nanimal\ngrp 2\ny2\nEND\nPEDIGREE p.ped\n"
      "MODEL\nSUB animal 1 2\nFIX grp 1 2\nRAN animal NRM 1 2\nTR y1 1\nTR y2 2\nEND\n"
      "VARIANCE animal 2 2\n  3 0.5 2\nVARIANCE residual 2\n  4 1 3\n";
  ready(par, false, data);
  pc_derivatives_match_differences(false);
}

// ---- per-subject kernels --------------------------------------------------------

class RrKernels : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }
  // A subject of n records, control variable 1 with the levels given, two
  // traits, classes: level 1, 2 -> class 1, level 3 -> class 2.
  void subject(const std::vector<int>& lev, const std::vector<int>& trait) {
    const int n = static_cast<int>(lev.size());
    numbers.nq = 2;
    numbers.mobs = n;
    d.nobs = n;
    d.imeta.alloc("imeta", 1, 1, 1, n, 0);
    d.ynq.alloc("ynq", 1, n, 0);
    for (int r = 1; r <= n; ++r) {
      d.imeta(1, r) = lev[static_cast<std::size_t>(r - 1)];
      d.ynq(r) = trait[static_cast<std::size_t>(r - 1)];
    }
    model.rr_resvar = "HET";
    model.me_runno.alloc("me_runno", 1, 3, 0);
    model.me_runno(1) = model.me_runno(2) = 1;
    model.me_runno(3) = 2;
    rv.eevec.alloc("eevec", 1, 3, 1, 2, 0.0);
    // class 1: [[4, 1], [1, 2]]; class 2: [[9, 3], [3, 5]]
    rv.eevec(1, 1) = 4, rv.eevec(2, 1) = 1, rv.eevec(3, 1) = 2;
    rv.eevec(1, 2) = 9, rv.eevec(2, 2) = 3, rv.eevec(3, 2) = 5;
    rv.detres.alloc("detres", 1, 1, 0.0);
    rv.trres1.alloc("trres1", 1, 3, 1, 1, 0.0);
    dv.zig.alloc("zig", 1, n, 1, n, 0.0);
    dv.llzig.alloc("llzig", 1, n, 1, n, 0);
    dv.rdrr.alloc("rdrr", 1, n, 1, n, 0.0);
    lay.nq = 2;
    lay.ctrl0 = 1;
    estimates.para_form.alloc("para_form", 0, 0, ParForm::Variance);
    estimates.iparnos.alloc("iparnos", 1, 4, 1, 3, 0);
  }
  DataVecs d;
  DdVecs dv;
  ResidualVars rv;
  RrLayout lay;
  RrReport rep;
};

// R over records on levels 1, 3, 1, 3 of traits 1, 1, 2, 2 is the two
// class blocks: its inverse is the inverse of each 2 x 2 block, records of
// different levels are uncorrelated, log det R adds both blocks.
TEST_F(RrKernels, ResidualInverseByLevelBlocks) {
  subject({1, 3, 1, 3}, {1, 1, 2, 2});
  ASSERT_EQ(get_rinv_rreg(0, false, true, false, lay, rv, dv, d, rep), MmmStatus::Ok);
  // block 1 (records 1, 3): inverse of [[4,1],[1,2]] = [[2,-1],[-1,4]]/7
  EXPECT_NEAR(dv.zig(1, 1), 2.0 / 7, 1e-14);
  EXPECT_NEAR(dv.zig(1, 3), -1.0 / 7, 1e-14);
  EXPECT_NEAR(dv.zig(3, 3), 4.0 / 7, 1e-14);
  // block 2 (records 2, 4): inverse of [[9,3],[3,5]] = [[5,-3],[-3,9]]/36
  EXPECT_NEAR(dv.zig(2, 4), -3.0 / 36, 1e-14);
  EXPECT_NEAR(dv.zig(4, 4), 9.0 / 36, 1e-14);
  EXPECT_EQ(dv.zig(1, 2), 0.0);
  EXPECT_FALSE(dv.llzig(1, 2) || dv.llzig(3, 4) || dv.llzig(4, 1));
  EXPECT_TRUE(dv.llzig(3, 1));
  EXPECT_NEAR(rv.detres(1), std::log(7.0) + std::log(36.0), 1e-12);
  EXPECT_EQ(rep.same_pairs, 0);
}

// Derivative forms for the class-1 covariance of the two traits
// ("Variance" form): dR has ones at the pair on level 1; R^-1 dR has
// trace 2 * (-1/7); -R^-1 dR R^-1 on the block; nothing for class 2 only.
TEST_F(RrKernels, ResidualDerivativeForms) {
  subject({1, 3, 1, 3}, {1, 1, 2, 2});
  estimates.iparnos(1, 2) = 0, estimates.iparnos(2, 2) = 1, estimates.iparnos(3, 2) = 2, estimates.iparnos(4, 2) = 1;
  ASSERT_EQ(get_rinv_rreg(2, false, true, true, lay, rv, dv, d, rep), MmmStatus::Ok);
  EXPECT_EQ(dv.rdrr(1, 3), 1.0);
  EXPECT_EQ(dv.rdrr(3, 1), 1.0);
  EXPECT_EQ(dv.rdrr(1, 1), 0.0);
  EXPECT_EQ(dv.rdrr(2, 4), 0.0);
  ASSERT_EQ(get_rinv_rreg(2, false, false, false, lay, rv, dv, d, rep), MmmStatus::Ok);
  EXPECT_NEAR(rv.trres1(2, 1), -2.0 / 7, 1e-14);
  ASSERT_EQ(get_rinv_rreg(2, true, true, false, lay, rv, dv, d, rep), MmmStatus::Ok);
  // B = [[2,-1],[-1,4]]/7, E = [[0,1],[1,0]]: -B E B
  const double b11 = 2.0 / 7, b12 = -1.0 / 7, b22 = 4.0 / 7;
  EXPECT_NEAR(dv.zig(1, 1), -(2 * b11 * b12), 1e-14);
  EXPECT_NEAR(dv.zig(1, 3), -(b11 * b22 + b12 * b12), 1e-14);
  EXPECT_NEAR(dv.zig(3, 3), -(2 * b12 * b22), 1e-14);
  EXPECT_EQ(dv.zig(2, 2), 0.0);
  EXPECT_FALSE(dv.llzig(2, 4));
  // a subject with records in class 2 only does not depend on it
  subject({3, 3}, {1, 2});
  estimates.iparnos(1, 2) = 0, estimates.iparnos(2, 2) = 1, estimates.iparnos(3, 2) = 2, estimates.iparnos(4, 2) = 1;
  EXPECT_EQ(get_rinv_rreg(2, true, true, false, lay, rv, dv, d, rep), MmmStatus::NoContrib);
}

// "Cholesky" form with two traits: every parameter of the class gives the
// pair on a level its element of the class's derivative matrix.
TEST_F(RrKernels, CholeskyFormTakesEveryParameterOfTheClass) {
  subject({2, 2}, {1, 2});
  estimates.para_form(0) = ParForm::Cholesky;
  rv.qqemat.alloc("qqemat", {1, 2, 1, 2, 1, 3, 1, 2}, 0.0);
  // parameter 1 of class 1, at (1, 1): its derivative matrix has (1,2) = 0.5
  rv.qqemat(1, 1, 1, 1) = 4.0;
  rv.qqemat(1, 2, 1, 1) = rv.qqemat(2, 1, 1, 1) = 0.5;
  estimates.iparnos(1, 1) = 0, estimates.iparnos(2, 1) = 1, estimates.iparnos(3, 1) = 1, estimates.iparnos(4, 1) = 1;
  ASSERT_EQ(get_rinv_rreg(1, false, true, true, lay, rv, dv, d, rep), MmmStatus::Ok);
  EXPECT_EQ(dv.rdrr(1, 1), 4.0);
  EXPECT_EQ(dv.rdrr(1, 2), 0.5);
  EXPECT_EQ(dv.rdrr(2, 2), 0.0);
}

// Two records of one trait on one level: independent with repeat_rr0;
// otherwise counted for the screen lines and R is singular: the rank stop
// names the subject with the two lines of one trait... here two traits.
TEST_F(RrKernels, RecordsOfOneTraitOnOneLevel) {
  subject({1, 1}, {1, 1});
  rv.repeat_rr0 = true;
  ASSERT_EQ(get_rinv_rreg(0, false, true, false, lay, rv, dv, d, rep), MmmStatus::Ok);
  EXPECT_EQ(dv.zig(1, 2), 0.0);
  EXPECT_NEAR(dv.zig(2, 2), 0.25, 1e-15);
  // with a record of trait 2 there: [[4, 0, c], [0, 4, c], [c, c, 2]] has
  // on the sums the eigenvalues of [[4, sqrt(2) c], [sqrt(2) c, 2]], the
  // least 3 - sqrt(1 + 2 c^2): with c = 2.5 (class matrix [[4, 2.5],
  // [2.5, 2]] positive definite) below zero, no covariance matrix
  subject({1, 1, 1}, {1, 1, 2});
  rv.eevec(2, 1) = 2.5;
  EXPECT_LT(3 - std::sqrt(1 + 2 * 2.5 * 2.5), 0.0);
  EXPECT_EQ(get_rinv_rreg(0, false, true, false, lay, rv, dv, d, rep), MmmStatus::Ok);
  EXPECT_EQ(rep.nneg, 1);
  subject({1, 1}, {1, 1});
  rv.repeat_rr0 = false;
  EXPECT_EQ(get_rinv_rreg(0, false, true, false, lay, rv, dv, d, rep), MmmStatus::RankDeficient);
  EXPECT_EQ(rep.same_pairs, 1);
  EXPECT_EQ(rep.nrank, 1);
  numbers.nq = 1;
  Outcome o = capture([&] {
    write_rr_pairs(rep);
    stop_rr_rank(7, rep);
  });
  EXPECT_TRUE(o.stopped);
  EXPECT_TRUE(o.shows("the same value of RRC variable"));
  EXPECT_TRUE(o.shows("Residual covariance matrix not of full rank !"));
  // without a data file to read the code from, the running number
  EXPECT_TRUE(o.shows("Subject no.         = 7"));
  EXPECT_TRUE(o.shows("add the line  RRCRPT0  to the SPECIAL block"));
  // an unknown structure stops on its first pair
  model.rr_resvar = "FUN";
  EXPECT_EQ(get_rinv_rreg(0, false, true, false, lay, rv, dv, d, rep), MmmStatus::NotHandled);
  EXPECT_EQ(rep.text, "FUN not yet");
  model.rr_resvar = "HET";
  estimates.para_form(0) = ParForm::CanonDec;
  estimates.iparnos(4, 1) = 1;
  EXPECT_EQ(get_rinv_rreg(1, true, true, false, lay, rv, dv, d, rep), MmmStatus::NotHandled);
  EXPECT_EQ(rep.text, "not impl222");
}

// Multipliers and design rows of a subject with a social effect: the
// mates' blocks take the basis values at the record's own level, the
// animal itself is left out; each record of the row reads its own column.
TEST_F(RrKernels, SocialMultipliersAndOwnColumns) {
  // positions: 1 fixed, 2..3 the animal's 2 coefficients, 4..7 two mates
  numbers.nq = 1;
  numbers.nfxx.alloc("nfxx", 1, 1, 1);
  numbers.nfr.alloc("nfr", 1, 1, 0);
  numbers.nrand.alloc("nrand", 1, 1, 2);
  numbers.neff.alloc("neff", 1, 1, 7);
  auto& ph = phimat;
  ph.nphi = 1, ph.mlev = 2, ph.mfun = 2;
  ph.phiv = {0.5, 0.5, -1.0, 2.0};  // phi(level, function, 1)
  ph.llphiv = {1, 1, 1, 1};
  auto& se = socialeffects;
  se.mxsgsize = 3, se.ngmax = 1, se.mxmates = 3;
  se.nmates.alloc("nmates", 1, 1, 1, 1, 3);
  se.idmates = {5, 7, 9};
  se.ksocial.alloc("ksocial", 1, 1, 2);
  lay.nq = 1;
  lay.mrand = 2;
  lay.eff.assign(2, RrEffect{});
  lay.eff[0] = RrEffect{false, false, false, 1, 1, 2, 2, 2, 2, 0, 1, 1};
  lay.eff[1] = RrEffect{false, false, true, 2, 3, 2, 2, 4, 2, 0, 1, 1};
  lay.any_social = true;
  d.nobs = 2;
  d.nr = 14;
  d.nrgg = 14;
  d.ynq.alloc("ynq", 1, 2, 1);
  d.yvec.alloc("yvec", 1, 2, 0.0);
  d.yvec(1) = 10.0, d.yvec(2) = 20.0;
  d.imeta.alloc("imeta", 1, 1, 1, 2, 0);
  d.imeta(1, 1) = 1, d.imeta(1, 2) = 2;
  d.igroup.alloc("igroup", 1, 2, 1);
  d.iraand.alloc("iraand", 1, 2, 1, 2, 7);
  d.ieqnr.alloc("ieqnr", 1, 7, 1, 2, 0);
  for (int r = 1; r <= 2; ++r)
    for (int k = 1; k <= 7; ++k) d.ieqnr(k, r) = k + 7 * (r - 1);
  dv.dd.alloc("dd", 1, 7, 1, 2, 0.0);
  dv.lldd.alloc("lldd", 1, 7, 1, 2, 0);
  dv.l1dd.alloc("l1dd", 1, 7, 1, 2, 0);
  std::string text;
  ASSERT_EQ(get_dvec_rreg(lay, dv, d, text), MmmStatus::Ok);
  const double want1[8] = {0, 1, 0.5, -1, 0.5, -1, 0.5, -1}, want2[8] = {0, 1, 0.5, 2, 0.5, 2, 0.5, 2};
  for (int k = 1; k <= 7; ++k) {
    EXPECT_EQ(dv.dd(k, 1), want1[k]) << k;
    EXPECT_EQ(dv.dd(k, 2), want2[k]) << k;
  }
  EXPECT_TRUE(dv.l1dd(1, 1));
  EXPECT_FALSE(dv.l1dd(2, 1));

  // the row of record 1 with R^-1 = [[2, 0.5], [0.5, 3]]
  dv.zig.alloc("zig", 1, 2, 1, 2, 0.0);
  dv.llzig.alloc("llzig", 1, 2, 1, 2, 1);
  dv.zig(1, 1) = 2, dv.zig(2, 2) = 3, dv.zig(1, 2) = dv.zig(2, 1) = 0.5;
  numbers.nrand.alloc("nrand", 1, 1, 2);
  RecordChain rc = record_chain();
  RecordWork w;
  w.alloc(14, 0);
  ASSERT_EQ(get_row_rreg(1, 1, lay, rc, d, dv, w, text), MmmStatus::Ok);
  EXPECT_DOUBLE_EQ(w.row(0), 2 * 10.0 + 0.5 * 20.0);
  for (int k = 1; k <= 7; ++k) {
    EXPECT_DOUBLE_EQ(w.row(k), 2 * want1[k]) << k;
    EXPECT_DOUBLE_EQ(w.row(7 + k), 0.5 * want2[k]) << k;
  }
  EXPECT_EQ(w.nz.size(), 15u);
}

// The dilution factor by mode.
TEST_F(RrKernels, DilutionFactor) {
  auto& se = socialeffects;
  se.sgrbar.alloc("sgrbar", 1, 1, 3.0);
  struct Case {
    double dil;
    const char* mode;
    int nn;
    double want;
  };
  const Case cases[] = {{0.0, "XXXX", 5, 1.0}, {0.5, "NTWO", 5, 0.5}, {0.5, "NBAR", 5, std::sqrt(0.5)},
                        {1.0, "NTWO", 5, 0.25}, {2.0, "NBAR", 5, 0.5}};
  for (const Case& c : cases) {
    se.dilution = c.dil;
    se.dilmode = c.mode;
    double f = 0.0;
    std::string text;
    ASSERT_EQ(get_dilution(c.nn, 1, f, text), MmmStatus::Ok);
    EXPECT_NEAR(f, c.want, 1e-15) << c.mode << " " << c.dil;
  }
  se.dilution = 0.5;
  se.dilmode = "ABCD";
  double f = 0.0;
  std::string text;
  EXPECT_EQ(get_dilution(5, 1, f, text), MmmStatus::NotHandled);
  EXPECT_EQ(text, "dilmode");
}

// ---- weights -----------------------------------------------------------------------

class Weights : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    numbers.nq = 1;
    numbers.meff = 2;
    numbers.nfr.alloc("nfr", 1, 1, 1);
    d.nobs = 2;
    d.ynq.alloc("ynq", 1, 2, 1);
    d.yvec.alloc("yvec", 1, 2, 0.0);
    d.yvec(1) = 3.0, d.yvec(2) = 5.0;
    d.xcov.alloc("xcov", 1, 1, 1, 2, 2.0);
    dv.zig.alloc("zig", 1, 2, 1, 2, 0.0);
    dv.llzig.alloc("llzig", 1, 2, 1, 2, 1);
    dv.zig(1, 1) = 0.5, dv.zig(2, 2) = 0.4, dv.zig(1, 2) = dv.zig(2, 1) = -0.1;
    dv.dd.alloc("dd", 1, 2, 1, 2, 1.0);
    dv.dd(2, 1) = dv.dd(2, 2) = 0.3;
    dv.lldd.alloc("lldd", 1, 2, 1, 2, 1);
    dv.l1dd.alloc("l1dd", 1, 2, 1, 2, 0);
    dv.l1dd(1, 1) = dv.l1dd(1, 2) = 1;
    dv.d1vec.alloc("d1vec", 1, 2, 1, 2, 0.0);
    wa.weight.alloc("weight", 1, 2, 1.0);
    wa.weight2.alloc("weight2", 1, 2, 0.0);
    means.tr_xbar.alloc("tr_xbar", 1, 1, 10.0);
    model.cov.alloc("cov", 1, 3, 0, 2, 0.0);
    model.kkfit.alloc("kkfit", 0, 2, 1);
    model.diagonal.alloc("diagonal", 0, 2, 0);
  }
  void TearDown() override { reset_state(); }
  DataVecs d;
  DdVecs dv;
  WeightedAnal wa;
  WeightReport rep;
  std::string text;
};

// "covres": T zig T with T = diag(1/sqrt(w)), log w per record; weights
// of one change nothing; a weight of 0 is refused naming its record.
TEST_F(Weights, ResidualScaledByTheWeights) {
  wa.weigh_type = "covres";
  wa.weight(2) = 4.0;
  ASSERT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::Ok);
  EXPECT_DOUBLE_EQ(dv.zig(1, 1), 0.5);
  EXPECT_DOUBLE_EQ(dv.zig(2, 2), 0.1);
  EXPECT_DOUBLE_EQ(dv.zig(1, 2), -0.05);
  EXPECT_DOUBLE_EQ(dv.zig(2, 1), -0.05);
  EXPECT_DOUBLE_EQ(wa.detwts, std::log(4.0));
  wa.weight(1) = 0.0;
  EXPECT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::BadWeight);
  EXPECT_EQ(rep.iobs, 1);
  EXPECT_EQ(rep.weight, 0.0);
  wa.weigh_type = "macewt";
  EXPECT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::BadWeight);
}

// "macewt": factor w / v with v the trait's variance of effect imace.
// "sirdam": g = 1 - (w s + w2 d)/(s + d + e); records without weights
// keep their row; g <= 0 makes the point invalid.
TEST_F(Weights, MaceAndSireDamFactors) {
  wa.weigh_type = "macewt";
  wa.imace = 1;
  model.cov(1, 1) = 4.0;
  wa.weight(1) = 2.0, wa.weight(2) = 8.0;
  ASSERT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::Ok);
  EXPECT_DOUBLE_EQ(dv.zig(1, 1), 0.25);
  EXPECT_DOUBLE_EQ(dv.zig(2, 2), 0.8);
  EXPECT_NEAR(dv.zig(1, 2), -0.1 * std::sqrt(0.5 * 2.0), 1e-15);
  EXPECT_NEAR(wa.detwts, std::log(0.5) + std::log(2.0), 1e-15);

  SetUp();
  wa.weigh_type = "sirdam";
  model.kkfit.alloc("kkfit", 0, 2, 1);
  wa.iwtsir = 1, wa.iwtdam = 2;
  model.cov(1, 0) = 6.0, model.cov(1, 1) = 1.0, model.cov(1, 2) = 1.0;
  wa.weight(1) = 0.0, wa.weight2(1) = 4.0;  // g = 1 - 4/8 = 0.5: factor 2
  wa.weight(2) = 0.0, wa.weight2(2) = 0.0;  // unscaled
  ASSERT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::Ok);
  EXPECT_DOUBLE_EQ(dv.zig(1, 1), 1.0);
  EXPECT_DOUBLE_EQ(dv.zig(2, 2), 0.4);
  EXPECT_NEAR(dv.zig(1, 2), -0.1 * std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(wa.detwts, std::log(0.5), 1e-15);
  wa.weight(1) = 8.0, wa.weight2(1) = 0.0;  // g = 0
  EXPECT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::InvalidPoint);
  options.randreg = true;
  EXPECT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::NotHandled);
  EXPECT_EQ(text, "randreg error covar");
}

// "design": multipliers and covariables times the weight, unit flags
// cleared; the trait mean comes back only to centred observations;
// "presca" and an unknown kind.
TEST_F(Weights, DesignScaling) {
  wa.weigh_type = "design";
  wa.weight(1) = 2.0, wa.weight(2) = 1.0;
  options.ycenter = false;
  ASSERT_EQ(scale_obs(1, wa, dv, d, rep, text), MmmStatus::Ok);
  EXPECT_EQ(d.yvec(1), 3.0);
  EXPECT_EQ(dv.dd(1, 1), 2.0);
  EXPECT_FALSE(dv.l1dd(1, 1));
  EXPECT_FALSE(dv.l1dd(1, 2));  // a weight of one still clears it
  EXPECT_DOUBLE_EQ(dv.dd(2, 1), 0.6);
  EXPECT_EQ(d.xcov(1, 1), 4.0);
  EXPECT_EQ(wa.detwts, 0.0);
  options.ycenter = true;
  ASSERT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::Ok);
  EXPECT_EQ(d.yvec(1), 13.0);
  wa.weigh_type = "presca";
  ASSERT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::Ok);
  EXPECT_EQ(d.yvec(1), 13.0);
  wa.weigh_type = "XXXXXX";
  EXPECT_EQ(scale_obs(0, wa, dv, d, rep, text), MmmStatus::NotHandled);
  EXPECT_EQ(text, "error mmm_data");
}

// A univariate animal model whose records all weigh 2 under "RESI", with
// residual variance 20, assembles the matrix of the unweighted model with
// residual variance 40, and the weights add n ln 2 to the log determinant;
// a weight of 0 (the third record) stops as the data are first read,
// naming the data file, the line and the weight.
class WeightedBuild : public MmmTest {
 protected:
  static std::vector<double> build(const std::string& se, const std::string& weights, bool weighted) {
    std::string data;
    const char* recs[6] = {"1 1", "2 2", "3 1", "4 2", "5 1", "6 2"};
    const double y[6] = {10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
    for (int i = 0; i < 6; ++i)
      data += std::string(recs[i]) + " " + weights.substr(static_cast<std::size_t>(2 * i), 1) + " " + fmt::free_item(y[i]) + "\n";
    testing_files::write_file("zelmor.par",
                              "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  w\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
                              "  FIX sex\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  1.0\n"
                              "VARIANCE residual 1\n  " + se + "\n" + (weighted ? "SPECIAL\n  WEIGHT w RESI\nEND\n" : ""));
    testing_files::write_file("p.ped", kPedigree);
    testing_files::write_file("d.dat", data);
    std::vector<double> out;
    Outcome o = capture([&] {
      read_equations();
      identity_order();
      full_pattern();
      options.supernode = false;
      setup4like();
      setup4mmm();
      rinverse(decode_point(estimates.parvec, PointScope::Residual), 0);
      g_inverse(decode_point(estimates.parvec, PointScope::Random), 0);
      bool redo = false;
      build_mmm(redo);
      const int n = numbers.nsrow;
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) out.push_back(at(i, j));
      out.push_back(weightedanal.detwts);
    });
    const char* zero = "Data file \"d.dat\", line 3: weight 0 in column \"w\" of a record of trait 1 (\"y\")";
    if (o.stopped) out = {-1.0, o.screen.find(zero) != std::string::npos ? 1.0 : 0.0};
    return out;
  }
};

TEST_F(WeightedBuild, WeightsScaleTheResidualVariance) {
  std::vector<double> w = build("20.0", "2 2 2 2 2 2", true);
  SetUp();
  std::vector<double> u = build("40.0", "1 1 1 1 1 1", false);
  ASSERT_EQ(w.size(), u.size());
  ASSERT_GT(w.size(), 10u);
  for (std::size_t k = 0; k + 1 < w.size(); ++k) EXPECT_NEAR(w[k], u[k], 1e-12) << k;
  EXPECT_NEAR(w.back(), 6 * std::log(2.0), 1e-12);
  EXPECT_EQ(u.back(), 0.0);
  SetUp();
  std::vector<double> z = build("20.0", "2 2 0 2 2 2", true);
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z[1], 1.0);
}

}  // namespace zl::testing
