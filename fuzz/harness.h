// Shared set-up of the fuzz targets: each target writes the input bytes to
// files in a private scratch directory and runs the real reader on them.
// A stop (zl::Stop) is the normal end of a run on bad input; an internal
// fault (any other exception, status 2) is a finding and aborts, so the
// fuzzer keeps the input.  Sanitizer reports, crashes and hangs are caught
// by the fuzzer itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/zlmroutines.h"
#include "io/textin.h"
#include "io/units.h"
#include "run/runoptions.h"
#include "run/zelmor.h"
#include "state/reset.h"

namespace zlfuzz {

namespace fs = std::filesystem;

// Files written once per process (fixed inputs); everything else in the
// scratch directory is removed after each input, so no run sees the
// outputs (such as reusable inverse files) of the one before.
inline std::set<std::string>& fixed_files() {
  static std::set<std::string> s;
  return s;
}

inline void write_file(const std::string& name, std::string_view bytes) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

inline void fixed_file(const std::string& name, std::string_view bytes) {
  write_file(name, bytes);
  fixed_files().insert(name);
}

// Enters a fresh scratch directory and silences the program's screen
// output (the fuzzer reports on standard error).
inline void init_scratch(const char* target) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("zelmor-fuzz-") + target + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) std::abort();
  fs::current_path(buf.data());
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
  }
}

// Copies an input file of an end-to-end case into the scratch directory
// as a fixed file.
inline void copy_case_file(const std::string& case_name, const std::string& name) {
  fs::copy_file(fs::path(ZELMOR_CASES_DIR) / case_name / name, name, fs::copy_options::overwrite_existing);
  fixed_files().insert(name);
}

inline void clean_scratch() {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fs::current_path(), ec)) {
    if (!fixed_files().count(e.path().filename().string())) fs::remove_all(e.path(), ec);
  }
}

// Runs the program with the given command-line words up to until (the
// stage the target exercises; later stages would only cost time per input);
// a status other than 0 or 1 is an internal fault.
inline void run_program(const std::vector<std::string>& args, zl::RunUntil until) {
  zl::reset_state();
  std::vector<std::string> argv_s{"zelmor"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  int status = zl::zelmor_main(static_cast<int>(argv_s.size()), argv.data(), until);
  clean_scratch();
  if (status != 0 && status != 1) std::abort();
}

// Runs one stage (or a few) the way a run would: a Stop is the normal end
// on bad input, any other exception is an internal fault.
template <class F>
void run_stage(F&& f) {
  try {
    f();
  } catch (const zl::Stop&) {
  }
  zl::io::close_all_units();
  zl::close_all_inputs();
  clean_scratch();
}

// The parameter file of the example analysis (weight, herd, animal with
// its pedigree) with the given data and pedigree file names.
inline std::string example_parfile(const std::string& data, const std::string& ped) {
  return "ANALYSIS UNI\nDATA " + data + "\n  animal\n  herd 10\n  weight\nEND\nPEDIGREE " + ped +
         "\nMODEL\n  FIX herd\n  RAN animal NRM\n  TRAIT weight\nEND\n"
         "VARIANCE animal 1\n  40.0\nVARIANCE residual 1\n  60.0\n";
}

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first occurrence of sep: the part before and the
// part after (empty when sep is missing).
inline std::pair<std::string_view, std::string_view> split_at(std::string_view s, std::string_view sep) {
  auto p = s.find(sep);
  if (p == std::string_view::npos) return {s, {}};
  return {s.substr(0, p), s.substr(p + sep.size())};
}

}  // namespace zlfuzz
