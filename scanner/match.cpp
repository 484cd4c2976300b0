#include "match.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "velmo.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMO_MATCH_WIDE 1  // the pass may take 8 windows at a time where the CPU can
#endif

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

// Reserves n bytes as velmoScanMap does. Pages are mapped in where a block is about to be written
// (prefault below), with one call instead of a fault per page. Large pages are not asked for:
// where the system compacts memory to find one at its first write (as it does by default for a
// block that asks), an index build stalled for milliseconds at a time, more than the faults cost.
static void* mapBlock(size_t n) {
  if (failThisAllocation() || n == 0) return nullptr;
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* velmoScanMap(size_t n) {
  return mapBlock(n);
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

// ---- Scanner threads ----

bool velmoScanStartThread(pthread_t* pThread, void* (*xRun)(void*), void* pArg) {
  sigset_t blocked;
  sigset_t previous;
  sigfillset(&blocked);
  for (int sig : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  bool started = pthread_create(pThread, nullptr, xRun, pArg) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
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
// keys into 65,536 buckets by the high half k >> 16: bucket b of a slice is a list of low halves
// in aLow, in no particular order. A value occurs when a bucket of one of the slices lists its
// key's low half.
//
// Where a bucket's list lies is kept in one of two forms. The compact one, 130 KiB a slice, groups
// the buckets by their first byte into 256 partitions: aBase[h] is where partition h starts in aLow
// and aOff[h * 257 + j], for j = 0..256, where its bucket (h << 8) | j starts within it, in 16
// bits.
// It serves every slice whose partitions hold at most 65,535 keys each, which is every slice of an
// ordinary file (an even spread puts about 1,000 in each). A slice crowded into one partition gets
// the wide form instead, 256 KiB: aWide[b], for b = 0..65536, where bucket b starts.
//
// The build reads the buffer once. A small table of recently seen keys (direct-mapped by the key's
// high bits) drops most repeats on the spot: machine code repeats its instruction patterns, runs
// of zeros and small immediates, and 2 windows in 3 (3 in 4 for a large library) are found there.
// The other keys are gathered kSlice at a time and distributed into buckets by a radix sort of two
// 8-bit passes on the high half, then written out as the next slice: the first pass is a sequential
// read and 256 sequential write streams, which caches and prefetchers handle well (where
// scattering keys straight into a large index costs a cache miss each), and the second sorts one
// partition, about 1/256 of the slice since keys are spread evenly, at a time in cache. A lookup
// scans one bucket per slice, so once the pass is over, runs of slices are merged into slices of up
// to about a million keys (mergeSlices).
//
// Memory written whole or nearly (the scratch, a slice's table and lists) is mapped in with one
// call before it is written: on a virtual machine a fault for each page costs more than the
// writes.
//
// The buffer's windows are indexed by up to kMaxPart parts, each into its own tables, so that the
// parts can be built at the same time by threads of their own on a machine with cores to spare.
// The parts take the buffer's chunks in turn, each as the next one not taken, rather than a fixed
// stretch each: a thread that shares its core with others (the caller sorting its questions, say)
// then takes fewer chunks, where a fixed split left the other core idle while it finished its
// half. The threads touch nothing but their part and the count of chunks taken: every allocation
// is made, and counted against the test switch, by the thread that begins the build, and the index
// is read only once every part is finished and joined.

constexpr uint32_t kBuckets = 65536;
// Values per slice: a part's scratch (the recent keys, two slice arrays and a chunk buffer) then
// takes 2 MiB.
constexpr uint32_t kSlice = uint32_t(3) << 16;
constexpr int kRecentBits = 16;                 // 2^16 recently seen keys: 256 KiB
constexpr uint32_t kMix = VELMO_MATCH_MIX;      // odd: the keys are a permutation of the values
// A slice is written out once fewer than kSliceSlack places are left in it, so that the pass can
// run kSliceSlack windows at a time without checking for a full slice at each one.
constexpr uint32_t kSliceSlack = 4096;
constexpr uint32_t kChunk = (uint32_t(1) << 18) - 4;  // bytes read from a file at a time
constexpr uint32_t kMaxCompact = 65535;         // keys a partition may hold in the compact form
constexpr size_t kCompactBytes = 256 * sizeof(uint32_t) + 256 * 257 * sizeof(uint16_t);
constexpr size_t kWideBytes = (kBuckets + 1) * sizeof(uint32_t);
// A compact table takes one stride of a part's table arena, a wide one two.
constexpr size_t kStride = (kCompactBytes + 4095) / 4096 * 4096;
static_assert(2 * kStride >= kWideBytes, "a wide table fits in two strides");
constexpr int kMaxPart = 4;
// A merge copies a bucket's list kCopySlack keys at a time, reading and writing up to that many
// keys past its end, and a lookup compares a list 16 keys at a time, reading up to 15 past its
// end, so the list arena and the staging area keep kCopySlack keys of room at their ends.
constexpr uint32_t kCopySlack = 16;
// Windows a part is given at least: each part costs 2 MiB of scratch, so a file of a few MiB is
// split in two at most, whatever the cores.
constexpr int64_t kPartWindows = int64_t(2) << 20;
constexpr int64_t kThreadWindows = int64_t(1) << 18;  // fewer windows are built without a thread

struct MatchSlice {
  const uint32_t* aBase;  // compact form: 256 partition starts; null in the wide form
  const uint16_t* aOff;   // compact form: 256 x 257 bucket offsets
  const uint32_t* aWide;  // wide form: kBuckets + 1 bucket starts; null in the compact form
  const uint16_t* aLow;   // the buckets' low halves, in its part's aLowArena
};

// One share of the buffer's windows with its own tables, built by buildPart, in a thread of its
// own or by the thread that finishes the index. The parts take the buffer's chunks in turn from
// the index's next chunk, each as long as it has room (see indexBegin), so that a part whose
// thread gets less of the machine than another's takes fewer of them.
struct IndexPart {
  MatchIndex* pIndex;
  int64_t nRoom;           // windows the part may take at most
  int64_t nTaken;          // windows the part has taken
  MatchSlice* aSlice;      // its slice records, in the index's aSlice: nSlice of at most nMaxSlice
  uint32_t nMaxSlice;
  uint32_t nSlice;
  uint8_t* aTableArena;    // owns: 2 x nMaxSlice strides, of which nStride are used
  size_t nStride;
  uint16_t* aLowArena;     // owns: nRoom + 1 low halves, of which nLowUsed are used
  size_t nLowUsed;
  uint32_t* aScratch;      // owns: the recent keys, two slice arrays and the chunk buffer while the
                           // part is built, then the merged lists of its only slice, or nothing
  size_t nScratch;
  uint32_t nValue;         // size of each slice array
  bool threaded;           // thread holds the thread building the part
  pthread_t thread;
};

// The tables live in blocks of address space reserved for the most a part can need (one value per
// window it may take, every slice wide), of which only what is written takes memory: no allocation
// per slice.
struct MatchIndex {
  uint32_t nSlice;         // once finished: aSlice[0..nSlice) are the index's slices
  uint32_t nMaxSlice;
  MatchSlice* aSlice;      // owns: nMaxSlice records, each part's share at first in its own place
  const uint8_t* aBuf;     // borrowed while parts are built: the buffer and its file, see Source
  int fd;
  int64_t nWindow;
  std::atomic<int64_t> next;  // the first window no part has taken yet
  int nPart;
  bool finished;
  int width;               // widest pass and lookup taken: 0 scalar, 1 AVX2, 2 AVX-512 scatter
  IndexPart aPart[kMaxPart];
  std::atomic<bool> stop;  // the index is freed before it was finished: parts stop early
};

static size_t tableArenaBytes(const IndexPart* q) {
  return 2 * size_t(q->nMaxSlice) * kStride;
}

static size_t lowArenaBytes(const IndexPart* q) {
  return (size_t(q->nRoom) + 1 + kCopySlack) * sizeof(uint16_t);
}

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

static int forcedWidth = -1;  // test switch: the widest pass to take, or -1 for the CPU's widest

void velmoMatchForceWidth(int width) {
  forcedWidth = width < 0 ? -1 : width;
}

#ifdef VELMO_MATCH_WIDE
// For each 8-bit mask, the lane numbers of its set bits in order, then zeros: the permutation that
// packs those lanes at the front of a vector.
struct PackTable {
  uint32_t a[256][8];
};

static constexpr PackTable makePackTable() {
  PackTable t = {};
  for (uint32_t m = 0; m < 256; m++) {
    uint32_t k = 0;
    for (uint32_t lane = 0; lane < 8; lane++) {
      if (m & (1u << lane)) t.a[m][k++] = lane;
    }
  }
  return t;
}

alignas(32) static constexpr PackTable kPack = makePackTable();

// One step of keepNew over the eight windows a[0 .. 8) (bytes a[0 .. 16) are read): their keys
// and slots are made together, the slots read together, and the keys whose slot held another one
// appended to aValue in order. Returns the new count; *pKeys and *pSlots receive the keys and their
// slots, which the caller then stores, a later one over an earlier one of the same slot. Against
// one key at a time, a key whose slot an earlier key of the same step takes is kept although it
// may repeat that key: only a duplicate, which the index tolerates (every key ever stored in a slot
// has been kept, so a key dropped is always held).
__attribute__((target("avx2,popcnt"), always_inline)) static inline uint32_t wideStep(
    const uint32_t* aRecent, uint32_t* aValue, uint32_t n, const uint8_t* a, __m256i* pKeys,
    __m256i* pSlots) {
  // Byte j + 0..3 of the 16 loaded, for windows j = 0..3 in the low half and 4..7 in the high
  // half (each half of the shuffle sees its own copy of the 16 bytes).
  const __m256i kWindows = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5,
                                            6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  __m256i windows = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), kWindows);
  __m256i keys = _mm256_mullo_epi32(windows, _mm256_set1_epi32(static_cast<int>(kMix)));
  __m256i slots = _mm256_srli_epi32(keys, 32 - kRecentBits);
  __m256i held = _mm256_i32gather_epi32(reinterpret_cast<const int*>(aRecent), slots, 4);
  uint32_t fresh =
      ~uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(held, keys)))) & 0xFF;
  __m256i pack = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.a[fresh]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(aValue + n),
                      _mm256_permutevar8x32_epi32(keys, pack));
  *pKeys = keys;
  *pSlots = slots;
  return n + uint32_t(__builtin_popcount(fresh));
}

