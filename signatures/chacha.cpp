#include "chacha.h"

std::vector<uint32_t> velmoSigChachaSigma(int nKeyBytes) {
  const char* z = nKeyBytes == 32 ? "expand 32-byte k" : "expand 16-byte k";
  return velmoSigPackBytes((const uint8_t*)z, 16, false);
}

std::vector<uint32_t> velmoSigChachaWindows() {
  std::vector<uint32_t> out;
  for (int nKeyBytes : {32, 16}) {
    std::vector<uint32_t> w = velmoSigChachaSigma(nKeyBytes);
    out.push_back(w[1]);                                              // "nd 3" or "nd 1"
    out.push_back((uint32_t)((((uint64_t)w[2] << 32) | w[1]) >> 8));  // "d 32" or "d 16"
  }
  out.push_back(velmoSigChachaSigma(32)[2]);  // "2-by"
  return out;
}

void velmoSigAddChacha(SigCatalogue* p) {
  // One entry for both texts. Most of their 4-byte windows are pieces of prose and fall to the
  // weak-constant rule; of the rest, those inside "32-byte" and "16-byte" ("2-by", "6-by",
  // " 32-", "32-b") are everyday English in help texts and messages (measured: pcre2, tr,
  // Digest::Whirlpool). Kept: "nd 3" and "d 32" of "expand 32-byte k", "nd 1" and "d 16" of
  // "expand 16-byte k", and "2-by", without which a library that writes both texts as immediate
  // words would hold only two of four. Five words, so that one word of prose ("nd 1" of "and 1",
  // "2-by" of "2-byte", each in a dozen programs of /usr/bin) shows as a fifth; a library holding
  // either text as a string has three, one with both texts as words "nd 3", "nd 1" and "2-by".
  velmoSigAdd(p, "Salsa20/ChaCha20 (expand 32-byte k, expand 16-byte k)", velmoSigChachaWindows());
}
