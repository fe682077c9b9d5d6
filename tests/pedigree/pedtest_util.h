// Helpers of the pedigree tests: a pruned pedigree filled by hand, a dense
// reference (tabular method and plain Gauss-Jordan inversion), and a
// reader of the binary relationship inverse file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "io/binfile.h"
#include "io/units.h"
#include "pedigree/nrminverse.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/pedigreelist.h"

namespace pedtest {

// One animal; parents given by identity (0 unknown); sex 1 male, 2 female.
struct Animal {
  int id, sire, dam, sex = 0;
};

using Dense = std::vector<std::vector<double>>;

// set_pedigree: fills matrix 1 for random effect 1 (covariance option kov)
// as pruning leaves it: identities ascending, parents as running numbers.
inline void set_pedigree(const std::vector<Animal>& ped, const std::string& kov = "NRM", bool sexes = false,
                         int mgd_column_from = -1) {
  using namespace zl;
  int n = static_cast<int>(ped.size());
  auto run = [&](int id) {
    for (int i = 0; i < n; ++i)
      if (ped[static_cast<std::size_t>(i)].id == id) return i + 1;
    return 0;
  };
  numbers.krand = 1;
  numbers.nanim = n;
  model.kovrnd.alloc("kovrnd", 1, 1, kov);
  model.krandom.alloc("krandom", 1, 1, "animal");
  auto& P = pedigreelist;
  P.idwec.alloc("idwec", 1, n, 1, 1, 0);
  P.jdwec.alloc("jdwec", 1, n, 1, 1, 0);
  P.kdwec.alloc("kdwec", 1, n, 1, 1, 0);
  for (int i = 1; i <= n; ++i) {
    const auto& a = ped[static_cast<std::size_t>(i - 1)];
    P.idwec(i, 1) = a.id;
    P.jdwec(i, 1) = run(a.sire);
    P.kdwec(i, 1) = run(a.dam);
  }
  if (sexes) {
    P.sexpredef = true;
    P.jwsex.alloc("jwsex", 1, n, 1, 1, 0);
    for (int i = 1; i <= n; ++i) P.jwsex(i, 1) = ped[static_cast<std::size_t>(i - 1)].sex;
  }
  P.nannew.alloc("nannew", 1, 1, n);
  P.iranno.alloc("iranno", 1, 1, 1);
  (void)mgd_column_from;
  setup_inbreed();
}

// Opens the pedigree summary on unit 9, as the driver does.
inline void open_sumped() { zl::io::open_unit(9, zl::filenames.sumpedfile, zl::io::Mode::Append); }

// Running-number parents of matrix 1.
inline int sire_of(int i) { return zl::pedigreelist.jdwec(i, 1); }
inline int dam_of(int i) { return zl::pedigreelist.kdwec(i, 1); }

// Dense relationship matrix by the tabular method, for animal i a linear
// combination coef of earlier animals plus a Mendelian term of variance
// var(i, A so far).
template <class Coefs, class Var>
Dense tabular(int n, Coefs coefs, Var var) {
  Dense A(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1), 0.0));
  for (int i = 1; i <= n; ++i) {
    std::vector<std::pair<int, double>> c = coefs(i);
    for (int j = 1; j < i; ++j) {
      double x = 0.0;
      for (auto& [p, w] : c) x += w * A[static_cast<std::size_t>(p)][static_cast<std::size_t>(j)];
      A[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = A[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] = x;
    }
    double x = 0.0;
    for (auto& [p, w] : c)
      for (auto& [q, v] : c) x += w * v * A[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)];
    A[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = x + var(i, A);
  }
  return A;
}

// Autosomal numerator relationship matrix of matrix 1.
inline Dense dense_nrm(int n) {
  return tabular(
      n,
      [](int i) {
        std::vector<std::pair<int, double>> c;
        if (sire_of(i) > 0) c.push_back({sire_of(i), 0.5});
        if (dam_of(i) > 0) c.push_back({dam_of(i), 0.5});
        return c;
      },
      [](int i, const Dense& A) {
        double d = 1.0;
        if (sire_of(i) > 0) d -= 0.25 * A[static_cast<std::size_t>(sire_of(i))][static_cast<std::size_t>(sire_of(i))];
        if (dam_of(i) > 0) d -= 0.25 * A[static_cast<std::size_t>(dam_of(i))][static_cast<std::size_t>(dam_of(i))];
        return d;
      });
}

