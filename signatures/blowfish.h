// blowfish: catalogue entries of the algorithms whose tables are the hexadecimal digits of pi:
// Blowfish (P-array: the first 18 words of pi's fraction; S-boxes: the next 1024), HAVAL (IV and
// round constants: the first 136 words, so it fires with Blowfish). The digits are computed in
// bignum arithmetic (mathconst).
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The first `nWord` 32-bit words of pi's fraction, most significant first.
std::vector<uint32_t> velmoSigPiWords(size_t nWord);

// Blowfish's P-array (18 words) and S-boxes (4 x 256 words, concatenated).
std::vector<uint32_t> velmoSigBlowfishP();
std::vector<uint32_t> velmoSigBlowfishS();

void velmoSigAddBlowfish(SigCatalogue* p);
