// Verifies the CAST-128 S-boxes: CAST-128 built on the catalogue's eight S-boxes reproduces the
// RFC 2144 examples for 128-, 80- and 40-bit keys.
#include "cast.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Holds the expanded key of one CAST-128 instance. The constructor fills the masking keys km and
// the rotation counts kr, and Encrypt then uses one pair per round without changing them.
struct Cast {
  uint32_t km[16], kr[16];
  int nRound;

  // The index counts from 0, so S(4, ...) to S(7, ...) are the key-schedule boxes S5 to S8. The
  // uint8_t parameter keeps the lookup within 256 words.
  static uint32_t S(int i, uint8_t x) { return velmoSigCastSbox(i)[x]; }

  // One pass of the key schedule: x -> z -> x -> z -> x, sixteen subkeys out.
  static void Pass(uint8_t x[16], uint32_t out[16]) {
    // z needs no initial value, since each word is written before its bytes are read. The order of
    // the put calls is therefore fixed: each one after the first uses bytes that an earlier one
    // has just produced.
    uint8_t z[16];
    auto put = [](uint8_t* d, uint32_t v) {
      for (int i = 0; i < 4; i++) d[i] = (uint8_t)(v >> (24 - 8 * i));
    };
    auto get = [](const uint8_t* s) { return Be32(s); };
    int n = 0;
    // Each half gives eight subkeys, four from z and four from the rewritten x. The halves update
    // the state alike but pick different bytes for the subkeys.
    for (int half = 0; half < 2; half++) {
      put(z + 0, get(x + 0) ^ S(4, x[13]) ^ S(5, x[15]) ^ S(6, x[12]) ^ S(7, x[14]) ^ S(6, x[8]));
      put(z + 4, get(x + 8) ^ S(4, z[0]) ^ S(5, z[2]) ^ S(6, z[1]) ^ S(7, z[3]) ^ S(7, x[10]));
      put(z + 8, get(x + 12) ^ S(4, z[7]) ^ S(5, z[6]) ^ S(6, z[5]) ^ S(7, z[4]) ^ S(4, x[9]));
      put(z + 12, get(x + 4) ^ S(4, z[10]) ^ S(5, z[9]) ^ S(6, z[11]) ^ S(7, z[8]) ^ S(5, x[11]));
      if (half == 0) {
        out[n++] = S(4, z[8]) ^ S(5, z[9]) ^ S(6, z[7]) ^ S(7, z[6]) ^ S(4, z[2]);
        out[n++] = S(4, z[10]) ^ S(5, z[11]) ^ S(6, z[5]) ^ S(7, z[4]) ^ S(5, z[6]);
        out[n++] = S(4, z[12]) ^ S(5, z[13]) ^ S(6, z[3]) ^ S(7, z[2]) ^ S(6, z[9]);
        out[n++] = S(4, z[14]) ^ S(5, z[15]) ^ S(6, z[1]) ^ S(7, z[0]) ^ S(7, z[12]);
      } else {
        out[n++] = S(4, z[3]) ^ S(5, z[2]) ^ S(6, z[12]) ^ S(7, z[13]) ^ S(4, z[9]);
        out[n++] = S(4, z[1]) ^ S(5, z[0]) ^ S(6, z[14]) ^ S(7, z[15]) ^ S(5, z[12]);
        out[n++] = S(4, z[7]) ^ S(5, z[6]) ^ S(6, z[8]) ^ S(7, z[9]) ^ S(6, z[2]);
        out[n++] = S(4, z[5]) ^ S(5, z[4]) ^ S(6, z[10]) ^ S(7, z[11]) ^ S(7, z[6]);
      }
      // From here x is overwritten in place, and the caller's array keeps the final state for the
      // next pass.
      put(x + 0, get(z + 8) ^ S(4, z[5]) ^ S(5, z[7]) ^ S(6, z[4]) ^ S(7, z[6]) ^ S(6, z[0]));
      put(x + 4, get(z + 0) ^ S(4, x[0]) ^ S(5, x[2]) ^ S(6, x[1]) ^ S(7, x[3]) ^ S(7, z[2]));
      put(x + 8, get(z + 4) ^ S(4, x[7]) ^ S(5, x[6]) ^ S(6, x[5]) ^ S(7, x[4]) ^ S(4, z[1]));
      put(x + 12, get(z + 12) ^ S(4, x[10]) ^ S(5, x[9]) ^ S(6, x[11]) ^ S(7, x[8]) ^ S(5, z[3]));
      if (half == 0) {
        out[n++] = S(4, x[3]) ^ S(5, x[2]) ^ S(6, x[12]) ^ S(7, x[13]) ^ S(4, x[8]);
        out[n++] = S(4, x[1]) ^ S(5, x[0]) ^ S(6, x[14]) ^ S(7, x[15]) ^ S(5, x[13]);
        out[n++] = S(4, x[7]) ^ S(5, x[6]) ^ S(6, x[8]) ^ S(7, x[9]) ^ S(6, x[3]);
        out[n++] = S(4, x[5]) ^ S(5, x[4]) ^ S(6, x[10]) ^ S(7, x[11]) ^ S(7, x[7]);
      } else {
        out[n++] = S(4, x[8]) ^ S(5, x[9]) ^ S(6, x[7]) ^ S(7, x[6]) ^ S(4, x[3]);
        out[n++] = S(4, x[10]) ^ S(5, x[11]) ^ S(6, x[5]) ^ S(7, x[4]) ^ S(5, x[7]);
        out[n++] = S(4, x[12]) ^ S(5, x[13]) ^ S(6, x[3]) ^ S(7, x[2]) ^ S(6, x[8]);
        out[n++] = S(4, x[14]) ^ S(5, x[15]) ^ S(6, x[1]) ^ S(7, x[0]) ^ S(7, x[13]);
      }
    }
  }

