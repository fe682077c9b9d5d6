// Fuzz target: the parameter-file reader.  The input is the parameter file
// of a run whose data and pedigree files are those of the example analysis;
// the run stops once the model is mapped onto the data columns.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlfuzz::init_scratch("parfile");
  zlfuzz::copy_case_file("parfile_example", "example.dat");
  zlfuzz::copy_case_file("parfile_example", "example.ped");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zlfuzz::write_file("run.par", zlfuzz::bytes(data, size));
  zlfuzz::run_program({"--batch", "run"}, zl::RunUntil::ParFile);
  return 0;
}
