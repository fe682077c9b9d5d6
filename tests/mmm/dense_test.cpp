// Dense route on the six-animal model with a second fixed effect and a
// covariable: the packed matrix against Henderson's equations built apart,
// its factor, solutions, log determinant, y'Py and inverse against a few
// lines of dense algebra in the test (and y'Py against the V form), the
// sparse assembly of the same model element by element, the dense BLUP
// run's solutions and inverse diagonal, and the set-up's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "covariance/combiresid.h"
#include "covariance/covpoint.h"
#include "mmm/buildmmm.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "mmm/setups.h"
#include "mmm_fixture.h"
#include "solvers/blup.h"
#include "state/combinations.h"
#include "state/densemme.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/solutions.h"

namespace zl::testing {

namespace {

using Mat = std::vector<std::vector<double>>;  // 1-based, row 0 and column 0 unused

// animal sex herd age y; sex and herd cross, so one fixed level is
// dependent and set to zero by the least-squares check.
const char* kDenseData =
    "1 1 1 30 10.1\n2 2 1 34 11.3\n3 1 2 29 9.7\n4 2 2 41 12.2\n5 1 1 35 10.9\n6 2 2 38 11.8\n";
const int kSex[7] = {0, 1, 2, 1, 2, 1, 2}, kHerd[7] = {0, 1, 1, 2, 2, 1, 2};
const double kAge[7] = {0, 30, 34, 29, 41, 35, 38};
const double kY[7] = {0, 10.1, 11.3, 9.7, 12.2, 10.9, 11.8};
constexpr double kSa = 1.5, kSe = 2.5;

std::string dense_par() {
  return "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  herd 10\n  age\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
         "  FIX sex\n  FIX herd\n  COV age(1)\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  1.5\n"
         "VARIANCE residual 1\n  2.5\n";
}

Mat zeros(int r, int c) { return Mat(static_cast<std::size_t>(r) + 1, std::vector<double>(static_cast<std::size_t>(c) + 1, 0.0)); }

Mat mul(const Mat& a, const Mat& b) {
  const int n = static_cast<int>(a.size()) - 1, k = static_cast<int>(b.size()) - 1, m = static_cast<int>(b[0].size()) - 1;
  Mat c = zeros(n, m);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= m; ++j)
      for (int l = 1; l <= k; ++l) c[i][j] += a[i][l] * b[l][j];
  return c;
}

Mat tr(const Mat& a) {
  const int n = static_cast<int>(a.size()) - 1, m = static_cast<int>(a[0].size()) - 1;
  Mat t = zeros(m, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= m; ++j) t[j][i] = a[i][j];
  return t;
}

// The model in the program's rows: design X (kept fixed columns, the
// covariable centred on its mean), Z, and Henderson's C, rhs, y'R^-1 y.
struct Reference {
  int n = 0;         // rows of the full-rank system
  int nfix = 0;      // fixed columns kept
  Mat X, Z, C;       // X 6 x nfix, Z 6 x 6
  std::vector<int> xrow;     // row of fixed column k (1..nfix)
  std::vector<int> zrow;     // row of animal a (1..6)
  std::vector<double> rhs;   // by row
  double yry = 0.0;
};

// Equation of each label: the covariable, sex 1..2, herd 1..2, animals.
Reference reference(int cov_eq, const std::vector<int>& sex_eq, const std::vector<int>& herd_eq,
                    const std::vector<int>& animal_eq, const Arr1<std::int32_t>& jeq) {
  Reference r;
  r.n = numbers.nsrow;
  double mean = 0.0;
  for (int a = 1; a <= 6; ++a) mean += kAge[a] / 6;
  // fixed columns in label order, each with its values over the records
  std::vector<std::pair<int, std::vector<double>>> cols;
  std::vector<double> v(7, 0.0);
  for (int a = 1; a <= 6; ++a) v[static_cast<std::size_t>(a)] = kAge[a] - mean;
  cols.push_back({cov_eq, v});
  for (int s = 1; s <= 2; ++s) {
    std::fill(v.begin(), v.end(), 0.0);
    for (int a = 1; a <= 6; ++a) v[static_cast<std::size_t>(a)] = kSex[a] == s;
    cols.push_back({sex_eq[static_cast<std::size_t>(s)], v});
  }
  for (int h = 1; h <= 2; ++h) {
    std::fill(v.begin(), v.end(), 0.0);
    for (int a = 1; a <= 6; ++a) v[static_cast<std::size_t>(a)] = kHerd[a] == h;
    cols.push_back({herd_eq[static_cast<std::size_t>(h)], v});
  }
  r.xrow.push_back(0);
  for (auto& c : cols)
    if (jeq(c.first) > 0) ++r.nfix;
  r.X = zeros(6, r.nfix);
  int k = 0;
  for (auto& c : cols) {
    if (jeq(c.first) <= 0) continue;
    ++k;
    r.xrow.push_back(jeq(c.first));
    for (int a = 1; a <= 6; ++a) r.X[a][k] = c.second[static_cast<std::size_t>(a)];
  }
  r.Z = zeros(6, 6);
  r.zrow.assign(7, 0);
  for (int a = 1; a <= 6; ++a) {
    r.Z[a][a] = 1.0;
    r.zrow[static_cast<std::size_t>(a)] = jeq(animal_eq[static_cast<std::size_t>(a)]);
  }
  // C = W'W / se + A^-1 / sa, W = [X Z] placed by rows
  r.C = zeros(r.n, r.n);
  r.rhs.assign(static_cast<std::size_t>(r.n) + 1, 0.0);
  std::vector<std::pair<int, std::vector<double>>> w;  // (row, column of W)
  for (int c = 1; c <= r.nfix; ++c) {
    std::vector<double> col(7, 0.0);
    for (int a = 1; a <= 6; ++a) col[static_cast<std::size_t>(a)] = r.X[a][c];
    w.push_back({r.xrow[static_cast<std::size_t>(c)], col});
  }
  for (int c = 1; c <= 6; ++c) {
    std::vector<double> col(7, 0.0);
    col[static_cast<std::size_t>(c)] = 1.0;
    w.push_back({r.zrow[static_cast<std::size_t>(c)], col});
  }
  for (auto& p : w) {
    for (auto& q : w)
      for (int a = 1; a <= 6; ++a)
        r.C[p.first][q.first] += p.second[static_cast<std::size_t>(a)] * q.second[static_cast<std::size_t>(a)] / kSe;
    for (int a = 1; a <= 6; ++a) r.rhs[static_cast<std::size_t>(p.first)] += p.second[static_cast<std::size_t>(a)] * kY[a] / kSe;
  }
  Mat ai = invert(nrm_dense(), 6);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) r.C[r.zrow[static_cast<std::size_t>(i)]][r.zrow[static_cast<std::size_t>(j)]] += ai[i][j] / kSa;
  for (int a = 1; a <= 6; ++a) r.yry += kY[a] * kY[a] / kSe;
  return r;
}

}  // namespace

