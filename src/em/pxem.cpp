#include "em/pxem.h"

#include <algorithm>
#include <cstdint>

#include "base/zlmroutines.h"
#include "io/units.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

namespace zl {

void pxem_setup() {
  // check inputs
  if (options.bluponly) return;
  if (options.principal) zlm_notyet();  // full-model store: not built yet

  // write: PX-EM without reduced rank needs nothing here but its
  // records-only copy, which set_f4px provides when estimation starts
  if (options.details) io::screen("Start PXEM_SETUP");
  log_line("Start set-up steps for PX-EM", true);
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
