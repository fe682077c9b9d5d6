// The border route of the least-squares check's elimination (see
// lsqelim.h).  The rows held in the border, H, are left out of the chains;
// the rest, R, are eliminated in their order on the chains as if H were
// not there, which keeps them sparse.  What H adds is carried beside them:
// for each row of R its elements in the columns of H (a short dense
// vector g), and K, the rows of H themselves, less what the rows of R
// eliminated so far took out of them (the Schur complement of H).
// Elimination is order-free in exact arithmetic, so the pivot of a row in
// equation order is the Schur complement against the independent rows
// before it taken in any order: R's rows before it from the chains, then
// F, H's independent rows before it, from K:
//   row i of R:  p = d_i - g_F' K_FF^-1 g_F   (d_i its diagonal in the chains)
//   row h of H:  p = K_hh - K_hF K_FF^-1 K_Fh
// and the row is dependent when p is below the tolerance, exactly as in
// equation order.  K_FF^-1 is held as such and changes by rank one: with
// v = K_FF^-1 g_F, an independent row of R adds v v' / p, and a row of H
// joining F borders it; both divide by the new pivot, which is at least
// the tolerance.  Rows of unconnected blocks (the traits) never meet, so
// each block has a border of its own rows.  The rows of R eliminated in
// the chains update their later rows' vectors g and K with the products
// the chains would form, each rounded before it is added.
#pragma once

#include <cstdint>
#include <vector>

#include "recode/lsqelim.h"

namespace zl {

struct LsqBorderOutcome {
  std::int64_t rank = 0;
  bool sure = true;       // false: a pivot too close to the tolerance to call
  std::int64_t full = 0;  // a row whose merge found the store full
};

// lsq_border: the elimination of the rows of t with the rows flagged in
// held (rows 0..n) in the border: the rank, the rows reported through t
// once all are decided.  Not sure, and nothing reported, when a pivot lies
// so close to the tolerance that the rounding of either route could put
// it on the other side: only the elimination in order takes the same
// decision then.  The store's chains are spent either way.
LsqBorderOutcome lsq_border(const LsqTask& t, const std::vector<char>& held);

// lsq_border_work: the work the border route foretells for t with the
// rows flagged in held, given the fill of the rest (lsq_fill with held
// out): its merges, the products each row of the chains gives the
// vectors g of its later rows, and per row of a block with a border of b
// rows, about 3 b^2 products for its pivot and updates.
double lsq_border_work(const LsqTask& t, const std::vector<char>& held, const LsqFill& rest);

}  // namespace zl
