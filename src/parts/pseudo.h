// Pseudo designs of pooling: the balanced experiment whose mean squares
// and products the part estimates are taken to be.
#pragma once

#include <string_view>
#include <vector>

namespace zl {

// The coefficient matrices of a built-in pseudo family, each half-stored
// of order nfam: additive genetic relationships of the members (genetic),
// of their dams (maternal genetic), and 1 for the same member or the same
// dam (common environment).
struct FamilyMatrices {
  int nfam = 0;
  std::vector<double> genetic, maternal, common;
};

// builtin_family: the matrices of the family labelled "family7",
// "bondari", "famil11" or "famil17", from its pedigree (founders unrelated
// and not inbred); nfam 0 for any other label.
FamilyMatrices builtin_family(std::string_view label);

// design_setup: the pseudo design of the pooling run, before any part
// estimate is read.  The covariance options of the code lines of the POOL
// block go to model.kovrnd; without a PSEUPED line the design follows from
// the number of random effects (none "nonenon", one "pathalf" 10 x 4, two
// "fullsib" 10 x 5 x 4); the half-sib and full-sib designs get their roles
// (set_igenhfs), the built-in families their matrices (pseudo_inbuilt).
// Reads:  plpool (POOL block fields), model.kovrnd, krandom, numbers.krand,
//         options.minpar.
// Writes: plpool design fields (pseudoped, ll, roles, numbers, kqvec,
//         pseucov), model.kovrnd.
// Stops:  more than two random effects without a PSEUPED line; roles that
//         the covariance options do not allow.
void design_setup();

// set_igenhfs: roles of the half-sib and full-sib designs from the
// covariance options of random effects 1 and 2: ires 0, ll 2 or 3, igen
// and icsq.
void set_igenhfs();

// pseudo_inbuilt: a built-in family: checks the options of the coded
// effects, fills plpool.kqvec and writes the family's matrices into the
// columns of the coded effects.
void pseudo_inbuilt();

}  // namespace zl
