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

// The test parameter set of GOST R 34.11-94 (id-GostR3411-94-TestParamSet), rows K1 to K8.
static const uint8_t kTest[8][16] = {
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},
    {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},
    {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},
    {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},
    {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
};

static const uint8_t (*Rows(SigGostSbox s))[16] {
  return s == SigGostSbox::kTc26 ? kPi : kTest;
}

const uint8_t* velmoSigMagmaRow(int i) {
  return kPi[i];
}

const uint8_t* velmoSigGostRow(SigGostSbox s, int i) {
  return Rows(s)[i];
}

std::vector<uint8_t> velmoSigGostByteTables(SigGostSbox s) {
  const uint8_t(*k)[16] = Rows(s);
  std::vector<uint8_t> t;
  for (int b = 3; b >= 0; b--) {
    for (int x = 0; x < 256; x++) {
      t.push_back((uint8_t)((k[2 * b + 1][x >> 4] << 4) | k[2 * b][x & 15]));
    }
  }
  return t;
}

std::vector<uint32_t> velmoSigGostWordTables(SigGostSbox s) {
  std::vector<uint8_t> bytes = velmoSigGostByteTables(s);
  std::vector<uint32_t> t;
  for (int k = 0; k < 4; k++) {
    for (int x = 0; x < 256; x++) {
      uint32_t w = (uint32_t)bytes[256 * k + x] << (8 * (3 - k));
      t.push_back((w << 11) | (w >> 21));
    }
  }
  return t;
}

std::vector<uint8_t> velmoSigGostPackedColumns(SigGostSbox s) {
  const uint8_t(*k)[16] = Rows(s);
  std::vector<uint8_t> out;
  for (int x = 0; x < 16; x++) {
    for (int r = 0; r < 8; r += 2) out.push_back((uint8_t)((k[r][x] << 4) | k[r + 1][x]));
  }
  return out;
}

std::vector<uint8_t> velmoSigMagmaByteTables() {
  return velmoSigGostByteTables(SigGostSbox::kTc26);
}

std::vector<uint32_t> velmoSigMagmaWordTables() {
  return velmoSigGostWordTables(SigGostSbox::kTc26);
}

// The older S-box of the GOST R 34.11-94 test parameters, as Botan packs it. The other forms hold
// nothing strong: rotated word tables (nettle, libgcrypt) are one or two nonzero bytes a word, and
// rows of sixteen nibbles one a byte (Crypto++, rhash, the GOST engine) are bytes below 16.
void velmoSigAddGost(SigCatalogue* p) {
  std::vector<uint8_t> b = velmoSigMagmaByteTables();
  velmoSigAdd(p, "GOST 28147-89/Magma (TC26 S-box, byte tables)",
              velmoSigPackBytes(b.data(), b.size(), false));
  velmoSigAdd(p, "GOST 28147-89/Magma (TC26 S-box, rotated word tables)",
              velmoSigMagmaWordTables());
  std::vector<uint8_t> cols = velmoSigGostPackedColumns(SigGostSbox::kTest3411);
  velmoSigAdd(p, "GOST 28147-89 (GOST R 34.11-94 test S-box, packed nibbles)",
              velmoSigPackBytes(cols.data(), cols.size(), false));
}
