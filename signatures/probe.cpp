#include "probe.h"

#include <algorithm>

SigIndex velmoSigIndexBuild(const uint8_t* aByte, size_t nByte) {
  SigIndex idx;
  for (size_t i = 0; i + 4 <= nByte; i++) {
    idx.aWord.push_back((uint32_t)aByte[i] | ((uint32_t)aByte[i + 1] << 8) |
                        ((uint32_t)aByte[i + 2] << 16) | ((uint32_t)aByte[i + 3] << 24));
  }
  std::sort(idx.aWord.begin(), idx.aWord.end());
  idx.aWord.erase(std::unique(idx.aWord.begin(), idx.aWord.end()), idx.aWord.end());
  return idx;
}

bool velmoSigIndexHas(const SigIndex& idx, uint32_t c, bool bothOrders) {
  if (std::binary_search(idx.aWord.begin(), idx.aWord.end(), c)) return true;
  uint32_t swapped = __builtin_bswap32(c);
  return bothOrders && std::binary_search(idx.aWord.begin(), idx.aWord.end(), swapped);
}

std::vector<SigFiring> velmoSigFire(const SigCatalogue& cat, const uint8_t* aByte, size_t nByte) {
  SigIndex idx = velmoSigIndexBuild(aByte, nByte);
  bool bothOrders = !(nByte >= 2 && aByte[0] == 'M' && aByte[1] == 'Z');
  std::vector<SigFiring> out;
  for (const SigEntry& e : cat.aEntry) {
    size_t nHit = 0;
    for (uint32_t v : e.aValue) nHit += velmoSigIndexHas(idx, v, bothOrders);
    if (nHit > 0) out.push_back({&e, nHit});
  }
  return out;
}
