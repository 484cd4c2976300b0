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
  velmoSigAdd(p, "MT19937 (twist, tempering and seeding constants)", velmoSigMt19937());
  velmoSigAdd(p, "MT19937-64 (twist, tempering and seeding constants)",
              velmoSigHalves(velmoSigMt19937x64()));
  velmoSigAdd(p, "SplitMix64 (increment and multipliers, non-cryptographic)",
              velmoSigHalves(velmoSigSplitMix64()));
}
