// Verifies Sosemanuk's tables: the first entries printed in the cipher's reference code, the
// defining polynomial of alpha (the tables multiply and divide by a root of it), and that dividing
// by alpha undoes multiplying for random words.
#include "sosemanuk.h"

#include <random>

#include "sigtest.h"

using namespace sigtest;

namespace {

uint32_t MulAlpha(uint32_t w) {
  static const std::vector<uint32_t> kMulA = velmoSigSosemanukMulA();
  return (w << 8) ^ kMulA[w >> 24];
}

uint32_t DivAlpha(uint32_t w) {
  static const std::vector<uint32_t> kMulIa = velmoSigSosemanukMulIa();
  return (w >> 8) ^ kMulIa[w & 0xff];
}

TEST(SosemanukTest, TablesMatchPublishedEntries) {
  std::vector<uint32_t> a = velmoSigSosemanukMulA(), ia = velmoSigSosemanukMulIa();
  EXPECT_EQ(a[0], 0u);
  EXPECT_EQ(a[1], 0xe19fcf13u);
  EXPECT_EQ(a[2], 0x6b973726u);
  EXPECT_EQ(a[3], 0x8a08f835u);
  EXPECT_EQ(ia[1], 0x180f40cdu);
  EXPECT_EQ(ia[2], 0x301e8033u);
  EXPECT_EQ(ia[3], 0x2811c0feu);
}

// alpha = X satisfies X^4 + b^23 X^3 + b^245 X^2 + b^48 X + b^239 = 0: multiplying the word for
// X^3 (0x01000000) by alpha gives the reduction of X^4, the polynomial's lower coefficients.
TEST(SosemanukTest, AlphaIsARootOfTheDefiningPolynomial) {
  uint32_t x4 = MulAlpha(0x01000000);
  EXPECT_EQ(x4 >> 24, velmoSigSosemanukBeta(23));
  EXPECT_EQ((x4 >> 16) & 0xff, velmoSigSosemanukBeta(245));
  EXPECT_EQ((x4 >> 8) & 0xff, velmoSigSosemanukBeta(48));
  EXPECT_EQ(x4 & 0xff, velmoSigSosemanukBeta(239));
  EXPECT_EQ(velmoSigSosemanukBeta(255), 1);  // b generates the field's 255 units
  for (unsigned k = 1; k < 255; k++) ASSERT_NE(velmoSigSosemanukBeta(k), 1) << k;
  std::mt19937 rng(15);
  for (int i = 0; i < 10000; i++) {
    uint32_t w = rng();
    ASSERT_EQ(DivAlpha(MulAlpha(w)), w);
    ASSERT_EQ(MulAlpha(DivAlpha(w)), w);
  }
  std::vector<uint32_t> t = velmoSigSosemanukMulA(), ia = velmoSigSosemanukMulIa();
  t.insert(t.end(), ia.begin(), ia.end());
  ExpectEntryIsTable("Sosemanuk (mul_a and mul_ia tables)", t);
}

}  // namespace
