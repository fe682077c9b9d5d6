// Data order and repeated-record check.
#pragma once

namespace zl {

void chkdata_sorted();

}  // namespace zl
