#include "sha.h"

#include "bignum.h"
#include "mathconst.h"
#include "md.h"

std::vector<uint32_t> velmoSigSha1Iv() {
  std::vector<uint32_t> iv = velmoSigMdIv();
  iv.push_back(0xc3d2e1f0);
  return iv;
}

std::vector<uint32_t> velmoSigSha1K() {
  return {velmoSigSqrtConstant(2), velmoSigSqrtConstant(3), velmoSigSqrtConstant(5),
          velmoSigSqrtConstant(10)};
}

// First `nBit` bits (32 or 64) of the fractional part of the k-th root of primes [from, to).
static std::vector<uint64_t> PrimeRoots(int k, size_t from, size_t to, size_t nBit) {
  std::vector<uint32_t> primes = velmoSigPrimes(to);
  std::vector<uint64_t> out;
  for (size_t i = from; i < to; i++) {
    out.push_back(velmoBigLow64(velmoSigRootFraction(primes[i], k, nBit)));
  }
  return out;
}

static std::vector<uint32_t> Narrow(const std::vector<uint64_t>& a) {
  return std::vector<uint32_t>(a.begin(), a.end());
}

std::vector<uint32_t> velmoSigSha256K() {
  return Narrow(PrimeRoots(3, 0, 64, 32));
}
std::vector<uint32_t> velmoSigSha256Iv() {
  return Narrow(PrimeRoots(2, 0, 8, 32));
}

// SHA-224 takes the second 32 bits of the fractions of the 9th to 16th primes' square roots:
// the low halves of SHA-384's initial value.
std::vector<uint32_t> velmoSigSha224Iv() {
  return Narrow(velmoSigSha384Iv());
}

std::vector<uint64_t> velmoSigSha512K() {
  return PrimeRoots(3, 0, 80, 64);
}
std::vector<uint64_t> velmoSigSha512Iv() {
  return PrimeRoots(2, 0, 8, 64);
}
std::vector<uint64_t> velmoSigSha384Iv() {
  return PrimeRoots(2, 8, 16, 64);
}

