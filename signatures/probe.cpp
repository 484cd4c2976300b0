/*
 * Sets up one matcher over the bytes, queries it for every catalogue value, and clears it before
 * returning the entries that had a hit.
 */
#include "probe.h"

#include "match.h"

std::vector<SigFiring> velmoSigFire(const SigCatalogue& cat, const uint8_t* aByte, size_t nByte) {
  Matcher m;
  velmoMatcherInit(&m, aByte, (int64_t)nByte);
  // The length test comes first so that a shorter input is not read past its end.
  bool bothOrders = !(nByte >= 2 && aByte[0] == 'M' && aByte[1] == 'Z');
  std::vector<SigFiring> out;
  for (const SigEntry& e : cat.aEntry) {
    size_t nHit = 0;
    for (uint32_t v : e.aValue) nHit += velmoMatcherContains(&m, v, bothOrders);
    if (nHit > 0) out.push_back({&e, nHit});
  }
  velmoMatcherClear(&m);
  return out;
}
