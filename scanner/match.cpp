#include "match.h"

#include <fcntl.h>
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
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  if (n >= (size_t(32) << 20)) madvise(p, n, MADV_HUGEPAGE);  // fewer faults for large blocks
#endif
  return p;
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
// Layout: the window value v = aBuf[i] | aBuf[i+1] << 8 | aBuf[i+2] << 16 | aBuf[i+3] << 24 is
// kept as its key k = v x kMix (mod 2^32), which is v again for an odd kMix (multiplying by an odd
// number is a bijection) but spreads the values of machine code, crowded around zero and a few
// opcodes, evenly over the keys' high bits. Keys are kept in one or more slices. A slice splits its
// keys into 65,536 buckets by the high half k >> 16: bucket b of a slice is the list of low halves
// aLow[aStart[b] .. aStart[b+1]), in no particular order. A value occurs when a bucket of one of
// the slices lists its key's low half.
//
// The build reads the buffer once. A small table of recently seen keys (direct-mapped by the key's
// high bits) drops most repeats on the spot: machine code repeats its instruction patterns, runs
// of zeros and small immediates, and 2 windows in 3 (3 in 4 for a large library) are found there. The other keys are
// gathered kSlice at a time and distributed into buckets by a radix sort of two 8-bit passes on
// the high half, then written out as the next slice: the first pass is a sequential read and 256
// sequential write streams, which caches and prefetchers handle well (where scattering keys
// straight into a large index costs a cache miss each), and the second sorts one partition, about
// 1/256 of the slice since keys are spread evenly, at a time in cache. A lookup scans one bucket
// per slice; a file of F bytes has at most about F / kSlice slices (a 110 MB library of machine
// code has 50).

constexpr uint32_t kBuckets = 65536;
constexpr uint32_t kSlice = uint32_t(1) << 19;  // values per slice
constexpr int kRecentBits = 16;                 // 2^16 recently seen keys: 256 KiB
constexpr uint32_t kMix = VELMO_MATCH_MIX;      // odd: the keys are a permutation of the values
// A slice is written out once fewer than kSliceSlack places are left in it, so that the pass can
// run kSliceSlack windows at a time without checking for a full slice at each one.
constexpr uint32_t kSliceSlack = 4096;
constexpr uint32_t kChunk = uint32_t(1) << 18;  // bytes read from a file at a time

struct MatchSlice {
  uint32_t* aStart;  // kBuckets + 1 list offsets, in the index's aStartArena
  uint16_t* aLow;    // the buckets' low halves, in the index's aLowArena
};

// The slices' tables live in two blocks of address space reserved for the most the buffer can
// need (one value per window), of which only the part written takes memory: no allocation per
// slice, and large pages where the system offers them.
struct MatchIndex {
  uint32_t nSlice;
  uint32_t nMaxSlice;
  MatchSlice* aSlice;     // owns: nMaxSlice records
  uint32_t* aStartArena;  // owns: nMaxSlice x (kBuckets + 1) offsets
  uint16_t* aLowArena;    // owns: nLowArena low halves
  size_t nLowArena;
  size_t nLowUsed;
};

static inline uint32_t windowAt(const uint8_t* a) {
  return uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24;
}

static inline uint32_t recentSlot(uint32_t key) {
  return key >> (32 - kRecentBits);
}

// Appends key to aValue[0..n) unless aRecent holds it, and returns the new count. Without a branch
// on the outcome, which is close to random: the key is always stored and counted only when its
// slot held another one.
static inline uint32_t keepNew(uint32_t* aRecent, uint32_t* aValue, uint32_t n, uint32_t key) {
  uint32_t* pSlot = &aRecent[recentSlot(key)];
  aValue[n] = key;
  n += *pSlot != key;
  *pSlot = key;
  return n;
}

