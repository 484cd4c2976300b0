// mathconst: the mathematical constants that algorithm designers draw "nothing up my sleeve"
// numbers from, computed exactly in integer arithmetic: binary digits of pi, e and 1/pi, and the
// fractional parts of square and cube roots of integers. Built on bignum; it only computes, and
// knows nothing of any algorithm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bignum.h"

// floor(frac(pi) * 2^nBit): the first nBit bits after the binary point of pi. Computed with
// Machin's formula and 64 guard bits; results are cached, so repeated calls are cheap.
BigNum velmoSigPiFraction(size_t nBit);

// floor(pi * 2^nBit), integer part included.
BigNum velmoSigPiScaled(size_t nBit);

// The first nDigit decimal digits of pi, "31415926..." (the 3 included), from velmoSigPiScaled
// with 4 bits a digit and 64 guard bits.
std::string velmoSigPiDecimal(size_t nDigit);

// floor(e * 2^nBit), integer part included, from the series of 1/k!.
BigNum velmoSigEScaled(size_t nBit);

// floor(frac(1/pi) * 2^nBit).
BigNum velmoSigInvPiFraction(size_t nBit);

// floor(frac(n^(1/k)) * 2^nBit) for k = 2 or 3, exact (integer root of n shifted left k*nBit).
BigNum velmoSigRootFraction(uint32_t n, int k, size_t nBit);

// The first `count` primes, 2 first.
std::vector<uint32_t> velmoSigPrimes(size_t count);

// Splits the nBit-bit number `a` into 32-bit words, most significant first. Requires: nBit is a
// multiple of 32.
std::vector<uint32_t> velmoSigWordsMsbFirst(const BigNum& a, size_t nBit);
