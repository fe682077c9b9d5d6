// Every search from every start ends at the REML maximum within its
// criterion, or says that it did not converge.  One table of search and
// start, each row a start that once ended "converged" short of the
// maximum:
//  - a parameter at 0 in the search's own scale (a DIA variance of 1, its
//    log standard deviation 0; with --logdia a full matrix's diagonal of 1;
//    PENALTY CANEIG with a canonical element started at 0): Powell's steps
//    and the simplex's were shares of that 0, so it never moved (4.5 below
//    in the two-trait growth data);
//  - a parameter driven near 0 (starts 100 times too small or large, a DIA
//    variance started at 0 under AI-REML, held at its floor of 2.3e-8 by
//    the shift of the AI matrix);
//  - Powell's step scale of 5, whose line searches settled 2% of a
//    parameter off the minimum while the change over an iterate stayed
//    below the criterion;
//  - EM and PX-EM near the bound of RPTCOV INDESCR, whose gains shrink at
//    a slow linear rate: a round gaining less than 1e-6 with far more than
//    that left;
//  - EM and PX-EM from a variance far below its size (0.01 of a trait of
//    raw variance 128; a DIA variance of 1e-4): a round scales it by
//    little more than 1, so that the gains are tiny from the first round
//    while log L still rises steeply along it (5 below the maximum);
//  - the simplex from starts 100 times too small, which drove a residual
//    variance to its floor, where the polytope collapsed in its coordinate
//    (2.3 below);
//  - AI-REML from a variance started at 1e-6 of its size, where the
//    gradient with respect to its factor element vanishes with it, and the
//    shift of the AI matrix, sized on units from that start, held its steps
//    (0.4 to 10 below);
//  - Powell's search and the simplex from a permanent environment's
//    correlation started at -0.99 (PEQ), which drove a variance to its
//    floor: along every direction its covariance followed it (0.64 below);
//  - AI-REML with the permanent environment's covariances started at 0
//    under RPTCOV INDESCR, where only their sums with the residual ones
//    are told and the pivot check kept them at 0 while the residual ones
//    met their bound (0.128 below, "not estimated = 3" naming nothing);
//  - a variance driven to its floor by the simplex (PEQ, and three traits
//    with missing values), then -c: AI-REML's probe stepped it with its
//    correlations kept and said "converged" 1.5 to 4.1 below; Powell's
//    search at a genetic matrix of rank 2 held at the least eigenvalue it
//    keeps (1.16 below); AI-REML near that edge, whose full step gained
//    a thirtieth of what it promised, past the top of its line (0.0167
//    below).
// Each of the last rows also checks the log L written against that of
// -c --like1 at the point written.
// The maximum of each model comes from dense REML on V built record by
// record (tests/e2e/dense_reml.h), never from the program.  Data: the
// growth records of the manual's 9.3 (tests/cases/manual_bivariate), one
// trait or two; the daughters of 9.5 (manual_sire); the one-way records of
// penalty_caneig_aireml; the cows of 9.16 (manual_rptcov) under RPTCOV
// INDESCR; the repeated records of two traits with a PEQ effect
// (muv_repeated) and of three under RPTCOV INDESCR
// (repeat_indescr_three); three traits with missing values
// (muv_equal_missing) and three whose genetic matrix the data hold at
// rank 2 (muv_boundary, its maximum at rank 2 by dense REML in the
// factor of that rank).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "muv_fixture.h"

