// sosemanuk: catalogue entry of the Sosemanuk stream cipher, whose LFSR multiplies by alpha and by
// 1/alpha in GF(2^32) through two tables of 256 words, mul_a and mul_ia. GF(2^32) is GF(2^8)[X]
// modulo X^4 + b^23 X^3 + b^245 X^2 + b^48 X + b^239, with GF(2^8) = GF(2)[Y] / (Y^8 + Y^7 + Y^5 +
// Y^3 + 1) and b = Y (the byte 0x02); alpha is X. Shifting a word up a byte multiplies by alpha up
// to its top byte x, whose product is mul_a[x] = x * (b^23, b^245, b^48, b^239) (most significant
// byte first); shifting down divides by alpha up to its low byte x, mul_ia[x] =
// (x / b^239) * (1, b^23, b^245, b^48).
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// Product in Sosemanuk's GF(2^8).
uint8_t velmoSigSosemanukMul(uint8_t a, uint8_t b);

// b^k in that field, for any k >= 0.
uint8_t velmoSigSosemanukBeta(unsigned k);

std::vector<uint32_t> velmoSigSosemanukMulA();
std::vector<uint32_t> velmoSigSosemanukMulIa();

void velmoSigAddSosemanuk(SigCatalogue* p);