// Inverse (rows/columns 1..n) and log determinant by Gauss-Jordan with
// partial pivoting.
inline Dense dense_inverse(Dense A, int n, double& logdet) {
  Dense B(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1), 0.0));
  for (int i = 1; i <= n; ++i) B[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = 1.0;
  logdet = 0.0;
  for (int c = 1; c <= n; ++c) {
    int piv = c;
    for (int r = c + 1; r <= n; ++r)
      if (std::fabs(A[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]) >
          std::fabs(A[static_cast<std::size_t>(piv)][static_cast<std::size_t>(c)]))
        piv = r;
    std::swap(A[static_cast<std::size_t>(c)], A[static_cast<std::size_t>(piv)]);
    std::swap(B[static_cast<std::size_t>(c)], B[static_cast<std::size_t>(piv)]);
    double p = A[static_cast<std::size_t>(c)][static_cast<std::size_t>(c)];
    logdet += std::log(std::fabs(p));
    for (int k = 1; k <= n; ++k) {
      A[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] /= p;
      B[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] /= p;
    }
    for (int r = 1; r <= n; ++r) {
      if (r == c) continue;
      double f = A[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      if (f == 0.0) continue;
      for (int k = 1; k <= n; ++k) {
        A[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] -= f * A[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
        B[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] -= f * B[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
      }
    }
  }
  return B;
}

// The model of a relationship matrix A (rows/columns 1..n) given the
// values of its fixed levels f, the others o: the covariance C = A_oo -
// A_of A_ff^-1 A_fo, its log determinant and diagonal (0 at the fixed
// levels), and the inverse the mixed model equations take, M = A^-1 -
// [0 0; 0 A_ff^-1], whose oo block is C^-1 and whose Schur complement on f
// is 0 (the fixed values carry no prior).
struct GivenFixed {
  Dense M;
  std::vector<double> cdiag;  // 1..n
  double logdet = 0.0;
};

inline GivenFixed given_fixed(const Dense& A, int n, const std::vector<int>& fixed) {
  GivenFixed g;
  std::vector<int> o;
  for (int i = 1; i <= n; ++i)
    if (std::find(fixed.begin(), fixed.end(), i) == fixed.end()) o.push_back(i);
  auto sub = [&](const std::vector<int>& r, const std::vector<int>& c) {
    Dense b(r.size() + 1, std::vector<double>(c.size() + 1, 0.0));
    for (std::size_t x = 0; x < r.size(); ++x)
      for (std::size_t y = 0; y < c.size(); ++y)
        b[x + 1][y + 1] = A[static_cast<std::size_t>(r[x])][static_cast<std::size_t>(c[y])];
    return b;
  };
  const int nf = static_cast<int>(fixed.size()), no = static_cast<int>(o.size());
  double ldf = 0.0, lda = 0.0;
  const Dense aff_inv = dense_inverse(sub(fixed, fixed), nf, ldf);
  g.M = dense_inverse(A, n, lda);
  for (int x = 1; x <= nf; ++x)
    for (int y = 1; y <= nf; ++y)
      g.M[static_cast<std::size_t>(fixed[static_cast<std::size_t>(x - 1)])][static_cast<std::size_t>(fixed[static_cast<std::size_t>(y - 1)])] -=
          aff_inv[static_cast<std::size_t>(x)][static_cast<std::size_t>(y)];
  Dense c = sub(o, o);
  const Dense aof = sub(o, fixed);
  for (int x = 1; x <= no; ++x)
    for (int y = 1; y <= no; ++y)
      for (int p = 1; p <= nf; ++p)
        for (int q = 1; q <= nf; ++q)
          c[static_cast<std::size_t>(x)][static_cast<std::size_t>(y)] -= aof[static_cast<std::size_t>(x)][static_cast<std::size_t>(p)] *
                                                                          aff_inv[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)] *
                                                                          aof[static_cast<std::size_t>(y)][static_cast<std::size_t>(q)];
  dense_inverse(c, no, g.logdet);
  g.cdiag.assign(static_cast<std::size_t>(n) + 1, 0.0);
  for (int x = 1; x <= no; ++x) g.cdiag[static_cast<std::size_t>(o[static_cast<std::size_t>(x - 1)])] = c[static_cast<std::size_t>(x)][static_cast<std::size_t>(x)];
  return g;
}

// Contents of a relationship inverse file.
struct NrmFile {
  bool ok = false;
  std::int32_t nan = 0, id1 = 0, id2 = 0, sireflag = 0, kind = 0, nnrm = 0;
  std::uint64_t checksum = 0;
  double detl = 0.0;
  std::vector<double> diag;
  std::vector<std::tuple<int, int, double>> el;  // (column, row, value)
};

inline NrmFile dump_nrm(const std::string& path) {
  NrmFile f;
  zl::io::BinReader in;
  if (!in.open(path)) return f;
  std::int32_t lo = 0, hi = 0;
  if (in.next_record() != zl::io::ReadStatus::Ok || !in.i4(f.nan) || !in.i4(f.id1) || !in.i4(f.id2) ||
      !in.i4(f.sireflag) || !in.i4(f.kind) || !in.i4(lo) || !in.i4(hi) || !in.record_done())
    return f;
  f.checksum = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) | static_cast<std::uint32_t>(lo);
  if (in.next_record() != zl::io::ReadStatus::Ok || !in.i4(f.nnrm) || !in.r8(f.detl) || !in.record_done()) return f;
  f.diag.resize(static_cast<std::size_t>(f.nan));
  if (in.next_record() != zl::io::ReadStatus::Ok || !in.r8s(f.diag.data(), f.nan) || !in.record_done()) return f;
  for (int e = 0; e < f.nnrm; ++e) {
    std::int32_t c = 0, r = 0;
    double x = 0.0;
    if (in.next_record() != zl::io::ReadStatus::Ok || !in.i4(c) || !in.i4(r) || !in.r8(x) || !in.record_done())
      return f;
    f.el.emplace_back(c, r, x);
  }
  f.ok = in.rest_intact();  // the checksum record, then the end
  return f;
}

// Dense lower triangle of the elements of a file (1..n).
inline Dense to_dense(const NrmFile& f) {
  Dense M(static_cast<std::size_t>(f.nan + 1), std::vector<double>(static_cast<std::size_t>(f.nan + 1), 0.0));
  for (auto& [c, r, x] : f.el) {
    M[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = x;
    M[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] = x;
  }
  return M;
}

// A random pedigree of n animals in running order: some founders, parents
// drawn among earlier animals, with unknown parents, full sibs in and out
// of sequence, and (with selfing) an animal as both sire and dam.
inline std::vector<Animal> random_pedigree(int n, unsigned seed, bool selfing, bool sexes = false) {
  std::mt19937 rng(seed);
  std::vector<Animal> ped;
  auto pick = [&](int below) { return std::uniform_int_distribution<int>(1, below)(rng); };
  for (int i = 1; i <= n; ++i) {
    Animal a{10 * i + 3, 0, 0, sexes ? (rng() % 2 ? 1 : 2) : 0};
    if (i > 4) {
      int r = static_cast<int>(rng() % 10);
      auto parent = [&](int want_sex) {
        for (int tries = 0; tries < 50; ++tries) {
          int p = pick(i - 1);
          if (!sexes || ped[static_cast<std::size_t>(p - 1)].sex == want_sex) return ped[static_cast<std::size_t>(p - 1)].id;
        }
        return 0;
      };
      if (r == 0 && i > 6) {  // full sib of an earlier animal
        const auto& sib = ped[static_cast<std::size_t>(pick(i - 1) - 1)];
        a.sire = sib.sire;
        a.dam = sib.dam;
      } else if (r == 1) {
        a.sire = parent(1);
      } else if (r == 2) {
        a.dam = parent(2);
      } else if (r == 3 && selfing) {
        a.sire = a.dam = ped[static_cast<std::size_t>(pick(i - 1) - 1)].id;
      } else if (r >= 4) {
        a.sire = parent(1);
        a.dam = parent(2);
        if (a.sire == a.dam && !selfing) a.dam = 0;
      }
    }
    ped.push_back(a);
  }
  return ped;
}

}  // namespace pedtest
