// Verifies the Whirlpool tables: published entries, and Whirlpool built on the catalogue's C0
// table and round constants against the published digests.
#include "whirlpool.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Computes one keyless round through c0 alone, rotating its words in place of seven more tables.
// Output word i takes byte t from input word i - t. in and out must be different arrays, since out
// is written while in is still being read.
void Round(const std::vector<uint64_t>& c0, const uint64_t in[8], uint64_t out[8]) {
  for (int i = 0; i < 8; i++) {
    out[i] = 0;
    for (int t = 0; t < 8; t++) {
      // Adding 8 keeps the index from going negative: i = 0, t = 1 reads in[7].
      uint8_t b = (uint8_t)(in[(i - t + 8) % 8] >> (56 - 8 * t));
      out[i] ^= Rotr64(c0[b], 8 * t);
    }
  }
}

std::string Whirlpool(const std::string& msg) {
  std::vector<uint64_t> c0 = velmoSigWhirlpoolC0(), rc = velmoSigWhirlpoolRc();
  std::vector<uint8_t> m = Text(msg);
  uint64_t bits = (uint64_t)msg.size() * 8;
  // Padding stops at 32 mod 64 to leave room for a 32-byte length: "abc" takes 3 + 1 + 28 + 32 =
  // 64 bytes.
  m.push_back(0x80);
  while (m.size() % 64 != 32) m.push_back(0);
  // The length is big-endian. The i < 8 test also avoids shifting a 64-bit value by 64 or more,
  // which is undefined.
  for (int i = 31; i >= 0; i--) m.push_back(i < 8 ? (uint8_t)(bits >> (8 * i)) : 0);
  uint64_t h[8] = {0};
  for (size_t off = 0; off < m.size(); off += 64) {
    uint64_t blk[8], k[8], st[8], t[8];
    for (int i = 0; i < 8; i++) blk[i] = Be64(&m[off + 8 * i]), k[i] = h[i], st[i] = blk[i] ^ k[i];
    for (int r = 0; r < 10; r++) {
      Round(c0, k, t);
      for (int i = 0; i < 8; i++) k[i] = t[i];
      // The constant enters key word 0 only, and the key must advance first because the state is
      // then XORed with the new key.
      k[0] ^= rc[r];
      Round(c0, st, t);
      for (int i = 0; i < 8; i++) st[i] = t[i] ^ k[i];
    }
    // Feeds both the cipher output and the message block into the old chaining value.
    for (int i = 0; i < 8; i++) h[i] ^= st[i] ^ blk[i];
  }
  std::vector<uint8_t> out;
  for (uint64_t v : h) PutBe64(&out, v);
  return Hex(out);
}

TEST(WhirlpoolTest, TablesMatchPublishedEntries) {
  EXPECT_EQ(velmoSigWhirlpoolSbox()[0], 0x18);
  EXPECT_EQ(velmoSigWhirlpoolC0()[0], 0x18186018c07830d8ull);
  EXPECT_EQ(velmoSigWhirlpoolRc()[0], 0x1823c6e887b8014full);
}

TEST(WhirlpoolTest, HashReproducesPublishedDigests) {
  EXPECT_EQ(Whirlpool(""),
            "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a7"
            "3e83be698b288febcf88e3e03c4f0757ea8964e59b63d93708b138cc42a66eb3");
  EXPECT_EQ(Whirlpool("abc"),
            "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c"
            "7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d225292076d4eef5");
}

}  // namespace
