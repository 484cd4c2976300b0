#include "prng.h"

std::vector<uint32_t> velmoSigMt19937() {
  return {0x9908b0df, 0x9d2c5680, 0xefc60000, 1812433253u, 1664525u, 1566083941u};
}

std::vector<uint64_t> velmoSigMt19937x64() {
  return {0xb5026f5aa96619e9ull, 0x5555555555555555ull,  0x71d67fffeda60000ull,
          0xfff7eee000000000ull, 6364136223846793005ull, 3935559000370003845ull,
          2862933555777941757ull};
}

std::vector<uint64_t> velmoSigSplitMix64() {
  return {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull};
}

void velmoSigAddPrng(SigCatalogue* p) {
  // The entry leaves out the two init_by_array multipliers: C++'s std::seed_seq has them too
  // (alone, without the generator, in LLVM's lli-child-target and llvm-jitlink-executor), and
  // 1664525 is the common LCG multiplier. What is left, the twist and tempering words and the
  // init_genrand multiplier, every implementation has, bar those that seed their own way (GMP
  // keeps the first two only).
  std::vector<uint32_t> mt = velmoSigMt19937();
  velmoSigAdd(p, "MT19937 (twist, tempering and seeding constants)",
              std::vector<uint32_t>(mt.begin(), mt.begin() + 4));
  velmoSigAdd(p, "MT19937-64 (twist, tempering and seeding constants)",
              velmoSigHalves(velmoSigMt19937x64()));
  velmoSigAdd(p, "SplitMix64 (increment and multipliers, non-cryptographic)",
              velmoSigHalves(velmoSigSplitMix64()));
}
