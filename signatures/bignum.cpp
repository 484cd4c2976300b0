/*
 * Does exact unsigned arithmetic on vectors of 32-bit limbs, using 64-bit intermediates to hold
 * carries, borrows and partial products. The arithmetic operators build a fresh result and trim
 * its high zero limbs, and comparison and bit length depend on that form. Division and remainder
 * both go through velmoBigDivMod, which hands one-limb divisors to a simpler loop. Modular powers
 * and the integer roots are built on these operators, so an error in division reaches them too.
 */
#include "bignum.h"

#include <algorithm>

// Restores the canonical form, in which zero is the empty vector. Without it equal values could
// differ in limb count, and velmoBigCompare would call them unequal.
static void Trim(std::vector<uint32_t>* a) {
  while (!a->empty() && a->back() == 0) a->pop_back();
}

BigNum::BigNum(uint64_t v) {
  if (v) aLimb.push_back((uint32_t)v);
  // A nonzero high half implies a nonzero v, so the low limb is already in place even when it is
  // 0: 2^32 becomes {0, 1}.
  if (v >> 32) aLimb.push_back((uint32_t)(v >> 32));
}

BigNum velmoBigFromHex(const char* zHex) {
  BigNum r;
  for (const char* z = zHex; *z; z++) {
    int d;
    if (*z >= '0' && *z <= '9') {
      d = *z - '0';
    } else if (*z >= 'a' && *z <= 'f') {
      d = *z - 'a' + 10;
    } else if (*z >= 'A' && *z <= 'F') {
      d = *z - 'A' + 10;
    } else if (*z == ' ' || *z == '\n' || *z == '\t') {
      continue;
    } else {
      // One bad character discards the digits read so far, so the caller sees zero and not a
      // partial number.
      return BigNum();
    }
    r = (r << 4) + BigNum((uint64_t)d);
  }
  return r;
}

std::string velmoBigToHex(const BigNum& a) {
  static const char kDigit[] = "0123456789abcdef";
  std::string s;
  // Rounding the bit length up to whole nibbles leaves out leading zeros: 0x1f has 5 bits, hence 2
  // digits. Zero has no nibbles and falls through to the "0" below.
  size_t nNibble = (velmoBigBitLength(a) + 3) / 4;
  for (size_t k = nNibble; k > 0; k--) {
    size_t bit = (k - 1) * 4;
    s += kDigit[(a.aLimb[bit / 32] >> (bit % 32)) & 15];
  }
  return s.empty() ? "0" : s;
}

size_t velmoBigBitLength(const BigNum& a) {
  if (a.aLimb.empty()) return 0;
  // __builtin_clz is undefined for 0, so the top limb must be nonzero, which the trimmed form
  // ensures.
  return 32 * (a.aLimb.size() - 1) + (32 - __builtin_clz(a.aLimb.back()));
}

bool velmoBigBit(const BigNum& a, size_t i) {
  return i / 32 < a.aLimb.size() && ((a.aLimb[i / 32] >> (i % 32)) & 1);
}

std::vector<uint32_t> velmoBigLimbs(const BigNum& a, size_t nLimb) {
  std::vector<uint32_t> out(nLimb, 0);
  for (size_t i = 0; i < nLimb && i < a.aLimb.size(); i++) out[i] = a.aLimb[i];
  return out;
}

uint64_t velmoBigLow64(const BigNum& a) {
  std::vector<uint32_t> w = velmoBigLimbs(a, 2);
  return ((uint64_t)w[1] << 32) | w[0];
}

int velmoBigCompare(const BigNum& a, const BigNum& b) {
  // With no high zero limbs, the longer number is the larger. Only equal lengths need the
  // limb-by-limb comparison from the top.
  if (a.aLimb.size() != b.aLimb.size()) return a.aLimb.size() < b.aLimb.size() ? -1 : 1;
  for (size_t i = a.aLimb.size(); i-- > 0;) {
    if (a.aLimb[i] != b.aLimb[i]) return a.aLimb[i] < b.aLimb[i] ? -1 : 1;
  }
  return 0;
}

bool operator==(const BigNum& a, const BigNum& b) {
  return velmoBigCompare(a, b) == 0;
}
bool operator!=(const BigNum& a, const BigNum& b) {
  return velmoBigCompare(a, b) != 0;
}
bool operator<(const BigNum& a, const BigNum& b) {
  return velmoBigCompare(a, b) < 0;
}
bool operator<=(const BigNum& a, const BigNum& b) {
  return velmoBigCompare(a, b) <= 0;
}