class DenseRoute : public MmmTest {
 protected:
  // The set-up stages of a dense run, up to setupdense, and the inverses of
  // the point the parameter file starts.
  static Outcome dense_setup(const std::function<void()>& before = [] {}, const char* data = kDenseData) {
    testing_files::write_file("zelmor.par", dense_par());
    testing_files::write_file("p.ped", kPedigree);
    testing_files::write_file("d.dat", data);
    return capture([&] {
      options.dense_mme = true;
      read_equations();
      setup4like();
      before();
      setupdense();
      point_inverses();
    });
  }

  // The same stages for the sparse route, then an identity order.
  static Outcome sparse_setup() {
    testing_files::write_file("zelmor.par", dense_par());
    testing_files::write_file("p.ped", kPedigree);
    testing_files::write_file("d.dat", kDenseData);
    return capture([] {
      read_equations();
      identity_order();
    });
  }

  static Reference ref() {
    const std::vector<int> sex{0, sex_eq(1), sex_eq(2)};
    const std::vector<int> herd{0, mudmap.fx_start(2, 1) + 1, mudmap.fx_start(2, 1) + 2};
    std::vector<int> an(7, 0);
    for (int a = 1; a <= 6; ++a) an[static_cast<std::size_t>(a)] = animal_eq(a);
    return reference(mudmap.cv_start(1, 1) + 1, sex, herd, an, orders.jeq);
  }

  static double z(int i, int j) { return densemme.zdense(ijdense(i, j, numbers.nsrow)); }
};

