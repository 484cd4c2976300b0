// Verifies RC2's PITABLE: RC2 built on it reproduces the RFC 2268 examples, whose key expansion
// runs every key byte through the table.
#include "rc2.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Encrypts one 8-byte block. The key needs 1 to 128 bytes, as the expansion reads l[i - 1] and l[i
// - t].
std::string Rc2(const std::string& keyHex, int effectiveBits, const std::string& ptHex) {
  const uint8_t* pi = velmoSigRc2Pitable();
  std::vector<uint8_t> key = Bytes(keyHex), pt = Bytes(ptHex), out;
  uint8_t l[128];
  int t = (int)key.size(), t8 = (effectiveBits + 7) / 8;
  // Masks the bits beyond the effective length: 63 bits give t8 = 8 and tm = 0x7f, while 64 bits
  // give 0xff.
  uint8_t tm = (uint8_t)(0xff >> (8 * t8 - effectiveBits));
  for (int i = 0; i < t; i++) l[i] = key[i];
  for (int i = t; i < 128; i++) l[i] = pi[(uint8_t)(l[i - 1] + l[i - t])];
  l[128 - t8] = pi[l[128 - t8] & tm];
  // Running downwards rebuilds all lower bytes from the last t8 ones, so the whole schedule
  // depends on no more than effectiveBits bits of key.
  for (int i = 127 - t8; i >= 0; i--) l[i] = pi[l[i + 1] ^ l[i + t8]];
  uint16_t k[64], r[4];
  for (int i = 0; i < 64; i++) k[i] = (uint16_t)(l[2 * i] | (l[2 * i + 1] << 8));
  for (int i = 0; i < 4; i++) r[i] = (uint16_t)(pt[2 * i] | (pt[2 * i + 1] << 8));
  static const int kShift[4] = {1, 2, 3, 5};
  // j is never reset: the 5 + 6 + 5 mixing rounds take four words each and use all 64 words of k
  // once.
  int j = 0;
  auto mix = [&] {
    for (int i = 0; i < 4; i++) {
      // Words change in place, so later ones see neighbours already mixed. The bits of the
      // previous word choose between the other two.
      uint16_t v = (uint16_t)(r[i] + k[j++] + (r[(i + 3) % 4] & r[(i + 2) % 4]) +
                              (~r[(i + 3) % 4] & r[(i + 1) % 4]));
      r[i] = (uint16_t)((v << kShift[i]) | (v >> (16 - kShift[i])));
    }
  };
  auto mash = [&] {
    // The low six bits of the previous word pick the key word, and j stays where it is.
    for (int i = 0; i < 4; i++) r[i] = (uint16_t)(r[i] + k[r[(i + 3) % 4] & 63]);
  };
  for (int i = 0; i < 5; i++) mix();
  mash();
  for (int i = 0; i < 6; i++) mix();
  mash();
  for (int i = 0; i < 5; i++) mix();
  for (uint16_t v : r) out.push_back((uint8_t)v), out.push_back((uint8_t)(v >> 8));
  return Hex(out);
}

TEST(Rc2Test, CipherReproducesPublishedExamples) {
  EXPECT_EQ(Rc2("0000000000000000", 63, "0000000000000000"), "ebb773f993278eff");
  EXPECT_EQ(Rc2("ffffffffffffffff", 64, "ffffffffffffffff"), "278b27e42e2f0d49");
  EXPECT_EQ(Rc2("3000000000000000", 64, "1000000000000001"), "30649edf9be7d2c2");
  EXPECT_EQ(Rc2("88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000"), "2269552ab0f85ca6");
}

}  // namespace
