// Verifies the Twofish tables: published q-box and MDS entries, and Twofish-128 built on the
// catalogue's q-boxes and MDS tables against the published zero-key vector.
#include "twofish.h"

#include "galois.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

// The tables are default member initialisers, so they are filled before the constructor body calls
// H, which reads all three.
struct Twofish {
  std::vector<uint8_t> q0 = velmoSigTwofishQ(0), q1 = velmoSigTwofishQ(1);
  std::vector<uint32_t> mds = velmoSigTwofishMds();
  uint32_t k[40];
  uint32_t s[2];

  // h for a 128-bit key: two key words, the last q-box and the MDS through the tables.
  uint32_t H(uint32_t x, uint32_t l0, uint32_t l1) const {
    uint8_t y[4];
    for (int i = 0; i < 4; i++) y[i] = (uint8_t)(x >> (8 * i));
    auto b = [](uint32_t w, int i) { return (uint8_t)(w >> (8 * i)); };
    // Only two of the three q-box layers appear here, with l1 mixed in before l0. The third is
    // already folded into mds, so applying it again would give wrong words.
    y[0] = q0[q0[y[0]] ^ b(l1, 0)] ^ b(l0, 0);
    y[1] = q0[q1[y[1]] ^ b(l1, 1)] ^ b(l0, 1);
    y[2] = q1[q0[y[2]] ^ b(l1, 2)] ^ b(l0, 2);
    y[3] = q1[q1[y[3]] ^ b(l1, 3)] ^ b(l0, 3);
    return mds[y[0]] ^ mds[256 + y[1]] ^ mds[512 + y[2]] ^ mds[768 + y[3]];
  }
  explicit Twofish(const std::vector<uint8_t>& key) {
    static const uint8_t kRs[4][8] = {{0x01, 0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e},
                                      {0xa4, 0x56, 0x82, 0xf3, 0x1e, 0xc6, 0x68, 0xe5},
                                      {0x02, 0xa1, 0xfc, 0xc1, 0x47, 0xae, 0x3d, 0x19},
                                      {0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e, 0x03}};
    uint32_t m[4];
    for (int i = 0; i < 4; i++) m[i] = Le32(&key[4 * i]);
    // Multiplies each 8-byte key half by the 4 x 8 matrix kRs over GF(2^8) modulo 0x14d, which is
    // not the polynomial of the MDS tables. Row r gives byte r of the word.
    for (int i = 0; i < 2; i++) {
      uint32_t w = 0;
      for (int r = 0; r < 4; r++) {
        uint8_t v = 0;
        for (int c = 0; c < 8; c++) v ^= velmoGfMul(kRs[r][c], key[8 * i + c], 0x14d);
        w |= (uint32_t)v << (8 * r);
      }
      s[1 - i] = w;  // used in reverse order
    }
    for (int i = 0; i < 20; i++) {
      // The multiplication copies one byte into all four positions. The largest is 39, giving
      // 0x27272727, so no carry crosses a byte. Even key words feed a, odd ones feed b.
      uint32_t a = H(0x01010101u * (2 * i), m[0], m[2]);
      uint32_t b = Rotl(H(0x01010101u * (2 * i + 1), m[1], m[3]), 8);
      k[2 * i] = a + b;
      k[2 * i + 1] = Rotl(a + 2 * b, 9);
    }
  }
  std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& in) const {
    uint32_t r[4];
    // Subkeys k[0..3] whiten the input and k[4..7] the output. The rounds use k[8..39], ending
    // with 2 * 15 + 9 = 39.
    for (int i = 0; i < 4; i++) r[i] = Le32(&in[4 * i]) ^ k[i];
    for (int round = 0; round < 16; round++) {
      uint32_t t0 = H(r[0], s[0], s[1]), t1 = H(Rotl(r[1], 8), s[0], s[1]);
      uint32_t f0 = t0 + t1 + k[2 * round + 8], f1 = t0 + 2 * t1 + k[2 * round + 9];
      // The two rotations are not symmetric: r[2] turns right after the XOR, r[3] turns left
      // before it.
      uint32_t n2 = Rotr(r[2] ^ f0, 1), n3 = Rotl(r[3], 1) ^ f1;
      // The old r[0] and r[1] must be copied before n2 and n3 overwrite them.
      r[2] = r[0], r[3] = r[1], r[0] = n2, r[1] = n3;
    }
    std::vector<uint8_t> out;
    // Starting at r[2] undoes the swap made by the last round.
    for (int i = 0; i < 4; i++) PutLe32(&out, r[(i + 2) % 4] ^ k[4 + i]);
    return out;
  }
};

TEST(TwofishTest, TablesMatchPublishedEntries) {
  std::vector<uint8_t> q0 = velmoSigTwofishQ(0), q1 = velmoSigTwofishQ(1);
  EXPECT_EQ(Hex(std::vector<uint8_t>(q0.begin(), q0.begin() + 4)), "a967b3e8");
  EXPECT_EQ(Hex(std::vector<uint8_t>(q1.begin(), q1.begin() + 4)), "75f3c6f4");
  // The low byte 0x75 is q1[0], checked above, because table 0 is built on q1.
  EXPECT_EQ(velmoSigTwofishMds()[0], 0xbcbc3275u);
}

TEST(TwofishTest, CipherReproducesPublishedVectors) {
  Twofish tf(std::vector<uint8_t>(16, 0));
  EXPECT_EQ(Hex(tf.Encrypt(std::vector<uint8_t>(16, 0))), "9f589f5cf6122c32b6bfec2f2ae8c35a");
}

}  // namespace