// The assembled matrix, right-hand side and y'R^-1 y are Henderson's; one
// fixed level is dropped, the rest keep the order of their numbering.
TEST_F(DenseRoute, AssemblyEqualsHendersonsEquations) {
  Outcome o = dense_setup();
  ASSERT_FALSE(o.stopped) << o.screen;
  Outcome b = capture([] { build_dense(); });
  ASSERT_FALSE(b.stopped) << b.screen;
  Reference r = ref();
  EXPECT_EQ(mmequations.neqns, 11);
  ASSERT_EQ(r.n, 10);  // one of the four fixed levels is dependent
  EXPECT_EQ(densemme.nssrow, 55);
  for (std::int32_t e = 1; e <= mmequations.neqns; ++e) EXPECT_EQ(orders.ieqnew(e), orders.jeq(e));
  for (int i = 1; i <= r.n; ++i) {
    EXPECT_NEAR(sparse.xrhs(i), r.rhs[static_cast<std::size_t>(i)], 1e-11) << i;
    for (int j = 1; j <= r.n; ++j) EXPECT_NEAR(z(i, j), r.C[i][j], 1e-11) << i << " " << j;
  }
  EXPECT_NEAR(sparse.dia(r.n), r.yry, 1e-10);
  double logdet = 0.0;
  invert(nrm_dense(), 6, &logdet);
  EXPECT_NEAR(randomvars.detl(1), logdet, 1e-9);
}

// Factor, solutions, log|C|, y'Py and the inverse against dense algebra:
// solutions and inverse by Gauss-Jordan on C, y'Py by the V form
// y'V^-1 y - y'V^-1 X (X'V^-1 X)^-1 X'V^-1 y, and log|C| with the program's
// log determinants of the covariances equal to log|V| + log|X'V^-1 X|
// (so -2 log L agrees with the V form).
TEST_F(DenseRoute, FactorSolutionsLogDeterminantAndInverse) {
  Outcome o = dense_setup();
  ASSERT_FALSE(o.stopped) << o.screen;
  double detc = 0.0, ypy = 0.0;
  bool invalid = false;
  const FactorState sparse_state = held_factor().state();
  Outcome f = capture([&] {
    build_dense();
    factorise_dense(detc, ypy, invalid);
  });
  ASSERT_FALSE(f.stopped) << f.screen;
  ASSERT_FALSE(invalid);
  Reference r = ref();
  const int n = r.n;
  double ldc = 0.0;
  Mat ci = invert(r.C, n, &ldc);
  EXPECT_NEAR(detc, ldc, 1e-9);
  // the packed factor has a state of its own, with its terms beside it;
  // the sparse factor's is not touched
  EXPECT_EQ(held_dense().state(), FactorState::Factorised);
  EXPECT_EQ(held_dense().logdet(), detc);
  EXPECT_EQ(held_dense().ypy(), ypy);
  EXPECT_EQ(held_factor().state(), sparse_state);
  EXPECT_EQ(solutions.solns(0), 0.0);
  for (int i = 1; i <= n; ++i) {
    double s = 0.0;
    for (int j = 1; j <= n; ++j) s += ci[i][j] * r.rhs[static_cast<std::size_t>(j)];
    EXPECT_NEAR(solutions.solns(i), s, 1e-9) << i;
  }

  // the V form
  Mat a = nrm_dense(), v = zeros(6, 6);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) v[i][j] = kSa * a[i][j] + (i == j ? kSe : 0.0);
  double ldv = 0.0;
  Mat vi = invert(v, 6, &ldv);
  Mat xt = tr(r.X);
  Mat xvx = mul(mul(xt, vi), r.X);
  double ldx = 0.0;
  Mat xvxi = invert(xvx, r.nfix, &ldx);
  Mat y = zeros(6, 1);
  for (int i = 1; i <= 6; ++i) y[i][1] = kY[i];
  Mat p = vi, vx = mul(vi, r.X);
  Mat q = mul(mul(vx, xvxi), tr(vx));
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) p[i][j] -= q[i][j];
  const double ypy_v = mul(mul(tr(y), p), y)[1][1];
  EXPECT_NEAR(ypy, ypy_v, 1e-9);
  const double lhs = detc + 6 * randomvars.detran(1) + randomvars.detl(1) + 6 * residualvars.detres(1);
  EXPECT_NEAR(lhs, ldv + ldx, 1e-9);

  // the inverse
  Outcome iv = capture([] { invert_dense(); });
  ASSERT_FALSE(iv.stopped) << iv.screen;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) EXPECT_NEAR(z(i, j), ci[i][j], 1e-10) << i << " " << j;
  EXPECT_EQ(held_dense().state(), FactorState::Inverted);
  EXPECT_EQ(held_dense().logdet(), 0.0);

  // out of order: a second inverse, a factorisation of what is no matrix;
  // each is refused and leaves the storage as it is
  DenseHeld held = held_dense();
  const double z11 = z(1, 1);
  EXPECT_EQ(held.invert().status, FactStatus::OutOfOrder);
  EXPECT_EQ(held.factorise().status, FactStatus::OutOfOrder);
  EXPECT_EQ(held.solve(solutions.solns, sparse.xrhs, 0.0).status, FactStatus::OutOfOrder);
  EXPECT_EQ(held.state(), FactorState::Inverted);
  EXPECT_EQ(z(1, 1), z11);
  Outcome again = capture([] { invert_dense(); });
  EXPECT_TRUE(again.stopped);
  EXPECT_NE(again.screen.find("used out of order"), std::string::npos) << again.screen;
}

