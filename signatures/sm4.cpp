/*
 * Computes the SM4 S-box and CK, then derives the merged tables from that S-box, so an error in
 * the S-box would reach two of the three catalogue entries. FK is the only literal table.
 */
#include "sm4.h"

#include "galois.h"

std::vector<uint8_t> velmoSigSm4Sbox() {
  uint8_t rows[8];
  // The cast drops the bits shifted past the byte: for i = 1, 0x14e | 0x01 becomes 0x4f.
  for (int i = 0; i < 8; i++) rows[i] = (uint8_t)((0xa7 << i) | (0xa7 >> (8 - i)));
  std::vector<uint8_t> s(256);
  for (int x = 0; x < 256; x++) {
    uint8_t inv = velmoGfInv(velmoGfAffine(rows, (uint8_t)x) ^ 0xd3, 0x1f5);
    s[x] = velmoGfAffine(rows, inv) ^ 0xd3;
  }
  return s;
}

std::vector<uint32_t> velmoSigSm4Fk() {
  return {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};
}

std::vector<uint32_t> velmoSigSm4Ck() {
  std::vector<uint32_t> ck;
  for (int i = 0; i < 32; i++) {
    uint32_t w = 0;
    // The cast reduces modulo 256: i = 31, j = 0 gives 868, stored as 0x64.
    for (int j = 0; j < 4; j++) w = (w << 8) | (uint8_t)((4 * i + j) * 7);
    ck.push_back(w);
  }
  return ck;
}

static uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

std::vector<uint32_t> velmoSigSm4T() {
  std::vector<uint8_t> s = velmoSigSm4Sbox();
  std::vector<uint32_t> t;
  for (int k = 0; k < 4; k++) {
    for (int x = 0; x < 256; x++) {
      uint32_t b = (uint32_t)s[x] << (24 - 8 * k);
      // b holds the S-box output in byte 3 - k, so xoring one entry from each table equals L of
      // the whole substituted word.
      t.push_back(b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24));
    }
  }
  return t;
}

void velmoSigAddSm4(SigCatalogue* p) {
  std::vector<uint8_t> s = velmoSigSm4Sbox();
  velmoSigAdd(p, "SM4 (S-box)", velmoSigPackBytes(s.data(), s.size(), false));
  std::vector<uint32_t> k = velmoSigSm4Fk(), ck = velmoSigSm4Ck();
  k.insert(k.end(), ck.begin(), ck.end());
  velmoSigAdd(p, "SM4 (key-schedule constants FK and CK)", k);
  velmoSigAdd(p, "SM4 (S-box merged with L, big-endian words)", velmoSigSm4T());
}