// keepNew over the windows a[i ..] eight at a time while i + 8 <= end and a[i + 15] lies below
// limit; *pi advances past the windows taken. Returns the new count.
__attribute__((target("avx2,popcnt"))) static uint32_t keepNewAvx2(uint32_t* aRecent,
                                                                  uint32_t* aValue, uint32_t n,
                                                                  const uint8_t* a, uint32_t* pi,
                                                                  uint32_t end, uint32_t limit) {
  alignas(32) uint32_t aKey[8];
  alignas(32) uint32_t aSlot[8];
  uint32_t i = *pi;
  for (; i + 8 <= end && i + 16 <= limit; i += 8) {
    __m256i keys;
    __m256i slots;
    n = wideStep(aRecent, aValue, n, a + i, &keys, &slots);
    _mm256_store_si256(reinterpret_cast<__m256i*>(aKey), keys);
    _mm256_store_si256(reinterpret_cast<__m256i*>(aSlot), slots);
    for (int k = 0; k < 8; k++) aRecent[aSlot[k]] = aKey[k];
  }
  *pi = i;
  return n;
}

// keepNewAvx2 with the slots stored by one scatter, whose writes to one place land in lane order.
__attribute__((target("avx2,popcnt,avx512f,avx512vl"))) static uint32_t keepNewAvx512(
    uint32_t* aRecent, uint32_t* aValue, uint32_t n, const uint8_t* a, uint32_t* pi, uint32_t end,
    uint32_t limit) {
  uint32_t i = *pi;
  for (; i + 8 <= end && i + 16 <= limit; i += 8) {
    __m256i keys;
    __m256i slots;
    n = wideStep(aRecent, aValue, n, a + i, &keys, &slots);
    _mm256_i32scatter_epi32(reinterpret_cast<int*>(aRecent), slots, keys, 4);
  }
  *pi = i;
  return n;
}

