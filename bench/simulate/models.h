// The two univariate animal models that bench_factorise and
// bench_orderings measure, built by the program's own stages so that both
// benchmarks see the matrix, the graph and the order a run would have.
//   small: a base generation and 8 generations of 2,500 animals, parents
//          from the previous generation, each used twice; 200 herd-years
//          per generation (24,101 equations);
//   large: a base generation and 8 generations of 12,500 animals (112,500
//          animals, 100,000 records), overlapping generations (sires from
//          a tenth of the males of the last three generations, dams from
//          the last four, 5% unknown sires and 8% unknown dams); 1,000
//          herd-years per generation.
// Sex and herd-years fixed, animal effects with the relationship inverse,
// one record per animal of generations 1-8.  Header only: the benchmarks
// link the program's library, the simulation library does not.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/factmmm.h"
#include "mmm/setups.h"
#include "run/zelmor.h"
#include "simulate/animal_model.h"
#include "state/estimates_record.h"
#include "state/options.h"
#include "state/reset.h"

namespace zl::sim {

[[noreturn]] inline void bench_fail(const char* bench, const char* what) {
  io::flush_screen();
  std::fprintf(stderr, "%s: %s\n", bench, what);
  std::exit(1);
}

// write_bench_model: pedigree "p.ped", data "d.dat" and "zelmor.par" of
// the model, in the working directory.  The large model lists the
// herd-years before sex: with sex first the numbering's least-squares check
// of the fixed effects takes most of an hour on it today, and the order of
// the fixed effects changes neither the graph nor the factor's size.
inline void write_bench_model(bool large) {
  Scheme s;
  s.per_generation = large ? 12500 : 2500;
  s.mating = large ? Mating::Overlapping : Mating::EachTwice;
  s.herd_years = large ? 1000 : 200;
  s.herd_year_sd = large ? 6.0 : 5.0;
  s.sex_effect = {3.0};
  s.genetic = {large ? 30.0 : 40.0};
  s.residual = {large ? 70.0 : 60.0};
  write_files(simulate(s), s, "p.ped", "d.dat");
  std::ofstream("zelmor.par") << "ANALYSIS UNI\nDATA d.dat\n  animal\n  sex 10\n  hy "
                              << 10 * s.herd_years * s.generations << "\n  y\nEND\nPEDIGREE p.ped\nMODEL\n"
                              << (large ? "  FIX hy\n  FIX sex\n" : "  FIX sex\n  FIX hy\n")
                              << "  RAN animal NRM\n  TRAIT y\nEND\nVARIANCE animal 1\n  " << s.genetic[0]
                              << "\nVARIANCE residual 1\n  " << s.residual[0] << "\n";
}

// build_bench_model: a fresh run state, the model's files, and the
// program's stages up to the assembled augmented matrix in sparse:
// pedigree and data passes, relationship inverse, numbering with the
// least-squares check, structure, ordering by the default method and
// symbolic factorisation (eqnorders), the set-up (supernode partition) and
// the assembly.  Exits with a message when the starting point is invalid
// or the assembly meets an element without a place.
inline void build_model_here(const char* bench);

inline void build_bench_model(bool large, const char* bench) {
  reset_state();
  options.batchrun = true;
  write_bench_model(large);
  build_model_here(bench);
}

// build_model_here: the same stages on the files the run state names (the
// parameter file in filenames.parfile, in the working directory), for a
// caller that reset the state and set the run options itself.
inline void build_model_here(const char* bench) {
  read_inputs();
  set_up_equations();
  order_equations();
  setup4like();
  setup4mmm();
  if (rinverse(decode_point(estimates.parvec, PointScope::Residual), 0).invalid() ||
      g_inverse(decode_point(estimates.parvec, PointScope::Random), 0) != CovStatus::Ok)
    bench_fail(bench, "invalid starting point");
  bool redo = false;
  build_mmm(redo);
  if (redo) bench_fail(bench, "assembly met an element without a place");
}

}  // namespace zl::sim
