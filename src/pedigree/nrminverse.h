// Relationship inverses and inbreeding.
#pragma once

namespace zl {

void gen_inverses();

}  // namespace zl
