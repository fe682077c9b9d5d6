/*
 * Passes control straight to zlm_notyet; mf is neither read nor changed here.
 */
#include "sparse/invsparse.h"

#include "base/zlmroutines.h"

namespace zl::inverse_only_detail {

void sparse_run(MatrixFile& mf) { zlm_notyet(); }

}  // namespace zl::inverse_only_detail
