#include "util.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

// ---------------------------------------------------------------------------------------------
// Internal invariants

void velmoAssertFailed(const char* zExpr, const char* zFile, int line) {
  fprintf(stderr, "VELMO_ASSERT failed: %s, file %s, line %d\n", zExpr, zFile, line);
  fflush(stderr);
  abort();
}

// ---------------------------------------------------------------------------------------------
// Fault injection

namespace {

struct FaultSwitch {
  int64_t nEvent;  // events counted since the last arm or reset (64 bits: never wraps)
  int target;      // event number that fails; 0 when disarmed
  bool sticky;     // every event after the target fails too
};

FaultSwitch aFault[VELMO_FAULT_KINDS];

}  // namespace

void velmoFaultArm(int kind, int n, bool sticky) {
  VELMO_ASSERT(kind >= 0 && kind < VELMO_FAULT_KINDS);
  aFault[kind].nEvent = 0;
  aFault[kind].target = n > 0 ? n : 0;
  aFault[kind].sticky = n > 0 && sticky;
}

void velmoFaultReset() {
  for (FaultSwitch& f : aFault) f = FaultSwitch{0, 0, false};
}

bool velmoFaultHit(int kind) {
  VELMO_ASSERT(kind >= 0 && kind < VELMO_FAULT_KINDS);
  FaultSwitch& f = aFault[kind];
  f.nEvent++;
  if (f.target == 0) return false;
  return f.nEvent == f.target || (f.sticky && f.nEvent > f.target);
}

int velmoFaultEvents(int kind) {
  VELMO_ASSERT(kind >= 0 && kind < VELMO_FAULT_KINDS);
  return aFault[kind].nEvent > INT_MAX ? INT_MAX : static_cast<int>(aFault[kind].nEvent);
}

// ---------------------------------------------------------------------------------------------
// Memory

int velmo_malloc_failed = 0;

void* velmoMemAllocRaw(int n) {
  if (n < 0 || velmoFaultHit(VELMO_FAULT_ALLOC)) {
    velmo_malloc_failed++;
    return nullptr;
  }
  // malloc(0) may answer null, which would read as a failure: ask for one byte instead.
  void* p = malloc(n > 0 ? static_cast<size_t>(n) : 1);
  if (p == nullptr) velmo_malloc_failed++;
  return p;
}

void* velmoMemAlloc(int n) {
  void* p = velmoMemAllocRaw(n);
  if (p != nullptr) memset(p, 0, n > 0 ? static_cast<size_t>(n) : 1);
  return p;
}

void velmoMemFree(void* p) {
  free(p);
}

void* velmoMemRealloc(void* p, int n) {
  if (p == nullptr) return velmoMemAlloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  if (n < 0 || velmoFaultHit(VELMO_FAULT_ALLOC)) {
    velmo_malloc_failed++;
    return nullptr;
  }
  void* pNew = realloc(p, static_cast<size_t>(n));
  if (pNew == nullptr) velmo_malloc_failed++;
  return pNew;
}

char* velmoDupString(const char* z) {
  if (z == nullptr) return nullptr;
  size_t n = strlen(z);
  if (n >= INT_MAX) return static_cast<char*>(velmoMemAlloc(-1));
  return velmoDupStringN(z, static_cast<int>(n));
}

char* velmoDupStringN(const char* z, int n) {
  if (z == nullptr || n < 0) return nullptr;
  char* zNew = static_cast<char*>(velmoMemAlloc(n < INT_MAX ? n + 1 : -1));
  if (zNew != nullptr) memcpy(zNew, z, static_cast<size_t>(n));  // the NUL is already there
  return zNew;
}

// The length of a text argument of velmoJoinStringsN: a length of 0 or less means the whole text,
// and a NUL ends the text early.
static size_t joinPieceLength(const char* z, int n) {
  return n > 0 ? strnlen(z, n) : strlen(z);
}