// The widest pass this CPU runs: 2 with AVX-512, 1 with AVX2, 0 for one window at a time.
static int widestPass() {
  static const int width = !__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("popcnt") ? 0
                           : __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
                               ? 2
                               : 1;
  return width;
}
#endif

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

// Appends aValue[0..n) to the part as a slice, using aTemp[0..n) as scratch. Two passes: the
// values are first spread over 256 partitions by their high byte (a sequential read and 256
// sequential write streams), then each partition, small enough to stay in cache, is spread by its
// second byte straight into the slice's buckets.
static void addSlice(IndexPart* q, uint32_t* aValue, uint32_t* aTemp, uint32_t n) {
  uint32_t aPart[257];  // partition h is aTemp[aPart[h] .. aPart[h+1])
  uint32_t aPos[256] = {};
  for (uint32_t i = 0; i < n; i++) aPos[aValue[i] >> 24]++;
  bool compact = true;
  for (uint32_t h = 0, sum = 0; h < 256; h++) {
    compact &= aPos[h] <= kMaxCompact;
    aPart[h] = sum;
    sum += aPos[h];
    aPos[h] = aPart[h];
  }
  aPart[256] = n;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t v = aValue[i];
    aTemp[aPos[v >> 24]++] = v;
  }
  // Room is certain: a slice holds at least one value, and no more values than windows taken are
  // kept.
  MatchSlice* pSlice = &q->aSlice[q->nSlice];
  uint8_t* aTable = q->aTableArena + q->nStride * kStride;
  q->nStride += compact ? 1 : 2;
  uint16_t* aLow = q->aLowArena + q->nLowUsed;
  q->nLowUsed += n;
  prefault(aTable, compact ? kCompactBytes : kWideBytes);
  prefault(aLow, n * sizeof(uint16_t));
  uint32_t* aBase = compact ? reinterpret_cast<uint32_t*>(aTable) : nullptr;
  uint16_t* aOff = compact ? reinterpret_cast<uint16_t*>(aTable + 256 * sizeof(uint32_t)) : nullptr;
  uint32_t* aWide = compact ? nullptr : reinterpret_cast<uint32_t*>(aTable);
  for (uint32_t h = 0; h < 256; h++) {
    uint32_t aNext[256] = {};
    for (uint32_t i = aPart[h]; i < aPart[h + 1]; i++) aNext[(aTemp[i] >> 16) & 0xFF]++;
    if (compact) {
      aBase[h] = aPart[h];
      uint16_t* aStart = aOff + h * 257;
      for (uint32_t j = 0, sum = 0; j < 256; j++) {
        aStart[j] = uint16_t(sum);
        sum += aNext[j];
        aNext[j] = aPart[h] + aStart[j];
      }
      aStart[256] = uint16_t(aPart[h + 1] - aPart[h]);
    } else {
      uint32_t* aStart = aWide + (h << 8);
      for (uint32_t j = 0, sum = aPart[h]; j < 256; j++) {
        aStart[j] = sum;
        sum += aNext[j];
        aNext[j] = aStart[j];
      }
    }
    for (uint32_t i = aPart[h]; i < aPart[h + 1]; i++) {
      uint32_t v = aTemp[i];
      aLow[aNext[(v >> 16) & 0xFF]++] = uint16_t(v);
    }
  }
  if (!compact) aWide[kBuckets] = n;
  *pSlice = {aBase, aOff, aWide, aLow};
  q->nSlice++;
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

