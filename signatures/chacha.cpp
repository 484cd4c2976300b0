#include "chacha.h"

std::vector<uint32_t> velmoSigChachaSigma(int nKeyBytes) {
  const char* z = nKeyBytes == 32 ? "expand 32-byte k" : "expand 16-byte k";
  return velmoSigPackBytes((const uint8_t*)z, 16, false);
}

void velmoSigAddChacha(SigCatalogue* p) {
  // One entry for both texts: most of their words are pieces of prose and fall to the
  // weak-constant rule, and the two survivors of each ("nd 3", "2-by") still turn up in text, so
  // a single chance word shows as a quarter, not a half.
  std::vector<uint32_t> words = velmoSigChachaSigma(32);
  for (uint32_t w : velmoSigChachaSigma(16)) words.push_back(w);
  velmoSigAdd(p, "Salsa20/ChaCha20 (expand 32-byte k, expand 16-byte k)", words);
}
