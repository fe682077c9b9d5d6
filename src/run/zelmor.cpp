#include "run/zelmor.h"

#include <cstdio>
#include <exception>

#include "covariance/bestpoint.h"
#include "covariance/covpoint.h"
#include "covariance/variances.h"
#include "data/checkdata.h"
#include "data/data.h"
#include "data/data_preproc.h"
#include "data/model.h"
#include "em/pxem.h"
#include "inversion/inversion.h"
#include "io/fmt.h"
#include "io/units.h"
#include "maximise/bending.h"
#include "maximise/estimates.h"
#include "mmm/adjacency.h"
#include "mmm/densecalc.h"
#include "mmm/orderings.h"
#include "mmm/setups.h"
#include "output/summary.h"
#include "output/writesolns.h"
#include "parfile/readparfile.h"
#include "parts/itsumcov.h"
#include "parts/penpool.h"
#include "parts/splits.h"
#include "pedigree/nrminverse.h"
#include "pedigree/pedigrees.h"
#include "pedigree/reducepeds.h"
#include "recode/equations.h"
#include "recode/lsqfixed.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "run/runoptions.h"
#include "run/tweaks.h"
#include "base/zlmroutines.h"
#include "simulation/quapprox.h"
#include "simulation/sampleai.h"
#include "simulation/simulation.h"
#include "solvers/blup.h"
#include "solvers/singlestep.h"
#include "solvers/snappy.h"
#include "solvers/solvit.h"
#include "state/estimates.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/penalties.h"
#include "state/times.h"

namespace zl {

namespace {

// Special runs that need no data: the first one selected is taken, and
// each ends the run.
void special_runs() {
  if (options.bestonly) {
    covs2parvec(true, false);
    write_estimates();
    zelmordone();
  } else if (options.bivarsplits) {
    split_analyses();
  } else if (options.poolcovs) {
    if (options.itsumcov) {
      itsumcovmat();
    } else if (options.penpool) {
      penpooling();
      zelmordone();
    }
  } else if (options.aisample_only) {
    sample_aimatrix();
  } else if (options.quapponly) {
    quad_approx();
  } else if (penalties.best2phen) {
    make_starget();
  }
}

// early_end: ends the run (Stop with status 0) where the caller asked to
// stop at this point.
void early_end(RunUntil until, RunUntil at) {
  if (until == at) throw Stop{0, ""};
}

}  // namespace

void run_stages(RunUntil until) {
  prepare_run(until);
  estimate_run();
  report_run();
}

void prepare_run(RunUntil until) {
  start_run();
  read_inputs(until);
  set_up_equations(until);
  order_equations();
  set_up_iterations();
}

void estimate_run() { get_estimates(); }

void report_run() {
  write_fixsolns();
  write_randsolns();
  write_residuals();
  write_estimates();
  zelmordone();
}

void start_run() {
  // limits, clock, log
  numbers.ibig = 2147483647;
  parameters.maxzhzits = numbers.ibig - 10;
  times.rate = 1000;
  zlmtimes(0, 0, "");
  times.tt0 = {times.prev, static_cast<double>(times.iprev)};
  times.itstrt = times.iprev;
  times.tt00 = times.tt0;
  log_line(fmt::free("\"ZELMOR\" started"), true);

  // options
  runoptions();
  if (options.supernode) {
    errl_set(1, fmt::free("New: ZELMOR now uses \"supernodal\" sparse matrix calculations"));
    errl_set(2, fmt::free("     This is faster but requires more memory! "));
    errl_set(3, fmt::free("     Use run option \"--old\" to invoke previous strategy"));
    write_errlines(1, 3, false);
  }
  if (options.invertonly) inverse_only();
}

void read_inputs(RunUntil until) {
  // parameter file and model
  read_parfile();
  tweak_options();
  if (!options.minpar) model2mudmap();
  early_end(until, RunUntil::ParFile);
  special_runs();

  // data and pedigree
  chkdata_sorted();
  if (options.pedigrees) {
    reducepeds();
    pedigree_list();
    secateurs();
  }
  if (options.datpreproc) {
    data_preproc();
  } else {
    data_scan1st();
  }
  gen_inverses();
  early_end(until, RunUntil::Inverses);
  if (options.simulonly) simulate_data();
  if (options.s1step) single_step();
}

void set_up_equations(RunUntil until) {
  if (options.sweetfa) check_sweet();
  equation_nos();
  data_recode();
  early_end(until, RunUntil::Recoding);
  write_modelsum();
  covs2parvec(true, false);
  if (options.solvitonly && !options.dense_mme) solvit_mme();
  lsq_fixed();
}

void order_equations() {
  if (!options.dense_mme) {
    if (options.principal) structure_inverses(decode_point(estimates.parvec, PointScope::Random));
    eqnorders();
    new_eqnnos();
  }
  if (options.details || options.setup_only) io::screen(fmt::free("Set-up complete"));
  if (options.setup_only) zelmordone();
  log_line(fmt::free("\"ZELMOR\": Pre-analysis steps completed"), true);
}

void set_up_iterations() {
  tweak_more();
  set_up_evaluations();
}

void set_up_evaluations() {
  setup4like();
  if (!options.dense_mme) {
    px_sibling_structure();
    if ((options.principal && options.emalgorithm) || options.pxem) pxem_setup();
    setup4mmm();
    if (options.snipit) snp_snappy();
    if (options.bluponly) get_ebvs();
    if (options.validateonly) validation();
    checkraw();
    if (options.penalize) bending();
  } else {
    setupdense();
    if (options.bluponly || options.solvitonly) denseblup();
    if ((options.principal && options.emalgorithm) || options.pxem) pxem_setup();
    if (options.penalize) bending();
  }
  alloc_resids();
}

int zelmor_main(int argc, char** argv, RunUntil until) {
  set_command_line(argc, argv);
  int status = 0;
  try {
    run_stages(until);
  } catch (const Stop& s) {
    io::close_all_units();
    if (!s.text.empty()) io::screen(s.text);
    status = s.status;
  } catch (const std::exception& e) {
    io::close_all_units();
    std::fprintf(stderr, "ZELMOR: internal error: %s\n", e.what());
    status = 2;
  }
  io::flush_screen();
  return status;
}

}  // namespace zl
