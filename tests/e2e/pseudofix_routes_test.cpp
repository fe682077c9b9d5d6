// PSEUDOFIX on the routes beside the plain one, against dense algebra of
// the model it fits (pseudofix_dense.h): reduced-rank fits (ANALYSIS MUV PC,
// RR PC) at full rank give the log L and REML maximum of the plain route
// (their principal components of the fixed levels carried log|Sigma| each
// into log|C|); and a fixed value confounded with a fixed effect under
// --nolsq stops at the factorisation on every route.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pseudofix_dense.h"

namespace pseudofix_e2e {

namespace {

// ---- two traits, bull 1 and cow 5 fixed ----

// The worked example of the manual with a second trait made from the
// first and a stream of its own.
fs::path two_trait_files(const std::string& folder) {
  const fs::path w = copy_case("manual_pseudofix", folder);
  zl_e2e::Rng rng(43);
  std::ofstream out(w / "two.dat");
  for (const auto& r : rows_of(w / "calves.dat"))
    out << r[0] << " " << r[1] << " " << r[2] << " " << 0.4 * r[2] + 2.0 + rng.normal() << "\n";
  return w;
}

// The parameter file of ANALYSIS `analysis` (MUV 2 or MUV PC 2) at the
// point (r11 r12 r22, g11 g12 g22).
std::string two_trait_par(const std::string& analysis, const std::vector<double>& th) {
  const bool pc = analysis.find("PC") != std::string::npos;
  auto three = [&](int k) {
    return std::to_string(th[static_cast<std::size_t>(k)]) + " " + std::to_string(th[static_cast<std::size_t>(k + 1)]) + " " +
           std::to_string(th[static_cast<std::size_t>(k + 2)]) + "\n";
  };
  return "ANALYSIS " + analysis + "\nDATA two.dat\n  animal\n  sex 2\n  y\n  y2\nEND\nPEDIGREE calves.ped\nMODEL EQ\n"
         "  FIX sex\n  RAN animal NRM\n  TRAIT y 1\n  TRAIT y2 2\nEND\nVARIANCE animal 2" + (pc ? " 2" : "") + "\n  " +
         three(3) + "VARIANCE residual 2\n  " + three(0) + "PSEUDOFIX\n  animal 1\n  animal 5\nEND\n";
}

// REML of two traits given the fixed values: rows (record, trait), the
// fixed columns sex x trait and (fixed level, trait), V linear in theta =
// (r11, r12, r22, g11, g12, g22): R0 per record and G0 (x) Z C Z'.
DenseReml two_trait_reml(const fs::path& w, Given& g) {
  g.A = animal_nrm(w / "calves.ped", g.N);
  condition(g, {1, 5});
  const Rows recs = rows_of(w / "two.dat");
  const int nr = static_cast<int>(recs.size()), n = 2 * nr, nf = g.nf();
  for (const auto& r : recs) g.level.push_back(static_cast<int>(r[0]) - 1);
  DenseReml d;
  d.n = n;
  d.p = 4 + 2 * nf;
  d.X.assign(static_cast<std::size_t>(n) * d.p, 0.0);
  auto x = [&](int row, int c) -> double& { return d.X[static_cast<std::size_t>(row) + static_cast<std::size_t>(c) * n]; };
  for (int r = 0; r < nr; ++r)
    for (int q = 0; q < 2; ++q) {
      const int row = 2 * r + q;
      d.y.push_back(recs[static_cast<std::size_t>(r)][static_cast<std::size_t>(2 + q)]);
      x(row, 2 * (static_cast<int>(recs[static_cast<std::size_t>(r)][1]) - 1) + q) = 1;
      for (int f = 0; f < nf; ++f) x(row, 4 + 2 * f + q) = g.wf(r, f);
    }
  // the six structure matrices: E_pq (x) I per record and E_pq (x) Z C Z'
  const int pairs[3][2] = {{0, 0}, {0, 1}, {1, 1}};
  for (int part = 0; part < 2; ++part)
    for (const auto& pq : pairs) {
      Mat k(static_cast<std::size_t>(n) * n, 0.0);
      for (int r = 0; r < nr; ++r)
        for (int s = 0; s < nr; ++s) {
          double v = 0;
          if (part == 0) {
            v = r == s ? 1.0 : 0.0;
          } else {
            const int a = g.oat(g.level[static_cast<std::size_t>(r)]), b = g.oat(g.level[static_cast<std::size_t>(s)]);
            v = a >= 0 && b >= 0 ? g.c(a, b) : 0.0;
          }
          if (v == 0.0) continue;
          k[static_cast<std::size_t>(2 * r + pq[0]) + static_cast<std::size_t>(2 * s + pq[1]) * n] += v;
          if (pq[0] != pq[1]) k[static_cast<std::size_t>(2 * r + pq[1]) + static_cast<std::size_t>(2 * s + pq[0]) * n] += v;
        }
      d.K.push_back(k);
    }
  return d;
}

}  // namespace

// Two traits with two fixed levels at full rank: ANALYSIS MUV PC 2 gives
// the log L of MUV 2 and of the dense model at two points (it was low by
// ln|G| for each fixed level, 2.147 at the first), and its REML run ends
// at the dense maximum (it ran to a singular G, where that error has no
// bound).
TEST(PseudoFixedRoutes, FullRankPrincipalComponentsAreThePlainModel) {
  const fs::path w = two_trait_files("pseudofix-pc-two");
  Given g;
  DenseReml d = two_trait_reml(w, g);
  const std::vector<std::vector<double>> points = {{2.0, 0.6, 1.5, 4.0, 1.2, 2.5}, {2.0, 0.6, 1.5, 1.39, -1.2, 2.46}};
  for (const auto& th : points) {
    ASSERT_TRUE(d.eval(th, nullptr, nullptr));
    for (const char* analysis : {"MUV 2", "MUV PC 2"}) {
      SCOPED_TRACE(std::string(analysis) + " at g11 " + std::to_string(th[3]));
      run(w, two_trait_par(analysis, th), "--like1");
      EXPECT_NEAR(logl_of(w), d.logl, 1e-8 * std::fabs(d.logl));
    }
  }

  // REML from the first point
  const std::vector<double> start = points[0];
  const std::vector<double> th = d.maximise(start);
  run(w, two_trait_par("MUV PC 2", start), "");
  double logl = 0;
  const std::vector<double> best = best_point(w, logl);
  ASSERT_EQ(best.size(), th.size());
  EXPECT_NEAR(logl, d.logl, 1e-6 * std::fabs(d.logl));
  for (std::size_t k = 0; k < th.size(); ++k) EXPECT_NEAR(best[k], th[k], 1e-2 * std::max(1.0, std::fabs(th[k]))) << k;
}

// A random regression at full rank with two fixed animals: RR PC gives the
// log L of RR, before and with a factor (whose fixed levels have a prior
// and were right).
TEST(PseudoFixedRoutes, FullRankRandomRegressionComponentsAreThePlainModel) {
  const fs::path w = copy_case("aireml_rr_pc_full_rank", "pseudofix-rr-pc");
  const std::string pc = slurp(w / "run.par");
  std::string plain = pc;
  plain.replace(plain.find("ANALYSIS RR PC"), 14, "ANALYSIS RR");
  plain.replace(plain.find("VARIANCE animal 2 2"), 19, "VARIANCE animal 2");
  plain.replace(plain.find("VARIANCE pe 2 2"), 15, "VARIANCE pe 2");
  for (const char* block : {"PSEUDOFIX\n  animal 1\n  animal 19\nEND\n", "PSEUDOFIX 0.5\n  animal 1\n  animal 19\nEND\n"}) {
    SCOPED_TRACE(block);
    run(w, plain + block, "--like1");
    const double want = logl_of(w);
    run(w, pc + block, "--like1");
    EXPECT_NEAR(logl_of(w), want, 1e-9 * std::fabs(want));
  }
}

// ---- dependencies left in the model ----

namespace {

// Bull 1's eight calves (out of cows 3 to 10) are the only records of herd
// 4; bull 2's twelve calves and the cows are in herds 1 to 3.  With
// grp = herd the fixed effects are dependent too.
fs::path herd_of_one_bull(const std::string& folder) {
  const fs::path w = fs::current_path() / folder;
  fs::remove_all(w);
  fs::create_directories(w);
  std::ofstream ped(w / "p.ped"), dat(w / "d.dat");
  for (int i = 1; i <= 10; ++i) ped << i << " 0 0\n";
  int a = 11;
  for (int k = 0; k < 20; ++k, ++a) {
    const bool first = k < 8;
    ped << a << " " << (first ? 1 : 2) << " " << 3 + k % 8 << "\n";
    const int herd = first ? 4 : 1 + k % 3;
    dat << a << " " << 1 + k % 2 << " " << herd << " " << herd << " " << 10.0 + 0.37 * ((k * 7) % 11) << "\n";
  }
  for (int c = 3; c <= 10; ++c) dat << c << " 2 " << 1 + c % 3 << " " << 1 + c % 3 << " " << 9.5 + 0.41 * c << "\n";
  return w;
}

std::string herd_par(bool grp, const std::string& block) {
  return std::string("ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  herd 4\n  grp 4\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
                     "  FIX sex\n  FIX herd\n") +
         (grp ? "  FIX grp\n" : "") + "  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  4.0\nVARIANCE residual 1\n  2.0\n" +
         block;
}

}  // namespace

// --nolsq with a dependency left in the model: the fixed bull of herd 4
// (the dense route gave log L from a pivot of 6e-16 and --blup his error
// as 8e7; the sparse routes stopped with a bare "DPOTRF returned error
// code") and a fixed effect that repeats another stop on every route,
// naming the level and --nolsq.  The same bull with a factor has a prior,
// and the model without the repeated effect runs.
TEST(PseudoFixedRoutes, DependencyUnderNolsqStopsOnEveryRoute) {
  const fs::path w = herd_of_one_bull("pseudofix-nolsq");
  const std::string bull = "PSEUDOFIX\n  animal 1\nEND\n";
  const std::vector<std::string> routes = {"--like1 --nolsq", "--like1 --nolsq --dense", "--like1 --nolsq --old",
                                           "--blup --nolsq", "--blup --nolsq --dense"};
  const struct {
    std::string par;
    std::vector<std::string> want;
  } cases[] = {
      {herd_par(false, bull),
       {"PSEUDOFIX treats a level as fixed whose value the data cannot tell from the fixed effects",
        "line 21 of the parameter file \"run.par\": \"animal 1\"", "the equations are dependent",
        "--nolsq skipped the least-squares check of the fixed effects"}},
      {herd_par(true, ""),
       {"the fixed effects are dependent: the equation of level", "of fixed effect \"grp\" is a combination of the others",
        "--nolsq skipped the least-squares check of the fixed effects"}},
  };
  for (const auto& c : cases)
    for (const std::string& route : routes) {
      SCOPED_TRACE(c.par.substr(c.par.size() - 20) + route);
      std::string screen;
      EXPECT_EQ(zl_e2e::run_par_text(w, c.par, route, screen), 1) << screen;
      for (const std::string& l : c.want) EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;
    }
  for (const std::string& route : routes) {
    SCOPED_TRACE(route);
    run(w, herd_par(false, "PSEUDOFIX 0.5\n  animal 1\nEND\n"), route);
    run(w, herd_par(false, ""), route);
  }
}

// The iterative solutions (and --s1step) never factorise, so a fixed
// value confounded with the fixed effects ended wherever each solver's
// iterates drifted (bull 1 of herd 4: 0.547532 by one, -0.0179948 by
// another, exit 0): each now stops first, naming the line, under --nolsq
// too; with a factor he has a prior and is solved.  Not confounded (bull
// 2), each route's solutions are the dense BLUP of the model given his
// value.
TEST(PseudoFixedRoutes, IterativeSolutionsCheckTheFixedValues) {
  const fs::path w = herd_of_one_bull("pseudofix-iterative");
  for (const char* route : {"--solvit", "--solvitGS", "--donly", "--mmeout", "--ampair", "--solvit --nolsq"}) {
    SCOPED_TRACE(route);
    std::string screen;
    EXPECT_EQ(zl_e2e::run_par_text(w, herd_par(false, "PSEUDOFIX\n  animal 1\nEND\n"), route, screen), 1) << screen;
    for (const char* l : {"PSEUDOFIX treats levels as fixed whose values the data cannot tell from the fixed effects",
                          "line 21 of the parameter file \"run.par\": \"animal 1\""})
      EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;
  }
  // with a factor the bull has his prior, and the model its solution
  run(w, herd_par(false, "PSEUDOFIX 0.5\n  animal 1\nEND\n"), "--solvit");

  // the dense model given bull 2's value: X of sex 1, 2 and herds 2 to 4
  // (herd 1 the program's constraint)
  Given g;
  g.A = animal_nrm(w / "p.ped", g.N);
  condition(g, {2});
  const Rows recs = rows_of(w / "d.dat");
  g.n = static_cast<int>(recs.size());
  g.p = 5;
  g.X.assign(static_cast<std::size_t>(g.n) * g.p, 0.0);
  for (int r = 0; r < g.n; ++r) {
    const auto& rec = recs[static_cast<std::size_t>(r)];
    g.level.push_back(static_cast<int>(rec[0]) - 1);
    g.y.push_back(rec[4]);
    g.X[static_cast<std::size_t>(r) + static_cast<std::size_t>(rec[1] - 1) * g.n] = 1;
    if (rec[2] > 1) g.X[static_cast<std::size_t>(r) + static_cast<std::size_t>(rec[2]) * g.n] = 1;
  }
  const std::vector<Level> want = blup(g, 2.0, 4.0);
  for (const char* route : {"--solvit", "--solvitGS", "--donly"}) {
    SCOPED_TRACE(route);
    fs::remove(w / "RnSoln_animal.dat");
    run(w, herd_par(false, "PSEUDOFIX\n  animal 2\nEND\n"), route);
    const auto lines = zl::testing_files::file_lines((w / "RnSoln_animal.dat").string());
    ASSERT_EQ(static_cast<int>(lines.size()), 1 + g.N);
    for (int k = 1; k <= g.N; ++k) {
      std::istringstream in(lines[static_cast<std::size_t>(k)]);
      long run_no = 0, id = 0;
      double sol = 0;
      ASSERT_TRUE(in >> run_no >> id >> run_no >> sol) << lines[static_cast<std::size_t>(k)];
      EXPECT_NEAR(sol, want[static_cast<std::size_t>(id - 1)].sol, 2e-5) << "animal " << id;
    }
  }

  // --s1step: a sire (NRM) beside the genotyped animals (GIN), sire 1
  // the only one of animal 6, whose sex class is his own
  const fs::path s1 = copy_case("s1step_animal8", "pseudofix-s1step");
  std::ofstream(s1 / "p.ped") << "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 3\n6 1 3\n7 4 5\n8 4 6\n";
  std::ofstream(s1 / "d2.dat") << "4 1 2 4.5\n5 2 3 2.9\n6 3 1 3.9\n7 1 2 3.5\n8 1 3 5.0\n";
  std::string screen;
  EXPECT_EQ(zl_e2e::run_par_text(s1,
                                 "ANALYSIS UNI\nDATA d2.dat\n  animal 8\n  sex 10\n  sire 3\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
                                 "  FIX sex\n  RAN animal GIN\n  RAN sire NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  20.0\n"
                                 "VARIANCE sire 1\n  5.0\nVARIANCE residual 1\n  40.0\nPSEUDOFIX\n  sire 1\nEND\n",
                                 "--s1step", screen),
            1)
      << screen;
  EXPECT_NE(screen.find("line 22 of the parameter file \"run.par\": \"sire 1\""), std::string::npos) << screen;
}

namespace {

// The pedigree of herd_of_one_bull with two records of every animal at
// ages 1 to 8 ("animal sex herd age y y2": d.dat, for a random regression
// on age) and the first of each alone (one.dat, two traits a line): bull
// 1's calves are again the only records of herd 4.
fs::path herd_of_one_bull_curves(const std::string& folder) {
  const fs::path w = herd_of_one_bull(folder);
  std::ofstream dat(w / "d.dat"), one(w / "one.dat");
  auto record = [&](int animal, int sex, int herd, int age, double y, double y2, bool first) {
    dat << animal << " " << sex << " " << herd << " " << age << " " << y << " " << y2 << "\n";
    if (first) one << animal << " " << sex << " " << herd << " " << age << " " << y << " " << y2 << "\n";
  };
  for (int k = 0; k < 20; ++k)
    for (int j = 0; j < 2; ++j) {
      const double y = 10.0 + 0.37 * ((k * 7 + j * 3) % 11) + 0.2 * j;
      record(11 + k, 1 + k % 2, k < 8 ? 4 : 1 + k % 3, 1 + (k + 3 * j) % 8, y, 0.4 * y + 2.0 + 0.1 * ((k * 5 + j) % 7), j == 0);
    }
  for (int c = 3; c <= 10; ++c)
    for (int j = 0; j < 2; ++j)
      record(c, 2, 1 + c % 3, 1 + (c + 3 * j) % 8, 9.5 + 0.41 * c + 0.3 * j, 4.0 + 0.2 * c - 0.1 * j, j == 0);
  return w;
}

// The three kinds of model whose records load a level's coefficients with
// multipliers: a random regression on age (Legendre, intercept and
// slope), the same fitted by its principal components, and two traits
// fitted by one principal component; bull `bull` treated as fixed.
struct CurveKind {
  std::string name;
  std::string par(int bull) const {
    const std::string tail = "PSEUDOFIX\n  animal " + std::to_string(bull) + "\nEND\n";
    const std::string columns = "  animal\n  sex 2\n  herd 4\n  age 8\n  y\n  y2\nEND\nPEDIGREE p.ped\n";
    if (name == "MUV PC 2")
      return "ANALYSIS MUV PC 2\nDATA one.dat\n" + columns +
             "MODEL EQ\n  FIX sex\n  FIX herd\n  RAN animal NRM\n  TRAIT y 1\n  TRAIT y2 2\nEND\nVARIANCE animal 2 1\n"
             "  4.0 1.2 0.36\nVARIANCE residual 2\n  2.0 0.6 1.5\n" + tail;
    return "ANALYSIS " + name + "\nDATA d.dat\n" + columns +
           "MODEL\n  RRC age\n  FIX sex\n  FIX herd\n  RAN animal(2,LEG) NRM\n  TRAIT y\nEND\nVARIANCE animal 2" +
           (name == "RR PC" ? " 2" : "") + "\n  4.0 0.5 1.0\nVARIANCE residual 1 HOM\n  2.0\n" + tail;
  }
};

// BLUP given the fixed levels' values (pseudofix_dense.h) of an effect
// of nc coefficients a level, record r loading those of its level with
// z[r]: a_o = (K (x) I) a_f + u, u ~ N(0, C (x) G0), the residual
// precision rinv (n x n) and g0inv = G0^-1.  Every level's nc solutions.
Rows coefficient_blup(const Given& g, const Rows& z, const Mat& rinv, const Mat& g0inv) {
  // set up: unknowns b (p), a_f (nf x nc), u (no x nc); W the design
  const int nc = static_cast<int>(z[0].size()), nf = g.nf(), no = g.no(), m = g.p + (nf + no) * nc, n = g.n;
  Mat W(static_cast<std::size_t>(n) * m, 0.0);
  auto w = [&](int r, int c) -> double& { return W[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n]; };
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < g.p; ++c) w(r, c) = g.X[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n];
    const int a = g.oat(g.level[static_cast<std::size_t>(r)]);
    for (int j = 0; j < nc; ++j) {
      const double zj = z[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)];
      for (int f = 0; f < nf; ++f) w(r, g.p + f * nc + j) = zj * g.wf(r, f);
      if (a >= 0) w(r, g.p + (nf + a) * nc + j) = zj;
    }
  }

  // compute: W'R^-1 W with the prior of u, and W'R^-1 y
  Mat rw(static_cast<std::size_t>(n) * m, 0.0), lhs(static_cast<std::size_t>(m) * m, 0.0);
  zl::lapack::dgemm('N', 'N', n, m, n, 1.0, rinv.data(), n, W.data(), n, 0.0, rw.data(), n);
  zl::lapack::dgemm('T', 'N', m, m, n, 1.0, W.data(), n, rw.data(), n, 0.0, lhs.data(), m);
  std::vector<double> rhs(static_cast<std::size_t>(m), 0.0), sol(static_cast<std::size_t>(m), 0.0);
  for (int i = 0; i < m; ++i)
    for (int r = 0; r < n; ++r) rhs[static_cast<std::size_t>(i)] += rw[static_cast<std::size_t>(r) + static_cast<std::size_t>(i) * n] * g.y[static_cast<std::size_t>(r)];
  const Mat ci = spd_inverse(g.C, no);
  for (int a = 0; a < no; ++a)
    for (int b = 0; b < no; ++b)
      for (int i = 0; i < nc; ++i)
        for (int j = 0; j < nc; ++j)
          lhs[static_cast<std::size_t>(g.p + (nf + a) * nc + i) + static_cast<std::size_t>(g.p + (nf + b) * nc + j) * m] +=
              ci[static_cast<std::size_t>(a) + static_cast<std::size_t>(b) * no] * g0inv[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * nc];
  const Mat inv = spd_inverse(lhs, m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) sol[static_cast<std::size_t>(i)] += inv[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * m] * rhs[static_cast<std::size_t>(j)];

  // write: a fixed level's values, and u + K a_f for the others
  Rows out(static_cast<std::size_t>(g.N), std::vector<double>(static_cast<std::size_t>(nc), 0.0));
  for (int j = 0; j < nc; ++j) {
    for (int f = 0; f < nf; ++f) out[static_cast<std::size_t>(g.fixed[static_cast<std::size_t>(f)])][static_cast<std::size_t>(j)] = sol[static_cast<std::size_t>(g.p + f * nc + j)];
    for (int a = 0; a < no; ++a) {
      double x = sol[static_cast<std::size_t>(g.p + (nf + a) * nc + j)];
      for (int f = 0; f < nf; ++f) x += g.k(a, f) * sol[static_cast<std::size_t>(g.p + f * nc + j)];
      out[static_cast<std::size_t>(g.other[static_cast<std::size_t>(a)])][static_cast<std::size_t>(j)] = x;
    }
  }
  return out;
}

