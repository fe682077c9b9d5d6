// Test entry: every test runs inside a fresh scratch directory, because the
// stages read and write files in the working directory; a process that runs
// many tests (CI runs them in a few processes) gives each its own.  Tests
// run side by side, so this process and every run of the program it starts
// use one BLAS thread (none of the tests is about threads).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

// ScratchPerTest: before each test, an empty directory under the process's
// own becomes the working directory; after it, the directory goes.
class ScratchPerTest : public ::testing::EmptyTestEventListener {
 public:
  explicit ScratchPerTest(std::filesystem::path root) : root_(std::move(root)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    std::error_code ec;
    dir_ = root_ / std::to_string(++count_);
    std::filesystem::create_directory(dir_, ec);
    std::filesystem::current_path(dir_, ec);
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    std::filesystem::current_path(root_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path root_, dir_;
  long count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  setenv("OMP_NUM_THREADS", "1", 1);
  if (openblas_set_num_threads) openblas_set_num_threads(1);
  ::testing::InitGoogleTest(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelmor-test-XXXXXX").string();
  if (char* d = mkdtemp(tmpl.data())) {
    std::filesystem::current_path(d);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchPerTest(d));
  }
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
