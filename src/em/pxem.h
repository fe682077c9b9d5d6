// Parameter-expanded EM set-up.
#pragma once

namespace zl {

void pxem_setup();

}  // namespace zl
