// Mapping of the model onto the data file columns.
#pragma once

namespace zl {

void model2mudmap();

}  // namespace zl
