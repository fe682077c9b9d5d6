// Equation numbering.
#pragma once

namespace zl {

void equation_nos();
void new_eqnnos();

}  // namespace zl
