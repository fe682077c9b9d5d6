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
  // The line of the data file where the record last read began, for
  // messages that name a value of it.
  std::int64_t line() const;

 private:
  int mcol_ = 0;
};

// SubjectBreaks: how the passes that read the data subject by subject (the
// recoding pass, the simulation's coding pass) group the usable records:
// a subject begins at a record whose identity differs from the record
// before's, and every record of a trait without a subject column is a
// subject of its own (its identity the running number of such records).
class SubjectBreaks {
 public:
  // starts: whether rec begins a subject (the first record does); its
  // subject's identity into id.
  bool starts(const DataRecord& rec, std::int64_t& id);

 private:
  bool have_ = false, prev_own_ = false;
  std::int64_t ipre_ = 0, running_ = 0;
};

// subject_code: the identity (code in the data) of subject isub, numbered
// 1, 2, ... as those passes number them, found by reading the data file
// anew; 0 when the subject has no code (a record of a trait without a
// subject column), the data have fewer subjects or the data file is gone.
// For the messages of the later passes, which know a subject by its
// running number only; opens and closes the data file itself.
std::int64_t subject_code(std::int64_t isub);

}  // namespace zl