namespace searches_table {

using namespace zl_e2e;

// ---- dense models ----

// The growth records (animal herd weight fat, -9 missing) of nq traits
// (1: weight only), herd within trait, animal NRM; a DIA animal matrix
// without its covariance.  Components in "BestPoint" order.
Fixture growth(int nq, bool dia) {
  const fs::path dir = case_dir("manual_bivariate");
  Fixture f;
  for (const auto& r : rows_of(dir / "growth.dat"))
    for (int t = 1; t <= nq; ++t) {
      if (r[1 + static_cast<std::size_t>(t)] == -9) continue;
      std::vector<double> x(static_cast<std::size_t>(5 * nq), 0.0);
      x[static_cast<std::size_t>(5 * (t - 1) + static_cast<int>(r[1]) - 1)] = 1;
      f.add(t, static_cast<int>(r[0]), r[1 + static_cast<std::size_t>(t)], x);
    }
  f.finish_design(5 * nq);
  f.residual(nq);
  int N = 0;
  const Mat A = nrm(dir / "growth.ped", N);
  f.random(nq, A, N, [&](int r) {
    const Obs& o = f.obs[static_cast<std::size_t>(r)];
    return std::vector<std::pair<int, int>>{{o.trait - 1, o.subject - 1}};
  });
  if (dia && nq == 2) f.d.K.erase(f.d.K.begin() + 4);  // the animal covariance
  return f;
}

// The cows of 9.16 (cow pe sex yield fat, -9 missing): sex within trait,
// pe IDE, the residuals of RPTCOV INDESCR (every record of one trait with
// every record of the other of a cow).  The pe covariance and that of the
// residuals link the same records alike, so that only their sum is
// estimable: its maximum is a ridge, whose height dense REML finds with
// the pe covariance left out (dia).
Fixture cows(bool dia) {
  Fixture f;
  const auto recs = rows_of(case_dir("manual_rptcov") / "cows.dat");
  std::map<int, int> level;
  for (const auto& r : recs) level.emplace(static_cast<int>(r[0]), 0);
  int n = 0;
  for (auto& [id, l] : level) l = n++;
  for (const auto& r : recs)
    for (int t = 1; t <= 2; ++t) {
      if (r[2 + static_cast<std::size_t>(t)] == -9) continue;
      std::vector<double> x(4, 0.0);
      x[static_cast<std::size_t>(2 * (t - 1) + static_cast<int>(r[2]) - 1)] = 1;
      f.add(t, static_cast<int>(r[0]), r[2 + static_cast<std::size_t>(t)], x);
    }
  f.finish_design(4);
  f.residual(2);
  f.random(2, identity(n), n, [&](int r) {
    const Obs& o = f.obs[static_cast<std::size_t>(r)];
    return std::vector<std::pair<int, int>>{{o.trait - 1, level.at(o.subject)}};
  });
  if (dia) f.d.K.erase(f.d.K.begin() + 4);
  return f;
}

// The sire model of 9.5 (tests/cases/manual_sire; sire herd yield): herd
// fixed, sire on the relationships of its bulls' sires and maternal
// grandsires.
Fixture sires() {
  const fs::path dir = case_dir("manual_sire");
  Fixture f;
  for (const auto& r : rows_of(dir / "daughters.dat")) {
    std::vector<double> x(4, 0.0);
    x[static_cast<std::size_t>(r[1]) - 1] = 1;
    f.add(1, static_cast<int>(r[0]), r[2], x);
  }
  f.finish_design(4);
  f.residual(1);
  const auto ped = rows_of(dir / "bulls.ped");
  f.random(1, sire_nrm(ped), static_cast<int>(ped.size()), [&](int r) {
    return std::vector<std::pair<int, int>>{{0, f.obs[static_cast<std::size_t>(r)].subject - 1}};
  });
  return f;
}

enum Model { Uni, Bivariate, BivariateDia, OneWay, Cows, Sire, Peq, IndescrThree, Missing, Boundary };

Fixture dense(Model m) {
  switch (m) {
    case Uni: return growth(1, false);
    case Bivariate: return growth(2, false);
    case BivariateDia: return growth(2, true);
    case OneWay: return validation_model(rows_of(case_dir("penalty_caneig_aireml") / "d.dat"));
    case Cows: return cows(false);
    case Sire: return sires();
    case Peq: return repeated();
    case IndescrThree: return indescr_three();
    case Missing: return equal_missing();
    case Boundary: return boundary();
  }
  return {};
}

// The model whose maximum dense REML finds: where the permanent
// environment's covariances and the residual ones link the same records
// alike (RPTCOV INDESCR), only their sums tell, and the maximum is a
// ridge whose height the model without the first has.  With three traits
// that height lies beyond what residual matrices within their bound can
// reach (the program needs the inverse of each animal's): its maximum
// there is told by the steps of end_steps_gain.
Fixture dense_top(Model m) {
  if (m == Cows) return cows(true);
  Fixture f = dense(m);
  if (m == IndescrThree)
    for (const int c : {10, 8, 7}) f.d.K.erase(f.d.K.begin() + c);
  return f;
}

// The most dense REML gains by a step of one of the permanent
// environment's components (BestPoint positions 7 to 12) of the three-
// trait model from the point at, by a share 0.1, 0.2 or 0.4 either way of
// its size: a variance its value, a covariance the geometric mean of its
// variances; a step that leaves the matrix positive definite only.  A
// point that a search ends at within its criterion gains less than that.
double end_steps_gain(Fixture& f, const std::vector<double>& at) {
  const double x0 = f.d.logl;
  const int var[3] = {6, 9, 11};
  double most = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) {
      const int c = i == j ? var[i] : (i == 0 ? 6 + j : 10);
      const double size = i == j ? at[c] : std::sqrt(at[var[i]] * at[var[j]]);
      for (const double share : {-0.4, -0.2, -0.1, 0.1, 0.2, 0.4}) {
        std::vector<double> t = at;
        t[c] += share * size;
        const double a = t[6], b = t[7], d = t[8], e = t[9], g = t[10], h = t[11];
        const double det = a * (e * h - g * g) - b * (b * h - g * d) + d * (b * g - e * d);
        if (!(a > 0 && a * e - b * b > 0 && det > 0) || !f.d.eval(t, nullptr, nullptr)) continue;
        most = std::max(most, f.d.logl - x0);
      }
    }
  return most;
}

