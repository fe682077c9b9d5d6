#include "data/datapass.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "data/datareader.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

namespace {

// left_out_zero: whether a record of the all-traits layout has, among the
// traits it holds, a covariable at exactly 0 whose zeros are to be
// ignored.  The reader examines no covariable in this layout and delivers
// such a record; the first data scan leaves it out, and so must every
// other pass, or the recoding meets records whose codes the scan never
// listed.  The test follows the scan's order: a zero met first without
// FIT or IGN handling keeps the record, for the scan to report.
bool left_out_zero(const Arr1<double>& v) {
  if (!one_line_records()) return false;
  for (int q = 1; q <= numbers.nq; ++q) {
    if (v(mudmap.tr_dcolno(q)) == static_cast<double>(datafile.missvalue(q))) continue;
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      if (v(mudmap.cv_dcolno(i, q)) != 0.0 || datafile.zerocov(i, q) == ZeroCov::Fit) continue;
      return datafile.zerocov(i, q) == ZeroCov::Ign;
    }
  }
  return false;
}

}  // namespace

DataPass::DataPass() {
  // set up
  mcol_ = max_datcol();
  // compute
  open_datfile(io::kDataIn);
}

DataPass::~DataPass() { close_input(io::kDataIn); }

bool DataPass::next_read(DataRecord& rec, bool& usable) {
  // set up: a record holds at least one value
  if (!rec.v_.allocated() || rec.v_.size() != std::max(mcol_, 1)) rec.v_.alloc("dvec", 1, std::max(mcol_, 1), 0.0);
  // compute
  int iq = 0;
  bool skip = false, eof = false;
  getrec_dvec(rec.v_, mcol_, io::kDataIn, datafile.ndatrec, datafile.ndatsub, iq, skip, eof);
  if (eof) return false;
  usable = !skip && !left_out_zero(rec.v_);
  rec.trait = iq;
  return true;
}

bool DataPass::next(DataRecord& rec) {
  // read on past the records not to be used
  bool usable = false;
  while (next_read(rec, usable))
    if (usable) return true;
  return false;
}

void DataPass::rewind() { rewind_datfile(io::kDataIn); }

void DataPass::close() { close_input(io::kDataIn); }

std::int64_t DataPass::records() const { return datafile.ndatrec; }

std::int64_t DataPass::used() const { return datafile.ndatsub; }

std::int64_t DataPass::line() const { return datafile.rec_line; }

bool SubjectBreaks::starts(const DataRecord& rec, std::int64_t& id) {
  const int sc = mudmap.subject(rec.trait);
  const bool own = sc < 1;
  id = own ? ++running_ : subject_identity(rec(sc), rec.trait);
  const bool begins = !have_ || own || prev_own_ || id != ipre_;
  have_ = true;
  prev_own_ = own;
  ipre_ = id;
  return begins;
}

std::int64_t subject_code(std::int64_t isub) {
  // a data file gone since the run read it is no reason for another stop
  std::error_code ec;
  if (!std::filesystem::exists(std::string(fmt::trim(filenames.datfile)), ec)) return 0;
  DataPass pass;
  DataRecord rec;
  SubjectBreaks breaks;
  std::int64_t n = 0, id = 0;
  while (pass.next(rec))
    if (breaks.starts(rec, id) && ++n == isub) return mudmap.subject(rec.trait) >= 1 ? id : 0;
  return 0;
}

}  // namespace zl
