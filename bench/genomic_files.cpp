// Writes the files of two genomic analyses with a general inverse
// (simulate/genomic.h), for runs of the program measured from outside
// (/usr/bin/time -v: wall time and peak memory):
//
//   bench_genomic_files single-step [dense]   (default 3000)
//     20,000 animals (a base generation and 7 generations of 2,500, 25
//     mating groups), one record each in generations 1-7; "animal.gin" holds
//     A^-1 with a dense block on the last `dense` animals; sex and
//     herd-years (4 per mating group and generation) fixed; sigma2a 30,
//     sigma2e 70.  For `--blup`.
//   bench_genomic_files gblup [animals [snps]]   (default 8000 2000)
//     `animals` unrelated animals with one record each; "animal.gin" holds
//     the dense G^-1 of random SNP genotypes (its lower triangle,
//     animals (animals+1)/2 elements), the breeding values drawn from G;
//     sex and 100 herd-years fixed; sigma2a 30, sigma2e 70 in the data,
//     starting values 20 and 80.  For a REML run.
//
// The files, in the working directory: "zelmor.par", "d.dat",
// "animal.gin", "animal.codes".  Prints the counts of levels, records and
// elements.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "simulate/genomic.h"

using namespace zl;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_genomic_files: %s\n", what);
  std::exit(1);
}

// "zelmor.par" of a univariate model with the animal effect's general
// inverse, sex and herd-years fixed.
void write_par(int animals, int herd_years, double sigma2a, double sigma2e) {
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal " << animals << "\n  sex 10\n  hy "
                              << herd_years << "\n  y\nEND\nMODEL\n  FIX sex\n  FIX hy\n  RAN animal GIN\n"
                              << "  TRAIT y\nEND\nVARIANCE animal 1\n  " << sigma2a << "\nVARIANCE residual 1\n  "
                              << sigma2e << "\n";
}

void write_codes(int animals) {
  std::ofstream codes("animal.codes");
  for (int a = 1; a <= animals; ++a) codes << a << " " << a << "\n";
}

void single_step(int dense) {
  // set up
  const sim::Scheme s = sim::pedigree_scheme(2500);
  const sim::Population p = sim::simulate(s);
  const int n = p.animals();
  if (dense < 1 || dense > n) fail("the dense block must have 1 to 20000 rows");

  // write: the herd-years follow the mating groups (4 a group and
  // generation), as herds keep to their own lines; across groups they
  // would join the whole population into one dense factor
  {
    std::ofstream dat("d.dat");
    const int per = s.per_generation, group = per / s.lines;
    for (const sim::Record& r : p.records) {
      const int g = (r.animal - 1) / per, k = (r.animal - 1) % per;
      dat << r.animal << " " << r.sex << " " << (g - 1) * 4 * s.lines + 4 * (k / group) + k % 4 + 1 << " " << r.y
          << "\n";
    }
  }
  std::FILE* gin = std::fopen("animal.gin", "w");
  if (gin == nullptr) fail("cannot write animal.gin");
  std::fprintf(gin, "0.0\n");
  std::int64_t count = 0;
  sim::for_each_single_step_element(p, dense, [&](std::int32_t i, std::int32_t j, double v) {
    std::fprintf(gin, "%d %d %.12g\n", j, i, v);
    ++count;
  });
  std::fclose(gin);
  write_codes(n);
  write_par(n, 4 * s.lines * s.generations, 30.0, 70.0);
  std::printf("single-step: levels=%d dense=%d records=%zu elements=%lld\n", n, dense, p.records.size(),
              static_cast<long long>(count));
}

void gblup(int animals, int snps) {
  // set up: G^-1 and breeding values
  std::vector<double> ginv, u;
  double logdet = 0.0;
  if (!sim::gblup_inverse(animals, snps, 30.0, 20261231, ginv, u, logdet)) fail("G is not positive definite");

  // write: one record per animal
  constexpr int kHy = 100;
  std::mt19937_64 rng(20261232);
  std::normal_distribution<double> gauss(0.0, 1.0), herd(0.0, 5.0);
  std::uniform_int_distribution<int> sex(1, 2), hy(1, kHy);
  std::vector<double> hy_effect(kHy + 1);
  for (double& x : hy_effect) x = herd(rng);
  {
    std::ofstream dat("d.dat");
    for (int a = 1; a <= animals; ++a) {
      const int x = sex(rng), h = hy(rng);
      const double y = 100.0 + 3.0 * x + hy_effect[static_cast<std::size_t>(h)] +
                       u[static_cast<std::size_t>(a - 1)] + std::sqrt(70.0) * gauss(rng);
      dat << a << " " << x << " " << h << " " << std::round(y * 1000.0) / 1000.0 << "\n";
    }
  }
  std::FILE* gin = std::fopen("animal.gin", "w");
  if (gin == nullptr) fail("cannot write animal.gin");
  std::fprintf(gin, "%.10g\n", logdet);
  const std::size_t nn = static_cast<std::size_t>(animals);
  for (int j = 1; j <= animals; ++j)
    for (int i = j; i <= animals; ++i)
      std::fprintf(gin, "%d %d %.10g\n", j, i, ginv[static_cast<std::size_t>(i - 1) + nn * static_cast<std::size_t>(j - 1)]);
  std::fclose(gin);
  write_codes(animals);
  write_par(animals, kHy, 20.0, 80.0);
  std::printf("gblup: levels=%d snps=%d records=%d elements=%lld\n", animals, snps, animals,
              static_cast<long long>(animals) * (animals + 1) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "single-step") {
    single_step(argc > 2 ? std::atoi(argv[2]) : 3000);
  } else if (what == "gblup") {
    gblup(argc > 2 ? std::atoi(argv[2]) : 8000, argc > 3 ? std::atoi(argv[3]) : 2000);
  } else {
    std::fprintf(stderr, "usage: bench_genomic_files single-step [dense] | gblup [animals [snps]]\n");
    return 1;
  }
  return 0;
}
