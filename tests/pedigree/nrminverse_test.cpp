#include "pedigree/nrminverse.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "io/fmt.h"
#include "pedtest_util.h"
#include "pedigree/inbreeding.h"
#include "pedigree/pseudofixed.h"
#include "base/zlmroutines.h"
#include "state/geninverse_record.h"
#include "state/linked_list.h"
#include "state/nrminverse_record.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/reset.h"

namespace {

using namespace zl;
using namespace pedtest;
namespace fs = std::filesystem;

using zl::testing_files::slurp;

int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

enum class Method { Tier, Meuwissen, Quaas };

class NrmInverse : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    options.batchrun = true;
    for (const char* f : {"ZELMOR.log", "SumPedigree.out", "nrminvers1.bin", "PrunedPedFile1.dat", "inbreed.bin"})
      fs::remove(f);
  }
  void TearDown() override { io::close_all_units(); }

  static void method(Method m) {
    options.meuwissen = m == Method::Meuwissen;
    options.quaasnrm = m == Method::Quaas;
  }
  // Builds the inverse of random effect 1 through nrm_inverse and reads the file back.
  static NrmFile build() {
    open_sumped();
    io::BinWriter out;
    EXPECT_TRUE(out.open(nrm_file_name(1)));
    nrm_inverse(1, out);
    EXPECT_TRUE(out.close());
    io::close_unit(9);
    return dump_nrm("nrminvers1.bin");
  }
  // Expects the stop of a run and returns the log.
  template <class F>
  static std::string expect_stop(F f) {
    try {
      f();
      ADD_FAILURE() << "no stop";
    } catch (const Stop& s) {
      EXPECT_EQ(s.status, 1);
    }
    io::close_all_units();
    return slurp("ZELMOR.log");
  }
  // Every element of the file equals the reference, and every non-zero
  // of the reference's lower triangle is in the file.
  static void expect_elements(const NrmFile& f, const Dense& ref, double tol) {
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(static_cast<std::size_t>(f.nnrm), f.el.size());
    std::map<std::pair<int, int>, double> got;
    int prev_r = 0, prev_c = 0;
    for (auto& [c, r, x] : f.el) {
      EXPECT_LE(c, r);
      EXPECT_TRUE(r > prev_r || (r == prev_r && c > prev_c)) << "order at " << r << "," << c;
      prev_r = r;
      prev_c = c;
      got[{r, c}] = x;
      EXPECT_NEAR(x, ref[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)], tol) << r << "," << c;
    }
    for (int r = 1; r <= f.nan; ++r)
      for (int c = 1; c <= r; ++c) {
        if (std::fabs(ref[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]) > 1e-9) {
          EXPECT_TRUE(got.count({r, c})) << "missing " << r << "," << c;
        }
      }
  }
};

const std::vector<Animal> kIssueAnimals = {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 0}, {5, 4, 3}, {6, 5, 2}};

TEST_F(NrmInverse, HandExampleByEveryInbreedingMethod) {
  // inverse elements worked out by hand
  std::map<std::pair<int, int>, double> want = {
      {{1, 1}, 11.0 / 6}, {{2, 2}, 61.0 / 30}, {{3, 3}, 2.5},       {{4, 4}, 11.0 / 6}, {{5, 5}, 38.0 / 15},
      {{6, 6}, 32.0 / 15}, {{2, 1}, 0.5},       {{3, 1}, -1.0},      {{3, 2}, -1.0},     {{4, 1}, -2.0 / 3},
      {{4, 3}, 0.5},       {{5, 2}, 8.0 / 15},  {{5, 3}, -1.0},      {{5, 4}, -1.0},     {{6, 2}, -16.0 / 15},
      {{6, 5}, -16.0 / 15}};
  std::string tier_pruned;
  for (Method m : {Method::Tier, Method::Meuwissen, Method::Quaas}) {
    SCOPED_TRACE(static_cast<int>(m));
    SetUp();
    set_pedigree(kIssueAnimals);
    method(m);
    NrmFile f = build();
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.nan, 6);
    EXPECT_EQ(f.id1, 1);
    EXPECT_EQ(f.id2, 6);
    EXPECT_EQ(f.kind, kNrmAutosomal);
    EXPECT_EQ(f.nnrm, 16);
    EXPECT_NEAR(f.detl, std::log(45.0 / 512.0), 1e-10);
    for (auto& [c, r, x] : f.el) EXPECT_NEAR(x, want.at({r, c}), 1e-10) << r << "," << c;
    for (int i = 1; i <= 6; ++i) EXPECT_NEAR(nrminverse.inbreed(i, 1), i >= 5 ? 0.125 : 0.0, 1e-12);
    EXPECT_NEAR(f.diag[4], 1.0 / (0.5 - 0.0), 1e-12);        // animal 5: non-inbred parents
    EXPECT_NEAR(f.diag[5], 1.0 / (0.5 - 0.125 / 4), 1e-12);  // animal 6: sire inbred
    EXPECT_EQ(geninverse.nnginv(1), 16);
    EXPECT_NEAR(geninverse.detginv(1), std::log(45.0 / 512.0), 1e-10);

    std::string pruned = slurp("PrunedPedFile1.dat");
    EXPECT_NE(pruned.find("       5       4       3               5               4               3  0.125000\n"),
              std::string::npos)
        << pruned;
    EXPECT_NE(pruned.find("       2       0       0               2               0               0  0.000000\n"),
              std::string::npos);
    if (m == Method::Tier) tier_pruned = pruned;
    if (m == Method::Meuwissen) {
      EXPECT_EQ(pruned, tier_pruned);
    }

    std::string sum = slurp("SumPedigree.out");
    EXPECT_NE(sum.find(" Inbreeding coefficients for random effect   1 computed"), std::string::npos) << sum;
    EXPECT_NE(sum.find("No. of inbred animals          =       2"), std::string::npos) << sum;
    EXPECT_NE(sum.find("Average inbreeding coefficient =  4.1667 (in %)"), std::string::npos);
    EXPECT_NE(sum.find("... amongst inbred animals     = 12.5000 (in %)"), std::string::npos);
  }
}

TEST_F(NrmInverse, FullSibMating) {
  for (Method m : {Method::Tier, Method::Meuwissen, Method::Quaas}) {
    SetUp();
    set_pedigree({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}, {5, 3, 4}, {6, 3, 4}});
    method(m);
    NrmFile f = build();
    for (int i = 1; i <= 6; ++i) EXPECT_NEAR(nrminverse.inbreed(i, 1), i >= 5 ? 0.25 : 0.0, 1e-12);
    EXPECT_NEAR(f.detl, std::log(1.0 / 16.0), 1e-10);
    EXPECT_NE(slurp("SumPedigree.out").find("No. of inbred animals          =       2"), std::string::npos);
  }
}

