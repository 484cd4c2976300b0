// Verifies the Base64 entries: an encoder over the catalogue's alphabet reproduces the RFC 4648
// test vectors, and every seam window is a piece of that alphabet.
#include "base64.h"

#include <cstring>
#include <set>

#include "sigtest.h"

using namespace sigtest;

namespace {

// Packs up to three bytes into a 24-bit group, with zeros for missing bytes, and cuts it into
// 6-bit indices from the top. A group of n bytes gives n + 1 symbols, and '=' fills the rest of
// the four.
std::string Encode(const std::string& in, const std::string& alphabet) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = 0;
    size_t n = std::min<size_t>(3, in.size() - i);
    // The cast to uint8_t keeps a byte such as 0xfb from being sign-extended over the bits already
    // gathered. For "f" the group is 0x660000, whose first two indices are 25 and 32: "Zg", then
    // "==".
    for (size_t j = 0; j < 3; j++) v = (v << 8) | (j < n ? (uint8_t)in[i + j] : 0);
    for (size_t j = 0; j < 4; j++) out += j <= n ? alphabet[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

TEST(Base64Test, AlphabetReproducesPublishedVectors) {
  std::string a = velmoSigBase64Alphabet(false);
  EXPECT_EQ(Encode("", a), "");
  EXPECT_EQ(Encode("f", a), "Zg==");
  EXPECT_EQ(Encode("fo", a), "Zm8=");
  EXPECT_EQ(Encode("foobar", a), "Zm9vYmFy");
  // The bits of fb ff split into 62, 63 and 60, so this input reaches both symbols in which the
  // two alphabets differ.
  EXPECT_EQ(Encode("\xfb\xff", a), "+/8=");
  EXPECT_EQ(Encode("\xfb\xff", velmoSigBase64Alphabet(true)), "-_8=");
}

TEST(Base64Test, SeamsArePiecesOfTheAlphabet) {
  for (bool url : {false, true}) {
    std::string a = velmoSigBase64Alphabet(url);
    std::vector<uint32_t> seams = velmoSigBase64Seams(url);
    // Three windows cross Z to a and three cross z to 0, but only two cross the last seam, since a
    // window starting at '9' would run past the 64th symbol: 3 + 3 + 2 = 8.
    EXPECT_EQ(seams.size(), 8u);
    for (uint32_t w : seams) {
      std::string piece;
      for (int i = 0; i < 4; i++) piece += (char)(w >> (8 * i));
      EXPECT_NE(a.find(piece), std::string::npos) << piece;
    }
  }
}

TEST(Base64Test, EntriesHoldTheEndOfTheAlphabet) {
  const char* kPiece[2][3] = {{"789+", "89+/", "9+/"}, {"789-", "89-_", "9-_"}};
  for (bool url : {false, true}) {
    std::vector<uint32_t> w = velmoSigBase64TailSeams(url);
    ASSERT_EQ(w.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      // The zero fill matters for the three-character pieces: their fourth byte stands for the
      // string's terminating zero.
      uint8_t piece[4] = {0, 0, 0, 0};
      std::memcpy(piece, kPiece[url][i], std::strlen(kPiece[url][i]));
      EXPECT_EQ(w[i], Le32(piece)) << kPiece[url][i];
    }
    ExpectEntryIsTable(url ? "Base64 (URL-safe alphabet, end)" : "Base64 (standard alphabet, end)",
                       w);
  }
}

TEST(Base64Test, BcryptEntryHoldsTheStartOfItsAlphabet) {
  std::string a = velmoSigBcryptAlphabet();
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.substr(0, 4), "./AB");
  EXPECT_EQ(std::set<char>(a.begin(), a.end()).size(), 64u);
  // The same symbols as Base64's, with its last two moved to the front as '.' and '/'.
  std::string std64 = velmoSigBase64Alphabet(false);
  EXPECT_EQ(a.substr(2), std64.substr(0, 62));
  std::vector<uint32_t> w = velmoSigBcryptHeadSeams();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], Le32((const uint8_t*)"./AB"));
  EXPECT_TRUE(velmoSigIsWeak(w[1]));  // "/ABC": three letters
  ExpectEntryIsTable("Base64 (bcrypt alphabet, start)", w);
}

}  // namespace
