// State of the program's one uniform random-number generator: a combined
// multiplicative congruential generator of two components, split into 32
// virtual generators whose streams start 2^50 steps apart, each stream in
// blocks of 2^30 steps.  The run uses virtual generator 1 only.
#pragma once

#include <array>
#include <cstdint>

namespace zl {

struct Globe {
  // ---- constants (set again by inrgcm) ------------------------------------
  std::int32_t modulus1 = 2147483563;
  std::int32_t modulus2 = 2147483399;
  std::int32_t mult1 = 40014;
  std::int32_t mult2 = 40692;
  std::int32_t block_mult1 = 1033780774;    // mult1^(2^30) mod modulus1
  std::int32_t block_mult2 = 1494757890;    // mult2^(2^30) mod modulus2
  std::int32_t spacing_mult1 = 2082007225;  // mult1^(2^50) mod modulus1
  std::int32_t spacing_mult2 = 784306273;   // mult2^(2^50) mod modulus2

  // ---- per virtual generator (index 0 is generator 1) -----------------------
  std::array<std::int32_t, 32> initial_seed1{}, initial_seed2{};
  std::array<std::int32_t, 32> block_seed1{}, block_seed2{};
  std::array<std::int32_t, 32> current_seed1{}, current_seed2{};
  std::array<int, 32> antithetic{};  // return modulus1 minus the value

  int current_generator = 1;  // 1..32
  bool initialised = false;   // inrgcm has run
  bool seeds_given = false;   // setall has run
};

inline Globe globe;

}  // namespace zl
