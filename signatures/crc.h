// crc: catalogue entries of the table-driven CRCs analysts meet in binaries (CRC-32 in its
// reflected and normal forms, CRC-32C, CRC-64 ECMA-182 and XZ, CRC-16 CCITT and ARC, CRC-8).
// Every table is computed here from its generator polynomial. Tables of 16-bit or 8-bit entries
// are packed into words the way they lie in memory; 64-bit entries enter as their halves.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The 256-entry table of a `width`-bit CRC (8 to 64) with polynomial `poly`; `reflected` gives
// the least-significant-bit-first form, where `poly` is the reversed polynomial.
std::vector<uint64_t> velmoSigCrcTable(int width, uint64_t poly, bool reflected);

// The k-th of the eight slicing tables of the reflected CRC-32 with reversed polynomial `poly`
// (table 0 is the plain table).
std::vector<uint32_t> velmoSigCrc32Slice(uint32_t poly, int k);

void velmoSigAddCrc(SigCatalogue* p);
