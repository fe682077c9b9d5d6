#include "data/datapass.h"

#include <algorithm>

#include "data/datareader.h"
#include "io/units.h"
#include "state/datafile.h"

namespace zl {

DataPass::DataPass() {
  // set up
  mcol_ = max_datcol();
  // compute
  open_datfile(io::kDataIn);
}

DataPass::~DataPass() { close_input(io::kDataIn); }

bool DataPass::next(DataRecord& rec) {
  // set up: a record holds at least one value
  if (!rec.v_.allocated() || rec.v_.size() != std::max(mcol_, 1)) rec.v_.alloc("dvec", 1, std::max(mcol_, 1), 0.0);
  // compute: read on past the records not to be used
  for (;;) {
    int iq = 0;
    bool skip = false, eof = false;
    getrec_dvec(rec.v_, mcol_, io::kDataIn, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
    if (eof) return false;
    if (skip) continue;
    rec.trait = iq;
    return true;
  }
}

void DataPass::rewind() { rewind_datfile(io::kDataIn); }

void DataPass::close() { close_input(io::kDataIn); }

std::int64_t DataPass::records() const { return datafile.ndatrec; }

std::int64_t DataPass::used() const { return datafile.ndatsub; }

}  // namespace zl
