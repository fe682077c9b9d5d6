#include "run/tweaks.h"

#include <string>

#include "covariance/variances.h"
#include "io/fmt.h"
#include "io/units.h"
#include "run/runoptions.h"
#include "base/zlmroutines.h"
#include "state/estimates_record.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/residualvars_record.h"
#include "state/runargs.h"
#include "state/solveits.h"

namespace zl {

namespace {

// The algorithm switch several rules share: AI-REML, taken as if chosen by
// run option so that later rules respect it.
void switch_to_aireml() {
  maximise.search_type = 1;
  options.emalgorithm = false;
  options.pxem = false;
  options.aireml = true;
  options.pxai = false;
  options.pxai_set = true;
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// rebuild_parameters: the parameter vector anew for the algorithm now in
// force, from the matrices the run started from.  No point has been
// evaluated yet, so they are still the start the first build took: taken
// as it took them (the starting values by their own rules, the point of
// "BestPoint" of a continuation as a point the program wrote), not as a
// point of this run's search, whose small pivots would be raised, and
// another point evaluated and continued from than the one every other
// route starts at.
void rebuild_parameters() { rebuild_start_parvec(); }

// The EM or PX-EM rounds the options chose, as the lines that replace
// them name them.
std::string em_rounds() {
  return std::string(options.pxem ? "PX-EM" : "EM") + (maximise.search_type == 5 ? " rounds" : " rounds before AI-REML");
}

// replaced: the algorithm the options chose (what) gives way to another
// (by) for a reason of the model (why): a screen line, and a line of
// "CurrentOptions", which is written again with the options now in force.
void replaced(const std::string& what, const std::string& by, const std::string& why) {
  io::screen(fmt::free("  ... " + what + " replaced by " + by + ":"));
  io::screen(fmt::free("      " + why));
  runargs.replaced.push_back(what + " -> " + by + ": " + why);
  write_curropts();
}

// The run option that chose the iterative solution of the equations: every
// one of them sets solvitonly, so the one with a switch of its own is named,
// and --solvit when none has.
std::string iterative_option() {
  if (options.s1step) return "--s1step";
  if (options.ampaired) return "--ampair";
  if (options.sweetfa) return "--sweet";
  if (options.writemme) return "--mmeout";
  if (solveits.diagsonly) return "--donly";
  if (solveits.gauss) return "--solvitGS";
  return "--solvit";
}

// SNP regression absorbs each SNP into the sparse factor of the base model
// with the SNP rows ordered last.  The dense route has no such factor, and
// an iterative solution factorises nothing: such a run would solve the
// base model with the SNP columns as plain covariables and write no SNP
// results.  The validation run evaluates its points on the sparse factor
// too: on the dense route, or beside an iterative solution, it would run
// another kind of analysis and write no "ValidateLogLike.dat".  Both are
// refused before any data are read.
void refuse_without_factor(bool asked, const std::string& name, const std::string& what) {
  if (!asked) return;
  if (options.dense_mme) {
    errl_set(1, fmt::free(name + " not implemented for \"Dense mode\" (run option --dense or --solve)"));
    errl_set(2, fmt::free(" ... " + what + " works on the sparse mixed model equations only"));
    write_errlines(1, 2, true);
  }
  if (options.solvitonly) {
    errl_set(1, fmt::free(name + " not implemented for an iterative solution (run option " + iterative_option() + ")"));
    errl_set(2, fmt::free(" ... " + what + " works on the factorised sparse mixed model equations only"));
    write_errlines(1, 2, true);
  }
}

}  // namespace

// tweak_options: first reconciliation of the run options with the model,
// right after the parameter file.  Rules apply in order, each seeing what
// the earlier ones set.  Doubtful combinations warn and pause (no pause with
// --batch); SNP regression or the validation run without a factor of the
// equations (dense route, iterative solution) stops the run.
void tweak_options() {
  // check inputs
  refuse_without_factor(options.snipit, "--snap", "SNP regression");
  refuse_without_factor(options.validateonly, "--valid", "the validation run");

  // compute
  if (options.derfree_set || options.pxai_set) options.allow_tweak = false;

  if (options.principal && !options.pxai_set && !options.randreg) {
    options.pxai = true;
    options.pxem = true;
    maximise.ncycle = 1;
  }

  if (options.sigam && !options.derfree_set) {
    if (options.principal) options.superai = true;
    if (options.pxem && options.pxai_set) {
      io::screen(fmt::free("PX-EM algorithm not implemented for correlated random effects "));
      io::screen(fmt::free(" ... switching to plain EM instead ! "));
      const std::string what = em_rounds();
      options.pxem = false;
      replaced(what, em_rounds(), "PX-EM has no expansion for a correlated pair of random effects");
    } else if (!options.pxai_set) {
      maximise.search_type = 1;
      options.emalgorithm = false;
      options.pxem = false;
      options.aireml = true;
      options.pxai_set = true;
      options.allow_tweak = true;
    }
    options.pxem = false;
  }

  if (!options.principal) {
    if (!options.reconset) options.reconstruct = false;
  } else {
    bool reduced = false;
    for (int k = 1; k <= numbers.krand && !reduced; ++k) reduced = model.krfit(k) != model.kkfit(k);
    if (reduced) {
      options.superai = true;
    } else {
      if (!options.reconset) options.reconstruct = false;
      if (options.randreg) options.superai = true;
    }
  }

  if (options.pxem && options.fixvariances) options.pxem = false;

  if (options.fixvariances && options.derfree_set) {
    io::screen(fmt::free("Fixed covariances & derivative-free search"));
    zlm_caution();
  }

  if (options.penalize) {
    if ((starts_with(penalties.penchoice, "CANEIG") && penalties.no_canon) || options.derfree_set) {
      if (maximise.search_type == 2) {
        maximise.search_type = 10;
        options.pxai_set = true;
        options.pxai = false;
      } else if (maximise.search_type == 3 || penalties.no_canon) {
        maximise.search_type = 9;
        options.pxai_set = true;
        options.pxai = false;
      }
      options.emalgorithm = false;
      options.pxem = false;
      options.aireml = false;
    } else if (!options.pxai_set) {
      maximise.search_type = 8;
      options.pxai_set = true;
      options.pxai = false;
      options.emalgorithm = false;
      options.pxem = false;
      options.aireml = true;
    }
  }

  for (int q = 1; q <= numbers.nq; ++q) {
    if (!model.mean(q) || options.setup_only) continue;
    if ((options.principal && options.emalgorithm) || options.pxem) {
      io::screen(fmt::free("Means option with (PX)-EM/PC option is NOT reliable"));
      io::screen(fmt::free(" ... best to specify --aireml"));
      zlm_caution();
    }
  }
}

// tweak_more: second reconciliation, after set-up, when the number of
// parameters is known.  A change of algorithm rebuilds the parameter
// vector; a dense-mode run of a reduced-rank model stops.
void tweak_more() {
  // compute
  // search type 0 (--like1, --valid) evaluates the points given and
  // searches nothing: no search of it is replaced
  auto not_ai_like = [] { return maximise.search_type > 3; };

  if ((!options.pxai_set || options.allow_tweak) && estimates.nparm < 18) {
    maximise.search_type = 1;
    options.emalgorithm = false;
    options.pxem = false;
    rebuild_parameters();
  }

  if (options.siremodel && !options.pxai_set) {
    switch_to_aireml();
    rebuild_parameters();
  }

  // Each switch below replaces what the options chose: the screen and
  // "CurrentOptions" say so and why.
  const std::string from_start = "AI-REML from the first iterate";
  if (options.pseudofix && options.emalgorithm) {
    io::screen(fmt::free("PSEUDOFIX and (PX)EM algorithm not reliable"));
    io::screen(fmt::free(" --> switching to AI-REML "));
    const std::string what = em_rounds();
    switch_to_aireml();
    replaced(what, from_start, "EM rounds do not hold PSEUDOFIX effects as fixed");
    rebuild_parameters();
  }

  // EM and PX-EM rounds climb the log L without the penalty (and take the
  // parameters for covariances, which the canonical ones of CANEIG are
  // not): a penalised analysis maximises its own log L by AI-REML.
  if (options.penalize && !options.loglikeonly && (maximise.search_type == 5 || maximise.search_type == 6)) {
    io::screen(fmt::free("PENALTY and (PX)EM algorithm: EM rounds ignore the penalty"));
    io::screen(fmt::free(" --> switching to AI-REML "));
    const std::string what = em_rounds();
    switch_to_aireml();
    replaced(what, from_start,
             "EM rounds maximise the log L without the penalty (PENALTY " + fmt::trimmed(penalties.penchoice) +
                 "); AI-REML maximises the penalised log L");
    rebuild_parameters();
  }

  // A "PEQ" effect is held as Cholesky elements of the residual block, for
  // which the EM rounds have no update.
  if (residualvars.peq_model && options.emalgorithm) {
    io::screen(fmt::free("PEQ covariance option and (PX)EM algorithm not available"));
    io::screen(fmt::free(" --> switching to AI-REML "));
    const std::string what = em_rounds();
    switch_to_aireml();
    replaced(what, from_start,
             "the covariances of the PEQ effect \"" + fmt::trimmed(model.krandom(residualvars.krndpeq)) +
                 "\" are held with the residual covariances, and EM rounds have no update for them");
    rebuild_parameters();
  }

  if (model.anal_type == 4 && options.principal && not_ai_like()) {
    io::screen(fmt::free("Reduced rank MRR analyis:"));
    io::screen(fmt::free(" --> switching to AI-REML "));
    switch_to_aireml();
    rebuild_parameters();
  }

  if (residualvars.repeat_resids == "TSELECT" && not_ai_like()) {
    io::screen(fmt::free(" TSELECT  --> switching to AI-REML only"));
    const std::string what = maximise.search_type == 5 || maximise.search_type == 6
                                 ? em_rounds()
                                 : fmt::free("the search of the run options (search type", maximise.search_type).substr(1) + ")";
    switch_to_aireml();
    replaced(what, from_start,
             "with RPTCOV TSELECT the residual covariances depend on the time of each record, and EM rounds have no "
             "update for them");
    rebuild_parameters();
  }

  if (options.loglikeonly) maximise.search_type = 0;

  if (options.simulonly && options.nreconly) options.nreconly = false;

  if (options.dense_mme && options.principal) {
    errl_set(1, fmt::free("\"Dense mode\" for PC models not implemented"));
    write_errlines(1, 1, true);
  }
}

}  // namespace zl