// The keys a slice holds.
static uint32_t sliceCount(const MatchSlice* s) {
  if (s->aWide != nullptr) return s->aWide[kBuckets];
  return s->aBase[255] + s->aOff[255 * 257 + 256];
}

// The bounds of bucket b's list in slice s.
static inline void bucketBounds(const MatchSlice* s, uint32_t b, uint32_t* pFrom, uint32_t* pTo) {
  if (s->aBase != nullptr) {
    uint32_t base = s->aBase[b >> 8];
    const uint16_t* aOff = s->aOff + (b >> 8) * 257 + (b & 0xFF);
    *pFrom = base + aOff[0];
    *pTo = base + aOff[1];
  } else {
    *pFrom = s->aWide[b];
    *pTo = s->aWide[b + 1];
  }
}

// Writes the slices aRun[0..nRun) as one slice with its lists at aOut and its table at aTable (two
// strides), and returns it.
static MatchSlice mergeRun(const MatchSlice* aRun, uint32_t nRun, uint16_t* aOut, uint8_t* aTable) {
  bool compact = true;
  for (uint32_t h = 0; h < 256 && compact; h++) {
    uint32_t n = 0;
    for (uint32_t r = 0; r < nRun; r++) {
      uint32_t from, to, unused;
      bucketBounds(&aRun[r], h << 8, &from, &unused);
      bucketBounds(&aRun[r], (h << 8) | 0xFF, &unused, &to);
      n += to - from;
    }
    compact = n <= kMaxCompact;
  }
  uint32_t* aBase = compact ? reinterpret_cast<uint32_t*>(aTable) : nullptr;
  uint16_t* aOff = compact ? reinterpret_cast<uint16_t*>(aTable + 256 * sizeof(uint32_t)) : nullptr;
  uint32_t* aWide = compact ? nullptr : reinterpret_cast<uint32_t*>(aTable);
  prefault(aTable, compact ? kCompactBytes : kWideBytes);  // aOut, the scratch, is in place
  uint32_t pos = 0;
  for (uint32_t h = 0; h < 256; h++) {
    uint32_t partStart = pos;
    for (uint32_t j = 0; j < 256; j++) {
      uint32_t b = (h << 8) | j;
      if (compact) {
        aOff[h * 257 + j] = uint16_t(pos - partStart);
      } else {
        aWide[b] = pos;
      }
      // Lists hold a few keys each (about keys / 65,536 per slice): a loop over each one's length
      // would mispredict at nearly every list, so the first kCopySlack keys are copied whatever
      // the length, and the next list's copy overwrites the surplus.
      for (uint32_t r = 0; r < nRun; r++) {
        uint32_t from, to;
        bucketBounds(&aRun[r], b, &from, &to);
        const uint16_t* pFrom = aRun[r].aLow + from;
        uint32_t n = to - from;
        memcpy(aOut + pos, pFrom, kCopySlack * sizeof(uint16_t));
        if (n > kCopySlack) {
          memcpy(aOut + pos + kCopySlack, pFrom + kCopySlack, (n - kCopySlack) * sizeof(uint16_t));
        }
        pos += n;
      }
    }
    if (compact) {
      aBase[h] = partStart;
      aOff[h * 257 + 256] = uint16_t(pos - partStart);
    }
  }
  if (!compact) aWide[kBuckets] = pos;
  return {aBase, aOff, aWide, aOut};
}

