// Relationship inverses of a pedigree in which one sire, numbered above all
// his mates, has thousands of them: the shape of an artificial-insemination
// bull whose identity follows birth order.  The large version guards the
// files byte for byte against a recorded checksum; the small one is
// checked against dense algebra.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "io/units.h"
#include "pedigree/nrminverse.h"
#include "pedtest_util.h"
#include "base/zlmroutines.h"
#include "state/nrminverse_record.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/reset.h"
#include "test_files.h"

namespace {

using namespace zl;
using namespace pedtest;
namespace fs = std::filesystem;

// ---- SHA-256 of a byte string ----------------------------------------------

std::string sha256(const std::string& msg) {
  static const std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = msg;
  std::uint64_t bits = static_cast<std::uint64_t>(msg.size()) * 8;
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int b = 0; b < 4; ++b) w[i] = (w[i] << 8) | static_cast<unsigned char>(m[off + 4 * i + b]);
    }
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  char out[65];
  for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return std::string(out, 64);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- the pedigree ------------------------------------------------------------

// many_mates: 20 base sires (identities 1-20) and 60 base dams (21-80);
// ndams dams (101 on), their parents taken from the base animals by a fixed
// rule, every ninth without a known sire; one sire with identity 100000
// (so numbered above every dam), himself a son of base sire 1 and base dam
// 21, which makes some of his offspring inbred; and one offspring of him
// with every dam (identities from 200001), two with every tenth dam.
std::vector<Animal> many_mates(int ndams) {
  std::vector<Animal> ped;
  for (int i = 1; i <= 20; ++i) ped.push_back({i, 0, 0, 1});
  for (int i = 21; i <= 80; ++i) ped.push_back({i, 0, 0, 2});
  for (int j = 1; j <= ndams; ++j) ped.push_back({100 + j, j % 9 == 0 ? 0 : 1 + (7 * j) % 20, 21 + (13 * j) % 60, 2});
  const int sire = 100000;
  ped.push_back({sire, 1, 21, 1});
  int id = 200000;
  for (int j = 1; j <= ndams; ++j) {
    int copies = j % 10 == 0 ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      ++id;
      ped.push_back({id, sire, 100 + j, id % 2 ? 1 : 2});
    }
  }
  return ped;
}

class ManyMates : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    options.batchrun = true;
    options.terse = true;
    for (const char* f : {"ZELMOR.log", "SumPedigree.out", "nrminvers1.bin", "PrunedPedFile1.dat"}) fs::remove(f);
  }
  void TearDown() override { io::close_all_units(); }

  // Builds the inverse of random effect 1 (animal or sire model) and
  // returns the file's bytes.
  static std::string build_file() {
    open_sumped();
    io::BinWriter out;
    EXPECT_TRUE(out.open(nrm_file_name(1)));
    if (options.siremodel)
      nrm_invsire(1, out);
    else
      nrm_inverse(1, out);
    EXPECT_TRUE(out.close());
    io::close_unit(9);
    return zl::testing_files::slurp("nrminvers1.bin");
  }

  // The kinds of inverse the guard covers; each sets up the pedigree.
  enum class Kind { Tier, Quaas, XLinked, Dosage, Sire, SireMgd };
  static void prepare(Kind k, int ndams) {
    std::vector<Animal> ped = many_mates(ndams);
    bool x = k == Kind::XLinked;
    set_pedigree(ped, x ? "SEX" : "NRM", true);
    options.quaasnrm = k == Kind::Quaas;
    if (k == Kind::Dosage) {
      pedigreelist.dose_ainv = true;
      pedigreelist.dc_gamma = 1.5;
    }
    if (k == Kind::Sire || k == Kind::SireMgd) {
      // sire model: the parents stand for the sire's sire and maternal
      // grandsire; the maternal grand-dam is the grandsire's dam
      options.siremodel = true;
      options.siremgd = k == Kind::SireMgd;
      int n = static_cast<int>(ped.size());
      pedigreelist.ldwec.alloc("ldwec", 1, n, 1, 1, 0);
      for (int i = 1; i <= n; ++i)
        if (dam_of(i) > 0) pedigreelist.ldwec(i, 1) = dam_of(dam_of(i));
    }
  }
};

// The record holding the log determinant: 4-byte length, 4-byte count,
// then the 8-byte value.  Its position follows the header record.
std::size_t detl_offset(const std::string& bytes) {
  std::uint32_t len = 0;
  std::memcpy(&len, bytes.data(), 4);
  return 4 + len + 4 + 4 + 4;
}

