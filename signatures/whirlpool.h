// whirlpool: catalogue entries of Whirlpool. The S-box is computed from its three 4-bit mini-boxes
// E, E^-1 and R; the table C0 that implementations keep (with C1..C7 its byte rotations) is the
// first row of the circulant MDS matrix cir(1, 1, 4, 1, 8, 5, 2, 9) over GF(2^8) modulo
// x^8 + x^4 + x^3 + x^2 + 1 times the S-box; the round constants are S-box bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

std::vector<uint8_t> velmoSigWhirlpoolSbox();

// C0 as 256 64-bit words, the first byte of the row in the most significant byte.
std::vector<uint64_t> velmoSigWhirlpoolC0();

// The ten round constants rc[1..10].
std::vector<uint64_t> velmoSigWhirlpoolRc();

void velmoSigAddWhirlpool(SigCatalogue* p);