// Allocates the result of a join of nTotal bytes, or null (counted) when it cannot be had.
static char* joinAlloc(size_t nTotal) {
  return static_cast<char*>(velmoMemAlloc(nTotal < INT_MAX ? static_cast<int>(nTotal) + 1 : -1));
}

void velmoJoinStrings(char** pz, const char* zFirst, ...) {
  velmoMemFree(*pz);
  *pz = nullptr;
  va_list ap;
  size_t nTotal = 0;
  va_start(ap, zFirst);
  for (const char* z = zFirst; z != nullptr; z = va_arg(ap, const char*)) nTotal += strlen(z);
  va_end(ap);
  char* zOut = joinAlloc(nTotal);
  if (zOut == nullptr) return;
  size_t iOut = 0;
  va_start(ap, zFirst);
  for (const char* z = zFirst; z != nullptr; z = va_arg(ap, const char*)) {
    size_t n = strlen(z);
    memcpy(zOut + iOut, z, n);
    iOut += n;
  }
  va_end(ap);
  *pz = zOut;
}

void velmoJoinStringsN(char** pz, ...) {
  velmoMemFree(*pz);
  *pz = nullptr;
  va_list ap;
  size_t nTotal = 0;
  va_start(ap, pz);
  for (const char* z = va_arg(ap, const char*); z != nullptr; z = va_arg(ap, const char*)) {
    nTotal += joinPieceLength(z, va_arg(ap, int));
  }
  va_end(ap);
  char* zOut = joinAlloc(nTotal);
  if (zOut == nullptr) return;
  size_t iOut = 0;
  va_start(ap, pz);
  for (const char* z = va_arg(ap, const char*); z != nullptr; z = va_arg(ap, const char*)) {
    size_t n = joinPieceLength(z, va_arg(ap, int));
    memcpy(zOut + iOut, z, n);
    iOut += n;
  }
  va_end(ap);
  *pz = zOut;
}

// ---------------------------------------------------------------------------------------------
// Case folding, dequoting, hashing and comparison ignoring case

namespace {

// Maps every byte to itself except 'A'..'Z', which map to 'a'..'z'. All case-insensitive work
// folds through this table and nothing else.
struct FoldTable {
  uint8_t a[256];
  constexpr FoldTable() : a() {
    for (int i = 0; i < 256; i++) {
      a[i] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    }
  }
};
constexpr FoldTable kFold;

inline uint8_t fold(uint8_t c) {
  return kFold.a[c];
}

}  // namespace

void velmoUnquote(char* z) {
  if (z == nullptr) return;
  char quote;
  switch (z[0]) {
    case '\'':
    case '"':
      quote = z[0];
      break;
    case '[':
      quote = ']';
      break;
    default:
      return;
  }
  // A doubled closing quote stands for one quote character; a single one ends the text. Text
  // without its closing quote (the tokenizer makes none) simply ends at its NUL.
  int i = 1;
  int j = 0;
  while (z[i] != '\0') {
    if (z[i] == quote) {
      if (z[i + 1] != quote) break;
      z[j++] = quote;
      i += 2;
    } else {
      z[j++] = z[i++];
    }
  }
  z[j] = '\0';
}

int velmoNoCaseHash(const char* z, int n) {
  if (z == nullptr) return 0;
  size_t nByte = n > 0 ? static_cast<size_t>(n) : strlen(z);
  uint32_t h = 0;
  for (size_t i = 0; i < nByte; i++) {
    h = h ^ (h << 3) ^ fold(static_cast<uint8_t>(z[i]));
  }
  // Negative values are negated. The one value that has no positive counterpart (the lowest
  // 32-bit integer) becomes 0, so that the result is never negative.
  if (h & 0x80000000u) h = (0u - h) & 0x7fffffffu;
  return static_cast<int>(h);
}

int velmoNoCaseCmp(const char* a, const char* b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
  while (*x != 0 && fold(*x) == fold(*y)) {
    x++;
    y++;
  }
  return *x - *y;
}

