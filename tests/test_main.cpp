// Test entry: every test runs inside a fresh scratch directory, because the
// stages read and write files in the working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelmor-test-XXXXXX").string();
  if (char* d = mkdtemp(tmpl.data())) std::filesystem::current_path(d);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
