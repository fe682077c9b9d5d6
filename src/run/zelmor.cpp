#include "run/zelmor.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "covariance/bestpoint.h"
#include "covariance/covpoint.h"
#include "covariance/pointdata.h"
#include "covariance/residualvars.h"
#include "covariance/startcheck.h"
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
#include "mmm/givenfixed.h"
#include "mmm/orderings.h"
#include "mmm/relatedrows.h"
#include "mmm/setups.h"
#include "output/apprxaicovs.h"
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
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/times.h"

namespace zl {

namespace {

// early_end: ends the run (Stop with status 0) where the caller asked to
// stop at this point.
void early_end(RunUntil until, RunUntil at) {
  if (until == at) throw Stop{0, ""};
}

// ---- the runs, one function per kind -------------------------------------------------------
// Each runs the stages of its kind after begin_run and returns; run_stages
// ends the run.  The runs that need no data take nothing more than the
// model; the others go down the stage sequence as far as their branch.

// best_point_files: the closing lines of a --best run, screen and log:
// which files it wrote (the summary's, as write_estimates recorded them,
// and the list of components that covs2parvec writes on its first call).
void best_point_files() {
  auto file = [](const std::string& name, const std::string& what) {
    return fmt::free("   " + fmt::pad("\"" + name + "\"", 22) + what);
  };
  int n = 0;
  errl_set(++n, fmt::free("--best: results for the point of \"" + fmt::trimmed(filenames.bestfile) + "\" written to"));
  for (const auto& [name, what] : runresults.summary_files) errl_set(++n, file(name, what));
  errl_set(++n, file(fmt::trimmed(filenames.covlstfile), "the list of the covariance components"));
  write_errlines(1, n, false);
}

// stop_singular_residual: a --best run stops, before any result file,
// where every route that reads the point (-c, -c --like1, --blup,
// --solvit) stops: on a residual matrix of the point that is not of full
// rank for records of one trait alone (a residual variance of 0 would
// give a heritability of 1).  Reads estimates.parvec, the residual
// matrices (residualvars) and the counts of the point's data lines;
// writes residualvars (sige, sigr, varvecres; eevec).
void stop_singular_residual() {
  // set up: the residual matrices of the point, as the routes form them
  auto& rv = residualvars;
  if (!rv.varvecres.allocated()) rv.varvecres.alloc("varvecres", 1, std::max(estimates.nrparm, 1), 0.0);
  if (options.randreg && !rv.eevec.allocated()) {
    const int k0 = model.kkfit(0);
    rv.eevec.alloc("eevec", 1, std::max(k0 * (k0 + 1) / 2, 1), 1, std::max(model.rr_resteps, 1), 0.0);
  }
  CovPoint pt = decode_point(estimates.parvec, PointScope::Residual);
  RinvResult st = rinverse(pt, 0);
  if (!st.invalid()) st = lone_record_rank();
  if (!st.invalid()) return;

  // write: the lines of the routes, then the stop
  if (st.status == CovStatus::RankDeficient && options.randreg) {
    errl_set(1, "Residual covariance matrix not of full rank !");
    errl_set(2, fmt::free("   Residual class      =", st.icombi));
    errl_set(3, fmt::free("   No. of observations =", st.nobs));
    errl_set(4, fmt::free("   Rank found          =", st.nrank));
    errl_set(5, fmt::free("Invalid residual covariance matrix for --best"));
    write_errlines(1, 5, true);
  }
  write_rinverse(st);
  io::screen(fmt::free("Invalid residual covariance matrix for --best"));
  stopzelmor();
}

void best_point_run() {
  restore_point_data();
  covs2parvec(true, false);
  check_readai_files();
  stop_singular_residual();
  write_estimates();
  best_point_files();
}

// penalty_target_run: the target from the stored best point, which is read
// as a --best run reads it, and reported in full.
void penalty_target_run() {
  options.bestonly = true;
  options.verbose = true;
  make_starget();
}

void simulation_run(RunUntil until) {
  check_simulation();
  read_data(until);
  simulate_data();
}

void single_step_run(RunUntil until) {
  read_data(until);
  single_step();
}

void iterative_solution_run(RunUntil until) {
  read_data(until);
  number_equations(until);
  solvit_mme();
}

void set_up_only_run(RunUntil until) {
  read_data(until);
  set_up_equations(until);
  order_equations();
}

// end_pre_analysis: the log line that the pre-analysis is complete, then
// the option tweaks that need the number of parameters.
void end_pre_analysis() {
  log_line(fmt::free("\"ZELMOR\": Pre-analysis steps completed"), true);
  tweak_more();
}

// pre_analysis: the stages before the set-up for the evaluations, shared
// by the runs that evaluate the likelihood or solve the equations by a
// factorisation (a REML run takes them in prepare_estimation).
void pre_analysis(RunUntil until) {
  read_data(until);
  set_up_equations(until);
  order_equations();
  end_pre_analysis();
}

// after_set_up: a run that starts where the route's set-ups are done (the
// SNP regression, BLUP, validation and dense BLUP runs).
void after_set_up(RunUntil until, void (*stage)()) {
  pre_analysis(until);
  set_up_route();
  stage();
}

// snp_regression_run: the data layout is checked before the pre-analysis
// reads the data.
void snp_regression_run(RunUntil until) {
  check_snap_layout();
  after_set_up(until, snp_snappy);
}

void penalised_run(RunUntil until) {
  pre_analysis(until);
  set_up_route();
  complete_set_up();
  bending();
}

void reml_run(RunUntil until) {
  prepare_estimation(until);
  if (estimate_run()) report_run();
}

}  // namespace

RunKind begin_run(RunUntil until) {
  start_run();
  // a matrix inversion run reads no parameter file; every other kind
  // depends on flags the parameter file and tweak_options may set
  if (!options.invertonly) read_model(until);
  return choose_run_kind(options, penalties);
}

void run_of_kind(RunKind kind, RunUntil until) {
  switch (kind) {
    case RunKind::Inversion: inverse_only(); return;
    case RunKind::BestPoint: best_point_run(); return;
    case RunKind::Subsets: split_analyses(); return;
    case RunKind::IterativeSum: itsumcovmat(); return;
    case RunKind::Pooling: penpooling(); return;
    case RunKind::SampleAi: sample_aimatrix(); return;
    case RunKind::QuadApprox: quad_approx(); return;
    case RunKind::PenaltyTarget: penalty_target_run(); return;
    case RunKind::Simulation: simulation_run(until); return;
    case RunKind::SingleStep: single_step_run(until); return;
    case RunKind::IterativeSolution: iterative_solution_run(until); return;
    case RunKind::SetUpOnly: set_up_only_run(until); return;
    case RunKind::SnpRegression: snp_regression_run(until); return;
    case RunKind::Blup: after_set_up(until, get_ebvs); return;
    case RunKind::Validation: after_set_up(until, validation); return;
    case RunKind::DenseBlup: after_set_up(until, denseblup); return;
    case RunKind::Penalised: penalised_run(until); return;
    case RunKind::Reml: reml_run(until); return;
  }
}

void run_stages(RunUntil until) {
  run_of_kind(begin_run(until), until);
  zelmordone();
}

void prepare_run(RunUntil until) {
  const RunKind kind = begin_run(until);
  if (kind != RunKind::Reml) {
    run_of_kind(kind, until);
    zelmordone();
  }
  prepare_estimation(until);
}

void prepare_estimation(RunUntil until) {
  read_data(until);
  set_up_equations(until);
  order_equations();
  set_up_iterations();
}

bool estimate_run() { return get_estimates(); }

void report_run() {
  write_fixsolns();
  write_randsolns();
  write_residuals();
  write_estimates();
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
}

void read_model(RunUntil until) {
  read_parfile();
  tweak_options();
  if (!options.minpar) model2mudmap();
  early_end(until, RunUntil::ParFile);
}

void read_data(RunUntil until) {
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
}

void read_inputs(RunUntil until) {
  read_model(until);
  read_data(until);
}

void number_equations(RunUntil until) {
  if (options.sweetfa) check_sweet();
  equation_nos();
  data_recode();
  check_fixed_levels();
  early_end(until, RunUntil::Recoding);
  find_related_rows();
  write_modelsum();
  covs2parvec(true, false);
}

void set_up_equations(RunUntil until) {
  number_equations(until);
  lsq_fixed();
}

void order_equations() {
  if (!options.dense_mme) {
    if (options.principal) structure_inverses(decode_point(estimates.parvec, PointScope::Random));
    eqnorders();
    new_eqnnos();
  }
  if (options.details || options.setup_only) io::screen(fmt::free("Set-up complete"));
}

void set_up_iterations() {
  end_pre_analysis();
  set_up_evaluations();
}

void set_up_evaluations() {
  set_up_route();
  complete_set_up();
  alloc_resids();
}

void set_up_route() {
  setup4like();
  if (!options.dense_mme) {
    px_sibling_structure();
    if ((options.principal && options.emalgorithm) || options.pxem) pxem_setup();
    setup4mmm();
  } else {
    setupdense();
  }
}

void complete_set_up() {
  // The dense route serves small models whose starts the user sets by
  // hand: it takes them as given, with no check against the raw variances.
  if (!options.dense_mme) {
    checkraw();
  } else if ((options.principal && options.emalgorithm) || options.pxem) {
    pxem_setup();
  }
}

int zelmor_main(int argc, char** argv, RunUntil until) {
  set_command_line(argc, argv);
  return guarded_run([until] { run_stages(until); });
}

namespace {

// run_checked: body, then at its normal end every file unit still open
// closed with its writes checked, so that a file flushed only there counts
// as any other; a file that could not be written whole becomes the error
// stop that names it.
void run_checked(const std::function<void()>& body) {
  try {
    try {
      body();
    } catch (const Stop& s) {
      if (s.status == 0) io::finish_units();
      throw;
    }
    io::finish_units();
  } catch (const io::WriteFailed& e) {
    io::close_all_units();
    zlm_stop_failed_write(e);
  }
}

}  // namespace

int guarded_run(const std::function<void()>& body) {
  int status = 0;
  try {
    run_checked(body);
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
