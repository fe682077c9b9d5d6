// A general inverse file and the elements its check holds for the run
// ("ginverse_NAME.bin"), for tests of the stages that read them without
// running the check.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "io/fmt.h"
#include "pedigree/ginheld.h"
#include "state/model_record.h"
#include "test_files.h"

namespace zl::testing_gin {

// write_held: "NAME.gin" (NAME the name of random effect irand) with text,
// and its held elements as the check writes them: the first non-blank line
// the log determinant, then one "column row value" element per line.
inline void write_held(int irand, const std::string& text) {
  const std::string name = std::string(fmt::trim(model.krandom(irand))) + ".gin";
  testing_files::write_file(name, text);
  std::istringstream in(text);
  std::string line;
  double det = 0.0;
  while (std::getline(in, line) && line.find_first_not_of(" \t\r") == std::string::npos) {
  }
  std::istringstream(line) >> det;
  HeldGinWriter w;
  w.open(held_gin_name(irand), gin_text_sum(name), det);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::int32_t c = 0, r = 0;
    double v = 0.0;
    if (l >> c >> r >> v) w.add(c, r, v);
  }
  w.close();
}

// cut_held: the held file of effect irand without its last `bytes` bytes.
inline void cut_held(int irand, std::uintmax_t bytes) {
  const std::string held = held_gin_name(irand);
  std::filesystem::resize_file(held, std::filesystem::file_size(held) - bytes);
}

}  // namespace zl::testing_gin
