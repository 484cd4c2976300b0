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
// next 128: all of them are Blowfish's P-array and the start of its first S-box, and HAVAL has no
// other constant. Pi's first 136 words are therefore one entry for both; Blowfish alone shows by
// its S-boxes, of which a HAVAL file holds an eighth.
void velmoSigAddBlowfish(SigCatalogue* p) {
  velmoSigAdd(p, "Blowfish/HAVAL (digits of pi: P-array, HAVAL IV and round constants)",
              velmoSigPiWords(136));
  velmoSigAdd(p, "Blowfish (S-boxes, digits of pi)", velmoSigBlowfishS());
}
