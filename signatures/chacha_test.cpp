// Verifies the Salsa20/ChaCha20 constants: published values, and the ChaCha20 block function
// built on them against the RFC 8439 block test vector.
#include "chacha.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

TEST(ChachaTest, ConstantsMatchPublishedValues) {
  // Read little-endian, "expa" becomes 0x61707865, with 'e' in the low byte. The two texts differ
  // only in their second and third words.
  EXPECT_EQ(velmoSigChachaSigma(32),
            (std::vector<uint32_t>{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574}));
  EXPECT_EQ(velmoSigChachaSigma(16),
            (std::vector<uint32_t>{0x61707865, 0x3120646e, 0x79622d36, 0x6b206574}));
}

// The entry's windows are pieces of the two texts at the places the comment in chacha.cpp names.
TEST(ChachaTest, EntryHoldsWindowsOfTheTexts) {
  std::vector<uint32_t> w = velmoSigChachaWindows();
  // The order must follow the pushes in velmoSigChachaWindows: both windows of the 32-byte text,
  // both of the 16-byte text, then the lone third word.
  const char* kPiece[] = {"nd 3", "d 32", "nd 1", "d 16", "2-by"};
  ASSERT_EQ(w.size(), 5u);
  for (size_t i = 0; i < w.size(); i++) {
    std::vector<uint8_t> piece(kPiece[i], kPiece[i] + 4);
    EXPECT_EQ(w[i], Le32(piece.data())) << kPiece[i];
  }
  ExpectEntryIsTable("Salsa20/ChaCha20 (expand 32-byte k, expand 16-byte k)", w);
}

TEST(ChachaTest, BlockReproducesPublishedVector) {
  std::vector<uint32_t> s = velmoSigChachaSigma(32);
  std::vector<uint8_t> key =
      Bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> nonce = Bytes("000000090000004a00000000");
  uint32_t x[16], in[16];
  // State layout: words 0-3 hold the constants, 4-11 the key, 12 the block counter and 13-15 the
  // nonce.
  for (int i = 0; i < 4; i++) in[i] = s[i];
  for (int i = 0; i < 8; i++) in[4 + i] = Le32(&key[4 * i]);
  in[12] = 1;
  for (int i = 0; i < 3; i++) in[13 + i] = Le32(&nonce[4 * i]);
  // The rounds work on x, while in stays untouched because the final step adds it back word by
  // word.
  for (int i = 0; i < 16; i++) x[i] = in[i];
  auto qr = [&](int a, int b, int c, int d) {
    // The order of the steps matters, as each one reads the word the step before has just changed.
    x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 7);
  };
  // Ten passes of four column and four diagonal quarter rounds make the 20 rounds.
  for (int i = 0; i < 10; i++) {
    qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
    qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
  }
  std::vector<uint8_t> out;
  for (int i = 0; i < 16; i++) PutLe32(&out, x[i] + in[i]);
  // 64 hex digits cover the first 32 bytes of the 64-byte block.
  EXPECT_EQ(Hex(out).substr(0, 64),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e");
}

}  // namespace
