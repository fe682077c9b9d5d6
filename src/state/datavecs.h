// The current subject as delivered by the recoded-data reader (or as
// gathered for the writer), and the open recoded-data units.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "state/arrays.h"

namespace zl {

namespace io {
class BinWriter;
class RecordStream;
}  // namespace io

struct DataVecs {
  int ndprint = 100000;          // progress interval of the reader, in subjects

  // ---- the current subject ----------------------------------------------------
  std::int32_t icombi = 0;       // trait combination
  std::int32_t nr = 0;           // distinct equations (used length of jvec)
  std::int32_t nobs = 0;         // trait records
  std::int32_t kobs = 0;         // record columns (ieqnr, xcov, icov)
  std::int32_t nrgg = 0;         // length of jvec with the genetic-group equations
  // Records of its subject in the data written before it: above 0 for the
  // second and later records of a subject written record by record (its
  // residual matrix is diagonal, recode/recodedata.h)
  std::int32_t nbefore = 0;
  Arr1<double> yvec;             // 1..mobs: observations
  Arr1<std::int32_t> ynq;        // 1..mobs: trait of each record
  Arr1<std::int32_t> jvec;       // equation numbers (rows of the ordered system after renumbering)
  Arr2<std::int32_t> ieqnr;      // meff by mobs: positions in jvec, -9 none
  Arr2<std::int32_t> iraand;     // mrand by mobs: random-effect levels
  Arr2<std::int32_t> imeta;      // mmeta by mobs: control-variable levels
  Arr2<double> xcov;             // mreg by mobs: covariable basis values
  Arr2<std::int32_t> icov;       // mreg by mobs: equations of their coefficients
  Arr1<std::int32_t> igroup;     // 1..mobs: social group of each record
  Arr1<double> genprops;         // 1..nggroups: genetic-group shares of the subject's animal

  // ---- recoded-data units (52, 53, 54) -------------------------------------------
  // Writers of the recoding passes and read streams of the reading passes;
  // a stream may hold its whole file in memory.
  std::map<int, std::shared_ptr<io::BinWriter>> writers;
  std::map<int, std::shared_ptr<io::RecordStream>> streams;
  // Room for holding the recoded files in memory, in bytes; -1 is a
  // quarter of the machine's memory.
  std::int64_t hold_bytes = -1;
  // How much the reader cleared of the previous subject (so that it clears
  // only what that subject filled).
  std::int32_t prev_nobs = 0, prev_kobs = 0, prev_nrgg = 0;
  bool weight2_too = false;
  // The equation lists of the pass are rows of the ordered system (the
  // renumbered file), not set-up equation numbers; the appended group
  // equations follow the same numbering.
  bool jvec_rows = false;
  Arr2<int> cv_pol;              // (i, q): covariable i of trait q is on powers ("POL")      // records carry a second weight (decoded once per pass)
};

inline DataVecs datavecs;

}  // namespace zl
