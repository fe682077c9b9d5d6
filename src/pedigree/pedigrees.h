// The pedigree list (sorted identities with parents, sexes, inbreeding and
// group shares), pre-processed pedigrees, the relationship matrix of each
// random effect, and pruning with the pedigree statistics.
#pragma once

#include <cstdint>

namespace zl {

// pedigree_list: the stage.  Collects the animal identities of the data
// (effects with option "NRM") and of the pedigree file into the ascending
// list idvec(1..nanim), checks every pedigree record, and fills the
// parents as running numbers (jdvec, kdvec, ldvec), sexes (jsex),
// inbreeding coefficients (jnbreed) and group shares (gprops_all).  Starts
// "SumPedigree.out" with its first lines (later stages append to it), and
// says how many animals of the data have no line of their own (base
// animals).  With a pre-processed pedigree (pedpreproc) it reads that
// instead.  Every fault stops the run.
void pedigree_list();

// find_anim: running number jan of identity ian in idvec(1..nanim); an
// identity that is not in the list stops the run.
void find_anim(std::int64_t ian, std::int32_t& jan);

// set_iranno: allocates iranno(1..krand) and numbers the relationship
// matrices of the random effects with option "NRM" or "SEX" (0 = none).
void set_iranno();

// secateurs: per relationship matrix a copy of the pedigree list, record
// counts (over every effect that uses the matrix) and offspring counts,
// pruning of animals without information,
// renumbering, and the summary of each matrix appended to
// "SumPedigree.out".  The group shares (gprops_all) are renumbered with
// the animals of the matrix of the effect that carries the groups.
void secateurs();

}  // namespace zl
