/*
 * Registers SM3's constants as two entries: the initial value followed by the two unrotated round
 * constants, and the 64-word table derived from them.
 */
#include "sm3.h"

std::vector<uint32_t> velmoSigSm3Iv() {
  return {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
          0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
}

std::vector<uint32_t> velmoSigSm3RotatedT() {
  std::vector<uint32_t> t;
  for (int j = 0; j < 64; j++) {
    uint32_t base = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    int n = j % 32;
    // n is 0 at j = 32, where base >> 32 would be undefined, so base is used unrotated.
    t.push_back(n ? (base << n) | (base >> (32 - n)) : base);
  }
  return t;
}

void velmoSigAddSm3(SigCatalogue* p) {
  std::vector<uint32_t> v = velmoSigSm3Iv();
  v.push_back(0x79cc4519);
  v.push_back(0x7a879d8a);
  velmoSigAdd(p, "SM3 (IV and round constants)", v);
  velmoSigAdd(p, "SM3 (rotated round constant table)", velmoSigSm3RotatedT());
}
