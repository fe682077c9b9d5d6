// Small file helpers shared by the tests (they run in a scratch directory).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace zl::testing_files {

// The whole content of a file, bytes as they are ("" when it is missing).
inline std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

}  // namespace zl::testing_files