TEST_F(NrmInverse, RandomPedigreesAgreeWithDenseAlgebra) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (Method m : {Method::Tier, Method::Meuwissen, Method::Quaas}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " method " + std::to_string(static_cast<int>(m)));
      SetUp();
      const int n = 70;
      // Quaas's algorithm does not take selfing
      set_pedigree(random_pedigree(n, seed, m != Method::Quaas));
      method(m);
      Dense A = dense_nrm(n);
      double logdet = 0.0;
      Dense Ainv = dense_inverse(A, n, logdet);
      NrmFile f = build();
      for (int i = 1; i <= n; ++i)
        EXPECT_NEAR(nrminverse.inbreed(i, 1), A[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] - 1.0, 1e-12) << i;
      EXPECT_NEAR(f.detl, logdet, 1e-9);
      expect_elements(f, Ainv, 1e-8);
    }
  }
}

TEST_F(NrmInverse, MeuwissenLuoMatchesTierOnDeepPedigrees) {
  // twelve generations of 15 animals, parents drawn from the generation
  // before: a small, heavily inbred population
  std::vector<Animal> ped;
  std::mt19937 rng(11);
  for (int i = 1; i <= 180; ++i) {
    Animal a{i, 0, 0};
    int g = (i - 1) / 15;
    if (g > 0) {
      int base = (g - 1) * 15;
      a.sire = base + 1 + static_cast<int>(rng() % 15);
      a.dam = base + 1 + static_cast<int>(rng() % 15);
      if (a.dam == a.sire) a.dam = base + 1 + (a.sire - base) % 15;
    }
    ped.push_back(a);
  }
  set_pedigree(ped);
  nrminverse.maxgen = 23;
  nrminverse.nrmdiag.alloc("nrmdiag", 1, 180, 0.0);
  nrm_inverse_detail::inbreed_tivok(1, 180);
  std::vector<double> tier(181), dtier(181);
  for (int i = 1; i <= 180; ++i) tier[static_cast<std::size_t>(i)] = nrminverse.inbreed(i, 1), dtier[static_cast<std::size_t>(i)] = nrminverse.nrmdiag(i);
  bool option = false;
  inbreed_meuwissen(1, 180, option);
  EXPECT_TRUE(option);
  for (int i = 1; i <= 180; ++i) {
    EXPECT_NEAR(nrminverse.inbreed(i, 1), tier[static_cast<std::size_t>(i)], 1e-13) << i;
    EXPECT_NEAR(nrminverse.nrmdiag(i), dtier[static_cast<std::size_t>(i)], 1e-13) << i;
  }
  EXPECT_GT(tier[180], 0.2);  // the pedigree is indeed highly inbred
}

TEST_F(NrmInverse, TierStopsWhenThePedigreeIsTooDeep) {
  // maxgen 5: positions beyond 2^4 + 12 cannot be traced; a chain puts the
  // fifth ancestor at position 32
  std::vector<Animal> chain;
  for (int i = 1; i <= 7; ++i) chain.push_back({10 * i, i > 1 ? 10 * (i - 1) : 0, 0});
  set_pedigree(chain);
  nrminverse.maxgen = 5;
  std::string log = expect_stop([] { build(); });
  EXPECT_NE(log.find(" Error in Tier's algorithm to calculate inbreeding coefficients?"), std::string::npos) << log;
  EXPECT_NE(log.find("   Animal ID = 60   Running no. = 6"), std::string::npos);
  EXPECT_NE(log.find("   Sire   ID = 50   Running no. = 5"), std::string::npos);
  EXPECT_NE(log.find("   Dam    ID = 0   Running no. = 0"), std::string::npos);
  EXPECT_NE(log.find(" Try: Run option --meuwissen or --quaas"), std::string::npos);
  EXPECT_FALSE(fs::exists("PrunedPedFile1.dat"));

  // Meuwissen and Luo has no depth limit
  SetUp();
  set_pedigree(chain);
  nrminverse.maxgen = 5;
  method(Method::Meuwissen);
  NrmFile f = build();
  EXPECT_TRUE(f.ok);
  EXPECT_NEAR(f.detl, 6 * std::log(0.75), 1e-12);
}

TEST_F(NrmInverse, PredefinedInbreeding) {
  set_pedigree({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 0}});
  auto& P = pedigreelist;
  P.inbrpredef = true;
  P.jwinbr.alloc("jwinbr", 1, 4, 1, 1, 0.0);
  double F[5] = {0, 0.1, 0.2, 0.05, 0.3};
  for (int i = 1; i <= 4; ++i) P.jwinbr(i, 1) = F[i];
  options.quaasnrm = true;  // predefined coefficients go by Henderson's rules all the same
  NrmFile f = build();
  double d[5] = {0, 1.0, 1.0, 0.5 - 0.25 * (0.1 + 0.2), 0.75 - 0.25 * 0.1};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NEAR(f.diag[static_cast<std::size_t>(i - 1)], 1.0 / d[i], 1e-14);
    EXPECT_EQ(nrminverse.inbreed(i, 1), F[i]);
  }
  EXPECT_NEAR(f.detl, std::log(d[3]) + std::log(d[4]), 1e-14);
  EXPECT_NE(slurp("SumPedigree.out").find("random effect   1 predefined"), std::string::npos);

  // impossible coefficients leave no Mendelian-sampling variance
  SetUp();
  set_pedigree({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}});
  P.inbrpredef = true;
  P.jwinbr.alloc("jwinbr", 1, 3, 1, 1, 1.0);
  std::string log = expect_stop([] { build(); });
  EXPECT_NE(log.find(" NRM inverse: small diagonal found! 0"), std::string::npos) << log;
  EXPECT_NE(log.find(" Problem occurred for invidual 3 3"), std::string::npos);
}

class PseudoFixed : public NrmInverse {
 protected:
  void list(std::vector<int> codes, double fact) {
    auto& R = randasfix;
    options.pseudofix = true;
    R.npsfix = static_cast<int>(codes.size());
    R.psfixname.alloc("psfixname", 1, R.npsfix, "animal");
    R.psfixcode.alloc("psfixcode", 1, R.npsfix, 0);
    for (int i = 1; i <= R.npsfix; ++i) R.psfixcode(i) = codes[static_cast<std::size_t>(i - 1)];
    R.psfixfact = fact;
    R.psfixrand.alloc("psfixrand", 1, 1, 1);
  }
};

