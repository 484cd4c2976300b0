#include "chacha.h"

std::vector<uint32_t> velmoSigChachaSigma(int nKeyBytes) {
  const char* z = nKeyBytes == 32 ? "expand 32-byte k" : "expand 16-byte k";
  return velmoSigPackBytes((const uint8_t*)z, 16, false);
}

void velmoSigAddChacha(SigCatalogue* p) {
  velmoSigAdd(p, "Salsa20/ChaCha20 (expand 32-byte k)", velmoSigChachaSigma(32));
  velmoSigAdd(p, "Salsa20/ChaCha20 (expand 16-byte k)", velmoSigChachaSigma(16));
}
