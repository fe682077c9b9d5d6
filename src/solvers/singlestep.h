// Single-step run.
#pragma once

namespace zl {

void single_step();

}  // namespace zl
