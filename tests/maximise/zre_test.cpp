// The product of the relationship matrix with the residual sums by the
// pedigree recursion A = T D T': the kernel against T D T' formed densely,
// and the paths of every kind of relationship matrix against the inverse
// the program builds for it, inverted densely.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "io/units.h"
#include "maximise/zre.h"
#include "pedigree/nrmbuild.h"
#include "pedigree/pedtest_util.h"
#include "state/nrminverse_record.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/reset.h"

namespace zl::testing {

namespace {

using Mat = std::vector<std::vector<double>>;

// Gauss-Jordan inverse of a matrix with a unit diagonal and no pivoting needed.
Mat inverse(Mat a) {
  const std::size_t n = a.size();
  Mat b(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double p = a[c][c];
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= p, b[c][j] /= p;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c || a[r][c] == 0.0) continue;
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
    }
  }
  return b;
}

}  // namespace

// Seven animals, two founders, one with a single known parent, one from a
// mating of relatives; diagonal records 1 for the founders (passed
// unchanged) and other values elsewhere; two columns per animal with room
// for a third (the stride of the sums).  An animal model (0.5) and a sire
// model whose second parent is the maternal grandsire (0.25).
TEST(ResidualSums, RelationshipTimesSumsByThePedigree) {
  const std::int32_t sire[7] = {0, 0, 1, 1, 3, 3, 5}, dam[7] = {0, 0, 2, 0, 2, 4, 6};
  const double diag[7] = {1.0, 1.0, 2.0, 4.0 / 3.0, 2.1, 1.9, 2.4};
  const int n = 7, c = 2, stride = 3;
  for (NrmRule rule : {NrmRule::Autosomal, NrmRule::SireModel}) {
    const double fac2 = rule == NrmRule::Autosomal ? 0.5 : 0.25;
    SCOPED_TRACE(fac2);
    Mat ip(n, std::vector<double>(n, 0.0));
    for (int a = 0; a < n; ++a) {
      ip[a][a] = 1.0;
      if (sire[a]) ip[a][sire[a] - 1] -= 0.5;
      if (dam[a]) ip[a][dam[a] - 1] -= fac2;
    }
    const Mat t = inverse(ip);
    Mat amat(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) amat[i][j] += t[i][k] * t[j][k] / diag[k];
    std::vector<double> w(static_cast<std::size_t>(n * stride), -7.0), v = w;
    for (int a = 0; a < n; ++a)
      for (int k = 0; k < c; ++k) w[static_cast<std::size_t>(a * stride + k)] = std::cos(1.0 + a + 3.0 * k);
    v = w;
    const std::vector<NrmPath> paths = nrm_paths(rule, n, sire, dam, nullptr, nullptr, 0.0);
    nrm_times(w.data(), c, stride, n, paths.data(), diag);
    for (int a = 0; a < n; ++a) {
      for (int k = 0; k < c; ++k) {
        double want = 0.0;
        for (int b = 0; b < n; ++b) want += amat[a][b] * v[static_cast<std::size_t>(b * stride + k)];
        EXPECT_NEAR(w[static_cast<std::size_t>(a * stride + k)], want, 1e-12) << a + 1 << "," << k + 1;
      }
      EXPECT_EQ(w[static_cast<std::size_t>(a * stride + 2)], -7.0);  // beyond the columns: untouched
    }
  }
}