// Starting components (BestPoint order) near which dense REML finds each
// maximum.
std::vector<double> dense_start(Model m) {
  switch (m) {
    case Uni: return {35, 15};
    case Bivariate: return {35, 3, 6, 15, 2, 3};
    case BivariateDia: return {35, 3, 6, 15, 3};
    case OneWay: return {6, 1, 8, 30, 5, 30};
    case Cows: return {3.5, -0.2, 0.5, 2, 0.3};
    case Sire: return {40, 2};
    case Peq: return {3.5, 1.1, 2.5, 1.6, 0.8, 3.5, 3.6, 1.5, 1.9};
    case IndescrThree: return {20, 4, 1, 12, 1, 36, 4, 10, 0.5};
    case Missing: return {5, 1.5, 1, 4, 1.2, 3, 3, 1, 0.5, 2.5, 0.7, 2};
    case Boundary: return {5.7, 2, 0.1, 4.9, 1.4, 3.7, 5.6, 2.1, 2.6, 2.2, 0, 1.8};
  }
  return {};
}

// ---- parameter files ----

std::string growth_par(int nq, const std::string& animal, const std::string& residual) {
  std::string s = nq == 1 ? "ANALYSIS UNI\n" : "ANALYSIS MUV 2\n";
  s += "DATA growth.dat\n  animal\n  herd 5\n  weight\n  fat\nEND\nPEDIGREE growth.ped\n";
  s += nq == 1 ? "MODEL\n  FIX herd\n  RAN animal NRM\n  TRAIT weight\nEND\n"
               : "MODEL EQ\n  FIX herd\n  RAN animal NRM\n  TRAIT weight 1 -9\n  TRAIT fat 2 -9\nEND\n";
  return s + "VARIANCE animal " + animal + "\nVARIANCE residual " + residual + "\n";
}

