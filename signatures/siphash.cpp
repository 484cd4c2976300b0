/*
 * Packs the 32 text bytes into eight big-endian words, joins each pair high word first, and
 * registers the four results as 32-bit halves.
 */
#include "siphash.h"

std::vector<uint64_t> velmoSigSiphashInit() {
  static const char kText[] = "somepseudorandomlygeneratedbytes";
  std::vector<uint32_t> w = velmoSigPackBytes((const uint8_t*)kText, 32, true);
  std::vector<uint64_t> out;
  for (size_t i = 0; i < w.size(); i += 2) out.push_back(((uint64_t)w[i] << 32) | w[i + 1]);
  return out;
}

void velmoSigAddSiphash(SigCatalogue* p) {
  velmoSigAdd(p, "SipHash (initialisation constants)", velmoSigHalves(velmoSigSiphashInit()));
}
