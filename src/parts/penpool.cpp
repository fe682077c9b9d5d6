#include "parts/penpool.h"

#include <algorithm>

#include "base/zlmroutines.h"
#include "covariance/variances.h"
#include "io/fmt.h"
#include "io/units.h"
#include "parts/itsumcov.h"
#include "parts/partests.h"
#include "parts/poollike.h"
#include "parts/poolparams.h"
#include "parts/poolreport.h"
#include "parts/pseudo.h"
#include "state/combinations.h"
#include "state/derivs.h"
#include "state/estimates.h"
#include "state/itsum.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/residualvars.h"

namespace zl {

namespace {

// The models pooling can combine: no random regression, no correlated
// random effects, no PEQ effect, and every matrix at full rank (a matrix
// of lower rank has a zero eigenvalue at every point, so no point of the
// pooled likelihood would be valid).
void check_model() {
  if (options.randreg || options.sigam || residualvars.peq_model) {
    io::screen("\"Penpool\" not implemented for this type of model");
    stopzelmor();
  }
  for (int k = 0; k <= numbers.krand; ++k)
    if (model.krfit(k) != model.kkfit(k))
      zlm_stop_lines({fmt::free("\"Penpool\": matrix", k, "\"" + std::string(fmt::trim(model.krandom(k))) + "\"",
                                "is fitted at reduced rank", model.krfit(k), "of order", model.kkfit(k)),
                      fmt::free(" ... pooling needs every matrix at full rank")});
}

// The free parameters of the vector (derivs.nparm2, fixpos, vixpos).
void free_parameters() {
  auto& d = derivs;
  const int nparm = estimates.nparm;
  d.fixpos.alloc("fixpos", 1, nparm, 0);
  d.vixpos.alloc("vixpos", 1, nparm, 0);
  d.fixpar.alloc("fixpar", 1, nparm, 0);
  d.nparm2 = 0;
  for (int t = 1; t <= nparm; ++t) {
    if (!estimates.notfixed(t)) {
      d.fixpar(t) = 1;
      continue;
    }
    ++d.nparm2;
    d.fixpos(t) = d.nparm2;
    d.vixpos(d.nparm2) = t;
  }
}

}  // namespace

void pool_setup() {
  // check inputs: the model and the design
  check_model();
  design_setup();
  if (!plpool.part_singlin) get_filenames();

  // set up: sizes and the arrays of the whole run
  auto& pp = plpool;
  const int krand = numbers.krand, nq = numbers.nq, npenal = penalties.npenal;
  numbers.mfit = 0;
  for (int k = 0; k <= krand; ++k) numbers.mfit = std::max(numbers.mfit, model.kkfit(k));
  const int mfit = numbers.mfit;
  numbers.mobs = mfit * std::max(pp.nfam, 1);
  pp.sigall.alloc("sigall", {1, mfit, 1, mfit, 0, krand}, 0.0);
  pp.sig.alloc("sig", {1, mfit, 1, mfit, 0, krand}, 0.0);
  combinations.pairs.alloc("pairs", 1, nq, 1, nq, 0);
  pp.fnorm.alloc("fnorm", 1, npenal, 0.0);
  pp.fnormp.alloc("fnormp", 1, npenal, 0.0);
  pp.eigall.alloc("eigall", {1, mfit, 0, krand, 0, npenal}, 0.0);
  numbers.mxobs.alloc("mxobs", 1, mfit, 0);
  pp.dfvec.alloc("dfvec", 1, std::max(pp.ll, 1), 0.0);

  // set up: the settings of the run: natural pivot order, plain factor
  // diagonals, the eigenvalue floor as the small bound
  numbers.small = pp.part_small;
  estimates.logdiagonals.fill(0);
  options.nologdiags = true;
  estimates.reorder = false;
  if (!options.details && !options.verbose) options.terse = true;

  // compute: part estimates, starting matrices, the first vector, reports
  collect_part_ests();
  average_covs();
  covs2parvec(true, false);
  write_partinfo();
  write_pseudoped();

  // write: free parameters and the arrays of the runs
  free_parameters();
  pp.krand1 = krand > 0 ? krand + 1 : 0;
  const int nparm = estimates.nparm, n2 = derivs.nparm2;
  pp.zig.alloc("zig", {1, mfit, 1, mfit, 0, pp.krand1, 0, npenal}, 0.0);
  derivs.der1.alloc("der1", 1, nparm, 0.0);
  derivs.der2.alloc("der2", 1, static_cast<std::int64_t>(nparm) * (nparm + 1) / 2, 0.0);
  derivs.grad.alloc("grad", 1, n2, 0.0);
  derivs.hess.alloc("hess", 1, static_cast<std::int64_t>(n2) * (n2 + 1) / 2, 0.0);
  pool_work();
}

void get_partests(int /*mround*/) {
  pool_dfs();
  zlm_notyet();
}

void penpooling() {
  pool_setup();

  // compute: the unpenalised run
  options.penalize = false;
  penalties.ptune = 0.0;
  get_partests(10);
}

}  // namespace zl
