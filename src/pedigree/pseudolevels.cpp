/*
 * Ties the PSEUDOFIX lines of the parameter file to random effects by name and turns their codes
 * into row numbers of a pedigree's identity list. The code and row lookups start from
 * pseudo_fixed_entries, which reads the shared state in randasfix and model and gives nothing for
 * an effect not marked in psfixrand, so that marking has to come first. A code that the identities
 * lack ends the run through no_such_animal, with the line that named it.
 */
#include "pedigree/pseudolevels.h"

#include <algorithm>
#include <unordered_map>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace zl {

std::vector<int> pseudo_fixed_entries(int irand) {
  std::vector<int> out;
  const auto& R = randasfix;
  // The bounds are tested before psfixrand(irand) is read; the order of these conditions keeps the
  // index in range.
  if (!options.pseudofix || !R.psfixrand.allocated() || irand < R.psfixrand.lo() || irand > R.psfixrand.hi() ||
      R.psfixrand(irand) == 0)
    return out;
  const std::string_view name = fmt::trim(model.krandom(irand));
  for (int i = 1; i <= R.npsfix; ++i)
    if (fmt::trim(R.psfixname(i)) == name) out.push_back(i);
  return out;
}

std::vector<std::int64_t> pseudo_fixed_codes(int irand) {
  std::vector<std::int64_t> codes;
  for (int i : pseudo_fixed_entries(irand)) codes.push_back(randasfix.psfixcode(i));
  // unique drops only neighbouring repeats, so the sort must come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

std::string pseudofix_line(int i) {
  const auto& R = randasfix;
  const std::string words = std::string(fmt::trim(R.psfixname(i))) + " " + std::to_string(R.psfixcode(i));
  const bool known = R.psfixline.allocated() && i >= R.psfixline.lo() && i <= R.psfixline.hi() && R.psfixline(i) > 0;
  return known ? parfile_place(R.psfixline(i), words) : "PSEUDOFIX line \"" + words + "\"";
}

void no_such_animal(int i) {
  const std::string file = fmt::quoted_trimmed(user_pedfile());
  errl_set(1, fmt::free("***** ERROR : PSEUDOFIX names code " + std::to_string(randasfix.psfixcode(i)) +
                        ", no animal of the pedigree file " + file));
  errl_set(2, fmt::free("      " + pseudofix_line(i)));
  errl_set(3, fmt::free(options.pedpreproc
                            ? "      ... a PSEUDOFIX code is the animal's identity, the first column of its line of the "
                              "pre-processed pedigree file, not the number of that line"
                            : "      ... a PSEUDOFIX code is the animal's identity as the pedigree file gives it"));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

namespace {

// The entries of the effects with a pedigree-based matrix (every matrix
// when k is 0, else those whose matrix is k).
std::vector<int> entries_of_matrix(int k) {
  std::vector<int> out;
  const auto& P = pedigreelist;
  for (int irand = 1; irand <= numbers.krand; ++irand) {
    if (!pedigree_based(cov_option(model.kovrnd(irand)))) continue;
    // With k = 0 iranno is not consulted; with k above 0 and iranno not allocated, no effect
    // matches and the result is empty.
    if (k > 0 && (!P.iranno.allocated() || P.iranno(irand) != k)) continue;
    for (int i : pseudo_fixed_entries(irand)) out.push_back(i);
  }
  return out;
}

}  // namespace

void check_pseudo_fixed_codes(const std::int32_t* ids, std::int64_t n) {
  // set up: the codes, each with the first entry naming it
  const std::vector<int> entries = entries_of_matrix(0);
  if (entries.empty()) return;
  std::unordered_map<std::int32_t, bool> found;
  // The flag turns true once the code is met among the identities; entries that share a code share
  // one key.
  for (int i : entries) found.emplace(randasfix.psfixcode(i), false);

  // compute: one pass over the identities
  for (std::int64_t j = 0; j < n; ++j)
    if (auto it = found.find(ids[j]); it != found.end()) it->second = true;

  // check
  for (int i : entries)
    if (!found[randasfix.psfixcode(i)]) no_such_animal(i);
}

std::vector<std::int32_t> pseudo_fixed_rows(int k, const std::int32_t* ids, std::int64_t n) {
  std::vector<std::int32_t> rows;
  for (int i : entries_of_matrix(k)) {
    const std::int32_t code = randasfix.psfixcode(i);
    // The binary search needs ids ascending. With ids 3, 7, 9, code 7 is found at offset 1 and
    // gives row 2, while code 8 lands on 9, differs and stops the run.
    const std::int32_t* at = std::lower_bound(ids, ids + n, code);
    if (at == ids + n || *at != code) no_such_animal(i);
    rows.push_back(static_cast<std::int32_t>(at - ids) + 1);
  }
  // Effects sharing matrix k may name the same animal, which must give one row.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

int levels_without_prior(int irand) {
  const auto& R = randasfix;
  if (!options.pseudofix || R.psfixfact > 0.0 || !R.nnpsfix.allocated() || irand < R.nnpsfix.lo() ||
      irand > R.nnpsfix.hi())
    return 0;
  return R.nnpsfix(irand);
}

}  // namespace zl