int velmoNoCaseCmpN(const char* a, const char* b, int n) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
  while (n > 0 && *x != 0 && fold(*x) == fold(*y)) {
    x++;
    y++;
    n--;
  }
  return n <= 0 ? 0 : *x - *y;
}

// ---------------------------------------------------------------------------------------------
// Numbers and values

static inline bool isDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

bool velmoLooksNumeric(const char* zText) {
  const uint8_t* z = reinterpret_cast<const uint8_t*>(zText);
  if (*z == '+' || *z == '-') z++;
  if (!isDigit(*z)) return *z == 0;
  while (isDigit(*z)) z++;
  if (*z == '.') {
    z++;
    if (!isDigit(*z)) return false;
    while (isDigit(*z)) z++;
    // An exponent is accepted only after a fraction.
    if (*z == 'e' || *z == 'E') {
      z++;
      if (*z == '+' || *z == '-') z++;
      if (!isDigit(*z)) return false;
      while (isDigit(*z)) z++;
    }
  }
  return *z == 0;
}

// Reads a text of an optional sign and 1 to 15 digits, which a double holds exactly.
static bool shortInteger(const char* zText, int64_t* pValue) {
  const uint8_t* z = reinterpret_cast<const uint8_t*>(zText);
  bool negative = *z == '-';
  if (*z == '+' || *z == '-') z++;
  int64_t v = 0;
  int nDigit = 0;
  for (; isDigit(*z); z++, nDigit++) {
    if (nDigit == 15) return false;
    v = v * 10 + (*z - '0');
  }
  if (*z != 0 || nDigit == 0) return false;
  *pValue = negative ? -v : v;
  return true;
}

