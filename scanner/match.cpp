#include "match.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "velmo.h"

// ---- Scanner memory ----

static int allocCountdown = 0;  // the allocation that reaches 0 fails
static bool allocFailed = false;

void* velmoScanAlloc(size_t n) {
  if (allocCountdown > 0 && --allocCountdown == 0) {
    allocFailed = true;
    return nullptr;
  }
  return calloc(n > 0 ? n : 1, 1);
}

void velmoScanFree(void* p) {
  free(p);
}

void velmoScanFailAlloc(int nth) {
  allocCountdown = nth > 0 ? nth : 0;
  allocFailed = false;
}

bool velmoScanAllocFailed() {
  return allocFailed;
}

// ---- Plain search ----

bool velmoMatchPlain(const uint8_t* aBuf, int64_t nBuf, uint32_t value) {
  if (nBuf < 4) return false;
  const uint8_t aPattern[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                               uint8_t(value >> 24)};
  const uint8_t* p = aBuf;
  const uint8_t* pEnd = aBuf + (nBuf - 3);  // one past the last window start
  while (p < pEnd) {
    const void* pHit = memchr(p, aPattern[0], size_t(pEnd - p));
    if (pHit == nullptr) return false;
    if (memcmp(pHit, aPattern, 4) == 0) return true;
    p = static_cast<const uint8_t*>(pHit) + 1;
  }
  return false;
}

// ---- Window index ----
//
// Layout: the window value v = aBuf[i] | aBuf[i+1] << 8 | aBuf[i+2] << 16 | aBuf[i+3] << 24 goes to
// bucket v >> 16, which records only v & 0xFFFF, in one of two forms:
//  - a sparse bucket (at most kDenseMin windows) is the list aLow[aStart[b] .. aStart[b+1]),
//    sorted by the first lookup that reaches it (aSorted has one bit per bucket);
//  - a dense bucket (more windows) is a bitmap of its 65,536 possible values, the aDense[b]-th
//    block of 1,024 words in aBitmap; its list is empty.
// A bitmap of 8 KiB replaces more than 4,096 list entries of 2 bytes, so the index never needs more
// than 2 bytes per window beyond its fixed tables (about 520 KiB). Machine code puts most of its
// windows in a few dense buckets (runs of zero bytes, small immediates); they are filled
// in place rather than scattered and sorted. Only the buckets that lookups reach are ever sorted,
// and none holds more than kDenseMin entries, so N lookups over F bytes cost F + N log F.

constexpr uint32_t kBuckets = 65536;
constexpr uint32_t kDenseMin = 4096;
constexpr uint32_t kBitmapWords = kBuckets / 64;

struct MatchIndex {
  uint32_t aStart[kBuckets + 1];
  uint32_t aDense[kBuckets];  // 0 for a sparse bucket, else 1 + the number of its bitmap
  uint64_t aSorted[kBuckets / 64];
  uint16_t* aLow;     // owns: the lists of the sparse buckets
  uint64_t* aBitmap;  // owns: kBitmapWords words per dense bucket
};

static inline uint32_t highOf(const uint8_t* a) {
  return uint32_t(a[2]) | uint32_t(a[3]) << 8;
}
static inline uint16_t lowOf(const uint8_t* a) {
  return uint16_t(a[0] | a[1] << 8);
}

// Counts the windows of each bucket into aCount. Four tables break the chain of increments to one
// hot counter; they are summed into the first.
static void countWindows(const uint8_t* aBuf, uint32_t nWindow, uint32_t (*aCount)[kBuckets]) {
  uint32_t i = 0;
  for (; nWindow - i >= 4; i += 4) {
    aCount[0][highOf(aBuf + i)]++;
    aCount[1][highOf(aBuf + i + 1)]++;
    aCount[2][highOf(aBuf + i + 2)]++;
    aCount[3][highOf(aBuf + i + 3)]++;
  }
  for (; i < nWindow; i++) aCount[0][highOf(aBuf + i)]++;
  for (uint32_t b = 0; b < kBuckets; b++)
    aCount[0][b] += aCount[1][b] + aCount[2][b] + aCount[3][b];
}

// Lays out the buckets from their counts: dense ones get bitmap numbers, sparse ones list ranges.
// Returns the number of dense buckets; *pnLow receives the total length of the lists.
static uint32_t layOutBuckets(MatchIndex* p, const uint32_t* aCount, uint32_t* pnLow) {
  uint32_t nDense = 0;
  uint32_t nLow = 0;
  for (uint32_t b = 0; b < kBuckets; b++) {
    p->aStart[b] = nLow;
    if (aCount[b] > kDenseMin) {
      p->aDense[b] = ++nDense;
    } else {
      nLow += aCount[b];
    }
  }
  p->aStart[kBuckets] = nLow;
  *pnLow = nLow;
  return nDense;
}

