// Social (associative) effects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/arrays.h"

namespace zl {

struct SocialEffects {
  int kksocial = -1;
  bool dilset = false;

  // ---- from the parameter file reader --------------------------------------
  std::string social_effect;     // random effect that is the social effect
  std::string social_group;      // fixed or extra effect whose levels are the groups
  int mxsgsize = 0;              // largest group allowed (a check only: nothing is sized by it)
  double dilution = 0.0;
  std::string dilmode;           // "NBAR", "NTWO" or blank
  int i2soc = 0;                 // column after the group-size item
  Arr1<int> ksocial;             // 1..nq: position of the social effect among the trait's random effects
  Arr1<int> lsocial;             // 1..nq: group effect, fixed (> 0) or extra (< 0)

  // ---- model mapping ---------------------------------------------------------
  Arr2<int> social;              // mrand by nq: random effect i is a social effect

  // ---- social groups (collected before recoding) -------------------------------
  Arr2<int> nmates;              // (group, trait): members of the group
  std::vector<std::int32_t> idmates;  // (member, group, trait), mxmates by G by nq, column-major
  Arr1<int> nsgroups;            // 1..nq: groups with members
  Arr1<double> sgrbar;           // 1..nq: mean group size
  int mxmates = 0;               // largest group found in the data
  int ngmax = 0;                 // G: room for groups per trait
  std::int32_t& mate(int k, int g, int q) {
    return idmates[static_cast<std::size_t>(k - 1) +
                   static_cast<std::size_t>(mxmates) * (static_cast<std::size_t>(g - 1) +
                                                         static_cast<std::size_t>(ngmax) * static_cast<std::size_t>(q - 1))];
  }
};

inline SocialEffects socialeffects;

}  // namespace zl
