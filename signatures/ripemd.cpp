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
// RIPEMD-256 and RIPEMD-320 reuse the constants of 128 and 160. The left constants for 2, 3 and 5
// are SHA-1's, so the entries hold only the others: the right constants of 2, 3 and 5, which
// RIPEMD-128 and RIPEMD-160 share, and the two that only RIPEMD-160 has.
void velmoSigAddRipemd(SigCatalogue* p) {
  std::vector<uint32_t> l = velmoSigRipemd160KLeft(), r = velmoSigRipemd160KRight();
  velmoSigAdd(p, "RIPEMD-128/160 (round constants of the parallel line)", {r[0], r[1], r[2]});
  velmoSigAdd(p, "RIPEMD-160/320 (fifth-round constants)", {l[4], r[3]});
}