// The dense model of a kind with bull `bull` fixed: the records' designs,
// the residual precision and G0^-1 (a reduced-rank fit's components have
// unit variance and load by the factor F of the effect's matrix, its
// columns pivoted on the larger diagonal: F F' = G0 at full rank).
struct CurveModel {
  Given g;
  Rows z;
  Mat rinv, g0inv;
};

CurveModel curve_model(const fs::path& w, const CurveKind& kind, int bull) {
  CurveModel cm;
  Given& g = cm.g;
  g.A = animal_nrm(w / "p.ped", g.N);
  condition(g, {bull});
  const bool muv = kind.name == "MUV PC 2";
  const Rows recs = rows_of(w / (muv ? "one.dat" : "d.dat"));
  const int nt = muv ? 2 : 1;  // records a line
  g.n = nt * static_cast<int>(recs.size());
  g.p = 5 * nt;  // per trait: sex 1, 2, herds 2 to 4 (herd 1 the program's constraint)
  g.X.assign(static_cast<std::size_t>(g.n) * g.p, 0.0);
  cm.rinv.assign(static_cast<std::size_t>(g.n) * g.n, 0.0);
  // the random regression's factor: G0 = [4 0.5; 0.5 1], pivot 1 first;
  // two traits': G0 = [4 1.2; 1.2 0.36] of rank 1, its first column (a
  // start of higher rank stops the runs at the starting values)
  const double f[2][2] = {{2.0, 0.0}, {0.25, std::sqrt(1.0 - 0.0625)}};
  const double r0inv[2][2] = {{1.5 / 2.64, -0.6 / 2.64}, {-0.6 / 2.64, 2.0 / 2.64}};
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto& rec = recs[i];
    const double x = -1.0 + 2.0 * (rec[3] - 1) / 7.0;
    for (int t = 0; t < nt; ++t) {
      const int r = nt * static_cast<int>(i) + t;
      g.level.push_back(static_cast<int>(rec[0]) - 1);
      g.y.push_back(rec[4 + static_cast<std::size_t>(t)]);
      g.X[static_cast<std::size_t>(r) + static_cast<std::size_t>(5 * t + rec[1] - 1) * g.n] = 1;
      if (rec[2] > 1) g.X[static_cast<std::size_t>(r) + static_cast<std::size_t>(5 * t + rec[2]) * g.n] = 1;
      for (int u = 0; u < nt; ++u)
        cm.rinv[static_cast<std::size_t>(r) + static_cast<std::size_t>(nt * static_cast<int>(i) + u) * g.n] = muv ? r0inv[t][u] : 0.5;
      if (muv) {
        cm.z.push_back({t == 0 ? 2.0 : 0.6});
      } else if (kind.name == "RR PC") {
        const double p0 = zl_e2e::legendre(0, x), p1 = zl_e2e::legendre(1, x);
        cm.z.push_back({p0 * f[0][0] + p1 * f[1][0], p0 * f[0][1] + p1 * f[1][1]});
      } else {
        cm.z.push_back({zl_e2e::legendre(0, x), zl_e2e::legendre(1, x)});
      }
    }
  }
  const int nc = static_cast<int>(cm.z[0].size());
  cm.g0inv = zl_e2e::identity(nc);
  if (kind.name == "RR") cm.g0inv = spd_inverse({4.0, 0.5, 0.5, 1.0}, 2);
  return cm;
}

}  // namespace

