// Verifies the Streebog tables: a minimal implementation of the hash whose round function is
// nothing but the catalogue's LPS tables reproduces the examples of GOST R 34.11-2012 (the
// message M1 of 63 bytes, one block, and the 72-byte M2, two blocks), in both output lengths.
#include "streebog.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

using Block = std::vector<uint64_t>;  // eight 64-bit rows, row 0 the least significant

// The round constants C_1..C_12 of the key schedule, transcribed from the standard.
const uint64_t kC[12][8] = {
    {0xdd806559f2a64507, 0x05767436cc744d23, 0xa2422a08a460d315, 0x4b7ce09192676901,
     0x714eb88d7585c4fc, 0x2f6a76432e45d016, 0xebcb2f81c0657c1f, 0xb1085bda1ecadae9},
    {0xe679047021b19bb7, 0x55dda21bd7cbcd56, 0x5cb561c2db0aa7ca, 0x9ab5176b12d69958,
     0x61d55e0f16b50131, 0xf3feea720a232b98, 0x4fe39d460f70b5d7, 0x6fa3b58aa99d2f1a},
    {0x991e96f50aba0ab2, 0xc2b6f443867adb31, 0xc1c93a376062db09, 0xd3e20fe490359eb1,
     0xf2ea7514b1297b7b, 0x06f15e5f529c1f8b, 0x0a39fc286a3d8435, 0xf574dcac2bce2fc7},
    {0x220cbebc84e3d12e, 0x3453eaa193e837f1, 0xd8b71333935203be, 0xa9d72c82ed03d675,
     0x9d721cad685e353f, 0x488e857e335c3c7d, 0xf948e1a05d71e4dd, 0xef1fdfb3e81566d2},
    {0x601758fd7c6cfe57, 0x7a56a27ea9ea63f5, 0xdfff00b723271a16, 0xbfcd1747253af5a3,
     0x359e35d7800fffbd, 0x7f151c1f1686104a, 0x9a3f410c6ca92363, 0x4bea6bacad474799},
    {0xfa68407a46647d6e, 0xbf71c57236904f35, 0x0af21f66c2bec6b6, 0xcffaa6b71c9ab7b4,
     0x187f9ab49af08ec6, 0x2d66c4f95142a46c, 0x6fa4c33b7a3039c0, 0xae4faeae1d3ad3d9},
    {0x8886564d3a14d493, 0x3517454ca23c4af3, 0x06476983284a0504, 0x0992abc52d822c37,
     0xd3473e33197a93c9, 0x399ec6c7e6bf87c9, 0x51ac86febf240954, 0xf4c70e16eeaac5ec},
    {0xa47f0dd4bf02e71e, 0x36acc2355951a8d9, 0x69d18d2bd1a5c42f, 0xf4892bcb929b0690,
     0x89b4443b4ddbc49a, 0x4eb7f8719c36de1e, 0x03e7aa020c6e4141, 0x9b1f5b424d93c9a7},
    {0x7261445183235adb, 0x0e38dc92cb1f2a60, 0x7b2b8a9aa6079c54, 0x800a440bdbb2ceb1,
     0x3cd955b7e00d0984, 0x3a7d3a1b25894224, 0x944c9ad8ec165fde, 0x378f5a541631229b},
    {0x74b4c7fb98459ced, 0x3698fad1153bb6c3, 0x7a1e6c303b7652f4, 0x9fe76702af69334b,
     0x1fffe18a1b336103, 0x8941e71cff8a78db, 0x382ae548b2e4f3f3, 0xabbedea680056f52},
    {0x6bcaa4cd81f32d1b, 0xdea2594ac06fd85d, 0xefbacd1d7d476e98, 0x8a1d71efea48b9ca,
     0x2001802114846679, 0xd8fa6bbbebab0761, 0x3002c6cd635afe94, 0x7bcd9ed0efc889fb},
    {0x48bc924af11bd720, 0xfaf417d5d9b21b99, 0xe71da4aa88e12852, 0x5d80ef9d1891cc86,
     0xf82012d430219f9b, 0xcda43c32bcdf1d77, 0xd21380b00449b17a, 0x378ee767f11631ba},
};

