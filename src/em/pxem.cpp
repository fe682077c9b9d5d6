#include "em/pxem.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "em/recodefull.h"
#include "em/zhzstore.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/equations.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pxempc.h"
#include "state/residualvars_record.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace zl {

namespace {

// The features whose records the full-model passes do not read yet: second
// weights, time codes of residual covariances, social groups, genetic-group
// proportions, and covariables counted by one of mreg and mcov only.
bool full_model_unsupported() {
  return (options.weighted && weightedanal.weigh_type == "sirdam") || options.carry_tvar || options.socialint ||
         geneticgroups.gengroups || ((numbers.mreg > 0) != (numbers.mcov > 0));
}

// pxem_setup.equation_nos_full: the full-model numbering into pxempc; the
// number of equations, the means included.
std::int32_t equation_nos_full() {
  // set up: the numbering helpers also count covariable coefficients and
  // list equations; this numbering must leave both as they are
  auto& px = pxempc;
  const int nq = numbers.nq;
  const Arr1<int> n2fr = numbers.n2fr;
  const std::int32_t cv_start11 = mudmap.cv_start11;
  const bool snpout = options.snpout;
  options.snpout = false;
  px.fx_start2.fill(0);
  px.cv_start2.fill(0);
  px.rn_start2.fill(0);
  px.neq_mean2.fill(0);
  px.nzero2 = 0;
  std::int64_t ibegin = 0;  // the count equation_nos has checked
  if (options.details) io::screen("pxem-setup: full equation nos");

  // compute: covariables, fixed effects with their zero constraints, random
  // effects ("IDE" first, none for "PEQ"), then the means
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) update_cv_start(i, q, ibegin, px.cv_start2);
  for (int q = 1; q <= nq; ++q) {
    const int kq = options.equal_model ? 1 : q;
    for (int i = 1; i <= numbers.nfix(kq); ++i) update_fx_start(i, q, ibegin, px.fx_start2);
    zero_out_fix(numbers.nfix(kq), q, px.fx_start2, px.ieqzero2, px.nzero2);
  }
  for (int k = 1; k <= numbers.krand; ++k)
    if (model.kovrnd(k) == "IDE") update_rn_start(k, model.kkfit(k), ibegin, px.rn_start2);
  for (int k = 1; k <= numbers.krand; ++k)
    if (model.kovrnd(k) != "IDE" && model.kovrnd(k) != "PEQ") update_rn_start(k, model.kkfit(k), ibegin, px.rn_start2);
  auto neqns2 = static_cast<std::int32_t>(ibegin);
  for (int q = 1; q <= nq; ++q) {
    if (!model.mean(q)) continue;
    px.neq_mean2(q) = ++neqns2;
    if ((options.setup_only && options.verbose) || options.details) {
      fmt::Line l;
      l << " EquationNos:" << fmt::I(q, 2) << "    Mean";
      l.tab(34) << "From" << fmt::I(neqns2, 8) << "  To" << fmt::I(neqns2, 8);
      io::screen(l.str());
    }
  }

  // write: restore what the helpers changed
  numbers.n2fr = n2fr;
  mudmap.cv_start11 = cv_start11;
  options.snpout = snpout;
  return neqns2;
}

}  // namespace

void pxem_setup() {
  // check inputs
  if (options.bluponly) return;
  if (options.principal && options.dense_mme) zlm_notyet();  // reduced rank on the dense route: not built
  if (options.principal && full_model_unsupported()) zlm_notyet();
  if (options.details) io::screen("Start PXEM_SETUP");
  log_line("Start set-up steps for PX-EM", true);

  if (options.principal) {
    // set up: the full-model numbering
    auto& px = pxempc;
    const int nq = numbers.nq;
    try {
      px.fx_start2.alloc("fx_start2", 1, std::max(numbers.mfix, 1), 1, nq, 0);
      px.cv_start2.alloc("cv_start2", 1, std::max(numbers.mcov, 1), 1, nq, 0);
      px.rn_start2.alloc("rn_start2", 1, std::max(numbers.krand, 1), 0);
      px.ieqzero2.alloc("ieqzero2", 1, std::max<std::int64_t>(mmequations.mmfix, 1), 0);
      px.neff2.alloc("neff2", 1, nq, 0);
      px.neq_mean2.alloc("neq_mean2", 1, nq, 0);
    } catch (const Stop& s) {
      if (s.status == 0) throw;
      zlm_stop("alloc start2");
    }
    px.nsrow2 = equation_nos_full();

    // compute: the recoded file of the full model and the store's structure
    data_recode_full();
    if (options.details) io::screen("END data_recode_full");
    zhz_build_structure();

    // write: the residual inverses are sized afresh by the main program
    // (the random-regression step matrices of the likelihood set-up stay)
    auto& rv = residualvars;
    rv.eei.dealloc();
    rv.detres.dealloc();
    rv.varvecres.dealloc();
  }

  if (options.details) io::screen("End PXEM_SETUP");
  log_line("Set-up steps for PX-EM completed", true);
}

void set_f4px() {
  // check inputs: only parameter expansion without reduced rank needs the copy
  auto& sp = sparse;
  if (!options.pxem || options.principal || sp.pxdia.allocated()) return;

  // set up: the copy is of the store over the factor pattern, or of the
  // packed dense matrix
  const std::int64_t nsrow = numbers.nsrow;
  const std::int64_t len = options.dense_mme ? nsrow * (nsrow + 1) / 2 : std::max<std::int64_t>(sp.maxlnz, 1);

  // write: arrays of its own, kept for the whole estimation, so that the
  // derivative sweep's adjoints (fdia, foff) never overwrite it
  try {
    sp.pxdia.alloc("PX-FOFF", 1, std::max<std::int64_t>(nsrow, 1), 0.0);
    sp.pxoff.alloc("PX-FOFF", 1, len, 0.0);
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_noalloc("PX-FOFF", 7, {len});
  }
}

}  // namespace zl
