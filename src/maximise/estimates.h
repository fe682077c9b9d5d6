// Estimation driver.
#pragma once

namespace zl {

void get_estimates();
void validation();

}  // namespace zl
