// Estimation driver.
#pragma once

namespace zl {

void get_estimates();

}  // namespace zl
