// Verifies the Camellia tables: published Sigma values, and Camellia-128 built on the catalogue's
// S-box (through the SP tables) and constants against the RFC 3713 example.
#include "camellia.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

struct U128 {
  uint64_t hi, lo;
};

U128 Rotl128(U128 x, int n) {
  n %= 128;
  if (n >= 64) x = U128{x.lo, x.hi}, n -= 64;
  if (n == 0) return x;
  return U128{(x.hi << n) | (x.lo >> (64 - n)), (x.lo << n) | (x.hi >> (64 - n))};
}

// F through the SP tables: each byte is substituted and spread by one table lookup.
uint64_t F(const std::vector<uint32_t>& sp, uint64_t x, uint64_t k) {
  x ^= k;
  auto b = [&](int i) { return (uint8_t)(x >> (56 - 8 * i)); };
  // u spreads t1..t4 over y1..y4, d spreads t5..t8 (through s2, s3, s4, s1) over both halves;
  // the right half takes t1..t4 in the pattern of u XOR u rotated by one byte.
  uint32_t u = sp[b(0)] ^ sp[256 + b(1)] ^ sp[512 + b(2)] ^ sp[768 + b(3)];
  uint32_t d = sp[256 + b(4)] ^ sp[512 + b(5)] ^ sp[768 + b(6)] ^ sp[b(7)];
  uint32_t y = u ^ d, z = y ^ Rotr(u, 8);
  return ((uint64_t)y << 32) | z;
}

uint64_t Fl(uint64_t x, uint64_t k) {
  uint32_t xl = (uint32_t)(x >> 32), xr = (uint32_t)x, kl = (uint32_t)(k >> 32), kr = (uint32_t)k;
  xr ^= Rotl(xl & kl, 1);
  xl ^= xr | kr;
  return ((uint64_t)xl << 32) | xr;
}

uint64_t FlInv(uint64_t y, uint64_t k) {
  uint32_t yl = (uint32_t)(y >> 32), yr = (uint32_t)y, kl = (uint32_t)(k >> 32), kr = (uint32_t)k;
  yl ^= yr | kr;
  yr ^= Rotl(yl & kl, 1);
  return ((uint64_t)yl << 32) | yr;
}

std::string Camellia128(const std::string& keyHex, const std::string& ptHex) {
  std::vector<uint32_t> sp = velmoSigCamelliaSp();
  std::vector<uint64_t> sig = velmoSigCamelliaSigma();
  std::vector<uint8_t> key = Bytes(keyHex), pt = Bytes(ptHex);
  U128 kl{Be64(&key[0]), Be64(&key[8])};
  uint64_t d1 = kl.hi, d2 = kl.lo;
  d2 ^= F(sp, d1, sig[0]);
  d1 ^= F(sp, d2, sig[1]);
  d1 ^= kl.hi, d2 ^= kl.lo;
  d2 ^= F(sp, d1, sig[2]);
  d1 ^= F(sp, d2, sig[3]);
  U128 ka{d1, d2};
  auto L = [](U128 v, int n) { return Rotl128(v, n).hi; };
  auto R = [](U128 v, int n) { return Rotl128(v, n).lo; };
  uint64_t k[18] = {L(ka, 0),  R(ka, 0),  L(kl, 15), R(kl, 15), L(ka, 15),  R(ka, 15),
                    L(kl, 45), R(kl, 45), L(ka, 45), R(kl, 60), L(ka, 60),  R(ka, 60),
                    L(kl, 94), R(kl, 94), L(ka, 94), R(ka, 94), L(kl, 111), R(kl, 111)};
  uint64_t ke[4] = {L(ka, 30), R(ka, 30), L(kl, 77), R(kl, 77)};
  uint64_t x1 = Be64(&pt[0]) ^ L(kl, 0), x2 = Be64(&pt[8]) ^ R(kl, 0);
  for (int r = 0; r < 18; r += 2) {
    if (r == 6 || r == 12) {
      x1 = Fl(x1, ke[r / 6 * 2 - 2]);
      x2 = FlInv(x2, ke[r / 6 * 2 - 1]);
    }
    x2 ^= F(sp, x1, k[r]);
    x1 ^= F(sp, x2, k[r + 1]);
  }
  x2 ^= L(ka, 111);
  x1 ^= R(ka, 111);
  std::vector<uint8_t> out;
  PutBe64(&out, x2);
  PutBe64(&out, x1);
  return Hex(out);
}

TEST(CamelliaTest, SigmaMatchesPublishedValues) {
  std::vector<uint64_t> s = velmoSigCamelliaSigma();
  EXPECT_EQ(s[0], 0xa09e667f3bcc908bull);
  EXPECT_EQ(s[1], 0xb67ae8584caa73b2ull);
  EXPECT_EQ(s[5], 0xb05688c2b3e6c1fdull);
}

TEST(CamelliaTest, CipherReproducesPublishedExample) {
  EXPECT_EQ(Camellia128("0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210"),
            "67673138549669730857065648eabe43");
}

}  // namespace
