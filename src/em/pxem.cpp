#include "em/pxem.h"

#include <algorithm>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

namespace zl {

void pxem_setup() {
  // check inputs
  if (options.bluponly) return;
  if (options.principal || options.dense_mme) zlm_notyet();  // full-model store and dense route: not built yet

  // set up
  if (options.details) io::screen("Start PXEM_SETUP");
  log_line("Start set-up steps for PX-EM", true);

  // compute: arrays of their own for the records-only matrix
  auto& sp = sparse;
  if (!sp.pxdia.allocated()) sp.pxdia.alloc("PXDIA", 1, std::max<std::int64_t>(numbers.nsrow, 1), 0.0);
  if (!sp.pxoff.allocated()) sp.pxoff.alloc("PX-FOFF", 1, std::max<std::int64_t>(sp.maxlnz, 1), 0.0);

  // write
  if (options.details) io::screen("End PXEM_SETUP");
  log_line("Set-up steps for PX-EM completed", true);
}

}  // namespace zl
