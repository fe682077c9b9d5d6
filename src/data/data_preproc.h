// Scan of pre-processed data.
#pragma once

namespace zl {

void data_preproc();

}  // namespace zl
