// Social (associative) effects.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

struct SocialEffects {
  int kksocial = -1;
  bool dilset = false;

  // ---- from the parameter file reader --------------------------------------
  std::string social_effect;     // random effect that is the social effect
  std::string social_group;      // fixed or extra effect whose levels are the groups
  int mxsgsize = 0;              // largest group
  double dilution = 0.0;
  std::string dilmode;           // "NBAR", "NTWO" or blank
  int i2soc = 0;                 // column after the group-size item
  Arr1<int> ksocial;             // 1..nq: position of the social effect among the trait's random effects
  Arr1<int> lsocial;             // 1..nq: group effect, fixed (> 0) or extra (< 0)

  // ---- model mapping ---------------------------------------------------------
  Arr2<int> social;              // mrand by nq: random effect i is a social effect
};

inline SocialEffects socialeffects;

}  // namespace zl
