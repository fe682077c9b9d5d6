// Simulation of data.
#pragma once

namespace zl {

void simulate_data();

}  // namespace zl
