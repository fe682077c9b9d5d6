// Recoding of the data into equation numbers.
#pragma once

namespace zl {

void data_recode();

}  // namespace zl
