#include "md.h"

#include <cmath>

#include "bignum.h"

std::vector<uint32_t> velmoSigMdIv() {
  static const uint8_t kBytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                     0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  return velmoSigPackBytes(kBytes, sizeof(kBytes), false);
}

uint32_t velmoSigSqrtConstant(uint32_t n) {
  return (uint32_t)velmoBigLow64(velmoBigSqrt(BigNum(n) << 60));
}

std::vector<uint32_t> velmoSigMd4Constants() {
  return {velmoSigSqrtConstant(2), velmoSigSqrtConstant(3)};
}

// long double carries 64 mantissa bits, far more than the 32 kept; the test compares the result
// with values printed in the MD5 definition and runs the hash.
std::vector<uint32_t> velmoSigMd5Sines() {
  std::vector<uint32_t> t;
  for (int i = 1; i <= 64; i++) {
    t.push_back((uint32_t)std::floor(std::fabs(std::sin((long double)i)) * 4294967296.0L));
  }
  return t;
}

void velmoSigAddMd(SigCatalogue* p) {
  std::vector<uint32_t> md4 = velmoSigMdIv();
  for (uint32_t k : velmoSigMd4Constants()) md4.push_back(k);
  velmoSigAdd(p, "MD4 (IV and round constants, all shared with SHA-1)", md4);
  std::vector<uint32_t> md5 = velmoSigMdIv();
  for (uint32_t k : velmoSigMd5Sines()) md5.push_back(k);
  velmoSigAdd(p, "MD5 (IV and sine table)", md5);
}
