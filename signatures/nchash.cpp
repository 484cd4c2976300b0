/*
 * Supplies the constants of four hash families and registers them as catalogue entries. The xxHash
 * and MurmurHash3 values are literal tables, while the FNV offsets are computed with the FNV prime
 * functions, so a change to a prime also changes its offset. velmoSigAddNcHash passes the 64-bit
 * lists through velmoSigHalves first, because catalogue entries hold 32-bit words.
 */
#include "nchash.h"

std::vector<uint32_t> velmoSigXxh32Primes() {
  return {2654435761u, 2246822519u, 3266489917u, 668265263u, 374761393u};
}

std::vector<uint64_t> velmoSigXxh64Primes() {
  return {11400714785074694791ull, 14029467366897019727ull, 1609587929392839161ull,
          9650029242287828579ull, 2870177450012600261ull};
}

std::vector<uint32_t> velmoSigMurmur3Constants() {
  return {0xcc9e2d51, 0x1b873593, 0xe6546b64, 0x85ebca6b, 0xc2b2ae35};
}

uint32_t velmoSigFnv32Prime() {
  return (1u << 24) + (1u << 8) + 0x93;
}
uint64_t velmoSigFnv64Prime() {
  return (1ull << 40) + (1ull << 8) + 0xb3;
}

static const char kFnvBasis[] = "chongo <Landon Curt Noll> /\\../\\";

uint32_t velmoSigFnv32Offset() {
  uint32_t h = 0;
  // The multiply comes before the xor, so from h = 0 the first byte 'c' gives 0x63. Swapping the
  // two steps would give another basis. The terminating zero ends the loop and is not hashed.
  for (const char* z = kFnvBasis; *z; z++) h = (h * velmoSigFnv32Prime()) ^ (uint8_t)*z;
  return h;
}

uint64_t velmoSigFnv64Offset() {
  uint64_t h = 0;
  for (const char* z = kFnvBasis; *z; z++) h = (h * velmoSigFnv64Prime()) ^ (uint8_t)*z;
  return h;
}

void velmoSigAddNcHash(SigCatalogue* p) {
  velmoSigAdd(p, "xxHash32 (primes, non-cryptographic)", velmoSigXxh32Primes());
  velmoSigAdd(p, "xxHash64 (primes, non-cryptographic)", velmoSigHalves(velmoSigXxh64Primes()));
  velmoSigAdd(p, "MurmurHash3 (x86_32 constants, non-cryptographic)", velmoSigMurmur3Constants());
  // The 32-bit prime 0x01000193 is a common hash multiplier of its own (measured in zstd, less and
  // many programs of /usr/bin without FNV), so only the offset basis stands for FNV-32.
  velmoSigAdd(p, "FNV-1/FNV-1a 32-bit (offset basis, non-cryptographic)", {velmoSigFnv32Offset()});
  velmoSigAdd(p, "FNV-1/FNV-1a 64-bit (offset basis and prime, non-cryptographic)",
              velmoSigHalves({velmoSigFnv64Offset(), velmoSigFnv64Prime()}));
}
