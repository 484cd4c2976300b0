/*
 * Multiplies bytes bit by bit, reducing after each shift, and builds powers and inverses from that
 * product by square-and-multiply.
 */
#include "galois.h"

uint8_t velmoGfMul(uint8_t a, uint8_t b, unsigned poly) {
  unsigned x = a, r = 0;
  for (unsigned y = b; y; y >>= 1) {
    if (y & 1) r ^= x;
    x <<= 1;
    // Keeps x below 256: with 0x11b, 0x80 doubles to 0x100 and becomes 0x1b.
    if (x & 0x100) x ^= poly;
  }
  return (uint8_t)r;
}

uint8_t velmoGfPow(uint8_t a, unsigned e, unsigned poly) {
  uint8_t r = 1;
  for (; e; e >>= 1) {
    if (e & 1) r = velmoGfMul(r, a, poly);
    a = velmoGfMul(a, a, poly);
  }
  return r;
}

// In a field of 256 elements a^254 is the inverse of a, and 0^254 is 0.
uint8_t velmoGfInv(uint8_t a, unsigned poly) {
  return velmoGfPow(a, 254, poly);
}

uint8_t velmoGfAffine(const uint8_t aRow[8], uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) r |= (uint8_t)((__builtin_popcount(aRow[i] & x) & 1) << i);
  return r;
}
