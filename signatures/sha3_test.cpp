// Verifies the Keccak round constants: published values, and SHA3-256 and SHAKE128 of a minimal
// Keccak-f[1600] built on the catalogue's constants against published digests. The rotation
// offsets and lane permutation are derived in the test from their definitions.
#include "sha3.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Builds Keccak-f[1600] and a one-block-output sponge on the catalogue's round constants, so that
// digests prove the constants. KeccakF changes the 25 lanes in place, lane (x, y) being a[x + 5 *
// y]. Sponge XORs each padded block into the state, permutes it, and reads the digest from the
// first lanes. The remaining tests tie the plain and bit-interleaved forms to each other and to
// the catalogue entry.
void KeccakF(uint64_t a[25]) {
  std::vector<uint64_t> rc = velmoSigKeccakRc();
  int rho[25] = {0};
  for (int t = 0, x = 1, y = 0; t < 24; t++) {
    // Offsets are triangular numbers mod 64 along the walk from (1, 0): t = 0 gives rho[1] = 1, t
    // = 1 gives rho[10] = 3. The walk never reaches lane 0, which keeps offset 0.
    rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx, y = ny;
  }
  for (int round = 0; round < 24; round++) {
    uint64_t c[5], b[25];
    for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; x++) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl64(c[(x + 1) % 5], 1);
      for (int y = 0; y < 5; y++) a[x + 5 * y] ^= d;
    }
    // Each lane moves as it rotates, so the result goes to b; writing into a would destroy lanes
    // not yet read. Lane 1 lands in b[10].
    for (int x = 0; x < 5; x++) {
      for (int y = 0; y < 5; y++)
        b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl64(a[x + 5 * y], rho[x + 5 * y]);
    }
    for (int x = 0; x < 5; x++) {
      for (int y = 0; y < 5; y++) {
        a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
      }
    }
    a[0] ^= rc[round];
  }
}

std::string Sponge(const std::string& msg, size_t rate, uint8_t pad, size_t nOut) {
  uint64_t a[25] = {0};
  std::vector<uint8_t> m = Text(msg);
  m.push_back(pad);
  while (m.size() % rate) m.push_back(0);
  // OR rather than append: when the message is one byte short of a block, the pad byte and the
  // final bit share a byte, 0x06 becoming 0x86.
  m.back() |= 0x80;
  for (size_t off = 0; off < m.size(); off += rate) {
    for (size_t i = 0; i < rate / 8; i++) a[i] ^= Le64(&m[off + 8 * i]);
    KeccakF(a);
  }
  std::vector<uint8_t> out;
  // No permutation follows between output lanes, so nOut must not exceed rate.
  for (size_t i = 0; i < rate / 8 && out.size() < nOut; i++) PutLe64(&out, a[i]);
  out.resize(nOut);
  return Hex(out);
}

TEST(Sha3Test, RoundConstantsMatchPublishedValues) {
  std::vector<uint64_t> rc = velmoSigKeccakRc();
  ASSERT_EQ(rc.size(), 24u);
  EXPECT_EQ(rc[0], 0x0000000000000001ull);
  EXPECT_EQ(rc[1], 0x0000000000008082ull);
  EXPECT_EQ(rc[3], 0x8000000080008000ull);
  EXPECT_EQ(rc[23], 0x8000000080008008ull);
}

TEST(Sha3Test, SpongeReproducesPublishedDigests) {
  EXPECT_EQ(Sponge("abc", 136, 0x06, 32),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(Sponge("", 136, 0x06, 32),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(Sponge("", 168, 0x1f, 32),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

TEST(Sha3Test, EntryHoldsBothForms) {
  std::vector<uint32_t> rc = velmoSigHalves(velmoSigKeccakRc());
  for (uint32_t w : velmoSigKeccakRcInterleaved()) rc.push_back(w);
  ExpectEntryIsTable("SHA-3/Keccak (round constants, plain and bit-interleaved)", rc);
  // Each form alone is a half of it.
  SigCatalogue plain, il;
  velmoSigAdd(&plain, "x", velmoSigHalves(velmoSigKeccakRc()));
  velmoSigAdd(&il, "x", velmoSigKeccakRcInterleaved());
  // An entry keeps a repeated constant once, so this equality and the next one together show that
  // the two forms share no surviving constant.
  EXPECT_EQ(2 * plain.aEntry[0].aValue.size(),
            velmoSigFind(velmoSigBuildCatalogue(),
                         "SHA-3/Keccak (round constants, plain and bit-interleaved)")
                ->aValue.size());
  EXPECT_EQ(plain.aEntry[0].aValue.size(), il.aEntry[0].aValue.size());
}

TEST(Sha3Test, InterleavedFormHoldsTheSameBits) {
  std::vector<uint64_t> rc = velmoSigKeccakRc();
  std::vector<uint32_t> il = velmoSigKeccakRcInterleaved();
  for (size_t i = 0; i < rc.size(); i++) {
    uint64_t back = 0;
    // Bit b of the first word returns to position 2b, bit b of the second to 2b + 1. For 0x8082
    // (bits 1, 7, 15) the words are 0 and 0x89.
    for (int b = 0; b < 32; b++) {
      back |= (uint64_t)((il[2 * i] >> b) & 1) << (2 * b);
      back |= (uint64_t)((il[2 * i + 1] >> b) & 1) << (2 * b + 1);
    }
    EXPECT_EQ(back, rc[i]) << i;
  }
}

}  // namespace
