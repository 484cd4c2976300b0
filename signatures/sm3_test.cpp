// Verifies the SM3 constants: SM3 built on the catalogue's initial value and rotated constants
// reproduces the two examples of the standard.
#include "sm3.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Hashes msg block by block, with v carrying the chaining value from one 64-byte block to the
// next.
std::string Sm3(const std::string& msg) {
  std::vector<uint32_t> v = velmoSigSm3Iv(), t = velmoSigSm3RotatedT();
  std::vector<uint8_t> m = MdPad(Text(msg), 64, 8, true);
  auto p0 = [](uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); };
  auto p1 = [](uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); };
  for (size_t off = 0; off < m.size(); off += 64) {
    // Each round reads w[j + 4], so the last one, j = 63, needs w[67]: 68 words rather than 64.
    uint32_t w[68], r[8];
    for (int i = 0; i < 16; i++) w[i] = Be32(&m[off + 4 * i]);
    for (int j = 16; j < 68; j++) {
      w[j] = p1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    }
    for (int i = 0; i < 8; i++) r[i] = v[i];
    for (int j = 0; j < 64; j++) {
      uint32_t a = r[0], b = r[1], c = r[2], d = r[3], e = r[4], f = r[5], g = r[6], h = r[7];
      // t[j] is already rotated by j, so it is added as it stands.
      uint32_t ss1 = Rotl(Rotl(a, 12) + e + t[j], 7), ss2 = ss1 ^ Rotl(a, 12);
      uint32_t ff = j < 16 ? a ^ b ^ c : (a & b) | (a & c) | (b & c);
      uint32_t gg = j < 16 ? e ^ f ^ g : (e & f) | (~e & g);
      uint32_t tt1 = ff + d + ss2 + (w[j] ^ w[j + 4]), tt2 = gg + h + ss1 + w[j];
      // The old registers were copied to a..h above, so these assignments can overwrite r in any
      // order.
      r[3] = c, r[2] = Rotl(b, 9), r[1] = a, r[0] = tt1;
      r[7] = g, r[6] = Rotl(f, 19), r[5] = e, r[4] = p0(tt2);
    }
    // The round output is xored into the chaining value, not added as in SHA-256.
    for (int i = 0; i < 8; i++) v[i] ^= r[i];
  }
  std::vector<uint8_t> out;
  for (uint32_t x : v) PutBe32(&out, x);
  return Hex(out);
}

TEST(Sm3Test, HashReproducesPublishedExamples) {
  EXPECT_EQ(Sm3("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  std::string m;
  // These 64 bytes fill a block, so the padding needs a second one and the chaining is tested too.
  for (int i = 0; i < 16; i++) m += "abcd";
  EXPECT_EQ(Sm3(m), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

}  // namespace
