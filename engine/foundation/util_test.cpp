#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "velmo_testing.h"

namespace {

using velmo_testing::EnvInt;
using velmo_testing::RunInChild;

int Sign(int v) {
  return (v > 0) - (v < 0);
}

// ---------------------------------------------------------------------------------------------
// Result codes

TEST(UtilTest, ResultTextMatchesEveryCodeAndItsName) {
  struct Case {
    int rc;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {VELMO_OK, "VELMO_OK", "not an error"},
      {VELMO_LOGIC, "VELMO_LOGIC", "SQL logic error or missing database"},
      {VELMO_FLAW, "VELMO_FLAW", "internal VELMO implementation flaw"},
      {VELMO_DENIED, "VELMO_DENIED", "access permission denied"},
      {VELMO_QUERY_ABORT, "VELMO_QUERY_ABORT", "callback requested query abort"},
      {VELMO_DB_LOCKED, "VELMO_DB_LOCKED", "database is locked"},
      {VELMO_TABLE_LOCKED, "VELMO_TABLE_LOCKED", "database table is locked"},
      {VELMO_NO_MEMORY, "VELMO_NO_MEMORY", "out of memory"},
      {VELMO_READ_ONLY, "VELMO_READ_ONLY", "attempt to write a readonly database"},
      {VELMO_INTERRUPTED, "VELMO_INTERRUPTED", "interrupted"},
      {VELMO_DISK_IO, "VELMO_DISK_IO", "disk I/O error"},
      {VELMO_MALFORMED, "VELMO_MALFORMED", "database disk image is malformed"},
      {VELMO_NOT_FOUND, "VELMO_NOT_FOUND", "table or record not found"},
      {VELMO_DB_FULL, "VELMO_DB_FULL", "database is full"},
      {VELMO_OPEN_FAILED, "VELMO_OPEN_FAILED", "unable to open database file"},
      {VELMO_LOCK_PROTOCOL, "VELMO_LOCK_PROTOCOL", "database locking protocol failure"},
      {VELMO_NO_DATA, "VELMO_NO_DATA", "table contains no data"},
      {VELMO_SCHEMA_CHANGED, "VELMO_SCHEMA_CHANGED", "database schema has changed"},
      {VELMO_ROW_TOO_BIG, "VELMO_ROW_TOO_BIG", "too much data for one table row"},
      {VELMO_CONSTRAINT_FAILED, "VELMO_CONSTRAINT_FAILED", "constraint failed"},
      {VELMO_TYPE_MISMATCH, "VELMO_TYPE_MISMATCH", "datatype mismatch"},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(i, cases[i].rc);  // the codes are 0..20 in table order
    EXPECT_STREQ(cases[i].name, velmo_testing::CodeName(cases[i].rc));
    EXPECT_STREQ(cases[i].text, velmoResultText(cases[i].rc));
  }
  for (int rc : {-1, 21, 100, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    EXPECT_STREQ("unknown error", velmoResultText(rc)) << rc;
  }
}

TEST(UtilDeathTest, AssertNamesExpressionFileAndLine) {
  EXPECT_DEATH(VELMO_ASSERT(1 + 1 == 3), "1 \\+ 1 == 3.*util_test\\.cpp.*line [0-9]+");
}

// ---------------------------------------------------------------------------------------------
// Memory and copies

TEST(UtilTest, AllocZeroFillsAndReallocFollowsItsEdgeCases) {
  // A block that malloc has used before comes back zero-filled.
  char* p = static_cast<char*>(velmoMemAlloc(256));
  ASSERT_NE(nullptr, p);
  memset(p, 0x5a, 256);
  velmoMemFree(p);
  p = static_cast<char*>(velmoMemAlloc(256));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(256, std::count(p, p + 256, 0));
  velmoMemFree(p);

  void* pZero = velmoMemAlloc(0);  // a valid block, not a failure
  EXPECT_NE(nullptr, pZero);
  velmoMemFree(pZero);
  velmoMemFree(nullptr);

  uint8_t* q = static_cast<uint8_t*>(velmoMemRealloc(nullptr, 5));
  ASSERT_NE(nullptr, q);
  for (int i = 0; i < 5; i++) EXPECT_EQ(0, q[i]);
  memcpy(q, "abcd", 5);
  q = static_cast<uint8_t*>(velmoMemRealloc(q, 100000));  // growth keeps the content
  ASSERT_NE(nullptr, q);
  EXPECT_STREQ("abcd", reinterpret_cast<char*>(q));
  q = static_cast<uint8_t*>(velmoMemRealloc(q, 3));
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(0, memcmp(q, "abc", 3));
  EXPECT_EQ(nullptr, velmoMemRealloc(q, 0));  // frees; the leak checker sees it gone
  EXPECT_EQ(0, velmo_malloc_failed);
}

TEST(UtilTest, DupStringCopiesBytes) {
  EXPECT_EQ(nullptr, velmoDupString(nullptr));
  EXPECT_EQ(nullptr, velmoDupStringN(nullptr, 3));
  EXPECT_EQ(nullptr, velmoDupStringN("abc", -1));
  char* z = velmoDupString("hello");
  EXPECT_STREQ("hello", z);
  velmoMemFree(z);
  z = velmoDupStringN("hello", 3);
  EXPECT_STREQ("hel", z);
  velmoMemFree(z);
  z = velmoDupStringN("hello", 0);
  EXPECT_STREQ("", z);
  velmoMemFree(z);
  EXPECT_EQ(0, velmo_malloc_failed);
}

TEST(UtilTest, JoinStringsReplacesTheMessage) {
  char* zMsg = velmoDupString("old text");  // freed by the join (the leak checker would see it)
  velmoJoinStrings(&zMsg, "no such table: ", "t1", nullptr);
  EXPECT_STREQ("no such table: t1", zMsg);

  // Appending: detach the message, pass it as a text, free it afterwards.
  char* zOld = zMsg;
  zMsg = nullptr;
  velmoJoinStrings(&zMsg, zOld, " (", "", "x", ")", nullptr);
  velmoMemFree(zOld);
  EXPECT_STREQ("no such table: t1 (x)", zMsg);

  velmoJoinStrings(&zMsg, nullptr);
  EXPECT_STREQ("", zMsg);
  velmoMemFree(zMsg);
}

TEST(UtilTest, JoinStringsNTakesLengthsAndStopsAtNul) {
  char* zMsg = nullptr;
  const char zEmbedded[] = "ab\0cd";
  velmoJoinStringsN(&zMsg, "hello", 0, ", world!", 7, zEmbedded, 5, "xyz", -3, "", 4, nullptr);
  EXPECT_STREQ("hello, worldabxyz", zMsg);
  velmoJoinStringsN(&zMsg, nullptr);
  EXPECT_STREQ("", zMsg);
  velmoMemFree(zMsg);
}

// The failure count never goes back down, so every test that fails an allocation runs in a
// child process.
TEST(UtilTest, FailedAllocationsReturnNullAndAreCounted) {
  RunInChild([] {
    int nFailed = velmo_malloc_failed;
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    EXPECT_EQ(nullptr, velmoMemAlloc(16));
    EXPECT_EQ(nFailed + 1, velmo_malloc_failed);
    void* p = velmoMemAlloc(16);  // not sticky: the next one succeeds
    ASSERT_NE(nullptr, p);

    // A failed realloc leaves the old block valid and owned by the caller.
    memcpy(p, "keep", 5);
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    EXPECT_EQ(nullptr, velmoMemRealloc(p, 64));
    EXPECT_EQ(nFailed + 2, velmo_malloc_failed);
    EXPECT_STREQ("keep", static_cast<char*>(p));

    // A join that cannot allocate leaves null; the old message is freed all the same.
    char* zMsg = velmoDupString("old");
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    velmoJoinStrings(&zMsg, "a", "b", nullptr);
    EXPECT_EQ(nullptr, zMsg);
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    EXPECT_EQ(nullptr, velmoDupString("x"));
    EXPECT_EQ(nFailed + 4, velmo_malloc_failed);

    // A negative size fails like an exhausted heap.
    EXPECT_EQ(nullptr, velmoMemAlloc(-1));
    EXPECT_EQ(nullptr, velmoMemRealloc(p, -1));
    EXPECT_EQ(nFailed + 6, velmo_malloc_failed);
    velmoMemFree(p);
  });
}

TEST(UtilTest, FaultSwitchesFailTheNthEventAndStickyOnesEveryLaterEvent) {
  velmoFaultReset();
  EXPECT_FALSE(velmoFaultHit(VELMO_FAULT_WRITE));  // disarmed: counted, never failing
  EXPECT_EQ(1, velmoFaultEvents(VELMO_FAULT_WRITE));

  velmoFaultArm(VELMO_FAULT_WRITE, 3, false);
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_WRITE));
  std::vector<bool> hits;
  for (int i = 0; i < 5; i++) hits.push_back(velmoFaultHit(VELMO_FAULT_WRITE));
  EXPECT_EQ((std::vector<bool>{false, false, true, false, false}), hits);
  EXPECT_FALSE(velmoFaultHit(VELMO_FAULT_READ));  // kinds are independent

