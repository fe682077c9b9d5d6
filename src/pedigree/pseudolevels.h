// The levels PSEUDOFIX treats as fixed, as the stages see them: the
// block's entries of each random effect, the check that each names an
// animal of the pedigree, their running numbers in a matrix, and how many
// of an effect's levels carry no prior.  The algebra of the model given
// their values is in pseudofixed.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zl {

// pseudo_fixed_entries: the PSEUDOFIX entries (1..npsfix) whose lines name
// random effect irand, in the block's order; none without PSEUDOFIX or
// when the model check has not tied a line to the effect (psfixrand).
std::vector<int> pseudo_fixed_entries(int irand);

// pseudo_fixed_codes: the codes of those entries, ascending.
std::vector<std::int64_t> pseudo_fixed_codes(int irand);

// pseudofix_line: entry i's line of the parameter file with its words.
std::string pseudofix_line(int i);

// no_such_animal: the stop for entry i, whose code names no animal of the
// pedigree: its line, the pedigree file and what a code is.
[[noreturn]] void no_such_animal(int i);

// check_pseudo_fixed_codes: every code of an effect with a pedigree-based
// matrix names an animal of ids(0..n-1), the identities of the pedigree
// read (a pre-processed pedigree's first column); a code that names none
// stops the run, naming its line, the pedigree file and what a code is.
// Reads randasfix, model, options, filenames.
void check_pseudo_fixed_codes(const std::int32_t* ids, std::int64_t n);

// pseudo_fixed_rows: the running numbers in the identities ids(0..n-1),
// ascending, of the codes of every effect whose matrix is k (iranno), each
// once; a code that is not among them stops the run as above.
std::vector<std::int32_t> pseudo_fixed_rows(int k, const std::int32_t* ids, std::int64_t n);

// levels_without_prior: the levels of random effect irand that the prior
// leaves out of its covariance: the pseudo-fixed ones (nnpsfix) when the
// block gives no factor; with a factor each has its prior N(0, sigma2 /
// factor), and none is left out.
int levels_without_prior(int irand);

}  // namespace zl