// For every kind of relationship matrix the program builds an inverse of,
// the recursion with that kind's paths and the file's diagonal record
// gives the matrix itself: T D T' applied to the unit vectors equals the
// dense inverse of the file's elements.  Pedigrees with inbreeding (an
// X-linked one with a daughter of a sire and his own daughter, and with
// both X-linked parents of a daughter related), founders of both sexes,
// animals with one known parent; dosage compensation of the males by
// gamma = 2 on the X-linked and on the autosomal matrix; sire models with
// and without maternal grand-dams (a sire also the maternal grandsire).
TEST(ResidualSums, PathsGiveTheMatrixOfTheBuiltInverse) {
  using pedtest::Animal;
  const std::vector<Animal> xped = {{1, 0, 0, 1},  {2, 0, 0, 2},  {3, 1, 2, 2},  {4, 1, 3, 2},  {5, 0, 3, 1},
                                    {6, 5, 4, 2},  {7, 5, 3, 1},  {8, 1, 0, 2},  {9, 7, 6, 2},  {10, 7, 8, 1},
                                    {11, 10, 9, 2}, {12, 0, 11, 1}, {13, 12, 4, 2}, {14, 10, 0, 1}};
  // sires: identity, sire, maternal grandsire, maternal grand-dam
  const std::vector<std::vector<int>> sires = {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 1, 2, 3}, {5, 1, 0, 0},
                                               {6, 0, 2, 3}, {7, 4, 4, 0}, {8, 4, 5, 2}, {9, 5, 4, 6}, {10, 0, 0, 7}};
  struct Case {
    const char* name;
    std::string kov;
    double gamma;  // dosage compensation (0 none; < 0 on the autosomal matrix)
    int sire_model;  // 0 none, 1 plain, 2 with maternal grand-dams
    NrmRule rule;
  };
  const Case cases[] = {
      {"autosomal", "NRM", 0.0, 0, NrmRule::Autosomal},
      {"autosomal, dosage compensated", "NRM", -2.0, 0, NrmRule::Autosomal},
      {"X-linked", "SEX", 0.0, 0, NrmRule::Xlinked},
      {"X-linked, dosage compensated", "SEX", 2.0, 0, NrmRule::Xlinked},
      {"sire model", "NRM", 0.0, 1, NrmRule::SireModel},
      {"sire model with maternal grand-dams", "NRM", 0.0, 2, NrmRule::SireModel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    options.batchrun = true;
    for (const char* f : {"SumPedigree.out", "nrminvers1.bin", "PrunedPedFile1.dat"}) std::filesystem::remove(f);
    auto& P = pedigreelist;
    if (c.sire_model) {
      std::vector<Animal> ped;
      for (const auto& s : sires) ped.push_back({s[0], s[1], s[2]});
      pedtest::set_pedigree(ped);
      options.siremodel = true;
      options.siremgd = c.sire_model == 2;
      const int n = static_cast<int>(sires.size());
      P.ldwec.alloc("ldwec", 1, n, 1, 1, 0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          if (sires[static_cast<std::size_t>(j)][0] == sires[static_cast<std::size_t>(i)][3]) P.ldwec(i + 1, 1) = j + 1;
    } else {
      pedtest::set_pedigree(xped, c.kov, true);
      if (c.gamma != 0.0) {
        (c.gamma > 0.0 ? P.dosage : P.dose_ainv) = true;
        P.dc_gamma = std::fabs(c.gamma);
      }
    }
    pedtest::open_sumped();
    io::BinWriter out;
    ASSERT_TRUE(out.open("nrminvers1.bin"));
    if (c.sire_model)
      nrm_invsire(1, out);
    else
      nrm_inverse(1, out);
    ASSERT_TRUE(out.close());
    io::close_unit(9);
    const pedtest::NrmFile f = pedtest::dump_nrm("nrminvers1.bin");
    ASSERT_TRUE(f.ok);
    const int n = f.nan;
    double logdet = 0.0;
    const pedtest::Dense a = pedtest::dense_inverse(pedtest::to_dense(f), n, logdet);
    if (c.kov == "SEX") {
      // inbred daughters: X-linked diagonal 1 + F above 1
      EXPECT_GT(a[4][4], 1.4);
      EXPECT_GT(a[11][11], 1.0);
    }

    // T D T' on the unit vectors, animal a's column at a*n
    const std::vector<NrmPath> paths =
        nrm_paths(c.rule, n, P.jdwec.ptr(1, 1), P.kdwec.ptr(1, 1), c.sire_model == 2 ? P.ldwec.ptr(1, 1) : nullptr,
                  c.sire_model ? nullptr : P.jwsex.ptr(1, 1), std::fabs(c.gamma));
    std::vector<double> w(static_cast<std::size_t>(n) * n, 0.0);
    for (int k = 0; k < n; ++k) w[static_cast<std::size_t>(k) * n + k] = 1.0;
    nrm_times(w.data(), n, n, n, paths.data(), f.diag.data());
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
        EXPECT_NEAR(w[static_cast<std::size_t>(i - 1) * n + (j - 1)],
                    a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)], 1e-12)
            << i << "," << j;
    io::close_all_units();
  }
}

}  // namespace zl::testing