BigNum operator+(const BigNum& a, const BigNum& b) {
  BigNum r;
  size_t n = std::max(a.aLimb.size(), b.aLimb.size());
  // The extra limb takes the last carry; Trim removes it when that carry is 0.
  r.aLimb.resize(n + 1);
  uint64_t carry = 0;
  for (size_t i = 0; i < n; i++) {
    uint64_t s = carry;
    if (i < a.aLimb.size()) s += a.aLimb[i];
    if (i < b.aLimb.size()) s += b.aLimb[i];
    r.aLimb[i] = (uint32_t)s;
    carry = s >> 32;
  }
  r.aLimb[n] = (uint32_t)carry;
  Trim(&r.aLimb);
  return r;
}

BigNum operator-(const BigNum& a, const BigNum& b) {
  BigNum r;
  r.aLimb.resize(a.aLimb.size());
  int64_t borrow = 0;
  for (size_t i = 0; i < a.aLimb.size(); i++) {
    // A negative difference gains 2^32 and passes a borrow on: 0 - 1 stores 0xffffffff and borrows
    // 1. The borrow left after the top limb is dropped, which is why a must not be less than b.
    int64_t d = (int64_t)a.aLimb[i] - borrow - (i < b.aLimb.size() ? (int64_t)b.aLimb[i] : 0);
    borrow = d < 0;
    r.aLimb[i] = (uint32_t)(d + (borrow << 32));
  }
  Trim(&r.aLimb);
  return r;
}

BigNum operator*(const BigNum& a, const BigNum& b) {
  BigNum r;
  if (a.aLimb.empty() || b.aLimb.empty()) return r;
  r.aLimb.assign(a.aLimb.size() + b.aLimb.size(), 0);
  for (size_t i = 0; i < a.aLimb.size(); i++) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.aLimb.size(); j++) {
      // The sum cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
      uint64_t t = (uint64_t)a.aLimb[i] * b.aLimb[j] + r.aLimb[i + j] + carry;
      r.aLimb[i + j] = (uint32_t)t;
      carry = t >> 32;
    }
    // Plain assignment is enough, because earlier rows reached no higher than the limb below this
    // one.
    r.aLimb[i + b.aLimb.size()] = (uint32_t)carry;
  }
  Trim(&r.aLimb);
  return r;
}

BigNum operator<<(const BigNum& a, size_t nBit) {
  BigNum r;
  if (a.aLimb.empty()) return r;
  size_t nWord = nBit / 32, s = nBit % 32;
  r.aLimb.assign(a.aLimb.size() + nWord + 1, 0);
  for (size_t i = 0; i < a.aLimb.size(); i++) {
    // Widening first keeps the bits pushed out of the limb in the upper half, and it also makes a
    // shift of s = 0 work without a special case.
    uint64_t v = (uint64_t)a.aLimb[i] << s;
    r.aLimb[i + nWord] |= (uint32_t)v;
    r.aLimb[i + nWord + 1] |= (uint32_t)(v >> 32);
  }
  Trim(&r.aLimb);
  return r;
}

BigNum operator>>(const BigNum& a, size_t nBit) {
  BigNum r;
  size_t nWord = nBit / 32, s = nBit % 32;
  if (nWord >= a.aLimb.size()) return r;
  r.aLimb.assign(a.aLimb.size() - nWord, 0);
  for (size_t i = 0; i < r.aLimb.size(); i++) {
    uint64_t v = a.aLimb[i + nWord];
    // The next higher limb supplies the bits that move down into this one; the top limb has no
    // such neighbour and is filled with zeros.
    if (i + nWord + 1 < a.aLimb.size()) v |= (uint64_t)a.aLimb[i + nWord + 1] << 32;
    r.aLimb[i] = (uint32_t)(v >> s);
  }
  Trim(&r.aLimb);
  return r;
}

// Division by a single limb.
static void DivSmall(const BigNum& a, uint32_t d, BigNum* pQuot, BigNum* pRem) {
  BigNum q;
  q.aLimb.resize(a.aLimb.size());
  uint64_t rem = 0;
  for (size_t i = a.aLimb.size(); i-- > 0;) {
    // rem is less than d, so cur / d always fits in one limb.
    uint64_t cur = (rem << 32) | a.aLimb[i];
    q.aLimb[i] = (uint32_t)(cur / d);
    rem = cur % d;
  }
  Trim(&q.aLimb);
  *pQuot = q;
  *pRem = BigNum(rem);
}

