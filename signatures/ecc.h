// ecc: catalogue entries of the standard elliptic curves: NIST P-192 to P-521, secp256k1,
// brainpoolP256r1, SM2 and Curve25519/Ed25519. Weierstrass curves are transcribed from their
// standards (prime, coefficient b, order, generator) and checked by the tests: the generator
// lies on the curve and the order times the generator is the point at infinity. Ed25519's
// constants are computed here from the curve's definition (d = -121665/121666, the base point
// with y = 4/5, sqrt(-1)). Each curve has an entry for numbers stored as native limbs and one for
// big-endian byte strings; words of the primes are mostly all ones or zeros and fall to the
// weak-constant rule.
#pragma once

#include <vector>

#include "bignum.h"
#include "catalogue.h"

// A short Weierstrass curve y^2 = x^3 + ax + b over GF(p) with generator (gx, gy) of order n.
struct SigCurve {
  const char* zLimbs;  // entry names
  const char* zBytes;
  const char* zText;  // upper-case hex text
  int nBit;           // size of the field in bits
  BigNum p, a, b, n, gx, gy;
};

const std::vector<SigCurve>& velmoSigCurves();

// Ed25519 over p = 2^255 - 19: d, the base point (x, y), sqrt(-1) and the group order.
struct SigEd25519 {
  BigNum p, d, bx, by, sqrtm1, order;
};
SigEd25519 velmoSigEd25519();

// A field element of GF(2^255 - 19) in ten signed limbs of 26 and 25 bits alternately (radix
// 2^25.5), each limb brought into [-2^(w-1), 2^(w-1)) by a carry into the next one (the last
// one's carry wraps around times 19), as 32-bit words.
std::vector<uint32_t> velmoSigEd25519Limbs25(const BigNum& a);

// The multiples k B (k = 1..8) of the base point as implementations precompute them for fixed-base
// multiplication: y + x, y - x and 2 d x y of each, 24 field elements.
std::vector<BigNum> velmoSigEd25519BaseMultiples();

void velmoSigAddEcc(SigCatalogue* p);
