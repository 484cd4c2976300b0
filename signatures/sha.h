// sha: catalogue entries of SHA-1 and the SHA-2 family, and of BLAKE2, whose initial values are
// SHA-2's. SHA-1's round constants are floor(2^30 sqrt(n)) for n = 2, 3, 5, 10; SHA-2's round
// constants and initial values are the first 32 or 64 bits of the fractional parts of the cube
// and square roots of the first primes, computed by exact integer root extraction. The
// SHA-512/224 and SHA-512/256 initial values come from SHA-512 itself (its compression function
// is here for that reason).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue.h"

// SHA-1's five initial words and its four round constants.
std::vector<uint32_t> velmoSigSha1Iv();
std::vector<uint32_t> velmoSigSha1K();

// SHA-224/256: the 64 round constants and the two initial values.
std::vector<uint32_t> velmoSigSha256K();
std::vector<uint32_t> velmoSigSha256Iv();
std::vector<uint32_t> velmoSigSha224Iv();

// SHA-384/512: the 80 round constants and the initial values of SHA-512, SHA-384, SHA-512/224
// and SHA-512/256.
std::vector<uint64_t> velmoSigSha512K();
std::vector<uint64_t> velmoSigSha512Iv();
std::vector<uint64_t> velmoSigSha384Iv();
std::vector<uint64_t> velmoSigSha512tIv(int t);  // t = 224 or 256

// A table of 32-bit words followed by its seam words (velmoSigSeams).
std::vector<uint32_t> velmoSigWordsWithSeams(const std::vector<uint32_t>& aValue);

// The constants of 64-bit words that no 32-bit table shares: the low (or high) halves and the
// middle words.
std::vector<uint32_t> velmoSigOwn64(const std::vector<uint64_t>& aValue, bool lowHalves);

// SHA-512 of `msg` from the initial value `iv`, the whole digest (eight words).
std::vector<uint64_t> velmoSigSha512(const std::string& msg, const std::vector<uint64_t>& iv);

// BLAKE2's message permutations sigma[0..9], 16 bytes each (160 bytes). Its bytes are below 16,
// weak as constants, so it has no entry; it serves the BLAKE2 known-answer test.
std::vector<uint8_t> velmoSigBlake2Sigma();

void velmoSigAddSha(SigCatalogue* p);
void velmoSigAddBlake2(SigCatalogue* p);
