// Fuzz target: the framed binary reader.  The input is read record by
// record with items of every kind, then offered to a run as the reusable
// relationship-inverse file of its pedigree; the run stops after its reuse
// test, which checks every element that later readers take.
#include "harness.h"
#include "io/binfile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlfuzz::init_scratch("binfile");
  for (const char* f : {"d.dat", "p.ped", "run.par"}) zlfuzz::copy_case_file("pedigree_nrm_reused", f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zlfuzz::write_file("nrminvers1.bin", zlfuzz::bytes(data, size));
  {
    // every item kind, in a pattern driven by the record lengths
    zl::io::BinReader in;
    if (!in.open("nrminvers1.bin")) std::abort();
    std::int32_t i = 0;
    double x = 0;
    std::string t;
    std::vector<std::int32_t> iv(8);
    std::vector<double> xv(8);
    for (int n = 0; n < 1000 && in.next_record() == zl::io::ReadStatus::Ok; ++n) {
      switch (in.left() % 5) {
        case 0: in.i4(i); in.r8(x); break;
        case 1: in.text(t, 7); break;
        case 2: in.i4s(iv.data(), 8); break;
        case 3: in.r8s(xv.data(), 8); break;
        default: in.i4(i); in.i4s(iv.data(), i & 7); break;
      }
      (void)in.record_done();
    }
    in.rewind();
    (void)in.next_record();
  }
  zlfuzz::run_program({"--batch", "run"}, zl::RunUntil::Inverses);
  return 0;
}
