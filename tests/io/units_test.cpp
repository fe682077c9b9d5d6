#include "io/units.h"
#include "io/binfile.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  open_unit(kBestPoint, "bp", Mode::Replace);
  write_line(kBestPoint, "new");
  EXPECT_EQ(slurp("bp"), "old\n");
  close_all_units();
  EXPECT_EQ(slurp("bp"), "old\n");
  EXPECT_FALSE(std::filesystem::exists("bp.part"));

  open_unit(kBestPoint, "bp", Mode::Replace);
  write_line(kBestPoint, "new");
  close_unit(kBestPoint);
  EXPECT_EQ(slurp("bp"), "new\n");
  EXPECT_FALSE(std::filesystem::exists("bp.part"));
}

// The failure a call throws, with the unit closed by then.
template <class F>
WriteFailed failure_of(int u, F&& f) {
  try {
    f();
  } catch (const WriteFailed& e) {
    EXPECT_FALSE(unit_open(u));
    return e;
  }
  ADD_FAILURE() << "no WriteFailed";
  return WriteFailed("", Mode::Write, WriteFailed::Step::Write, 0, WriteFailed::Left::Cut);
}

// A full disk: a short line fails when the buffer goes out at the close, a
// line longer than the buffer at once; either names the file and ENOSPC.
TEST(Units, WritesToAFullDiskThrowAtWriteOrClose) {
  open_unit(kSumEstimates, "/dev/full", Mode::Write);
  write_line(kSumEstimates, "fits the buffer");
  WriteFailed e = failure_of(kSumEstimates, [] { close_unit(kSumEstimates); });
  EXPECT_EQ(e.file, "/dev/full");
  EXPECT_EQ(e.error, ENOSPC);
  EXPECT_EQ(e.mode, Mode::Write);
  EXPECT_EQ(e.left, WriteFailed::Left::Cut);

  open_unit(kSumEstimates, "/dev/full", Mode::Write);
  e = failure_of(kSumEstimates, [] { write_line(kSumEstimates, std::string(1 << 20, 'x')); });
  EXPECT_EQ(e.step, WriteFailed::Step::Write);
  EXPECT_EQ(e.error, ENOSPC);
}

// A Replace file that cannot take its name (a folder put there while it
// was written) leaves the earlier one and no temporary file, and says so.
TEST(Units, ReplaceThatCannotBeRenamedKeepsTheEarlierFile) {
  open_unit(kBestPoint, "bp", Mode::Replace);
  write_line(kBestPoint, "new");
  std::filesystem::create_directory("bp");
  const WriteFailed e = failure_of(kBestPoint, [] { close_unit(kBestPoint); });
  EXPECT_EQ(e.error, EISDIR);
  EXPECT_EQ(e.step, WriteFailed::Step::Rename);
  EXPECT_EQ(e.left, WriteFailed::Left::Earlier);
  EXPECT_TRUE(std::filesystem::is_directory("bp"));
  EXPECT_FALSE(std::filesystem::exists("bp.part"));
}

// A file that cannot be opened throws as a failed write does, in every
// mode and through append_line too: the unit closed, the system's reason,
// and whatever held the name before left as it was.
TEST(Units, FileThatCannotBeOpenedThrows) {
  std::filesystem::create_directory("held");
  std::ofstream("kept") << "earlier\n";
  std::filesystem::create_directory("kept.part");
  using Left = WriteFailed::Left;
  const struct {
    const char* path;
    Mode mode;
    int error;
    Left left;
  } cases[] = {
      {"held", Mode::Write, EISDIR, Left::Earlier},   {"held", Mode::Append, EISDIR, Left::Earlier},
      {"held", Mode::Replace, EISDIR, Left::Earlier}, {"kept", Mode::Replace, EISDIR, Left::Earlier},
      {"no_dir/f", Mode::Write, ENOENT, Left::None},
      {"no_dir/f", Mode::Append, ENOENT, Left::None}, {"no_dir/f", Mode::Replace, ENOENT, Left::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + std::to_string(static_cast<int>(c.mode)));
    open_unit(kCovList, "other", Mode::Write);  // closed by the failed open
    const WriteFailed e = failure_of(kCovList, [&] { open_unit(kCovList, c.path, c.mode); });
    EXPECT_EQ(e.file, c.path);
    EXPECT_EQ(e.step, WriteFailed::Step::Open);
    EXPECT_EQ(e.mode, c.mode);
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.left, c.left);
  }
  EXPECT_TRUE(std::filesystem::is_directory("held"));
  EXPECT_EQ(slurp("kept"), "earlier\n");
  EXPECT_TRUE(std::filesystem::is_directory("kept.part"));

  const WriteFailed e = failure_of(kIterates, [] { append_line(kIterates, "held", "a line"); });
  EXPECT_EQ(e.step, WriteFailed::Step::Open);
  EXPECT_EQ(e.error, EISDIR);
  std::filesystem::remove_all("held");
  std::filesystem::remove_all("kept.part");
}