std::string cows_par(double r12) {
  return "ANALYSIS MUV 2\nDATA cows.dat\n  cow\n  pe 30\n  sex 2\n  yield\n  fat\nEND\nMODEL EQ\n  SUB cow\n  FIX sex\n"
         "  RAN pe IDE\n  TRAIT yield 1 -9\n  TRAIT fat 2 -9\nEND\nVARIANCE pe 2\n  2.0  0.3\n       0.2\n"
         "VARIANCE residual 2\n  4.0  " + std::to_string(r12) + "\n       0.4\nSPECIAL\n  RPTCOV INDESCR\nEND\n";
}

// The sire model of 9.5 from the sire variance s and the residual e.
std::string sire_par(double s, double e) {
  return "ANALYSIS UNI\nDATA daughters.dat\n  sire 24\n  herd 4\n  yield\nEND\nPEDIGREE bulls.ped SIRE\nMODEL\n"
         "  FIX herd\n  RAN sire NRM\n  TRAIT yield\nEND\nVARIANCE sire 1\n  " + std::to_string(s) +
         "\nVARIANCE residual 1\n  " + std::to_string(e) + "\n";
}

// The one-way model of penalty_caneig_aireml (PENALTY CANEIG with a
// tuning factor of 0: plain REML in canonical parameters, one element of
// the canonical transformation starting at 0).
std::string oneway_par() { return slurp(case_dir("penalty_caneig_aireml") / "run.par"); }

// ---- the table ----

enum class End { Converged, Either };

struct Row {
  const char* what;
  Model model;
  std::string par;
  const char* args;
  double crit;  // the search's criterion on log L
  End end;
  bool like1 = false;  // the log L written is also that of -c --like1 at the point written
  const char* then = "";  // a continuation from the point written, judged as the run is
};

// The criteria of the searches on log L: AI-REML's change, Powell's change
// in -2 log L, the square root of the simplex's variance, and twice EM's,
// whose rate gives what is left to within a share of itself.
constexpr double kAi = 5e-4, kPowell = 1e-4, kSimplex = 3.2e-4, kEm = 2e-6;
// Along a curved edge of a matrix's rank Powell's search moves by the
// probe's steps that follow the edge, each gaining little: it ends within
// what the table of searches (scripts/compare --searches) asks of an end.
constexpr double kEdge = 0.01;

std::vector<Row> rows() {
  const std::string dia1 = growth_par(2, "2 DIA\n  1.0 1.0", "2\n  35.0 3.0\n  6.0");
  const std::string full1 = growth_par(2, "2\n  1.0 0.0\n  1.0", "2\n  35.0 3.0\n  6.0");
  const std::string dia0 = growth_par(2, "2 DIA\n  0.0 3.0", "2\n  35.0 3.0\n  6.0");
  return {
      {"DIA started at 1 (log 0), Powell", BivariateDia, dia1, "--powell", kPowell, End::Converged},
      {"DIA started at 1 (log 0), simplex", BivariateDia, dia1, "--simplex", kSimplex, End::Converged},
      {"--logdia, a diagonal of 1, Powell", Bivariate, full1, "--powell --logdia", kPowell, End::Converged},
      {"--logdia, a diagonal of 1, simplex", Bivariate, full1, "--simplex --logdia", kSimplex, End::Converged},
      {"CANEIG, a canonical element at 0, Powell", OneWay, oneway_par(), "--powell", kPowell, End::Converged},
      {"CANEIG, a canonical element at 0, simplex", OneWay, oneway_par(), "--simplex", kSimplex, End::Either},
      {"starts x0.01, simplex, sire model", Sire, sire_par(0.02, 0.4), "--simplex --dare", kSimplex, End::Converged},
      {"starts x100, Powell", Uni, growth_par(1, "1\n  1500", "1\n  3500"), "--powell --dare", kPowell, End::Converged},
      {"DIA variance started at 0, AI-REML", BivariateDia, dia0, "", kAi, End::Converged},
      {"step scale 5, Powell", Uni, growth_par(1, "1\n  15.0", "1\n  35.0"), "--powell50,5", kPowell, End::Converged},
      {"step scale 5, Powell, two traits", Bivariate, growth_par(2, "2\n  15.0 2.0\n  3.0", "2\n  35.0 3.0\n  6.0"),
       "--powell50,5", kPowell, End::Converged},
      {"INDESCR started near the bound, PX-EM", Cows, cows_par(0.42), "--pxem", kEm, End::Converged},
      {"INDESCR started near the bound, EM", Cows, cows_par(0.42), "--emalg", kEm, End::Converged},
      {"starts x0.01, simplex, two traits", Bivariate,
       growth_par(2, "2\n  0.15 0.02\n  0.03", "2\n  0.35 0.03\n  0.06"), "--simplex --dare", kSimplex,
       End::Converged},
  };
}

