/*
 * Forwards write_residuals to zlm_notyet; linking residfile.cpp as well would define it twice.
 */
#include "base/zlmroutines.h"
#include "output/writesolns.h"
namespace zl {
void write_residuals() { zlm_notyet(); }
}  // namespace zl
