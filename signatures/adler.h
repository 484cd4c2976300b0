// adler: catalogue entries of Adler-32. Its one constant, the modulus 65521, is a small number and
// weak; what compiled code keeps of it are the reciprocals a compiler multiplies by in place of
// dividing by 65521: for 32-bit sums the 33-bit-exact magic ceil(2^47 / 65521) with a shift of
// 47, and for 64-bit sums the 65-bit magic ceil(2^80 / 65521), stored as its low 64 bits in a
// 64-bit immediate and completed by an add-and-halve step, with a final shift of 15.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// ceil(2^47 / 65521): x / 65521 = (x * m) >> 47 for every 32-bit x. Measured too common to be an
// entry (see adler.cpp); kept for the test that sets it beside the 64-bit form.
uint32_t velmoSigAdler32Magic();

// ceil(2^80 / 65521) - 2^64: with h = high 64 bits of x * m,
// x / 65521 = (h + ((x - h) >> 1)) >> 15 for every 64-bit x.
uint64_t velmoSigAdler64Magic();

// The 4-byte windows of the 64-bit magic stored little-endian (a 64-bit immediate).
std::vector<uint32_t> velmoSigAdler64Windows();

void velmoSigAddAdler(SigCatalogue* p);
