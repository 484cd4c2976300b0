// util: the engine's foundation of small helpers, used by every layer above it.
//
// It owns engine memory (every engine allocation goes through velmoMemAlloc and its siblings, and
// a failure is counted in the process-wide velmo_malloc_failed), heap-string copies and message
// building, SQL dequoting, ASCII case-insensitive hashing and comparison, the numeric test, the
// comparison of values and sort keys given as text, the real-to-sortable text encoding, GLOB and
// LIKE matching, the little-endian and big-endian byte helpers, the texts of the result codes, the
// internal-invariant check and the test-only fault switches. It sits on the standard library
// only and never touches the operating system (that is os) or any file format.
//
// Text is 8-bit and NUL-terminated; case folding covers ASCII letters only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmo.h"

// ---------------------------------------------------------------------------------------------
// Internal invariants
//
// VELMO_ASSERT guards the code's own logic only: a violation prints the expression, the source
// file and the line on standard error and ends the process. Bytes from a file and SQL text are
// never checked with it; they are validated and answered with a result code.

[[noreturn]] void velmoAssertFailed(const char* zExpr, const char* zFile, int line);
#define VELMO_ASSERT(X) ((X) ? (void)0 : velmoAssertFailed(#X, __FILE__, __LINE__))

// ---------------------------------------------------------------------------------------------
// Memory
//
// Blocks come from the standard heap, so a block handed to a caller outside the engine (an error
// message, for one) may be released with free(). Sizes are signed 32-bit like every size in the
// engine; a negative size is a failed allocation.

// Number of failed allocations since the process started. Never reset: once it is nonzero, the
// layers above refuse further work with VELMO_NO_MEMORY.
extern int velmo_malloc_failed;

// A zero-filled block of n bytes, or null (counted in velmo_malloc_failed). n == 0 gives a valid
// block too. Caller frees with velmoMemFree.
void* velmoMemAlloc(int n);

// The same without clearing the block, for callers that write every byte they read.
void* velmoMemAllocRaw(int n);

// Frees a block from velmoMemAlloc, velmoMemAllocRaw or velmoMemRealloc; null is ignored.
void velmoMemFree(void* p);

// Resizes p to n bytes. Null p allocates n zero-filled bytes; n == 0 frees p and returns null.
// Bytes added by growth are not cleared. On failure returns null, counts the failure, and p stays
// valid and owned by the caller.
void* velmoMemRealloc(void* p, int n);

// A new copy of z with its NUL, or null when z is null or memory runs out.
char* velmoDupString(const char* z);

// A new block of n + 1 bytes holding the first n bytes of z and a NUL; null when z is null, n is
// negative or memory runs out.
char* velmoDupStringN(const char* z, int n);

// Replaces the heap string *pz by the concatenation of the texts up to a null end marker:
// velmoJoinStrings(&zMsg, "no such table: ", zName, nullptr). The old *pz is freed first, so none
// of the texts may be *pz itself. *pz is null when the allocation fails.
void velmoJoinStrings(char** pz, const char* zFirst, ...);

// As velmoJoinStrings with (text, length) pairs up to a null text: a length of 0 or less means the
// whole text, and a NUL inside the first `length` bytes ends that text early.
void velmoJoinStringsN(char** pz, ...);

// ---------------------------------------------------------------------------------------------
// Text

// Removes SQL quotes in place: 'it''s' -> it's, "a""b" -> a"b, [a]]b] -> a]b. Text that does not
// start with a quote or '[' is left unchanged. Null is ignored.
void velmoUnquote(char* z);

// ASCII case-insensitive hash of the first n bytes of z (of the whole text when n <= 0): a
// non-negative integer, 0 for the empty text and for null. A 32-bit value that would stay negative
// when negated (the lowest one) hashes to 0.
int velmoNoCaseHash(const char* z, int n);

// Zero exactly when a and b are equal ignoring ASCII case. The sign is not an ordering.
int velmoNoCaseCmp(const char* a, const char* b);

// Zero when the first n bytes of a and b are equal ignoring ASCII case (a NUL in both ends the
// comparison early with equality).
int velmoNoCaseCmpN(const char* a, const char* b, int n);

// The numeric test: an optional sign, digits, and optionally a '.' with digits and then an
// exponent. The empty text and a lone sign pass; ".5", "1.", "1e5" and " 12" do not.
bool velmoLooksNumeric(const char* z);

// Orders two values given as text (either may be null): null first, then numbers by value, then
// other text byte-wise. Returns negative, 0 or positive.
int velmoValueCmp(const char* a, const char* b);

// Orders two sort keys: fields of a direction byte ('+' or '-'), a text and a NUL, ended by one
// more NUL. Numeric fields compare by value, other text with digit runs ordered as numbers,
// ignoring case first. A '-' field reverses the result it decides.
int velmoSortKeyCmp(const char* a, const char* b);

// Size of the buffer velmoRealToSortText needs: 13 characters and a NUL.
constexpr int VELMO_SORT_TEXT_SIZE = 14;

// Writes into z (VELMO_SORT_TEXT_SIZE bytes) a text whose byte-wise order is the numeric order of
// r. Positive infinity gives '0' and twelve '~' (above every finite value); negative infinity
// gives "-01" (below every finite value); NaN gives "0G0" and never more than these 14 bytes.
void velmoRealToSortText(double r, char* z);

// Case-sensitive GLOB: '*', '?', and sets "[...]" with ranges and '^' (bytes compare as unsigned
// values). No escape character. Neither matcher recurses: the work is at most proportional to
// the pattern length times the text length, whatever the pattern.
bool velmoGlobMatch(const char* zPattern, const char* zText);

// LIKE ignoring ASCII case: '%' and '_'. No escape character.
bool velmoLikeMatch(const char* zPattern, const char* zText);

// The fixed message of a result code; "unknown error" for any code outside 0..20.
const char* velmoResultText(int rc);

// ---------------------------------------------------------------------------------------------
// Byte order
//
// Every integer in a database or journal file is little-endian; only the integer keys of table
// records are big-endian. Code reading or writing file bytes uses these, never a struct copy.

inline uint16_t velmoGet16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t velmoGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void velmoPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void velmoPut32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t velmoGetBig32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t velmoGetBig64(const uint8_t* p) {
  return (static_cast<uint64_t>(velmoGetBig32(p)) << 32) | velmoGetBig32(p + 4);
}
inline void velmoPutBig32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ---------------------------------------------------------------------------------------------
// Fault injection (tests only)
//
// A test arms a fault kind with a count n: the n-th event of that kind from now on fails (n = 1:
// the very next one), and with `sticky` every later event fails too. The memory helpers consult
// VELMO_FAULT_ALLOC; os consults the I/O kinds. Nothing in the engine arms a fault. A failed
// allocation still counts in velmo_malloc_failed, so tests that trip it run in a child process.

enum VelmoFault {
  VELMO_FAULT_ALLOC,
  VELMO_FAULT_READ,
  VELMO_FAULT_WRITE,
  VELMO_FAULT_SYNC,
  VELMO_FAULT_KINDS
};

// Arms kind to fail at its n-th next event (n <= 0 disarms it) and clears its event count.
void velmoFaultArm(int kind, int n, bool sticky);

// Disarms every kind and clears every event count.
void velmoFaultReset();

// Counts one event of kind; true when that event must fail. Called by the layers at each event.
bool velmoFaultHit(int kind);

// Events of kind counted since it was last armed or reset.
int velmoFaultEvents(int kind);
