// Model summary and estimates.
#pragma once

namespace zl {

void write_modelsum();
void write_estimates();

}  // namespace zl
