// md: catalogue entries of MD4 and MD5. The shared initial value is the byte string
// 01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10 read as little-endian words; MD4's round
// constants are floor(2^30 sqrt(2)) and floor(2^30 sqrt(3)); MD5's table is
// floor(|sin(i + 1)| 2^32). All are computed here from those definitions.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The four words of the MD4/MD5/SHA-1/RIPEMD initial value.
std::vector<uint32_t> velmoSigMdIv();

// floor(2^30 * sqrt(n)), the root constants of MD4, SHA-1 and RIPEMD.
uint32_t velmoSigSqrtConstant(uint32_t n);

// MD4's round-2 and round-3 additive constants.
std::vector<uint32_t> velmoSigMd4Constants();

// MD5's 64-entry sine table.
std::vector<uint32_t> velmoSigMd5Sines();

// MD2's S-box, a permutation of 0..255 drawn from the decimal digits of pi: for i = 2 to 256,
// draw j uniformly below i and swap entries j and i - 1. A draw of j below n takes one digit, or
// two when n > 10, or three when n > 100, as a number x below y = 10, 100 or 1000, and keeps x mod
// n when x < y - (y mod n), or else draws again.
std::vector<uint8_t> velmoSigMd2Sbox();

void velmoSigAddMd(SigCatalogue* p);
