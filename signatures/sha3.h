// sha3: catalogue entries of SHA-3 / Keccak: the 24 round constants of Keccak-f[1600], produced
// by the degree-8 LFSR of the Keccak definition, as 64-bit halves and in the bit-interleaved form
// (even bits in one word, odd bits in the other) that 32-bit implementations use.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The 24 round constants of Keccak-f[1600].
std::vector<uint64_t> velmoSigKeccakRc();

// The round constants bit-interleaved: for each, the word of even bits then the word of odd bits.
std::vector<uint32_t> velmoSigKeccakRcInterleaved();

void velmoSigAddSha3(SigCatalogue* p);