Block Xor(const Block& a, const Block& b) {
  Block r(8);
  for (int i = 0; i < 8; i++) r[i] = a[i] ^ b[i];
  return r;
}

Block Lps(const std::vector<uint64_t>& t, const Block& s) {
  Block r(8, 0);
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) r[i] ^= t[256 * j + ((s[j] >> (8 * i)) & 255)];
  }
  return r;
}

// g_N(h, m) = E(LPS(h ^ N), m) ^ h ^ m.
Block Compress(const std::vector<uint64_t>& t, const Block& n, const Block& h, const Block& m) {
  Block k = Lps(t, Xor(h, n)), s = Xor(k, m);
  for (int i = 0; i < 12; i++) {
    s = Lps(t, s);
    k = Lps(t, Xor(k, Block(kC[i], kC[i] + 8)));
    s = Xor(s, k);
  }
  return Xor(Xor(s, h), m);
}

Block Add(const Block& a, const Block& b) {
  Block r(8);
  uint64_t carry = 0;
  for (int i = 0; i < 8; i++) {
    uint64_t s = a[i] + carry;
    carry = s < carry;
    r[i] = s + b[i];
    carry += r[i] < s;
  }
  return r;
}

Block Rows(const std::vector<uint8_t>& bytes, size_t at) {
  Block m(8);
  for (int i = 0; i < 8; i++) m[i] = Le64(&bytes[at + 8 * i]);
  return m;
}

// The digest as bytes, row 0 first; a 256-bit digest is the upper half.
std::string Streebog(std::vector<uint8_t> msg, int bits) {
  std::vector<uint64_t> t = velmoSigStreebogLps();
  Block h(8, bits == 512 ? 0 : 0x0101010101010101), n(8, 0), sum(8, 0), zero(8, 0);
  Block step(8, 0);
  step[0] = 512;
  size_t at = 0;
  for (; msg.size() - at >= 64; at += 64) {
    Block m = Rows(msg, at);
    h = Compress(t, n, h, m), n = Add(n, step), sum = Add(sum, m);
  }
  std::vector<uint8_t> last(msg.begin() + at, msg.end());
  step[0] = 8 * last.size();
  last.push_back(1);
  last.resize(64, 0);
  Block m = Rows(last, 0);
  h = Compress(t, n, h, m), n = Add(n, step), sum = Add(sum, m);
  h = Compress(t, zero, h, n);
  h = Compress(t, zero, h, sum);
  std::vector<uint8_t> out;
  for (int i = bits == 512 ? 0 : 4; i < 8; i++) PutLe64(&out, h[i]);
  return Hex(out);
}

TEST(StreebogTest, HashOnTheTablesReproducesPublishedExamples) {
  std::vector<uint8_t> m1 = Text("012345678901234567890123456789012345678901234567890123456789012");
  // M2 is a line of the Igor Tale in Windows-1251.
  std::vector<uint8_t> m2 = Bytes(
      "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0"
      "ece820ede020f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb");
  EXPECT_EQ(Streebog(m1, 512),
            "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
            "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48");
  EXPECT_EQ(Streebog(m1, 256), "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
  EXPECT_EQ(Streebog(m2, 512),
            "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376"
            "035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b6460143b03dabac9fb28");
  EXPECT_EQ(Streebog(m2, 256), "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50");
  ExpectEntryIsTable("Streebog (LPS tables)", velmoSigHalves(velmoSigStreebogLps()));
}

// The tables reach a half of the entry; the 64 rows of A, which are entries of the tables too
// (those of the bytes x with pi(x) a single bit), stay far below it.
TEST(StreebogTest, EntryReachesHalfOnTheWholeTablesOnly) {
  EXPECT_TRUE(Halves(Words64(velmoSigStreebogLps()))["Streebog (LPS tables)"]);
  std::vector<uint64_t> a(velmoSigStreebogA(), velmoSigStreebogA() + 64);
  EXPECT_FALSE(Halves(Words64(a))["Streebog (LPS tables)"]);
}

}  // namespace
