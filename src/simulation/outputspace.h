// Room on the disk for the output of the runs that write one line or one
// file per replicate ("--sample", "--simul"): a count whose output cannot
// fit the free space of the working folder is refused before anything is
// written, instead of filling the disk for hours.
#pragma once

#include <cstdint>
#include <string>

namespace zl {

// The free space of a folder as the file system reports it.
struct DiskRoom {
  std::int64_t available = -1;  // bytes an unprivileged user may still write; -1 unknown
  std::int64_t unit = 1;        // allocation unit: a file takes whole units
};

// disk_room: the room in folder; available stays -1 when the file system
// cannot tell (the check then lets the run go on).
DiskRoom disk_room(const std::string& folder);

// output_need: the bytes taken by count outputs of each bytes, every one a
// file of its own rounded up to whole allocation units when unit > 1.
// Saturates at the largest 64-bit value instead of overflowing.
std::int64_t output_need(std::int64_t count, std::int64_t each, std::int64_t unit);

// check_output_room: stops the run (status 1, message to the screen and
// the log) when need bytes cannot fit room; the message names the option
// with its count and the size it would need.  Nothing happens when the
// room is unknown or large enough.
void check_output_room(const std::string& option, std::int64_t count, std::int64_t need, const DiskRoom& room);

// sample_line_bytes: the bytes of one line of samples of matrix jrand
// (every matrix when jrand < 0) as the estimates in model.cov would be
// written with the ten significant digits a drawn value has: a blank and
// the value per component, then the line end.
// Reads: model, numbers.
std::int64_t sample_line_bytes(int jrand);

// simdata_file_bytes: the bytes of one simulated data file of records
// lines of values each.  A lower estimate: every value takes at least a
// blank and one character (one column in a user format), and in the free
// format the residual, a drawn value, at least nine digits and its point.
std::int64_t simdata_file_bytes(std::int64_t records, int values, bool user_format);

// The stages' checks in the working folder, before the first sample or
// replicate is written:
// check_sample_room: simulation.nrepsim lines of sample_line_bytes(jrand).
void check_sample_room(int jrand);
// check_simulation_room: simulation.nrepsim files of simdata_file_bytes.
void check_simulation_room(std::int64_t records, int values, bool user_format);

}  // namespace zl
