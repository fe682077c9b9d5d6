// Fuzz target: the data record reader.  The input is the data file of the
// example analysis; the run goes on through the recoding pass, the
// last pass over the data file before the analysis.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlfuzz::init_scratch("datafile");
  zlfuzz::copy_case_file("parfile_example", "example.ped");
  zlfuzz::fixed_file("run.par", zlfuzz::example_parfile("d.dat", "example.ped"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zlfuzz::write_file("d.dat", zlfuzz::bytes(data, size));
  zlfuzz::run_program({"--batch", "run"}, zl::RunUntil::Recoding);
  return 0;
}