  explicit Cast(std::vector<uint8_t> key) {
    // The round count must be taken before the key is padded, because afterwards the size is
    // always 16. Keys of up to 10 bytes (80 bits) get 12 rounds and leave the last four subkey
    // pairs unused.
    nRound = key.size() <= 10 ? 12 : 16;
    key.resize(16, 0);
    uint8_t x[16];
    for (int i = 0; i < 16; i++) x[i] = key[i];
    uint32_t r[16];
    Pass(x, km);
    // The second pass continues from the x that the first left behind. Swapping the two calls
    // would exchange the sources of the masking and rotation keys.
    Pass(x, r);
    // Only the low five bits count, giving a rotation of 0 to 31 for a 32-bit word.
    for (int i = 0; i < 16; i++) kr[i] = r[i] & 31;
  }

  // The three round types repeat in turn, and i % 3 picks both the way the key is mixed in and the
  // way the S-box outputs are combined. Rounds 0, 3 and 6 add km, while rounds 1, 4 and 7 XOR it.
  // All sums and differences wrap modulo 2^32.
  uint32_t F(int i, uint32_t d) const {
    uint32_t t;
    switch (i % 3) {
      case 0:
        t = Rotl(km[i] + d, kr[i]);
        break;
      case 1:
        t = Rotl(km[i] ^ d, kr[i]);
        break;
      default:
        t = Rotl(km[i] - d, kr[i]);
        break;
    }
    uint32_t a = S(0, t >> 24), b = S(1, (t >> 16) & 255), c = S(2, (t >> 8) & 255),
             e = S(3, t & 255);
    switch (i % 3) {
      case 0:
        return ((a ^ b) - c) + e;
      case 1:
        return ((a - b) + c) ^ e;
      default:
        return ((a + b) ^ c) - e;
    }
  }

  std::string Encrypt(const std::string& ptHex) const {
    std::vector<uint8_t> pt = Bytes(ptHex), out;
    uint32_t l = Be32(&pt[0]), r = Be32(&pt[4]);
    for (int i = 0; i < nRound; i++) {
      // The new right half is computed before either half is overwritten, since it needs the old
      // values of both.
      uint32_t t = l ^ F(i, r);
      l = r, r = t;
    }
    // Writing r before l undoes the swap made by the last round.
    PutBe32(&out, r);
    PutBe32(&out, l);
    return Hex(out);
  }
};

TEST(CastTest, CipherReproducesPublishedExamples) {
  EXPECT_EQ(Cast(Bytes("0123456712345678234567893456789a")).Encrypt("0123456789abcdef"),
            "238b4fe5847e44b2");
  // This 10-byte key is the longest that takes the 12-round path, so it checks the boundary in the
  // constructor as well as the zero padding.
  EXPECT_EQ(Cast(Bytes("01234567123456782345")).Encrypt("0123456789abcdef"), "eb6a711a2c02271b");
  EXPECT_EQ(Cast(Bytes("0123456712")).Encrypt("0123456789abcdef"), "7ac816d16e9b302e");
}

}  // namespace
