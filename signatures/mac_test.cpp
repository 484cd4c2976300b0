// Verifies the MAC constants: the Poly1305 limb masks against the clamp applied to whole numbers
// and Poly1305 itself against the RFC 8439 vector; the GHASH reduction tables against published
// entries and a table-driven GHASH against a bitwise one, with the bitwise GCM tag checked
// against the published AES-GCM test case.
#include "mac.h"

#include <set>
#include <string>

#include "aes.h"
#include "bignum.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

BigNum FromLe(const std::vector<uint8_t>& b) {
  BigNum r;
  for (size_t i = b.size(); i-- > 0;) r = (r << 8) + BigNum(b[i]);
  return r;
}

TEST(MacTest, Poly1305ReproducesPublishedTag) {
  std::vector<uint8_t> key =
      Bytes("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  std::vector<uint8_t> msg = Text("Cryptographic Forum Research Group");
  std::vector<uint32_t> m = velmoSigPoly1305LimbMasks();
  BigNum rRaw = FromLe(std::vector<uint8_t>(key.begin(), key.begin() + 16)), r;
  for (int i = 0; i < 5; i++) {  // clamp limb by limb, as 26-bit implementations do
    uint64_t limb = velmoBigLow64(rRaw >> (26 * i)) & 0x3ffffff;
    r = r + (BigNum(limb & m[i]) << (26 * i));
  }
  BigNum p = (BigNum(1) << 130) - BigNum(5), acc;
  for (size_t off = 0; off < msg.size(); off += 16) {
    std::vector<uint8_t> block(msg.begin() + off, msg.begin() + std::min(off + 16, msg.size()));
    block.push_back(1);
    acc = (acc + FromLe(block)) * r % p;
  }
  acc = acc + FromLe(std::vector<uint8_t>(key.begin() + 16, key.end()));
  std::vector<uint8_t> tag;
  for (int i = 0; i < 16; i++) tag.push_back((uint8_t)velmoBigLow64(acc >> (8 * i)));
  EXPECT_EQ(Hex(tag), "a8061dc1305136c6c22b8baf0c0127a9");

  // 64-bit implementations clamp three 44-bit limbs; the clamped r is the same number.
  std::vector<uint64_t> m44 = velmoSigPoly1305Limb44Masks();
  EXPECT_EQ(m44, (std::vector<uint64_t>{0xffc0fffffffull, 0xfffffc0ffffull, 0x00ffffffc0full}));
  BigNum r44;
  for (int i = 0; i < 3; i++) {
    uint64_t limb = velmoBigLow64(rRaw >> (44 * i)) & ((1ull << 44) - 1);
    r44 = r44 + (BigNum(limb & m44[i]) << (44 * i));
  }
  EXPECT_EQ(r44, r);
  SigCatalogue cat;
  velmoSigAdd(&cat, "x", velmoSigPoly1305Entry());
  EXPECT_EQ(cat.aEntry[0].aValue, (std::vector<uint32_t>{0x03f03fff, 0x0ffc0fff}));
  ExpectEntryIsTable("Poly1305 (clamp masks of 26-bit and 44-bit limbs)", velmoSigPoly1305Entry());
}

// SipHash-2-4 started from velmoSigSipHashIv(), against the published vectors (key 00..0f, the
// messages of 0 and 15 bytes 00, 01, ...).
TEST(MacTest, SipHashReproducesPublishedVectorsAndEntryKeepsRareWindows) {
  std::vector<uint64_t> iv = velmoSigSipHashIv();
  ASSERT_EQ(iv.size(), 4u);
  std::vector<uint8_t> key(16);
  for (int i = 0; i < 16; i++) key[i] = (uint8_t)i;
  uint64_t k0 = Le64(&key[0]), k1 = Le64(&key[8]);
  auto sipHash = [&](const std::vector<uint8_t>& m) {
    uint64_t v0 = iv[0] ^ k0, v1 = iv[1] ^ k1, v2 = iv[2] ^ k0, v3 = iv[3] ^ k1;
    auto round = [&] {
      v0 += v1, v1 = Rotl64(v1, 13), v1 ^= v0, v0 = Rotl64(v0, 32);
      v2 += v3, v3 = Rotl64(v3, 16), v3 ^= v2;
      v0 += v3, v3 = Rotl64(v3, 21), v3 ^= v0;
      v2 += v1, v1 = Rotl64(v1, 17), v1 ^= v2, v2 = Rotl64(v2, 32);
    };
    std::vector<uint8_t> b = m;
    b.resize(m.size() / 8 * 8 + 8, 0);
    b.back() = (uint8_t)m.size();
    for (size_t off = 0; off < b.size(); off += 8) {
      uint64_t w = Le64(&b[off]);
      v3 ^= w;
      round(), round();
      v0 ^= w;
    }
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++) round();
    return v0 ^ v1 ^ v2 ^ v3;
  };
  EXPECT_EQ(sipHash({}), 0x726fdb47dd0e0e31ull);
  std::vector<uint8_t> m15(15);
  for (int i = 0; i < 15; i++) m15[i] = (uint8_t)i;
  EXPECT_EQ(sipHash(m15), 0xa129ca6149be45e5ull);

  // The entry keeps windows of the words as stored little-endian, none of them a common word.
  std::vector<uint8_t> stored;
  for (uint64_t v : iv) {
    for (int i = 0; i < 8; i++) stored.push_back((uint8_t)(v >> (8 * i)));
  }
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "uespemosmodnarodarenegylsetybdet");
  SigCatalogue cat;
  velmoSigAdd(&cat, "x", velmoSigSipHashWindows());
  ASSERT_EQ(cat.aEntry.size(), 1u);
  std::set<std::string> kept;
  for (uint32_t v : cat.aEntry[0].aValue) {
    std::string w;
    for (int i = 0; i < 4; i++) w += (char)(v >> (8 * i));
    kept.insert(w);
  }
  EXPECT_EQ(kept, (std::set<std::string>{"spem", "pemo", "naro", "arod", "egyl"}));
  ExpectEntryIsTable("SipHash (initial state, 64-bit words)", velmoSigSipHashWindows());
}