// Records every window in its bucket. aCursor is scratch space for kBuckets list positions.
static void fillBuckets(MatchIndex* p, const uint8_t* aBuf, uint32_t nWindow, uint32_t* aCursor) {
  memcpy(aCursor, p->aStart, kBuckets * sizeof(uint32_t));
  for (uint32_t i = 0; i < nWindow; i++) {
    uint32_t b = highOf(aBuf + i);
    uint16_t low = lowOf(aBuf + i);
    if (p->aDense[b] != 0) {
      uint64_t* aBits = p->aBitmap + size_t(p->aDense[b] - 1) * kBitmapWords;
      aBits[low >> 6] |= uint64_t(1) << (low & 63);
    } else {
      p->aLow[aCursor[b]++] = low;
    }
  }
}

int velmoMatchIndexBuild(const uint8_t* aBuf, int64_t nBuf, MatchIndex** ppIndex) {
  *ppIndex = nullptr;
  int64_t nWindow = nBuf >= 4 ? nBuf - 3 : 0;
  if (nWindow > int64_t(UINT32_MAX)) return VELMO_NO_MEMORY;
  int rc = VELMO_NO_MEMORY;
  uint32_t nLow = 0;
  uint32_t nDense = 0;
  using CountTable = uint32_t[kBuckets];
  auto aCount = static_cast<CountTable*>(velmoScanAlloc(4 * sizeof(CountTable)));
  MatchIndex* p = static_cast<MatchIndex*>(velmoScanAlloc(sizeof(MatchIndex)));
  if (aCount == nullptr || p == nullptr) goto cleanup;
  countWindows(aBuf, uint32_t(nWindow), aCount);
  nDense = layOutBuckets(p, aCount[0], &nLow);
  p->aLow = static_cast<uint16_t*>(velmoScanAlloc(size_t(nLow) * sizeof(uint16_t)));
  p->aBitmap = static_cast<uint64_t*>(velmoScanAlloc(size_t(nDense) * kBitmapWords * 8));
  if (p->aLow == nullptr || p->aBitmap == nullptr) goto cleanup;
  fillBuckets(p, aBuf, uint32_t(nWindow), aCount[0]);
  *ppIndex = p;
  p = nullptr;
  rc = VELMO_OK;
cleanup:
  velmoScanFree(aCount);
  velmoMatchIndexFree(p);
  return rc;
}

void velmoMatchIndexFree(MatchIndex* p) {
  if (p == nullptr) return;
  velmoScanFree(p->aLow);
  velmoScanFree(p->aBitmap);
  velmoScanFree(p);
}

bool velmoMatchIndexHas(MatchIndex* p, uint32_t value) {
  uint32_t b = value >> 16;
  uint16_t low = uint16_t(value & 0xFFFF);
  if (p->aDense[b] != 0) {
    const uint64_t* aBits = p->aBitmap + size_t(p->aDense[b] - 1) * kBitmapWords;
    return (aBits[low >> 6] >> (low & 63)) & 1;
  }
  uint16_t* pFirst = p->aLow + p->aStart[b];
  uint16_t* pLast = p->aLow + p->aStart[b + 1];
  uint64_t sortedBit = uint64_t(1) << (b & 63);
  if ((p->aSorted[b >> 6] & sortedBit) == 0) {
    std::sort(pFirst, pLast);
    p->aSorted[b >> 6] |= sortedBit;
  }
  return std::binary_search(pFirst, pLast, low);
}

// ---- Matcher ----

void velmoMatcherInit(Matcher* p, const uint8_t* aBuf, int64_t nBuf) {
  p->aBuf = aBuf;
  p->nBuf = nBuf;
  p->pIndex = nullptr;
  p->indexFailed = false;
}

static bool matcherHas(Matcher* p, uint32_t value) {
  if (p->pIndex == nullptr && !p->indexFailed) {
    p->indexFailed = velmoMatchIndexBuild(p->aBuf, p->nBuf, &p->pIndex) != VELMO_OK;
  }
  if (p->pIndex != nullptr) return velmoMatchIndexHas(p->pIndex, value);
  return velmoMatchPlain(p->aBuf, p->nBuf, value);
}

bool velmoMatcherContains(Matcher* p, uint32_t value, bool bothOrders) {
  if (matcherHas(p, value)) return true;
  return bothOrders && matcherHas(p, velmoMatchSwap(value));
}

void velmoMatcherClear(Matcher* p) {
  velmoMatchIndexFree(p->pIndex);
  velmoMatcherInit(p, nullptr, 0);
}
