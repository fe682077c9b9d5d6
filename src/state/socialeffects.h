// Social (associative) effects.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct SocialEffects {
  int kksocial = -1;
  bool dilset = false;

  // ---- from the parameter file reader --------------------------------------
  std::string social_group;      // fixed or extra effect whose levels are the groups

  // ---- model mapping ---------------------------------------------------------
  Arr2<int> social;              // mrand by nq: random effect i is a social effect
};

inline SocialEffects socialeffects;

}  // namespace zl
