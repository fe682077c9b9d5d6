// Structure, ordering and symbolic factorisation of the coefficient matrix.
#pragma once

namespace zl {

void eqnorders();

}  // namespace zl
