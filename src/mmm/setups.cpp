/*
 * Gives the iterations their memory in two steps. setup4like takes its bounds from the counts of
 * traits, combinations, fitted rows and parameters, while setup4mmm needs numbers.lim1 and
 * numbers.nsrow and so can run only once these are set. Results go straight into the shared state
 * records. alloc_resids may run on its own before setup4like, which calls it again and keeps what
 * is already there. setup4like also resets the likelihood counters and the best point, so calling
 * it in mid-search would lose them.
 */
#include "mmm/setups.h"

#include <algorithm>
#include <limits>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "covariance/combiresid.h"
#include "mmm/densecalc.h"
#include "mmm/factmmm.h"
#include "state/combinations.h"
#include "state/ddvecs.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/randomvars_record.h"
#include "state/residualvars_record.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl {

// A repeated call leaves the values in detres and varvecres as they are, so code that gathers into
// detres cannot count on this call for zeros.
void alloc_resids() {
  auto& rv = residualvars;
  // One place is allocated even when no combination is counted, so subscript 1 exists.
  const int ncombi = std::max(combinations.ncombi, 1);
  alloc_combination_inverses();
  if (!rv.detres.allocated()) alloc_or_stop("detres", [&] { rv.detres.alloc("detres", 1, ncombi, 0.0); });
  if (!rv.varvecres.allocated())
    alloc_or_stop("varvecres", [&] { rv.varvecres.alloc("varvecres", 1, estimates.nrparm, 0.0); });
}