// A founder fixed (factor 0.5 on its diagonal): its offspring keep the
// terms of their real parents, 2 (1/2 -1/2 -1/2)' (...) and 4/3 (1 -1/2)'
// (...), and its own term drops; by hand.
TEST_F(PseudoFixed, OffspringKeepTheTermsOfTheirRealParents) {
  set_pedigree({{11, 0, 0}, {12, 0, 0}, {13, 11, 12}, {14, 11, 0}});
  list({11}, 0.5);
  NrmFile f = build();
  std::map<std::pair<int, int>, double> want = {{{1, 1}, 0.5 + 0.5 + 1.0 / 3}, {{2, 1}, 0.5}, {{2, 2}, 1.5},
                                                {{3, 1}, -1.0},                {{3, 2}, -1.0}, {{3, 3}, 2.0},
                                                {{4, 1}, -2.0 / 3},            {{4, 4}, 4.0 / 3}};
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.el.size(), want.size());
  for (auto& [c, r, x] : f.el) EXPECT_NEAR(x, want.at({r, c}), 1e-14) << r << "," << c;
  EXPECT_EQ(f.diag[0], -1.0);
  // log|C| and the founder's prior N(0, 1/0.5)
  EXPECT_NEAR(f.detl, std::log(0.5) + std::log(0.75) - std::log(0.5), 1e-14);
  EXPECT_EQ(randasfix.nnpsfix(1), 1);
  std::string sum = slurp("SumPedigree.out");
  EXPECT_NE(sum.find("  Levels treated as \"fixed\" "), std::string::npos) << sum;
  EXPECT_NE(sum.find("   1  animal                           11      1             11"), std::string::npos) << sum;
  EXPECT_NE(sum.find(" No. of levels to be treated as fixed = 1"), std::string::npos);
}

// Every inbreeding method gives the inverse of the model given the fixed
// values (given_fixed of the tabular A): a random pedigree with
// inbreeding, a fixed founder with descendants, and the two parents of one
// animal fixed, themselves with parents that are not (the dense block
// among the fixed animals).  The diagonal record holds 1/d, -1/d for a
// fixed animal, and from it the diagonal of C the accuracies take.  A
// non-zero factor joins the fixed diagonals (Quaas's algorithm refuses
// one).
TEST_F(PseudoFixed, InverseGivenTheirValuesByEveryMethod) {
  const int n = 40;
  const std::vector<Animal> ped = random_pedigree(n, 11, false);
  auto running = [&](int id) {
    for (int i = 0; i < n; ++i)
      if (ped[static_cast<std::size_t>(i)].id == id) return i + 1;
    return 0;
  };
  // the last animal whose parents both have a known parent
  std::vector<int> codes = {ped[0].id};
  for (int i = n; i >= 1 && codes.size() == 1; --i) {
    const Animal& a = ped[static_cast<std::size_t>(i - 1)];
    if (a.sire == 0 || a.dam == 0 || a.sire == a.dam) continue;
    const Animal& s = ped[static_cast<std::size_t>(running(a.sire) - 1)];
    const Animal& d = ped[static_cast<std::size_t>(running(a.dam) - 1)];
    if ((s.sire || s.dam) && (d.sire || d.dam)) codes.insert(codes.end(), {a.sire, a.dam});
  }
  ASSERT_EQ(codes.size(), 3u);
  std::vector<int> fixed;
  for (int c : codes) fixed.push_back(running(c));
  std::sort(fixed.begin(), fixed.end());
  for (Method m : {Method::Tier, Method::Meuwissen, Method::Quaas}) {
    SCOPED_TRACE(static_cast<int>(m));
    SetUp();
    set_pedigree(ped);
    list(codes, 0.0);
    method(m);
    NrmFile f = build();
    const Dense A = dense_nrm(n);
    const GivenFixed g = given_fixed(A, n, fixed);
    expect_elements(f, g.M, 1e-11);
    EXPECT_NEAR(f.detl, g.logdet, 1e-11);
    int inbred = 0;
    for (int i = 1; i <= n; ++i) {
      double d = 1.0;
      for (int p : {sire_of(i), dam_of(i)})
        if (p > 0) d -= 0.25 * A[static_cast<std::size_t>(p)][static_cast<std::size_t>(p)];
      const bool isfixed = std::binary_search(fixed.begin(), fixed.end(), i);
      EXPECT_NEAR(f.diag[static_cast<std::size_t>(i - 1)], (isfixed ? -1.0 : 1.0) / d, 1e-12) << i;
      EXPECT_NEAR(nrminverse.inbreed(i, 1), A[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] - 1.0, 1e-12) << i;
      if (A[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] > 1.0 + 1e-9) ++inbred;
    }
    EXPECT_GE(inbred, 3);
    // traced for every animal, or only for those below a fixed one
    LevelPedigree lp = animal_levels(n, pedigreelist.jdwec.ptr(1, 1), pedigreelist.kdwec.ptr(1, 1));
    take_diagonal_record(lp, f.diag.data(), nullptr);
    std::vector<double> whole, c, ct;
    for (int i = 1; i <= n; ++i) whole.push_back(A[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)]);
    conditional_diagonal(lp, nullptr, ct);
    conditional_diagonal(lp, whole.data(), c);
    int below = 0;
    for (int i = 1; i <= n; ++i) {
      EXPECT_NEAR(ct[static_cast<std::size_t>(i - 1)], g.cdiag[static_cast<std::size_t>(i)], 1e-11) << i;
      EXPECT_NEAR(c[static_cast<std::size_t>(i - 1)], g.cdiag[static_cast<std::size_t>(i)], 1e-11) << i;
      if (g.cdiag[static_cast<std::size_t>(i)] < A[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] - 0.05) ++below;
    }
    EXPECT_GE(below, 5);  // the fixed animals' relatives, ancestors among them
  }

  // the block's factor joins the fixed animals' diagonals
  SetUp();
  set_pedigree(ped);
  list(codes, 0.5);
  NrmFile f = build();
  GivenFixed g = given_fixed(dense_nrm(n), n, fixed);
  for (int i : fixed) g.M[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] += 0.5;
  expect_elements(f, g.M, 1e-11);

  // a non-zero factor is not taken on this path: the stop names it
  SetUp();
  set_pedigree({{1, 0, 0}, {2, 1, 0}});
  list({1}, 1.0);
  method(Method::Quaas);
  ::testing::internal::CaptureStdout();
  expect_stop([] { build(); });
  io::flush_screen();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "PSEUDOFIX factor 1 with --quaas: Quaas's algorithm takes no factor for the levels treated as fixed"),
            std::string::npos);
}

