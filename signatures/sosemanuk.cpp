/*
 * Builds both alpha tables from byte arithmetic in the cipher's own field: shift-and-add
 * multiplication gives powers of b, and those powers are the four coefficients that Table
 * multiplies by each byte. The two tables are registered as one 512-word entry, mul_a first.
 */
#include "sosemanuk.h"

uint8_t velmoSigSosemanukMul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; i++) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    // Keeps x below 0x100 before the next shift: 0x80 doubles to 0x100 and reduces to 0xa9.
    if (x & 0x100) x ^= 0x1a9;  // Y^8 + Y^7 + Y^5 + Y^3 + 1
  }
  return (uint8_t)r;
}

uint8_t velmoSigSosemanukBeta(unsigned k) {
  uint8_t r = 1;
  // b^255 is 1, so exponents wrap: 245 + 16 = 261 takes six multiplications.
  for (unsigned i = 0; i < k % 255; i++) r = velmoSigSosemanukMul(r, 0x02);
  return r;
}

// The table x -> x * (c3, c2, c1, c0), most significant byte first.
static std::vector<uint32_t> Table(uint8_t c3, uint8_t c2, uint8_t c1, uint8_t c0) {
  std::vector<uint32_t> t;
  for (unsigned x = 0; x < 256; x++) {
    uint8_t b = (uint8_t)x;
    t.push_back(((uint32_t)velmoSigSosemanukMul(b, c3) << 24) |
                ((uint32_t)velmoSigSosemanukMul(b, c2) << 16) |
                ((uint32_t)velmoSigSosemanukMul(b, c1) << 8) | velmoSigSosemanukMul(b, c0));
  }
  return t;
}

std::vector<uint32_t> velmoSigSosemanukMulA() {
  return Table(velmoSigSosemanukBeta(23), velmoSigSosemanukBeta(245), velmoSigSosemanukBeta(48),
               velmoSigSosemanukBeta(239));
}

// Dividing by b^239 is multiplying by b^(255 - 239) = b^16.
std::vector<uint32_t> velmoSigSosemanukMulIa() {
  return Table(velmoSigSosemanukBeta(16), velmoSigSosemanukBeta(23 + 16),
               velmoSigSosemanukBeta(245 + 16), velmoSigSosemanukBeta(48 + 16));
}

void velmoSigAddSosemanuk(SigCatalogue* p) {
  std::vector<uint32_t> t = velmoSigSosemanukMulA(), ia = velmoSigSosemanukMulIa();
  t.insert(t.end(), ia.begin(), ia.end());
  velmoSigAdd(p, "Sosemanuk (mul_a and mul_ia tables)", t);
}
