#include "io/units.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zl::io {
namespace {

using testing_files::slurp;

// A Replace file takes its name at close_unit; a run that stops with it
// open (close_all_units) leaves the old file and no temporary one.
TEST(Units, ReplaceFileTakesItsNameWhenClosed) {
  std::ofstream("bp") << "old\n";
  ASSERT_TRUE(open_unit(kBestPoint, "bp", Mode::Replace));
  write_line(kBestPoint, "new");
  EXPECT_EQ(slurp("bp"), "old\n");
  close_all_units();
  EXPECT_EQ(slurp("bp"), "old\n");
  EXPECT_FALSE(std::filesystem::exists("bp.part"));

  ASSERT_TRUE(open_unit(kBestPoint, "bp", Mode::Replace));
  write_line(kBestPoint, "new");
  close_unit(kBestPoint);
  EXPECT_EQ(slurp("bp"), "new\n");
  EXPECT_FALSE(std::filesystem::exists("bp.part"));
}

}  // namespace
}  // namespace zl::io