  velmoFaultArm(VELMO_FAULT_SYNC, 2, true);
  hits.clear();
  for (int i = 0; i < 4; i++) hits.push_back(velmoFaultHit(VELMO_FAULT_SYNC));
  EXPECT_EQ((std::vector<bool>{false, true, true, true}), hits);
  EXPECT_EQ(4, velmoFaultEvents(VELMO_FAULT_SYNC));

  velmoFaultArm(VELMO_FAULT_SYNC, 0, true);  // disarms
  EXPECT_FALSE(velmoFaultHit(VELMO_FAULT_SYNC));
  velmoFaultArm(VELMO_FAULT_READ, 1, true);
  velmoFaultReset();
  EXPECT_FALSE(velmoFaultHit(VELMO_FAULT_READ));
  EXPECT_EQ(1, velmoFaultEvents(VELMO_FAULT_READ));
  velmoFaultReset();
}

// ---------------------------------------------------------------------------------------------
// Text

TEST(UtilTest, UnquoteRemovesQuotesInPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"'it''s'", "it's"},    {"[a]]b]", "a]b"}, {"'x'", "x"},     {"abc", "abc"},
      {"\"a\"\"b\"", "a\"b"}, {"''", ""},        {"[x y]", "x y"}, {"'a'b'", "a"},
      {"''''", "'"},          {"'open", "open"}, {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string buf(in);
    velmoUnquote(buf.data());
    EXPECT_STREQ(out, buf.c_str()) << in;
  }
  velmoUnquote(nullptr);
}

