// A simulated animal model for the benchmarks and the tests: a base
// generation, then generations of animals with a sire and a dam from the
// previous generation, a sex and a herd-year (fixed effects), breeding
// values and residuals of one or more traits, and one record per animal
// (or one per age, for repeated records).  What differs between the
// populations the benchmarks and tests need is a parameter of the scheme;
// the draws come in one fixed order, so one scheme gives the same files on
// every machine that has the same standard library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zl::sim {

// How an animal's parents are drawn from its mating group in the previous
// generation: the sire from the group's first half, the dam from its
// second half.
enum class Mating {
  Random,     // each parent at random, with replacement
  EachTwice,  // every parent used twice, in random pairs (no parent is
              // left without offspring, so none is pruned); one group
  Overlapping,  // generations overlap: the sire at random from every
                // tenth animal of the first halves of the last three
                // generations, the dam from the second halves of the last
                // four; the sire unknown with probability 5%, the dam 8%;
                // one group
};

struct Scheme {
  std::uint64_t seed = 20261212;
  int per_generation = 2500;  // animals in each generation, the base one too
  int generations = 8;        // after the base generation, whose animals
                              // have no parents and no records
  int lines = 1;              // mating groups of equal size per generation
                              // (a divisor of per_generation)
  Mating mating = Mating::Random;
  bool sexes = true;          // a sex code 1 or 2 per animal, at random
  int herd_years = 0;         // per generation, or in all; 0: no herd-years
  bool herd_years_by_generation = true;
  double herd_year_sd = 0.0;  // sd of the herd-year effects; 0: none drawn
  int ages = 0;               // records at ages 1..ages, each with the
                              // animal as its permanent environment; 0:
                              // one record without an age
  double age_slope = 0.0;
  std::vector<double> mean{100.0};     // by trait
  std::vector<double> sex_effect{0.0};  // by trait, times the sex code
  std::vector<double> genetic;          // covariance matrix of the
                                        // breeding values by rows; empty:
                                        // none
  std::vector<double> residual{1.0};    // covariance matrix of the residuals
};

struct Record {
  int animal = 0, trait = 1, sex = 0, herd_year = 0, age = 0;
  double y = 0.0;  // as the data file holds it
};

struct Population {
  int traits = 1;
  std::vector<int> sire, dam;  // by animal 1..animals(); 0 unknown
  std::vector<Record> records;  // in the order of the data file
  int animals() const { return static_cast<int>(sire.size()) - 1; }
};

// simulate: the population of a scheme.  Draws, from one generator seeded
// with the scheme's seed: the herd-year effects; the base animals'
// breeding values; then animal by animal the sire, the dam, the sex, the
// herd-year, the Mendelian sampling term and each record's residuals (the
// pairs of parents of EachTwice at the start of each generation).  A
// trait value is mean + sex effect x sex + herd-year effect + age slope x
// age + breeding value + residual, rounded as the data file writes it.
Population simulate(const Scheme& s);

// pedigree_text: the pedigree file, "animal sire dam" a line.
std::string pedigree_text(const Population& p);
// data_text: the data file, a line per record: the trait (more than one
// trait), the animal, the animal again as permanent environment (ages),
// the sex (sexes), the herd-year (herd-years), the age (ages) and the
// value.
std::string data_text(const Population& p, const Scheme& s);
// write_files: both texts into the files named.
void write_files(const Population& p, const Scheme& s, const std::string& pedigree, const std::string& data);

}  // namespace zl::sim
