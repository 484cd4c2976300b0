// Verifies the DES tables: the SP tables against entries printed in common implementations, and
// DES run on the catalogue's SP tables (which hold the S-boxes and P) against the worked example
// and the validation vectors of the standard.
#include "des.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

const int kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                     62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                     57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                     61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const int kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const int kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                      35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                      46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const int kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                      26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                      51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const int kShift[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Bit permutation with 1-based positions counted from the most significant bit.
uint64_t Permute(uint64_t in, int inBits, const int* table, int n) {
  uint64_t out = 0;
  for (int i = 0; i < n; i++) out = (out << 1) | ((in >> (inBits - table[i])) & 1);
  return out;
}

// The sixteen 48-bit subkeys of a key, round 1 first.
void KeySchedule(uint64_t key, uint64_t sub[16]) {
  uint64_t cd = Permute(key, 64, kPc1, 56);
  uint32_t c = (uint32_t)(cd >> 28), d = (uint32_t)(cd & 0xfffffff);
  for (int r = 0; r < 16; r++) {
    for (int s = 0; s < kShift[r]; s++) {
      c = ((c << 1) | (c >> 27)) & 0xfffffff;
      d = ((d << 1) | (d >> 27)) & 0xfffffff;
    }
    sub[r] = Permute(((uint64_t)c << 28) | d, 56, kPc2, 48);
  }
}

// The inverse of the initial permutation.
uint64_t FinalPermutation(uint64_t pre) {
  int fp[64];
  for (int i = 0; i < 64; i++) fp[kIp[i] - 1] = i + 1;
  return Permute(pre, 64, fp, 64);
}

uint64_t Des(uint64_t key, uint64_t block, bool decrypt) {
  std::vector<uint32_t> sp = velmoSigDesSp();
  uint64_t sub[16];
  KeySchedule(key, sub);
  uint64_t ip = Permute(block, 64, kIp, 64);
  uint32_t l = (uint32_t)(ip >> 32), rr = (uint32_t)ip;
  for (int r = 0; r < 16; r++) {
    uint64_t x = Permute(rr, 32, kE, 48) ^ sub[decrypt ? 15 - r : r];
    uint32_t f = 0;
    for (int i = 0; i < 8; i++) f ^= Rotr(sp[64 * i + ((x >> (42 - 6 * i)) & 63)], 1);
    uint32_t t = l ^ f;
    l = rr, rr = t;
  }
  uint64_t pre = ((uint64_t)rr << 32) | l;
  return FinalPermutation(pre);
}

uint32_t Reverse32(uint32_t v) {
  uint32_t r = 0;
  for (int k = 0; k < 32; k++) r |= ((v >> k) & 1) << (31 - k);
  return r;
}

// DES as implementations in Eric Young's layout run it: the halves kept with bit n of the
// standard's numbering at word bit n - 1, so that the six inputs of S-box i are the word bits
// 4i - 1 .. 4i + 4 (cyclic) with its first input the lowest, and f a sum of table entries with
// no other permutation. `rotation` is the rotation of the table's words.
uint64_t DesLowFirst(uint64_t key, uint64_t block, bool decrypt, int rotation) {
  std::vector<uint32_t> sp = velmoSigDesSpLowFirst(rotation);
  uint64_t sub[16];
  KeySchedule(key, sub);
  uint64_t ip = Permute(block, 64, kIp, 64);
  uint32_t l = Reverse32((uint32_t)(ip >> 32)), rr = Reverse32((uint32_t)ip);
  for (int r = 0; r < 16; r++) {
    uint64_t k = sub[decrypt ? 15 - r : r];
    uint32_t f = 0;
    for (int i = 0; i < 8; i++) {
      uint32_t ki = 0;  // the subkey's six bits for S-box i, its first bit lowest
      for (int b = 0; b < 6; b++) ki |= (uint32_t)((k >> (47 - 6 * i - b)) & 1) << b;
      uint32_t x = (Rotr(rr, (4 * i + 31) % 32) & 63) ^ ki;
      f ^= Rotr(sp[64 * i + x], rotation);
    }
    uint32_t t = l ^ f;
    l = rr, rr = t;
  }
  uint64_t pre = ((uint64_t)Reverse32(rr) << 32) | Reverse32(l);
  return FinalPermutation(pre);
}

TEST(DesTest, SpTablesMatchPublishedEntries) {
  std::vector<uint32_t> sp = velmoSigDesSp();
  EXPECT_EQ(sp[0], 0x01010400u);
  EXPECT_EQ(sp[2], 0x00010000u);
  EXPECT_EQ(sp[64], 0x80108020u);
  EXPECT_EQ(sp[7 * 64], 0x10001040u);
}

TEST(DesTest, SpTablesReproducePublishedVectors) {
  struct Case {
    uint64_t key, plain, cipher;
  } kCases[] = {
      {0x133457799bbcdff1ull, 0x0123456789abcdefull, 0x85e813540f0ab405ull},
      {0x0123456789abcdefull, 0x4e6f772069732074ull, 0x3fa40e8a984d4815ull},
      {0x0101010101010101ull, 0x95f8a5e5dd31d900ull, 0x8000000000000000ull},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Des(c.key, c.plain, false), c.cipher);
    EXPECT_EQ(Des(c.key, c.cipher, true), c.plain);
    for (int rotation : {0, 1, 3, 31}) {
      EXPECT_EQ(DesLowFirst(c.key, c.plain, false, rotation), c.cipher) << rotation;
      EXPECT_EQ(DesLowFirst(c.key, c.cipher, true, rotation), c.plain) << rotation;
    }
  }
}

}  // namespace