// Merges runs of the part's consecutive slices into slices as large as the scratch can hold (about
// a million keys), so that a lookup probes a bucket in a few slices instead of one per 196,608
// keys, without taking more memory. Each run is merged into the scratch, whose pages are already
// in place; when one run takes every slice, its lists stay there and the pages of the old ones are
// given back. Otherwise each merged run is copied down into the list arena, over the lists it
// came from and those before it, and the scratch is freed.
static void mergeSlices(IndexPart* q) {
  const MatchIndex* p = q->pIndex;
  uint16_t* aStage = reinterpret_cast<uint16_t*>(q->aScratch);
  const uint64_t nStage = q->nScratch / sizeof(uint16_t) - kCopySlack;
  uint32_t nOut = 0;
  size_t nOutLow = 0;  // the lists of the slices before nOut end here in the list arena
  bool staged = false;
  for (uint32_t i = 0; i < q->nSlice;) {
    uint32_t j = i;
    uint64_t nKey = 0;
    while (j < q->nSlice && nKey + sliceCount(&q->aSlice[j]) <= nStage) {
      nKey += sliceCount(&q->aSlice[j++]);
    }
    bool room = q->nStride + 2 <= tableArenaBytes(q) / kStride;
    if (j - i < 2 || !room || p->stop.load(std::memory_order_relaxed)) {
      // Left where it is; what follows is written after it.
      const MatchSlice* s = &q->aSlice[i];
      nOutLow = size_t(s->aLow - q->aLowArena) + sliceCount(s);
      q->aSlice[nOut++] = q->aSlice[i++];
      continue;
    }
    MatchSlice merged =
        mergeRun(&q->aSlice[i], j - i, aStage, q->aTableArena + q->nStride * kStride);
    q->nStride += 2;
    if (i == 0 && j == q->nSlice) {
      staged = true;  // the only slice: its lists stay in the scratch
    } else {
      // The run's old lists lie at or after nOutLow and were all read: the copy may cover them.
      memcpy(q->aLowArena + nOutLow, aStage, size_t(nKey) * sizeof(uint16_t));
      merged.aLow = q->aLowArena + nOutLow;
    }
    nOutLow = staged ? 0 : nOutLow + size_t(nKey);
    // Records before i are written only after they were read, so the list compacts in place.
    q->aSlice[nOut++] = merged;
    i = j;
  }
  q->nSlice = nOut;
  // The list arena's pages past the lists still in use go back to the system.
  uintptr_t from = (reinterpret_cast<uintptr_t>(q->aLowArena + nOutLow) + 4095) / 4096 * 4096;
  uintptr_t to = reinterpret_cast<uintptr_t>(q->aLowArena + q->nLowUsed) / 4096 * 4096;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  if (!staged) {
    velmoScanUnmap(q->aScratch, q->nScratch);
    q->aScratch = nullptr;
  }
}

