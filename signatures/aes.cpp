/*
 * Computes the AES tables at run time and registers six catalogue entries from them. The S-box
 * comes first: its inverse is read off it, and each T-table set multiplies the outputs of one of
 * the two by a fixed column in GF(2^8). Nothing is cached, so each call rebuilds what it depends
 * on.
 */
#include "aes.h"

#include "galois.h"

static const unsigned kPoly = 0x11b;

static uint8_t Rotl8(uint8_t x, int n) {
  return (uint8_t)((x << n) | (x >> (8 - n)));
}

std::vector<uint8_t> velmoSigAesSbox() {
  std::vector<uint8_t> s(256);
  for (int x = 0; x < 256; x++) {
    uint8_t b = velmoGfInv((uint8_t)x, kPoly);
    // For x = 0x53 the inverse is 0xca and the result 0xed; for x = 0, b is 0 and only 0x63
    // remains.
    s[x] = b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63;
  }
  return s;
}

std::vector<uint8_t> velmoSigAesInvSbox() {
  std::vector<uint8_t> s = velmoSigAesSbox(), inv(256);
  // Fills every slot, because the S-box is a permutation.
  for (int x = 0; x < 256; x++) inv[s[x]] = (uint8_t)x;
  return inv;
}

static uint32_t Rotr32(uint32_t x, int n) {
  // Table 0 passes n = 0, where a shift by 32 would be undefined.
  return n ? (x >> n) | (x << (32 - n)) : x;
}

// Four tables from one: table 0 from the column (c0, c1, c2, c3) times each S-box output, the
// others its rotations.
static std::vector<uint32_t> TTables(const std::vector<uint8_t>& s, const uint8_t col[4]) {
  std::vector<uint32_t> t;
  for (int k = 0; k < 4; k++) {
    for (int x = 0; x < 256; x++) {
      uint32_t w = 0;
      // With s[0] = 0x63 the column 2, 1, 1, 3 packs to 0xc66363a5.
      for (int i = 0; i < 4; i++) w = (w << 8) | velmoGfMul(col[i], s[x], kPoly);
      t.push_back(Rotr32(w, 8 * k));
    }
  }
  return t;
}

std::vector<uint32_t> velmoSigAesTe() {
  static const uint8_t kCol[4] = {2, 1, 1, 3};
  return TTables(velmoSigAesSbox(), kCol);
}

std::vector<uint32_t> velmoSigAesTd() {
  static const uint8_t kCol[4] = {14, 9, 13, 11};
  return TTables(velmoSigAesInvSbox(), kCol);
}

void velmoSigAddAes(SigCatalogue* p) {
  std::vector<uint8_t> s = velmoSigAesSbox(), si = velmoSigAesInvSbox();
  velmoSigAdd(p, "AES (S-box)", velmoSigPackBytes(s.data(), s.size(), false));
  velmoSigAdd(p, "AES (inverse S-box)", velmoSigPackBytes(si.data(), si.size(), false));
  std::vector<uint32_t> te = velmoSigAesTe(), td = velmoSigAesTd();
  velmoSigAdd(p, "AES (encryption T-tables, big-endian words)", te);
  velmoSigAdd(p, "AES (encryption T-tables, little-endian words)", velmoSigSwapWords(te));
  velmoSigAdd(p, "AES (decryption T-tables, big-endian words)", td);
  velmoSigAdd(p, "AES (decryption T-tables, little-endian words)", velmoSigSwapWords(td));
}
