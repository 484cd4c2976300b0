#include "mac.h"

#include "bignum.h"

std::vector<uint32_t> velmoSigPoly1305LimbMasks() {
  BigNum clamp = velmoBigFromHex("0ffffffc0ffffffc0ffffffc0fffffff");
  std::vector<uint32_t> out;
  for (int i = 0; i < 5; i++) {
    out.push_back((uint32_t)velmoBigLow64(clamp >> (26 * i)) & 0x3ffffff);
  }
  return out;
}

// Shifting the reflected 128-bit value right by one bit folds the bit that falls out back in as
// R = 0xe1 << 120. Over a group of n shifts, bit b of the dropped group falls out after b + 1
// shifts and its fold then moves n - 1 - b further: the term is 0xe100 >> (n - 1 - b) in the top
// 16 bits, and the terms of the group's bits add up by XOR.
std::vector<uint16_t> velmoSigGhashReduction(int nBit) {
  std::vector<uint16_t> t(1u << nBit);
  for (unsigned i = 0; i < t.size(); i++) {
    unsigned r = 0;
    for (int b = 0; b < nBit; b++) {
      if (i & (1u << b)) r ^= 0xe100u >> (nBit - 1 - b);
    }
    t[i] = (uint16_t)r;
  }
  return t;
}

// The 4-bit table sits in the top 16 bits of 64-bit or 32-bit words (0x1c200000), every word
// weak; only the 8-bit table, stored as 16-bit values, enters.
void velmoSigAddMac(SigCatalogue* p) {
  velmoSigAdd(p, "Poly1305 (clamp masks of 26-bit limbs)", velmoSigPoly1305LimbMasks());
  std::vector<uint16_t> eight = velmoSigGhashReduction(8);
  std::vector<uint8_t> bytes;
  for (uint16_t v : eight) bytes.push_back((uint8_t)v), bytes.push_back((uint8_t)(v >> 8));
  velmoSigAdd(p, "GHASH/GCM (8-bit reduction table, 16-bit entries)",
              velmoSigPackBytes(bytes.data(), bytes.size(), false));
}
