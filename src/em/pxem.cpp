#include "em/pxem.h"

#include <cstdint>

#include "base/zlmroutines.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/sparse.h"

namespace zl {

// Not built yet: the run stops here with the work-in-progress report.
void pxem_setup() { zlm_notyet(); }

void set_f4px() {
  // check inputs: only parameter expansion without reduced rank needs the copy
  auto& sp = sparse;
  if (!options.pxem || options.principal || sp.fdia.allocated()) return;

  // set up: the copy is of the store over the factor pattern, or of the
  // packed dense matrix
  const std::int64_t nsrow = numbers.nsrow;
  const std::int64_t len = options.dense_mme ? nsrow * (nsrow + 1) / 2 : sp.maxlnz;

  // write
  try {
    sp.fdia.alloc("PX-FOFF", 1, nsrow, 0.0);
    sp.foff.alloc("PX-FOFF", 1, len, 0.0);
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_noalloc("PX-FOFF", 7, {len});
  }
}

}  // namespace zl
