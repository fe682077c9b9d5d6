// Reduction of the pedigree to the animals linked to the data.
#pragma once

namespace zl {

void reducepeds();

}  // namespace zl
