// Verifies the Adler-32 reciprocals: they divide exactly (the bound that makes a rounded-up
// reciprocal exact over the whole range, and sampled quotients), and Adler-32 computed with them
// reproduces published checksums.
#include "adler.h"

#include <random>

#include "bignum.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

uint32_t Mod32(uint32_t x) {
  uint32_t q = (uint32_t)(((uint64_t)x * velmoSigAdler32Magic()) >> 47);
  return x - q * 65521;
}

uint64_t Mod64(uint64_t x) {
  uint64_t h = (uint64_t)(((unsigned __int128)x * velmoSigAdler64Magic()) >> 64);
  uint64_t q = (h + ((x - h) >> 1)) >> 15;
  return x - q * 65521;
}

// Adler-32 with the sums reduced by the reciprocal of the given width.
template <typename Sum>
uint32_t Adler(const std::string& s, Sum (*xMod)(Sum)) {
  Sum a = 1, b = 0;
  for (unsigned char c : s) {
    a = xMod(a + c);
    b = xMod(b + a);
  }
  return (uint32_t)((b << 16) | a);
}

TEST(AdlerTest, ReciprocalsDivideExactly) {
  EXPECT_EQ(velmoSigAdler32Magic(), 0x80078071u);
  EXPECT_EQ(velmoSigAdler64Magic(), 0x000f00e10d2fc5cdull);
  // m = ceil(2^(32+15) / d) is exact for every 32-bit x when m * d - 2^47 <= 2^15.
  BigNum excess = BigNum(velmoSigAdler32Magic()) * BigNum(65521) - (BigNum(1) << 47);
  EXPECT_TRUE(excess <= BigNum(1) << 15);
  BigNum excess64 =
      (BigNum(velmoSigAdler64Magic()) + (BigNum(1) << 64)) * BigNum(65521) - (BigNum(1) << 80);
  EXPECT_TRUE(excess64 <= BigNum(1) << 16);
  std::mt19937_64 rng(15);
  for (int i = 0; i < 100000; i++) {
    uint64_t x = rng();
    ASSERT_EQ(Mod64(x), x % 65521) << x;
    ASSERT_EQ(Mod32((uint32_t)x), (uint32_t)x % 65521) << x;
  }
  for (uint64_t x : {0ull, 65520ull, 65521ull, 65522ull, 0xffffffffull, ~0ull, 1ull << 63}) {
    EXPECT_EQ(Mod64(x), x % 65521) << x;
    EXPECT_EQ(Mod32((uint32_t)x), (uint32_t)x % 65521) << x;
  }
}

TEST(AdlerTest, ChecksumsReproducePublishedValues) {
  EXPECT_EQ(Adler<uint32_t>("Wikipedia", Mod32), 0x11e60398u);
  EXPECT_EQ(Adler<uint64_t>("Wikipedia", Mod64), 0x11e60398u);
  EXPECT_EQ(Adler<uint64_t>(std::string(100000, '\xff'), Mod64), 0x149a302cu);
  EXPECT_EQ(Adler<uint32_t>("", Mod32), 1u);
}

TEST(AdlerTest, EntriesHoldTheReciprocals) {
  ExpectEntryIsTable("Adler-32 (reciprocal of 65521, 64-bit sums)", velmoSigAdler64Windows());
  SigCatalogue cat;
  velmoSigAdd(&cat, "x", velmoSigAdler64Windows());
  EXPECT_EQ(cat.aEntry[0].aValue.size(), 4u);  // the top window is a small number
}

}  // namespace
