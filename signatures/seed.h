// seed: catalogue entries of the Korean block cipher SEED (RFC 4269). Its two S-boxes are
// computed from their algebraic form, S1(x) = A1 x^247 + 169 and S2(x) = A2 x^251 + 56 in GF(2^8)
// modulo x^8 + x^6 + x^5 + x + 1, with the 8x8 bit matrices A1 and A2 given here by rows; the
// four 32-bit tables SS0..SS3 that every implementation uses are the S-boxes masked into the
// bytes of a word. The key-schedule constants KC are the golden-ratio word 0x9e3779b9 rotated
// left by i. All are proved by the RFC's examples.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

std::vector<uint8_t> velmoSigSeedSbox(int which);  // 1 or 2
std::vector<uint32_t> velmoSigSeedSs();            // SS0..SS3 concatenated
std::vector<uint32_t> velmoSigSeedKc();

void velmoSigAddSeed(SigCatalogue* p);
