#include "format.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "main.h"
#include "util.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The conversion table

enum FormatKind : uint8_t {
  kInteger,     // d i o u x X b r: an int argument
  kPointer,     // p: a pointer argument, written as an unsigned decimal number
  kString,      // s
  kSqlString,   // q
  kCharArg,     // c
  kCharFormat,  // ': the character after it in the format
  kFixed,       // f
  kExponent,    // e E
  kGeneral,     // g G
  kStoreCount,  // n
  kPercent,     // %
};

struct FormatInfo {
  char cConv;           // the conversion character
  FormatKind kind;
  uint8_t base;         // integer conversions: the number base
  bool isSigned;        // a negative argument gets "-"; + and blank flags apply
  bool isOrdinal;       // r: digits followed by st, nd, rd or th
  const char* zDigits;  // integer conversions: the digit set; reals: the exponent letter
  const char* zPrefix;  // integer conversions: the alternate-form prefix, or null
};

// In lookup order.
constexpr FormatInfo kFormatInfo[] = {
    {'d', kInteger, 10, true, false, "0123456789", nullptr},
    {'s', kString, 0, false, false, nullptr, nullptr},
    {'q', kSqlString, 0, false, false, nullptr, nullptr},
    {'c', kCharArg, 0, false, false, nullptr, nullptr},
    {'o', kInteger, 8, false, false, "01234567", "0"},
    {'u', kInteger, 10, false, false, "0123456789", nullptr},
    {'x', kInteger, 16, false, false, "0123456789abcdef", "0x"},
    {'X', kInteger, 16, false, false, "0123456789ABCDEF", "0X"},
    {'r', kInteger, 10, false, true, "0123456789", nullptr},
    {'f', kFixed, 0, true, false, "e", nullptr},
    {'e', kExponent, 0, true, false, "e", nullptr},
    {'E', kExponent, 0, true, false, "E", nullptr},
    {'g', kGeneral, 0, true, false, "e", nullptr},
    {'G', kGeneral, 0, true, false, "E", nullptr},
    {'i', kInteger, 10, true, false, "0123456789", nullptr},
    {'n', kStoreCount, 0, false, false, nullptr, nullptr},
    {'%', kPercent, 0, false, false, nullptr, nullptr},
    {'b', kInteger, 2, false, false, "01", "0b"},
    {'p', kPointer, 10, false, false, "0123456789", nullptr},
    {'\'', kCharFormat, 0, false, false, nullptr, nullptr},
};

const FormatInfo* findConversion(char c) {
  for (const FormatInfo& info : kFormatInfo) {
    if (info.cConv == c) return &info;
  }
  return nullptr;
}

// Limits on width and precision. They bound the conversion buffer; the precision of "s" and
// "q" is a length limit on the caller's text and is not capped (those are never copied whole
// into the buffer).
constexpr int kMaxWidth = 990;
constexpr int kMaxPrecision = 960;

// Longest text a conversion builds in the buffer: "f" always writes the fixed form, so a value
// near the largest double (309 integer digits) with the largest precision, its sign and point.
// Everything else is shorter: integers up to the zero-padded width, "e" about 970 characters.
constexpr int kBufSize = 1 + 309 + 1 + kMaxPrecision + 32;

// "q" builds its text here when it fits, else in a heap block of exactly the size needed.
constexpr int kQuoteBufSize = 1000;

// Blanks are written in pieces of at most this many.
constexpr int kBlankRun = 120;
constexpr char kBlanks[kBlankRun + 1] =
    "                                                                                "
    "                                        ";
static_assert(sizeof kBlanks == kBlankRun + 1);

struct Flags {
  bool leftJustify;
  bool plusSign;
  bool blankSign;
  bool alternate;
  bool zeroPad;
  bool center;
};

// ---------------------------------------------------------------------------------------------
// Output

// The output function and the count of characters handed to it.
struct Output {
  velmo_format_output xOut;
  void* pArg;
  int64_t nCount;
};

// Hands n bytes to the output function, in pieces an int can count.
void emit(Output* p, const char* z, int64_t n) {
  while (n > 0) {
    int nPiece = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    p->xOut(p->pArg, z, nPiece);
    p->nCount += nPiece;
    z += nPiece;
    n -= nPiece;
  }
}