// The derivative data pass for the residual variance, dR^-1/dse = -1/se^2:
// the data part of C and the right-hand side times -1/se, the covariable
// block included, and no element of the relationship inverse.
TEST_F(DenseRoute, DerivativeDataPassForTheResidualVariance) {
  Outcome o = dense_setup();
  ASSERT_FALSE(o.stopped) << o.screen;
  auto& rv = residualvars;
  // -R^-1 dR R^-1 of the one record of every combination, held as the
  // residual variance's unit with coefficient 1
  if (estimates.nrderivs < 1) estimates.nrderivs = 1;
  alloc_combination_derivatives();
  rv.llrdr.alloc("llrdr", 1, combinations.ncombi, 1, estimates.nrderivs, 0);
  rv.llrd2.alloc("llrd2", 1, estimates.nrderivs, 1, combinations.ncombi, 0);
  ASSERT_FALSE(rv.rdunits.empty());
  rv.rdcoef(1, 1) = 1.0;
  for (int c = 1; c <= combinations.ncombi; ++c) {
    rv.rdr(1, 1, c, rv.rdslot(1, c)) = -1.0 / (kSe * kSe);
    rv.llrdr(c, 1) = 1;
  }
  Outcome d = capture([] {
    densemme.zdense.fill(0.0);
    sparse.xrhs.fill(0.0);
    sparse.xhx.fill(0.0);
    RecordWork w;
    w.alloc(numbers.maxnr, numbers.lim1);
    dvec_combs_muv(false);
    setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    mmm_dense_muv(1, w);
    close_recunit(io::kRecRecords);
    close_recunit(io::kRecEquations);
  });
  ASSERT_FALSE(d.stopped) << d.screen;
  Reference r = ref();
  Mat ai = invert(nrm_dense(), 6);
  Mat data = r.C;
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j)
      data[r.zrow[static_cast<std::size_t>(i)]][r.zrow[static_cast<std::size_t>(j)]] -= ai[i][j] / kSa;
  for (int i = 1; i <= r.n; ++i) {
    EXPECT_NEAR(sparse.xrhs(i), -r.rhs[static_cast<std::size_t>(i)] / kSe, 1e-11) << i;
    for (int j = 1; j <= r.n; ++j) EXPECT_NEAR(z(i, j), -data[i][j] / kSe, 1e-11) << i << " " << j;
  }
}

// The sparse assembly of the same model (identity order, full pattern)
// gives the same elements, right-hand side and y'R^-1 y.
TEST_F(DenseRoute, AgreesWithTheSparseAssembly) {
  Outcome o = sparse_setup();
  ASSERT_FALSE(o.stopped) << o.screen;
  full_pattern();
  options.supernode = false;
  bool redo = true;
  Outcome s = capture([&] {
    setup4like();
    setup4mmm();
    point_inverses();
    build_mmm(redo);
  });
  ASSERT_FALSE(s.stopped) << s.screen;
  ASSERT_FALSE(redo);
  // the sparse elements by pairs of equations (identity order: row = equation)
  std::map<std::pair<int, int>, double> sp;
  const int ns = numbers.nsrow, ne = mmequations.neqns;
  for (int i = 1; i <= ne; ++i)
    for (int j = 1; j <= ne; ++j) {
      const std::int64_t k = i == j ? 0 : isplok(mmm_store(), i, j);
      sp[{i, j}] = i == j ? sparse.dia(i) : (k == 0 ? 0.0 : sparse.xspars(k));
    }
  std::vector<double> rhs(static_cast<std::size_t>(ne) + 1, 0.0);
  for (int i = 1; i <= ne; ++i) {
    const std::int64_t k = isplok(mmm_store(), i, ns);
    rhs[static_cast<std::size_t>(i)] = k == 0 ? 0.0 : sparse.xspars(k);
  }
  const double yry = sparse.dia(ns);
  TearDown();
  SetUp();

  Outcome d = dense_setup();
  ASSERT_FALSE(d.stopped) << d.screen;
  Outcome b = capture([] { build_dense(); });
  ASSERT_FALSE(b.stopped) << b.screen;
  ASSERT_EQ(mmequations.neqns, ne);
  for (int i = 1; i <= ne; ++i) {
    const int ri = orders.jeq(i);
    if (ri == 0) continue;
    EXPECT_NEAR(sparse.xrhs(ri), rhs[static_cast<std::size_t>(i)], 1e-11) << i;
    for (int j = 1; j <= ne; ++j) {
      const int rj = orders.jeq(j);
      if (rj == 0) continue;
      EXPECT_NEAR(z(ri, rj), (sp[{i, j}]), 1e-11) << i << " " << j;
    }
  }
  EXPECT_NEAR(sparse.dia(numbers.nsrow), yry, 1e-10);
}