// The means given the fixed values, K = A_:F A_FF^-1, and the products
// K' w that the least-squares check takes instead of K's columns, against
// the tabular A: a random pedigree with inbreeding, a founder, a
// descendant of the middle and the last animal fixed; and a donor without
// parents fixed beside it, whose span (the levels with a coefficient) is
// she and her three calves, the passes over the span alone giving the
// zeros of K elsewhere and products w cannot change outside it.
TEST_F(PseudoFixed, MeansAndTheirTransposeAgreeWithDenseAlgebra) {
  const int n0 = 40;
  const std::vector<Animal> base = random_pedigree(n0, 11, false);
  std::vector<Animal> donor = base;
  donor.push_back({1000, 0, 0});
  for (int c = 1; c <= 3; ++c) donor.push_back({1000 + c, base[static_cast<std::size_t>(5 * c)].id, 1000});
  const struct {
    std::vector<Animal> ped;
    std::vector<int> fixed;
    int related;       // at least this many coefficients above 1e-3
    std::size_t span;  // 0: not checked
  } cases[] = {{base, {base[0].id, base[n0 / 2].id, base[n0 - 1].id}, 12, 0},
               {donor, {1000}, 4, 4},
               {base, {base[1].id, base[4].id, base[9].id, base[13].id, base[17].id, base[21].id, base[26].id, base[30].id, base[34].id, base[38].id}, 10, 0}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.fixed.size());
    // set up: the pedigree, its fixed levels, the dense K
    SetUp();
    const int n = static_cast<int>(cs.ped.size());
    set_pedigree(cs.ped);
    list(cs.fixed, 0.0);
    NrmFile f = build();
    ASSERT_TRUE(f.ok);
    LevelPedigree lp = animal_levels(n, pedigreelist.jdwec.ptr(1, 1), pedigreelist.kdwec.ptr(1, 1));
    take_diagonal_record(lp, f.diag.data(), nullptr);
    const FixedMeans fm(lp);
    ASSERT_TRUE(fm.ok());
    const std::vector<std::int32_t> fixed = fm.fixed();
    const int m = static_cast<int>(fixed.size());
    ASSERT_EQ(m, static_cast<int>(cs.fixed.size()));
    if (cs.span > 0) {
      EXPECT_EQ(fm.span().size(), cs.span);
    }
    const Dense A = dense_nrm(n);
    Dense aff(static_cast<std::size_t>(m) + 1, std::vector<double>(static_cast<std::size_t>(m) + 1, 0.0));
    for (int a = 1; a <= m; ++a)
      for (int b = 1; b <= m; ++b) aff[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] = A[static_cast<std::size_t>(fixed[static_cast<std::size_t>(a - 1)])][static_cast<std::size_t>(fixed[static_cast<std::size_t>(b - 1)])];
    double ld = 0.0;
    const Dense affinv = dense_inverse(aff, m, ld);
    auto k = [&](int l, int c) {  // K(l, c), level l from 1, fixed value c from 0
      double x = 0.0;
      for (int g = 0; g < m; ++g) x += A[static_cast<std::size_t>(l)][static_cast<std::size_t>(fixed[static_cast<std::size_t>(g)])] * affinv[static_cast<std::size_t>(g + 1)][static_cast<std::size_t>(c + 1)];
      return x;
    };

    // compute: K's columns, and K' w for two columns of w
    std::vector<double> unit(static_cast<std::size_t>(m * m), 0.0), cols, kw;
    for (int c = 0; c < m; ++c) unit[static_cast<std::size_t>(c + c * m)] = 1.0;
    fm.means(unit.data(), m, cols);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> w(static_cast<std::size_t>(2 * n));
    for (double& x : w) x = u(rng);
    fm.products(w.data(), 2, kw);

    // check
    int related = 0;
    for (int c = 0; c < m; ++c)
      for (int l = 1; l <= n; ++l) {
        EXPECT_NEAR(cols[static_cast<std::size_t>(l - 1 + c * n)], k(l, c), 1e-12) << l << "," << c;
        if (std::fabs(k(l, c)) > 1e-3) ++related;
      }
    EXPECT_GE(related, cs.related);
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < m; ++c) {
        double want = 0.0;
        for (int l = 1; l <= n; ++l) want += k(l, c) * w[static_cast<std::size_t>(l - 1 + b * n)];
        EXPECT_NEAR(kw[static_cast<std::size_t>(c + b * m)], want, 1e-12) << b << "," << c;
      }

    // the span's rows alone give the same numbers
    const std::vector<std::int32_t>& span = fm.span().level;
    const std::size_t s = span.size();
    std::vector<double> scols, ws(2 * s), skw;
    fm.means(unit.data(), m, scols, true);
    ASSERT_EQ(scols.size(), s * static_cast<std::size_t>(m));
    for (int c = 0; c < m; ++c)
      for (std::size_t j = 0; j < s; ++j)
        EXPECT_EQ(scols[j + c * s], cols[static_cast<std::size_t>(span[j] - 1 + c * n)]) << span[j] << "," << c;
    for (int b = 0; b < 2; ++b)
      for (std::size_t j = 0; j < s; ++j) ws[j + b * s] = w[static_cast<std::size_t>(span[j] - 1 + b * n)];
    fm.products(ws.data(), 2, skw, true);
    EXPECT_EQ(skw, kw);

    // K's columns a block at a time, level-major over the span, as the
    // check of the fixed values forms them (blocks of every width, those
    // whose loops unroll and the others), are those of means to the bit;
    // and so are their products K' w level-major where the last product,
    // with A_FF^-1, is as wide as products' (BLAS may round by the width)
    for (const int width : {1, 2, 3, 4, 9, m}) {
      std::vector<double> blk, lw, bkw;
      for (int f0 = 0; f0 < m; f0 += width) {
        const int nb = std::min(width, m - f0);
        fm.unit_means(f0, nb, blk);
        ASSERT_EQ(blk.size(), s * static_cast<std::size_t>(nb));
        for (int b = 0; b < nb; ++b)
          for (std::size_t j = 0; j < s; ++j)
            ASSERT_EQ(blk[j * nb + b], scols[j + (f0 + b) * s]) << width << ": " << span[j] << "," << f0 + b;
        lw.assign(s * static_cast<std::size_t>(nb), 0.0);
        for (int b = 0; b < nb; ++b)
          for (std::size_t j = 0; j < s; ++j) lw[j * nb + b] = ws[j + static_cast<std::size_t>(b % 2) * s];
        fm.span_products(lw.data(), nb, bkw);
        for (int b = 0; b < nb; ++b)
          for (int c = 0; c < m; ++c) {
            const double got = bkw[static_cast<std::size_t>(c + b * m)], want = skw[static_cast<std::size_t>(c + (b % 2) * m)];
            if (nb == 2) {
              ASSERT_EQ(got, want) << width;
            } else {
              ASSERT_NEAR(got, want, 1e-13 * (1.0 + std::fabs(want))) << width;
            }
          }
      }
    }
  }
}

