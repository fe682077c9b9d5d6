// Solutions and residuals.
#pragma once

namespace zl {

void write_fixsolns();
void write_randsolns();
void write_residuals();

}  // namespace zl