// The dense BLUP run and the solution-only run: the BLUP run keeps the
// solutions and the diagonal of C^-1; the solution-only run has its y'R^-1 y
// place (cleared, not gathered), no standard errors and no inversion.  (The
// run ends in the solution writers.)
TEST_F(DenseRoute, BlupAndSolutionOnlyRuns) {
  for (bool blup : {true, false}) {
    SCOPED_TRACE(blup);
    SetUp();
    Outcome o = dense_setup([blup] {
      options.bluponly = blup;
      options.solvitonly = !blup;
      options.emalgorithm = false;
    });
    ASSERT_FALSE(o.stopped) << o.screen;
    EXPECT_EQ(solutions.solserrors, blup);
    EXPECT_EQ(solutions.solerrs.allocated(), blup);
    ASSERT_TRUE(sparse.dia.allocated());
    EXPECT_EQ(sparse.dia.lo(), numbers.nsrow);
    EXPECT_EQ(sparse.dia.hi(), numbers.nsrow);
    Outcome run = capture([] { denseblup(); });
    ASSERT_FALSE(run.stopped) << run.screen;
    EXPECT_FALSE(run.shows("DPPTRF")) << run.screen;
    EXPECT_FALSE(run.shows("Invalid")) << run.screen;
    Reference r = ref();
    Mat ci = invert(r.C, r.n);
    for (int i = 1; i <= r.n; ++i) {
      double s = 0.0;
      for (int j = 1; j <= r.n; ++j) s += ci[i][j] * r.rhs[static_cast<std::size_t>(j)];
      EXPECT_NEAR(solutions.solsave(i), s, 1e-9) << i;
      if (blup) {
        EXPECT_NEAR(solutions.solerrs(i), ci[i][i], 1e-10) << i;
      }
    }
    EXPECT_EQ(solutions.solsave(0), 0.0);
    EXPECT_EQ(sparse.dia(numbers.nsrow), 0.0);
    EXPECT_TRUE(options.solvitonly);
    TearDown();
  }
}