// Indexes the part's windows into its slices and merges them (mergeSlices). Stops early, leaving
// the part unfinished, once the index is being freed.
static void buildPart(IndexPart* q) {
  MatchIndex* p = q->pIndex;
  prefault(q->aScratch, q->nScratch);
  uint32_t* aRecent = q->aScratch;
  uint32_t* aValue = q->aScratch + (size_t(1) << kRecentBits);
  uint32_t* aTemp = aValue + q->nValue;
  Source src = {p->aBuf, p->fd, reinterpret_cast<uint8_t*>(aTemp + q->nValue)};
  // Every slot starts with a key that does not belong in it (its high bits are the slot number's
  // complement), so that it holds no false repeat.
  for (uint32_t k = 0; k < (uint32_t(1) << kRecentBits); k++) {
    aRecent[k] = ~(k << (32 - kRecentBits));
  }
  uint32_t n = 0;
#ifdef VELMO_MATCH_WIDE
  const int wide = p->width;
#endif
  // A chunk is taken only while the part has room for a whole one, or room for every window.
  bool roomForAll = q->nRoom >= p->nWindow;
  while ((roomForAll || q->nTaken + int64_t(kChunk) <= q->nRoom) &&
         !p->stop.load(std::memory_order_relaxed)) {
    int64_t off = p->next.fetch_add(kChunk, std::memory_order_relaxed);
    if (off >= p->nWindow) break;
    uint32_t nChunk = uint32_t(std::min(int64_t(kChunk), p->nWindow - off));
    q->nTaken += nChunk;
    const uint8_t* a = sourceBytes(&src, off, size_t(nChunk) + 3);
    uint32_t i = 0;
    while (i < nChunk) {
      // n grows by one window at most, so this run cannot overfill the slice (a wide step writes
      // eight places from n on, but only with eight windows left before end).
      uint32_t end = i + std::min(nChunk - i, kSlice - n);
#ifdef VELMO_MATCH_WIDE
      if (wide == 2) n = keepNewAvx512(aRecent, aValue, n, a, &i, end, nChunk + 3);
      if (wide == 1) n = keepNewAvx2(aRecent, aValue, n, a, &i, end, nChunk + 3);
#endif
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
        addSlice(q, aValue, aTemp, n);
        n = 0;
      }
    }
  }
  // A part that took no window has no slice (the first window a part takes is always kept).
  if (!p->stop.load(std::memory_order_relaxed) && n > 0) addSlice(q, aValue, aTemp, n);
  if (p->stop.load(std::memory_order_relaxed)) return;  // the scratch is freed with the index
  mergeSlices(q);
}

static void* buildPartThread(void* pArg) {
  buildPart(static_cast<IndexPart*>(pArg));
  return nullptr;
}

static int forcedParts = 0;  // test switch: 0, or the parts of every index, each with a thread

void velmoMatchForceParts(int nPart) {
  forcedParts = std::max(0, std::min(nPart, kMaxPart));
}

// The processors this process may run on.
static int coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(std::min(n, long(kMaxPart))) : 1;
}

// Reserves everything the index of aBuf[0..nBuf) needs and, where the machine has cores to spare
// and the buffer is large enough to be worth a thread, starts threads building its parts: all of
// them when `background`, else all but the last, which is left to velmoMatchIndexFinish.
static int indexBegin(const uint8_t* aBuf, int64_t nBuf, int fd, bool background,
                      MatchIndex** ppIndex) {
  *ppIndex = nullptr;
  int64_t nWindow = nBuf >= 4 ? nBuf - 3 : 0;
  if (nWindow > int64_t(UINT32_MAX)) return VELMO_NO_MEMORY;
  int nPart = 1;
  bool threads = false;
  if (forcedParts > 0) {
    nPart = forcedParts;
    threads = true;
  } else if (nWindow >= kThreadWindows) {
    int nCore = coresAvailable();
    threads = nCore >= 2;
    if (threads) {
      int64_t nBySize = std::max<int64_t>(1, nWindow / kPartWindows);
      nPart = int(std::min<int64_t>({nCore, kMaxPart, nBySize}));
    }
  }
  void* pMem = velmoScanAlloc(sizeof(MatchIndex));
  if (pMem == nullptr) return VELMO_NO_MEMORY;
  MatchIndex* p = new (pMem) MatchIndex{};
  p->aBuf = aBuf;
  p->fd = fd;
  p->nWindow = nWindow;
  p->nPart = nPart;
#ifdef VELMO_MATCH_WIDE
  p->width = forcedWidth >= 0 ? std::min(forcedWidth, widestPass()) : widestPass();
#endif
  for (int k = 0; k < nPart; k++) {
    IndexPart* q = &p->aPart[k];
    q->pIndex = p;
    // Room for twice an even share and a chunk: the parts together always have room for every
    // window, even when one of them takes fewer than its share (its room is what its tables
    // reserve, not what they take).
    q->nRoom = std::min(nWindow, 2 * ((nWindow + nPart - 1) / nPart) + int64_t(kChunk));
    q->nMaxSlice = uint32_t(uint64_t(q->nRoom) / (kSlice - kSliceSlack) + 1);
    p->nMaxSlice += q->nMaxSlice;
  }
  p->aSlice = static_cast<MatchSlice*>(velmoScanAlloc(p->nMaxSlice * sizeof(MatchSlice)));
  bool ok = p->aSlice != nullptr;
  for (int k = 0, firstSlice = 0; k < nPart && ok; k++) {
    IndexPart* q = &p->aPart[k];
    int64_t nPartWindow = q->nRoom;  // at most nWindow
    q->aSlice = p->aSlice + firstSlice;
    firstSlice += int(q->nMaxSlice);
    q->aTableArena = static_cast<uint8_t*>(mapBlock(tableArenaBytes(q)));
    q->aLowArena = static_cast<uint16_t*>(mapBlock(lowArenaBytes(q)));
    q->nValue = uint32_t(std::min(int64_t(kSlice), nPartWindow));
    size_t nChunkBytes = fd >= 0 ? size_t(std::min(int64_t(kChunk), nPartWindow)) + 3 : 0;
    q->nScratch =
        ((size_t(1) << kRecentBits) + 2 * size_t(q->nValue)) * sizeof(uint32_t) + nChunkBytes;
    q->aScratch = static_cast<uint32_t*>(mapBlock(q->nScratch));
    ok = q->aTableArena != nullptr && q->aLowArena != nullptr && q->aScratch != nullptr;
  }
  if (!ok) {
    velmoMatchIndexFree(p);
    return VELMO_NO_MEMORY;
  }
  if (threads) {
    for (int k = 0; k < (background ? nPart : nPart - 1); k++) {
      IndexPart* q = &p->aPart[k];
      // A part whose thread cannot be started is built by velmoMatchIndexFinish instead.
      q->threaded = velmoScanStartThread(&q->thread, buildPartThread, q);
    }
  }
  *ppIndex = p;
  return VELMO_OK;
}

