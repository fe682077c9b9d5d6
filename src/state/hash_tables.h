// Identity hash lists: running numbers of integer identities, held by one user at a time.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

struct HashTables {
  int mlists = 0;                // number of lists, set by the user before hash_setup
  std::int32_t nslots = 0;       // slots per list now; grows to the full table size
  Arr2<std::int32_t> hlist;      // (slot, list) identity held, 0 = empty
  Arr2<std::int32_t> running;    // (slot, list) running number of that identity
  Arr1<std::int32_t> nlevels;    // (list) identities inserted so far
};

inline HashTables hash_tables;

}  // namespace zl