// Like velmoScanMap, for a block that will be written whole: its pages are mapped in one call
// rather than one fault at a time.
static void* mapPopulated(size_t n) {
  if (failThisAllocation() || n == 0) return nullptr;
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Maps in, in one call, the pages of a block of velmoScanMap that are about to be written: the
// system then need not stop the pass at each page's first write (a fault costs as much as writing
// the page several times over). Nothing happens where the system cannot do it; the writes then
// fault the pages in one by one.
static void prefault(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t nPage = sysconf(_SC_PAGESIZE) > 0 ? uintptr_t(sysconf(_SC_PAGESIZE)) : 4096;
  uintptr_t from = reinterpret_cast<uintptr_t>(p) / nPage * nPage;
  uintptr_t to = reinterpret_cast<uintptr_t>(p) + n;
  if (n > 0) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

// Appends aValue[0..n) to p as a slice, using aTemp[0..n) as scratch. Two passes: the values are
// first spread over 256 partitions by their high byte (a sequential read and 256 sequential write
// streams), then each partition, small enough to stay in cache, is spread by its second byte
// straight into the slice's buckets.
static void addSlice(MatchIndex* p, uint32_t* aValue, uint32_t* aTemp, uint32_t n) {
  uint32_t aPart[257];  // partition k is aTemp[aPart[k] .. aPart[k+1])
  uint32_t aPos[256] = {};
  for (uint32_t i = 0; i < n; i++) aPos[aValue[i] >> 24]++;
  for (uint32_t k = 0, sum = 0; k < 256; k++) {
    aPart[k] = sum;
    sum += aPos[k];
    aPos[k] = aPart[k];
  }
  aPart[256] = n;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t v = aValue[i];
    aTemp[aPos[v >> 24]++] = v;
  }
  // Room is certain: a slice holds at least one value, or is the only one, and no more values
  // than windows are kept.
  MatchSlice* pSlice = &p->aSlice[p->nSlice];
  pSlice->aStart = p->aStartArena + size_t(p->nSlice) * (kBuckets + 1);
  pSlice->aLow = p->aLowArena + p->nLowUsed;
  p->nLowUsed += n;
  prefault(pSlice->aStart, (kBuckets + 1) * sizeof(uint32_t));
  prefault(pSlice->aLow, n * sizeof(uint16_t));
  for (uint32_t k = 0; k < 256; k++) {
    uint32_t* aStart = pSlice->aStart + (k << 8);
    uint32_t aNext[256] = {};
    for (uint32_t i = aPart[k]; i < aPart[k + 1]; i++) aNext[(aTemp[i] >> 16) & 0xFF]++;
    for (uint32_t j = 0, sum = aPart[k]; j < 256; j++) {
      aStart[j] = sum;
      sum += aNext[j];
      aNext[j] = aStart[j];
    }
    for (uint32_t i = aPart[k]; i < aPart[k + 1]; i++) {
      uint32_t v = aTemp[i];
      pSlice->aLow[aNext[(v >> 16) & 0xFF]++] = uint16_t(v);
    }
  }
  pSlice->aStart[kBuckets] = n;
  p->nSlice++;
}

// Where the pass reads the buffer's bytes: the buffer itself, or the open file it maps, read a
// chunk at a time into a buffer of kChunk + 3 bytes that is used again for every chunk. Faulting a
// file mapping in costs several times what copying its bytes does.
struct Source {
  const uint8_t* aBuf;
  int fd;           // -1: read aBuf
  uint8_t* aChunk;  // the chunk buffer when fd >= 0
};

// The bytes aBuf[off .. off + n), n <= kChunk + 3, read through the source. Bytes the file does not
// give (an error, or a file cut short since it was mapped) are taken from the mapping, whose lost
// pages read as zeros.
static const uint8_t* sourceBytes(const Source* pSrc, int64_t off, size_t n) {
  if (pSrc->fd < 0) return pSrc->aBuf + off;
  size_t nGot = 0;
  while (nGot < n) {
    ssize_t nRead = pread(pSrc->fd, pSrc->aChunk + nGot, n - nGot, off_t(off + int64_t(nGot)));
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) break;
    nGot += size_t(nRead);
  }
  if (nGot < n) memcpy(pSrc->aChunk + nGot, pSrc->aBuf + off + int64_t(nGot), n - nGot);
  return pSrc->aChunk;
}

