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

std::vector<uint64_t> velmoSigPoly1305Limb44Masks() {
  BigNum clamp = velmoBigFromHex("0ffffffc0ffffffc0ffffffc0fffffff");
  std::vector<uint64_t> out;
  for (int i = 0; i < 3; i++) {
    out.push_back(velmoBigLow64(clamp >> (44 * i)) & ((1ull << 44) - 1));
  }
  return out;
}

std::vector<uint32_t> velmoSigPoly1305Entry() {
  std::vector<uint32_t> out = velmoSigPoly1305LimbMasks();
  std::vector<uint32_t> windows = velmoSigWindows64(velmoSigPoly1305Limb44Masks());
  out.insert(out.end(), windows.begin(), windows.end());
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

std::vector<uint64_t> velmoSigSipHashIv() {
  const char* zText = "somepseudorandomlygeneratedbytes";
  std::vector<uint64_t> out;
  for (int i = 0; i < 4; i++) {
    uint64_t v = 0;
    for (int j = 0; j < 8; j++) v = v << 8 | (uint8_t)zText[8 * i + j];
    out.push_back(v);
  }
  return out;
}

std::vector<uint32_t> velmoSigSipHashWindows() {
  return velmoSigWindows64(velmoSigSipHashIv());
}

// The 4-bit table usually sits in the top 16 bits of 64-bit or 32-bit words (0x1c200000), every
// word weak; it enters only as 16-bit entries stored high byte first (wolfSSL). The 8-bit table
// enters in its two layouts.
void velmoSigAddMac(SigCatalogue* p) {
  // Of the clamp's masks only two words pass the weak-constant rule (the rest are runs of 0xff):
  // 0x03f03fff of the 26-bit limb masks and 0x0ffc0fff, two bytes into the first 44-bit mask as
  // a 64-bit immediate. An implementation has one of the two limb forms, a half of the entry.
  // Those that clamp 32-bit words with 0x0fffffff and 0x0ffffffc (libcrypto, nettle, libgcrypt,
  // Crypto++, mbedTLS) hold nothing the entry could use.
  velmoSigAdd(p, "Poly1305 (clamp masks of 26-bit and 44-bit limbs)", velmoSigPoly1305Entry());
  // Implementations keep SipHash's initial words as 64-bit immediates (libsodium, OpenSSL, Botan,
  // wolfSSL, expat, CPython, Perl, systemd). Five windows of them are kept: pieces of text, but
  // measured to be rare (the catalogue's weak-constant rule lists them). Code for 32-bit machines
  // splits the words into halves, four letters each, which stay weak.
  velmoSigAdd(p, "SipHash (initial state, 64-bit words)", velmoSigSipHashWindows());
  velmoSigAdd(p, "GHASH/GCM (8-bit reduction table, 16-bit entries)",
              velmoSigGhashTableWords(8, false));
  velmoSigAdd(p, "GHASH/GCM (8-bit reduction table, big-endian byte pairs)",
              velmoSigGhashTableWords(8, true));
  velmoSigAdd(p, "GHASH/GCM (4-bit reduction table, big-endian byte pairs)",
              velmoSigGhashTableWords(4, true));
}

std::vector<uint32_t> velmoSigGhashTableWords(int nBit, bool bigEndianPairs) {
  std::vector<uint8_t> bytes;
  for (uint16_t v : velmoSigGhashReduction(nBit)) {
    uint8_t lo = (uint8_t)v, hi = (uint8_t)(v >> 8);
    bytes.push_back(bigEndianPairs ? hi : lo);
    bytes.push_back(bigEndianPairs ? lo : hi);
  }
  return velmoSigPackBytes(bytes.data(), bytes.size(), false);
}
