// Inversion of a matrix read from a file.
#pragma once

namespace zl {

void inverse_only();

}  // namespace zl
