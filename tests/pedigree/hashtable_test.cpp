#include "pedigree/hashtable.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/zlmroutines.h"
#include "state/hash_tables.h"
#include "state/reset.h"

namespace {

using namespace zl;

using zl::testing_files::slurp;

class HashTable : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    std::filesystem::remove("ZELMOR.log");
    hash_tables.mlists = 2;
    hash_setup();
  }
  void TearDown() override { hash_deall(); }
  std::int32_t put(std::int32_t id, int list = 1, bool noadd = false) {
    std::int32_t idnew = -1;
    pos = -1;
    hash_it(id, list, idnew, pos, noadd);
    return idnew;
  }
  std::int32_t pos = 0;
};

TEST_F(HashTable, InsertionOrderCollisionsAndWrapAround) {
  // 5 and 5 + N share slot 6; the second probes on by 123 to slot 129
  EXPECT_EQ(put(5), 1);
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(put(5 + kHashSize), 2);
  EXPECT_EQ(pos, 129);
  // from slot 6,026,100 the probe wraps to slot 44
  EXPECT_EQ(put(6026099), 3);
  EXPECT_EQ(pos, 6026100);
  EXPECT_EQ(put(6026099 + kHashSize), 4);
  EXPECT_EQ(pos, 44);
  // known identities keep their numbers and do not count again
  EXPECT_EQ(put(5 + kHashSize), 2);
  EXPECT_EQ(put(5), 1);
  EXPECT_EQ(hash_tables.nlevels(1), 4);
  EXPECT_EQ(hash_tables.hlist(129, 1), 5 + kHashSize);
  EXPECT_EQ(hash_tables.running(129, 1), 2);
}

TEST_F(HashTable, LookUpZeroAndIndependentLists) {
  put(77);
  put(88);
  // look-up without insertion
  EXPECT_EQ(put(99, 1, true), 0);
  EXPECT_EQ(put(88, 1, true), 2);
  EXPECT_EQ(hash_tables.nlevels(1), 2);
  // identity 0 is never stored
  for (bool noadd : {false, true}) EXPECT_EQ(put(0, 1, noadd), 0);
  EXPECT_EQ(hash_tables.nlevels(1), 2);
  // the second list numbers on its own
  EXPECT_EQ(put(88, 2), 1);
  EXPECT_EQ(put(77, 2), 2);
  EXPECT_EQ(put(77, 1), 1);
  // a negative identity gets a slot inside the table
  EXPECT_EQ(put(-12345, 2), 3);
  EXPECT_GE(pos, 1);
  EXPECT_LE(pos, kHashSize);
  EXPECT_EQ(put(-12345, 2, true), 3);
}

TEST_F(HashTable, WarnsAboveNinetyPercentOnEveryInsertion) {
  // the count is all that decides; start just below the warning level
  hash_tables.nlevels(1) = kHashWarn - 1;
  EXPECT_EQ(put(11), kHashWarn);
  EXPECT_FALSE(std::filesystem::exists("ZELMOR.log"));
  EXPECT_EQ(put(12), kHashWarn + 1);
  EXPECT_EQ(put(13), kHashWarn + 2);
  EXPECT_EQ(put(12), kHashWarn + 1);  // a look-up does not warn
  std::string log = slurp("ZELMOR.log");
  std::string w = " \"HASH_IT\": hash table >90% full";
  auto first = log.find(w);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(w, first + 1), std::string::npos);
  EXPECT_EQ(log.find(w, log.find(w, first + 1) + 1), std::string::npos);
}

TEST_F(HashTable, StopsWhenTheListIsFullAndForABadListNumber) {
  hash_tables.nlevels(1) = kHashSize - 2;
  EXPECT_EQ(put(21), kHashSize - 1);  // the last identity a list can hold
  try {
    put(22);
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.status, 1);
  }
  std::string log = slurp("ZELMOR.log");
  EXPECT_NE(log.find(" \"HASH_IT\": size of hash table exceeded 6026179"), std::string::npos) << log;
  EXPECT_EQ(put(22, 1, true), 0);  // nothing was stored

  for (int bad : {0, 3}) {
    try {
      put(5, bad);
      FAIL() << "no stop for list " << bad;
    } catch (const Stop& s) {
      EXPECT_EQ(s.status, 1);
      EXPECT_EQ(s.text, "HASH : list no.");
    }
  }
}

}  // namespace
