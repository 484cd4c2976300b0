// Verifies the RIPEMD constants: published values, and RIPEMD-128 and RIPEMD-160 of a minimal
// implementation built on the catalogue's constants against published digests.
#include "ripemd.h"

#include "md.h"
#include "sha.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

// kR and kRr choose the message word of each step on the left and right lines, and kS and kSr the
// rotation. A round is 16 entries although the rows hold 20, so round j starts at entry 16 * j.
// The four-round form reads only the first 64.
const int kR[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                    10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                    2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                    14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
const int kRr[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                     0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                     11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                     9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
const int kS[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                    11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                    14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                    8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
const int kSr[80] = {8,  9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                     12, 8,  9,  11, 7,  7,  12, 7, 6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                     12, 13, 5,  14, 13, 13, 7,  5, 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                     12, 5,  15, 8,  8,  5,  12, 9, 12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};

// One Boolean function per round, numbered from 0; the default branch is number 4. Numbers 1 and 3
// are bit selections: in 1, x chooses between y and z, and in 3, z chooses between x and y.
uint32_t F(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j) {
    case 0:
      return x ^ y ^ z;
    case 1:
      return (x & y) | (~x & z);
    case 2:
      return (x | ~y) ^ z;
    case 3:
      return (x & z) | (y & ~z);
    default:
      return x ^ (y | ~z);
  }
}

// nRound is 4 (RIPEMD-128) or 5 (RIPEMD-160); the right line runs the functions backwards.
std::string Ripemd(const std::string& msg, int nRound) {
  std::vector<uint32_t> kl = velmoSigRipemd160KLeft(), kr = velmoSigRipemd160KRight();
  // The last right-hand round adds zero in both forms. With four rounds that zero must move to
  // index 3, in place of the cube-root constant of 7.
  if (nRound == 4) kr = {kr[0], kr[1], kr[2], 0};
  std::vector<uint32_t> h = velmoSigMdIv();
  // velmoSigMdIv supplies the four words that the 128-bit form needs; the 160-bit form has a fifth
  // chaining word.
  if (nRound == 5) h.push_back(0xc3d2e1f0);
  int nWord = nRound == 5 ? 5 : 4;
  // Padding gives whole 64-byte blocks, which the loop relies on, and at least one of them even
  // for an empty message.
  std::vector<uint8_t> m = MdPad(Text(msg), 64, 8, false);
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t x[16], l[5] = {0}, r[5] = {0};
    for (int i = 0; i < 16; i++) x[i] = Le32(&m[off + 4 * i]);
    // Both lines start from the same chaining value and do not meet until the block ends.
    for (int i = 0; i < nWord; i++) l[i] = r[i] = h[i];
    for (int i = 0; i < 16 * nRound; i++) {
      int j = i / 16;
      uint32_t* lines[2] = {l, r};
      for (int side = 0; side < 2; side++) {
        uint32_t* v = lines[side];
        // Only the function number is reversed on the right line; its constants are read forwards.
        // With five rounds, the first right round uses function 4 with kr[0].
        int fn = side == 0 ? j : nRound - 1 - j;
        uint32_t k = side == 0 ? kl[j] : kr[j];
        int word = side == 0 ? kR[i] : kRr[i], s = side == 0 ? kS[i] : kSr[i];
        uint32_t t = Rotl(v[0] + F(fn, v[1], v[2], v[3]) + x[word] + k, s);
        if (nWord == 5) {
          // The fifth word is added after the rotation, not before it. The assignments then run in
          // an order that copies each old word before it is overwritten, and the word moving from
          // v[2] to v[3] is rotated by 10 on the way.
          t += v[4];
          v[0] = v[4], v[4] = v[3], v[3] = Rotl(v[2], 10), v[2] = v[1], v[1] = t;
        } else {
          v[0] = v[3], v[3] = v[2], v[2] = v[1], v[1] = t;
        }
      }
    }
    // Crosses the two lines into the chaining value, each word shifted by one place. The new h[0]
    // waits in t because the last pass of the loop still reads the old one: for i = 4 of five
    // words, h[(i + 1) % 5] is h[0].
    uint32_t t = h[1] + l[2] + r[3];
    for (int i = 1; i < nWord; i++) {
      h[i] = h[(i + 1) % nWord] + l[(i + 2) % nWord] + r[(i + 3) % nWord];
    }
    h[0] = t;
  }
  // The digest is the chaining words in little-endian order, 16 or 20 bytes depending on how many
  // words h holds.
  std::vector<uint8_t> out;
  for (uint32_t v : h) PutLe32(&out, v);
  return Hex(out);
}

TEST(RipemdTest, ConstantsMatchPublishedValues) {
  EXPECT_EQ(velmoSigRipemd160KLeft(),
            (std::vector<uint32_t>{0, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e}));
  EXPECT_EQ(velmoSigRipemd160KRight(),
            (std::vector<uint32_t>{0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0}));
}

TEST(RipemdTest, HashesReproducePublishedDigests) {
  EXPECT_EQ(Ripemd("", 5), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  EXPECT_EQ(Ripemd("abc", 5), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  EXPECT_EQ(Ripemd("", 4), "cdf26213a150dc3ecb610f18f6b38b46");
  EXPECT_EQ(Ripemd("abc", 4), "c14a12199c66e4ba84636b0f69144c77");
}

TEST(RipemdTest, EntriesHoldTheirOwnConstants) {
  std::vector<uint32_t> l = velmoSigRipemd160KLeft(), r = velmoSigRipemd160KRight();
  ExpectEntryIsTable("RIPEMD-128/160 (round constants of the parallel line)", {r[0], r[1], r[2]});
  ExpectEntryIsTable("RIPEMD-160/320 (fifth-round constants)", {l[4], r[3]});
}

// MD4, MD5, SHA-1 and the RIPEMDs share their initial value and several round constants. A file
// with one of them reaches a half only in the entries named for it.
TEST(RipemdTest, SharedConstantsReachAHalfOnlyWithTheirOwn) {
  // RIPEMD's l[1] to l[3] equal the first three SHA-1 round constants, which is why the cases
  // below overlap.
  std::vector<uint32_t> iv = velmoSigMdIv(), l = velmoSigRipemd160KLeft(),
                        r = velmoSigRipemd160KRight(), sha1k = velmoSigSha1K();
  struct Case {
    const char* zWhat;
    std::vector<uint32_t> aWord;
    std::vector<const char*> azHalf;  // the entries at a half or more, every other one below
  };
  // The MD5 case holds the shared initial value as well, yet the MD4 entry is expected to stay
  // under a half, since MD5 has no square-root constants.
  std::vector<uint32_t> md5 = iv;
  for (uint32_t w : velmoSigMd5Sines()) md5.push_back(w);
  // This entry is expected for MD4, SHA-1 and both RIPEMD cases, because each of them carries the
  // roots of 2 and 3.
  const char* kMd4 = "MD4/SHA-1/RIPEMD (round constants, square roots of 2 and 3)";
  Case kCases[] = {
      {"MD4", {iv[0], iv[1], iv[2], iv[3], sha1k[0], sha1k[1]}, {kMd4}},
      {"MD5", md5, {"MD5 (IV and sine table)"}},
      {"SHA-1",
       {iv[0], iv[1], iv[2], iv[3], 0xc3d2e1f0, sha1k[0], sha1k[1], sha1k[2], sha1k[3]},
       {kMd4, "SHA-1 (round constant, square root of 10)"}},
      {"RIPEMD-128",
       {iv[0], iv[1], iv[2], iv[3], l[1], l[2], l[3], r[0], r[1], r[2]},
       {kMd4, "RIPEMD-128/160 (round constants of the parallel line)"}},
      {"RIPEMD-160",
       {iv[0], iv[1], iv[2], iv[3], 0xc3d2e1f0, l[1], l[2], l[3], l[4], r[0], r[1], r[2], r[3]},
       {kMd4, "RIPEMD-128/160 (round constants of the parallel line)",
        "RIPEMD-160/320 (fifth-round constants)"}},
  };
  for (const Case& c : kCases) {
    std::map<std::string, bool> h = Halves(Words32(c.aWord));
    // The count and the names work together: if the totals agree and every listed name is at a
    // half, no unlisted entry can be. The count is taken before the lookups below, which may add
    // keys to the map.
    size_t nHalf = 0;
    for (const auto& [name, half] : h) nHalf += half;
    EXPECT_EQ(nHalf, c.azHalf.size()) << c.zWhat;
    // Looking up a name that is not in the map yields false, so a renamed catalogue entry fails
    // here instead of passing unnoticed.
    for (const char* zName : c.azHalf) EXPECT_TRUE(h[zName]) << c.zWhat << ": " << zName;
  }
}

}  // namespace
