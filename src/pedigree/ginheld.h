// The elements of a checked general inverse, held for the run: the check
// of "NAME.gin" parses the text once and writes every element, as read,
// to the binary file "ginverse_NAME.bin"; the structure of the equations,
// every assembly, the derivative sweeps, the EM steps and the accuracy step
// read that file instead of parsing the text again.  A later run in the
// same folder takes the file in place of the text while the text holds the
// bytes it was read from (a 128-bit digest of the whole text, whatever its
// size and time of last change) and the binary file is whole (its closing
// checksum); otherwise it is written anew, with a screen line when one of
// another text or a damaged one was there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/binfile.h"

namespace zl {

// Kind code of the held file, written with its identity.
constexpr std::int32_t kCacheGinHeld = 14;

// held_gin_name: "ginverse_" followed by the name of random effect irand
// and ".bin".
std::string held_gin_name(int irand);

// One block of elements in the order of the text: column, row and value
// of the k-th at col[k], row[k], val[k], k < n.
struct GinBlock {
  std::size_t n = 0;
  std::vector<std::int32_t> col, row;
  std::vector<double> val;
};

// gin_text_sum: the identity of a general inverse text as it is now: the
// digest of its bytes (one pass, whatever its size and time of last
// change) and of the held file's layout; a text that cannot be read gets
// a value of its own.
io::Digest gin_text_sum(const std::string& text);

// HeldGinWriter: writes the held file of one effect while its text is
// checked.  open: the identity of the text (gin_text_sum) and the log
// determinant; false when the file cannot be started.  add: one
// element.  close: the last block, the checksum, and the file under its
// name; false when a write failed (no file is then left under its name).
// failure: the report of the first failure, with the system's reason, for
// the run's stop.  A writer destroyed before close (a stop in the check)
// leaves no file.
class HeldGinWriter {
 public:
  bool open(const std::string& name, const io::Digest& text_sum, double det);
  void add(std::int32_t col, std::int32_t row, double val);
  bool close();
  io::WriteFailed failure() const { return w_.failure(); }

 private:
  void flush();
  io::BinWriter w_;
  GinBlock b_;
};

// take_held_gin: opens the held file `name` for the text whose identity
// is text_sum (gin_text_sum) and reads it whole: Ok (det set) when it
// belongs to the text as it is now and every record and
// the closing checksum are intact; Missing without a file; Foreign for the
// file of another text (or of the text before it changed, or of an earlier
// layout); Damaged otherwise.
io::CacheState take_held_gin(const std::string& name, const io::Digest& text_sum, double& det);

// held_gin_stamp: a number that changes whenever a check fills a held file
// (so that what was derived from the elements of an earlier check, such as
// their places in the equations, is not taken for the new ones).
std::uint64_t held_gin_stamp();

// for_each_held_block: streams the held file of random effect irand block
// by block, fn(block) until fn returns false.  A held file that cannot be
// opened or ends early (removed or changed under the run) stops the run
// naming it.
void for_each_held_block(int irand, const std::function<bool(const GinBlock&)>& fn);

// for_each_held_element: the same element by element, fn(row, col, value)
// in the order of the text until fn returns false.
void for_each_held_element(int irand, const std::function<bool(std::int64_t, std::int64_t, double)>& fn);

}  // namespace zl
