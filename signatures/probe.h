// probe: the scanner's matching rule applied to the whole catalogue, for measuring how many
// entries fire on a file. It asks the scanner's own matcher (scanner/match.h) about every
// constant: little-endian bytes always, big-endian bytes too unless the file starts with "MZ".
// Used by velmo-sigs --fire and the tests; reads no file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalogue.h"

// One entry with at least one constant found.
struct SigFiring {
  const SigEntry* pEntry;  // borrows from the catalogue
  size_t nHit;
};

// The entries of `cat` that fire on aByte[0..nByte) (borrowed for the call), in catalogue order.
std::vector<SigFiring> velmoSigFire(const SigCatalogue& cat, const uint8_t* aByte, size_t nByte);
