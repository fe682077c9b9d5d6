// BLUP-only run on the sparse route.
#pragma once

namespace zl {

void get_ebvs();

}  // namespace zl
