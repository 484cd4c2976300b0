// Verifies the digits of pi behind Blowfish and HAVAL against published table entries, and
// Blowfish built on the catalogue's P-array and S-boxes against published test vectors.
#include "blowfish.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

struct Blowfish {
  uint32_t p[18];
  uint32_t s[4][256];

  uint32_t F(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 255]) ^ s[2][(x >> 8) & 255]) + s[3][x & 255];
  }
  void Encrypt(uint32_t* l, uint32_t* r) const {
    for (int i = 0; i < 16; i++) {
      *l ^= p[i];
      *r ^= F(*l);
      std::swap(*l, *r);
    }
    std::swap(*l, *r);
    *r ^= p[16];
    *l ^= p[17];
  }
  explicit Blowfish(const std::vector<uint8_t>& key) {
    std::vector<uint32_t> pw = velmoSigBlowfishP(), sw = velmoSigBlowfishS();
    for (int i = 0; i < 18; i++) {
      uint32_t k = 0;
      for (int j = 0; j < 4; j++) k = (k << 8) | key[(4 * i + j) % key.size()];
      p[i] = pw[i] ^ k;
    }
    for (int i = 0; i < 1024; i++) s[i / 256][i % 256] = sw[i];
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) Encrypt(&l, &r), p[i] = l, p[i + 1] = r;
    for (int b = 0; b < 4; b++) {
      for (int i = 0; i < 256; i += 2) Encrypt(&l, &r), s[b][i] = l, s[b][i + 1] = r;
    }
  }
};

TEST(BlowfishTest, DigitsOfPiMatchPublishedEntries) {
  std::vector<uint32_t> p = velmoSigBlowfishP(), s = velmoSigBlowfishS();
  EXPECT_EQ(p[0], 0x243f6a88u);
  EXPECT_EQ(p[17], 0x8979fb1bu);
  EXPECT_EQ(s[0], 0xd1310ba6u);
  EXPECT_EQ(s[22], 0x9c30d539u);  // HAVAL's third pass starts here
  EXPECT_EQ(s[1023], 0x3ac372e6u);
}

// Pi's first 136 words are HAVAL's initial value and round constants and, as their first 18,
// Blowfish's P-array: one entry. A file with those alone (HAVAL) stays below a half of the
// S-box entry; Blowfish's tables fire both.
TEST(BlowfishTest, SharedDigitsAreOneEntry) {
  std::vector<uint32_t> pi = velmoSigPiWords(136), p = velmoSigBlowfishP(), s = velmoSigBlowfishS();
  EXPECT_TRUE(std::equal(p.begin(), p.end(), pi.begin()));
  EXPECT_TRUE(std::equal(pi.begin() + 18, pi.end(), s.begin()));
  const char* kPi = "Blowfish/HAVAL (digits of pi: P-array, HAVAL IV and round constants)";
  const char* kS = "Blowfish (S-boxes, digits of pi)";
  ExpectEntryIsTable(kPi, pi);
  ExpectEntryIsTable(kS, s);
  std::map<std::string, bool> h = Halves(Words32(pi));
  EXPECT_TRUE(h[kPi]);
  EXPECT_FALSE(h[kS]);
  std::vector<uint32_t> both = p;
  both.insert(both.end(), s.begin(), s.end());
  h = Halves(Words32(both));
  EXPECT_TRUE(h[kPi]);
  EXPECT_TRUE(h[kS]);
}

TEST(BlowfishTest, CipherReproducesPublishedVectors) {
  struct Case {
    const char *zKey, *zPlain, *zCipher;
  } kCases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zKey);
    Blowfish bf(Bytes(c.zKey));
    std::vector<uint8_t> pt = Bytes(c.zPlain), out;
    uint32_t l = Be32(&pt[0]), r = Be32(&pt[4]);
    bf.Encrypt(&l, &r);
    PutBe32(&out, l);
    PutBe32(&out, r);
    EXPECT_EQ(Hex(out), c.zCipher);
  }
}

}  // namespace
