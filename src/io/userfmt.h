// Record layouts given by a user, such as "(I6,2F10.3,1X,E12.4)".
//
// The text is parsed once, when it is read, into a list of edit
// descriptors that the fmt layer renders; anything the renderer cannot
// render is rejected then.  The text itself is never used as a format.
//
// Accepted: descriptors Iw and Iw.m, Fw.d, Ew.d and Ew.dEe, ESw.d and
// ESw.dEe, Gw.d and Gw.dEe, nX (X alone is 1X), each with an optional
// repeat count; groups in parentheses with an optional repeat count;
// items separated by commas; blanks anywhere; any letter case; the whole
// list optionally in parentheses.  Widths 1..99, repeats 1..999.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zl::io {

struct UserFormat {
  struct Item {
    char kind = 'I';  // 'I', 'F', 'E', 'S' (ES), 'G' or 'X'
    int w = 0;        // width (blanks for 'X')
    int d = 0;        // decimals, or the minimum digits of 'I'
    int e = 2;        // exponent digits
  };
  std::vector<Item> items;  // repeats and groups written out
  bool empty() const { return items.empty(); }
};

// parse_user_format: fills f from text; false with the reason in why when
// the text is no layout the renderer can render.
bool parse_user_format(std::string_view text, UserFormat& f, std::string& why);

// render: the values laid out by f, one line per pass through the layout:
// when the values outlast its descriptors a new line starts at its head.
// Values for I descriptors are rounded to the nearest integer.
std::vector<std::string> render(const UserFormat& f, const std::vector<double>& values);

}  // namespace zl::io
