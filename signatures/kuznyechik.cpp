/*
 * Builds the byte tables of the Kuznyechik cipher and adds them to the catalogue. Only the S-box
 * pi and the coefficients of the linear step are written out. The inverse S-box is pi turned
 * round, and the key-schedule constants are the numbers 1 to 32 sent through the linear step,
 * whose products come from velmoGfMul.
 */
#include "kuznyechik.h"

#include "galois.h"

std::vector<uint8_t> velmoSigKuznyechikPi() {
  static const uint8_t kPi[256] = {
      252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240,
      219, 147, 46,  153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,
      239, 33,  129, 28,  60,  66,  139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,
      11,  237, 152, 127, 212, 211, 31,  235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104, 162,
      253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,  191, 114, 19,  71,  156, 183, 93,
      135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177, 50,  117,
      25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169, 62,
      168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188,
      220, 232, 40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,
      130, 100, 159, 38,  65,  173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213,
      149, 59,  7,   88,  179, 64,  134, 172, 29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225,
      27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144, 202, 216, 133, 97,  32,  113, 103, 164,
      45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166, 116, 210, 230, 244, 180,
      192, 209, 102, 175, 194, 57,  75,  99,  182,
  };
  return std::vector<uint8_t>(kPi, kPi + 256);
}

// R shifts the block one byte towards the end and puts in front a linear combination of all
// sixteen bytes; L is R applied sixteen times.
void velmoSigKuznyechikL(uint8_t a[16]) {
  // The final 1 multiplies the byte that the shift drops, so R loses nothing and can be undone.
  static const uint8_t kCoef[16] = {148, 32,  133, 16, 194, 192, 1,   251,
                                    1,   192, 194, 16, 133, 32,  148, 1};
  for (int round = 0; round < 16; round++) {
    uint8_t l = 0;
    for (int i = 0; i < 16; i++) l ^= velmoGfMul(kCoef[i], a[i], 0x1c3);
    // Runs from the end down so that each byte is read before it is overwritten; l is already
    // summed from the old bytes.
    for (int i = 15; i > 0; i--) a[i] = a[i - 1];
    a[0] = l;
  }
}

std::vector<uint8_t> velmoSigKuznyechikC() {
  std::vector<uint8_t> out;
  for (int i = 1; i <= 32; i++) {
    uint8_t c[16] = {0};
    // The number sits in the last byte. For i = 1 the first two rounds put 1 and then 148 in
    // front, so after sixteen rounds the constant ends in 148, 1.
    c[15] = (uint8_t)i;
    velmoSigKuznyechikL(c);
    out.insert(out.end(), c, c + 16);
  }
  return out;
}

void velmoSigAddKuznyechik(SigCatalogue* p) {
  std::vector<uint8_t> pi = velmoSigKuznyechikPi(), inv(256);
  // Fills every slot because pi is a permutation: pi[0] = 252 gives inv[252] = 0.
  for (int x = 0; x < 256; x++) inv[pi[x]] = (uint8_t)x;
  velmoSigAdd(p, "Kuznyechik/Streebog (S-box pi)", velmoSigPackBytes(pi.data(), 256, false));
  velmoSigAdd(p, "Kuznyechik (inverse S-box)", velmoSigPackBytes(inv.data(), 256, false));
  std::vector<uint8_t> c = velmoSigKuznyechikC();
  velmoSigAdd(p, "Kuznyechik (key-schedule constants)",
              velmoSigPackBytes(c.data(), c.size(), false));
}