// A random regression and principal components (of a random regression,
// and of two traits at reduced rank) load a level's coefficients with
// the records' basis values or loadings: the check of the fixed values
// took none of them, and the iterative solutions answered for bull 1, the
// only sire of herd 4, without a word, each route differently (exit 0;
// the direct routes stop).  Each now stops naming his line; bull 2, not
// confounded, is solved on every route as the dense BLUP given his value.
TEST(PseudoFixedRoutes, IterativeSolutionsCheckCoefficientsOfCurvesAndComponents) {
  const fs::path w = herd_of_one_bull_curves("pseudofix-iterative-curves");
  const std::vector<std::string> routes = {"--solvit", "--solvitGS", "--donly", "--solvit --nolsq"};
  for (const CurveKind& kind : {CurveKind{"RR"}, CurveKind{"RR PC"}, CurveKind{"MUV PC 2"}}) {
    const CurveModel cm = curve_model(w, kind, 2);
    const Rows want = coefficient_blup(cm.g, cm.z, cm.rinv, cm.g0inv);
    for (const std::string& route : routes) {
      SCOPED_TRACE(kind.name + " " + route);
      // "MaxNonZeros" holds the capacity of another model's equations
      fs::remove(w / "MaxNonZeros");
      std::string screen;
      EXPECT_EQ(zl_e2e::run_par_text(w, kind.par(1), route, screen), 1) << screen;
      for (const char* l : {"PSEUDOFIX treats levels as fixed whose values the data cannot tell from the fixed effects",
                            "line 23 of the parameter file \"run.par\": \"animal 1\""})
        EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;

      fs::remove(w / "MaxNonZeros");
      fs::remove(w / "RnSoln_animal.dat");
      run(w, kind.par(2), route);
      // a level's first line "run id coefficient solution inbreeding", its
      // others "run coefficient solution"
      int id = 0, seen = 0;
      for (const auto& line : rows_of(w / "RnSoln_animal.dat")) {
        if (line.size() >= 5) id = static_cast<int>(line[1]);
        const double tr = line[line.size() >= 5 ? 2 : 1], sol = line[line.size() >= 5 ? 3 : 2];
        const double x = want[static_cast<std::size_t>(id - 1)][static_cast<std::size_t>(tr - 1)];
        EXPECT_NEAR(sol, x, 2e-5 * std::max(1.0, std::fabs(x))) << "animal " << id << " coefficient " << tr;
        ++seen;
      }
      EXPECT_EQ(seen, cm.g.N * static_cast<int>(cm.z[0].size()));
    }
  }
}

