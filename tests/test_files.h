// Small file helpers shared by the tests (they run in a scratch directory).
#pragma once

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zl::testing_files {

// The whole content of a file, bytes as they are ("" when it is missing).
inline std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of a text, without their newlines.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lines of a file (none when it is missing).
inline std::vector<std::string> file_lines(const std::string& name) { return split_lines(slurp(name)); }

// A text without its leading and trailing blanks.
inline std::string trim_blanks(const std::string& s) {
  const auto b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

inline void write_file(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

// The log L a run in folder dir started from: for --like1 (like1) the
// first number of "LogLikeOnly", for any other run the first
// "-- log L =" of its log "ZELMOR.log"; NaN where there is none.
inline double start_logl(const std::string& dir, bool like1) {
  double x = NAN;
  if (like1) {
    std::istringstream(slurp(dir + "/LogLikeOnly")) >> x;
    return x;
  }
  for (const std::string& l : file_lines(dir + "/ZELMOR.log"))
    if (const auto at = l.find("-- log L ="); at != std::string::npos) return std::stod(l.substr(at + 10));
  return x;
}

// How often part stands in s (overlapping places counted).
inline int count_of(const std::string& s, const std::string& part) {
  int n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

}  // namespace zl::testing_files
