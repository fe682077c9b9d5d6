// Pseudo designs of pooling: the built-in families' coefficient matrices
// and the design set-up of a --pool run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dense/xjroutines.h"
#include "pool_fixture.h"
#include "parts/pseudo.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;

// i and j count from 1, as does the position ihmssf gives, hence the - 1. Callers also pass i > j,
// as for row 10 of famil11, and reach the same stored element.
double at(const std::vector<double>& half, int n, int i, int j) {
  return half[static_cast<std::size_t>(ihmssf(i, j, n) - 1)];
}

// "family7", all three matrices, row i for the columns i..7.
TEST(PoolFamilies, Family7AsTabled) {
  // Each row of the tables starts at its diagonal, so column j is found at offset j - i: element
  // (4,6) is entry 2 of the fourth row.
  const FamilyMatrices f = builtin_family("family7");
  ASSERT_EQ(f.nfam, 7);
  const std::vector<std::vector<double>> gen = {{1, 0, 0, .5, .5, .5, .5}, {1, 0, .5, .5, 0, 0}, {1, 0, 0, .5, .5},
                                                {1, .5, .25, .25},         {1, .25, .25},       {1, .5},
                                                {1}};
  const std::vector<std::vector<double>> mat = {{1, 0, 0, 0, 0, 0, 0}, {1, 0, .5, .5, 0, 0}, {1, 0, 0, .5, .5},
                                                {1, 1, 0, 0},          {1, 0, 0},            {1, 1},
                                                {1}};
  const std::vector<std::vector<double>> com = {{1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0},
                                                {1, 1, 0, 0},          {1, 0, 0},          {1, 1},
                                                {1}};
  for (int i = 1; i <= 7; ++i)
    for (int j = i; j <= 7; ++j) {
      const std::size_t c = static_cast<std::size_t>(j - i);
      EXPECT_EQ(at(f.genetic, 7, i, j), gen[static_cast<std::size_t>(i - 1)][c]) << i << "," << j;
      EXPECT_EQ(at(f.maternal, 7, i, j), mat[static_cast<std::size_t>(i - 1)][c]) << i << "," << j;
      EXPECT_EQ(at(f.common, 7, i, j), com[static_cast<std::size_t>(i - 1)][c]) << i << "," << j;
    }
}

