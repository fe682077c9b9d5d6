// Data file layout and the counters of the current pass.
#pragma once


namespace zl {

struct DataFile {
  bool dheadset = false;
  long long nr_only = 0;  // use only the first n records
};

inline DataFile datafile;

}  // namespace zl
