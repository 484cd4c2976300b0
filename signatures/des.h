// des: catalogue entries of DES and triple DES. The eight S-boxes are transcribed from FIPS 46-3
// and proved by the standard's worked example; their own words are nibbles, weak, so the entry
// is the form fast implementations use: eight tables of 64 words, SP[i][x] = P(S_i(x)) with the
// 6-bit input in natural order and the result rotated left by one bit (the rotated data layout
// of the common table implementations). Computed here from the S-boxes and the P permutation.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// S-box i (0..7) as 4 rows of 16 values, row-major.
const uint8_t* velmoSigDesSbox(int i);

// The P permutation: output bit j (1 = most significant) is input bit kP[j - 1].
const uint8_t* velmoSigDesP();

// SP tables 1..8 concatenated (8 x 64 words), rotated left by one bit.
std::vector<uint32_t> velmoSigDesSp();

// The SP table rotated left by `rotation` bits, followed by its seam words (velmoSigSeams).
std::vector<uint32_t> velmoSigDesSpEntry(int rotation);

// SP tables 1..8 in Eric Young's layout (OpenSSL, nettle, libdes and Perl's Crypt::DES), which
// numbers the bits of DES from the least significant end: bit n of a half block (1 = first in
// the standard's numbering) is word bit n - 1, and the 6-bit index carries the S-box input's
// first bit as its least significant bit. Entry x of table i is P(S_i(x)) in that numbering,
// rotated left by `rotation` bits.
std::vector<uint32_t> velmoSigDesSpLowFirst(int rotation);

void velmoSigAddDes(SigCatalogue* p);