// Dosage compensation of the inverse given a fixed male's value (3, with
// parents): G^-1 M G^-1 (G = gamma for males), log|C*| = log|C| + 2 log
// gamma per male that is not fixed; the record unscaled gives C back.
TEST_F(PseudoFixed, DosageCompensationOfTheInverseGivenTheirValues) {
  set_pedigree({{1, 0, 0, 1}, {2, 0, 0, 2}, {3, 1, 2, 1}, {4, 1, 2, 2}, {5, 3, 4, 1}, {6, 3, 2, 2}}, "NRM", true);
  list({3}, 0.0);
  pedigreelist.dose_ainv = true;
  pedigreelist.dc_gamma = 2.0;
  NrmFile f = build();
  GivenFixed g = given_fixed(dense_nrm(6), 6, {3});
  auto male = [](int i) { return pedigreelist.jwsex(i, 1) == 1; };
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 6; ++c) g.M[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] *= (male(r) ? 0.5 : 1.0) * (male(c) ? 0.5 : 1.0);
  expect_elements(f, g.M, 1e-12);
  EXPECT_NEAR(f.detl, g.logdet + 2 * 2 * std::log(2.0), 1e-12);  // males 1 and 5
  LevelPedigree lp = animal_levels(6, pedigreelist.jdwec.ptr(1, 1), pedigreelist.kdwec.ptr(1, 1));
  std::vector<double> unscale(6), c;
  for (int i = 1; i <= 6; ++i) unscale[static_cast<std::size_t>(i - 1)] = male(i) ? 4.0 : 1.0;
  take_diagonal_record(lp, f.diag.data(), unscale.data());
  conditional_diagonal(lp, nullptr, c);
  for (int i = 1; i <= 6; ++i) EXPECT_NEAR(c[static_cast<std::size_t>(i - 1)], g.cdiag[static_cast<std::size_t>(i)], 1e-12) << i;
}

TEST_F(NrmInverse, ElementCountGrowsToTheExactSize) {
  // full sibs share their parents' element; selfing counts the parent's
  // diagonal once more
  set_pedigree({{1, 0, 0, 1}, {2, 0, 0, 2}, {3, 1, 2, 1}, {4, 1, 2, 2}, {5, 3, 4, 2}, {6, 3, 3, 1}}, "NRM", true);
  auto& L = linked_list;
  L.ifirst.alloc("ifirst", 1, 7, 0);
  std::int64_t cap = 1;
  nnrm_count("NRM", 6, 1, cap);
  // (2,1) (3,1) (3,2) (4,1) (4,2) (4,3) (5,3) (5,4) (3,3) (6,3) + 6 diagonals
  EXPECT_EQ(nrminverse.nnrm, 16);
  EXPECT_GT(cap, 1);
  std::int64_t big = 1000;
  nnrm_count("NRM", 6, 1, big);
  EXPECT_EQ(nrminverse.nnrm, 16);
  EXPECT_EQ(big, 1000);
  // X-linked: a male takes only his dam's element, the sire-dam pair comes
  // from daughters: (3,2) (4,1) (4,2) (2,1) (5,3) (5,4) (4,3) (6,3) + 6
  big = 1000;
  nnrm_count("SEX", 6, 1, big);
  EXPECT_EQ(nrminverse.nnrm, 14);
  EXPECT_FALSE(L.inext.allocated());
}

TEST_F(NrmInverse, FileIsReusedOnlyForTheSamePedigreeAndKind) {
  set_pedigree(kIssueAnimals);
  NrmFile f = build();
  ASSERT_TRUE(f.ok);
  auto check = [](std::int32_t kind) {
    io::BinReader in;
    EXPECT_TRUE(in.open("nrminvers1.bin"));
    bool match = false;
    nrminverse.nnrm = 0;
    ::testing::internal::CaptureStdout();
    check_nrmhead(match, 1, kind, pedigree_checksum(1), in);
    io::flush_screen();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "File with NRM-inverse found - but no match for analysis !"), match ? 0 : 1) << out;
    return match;
  };
  EXPECT_TRUE(check(kNrmAutosomal));
  EXPECT_EQ(nrminverse.nnrm, 16);
  EXPECT_NEAR(nrminverse.detl, std::log(45.0 / 512.0), 1e-12);
  // same size and first and last identity, but a sire-model or X-linked file
  EXPECT_FALSE(check(kNrmSire));
  EXPECT_FALSE(check(kNrmXlinked));
  // one parent changed
  pedigreelist.jdwec(6, 1) = 4;
  EXPECT_FALSE(check(kNrmAutosomal));
  pedigreelist.jdwec(6, 1) = 5;
  EXPECT_TRUE(check(kNrmAutosomal));
  // a file that ends before its last element, and a foreign file
  std::string bytes = slurp("nrminvers1.bin");
  std::ofstream("nrminvers1.bin", std::ios::binary) << bytes.substr(0, bytes.size() - 5);
  EXPECT_FALSE(check(kNrmAutosomal));
  std::ofstream("nrminvers1.bin", std::ios::binary) << "not an inverse";
  EXPECT_FALSE(check(kNrmAutosomal));
}