TEST(UtilTest, NoCaseHashFoldsAsciiAndIsNeverNegative) {
  EXPECT_EQ(velmoNoCaseHash("ABC", 0), velmoNoCaseHash("abc", 3));
  EXPECT_EQ(velmoNoCaseHash("abcdef", 3), velmoNoCaseHash("ABC", -1));
  EXPECT_EQ(0, velmoNoCaseHash("", 0));
  EXPECT_EQ(0, velmoNoCaseHash(nullptr, 0));
  // h = h ^ (h << 3) ^ folded byte.
  EXPECT_EQ(97, velmoNoCaseHash("a", 0));
  EXPECT_EQ(779, velmoNoCaseHash("aB", 0));
  EXPECT_EQ(6960, velmoNoCaseHash("abc", 0));
  EXPECT_EQ(1152342768, velmoNoCaseHash("Hello World", 0));
  // Non-ASCII bytes are not folded: 0xC4 and 0xE4 differ.
  EXPECT_NE(velmoNoCaseHash("\xC4", 0), velmoNoCaseHash("\xE4", 0));
  // These bytes hash to 0x80000000, whose negation overflows a signed 32-bit value.
  const char zLowest[] = "\xba\x7a\xd0\xd4\xad\xc6\xbb\xac\x76\xcc\xdc\x2e";
  EXPECT_EQ(0, velmoNoCaseHash(zLowest, 12));

  std::mt19937 rng(static_cast<uint32_t>(EnvInt("VELMO_TEST_SEED", 1)));
  for (int i = 0; i < 2000; i++) {
    std::string z(1 + rng() % 40, ' ');
    for (char& c : z) c = static_cast<char>(1 + rng() % 255);
    std::string zUpper = z;
    for (char& c : zUpper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    int h = velmoNoCaseHash(z.c_str(), static_cast<int>(z.size()));
    EXPECT_GE(h, 0);
    EXPECT_EQ(h, velmoNoCaseHash(zUpper.c_str(), 0));
  }
}

TEST(UtilTest, NoCaseCmpIsAnEqualityTestIgnoringAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    int n;  // -1: velmoNoCaseCmp
    bool equal;
  };
  const Case cases[] = {
      {"abc", "ABC", -1, true},      {"abc", "abd", -1, false}, {"abc", "ab", -1, false},
      {"ab", "abc", -1, false},      {"", "", -1, true},        {"[", "{", -1, false},
      {"\xC4", "\xE4", -1, false},   {"abcX", "ABCy", 3, true}, {"abcX", "ABCy", 4, false},
      {"ab", "AB", 5, true},         {"ab", "ABc", 5, false},   {"x", "y", 0, true},
      {"Table1", "tABLE1", 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
    int r = c.n < 0 ? velmoNoCaseCmp(c.a, c.b) : velmoNoCaseCmpN(c.a, c.b, c.n);
    EXPECT_EQ(c.equal, r == 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers and values

TEST(UtilTest, LooksNumericFollowsTheNumberGrammar) {
  const std::pair<const char*, bool> cases[] = {
      {"12", true},    {"-3.5", true},   {"+0.25e-3", true}, {"1.5E+10", true}, {"", true},
      {"-", true},     {"+", true},      {"007", true},      {"1.0e5", true},   {"1e5", false},
      {"1.", false},   {".5", false},    {" 12", false},     {"12 ", false},    {"12abc", false},
      {"1.5e", false}, {"1.5e+", false}, {"1.5.5", false},   {"--1", false},    {"1.5e3x", false},
      {"0x10", false}, {"1,5", false},
  };
  for (const auto& [text, numeric] : cases) EXPECT_EQ(numeric, velmoLooksNumeric(text)) << text;
}

TEST(UtilTest, ValueCmpOrdersNullThenNumbersThenText) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0}, {nullptr, "a", -1},   {"a", nullptr, 1}, {nullptr, "", -1},
      {"10", "9", 1},        {"abc", "10", 1},     {"10", "abc", -1}, {"abc", "abd", -1},
      {"1.0", "1", 0},       {"-3.5", "2", -1},    {"", "0", 0},      {"1e5", "2", 1},
      {"\xff", "a", 1},      {"0.25e1", "2.5", 0}, {"abc", "abc", 0}, {"-", "-0.0", 0},
      // Integers, compared without doubles up to 15 digits and with them beyond.
      {"-0", "0", 0},        {"+7", "007", 0},     {"-12", "-3", -1}, {"-3", "-12", 1},
      {"123456789012345", "123456789012346", -1},  {"999999999999999", "1000000000000000", -1},
      {"1000000000000000", "999999999999999.5", 1},
      {"4444444444444444444444444444444", "44444444444444444444444444448.8886", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(c.sign, Sign(velmoValueCmp(c.a, c.b)));
  }
}

// ---------------------------------------------------------------------------------------------
// Sort keys

// Builds a sort key from (direction, text) fields.
std::string SortKey(const std::vector<std::pair<char, std::string>>& fields) {
  std::string key;
  for (const auto& [dir, text] : fields) {
    key += dir;
    key += text;
    key += '\0';
  }
  key += '\0';
  return key;
}

int KeyCmp(const std::string& a, const std::string& b) {
  return Sign(velmoSortKeyCmp(a.c_str(), b.c_str()));
}

TEST(UtilTest, SortKeyTextOrderTreatsDigitRunsAsNumbers) {
  struct Case {
    const char* x;
    const char* y;
    int sign;  // of cmp(x, y) for single ascending fields
  };
  const Case cases[] = {
      {"file9", "file10", -1},    // digit runs compare as numbers
      {"x1.5", "x1.25", 1},       // fractions compare digit by digit
      {"ver2.10", "ver2.9", -1},  // after the point, digit by digit
      {"x -5", "x -10", 1},       // a leading minus makes a negative number
      {"a-5", "a-10", -1},        // a minus inside a word is a hyphen
      {"abc", "ABD", -1},         // case is ignored first
      {"ABC", "abc", -1},         // case decides only a tie
      {"a_b", "aZb", 1},          // underscore against a letter: byte values
      {"a[b", "a_b", -1},         // two of the six punctuation bytes against each other
      {"x 12", "x 9", 1},         // numbers after white space
      {"x -1", "x -1.5", 1},      // a negative number with a fraction is smaller
      {"x -1.5", "x -1.55", 1},   // in a negative fraction the larger digit is smaller
      {"x -12", "x -1", -1},      // longer digit run of a negative number is smaller
      {"a1.5", "a1x", 1},         // a point in a number sorts after other text
      {"a12", "a1", 1},           // a digit against the end of the text
      {"a 1", "a", 1},            // a longer text after its prefix
      {"same", "same", 0},
      {"007x", "7x", 1},  // leading zeros lengthen the run (digit counts decide)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.x) + " vs " + c.y);
    EXPECT_EQ(c.sign, KeyCmp(SortKey({{'+', c.x}}), SortKey({{'+', c.y}})));
    EXPECT_EQ(-c.sign, KeyCmp(SortKey({{'+', c.y}}), SortKey({{'+', c.x}})));
    EXPECT_EQ(-c.sign, KeyCmp(SortKey({{'-', c.x}}), SortKey({{'-', c.y}})));
  }
}

TEST(UtilTest, SortKeyFieldsCompareInTurnAndMinusReversesOnlyItsField) {
  struct Case {
    std::vector<std::pair<char, std::string>> a;
    std::vector<std::pair<char, std::string>> b;
    int sign;
  };
  const Case cases[] = {
      // Equal numbers of different lengths: each key steps past its own field.
      {{{'+', "1"}, {'+', "b"}}, {{'+', "1.0"}, {'+', "a"}}, 1},
      {{{'+', "1.0"}, {'+', "a"}}, {{'+', "1"}, {'+', "b"}}, -1},
      {{{'+', "1.000"}, {'+', "x"}, {'+', "2"}}, {{'+', "1"}, {'+', "x"}, {'+', "10"}}, -1},
      // Numbers before text, compared by value.
      {{{'+', "10"}}, {{'+', "9"}}, 1},
      {{{'+', "10"}}, {{'+', "abc"}}, -1},
      {{{'+', "abc"}}, {{'+', "-2"}}, 1},
      {{{'+', ""}}, {{'+', "a"}}, -1},  // the empty text (NULL) passes the numeric test
      // Counts: by value, whatever their lengths and leading zeros.
      {{{'+', "123"}}, {{'+', "124"}}, -1},
      {{{'+', "007"}, {'+', "b"}}, {{'+', "7"}, {'+', "a"}}, 1},
      {{{'+', "0"}}, {{'+', "00"}}, 0},
      {{{'+', "999999999999999"}}, {{'+', "1000000000000000"}}, -1},
      {{{'+', "5"}}, {{'+', "-5"}}, 1},
      {{{'+', "5"}}, {{'+', "5.5"}}, -1},
      // '-' reverses the field it decides, and only that one.
      {{{'-', "10"}}, {{'-', "9"}}, -1},
      {{{'+', "a"}, {'-', "x"}}, {{'+', "a"}, {'-', "y"}}, 1},
      {{{'+', "a"}, {'-', "x"}}, {{'+', "b"}, {'-', "x"}}, -1},
      {{{'-', "a"}, {'+', "x"}}, {{'-', "a"}, {'+', "y"}}, -1},
      // Keys with different numbers of fields are equal when their common fields are.
      {{{'+', "a"}}, {{'+', "a"}, {'+', "b"}}, 0},
      {{}, {{'+', "a"}}, 0},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(cases[i].sign, KeyCmp(SortKey(cases[i].a), SortKey(cases[i].b)));
  }
}

TEST(UtilTest, SortKeyCmpIsAntisymmetricOnRandomTexts) {
  std::mt19937 rng(static_cast<uint32_t>(EnvInt("VELMO_TEST_SEED", 1)));
  const std::string alphabet = "aAzZ_[`09815-. \t\xe4";
  int rounds = static_cast<int>(EnvInt("VELMO_TEST_ROUNDS", 20000));
  for (int i = 0; i < rounds; i++) {
    std::string x(rng() % 8, ' ');
    for (char& c : x) c = alphabet[rng() % alphabet.size()];
    // y shares a prefix with x, so that the state machine gets somewhere before they differ.
    std::string y = x.substr(0, rng() % (x.size() + 1));
    for (size_t n = rng() % 5; n > 0; n--) y += alphabet[rng() % alphabet.size()];
    std::string a = SortKey({{'+', x}});
    std::string b = SortKey({{'+', y}});
    ASSERT_EQ(KeyCmp(a, b), -KeyCmp(b, a)) << "x=\"" << x << "\" y=\"" << y << "\"";
    if (x == y) {
      ASSERT_EQ(0, KeyCmp(a, b));
    }
  }
}

TEST(UtilTest, SortKeyCmpOrdersCountsByValue) {
  std::mt19937 rng(static_cast<uint32_t>(EnvInt("VELMO_TEST_SEED", 1)));
  int rounds = static_cast<int>(EnvInt("VELMO_TEST_ROUNDS", 20000));
  auto count = [&rng]() {
    std::string z(1 + rng() % 15, '0');
    for (char& c : z) c = static_cast<char>('0' + (rng() % 4 == 0 ? 0 : rng() % 10));
    return z;
  };
  for (int i = 0; i < rounds; i++) {
    std::string x = count();
    std::string y = rng() % 4 == 0 ? x : count();
    int64_t vx = std::stoll(x);
    int64_t vy = std::stoll(y);
    int sign = vx < vy ? -1 : vx > vy ? 1 : 0;
    ASSERT_EQ(sign, KeyCmp(SortKey({{'+', x}}), SortKey({{'+', y}}))) << x << " vs " << y;
  }
}

// ---------------------------------------------------------------------------------------------
// Real numbers as sortable text

std::string SortText(double r) {
  char z[VELMO_SORT_TEXT_SIZE];
  velmoRealToSortText(r, z);
  return z;
}

TEST(UtilTest, RealToSortTextMatchesTheWorkedExamples) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0, "000W"},     {0.1, "0G0cPcPcPcPc"},
      {0.25, "0G0m"},  {0.5, "0G1WW"},
      {1, "0G1X"},     {2, "0G1Y"},
      {3.5, "0G1ZW"},  {10, "0G1g"},
      {100, "0G2Xa"},  {-0.1, "-G0PcPcPcPcQ"},
      {-1, "-F~V"},    {-3.5, "-F~SW"},
      {-100, "-F|US"}, {inf, "0~~~~~~~~~~~~"},
      {-inf, "-01"},  // below every finite value, see below
      {-0.0, "000W"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(text, SortText(r)) << r;
}

TEST(UtilTest, RealToSortTextOfNanStaysInItsBuffer) {
  for (double r : {std::nan(""), -std::nan(""), std::numeric_limits<double>::signaling_NaN()}) {
    char z[VELMO_SORT_TEXT_SIZE + 16];
    memset(z, 0x55, sizeof(z));
    velmoRealToSortText(r, z);
    EXPECT_STREQ("0G0", z);
    for (size_t i = VELMO_SORT_TEXT_SIZE; i < sizeof(z); i++) EXPECT_EQ(0x55, z[i]);
  }
}

TEST(UtilTest, RealToSortTextByteOrderIsNumericOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double big = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // Increasing values whose texts must strictly increase.
  std::vector<double> values = {-inf,    -big,
                                -1e300,  -100,
                                -32,     std::nextafter(-32.0, 0.0),
                                -3.5,    -1,
                                -0.5,    std::nextafter(-0.5, 0.0),
                                -0.1,    -0.0078125,
                                -1e-300, -tiny,
                                0,       tiny,
                                1e-300,  0.0078125,
                                0.1,     0.25,
                                0.5,     1,
                                32,      100,
                                2048,    1e300,
                                big,     inf};
  for (size_t i = 0; i + 1 < values.size(); i++) {
    std::string a = SortText(values[i]);
    std::string b = SortText(values[i + 1]);
    EXPECT_LE(a.size(), 13u);
    EXPECT_LT(a, b) << values[i] << " (" << a << ") vs " << values[i + 1] << " (" << b << ")";
  }
  // Just below 0.5 * 64^k, adding 0.5 to the mantissa rounds it up to exactly 1. Such a value
  // sorts with 0.5 * 64^k (as rounding makes it), not among the infinities.
  for (double power : {0.5, 32.0, 2048.0, 0.5 * std::pow(64.0, 100)}) {
    SCOPED_TRACE(power);
    double below = std::nextafter(power, 0.0);
    EXPECT_EQ(SortText(power), SortText(below));
    EXPECT_LT(SortText(std::nextafter(below, 0.0)), SortText(below));
    EXPECT_LT(SortText(below), SortText(inf));
  }
}

TEST(UtilTest, RealToSortTextOrderHoldsForRandomDoubles) {
  std::mt19937_64 rng(static_cast<uint64_t>(EnvInt("VELMO_TEST_SEED", 1)));
  int rounds = static_cast<int>(EnvInt("VELMO_TEST_ROUNDS", 20000));
  auto randomDouble = [&rng]() {
    // Random bit patterns cover every exponent; every fourth value is a small integer or a
    // neighbour of one, where most real keys lie.
    if (rng() % 4 == 0) {
      double v = static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000);
      return rng() % 2 ? v : std::nextafter(v, rng() % 2 ? 1e9 : -1e9);
    }
    double v;
    do {
      uint64_t bits = rng();
      memcpy(&v, &bits, sizeof(v));
    } while (std::isnan(v));
    return v;
  };
  for (int i = 0; i < rounds; i++) {
    double a = randomDouble();
    double b = randomDouble();
    if (b < a) std::swap(a, b);
    std::string ta = SortText(a);
    std::string tb = SortText(b);
    ASSERT_LE(ta.size(), 13u);
    // Rounding to the 53 bits of r + 0.5 may merge neighbours, never invert them.
    ASSERT_LE(ta, tb) << a << " (" << ta << ") vs " << b << " (" << tb << ")";
    if (a == b) {
      ASSERT_EQ(ta, tb);
    }
    // Values apart by more than rounding stay apart.
    if (a > 0 && b > a * 1.001) {
      ASSERT_LT(ta, tb) << a << " vs " << b;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// GLOB and LIKE

struct MatchCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(UtilTest, GlobMatchesItsTable) {
  const MatchCase cases[] = {
      {"a*", "abc", true},
      {"a*", "Abc", false},
      {"*C", "abC", true},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[]]", "]", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"?", "", false},
      {"?", "x", true},
      {"??", "x", false},
      {"*", "", true},
      {"**", "abc", true},
      {"*?", "", false},
      {"*?", "a", true},
      {"a*?c", "abc", true},
      {"a*?c", "ac", false},
      {"*a*b", "xaxxbyb", true},
      {"*a*b", "xaxxby", false},
      {"a*b*c", "abbbc", true},
      {"*[0-9]", "abc7", true},
      {"*[0-9]", "abc", false},
      {"*[0-9]x", "1y2x", true},
      {"[a-c-e]", "-", true},
      {"[a-c-e]", "d", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[]-a]", "^", true},
      {"[^]]", "]", false},
      {"[^]]", "x", true},
      {"[abc", "a", false},
      {"*[abc", "xa", false},
      {"[", "", false},
      {"a[bc]d", "acd", true},
      {"a[bc]d", "aad", false},
      {"*.txt", "a.b.txt", true},
      {"*.txt", "a.txt.b", false},
      {"\xe4*", "\xe4x", true},
      {"[\x80-\xff]", "\xe4", true},
      {"[a-z]", "\xe4", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(c.match, velmoGlobMatch(c.pattern, c.text))
        << "\"" << c.pattern << "\" GLOB \"" << c.text << "\"";
  }
}

TEST(UtilTest, LikeMatchesItsTable) {
  const MatchCase cases[] = {
      {"A%", "abc", true},      {"_b%", "ABC", true},    {"%", "", true},
      {"", "", true},           {"", "a", false},        {"_", "", false},
      {"%_", "", false},        {"%_", "x", true},       {"a%c", "ABBC", true},
      {"a%c", "abcd", false},   {"%b%", "ABC", true},    {"%z%", "abc", false},
      {"a_c", "aXc", true},     {"a_c", "ac", false},    {"%a%b", "xAxxBy", false},
      {"%a%b", "xAxxBb", true}, {"[a]", "[A]", true},    {"*", "x", false},
      {"%%%", "abc", true},     {"\xc4", "\xe4", false}, {"abc", "abcd", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(c.match, velmoLikeMatch(c.pattern, c.text))
        << "\"" << c.pattern << "\" LIKE \"" << c.text << "\"";
  }
}

// Patterns that make a naive matcher recurse once per '*' and retry every split: with many runs
// the stack or the running time explodes. These finish at once and give the right answers.
TEST(UtilTest, HostilePatternsNeitherRecurseNorBacktrackWithoutBound) {
  std::string text(5000, 'a');
  std::string pattern;
  for (int i = 0; i < 40; i++) pattern += "*a";
  EXPECT_TRUE(velmoGlobMatch(pattern.c_str(), text.c_str()));
  EXPECT_FALSE(velmoGlobMatch((pattern + "b").c_str(), text.c_str()));
  std::string like;
  for (int i = 0; i < 40; i++) like += "%a";
  EXPECT_TRUE(velmoLikeMatch(like.c_str(), text.c_str()));
  EXPECT_FALSE(velmoLikeMatch((like + "b").c_str(), text.c_str()));

  // A pattern of 200,000 runs would need as many nested calls in a recursive matcher.
  std::string deep;
  for (int i = 0; i < 200000; i++) deep += "*?";
  std::string longText(200000, 'x');
  EXPECT_TRUE(velmoGlobMatch(deep.c_str(), longText.c_str()));
  EXPECT_FALSE(velmoGlobMatch(deep.c_str(), longText.substr(1).c_str()));
  std::string deepLike;
  for (int i = 0; i < 200000; i++) deepLike += "%_";
  EXPECT_TRUE(velmoLikeMatch(deepLike.c_str(), longText.c_str()));
  EXPECT_FALSE(velmoLikeMatch(deepLike.c_str(), longText.substr(1).c_str()));

  std::string sets;
  for (int i = 0; i < 30; i++) sets += "*[a-b]";
  EXPECT_FALSE(velmoGlobMatch((sets + "c").c_str(), text.c_str()));
}

// A plain recursive matcher that tries every split, for short inputs only.
bool ModelMatch(const char* p, const char* t, bool like) {
  auto same = [like](char a, char b) {
    if (!like) return a == b;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  };
  const char any = like ? '%' : '*';
  const char one = like ? '_' : '?';
  if (*p == 0) return *t == 0;
  if (*p == any) {
    for (const char* s = t;; s++) {
      if (ModelMatch(p + 1, s, like)) return true;
      if (*s == 0) return false;
    }
  }
  if (*t == 0) return false;
  if (*p == one || same(*p, *t)) return ModelMatch(p + 1, t + 1, like);
  return false;
}

TEST(UtilTest, MatchersAgreeWithExhaustiveSearchOnRandomPatterns) {
  std::mt19937 rng(static_cast<uint32_t>(EnvInt("VELMO_TEST_SEED", 1)));
  int rounds = static_cast<int>(EnvInt("VELMO_TEST_ROUNDS", 20000));
  for (int i = 0; i < rounds; i++) {
    bool like = i % 2 == 1;
    const std::string patternChars = like ? "%_aAb" : "*?ab";
    std::string p(rng() % 7, ' ');
    for (char& c : p) c = patternChars[rng() % patternChars.size()];
    std::string t(rng() % 8, ' ');
    for (char& c : t) c = "abAB"[rng() % (like ? 4 : 2)];
    bool expected = ModelMatch(p.c_str(), t.c_str(), like);
    bool got = like ? velmoLikeMatch(p.c_str(), t.c_str()) : velmoGlobMatch(p.c_str(), t.c_str());
    ASSERT_EQ(expected, got) << "\"" << p << "\" " << (like ? "LIKE" : "GLOB") << " \"" << t
                             << "\"";
  }
}

}  // namespace