struct U128 {
  uint64_t hi, lo;
};

// Multiplication in GCM's bit order, one bit at a time.
U128 MulBitwise(U128 x, U128 y) {
  U128 z{0, 0}, v = y;
  for (int i = 0; i < 128; i++) {
    uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1 : (x.lo >> (127 - i)) & 1;
    if (bit) z.hi ^= v.hi, z.lo ^= v.lo;
    uint64_t lsb = v.lo & 1;
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi >>= 1;
    if (lsb) v.hi ^= 0xe100000000000000ull;
  }
  return z;
}

// Shoup's 8-bit method: a table of H times every byte, the reduction table for the 8 bits that
// each shift drops.
U128 MulTable(U128 x, U128 h) {
  std::vector<uint16_t> rem = velmoSigGhashReduction(8);
  std::vector<U128> m(256);
  for (int i = 0; i < 256; i++) m[i] = MulBitwise(U128{(uint64_t)i << 56, 0}, h);
  U128 z{0, 0};
  for (int i = 15; i >= 0; i--) {
    uint8_t byte = (uint8_t)(i < 8 ? x.hi >> (8 * (7 - i)) : x.lo >> (8 * (15 - i)));
    uint8_t drop = (uint8_t)z.lo;
    z.lo = (z.lo >> 8) | (z.hi << 56);
    z.hi = (z.hi >> 8) ^ ((uint64_t)rem[drop] << 48);
    z.hi ^= m[byte].hi, z.lo ^= m[byte].lo;
  }
  return z;
}

TEST(MacTest, GhashTablesMatchPublishedEntriesAndBitwiseProduct) {
  std::vector<uint16_t> t4 = velmoSigGhashReduction(4), t8 = velmoSigGhashReduction(8);
  EXPECT_EQ(t4[1], 0x1c20);
  EXPECT_EQ(t4[8], 0xe100);
  EXPECT_EQ(t4[15], 0xb5e0);
  EXPECT_EQ(t8[1], 0x01c2);
  EXPECT_EQ(t8[255], 0xbebe);
  uint64_t s = 0x243f6a8885a308d3ull;
  for (int round = 0; round < 20; round++) {
    auto next = [&] { return s = s * 6364136223846793005ull + 1442695040888963407ull; };
    U128 x{next(), next()}, h{next(), next()};
    U128 a = MulBitwise(x, h), b = MulTable(x, h);
    EXPECT_EQ(a.hi, b.hi);
    EXPECT_EQ(a.lo, b.lo);
  }
}