// A matrix dpptrf rejects, by the rule of both routes: at the first
// evaluation, or with --mmmpdst, the run stops with the dense route's
// lines; at a trial point of a search it is an invalid point (the terms
// kept, the factor spent, no stop), said only with -d.  The same for the
// dependency --nolsq leaves in the data with herd 2 the records of sex 2
// (a pivot of rounding size, here rejected, or taken when its diagonal is
// raised by 1e-12 of itself): a stop that names it at the first
// evaluation, an invalid point later.
TEST_F(DenseRoute, NotPositiveDefiniteStopsOrIsAnInvalidPoint) {
  struct Case {
    const char* what;
    bool nolsq, taken, firstlogl, mmmposdef, details;
    const char* stop;  // a line of the stop, or nullptr: an invalid point
  };
  const char* const lines = "Error code in dense matrix factorisation 3";
  const char* const nested = "1 1 1 30 10.1\n2 2 2 34 11.3\n3 1 1 29 9.7\n4 2 2 41 12.2\n5 1 1 35 10.9\n6 2 2 38 11.8\n";
  const char* const dependent = "are dependent";
  const Case cases[] = {
      {"the start", false, false, true, false, false, lines},
      {"the start, --mmmpdst", false, false, true, true, false, lines},
      {"a trial point", false, false, false, false, false, nullptr},
      {"a trial point, -d", false, false, false, false, true, nullptr},
      {"a trial point, --mmmpdst", false, false, false, true, false, lines},
      {"a dependency at the start", true, false, true, false, false, dependent},
      {"a dependency at a trial point", true, false, false, false, false, nullptr},
      {"a dependency taken at the start", true, true, true, false, false, dependent},
      {"a dependency taken at a trial point", true, true, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    options.skiplsq = c.nolsq;
    Outcome o = dense_setup([] {}, c.nolsq ? nested : kDenseData);
    ASSERT_FALSE(o.stopped) << o.screen;
    runresults.firstlogl = c.firstlogl;
    options.mmmposdef = c.mmmposdef;
    options.details = c.details;
    double detc = 1.5, ypy = 2.5;
    bool invalid = false;
    Outcome f = capture([&] {
      build_dense();
      if (!c.nolsq) densemme.zdense(ijdense(3, 3, numbers.nsrow)) = -1.0;
      if (c.taken) {
        const std::int64_t r = orders.ieqnew(mudmap.fx_start(2, 1) + 2);  // herd 2
        densemme.zdense(ijdense(r, r, numbers.nsrow)) *= 1.0 + 1e-12;
      }
      factorise_dense(detc, ypy, invalid);
    });
    EXPECT_EQ(f.stopped, c.stop != nullptr) << f.screen;
    if (c.stop) {
      EXPECT_EQ(f.status, 1);
      EXPECT_TRUE(f.shows(c.stop)) << f.screen;
      if (c.stop == lines) {
        EXPECT_TRUE(f.shows("Mixed model matrix must be positive definite")) << f.screen;
      }
      continue;
    }
    EXPECT_TRUE(invalid);
    EXPECT_EQ(detc, 1.5);
    EXPECT_EQ(ypy, 2.5);
    EXPECT_EQ(held_dense().state(), FactorState::Spent);
    EXPECT_FALSE(f.shows("Error code in dense matrix factorisation")) << f.screen;
    EXPECT_EQ(f.shows("Factorisation of MMM returned invalid flag"), c.details) << f.screen;
  }

  Arr1<double> a("a", 1, 3, 0.0);  // [[1, 2], [2, 1]]
  a(1) = 1.0, a(2) = 2.0, a(3) = 1.0;
  EXPECT_EQ(dense_factor(a, 2), 2);
}

// The random-effect blocks by covariance option: "PEQ" adds none, an
// unknown option stops with the dense route's message.
TEST_F(DenseRoute, RandomEffectOptions) {
  Outcome o = dense_setup();
  ASSERT_FALSE(o.stopped) << o.screen;
  Reference r = ref();
  model.kovrnd(1) = "PEQ";
  Outcome p = capture([] { build_dense(); });
  ASSERT_FALSE(p.stopped) << p.screen;
  Mat ai = invert(nrm_dense(), 6);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) {
      const int ri = r.zrow[static_cast<std::size_t>(i)], rj = r.zrow[static_cast<std::size_t>(j)];
      EXPECT_NEAR(z(ri, rj), r.C[ri][rj] - ai[i][j] / kSa, 1e-11) << i << " " << j;
    }
  model.kovrnd(1) = "XYZ";
  Outcome x = capture([] { build_dense(); });
  ASSERT_TRUE(x.stopped);
  EXPECT_EQ(x.status, 1);
  EXPECT_TRUE(x.shows("DensePEDS: invalid covariance structure option XYZ")) << x.screen;
}

// The packed kernels on a matrix of order 4 worked apart: the forward solve
// L X = B of two right-hand sides (rows contiguous) and y'Py.
TEST_F(DenseRoute, PackedKernels) {
  const int n = 4;
  const double c[5][5] = {{0, 0, 0, 0, 0}, {0, 4, 2, 0, 1}, {0, 2, 5, 1, 0}, {0, 0, 1, 3, 1}, {0, 1, 0, 1, 6}};
  Arr1<double> a("a", 1, n * (n + 1) / 2, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) a(ijdense(i, j, n)) = c[i][j];
  ASSERT_EQ(dense_factor(a, n), 0);
  // L by the Cholesky recurrence in the test
  double l[5][5] = {};
  for (int j = 1; j <= n; ++j) {
    double s = c[j][j];
    for (int k = 1; k < j; ++k) s -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(s);
    for (int i = j + 1; i <= n; ++i) {
      double t = c[i][j];
      for (int k = 1; k < j; ++k) t -= l[i][k] * l[j][k];
      l[i][j] = t / l[j][j];
    }
  }
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) EXPECT_NEAR(a(ijdense(i, j, n)), l[i][j], 1e-14) << i << " " << j;
  std::vector<double> b = {1, -2, 0.5, 3, -1, 0, 2, 1};  // rows of two values
  const std::vector<double> b0 = b;
  dense_forward(a, n, b.data(), 2);
  for (int c2 = 0; c2 < 2; ++c2)
    for (int i = 1; i <= n; ++i) {
      double s = 0.0;  // (L x)_i
      for (int k = 1; k <= i; ++k) s += l[i][k] * b[static_cast<std::size_t>((k - 1) * 2 + c2)];
      EXPECT_NEAR(s, b0[static_cast<std::size_t>((i - 1) * 2 + c2)], 1e-13) << i << " " << c2;
    }
  const double sol[4] = {1.0, 2.0, -1.0, 0.5}, rhs[4] = {3.0, 1.0, 2.0, -2.0};
  EXPECT_NEAR(dense_ypy(10.0, sol, rhs, 4), 10.0 - (3 + 2 - 2 - 1), 1e-14);
}

