#include "io/binfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zl::io {
namespace {

TEST(BinFile, RecordsRoundTrip) {
  BinWriter w;
  ASSERT_TRUE(w.open("a.bin"));
  std::int32_t iv[3] = {1, -2, 3};
  w.i4(7).r8(2.5).text("abc", 5).end_record();
  w.i4s(iv, 3).end_record();
  w.end_record();  // an empty record is a record
  ASSERT_TRUE(w.close());

  BinReader r;
  ASSERT_TRUE(r.open("a.bin"));
  ASSERT_EQ(r.next_record(), ReadStatus::Ok);
  std::int32_t i;
  double x;
  std::string s;
  EXPECT_TRUE(r.i4(i) && r.r8(x) && r.text(s, 5));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(x, 2.5);
  EXPECT_EQ(s, "abc  ");
  EXPECT_TRUE(r.record_done());
  ASSERT_EQ(r.next_record(), ReadStatus::Ok);
  std::int32_t back[3];
  EXPECT_TRUE(r.i4s(back, 3));
  EXPECT_EQ(back[1], -2);
  ASSERT_EQ(r.next_record(), ReadStatus::Ok);
  EXPECT_TRUE(r.record_done());
  EXPECT_EQ(r.next_record(), ReadStatus::End);
}

TEST(BinFile, ShortRecordsAndBrokenFramesAreDetected) {
  BinWriter w;
  ASSERT_TRUE(w.open("b.bin"));
  w.i4(1).i4(2).end_record();
  w.r8(3.0).end_record();
  ASSERT_TRUE(w.close());

  BinReader r;
  ASSERT_TRUE(r.open("b.bin"));
  ASSERT_EQ(r.next_record(), ReadStatus::Ok);
  double x;
  std::int32_t i;
  EXPECT_TRUE(r.i4(i));
  EXPECT_FALSE(r.r8(x));  // 4 bytes left, 8 asked: a stale layout
  EXPECT_FALSE(r.record_done());
  r.close();

  // Cut the file inside its second record.
  std::ifstream in("b.bin", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::ofstream("c.bin", std::ios::binary) << all.substr(0, all.size() - 3);
  ASSERT_TRUE(r.open("c.bin"));
  EXPECT_EQ(r.next_record(), ReadStatus::Ok);
  EXPECT_EQ(r.next_record(), ReadStatus::Bad);

  // A text file is not a record file.
  std::ofstream("d.bin") << "hello world, not binary\n";
  ASSERT_TRUE(r.open("d.bin"));
  EXPECT_EQ(r.next_record(), ReadStatus::Bad);
}

TEST(BinFile, ChecksumRecordFindsAnyDamagedByte) {
  auto write = [](bool with_sum) {
    BinWriter w;
    EXPECT_TRUE(w.open("c.bin"));
    w.i4(3).i4(4).end_record();
    for (int k = 1; k <= 3; ++k) w.i4(k).i4(k).r8(1.0 / k).end_record();
    if (with_sum) {
      EXPECT_TRUE(w.checksum_record());
    }
    EXPECT_TRUE(w.close());
  };
  auto intact = [] {
    BinReader r;
    EXPECT_TRUE(r.open("c.bin"));
    EXPECT_EQ(r.next_record(), ReadStatus::Ok);
    return r.rest_intact();
  };
  write(true);
  EXPECT_TRUE(intact());
  std::ifstream in("c.bin", std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // one flipped bit anywhere after the first record, including the
  // checksum record itself
  for (std::size_t at = 16; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    std::ofstream("c.bin", std::ios::binary) << bad;
    EXPECT_FALSE(intact()) << at;
  }
  // a file without the record, a record after it, a cut file
  write(false);
  EXPECT_FALSE(intact());
  std::ofstream("c.bin", std::ios::binary) << good << good.substr(0, 16);
  EXPECT_FALSE(intact());
  std::ofstream("c.bin", std::ios::binary) << good.substr(0, good.size() - 1);
  EXPECT_FALSE(intact());
}

// A file takes its name only when closed after whole writes: a writer that
// is abandoned (a stop while writing) or destroyed leaves the old file and
// no temporary one.
TEST(BinFile, FileTakesItsNameOnlyWhenWhole) {
  auto first_int = [] {
    BinReader r;
    std::int32_t v = -1;
    EXPECT_TRUE(r.open("w.bin") && r.next_record() == ReadStatus::Ok && r.i4(v));
    return v;
  };
  {
    BinWriter w;
    ASSERT_TRUE(w.open("w.bin"));
    w.i4(1).end_record();
    EXPECT_FALSE(std::filesystem::exists("w.bin"));  // still under its temporary name
    EXPECT_TRUE(std::filesystem::exists(temp_name("w.bin")));
    ASSERT_TRUE(w.close());
  }
  EXPECT_EQ(first_int(), 1);
  {
    BinWriter w;
    ASSERT_TRUE(w.open("w.bin"));
    w.i4(2).end_record();
  }  // destroyed without close
  EXPECT_EQ(first_int(), 1);
  BinWriter w;
  ASSERT_TRUE(w.open("w.bin"));
  w.i4(3).end_record();
  w.abandon();
  EXPECT_FALSE(w.close());
  EXPECT_EQ(first_int(), 1);
  EXPECT_FALSE(std::filesystem::exists(temp_name("w.bin")));
}

// A folder where the file goes: the opening fails before anything is
// written (the rename at the end could not replace it); one put there
// while the file is written fails the rename.  Either way the failure
// carries the system's reason for the stop to name, the folder stays and
// no temporary file is left.  A link to a folder the rename replaces.
TEST(BinFile, FolderWhereTheFileGoesIsTheCauseOfTheFailure) {
  std::filesystem::create_directory("f.bin");
  BinWriter w;
  EXPECT_FALSE(w.open("f.bin"));
  EXPECT_FALSE(w.end_record());
  EXPECT_FALSE(w.close());
  WriteFailed e = w.failure();
  EXPECT_EQ(e.file, "f.bin");
  EXPECT_EQ(e.step, WriteFailed::Step::Open);
  EXPECT_EQ(e.error, EISDIR);
  EXPECT_FALSE(std::filesystem::exists(temp_name("f.bin")));

  ASSERT_TRUE(w.open("g.bin"));
  w.i4(1).end_record();
  std::filesystem::create_directory("g.bin");
  EXPECT_FALSE(w.close());
  e = w.failure();
  EXPECT_EQ(e.file, "g.bin");
  EXPECT_EQ(e.step, WriteFailed::Step::Rename);
  EXPECT_EQ(e.error, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory("g.bin"));
  EXPECT_FALSE(std::filesystem::exists(temp_name("g.bin")));
  std::filesystem::remove_all("f.bin");
  std::filesystem::remove_all("g.bin");

  // a link to a folder is no folder there: the file takes the link's place
  std::filesystem::create_directory("real");
  std::filesystem::create_directory_symlink("real", "h.bin");
  ASSERT_TRUE(w.open("h.bin"));
  w.i4(1).end_record();
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status("h.bin")));
  EXPECT_TRUE(std::filesystem::is_empty("real"));
  std::filesystem::remove("h.bin");
  std::filesystem::remove_all("real");
}

// The identity of a reusable file: kind and checksum must both match and
// end the record; an order must be a permutation that its inverse undoes.
TEST(BinFile, IdentityAndPermutationChecks) {
  BinWriter w;
  ASSERT_TRUE(w.open("id.bin"));
  w.i4(7);
  put_identity(w, 12, 0x0123456789abcdefull);
  w.end_record();
  ASSERT_TRUE(w.close());
  struct {
    std::int32_t kind;
    std::uint64_t id;
    bool ok;
  } cases[] = {{12, 0x0123456789abcdefull, true}, {11, 0x0123456789abcdefull, false},
               {12, 0x0123456789abcdeeull, false}, {12, 0x1123456789abcdefull, false}};
  for (const auto& c : cases) {
    BinReader r;
    std::int32_t v = 0;
    ASSERT_TRUE(r.open("id.bin") && r.next_record() == ReadStatus::Ok && r.i4(v));
    EXPECT_EQ(take_identity(r, c.kind, c.id), c.ok) << c.kind << " " << c.id;
  }
  // a digest: both halves count, and an identity of the other width is
  // never taken, whatever its number
  const Digest d{0x0123456789abcdefull, 0xfedcba9876543210ull};
  ASSERT_TRUE(w.open("id.bin"));
  put_identity(w, 12, d);
  w.end_record();
  ASSERT_TRUE(w.close());
  struct {
    std::int32_t kind;
    Digest id;
    bool ok;
  } dcases[] = {{12, d, true}, {11, d, false}, {12, {d.lo ^ 1, d.hi}, false}, {12, {d.lo, d.hi ^ (1ull << 63)}, false}};
  for (const auto& c : dcases) {
    BinReader r;
    ASSERT_TRUE(r.open("id.bin") && r.next_record() == ReadStatus::Ok);
    EXPECT_EQ(take_identity(r, c.kind, c.id), c.ok) << c.kind << " " << c.id.lo << " " << c.id.hi;
  }
  BinReader wide;
  ASSERT_TRUE(wide.open("id.bin") && wide.next_record() == ReadStatus::Ok);
  EXPECT_FALSE(take_identity(wide, 12, d.lo));
  BinReader narrow;
  ASSERT_TRUE(w.open("id.bin"));
  put_identity(w, 12, d.lo);
  w.end_record();
  ASSERT_TRUE(w.close());
  ASSERT_TRUE(narrow.open("id.bin") && narrow.next_record() == ReadStatus::Ok);
  EXPECT_FALSE(take_identity(narrow, 12, d));

  const std::int32_t p[4] = {2, 4, 1, 3}, q[4] = {3, 1, 4, 2};
  EXPECT_TRUE(permutation_pair(p, q, 4));
  const std::int32_t twice[4] = {2, 2, 1, 3}, out[4] = {2, 5, 1, 3}, flipped[4] = {2, 4, 1, 11};
  EXPECT_FALSE(permutation_pair(twice, q, 4));
  EXPECT_FALSE(permutation_pair(out, q, 4));
  EXPECT_FALSE(permutation_pair(flipped, q, 4));
  EXPECT_FALSE(permutation_pair(p, p, 4));
}

}  // namespace
}  // namespace zl::io
