// Verifies the SipHash constants: published values, and SipHash-2-4 built on them against the
// reference test vectors (key 00..0f, messages 00, 01, ... of growing length).
#include "siphash.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// The key must hold at least 16 bytes; it is read as two little-endian words, each masking two of
// the four constants.
uint64_t Siphash24(const std::vector<uint8_t>& key, const std::vector<uint8_t>& m) {
  std::vector<uint64_t> c = velmoSigSiphashInit();
  uint64_t k0 = Le64(&key[0]), k1 = Le64(&key[8]);
  uint64_t v0 = c[0] ^ k0, v1 = c[1] ^ k1, v2 = c[2] ^ k0, v3 = c[3] ^ k1;
  auto round = [&] {
    v0 += v1, v1 = Rotl64(v1, 13), v1 ^= v0, v0 = Rotl64(v0, 32);
    v2 += v3, v3 = Rotl64(v3, 16), v3 ^= v2;
    v0 += v3, v3 = Rotl64(v3, 21), v3 ^= v0;
    v2 += v1, v1 = Rotl64(v1, 17), v1 ^= v2, v2 = Rotl64(v2, 32);
  };
  std::vector<uint8_t> b = m;
  // Rounds up to a multiple of eight with at least one spare byte: 0 bytes become 8, 8 become 16,
  // 15 become 16.
  b.resize(m.size() / 8 * 8 + 8, 0);
  // The spare byte takes the length modulo 256, so it never overwrites a message byte.
  b.back() = (uint8_t)m.size();
  for (size_t off = 0; off < b.size(); off += 8) {
    uint64_t w = Le64(&b[off]);
    v3 ^= w, round(), round(), v0 ^= w;
  }
  v2 ^= 0xff;
  for (int i = 0; i < 4; i++) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SiphashTest, ReproducesReferenceVectors) {
  EXPECT_EQ(velmoSigSiphashInit()[0], 0x736f6d6570736575ull);
  std::vector<uint8_t> key = Bytes("000102030405060708090a0b0c0d0e0f"), msg;
  EXPECT_EQ(Siphash24(key, msg), 0x726fdb47dd0e0e31ull);
  // Fifteen bytes fill everything in the second word except its length byte.
  for (int i = 0; i < 15; i++) msg.push_back((uint8_t)i);
  EXPECT_EQ(Siphash24(key, msg), 0xa129ca6149be45e5ull);
}

}  // namespace
