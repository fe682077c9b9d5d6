// Dense route.
#pragma once

namespace zl {

void setupdense();
void denseblup();

}  // namespace zl
