#include "gost.h"

static const uint8_t kPi[8][16] = {
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
};

const uint8_t* velmoSigMagmaRow(int i) {
  return kPi[i];
}

std::vector<uint8_t> velmoSigMagmaByteTables() {
  std::vector<uint8_t> t;
  for (int b = 3; b >= 0; b--) {
    for (int x = 0; x < 256; x++) {
      t.push_back((uint8_t)((kPi[2 * b + 1][x >> 4] << 4) | kPi[2 * b][x & 15]));
    }
  }
  return t;
}

std::vector<uint32_t> velmoSigMagmaWordTables() {
  std::vector<uint8_t> bytes = velmoSigMagmaByteTables();
  std::vector<uint32_t> t;
  for (int k = 0; k < 4; k++) {
    for (int x = 0; x < 256; x++) {
      uint32_t w = (uint32_t)bytes[256 * k + x] << (8 * (3 - k));
      t.push_back((w << 11) | (w >> 21));
    }
  }
  return t;
}

void velmoSigAddGost(SigCatalogue* p) {
  std::vector<uint8_t> b = velmoSigMagmaByteTables();
  velmoSigAdd(p, "GOST 28147-89/Magma (TC26 S-box, byte tables)",
              velmoSigPackBytes(b.data(), b.size(), false));
  velmoSigAdd(p, "GOST 28147-89/Magma (TC26 S-box, rotated word tables)",
              velmoSigMagmaWordTables());
}