// The tables' layouts: entries 2 and 3 of the 8-bit table (0x0384, 0x0246) as 16-bit values and
// as byte pairs, and of the 4-bit table as byte pairs.
TEST(MacTest, GhashTableLayoutsPackEntriesInTheirByteOrder) {
  std::vector<uint32_t> le = velmoSigGhashTableWords(8, false);
  std::vector<uint32_t> be = velmoSigGhashTableWords(8, true);
  ASSERT_EQ(128u, le.size());
  ASSERT_EQ(128u, be.size());
  EXPECT_EQ(0x02460384u, le[1]);  // bytes 84 03 46 02
  EXPECT_EQ(0x46028403u, be[1]);  // bytes 03 84 02 46
  // Every word: the same bytes with each entry's two bytes swapped.
  for (size_t i = 0; i < be.size(); i++) {
    EXPECT_EQ(be[i], (le[i] & 0x00ff00ffu) << 8 | (le[i] >> 8 & 0x00ff00ffu)) << i;
  }
  // The 4-bit table's entries 2 and 3 (0x3840, 0x2460), high byte first.
  std::vector<uint32_t> four = velmoSigGhashTableWords(4, true);
  ASSERT_EQ(8u, four.size());
  EXPECT_EQ(0x60244038u, four[1]);  // bytes 38 40 24 60
}

// GCM test case 2 (zero key, zero IV, one zero block): checks the field and its bit order.
TEST(MacTest, GcmReproducesPublishedTag) {
  std::vector<uint8_t> sbox = velmoSigAesSbox();
  std::vector<uint32_t> te = velmoSigAesTe();
  // AES-128 with the zero key, by the T-tables.
  std::vector<uint32_t> w(44);
  for (int i = 4; i < 44; i++) {
    uint32_t t = w[i - 1];
    if (i % 4 == 0) {
      t = Rotl(t, 8);
      t = ((uint32_t)sbox[t >> 24] << 24) | ((uint32_t)sbox[(t >> 16) & 255] << 16) |
          ((uint32_t)sbox[(t >> 8) & 255] << 8) | sbox[t & 255];
      static const uint8_t kRcon[10] = {1, 2, 4, 8, 16, 32, 64, 128, 27, 54};
      t ^= (uint32_t)kRcon[i / 4 - 1] << 24;
    }
    w[i] = w[i - 4] ^ t;
  }
  auto encrypt = [&](std::vector<uint8_t> in) {
    uint32_t st[4];
    for (int i = 0; i < 4; i++) st[i] = Be32(&in[4 * i]) ^ w[i];
    for (int r = 1; r <= 10; r++) {
      uint32_t n[4];
      for (int c = 0; c < 4; c++) {
        uint8_t b[4];
        for (int i = 0; i < 4; i++) b[i] = (uint8_t)(st[(c + i) % 4] >> (24 - 8 * i));
        n[c] = r < 10 ? te[b[0]] ^ te[256 + b[1]] ^ te[512 + b[2]] ^ te[768 + b[3]]
                      : ((uint32_t)sbox[b[0]] << 24) | ((uint32_t)sbox[b[1]] << 16) |
                            ((uint32_t)sbox[b[2]] << 8) | sbox[b[3]];
        n[c] ^= w[4 * r + c];
      }
      for (int c = 0; c < 4; c++) st[c] = n[c];
    }
    std::vector<uint8_t> out;
    for (uint32_t v : st) PutBe32(&out, v);
    return out;
  };
  std::vector<uint8_t> hb = encrypt(std::vector<uint8_t>(16, 0));
  std::vector<uint8_t> j0(16, 0);
  j0[15] = 1;
  std::vector<uint8_t> ek0 = encrypt(j0);
  j0[15] = 2;
  std::vector<uint8_t> ct = encrypt(j0);  // keystream XOR a zero block
  EXPECT_EQ(Hex(ct), "0388dace60b6a392f328c2b971b2fe78");
  U128 h{Be64(&hb[0]), Be64(&hb[8])};
  U128 y = MulTable(U128{Be64(&ct[0]), Be64(&ct[8])}, h);
  y.lo ^= 128;  // length block: no AAD, 128 bits of text
  y = MulTable(y, h);
  std::vector<uint8_t> tag;
  PutBe64(&tag, y.hi ^ Be64(&ek0[0]));
  PutBe64(&tag, y.lo ^ Be64(&ek0[8]));
  EXPECT_EQ(Hex(tag), "ab6e47d42cec13bdf53a67b21257bddf");
}

}  // namespace
