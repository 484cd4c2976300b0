// nchash: catalogue entries of non-cryptographic hash functions that analysts still want named:
// xxHash32, xxHash64, MurmurHash3 (x86, 32-bit) and FNV-1/FNV-1a (32 and 64 bit). Their primes
// and multipliers are transcribed from the reference definitions and proved by published hashes;
// the FNV offset bases are computed as their definition says (FNV-0 of the text
// "chongo <Landon Curt Noll> /\../\"). Their names say "non-cryptographic" so that a report line
// is not taken for a cipher.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// xxHash32's five primes and xxHash64's five primes.
std::vector<uint32_t> velmoSigXxh32Primes();
std::vector<uint64_t> velmoSigXxh64Primes();

// MurmurHash3 x86_32: c1, c2, the mixing addend n, and the two finaliser multipliers.
std::vector<uint32_t> velmoSigMurmur3Constants();

// FNV: the primes and the offset bases computed from them.
uint32_t velmoSigFnv32Prime();
uint64_t velmoSigFnv64Prime();
uint32_t velmoSigFnv32Offset();
uint64_t velmoSigFnv64Offset();

void velmoSigAddNcHash(SigCatalogue* p);