// Starts far below a variance's size (tables of their own: EM's rounds
// from there take long).
std::vector<Row> small_starts() {
  return {
      {"animal started at 0.01, EM", Uni, growth_par(1, "1\n  0.01", "1\n  35.0"), "--emalg --dare", kEm,
       End::Converged},
      {"DIA variance started at 1e-4, EM", BivariateDia, growth_par(2, "2 DIA\n  1e-4 3.0", "2\n  35.0 3.0\n  6.0"),
       "--emalg --dare", kEm, End::Converged},
  };
}
std::vector<Row> small_starts_px() {
  return {
      {"DIA variance started at 1e-4, PX-EM (plain rounds on DIA)", BivariateDia,
       growth_par(2, "2 DIA\n  1e-4 3.0", "2\n  35.0 3.0\n  6.0"), "--pxem --dare", kEm, End::Converged},
  };
}

// The parameter file of case dir's file par with the text from replaced
// by to (every occurrence).
std::string edited_par(const char* dir, const char* par, const std::string& from, const std::string& to) {
  std::string s = slurp(case_dir(dir) / par);
  EXPECT_NE(s.find(from), std::string::npos) << from;
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Starts where a search once said "converged" at a point that a step of
// one parameter in its own scale still raised.
std::vector<Row> probed_ends() {
  const std::string peq = edited_par("muv_repeated", "peq.par", "VARIANCE pe 2\n  2 0.6 1.5", "VARIANCE pe 2\n  2 -1.7147 1.5");
  return {
      {"animal started at 1e-6 of its size, AI-REML", Uni, growth_par(1, "1\n  0.000015", "1\n  35.0"), "--dare", kAi,
       End::Converged, true},
      {"PEQ correlation started at -0.99, Powell", Peq, peq, "--powell50", kPowell, End::Converged, true},
      {"PEQ correlation started at -0.99, simplex", Peq, peq, "--simplex", kSimplex, End::Converged, true},
      {"INDESCR, pe covariances started at 0, AI-REML", IndescrThree,
       edited_par("repeat_indescr_three", "run.par", "-7.51", "-6.5"), "", kAi, End::Converged, true},
  };
}

// Ends at a variance's floor far below the maximum.  AI-REML's probe of a
// claimed end stepped a factor diagonal far below its floor in its own
// scale: the covariances of its row grew with it, at a correlation near
// -0.9 log L fell, and AI-REML went on from a Powell leg or a simplex's end
// to say "converged" 4.13 (PEQ, every start x0.05) and 1.55 (three traits
// with missing values, the genetic matrix x0.01) below the maximum, the
// genetic variance of trait 1 at 9e-11 and 2e-8; raising that variance
// alone gained at once.  Powell's search with the residual matrix x0.05
// stopped where the genetic matrix of rank 2 met the least eigenvalue the
// search keeps, a step of one element of it leaving that edge in every
// direction that gained, and said "CONVERGENCE" 1.16 below.  AI-REML
// from the genetic variance of trait 1 at 1e-6 of its value (its
// correlations kept) came to that edge and said "converged" 0.0167 below
// on a full step that gained 0.00036 of the 0.0118 it promised, the top
// of the step's line near its middle.
std::vector<Row> floor_ends() {
  std::string peq = slurp(case_dir("muv_repeated") / "peq.par");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"  2 0.6 1.5", "  0.1 0.03 0.075"}, {"  3 1 2", "  0.15 0.05 0.1"}, {"  4 1 3", "  0.2 0.05 0.15"}}) {
    EXPECT_NE(peq.find(from), std::string::npos) << from;
    peq.replace(peq.find(from), from.size(), to);
  }
  return {
      {"PEQ, every start x0.05, simplex, then -c", Peq, peq, "--simplex", kAi, End::Either, false, "-c"},
      {"three traits with missing values, genetic matrix x0.01, simplex, then -c", Missing,
       edited_par("muv_equal_missing", "run.par", "  3 1 0.5 2.5 0.7 2", "  0.03 0.01 0.005 0.025 0.007 0.02"),
       "--simplex", kAi, End::Either, false, "-c"},
      {"genetic matrix of rank 2, residual matrix x0.05, Powell", Boundary,
       edited_par("muv_boundary", "run.par", "  5 1.5 1 4 1 3", "  0.25 0.07500000000000001 0.05 0.2 0.05 0.15000000000000002"), "--powell",
       kEdge, End::Either},
      {"genetic matrix of rank 2, its first variance at 1e-6 of its value, AI-REML", Boundary,
       edited_par("muv_boundary", "run.par", "  3 1 0.5 2.5 0.5 2", "  3e-06 0.001 0.0005 2.5 0.5 2"), "", kAi,
       End::Either},
  };
}

