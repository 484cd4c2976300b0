#include "serpent.h"

#include "tea.h"

std::vector<uint32_t> velmoSigSerpentPhiWords() {
  uint32_t phi = (uint32_t)velmoSigGoldenFraction(32);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < 132; i++) out.push_back(phi ^ i);
  return out;
}

// phi itself (i = 0) is the hash multiplier of every program and falls to the weak-constant rule;
// the other 131 differ from it in the low byte only, and one of them (i = 8, 0x9e3779b1) is also
// xxHash32's first prime, so a chance match is one word in 131. Measured: libgcrypt unrolls the
// schedule and holds all of them; nettle, Botan and Crypto++ loop and hold none.
void velmoSigAddSerpent(SigCatalogue* p) {
  velmoSigAdd(p, "Serpent (key-schedule words phi xor i, unrolled)", velmoSigSerpentPhiWords());
}