int velmoMatchIndexBuild(const uint8_t* aBuf, int64_t nBuf, int fd, MatchIndex** ppIndex) {
  *ppIndex = nullptr;
  int64_t nWindow = nBuf >= 4 ? nBuf - 3 : 0;
  if (nWindow > int64_t(UINT32_MAX)) return VELMO_NO_MEMORY;
  uint32_t nValue = uint32_t(std::min(uint64_t(kSlice), uint64_t(nWindow)));
  size_t nChunkBytes = fd >= 0 ? size_t(std::min(int64_t(kChunk), nWindow)) + 3 : 0;
  // One scratch block: the table of recent keys, two arrays of a slice's keys, the chunk buffer.
  size_t nScratch =
      ((size_t(1) << kRecentBits) + 2 * size_t(nValue)) * sizeof(uint32_t) + nChunkBytes;
  uint32_t* aScratch = static_cast<uint32_t*>(mapPopulated(nScratch));
  MatchIndex* p = static_cast<MatchIndex*>(velmoScanAlloc(sizeof(MatchIndex)));
  if (p != nullptr) {
    p->nMaxSlice = uint32_t(uint64_t(nWindow) / (kSlice - kSliceSlack) + 1);
    p->nLowArena = size_t(nWindow) + 1;
    p->aSlice = static_cast<MatchSlice*>(velmoScanAlloc(p->nMaxSlice * sizeof(MatchSlice)));
    p->aStartArena = static_cast<uint32_t*>(
        velmoScanMap(size_t(p->nMaxSlice) * (kBuckets + 1) * sizeof(uint32_t)));
    p->aLowArena = static_cast<uint16_t*>(velmoScanMap(p->nLowArena * sizeof(uint16_t)));
  }
  if (aScratch == nullptr || p == nullptr || p->aSlice == nullptr || p->aStartArena == nullptr ||
      p->aLowArena == nullptr) {
    velmoScanUnmap(aScratch, nScratch);
    velmoMatchIndexFree(p);
    return VELMO_NO_MEMORY;
  }
  uint32_t* aRecent = aScratch;
  uint32_t* aValue = aScratch + (size_t(1) << kRecentBits);
  uint32_t* aTemp = aValue + nValue;
  Source src = {aBuf, fd, reinterpret_cast<uint8_t*>(aTemp + nValue)};
  // Every slot starts with a key that does not belong in it (its high bits are the slot number's
  // complement), so that it holds no false repeat.
  for (uint32_t k = 0; k < (uint32_t(1) << kRecentBits); k++) {
    aRecent[k] = ~(k << (32 - kRecentBits));
  }
  uint32_t n = 0;
  for (int64_t off = 0; off < nWindow;) {
    uint32_t nChunk = uint32_t(std::min(int64_t(kChunk), nWindow - off));
    const uint8_t* a = sourceBytes(&src, off, size_t(nChunk) + 3);
    uint32_t i = 0;
    while (i < nChunk) {
      // n grows by one window at most, so this run cannot overfill the slice.
      uint32_t end = i + std::min(nChunk - i, kSlice - n);
      // Four windows from one 8-byte load while its last byte, a[i + 7], is still among the
      // chunk's nChunk + 3 bytes; then one at a time.
      for (; i + 4 < end; i += 4) {
        uint64_t w = uint64_t(windowAt(a + i)) | uint64_t(windowAt(a + i + 4)) << 32;
        n = keepNew(aRecent, aValue, n, uint32_t(w) * kMix);
        n = keepNew(aRecent, aValue, n, uint32_t(w >> 8) * kMix);
        n = keepNew(aRecent, aValue, n, uint32_t(w >> 16) * kMix);
        n = keepNew(aRecent, aValue, n, uint32_t(w >> 24) * kMix);
      }
      for (; i < end; i++) n = keepNew(aRecent, aValue, n, windowAt(a + i) * kMix);
      if (kSlice - n < kSliceSlack) {
        addSlice(p, aValue, aTemp, n);
        n = 0;
      }
    }
    off += nChunk;
  }
  if (n > 0 || p->nSlice == 0) addSlice(p, aValue, aTemp, n);
  velmoScanUnmap(aScratch, nScratch);
  *ppIndex = p;
  return VELMO_OK;
}