// Spot values, full rows and general properties of the built-in families. Exact equality is sound
// because the coefficients are sums of powers of two, such as 0.3125 = 5/16, which a double holds
// without rounding.
TEST(PoolFamilies, TellingValuesAndProperties) {
  struct Value {
    const char* label;
    int which;  // 0 genetic, 1 maternal, 2 common
    int i, j;
    double v;
  };
  const std::vector<Value> values = {
      {"famil11", 0, 4, 10, 0.375},    {"famil11", 0, 8, 10, 0.3125}, {"famil17", 0, 14, 16, 0.015625},
      {"bondari", 1, 1, 5, 0.5},       {"famil11", 1, 3, 4, 0.0},     {"famil11", 1, 8, 10, 0.25},
      {"famil17", 1, 5, 14, 0.25},     {"famil17", 1, 2, 5, 0.0},     {"family7", 1, 2, 4, 0.5},
      {"bondari", 2, 7, 8, 1.0},       {"famil17", 2, 16, 17, 0.0},
  };
  for (const Value& x : values) {
    const FamilyMatrices f = builtin_family(x.label);
    const auto& m = x.which == 0 ? f.genetic : x.which == 1 ? f.maternal : f.common;
    EXPECT_EQ(at(m, f.nfam, x.i, x.j), x.v) << x.label << " " << x.which << " " << x.i << "," << x.j;
  }

  // "famil11", row 10 of the genetic and maternal matrices, row 11 of the
  // common one
  const FamilyMatrices f11 = builtin_family("famil11");
  const std::vector<double> g10 = {0.5, 0.25, 0.25, 0.375, 0.375, 0.25, 0.5, 0.3125, 0.3125, 1};
  const std::vector<double> m10 = {0, 0, 0, 0.5, 0.5, 0.5, 0.5, 0.25, 0.25, 1};
  for (int j = 1; j <= 10; ++j) {
    EXPECT_EQ(at(f11.genetic, 11, 10, j), g10[static_cast<std::size_t>(j - 1)]) << j;
    EXPECT_EQ(at(f11.maternal, 11, 10, j), m10[static_cast<std::size_t>(j - 1)]) << j;
  }
  // Individuals 10 and 11 are the only ones sharing the common environment of 11.
  for (int j = 1; j <= 11; ++j) EXPECT_EQ(at(f11.common, 11, 11, j), j >= 10 ? 1.0 : 0.0) << j;

  // unit diagonals, coefficients from the short list, genetic matrices
  // positive definite
  const std::set<double> allowed = {0, 1, 0.5, 0.375, 0.3125, 0.25, 0.125, 0.0625, 0.03125, 0.015625};
  for (const char* label : {"family7", "bondari", "famil11", "famil17"}) {
    const FamilyMatrices f = builtin_family(label);
    for (const auto* m : {&f.genetic, &f.maternal, &f.common}) {
      for (int i = 1; i <= f.nfam; ++i) EXPECT_EQ(at(*m, f.nfam, i, i), 1.0) << label;
      for (double v : *m) EXPECT_TRUE(allowed.count(v)) << label << " " << v;
    }
    std::vector<double> eig(static_cast<std::size_t>(f.nfam)), vv(static_cast<std::size_t>(f.nfam * f.nfam));
    double es = 0.0;
    int ineg = 0;
    // The check takes the last eigenvalue as the smallest, so it relies on eigem sorting them in
    // descending order. Only the genetic matrix is tested: members with a coefficient of 1 between
    // them, such as 4 and 5 of family7, have equal rows in the maternal and common matrices, which
    // makes those singular.
    ASSERT_EQ(eigem(f.genetic.data(), eig.data(), 1e-8, 1e-6, es, f.nfam, vv.data(), f.nfam, ineg), EigStatus::Ok);
    EXPECT_GT(eig.back(), 1e-6) << label;
  }
  // A user-defined family has no built-in matrices, which shows as a family size of 0.
  EXPECT_EQ(builtin_family("userdef").nfam, 0);
}

class PoolDesignSetup : public PoolTest {};

// A full model of two traits with the given random effects (name and
// option), for the design set-up.
std::string full_model(const std::vector<std::pair<std::string, std::string>>& effects, const std::string& pool) {
  // The PEDIGREE line is written only if some effect has option NRM. The order of the effects
  // matters: it sets their numbers, which the checks on igen, icsq and imat rely on. The pool
  // text, which may be empty, goes last.
  bool nrm = false;
  for (const auto& e : effects) nrm = nrm || e.second == "NRM";
  std::string s = std::string("ANALYSIS MUV 2\n") + (nrm ? "PEDIGREE p.ped\n" : "") +
                  "DATA d.dat\nTR1 trno\nanimal\ndam 50\nlitter 50\ny1\n"
                  "TR2 trno\nanimal\ndam 50\nlitter 50\ny2\nEND\nMODEL\n";
  for (const auto& e : effects) s += "  RAN " + e.first + " " + e.second + "\n";
  s += "  SUBJ animal\n  TR y1 1\n  TR y2 2\nEND\n";
  for (const auto& e : effects) s += "VARIANCE " + e.first + " 2\n  1 0 1\n";
  return s + "VARIANCE residual 2\n  1 0 1\n" + pool;
}

