// The data record reader: every pass over the data file reads it through
// these procedures, so which records are usable is decided in one place.
//
// Text input files are opened on unit numbers like the output units: the
// caller picks the unit, opens the file, passes the unit to the reader and
// closes it.  The reader never closes a file itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/arrays.h"

namespace zl {

// ---- text input units --------------------------------------------------------

// open_input: opens an existing regular file for reading on unit iun
// (closing what was open there).  False when it cannot be opened.
bool open_input(int iun, const std::string& path);
bool input_open(int iun);
void close_input(int iun);
void close_all_inputs();

// Result of reading one line.
enum class LineRead { Ok, Eof, Error };
// next_input_line: the next line of unit iun without its line end; the view
// stays valid until the next read on the unit.
LineRead next_input_line(int iun, std::string_view& line);
// rewind_input: positions unit iun at its first line.
bool rewind_input(int iun);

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

// read_ints: reads n integers in free format from unit iun, starting on a
// new line and going on over line ends; the rest of the last line is
// passed over.  Eof when the file ends first, Error for an item that is
// not an integer.
LineRead read_ints(int iun, int n, std::int64_t* v);

}  // namespace zl
