// Work arrays of the iterations.
#pragma once

namespace zl {

void setup4like();
void setup4mmm();
void alloc_resids();

}  // namespace zl
