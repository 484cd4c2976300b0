// format: the engine's printf-style formatter, and formatting into a new heap text.
//
// It owns `velmoFormat`, which turns a format and its arguments into pieces of text handed to an
// output function, and `velmo_format_new`, which collects those pieces in a growable
// `FormatBuffer` and returns them as one heap string. Beside the standard conversions it knows
// "q" (a text with its single quotes doubled, for SQL literals), "r" (ordinals: 1st, 2nd, ...),
// "b" (binary), "'" (a character from the format) and the centering flag "=". It sits on util
// only: it knows nothing of connections or SQL; the formatted run and table calls are in table.
//
// Conversions, after "%": flags "-" (left-justify), "+" and blank (sign of non-negative signed
// numbers), "#" (alternate form), "0" (zero padding), "=" (center); a width (digits or "*", at
// most 990); a precision ("." then digits or "*"; at most 960, except for "s" and "q", where it
// is the caller's length limit and is taken whole); one optional "l", which changes nothing.
//
//   d i        int, signed decimal           s   text; "(null)" for a null pointer
//   u          int as unsigned decimal       q   text with ' doubled; "(NULL)" for a null pointer
//   o x X b    int in base 8, 16, 16, 2      c   low byte of an int, precision = repeat count
//   r          int as an ordinal (1st)       '   the next format character, repeated as for c
//   p          a pointer, unsigned decimal   n   stores the count so far into the int* argument
//   f e E g G  double                        %   a percent sign
//
// Integers are 32 bits: "d", "i", "u", "o", "x", "X", "b", "r" and "c" read an int argument
// (also after "l"), "p" a pointer, the real conversions a double. Reals are written from at most
// 16 significant digits, later ones as "0"; an infinite value or NaN gives "NaN".
#pragma once

#include <cstdarg>
#include <cstdint>

#include "velmo.h"

// Receives every piece of formatted output: n bytes at z, not NUL-terminated (n >= 1).
typedef void (*velmo_format_output)(void* pArg, const char* z, int n);

// Formats zFormat with the arguments in ap, handing the text to xOut piece by piece. Returns the
// number of characters output, or -1 when the format ends in a lone "%" (which is still output)
// or when a "q" conversion could not get the memory it needed (output stops there; the failure
// is counted in velmo_malloc_failed). A count beyond INT_MAX is reported as INT_MAX; a null
// format outputs nothing.
int velmoFormat(velmo_format_output xOut, void* pArg, const char* zFormat, va_list ap);

// Size of the initial buffer of a FormatBuffer, normally on the caller's stack.
constexpr int VELMO_FORMAT_BASE_SIZE = 200;

// A growable text: starts in the caller's buffer zBase and moves to a heap block (engine
// allocator) once it outgrows it. zText is null once an allocation has failed; further output
// is then dropped. The text is kept NUL-terminated.
struct FormatBuffer {
  char* zBase;     // the caller's buffer of VELMO_FORMAT_BASE_SIZE bytes (borrowed)
  char* zText;     // the current buffer: zBase, a heap block, or null after a failure
  int32_t nLength; // characters stored so far, NUL not counted
  int32_t nAlloc;  // size of the current buffer
};

// Starts p on the caller's buffer zBase of VELMO_FORMAT_BASE_SIZE bytes.
void velmoFormatBufferInit(FormatBuffer* p, char* zBase);

// A velmo_format_output appending to the FormatBuffer pArg.
void velmoFormatBufferAppend(void* pArg, const char* z, int n);

// The formatted text as a new heap string (caller frees with velmoMemFree), or null when memory
// ran out while formatting (the failure is counted in velmo_malloc_failed). A format ending in a
// lone "%" still gives its text.
char* velmo_format_new(const char* zFormat, va_list ap);

// velmo_run_fmt with an argument list. A null format is passed on to velmo_run as a null text.
// When memory runs out while formatting, the failure is reported by velmoReportFormatFailure.
[[nodiscard]] int velmo_run_vfmt(velmo* db, const char* zFormat, velmo_row_callback xCallback,
                                 void* pArg, char** pzErrMsg, va_list ap);

// Reports a text that could not be formatted for lack of memory: runs the empty text, so that
// the connection settles the failure as velmo_run settles every failed allocation (rollback of
// an open transaction, VELMO_NO_MEMORY with "out of memory" in *pzErrMsg, which may be null).
// Never returns VELMO_OK. Requires: velmo_malloc_failed is not 0.
[[nodiscard]] int velmoReportFormatFailure(velmo* db, char** pzErrMsg);
