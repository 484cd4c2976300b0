// Verifies the GOST 28147-89 S-boxes: Magma run through the catalogue's rotated word tables (and
// through the byte tables) reproduces the example of GOST R 34.12-2015, and the GOST R 34.11-94
// hash built on the test parameter set reproduces the digests published with it.
#include "gost.h"

#include <algorithm>
#include <array>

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

// ---- GOST R 34.11-94 with the test S-box: 256-bit values as 32 bytes, least significant first.
using B32 = std::array<uint8_t, 32>;

uint32_t GostF(uint32_t x) {
  uint32_t y = 0;
  for (int i = 0; i < 8; i++)
    y |= (uint32_t)velmoSigGostRow(SigGostSbox::kTest3411, i)[(x >> (4 * i)) & 15] << (4 * i);
  return Rotl(y, 11);
}

// GOST 28147-89 encryption of the 64-bit block at b[0..7] with the 256-bit key k.
void GostEncrypt(const B32& k, uint8_t* b) {
  uint32_t n1 = Le32(b), n2 = Le32(b + 4);
  for (int i = 0; i < 32; i++) {
    int j = i < 24 ? i % 8 : 7 - i % 8;
    uint32_t t = n2 ^ GostF(n1 + Le32(&k[4 * j]));
    n2 = n1, n1 = t;
  }
  std::vector<uint8_t> out;
  PutLe32(&out, n2);
  PutLe32(&out, n1);
  std::copy(out.begin(), out.end(), b);
}

B32 Xor(const B32& a, const B32& b) {
  B32 r;
  for (int i = 0; i < 32; i++) r[i] = a[i] ^ b[i];
  return r;
}

// A(y4 || y3 || y2 || y1) = (y1 ^ y2) || y4 || y3 || y2, in 64-bit pieces.
B32 GostA(const B32& y) {
  B32 r;
  for (int i = 0; i < 8; i++) {
    r[i] = y[8 + i], r[8 + i] = y[16 + i], r[16 + i] = y[24 + i], r[24 + i] = y[i] ^ y[8 + i];
  }
  return r;
}

// P: byte i + 4k of the result is byte 8i + k of the argument (i < 4, k < 8).
B32 GostP(const B32& y) {
  B32 r;
  for (int i = 0; i < 4; i++) {
    for (int k = 0; k < 8; k++) r[i + 4 * k] = y[8 * i + k];
  }
  return r;
}

// psi: shift right by one 16-bit word, the new top word the XOR of words 1, 2, 3, 4, 13, 16.
B32 GostPsi(const B32& y) {
  B32 r;
  for (int i = 0; i < 30; i++) r[i] = y[i + 2];
  for (int b = 0; b < 2; b++)
    r[30 + b] = y[b] ^ y[2 + b] ^ y[4 + b] ^ y[6 + b] ^ y[24 + b] ^ y[30 + b];
  return r;
}

B32 GostStep(const B32& h, const B32& m) {
  static const B32 kC3 = [] {
    B32 c{};
    std::vector<uint8_t> be =
        Bytes("ff00ffff000000ffff0000ff00ffff0000ff00ff00ff00ffff00ff00ff00ff00");
    for (int i = 0; i < 32; i++) c[i] = be[31 - i];
    return c;
  }();
  B32 u = h, v = m, key[4];
  key[0] = GostP(Xor(u, v));
  for (int j = 1; j < 4; j++) {
    u = GostA(u);
    if (j == 2) u = Xor(u, kC3);
    v = GostA(GostA(v));
    key[j] = GostP(Xor(u, v));
  }
  B32 s = h;
  for (int i = 0; i < 4; i++) GostEncrypt(key[i], &s[8 * i]);
  for (int i = 0; i < 12; i++) s = GostPsi(s);
  s = GostPsi(Xor(m, s));
  s = Xor(h, s);
  for (int i = 0; i < 61; i++) s = GostPsi(s);
  return s;
}

std::string GostHash(const std::string& msg) {
  B32 h{}, sum{}, len{};
  uint64_t nBit = 0;
  for (size_t off = 0; off < msg.size(); off += 32) {
    B32 m{};
    size_t n = std::min<size_t>(32, msg.size() - off);
    for (size_t i = 0; i < n; i++) m[i] = (uint8_t)msg[off + i];
    h = GostStep(h, m);
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
      carry += sum[i] + m[i];
      sum[i] = (uint8_t)carry, carry >>= 8;
    }
    nBit += 8 * n;
  }
  for (int i = 0; i < 8; i++) len[i] = (uint8_t)(nBit >> (8 * i));
  h = GostStep(h, len);
  h = GostStep(h, sum);
  return Hex(std::vector<uint8_t>(h.begin(), h.end()));
}

TEST(GostTest, HashOnTheTestSboxReproducesPublishedDigests) {
  EXPECT_EQ(GostHash(""), "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d");
  EXPECT_EQ(GostHash("This is message, length=32 bytes"),
            "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa");
  EXPECT_EQ(GostHash("Suppose the original message has length = 50 bytes"),
            "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208");
  std::vector<uint8_t> cols = velmoSigGostPackedColumns(SigGostSbox::kTest3411);
  ASSERT_EQ(cols.size(), 64u);
  EXPECT_EQ(cols[0], 0x4e);  // K1[0] = 4, K2[0] = 14
  ExpectEntryIsTable("GOST 28147-89 (GOST R 34.11-94 test S-box, packed nibbles)",
                     velmoSigPackBytes(cols.data(), cols.size(), false));
}

}  // namespace
