// tea: catalogue entries of TEA/XTEA/XXTEA and RC5/RC6. TEA's delta is floor(2^32 / phi), the
// golden ratio's fraction; its multiples are the sums that 32-round decryption starts from, and
// its negation the form compilers emit for sum -= 0x61c88647. RC5 and RC6 derive their key
// schedules from P = Odd((e - 2) 2^w) and Q = Odd((phi - 1) 2^w), for w = 32 and 64. All are
// computed here from e and sqrt(5). Q32 equals TEA's delta and is the golden-ratio constant of
// many non-cryptographic hash tables as well.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// floor(frac(phi) * 2^nBit) and floor(frac(e) * 2^nBit) for nBit <= 64.
uint64_t velmoSigGoldenFraction(int nBit);
uint64_t velmoSigEFraction(int nBit);

// TEA's delta, 32 * delta and -delta.
std::vector<uint32_t> velmoSigTeaConstants();

// RC5's magic constants for w = 32 or 64: P then Q.
std::vector<uint64_t> velmoSigRc5Magic(int w);

void velmoSigAddTea(SigCatalogue* p);