// Appending past a limit on file sizes (in a child, where the limit
// cannot touch the tests): what this opening added is taken off again, an
// earlier file keeps its bytes and a new one is removed.  The child's exit
// status tells what it saw: 0 all as expected.
TEST(Units, FailedAppendLeavesTheFileAsItWas) {
  const std::string earlier = "line 1\nline 2\n";
  std::ofstream("list") << earlier;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit size{64, 64};
    setrlimit(RLIMIT_FSIZE, &size);
    int bad = 0;
    for (const char* name : {"list", "new"}) {
      try {
        open_unit(kSubSetsList, name, Mode::Append);
        write_line(kSubSetsList, "a whole line");
        write_line(kSubSetsList, std::string(100, 'x'));
        close_unit(kSubSetsList);
        bad |= 1;
      } catch (const WriteFailed& e) {
        const auto left = std::string(name) == "list" ? WriteFailed::Left::Earlier : WriteFailed::Left::None;
        if (e.error != EFBIG || e.mode != Mode::Append || e.left != left) bad |= 2;
      }
    }
    _exit(bad);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp("list"), earlier);
  EXPECT_FALSE(std::filesystem::exists("new"));
}

// Links, pointing into another folder: one planted under a temporary name
// (to a file there, or to none) is removed, not written through, so that
// the folder stays as it was, for text units and binary files alike.  A
// result file that is itself a link is written through in place (Write)
// and replaced by a regular file (Replace), as the manual says.
TEST(Units, TemporaryNameIsCreatedNewNeverThroughALink) {
  namespace fs = std::filesystem;
  fs::create_directories("other");
  std::ofstream("other/theirs") << "theirs\n";
  auto other_folder = [] {
    std::string all;
    for (const auto& e : fs::directory_iterator("other")) all += e.path().filename().string() + ":" + slurp(e.path().string()) + ";";
    return all;
  };
  const std::string before = other_folder();

  // temporary names taken by links
  fs::create_symlink("other/theirs", "bp.part");
  fs::create_symlink("other/none", "ai.part");
  fs::create_symlink("other/theirs", "cache.bin.part");
  for (const char* name : {"bp", "ai"}) {
    open_unit(kBestPoint, name, Mode::Replace);
    write_line(kBestPoint, "ours");
    close_unit(kBestPoint);
    EXPECT_EQ(slurp(name), "ours\n") << name;
    EXPECT_FALSE(fs::is_symlink(name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(name) + ".part"))) << name;
  }
  BinWriter w;
  ASSERT_TRUE(w.open("cache.bin"));
  w.i4(7).end_record();
  ASSERT_TRUE(w.close());
  EXPECT_EQ(fs::file_size("cache.bin"), 12u);
  EXPECT_EQ(other_folder(), before);

  // result files that are links
  fs::create_symlink("other/theirs", "replaced");
  open_unit(kBestPoint, "replaced", Mode::Replace);
  write_line(kBestPoint, "ours");
  close_unit(kBestPoint);
  EXPECT_FALSE(fs::is_symlink("replaced"));
  EXPECT_EQ(slurp("replaced"), "ours\n");
  EXPECT_EQ(other_folder(), before);
  fs::create_symlink("other/theirs", "in-place");
  open_unit(kSumEstimates, "in-place", Mode::Write);
  write_line(kSumEstimates, "ours");
  close_unit(kSumEstimates);
  EXPECT_TRUE(fs::is_symlink("in-place"));
  EXPECT_EQ(slurp("other/theirs"), "ours\n");
}

}  // namespace
}  // namespace zl::io
