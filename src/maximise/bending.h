// Penalised REML over tuning factors.
#pragma once

namespace zl {

void bending();
void make_starget();

}  // namespace zl
