// bignum: exact unsigned integers of any size for computing catalogue constants from their
// definitions: digits of pi and e, roots of primes, prime moduli and curve arithmetic. Numbers
// are vectors of 32-bit limbs, least significant first, with no high zero limbs. This module only
// computes; it never decides what enters the catalogue. Speed is plain schoolbook (quadratic
// multiplication, Knuth's long division), enough for numbers of a few thousand bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BigNum {
  std::vector<uint32_t> aLimb;  // least significant first, no high zero limbs

  BigNum() = default;
  BigNum(uint64_t v);  // NOLINT: implicit by design, so that small literals mix with big numbers
};

// Parses hex digits (no prefix; white space is skipped). Any other character makes the result 0.
BigNum velmoBigFromHex(const char* zHex);

// Lower-case hex without leading zeros ("0" for zero).
std::string velmoBigToHex(const BigNum& a);

// Number of significant bits; 0 for zero.
size_t velmoBigBitLength(const BigNum& a);

// Bit `i` of `a` (bit 0 is the least significant).
bool velmoBigBit(const BigNum& a, size_t i);

// The low `nLimb` 32-bit limbs of `a`, least significant first, zero-padded.
std::vector<uint32_t> velmoBigLimbs(const BigNum& a, size_t nLimb);

// The low 64 bits of `a`.
uint64_t velmoBigLow64(const BigNum& a);

int velmoBigCompare(const BigNum& a, const BigNum& b);  // -1, 0 or 1
bool operator==(const BigNum& a, const BigNum& b);
bool operator!=(const BigNum& a, const BigNum& b);
bool operator<(const BigNum& a, const BigNum& b);
bool operator<=(const BigNum& a, const BigNum& b);

BigNum operator+(const BigNum& a, const BigNum& b);
BigNum operator-(const BigNum& a, const BigNum& b);  // Requires: a >= b.
BigNum operator*(const BigNum& a, const BigNum& b);
BigNum operator/(const BigNum& a, const BigNum& b);  // Requires: b != 0.
BigNum operator%(const BigNum& a, const BigNum& b);  // Requires: b != 0.
BigNum operator<<(const BigNum& a, size_t nBit);
BigNum operator>>(const BigNum& a, size_t nBit);

// Quotient and remainder at once. Requires: b != 0.
void velmoBigDivMod(const BigNum& a, const BigNum& b, BigNum* pQuot, BigNum* pRem);

// a^e mod m. Requires: m != 0.
BigNum velmoBigPowMod(const BigNum& a, const BigNum& e, const BigNum& m);

// floor(sqrt(a)) and floor(cbrt(a)).
BigNum velmoBigSqrt(const BigNum& a);
BigNum velmoBigCbrt(const BigNum& a);