void velmoMatchIndexFree(MatchIndex* p) {
  if (p == nullptr) return;
  velmoScanUnmap(p->aStartArena, size_t(p->nMaxSlice) * (kBuckets + 1) * sizeof(uint32_t));
  velmoScanUnmap(p->aLowArena, p->nLowArena * sizeof(uint16_t));
  velmoScanFree(p->aSlice);
  velmoScanFree(p);
}

bool velmoMatchIndexHas(const MatchIndex* p, uint32_t value) {
  uint32_t key = value * kMix;
  uint32_t b = key >> 16;
  uint16_t low = uint16_t(key & 0xFFFF);
  // A bucket costs a cache miss or two in each slice. The slices are taken kGroup at a time: the
  // bounds of all the group's buckets are read first and their lists fetched ahead, so that the
  // misses overlap instead of following one another.
  constexpr uint32_t kGroup = 16;
  uint32_t aFrom[kGroup];
  uint32_t aTo[kGroup];
  for (uint32_t first = 0; first < p->nSlice; first += kGroup) {
    uint32_t nGroup = std::min(kGroup, p->nSlice - first);
    const MatchSlice* aGroup = p->aSlice + first;
    for (uint32_t i = 0; i < nGroup; i++) {
      aFrom[i] = aGroup[i].aStart[b];
      aTo[i] = aGroup[i].aStart[b + 1];
    }
    for (uint32_t i = 0; i < nGroup; i++) __builtin_prefetch(aGroup[i].aLow + aFrom[i]);
    bool found = false;
    for (uint32_t i = 0; i < nGroup; i++) {
      const uint16_t* aLow = aGroup[i].aLow;
      for (uint32_t j = aFrom[i]; j < aTo[i]; j++) found |= aLow[j] == low;
    }
    if (found) return true;
  }
  return false;
}

// ---- Matcher ----

void velmoMatcherInit(Matcher* p, const uint8_t* aBuf, int64_t nBuf) {
  p->aBuf = aBuf;
  p->nBuf = nBuf;
  p->pIndex = nullptr;
  p->indexFailed = false;
  p->fd = -1;
}

static bool matcherHas(Matcher* p, uint32_t value) {
  if (p->pIndex == nullptr && !p->indexFailed) {
    p->indexFailed =
        velmoMatchIndexBuild(p->aBuf, p->nBuf, p->fd, &p->pIndex) != VELMO_OK;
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
static size_t guardPageSize = 4096;  // read before the guard is set: the handler makes no query
static struct sigaction guardPrevious;

static void onBusError(int /*signal*/, siginfo_t* pInfo, void* /*context*/) {
  uint8_t* pStart = guardStart;
  uintptr_t at = reinterpret_cast<uintptr_t>(pInfo->si_addr);
  uintptr_t first = reinterpret_cast<uintptr_t>(pStart);
  if (pStart != nullptr && at >= first && at < first + guardSize) {
    uintptr_t from = at / guardPageSize * guardPageSize;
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
  p->fd = -1;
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
  long nPage = sysconf(_SC_PAGESIZE);
  guardPageSize = nPage > 0 ? size_t(nPage) : 4096;
  guardSize = nFile;
  guardStart = p->aBuf;
  sigaction(SIGBUS, &action, &guardPrevious);
  p->nMapped = nFile;
  p->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // -1 if there is none to spare: the mapping is read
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
  if (p->nMapped > 0 && p->fd >= 0) close(p->fd);
  p->fd = -1;
  velmoScanUnmap(p->aBuf, p->nMap);
  p->aBuf = nullptr;
  p->nMap = 0;
  p->nMapped = 0;
}
