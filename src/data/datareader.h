// The data record reader: every pass over the data file reads it through
// these procedures (by way of DataPass), so which records are usable is
// decided in one place.  The file is read on an input unit of the text
// reader (io/textin.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/textin.h"
#include "state/arrays.h"

namespace zl {

// ---- data record reader -------------------------------------------------------

// open_datfile: opens filenames.datfile on unit iun, counts its header lines
// at the first opening of the run, positions it at the first record and
// sets datafile.ndatrec and ndatsub to 0.  A missing, unopenable or empty
// file ends the run through data_err.
void open_datfile(int iun);

// rewind_datfile: positions the data file open on iun at its first record
// and sets the counters of the pass to 0.
void rewind_datfile(int iun);

// skip_firstn: rewinds unit iun and reads past its first n non-blank lines
// (blank lines are not counted).  A file that ends first stops the run.
void skip_firstn(int iun, int n);

// getrec_dvec: reads the next record into dvec(1..mcol).  Passes over the
// data do not call it: they read through DataPass (data/datapass.h).
//   nrec, nrsub  records read and usable records (normally datafile.ndatrec
//                and ndatsub), counted up here
//   iq           trait of the record: 1 in the all-traits layout, otherwise
//                the analysis trait number (below 1 for a code not analysed)
//   llskip       the record is not to be used
//   eofile       no record was read because the file ended
// A value that is not a number or a bad trait code ends the run; a last
// record cut short by the end of the file is reported once and not used.
void getrec_dvec(Arr1<double>& dvec, int mcol, int iun, std::int64_t& nrec, std::int64_t& nrsub, int& iq,
                 bool& llskip, bool& eofile);

// data_err: appends the report of a data file error after the k message
// lines the caller has put into errl and ends the run.
//   ii  0 file not found, 1 open failure, 2 read or data error
//   n   records read successfully before the faulty one
[[noreturn]] void data_err(int ii, std::int64_t n, int k);

// Largest entry of datafile.ndatcol: the length of a record vector.
int max_datcol();

// subject_identity: the identity of a subject from its data value,
// truncated toward zero.  Identities are whole numbers from 1 to
// 2147483647; any other value (never narrowed to 4 bytes first) ends the
// run with a message naming the current record (datafile.ndatrec).
std::int64_t subject_identity(double v);

}  // namespace zl
