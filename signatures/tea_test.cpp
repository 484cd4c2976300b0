// Verifies the TEA and RC5/RC6 constants: published values, and TEA, RC5-32/12/16 and RC6-32/20/16
// built on them against published test vectors.
#include "tea.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// Multiplying delta by 32 wraps modulo 2^32, which gives 0xc6ef3720. P32 shows the effect of Odd:
// its floor 0xb7e15162 becomes 0xb7e15163.
TEST(TeaTest, ConstantsMatchPublishedValues) {
  EXPECT_EQ(velmoSigTeaConstants(), (std::vector<uint32_t>{0x9e3779b9, 0xc6ef3720, 0x61c88647}));
  EXPECT_EQ(velmoSigRc5Magic(32), (std::vector<uint64_t>{0xb7e15163, 0x9e3779b9}));
  EXPECT_EQ(velmoSigRc5Magic(64),
            (std::vector<uint64_t>{0xb7e151628aed2a6bull, 0x9e3779b97f4a7c15ull}));
}

TEST(TeaTest, EntryKeepsTheDecryptionStart) {
  ExpectEntryIsTable("TEA/XTEA/XXTEA (32 x delta, the decryption start)",
                     {velmoSigTeaConstants()[1]});
}

TEST(TeaTest, TeaReproducesPublishedVector) {
  uint32_t delta = velmoSigTeaConstants()[0], k[4] = {0, 0, 0, 0}, v0 = 0, v1 = 0, sum = 0;
  for (int i = 0; i < 32; i++) {
    sum += delta;
    v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
  }
  // Encryption ends with the sum from which decryption counts back down.
  EXPECT_EQ(sum, velmoSigTeaConstants()[1]);
  EXPECT_EQ(v0, 0x41ea3a0au);
  EXPECT_EQ(v1, 0x94baa940u);
}

// RC5 and RC6 key schedules: S[0] = P, S[i] = S[i-1] + Q, then three passes mixing in the key.
std::vector<uint32_t> Schedule(const std::vector<uint8_t>& key, int t) {
  std::vector<uint64_t> m = velmoSigRc5Magic(32);
  // One word is used per four key bytes, rounded up. The key must not be empty, since j is reduced
  // modulo l.size() below.
  std::vector<uint32_t> s(t), l((key.size() + 3) / 4, 0);
  // Going from the last byte down leaves the lowest-numbered byte least significant: 01 02 03 04
  // becomes 0x04030201.
  for (size_t i = key.size(); i-- > 0;) l[i / 4] = (l[i / 4] << 8) + key[i];
  s[0] = (uint32_t)m[0];
  for (int i = 1; i < t; i++) s[i] = s[i - 1] + (uint32_t)m[1];
  uint32_t a = 0, b = 0;
  size_t i = 0, j = 0;
  // The longer array is covered three times and the shorter one wraps round: 26 and 4 words take
  // 78 steps.
  for (size_t k = 0; k < 3 * std::max<size_t>(t, l.size()); k++) {
    a = s[i] = Rotl(s[i] + a + b, 3);
    // b uses the a just updated, and only the low five bits of a + b set the rotation.
    b = l[j] = Rotl(l[j] + a + b, (a + b) & 31);
    i = (i + 1) % t, j = (j + 1) % l.size();
  }
  return s;
}

TEST(TeaTest, Rc5AndRc6ReproducePublishedVectors) {
  std::vector<uint8_t> key(16, 0), out;
  std::vector<uint32_t> s = Schedule(key, 26);  // RC5-32/12: 2 * 12 + 2 words
  // The plaintext is all zero, so adding the first two key words leaves just those words.
  uint32_t a = s[0], b = s[1];
  for (int r = 1; r <= 12; r++) {
    a = Rotl(a ^ b, b & 31) + s[2 * r];
    b = Rotl(b ^ a, a & 31) + s[2 * r + 1];
  }
  PutLe32(&out, a);
  PutLe32(&out, b);
  EXPECT_EQ(Hex(out), "21a5dbee154b8f6d");

  s = Schedule(key, 44);  // RC6-32/20: 2 * 20 + 4 words
  // Zero plaintext again; only the second and fourth registers get a key word before the rounds.
  uint32_t v[4] = {0, s[0], 0, s[1]};
  for (int r = 1; r <= 20; r++) {
    uint32_t t = Rotl(v[1] * (2 * v[1] + 1), 5), u = Rotl(v[3] * (2 * v[3] + 1), 5);
    // Each half is rotated by an amount taken from the other half's t or u, so both are computed
    // before either register changes.
    v[0] = Rotl(v[0] ^ t, u & 31) + s[2 * r];
    v[2] = Rotl(v[2] ^ u, t & 31) + s[2 * r + 1];
    // Saves the first register, which the shift to the left would otherwise lose.
    uint32_t first = v[0];
    v[0] = v[1], v[1] = v[2], v[2] = v[3], v[3] = first;
  }
  // The rounds used s[2] to s[41]; the last two words go to the registers left out at the start.
  v[0] += s[42], v[2] += s[43];
  out.clear();
  for (uint32_t x : v) PutLe32(&out, x);
  EXPECT_EQ(Hex(out), "8fc3a53656b1f778c129df4e9848a41e");
}

}  // namespace