TEST_F(NrmInverse, InbreedFileCarriesItsPedigree) {
  set_pedigree(kIssueAnimals);
  EXPECT_FALSE(write_inbreed(inbreed_identity()));  // coefficients not yet computed
  EXPECT_FALSE(fs::exists("inbreed.bin"));
  build();
  filenames.pedfile = "ped.dat";
  ASSERT_TRUE(write_inbreed(inbreed_identity()));
  io::BinReader in;
  ASSERT_TRUE(in.open("inbreed.bin"));
  std::int32_t m = 0, n = 0, n1 = 0;
  ASSERT_EQ(in.next_record(), io::ReadStatus::Ok);
  EXPECT_TRUE(in.i4(m) && in.i4(n) && in.i4(n1));
  EXPECT_EQ(m, 1);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(n1, 6);
  std::string name;
  ASSERT_EQ(in.next_record(), io::ReadStatus::Ok);
  EXPECT_TRUE(in.text(name, 30) && in.record_done());
  EXPECT_EQ(name, fmt::pad("ped.dat", 30));
  std::vector<double> f(6);
  ASSERT_EQ(in.next_record(), io::ReadStatus::Ok);
  EXPECT_TRUE(in.r8s(f.data(), 6) && in.record_done());
  EXPECT_EQ(f, (std::vector<double>{0, 0, 0, 0, 0.125, 0.125}));
  std::int32_t d1 = 0, d2 = 0;
  ASSERT_EQ(in.next_record(), io::ReadStatus::Ok);
  EXPECT_TRUE(in.i4(d1) && in.i4(d2) && d1 == 6 && d2 == 1);
  std::vector<std::int32_t> ids(6);
  ASSERT_EQ(in.next_record(), io::ReadStatus::Ok);
  EXPECT_TRUE(in.i4s(ids.data(), 6) && in.record_done());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  in.close();

  EXPECT_EQ(inbreed_file(inbreed_identity(), false), io::CacheState::Ok);
  pedigreelist.kdwec(4, 1) = 2;
  EXPECT_EQ(inbreed_file(inbreed_identity(), false), io::CacheState::Foreign);
}

// ---- X-linked -------------------------------------------------------------

// X-linked relationship matrix: a female takes her sire's X whole and half
// of her dam's, a male half of his dam's; base females 1, males 0.5.
Dense dense_xlinked(int n) {
  auto female = [](int i) { return pedigreelist.jwsex(i, 1) == 2; };
  return tabular(
      n,
      [&](int i) {
        std::vector<std::pair<int, double>> c;
        if (female(i) && sire_of(i) > 0) c.push_back({sire_of(i), 1.0});
        if (dam_of(i) > 0) c.push_back({dam_of(i), 0.5});
        return c;
      },
      [&](int i, const Dense& A) {
        int s = sire_of(i), t = dam_of(i);
        if (t == 0) return s == 0 && female(i) ? 1.0 : 0.5;
        double ft = A[static_cast<std::size_t>(t)][static_cast<std::size_t>(t)] - 1.0;
        return !female(i) || s > 0 ? 0.25 * (1.0 - ft) : 0.25 * (3.0 - ft);
      });
}

TEST_F(NrmInverse, DosageCompensationScalesMalesRowsAndColumns) {
  // A* = G A G with G = gamma for males, 1 for females: the inverse is
  // scaled by 1/gamma per male in an element, log|A*| by 2 log gamma per
  // male; the autosomal matrix is the same whether its inbreeding comes
  // first or with the inverse (Quaas)
  std::vector<Animal> ped = {{1, 0, 0, 1}, {2, 0, 0, 2}, {3, 1, 2, 1}, {4, 1, 2, 2}, {5, 3, 4, 1}, {6, 3, 2, 2}};
  const std::pair<const char*, Method> cases[] = {
      {"NRM", Method::Tier}, {"NRM", Method::Meuwissen}, {"NRM", Method::Quaas}, {"SEX", Method::Tier}};
  for (auto [kov, m] : cases) {
    SCOPED_TRACE(std::string(kov) + " method " + std::to_string(static_cast<int>(m)));
    SetUp();
    set_pedigree(ped, kov, true);
    method(m);
    bool x = std::string(kov) == "SEX";
    (x ? pedigreelist.dosage : pedigreelist.dose_ainv) = true;
    pedigreelist.dc_gamma = 2.0;
    Dense A = x ? dense_xlinked(6) : dense_nrm(6);
    double logdet = 0.0;
    Dense Ainv = dense_inverse(A, 6, logdet);
    auto g = [](int i) { return pedigreelist.jwsex(i, 1) == 1 ? 0.5 : 1.0; };
    for (int r = 1; r <= 6; ++r)
      for (int c = 1; c <= 6; ++c) Ainv[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] *= g(r) * g(c);
    NrmFile f = build();
    EXPECT_EQ(f.kind, kNrmDosage);
    EXPECT_NEAR(f.detl, logdet + 2 * 3 * std::log(2.0), 1e-10);
    expect_elements(f, Ainv, 1e-10);
    EXPECT_NEAR(f.diag[4] * 4.0, x ? 4.0 : 2.0, 1e-12);  // male 5: 1/d scaled by 1/4
  }
}

TEST_F(NrmInverse, XLinkedHandExample) {
  set_pedigree({{1, 0, 0, 1}, {2, 0, 0, 2}, {3, 1, 2, 2}, {4, 1, 3, 2}}, "SEX", true);
  NrmFile f = build();
  std::map<std::pair<int, int>, double> want = {{{1, 1}, 10}, {{2, 1}, 2},  {{2, 2}, 2},  {{3, 1}, -2}, {{3, 2}, -2},
                                                {{3, 3}, 5},  {{4, 1}, -4}, {{4, 3}, -2}, {{4, 4}, 4}};
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.kind, kNrmXlinked);
  EXPECT_EQ(f.el.size(), want.size());
  for (auto& [c, r, x] : f.el) EXPECT_NEAR(x, want.at({r, c}), 1e-12) << r << "," << c;
  EXPECT_NEAR(f.detl, std::log(1.0 / 32), 1e-12);
  EXPECT_NEAR(nrminverse.inbreed(4, 1), 0.5, 1e-14);
  EXPECT_NE(slurp("PrunedPedFile1.dat").find("  0.500000\n"), std::string::npos);
}

TEST_F(NrmInverse, XLinkedRandomPedigreesAgreeWithDenseAlgebra) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    SetUp();
    const int n = 60;
    set_pedigree(random_pedigree(n, seed, false, true), "SEX", true);
    Dense A = dense_xlinked(n);
    double logdet = 0.0;
    Dense Ainv = dense_inverse(A, n, logdet);
    NrmFile f = build();
    for (int i = 1; i <= n; ++i) {
      double a = A[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)];
      double want = pedigreelist.jwsex(i, 1) == 2 && a > 1.0 ? a - 1.0 : 0.0;
      EXPECT_NEAR(nrminverse.inbreed(i, 1), want, 1e-12) << i;
    }
    EXPECT_NEAR(f.detl, logdet, 1e-9);
    expect_elements(f, Ainv, 1e-8);
  }
}