void emitBlanks(Output* p, int64_t n) {
  while (n > 0) {
    int nPiece = n > kBlankRun ? kBlankRun : static_cast<int>(n);
    emit(p, kBlanks, nPiece);
    n -= nPiece;
  }
}

// Writes z (n bytes) padded with blanks to width: on the left, on the right when left-justified,
// or half (rounded down) on the left and the rest on the right when centered.
void emitPadded(Output* p, const char* z, int64_t n, int width, const Flags& f) {
  int64_t nPad = width > n ? width - n : 0;
  int64_t nLeft = f.center ? nPad / 2 : f.leftJustify ? 0 : nPad;
  emitBlanks(p, nLeft);
  emit(p, z, n);
  emitBlanks(p, nPad - nLeft);
}

// ---------------------------------------------------------------------------------------------
// Integer conversions

// Writes v in the conversion's base into the end of zBuf (kBufSize bytes) and returns the first
// character; *pn receives the length. cSign is '-', '+', ' ' or 0.
char* formatInteger(char* zBuf, uint64_t v, char cSign, int precision, const FormatInfo* pInfo,
                    const Flags& f, int* pn) {
  char* zEnd = zBuf + kBufSize;
  char* z = zEnd;
  if (pInfo->isOrdinal) {
    // "th" for 0 and 4..9, and for 11, 12 and 13 whatever comes before them.
    uint64_t last = v % 10;
    bool isTeen = v % 100 >= 11 && v % 100 <= 13;
    const char* zSuffix = "th";
    if (!isTeen && last == 1) {
      zSuffix = "st";
    } else if (!isTeen && last == 2) {
      zSuffix = "nd";
    } else if (!isTeen && last == 3) {
      zSuffix = "rd";
    }
    *--z = zSuffix[1];
    *--z = zSuffix[0];
  }
  do {
    *--z = pInfo->zDigits[v % pInfo->base];
    v /= pInfo->base;
  } while (v > 0);
  while (zEnd - z < precision) *--z = '0';
  if (cSign != 0) *--z = cSign;
  if (f.alternate && pInfo->zPrefix != nullptr && z[0] != pInfo->zPrefix[0]) {
    for (int i = static_cast<int>(strlen(pInfo->zPrefix)) - 1; i >= 0; i--) {
      *--z = pInfo->zPrefix[i];
    }
  }
  VELMO_ASSERT(z >= zBuf);
  *pn = static_cast<int>(zEnd - z);
  return z;
}

// ---------------------------------------------------------------------------------------------
// Real conversions

// Hands out the digits of a value normalised to 1 <= v < 10, one at a time; after 16
// significant digits every further digit is '0' (a double holds no more).
struct DigitSource {
  double rValue;
  int nDigit;
};

char nextDigit(DigitSource* p) {
  if (p->nDigit >= 16) return '0';
  p->nDigit++;
  // Rounding in the scaling steps can leave the value a hair outside 0..10: clamp the digit so
  // the conversion to int never sees a value out of range.
  int digit = 0;
  if (p->rValue >= 9) {
    digit = 9;
  } else if (p->rValue > 0) {
    digit = static_cast<int>(p->rValue);
  }
  p->rValue = (p->rValue - digit) * 10.0;
  return static_cast<char>('0' + digit);
}

// Scales r > 0 to 1 <= r < 10 and returns the decimal exponent in *pExp; false when that takes
// more than 100 steps (an infinite value).
bool normaliseReal(double* pr, int* pExp) {
  double r = *pr;
  int exp = 0;
  int nStep = 0;
  while (r >= 1e8 && nStep <= 100) {
    r /= 1e8;
    exp += 8;
    nStep++;
  }
  while (r >= 10.0 && nStep <= 100) {
    r /= 10.0;
    exp++;
    nStep++;
  }
  while (r < 1e-7 && nStep <= 100) {
    r *= 1e8;
    exp -= 8;
    nStep++;
  }
  while (r < 1.0 && nStep <= 100) {
    r *= 10.0;
    exp--;
    nStep++;
  }
  *pr = r;
  *pExp = exp;
  return nStep <= 100;
}

// Strips trailing '0' characters, then a trailing '.', from the text ending before z.
char* removeTrailingZeros(char* zStart, char* z) {
  while (z > zStart && z[-1] == '0') z--;
  if (z > zStart && z[-1] == '.') z--;
  return z;
}

