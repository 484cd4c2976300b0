// Verifies the non-cryptographic hash constants: published values, and xxHash32, xxHash64,
// MurmurHash3 and FNV built on the catalogue's constants against published hashes.
#include "nchash.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

uint32_t Xxh32(const std::string& s, uint32_t seed) {
  std::vector<uint32_t> p = velmoSigXxh32Primes();
  const uint8_t* b = (const uint8_t*)s.data();
  size_t n = s.size(), i = 0;  // inputs under 16 bytes: no stripes
  // The length enters the state here, before the data. An empty input with seed 0 skips both loops
  // and finalises p[4] alone.
  uint32_t h = seed + p[4] + (uint32_t)n;
  // Whole little-endian words go first, then the 0 to 3 bytes left over, which use other primes
  // and another rotation.
  for (; i + 4 <= n; i += 4) h = Rotl(h + Le32(b + i) * p[2], 17) * p[3];
  for (; i < n; i++) h = Rotl(h + b[i] * p[4], 11) * p[0];
  h ^= h >> 15, h *= p[1], h ^= h >> 13, h *= p[2], h ^= h >> 16;
  return h;
}

uint64_t Xxh64(const std::string& s, uint64_t seed) {
  std::vector<uint64_t> p = velmoSigXxh64Primes();
  const uint8_t* b = (const uint8_t*)s.data();
  size_t n = s.size(), i = 0;  // inputs under 32 bytes: no stripes
  uint64_t h = seed + p[4] + n;
  // The tail is taken in steps of 8, 4 and 1 bytes, so a 15-byte input runs one 8-byte step, one
  // 4-byte step and three single bytes.
  for (; i + 8 <= n; i += 8)
    h = Rotl64(h ^ (Rotl64(Le64(b + i) * p[1], 31) * p[0]), 27) * p[0] + p[3];
  for (; i + 4 <= n; i += 4) h = Rotl64(h ^ ((uint64_t)Le32(b + i) * p[0]), 23) * p[1] + p[2];
  for (; i < n; i++) h = Rotl64(h ^ (b[i] * p[4]), 11) * p[0];
  h ^= h >> 33, h *= p[1], h ^= h >> 29, h *= p[2], h ^= h >> 32;
  return h;
}

uint32_t Murmur3(const std::string& s, uint32_t seed) {
  std::vector<uint32_t> c = velmoSigMurmur3Constants();
  const uint8_t* b = (const uint8_t*)s.data();
  size_t n = s.size(), i = 0;
  uint32_t h = seed;
  for (; i + 4 <= n; i += 4) h = Rotl(h ^ (Rotl(Le32(b + i) * c[0], 15) * c[1]), 13) * 5 + c[2];
  uint32_t k = 0;
  // Gathers the 1 to 3 tail bytes from the last one down, so the first ends up lowest: the final
  // "dog" of the 43-byte test text gives 0x676f64.
  for (size_t j = n; j-- > i;) k = (k << 8) | b[j];
  if (n > i) h ^= Rotl(k * c[0], 15) * c[1];
  h ^= (uint32_t)n;
  h ^= h >> 16, h *= c[3], h ^= h >> 13, h *= c[4], h ^= h >> 16;
  return h;
}

TEST(NcHashTest, ReproducesPublishedHashes) {
  EXPECT_EQ(Xxh32("", 0), 0x02cc5d05u);
  EXPECT_EQ(Xxh64("", 0), 0xef46db3751d8e999ull);
  // With seed 0 an empty input would keep h at zero through the whole finaliser. Seed 1 makes the
  // result depend on c[3] and c[4].
  EXPECT_EQ(Murmur3("", 1), 0x514e28b7u);
  EXPECT_EQ(Murmur3("The quick brown fox jumps over the lazy dog", 0), 0x2e4ff723u);
}

TEST(NcHashTest, FnvOffsetsAreComputedFromTheirDefinition) {
  EXPECT_EQ(velmoSigFnv32Prime(), 16777619u);
  EXPECT_EQ(velmoSigFnv32Offset(), 0x811c9dc5u);
  EXPECT_EQ(velmoSigFnv64Offset(), 0xcbf29ce484222325ull);
  uint32_t h1 = velmoSigFnv32Offset(), h1a = velmoSigFnv32Offset();
  // FNV-1 multiplies and then xors, FNV-1a does the reverse. Both start from the same offset
  // basis.
  h1 = (h1 * velmoSigFnv32Prime()) ^ 'a';
  h1a = (h1a ^ 'a') * velmoSigFnv32Prime();
  EXPECT_EQ(h1, 0x050c5d7eu);
  EXPECT_EQ(h1a, 0xe40c292cu);
  uint64_t g = (velmoSigFnv64Offset() ^ 'a') * velmoSigFnv64Prime();
  EXPECT_EQ(g, 0xaf63dc4c8601ec8cull);
  ExpectEntryIsTable("FNV-1/FNV-1a 32-bit (offset basis, non-cryptographic)",
                     {velmoSigFnv32Offset()});
}

}  // namespace
