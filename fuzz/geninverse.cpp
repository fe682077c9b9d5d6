// Fuzz target: the reader of a general inverse (".gin") and its codes file
// (".codes").  The input is the ".gin" file, then after a line "%%" the
// ".codes" file, of an animal model with four animals; the run stops after
// the check of the inverse, which every later reader relies on.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlfuzz::init_scratch("geninverse");
  zlfuzz::copy_case_file("pedigree_gin", "d.dat");
  zlfuzz::copy_case_file("pedigree_gin", "run.par");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [gin, codes] = zlfuzz::split_at(zlfuzz::bytes(data, size), "\n%%\n");
  zlfuzz::write_file("animal.gin", gin);
  zlfuzz::write_file("animal.codes", codes);
  zlfuzz::run_program({"--batch", "run"}, zl::RunUntil::Inverses);
  return 0;
}