// Each case reads a parameter file, runs design_setup on it and then calls its own check on the
// global pool state. The lambdas hold a reference to that state, so they see what the latest
// set-up left there.
TEST_F(PoolDesignSetup, ByTheNumberOfRandomEffects) {
  struct Case {
    const char* what;
    std::string par;
    std::function<void()> check;
  };
  auto& pp = plpool;
  const std::vector<Case> cases = {
      {"one NRM effect: paternal half-sibs", full_model({{"animal", "NRM"}}, ""),
       [&] {
         // No POOL block is given, so these are the default family sizes. With no second effect
         // icsq stays at -1.
         EXPECT_EQ(pp.pseudoped, "pathalf");
         EXPECT_EQ(pp.lsire, 10);
         EXPECT_EQ(pp.lpro, 4);
         EXPECT_EQ(pp.ll, 2);
         EXPECT_EQ(pp.igen, 1);
         EXPECT_EQ(pp.icsq, -1);
       }},
      {"IDE and NRM: full-sibs", full_model({{"litter", "IDE"}, {"animal", "NRM"}}, ""),
       [&] {
         EXPECT_EQ(pp.pseudoped, "fullsib");
         EXPECT_EQ(pp.ldam, 5);
         EXPECT_EQ(pp.ll, 3);
         // igen and icsq are positions in the model's list of effects: litter comes first here, so
         // the genetic effect is number 2.
         EXPECT_EQ(pp.igen, 2);
         EXPECT_EQ(pp.icsq, 1);
       }},
      {"no random effect: one individual", minimal(2, {}, ""),
       [&] {
         EXPECT_EQ(pp.pseudoped, "nonenon");
         EXPECT_EQ(pp.nfam, 1);
         // One individual needs a single half-stored element, 1 * 2 / 2 = 1.
         EXPECT_EQ(pp.nff, 1);
         EXPECT_EQ(pp.pseucov(1, 0), 1.0);
         EXPECT_EQ(pp.kqvec(0), 0);
       }},
      {"minimal file, one effect of option IDE: half-sibs with a warning", minimal(2, {"animal"}, ""),
       [&] { EXPECT_EQ(pp.pseudoped, "pathalf"); }},
      {"family7: the genetic and common matrices in their columns",
       full_model({{"animal", "NRM"}, {"litter", "IDE"}}, "POOL\nPSEUPED F7M\nDIRADD animal\nMATPE litter\nEND\n"),
       [&] {
         // kqvec gives the column of pseucov for each matrix, with the residual at 0.
         EXPECT_EQ(pp.kqvec(0), 0);
         EXPECT_EQ(pp.kqvec(1), 1);
         EXPECT_EQ(pp.kqvec(2), 2);
         const FamilyMatrices f = builtin_family("family7");
         // nff counts the half-stored elements, 7 * 8 / 2 = 28. pseucov counts its rows from 1,
         // the family vectors from 0.
         for (int i = 1; i <= pp.nff; ++i) {
           EXPECT_EQ(pp.pseucov(i, 1), f.genetic[static_cast<std::size_t>(i - 1)]);
           EXPECT_EQ(pp.pseucov(i, 2), f.common[static_cast<std::size_t>(i - 1)]);
         }
         // Residuals are independent between individuals, so column 0 is an identity matrix.
         for (int i = 1; i <= 7; ++i)
           for (int j = i; j <= 7; ++j) EXPECT_EQ(pp.pseucov(ihmssf(i, j, 7), 0), i == j ? 1.0 : 0.0);
       }},
      {"bondari: genetic, maternal genetic, common environment; the codes set the options",
       full_model({{"animal", "NRM"}, {"litter", "NRM"}, {"dam", "IDE"}},
                  "POOL\nPSEUPED BON 4\nMATPE litter\nDIRADD animal\nMATADD dam\nEND\n"),
       [&] {
         // The codes are listed in another order than the effects, and the numbers must follow the
         // effects: animal 1, litter 2, dam 3.
         EXPECT_EQ(pp.kqvec(1), pp.igen);
         EXPECT_EQ(pp.kqvec(2), pp.imat);
         EXPECT_EQ(pp.kqvec(3), pp.icsq);
         EXPECT_EQ(pp.imat, 3);
         // The model gave litter NRM and dam IDE. MATPE and MATADD swap these, since a permanent
         // environment has no relationships between its levels and a maternal genetic effect does.
         EXPECT_EQ(model.kovrnd(2), "IDE");
         EXPECT_EQ(model.kovrnd(3), "NRM");
         EXPECT_EQ(pp.pseucov(ihmssf(1, 5, 8), 3), 0.5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    pool_options();
    // With false the set-up is left to the call of design_setup below, whose screen output then
    // replaces that of the reading in r.
    RunResult r = read_pool(c.par, false);
    ASSERT_FALSE(r.stopped) << r.screen;
    r = run([] { design_setup(); });
    ASSERT_FALSE(r.stopped) << r.screen;
    c.check();
    // The word "warning" in the case's label switches on this check, so a new label must keep it.
    if (std::string(c.what).find("warning") != std::string::npos) {
      EXPECT_TRUE(r.shows("Can not check that single RE is a genetic effect")) << r.screen;
    }
  }
}

// Without a family structure the set-up accepts only effects it can tell apart. One effect must
// not be IDE, two must be a pair of NRM and IDE, and more than two have no default.
TEST_F(PoolDesignSetup, Errors) {
  struct Case {
    std::string par;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {full_model({{"animal", "NRM"}, {"dam", "NRM"}}, ""),
       {"ERROR: pseudo pedigree", "Cannot find pair of RE with covariance options NRM and IDE",
        "Specify family structure explicitly via USR option"}},
      {full_model({{"litter", "IDE"}}, ""), {"ERROR: pseudo pedigree", "Single RE does not have covariance option NRM"}},
      {minimal(2, {"animal", "litter"}, ""), {"Cannot find pair of RE with covariance options"}},
      {minimal(2, {"a", "b", "c"}, ""),
       {"Model with more than 2 random effects", " -> No \"default\" pseudo pedigree structure available",
        "You need to supply a family structure via the USR option"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.par);
    reset_state();
    pool_options();
    RunResult r = read_pool(c.par, false);
    // The reading itself must succeed, so that the stop below is known to come from design_setup.
    ASSERT_FALSE(r.stopped) << r.screen;
    r = run([] { design_setup(); });
    EXPECT_TRUE(r.stopped);
    std::size_t at = 0;
    for (const std::string& l : c.lines) {
      // Each search starts where the previous line was found, so the messages must appear in the
      // order listed. After a miss the loop ends, as the lines that follow could not be placed.
      at = r.screen.find(l, at);
      EXPECT_NE(at, std::string::npos) << "lacks: " << l << "\n" << r.screen;
      if (at == std::string::npos) break;
    }
  }
}

// A matrix of lower rank has a zero eigenvalue at every point: no point of
// the pooled likelihood could be valid, so the run stops at its set-up.
TEST_F(PoolDesignSetup, ReducedRankStops) {
  // The part itself is of full rank; only the rank of 1 given for animal in the VARIANCE line
  // below causes the stop. It comes within read_pool, without a separate call of design_setup.
  write_file("parts.txt", "2 1 2\n1 0 1\n1 0 1\n");
  RunResult r = read_pool("ANALYSIS MUV PC 2\nVARIANCE animal 2 1\n1 0 1\nVARIANCE residual 2\n1 0 1\n"
                          "POOL\nMINPAR\nSINGLE parts.txt\nPSEUPED PHS\nDIRADD animal\nEND\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("--pool does not take a matrix fitted at reduced rank: matrix 1 \"animal\" of rank 1 and order 2"))
      << r.screen;
  EXPECT_TRUE(r.shows("pooling needs every matrix at full rank")) << r.screen;
  EXPECT_TRUE(r.shows("instead: combine the parts by --itsum")) << r.screen;
}

}  // namespace
}  // namespace zl
