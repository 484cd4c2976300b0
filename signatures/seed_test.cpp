// Verifies the SEED tables: published entries, and SEED built on the catalogue's SS tables and
// constants against the RFC 4269 examples.
#include "seed.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Encrypts one 16-byte block with SEED on the catalogue's SS tables and key constants, so a wrong
// table word that it reads spoils the ciphertext. The key words first yield 32 round keys, two per
// round, which 16 Feistel rounds then use in order. Key and plaintext must each be 32 hex digits.
// The tests compare single table entries first, then whole ciphertexts.
std::string Seed(const std::string& keyHex, const std::string& ptHex) {
  std::vector<uint32_t> ss = velmoSigSeedSs(), kc = velmoSigSeedKc();
  auto g = [&](uint32_t x) {
    return ss[x & 255] ^ ss[256 + ((x >> 8) & 255)] ^ ss[512 + ((x >> 16) & 255)] ^
           ss[768 + (x >> 24)];
  };
  std::vector<uint8_t> key = Bytes(keyHex), pt = Bytes(ptHex), out;
  uint32_t a = Be32(&key[0]), b = Be32(&key[4]), c = Be32(&key[8]), d = Be32(&key[12]);
  uint32_t k[32];
  for (int i = 0; i < 16; i++) {
    k[2 * i] = g(a + c - kc[i]);
    k[2 * i + 1] = g(b - d + kc[i]);
    // The 64-bit halves a:b and c:d turn by one byte in alternate rounds, and t keeps the word
    // that is overwritten first.
    if (i % 2 == 0) {
      uint32_t t = a;
      a = (a >> 8) | (b << 24), b = (b >> 8) | (t << 24);
    } else {
      uint32_t t = c;
      c = (c << 8) | (d >> 24), d = (d << 8) | (t >> 24);
    }
  }
  uint32_t l0 = Be32(&pt[0]), l1 = Be32(&pt[4]), r0 = Be32(&pt[8]), r1 = Be32(&pt[12]);
  for (int i = 0; i < 16; i++) {
    uint32_t t0 = r0 ^ k[2 * i], t1 = r1 ^ k[2 * i + 1];
    t1 ^= t0;
    t1 = g(t1);
    t0 += t1;
    t0 = g(t0);
    t1 += t0;
    t1 = g(t1);
    t0 += t1;
    uint32_t n0 = l0 ^ t0, n1 = l1 ^ t1;
    l0 = r0, l1 = r1, r0 = n0, r1 = n1;
  }
  // The loop swaps the halves after the last round too, so writing r before l undoes that swap.
  PutBe32(&out, r0);
  PutBe32(&out, r1);
  PutBe32(&out, l0);
  PutBe32(&out, l1);
  return Hex(out);
}

TEST(SeedTest, TablesMatchPublishedEntries) {
  EXPECT_EQ(velmoSigSeedSbox(1)[0], 0xa9);
  EXPECT_EQ(velmoSigSeedSbox(2)[0], 0x38);
  EXPECT_EQ(velmoSigSeedSs()[0], 0x2989a1a8u);
  EXPECT_EQ(velmoSigSeedKc()[1], 0x3c6ef373u);
  EXPECT_EQ(velmoSigSeedKc()[15], 0xbcdccf1bu);
}

TEST(SeedTest, CipherReproducesPublishedExamples) {
  EXPECT_EQ(Seed("00000000000000000000000000000000", "009e604a6e419cd6a010ed980eea3d8a"),
            "5ebac6e0054e166819aff1cc6d346cdb");
  EXPECT_EQ(Seed("009e604a6e419cd6a010ed980eea3d8a", "00000000000000000000000000000000"),
            "c11f22f20140505084483597e4370f43");
}

}  // namespace