// The maximum of dense REML of each model, formed once.
struct Top {
  std::vector<double> at;
  double logl = 0;
};

// The maximum of dense REML of the boundary model, whose genetic matrix
// the data hold at rank 2 (its free maximum is no covariance matrix):
// Newton steps with the AI matrix in the residual components and the
// genetic factor L (3 x 2, lower; G = L L') from start, halved while log L
// falls, to a point whose step promises nothing there.
Top rank_two_top(Fixture& f, const std::vector<double>& start) {
  // set up: the parameters q, the 6 residual components and a b c d e of
  // L = [a 0; b c; d e], from the leading rows of start's genetic matrix
  const double* g0 = start.data() + 6;
  const double a0 = std::sqrt(g0[0]), b0 = g0[1] / a0, c0 = std::sqrt(g0[3] - b0 * b0), d0 = g0[2] / a0;
  std::vector<double> q(start.begin(), start.begin() + 6);
  for (const double v : {a0, b0, c0, d0, (g0[4] - b0 * d0) / c0}) q.push_back(v);
  auto theta = [](const std::vector<double>& q) {
    const double a = q[6], b = q[7], c = q[8], d = q[9], e = q[10];
    std::vector<double> t(q.begin(), q.begin() + 6);
    for (const double v : {a * a, a * b, a * d, b * b + c * c, b * d + c * e, d * d + e * e}) t.push_back(v);
    return t;
  };
  // d theta / d q (12 x 11, column major)
  auto jacobian = [](const std::vector<double>& q) {
    const double a = q[6], b = q[7], c = q[8], d = q[9], e = q[10];
    std::vector<double> j(12 * 11, 0.0);
    auto J = [&](int r, int col) -> double& { return j[static_cast<std::size_t>(r + 12 * col)]; };
    for (int r = 0; r < 6; ++r) J(r, r) = 1;
    J(6, 6) = 2 * a;
    J(7, 6) = b, J(7, 7) = a;
    J(8, 6) = d, J(8, 9) = a;
    J(9, 7) = 2 * b, J(9, 8) = 2 * c;
    J(10, 7) = d, J(10, 8) = e, J(10, 9) = b, J(10, 10) = c;
    J(11, 9) = 2 * d, J(11, 10) = 2 * e;
    return j;
  };

  // compute: steps until one promises nothing
  double promise = 1;
  for (int it = 0; it < 200 && promise > 1e-10; ++it) {
    std::vector<double> g;
    Mat ai;
    EXPECT_TRUE(f.d.eval(theta(q), &g, &ai));
    const double l0 = f.d.logl;
    const std::vector<double> j = jacobian(q);
    std::vector<double> gq(11, 0.0);
    Mat h(11 * 11, 0.0);
    for (int u = 0; u < 11; ++u)
      for (int r = 0; r < 12; ++r) {
        gq[u] += j[r + 12 * u] * g[r];
        for (int v = 0; v < 11; ++v)
          for (int s = 0; s < 12; ++s) h[u + 11 * v] += j[r + 12 * u] * ai[r + 12 * s] * j[s + 12 * v];
      }
    const std::vector<double> step = spd_solve(h, gq);
    promise = 0;
    for (int u = 0; u < 11; ++u) promise += 0.5 * gq[u] * step[u];
    double share = 1;
    for (int k = 0; k < 40; ++k, share *= 0.5) {
      std::vector<double> t = q;
      for (int u = 0; u < 11; ++u) t[u] += share * step[u];
      if (f.d.eval(theta(t), nullptr, nullptr) && f.d.logl >= l0) {
        q = t;
        break;
      }
    }
  }
  EXPECT_LT(promise, 1e-9) << "dense REML of the boundary model at rank 2";
  Top t;
  t.at = theta(q);
  EXPECT_TRUE(f.d.eval(t.at, nullptr, nullptr));
  t.logl = f.d.logl;
  return t;
}
const Top& top(Model m) {
  static std::map<Model, Top> tops;
  auto it = tops.find(m);
  if (it != tops.end()) return it->second;
  Fixture f = dense_top(m);
  if (m == Boundary) return tops.emplace(m, rank_two_top(f, dense_start(m))).first->second;
  Top t;
  t.at = f.d.maximise(dense_start(m));
  t.logl = f.d.logl;
  // a stationary point: its Newton step promises nothing (g'AI^-1 g / 2)
  std::vector<double> g;
  Mat ai;
  EXPECT_TRUE(f.d.eval(t.at, &g, &ai));
  const std::vector<double> step = spd_solve(ai, g);
  double promise = 0;
  for (std::size_t k = 0; k < g.size(); ++k) promise += 0.5 * g[k] * step[k];
  EXPECT_LT(promise, 1e-9) << "dense REML of model " << m;
  return tops.emplace(m, t).first->second;
}

