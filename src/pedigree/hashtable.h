// Identity hash table: gives every distinct integer identity a running
// number in order of first insertion, in several independent lists.
#pragma once

#include <cstdint>

namespace zl {

// Slots per list (a prime), probe step and warning level (90 % full).
constexpr std::int32_t kHashSize = 6026179;
constexpr std::int32_t kHashStep = 123;
constexpr std::int32_t kHashWarn = 5423561;

// The lists start small and grow (every list together, running numbers
// kept) whenever one of them becomes half full, up to kHashSize slots;
// the capacity and the warning level are those of the full table, so a
// small pedigree does not pay for the memory of a large one.  A start of
// a few pages keeps the tables of a small run out of fresh memory, whose
// pages a run pays to fault in; growing by four, a table of a million
// identities is rebuilt six times, in time linear in its final size.
constexpr std::int32_t kHashStart = 1031;

// hash_setup: allocates hash_tables.mlists empty lists.  Stops with
// "alloc hashtabs" when memory cannot be had.
void hash_setup();

// hash_it: running number idnew of identity idorig in list ivar, inserting
// it (next running number) unless noadd is set; idnew = 0 for idorig = 0
// and for an absent identity looked up with noadd.  ipos returns the slot
// (0 when none) in the lists' present size.  A list number out of range stops with "HASH : list no.";
// a full list stops with a message; above 90 % every insertion warns.
void hash_it(std::int32_t idorig, std::int32_t ivar, std::int32_t& idnew, std::int32_t& ipos, bool noadd);

// hash_deall: releases the lists.
void hash_deall();

}  // namespace zl
