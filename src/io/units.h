// Table of open text output units.
//
// Files are written on fixed unit numbers, and some services depend on
// whether a unit is open (the log, unit 99, may be held open by a stage
// across several reports).  A unit is a buffered text file; unit 6 is the
// screen and is always open.
#pragma once

#include <string>
#include <string_view>

namespace zl::io {

constexpr int kScreen = 6;

enum class Mode { Write, Append };

// open_unit: opens (creating or emptying for Write, appending for Append)
// the file on unit u, closing what was open there.  Returns false when the
// file cannot be opened; the unit is then closed.
bool open_unit(int u, const std::string& path, Mode mode);
bool unit_open(int u);
// write_line: writes s and a newline to unit u (6 = screen).  Writing to a
// unit that is not open is a programming error and throws std::logic_error.
void write_line(int u, std::string_view s);
// Flushes and closes unit u; nothing happens when it is not open.
void close_unit(int u);
// Closes every unit (end of a run, and between tests).
void close_all_units();
// Name of the file open on unit u ("" when none).
std::string unit_name(int u);

// Screen output.
void screen(std::string_view s);
void flush_screen();

}  // namespace zl::io
