/*
 * Checks the engine's formatter against written-out results, against the C library's snprintf and
 * with randomly built formats. Small variadic wrappers carry the arguments into velmoFormat, whose
 * pieces are appended to a std::string, so that a test can compare both the text and the returned
 * count. Tables of cases run through one loop that picks the argument's type from a tag, because a
 * variadic call must be written with the right type. The heap variant is tested apart, with its
 * buffer growth and with allocations made to fail. Further on, a fixture with a database in a
 * temporary directory runs formatted statements, and the random test ends the run.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "build.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::RunInChild;

// The output function handed to velmoFormat; pArg is the std::string being built. The assertion
// holds velmoFormat to its promise of at least one byte per piece. When it fails it leaves this
// function only, so formatting goes on without that piece.
void AppendTo(void* pArg, const char* z, int n) {
  ASSERT_GT(n, 0);
  static_cast<std::string*>(pArg)->append(z, static_cast<size_t>(n));
}

// Keeps the text and the return value side by side, because the two can disagree on purpose: a
// lone trailing "%" gives text together with -1.
struct Formatted {
  std::string text;
  int rc;
};

// Uses up ap, so a caller needs a fresh va_start for another call and still owes the va_end.
Formatted FormatVa(const char* zFormat, va_list ap) {
  Formatted out{"", 0};
  out.rc = velmoFormat(AppendTo, &out.text, zFormat, ap);
  return out;
}

// Hands back the return value unchecked, for tests in which -1 is a legitimate answer.
Formatted FormatRc(const char* zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  Formatted out = FormatVa(zFormat, ap);
  va_end(ap);
  return out;
}

// The text; a count that disagrees with the text's length fails the test.
std::string Fmt(const char* zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  Formatted out = FormatVa(zFormat, ap);
  va_end(ap);
  // With -1 the return value is no count, so the comparison with the length is left out; a test
  // that cares about -1 has to call FormatRc.
  if (out.rc != -1) {
    EXPECT_EQ(static_cast<int>(out.text.size()), out.rc) << zFormat;
  }
  return out.text;
}

// velmo_format_new as a std::string ("<null>" for a null result); the heap text is freed.
std::string FormatNew(const char* zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  char* z = velmo_format_new(zFormat, ap);
  va_end(ap);
  // The copy has to be made before the block is freed. It stops at the first NUL, so this helper
  // cannot show text after an embedded one.
  std::string text = z == nullptr ? "<null>" : z;
  velmoMemFree(z);
  return text;
}

// One argument of a table case.
enum ArgKind { kNone, kInt, kReal, kText };
// kind says which of i, r and z is passed; the other two are fillers that are not read when the
// case runs. A null z together with kText is a real argument, the null text pointer.
struct Case {
  const char* zFormat;
  ArgKind kind;
  int i;
  double r;
  const char* z;
  const char* zExpected;  // null: the C library's snprintf gives the expected text
};

// Each kind needs its own call, because the type of a variadic argument is fixed where the call is
// written. Passing i where the format reads a double would be undefined behavior.
std::string FormatCase(const Case& c) {
  switch (c.kind) {
    case kNone:
      return Fmt(c.zFormat);
    case kInt:
      return Fmt(c.zFormat, c.i);
    case kReal:
      return Fmt(c.zFormat, c.r);
    case kText:
      return Fmt(c.zFormat, c.z);
  }
  return "";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Gives the reference text for cases without a written expectation. The format comes from a table,
// so the compiler cannot check it against the argument, which is why the format warnings are
// switched off around this function. A result of 2000 characters or more would be cut by snprintf,
// so such cases need a written expectation.
std::string LibraryFormat(const Case& c) {
  char zBuf[2000];
  switch (c.kind) {
    case kNone:
      snprintf(zBuf, sizeof zBuf, c.zFormat);
      break;
    case kInt:
      snprintf(zBuf, sizeof zBuf, c.zFormat, c.i);
      break;
    case kReal:
      snprintf(zBuf, sizeof zBuf, c.zFormat, c.r);
      break;
    case kText:
      snprintf(zBuf, sizeof zBuf, c.zFormat, c.z);
      break;
  }
  return zBuf;
}
#pragma GCC diagnostic pop

// The trace adds the format to a failure message, and EXPECT_EQ lets the remaining cases run after
// a mismatch. A case with a null zExpected must use only conversions and flags that snprintf
// defines too.
void CheckCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zFormat);
    std::string expected = c.zExpected != nullptr ? c.zExpected : LibraryFormat(c);
    EXPECT_EQ(expected, FormatCase(c));
  }
}

// Conversions and flags whose result the C library defines the same way.
TEST(FormatTest, AgreesWithTheCLibraryWhereBothDefineTheResult) {
  // The last null in each row selects snprintf as the judge. Rows belong here only if both sides
  // agree: "%#x" of 0 is plain "0" in both, whereas "%#08x" of 255 differs and stands in the next
  // table. Reals are chosen away from exact rounding ties at the last written digit and from
  // digits beyond the sixteenth, where the engine has rules of its own.
  CheckCases({
      {"plain text", kNone, 0, 0, nullptr, nullptr},
      {"%d", kInt, 0, 0, nullptr, nullptr},
      {"%d", kInt, INT_MIN, 0, nullptr, nullptr},
      {"%d", kInt, INT_MAX, 0, nullptr, nullptr},
      {"%i|", kInt, -42, 0, nullptr, nullptr},
      {"%5i|", kInt, -42, 0, nullptr, nullptr},
      {"%-5i|", kInt, -42, 0, nullptr, nullptr},
      {"%+d", kInt, 0, 0, nullptr, nullptr},
      {"% d", kInt, 17, 0, nullptr, nullptr},
      {"%+ d", kInt, 17, 0, nullptr, nullptr},
      {"% d", kInt, -17, 0, nullptr, nullptr},
      {"%8d|", kInt, -123, 0, nullptr, nullptr},
      {"%-8d|", kInt, -123, 0, nullptr, nullptr},
      {"%08d", kInt, -123, 0, nullptr, nullptr},
      {"%+08d", kInt, 123, 0, nullptr, nullptr},
      {"%.5d", kInt, -12, 0, nullptr, nullptr},
      {"%8.5d|", kInt, 12, 0, nullptr, nullptr},
      {"%-8.5d|", kInt, 12, 0, nullptr, nullptr},
      {"%u", kInt, -1, 0, nullptr, nullptr},
      {"%u", kInt, INT_MIN, 0, nullptr, nullptr},
      {"%o", kInt, 8, 0, nullptr, nullptr},
      {"%o", kInt, -1, 0, nullptr, nullptr},
      {"%#o", kInt, 8, 0, nullptr, nullptr},
      {"%#o", kInt, 0, 0, nullptr, nullptr},
      {"%x", kInt, 255, 0, nullptr, nullptr},
      {"%X", kInt, 255, 0, nullptr, nullptr},
      {"%x", kInt, -1, 0, nullptr, nullptr},
      {"%#x", kInt, 255, 0, nullptr, nullptr},
      {"%#X", kInt, 48879, 0, nullptr, nullptr},
      {"%#x", kInt, 0, 0, nullptr, nullptr},
      {"%10x|", kInt, 0xbeef, 0, nullptr, nullptr},
      {"%-10X|", kInt, 0xbeef, 0, nullptr, nullptr},
      {"%s", kText, 0, 0, "hello", nullptr},
      {"%10s|", kText, 0, 0, "hello", nullptr},
      {"%-10s|", kText, 0, 0, "hello", nullptr},
      {"%.3s|", kText, 0, 0, "hello", nullptr},
      {"%10.3s|", kText, 0, 0, "hello", nullptr},
      {"%-10.3s|", kText, 0, 0, "hello", nullptr},
      {"%.0s|", kText, 0, 0, "hello", nullptr},
      {"%.10s|", kText, 0, 0, "hello", nullptr},
      {"%2s|", kText, 0, 0, "hello", nullptr},
      {"%c", kInt, 'A', 0, nullptr, nullptr},
      {"%5c|", kInt, 'z', 0, nullptr, nullptr},
      {"%-5c|", kInt, 'z', 0, nullptr, nullptr},
      {"100%%", kNone, 0, 0, nullptr, nullptr},
      {"%f", kReal, 0, 0.5, nullptr, nullptr},
      {"%f", kReal, 0, 0.0, nullptr, nullptr},
      {"%f", kReal, 0, -2.5, nullptr, nullptr},
      {"%f", kReal, 0, 123456789.0, nullptr, nullptr},
      {"%.2f", kReal, 0, 3.14159, nullptr, nullptr},
      {"%.0f", kReal, 0, 2.7, nullptr, nullptr},
      {"%#.0f", kReal, 0, 2.7, nullptr, nullptr},
      {"%.3f", kReal, 0, 0.0001, nullptr, nullptr},
      {"%.6f", kReal, 0, 1e-10, nullptr, nullptr},
      {"%12.4f|", kReal, 0, -3.14159, nullptr, nullptr},
      {"%-12.4f|", kReal, 0, 3.14159, nullptr, nullptr},
      {"%010.3f", kReal, 0, -3.14159, nullptr, nullptr},
      {"%+.1f", kReal, 0, 2.25e3, nullptr, nullptr},
      {"% .1f", kReal, 0, 2.25e3, nullptr, nullptr},
      {"%e", kReal, 0, 12345.678, nullptr, nullptr},
      {"%E", kReal, 0, 12345.678, nullptr, nullptr},
      {"%e", kReal, 0, 0.0, nullptr, nullptr},
      {"%.2e", kReal, 0, -0.000123456, nullptr, nullptr},
      {"%+.1e", kReal, 0, 12345.0, nullptr, nullptr},
      {"%.0e", kReal, 0, 7.0, nullptr, nullptr},
      {"%#.0e", kReal, 0, 7.0, nullptr, nullptr},
      {"%e", kReal, 0, 1e100, nullptr, nullptr},
      {"%e", kReal, 0, 1.5e-200, nullptr, nullptr},
      {"%015.3e", kReal, 0, -1234.5678, nullptr, nullptr},
      {"%g", kReal, 0, 0.0001, nullptr, nullptr},
      {"%g", kReal, 0, 0.00001, nullptr, nullptr},
      {"%g", kReal, 0, 100000.0, nullptr, nullptr},
      {"%g", kReal, 0, 1000000.0, nullptr, nullptr},
      {"%g", kReal, 0, 0.0, nullptr, nullptr},
      {"%g", kReal, 0, 123.456, nullptr, nullptr},
      {"%G", kReal, 0, 1e-10, nullptr, nullptr},
      {"%g", kReal, 0, -2.5e20, nullptr, nullptr},
      {"%.3g", kReal, 0, 3.14159, nullptr, nullptr},
      {"%.10g", kReal, 0, 1.0 / 3.0, nullptr, nullptr},
      {"%#g", kReal, 0, 1.5, nullptr, nullptr},
      {"%#g", kReal, 0, 100000.0, nullptr, nullptr},
      {"%g", kReal, 0, DBL_MAX, nullptr, nullptr},
      {"%10.3g|", kReal, 0, 0.000123456, nullptr, nullptr},
  });
}

// The engine's own conversions and the results it defines differently from the C library.
TEST(FormatTest, OwnConversionsAndFlags) {
  // Expectations are written out here. Centering puts the odd blank on the right: "%=6d" of 123
  // has three to spare, one before and two after. The precision of "q" counts source characters,
  // so "%.3q" of a'bcd takes a, ' and b and writes four characters, while the width counts the
  // doubled text: it''s has five characters and gets three blanks to reach eight.
  CheckCases({
      {"%d", kInt, -5, 0, nullptr, "-5"},
      {"%+d", kInt, 5, 0, nullptr, "+5"},
      {"% d", kInt, 5, 0, nullptr, " 5"},
      {"%05d", kInt, -42, 0, nullptr, "-0042"},
      {"%-5d|", kInt, 7, 0, nullptr, "7    |"},
      {"%=7d", kInt, 123, 0, nullptr, "  123  "},
      {"%=6d|", kInt, 123, 0, nullptr, " 123  |"},
      {"%-=6d|", kInt, 123, 0, nullptr, " 123  |"},  // centering cancels "-"
      {"%=6s|", kText, 0, 0, "ab", "  ab  |"},
      {"%.3d", kInt, 7, 0, nullptr, "007"},
      {"%.0d", kInt, 0, 0, nullptr, "0"},
      {"%-05d|", kInt, 7, 0, nullptr, "00007|"},  // zero flag widens the precision even then
      {"%#08x", kInt, 255, 0, nullptr, "000000ff"},  // the padded text starts with 0: no prefix
      {"%b", kInt, 5, 0, nullptr, "101"},
      {"%#b", kInt, 5, 0, nullptr, "0b101"},
      {"%b", kInt, -1, 0, nullptr, "11111111111111111111111111111111"},
      {"%o", kInt, 8, 0, nullptr, "10"},
      {"%ld", kInt, -9, 0, nullptr, "-9"},
      {"%lx", kInt, 255, 0, nullptr, "ff"},
      {"%q", kText, 0, 0, "O'Brien", "O''Brien"},
      {"'%q'", kText, 0, 0, "''", "''''''"},
      {"%.3q|", kText, 0, 0, "a'bcd", "a''b|"},
      {"%8q|", kText, 0, 0, "it's", "   it''s|"},
      {"%q", kText, 0, 0, nullptr, "(NULL)"},
      {"%s", kText, 0, 0, nullptr, "(null)"},
      {"%.3s", kText, 0, 0, nullptr, "(nu"},
      {"%.3c", kInt, 'x', 0, nullptr, "xxx"},
      {"%.0c|", kInt, 'x', 0, nullptr, "|"},
      {"%c", kInt, 0x141, 0, nullptr, "A"},  // the low byte only
      {"%'-", kNone, 0, 0, nullptr, "-"},
      {"%.4'*|", kNone, 0, 0, nullptr, "****|"},
      {"%5% |%-5%|", kNone, 0, 0, nullptr, "    % |%    |"},
      {"%5y|%-8k|", kNone, 0, 0, nullptr, "%y|%k|"},  // unknown: as written, unpadded
      {"%.2f", kReal, 0, 3.14159, nullptr, "3.14"},
      {"%f", kReal, 0, 0.5, nullptr, "0.500000"},
      {"%e", kReal, 0, 12345.678, nullptr, "1.234568e+04"},
      {"%g", kReal, 0, 0.0001, nullptr, "0.0001"},
      {"%g", kReal, 0, 0.00001, nullptr, "1e-05"},
      {"%g", kReal, 0, 100000.0, nullptr, "100000"},
      {"%g", kReal, 0, 1000000.0, nullptr, "1e+06"},
      {"%#g", kReal, 0, 1.5, nullptr, "1.50000"},
      {"%.0f", kReal, 0, 0.5, nullptr, "1"},  // rounds half up, not to even
      {"%f", kReal, 0, -0.0, nullptr, "0.000000"},  // negative zero is not negative
      {"%.20f", kReal, 0, 0.1, nullptr, "0.10000000000000000000"},
      {"%.0f", kReal, 0, 123456789012345678.0, nullptr, "123456789012345600"},
      {"%f", kReal, 0, HUGE_VAL, nullptr, "NaN"},
      {"%e", kReal, 0, -HUGE_VAL, nullptr, "NaN"},
      {"%+g", kReal, 0, NAN, nullptr, "NaN"},
      {"%8f|", kReal, 0, HUGE_VAL, nullptr, "     NaN|"},
      {"%08f|", kReal, 0, -HUGE_VAL, nullptr, "     NaN|"},  // no sign, no zero padding
  });
}

// The suffix cannot be chosen from the last digit alone: 11, 12, 13, 111, 112 and 1013 take "th",
// although 1, 21 and 101 take "st".
TEST(FormatTest, OrdinalsTakeTheirSuffix) {
  const struct {
    int v;
    const char* zExpected;
  } cases[] = {{0, "0th"},    {1, "1st"},    {2, "2nd"},    {3, "3rd"},      {4, "4th"},
               {11, "11th"},  {12, "12th"},  {13, "13th"},  {21, "21st"},    {22, "22nd"},
               {23, "23rd"},  {101, "101st"}, {111, "111th"}, {112, "112th"}, {1013, "1013th"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.zExpected, Fmt("%r", c.v)) << c.v;
  }
  // The width covers the suffix as well: "2nd" has three characters, so two blanks bring it to
  // five.
  EXPECT_EQ("  2nd|", Fmt("%5r|", 2));
  EXPECT_EQ("002nd", Fmt("%.5r", 2));  // the suffix counts towards the precision
}

TEST(FormatTest, PointerIsItsValueInDecimal) {
  int x = 0;
  // The expected text is the address as an unsigned integer in base 10, without the hexadecimal
  // form common in C libraries.
  EXPECT_EQ(std::to_string(reinterpret_cast<uintptr_t>(&x)), Fmt("%p", static_cast<void*>(&x)));
  // A null pointer is printed as the number 0 here; the words "(null)" and "(NULL)" belong to the
  // text conversions.
  EXPECT_EQ("0", Fmt("%p", static_cast<void*>(nullptr)));
}

TEST(FormatTest, StarTakesWidthAndPrecisionFromTheArguments) {
  EXPECT_EQ("   42|", Fmt("%*d|", 5, 42));
  // A negative width from an argument means left-justify with its absolute value, so -5 puts three
  // blanks after 42.
  EXPECT_EQ("42   |", Fmt("%*d|", -5, 42));
  EXPECT_EQ("abc|", Fmt("%.*s|", 3, "abcdef"));
  EXPECT_EQ("abc|", Fmt("%.*s|", -3, "abcdef"));  // absolute value
  // Arguments are taken in the order width, precision, value. Precision 5 turns 42 into 00042, and
  // width 7 then adds two blanks.
  EXPECT_EQ("  00042|", Fmt("%*.*d|", 7, 5, 42));
}

TEST(FormatTest, StoreCountWritesTheCountSoFar) {
  int n1 = -1, n2 = -1;
  // The first count is taken after "ab" and is 2. The padded number adds three characters and "cd"
  // two more, so the second is 7. Padding therefore counts like any other output.
  EXPECT_EQ("ab  7cd", Fmt("ab%n%3dcd%n", &n1, 7, &n2));
  EXPECT_EQ(2, n1);
  EXPECT_EQ(7, n2);
  int n3 = -1;
  // The width on the first "n" adds no blanks, and its null pointer is still consumed as an
  // argument; otherwise the second "n" would not reach n3.
  EXPECT_EQ("xy", Fmt("x%5ny%n", static_cast<int*>(nullptr), &n3));  // null is skipped
  EXPECT_EQ(2, n3);
}

TEST(FormatTest, LoneTrailingPercentIsWrittenAndReportsMinusOne) {
  // The -1 comes with the complete text, so a caller cannot take it as a sign that nothing was
  // written.
  Formatted out = FormatRc("50%");
  EXPECT_EQ("50%", out.text);
  EXPECT_EQ(-1, out.rc);
  EXPECT_EQ("50%", FormatNew("50%"));
  // After flags, width or precision the end is an unknown conversion, not an error.
  for (const char* z : {"x%-", "x%5", "x%.3", "x%l", "x%'"}) {
    out = FormatRc(z);
    // Flags, width, precision and "l" are dropped from the output and only the "%" is echoed. In
    // the quote case a conversion character was found but the character it should repeat is
    // absent, so the quote is echoed too.
    EXPECT_EQ(z[strlen(z) - 1] == '\'' ? "x%'" : "x%", out.text) << z;
    EXPECT_EQ(static_cast<int>(out.text.size()), out.rc) << z;
  }
}

// Digits past the sixteenth are written as 0, not rounded into the sixteenth.
TEST(FormatTest, RealsKeepSixteenSignificantDigits) {
  // The value has twenty integer digits, and the last four become 0. The seventeenth digit is 7,
  // so rounding would have ended the kept part in 57 where the expected text has 56.
  EXPECT_EQ("12345678901234560000.000", Fmt("%.3f", 12345678901234567890.0));
  EXPECT_EQ("0.33333333333333330000", Fmt("%.20f", 1.0 / 3.0));
  // Precision 16 asks for seventeen digits, one before the point and sixteen after it, so the last
  // one is already a filling 0.
  EXPECT_EQ("1.2345678901234560e+19", Fmt("%.16e", 12345678901234567890.0));
}

// Widths and precisions far beyond the limits, from digits or from "*", are capped where the
// conversion buffer needs it and never overflow an int.
TEST(FormatTest, HugeWidthsAndPrecisionsStayInBounds) {
  // The width is cut to 990: 989 blanks and the digit.
  EXPECT_EQ(std::string(989, ' ') + "7", Fmt("%2000d", 7));
  EXPECT_EQ(std::string(989, ' ') + "7", Fmt("%99999999999999999999999999d", 7));
  // INT_MIN has no positive counterpart in an int, so plain negation would overflow. The expected
  // result is still left-justified output at the width limit.
  EXPECT_EQ("7" + std::string(989, ' '), Fmt("%*d", INT_MIN, 7));
  EXPECT_EQ(std::string(960, '0'), Fmt("%.*d", INT_MIN, 0));
  EXPECT_EQ(std::string(960, '0') + "|", Fmt("%.99999999999999999999x|", 0));
  // Zero padding may go up to the width limit of 990, beyond the 960 allowed for an explicit
  // precision.
  EXPECT_EQ(std::string(990, '0'), Fmt("%0*d", INT_MAX, 0));
  // The sign takes its place inside the capped width: one sign, 979 zeros and ten digits make 990.
  EXPECT_EQ("-" + std::string(979, '0') + "2147483648", Fmt("%0999d", INT_MIN));
  EXPECT_EQ(std::string(960, 'c'), Fmt("%.*c", INT_MAX, 'c'));
  // A text is never cut short by the caps: the width only adds blanks, and a precision is the
  // caller's own limit however large.
  std::string big(5000, 'x');
  EXPECT_EQ(big, Fmt("%2000s", big.c_str()));
  EXPECT_EQ(big, Fmt("%.99999999999999999999s", big.c_str()));
  EXPECT_EQ(big.substr(0, 1500), Fmt("%.1500s", big.c_str()));
  // The width limit applies to texts too: 985 blanks and five letters make 990.
  EXPECT_EQ(std::string(985, ' ') + "short", Fmt("%*s", INT_MAX, "short"));
}

TEST(FormatTest, PrecisionOfTextNeverReadsPastIt) {
  // Not NUL-terminated: only the first 1500 bytes may be read.
  std::vector<char> text(1500, 'a');
  text[700] = '\'';
  std::string expected(text.begin(), text.end());
  // The vector holds exactly 1500 bytes without a terminator, so looking for a NUL before applying
  // the precision would read beyond its end.
  EXPECT_EQ(expected, Fmt("%.*s", 1500, text.data()));
  // The doubled quote makes the result 1501 characters long while the precision stays 1500, since
  // the limit applies to the bytes read and not to those written.
  expected.insert(700, "'");
  EXPECT_EQ(expected, Fmt("%.*q", 1500, text.data()));
}

TEST(FormatTest, FixedFormWithHugePrecisionIsWrittenWhole) {
  // The largest values with the largest precision still get every digit asked for.
  std::string text = Fmt("%.960f", -DBL_MAX);
  // The size is made up of the sign, 309 integer digits, the point and 960 decimals. It must be
  // asserted before the substr calls, which throw when they start past the end.
  ASSERT_EQ(1u + 309 + 1 + 960, text.size());
  EXPECT_EQ("-1797693134862315", text.substr(0, 17));
  // Sixteen of the 309 integer digits are significant, which leaves 293 zeros before the point.
  EXPECT_EQ(std::string(309 - 16, '0') + "." + std::string(960, '0'), text.substr(17));
  EXPECT_EQ("1." + std::string(960, '0'), Fmt("%.5000f", 1.0));
  EXPECT_EQ("-1." + std::string(960, '0') + "e-300", Fmt("%.960e", -1e-300));
  text = Fmt("%.960f", 1e-300);
  ASSERT_EQ(962u, text.size());
  // The first nonzero digit of 1e-300 is the 300th decimal, so 299 zeros come before it; with "0."
  // in front that makes 302 characters.
  EXPECT_EQ("0." + std::string(299, '0') + "1", text.substr(0, 302));
  // The "g" form drops trailing zeros, which leaves the sixteen significant digits. In the next
  // check "#" keeps them: 16 digits and 944 zeros make up the precision of 960.
  EXPECT_EQ("0.3333333333333333", Fmt("%.960g", 1.0 / 3));
  EXPECT_EQ("0.3333333333333333" + std::string(944, '0'), Fmt("%#.960g", 1.0 / 3));
  text = Fmt("%0990.1f", 1.5);
  // The text "1.5" takes three characters, so 987 zeros fill the width of 990.
  EXPECT_EQ(std::string(987, '0') + "1.5", text);
  text = Fmt("%e", 4.9406564584124654e-324);  // the smallest denormal
  // Only the two leading digits and the exponent are compared; the digits between them are left
  // open.
  EXPECT_EQ("4.9", text.substr(0, 3));
  EXPECT_EQ("e-324", text.substr(text.size() - 5));
}

TEST(FormatTest, QuotedLongTextGoesThroughTheHeap) {
  // 999 bytes with the NUL fit the local buffer; 1000 and more need a block of their own.
  for (int n : {998, 999, 1000, 5000}) {
    // A text made of quotes alone grows the most, to exactly twice its length.
    std::string text(static_cast<size_t>(n), '\'');
    EXPECT_EQ(std::string(2 * static_cast<size_t>(n), '\''), Fmt("%q", text.c_str())) << n;
  }
  std::string mixed;
  // A quote at every seventh position mixes copied and doubled characters. The result is long
  // enough that it must also outgrow the FormatBuffer's initial 200 bytes.
  for (int i = 0; i < 3000; i++) mixed += (i % 7 == 0) ? '\'' : 'a';
  std::string expected;
  for (char c : mixed) expected += c == '\'' ? std::string("''") : std::string(1, c);
  EXPECT_EQ(expected, FormatNew("%q", mixed.c_str()));
}

TEST(FormatTest, FormatNewGrowsPastItsInitialBuffer) {
  EXPECT_EQ("", FormatNew(""));
  EXPECT_EQ("", FormatNew(nullptr));
  EXPECT_EQ("x=7", FormatNew("x=%d", 7));
  // The lengths surround the edge of the initial 200 bytes. With 198, the text before the closing
  // ">" has 199 characters and fills the buffer exactly with its NUL once complete as a piece; the
  // ">" then needs one byte more. With 199, the long piece itself no longer fits.
  for (int n : {198, 199, 200, 201, 1000, 100000}) {
    std::string text(static_cast<size_t>(n), 'k');
    EXPECT_EQ("<" + text + ">", FormatNew("<%s>", text.c_str())) << n;
  }
  // Many small pieces after the text left the initial buffer.
  std::string expected;
  for (int i = 0; i < 300; i++) expected += std::to_string(i) + ",";
  std::string format;
  for (int i = 0; i < 300; i++) format += std::to_string(i) + ",";
  EXPECT_EQ(expected, FormatNew(format.c_str()));
}

TEST(FormatTest, FormatBufferKeepsEmbeddedNulBytes) {
  char zBase[VELMO_FORMAT_BASE_SIZE];
  FormatBuffer buf;
  velmoFormatBufferInit(&buf, zBase);
  velmoFormatBufferAppend(&buf, "a\0b", 3);
  EXPECT_EQ(3, buf.nLength);
  // Four bytes are compared, so that the terminator after the three stored ones is checked along
  // with the embedded NUL.
  EXPECT_EQ(0, memcmp(buf.zText, "a\0b", 4));
  std::string big(500, 'z');
  velmoFormatBufferAppend(&buf, big.c_str(), 500);
  EXPECT_NE(zBase, buf.zText);
  EXPECT_EQ(503, buf.nLength);
  // Growth reserves the stored length, twice the appended length and one byte for the NUL: 3 +
  // 1000 + 1 = 1004. A change to the growth rule has to change this number.
  EXPECT_EQ(3 + 2 * 500 + 1, buf.nAlloc);
  EXPECT_EQ(0, buf.zText[503]);
  // zText may be freed only because it has left zBase, which is an array on the stack.
  velmoMemFree(buf.zText);
}

TEST(FormatTest, OutOfMemoryGivesNullAndMinusOne) {
  RunInChild([] {
    std::string big(5000, 'b');
    // The FormatBuffer's first heap block fails.
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    EXPECT_EQ("<null>", FormatNew("%s", big.c_str()));
    // A later regrowth fails: the text so far is dropped too.
    velmoFaultArm(VELMO_FAULT_ALLOC, 2, false);
    EXPECT_EQ("<null>", FormatNew("%s%s", big.c_str(), big.c_str()));
    // The final shrink fails.
    velmoFaultArm(VELMO_FAULT_ALLOC, 2, false);
    // The text takes one block when it outgrows the initial buffer, and fitting the result to its
    // length is the second allocation.
    EXPECT_EQ("<null>", FormatNew("%s", big.c_str()));
    // The copy out of the initial buffer fails.
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    // This text never leaves the initial buffer, so moving it to the heap is the first allocation.
    EXPECT_EQ("<null>", FormatNew("short"));
    // A long "q" cannot get its block: formatting stops at once with -1.
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    Formatted out = FormatRc("a%qz", big.c_str());
    EXPECT_EQ(-1, out.rc);
    // The "a" was handed out before the failure and stays; the "z" after the conversion must not
    // appear.
    EXPECT_EQ("a", out.text);
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    // Here -1 has to lead to a null result, whereas "50%" also gives -1 and keeps its text. The
    // return value alone therefore cannot decide what velmo_format_new gives back.
    EXPECT_EQ("<null>", FormatNew("a%qz", big.c_str()));
    EXPECT_GT(velmo_malloc_failed, 0);
    velmoFaultReset();
    EXPECT_TRUE(velmo_testing::NoLeaks());
  });
}

// ---------------------------------------------------------------------------------------------
// Formatted statements

class FormatRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is kept in a member so that a test can close the connection and open the same file
    // again.
    path_ = dir_.File("test.db");
    db_ = velmo_connect(path_.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db_);
  }
  // Runs before the fixture's members are destroyed, so the connection is closed while dir_ still
  // exists. It closes whatever db_ holds by then, and a test that reconnects must store the new
  // connection there.
  void TearDown() override { velmo_disconnect(db_); }

  velmo_testing::TempDir dir_;
  std::string path_;
  velmo* db_ = nullptr;
};

// Rows as the row callback delivers them.
struct Delivered {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
};

// Copies the values into Delivered, so that the test does not depend on the callback's arrays
// afterwards. The column names are taken on the first row. A null value becomes "<NULL>", since a
// std::string cannot be built from a null pointer.
int Deliver(void* pArg, int nColumn, char** azValue, char** azColumn) {
  Delivered* p = static_cast<Delivered*>(pArg);
  if (p->names.empty()) p->names.assign(azColumn, azColumn + nColumn);
  std::vector<std::string> row;
  for (int i = 0; i < nColumn; i++) row.push_back(azValue[i] != nullptr ? azValue[i] : "<NULL>");
  p->rows.push_back(row);
  return 0;
}

TEST_F(FormatRunTest, RunFmtQuotesANameIntoAStatement) {
  char* zErr = nullptr;
  // One text carries two statements. The "q" conversion turns it's into it''s, which inside the
  // surrounding quotes is a literal for the original name, as the lookup below confirms.
  EXPECT_RC(VELMO_OK, velmo_run_fmt(db_, "CREATE TABLE '%q'(a, b); CREATE TABLE t%d(x)", nullptr,
                                    nullptr, &zErr, "it's", 42));
  EXPECT_EQ(nullptr, zErr);
  EXPECT_NE(nullptr, velmoTableLookup(db_, "it's"));
  EXPECT_NE(nullptr, velmoTableLookup(db_, "t42"));

  // Both are in the file: a fresh connection refuses to create them again.
  velmo_disconnect(db_);
  db_ = velmo_connect(path_.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db_);
  EXPECT_RC(VELMO_LOGIC, velmo_run_fmt(db_, "CREATE TABLE '%q'(c)", nullptr, nullptr, &zErr,
                                       "it's"));
  ASSERT_NE(nullptr, zErr);
  // The message shows the name in its doubled form, as it was written in the statement.
  EXPECT_STREQ("table 'it''s' already exists", zErr);
  // The message is released with free, unlike a text from velmo_format_new, which needs
  // velmoMemFree.
  free(zErr);
  EXPECT_RC(VELMO_LOGIC, velmo_run_fmt(db_, "CREATE TABLE t%d(y)", nullptr, nullptr, nullptr, 42));
}

TEST_F(FormatRunTest, RunFmtDeliversRowsAndErrors) {
  Delivered rows;
  EXPECT_RC(VELMO_OK, velmo_run_fmt(db_, "EXPLAIN CREATE TABLE %s(a)", Deliver, &rows, nullptr,
                                    "listed"));
  EXPECT_EQ((std::vector<std::string>{"addr", "opcode", "p1", "p2", "p3"}), rows.names);
  EXPECT_FALSE(rows.rows.empty());
  EXPECT_EQ(nullptr, velmoTableLookup(db_, "listed"));  // only listed, never run

  char* zErr = nullptr;
  // The finished statement is "CREATE TABLE x (", which breaks off after the parenthesis. Just the
  // start of the message is compared, so the token it names may change.
  EXPECT_RC(VELMO_LOGIC, velmo_run_fmt(db_, "CREATE TABLE %s", nullptr, nullptr, &zErr, "x ("));
  ASSERT_NE(nullptr, zErr);
  EXPECT_EQ(0, strncmp(zErr, "near \"", 6)) << zErr;
  free(zErr);
  EXPECT_RC(VELMO_LOGIC, velmo_run_fmt(db_, nullptr, nullptr, nullptr, nullptr));
  EXPECT_RC(VELMO_LOGIC, velmo_run_fmt(nullptr, "CREATE TABLE z(a)", nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Random formats

// One argument of a random conversion.
struct RandomArg {
  // For FormatWith, kNone does not mean that there is no argument, as it does in Case: it stands
  // for the int pointer of a store-count conversion. A missing argument is a null RandomArg
  // pointer.
  ArgKind kind;
  int i;
  double r;
  const char* z;
};

// Calls velmoFormat with up to two int arguments (for "*") and one conversion argument.
Formatted FormatWith(const char* zFormat, const std::vector<int>& stars, const RandomArg* pArg,
                     int* pCount) {
  // An argument list cannot be put together at run time, so the combinations of star count and
  // argument type are spelled out. The star values come first, because width and precision are
  // read before the value they apply to.
  if (pArg == nullptr) {
    if (stars.empty()) return FormatRc(zFormat);
    if (stars.size() == 1) return FormatRc(zFormat, stars[0]);
    return FormatRc(zFormat, stars[0], stars[1]);
  }
  // A store-count conversion takes the int* pCount.
  switch (pArg->kind) {
    case kInt:
      if (stars.empty()) return FormatRc(zFormat, pArg->i);
      if (stars.size() == 1) return FormatRc(zFormat, stars[0], pArg->i);
      return FormatRc(zFormat, stars[0], stars[1], pArg->i);
    case kReal:
      if (stars.empty()) return FormatRc(zFormat, pArg->r);
      if (stars.size() == 1) return FormatRc(zFormat, stars[0], pArg->r);
      return FormatRc(zFormat, stars[0], stars[1], pArg->r);
    case kText:
      if (stars.empty()) return FormatRc(zFormat, pArg->z);
      if (stars.size() == 1) return FormatRc(zFormat, stars[0], pArg->z);
      return FormatRc(zFormat, stars[0], stars[1], pArg->z);
    case kNone:
      if (stars.empty()) return FormatRc(zFormat, pCount);
      if (stars.size() == 1) return FormatRc(zFormat, stars[0], pCount);
      return FormatRc(zFormat, stars[0], stars[1], pCount);
  }
  return {"", 0};
}

// Random formats: random bytes, conversions that take no argument (unknown ones, "%%", "%'"),
// and at most one conversion with arguments, whose types the generator knows. Every result must
// come back with a count equal to its length (or -1 for a lone trailing "%"), and nothing may be
// read or written out of bounds (the sanitizer build checks that).
TEST(FormatTest, RandomFormatsNeverFail) {
  // Seed and round count can be set from the environment; the seed also appears in the failure
  // trace, so a failing run can be repeated.
  const uint32_t seed = static_cast<uint32_t>(velmo_testing::EnvInt("VELMO_TEST_SEED", 20261213));
  const int rounds = static_cast<int>(velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 20000));
  std::mt19937 rng(seed);
  auto pick = [&](const char* z) { return z[rng() % strlen(z)]; };
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const double reals[] = {0.0, -0.0, 1.0, -1.5, 1e-300, 1e300, DBL_MAX, -DBL_MIN, 5e-324,
                          HUGE_VAL, -HUGE_VAL, NAN, 0.1, 123456.789, 9.9999999999999999};
  const int ints[] = {0, 1, -1, 7, 255, INT_MIN, INT_MAX, 1000000, 13};
  // This is the longest text argument, and as it consists of quotes, "q" doubles it to 6000
  // characters.
  const std::string longText(3000, '\'');
  const char* texts[] = {nullptr, "", "x", "it's", "a''b", longText.c_str()};
  const int stars[] = {0, 1, -1, 5, -20, 990, 5000, INT_MIN, INT_MAX};
  for (int round = 0; round < rounds; round++) {
    std::string format;
    std::vector<int> starArgs;
    RandomArg arg = {kNone, 0, 0, nullptr};
    bool hasArg = false;
    int nPiece = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < nPiece; k++) {
      int what = static_cast<int>(rng() % 4);
      if (what == 0) {  // random bytes without '%'
        for (int j = static_cast<int>(rng() % 6); j > 0; j--) {
          // The range 1 to 255 leaves out NUL, which would end the format early. A "%" is replaced
          // because it would start a conversion whose argument nobody passes.
          char c = static_cast<char>(1 + rng() % 255);
          format += c == '%' ? 'p' : c;
        }
        continue;
      }
      format += '%';
      for (int j = static_cast<int>(rng() % 4); j > 0; j--) format += pick("-+ #0=");
      bool canStar = !hasArg;
      if (chance(30) && canStar) {
        format += '*';
        // The values are stored in the order in which the stars appear, width before precision,
        // matching the order in which velmoFormat reads them.
        starArgs.push_back(stars[rng() % std::size(stars)]);
      } else if (chance(50)) {
        // Mostly small widths, with about one in ten drawn from a range that goes far beyond the
        // limit of 990.
        format += std::to_string(rng() % (chance(10) ? 100000 : 30));
      }
      if (chance(40)) {
        format += '.';
        if (chance(30) && canStar) {
          format += '*';
          starArgs.push_back(stars[rng() % std::size(stars)]);
        } else if (chance(70)) {
          format += std::to_string(rng() % (chance(10) ? 100000 : 30));
        }
      }
      if (chance(20)) format += 'l';
      if (what == 1 && !hasArg) {
        char c = pick("dsqcouxXrfeEgGinbp");
        format += c;
        hasArg = true;
        if (strchr("fegEG", c) != nullptr) {
          arg = {kReal, 0, reals[rng() % std::size(reals)], nullptr};
        } else if (c == 's' || c == 'q') {
          arg = {kText, 0, 0, texts[rng() % std::size(texts)]};
        } else if (c == 'n') {
          arg = {kNone, 0, 0, nullptr};
        } else if (c == 'p') {
          // The address of a literal serves as the pointer. kText passes it as a char pointer,
          // which a variadic call may read as a void pointer.
          arg = {kText, 0, 0, "pointer"};
        } else {
          arg = {kInt, ints[rng() % std::size(ints)], 0, nullptr};
        }
      } else if (!starArgs.empty() && !hasArg) {
        // A '*' was used: close with a conversion taking an int so the arguments line up.
        format += 'd';
        hasArg = true;
        arg = {kInt, ints[rng() % std::size(ints)], 0, nullptr};
      } else {
        // No argument: "%", "'" with its character, an unknown letter, or the format's end.
        int kind = static_cast<int>(rng() % 4);
        if (kind == 0) format += '%';
        if (kind == 1) format += std::string("'") + pick("ab-%'");
        if (kind == 2) format += pick("kmyzZ!@~");
        // In the last piece nothing is added, so the format can end in a lone "%" or after flags
        // and width. Earlier pieces need the unknown letter, or the next piece's first character
        // would be taken as the conversion, perhaps one that reads an argument.
        if (kind == 3 && k + 1 < nPiece) format += 'w';
      }
      if (hasArg) break;  // one conversion with arguments per format
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) +
                 " format " + format);
    int count = -5;
    Formatted out = FormatWith(format.c_str(), starArgs, hasArg ? &arg : nullptr, &count);
    if (out.rc != -1) {
      ASSERT_EQ(static_cast<int>(out.text.size()), out.rc);
    } else {
      // A -1 is accepted only together with a text ending in the "%" that caused it; one from a
      // failed allocation would normally end differently.
      ASSERT_EQ('%', out.text.back());
    }
    // A generous upper bound: the format itself, the longest text fully doubled, and 4000
    // characters for padding and long numbers.
    ASSERT_LE(out.text.size(), format.size() + 2 * longText.size() + 4000);
  }
}

}  // namespace
