// galois: arithmetic in GF(2^8) for any reduction polynomial, the field behind the byte S-boxes
// and MDS matrices of block ciphers. Polynomials are given with their x^8 bit (0x11b for AES).
// Pure functions on bytes; no tables are kept.
#pragma once

#include <cstdint>

// a * b reduced modulo `poly`.
uint8_t velmoGfMul(uint8_t a, uint8_t b, unsigned poly);

// a^e modulo `poly` (0^0 is 1).
uint8_t velmoGfPow(uint8_t a, unsigned e, unsigned poly);

// The multiplicative inverse of a, and 0 for 0. Requires: `poly` is irreducible.
uint8_t velmoGfInv(uint8_t a, unsigned poly);

// Applies the 8x8 bit matrix whose row i (the bits that feed output bit i) is aRow[i].
uint8_t velmoGfAffine(const uint8_t aRow[8], uint8_t x);
