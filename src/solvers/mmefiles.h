// The mixed model equations of the iterative solution run and their
// solutions as text files ("--mmeout").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zl {

// eqnos_line: one line of "MMEEqNos+Solns.dat": the equation number (12
// columns), two labels (12 characters each, from column 15), the code (14
// columns from column 40), the running number (7 columns), the right-hand
// side and the solution (16 columns each, 7 significant digits).
std::string eqnos_line(std::int64_t eq, std::string_view label1, std::string_view label2, std::int64_t code,
                       std::int64_t runno, double rhs, double sol);

// write_mme: "MMECoeffMatrix.dat" (every stored element of the compressed
// store px_lnklst, row by row, the diagonal last, as row, column, value)
// and "MMEEqNos+Solns.dat" (per equation its identification, right-hand
// side and solution: covariables, fixed effects, random effects).  Reads
// px_lnklst, solutions.solns, the numbering and code tables, model,
// pedigreelist, options.  With --mmeout the run writes nothing after these
// (solvit_mme returns after it).
void write_mme(std::int64_t n);

}  // namespace zl