// Knuth's algorithm D on normalised operands: the divisor is shifted left until its top bit is
// set, so each estimated quotient limb is at most two too large.
void velmoBigDivMod(const BigNum& a, const BigNum& b, BigNum* pQuot, BigNum* pRem) {
  // This also guarantees that a has at least as many limbs as b, so m below cannot wrap around.
  if (velmoBigCompare(a, b) < 0) {
    *pQuot = BigNum();
    *pRem = a;
    return;
  }
  if (b.aLimb.size() == 1) {
    DivSmall(a, b.aLimb[0], pQuot, pRem);
    return;
  }
  size_t n = b.aLimb.size(), m = a.aLimb.size() - n;
  // The same shift on both operands leaves the quotient unchanged and scales only the remainder.
  // The one-limb case is gone by now, so vn[n - 2] exists.
  int s = __builtin_clz(b.aLimb[n - 1]);
  std::vector<uint32_t> vn = (b << s).aLimb;
  std::vector<uint32_t> un = (a << s).aLimb;
  // The shift may or may not have produced an extra top limb; the loop reads un[m + n] in either
  // case.
  un.resize(m + n + 1, 0);
  BigNum q;
  q.aLimb.assign(m + 1, 0);
  const uint64_t kBase = (uint64_t)1 << 32;
  for (size_t j = m + 1; j-- > 0;) {
    uint64_t num = ((uint64_t)un[j + n] << 32) | un[j + n - 1];
    uint64_t qhat = num / vn[n - 1], rhat = num % vn[n - 1];
    // Checks the estimate against the divisor's second limb. The first condition keeps the product
    // within 64 bits, and the break below keeps rhat small enough to be shifted by 32.
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      qhat--;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    // Multiply and subtract; a final borrow means qhat was one too large: add back.
    int64_t k = 0, t;
    for (size_t i = 0; i < n; i++) {
      uint64_t p = qhat * vn[i];
      t = (int64_t)un[i + j] - k - (int64_t)(p & 0xffffffffu);
      un[i + j] = (uint32_t)t;
      // k combines the high half of the product with the borrow: t >> 32 is negative when the
      // subtraction went below zero, so subtracting it raises k.
      k = (int64_t)(p >> 32) - (t >> 32);
    }
    t = (int64_t)un[j + n] - k;
    un[j + n] = (uint32_t)t;
    q.aLimb[j] = (uint32_t)qhat;
    if (t < 0) {
      q.aLimb[j]--;
      uint64_t c = 0;
      for (size_t i = 0; i < n; i++) {
        uint64_t sum = (uint64_t)un[i + j] + vn[i] + c;
        un[i + j] = (uint32_t)sum;
        c = sum >> 32;
      }
      // The carry from adding the divisor back cancels the borrow left in the top limb.
      un[j + n] += (uint32_t)c;
    }
  }
  Trim(&q.aLimb);
  BigNum r;
  // The low n limbs of un are what remains of the dividend, still scaled by 2^s, so the remainder
  // is shifted back before it is returned.
  r.aLimb.assign(un.begin(), un.begin() + n);
  Trim(&r.aLimb);
  *pQuot = q;
  *pRem = r >> s;
}

BigNum operator/(const BigNum& a, const BigNum& b) {
  BigNum q, r;
  velmoBigDivMod(a, b, &q, &r);
  return q;
}

BigNum operator%(const BigNum& a, const BigNum& b) {
  BigNum q, r;
  velmoBigDivMod(a, b, &q, &r);
  return r;
}

// Squares once for each exponent bit from the top and multiplies by the base where the bit is 1.
// For e = 5 (binary 101) the powers run a, a^2, a^5. Reducing the initial 1 gives the right
// answer, 0, for m = 1 even when e is 0.
BigNum velmoBigPowMod(const BigNum& a, const BigNum& e, const BigNum& m) {
  BigNum r = BigNum(1) % m, base = a % m;
  for (size_t i = velmoBigBitLength(e); i-- > 0;) {
    r = r * r % m;
    if (velmoBigBit(e, i)) r = r * base % m;
  }
  return r;
}

// Newton's iteration from above converges to the floor of the root and then stops decreasing.
BigNum velmoBigSqrt(const BigNum& a) {
  // For zero the iteration would fall to x = 0 and then divide by it.
  if (a.aLimb.empty()) return a;
  // The start is a power of two above the root, as the descent requires. For a = 10 (4 bits) x
  // runs 8, 4, 3; the next value is 3 again, so 3 is returned.
  BigNum x = BigNum(1) << ((velmoBigBitLength(a) + 1) / 2 + 1);
  for (;;) {
    BigNum y = (x + a / x) >> 1;
    if (!(y < x)) return x;
    x = y;
  }
}

BigNum velmoBigCbrt(const BigNum& a) {
  if (a.aLimb.empty()) return a;
  // One third of the bit length, rounded up, plus one spare bit again starts above the root. For a
  // = 30 x runs 8, 5, 3 and stops at 3.
  BigNum x = BigNum(1) << ((velmoBigBitLength(a) + 2) / 3 + 1);
  for (;;) {
    BigNum y = (x + x + a / (x * x)) / BigNum(3);
    if (!(y < x)) return x;
    x = y;
  }
}