// The last line of "Iterates" that tells how a search ended ("has
// converged", "CONVERGENCE :", "not converged"); "" when none does.
std::string last_end_line(const std::string& its) {
  std::string last;
  for (const std::string& l : zl::testing_files::split_lines(its))
    if (l.find("onverge") != std::string::npos || l.find("CONVERGENCE :") != std::string::npos) last = l;
  return last;
}

// The files of a model's data in folder w.
void copy_data(Model m, const fs::path& w) {
  fs::remove_all(w);
  fs::create_directories(w);
  const char* dir = m == OneWay         ? "penalty_caneig_aireml"
                    : m == Cows         ? "manual_rptcov"
                    : m == Sire         ? "manual_sire"
                    : m == Peq          ? "muv_repeated"
                    : m == IndescrThree ? "repeat_indescr_three"
                    : m == Missing      ? "muv_equal_missing"
                    : m == Boundary     ? "muv_boundary"
                                        : "manual_bivariate";
  for (auto& e : fs::directory_iterator(case_dir(dir)))
    if (e.path().extension() == ".dat" || e.path().extension() == ".ped") fs::copy(e.path(), w / e.path().filename());
}

// The end of a run of row r in folder w (screen: its screen): the log L
// written is dense REML's at the point written, and "converged" (the last
// verdict of "Iterates", which runs in one folder append to) only within
// the criterion of the maximum t; last: the last run of the row, which
// must say "converged" where the row asks.
void judge_end(const Row& r, const Top& t, const fs::path& w, const std::string& screen, bool last) {
  const std::string its = slurp(w / "Iterates");
  double logl = 0;
  const std::vector<double> point = best_point(w, logl);

  // the log L written is that of the point written (dense REML there)
  Fixture f = dense(r.model);
  ASSERT_EQ(point.size(), f.d.K.size()) << screen.substr(0, 3000);
  ASSERT_TRUE(f.d.eval(point, nullptr, nullptr));
  EXPECT_NEAR(f.d.logl, logl, 1e-8 * std::fabs(logl));

  // "converged" only within the criterion of the maximum, never above it
  const std::string end = last_end_line(its);
  const bool converged = end.find("has converged") != std::string::npos || end.find("CONVERGENCE :") != std::string::npos;
  EXPECT_TRUE(converged || end.find("not converged") != std::string::npos) << its;
  if (last && r.end == End::Converged) {
    EXPECT_TRUE(converged) << its;
  }
  EXPECT_LT(logl, t.logl + 1e-7);
  if (converged && r.model == IndescrThree) {
    EXPECT_LT(end_steps_gain(f, point), r.crit);
  } else if (converged) {
    EXPECT_LT(t.logl - logl, r.crit) << "below the maximum " << t.logl << "\n" << its;
  }
}

