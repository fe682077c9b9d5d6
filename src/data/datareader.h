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

// How a data value stands as a code (read_code).
enum class CodeRead {
  Ok,        // a whole number within the range
  Fraction,  // not a whole number (NaN included)
  Outside    // a whole number (or an infinity) outside the range
};

// read_code: the code data value v stands for, in code: v must be a whole
// number from lo to hi as it stands; a fraction, however small, is no
// code (1e-320 is neither 0 nor 1, 2.5 neither 2 nor 3).  code gets v
// truncated toward zero, kept at the ends of the 64-bit range beyond it,
// for the message of a value outside the range.  Nothing is stopped here.
CodeRead read_code(double v, std::int64_t lo, std::int64_t hi, std::int64_t& code);

// stop_fraction: ends the run for value v of data column col of trait q,
// a column of codes (an effect, a subject, a control variable, a time),
// that is not a whole number: names the data file, record rec (normally
// datafile.ndatrec, the current one) and its line (datafile.rec_line), the
// column and the value as read.
[[noreturn]] void stop_fraction(double v, int col, int q, std::int64_t rec);

// subject_identity: the identity of a subject from the value v of trait
// q's subject column (mudmap.subject(q)).  Identities are whole numbers
// from 1 to 2147483647: a fraction stops the run (stop_fraction), and so
// does any other value (never narrowed to 4 bytes first), naming the
// current record (datafile.ndatrec).
std::int64_t subject_identity(double v, int q);

}  // namespace zl
