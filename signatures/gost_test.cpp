// Verifies the Magma S-box: the cipher run through the catalogue's rotated word tables (and
// through the byte tables) reproduces the example of GOST R 34.12-2015.
#include "gost.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

uint64_t Magma(const std::vector<uint8_t>& key, uint64_t block, bool wordTables) {
  std::vector<uint32_t> wt = velmoSigMagmaWordTables();
  std::vector<uint8_t> bt = velmoSigMagmaByteTables();
  uint32_t k[8];
  for (int i = 0; i < 8; i++) k[i] = Be32(&key[4 * i]);
  auto g = [&](uint32_t a) {
    if (wordTables) {
      return wt[a >> 24] ^ wt[256 + ((a >> 16) & 255)] ^ wt[512 + ((a >> 8) & 255)] ^
             wt[768 + (a & 255)];
    }
    uint32_t s = ((uint32_t)bt[a >> 24] << 24) | ((uint32_t)bt[256 + ((a >> 16) & 255)] << 16) |
                 ((uint32_t)bt[512 + ((a >> 8) & 255)] << 8) | bt[768 + (a & 255)];
    return Rotl(s, 11);
  };
  uint32_t a1 = (uint32_t)(block >> 32), a0 = (uint32_t)block;
  for (int i = 0; i < 32; i++) {
    uint32_t key32 = k[i < 24 ? i % 8 : 7 - i % 8];
    uint32_t t = a1 ^ g(a0 + key32);
    if (i == 31) {
      a1 = t;
    } else {
      a1 = a0, a0 = t;
    }
  }
  return ((uint64_t)a1 << 32) | a0;
}

TEST(GostTest, MagmaReproducesPublishedExample) {
  std::vector<uint8_t> key =
      Bytes("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(Magma(key, 0xfedcba9876543210ull, true), 0x4ee901e5c2d8ca3dull);
  EXPECT_EQ(Magma(key, 0xfedcba9876543210ull, false), 0x4ee901e5c2d8ca3dull);
}

}  // namespace
