// Reconciliation of the run options with the model.
#pragma once

namespace zl {

void tweak_options();
void tweak_more();

}  // namespace zl
