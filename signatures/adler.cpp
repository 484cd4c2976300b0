#include "adler.h"

#include "bignum.h"

static const uint32_t kModulus = 65521;

// ceil(2^k / 65521).
static BigNum CeilPow2Over(size_t k) {
  return ((BigNum(1) << k) + BigNum(kModulus - 1)) / BigNum(kModulus);
}

uint32_t velmoSigAdler32Magic() {
  return (uint32_t)velmoBigLow64(CeilPow2Over(47));
}

uint64_t velmoSigAdler64Magic() {
  return velmoBigLow64(CeilPow2Over(80));  // the 2^64 bit is dropped
}

std::vector<uint32_t> velmoSigAdler64Windows() {
  return velmoSigWindows64({velmoSigAdler64Magic()});
}

// Only the 64-bit form has an entry (measured: zlib, libtomcrypt and Crypto++ hold it). The
// 32-bit magic is in libdeflate and Botan too, but also in every program whose hash tables have
// 65521 buckets, the largest prime below 2^16 (measured in /usr/bin: dpkg's file table, the
// hash tables of GCC, GDB and GNAT), so it would name Adler-32 where there is none.
void velmoSigAddAdler(SigCatalogue* p) {
  velmoSigAdd(p, "Adler-32 (reciprocal of 65521, 64-bit sums)", velmoSigAdler64Windows());
}
