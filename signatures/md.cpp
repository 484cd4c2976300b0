#include "md.h"

#include <cmath>
#include <string>
#include <utility>

#include "bignum.h"
#include "mathconst.h"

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

std::vector<uint8_t> velmoSigMd2Sbox() {
  std::string digits = velmoSigPiDecimal(1000);  // the permutation takes 722
  size_t next = 0;
  auto draw = [&](uint32_t n) {
    for (;;) {
      uint32_t x = 0, y = 1;
      for (uint32_t limit : {0u, 10u, 100u}) {
        if (n > limit && next < digits.size())
          x = 10 * x + (uint32_t)(digits[next++] - '0'), y *= 10;
      }
      if (x < y - y % n || next >= digits.size()) return x % n;
    }
  };
  std::vector<uint8_t> s(256);
  for (int i = 0; i < 256; i++) s[i] = (uint8_t)i;
  for (uint32_t i = 2; i <= 256; i++) std::swap(s[draw(i)], s[i - 1]);
  return s;
}

// MD4 has no constant of its own: its initial value is MD5's, SHA-1's and RIPEMD's, and its two
// round constants (square roots of 2 and 3) are SHA-1's and RIPEMD's too. Those two are one entry
// named for every algorithm that has both; MD5 and SHA-1 are told apart by their own constants.
void velmoSigAddMd(SigCatalogue* p) {
  std::vector<uint8_t> md2 = velmoSigMd2Sbox();
  velmoSigAdd(p, "MD2 (S-box, digits of pi)", velmoSigPackBytes(md2.data(), md2.size(), false));
  velmoSigAdd(p, "MD4/SHA-1/RIPEMD (round constants, square roots of 2 and 3)",
              velmoSigMd4Constants());
  std::vector<uint32_t> md5 = velmoSigMdIv();
  for (uint32_t k : velmoSigMd5Sines()) md5.push_back(k);
  velmoSigAdd(p, "MD5 (IV and sine table)", md5);
}
