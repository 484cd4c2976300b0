// match: finds 32-bit constants in a loaded file, and the scanner's memory and threads.
//
// The matcher answers one question: do the four bytes of a constant occur in a buffer, in
// little-endian order (least significant byte first) or, when asked, in big-endian order too?
// Only 4-byte windows that lie wholly inside the buffer count: a constant is never found in bytes
// past its end. Two answers are kept identical: the plain search (memchr on the first byte, then a
// 4-byte comparison) and an exact index of every window, built in one pass over the buffer, that
// answers each constant by a look in one of 65,536 buckets per slice of the index. The index
// costs about F + N x F / 2^16 / 4 for N constants over F bytes (a bucket holds, per slice, the
// values that did not repeat recently), where the plain search costs N x F.
//
// It also loads the file to analyse: mapped without a copy when it is a regular file, read into
// uncleared memory otherwise, and guarded against the file shrinking while it is scanned.
//
// This is the bottom module of the scanner: it knows bytes and constants, never the signature base
// or the engine, so signature tools and benchmarks link it alone (library velmo_match).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// ---- Scanner memory ----
// Every allocation of the scanner goes through these two calls, so that tests can fail any one of
// them.

// A zero-filled block of n bytes (n may be 0), or null when the system has none (or the test
// switch below fails this allocation). Caller frees with velmoScanFree.
void* velmoScanAlloc(size_t n);

// Frees a block from velmoScanAlloc; null is accepted.
void velmoScanFree(void* p);

// Reserves n bytes of address space (n > 0) that read as zero until written, without clearing or
// committing them; or null when the system has none (or the test switch fails this allocation,
// counted with velmoScanAlloc). Caller frees with velmoScanUnmap(p, n).
void* velmoScanMap(size_t n);

// Frees a block from velmoScanMap of the same size; null is accepted.
void velmoScanUnmap(void* p, size_t n);

// Test only: makes the nth allocation from now fail (1 = the next one), once; 0 disarms the switch.
void velmoScanFailAlloc(int nth);

// Test only: true once the armed failure has happened (reset by velmoScanFailAlloc).
bool velmoScanAllocFailed();

// ---- Scanner threads ----

// Starts xRun(pArg) on a thread of its own, which takes no signal meant for the process (the
// faults of its own accesses, such as a bus error on a file cut short, still reach it). True when
// it started.
bool velmoScanStartThread(pthread_t* pThread, void* (*xRun)(void*), void* pArg);

// ---- Plain search ----

// True when some window aBuf[i..i+3], 0 <= i <= nBuf-4, holds `value` little-endian. Tries every
// occurrence of the value's low byte in turn, from the start. Borrows aBuf for the call.
bool velmoMatchPlain(const uint8_t* aBuf, int64_t nBuf, uint32_t value);

// ---- Window index ----

// The index keeps each window value v as the key v x VELMO_MATCH_MIX (mod 2^32), in buckets by
// the key's high half; tests use it to crowd one bucket.
constexpr uint32_t VELMO_MATCH_MIX = 2654435761u;

// The set of a buffer's little-endian window values, in slices of 65,536 buckets by their keys'
// high half. Owns its tables; does not keep the buffer. Needs at most 2 bytes per window (about 0.5
// per byte of machine code) plus 132 KiB per slice of up to about a million values, and while it is
// built 2 MiB more for each part of it built at the same time (one per core, up to 4).
struct MatchIndex;

// Builds the index of the windows of aBuf[0..nBuf) in one pass over the bytes. With fd >= 0, aBuf
// is the mapping of the open file fd (velmoMatchFileLoad), and the pass reads the file through fd
// a chunk at a time into one reused buffer instead of faulting the mapping in, which costs more
// than the copy and would keep the whole file resident beside the index; bytes the file no longer
// gives are read from the mapping. Returns VELMO_OK, or VELMO_NO_MEMORY when the index cannot be
// allocated or the buffer has more than 2^32 - 1 windows; *ppIndex is null on failure. Borrows
// aBuf and fd for the call. Caller frees *ppIndex with velmoMatchIndexFree.
[[nodiscard]] int velmoMatchIndexBuild(const uint8_t* aBuf, int64_t nBuf, int fd,
                                       MatchIndex** ppIndex);

// Like velmoMatchIndexBuild, but returns as soon as the index is reserved, having started threads
// that build it while the caller goes on, where the machine has a core to spare and the buffer is
// large enough to be worth it; velmoMatchIndexFinish then waits for them, or builds what no thread
// did. aBuf and fd must stay valid and unchanged until the index is finished or freed. Every
// allocation is made here, by the calling thread.
[[nodiscard]] int velmoMatchIndexBegin(const uint8_t* aBuf, int64_t nBuf, int fd,
                                       MatchIndex** ppIndex);

