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

void velmoSigAddMd(SigCatalogue* p);
