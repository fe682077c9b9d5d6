/*
 * Draws an animal population generation by generation in memory, then turns it into the text of a
 * pedigree file and a data file. Parents, codes, breeding values and residuals all come from one
 * generator, so adding, dropping or moving a draw changes everything drawn after it. Breeding
 * values build on those of earlier generations, which is why animals are handled in ascending
 * number. The text functions draw nothing and must get the same scheme that made the population,
 * since its settings decide the columns.
 */
#include "simulate/animal_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace zl::sim {

namespace {

using Rng = std::mt19937_64;

// Standard normal deviates through one distribution, so that its cached
// second deviate carries over from one use to the next.
struct Draws {
  Rng rng;
  std::normal_distribution<double> z{0.0, 1.0};
  explicit Draws(std::uint64_t seed) : rng(seed) {}
  double normal() { return z(rng); }
  // Both ends are included. The distribution is made anew at each call, so it carries nothing over
  // between draws.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

// A vector with covariance matrix scale x cov (q x q, by rows): q standard
// deviates first, then the lower Cholesky factor times them.
std::vector<double> correlated(Draws& d, const std::vector<double>& cov, int q, double scale) {
  std::vector<double> x(static_cast<std::size_t>(q));
  for (double& v : x) v = d.normal();
  std::vector<double> l(static_cast<std::size_t>(q) * q, 0.0);
  auto at = [q](std::vector<double>& m, int i, int j) -> double& { return m[static_cast<std::size_t>(i * q + j)]; };
  // Factor column by column; the square root needs a positive pivot, so cov must be positive
  // definite. With q = 1, cov 30 and scale 0.5 the factor is sqrt(15), about 3.87.
  for (int j = 0; j < q; ++j) {
    double s = cov[static_cast<std::size_t>(j * q + j)] * scale;
    for (int k = 0; k < j; ++k) s -= at(l, j, k) * at(l, j, k);
    at(l, j, j) = std::sqrt(s);
    for (int i = j + 1; i < q; ++i) {
      double t = cov[static_cast<std::size_t>(i * q + j)] * scale;
      for (int k = 0; k < j; ++k) t -= at(l, i, k) * at(l, j, k);
      at(l, i, j) = t / at(l, j, j);
    }
  }
  std::vector<double> y(static_cast<std::size_t>(q), 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) y[static_cast<std::size_t>(i)] += at(l, i, j) * x[static_cast<std::size_t>(j)];
  return y;
}

// A value as the data file holds it (the stream's default six digits).
double as_written(double y) {
  // Writing and reading back gives the value a reader of the file gets: 123.456789 becomes
  // 123.457.
  std::ostringstream o;
  o << y;
  return std::stod(o.str());
}

}  // namespace

Population simulate(const Scheme& s) {
  // set up
  const int per = s.per_generation, q = static_cast<int>(s.mean.size());
  // Generation g holds animals g * per + 1 to g * per + per, with the base as generation 0.
  const int n = per * (s.generations + 1);
  const int size = per / s.lines;
  const bool genetic = !s.genetic.empty();
  const int all_hy = s.herd_years_by_generation ? s.herd_years * s.generations : s.herd_years;
  Draws d(s.seed);
  Population p;
  p.traits = q;
  p.sire.assign(static_cast<std::size_t>(n) + 1, 0);
  p.dam.assign(static_cast<std::size_t>(n) + 1, 0);
  // Row 0 stays zero, so an unknown parent, coded 0, adds nothing to the parent average.
  std::vector<double> bv(static_cast<std::size_t>(n + 1) * q, 0.0);
  auto value = [&](int a, int t) -> double& { return bv[static_cast<std::size_t>(a * q + t)]; };

  // herd-year effects, 1-based; slot 0 is drawn too, which keeps the
  // benchmarks' populations those they have always had
  std::vector<double> hy_effect(static_cast<std::size_t>(all_hy) + 1, 0.0);
  if (s.herd_year_sd != 0.0)
    for (double& h : hy_effect) h = s.herd_year_sd * d.normal();

  // base generation
  for (int a = 1; a <= per; ++a)
    if (genetic) {
      const std::vector<double> u = correlated(d, s.genetic, q, 1.0);
      for (int t = 0; t < q; ++t) value(a, t) = u[static_cast<std::size_t>(t)];
    }

  // generations: parents, sex, herd-year, breeding values, records
  for (int g = 1; g <= s.generations; ++g) {
    const int prev = (g - 1) * per;
    std::vector<int> sires, dams;
    if (s.mating == Mating::EachTwice) {
      for (int k = 0; k < per; ++k) {
        // The remainder runs through the half twice: with per = 2500, k = 0 and k = 1250 both give
        // prev + 1. The two separate shuffles below then make the pairs random.
        sires.push_back(prev + 1 + k % (per / 2));
        dams.push_back(prev + per / 2 + 1 + k % (per / 2));
      }
      std::shuffle(sires.begin(), sires.end(), d.rng);
      std::shuffle(dams.begin(), dams.end(), d.rng);
    }
    for (int k = 1; k <= per; ++k) {
      const int a = g * per + k;
      int sire = 0, dam = 0;
      if (s.mating == Mating::EachTwice) {
        sire = sires[static_cast<std::size_t>(k - 1)];
        dam = dams[static_cast<std::size_t>(k - 1)];
      } else if (s.mating == Mating::Overlapping) {
        // generation h's males prev_h+1 .. prev_h+per/2, every tenth a sire
        const int sire_gens = std::min(g, 3), dam_gens = std::min(g, 4), nsire = (per / 2 + 9) / 10;
        // The caps by g keep the parent's generation at 0 or above: for g = 2 the sire comes from
        // generation 0 or 1.
        const int sg = g - d.uniform(1, sire_gens), dg = g - d.uniform(1, dam_gens);
        const int si = 10 * d.uniform(0, nsire - 1), di = d.uniform(0, per - per / 2 - 1);
        // Drawn after the candidates are chosen, so an unknown parent uses up its draws as well.
        const bool sire_known = d.uniform(1, 100) > 5, dam_known = d.uniform(1, 100) > 8;
        sire = sire_known ? sg * per + 1 + si : 0;
        dam = dam_known ? dg * per + per / 2 + 1 + di : 0;
      } else {
        // First animal of the mating group at the same place in the previous generation: with size
        // 100, k = 101 gives prev + 101, sires from the next 50 animals and dams from the 50
        // after.
        const int first = prev + (k - 1) / size * size + 1;
        sire = d.uniform(first, first + size / 2 - 1);
        dam = d.uniform(first + size / 2, first + size - 1);
      }
      p.sire[static_cast<std::size_t>(a)] = sire;
      p.dam[static_cast<std::size_t>(a)] = dam;
      const int sex = s.sexes ? d.uniform(1, 2) : 0;
      // Codes run on across generations when counted by generation: with 200 herd-years,
      // generation 3 gets 401 to 600.
      const int hy = s.herd_years == 0 ? 0
                                       : (s.herd_years_by_generation ? (g - 1) * s.herd_years : 0) +
                                             d.uniform(1, s.herd_years);
      if (genetic) {
        // Half the genetic covariance: for unrelated parents with variance 30, the average has
        // variance 15 and this term restores 30.
        const std::vector<double> m = correlated(d, s.genetic, q, 0.5);
        for (int t = 0; t < q; ++t)
          value(a, t) = 0.5 * (value(sire, t) + value(dam, t)) + m[static_cast<std::size_t>(t)];
      }
      // Without ages the loop runs once with age 0, so the age term vanishes.
      for (int age = s.ages > 0 ? 1 : 0; age <= s.ages; ++age) {
        const std::vector<double> e = correlated(d, s.residual, q, 1.0);
        for (int t = 0; t < q; ++t) {
          const std::size_t ts = static_cast<std::size_t>(t);
          const double y = s.mean[ts] + s.sex_effect[ts] * sex + hy_effect[static_cast<std::size_t>(hy)] +
                           s.age_slope * age + value(a, t) + e[ts];
          p.records.push_back({a, t + 1, sex, hy, age, as_written(y)});
        }
      }
    }
  }
  return p;
}

std::string pedigree_text(const Population& p) {
  std::ostringstream ped;
  for (int a = 1; a <= p.animals(); ++a)
    ped << a << " " << p.sire[static_cast<std::size_t>(a)] << " " << p.dam[static_cast<std::size_t>(a)] << "\n";
  return ped.str();
}

std::string data_text(const Population& p, const Scheme& s) {
  std::ostringstream dat;
  for (const Record& r : p.records) {
    if (p.traits > 1) dat << r.trait << " ";
    dat << r.animal;
    if (s.ages > 0) dat << " " << r.animal;
    if (s.sexes) dat << " " << r.sex;
    if (s.herd_years > 0) dat << " " << r.herd_year;
    if (s.ages > 0) dat << " " << r.age;
    // The value was already rounded to the stream's six digits, so the file shows exactly what the
    // record holds.
    dat << " " << r.y << "\n";
  }
  return dat.str();
}

void write_files(const Population& p, const Scheme& s, const std::string& pedigree, const std::string& data) {
  // Each stream is a temporary that closes at the end of its statement, so a caller can read the
  // files straight after.
  std::ofstream(pedigree) << pedigree_text(p);
  std::ofstream(data) << data_text(p, s);
}

}  // namespace zl::sim
