// Social (associative) effects.
#pragma once


namespace zl {

struct SocialEffects {
  int kksocial = -1;
  bool dilset = false;
};

inline SocialEffects socialeffects;

}  // namespace zl