// Compares two texts that passed the numeric test by value. Integers (the common case) are
// compared without converting them to doubles, with the same outcome.
static int numericCmp(const char* a, const char* b) {
  int64_t i = 0;
  int64_t j = 0;
  if (shortInteger(a, &i) && shortInteger(b, &j)) return i < j ? -1 : i > j ? 1 : 0;
  double x = strtod(a, nullptr);
  double y = strtod(b, nullptr);
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

int velmoValueCmp(const char* a, const char* b) {
  if (a == nullptr) return b != nullptr ? -1 : 0;
  if (b == nullptr) return 1;
  bool aNumeric = velmoLooksNumeric(a);
  bool bNumeric = velmoLooksNumeric(b);
  if (aNumeric) return bNumeric ? numericCmp(a, b) : -1;
  if (bNumeric) return 1;
  return strcmp(a, b);
}

// ---------------------------------------------------------------------------------------------
// Sort keys
//
// sortTextCmp orders text so that digit runs compare as numbers, with signs and decimal
// fractions. A small state machine follows the common prefix of the two texts and decides how the
// first differing bytes compare.

namespace {

// Byte classes: 0 other, 1 white space (tab, line feed, form feed, space), 2 digit, 3 '-', 4 '.'.
struct SortClassTable {
  uint8_t a[256];
  constexpr SortClassTable() : a() {
    a[uint8_t{'\t'}] = 1;
    a[uint8_t{'\n'}] = 1;
    a[uint8_t{'\f'}] = 1;
    a[uint8_t{' '}] = 1;
    for (int c = '0'; c <= '9'; c++) a[c] = 2;
    a[uint8_t{'-'}] = 3;
    a[uint8_t{'.'}] = 4;
  }
};
constexpr SortClassTable kSortClass;

// States: 0 at the start or after white space, 1 inside a word, 2 in the integer part of a
// number, 3 in the integer part of a negative number, 4 in the fraction of a number, 5 in the
// fraction of a negative number. Row: state; column: class of the common byte.
constexpr uint8_t kSortState[6][5] = {
    {1, 0, 2, 3, 1}, {1, 0, 2, 1, 1}, {1, 0, 2, 1, 4},
    {1, 0, 3, 1, 5}, {1, 0, 4, 1, 1}, {1, 0, 5, 1, 1},
};

int digitRunLength(const uint8_t* z) {
  int n = 0;
  while (isDigit(z[n])) n++;
  return n;
}

// The ordering within a number's integer part (states 2 and 3, before any negation).
int integerPartCmp(const uint8_t* x, const uint8_t* y, int ca, int cb) {
  bool aDigit = isDigit(static_cast<uint8_t>(ca));
  bool bDigit = isDigit(static_cast<uint8_t>(cb));
  if (aDigit && bDigit) {
    int diff = digitRunLength(x + 1) - digitRunLength(y + 1);  // the longer run is the larger
    return diff != 0 ? diff : ca - cb;
  }
  if (aDigit) return 1;
  if (bDigit) return -1;
  return ca == '.' ? 1 : -1;
}

int sortTextCmp(const char* zX, const char* zY, bool noCase) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(zX);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(zY);
  int state = 0;
  int ca;
  int cb;
  for (;;) {
    ca = noCase ? fold(*x) : *x;
    cb = noCase ? fold(*y) : *y;
    if (ca != cb || ca == 0) break;
    state = kSortState[state][kSortClass.a[ca]];
    x++;
    y++;
  }
  if (noCase) {
    // The six characters between the upper-case and lower-case letters order against letters by
    // their own byte values, as they do when case counts.
    if (ca >= 91 && ca <= 96) cb = *y;
    if (cb >= 91 && cb <= 96) ca = *x;
  }
  if (state <= 1 && isDigit(static_cast<uint8_t>(ca)) && isDigit(static_cast<uint8_t>(cb))) {
    state = 2;
  }
  switch (state) {
    case 2:
    case 3: {
      // Two bytes that are neither digits nor '.' end the number: their order stands as it is.
      if (!isDigit(static_cast<uint8_t>(ca)) && !isDigit(static_cast<uint8_t>(cb)) && ca != '.' &&
          cb != '.') {
        return ca - cb;
      }
      int r = integerPartCmp(x, y, ca, cb);
      return state == 3 ? -r : r;
    }
    case 5:
      return cb - ca;  // in a negative fraction the larger digit belongs to the smaller number
    default:
      return ca - cb;
  }
}

// The length of z when it is a plain count: 1 to 15 digits, the first not 0 unless it is the only
// one; otherwise -1.
static inline int plainCountLength(const char* z) {
  int n = 0;
  while (n < 16 && isDigit(static_cast<uint8_t>(z[n]))) n++;
  if (n == 0 || n == 16 || z[n] != 0 || (z[0] == '0' && n > 1)) return -1;
  return n;
}

// Compares one field of two sort keys; zero when the fields are equal.
int sortFieldCmp(const char* x, const char* y) {
  // Two plain counts (the usual row numbers and identifiers) compare as numbers by their lengths,
  // then as texts: numericCmp's outcome without its conversions.
  int nx = plainCountLength(x);
  int ny = nx >= 0 ? plainCountLength(y) : -1;
  if (ny >= 0) {
    if (nx != ny) return nx < ny ? -1 : 1;
    int r = memcmp(x, y, static_cast<size_t>(nx));
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  if (strcmp(x, y) == 0) return 0;  // the same text is the same value under either order
  bool xNumeric = velmoLooksNumeric(x);
  bool yNumeric = velmoLooksNumeric(y);
  if (xNumeric) return yNumeric ? numericCmp(x, y) : -1;
  if (yNumeric) return 1;
  int r = sortTextCmp(x, y, true);
  return r != 0 ? r : sortTextCmp(x, y, false);
}

}  // namespace

int velmoSortKeyCmp(const char* a, const char* b) {
  int r = 0;
  while (r == 0 && a[0] != 0 && b[0] != 0) {
    r = sortFieldCmp(a + 1, b + 1);
    if (r == 0) {
      // Each key steps past its own field: equal numbers may be written with different lengths.
      a += strlen(a + 1) + 2;
      b += strlen(b + 1) + 2;
    }
  }
  return a[0] == '-' ? -r : r;
}

// ---------------------------------------------------------------------------------------------
// Real numbers as sortable text
//
// The text is a sign character ('-' or '0'), a biased exponent of base 64 in two digits and up
// to ten mantissa digits of base 64, all from an alphabet whose byte values increase. Negative
// numbers have their exponent and mantissa mirrored so that larger magnitudes sort lower.

static const char kSortDigits[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz|~";
static_assert(sizeof(kSortDigits) == 65);

void velmoRealToSortText(double r, char* z) {
  int i = 0;
  if (r < 0.0) {
    z[i++] = '-';
    r = -r;
  } else {
    z[i++] = '0';
  }
  // Bring r into [1/128, 0.5) with exponent e of base 64. Every comparison is false for NaN,
  // which therefore leaves both loops at once, gets no mantissa digits below and ends as "0G0".
  int e = 0;
  if (r == 0.0) {
    e = -1024;
  } else if (r < 0.0078125) {
    while (r < 0.0078125 && e > -1024) {
      r *= 64.0;
      e--;
    }
  } else if (r >= 0.5) {
    while (r >= 0.5 && e < 1023) {
      r /= 64.0;
      e++;
    }
  }
  if (z[0] == '-') {
    e = -e;
    r = -r;
  }
  r += 0.5;
  e += 1024;
  if (r == 1.0) {
    // The largest finite value below 0.5 * 64^k has r just under 0.5, and r + 0.5 rounds up to
    // exactly 1. Carry into the next exponent, as the rounding does, instead of ending up among
    // the infinities: the text is then that of 0.5 * 64^k.
    r = 0.5078125;
    e++;
  }
  if (e >= 2048 || r >= 1.0) {  // positive infinity
    memset(z + i, '~', 12);
    z[i + 12] = '\0';
    return;
  }
  // e is in 0..2047 here (negative infinity ends with e = 1 and no mantissa digits).
  z[i++] = kSortDigits[(e / 64) % 64];
  z[i++] = kSortDigits[e % 64];
  for (int k = 0; k < 10 && r > 0.0; k++) {
    r *= 64.0;
    int d = static_cast<int>(r);  // 0 <= r < 64, as r < 1 before the step
    z[i++] = kSortDigits[d];
    r -= d;
  }
  z[i] = '\0';
}

// ---------------------------------------------------------------------------------------------
// GLOB and LIKE
//
// Both matchers walk pattern and text once, remembering only the most recent run of '*' (or '%').
// When the pattern fails after such a run, the run is made to swallow one more text character
// and the rest of the pattern is tried again from there. Every other pattern element matches
// exactly one character, so earlier runs never need to be revisited: this gives the same answer
// as trying every split, with no recursion and at most (pattern length) x (text length) steps.

namespace {

// Matches c against the set that starts at *pz ('['); advances *pz past the closing ']'.
// A pattern that ends before the ']' never matches.
bool globSetMatch(const uint8_t** pz, uint8_t c) {
  const uint8_t* p = *pz + 1;
  bool invert = false;
  if (*p == '^') {
    invert = true;
    p++;
  }
  bool seen = false;
  int prior = -1;  // the member before the current byte, -1 where a '-' cannot make a range
  if (*p == ']') {
    seen = c == ']';
    prior = ']';
    p++;
  }
  while (*p != 0 && *p != ']') {
    if (*p == '-' && prior >= 0 && p[1] != 0 && p[1] != ']') {
      if (prior <= c && c <= p[1]) seen = true;
      prior = -1;  // a '-' right after a range is a member of its own
      p += 2;
    } else {
      if (*p == c) seen = true;
      prior = *p;
      p++;
    }
  }
  if (*p == 0) return false;
  *pz = p + 1;
  return seen != invert;
}

// The first position at or after z where the text byte (folded when noCase) equals c (already
// folded); null when there is none.
const uint8_t* findByte(const uint8_t* z, uint8_t c, bool noCase) {
  while (*z != 0 && (noCase ? fold(*z) : *z) != c) z++;
  return *z != 0 ? z : nullptr;
}

}  // namespace

namespace {

// What tells GLOB from LIKE.
struct MatchDialect {
  uint8_t any;  // matches any run of characters: '*' or '%'
  uint8_t one;  // matches one character: '?' or '_'
  bool noCase;  // bytes are folded before they are compared
  bool sets;    // '[' opens a set
};

// The byte as the dialect compares it.
inline uint8_t dialectByte(const MatchDialect& d, uint8_t c) {
  return d.noCase ? fold(c) : c;
}

// Where the pattern p, which follows a run of `any`, can next be tried from text position t:
// at t itself before a set, else at the next text byte equal to p's first byte. Null when there
// is no such place.
const uint8_t* nextTry(const MatchDialect& d, const uint8_t* p, const uint8_t* t) {
  if (d.sets && *p == '[') return t;
  return findByte(t, dialectByte(d, *p), d.noCase);
}

bool patternMatch(const char* zPattern, const char* zText, const MatchDialect& d) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(zPattern);
  const uint8_t* t = reinterpret_cast<const uint8_t*>(zText);
  const uint8_t* pResume = nullptr;  // the pattern after the latest run of `any`
  const uint8_t* tResume = nullptr;  // where the text is tried against it
  for (;;) {
    if (*p == d.any) {
      while (*p == d.any || *p == d.one) {
        if (*p == d.one && *t++ == 0) return false;
        p++;
      }
      if (*p == 0) return true;
      t = nextTry(d, p, t);
      if (t == nullptr) return false;
      pResume = p;
      tResume = t;
      continue;
    }
    bool ok;
    if (*p == 0 || *t == 0) {
      if (*p == 0 && *t == 0) return true;
      ok = false;
    } else if (d.sets && *p == '[') {
      ok = globSetMatch(&p, *t);
    } else {
      ok = *p == d.one || dialectByte(d, *p) == dialectByte(d, *t);
      p++;
    }
    if (ok) {
      t++;
      continue;
    }
    // Let the latest run swallow one more character and try the rest again from there.
    if (pResume == nullptr || *tResume == 0) return false;
    tResume = nextTry(d, pResume, tResume + 1);
    if (tResume == nullptr) return false;
    p = pResume;
    t = tResume;
  }
}

}  // namespace

bool velmoGlobMatch(const char* zPattern, const char* zText) {
  return patternMatch(zPattern, zText, MatchDialect{'*', '?', false, true});
}

bool velmoLikeMatch(const char* zPattern, const char* zText) {
  return patternMatch(zPattern, zText, MatchDialect{'%', '_', true, false});
}

// ---------------------------------------------------------------------------------------------
// Result codes

const char* velmoResultText(int rc) {
  static const char* const azText[] = {
      "not an error",
      "SQL logic error or missing database",
      "internal VELMO implementation flaw",
      "access permission denied",
      "callback requested query abort",
      "database is locked",
      "database table is locked",
      "out of memory",
      "attempt to write a readonly database",
      "interrupted",
      "disk I/O error",
      "database disk image is malformed",
      "table or record not found",
      "database is full",
      "unable to open database file",
      "database locking protocol failure",
      "table contains no data",
      "database schema has changed",
      "too much data for one table row",
      "constraint failed",
      "datatype mismatch",
  };
  static_assert(std::size(azText) == VELMO_TYPE_MISMATCH + 1);
  if (rc < 0 || rc > VELMO_TYPE_MISMATCH) return "unknown error";
  return azText[rc];
}
