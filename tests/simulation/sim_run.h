// Runs of the real program for the simulation and sampling tests: a fresh
// directory per run, the input files written into it, the screen kept.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace zl::testing {

struct ProgramRun {
  std::filesystem::path dir;
  int status = -1;
  std::string screen;
  bool shows(const std::string& s) const { return screen.find(s) != std::string::npos; }
  std::string file(const std::string& name) const { return testing_files::slurp((dir / name).string()); }
  bool has(const std::string& name) const { return std::filesystem::exists(dir / name); }
};

// A directory named name (emptied), with the given files.
inline std::filesystem::path fresh_dir(const std::string& name,
                                       const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::path d = std::filesystem::current_path() / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  for (const auto& [f, text] : files) testing_files::write_file((d / f).string(), text);
  return d;
}

// Runs the program in dir with args (no standard input, one BLAS thread).
inline ProgramRun run_program(const std::filesystem::path& dir, const std::string& args) {
  ProgramRun r;
  r.dir = dir;
  const std::string cmd = "cd '" + dir.string() + "' && OPENBLAS_NUM_THREADS=1 '" + ZELMOR_EXE + "' " + args +
                          " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.screen = testing_files::slurp((dir / "screen.txt").string());
  return r;
}

// The blank-separated numbers of every line of a text.
inline std::vector<std::vector<double>> table(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    double x = 0.0;
    while (ls >> x) row.push_back(x);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

}  // namespace zl::testing