TEST_F(NrmInverse, XLinkedSexErrors) {
  // a dam coded male
  set_pedigree({{1, 0, 0, 1}, {2, 0, 0, 1}, {3, 1, 2, 2}}, "SEX", true);
  std::string log = expect_stop([] { build(); });
  EXPECT_NE(log.find(" XLINK: Pedigree/sex mismatch ??"), std::string::npos) << log;
  EXPECT_NE(log.find(" Animal no. 3   ID = 3"), std::string::npos);
  EXPECT_NE(log.find(" Dam no.    2  ID = 2"), std::string::npos);
  EXPECT_NE(log.find("  ... has sex code            1"), std::string::npos);
  EXPECT_NE(log.find("  ... expected code for females 2"), std::string::npos);

  // a code that is neither 1 nor 2
  SetUp();
  set_pedigree({{1, 0, 0, 1}, {2, 0, 0, 3}}, "SEX", true);
  ::testing::internal::CaptureStdout();
  expect_stop([] { build(); });
  io::flush_screen();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(" Invalid \"sex\" code: animal,code = 2 3"), std::string::npos);
}

// ---- sire model -------------------------------------------------------------

class SireModel : public NrmInverse {
 protected:
  // sires with sire and maternal grandsire (and grand-dam) given by identity
  void sires(const std::vector<std::array<int, 4>>& s, bool mgd) {
    std::vector<Animal> ped;
    for (auto& a : s) ped.push_back({a[0], a[1], a[2]});
    set_pedigree(ped);
    options.siremodel = true;
    options.siremgd = mgd;
    int n = static_cast<int>(s.size());
    pedigreelist.ldwec.alloc("ldwec", 1, n, 1, 1, 0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
        if (s[static_cast<std::size_t>(j - 1)][0] == s[static_cast<std::size_t>(i - 1)][3]) pedigreelist.ldwec(i, 1) = j;
  }
  static NrmFile build_sire() {
    open_sumped();
    io::BinWriter out;
    EXPECT_TRUE(out.open(nrm_file_name(1)));
    nrm_invsire(1, out);
    EXPECT_TRUE(out.close());
    io::close_unit(9);
    return dump_nrm("nrminvers1.bin");
  }
  // A of the sire model: half the sire, a quarter of the maternal grandsire
  // (three quarters when they are one animal) and of the grand-dam
  static Dense dense_sire(int n, bool mgd) {
    auto coefs = [mgd](int i) {
      std::map<int, double> c;
      if (sire_of(i) > 0) c[sire_of(i)] += 0.5;
      if (dam_of(i) > 0) c[dam_of(i)] += 0.25;
      if (mgd && pedigreelist.ldwec(i, 1) > 0) c[pedigreelist.ldwec(i, 1)] += 0.25;
      return std::vector<std::pair<int, double>>(c.begin(), c.end());
    };
    return tabular(n, coefs, [&](int i, const Dense&) {
      double v = 1.0;
      for (auto& [p, w] : coefs(i)) v -= w * w;
      return v;
    });
  }
};

TEST_F(SireModel, SireAlsoMaternalGrandsire) {
  for (bool mgd : {false, true}) {
    SetUp();
    sires({{{1, 0, 0, 0}, {2, 1, 1, 0}}}, mgd);
    NrmFile f = build_sire();
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.kind, mgd ? kNrmSireMgd : kNrmSire);
    EXPECT_EQ(f.sireflag, 1);
    Dense want = {{0, 0, 0}, {0, 16.0 / 7, -12.0 / 7}, {0, -12.0 / 7, 16.0 / 7}};
    expect_elements(f, want, 1e-12);
    EXPECT_NEAR(f.detl, std::log(7.0 / 16), 1e-12);
  }
}

TEST_F(SireModel, AgreesWithDenseAlgebra) {
  for (bool mgd : {false, true}) {
    SCOPED_TRACE(mgd);
    SetUp();
    sires({{{1, 0, 0, 0},
            {2, 0, 0, 0},
            {3, 0, 0, 0},
            {4, 1, 2, 3},
            {5, 1, 0, 0},
            {6, 0, 2, 3},
            {7, 4, 4, 0},
            {8, 4, 5, 2},
            {9, 5, 4, 6},
            {10, 0, 0, 7}}},
          mgd);
    int n = 10;
    Dense A = dense_sire(n, mgd);
    double logdet = 0.0;
    Dense Ainv = dense_inverse(A, n, logdet);
    NrmFile f = build_sire();
    EXPECT_NEAR(f.detl, logdet, 1e-12);
    expect_elements(f, Ainv, 1e-12);
    // the diagonal record holds 1/d, d = 1 - sum of the squared coefficients
    EXPECT_NEAR(f.diag[6], 16.0 / 7, 1e-14);  // sire 7: sire and maternal grandsire both 4
    EXPECT_NEAR(f.diag[3], mgd ? 16.0 / 10 : 16.0 / 11, 1e-14);
  }
}

// A son of a pseudo-fixed sire with maternal grandsire and grand-dam known:
// the fixed sire counts as known in his d, 11/16 plain and 10/16 with
// grand-dams, and gets his elements of the son's term; the fixed sire, a
// founder, has no term of his own and the factor (when not 0) on his
// diagonal.  Random pedigrees: DiagonalIsThatOfTheInverseOfTheFile.
TEST_F(SireModel, PseudoFixedSires) {
  for (bool mgd : {false, true}) {
    SCOPED_TRACE(mgd);
    SetUp();
    auto& R = randasfix;
    options.pseudofix = true;
    R.npsfix = 1;
    R.psfixname.alloc("psfixname", 1, 1, "animal");
    R.psfixcode.alloc("psfixcode", 1, 1, 1);
    R.psfixfact = mgd ? 0.0 : 0.25;
    R.psfixrand.alloc("psfixrand", 1, 1, 1);
    sires({{{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 1, 2, 3}}}, mgd);
    NrmFile f = build_sire();
    const double d = mgd ? 10.0 / 16 : 11.0 / 16, b = 1.0 / d;
    std::map<std::pair<int, int>, double> want = {{{1, 1}, b / 4 + R.psfixfact}, {{2, 1}, b / 8}, {{2, 2}, 1 + b / 16},
                                                  {{4, 1}, -b / 2},               {{4, 2}, -b / 4}, {{4, 4}, b}};
    if (mgd)
      want.insert({{{3, 1}, b / 8}, {{3, 2}, b / 16}, {{3, 3}, 1 + b / 16}, {{4, 3}, -b / 4}});
    else
      want.insert({{3, 3}, 1.0});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.el.size(), want.size());
    for (auto& [c, r, x] : f.el) EXPECT_NEAR(x, want.at({r, c}), 1e-14) << r << "," << c;
    EXPECT_NEAR(f.diag[3], b, 1e-14);
    EXPECT_EQ(f.diag[0], -1.0);
    // with a factor the fixed sire's prior N(0, 1/factor) joins log|A|
    EXPECT_NEAR(f.detl, std::log(d) - (mgd ? 0.0 : std::log(R.psfixfact)), 1e-14);
  }
}

}  // namespace