// Writes the real conversion of r into zBuf (kBufSize bytes) and returns its length. precision
// is -1 when none was given.
int formatReal(char* zBuf, double r, int precision, int width, const FormatInfo* pInfo,
               const Flags& f) {
  if (std::isnan(r)) {
    memcpy(zBuf, "NaN", 3);
    return 3;
  }
  if (precision < 0) precision = 6;
  char cSign = 0;
  if (r < 0) {
    cSign = '-';
    r = -r;
  } else if (f.plusSign) {
    cSign = '+';
  } else if (f.blankSign) {
    cSign = ' ';
  }
  FormatKind kind = pInfo->kind;
  if (kind == kGeneral && precision > 0) precision--;
  double rRounder = 0.5;
  for (int i = precision; i > 0 && rRounder > 0; i--) rRounder *= 0.1;
  if (kind == kFixed) r += rRounder;

  int exp = 0;
  if (r > 0 && !normaliseReal(&r, &exp)) {
    memcpy(zBuf, "NaN", 3);
    return 3;
  }
  if (kind != kFixed) {
    r += rRounder;
    if (r >= 10.0) {
      r /= 10.0;
      exp++;
    }
  }

  bool removeZeros = false;
  bool exponentOnZero = true;
  if (kind == kGeneral) {
    removeZeros = !f.alternate;
    exponentOnZero = false;
    if (exp < -4 || exp > precision) {
      kind = kExponent;
    } else {
      precision -= exp;
      kind = kFixed;
    }
  }
  bool hasPoint = precision > 0 || f.alternate;
  DigitSource digits = {r, 0};
  char* z = zBuf;
  if (cSign != 0) *z++ = cSign;
  char* zDigitStart = z;
  if (kind == kFixed) {
    if (exp < 0) {
      *z++ = '0';
    } else {
      for (; exp >= 0; exp--) *z++ = nextDigit(&digits);
    }
    if (hasPoint) *z++ = '.';
    for (exp++; exp < 0 && precision > 0; precision--, exp++) *z++ = '0';
    for (; precision > 0; precision--) *z++ = nextDigit(&digits);
    if (removeZeros && hasPoint) z = removeTrailingZeros(zDigitStart, z);
  } else {
    *z++ = nextDigit(&digits);
    if (hasPoint) *z++ = '.';
    for (; precision > 0; precision--) *z++ = nextDigit(&digits);
    if (removeZeros && hasPoint) z = removeTrailingZeros(zDigitStart, z);
    if (exp != 0 || exponentOnZero) {
      *z++ = pInfo->zDigits[0];
      if (exp < 0) {
        *z++ = '-';
        exp = -exp;
      } else {
        *z++ = '+';
      }
      if (exp >= 100) {
        *z++ = static_cast<char>('0' + exp / 100);
        exp %= 100;
      }
      *z++ = static_cast<char>('0' + exp / 10);
      *z++ = static_cast<char>('0' + exp % 10);
    }
  }
  int n = static_cast<int>(z - zBuf);
  // Zero padding goes between the sign and the digits.
  if (f.zeroPad && !f.leftJustify && n < width) {
    int nZero = width - n;
    int nSign = cSign != 0 ? 1 : 0;
    memmove(zBuf + nSign + nZero, zBuf + nSign, static_cast<size_t>(n - nSign));
    memset(zBuf + nSign, '0', static_cast<size_t>(nZero));
    n = width;
  }
  VELMO_ASSERT(n <= kBufSize);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Text conversions

// Length of z limited to nMax bytes (nMax < 0: no limit).
int64_t textLength(const char* z, int64_t nMax) {
  if (nMax < 0) return static_cast<int64_t>(strlen(z));
  return static_cast<int64_t>(strnlen(z, static_cast<size_t>(nMax)));
}

// Writes z (at most nMax bytes, nMax < 0: all) with every single quote doubled, padded. False
// when the heap block for a long text could not be had.
bool emitQuoted(Output* p, const char* z, int64_t nMax, int width, const Flags& f) {
  int64_t n = textLength(z, nMax);
  int64_t nQuote = 0;
  for (int64_t i = 0; i < n; i++) {
    if (z[i] == '\'') nQuote++;
  }
  int64_t nNeed = n + nQuote + 1;
  char zLocal[kQuoteBufSize];
  char* zOut = zLocal;
  if (nNeed > kQuoteBufSize) {
    // A size beyond an int is asked for as -1, which fails and is counted as any other failure.
    zOut = static_cast<char*>(velmoMemAlloc(nNeed > INT_MAX ? -1 : static_cast<int>(nNeed)));
    if (zOut == nullptr) return false;
  }
  int64_t j = 0;
  for (int64_t i = 0; i < n; i++) {
    zOut[j++] = z[i];
    if (z[i] == '\'') zOut[j++] = '\'';
  }
  zOut[j] = 0;
  emitPadded(p, zOut, j, width, f);
  if (zOut != zLocal) velmoMemFree(zOut);
  return true;
}

// Reads decimal digits at *pz into a value saturated at limit.
int64_t readNumber(const char** pz, int64_t limit) {
  int64_t v = 0;
  const char* z = *pz;
  while (*z >= '0' && *z <= '9') {
    v = v * 10 + (*z - '0');
    if (v > limit) v = limit;
    z++;
  }
  *pz = z;
  return v;
}

// ---------------------------------------------------------------------------------------------
// One conversion

// What comes between "%" and the conversion character.
struct Spec {
  Flags f;
  int width;          // 0..kMaxWidth
  int64_t precision;  // -1 when none was given; else up to INT_MAX, capped per conversion
};

// Reads flags, width, precision and size at *pz (just after the "%"), taking "*" values from
// the arguments. Both numbers are read as 64-bit values, so that neither INT_MIN from "*" nor a
// long run of digits can overflow before the limits apply.
void readSpec(const char** pz, va_list* pAp, Spec* pSpec) {
  const char* z = *pz;
  Flags f = {};
  for (;; z++) {
    if (*z == '-') {
      f.leftJustify = true;
    } else if (*z == '+') {
      f.plusSign = true;
    } else if (*z == ' ') {
      f.blankSign = true;
    } else if (*z == '#') {
      f.alternate = true;
    } else if (*z == '0') {
      f.zeroPad = true;
    } else if (*z == '=') {
      f.center = true;
    } else {
      break;
    }
  }
  int64_t width = 0;
  if (*z == '*') {
    width = va_arg(*pAp, int);
    if (width < 0) {
      f.leftJustify = true;
      width = -width;
    }
    z++;
  } else {
    width = readNumber(&z, kMaxWidth);
  }
  if (f.center) f.leftJustify = false;
  int64_t precision = -1;
  if (*z == '.') {
    z++;
    if (*z == '*') {
      precision = va_arg(*pAp, int);
      if (precision < 0) precision = -precision;
      z++;
    } else {
      precision = readNumber(&z, INT_MAX);
    }
  }
  if (*z == 'l') z++;
  pSpec->f = f;
  pSpec->width = width > kMaxWidth ? kMaxWidth : static_cast<int>(width);
  pSpec->precision = precision;
  *pz = z;
}

// The digits of an integer conversion, taking its argument.
void emitInteger(Output* p, const FormatInfo* pInfo, const Spec& spec, int precision,
                 va_list* pAp, char* zBuf) {
  uint64_t v = 0;
  char cSign = 0;
  if (pInfo->kind == kPointer) {
    v = reinterpret_cast<uintptr_t>(va_arg(*pAp, void*));
  } else if (pInfo->isSigned) {
    int64_t a = va_arg(*pAp, int);
    if (a < 0) {
      cSign = '-';
      a = -a;
    } else if (spec.f.plusSign) {
      cSign = '+';
    } else if (spec.f.blankSign) {
      cSign = ' ';
    }
    v = static_cast<uint64_t>(a);
  } else {
    v = static_cast<unsigned int>(va_arg(*pAp, int));
  }
  if (spec.f.zeroPad) {
    int nMin = cSign != 0 ? spec.width - 1 : spec.width;
    if (precision < nMin) precision = nMin;
  }
  int n = 0;
  char* zText = formatInteger(zBuf, v, cSign, precision, pInfo, spec.f, &n);
  emitPadded(p, zText, n, spec.width, spec.f);
}

// Writes the conversion pInfo with its arguments; *pz is just after the conversion character
// (a "'" conversion consumes the character that follows). zBuf has kBufSize bytes. False when
// formatting must stop with -1.
bool emitConversion(Output* p, const FormatInfo* pInfo, const Spec& spec, const char** pz,
                    va_list* pAp, char* zBuf) {
  const Flags& f = spec.f;
  int precision = spec.precision > kMaxPrecision ? kMaxPrecision
                                                 : static_cast<int>(spec.precision);
  switch (pInfo->kind) {
    case kInteger:
    case kPointer:
      emitInteger(p, pInfo, spec, precision, pAp, zBuf);
      break;
    case kFixed:
    case kExponent:
    case kGeneral: {
      int n = formatReal(zBuf, va_arg(*pAp, double), precision, spec.width, pInfo, f);
      emitPadded(p, zBuf, n, spec.width, f);
      break;
    }
    case kString: {
      // The precision limits the caller's text and is taken whole: the text is never copied.
      const char* zArg = va_arg(*pAp, const char*);
      if (zArg == nullptr) zArg = "(null)";
      emitPadded(p, zArg, textLength(zArg, spec.precision), spec.width, f);
      break;
    }
    case kSqlString: {
      const char* zArg = va_arg(*pAp, const char*);
      if (zArg == nullptr) zArg = "(NULL)";
      if (!emitQuoted(p, zArg, spec.precision, spec.width, f)) return false;
      break;
    }
    case kCharArg:
    case kCharFormat: {
      char c = pInfo->kind == kCharArg ? static_cast<char>(va_arg(*pAp, int)) : *(*pz)++;
      int n = precision < 0 ? 1 : precision;
      memset(zBuf, c, static_cast<size_t>(n));
      emitPadded(p, zBuf, n, spec.width, f);
      break;
    }
    case kStoreCount: {
      // The count goes only to a pointer the caller passed; a null one is skipped.
      int* pCount = va_arg(*pAp, int*);
      if (pCount != nullptr) *pCount = p->nCount > INT_MAX ? INT_MAX : static_cast<int>(p->nCount);
      break;
    }
    case kPercent:
      emitPadded(p, "%", 1, spec.width, f);
      break;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The formatter

int velmoFormat(velmo_format_output xOut, void* pArg, const char* zFormat, va_list ap) {
  Output out = {xOut, pArg, 0};
  char zBuf[kBufSize];
  va_list args;
  va_copy(args, ap);
  int rc = 0;
  const char* z = zFormat != nullptr ? zFormat : "";
  for (;;) {
    const char* zRun = z;
    z += strcspn(z, "%");
    emit(&out, zRun, z - zRun);
    if (*z == 0) break;
    z++;
    if (*z == 0) {
      emit(&out, "%", 1);
      rc = -1;
      break;
    }
    Spec spec;
    readSpec(&z, &args, &spec);
    const FormatInfo* pInfo = findConversion(*z);
    if (pInfo == nullptr || (pInfo->kind == kCharFormat && z[1] == 0)) {
      // Unknown conversion (or "'" with no character after it): written as it stands, unpadded.
      emit(&out, "%", 1);
      if (*z != 0) emit(&out, z++, 1);
      continue;
    }
    z++;
    if (!emitConversion(&out, pInfo, spec, &z, &args, zBuf)) {
      rc = -1;
      break;
    }
  }
  va_end(args);
  if (rc != 0) return rc;
  return out.nCount > INT_MAX ? INT_MAX : static_cast<int>(out.nCount);
}

// ---------------------------------------------------------------------------------------------
// Formatting into a new heap text

void velmoFormatBufferInit(FormatBuffer* p, char* zBase) {
  p->zBase = zBase;
  p->zText = zBase;
  p->nLength = 0;
  p->nAlloc = VELMO_FORMAT_BASE_SIZE;
  zBase[0] = 0;
}

void velmoFormatBufferAppend(void* pArg, const char* z, int n) {
  FormatBuffer* p = static_cast<FormatBuffer*>(pArg);
  if (p->zText == nullptr || n <= 0) return;
  int64_t nNeed = static_cast<int64_t>(p->nLength) + n + 1;
  if (nNeed > p->nAlloc) {
    // Grow to leave as much room again as this piece took; never past what an int can size.
    int64_t nNew = static_cast<int64_t>(p->nLength) + 2 * static_cast<int64_t>(n) + 1;
    if (nNew > INT_MAX) nNew = nNeed;
    int nAsk = nNew > INT_MAX ? -1 : static_cast<int>(nNew);
    char* zNew = nullptr;
    if (p->zText == p->zBase) {
      zNew = static_cast<char*>(velmoMemAlloc(nAsk));
      if (zNew != nullptr) memcpy(zNew, p->zBase, static_cast<size_t>(p->nLength));
    } else {
      zNew = static_cast<char*>(velmoMemRealloc(p->zText, nAsk));
      if (zNew == nullptr) velmoMemFree(p->zText);
    }
    if (zNew == nullptr) {
      p->zText = nullptr;
      p->nLength = 0;
      p->nAlloc = 0;
      return;
    }
    p->zText = zNew;
    p->nAlloc = nAsk;
  }
  memcpy(p->zText + p->nLength, z, static_cast<size_t>(n));
  p->nLength += n;
  p->zText[p->nLength] = 0;
}

char* velmo_format_new(const char* zFormat, va_list ap) {
  char zBase[VELMO_FORMAT_BASE_SIZE];
  FormatBuffer buf;
  velmoFormatBufferInit(&buf, zBase);
  int nFailedBefore = velmo_malloc_failed;
  int n = velmoFormat(velmoFormatBufferAppend, &buf, zFormat, ap);
  (void)n;  // -1 for a lone "%" at the end still leaves a usable text; memory is checked below
  bool failed = velmo_malloc_failed != nFailedBefore || buf.zText == nullptr;
  if (failed) {
    if (buf.zText != nullptr && buf.zText != zBase) velmoMemFree(buf.zText);
    return nullptr;
  }
  if (buf.zText == zBase) {
    char* zText = static_cast<char*>(velmoMemAlloc(buf.nLength + 1));
    if (zText != nullptr) memcpy(zText, zBase, static_cast<size_t>(buf.nLength) + 1);
    return zText;
  }
  char* zText = static_cast<char*>(velmoMemRealloc(buf.zText, buf.nLength + 1));
  if (zText == nullptr) velmoMemFree(buf.zText);
  return zText;
}

// ---------------------------------------------------------------------------------------------
// Formatted statements

int velmo_run_vfmt(velmo* db, const char* zFormat, velmo_row_callback xCallback, void* pArg,
                   char** pzErrMsg, va_list ap) {
  if (zFormat == nullptr) return velmo_run(db, nullptr, xCallback, pArg, pzErrMsg);
  // A short statement runs from this frame's buffer; a long one from the heap block it grew into.
  char zBase[VELMO_FORMAT_BASE_SIZE];
  FormatBuffer buf;
  velmoFormatBufferInit(&buf, zBase);
  int nFailedBefore = velmo_malloc_failed;
  (void)velmoFormat(velmoFormatBufferAppend, &buf, zFormat, ap);  // a lone "%" still runs
  if (velmo_malloc_failed != nFailedBefore || buf.zText == nullptr) {
    if (buf.zText != nullptr && buf.zText != zBase) velmoMemFree(buf.zText);
    if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
    return velmoReportFormatFailure(db, pzErrMsg);
  }
  int rc = velmo_run(db, buf.zText, xCallback, pArg, pzErrMsg);
  if (buf.zText != zBase) velmoMemFree(buf.zText);
  return rc;
}

int velmo_run_fmt(velmo* db, const char* zFormat, velmo_row_callback xCallback, void* pArg,
                  char** pzErrMsg, ...) {
  va_list ap;
  va_start(ap, pzErrMsg);
  int rc = velmo_run_vfmt(db, zFormat, xCallback, pArg, pzErrMsg, ap);
  va_end(ap);
  return rc;
}

int velmoReportFormatFailure(velmo* db, char** pzErrMsg) {
  int rc = velmo_run(db, "", nullptr, nullptr, pzErrMsg);
  if (rc == VELMO_OK) {
    rc = VELMO_NO_MEMORY;
    if (pzErrMsg != nullptr) velmoJoinStrings(pzErrMsg, "out of memory", nullptr);
  }
  return rc;
}
