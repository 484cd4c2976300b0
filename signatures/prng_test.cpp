// Verifies the Mersenne Twister constants: generators built on the catalogue's constants
// reproduce the published outputs for the default seed 5489 and for the reference seeding by
// array.
#include "prng.h"

#include "sigtest.h"

namespace {

// W selects the 32-bit or 64-bit tempering and the layout of k. Seed or SeedArray must run before
// Next, since the all-zero initial state would yield only zeros.
template <typename W, int N, int M, int R>
struct Mt {
  std::vector<W> k;  // the constants, as returned by the catalogue
  W s[N] = {};
  int i = N;
  void Seed(W seed) {
    // The 64-bit list has one more tempering mask, so its later constants sit one index higher.
    W mult = sizeof(W) == 4 ? k[3] : k[4];
    s[0] = seed;
    for (int j = 1; j < N; j++)
      s[j] = (W)(mult * (s[j - 1] ^ (s[j - 1] >> (8 * sizeof(W) - 2))) + j);
    i = N;
  }
  void SeedArray(const std::vector<W>& key) {
    const bool b32 = sizeof(W) == 4;
    Seed(19650218u);
    W m1 = b32 ? k[4] : k[5], m2 = b32 ? k[5] : k[6];
    int sh = 8 * sizeof(W) - 2;
    int a = 1, b = 0;
    // The count is the larger of the state and key sizes, so every key word is used. A four-word
    // key is cycled 156 times for N = 624.
    for (int c = std::max(N, (int)key.size()); c > 0; c--) {
      s[a] = (W)((s[a] ^ ((s[a - 1] ^ (s[a - 1] >> sh)) * m1)) + key[b] + b);
      a++, b++;
      // Copying the last word into s[0] lets s[a - 1] continue the chain across the wrap.
      if (a >= N) s[0] = s[N - 1], a = 1;
      if (b >= (int)key.size()) b = 0;
    }
    for (int c = N - 1; c > 0; c--) {
      s[a] = (W)((s[a] ^ ((s[a - 1] ^ (s[a - 1] >> sh)) * m2)) - a);
      a++;
      if (a >= N) s[0] = s[N - 1], a = 1;
    }
    // The top bit guarantees that the state is not all zero, whatever the key was.
    s[0] = (W)1 << (8 * sizeof(W) - 1);
  }
  W Next() {
    const W upper = (W)(~(W)0 << R), lower = (W)~upper;
    if (i >= N) {
      for (int j = 0; j < N; j++) {
        W y = (s[j] & upper) | (s[(j + 1) % N] & lower);
        // The update is in place and the order matters: with N = 624 and M = 397, steps from j =
        // 227 on read words already renewed in this pass.
        s[j] = s[(j + M) % N] ^ (y >> 1) ^ ((y & 1) ? k[0] : 0);
      }
      i = 0;
    }
    W y = s[i++];
    if (sizeof(W) == 4) {
      y ^= y >> 11;
      y ^= (y << 7) & k[1];
      y ^= (y << 15) & k[2];
      y ^= y >> 18;
    } else {
      y ^= (y >> 29) & k[1];
      y ^= (y << 17) & k[2];
      y ^= (y << 37) & k[3];
      y ^= y >> 43;
    }
    return y;
  }
};

TEST(PrngTest, Mt19937ReproducesPublishedOutputs) {
  Mt<uint32_t, 624, 397, 31> mt{velmoSigMt19937()};
  mt.Seed(5489);
  EXPECT_EQ(mt.Next(), 3499211612u);
  // One output is already taken and this loop drops 9998, so the next one is the 10000th.
  for (int j = 2; j < 10000; j++) mt.Next();
  EXPECT_EQ(mt.Next(), 4123659995u);
  // Reseeding goes through Seed, which sets i back to N, so the outputs drawn before have no
  // effect.
  mt.SeedArray({0x123, 0x234, 0x345, 0x456});
  EXPECT_EQ(mt.Next(), 1067595299u);
  EXPECT_EQ(mt.Next(), 955945823u);
}

TEST(PrngTest, Mt19937x64ReproducesPublishedOutputs) {
  Mt<uint64_t, 312, 156, 31> mt{velmoSigMt19937x64()};
  mt.Seed(5489);
  for (int j = 1; j < 10000; j++) mt.Next();
  EXPECT_EQ(mt.Next(), 9981545732273789042ull);
  mt.SeedArray({0x12345, 0x23456, 0x34567, 0x45678});
  EXPECT_EQ(mt.Next(), 7266447313870364031ull);
}

TEST(PrngTest, SplitMix64ReproducesPublishedOutput) {
  std::vector<uint64_t> k = velmoSigSplitMix64();
  uint64_t x = 0;
  auto next = [&] {
    // The state advances before it is mixed, so even a zero seed gives a non-zero first output.
    uint64_t z = (x += k[0]);
    z = (z ^ (z >> 30)) * k[1];
    z = (z ^ (z >> 27)) * k[2];
    return z ^ (z >> 31);
  };
  EXPECT_EQ(next(), 0xe220a8397b1dcdafull);
}

}  // namespace
