// Animal identities, parents, sexes and inbreeding; relationship matrix per random effect.
#pragma once


namespace zl {

struct PedigreeList {
  bool sexpredef = false;
  bool inbrpredef = false;
  bool dosage = false;

  // ---- pedigree file layout from the parameter file reader ----------------
  int nidin = 3;           // columns of the pedigree file
  int ivarinbr = 0;        // column of the inbreeding coefficients
  int ivarsex = 0;         // column of the sex codes
  double dc_gamma = 0.0;   // dosage compensation factor for males
  bool dose_ainv = false;  // the factor was given negative
};

inline PedigreeList pedigreelist;

}  // namespace zl
