// The kinds of run: what one run of the program does, chosen once from the
// reconciled options, and carried out by one function each in run/zelmor.
#pragma once

#include "state/options.h"
#include "state/penalties.h"

namespace zl {

// The kinds of run, in the order the stage sequence reaches their branch.
// All but Reml and SetUpOnly end with the stage that performs them; every
// kind ends through the normal end (zelmordone) in run_stages.
enum class RunKind {
  Inversion,          // --inv: invert a matrix read from a file (no parameter file)
  BestPoint,          // --best: the estimates of the stored best point
  Subsets,            // --subset: parameter files for analyses of subsets of traits
  IterativeSum,       // --itsum: part estimates combined by iterative summation
  Pooling,            // --pool: part estimates combined by penalised pooling
  SampleAi,           // --sample: covariance matrices sampled from the AI matrix
  QuadApprox,         // --quapp: quadratic approximation of a profile likelihood
  PenaltyTarget,      // the parameter file asks for the shrinkage target only
  Simulation,         // --simul: simulated data sets
  SingleStep,         // --s1step: single-step equations solved iteratively
  IterativeSolution,  // --solvit, --mmeout, ...: equations solved iteratively (sparse route)
  SetUpOnly,          // --setup: the pre-analysis only
  SnpRegression,      // --snap: SNP regression by absorption (sparse route)
  Blup,               // --blup: BLUP by direct solution (sparse route)
  Validation,         // --valid: log L at the best points of a penalised series (sparse route)
  DenseBlup,          // --blup or --solve on the dense route
  Penalised,          // penalised REML over the tuning factors (bending)
  Reml,               // REML estimation (also a single log L evaluation, --like1)
};

// choose_run_kind: the kind of run the options select, testing their flags
// in the order of the stage sequence (the first selected kind wins; with
// --pool or --itsum set but neither method, no kind of the runs that need
// no data is taken).  All the flags it reads are final once the run options
// and, unless o.invertonly, the parameter file with the first option tweaks
// (tweak_options) are in; no later stage changes them before their branch.
RunKind choose_run_kind(const Options& o, const Penalties& p);

}  // namespace zl
