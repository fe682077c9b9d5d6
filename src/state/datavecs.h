// The current subject's records as delivered by the recoded-data reader.
#pragma once


namespace zl {

struct DataVecs {
  int ndprint = 100000;
};

inline DataVecs datavecs;

}  // namespace zl
