#include "seed.h"

#include "galois.h"
#include "tea.h"

// Row i of a matrix gives the input bits whose parity is output bit i.
static const uint8_t kA1[8] = {0x14, 0x88, 0x21, 0x45, 0x42, 0x85, 0xfe, 0x8a};
static const uint8_t kA2[8] = {0x14, 0x42, 0x88, 0x8a, 0x21, 0xfe, 0x85, 0x45};

std::vector<uint8_t> velmoSigSeedSbox(int which) {
  std::vector<uint8_t> s(256);
  for (int x = 0; x < 256; x++) {
    if (which == 1) {
      s[x] = velmoGfAffine(kA1, velmoGfPow((uint8_t)x, 247, 0x163)) ^ 169;
    } else {
      s[x] = velmoGfAffine(kA2, velmoGfPow((uint8_t)x, 251, 0x163)) ^ 56;
    }
  }
  return s;
}

// SS_k takes S1 (k even) or S2 (k odd) and keeps, in byte j, the bits of mask m_{(j + k) mod 4}.
std::vector<uint32_t> velmoSigSeedSs() {
  static const uint8_t kMask[4] = {0xfc, 0xf3, 0xcf, 0x3f};
  std::vector<uint8_t> s[2] = {velmoSigSeedSbox(1), velmoSigSeedSbox(2)};
  std::vector<uint32_t> t;
  for (int k = 0; k < 4; k++) {
    for (int x = 0; x < 256; x++) {
      uint32_t w = 0;
      for (int j = 0; j < 4; j++) w |= (uint32_t)(s[k % 2][x] & kMask[(j + k) % 4]) << (8 * j);
      t.push_back(w);
    }
  }
  return t;
}

std::vector<uint32_t> velmoSigSeedKc() {
  uint32_t kc = (uint32_t)velmoSigGoldenFraction(32);
  std::vector<uint32_t> out;
  for (int i = 0; i < 16; i++) out.push_back(i ? (kc << i) | (kc >> (32 - i)) : kc);
  return out;
}

void velmoSigAddSeed(SigCatalogue* p) {
  std::vector<uint8_t> s = velmoSigSeedSbox(1), s2 = velmoSigSeedSbox(2);
  s.insert(s.end(), s2.begin(), s2.end());
  velmoSigAdd(p, "SEED (S-boxes S1 and S2)", velmoSigPackBytes(s.data(), s.size(), false));
  velmoSigAdd(p, "SEED (SS tables)", velmoSigSeedSs());
  velmoSigAdd(p, "SEED (key-schedule constants KC)", velmoSigSeedKc());
}
