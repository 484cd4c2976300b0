// Verifies the MD4 and MD5 constants: values printed in the algorithms' definitions, and hashes
// of a minimal implementation built on the catalogue's tables against published digests.
#include "md.h"

#include <algorithm>

#include "mathconst.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

// Writes the four state words low byte first, the byte order in which MD4 and MD5 digests are
// printed.
std::vector<uint8_t> DigestLe(const uint32_t h[4]) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; i++) PutLe32(&out, h[i]);
  return out;
}

// One loop covers all three rounds: i / 16 picks the round and its shifts, i % 4 the shift within
// it. The first round adds no constant; the next two add k[0] and k[1].
std::string Md4(const std::string& msg) {
  std::vector<uint32_t> iv = velmoSigMdIv(), k = velmoSigMd4Constants();
  uint32_t h[4] = {iv[0], iv[1], iv[2], iv[3]};
  std::vector<uint8_t> m = MdPad(Text(msg), 64, 8, false);
  static const int kS[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t x[16], v[4] = {h[0], h[1], h[2], h[3]};
    for (int i = 0; i < 16; i++) x[i] = Le32(&m[off + 4 * i]);
    for (int i = 0; i < 48; i++) {
      uint32_t a = v[0], b = v[1], c = v[2], d = v[3], f;
      int word;
      if (i < 16) {
        f = (b & c) | (~b & d);
        word = i;
      } else if (i < 32) {
        f = ((b & c) | (b & d) | (c & d)) + k[0];
        // Reads the block as a 4 by 4 grid by columns: steps 16 to 19 take words 0, 4, 8, 12, and
        // step 20 takes word 1.
        word = (i % 4) * 4 + (i - 16) / 4;
      } else {
        f = (b ^ c ^ d) + k[1];
        word = kOrder3[i - 32];
      }
      uint32_t t = Rotl(a + f + x[word], kS[i / 16][i % 4]);
      // The registers move one place instead of being renamed at each step. The old values were
      // copied to a, b, c and d above, so the order of these four writes doesn't matter.
      v[0] = d;
      v[3] = c;
      v[2] = b;
      v[1] = t;
    }
    for (int i = 0; i < 4; i++) h[i] += v[i];
  }
  return Hex(DigestLe(h));
}

std::string Md5(const std::string& msg) {
  std::vector<uint32_t> iv = velmoSigMdIv(), t = velmoSigMd5Sines();
  uint32_t h[4] = {iv[0], iv[1], iv[2], iv[3]};
  std::vector<uint8_t> m = MdPad(Text(msg), 64, 8, false);
  static const int kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t x[16], a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 16; i++) x[i] = Le32(&m[off + 4 * i]);
    for (int i = 0; i < 64; i++) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d), g = i;
      } else if (i < 32) {
        // The word index steps by 5 here, by 3 in the next round and by 7 in the last, modulo 16:
        // step 16 takes word 1, step 17 word 6, step 32 word 5 and step 48 word 0.
        f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d, g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d), g = (7 * i) % 16;
      }
      // The order matters here: d is saved first because a receives it last, and b is copied to c
      // before it changes. Unlike MD4, the rotated sum is added to the old b.
      uint32_t tmp = d;
      d = c;
      c = b;
      b = b + Rotl(a + f + t[i] + x[g], kS[i / 16][i % 4]);
      a = tmp;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  return Hex(DigestLe(h));
}

// MD2 (RFC 1319) on the catalogue's S-box: checksum block, then 18 passes over a 48-byte state.
std::string Md2(const std::string& msg) {
  std::vector<uint8_t> s = velmoSigMd2Sbox(), m = Text(msg);
  // The pad is 1 to 16 bytes, each holding the pad length. A message that already fills its last
  // block gets a whole extra one, so the empty message becomes sixteen bytes of 16.
  size_t pad = 16 - m.size() % 16;
  m.insert(m.end(), pad, (uint8_t)pad);
  uint8_t c[16] = {0}, l = 0, x[48] = {0};
  for (size_t i = 0; i < m.size(); i += 16) {
    // l carries the last checksum byte written into the next lookup, across block borders too, so
    // it must not be reset for each block.
    for (int j = 0; j < 16; j++) l = c[j] ^= s[m[i + j] ^ l];
  }
  // Appended only once the checksum is complete, so it covers the padded message but not itself,
  // and is then hashed as the final block.
  m.insert(m.end(), c, c + 16);
  for (size_t i = 0; i < m.size(); i += 16) {
    // The first 16 bytes of x carry the hash from block to block; the other 32 are refilled from
    // the message block and its XOR with that state.
    for (int j = 0; j < 16; j++) x[16 + j] = m[i + j], x[32 + j] = x[16 + j] ^ x[j];
    uint8_t t = 0;
    for (int j = 0; j < 18; j++) {
      for (int k = 0; k < 48; k++) t = x[k] ^= s[t];
      // t runs on from one pass to the next with the pass number added, wrapping modulo 256; it
      // restarts at 0 only for a new block.
      t = (uint8_t)(t + j);
    }
  }
  return Hex(std::vector<uint8_t>(x, x + 16));
}

TEST(MdTest, Md2SboxIsDrawnFromPiAndReproducesPublishedDigests) {
  EXPECT_EQ(velmoSigPiDecimal(40), "3141592653589793238462643383279502884197");
  std::vector<uint8_t> s = velmoSigMd2Sbox();
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 8),
            (std::vector<uint8_t>{41, 46, 67, 201, 162, 216, 124, 1}));
  EXPECT_EQ(s[255], 20);
  std::vector<bool> seen(256);
  for (uint8_t b : s) seen[b] = true;
  // 256 distinct values among 256 entries prove that the table is a permutation.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
  EXPECT_EQ(Md2(""), "8350e5a3e24c153df2275c9f80692773");
  EXPECT_EQ(Md2("abc"), "da853b0d3f88d99b30283a69e6ded6bb");
  EXPECT_EQ(Md2("message digest"), "ab4f496bfb2a530b219ff33031fe06b0");
  ExpectEntryIsTable("MD2 (S-box, digits of pi)", velmoSigPackBytes(s.data(), s.size(), false));
}

TEST(MdTest, ConstantsMatchPublishedValues) {
  EXPECT_EQ(velmoSigMdIv(),
            (std::vector<uint32_t>{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}));
  EXPECT_EQ(velmoSigMd4Constants(), (std::vector<uint32_t>{0x5a827999, 0x6ed9eba1}));
  std::vector<uint32_t> t = velmoSigMd5Sines();
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t[0], 0xd76aa478u);
  EXPECT_EQ(t[1], 0xe8c7b756u);
  // Index 32 holds the sine of 33, as the table starts at sin(1).
  EXPECT_EQ(t[32], 0xfffa3942u);
  EXPECT_EQ(t[63], 0xeb86d391u);
}

TEST(MdTest, HashesReproducePublishedDigests) {
  EXPECT_EQ(Md4(""), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(Md4("abc"), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // These 80 bytes don't fit in one 64-byte block, so this case also checks that the state is
  // carried from block to block.
  EXPECT_EQ(Md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(MdTest, EntriesHoldTheTables) {
  // The initial value comes before the sines, in the order velmoSigAddMd uses for the entry.
  std::vector<uint32_t> md5 = velmoSigMdIv();
  for (uint32_t v : velmoSigMd5Sines()) md5.push_back(v);
  ExpectEntryIsTable("MD5 (IV and sine table)", md5);
  ExpectEntryIsTable("MD4/SHA-1/RIPEMD (round constants, square roots of 2 and 3)",
                     velmoSigMd4Constants());
}

}  // namespace
