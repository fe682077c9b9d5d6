// Data file layout and the counters of the current pass.
#pragma once

#include <cstdint>
#include <string>

#include "state/arrays.h"
#include "state/model_record.h"
#include "state/options.h"

namespace zl {

// The missing-value code of a trait whose TRAIT line gives none.
inline constexpr int kNoMissingCode = -123456789;

struct DataFile {
  bool dheadset = false;
  long long nr_only = 0;  // use only the first n records

  // ---- data file layout from the parameter file reader --------------------
  Arr1<int> ndatcol{"ndatcol", -1, 42};                  // columns of the records of each trait
  Arr2<std::string> colname{"colname", 1, 49, 1, 42};    // column names per trait, in file order
  Arr2<int> mlevels{"mlevels", 1, 49, 1, 42, -1};        // declared maximum levels; -1 none
  Arr1<int> missvalue{"missvalu", 1, 42, kNoMissingCode};  // missing-value code per trait
  bool renumber_iq = false;                              // data trait codes are renumbered
  bool eq_given = false;                                 // "EQ" written on the MODEL line: with
                                                         // renumbered traits, still one data
                                                         // line for all traits
  Arr1<int> iq_newno{"iq_newno", -1, 42, -1};            // analysis trait of each data code
  Arr1<int> iq_oldno{"iq_oldno", -1, 42, -1};            // data code of each analysis trait
  int rrc_minval = 0;                                    // range of the first RR control variable
  int rrc_maxval = 0;

  // ---- data record reader ---------------------------------------------------
  int nskip_drecs = 0;          // header lines of the data file
  bool dataheader = false;      // the data file has header lines
  std::int64_t ndatrec = 0;     // records read in the current pass
  std::int64_t ndatsub = 0;     // usable records read in the current pass
  std::int64_t rec_line = 0;    // line of the data file where the last record read began
  bool trunc_warned = false;    // the incomplete last record has been reported
  // Values after a record's last column on its line, per trait, counted
  // until a pass first reaches the end of the file: a count above 0 on
  // every line says a column is missing from the DATA block.
  bool extra_done = false;                                 // counted and reported
  Arr1<std::int64_t> extra_recs{"xtrarecs", 1, 42, 0};     // records counted
  Arr1<int> extra_min{"xtramin", 1, 42, 0};                // fewest values left over on a line
  Arr2<ZeroCov> zerocov{"zerocov", 1, 19, 1, 42, ZeroCov::Error};  // model.covzer decoded when the file is opened
};

inline DataFile datafile;

// one_line_records: each data line holds every trait (one model for all
// traits), also with renumbered traits under "MODEL EQ"; otherwise each
// line leads with its trait code.
inline bool one_line_records() { return options.equal_model && (!datafile.renumber_iq || datafile.eq_given); }

}  // namespace zl