// Packed positions: symmetric, 1 and n(n+1)/2 at the corners, 64-bit up to
// the largest order; beyond it the address lines and an error stop.
TEST_F(DenseRoute, PackedPositions) {
  for (std::int64_t n : {1, 7, 65535}) {
    EXPECT_EQ(ijdense(1, 1, n), 1);
    EXPECT_EQ(ijdense(n, n, n), n * (n + 1) / 2);
    EXPECT_EQ(ijdense(1, n, n), ijdense(n, 1, n));
    EXPECT_EQ(ijdense(1, n, n), n);
  }
  EXPECT_EQ(ijdense(2, 3, 4), 6);  // 4 + 3 - 1
  Outcome o = capture([] { (void)ijdense(65536, 65536, 65536); });
  ASSERT_TRUE(o.stopped);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.shows(" Error in working out dense matrix address")) << o.screen;
  EXPECT_TRUE(o.shows(" No. of rows = 65536")) << o.screen;
  EXPECT_TRUE(o.shows(" Too large for integer*4 ??")) << o.screen;
}

// The set-up refuses, before allocating anything, genetic groups in a
// random-regression model (its record chain places no group shares) and
// more than 65,535 equations.
TEST_F(DenseRoute, SetupRefusals) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* shows;
  };
  const Case cases[] = {
      {"groups under random regression",
       [] {
         geneticgroups.gengroups = true;
         options.randreg = true;
       },
       "work in progress"},
      {"too many", [] { mmequations.neqns = 65536, mmequations.nzero = 0; }, " Too large for integer*4 ??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    c.arrange();
    Outcome o = capture([] { setupdense(); });
    ASSERT_TRUE(o.stopped);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.shows(c.shows)) << o.screen;
    EXPECT_FALSE(densemme.zdense.allocated());
    EXPECT_FALSE(orders.ieqnew.allocated());
  }
  // the largest system passes the check (counted, not allocated here)
  EXPECT_EQ(kMaxDenseRows * (kMaxDenseRows + 1) / 2, 2147450880);
}

namespace {

// A Legendre random-regression animal model: ten animals (inbred), one or
// two records each at ages 100, 200, 300; group fixed; animal (NRM) and pe
// (IDE) of order 2; residual classes 100-200 and 300.
const int kRrSire[11] = {0, 0, 0, 0, 1, 1, 1, 4, 4, 6, 6};
const int kRrDam[11] = {0, 0, 0, 0, 2, 2, 3, 5, 5, 7, 8};
const char* kRrData =
    "1 1 1 100 10.1\n1 1 1 200 12.3\n2 2 2 100 9.4\n2 2 2 300 15.2\n3 3 1 200 11.0\n3 3 1 300 14.1\n"
    "4 4 2 100 10.7\n4 4 2 200 12.9\n5 5 1 100 9.9\n5 5 1 300 14.8\n6 6 2 200 12.2\n6 6 2 300 15.9\n"
    "7 7 1 100 10.4\n7 7 1 200 13.1\n8 8 2 300 14.4\n9 9 1 100 11.2\n9 9 1 200 12.6\n10 10 2 300 16.0\n";
const char* kRrPar =
    "ANALYSIS RR\nDATA d.dat\n  animal\n  pe 10\n  grp 2\n  age 3\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
    "  RRC age\n  FIX grp\n  RAN animal(2,LEG) NRM\n  RAN pe(2,LEG) IDE\n  TRAIT y\nEND\n"
    "VARIANCE animal 2\n  3 0.5 2\nVARIANCE pe 2\n  2 0.3 1.5\nVARIANCE residual 1 HET 2\n"
    "  100 200 1.0\n  300 300 1.5\n";

}  // namespace