// A fixed part dependent to rounding under --nolsq (a covariable nested
// in herd, nearly constant within herds) names the fixed part, as the
// same model without PSEUDOFIX does: its null vector leaves the fixed
// animal a share of the order of the rounding (named before: it held more
// than 1e-6 of the largest weight), or the pivot that rounding rejects
// falls on the animal's row (named before as the dependency's own).  The
// animal is no dependency: without --nolsq the model runs.
TEST(PseudoFixedRoutes, RoundingDependencyOfTheFixedPartIsNamedThere) {
  // set up: bulls 1 and 2 in every herd; w = 5 + herd + 1e-5 u
  const fs::path w = fs::current_path() / "pseudofix-nested-covariable";
  fs::remove_all(w);
  fs::create_directories(w);
  {
    std::ofstream ped(w / "p.ped"), dat(w / "d.dat");
    for (int i = 1; i <= 10; ++i) ped << i << " 0 0\n";
    dat.precision(12);
    for (int k = 0; k < 36; ++k) {
      ped << 11 + k << " " << (k % 4 < 2 ? 1 : 2) << " " << 3 + k % 8 << "\n";
      const int herd = 1 + k % 6;
      dat << 11 + k << " " << 1 + (k / 6) % 2 << " " << herd << " " << 5 + herd + 1e-5 * ((k * 37) % 101) / 101.0 << " "
          << 10.0 + 0.37 * ((k * 7) % 11) + ((k * 53) % 29) / 29.0 << "\n";
    }
  }
  auto par = [](int animal) {
    return "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 2\n  herd 6\n  w\n  y\nEND\nPEDIGREE p.ped\nMODEL\n  FIX sex\n"
           "  FIX herd\n  COV herd*w(1)\n  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  4.0\nVARIANCE residual 1\n"
           "  2.0\nPSEUDOFIX\n  animal " +
           std::to_string(animal) + "\nEND\n";
  };

  // check
  for (int animal : {13, 25})
    for (const char* route : {"--like1 --nolsq", "--blup --nolsq"}) {
      SCOPED_TRACE(std::to_string(animal) + " " + route);
      std::string screen;
      EXPECT_EQ(zl_e2e::run_par_text(w, par(animal), route, screen), 1) << screen;
      EXPECT_NE(screen.find("***** ERROR : the fixed effects are dependent: the equation of "), std::string::npos) << screen;
      EXPECT_NE(screen.find("of fixed effect \"herd\" is a combination of the others"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("PSEUDOFIX treats"), std::string::npos) << screen;
    }
  run(w, par(25), "--like1");
}

// A random regression whose fixed animal 81 has one record, at the middle
// of the ages, where the slope's polynomial is 0: no record reaches its
// slope, and the factorisation's bare error named neither PSEUDOFIX nor
// the animal (the iterative solutions answered 0 for it, exit 0).
TEST(PseudoFixedRoutes, SlopeNoRecordReachesStops) {
  const fs::path w = copy_case("aireml_rr_pc_full_rank", "pseudofix-rr-slope");
  std::ofstream(w / "p.ped", std::ios::app) << "81 0 0\n";
  std::ofstream(w / "d.dat", std::ios::app) << "81 81 1 450 24.0\n";
  std::string par = slurp(w / "run.par");
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"ANALYSIS RR PC", "ANALYSIS RR"},
                                                        {"VARIANCE animal 2 2", "VARIANCE animal 2"},
                                                        {"VARIANCE pe 2 2", "VARIANCE pe 2"},
                                                        {"  pe 80", "  pe 81"},
                                                        {"  age 8", "  age 9"},
                                                        {"  100 400 2.0", "  100 450 2.0"}})
    par.replace(par.find(from), from.size(), to);
  par += "PSEUDOFIX\n  animal 81\nEND\n";
  const std::vector<std::string> factorised = {"PSEUDOFIX treats a level as fixed whose value no record reaches: it cannot be estimated",
                                               "\"animal 81\" (coefficient 2)", "give the block a factor (PSEUDOFIX k)"};
  const std::vector<std::string> iterative = {"PSEUDOFIX treats levels as fixed whose values no record reaches: they cannot be estimated",
                                              "\"animal 81\" (its coefficient 2)", "give the block a factor (PSEUDOFIX k)"};
  for (const auto& [route, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"--like1", factorised}, {"--like1 --dense", factorised}, {"--blup", factorised}, {"--solvit", iterative}}) {
    SCOPED_TRACE(route);
    std::string screen;
    EXPECT_EQ(zl_e2e::run_par_text(w, par, route, screen), 1) << screen;
    for (const std::string& l : want) EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;
    EXPECT_EQ(screen.find("cannot tell from the fixed effects"), std::string::npos) << screen;
  }
}