// Runs every row of the table: each search ends at the maximum within its
// criterion, or says that it did not converge; so does the continuation
// after it, where the row has one.
void run_table(const std::vector<Row>& table, const std::string& name) {
  int k = 0;
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    const Top& t = top(r.model);
    const fs::path w = fs::current_path() / (name + std::to_string(++k));
    copy_data(r.model, w);
    std::string screen;
    ASSERT_EQ(run_par_text(w, r.par, r.args, screen), 0) << screen.substr(0, 3000);
    judge_end(r, t, w, screen, !*r.then);
    if (*r.then) {
      ASSERT_EQ(run_par_text(w, r.par, r.then, screen), 0) << screen.substr(0, 3000);
      judge_end(r, t, w, screen, true);
    }
    if (r.like1) {
      double logl = 0;
      best_point(w, logl);
      // every parameter estimated, none left out unnamed
      EXPECT_EQ(slurp(w / "SumEstimates.out").find("not estimated"), std::string::npos);
      ASSERT_EQ(run_par_text(w, r.par, "-c --like1", screen), 0) << screen.substr(0, 3000);
      std::ifstream in(w / "LogLikeOnly");
      double once = 0;
      in >> once;
      EXPECT_NEAR(once, logl, 1e-8 * std::fabs(logl));
    }
    fs::remove_all(w);
  }
}

TEST(SearchesTable, EverySearchEndsAtTheMaximumOrSaysItDidNot) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches run to convergence: the checked build runs them";
  run_table(rows(), "searches-table-");
}

TEST(SearchesTable, EndsThatAStepInAParametersOwnScaleRaisesAreProbedAndLeft) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches run to convergence: the checked build runs them";
  run_table(probed_ends(), "searches-probed-");
}

TEST(SearchesTable, StartsFarBelowAVariancesSizeEndAtTheMaximum) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches run to convergence: the checked build runs them";
  run_table(small_starts(), "searches-small-");
}

TEST(SearchesTable, EndsAtAVariancesFloorAreProbedAndLeft) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches run to convergence: the checked build runs them";
  run_table(floor_ends(), "searches-floor-");
}

TEST(SearchesTable, StartFarBelowAVariancesSizeEndsAtTheMaximumUnderPxEm) {
  if (ZL_SANITIZED) GTEST_SKIP() << "searches run to convergence: the checked build runs them";
  run_table(small_starts_px(), "searches-small-px-");
}

}  // namespace searches_table
