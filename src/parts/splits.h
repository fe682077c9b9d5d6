// Parameter files for subsets of traits.
#pragma once

namespace zl {

void split_analyses();

}  // namespace zl
