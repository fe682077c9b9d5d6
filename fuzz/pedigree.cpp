// Fuzz target: the pedigree reader.  The input is the pedigree file of the
// example analysis; the run goes on through the relationship inverse.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlfuzz::init_scratch("pedigree");
  zlfuzz::copy_case_file("parfile_example", "example.dat");
  zlfuzz::fixed_file("run.par", zlfuzz::example_parfile("example.dat", "p.ped"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zlfuzz::write_file("p.ped", zlfuzz::bytes(data, size));
  zlfuzz::run_program({"--batch", "run"}, zl::RunUntil::Inverses);
  return 0;
}