int velmoMatchIndexBegin(const uint8_t* aBuf, int64_t nBuf, int fd, MatchIndex** ppIndex) {
  return indexBegin(aBuf, nBuf, fd, true, ppIndex);
}

void velmoMatchIndexFinish(MatchIndex* p) {
  if (p->finished) return;
  for (int k = 0; k < p->nPart; k++) {
    IndexPart* q = &p->aPart[k];
    if (q->threaded) {
      pthread_join(q->thread, nullptr);
      q->threaded = false;
    } else {
      buildPart(q);
    }
  }
  // The parts' slice records, each at the start of its part's share, are moved together.
  p->nSlice = 0;
  for (int k = 0; k < p->nPart; k++) {
    IndexPart* q = &p->aPart[k];
    memmove(p->aSlice + p->nSlice, q->aSlice, q->nSlice * sizeof(MatchSlice));
    p->nSlice += q->nSlice;
  }
  p->finished = true;
}

int velmoMatchIndexBuild(const uint8_t* aBuf, int64_t nBuf, int fd, MatchIndex** ppIndex) {
  int rc = indexBegin(aBuf, nBuf, fd, false, ppIndex);
  if (rc == VELMO_OK) velmoMatchIndexFinish(*ppIndex);
  return rc;
}

void velmoMatchIndexFree(MatchIndex* p) {
  if (p == nullptr) return;
  p->stop.store(true, std::memory_order_relaxed);
  for (int k = 0; k < p->nPart; k++) {
    IndexPart* q = &p->aPart[k];
    if (q->threaded) pthread_join(q->thread, nullptr);
    velmoScanUnmap(q->aScratch, q->nScratch);
    velmoScanUnmap(q->aTableArena, tableArenaBytes(q));
    velmoScanUnmap(q->aLowArena, lowArenaBytes(q));
  }
  velmoScanFree(p->aSlice);
  p->~MatchIndex();
  velmoScanFree(p);
}

// The bounds of bucket aBucket[v] in each slice i of a group of lookups: lists aLow + aFrom[v][i]
// .. aLow + aTo[v][i] of slice i, which may hold aLowKey[v].
constexpr uint32_t kGroup = 16;
struct LookupGroup {
  const MatchSlice* aSlice;
  uint32_t nSlice;
  uint32_t nValue;
  uint16_t aLowKey[2];
  uint32_t aFrom[2][kGroup];
  uint32_t aTo[2][kGroup];
};

