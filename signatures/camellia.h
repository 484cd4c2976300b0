// camellia: catalogue entries of Camellia. The key-schedule constants Sigma1..Sigma6 are the 64
// bits that follow the first hex digit of the fractional parts of the square roots of the first
// six primes, computed here. The S-box s1 is transcribed from RFC 3713 and proved by its example;
// s2, s3 and s4 are its rotations, and the four 32-bit tables that implementations use
// (SP1110, SP0222, SP3033, SP4404) are computed from them.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

std::vector<uint64_t> velmoSigCamelliaSigma();
std::vector<uint8_t> velmoSigCamelliaSbox1();

// SP1110, SP0222, SP3033 and SP4404 concatenated (4 x 256 words).
std::vector<uint32_t> velmoSigCamelliaSp();

void velmoSigAddCamellia(SigCatalogue* p);
