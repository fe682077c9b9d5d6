// General inverses with a dense part, as genomic analyses bring them, for
// the benchmarks of the symbolic factorisation and of runs on ".gin" files:
//   - the single-step form: the relationship inverse A^-1 of a simulated
//     pedigree (Henderson's rules, inbreeding ignored) with, on the block of
//     its last `dense` animals (the youngest, genotyped), the positive
//     definite matrix 0.2 * 0.9^|i-j| added: pedigree-like rows with one
//     dense block, as H^-1 has;
//   - the GBLUP form: G^-1 of independent animals, G = 0.95 Z Z' / k + 0.05 I
//     from random SNP genotypes, dense throughout.
// Header only; the draws come from one seeded generator, so one call gives
// the same matrix on every machine with the same standard library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "dense/blaslapack.h"
#include "simulate/animal_model.h"

namespace zl::sim {

// One element of the lower triangle: row >= column.
using GinVisit = std::function<void(std::int32_t row, std::int32_t col, double value)>;

// pedigree_scheme: a base generation and 7 generations of per_generation
// animals (20,000 animals at 2,500) in 25 mating groups, parents from the
// group in the previous generation at random, one record per animal of
// generations 1-7 with sex and one of 100 herd-years per generation,
// sigma2a 30, sigma2e 70.
inline Scheme pedigree_scheme(int per_generation) {
  Scheme s;
  s.per_generation = per_generation;
  s.generations = 7;
  s.lines = 25;
  s.herd_years = 100;
  s.herd_year_sd = 5.0;
  s.sex_effect = {3.0};
  s.genetic = {30.0};
  s.residual = {70.0};
  return s;
}

// for_each_single_step_element: the lower triangle of A^-1 + the dense
// block, row by row, columns ascending within a row, each element once.
inline void for_each_single_step_element(const Population& p, int dense, const GinVisit& visit) {
  // set up: A^-1 by rows, (column, value) with column <= row
  const int n = p.animals();
  std::vector<std::vector<std::pair<std::int32_t, double>>> rows(static_cast<std::size_t>(n) + 1);
  auto add = [&rows](int i, int j, double v) {
    if (i == 0 || j == 0) return;
    if (i < j) std::swap(i, j);
    auto& r = rows[static_cast<std::size_t>(i)];
    for (auto& [c, x] : r)
      if (c == j) {
        x += v;
        return;
      }
    r.emplace_back(j, v);
  };
  for (int a = 1; a <= n; ++a) {
    const int s = p.sire[static_cast<std::size_t>(a)], d = p.dam[static_cast<std::size_t>(a)];
    const int known = (s > 0) + (d > 0);
    const double w = 1.0 / (1.0 - 0.25 * known);
    const int ids[3] = {a, s, d};
    const double c[3] = {1.0, -0.5, -0.5};
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y <= x; ++y) add(ids[x], ids[y], w * c[x] * c[y]);
  }

  // compute: row by row, the block's elements merged in
  const int g0 = n - dense;
  for (int i = 1; i <= n; ++i) {
    auto& r = rows[static_cast<std::size_t>(i)];
    std::sort(r.begin(), r.end());
    if (i <= g0) {
      for (const auto& [j, v] : r) visit(i, j, v);
      continue;
    }
    auto it = r.begin();
    for (; it != r.end() && it->first <= g0; ++it) visit(i, it->first, it->second);
    for (int j = g0 + 1; j <= i; ++j) {
      double v = 0.2 * std::pow(0.9, i - j);
      if (it != r.end() && it->first == j) v += (it++)->second;
      visit(i, j, v);
    }
  }
}

// gblup_inverse: G^-1 of n animals (the lower triangle of the n x n array
// by columns; the upper triangle is left undefined) from `snps` SNP
// genotypes with allele frequencies uniform on 0.05..0.5, and beside it
// the breeding values u = sqrt(sigma2a) L z (G = L L') and ln|G^-1|.
// Returns false when G is not positive definite.
inline bool gblup_inverse(int n, int snps, double sigma2a, std::uint64_t seed, std::vector<double>& ginv,
                          std::vector<double>& u, double& logdet_inverse) {
  // set up: centred genotypes by columns of n animals
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> freq(0.05, 0.5), unit(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<double> z(nn * static_cast<std::size_t>(snps));
  double k = 0.0;
  for (int m = 0; m < snps; ++m) {
    const double q = freq(rng);
    k += 2.0 * q * (1.0 - q);
    for (int a = 0; a < n; ++a)
      z[a + nn * static_cast<std::size_t>(m)] = (unit(rng) < q) + (unit(rng) < q) - 2.0 * q;
  }

  // compute: G, its factor, the breeding values, its inverse
  ginv.assign(nn * nn, 0.0);
  lapack::dsyrk('L', 'N', n, snps, 0.95 / k, z.data(), n, 0.0, ginv.data(), n);
  std::vector<double>().swap(z);
  for (int a = 0; a < n; ++a) ginv[a + nn * a] += 0.05;
  if (lapack::dpotrf('L', n, ginv.data(), n) != 0) return false;
  std::vector<double> draw(nn);
  for (double& x : draw) x = gauss(rng);
  u.assign(nn, 0.0);
  logdet_inverse = 0.0;
  for (int j = 0; j < n; ++j) {
    logdet_inverse -= 2.0 * std::log(ginv[j + nn * j]);
    for (int i = j; i < n; ++i) u[i] += ginv[i + nn * j] * draw[j];
  }
  for (double& x : u) x *= std::sqrt(sigma2a);
  return lapack::dpotri('L', n, ginv.data(), n) == 0;
}

}  // namespace zl::sim
