#include "run/runkind.h"

namespace zl {

namespace {

// The special runs that need no data, or nothing when none is selected.
// --pool / --itsum without a method ends the choice here, as the sequence
// tests these flags one after the other in an else-if chain.
bool no_data_kind(const Options& o, const Penalties& p, RunKind& kind) {
  if (o.bestonly) {
    kind = RunKind::BestPoint;
  } else if (o.bivarsplits) {
    kind = RunKind::Subsets;
  } else if (o.poolcovs) {
    if (o.itsumcov) {
      kind = RunKind::IterativeSum;
    } else if (o.penpool) {
      kind = RunKind::Pooling;
    } else {
      return false;
    }
  } else if (o.aisample_only) {
    kind = RunKind::SampleAi;
  } else if (o.quapponly) {
    kind = RunKind::QuadApprox;
  } else if (p.best2phen) {
    kind = RunKind::PenaltyTarget;
  } else {
    return false;
  }
  return true;
}

}  // namespace

RunKind choose_run_kind(const Options& o, const Penalties& p) {
  if (o.invertonly) return RunKind::Inversion;
  if (RunKind kind{}; no_data_kind(o, p, kind)) return kind;

  // after the relationship inverses, then after the recoding
  if (o.simulonly) return RunKind::Simulation;
  if (o.s1step) return RunKind::SingleStep;
  if (o.solvitonly && !o.dense_mme) return RunKind::IterativeSolution;
  if (o.setup_only) return RunKind::SetUpOnly;

  // after the set-up for the evaluations, by route
  if (!o.dense_mme) {
    if (o.snipit) return RunKind::SnpRegression;
    if (o.bluponly) return RunKind::Blup;
    if (o.validateonly) return RunKind::Validation;
  } else if (o.bluponly || o.solvitonly) {
    return RunKind::DenseBlup;
  }
  if (o.penalize) return RunKind::Penalised;
  return RunKind::Reml;
}

}  // namespace zl
