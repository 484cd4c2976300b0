// twofish: catalogue entries of Twofish. The byte permutations q0 and q1 are computed from the
// eight 4-bit tables t0..t3 of their definition; the MDS tables, which table implementations
// keep as four tables of 256 words, are the columns of the MDS matrix (over GF(2^8) modulo
// x^8 + x^6 + x^5 + x^3 + 1) times the last q-box of each byte position.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// q0 (which = 0) or q1 (which = 1), 256 bytes.
std::vector<uint8_t> velmoSigTwofishQ(int which);

// The four MDS tables concatenated (4 x 256 little-endian words): table k is column k of the
// MDS matrix times q1 (k even) or q0 (k odd).
std::vector<uint32_t> velmoSigTwofishMds();

void velmoSigAddTwofish(SigCatalogue* p);