// The counts in estimates must be final here, as td, likesav and the gradient arrays take their
// bounds from them. Those arrays are allocated without a test for an earlier allocation, unlike
// the ones in alloc_resids.
void setup4like() {
  // set up: sizes
  auto& rv = residualvars;
  auto& rn = randomvars;
  auto& es = estimates;
  const int mobs = numbers.mobs_written(), mfit = std::max(numbers.mfit, 1), nq = numbers.nq;
  const int ncombi = std::max(combinations.ncombi, 1), krand = numbers.krand;
  const int nparm = es.nparm, nrderivs = es.nrderivs, nrdend = es.nrdend;
  // The derivative matrices of the random effects keep the numbering ngdstrt+1 to ngdend in their
  // last subscript instead of restarting at 1: with ngdstrt 3 and ngdend 9, subscripts 4 to 9 are
  // valid.
  const int g0 = es.ngdstrt + 1, g1 = es.ngdend;
  const int steps = std::max(model.rr_resteps, 1);
  // Length of a half-stored symmetric matrix: 4 parameters take 10 places. The cast comes before
  // the product because 50000 * 50001 already exceeds a 32-bit int.
  const std::int64_t nhalf = static_cast<std::int64_t>(nparm) * (nparm + 1) / 2;

  // residual derivative matrices: the inverses first, from which the
  // products of the units are formed
  rv.rd0.alloc("RD0", {1, mfit, 1, mfit, 1, nrdend}, 0.0);
  alloc_resids();
  if (!options.snipit) {
    alloc_combination_derivatives();
    // llrd2 is subscripted by derivative, then combination, as trres1 is, but llrdr by
    // combination, then derivative.
    rv.llrd2.alloc("LLRD2", 1, nrderivs, 1, ncombi, 0);
    rv.llrdr.alloc("LLRDR", 1, ncombi, 1, nrderivs, 0);
    if (!rv.trres1.allocated()) alloc_or_stop("trres", [&] { rv.trres1.alloc("trres1", 1, nrderivs, 1, ncombi, 0.0); });
  }
  // R^-1 dR of a subject's own matrix (time-carrying repeated records)
  if (options.carry_tvar && !ddvecs.rdnow.allocated() && !ddvecs.rdnow.try_alloc("rdnow", 1, mobs, 1, mobs, 0.0))
    residual_room_stop("The derivative of the residual matrix of one animal's records (RDNOW)", 8.0 * mobs * mobs);
  // eevec holds one triangle per step, so 3 traits take 6 rows; qqemat holds full nq by nq
  // matrices per derivative and step.
  if (options.randreg) {
    if (!rv.eevec.allocated())
      alloc_or_stop("all eevec", [&] { rv.eevec.alloc("eevec", 1, nq * (nq + 1) / 2, 1, steps, 0.0); });
    if (!rv.qqemat.allocated())
      alloc_or_stop("all qqemat", [&] { rv.qqemat.alloc("qqemat", {1, nq, 1, nq, 1, nrderivs, 1, steps}, 0.0); });
  }

  // random-effect inverses and derivative matrices
  if (!rn.sigs.allocated())
    alloc_or_stop("all sigs", [&] {
      // detran comes under the test of sigs alone, so a stage that allocates sigs earlier has to
      // allocate detran too.
      rn.sigs.alloc("sigs", {1, mfit, 1, mfit, 1, std::max(krand, 1)}, 0.0);
      rn.detran.alloc("detran", 1, std::max(krand, 1), 0.0);
    });
  alloc_or_stop("all td", [&] {
    rn.td.alloc("td", {1, mfit, 1, mfit, g0, g1}, 0.0);
    rn.detl.alloc("detl", 1, std::max(krand, 1), 0.0);
    rn.trran1.alloc("trran1", g0, g1, 0.0);
    rn.td0.alloc("td0", {1, mfit, 1, mfit, g0, g1}, 0.0);
    rn.lltd.alloc("lltd", {1, mfit, 1, mfit, g0, g1}, 0);
    rn.tdcc.alloc("tdcc", {1, mfit, 1, mfit, g0, g1}, 0.0);
    rn.trran1cc.alloc("trran1cc", g0, g1, 0.0);
    rn.td0cc.alloc("td0cc", {1, mfit, 1, mfit, g0, g1}, 0.0);
  });

  // gradient and average information of the derivative searches
  const int st = maximise.search_type;
  // Other search types get none of these arrays here, so code that uses them must depend on the
  // same three types.
  if (st == 1 || st == 6 || st == 8) {
    auto& d = derivs;
    alloc_or_stop("all devc", [&] {
      d.devc.alloc("devc", 1, nparm, 0.0);
      d.devl1.alloc("devl1", 1, nparm, 0.0);
      d.dypy2.alloc("dypy2", 1, nhalf, 0.0);
      d.devl2.alloc("devl2", 1, nhalf, 0.0);
      d.der2.alloc("der2", 1, nhalf, 0.0);
      d.der22.alloc("der22", 1, nhalf, 0.0);
      d.der1.alloc("der1", 1, nparm, 0.0);
      d.hess.alloc("hess", 1, nhalf, 0.0);
      d.newtsteps.alloc("newtsteps", 1, nparm, 0.0);
      d.fixpar.alloc("fixpar", 1, nparm, 0);
      d.fixpos.alloc("fixpos", 1, nparm, 0);
      d.vixpos.alloc("vixpos", 1, nparm, 0);
      d.grad.alloc("grad", 1, nparm, 0.0);
    });
  }

  // the likelihood cache and the trial vector
  auto& lk = likelihoods;
  alloc_or_stop("all likesav", [&] {
    // Each of the 200 columns runs from row 0, so 12 parameters give 13 rows.
    lk.likesav.alloc("likesav", 0, nparm, 1, 200, 0.0);
    es.parnew.alloc("parnew", 1, nparm, 0.0);
    lk.current.alloc("current", 1, nparm, 0.0);
  });
  if (!rv.varvecres.allocated())
    alloc_or_stop("all varvecres", [&] { rv.varvecres.alloc("varvecres", 1, es.nrparm, 0.0); });

  // penalty work arrays
  if (options.penalize) {
    // Both refusals come before any penalty array is allocated; daredevil lifts the first but not
    // the second.
    if (options.principal) {
      io::screen(fmt::free("PC form with penalty"));
      if (!options.daredevil) zlm_notyet();
    }
    if (rv.peq_model) {
      io::screen(fmt::free("peq model with penalty"));
      zlm_notyet();
    }
    auto& p = penalties;
    if (!p.caneig.allocated()) alloc_or_stop("alloc caneig", [&] { p.caneig.alloc("caneig", 1, mfit, 0.0); });
    alloc_or_stop("alloc pensiginv", [&] {
      // Where the last subscript starts at 0, that is the residual and 1 to krand are the random
      // effects; td00 and d1sinv run over the parameters instead.
      p.pensig.alloc("pensig", {1, mfit, 1, mfit, 0, krand}, 0.0);
      p.pensiginv.alloc("pensiginv", {1, mfit, 1, mfit, 0, krand}, 0.0);
      p.pencorr.alloc("pencorr", {1, mfit, 1, mfit, 0, krand}, 0.0);
      p.penprod.alloc("penprod", {1, mfit, 1, mfit, 0, krand}, 0.0);
      p.td00.alloc("td00", {1, mfit, 1, mfit, 1, nparm}, 0.0);
      p.d1sinv.alloc("d1sinv", {1, mfit, 1, mfit, 1, nparm}, 0.0);
      p.penss.alloc("penss", {1, mfit, 1, mfit, 0, krand}, 0.0);
      p.penfac.alloc("penfac", {1, mfit, 1, mfit, 0, krand}, 0.0);
    });
  }

  // write: no factorisation held, an empty cache, no best point yet
  lk.ncall = lk.nreuse = lk.nlogl = lk.nfactor = 0;
  // This lies far below any log likelihood a fit can reach; has_best says whether a real point is
  // stored.
  es.xbest = -5e35;
  es.has_best = false;
  held_factor().spend();
  held_dense().spend();
  // The array may be left from an earlier stage, so the fill clears it whether or not it was
  // allocated here.
  if (!es.parbest.allocated()) es.parbest.alloc("parbest", 1, nparm, 0.0);
  es.parbest.fill(0.0);
  // NaN compares unequal to every number, itself included, so no value can match xlast before it
  // is set.
  lk.xlast = std::numeric_limits<double>::quiet_NaN();
}

void setup4mmm() {
  // set up: the store over the pattern and the solution vectors
  auto& so = solutions;
  const std::int64_t nsrow = numbers.nsrow;
  if (const FactResult st = held_factor().allocate(numbers.lim1); !st.ok()) stop_factor_status(st);
  // These two vectors have an element 0, whereas solerrs starts at 1 and exists only when
  // solserrors is true.
  so.solns.alloc("SOLNS", 0, nsrow, 0.0);
  so.solsave.alloc("SOLSAVE", 0, nsrow, 0.0);
  so.solserrors = options.emalgorithm || options.bluponly || options.supernode2;
  if (so.solserrors) so.solerrs.alloc("SOLERRS", 1, nsrow, 0.0);

  // compute and write: how the factorisation treats the pattern
  mmm_partition(true);
}

}  // namespace zl
