#include "tea.h"

#include "bignum.h"
#include "mathconst.h"

// frac(phi) = (sqrt(5) - 1) / 2 = (1 + f) / 2 with f = sqrt(5) - 2, the fraction of sqrt(5);
// scaled by 2^nBit it is (2^(nBit+1) + f 2^(nBit+1)) / 4.
uint64_t velmoSigGoldenFraction(int nBit) {
  BigNum f = velmoSigRootFraction(5, 2, nBit + 1);
  return velmoBigLow64((f + (BigNum(1) << (nBit + 1))) >> 2);
}

uint64_t velmoSigEFraction(int nBit) {
  return velmoBigLow64(velmoSigEScaled(nBit) - (BigNum(2) << nBit));
}

std::vector<uint32_t> velmoSigTeaConstants() {
  uint32_t delta = (uint32_t)velmoSigGoldenFraction(32);
  return {delta, delta * 32, 0u - delta};
}

// Odd(x), the odd integer nearest to x, is floor(x) with its low bit set.
std::vector<uint64_t> velmoSigRc5Magic(int w) {
  return {velmoSigEFraction(w) | 1, velmoSigGoldenFraction(w) | 1};
}

// Of TEA's three constants the golden-ratio word itself is weak (the hash-table multiplier of
// every program) and its negation 0x61c88647 is the multiplier of Linux's hash_32 and of many
// programs' hash tables (measured: e2fsprogs, perf, libcrypto), so the entry keeps only 32 x
// delta, the sum a decryption starts from.
void velmoSigAddTea(SigCatalogue* p) {
  velmoSigAdd(p, "TEA/XTEA/XXTEA (32 x delta, the decryption start)", {velmoSigTeaConstants()[1]});
  std::vector<uint64_t> m32 = velmoSigRc5Magic(32);
  velmoSigAdd(p, "RC5/RC6 (magic constants P32 and Q32)", {(uint32_t)m32[0], (uint32_t)m32[1]});
  velmoSigAdd(p, "RC5-64 (magic constants P64 and Q64)", velmoSigHalves(velmoSigRc5Magic(64)));
}
