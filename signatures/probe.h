// probe: the scanner's matching rule applied to the catalogue, for measuring how many entries
// fire on a file. A file is indexed once (every 4-byte window as a little-endian word); a
// constant occurs when its little-endian bytes are there, or, in a file that does not start with
// "MZ", its big-endian bytes. Used by tools and tests only; reads no file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalogue.h"

// Every 4-byte window of a buffer, as sorted distinct little-endian words.
struct SigIndex {
  std::vector<uint32_t> aWord;
};

// Indexes `nByte` bytes at `aByte` (borrowed for the call only).
SigIndex velmoSigIndexBuild(const uint8_t* aByte, size_t nByte);

// True when the little-endian bytes of `c` occur, or with `bothOrders` its big-endian bytes.
bool velmoSigIndexHas(const SigIndex& idx, uint32_t c, bool bothOrders);

// One entry with at least one constant found.
struct SigFiring {
  const SigEntry* pEntry;  // borrows from the catalogue
  size_t nHit;
};

// The entries of `cat` that fire on the buffer, in catalogue order, under the scanner's rule for
// byte orders (both orders unless the buffer starts with "MZ").
std::vector<SigFiring> velmoSigFire(const SigCatalogue& cat, const uint8_t* aByte, size_t nByte);
