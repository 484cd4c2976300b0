#include "ripemd.h"

#include "bignum.h"
#include "md.h"

uint32_t velmoSigCbrtConstant(uint32_t n) {
  return (uint32_t)velmoBigLow64(velmoBigCbrt(BigNum(n) << 90));
}

std::vector<uint32_t> velmoSigRipemd160KLeft() {
  return {0, velmoSigSqrtConstant(2), velmoSigSqrtConstant(3), velmoSigSqrtConstant(5),
          velmoSigSqrtConstant(7)};
}

std::vector<uint32_t> velmoSigRipemd160KRight() {
  return {velmoSigCbrtConstant(2), velmoSigCbrtConstant(3), velmoSigCbrtConstant(5),
          velmoSigCbrtConstant(7), 0};
}

// RIPEMD-128 uses the first four left constants and the right constants for 2, 3, 5 and 0;
// RIPEMD-256 and RIPEMD-320 reuse the constants of 128 and 160.
void velmoSigAddRipemd(SigCatalogue* p) {
  std::vector<uint32_t> l = velmoSigRipemd160KLeft(), r = velmoSigRipemd160KRight();
  velmoSigAdd(p, "RIPEMD-128/256 (round constants)", {l[1], l[2], l[3], r[0], r[1], r[2]});
  std::vector<uint32_t> k160 = l;
  k160.insert(k160.end(), r.begin(), r.end());
  velmoSigAdd(p, "RIPEMD-160/320 (round constants)", k160);
}
