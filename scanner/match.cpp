#include "match.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "velmo.h"

// ---- Scanner memory ----

static int allocCountdown = 0;  // the allocation that reaches 0 fails
static bool allocFailed = false;

static bool failThisAllocation() {
  if (allocCountdown > 0 && --allocCountdown == 0) {
    allocFailed = true;
    return true;
  }
  return false;
}

void* velmoScanAlloc(size_t n) {
  if (failThisAllocation()) return nullptr;
  return calloc(n > 0 ? n : 1, 1);
}

void velmoScanFree(void* p) {
  free(p);
}

void* velmoScanMap(size_t n) {
  if (failThisAllocation() || n == 0) return nullptr;
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void velmoScanUnmap(void* p, size_t n) {
  if (p != nullptr) munmap(p, n);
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

// Adds the windows of each bucket to aCount. Four tables break the chain of increments to one
// hot counter; the caller sums them into the first.
static void countWindows(const uint8_t* aBuf, uint32_t nWindow, uint32_t (*aCount)[kBuckets]) {
  uint32_t i = 0;
  for (; nWindow - i >= 4; i += 4) {
    aCount[0][highOf(aBuf + i)]++;
    aCount[1][highOf(aBuf + i + 1)]++;
    aCount[2][highOf(aBuf + i + 2)]++;
    aCount[3][highOf(aBuf + i + 3)]++;
  }
  for (; i < nWindow; i++) aCount[0][highOf(aBuf + i)]++;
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

static inline uint32_t windowAt(const uint8_t* a) {
  return uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24;
}

// Windows per slice of a pass. The fill pass sorts a slice by its windows' top byte before
// recording them, so that each of a bucket's list tails receives a run of entries at a time rather
// than one cache miss per window; the slice (4 bytes per window) stays within a large cache.
constexpr uint32_t kSlice = uint32_t(1) << 20;

// Hands the pages of aBuf[0..upTo) back to the system (see velmoMatchIndexBuild).
static void dropPagesBelow(const uint8_t* aBuf, int64_t upTo) {
  static const int64_t nPage = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  int64_t n = upTo / nPage * nPage;
  if (n > 0) madvise(const_cast<uint8_t*>(aBuf), size_t(n), MADV_DONTNEED);
}

// Records every window in its bucket, one slice at a time: the slice's windows are first
// distributed by their top byte into aScratch, then written in that order. aCursor is scratch space
// for kBuckets list positions.
static void fillBuckets(MatchIndex* p, const uint8_t* aBuf, uint32_t nWindow, bool dropPages,
                        uint32_t* aCursor, uint32_t* aScratch) {
  memcpy(aCursor, p->aStart, kBuckets * sizeof(uint32_t));
  for (uint32_t iFirst = 0; iFirst < nWindow;) {
    uint32_t n = std::min(kSlice, nWindow - iFirst);
    const uint8_t* a = aBuf + iFirst;
    uint32_t aPos[257] = {};
    for (uint32_t i = 0; i < n; i++) aPos[a[i + 3] + 1]++;
    for (int k = 1; k <= 256; k++) aPos[k] += aPos[k - 1];
    for (uint32_t i = 0; i < n; i++) aScratch[aPos[a[i + 3]]++] = windowAt(a + i);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t v = aScratch[i];
      uint32_t b = v >> 16;
      uint16_t low = uint16_t(v);
      if (p->aDense[b] != 0) {
        uint64_t* aBits = p->aBitmap + size_t(p->aDense[b] - 1) * kBitmapWords;
        aBits[low >> 6] |= uint64_t(1) << (low & 63);
      } else {
        p->aLow[aCursor[b]++] = low;
      }
    }
    iFirst += n;
    if (dropPages) dropPagesBelow(aBuf, iFirst);
  }
}

int velmoMatchIndexBuild(const uint8_t* aBuf, int64_t nBuf, bool dropPages,
                         MatchIndex** ppIndex) {
  *ppIndex = nullptr;
  int64_t nWindow = nBuf >= 4 ? nBuf - 3 : 0;
  if (nWindow > int64_t(UINT32_MAX)) return VELMO_NO_MEMORY;
  int rc = VELMO_NO_MEMORY;
  uint32_t nLow = 0;
  uint32_t nDense = 0;
  uint32_t* aScratch = nullptr;
  using CountTable = uint32_t[kBuckets];
  auto aCount = static_cast<CountTable*>(velmoScanAlloc(4 * sizeof(CountTable)));
  MatchIndex* p = static_cast<MatchIndex*>(velmoScanAlloc(sizeof(MatchIndex)));
  if (aCount == nullptr || p == nullptr) goto cleanup;
  for (uint32_t iFirst = 0; iFirst < uint32_t(nWindow);) {
    uint32_t n = std::min(kSlice, uint32_t(nWindow) - iFirst);
    countWindows(aBuf + iFirst, n, aCount);
    iFirst += n;
    if (dropPages) dropPagesBelow(aBuf, iFirst);
  }
  for (uint32_t b = 0; b < kBuckets; b++) {
    aCount[0][b] += aCount[1][b] + aCount[2][b] + aCount[3][b];
  }
  nDense = layOutBuckets(p, aCount[0], &nLow);
  p->aLow = static_cast<uint16_t*>(velmoScanAlloc(size_t(nLow) * sizeof(uint16_t)));
  p->aBitmap = static_cast<uint64_t*>(velmoScanAlloc(size_t(nDense) * kBitmapWords * 8));
  aScratch = static_cast<uint32_t*>(
      velmoScanAlloc(size_t(std::min(uint64_t(kSlice), uint64_t(nWindow))) * sizeof(uint32_t)));
  if (p->aLow == nullptr || p->aBitmap == nullptr || aScratch == nullptr) goto cleanup;
  fillBuckets(p, aBuf, uint32_t(nWindow), dropPages, aCount[0], aScratch);
  *ppIndex = p;
  p = nullptr;
  rc = VELMO_OK;
cleanup:
  velmoScanFree(aScratch);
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
  p->dropPages = false;
}

static bool matcherHas(Matcher* p, uint32_t value) {
  if (p->pIndex == nullptr && !p->indexFailed) {
    p->indexFailed =
        velmoMatchIndexBuild(p->aBuf, p->nBuf, p->dropPages, &p->pIndex) != VELMO_OK;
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

// ---- Loaded files ----
//
// A file that shrinks while it is mapped makes every access to its lost pages raise SIGBUS. The
// guard below answers that signal for the one mapped range: it maps zero pages from the faulting
// page to the end of the range and returns, so the access is retried and reads zeros. Any other
// SIGBUS gets the previous action back and is raised again by the retried access.

static uint8_t* volatile guardStart = nullptr;  // the guarded range, null when none
static volatile size_t guardSize = 0;
static struct sigaction guardPrevious;

static void onBusError(int /*signal*/, siginfo_t* pInfo, void* /*context*/) {
  uint8_t* pStart = guardStart;
  uintptr_t at = reinterpret_cast<uintptr_t>(pInfo->si_addr);
  uintptr_t first = reinterpret_cast<uintptr_t>(pStart);
  if (pStart != nullptr && at >= first && at < first + guardSize) {
    uintptr_t nPage = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t from = at / nPage * nPage;
    void* p = mmap(reinterpret_cast<void*>(from), first + guardSize - from, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) return;
  }
  sigaction(SIGBUS, &guardPrevious, nullptr);
}

int velmoMatchFileReserve(MatchFile* p, int64_t nFile) {
  p->aBuf = nullptr;
  p->nMap = 0;
  p->nMapped = 0;
  if (nFile < 0 || uint64_t(nFile) > SIZE_MAX - 8) return VELMO_NO_MEMORY;
  p->aBuf = static_cast<uint8_t*>(velmoScanMap(size_t(nFile) + 8));
  if (p->aBuf == nullptr) return VELMO_NO_MEMORY;
  p->nMap = size_t(nFile) + 8;
  return VELMO_OK;
}

// Maps the file over the start of the reserved block and guards it; false when it cannot be mapped.
static bool mapFile(MatchFile* p, int fd, size_t nFile) {
  if (guardStart != nullptr) return false;  // another file holds the guard: read this one
  void* pMap = mmap(p->aBuf, nFile, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
  if (pMap == MAP_FAILED) {
    // A failed MAP_FIXED may have unmapped the range: put the zero pages back.
    pMap = mmap(p->aBuf, nFile, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return false;
  }
  struct sigaction action = {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  guardSize = nFile;
  guardStart = p->aBuf;
  sigaction(SIGBUS, &action, &guardPrevious);
  madvise(p->aBuf, nFile, MADV_SEQUENTIAL);
  p->nMapped = nFile;
  return true;
}

void velmoMatchFileLoad(MatchFile* p, int fd, int64_t nFile) {
  struct stat st;
  if (nFile > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == nFile &&
      mapFile(p, fd, size_t(nFile))) {
    return;
  }
  size_t nDone = 0;
  while (nDone < size_t(nFile)) {
    ssize_t nGot = read(fd, p->aBuf + nDone, size_t(nFile) - nDone);
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot <= 0) break;  // end of file or an error: the rest stays zero
    nDone += size_t(nGot);
  }
}

void velmoMatchFileRelease(MatchFile* p) {
  if (p->nMapped > 0 && guardStart == p->aBuf) {
    sigaction(SIGBUS, &guardPrevious, nullptr);
    guardStart = nullptr;
    guardSize = 0;
  }
  velmoScanUnmap(p->aBuf, p->nMap);
  p->aBuf = nullptr;
  p->nMap = 0;
  p->nMapped = 0;
}
