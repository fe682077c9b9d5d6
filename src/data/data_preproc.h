// Scan of pre-processed data.
#pragma once

namespace zl {

// data_preproc: the first pass over a pre-processed data file (run option
// --dpproc), whose codes are running numbers 1, 2, 3, ... for every
// effect: the pass of data_scan1st with each code its own level.
void data_preproc();

}  // namespace zl
