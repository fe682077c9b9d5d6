// Fuzz target: the run-option reader, all three sources.  The input's
// first line holds the command-line words; the rest is the "RunOptions"
// file, then after a line "%%" the parameter file (whose first line may be
// a RUNOPTIONS line).
#include <sstream>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlfuzz::init_scratch("runoptions");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [first, rest] = zlfuzz::split_at(zlfuzz::bytes(data, size), "\n");
  auto [opts, par] = zlfuzz::split_at(rest, "\n%%\n");
  std::vector<std::string> args;
  std::istringstream words{std::string(first)};
  for (std::string w; words >> w;) args.push_back(w);
  args.push_back("run");
  zlfuzz::write_file("RunOptions", opts);
  zlfuzz::write_file("run.par", par);
  zl::reset_state();
  zl::set_command_line(args);
  zlfuzz::run_stage([] { zl::runoptions(); });
  return 0;
}
