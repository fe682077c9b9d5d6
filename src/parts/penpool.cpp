#include "parts/penpool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/variances.h"
#include "io/fmt.h"
#include "io/units.h"
#include "parfile/poolopts.h"
#include "parts/itsumcov.h"
#include "parts/partests.h"
#include "parts/partroutes.h"
#include "parts/poollike.h"
#include "parts/poolestims.h"
#include "parts/poolparams.h"
#include "parts/poolpenalty.h"
#include "parts/poolreport.h"
#include "parts/poolsearch.h"
#include "parts/pseudo.h"
#include "state/combinations.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace zl {

namespace {

constexpr int kScoringRounds = 9;   // the first rounds of an unpenalised run begin with scoring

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
  check_part_model(PartRoute::Pooling);
  design_setup();
  if (!plpool.part_singlin) get_filenames();

  // set up: sizes and the arrays of the whole run
  auto& pp = plpool;
  const int krand = numbers.krand, nq = numbers.nq, npenal = penalties.npenal;
  numbers.mfit = 0;
  for (int k = 0; k <= krand; ++k) numbers.mfit = std::max(numbers.mfit, model.kkfit(k));
  const int mfit = numbers.mfit;
  // The family matrices of one evaluation, V, H and a factor, are of order
  // mfit times the family size.
  const std::int64_t mobs = static_cast<std::int64_t>(mfit) * std::max(pp.nfam, 1);
  check_pool_memory("a pseudo family of " + std::to_string(std::max(pp.nfam, 1)) + " members and " +
                        std::to_string(mfit) + " traits",
                    3.0 * 8.0 * static_cast<double>(mobs) * static_cast<double>(mobs));
  numbers.mobs = static_cast<int>(mobs);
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
  set_pool_units();
  covs2parvec(true, false);
  write_partinfo();
  write_pseudoped();

  // write: free parameters and the arrays of the runs
  free_parameters();
  pp.krand1 = krand > 0 ? krand + 1 : 0;
  const int nparm = estimates.nparm, n2 = derivs.nparm2;
  pp.zig.alloc("zig", {1, mfit, 1, mfit, 0, pp.krand1, 0, npenal}, 0.0);
  pp.der1sig.alloc("der1sig", {1, mfit, 1, mfit, 1, nparm}, 0.0);
  pp.qqall0.alloc("qqall0", 1, nparm, 1);
  derivs.der1.alloc("der1", 1, nparm, 0.0);
  derivs.der2.alloc("der2", 1, static_cast<std::int64_t>(nparm) * (nparm + 1) / 2, 0.0);
  derivs.grad.alloc("grad", 1, n2, 0.0);
  derivs.hess.alloc("hess", 1, static_cast<std::int64_t>(n2) * (n2 + 1) / 2, 0.0);
  pool_work();
}

void get_partests(int mround) {
  // set up: the strata's degrees of freedom; the best point anew
  pool_dfs();
  auto& e = estimates;
  const int nparm = e.nparm;
  double fvalue = 1e36, xlike = 0.0;
  e.xbest = -1e36;
  auto from_best = [&](bool opt) {
    constrain(e.parbest, opt);
    for (int t = 1; t <= nparm; ++t) e.parvec(t) = e.parbest(t);
  };

  // compute: rounds of the searches, each from the best point so far
  for (int n = 1; n <= kPoolRounds; ++n) {
    const double xx = e.xbest;
    if (n <= kScoringRounds && !options.penalize) {
      part_mscore(mround, nparm, e.parvec, fvalue, xlike);
      from_best(true);
    }
    part_powell(fvalue, e.parvec, nparm, 10);
    from_best(false);
    part_simplex(fvalue, e.parvec, nparm);
    from_best(false);
    if (options.verbose) io::screen(fmt::I(n, 12) + fmt::F(e.xbest, 20, 3));
    if (std::fabs(xx - e.xbest) < plpool.part_deltal) break;
  }

  // check: a run without a single valid point has no estimates
  if (!(e.xbest > -1e36)) {
    const std::string run = options.penalize ? fmt::free("with tuning factor", penalties.ptune) : fmt::free("unpenalised");
    zlm_stop_lines({fmt::free("Pooling: no valid point found in the run" + run),
                    fmt::free(" ... every point had a matrix with an eigenvalue below", plpool.part_small)});
  }

  // write: the best point of the run
  io::screen("log like" + fmt::F(penalties.ptune, 8, 4) + fmt::F(e.xbest, 20, 3));
  for (int t = 1; t <= nparm; ++t) e.parvec(t) = e.parbest(t);
  constrain(e.parbest, true);
  writebestpoint(-2, 0);
}

void penpooling() {
  pool_setup();

  // compute: the unpenalised run
  options.penalize = false;
  penalties.ptune = 0.0;
  get_partests(10);
  part_writestims(0);
  if (penalties.npenal <= 0) return;

  // compute: the series over the tuning factors, from the target on
  auto& p = penalties;
  estimates.logdiagonals.fill(0);
  options.nologdiags = true;
  options.penalize = true;
  plpool.fnorm.fill(0.0);
  plpool.fnormp.fill(0.0);
  io::open_unit(io::kPoolEstimates, filenames.partestfile, io::Mode::Append);
  io::write_line(io::kPoolEstimates, std::string(78, '='));
  io::write_line(io::kPoolEstimates, "");
  io::write_line(io::kPoolEstimates, "");
  std::string head = framed('*', "  Pooling with penalties  ", 42);
  io::write_line(io::kPoolEstimates, head);
  const std::string kind = "  Type of penalty: \"" + std::string(fmt::trim(p.penchoice)) + "\"";
  if (p.penchoice == "CANEIG") {
    head.replace(5, 43, fmt::pad(kind + "   \"" + std::string(fmt::trim(p.pen_form)) + "\"", 43));
  } else {
    head.replace(5, 37, fmt::pad(kind, 37));
    get_ppentarget();
  }
  io::write_line(io::kPoolEstimates, head);
  io::close_unit(io::kPoolEstimates);
  for (int r = 1; r <= p.npenal; ++r) {
    p.ptune = p.ptvec(r);
    get_partests(10);
    part_writestims(r);
  }
  side_by_side();
  write_zlmbottom(io::kPoolEstimates);
}

}  // namespace zl
