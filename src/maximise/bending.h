// Penalised REML over tuning factors.
#pragma once

#include "maximise/pentarget.h"

namespace zl {

void bending();

}  // namespace zl