// ---- diagonal of the sire-model matrix --------------------------------------

// The diagonal the accuracies of a sire model are relative to, from the
// file's diagonal record and the ancestors, against a dense inverse of the
// file's own inverse (rows and columns of pseudo-fixed sires left out) and
// against the variance given the fixed values of the sire model's A; the
// file's inverse against the dense model given those values.  Random
// pedigrees with brothers listed together, sires that are also maternal
// grandsires, and fixed sires with descendants and ancestors; by hand, a
// sire whose sire is a son of his maternal grandsire: 1/4 + 1/16 + 2
// (1/2)(1/4)(1/2) + 11/16 = 1.125.
TEST_F(SireModel, DiagonalIsThatOfTheInverseOfTheFile) {
  struct Form {
    bool mgd;
    int nfixed;
    unsigned seed;
  };
  for (const Form form : {Form{false, 0, 1}, Form{true, 0, 2}, Form{false, 3, 3}, Form{true, 3, 4}}) {
    SCOPED_TRACE(::testing::Message() << "mgd " << form.mgd << ", fixed " << form.nfixed);
    SetUp();
    const int n = 90;
    std::mt19937 rng(form.seed);
    auto below = [&](int i) { return static_cast<int>(rng() % static_cast<unsigned>(i)); };  // 0 .. i-1
    std::vector<std::array<int, 4>> s;
    for (int i = 1; i <= n; ++i) {
      std::array<int, 4> a{i, 0, 0, 0};
      if (i > 5 && rng() % 4 == 0) {
        a = s.back();  // a brother of the sire before
        a[0] = i;
      } else if (i > 3) {
        a[1] = below(i);
        a[2] = rng() % 5 == 0 ? a[1] : below(i);
        a[3] = below(i);
        if (a[3] == a[1] || a[3] == a[2]) a[3] = 0;  // a grand-dam is a cow
      }
      s.push_back(a);
    }
    sires(s, form.mgd);
    if (form.nfixed > 0) {
      auto& R = randasfix;
      options.pseudofix = true;
      R.npsfix = form.nfixed;
      R.psfixname.alloc("psfixname", 1, form.nfixed, "animal");
      R.psfixcode.alloc("psfixcode", 1, form.nfixed, 0);
      for (int k = 1; k <= form.nfixed; ++k) R.psfixcode(k) = 7 * k + 3;  // sires with descendants
      R.psfixfact = 0.5;
      R.psfixrand.alloc("psfixrand", 1, 1, 1);
    }
    NrmFile f = build_sire();
    ASSERT_TRUE(f.ok);
    std::vector<double> a;
    sire_diagonal(n, pedigreelist.jdwec.ptr(1, 1), pedigreelist.kdwec.ptr(1, 1),
                  form.mgd ? pedigreelist.ldwec.ptr(1, 1) : nullptr, f.diag.data(), a);

    // the model given the fixed sires' values, from the sire model's A
    std::vector<int> fixed;
    for (int k = 1; k <= form.nfixed; ++k) fixed.push_back(7 * k + 3);
    int open = 0;  // fixed sires with ancestors that are not fixed
    for (int i : fixed)
      for (int q = 1; q <= 3; ++q) {
        const int p = s[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(q)];
        if (p > 0 && std::find(fixed.begin(), fixed.end(), p) == fixed.end() && (q < 3 || form.mgd)) ++open;
      }
    EXPECT_EQ(open > 0, form.nfixed > 0);
    GivenFixed g = given_fixed(dense_sire(n, form.mgd), n, fixed);
    for (int i : fixed) g.M[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] += 0.5;  // the factor
    expect_elements(f, g.M, 1e-11);
    // and the fixed sires' prior N(0, 1/0.5) each
    EXPECT_NEAR(f.detl, g.logdet - form.nfixed * std::log(0.5), 1e-11);
    for (int i = 1; i <= n; ++i) EXPECT_NEAR(a[static_cast<std::size_t>(i - 1)], g.cdiag[static_cast<std::size_t>(i)], 1e-11) << "sire " << i;

    // dense: the file's inverse without the fixed sires, inverted
    std::vector<int> keep;
    for (int i = 1; i <= n; ++i)
      if (f.diag[static_cast<std::size_t>(i - 1)] > 0.0) keep.push_back(i);
    ASSERT_EQ(static_cast<int>(keep.size()), n - form.nfixed);
    const Dense full = to_dense(f);
    const int m = static_cast<int>(keep.size());
    Dense q(static_cast<std::size_t>(m + 1), std::vector<double>(static_cast<std::size_t>(m + 1), 0.0));
    for (int r = 1; r <= m; ++r)
      for (int c = 1; c <= m; ++c)
        q[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
            full[static_cast<std::size_t>(keep[static_cast<std::size_t>(r - 1)])][static_cast<std::size_t>(keep[static_cast<std::size_t>(c - 1)])];
    double logdet = 0.0;
    const Dense A = dense_inverse(q, m, logdet);
    int above = 0;
    for (int r = 1; r <= m; ++r) {
      const int i = keep[static_cast<std::size_t>(r - 1)];
      EXPECT_NEAR(a[static_cast<std::size_t>(i - 1)], A[static_cast<std::size_t>(r)][static_cast<std::size_t>(r)], 1e-11) << "sire " << i;
      if (a[static_cast<std::size_t>(i - 1)] > 1.0 + 1e-9) ++above;
    }
    EXPECT_GT(above, 5);
    for (int i = 1; i <= n; ++i) {
      if (f.diag[static_cast<std::size_t>(i - 1)] <= 0.0) {
        EXPECT_EQ(a[static_cast<std::size_t>(i - 1)], 0.0);
      }
    }
  }

  // by hand
  for (bool mgd : {false, true}) {
    SetUp();
    sires({{{1, 0, 0, 0}, {2, 1, 0, 0}, {3, 2, 1, 0}}}, mgd);
    NrmFile f = build_sire();
    std::vector<double> a;
    sire_diagonal(3, pedigreelist.jdwec.ptr(1, 1), pedigreelist.kdwec.ptr(1, 1),
                  mgd ? pedigreelist.ldwec.ptr(1, 1) : nullptr, f.diag.data(), a);
    EXPECT_NEAR(a[0], 1.0, 1e-15);
    EXPECT_NEAR(a[1], 1.0, 1e-15);
    EXPECT_NEAR(a[2], 1.125, 1e-15);
  }
}