// Completes an index from velmoMatchIndexBegin; nothing happens on a finished one (an index from
// velmoMatchIndexBuild is finished).
void velmoMatchIndexFinish(MatchIndex* p);

// Frees an index, finished or not (its threads are stopped first); null is accepted.
void velmoMatchIndexFree(MatchIndex* p);

// True when some window of the indexed buffer holds `value` little-endian: the same answer as
// velmoMatchPlain on that buffer. Requires: the index is finished.
bool velmoMatchIndexHas(const MatchIndex* p, uint32_t value);

// Test only: every index built from now is built by nPart parts (1 to 4), each with a thread of its
// own, which take the buffer's chunks in turn, whatever the buffer's size and the machine's cores;
// 0 returns to the automatic choice (one part per core and per 2 MiB of buffer, up to 4).
void velmoMatchForceParts(int nPart);

// Test only: every index from now is built with at most the given width of its pass over the
// windows, as on a CPU without the wider vector instructions: 0 one window at a time, 1 eight at
// a time with AVX2, 2 eight at a time with AVX-512's scatter; -1 returns to the widest the CPU
// has. Where the CPU lacks a width, the widest it has below is taken. Its lookups compare a
// bucket's keys one at a time at width 0, sixteen at a time (AVX2) above.
void velmoMatchForceWidth(int width);

// ---- Matcher ----
// A buffer with its index, built at the first question (or begun earlier by velmoMatcherStart) so
// that a buffer never asked about costs nothing. When the index cannot be built the matcher
// answers with the plain search instead, so a machine short of memory still gets the same results,
// only slower.
struct Matcher {
  const uint8_t* aBuf;  // borrowed: valid until velmoMatcherClear
  int64_t nBuf;
  MatchIndex* pIndex;  // owns; null until the first question or when building it failed
  bool indexFailed;    // the index could not be built: use the plain search
  int fd;              // aBuf maps this open file: see velmoMatchIndexBuild (-1 after Init)
};

// Starts a matcher over aBuf[0..nBuf), which must stay valid and unchanged until velmoMatcherClear.
void velmoMatcherInit(Matcher* p, const uint8_t* aBuf, int64_t nBuf);

// Begins building the index now (velmoMatchIndexBegin), so that threads build it while the caller
// prepares its questions; the first question waits for it. For a buffer certain to be asked about:
// one never asked about still pays for its index, on the cores to spare.
void velmoMatcherStart(Matcher* p);

// True when `value` occurs little-endian in the buffer or, if bothOrders, big-endian (its bytes
// reversed). A constant found in both orders, or several times, is simply found.
bool velmoMatcherContains(Matcher* p, uint32_t value, bool bothOrders);

// Frees the index and forgets the buffer. Safe on a cleared or zero-filled matcher.
void velmoMatcherClear(Matcher* p);

// ---- Loaded files ----
// The analysed file's bytes, followed by 8 spare bytes, in one block of address space reserved
// before the file is opened. A regular non-empty file is mapped into the block read-only, so its
// bytes are never copied or cleared, and a handle of it is kept for the index to read it through
// (velmoMatchIndexBuild); any other file is read into the block. Bytes not read or mapped read
// as zero. While a file is mapped, a page that the file lost (it was truncated during the scan)
// reads as zeros instead of raising a bus error: the same bytes a read would have left. One file
// can be mapped at a time in a process.
struct MatchFile {
  uint8_t* aBuf;   // owns: nMap bytes of address space; null when nothing is reserved
  size_t nMap;     // file size + 8
  size_t nMapped;  // bytes at the start of aBuf mapped from the file, 0 when it was read
  int fd;          // owns while nMapped > 0: a handle of the mapped file, or -1
};

// Reserves the block for a file of nFile bytes (p must be zero-filled or released). Returns
// VELMO_OK, or VELMO_NO_MEMORY when nFile + 8 bytes cannot be reserved (p->aBuf is then null).
[[nodiscard]] int velmoMatchFileReserve(MatchFile* p, int64_t nFile);

// Fills the reserved block from the open file fd, of nFile bytes by its status query: maps it when
// it is a regular file of that size, else reads up to nFile bytes (a short read leaves zeros).
// The caller keeps fd and may close it at once. Requires: a successful velmoMatchFileReserve(p,
// nFile).
void velmoMatchFileLoad(MatchFile* p, int fd, int64_t nFile);

// Unmaps the block and drops the bus-error guard; safe on a zero-filled or released MatchFile.
void velmoMatchFileRelease(MatchFile* p);

// Every constant in the signature base is stored XORed with this mask, as decimal text: the base
// then never holds the constants it looks for. The scanner and velmo-mkbase, which prepares the
// base, share this one definition.
constexpr uint32_t VELMO_SIG_MASK = 0x6B2D71C3u;

// The value with its byte order reversed.
constexpr uint32_t velmoMatchSwap(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
