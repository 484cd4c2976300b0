// Verifies the Kuznyechik tables: the cipher built on the catalogue's pi and constants reproduces
// the example of GOST R 34.12-2015.
#include "kuznyechik.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// One keyed round: XOR with k, the byte substitution pi, then the linear map L in place on the
// result. The key schedule calls it too, with a constant as k.
std::vector<uint8_t> Lsx(const std::vector<uint8_t>& k, const std::vector<uint8_t>& a) {
  std::vector<uint8_t> pi = velmoSigKuznyechikPi(), out(16);
  for (int i = 0; i < 16; i++) out[i] = pi[k[i] ^ a[i]];
  velmoSigKuznyechikL(out.data());
  return out;
}

std::vector<uint8_t> Xor(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> r(16);
  for (int i = 0; i < 16; i++) r[i] = a[i] ^ b[i];
  return r;
}

TEST(KuznyechikTest, CipherReproducesPublishedExample) {
  std::vector<uint8_t> key =
      Bytes("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
  std::vector<uint8_t> c = velmoSigKuznyechikC();
  std::vector<std::vector<uint8_t>> k = {std::vector<uint8_t>(key.begin(), key.begin() + 16),
                                         std::vector<uint8_t>(key.begin() + 16, key.end())};
  // Each pass runs eight Feistel steps on the last key pair and appends the next pair, so k grows
  // from 2 to 10 keys. Pass i uses constants 8i to 8i + 7; the last step, i = 3 and j = 7, reads
  // bytes 496 to 511 of c.
  for (int i = 0; i < 4; i++) {
    std::vector<uint8_t> a1 = k[2 * i], a0 = k[2 * i + 1];
    for (int j = 0; j < 8; j++) {
      std::vector<uint8_t> ci(c.begin() + 16 * (8 * i + j), c.begin() + 16 * (8 * i + j + 1));
      std::vector<uint8_t> t = Xor(Lsx(ci, a1), a0);
      // a0 must take the old a1 before t overwrites it.
      a0 = a1, a1 = t;
    }
    k.push_back(a1), k.push_back(a0);
  }
  std::vector<uint8_t> a = Bytes("1122334455667700ffeeddccbbaa9988");
  for (int i = 0; i < 9; i++) a = Lsx(k[i], a);
  // The tenth key is only XORed in, with no substitution or L after it.
  EXPECT_EQ(Hex(Xor(k[9], a)), "7f679d90bebc24305a468d42b9d4edcd");
}

}  // namespace
