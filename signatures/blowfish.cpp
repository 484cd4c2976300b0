#include "blowfish.h"

#include "mathconst.h"

std::vector<uint32_t> velmoSigPiWords(size_t nWord) {
  return velmoSigWordsMsbFirst(velmoSigPiFraction(32 * nWord), 32 * nWord);
}

std::vector<uint32_t> velmoSigBlowfishP() {
  return velmoSigPiWords(18);
}

std::vector<uint32_t> velmoSigBlowfishS() {
  std::vector<uint32_t> w = velmoSigPiWords(18 + 1024);
  return std::vector<uint32_t>(w.begin() + 18, w.end());
}

// HAVAL's initial value is pi's first eight words and its round constants for passes 2 to 5 the
// next 128, so a HAVAL file fires the Blowfish P-array too, and a Blowfish file fires HAVAL.
void velmoSigAddBlowfish(SigCatalogue* p) {
  velmoSigAdd(p, "Blowfish (P-array, digits of pi)", velmoSigBlowfishP());
  velmoSigAdd(p, "Blowfish (S-boxes, digits of pi)", velmoSigBlowfishS());
  velmoSigAdd(p, "HAVAL (IV and round constants, digits of pi shared with Blowfish)",
              velmoSigPiWords(136));
}