static uint64_t Rotr64(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

static void Sha512Block(uint64_t h[8], const uint8_t* block, const std::vector<uint64_t>& k) {
  uint64_t w[80];
  for (int i = 0; i < 16; i++) {
    w[i] = 0;
    for (int j = 0; j < 8; j++) w[i] = (w[i] << 8) | block[8 * i + j];
  }
  for (int i = 16; i < 80; i++) {
    uint64_t s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    uint64_t s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t v[8];
  for (int i = 0; i < 8; i++) v[i] = h[i];
  for (int i = 0; i < 80; i++) {
    uint64_t s1 = Rotr64(v[4], 14) ^ Rotr64(v[4], 18) ^ Rotr64(v[4], 41);
    uint64_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint64_t t1 = v[7] + s1 + ch + k[i] + w[i];
    uint64_t s0 = Rotr64(v[0], 28) ^ Rotr64(v[0], 34) ^ Rotr64(v[0], 39);
    uint64_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    for (int j = 7; j > 0; j--) v[j] = v[j - 1];
    v[4] += t1;
    v[0] = t1 + s0 + maj;
  }
  for (int i = 0; i < 8; i++) h[i] += v[i];
}

std::vector<uint64_t> velmoSigSha512(const std::string& msg, const std::vector<uint64_t>& iv) {
  std::vector<uint64_t> k = velmoSigSha512K();
  std::vector<uint8_t> m(msg.begin(), msg.end());
  uint64_t bits = (uint64_t)msg.size() * 8;
  m.push_back(0x80);
  while (m.size() % 128 != 112) m.push_back(0);
  for (int i = 15; i >= 0; i--) m.push_back(i < 8 ? (uint8_t)(bits >> (8 * i)) : 0);
  uint64_t h[8];
  for (int i = 0; i < 8; i++) h[i] = iv[i];
  for (size_t off = 0; off < m.size(); off += 128) Sha512Block(h, &m[off], k);
  return std::vector<uint64_t>(h, h + 8);
}

// The SHA-512/t initial value is SHA-512 of the text "SHA-512/t", computed from SHA-512's
// initial value with every word XORed with a5a5a5a5a5a5a5a5.
std::vector<uint64_t> velmoSigSha512tIv(int t) {
  std::vector<uint64_t> iv = velmoSigSha512Iv();
  for (uint64_t& w : iv) w ^= 0xa5a5a5a5a5a5a5a5ull;
  return velmoSigSha512("SHA-512/" + std::to_string(t), iv);
}

static std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint32_t> velmoSigWordsWithSeams(const std::vector<uint32_t>& aValue) {
  return Concat(aValue, velmoSigSeams(aValue));
}

std::vector<uint32_t> velmoSigOwn64(const std::vector<uint64_t>& aValue, bool lowHalves) {
  return Concat(lowHalves ? velmoSigLowHalves(aValue) : velmoSigHighHalves(aValue),
                velmoSigMiddles(aValue));
}

// The SHA-2 constants overlap: SHA-256's round constants and initial value are the high halves of
// SHA-512's, SHA-224's initial value the low halves of SHA-384's, and BLAKE2 starts from SHA-2's
// initial values. Each entry therefore holds only what a file of that algorithm alone has:
//   - a table of 32-bit words with its seam words, 3 per neighbouring pair, which outnumber the
//     words, so the same numbers as halves of 64-bit words stay below a half;
//   - of 64-bit constants, the halves no other entry has and the middle words, which only whole
//     64-bit words hold.
// Measured on the corpus of make eval: every library stores SHA-256's initial value as an array
// (or as merged 64-bit stores of two neighbours, which hold the middle seam); some unroll the
// rounds with the round constants as immediates, whose files still show the initial value.
void velmoSigAddSha(SigCatalogue* p) {
  velmoSigAdd(p, "SHA-1 (round constant, square root of 10)", {velmoSigSha1K()[3]});
  velmoSigAdd(p, "SHA-224/256 (round constants with seams)",
              velmoSigWordsWithSeams(velmoSigSha256K()));
  velmoSigAdd(p, "SHA-224 (IV with seams)", velmoSigWordsWithSeams(velmoSigSha224Iv()));
  velmoSigAdd(p, "SHA-384/512 (round constants, low halves and middles)",
              velmoSigOwn64(velmoSigSha512K(), true));
  velmoSigAdd(p, "SHA-384 (IV, high halves and middles)", velmoSigOwn64(velmoSigSha384Iv(), false));
  velmoSigAdd(
      p, "SHA-512/224 (IV)",
      Concat(velmoSigHalves(velmoSigSha512tIv(224)), velmoSigMiddles(velmoSigSha512tIv(224))));
  velmoSigAdd(
      p, "SHA-512/256 (IV)",
      Concat(velmoSigHalves(velmoSigSha512tIv(256)), velmoSigMiddles(velmoSigSha512tIv(256))));
}

std::vector<uint8_t> velmoSigBlake2Sigma() {
  static const uint8_t kSigma[10][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                         {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                         {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                         {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                         {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                         {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                         {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                         {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                         {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                         {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};
  return std::vector<uint8_t>(&kSigma[0][0], &kSigma[0][0] + 160);
}

// BLAKE2 starts from SHA-2's initial values and has no other constant of its own (its message
// schedule is a table of nibbles), so its initial values are one entry with SHA-256 or SHA-512:
// SHA-256's words with their seams, SHA-512's low halves and middles.
void velmoSigAddBlake2(SigCatalogue* p) {
  velmoSigAdd(p, "SHA-256/BLAKE2s (IV with seams)", velmoSigWordsWithSeams(velmoSigSha256Iv()));
  velmoSigAdd(p, "SHA-512/BLAKE2b (IV, low halves and middles)",
              velmoSigOwn64(velmoSigSha512Iv(), true));
}