namespace {

// Both entries are the proved SP table in a fixed re-layout: rotated (or not), with the seam
// windows of its 512 words as stored.
TEST(DesTest, EntriesHoldTheTableAndItsSeams) {
  std::vector<uint32_t> sp = velmoSigDesSp();
  for (int rotation : {0, 7}) {
    std::vector<uint32_t> e = velmoSigDesSpEntry(rotation);
    ASSERT_EQ(e.size(), 512u + 511u * 3);
    for (size_t i = 0; i < 512; i++) {
      ASSERT_EQ(sigtest::Rotr(e[i], rotation), sp[i]) << i;
    }
    EXPECT_EQ(e[512], (e[0] >> 8) | (e[1] << 24));
  }
  sigtest::ExpectEntryIsTable("DES/3DES (SP tables with seams)", velmoSigDesSpEntry(0));
  sigtest::ExpectEntryIsTable("DES/3DES (SP tables rotated left by 7 bits, with seams)",
                              velmoSigDesSpEntry(7));
}

// Eric Young's layout: the proved low-bit-first tables, rotated, with their seams as 32-bit words
// stored contiguously, or with a zero high half after each word.
TEST(DesTest, EricYoungEntriesHoldTheTableAndItsSeams) {
  struct Case {
    const char* zName;
    int rotation;
    bool wide;
  } kCases[] = {
      {"DES/3DES (SP tables, Eric Young's layout, with seams)", 3, false},
      {"DES/3DES (SP tables, Eric Young's layout rotated right by 4 bits, with seams)", 31, false},
      {"DES/3DES (SP tables, Eric Young's layout rotated right by 2 bits, 64-bit words)", 1, true},
  };
  for (const Case& c : kCases) {
    std::vector<uint32_t> stored;
    for (uint32_t v : velmoSigDesSpLowFirst(c.rotation)) {
      stored.push_back(v);
      if (c.wide) stored.push_back(0);
    }
    std::vector<uint8_t> file = sigtest::Words32(stored);
    EXPECT_TRUE(sigtest::Halves(file)[c.zName]) << c.zName;
    std::vector<uint32_t> e = stored, seams = velmoSigSeams(stored);
    e.insert(e.end(), seams.begin(), seams.end());
    sigtest::ExpectEntryIsTable(c.zName, e);
  }
  // The first entries as Crypt::DES (64-bit words) and libcrypto store them.
  EXPECT_EQ(velmoSigDesSpLowFirst(1)[0], 0x00820200u);
  EXPECT_EQ(velmoSigDesSpLowFirst(3)[0], 0x02080800u);
}

}  // namespace