TEST_F(ManyMates, FilesAreByteForByteAsBeforeTheLinearBuild) {
  // Recorded from the files that the earlier build (merging every element
  // into its row by a walk from the row's head, commit d39a0c0) wrote for
  // this pedigree (2,000 dams, 4,281 animals): the SHA-256 of each file
  // with the 8 bytes of the log determinant set to zero, computed by the
  // function above, and that log determinant printed with %.17g.  The log determinant is left out of the digest
  // because it is now summed with compensation; it must stay within a few
  // units in the last place of the plain sum.
  struct Want {
    Kind kind;
    const char* digest;
    double detl;
  };
  const Want want[] = {
      {Kind::Tier, "d90e1206f462ce6f38b085688ed99f3e1315c9cabbcafa753c3cc4f0e42ba4b3", -2821.8980515323915},
      {Kind::Quaas, "d90e1206f462ce6f38b085688ed99f3e1315c9cabbcafa753c3cc4f0e42ba4b3", -2821.8980515323915},
      {Kind::XLinked, "8439d386406c865b8bb3834c32cb957985ae12994a9e2c348cfdac7e0166dd2e", -5593.7936265916796},
      {Kind::Dosage, "3834f3bb72d101db97cbac4a02ceae20508b8759e3048c6618e5189225b32431", -1912.8452791538871},
      {Kind::Sire, "906eb60dcab0de321f7d96b1dbb71d4c9b3d3aae40767e17e0eac81317e969b3", -1505.2327870198724},
      {Kind::SireMgd, "38c3695e891616983b1403a5bd19644db7bcbfedd4ede42b6b9d6bff71c6ca5b", -1714.915182589313},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(static_cast<int>(w.kind));
    SetUp();
    prepare(w.kind, 2000);
    std::string bytes = build_file();
    ASSERT_GT(bytes.size(), 100u);
    // The checksum record at the end (length, "CHECKSUM", 8 bytes, length)
    // came later than these files; the records before it are compared.
    ASSERT_EQ(bytes.substr(bytes.size() - 20, 8), "CHECKSUM");
    bytes.resize(bytes.size() - 24);
    std::size_t at = detl_offset(bytes);
    double detl = 0.0;
    std::memcpy(&detl, bytes.data() + at, 8);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), '\0');
    std::string digest = sha256(bytes);
    EXPECT_EQ(digest, w.digest);
    EXPECT_NEAR(detl, w.detl, 1e-12 * std::fabs(w.detl));
  }
}

TEST_F(ManyMates, SmallVersionEqualsTheDenseInverse) {
  for (Kind k : {Kind::Tier, Kind::Quaas}) {
    SCOPED_TRACE(static_cast<int>(k));
    SetUp();
    prepare(k, 30);
    const int n = pedigreelist.nannew(1);
    Dense A = dense_nrm(n);
    double logdet = 0.0;
    Dense Ainv = dense_inverse(A, n, logdet);
    build_file();
    NrmFile f = dump_nrm("nrminvers1.bin");
    ASSERT_TRUE(f.ok);
    EXPECT_NEAR(f.detl, logdet, 1e-10);
    // every element at its place, rows and columns ascending, and no
    // element the dense inverse does not have
    int nz = 0;
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= r; ++c)
        if (std::fabs(Ainv[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]) > 1e-9) ++nz;
    EXPECT_EQ(static_cast<int>(f.el.size()), nz);
    int pr = 0, pc = 0;
    for (auto& [c, r, x] : f.el) {
      EXPECT_TRUE(r > pr || (r == pr && c > pc)) << r << "," << c;
      pr = r, pc = c;
      EXPECT_NEAR(x, Ainv[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)], 1e-10) << r << "," << c;
    }
    for (int i = 1; i <= n; ++i)
      EXPECT_NEAR(nrminverse.inbreed(i, 1), A[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] - 1.0, 1e-12);
  }
}

TEST_F(ManyMates, LogDeterminantIsSummedWithoutDrift) {
  // 20,000 full sibs of two base animals: every term is log(1/2), so the
  // exactly rounded sum of the terms is one product away
  std::vector<Animal> ped = {{1, 0, 0, 1}, {2, 0, 0, 2}};
  const int nsib = 20000;
  for (int i = 0; i < nsib; ++i) ped.push_back({3 + i, 1, 2, 1 + i % 2});
  for (Kind k : {Kind::Tier, Kind::Quaas, Kind::XLinked}) {
    SCOPED_TRACE(static_cast<int>(k));
    SetUp();
    set_pedigree(ped, k == Kind::XLinked ? "SEX" : "NRM", true);
    options.quaasnrm = k == Kind::Quaas;
    build_file();
    NrmFile f = dump_nrm("nrminvers1.bin");
    ASSERT_TRUE(f.ok);
    // X-linked: base male 0.5, base female 1, every offspring 0.25
    double want = k == Kind::XLinked ? std::log(0.5) + nsib * std::log(0.25) : nsib * std::log(0.5);
    if (k == Kind::Quaas) want = 2.0 * (nsib * std::log(std::sqrt(0.5)));
    EXPECT_NEAR(f.detl, want, 2.0 * std::numeric_limits<double>::epsilon() * std::fabs(want));
  }
}

}  // namespace
