/*
 * Computes constants as big integers scaled by a power of two, so a right shift drops low bits and
 * integer division truncates. Series and quotients are worked out with extra low bits that are
 * shifted away at the end, while roots are taken directly from a scaled integer. Pi is the shared
 * base: its fraction, its inverse and its decimal digits all start from one cached value.
 */
#include "mathconst.h"

#include <map>

// Extra low bits that absorb the truncation error of the divisions before the final shift.
static const size_t kGuard = 64;

// floor(atan(1/x) * 2^nBit) up to an error of a few units per term, from the alternating series
// sum (-1)^k / ((2k+1) x^(2k+1)).
static BigNum AtanInverse(uint32_t x, size_t nBit) {
  BigNum term = (BigNum(1) << nBit) / BigNum(x);
  BigNum sum = term;
  BigNum x2 = BigNum((uint64_t)x * x);
  for (uint32_t k = 1; !term.aLimb.empty(); k++) {
    term = term / x2;
    // The division by 2k + 1 goes into t, so term stays the pure power 2^nBit / x^(2k+1) for the
    // next step.
    BigNum t = term / BigNum(2 * k + 1);
    sum = (k & 1) ? sum - t : sum + t;
  }
  return sum;
}

BigNum velmoSigPiScaled(size_t nBit) {
  static std::map<size_t, BigNum> cache;
  auto it = cache.lower_bound(nBit);
  // The smallest cached precision that suffices is cut down: with 128 bits cached, a request for
  // 32 shifts right by 96.
  if (it != cache.end()) return it->second >> (it->first - nBit);
  size_t n = nBit + kGuard;
  BigNum pi = (AtanInverse(5, n) << 4) - (AtanInverse(239, n) << 2);
  BigNum r = pi >> kGuard;
  cache[nBit] = r;
  return r;
}

BigNum velmoSigPiFraction(size_t nBit) {
  BigNum pi = velmoSigPiScaled(nBit);
  return pi - (BigNum(3) << nBit);
}

BigNum velmoSigEScaled(size_t nBit) {
  size_t n = nBit + kGuard;
  BigNum term = BigNum(1) << n;
  BigNum sum = term;
  for (uint32_t k = 1; !term.aLimb.empty(); k++) {
    term = term / BigNum(k);
    sum = sum + term;
  }
  return sum >> kGuard;
}

BigNum velmoSigInvPiFraction(size_t nBit) {
  size_t n = nBit + kGuard;
  BigNum pi = velmoSigPiScaled(n);           // pi * 2^n
  BigNum inv = (BigNum(1) << (2 * n)) / pi;  // (1/pi) * 2^n, and 1/pi < 1
  return inv >> kGuard;
}

BigNum velmoSigRootFraction(uint32_t n, int k, size_t nBit) {
  // The k-th root of n * 2^(k*nBit) is root(n) * 2^nBit, so the integer root already has nBit
  // fraction bits.
  BigNum scaled = BigNum(n) << (k * nBit);
  BigNum root = k == 2 ? velmoBigSqrt(scaled) : velmoBigCbrt(scaled);
  BigNum whole = k == 2 ? velmoBigSqrt(BigNum(n)) : velmoBigCbrt(BigNum(n));
  return root - (whole << nBit);
}

std::vector<uint32_t> velmoSigPrimes(size_t count) {
  std::vector<uint32_t> out;
  for (uint32_t c = 2; out.size() < count; c++) {
    bool prime = true;
    for (uint32_t p : out) {
      if (p * p > c) break;
      if (c % p == 0) {
        prime = false;
        break;
      }
    }
    if (prime) out.push_back(c);
  }
  return out;
}

std::vector<uint32_t> velmoSigWordsMsbFirst(const BigNum& a, size_t nBit) {
  std::vector<uint32_t> limbs = velmoBigLimbs(a, nBit / 32);
  return std::vector<uint32_t>(limbs.rbegin(), limbs.rend());
}

std::string velmoSigPiDecimal(size_t nDigit) {
  size_t nBit = 4 * nDigit + 64;
  BigNum scale = 1;
  // The scale is 10^(nDigit - 1), since the leading 3 counts as a digit.
  for (size_t i = 1; i < nDigit; i++) scale = scale * BigNum(10);
  BigNum n = (velmoSigPiScaled(nBit) * scale) >> nBit;
  std::string out;
  const BigNum kChunk = 1000000000;
  while (out.size() < nDigit) {
    BigNum quot, rem;
    velmoBigDivMod(n, kChunk, &quot, &rem);
    uint64_t r = velmoBigLow64(rem);
    // Each chunk always gives nine digits, inner zeros included; the surplus zeros in front are
    // cut at the end. For 40 digits the loop builds 45 and drops 5.
    for (int i = 0; i < 9; i++, r /= 10) out.insert(out.begin(), (char)('0' + r % 10));
    n = quot;
  }
  return out.substr(out.size() - nDigit);
}
