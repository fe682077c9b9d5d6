// Fuzz target: the data record reader.  The input is the data file of the
// example analysis; the whole run goes on as far as it can.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlfuzz::init_scratch("datafile");
  zlfuzz::copy_case_file("parfile_example", "example.ped");
  zlfuzz::fixed_file("run.par",
                     "ANALYSIS UNI\nDATA d.dat\n  animal\n  herd 10\n  weight\nEND\nPEDIGREE example.ped\n"
                     "MODEL\n  FIX herd\n  RAN animal NRM\n  TRAIT weight\nEND\n"
                     "VARIANCE animal 1\n  40.0\nVARIANCE residual 1\n  60.0\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zlfuzz::write_file("d.dat", zlfuzz::bytes(data, size));
  zlfuzz::run_program({"--batch", "run"});
  return 0;
}