// The stops of the PSEUDOFIX and ZEROUT blocks name the block, its line
// and what to change (a second block stopped with "alloc pseudofix" or
// "alloc iaddzer", a factor of nan or inf with "Something wrong parsing
// line !", the pair's own name with "work in progress").
TEST(PseudoFixedRoutes, MessagesOfTheBlocks) {
  const fs::path calves = copy_case("manual_pseudofix", "pseudofix-messages");
  std::string head = slurp(calves / "calves.par");
  head = head.substr(0, head.find("PSEUDOFIX"));
  const fs::path wean = copy_case("manual_maternal", "pseudofix-messages-pair");
  const std::string pair = slurp(wean / "wean.par");
  const struct {
    fs::path w;
    std::string par;
    std::vector<std::string> want;
  } cases[] = {
      {calves, head + "PSEUDOFIX\n  animal 1\nEND\nPSEUDOFIX\n  animal 2\nEND\n",
       {"line 21: a second PSEUDOFIX block (the first opens at line 18)", "move the lines of this one into the first"}},
      {calves, head + "ZEROUT\n  sex 1\nEND\nZEROUT\n  sex 2\nEND\n",
       {"line 21: a second ZEROUT block (the first opens at line 18)", "move the lines of this one into the first"}},
      {calves, head + "PSEUDOFIX nan\n  animal 1\nEND\n",
       {"line 18: PSEUDOFIX factor \"nan\" is no number", "0 (none, as without a factor) or above"}},
      {calves, head + "PSEUDOFIX inf\n  animal 1\nEND\n", {"line 18: PSEUDOFIX factor \"inf\" is no number"}},
      {wean, pair + "PSEUDOFIX\n  calf+dam 3\nEND\n",
       {"PSEUDOFIX names \"calf+dam\", the correlated pair of random effects",
        "line 27 of the parameter file \"run.par\": \"calf+dam 3\"", "fit the level as a fixed effect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.par.substr(c.par.size() - 30));
    std::string screen;
    EXPECT_EQ(zl_e2e::run_par_text(c.w, c.par, "--like1", screen), 1) << screen;
    for (const std::string& l : c.want) EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;
    EXPECT_EQ(screen.find("alloc "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("work in progress"), std::string::npos) << screen;
  }
}

}  // namespace pseudofix_e2e
