#include "des.h"

static const uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

static const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                               2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const uint8_t* velmoSigDesSbox(int i) {
  return kSbox[i];
}
const uint8_t* velmoSigDesP() {
  return kP;
}

// The 6-bit input b1..b6 (b1 the most significant) selects row b1b6 and column b2b3b4b5.
std::vector<uint32_t> velmoSigDesSp() {
  std::vector<uint32_t> sp;
  for (int i = 0; i < 8; i++) {
    for (int x = 0; x < 64; x++) {
      int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
      uint32_t s = (uint32_t)kSbox[i][16 * row + col] << (4 * (7 - i)), out = 0;
      for (int j = 0; j < 32; j++) {
        if (s & (0x80000000u >> (kP[j] - 1))) out |= 0x80000000u >> j;
      }
      sp.push_back((out << 1) | (out >> 31));
    }
  }
  return sp;
}

std::vector<uint32_t> velmoSigDesSpEntry(int rotation) {
  std::vector<uint32_t> sp = velmoSigDesSp();
  for (uint32_t& w : sp) w = rotation == 0 ? w : (w << rotation) | (w >> (32 - rotation));
  std::vector<uint32_t> seams = velmoSigSeams(sp);
  sp.insert(sp.end(), seams.begin(), seams.end());
  return sp;
}

std::vector<uint32_t> velmoSigDesSpLowFirst(int rotation) {
  std::vector<uint32_t> sp = velmoSigDesSp(), out;
  for (int i = 0; i < 8; i++) {
    for (int x = 0; x < 64; x++) {
      int index = 0;  // x with its six bits in reverse order
      for (int k = 0; k < 6; k++) index |= ((x >> k) & 1) << (5 - k);
      uint32_t v = sp[64 * i + index], rev = 0;
      v = (v >> 1) | (v << 31);  // P(S_i) in the standard's numbering, bit 1 the top bit
      for (int k = 0; k < 32; k++) rev |= ((v >> k) & 1) << (31 - k);
      out.push_back(rotation == 0 ? rev : (rev << rotation) | (rev >> (32 - rotation)));
    }
  }
  return out;
}

// The SP words have four bits set each and nearly all fall to the weak-constant rule; the seam
// words of the table as stored (two neighbours' bits in one window) are what is left, 23 of them
// against 5 words. Two layouts were measured: the table as computed here (libtomcrypt,
// pycryptodome) and the same words rotated left by 7 more bits (libxcrypt's DES). Eric Young's
// layout comes in three rotations: by 3 bits as 32-bit words (OpenSSL), by 31 bits as 32-bit
// words with the tables stored in the order 8, 6, 4, 2, 7, 5, 3, 1 (nettle; only the 21 seams
// between tables differ), and by 1 bit as 64-bit words whose high halves are zero (Crypt::DES),
// whose windows are those of the 32-bit words with a zero word after each.
void velmoSigAddDes(SigCatalogue* p) {
  velmoSigAdd(p, "DES/3DES (SP tables with seams)", velmoSigDesSpEntry(0));
  velmoSigAdd(p, "DES/3DES (SP tables rotated left by 7 bits, with seams)", velmoSigDesSpEntry(7));
  for (int rotation : {3, 31}) {
    std::vector<uint32_t> sp = velmoSigDesSpLowFirst(rotation), seams = velmoSigSeams(sp);
    sp.insert(sp.end(), seams.begin(), seams.end());
    velmoSigAdd(p,
                rotation == 3 ? "DES/3DES (SP tables, Eric Young's layout, with seams)"
                              : "DES/3DES (SP tables, Eric Young's layout rotated right by 4 "
                                "bits, with seams)",
                sp);
  }
  std::vector<uint32_t> wide;
  for (uint32_t v : velmoSigDesSpLowFirst(1)) wide.push_back(v), wide.push_back(0);
  std::vector<uint32_t> seams = velmoSigSeams(wide);
  wide.insert(wide.end(), seams.begin(), seams.end());
  velmoSigAdd(p, "DES/3DES (SP tables, Eric Young's layout rotated right by 2 bits, 64-bit words)",
              wide);
}
