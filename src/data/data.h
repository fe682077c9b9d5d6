// First pass over the data: levels, codes, means and counts.
#pragma once

namespace zl {

void data_scan1st();

}  // namespace zl