// Random regression on the dense route: the packed matrix equals the
// sparse assembly element by element, with the same residual log
// determinant, and its log|C| and y'Py equal those of the sparse augmented
// matrix reduced by Gauss-Jordan in the test (log|C| over the equation
// rows, y'Py the pivot of the observation row).
TEST_F(DenseRoute, RandomRegressionAgreesWithTheSparseAssembly) {
  auto files = [] {
    std::string ped;
    for (int i = 1; i <= 10; ++i)
      ped += std::to_string(i) + " " + std::to_string(kRrSire[i]) + " " + std::to_string(kRrDam[i]) + "\n";
    testing_files::write_file("zelmor.par", kRrPar);
    testing_files::write_file("p.ped", ped);
    testing_files::write_file("d.dat", kRrData);
  };
  auto inverses = [] {
    ASSERT_FALSE(rinverse(decode_point(estimates.parvec, PointScope::Residual), 0).invalid());
    ASSERT_EQ(g_inverse(decode_point(estimates.parvec, PointScope::Random), 0), CovStatus::Ok);
  };

  // sparse: identity order, full pattern
  files();
  Outcome o = capture([&] {
    read_equations();
    identity_order();
  });
  ASSERT_FALSE(o.stopped) << o.screen;
  full_pattern();
  options.supernode = false;
  bool redo = true;
  Outcome s = capture([&] {
    setup4like();
    setup4mmm();
    inverses();
    build_mmm(redo);
  });
  ASSERT_FALSE(s.stopped) << s.screen;
  ASSERT_FALSE(redo);
  const int ns = numbers.nsrow, ne = mmequations.neqns;
  ASSERT_EQ(ns, ne + 1);
  Mat aug = zeros(ns, ns);
  for (int i = 1; i <= ns; ++i)
    for (int j = 1; j <= ns; ++j) {
      const std::int64_t k = i == j ? 0 : isplok(mmm_store(), i, j);
      aug[i][j] = i == j ? sparse.dia(i) : (k == 0 ? 0.0 : sparse.xspars(k));
    }
  const double detres = residualvars.detres(1);
  std::vector<int> zero(static_cast<std::size_t>(ne) + 1, 0);
  for (int k = 1; k <= mmequations.nzero; ++k) zero[static_cast<std::size_t>(mmequations.ieqzero(k))] = 1;
  TearDown();
  SetUp();

  // dense
  files();
  Outcome d = capture([&] {
    read_equations();
    options.dense_mme = true;
    setup4like();
    setupdense();
    inverses();
    build_dense();
  });
  ASSERT_FALSE(d.stopped) << d.screen;
  ASSERT_EQ(mmequations.neqns, ne);
  EXPECT_NEAR(residualvars.detres(1), detres, 1e-12);
  // the sparse matrix over the equations the dense route keeps, observation row last
  std::vector<int> rows;
  for (int e = 1; e <= ne; ++e)
    if (orders.jeq(e) > 0) {
      ASSERT_EQ(zero[static_cast<std::size_t>(e)], 0);
      rows.push_back(e);
    }
  const int n = numbers.nsrow;
  ASSERT_EQ(static_cast<int>(rows.size()), n);
  Mat kept = zeros(n + 1, n + 1);
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) {
      const int ei = i < n ? rows[static_cast<std::size_t>(i)] : ns, ej = j < n ? rows[static_cast<std::size_t>(j)] : ns;
      kept[i + 1][j + 1] = aug[ei][ej];
    }
  for (int i = 1; i <= n; ++i) {
    EXPECT_NEAR(sparse.xrhs(i), kept[i][n + 1], 1e-10) << i;
    for (int j = 1; j <= n; ++j) EXPECT_NEAR(z(i, j), kept[i][j], 1e-10) << i << " " << j;
  }
  EXPECT_NEAR(sparse.dia(n), kept[n + 1][n + 1], 1e-10);

  double detc = 0.0, ypy = 0.0;
  bool invalid = false;
  Outcome f = capture([&] { factorise_dense(detc, ypy, invalid); });
  ASSERT_FALSE(f.stopped) << f.screen;
  ASSERT_FALSE(invalid);
  // Gauss-Jordan pivots of the augmented matrix: the first n give log|C|,
  // the last y'Py
  Mat g = kept;
  double ldc = 0.0, last = 0.0;
  for (int c = 1; c <= n + 1; ++c) {
    const double p = g[c][c];
    if (c <= n) ldc += std::log(p); else last = p;
    for (int r = c + 1; r <= n + 1; ++r) {
      const double m = g[r][c] / p;
      for (int j = c; j <= n + 1; ++j) g[r][j] -= m * g[c][j];
    }
  }
  EXPECT_NEAR(detc, ldc, 1e-9);
  EXPECT_NEAR(ypy, last, 1e-9);
}

}  // namespace zl::testing
