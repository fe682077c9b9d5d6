// Test entry: every test runs inside a fresh scratch directory, because the
// stages read and write files in the working directory.  Tests run side by
// side, so this process and every run of the program it starts use one BLAS
// thread (none of the tests is about threads).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

int main(int argc, char** argv) {
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  setenv("OMP_NUM_THREADS", "1", 1);
  if (openblas_set_num_threads) openblas_set_num_threads(1);
  ::testing::InitGoogleTest(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelmor-test-XXXXXX").string();
  if (char* d = mkdtemp(tmpl.data())) std::filesystem::current_path(d);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
