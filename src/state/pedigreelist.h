// Animal identities, parents, sexes and inbreeding; relationship matrix per random effect.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

// The most animals of a pedigree (`zelmor --limit`), and with --solvit.
constexpr std::int64_t kMaxAnimals = 550000;
constexpr std::int64_t kMaxAnimalsSolvit = 110000000;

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

  // ---- the pedigree list and the per-matrix pruned pedigrees ---------------
  // Identities ascending (a position is the running number), parents as
  // running numbers (0 unknown), sexes 1 male / 2 female.
  Arr1<std::int32_t> idvec;
  Arr1<std::int32_t> jdvec;    // sire
  Arr1<std::int32_t> kdvec;    // dam (sire models: maternal grandsire)
  Arr1<std::int32_t> ldvec;    // maternal grand-dam (SIRE+MGD)
  Arr1<std::int32_t> jsex;
  Arr1<double> jnbreed;        // inbreeding coefficients given in the file

  // Per relationship matrix k (column k), rows 1..nannew(k) in running order.
  Arr2<std::int32_t> idwec;    // identities
  Arr2<std::int32_t> jdwec;    // sire running numbers
  Arr2<std::int32_t> kdwec;    // dam (maternal grandsire) running numbers
  Arr2<std::int32_t> ldwec;    // maternal grand-dam (SIRE+MGD)
  Arr2<std::int32_t> jwsex;    // sex codes moved along with the animals
  Arr2<double> jwinbr;         // predefined inbreeding moved along
  Arr1<std::int32_t> nannew;   // animals of each matrix after pruning
  Arr1<std::int32_t> iranno;   // matrix of each random effect, 0 = none

  // ---- pedigree file state -------------------------------------------------
  bool pheadset = false;        // header of the current pedigree file scanned, columns checked
  int nskip_precs = 0;          // its header lines
  bool sumbegun = false;        // "SumPedigree.out" written anew, with its header, in this run
};

inline PedigreeList pedigreelist;

}  // namespace zl
