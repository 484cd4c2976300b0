// Verifies the SM4 tables: published S-box and constant entries, and SM4 built on the catalogue's
// S-box, merged tables and constants against the standard's example (one encryption and the
// 1,000,000-fold one only in long runs).
#include "sm4.h"

#include "sigtest.h"
#include "velmo_testing.h"

using namespace sigtest;

namespace {

// Encrypts a 16-byte block the given number of times under one key, feeding each output back as
// the next input; the round keys are computed once.
std::vector<uint8_t> Sm4(const std::vector<uint8_t>& key, std::vector<uint8_t> block, int times) {
  std::vector<uint8_t> s = velmoSigSm4Sbox();
  std::vector<uint32_t> fk = velmoSigSm4Fk(), ck = velmoSigSm4Ck(), t = velmoSigSm4T();
  // Substitutes the four bytes of a word without the linear map. The key schedule needs this
  // because it mixes with rotations 13 and 23, which the merged tables do not contain.
  auto tau = [&](uint32_t a) {
    return ((uint32_t)s[a >> 24] << 24) | ((uint32_t)s[(a >> 16) & 255] << 16) |
           ((uint32_t)s[(a >> 8) & 255] << 8) | s[a & 255];
  };
  uint32_t k[36], rk[32];
  for (int i = 0; i < 4; i++) k[i] = Be32(&key[4 * i]) ^ fk[i];
  for (int i = 0; i < 32; i++) {
    uint32_t b = tau(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ ck[i]);
    k[i + 4] = k[i] ^ b ^ Rotl(b, 13) ^ Rotl(b, 23);
    rk[i] = k[i + 4];
  }
  for (int n = 0; n < times; n++) {
    uint32_t x[36];
    for (int i = 0; i < 4; i++) x[i] = Be32(&block[4 * i]);
    for (int i = 0; i < 32; i++) {
      uint32_t a = x[i + 1] ^ x[i + 2] ^ x[i + 3] ^ rk[i];
      // The top byte indexes the first table and the low byte the fourth, matching the order in
      // which the tables are concatenated.
      x[i + 4] = x[i] ^ t[a >> 24] ^ t[256 + ((a >> 16) & 255)] ^ t[512 + ((a >> 8) & 255)] ^
                 t[768 + (a & 255)];
    }
    block.clear();
    // The last four words are output in reverse order, x[35] first.
    for (int i = 35; i >= 32; i--) PutBe32(&block, x[i]);
  }
  return block;
}

TEST(Sm4Test, TablesMatchPublishedEntries) {
  std::vector<uint8_t> s = velmoSigSm4Sbox();
  EXPECT_EQ(Hex(std::vector<uint8_t>(s.begin(), s.begin() + 8)), "d690e9fecce13db7");
  EXPECT_EQ(s[255], 0x48);
  EXPECT_EQ(velmoSigSm4Ck()[0], 0x00070e15u);
  EXPECT_EQ(velmoSigSm4Ck()[31], 0x646b7279u);
}

TEST(Sm4Test, CipherReproducesPublishedExample) {
  std::vector<uint8_t> v = Bytes("0123456789abcdeffedcba9876543210");
  EXPECT_EQ(Hex(Sm4(v, v, 1)), "681edf34d206965e86b3e94f536e4246");
  // The million-fold encryption is slow, so it runs only when the variable is set to a positive
  // number.
  if (velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 0) > 0) {
    EXPECT_EQ(Hex(Sm4(v, v, 1000000)), "595298c7c6fd271f0402f804c33d3f66");
  }
}

}  // namespace