// True when a list of the group holds its value's low half, comparing one key at a time.
static bool groupHas(const LookupGroup* g) {
  bool found = false;
  for (uint32_t v = 0; v < g->nValue; v++) {
    for (uint32_t i = 0; i < g->nSlice; i++) {
      const uint16_t* aLow = g->aSlice[i].aLow;
      for (uint32_t j = g->aFrom[v][i]; j < g->aTo[v][i]; j++) found |= aLow[j] == g->aLowKey[v];
    }
  }
  return found;
}

#ifdef VELMO_MATCH_WIDE
// groupHas comparing 16 keys at a time: a list holds about a dozen, so one step nearly always
// does. The keys read past a list's end (up to 15, within its arena's slack) are masked off.
__attribute__((target("avx2"))) static bool groupHasAvx2(const LookupGroup* g) {
  uint32_t hits = 0;
  for (uint32_t v = 0; v < g->nValue; v++) {
    const __m256i needle = _mm256_set1_epi16(static_cast<short>(g->aLowKey[v]));
    for (uint32_t i = 0; i < g->nSlice; i++) {
      const uint16_t* aList = g->aSlice[i].aLow + g->aFrom[v][i];
      uint32_t n = g->aTo[v][i] - g->aFrom[v][i];
      for (uint32_t j = 0; j < n; j += 16) {
        __m256i keys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aList + j));
        uint32_t eq = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(keys, needle)));
        hits |= n - j >= 16 ? eq : eq & ((uint32_t(1) << (2 * (n - j))) - 1);
      }
    }
  }
  return hits != 0;
}
#endif

// True when some window holds one of aValue[0..nValue), nValue <= 2. A bucket costs a cache miss
// or two in each slice. The slices are taken kGroup at a time, and the bounds of all the group's
// buckets, for every value, are read first and their lists fetched ahead, so that the misses
// overlap instead of following one another: asking for a constant in both byte orders at once
// costs little more than asking for one.
static bool indexHasAny(const MatchIndex* p, const uint32_t* aValue, uint32_t nValue) {
  LookupGroup g;
  g.nValue = nValue;
  uint32_t aBucket[2];
  for (uint32_t v = 0; v < nValue; v++) {
    uint32_t key = aValue[v] * kMix;
    aBucket[v] = key >> 16;
    g.aLowKey[v] = uint16_t(key & 0xFFFF);
  }
  for (uint32_t first = 0; first < p->nSlice; first += kGroup) {
    g.nSlice = std::min(kGroup, p->nSlice - first);
    g.aSlice = p->aSlice + first;
    for (uint32_t v = 0; v < nValue; v++) {
      for (uint32_t i = 0; i < g.nSlice; i++) {
        bucketBounds(&g.aSlice[i], aBucket[v], &g.aFrom[v][i], &g.aTo[v][i]);
      }
    }
    for (uint32_t v = 0; v < nValue; v++) {
      for (uint32_t i = 0; i < g.nSlice; i++) __builtin_prefetch(g.aSlice[i].aLow + g.aFrom[v][i]);
    }
#ifdef VELMO_MATCH_WIDE
    if (p->width >= 1 ? groupHasAvx2(&g) : groupHas(&g)) return true;
#else
    if (groupHas(&g)) return true;
#endif
  }
  return false;
}

bool velmoMatchIndexHas(const MatchIndex* p, uint32_t value) {
  return indexHasAny(p, &value, 1);
}

// ---- Matcher ----

void velmoMatcherInit(Matcher* p, const uint8_t* aBuf, int64_t nBuf) {
  p->aBuf = aBuf;
  p->nBuf = nBuf;
  p->pIndex = nullptr;
  p->indexFailed = false;
  p->fd = -1;
}

void velmoMatcherStart(Matcher* p) {
  if (p->pIndex == nullptr && !p->indexFailed) {
    p->indexFailed = velmoMatchIndexBegin(p->aBuf, p->nBuf, p->fd, &p->pIndex) != VELMO_OK;
  }
}

bool velmoMatcherContains(Matcher* p, uint32_t value, bool bothOrders) {
  if (p->pIndex == nullptr && !p->indexFailed) {
    p->indexFailed = velmoMatchIndexBuild(p->aBuf, p->nBuf, p->fd, &p->pIndex) != VELMO_OK;
  }
  if (p->pIndex == nullptr) {
    if (velmoMatchPlain(p->aBuf, p->nBuf, value)) return true;
    return bothOrders && velmoMatchPlain(p->aBuf, p->nBuf, velmoMatchSwap(value));
  }
  velmoMatchIndexFinish(p->pIndex);
  const uint32_t aValue[2] = {value, velmoMatchSwap(value)};
  return indexHasAny(p->pIndex, aValue, bothOrders ? 2 : 1);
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
