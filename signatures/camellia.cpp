/*
 * Builds Camellia's constants and tables and registers them as three catalogue entries. The
 * key-schedule constants are computed from square roots of primes, while the S-box is a literal
 * table. The SP tables are derived from that S-box at each call, so a changed S-box byte alters
 * both the S-box entry and the SP entry.
 */
#include "camellia.h"

#include "mathconst.h"

std::vector<uint64_t> velmoSigCamelliaSigma() {
  std::vector<uint64_t> out;
  for (uint32_t p : velmoSigPrimes(6)) {
    // Asking for 68 bits and keeping 64 drops the leading hex digit: for the prime 2 the fraction
    // 6a09e667f3bcc908b becomes a09e667f3bcc908b.
    out.push_back(velmoBigLow64(velmoSigRootFraction(p, 2, 68)));  // low 64 of 68 bits
  }
  return out;
}

std::vector<uint8_t> velmoSigCamelliaSbox1() {
  static const uint8_t kS1[256] = {
      112, 130, 44,  236, 179, 39,  192, 229, 228, 133, 87,  53,  234, 12,  174, 65,  35,  239, 107,
      147, 69,  25,  165, 33,  237, 14,  79,  78,  29,  101, 146, 189, 134, 184, 175, 143, 124, 235,
      31,  206, 62,  48,  220, 95,  94,  197, 11,  26,  166, 225, 57,  202, 213, 71,  93,  61,  217,
      1,   90,  214, 81,  86,  108, 77,  139, 13,  154, 102, 251, 204, 176, 45,  116, 18,  43,  32,
      240, 177, 132, 153, 223, 76,  203, 194, 52,  126, 118, 5,   109, 183, 169, 49,  209, 23,  4,
      215, 20,  88,  58,  97,  222, 27,  17,  28,  50,  15,  156, 22,  83,  24,  242, 34,  254, 68,
      207, 178, 195, 181, 122, 145, 36,  8,   232, 168, 96,  252, 105, 80,  170, 208, 160, 125, 161,
      137, 98,  151, 84,  91,  30,  149, 224, 255, 100, 210, 16,  196, 0,   72,  163, 247, 117, 219,
      138, 3,   230, 218, 9,   63,  221, 148, 135, 92,  131, 2,   205, 74,  144, 51,  115, 103, 246,
      243, 157, 127, 191, 226, 82,  155, 216, 38,  200, 55,  198, 59,  129, 150, 111, 75,  19,  190,
      99,  46,  233, 121, 167, 140, 159, 110, 188, 142, 41,  245, 249, 182, 47,  253, 180, 89,  120,
      152, 6,   106, 231, 70,  113, 186, 212, 37,  171, 66,  136, 162, 141, 250, 114, 7,   185, 85,
      248, 238, 172, 10,  54,  73,  42,  104, 60,  56,  241, 164, 64,  40,  211, 123, 187, 201, 67,
      193, 21,  227, 173, 244, 119, 199, 128, 158};
  return std::vector<uint8_t>(kS1, kS1 + 256);
}

// The shift works on a promoted int, so the bits pushed past bit 7 are still there until the cast
// removes them; the right shift brings them back at the bottom.
static uint8_t Rotl8(uint8_t x, int n) {
  return (uint8_t)((x << n) | (x >> (8 - n)));
}

std::vector<uint32_t> velmoSigCamelliaSp() {
  std::vector<uint8_t> s1 = velmoSigCamelliaSbox1();
  std::vector<uint32_t> t(1024);
  for (int x = 0; x < 256; x++) {
    // b and c rotate the output of s1, but d rotates its index. For x = 0 the bytes are 70, e0, 38
    // and 70, giving the words 70707000, 00e0e0e0, 38003838 and 70700070.
    uint32_t a = s1[x], b = Rotl8(s1[x], 1), c = Rotl8(s1[x], 7), d = s1[Rotl8((uint8_t)x, 1)];
    t[x] = (a << 24) | (a << 16) | (a << 8);
    t[256 + x] = (b << 16) | (b << 8) | b;
    t[512 + x] = (c << 24) | (c << 8) | c;
    t[768 + x] = (d << 24) | (d << 16) | d;
  }
  return t;
}

void velmoSigAddCamellia(SigCatalogue* p) {
  std::vector<uint8_t> s1 = velmoSigCamelliaSbox1();
  velmoSigAdd(p, "Camellia (key-schedule constants Sigma)",
              velmoSigHalves(velmoSigCamelliaSigma()));
  velmoSigAdd(p, "Camellia (S-box s1)", velmoSigPackBytes(s1.data(), s1.size(), false));
  velmoSigAdd(p, "Camellia (SP tables)", velmoSigCamelliaSp());
}
