// Pooling of part estimates by penalised likelihood.
#pragma once

namespace zl {

void penpooling();

}  // namespace zl
