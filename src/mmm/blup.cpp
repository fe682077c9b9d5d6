#include "mmm/blup.h"

#include <algorithm>

#include "base/zlmroutines.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "output/writesolns.h"
#include "recode/recfiles.h"
#include "sparse/factmmm.h"
#include "sparse/orderings.h"
#include "sparse/takahashi.h"
#include "state/estimates.h"
#include "state/likelihoods.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"
#include "state/sparse.h"

namespace zl {

void build_mmm_complete() {
  // compute: an element without a place re-orders the equations and
  // assembles again, three times at most
  bool redo_adj = false;
  build_mmm(redo_adj);
  for (int nbuild = 1; redo_adj; ++nbuild) {
    if (nbuild > 3) {
      errl_set(1, fmt::free("Tried too many times to re-order equations"));
      errl_set(2, fmt::free(" ... this could be a model problem or a bug"));
      write_errlines(1, 2, true);
    }
    auto& sp = sparse;
    sp.xspars.dealloc();
    redo_eqnorders();
    new_eqnnos();
    sp.xspars.alloc("XSPARS", 1, sp.maxlnz, 0.0);
    build_mmm(redo_adj);
  }
}

void solve_and_invert() {
  // compute: the inverse elements within the pattern, with the solutions
  // (the column route and the supernodal route give the same values)
  auto& so = solutions;
  const std::int64_t nsrow = numbers.nsrow;
  Factor f = mmm_factor();
  KernelTalk talk;
  talk.verbose = options.verbose;
  talk.details = options.details;
  talk.terse = options.terse;
  talk.print_times = options.print_times;
  if (options.supernode) {
    FactStatus st = takainv_nodes(f, so.solns, talk);
    if (!st.ok()) {
      errl_set(1, fmt::free("Takaha: Routine DPOTRI returned error code", st.code));
      errl_set(2, fmt::free("... coefficient matrix must be positive definite"));
      write_errlines(1, 2, true);
    }
  } else {
    takaha_inverse(f, so.solns, talk);
  }
  auto& cur = likelihoods.current;
  if (cur.allocated()) cur.fill(0.0);

  // write: the solutions and, with standard errors, the diagonal of the
  // inverse (prediction error variances), by row of the ordered system
  if (!so.solsave.allocated() || so.solsave.lo() != so.solns.lo() || so.solsave.hi() != so.solns.hi())
    so.solsave.alloc("SOLSAVE", so.solns.lo(), so.solns.hi(), 0.0);
  std::copy(so.solns.data(), so.solns.data() + so.solns.size(), so.solsave.data());
  if (so.solserrors) {
    if (!so.solerrs.allocated() || so.solerrs.size() != nsrow) so.solerrs.alloc("SOLERRS", 1, nsrow, 0.0);
    const auto& dia = sparse.dia;
    for (std::int64_t r = 1; r <= nsrow; ++r) so.solerrs(r) = dia(r);
  }
}

void check_blup_variances() {
  for (int k = 0; k <= numbers.krand; ++k) {
    const int m = model.kkfit(k);
    for (int i = 1; i <= m; ++i) {
      const double v = model.cov(model.diagonal(k) ? i : ihmii(i, m), k);
      if (v >= 0.0) continue;
      errl_set(1, fmt::free("VARIANCE", std::string(fmt::trim(k == 0 ? std::string("residual") : model.krandom(k))),
                            ": variance", i, "is negative :", v));
      errl_set(2, fmt::free("   ... a BLUP run needs variances of at least zero"));
      write_errlines(1, 2, true);
    }
  }
}

void get_ebvs() {
  // check inputs: the covariance matrices of the parameter vector
  if (options.details) io::screen(fmt::free("START: get_ebvs"));
  check_blup_variances();
  auto& es = estimates;
  RinvStatus rs = rinverse(es.parvec, es.nparm, 0);
  if (rs.invalid()) {
    write_rinverse(rs);
    io::screen(fmt::free("Invalid residual covariance matrix for BLUP"));
    stopzelmor();
  }
  if (g_inverse(es.parvec, es.nparm, 0) == CovStatus::Invalid) {
    io::screen(fmt::free("Invalid random covariance matrix for BLUP"));
    stopzelmor();
  }

  // compute: one assembly, one factorisation, the solutions and the
  // diagonal of the inverse
  build_mmm_complete();
  double detc = 0.0, ypy = 0.0;
  bool invalid = false;
  factorise_mmm(detc, ypy, invalid);
  if (invalid) {
    io::screen(fmt::free("Error in factorisation of MMM "));
    stopzelmor();
  }
  solve_and_invert();

  // write
  write_fixsolns();
  write_randsolns();
  write_residuals();
  zelmordone();
}

}  // namespace zl
