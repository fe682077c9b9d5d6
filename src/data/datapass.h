// One pass over the usable records of the data file.  Every pass over the
// data reads it this way, so which records are used, how they are counted
// and how a bad file ends the run are decided once (by getrec_dvec, the
// record reader underneath).
//
//   DataPass pass;                         // opens the data file
//   DataRecord rec;
//   while (pass.next(rec)) {
//     int q = rec.trait;
//     double y = rec(mudmap.tr_dcolno(q));  // value of data column tr_dcolno(q)
//     ...
//   }                                      // the file closes with the pass
//
// next() hands out usable records only: records of traits not analysed,
// with the trait at its missing code, with a zero covariable to be
// ignored, outside the control-variable range kept or beyond the first
// NR_ONLY usable ones are read, counted and passed over.  The counters of
// the pass are datafile.ndatrec (records read, used or not; messages name
// records by it) and datafile.ndatsub (usable records).
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

// One data record: its trait and its values by data column.
class DataRecord {
 public:
  // Trait of the record: 1 in the all-traits layout (one record holds
  // every trait), otherwise the analysis trait number, 1..numbers.nq.
  int trait = 0;

  // Value of data column col, 1..DataPass::columns() (checked in test
  // builds).  In the trait-first layout column 1 holds the trait number.
  double operator()(int col) const { return v_(col); }
  // The values as one array: values()[col - 1] is column col.
  const double* values() const { return v_.data(); }

 private:
  friend class DataPass;
  Arr1<double> v_;
};

class DataPass {
 public:
  // Opens filenames.datfile at its first record with the counters at 0
  // (header lines are counted at the first opening of the run).  A
  // missing, unopenable or empty file ends the run.
  DataPass();
  // Closes the data file.
  ~DataPass();
  DataPass(const DataPass&) = delete;
  DataPass& operator=(const DataPass&) = delete;

  // next: the next usable record into rec; false when the file has ended.
  // A value that is not a number or a bad trait code ends the run; a last
  // record cut short by the end of the file is reported once and not used.
  bool next(DataRecord& rec);
  // next_read: the next record read, used or not, into rec, and whether
  // next would hand it out; false when the file has ended.  The values of
  // a record of a trait not analysed (rec.trait below 1) are not read.
  // For the passes that must know what was left out.
  bool next_read(DataRecord& rec, bool& usable);

  // rewind: back to the first record, counters at 0.
  void rewind();
  // close: closes the data file before the pass goes out of scope.
  void close();

  // Values per record: the widest record of the data layout.
  int columns() const { return mcol_; }
  // Records read so far in this pass, used or not.
  std::int64_t records() const;
  // Usable records so far in this pass.
  std::int64_t used() const;

 private:
  int mcol_ = 0;
};

}  // namespace zl
