#include "sha3.h"

// rc(t): output bit of the LFSR x^8 + x^6 + x^5 + x^4 + 1 after t steps from state 1.
static int LfsrBit(int t) {
  unsigned r = 1;
  for (int i = 0; i < t % 255; i++) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return r & 1;
}

// Round i sets bit 2^j - 1 of its constant to rc(j + 7i), j = 0..6.
std::vector<uint64_t> velmoSigKeccakRc() {
  std::vector<uint64_t> rc;
  for (int i = 0; i < 24; i++) {
    uint64_t c = 0;
    for (int j = 0; j < 7; j++) c |= (uint64_t)LfsrBit(j + 7 * i) << ((1 << j) - 1);
    rc.push_back(c);
  }
  return rc;
}

std::vector<uint32_t> velmoSigKeccakRcInterleaved() {
  std::vector<uint32_t> out;
  for (uint64_t c : velmoSigKeccakRc()) {
    uint32_t even = 0, odd = 0;
    for (int b = 0; b < 32; b++) {
      even |= (uint32_t)((c >> (2 * b)) & 1) << b;
      odd |= (uint32_t)((c >> (2 * b + 1)) & 1) << b;
    }
    out.push_back(even);
    out.push_back(odd);
  }
  return out;
}

// Few round-constant words survive the weak-constant rule (they are sparse bit masks): three of
// the plain 64-bit ones and three of the bit-interleaved halves. One entry for both forms, so that
// either form shows as a half and one chance word (0x80008082 was measured in libssl) as a sixth.
void velmoSigAddSha3(SigCatalogue* p) {
  std::vector<uint32_t> rc = velmoSigHalves(velmoSigKeccakRc());
  for (uint32_t w : velmoSigKeccakRcInterleaved()) rc.push_back(w);
  velmoSigAdd(p, "SHA-3/Keccak (round constants, plain and bit-interleaved)", rc);
}
