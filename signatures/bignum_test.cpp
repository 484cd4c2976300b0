// Tests the exact arithmetic behind the computed constants: division against a 64-bit model and
// against its own identity on large random numbers, roots at their floor, and the first digits
// of pi and e against their published hexadecimal expansions.
#include "bignum.h"

#include "mathconst.h"
#include "sigtest.h"
#include "velmo_testing.h"

namespace {

struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s;
  }
  BigNum Big(int nLimb) {
    BigNum r;
    for (int i = 0; i < nLimb; i++) r = (r << 32) + BigNum(Next() >> 32);
    return r;
  }
};

TEST(BigNumTest, SmallValuesAgreeWithMachineArithmetic) {
  Rng rng{(uint64_t)velmo_testing::EnvInt("VELMO_TEST_SEED", 12345)};
  for (int i = 0; i < 2000; i++) {
    uint64_t a = rng.Next() >> (rng.Next() % 64), b = (rng.Next() >> (rng.Next() % 64)) | 1;
    EXPECT_EQ(velmoBigLow64(BigNum(a) / BigNum(b)), a / b);
    EXPECT_EQ(velmoBigLow64(BigNum(a) % BigNum(b)), a % b);
    EXPECT_EQ(velmoBigLow64(BigNum(a >> 1) + BigNum(b >> 1)), (a >> 1) + (b >> 1));
    if (a >= b) {
      EXPECT_EQ(velmoBigLow64(BigNum(a) - BigNum(b)), a - b);
    }
  }
}

// Knuth's division has rare corrections (the add-back step); many random sizes reach them.
TEST(BigNumTest, DivisionSatisfiesItsIdentity) {
  Rng rng{(uint64_t)velmo_testing::EnvInt("VELMO_TEST_SEED", 12345) * 2 + 1};
  int rounds = (int)velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 3000);
  for (int i = 0; i < rounds; i++) {
    BigNum a = rng.Big(1 + (int)(rng.Next() % 12)), b = rng.Big(1 + (int)(rng.Next() % 6));
    if (b == BigNum(0)) continue;
    if (i % 3 == 0) b = (b << 32) - BigNum(1);  // divisors with a full top limb
    BigNum q, r;
    velmoBigDivMod(a, b, &q, &r);
    ASSERT_TRUE(r < b) << velmoBigToHex(a) << " / " << velmoBigToHex(b);
    ASSERT_EQ(q * b + r, a) << velmoBigToHex(a) << " / " << velmoBigToHex(b);
  }
}

TEST(BigNumTest, RootsAreFloors) {
  Rng rng{99};
  for (int i = 0; i < 300; i++) {
    BigNum a = rng.Big(1 + (int)(rng.Next() % 8));
    BigNum s = velmoBigSqrt(a), c = velmoBigCbrt(a);
    EXPECT_TRUE(s * s <= a && a < (s + BigNum(1)) * (s + BigNum(1)));
    BigNum c1 = c + BigNum(1);
    EXPECT_TRUE(c * c * c <= a && a < c1 * c1 * c1);
  }
}

TEST(BigNumTest, HexRoundTripsAndPowModAgrees) {
  const char* z = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  EXPECT_EQ(velmoBigToHex(velmoBigFromHex(z)), z);
  EXPECT_EQ(velmoBigToHex(BigNum(0)), "0");
  BigNum m(1000000007);
  EXPECT_EQ(velmoBigPowMod(BigNum(3), BigNum(200), m), velmoBigPowMod(BigNum(9), BigNum(100), m));
  EXPECT_EQ(velmoBigPowMod(BigNum(2), m - BigNum(1), m), BigNum(1));
  EXPECT_EQ(velmoBigLow64(velmoBigPowMod(BigNum(7), BigNum(13), m)), 96889010407ull % 1000000007);
}

TEST(BigNumTest, ConstantsMatchPublishedDigits) {
  EXPECT_EQ(velmoBigToHex(velmoSigPiFraction(128)), "243f6a8885a308d313198a2e03707344");
  EXPECT_EQ(velmoBigToHex(velmoSigEScaled(124)), "2b7e151628aed2a6abf7158809cf4f3c");
  EXPECT_EQ(velmoBigToHex(velmoSigRootFraction(2, 2, 64)), "6a09e667f3bcc908");
  EXPECT_EQ(velmoBigToHex(velmoSigRootFraction(2, 3, 64)), "428a2f98d728ae22");
}

}  // namespace
