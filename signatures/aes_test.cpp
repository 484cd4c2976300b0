// Verifies the AES tables: published S-box entries, and AES-128/256 encryption with the T-tables
// and decryption with the inverse tables against the published FIPS 197 vectors.
#include "aes.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Key expansion with the S-box; the round constants are powers of x, computed on the way.
std::vector<uint32_t> Expand(const std::vector<uint8_t>& key) {
  std::vector<uint8_t> s = velmoSigAesSbox();
  // A 16-byte key gives nk = 4 and nr = 10, a 32-byte key 8 and 14.
  int nk = (int)key.size() / 4, nr = nk + 6;
  std::vector<uint32_t> w;
  for (int i = 0; i < nk; i++) w.push_back(Be32(&key[4 * i]));
  uint8_t rcon = 1;
  // Four words per round plus four for the initial key addition: 44 words for AES-128, 60 for
  // AES-256.
  for (int i = nk; i < 4 * (nr + 1); i++) {
    uint32_t t = w[i - 1];
    auto sub = [&](uint32_t v) {
      return ((uint32_t)s[v >> 24] << 24) | ((uint32_t)s[(v >> 16) & 255] << 16) |
             ((uint32_t)s[(v >> 8) & 255] << 8) | s[v & 255];
    };
    if (i % nk == 0) {
      t = sub(Rotl(t, 8)) ^ ((uint32_t)rcon << 24);
      // Doubling in GF(2^8): 0x80 wraps to 0x1b, which AES-128 needs as its ninth constant.
      rcon = (uint8_t)((rcon << 1) ^ ((rcon & 0x80) ? 0x1b : 0));
    } else if (nk > 6 && i % nk == 4) {
      // Of the keys tested, only the 32-byte one gets here, first at word 12, with no rotation or
      // constant.
      t = sub(t);
    }
    w.push_back(w[i - nk] ^ t);
  }
  return w;
}

// One cipher direction over T-tables T (four tables) and the final S-box fs; `dec` selects the
// inverse row shifts. Decryption keys are the equivalent inverse-cipher keys.
std::vector<uint8_t> Cipher(const std::vector<uint32_t>& rk, int nr, const std::vector<uint32_t>& t,
                            const std::vector<uint8_t>& fs, const std::vector<uint8_t>& in,
                            bool dec) {
  uint32_t st[4];
  for (int i = 0; i < 4; i++) st[i] = Be32(&in[4 * i]) ^ rk[i];
  int sh[4] = {0, 1, 2, 3};
  // Row i reads column c + sh[i]. Going back by one is going on by three modulo 4, so rows 1 and 3
  // swap offsets and row 2 keeps its own.
  if (dec) sh[1] = 3, sh[3] = 1;
  for (int r = 1; r <= nr; r++) {
    uint32_t n[4];
    for (int c = 0; c < 4; c++) {
      uint8_t b[4];
      for (int i = 0; i < 4; i++) b[i] = (uint8_t)(st[(c + sh[i]) % 4] >> (24 - 8 * i));
      // The last round has no MixColumns step, so it uses the plain S-box instead of the T-tables.
      if (r < nr) {
        n[c] = t[b[0]] ^ t[256 + b[1]] ^ t[512 + b[2]] ^ t[768 + b[3]];
      } else {
        n[c] = ((uint32_t)fs[b[0]] << 24) | ((uint32_t)fs[b[1]] << 16) | ((uint32_t)fs[b[2]] << 8) |
               fs[b[3]];
      }
      n[c] ^= rk[4 * r + c];
    }
    // Copied only now, since each new column reads bytes from all four old ones.
    for (int c = 0; c < 4; c++) st[c] = n[c];
  }
  std::vector<uint8_t> out;
  for (uint32_t v : st) PutBe32(&out, v);
  return out;
}

// Reverses the order of the round keys and passes the inner ones through InvMixColumns, so that
// decryption can run through the same round structure in Cipher as encryption.
std::vector<uint32_t> DecryptionKeys(const std::vector<uint32_t>& w, int nr) {
  std::vector<uint8_t> s = velmoSigAesSbox();
  std::vector<uint32_t> td = velmoSigAesTd(), d(w.size());
  for (int r = 0; r <= nr; r++) {
    for (int c = 0; c < 4; c++) {
      uint32_t v = w[4 * (nr - r) + c];
      if (r > 0 && r < nr) {  // InvMixColumns of the round key, through Td of S(x)
        // Td applies the inverse S-box to its index, so looking up s[x] cancels the substitution
        // and leaves only the column multiplication.
        v = td[s[v >> 24]] ^ td[256 + s[(v >> 16) & 255]] ^ td[512 + s[(v >> 8) & 255]] ^
            td[768 + s[v & 255]];
      }
      d[4 * r + c] = v;
    }
  }
  return d;
}

TEST(AesTest, SboxMatchesPublishedEntries) {
  std::vector<uint8_t> s = velmoSigAesSbox(), si = velmoSigAesInvSbox();
  EXPECT_EQ(s[0x00], 0x63);
  EXPECT_EQ(s[0x01], 0x7c);
  EXPECT_EQ(s[0x53], 0xed);
  EXPECT_EQ(s[0xff], 0x16);
  EXPECT_EQ(si[0x00], 0x52);
  EXPECT_EQ(velmoSigAesTe()[0], 0xc66363a5u);
  // The inverse S-box maps 0 to 0x52, and 0x52 times 14 in GF(2^8) is 0x51, the top byte.
  EXPECT_EQ(velmoSigAesTd()[0], 0x51f4a750u);
}

TEST(AesTest, TablesReproduceFips197Vectors) {
  struct Case {
    const char* zKey;
    const char* zCipher;
  } kCases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  std::vector<uint8_t> plain = Bytes("00112233445566778899aabbccddeeff");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zKey);
    std::vector<uint8_t> key = Bytes(c.zKey);
    int nr = (int)key.size() / 4 + 6;
    std::vector<uint32_t> w = Expand(key);
    std::vector<uint8_t> ct = Cipher(w, nr, velmoSigAesTe(), velmoSigAesSbox(), plain, false);
    EXPECT_EQ(Hex(ct), c.zCipher);
    // Starts from the ciphertext just computed, so the round trip must restore the plaintext.
    std::vector<uint8_t> pt =
        Cipher(DecryptionKeys(w, nr), nr, velmoSigAesTd(), velmoSigAesInvSbox(), ct, true);
    EXPECT_EQ(Hex(pt), Hex(plain));
  }
}

TEST(AesTest, LittleEndianEntriesAreTheSwappedTables) {
  ExpectEntryIsTable("AES (encryption T-tables, little-endian words)",
                     velmoSigSwapWords(velmoSigAesTe()));
  ExpectEntryIsTable("AES (decryption T-tables, big-endian words)", velmoSigAesTd());
}

}  // namespace
