// sm4: catalogue entries of the Chinese block cipher SM4 (GB/T 32907). The S-box is computed from
// its algebraic description, S(x) = A I(A x + c) + c with inversion I in GF(2^8) modulo
// x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1, the circulant bit matrix A whose row i is 0xa7 rotated
// left by i, and c = 0xd3. The key-schedule constants CK are computed (byte j of CK_i is
// (4i + j) * 7 mod 256); FK is transcribed. Fast implementations merge the S-box with the linear
// map L into four tables of 256 words, computed here too.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

std::vector<uint8_t> velmoSigSm4Sbox();
std::vector<uint32_t> velmoSigSm4Fk();
std::vector<uint32_t> velmoSigSm4Ck();

// Tables T0..T3 concatenated: T_k[x] = L(S(x) << (24 - 8k)).
std::vector<uint32_t> velmoSigSm4T();

void velmoSigAddSm4(SigCatalogue* p);
