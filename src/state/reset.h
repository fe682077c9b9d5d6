// Restores every global state record to its start values.  A run starts
// from them; tests call reset_state() before each case.  Every record
// header added under src/state must be listed in reset.cpp.
#pragma once

namespace zl {
void reset_state();
}
