// Pedigree list and pruning.
#pragma once

namespace zl {

void pedigree_list();
void secateurs();

}  // namespace zl
