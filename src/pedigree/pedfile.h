// The pedigree file: opening with its header scan and column check, and
// the reading of its record lines by the pedigree stages.
//
// A record is one line: the animal, its sire and its dam (0 unknown), in a
// sire model its sire and maternal grandsire, with SIRE+MGD also the
// maternal grand-dam, then the optional columns of the PEDIGREE line in
// the order of their keywords (sex code, inbreeding coefficient,
// genetic-group shares).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zl {

// open_pedfile: opens filenames.pedfile on input unit iun and positions it
// at its first record.  The first opening of a file (pheadset clear)
// counts its header lines ("#" first) and checks the first three columns
// of every record line.  A missing or unopenable file, a file without
// records and a bad column stop the run.
void open_pedfile(int iun);

// rewind_pedfile: puts the open file back at its first record.
void rewind_pedfile(int iun);

// check_pedfile: the column check of open_pedfile; stops at the first line
// whose animal, sire or dam is no integer, with a diagnosis.
void check_pedfile(int iun);

namespace pedfile {

// Columns (from 1) of the values a record reader takes.  The group shares
// take nggroups columns, so a keyword after "+GGRP" on the PEDIGREE line
// stands that many columns further on than its keyword number.
struct Layout {
  int nid = 3;       // identity columns
  int sexcol = 0;    // sex code, 0 none
  int inbrcol = 0;   // inbreeding coefficient, 0 none
  int ggcol = 0;     // first group share, 0 none
  int ngg = 0;       // number of shares
  int width = 3;     // columns a record must hold
};
Layout layout();

// True for a line of blanks (and tabs).
bool blank(std::string_view s);

// One record line split into its items.
struct Items {
  std::vector<std::string_view> v;
  void split(std::string_view line);
  int size() const { return static_cast<int>(v.size()); }
};

// shown_name: the pedigree file in use, quoted, for a message; the
// reduced file is named with the user's file it was made from.
std::string shown_name();

// read_error: "Read error encountered for pedigree file" with the number of
// records read before; ends the run.
[[noreturn]] void read_error(std::int64_t nrec, std::string_view line);

// next_record: the next non-blank line of the pedigree file open on unit
// iun, split into it; false at the end of the file.  A failed read ends the
// run through read_error with nrec, the records read before.
bool next_record(int iun, std::int64_t nrec, std::string_view& line, Items& it);

// report_unlisted: the screen and log line that n animals of the data
// have no line of their own in the user's pedigree file and are taken as
// base animals: a pedigree cut short changes the analysis without any
// other sign.  Nothing for n = 0.
void report_unlisted(std::int64_t n);

// data_identity: the animal identity a data value gives, truncated toward
// zero; values beyond the 64-bit range (and NaN) are kept at its ends, so
// that the caller's range check sees them.
std::int64_t data_identity(double v);

// data_animal: the animal identity that value v of data column col of
// trait q gives, in the record just read (datafile.ndatrec): a whole
// number from 1 to 2147483647 as it stands.  A fraction stops the run
// (stop_fraction: 0.5 is no animal 0, 14.5 no animal 14), and so does any
// other value, each naming the data file, the record, its line, the
// column and the value.
std::int32_t data_animal(double v, int col, int q);

// identities_in_range: the identity columns id[0..nid) of a pedigree
// record hold codes an animal may have: the animal (column 1) a whole
// number from 1 to 2147483647, the sire, the dam (columns 2 and 3) and the
// maternal grand-dam (column 4) 0, unknown, or one such.
bool identities_in_range(const std::int64_t* id, int nid);

// check_record: the check of the identity columns id[0..nid) (4 with
// SIRE+MGD) of record rec (from 1) of the pedigree file open on unit iun,
// the line just read: their ranges (each fault naming the column and the
// value), the animal apart from its parents and after them, the sire
// apart from the dam unless selfing or a sire model allows it.  Every
// fault of the record is listed, then the run stops naming the file, the
// record and its line.
void check_record(const std::int64_t* id, int nid, int iun, std::int64_t rec);

// The values of one pedigree record: its identity columns (the animal,
// then its parents as the file gives them, 0 unknown), and, where the
// layout has them, its sex code (-1 none), inbreeding coefficient and
// genetic-group shares (whole numbers, as written).
struct Record {
  std::int64_t id[4] = {0, 0, 0, 0};
  int sex = -1;
  double inbr = 0.0;
  std::vector<std::int64_t> shares;
};

// record_values: the values of a record as a message lists them, each
// after a blank: identity columns, then those of layout L in file order.
std::string record_values(const Record& r, const Layout& L);

// check_repeat: record rec (from 1) of the pedigree file open on unit
// iun, the line just read with the values now, lists again the animal of
// an earlier record, whose values were before.  An animal may be listed
// twice only with the same values in every column of layout L (its
// parents, sex, inbreeding coefficient and group shares): a repeat that
// agrees is passed (with warn, one warning line names it); any other
// stops the run, naming the file, both records with their lines (the
// earlier found by reading the file again), the animal and each column
// that differs with both values.  One check for every form of the file,
// whichever stage reads it.
void check_repeat(const Record& before, const Record& now, const Layout& L, int iun, std::int64_t rec, bool warn);

// sum_line: a count line of the pedigree summary ("SumPedigree.out") and
// the screen: the label from column 2, "=" in column 45, the count in the
// 10 columns after it.
std::string sum_line(std::string_view label, std::int64_t n);

}  // namespace pedfile

}  // namespace zl
