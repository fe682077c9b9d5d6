// Animal identities, parents, sexes and inbreeding; relationship matrix per random effect.
#pragma once


namespace zl {

struct PedigreeList {
  bool sexpredef = false;
  bool inbrpredef = false;
  bool dosage = false;
};

inline PedigreeList pedigreelist;

}  // namespace zl
