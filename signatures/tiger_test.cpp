// Verifies the generated Tiger S-boxes: published first entries, and Tiger/192 built on them
// against the published digests.
#include "tiger.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Hashes msg whole: pad, compress block by block, then print the state. The three chaining words
// in st carry from each block to the next.
std::string Tiger(const std::string& msg) {
  std::vector<uint64_t> sbox = velmoSigTigerSboxes();
  std::vector<uint8_t> m = Text(msg);
  uint64_t bits = (uint64_t)msg.size() * 8;
  // The marker byte is 0x01, not 0x80. Zeros then leave 8 bytes for the length: "abc" takes 3 + 1
  // + 52 + 8 = 64 bytes, one block.
  m.push_back(0x01);
  while (m.size() % 64 != 56) m.push_back(0);
  PutLe64(&m, bits);
  uint64_t st[3] = {kVelmoSigTigerIv[0], kVelmoSigTigerIv[1], kVelmoSigTigerIv[2]};
  for (size_t off = 0; off < m.size(); off += 64) velmoSigTigerCompress(sbox, &m[off], st);
  std::vector<uint8_t> out;
  for (uint64_t v : st) PutLe64(&out, v);
  return Hex(out);
}

TEST(TigerTest, SboxesMatchPublishedEntries) {
  std::vector<uint64_t> s = velmoSigTigerSboxes();
  EXPECT_EQ(s[0], 0x02aab17cf7e90c5eull);
  EXPECT_EQ(s[1], 0xac424b03e243a8ecull);
}

TEST(TigerTest, HashReproducesPublishedDigests) {
  EXPECT_EQ(Tiger(""), "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3");
  EXPECT_EQ(Tiger("abc"), "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93");
}

}  // namespace
