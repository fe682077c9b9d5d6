// Nested-dissection ordering by the METIS library, driven by the
// eight-entry options array of its older interface.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sparse/sparse_status.h"

namespace zl {

// metis_order: fill-reducing order of the graph of nsrow nodes whose
// neighbours are ivcol(ifirst(v) .. ifirst(v+1)-1) (pointers address
// element 1; symmetric, no self-loops).  ivcol may be changed.
//   metis_opts  (0) non-zero: the entries below are used; (6) dense-node
//               pruning factor; (7) separators per level.  Entries 1
//               (matching), 2 (initial partitioning), 3 (refinement), 4
//               (debug level) and 5 (compression) have no counterpart in
//               the library's present interface and are left at its
//               defaults; the library runs at debug level 0 and so
//               writes nothing (its statistics are no message of ours).
//   progress    when set, called with the whole seconds spent so far,
//               every `every` seconds while the library works (from a
//               watcher thread, while this thread is inside the library
//               and writes nothing), so that a long ordering shows it is
//               alive; never called once this returns.
//   ivperm(position) = node (the library's perm), invprm(node) = position
//   (its iperm)
//   metis_rc    the library's return code (METIS_OK = 1), 0 when it was
//               not called
// Returns Ok; BadInput when a position does not fit the library's index
// type or the sizes contradict; NoMemory; OrderingFailed when the
// library reports an error.  nsrow = 0 returns Ok at once.
SparseStatus metis_order(std::int32_t nsrow, const std::int64_t* ifirst, std::int32_t* ivcol,
                         const std::array<int, 8>& metis_opts, std::int32_t* ivperm, std::int32_t* invprm,
                         int& metis_rc, const std::function<void(std::int64_t)>& progress = {}, int every = 10);

}  // namespace zl
