/*
 * Checks the SQL scanner and its keyword lookup against literal expectations. ScanAll drives
 * velmoScanToken over a whole text and returns type and text pairs, which the table-driven tests
 * compare with hand-written lists. Since each pair holds the exact bytes consumed, a wrong length
 * fails just as a wrong type does. The random test ignores types and checks only that the pieces
 * join back into the input, while the keyword tests call velmoLookupKeyword directly and, for real
 * keywords, confirm that the scanner reports the same code.
 */
#include "tokenize.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "velmo_testing.h"

namespace {

struct Scanned {
  int type;
  std::string text;
  bool operator==(const Scanned& o) const { return type == o.type && text == o.text; }
};

// Lets gtest print the type and text of both lists when a comparison fails. It has to stay in the
// namespace of Scanned, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Scanned& s) {
  return os << "{" << s.type << ", \"" << s.text << "\"}";
}

// Every token of text, scanned from an exactly sized copy so that a read past the terminator
// shows up under AddressSanitizer.
std::vector<Scanned> ScanAll(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  std::vector<Scanned> out;
  // The first zero byte ends the loop, so an empty text gives an empty list, and a test text must
  // not hold a zero byte of its own.
  for (size_t pos = 0; copy[pos] != '\0';) {
    // Starting from -1 for each token keeps the previous token's type from hiding a call that sets
    // none.
    int type = -1;
    int n = velmoScanToken(&copy[pos], &type);
    EXPECT_GE(n, 1);
    EXPECT_LE(pos + n, text.size());
    // The two expectations only record a failure and carry on. Without this break a length of 0
    // would loop forever at one position, and one that is too long would copy bytes from beyond
    // the buffer.
    if (n < 1 || pos + n > text.size()) break;
    out.push_back({type, std::string(&copy[pos], n)});
    pos += n;
  }
  return out;
}

TEST(TokenizeTest, ScansAStatementWithNamesNumbersAndAComment) {
  // A bracketed name is one TK_ID that keeps its brackets and the blank inside. The comment stops
  // before the newline, which comes back as a TK_SPACE of its own.
  std::vector<Scanned> expected = {
      {TK_SELECT, "SELECT"},
      {TK_SPACE, " "},
      {TK_ID, "a"},
      {TK_DOT, "."},
      {TK_ID, "b"},
      {TK_SPACE, " "},
      {TK_FROM, "FROM"},
      {TK_SPACE, " "},
      {TK_ID, "[t 1]"},
      {TK_SPACE, " "},
      {TK_WHERE, "WHERE"},
      {TK_SPACE, " "},
      {TK_ID, "c"},
      {TK_GE, ">="},
      {TK_FLOAT, "1.5e3"},
      {TK_SPACE, " "},
      {TK_COMMENT, "-- note"},
      {TK_SPACE, "\n"},
      {TK_ID, "x"},
  };
  EXPECT_EQ(expected, ScanAll("SELECT a.b FROM [t 1] WHERE c>=1.5e3 -- note\nx"));
}

TEST(TokenizeTest, OperatorsAndTheirLengths) {
  struct Case {
    const char* text;
    std::vector<Scanned> tokens;
  } cases[] = {
      {"a<>b", {{TK_ID, "a"}, {TK_NE, "<>"}, {TK_ID, "b"}}},
      {"a!=b", {{TK_ID, "a"}, {TK_NE, "!="}, {TK_ID, "b"}}},
      {"a==b", {{TK_ID, "a"}, {TK_EQ, "=="}, {TK_ID, "b"}}},
      {"a=b", {{TK_ID, "a"}, {TK_EQ, "="}, {TK_ID, "b"}}},
      {"a<<2", {{TK_ID, "a"}, {TK_LSHIFT, "<<"}, {TK_INTEGER, "2"}}},
      {"<=<>>=>>><",
       {{TK_LE, "<="},
        {TK_NE, "<>"},
        {TK_GE, ">="},
        {TK_RSHIFT, ">>"},
        {TK_GT, ">"},
        {TK_LT, "<"}}},
      {"|||", {{TK_CONCAT, "||"}, {TK_BITOR, "|"}}},
      {"();,+*/%&~",
       {{TK_LP, "("},
        {TK_RP, ")"},
        {TK_SEMI, ";"},
        {TK_COMMA, ","},
        {TK_PLUS, "+"},
        {TK_STAR, "*"},
        {TK_SLASH, "/"},
        {TK_REM, "%"},
        {TK_BITAND, "&"},
        {TK_BITNOT, "~"}}},
      {"/* x */",
       {{TK_SLASH, "/"},
        {TK_STAR, "*"},
        {TK_SPACE, " "},
        {TK_ID, "x"},
        {TK_SPACE, " "},
        {TK_STAR, "*"},
        {TK_SLASH, "/"}}},
      {"!x", {{TK_ILLEGAL, "!x"}}},
      {"a!", {{TK_ID, "a"}, {TK_ILLEGAL, "!"}}},  // never past the end of the text
      {"-1", {{TK_MINUS, "-"}, {TK_INTEGER, "1"}}},
      {"1-", {{TK_INTEGER, "1"}, {TK_MINUS, "-"}}},  // a "-" that ends the text
      {"-", {{TK_MINUS, "-"}}},
      {"--", {{TK_COMMENT, "--"}}},
      {"a--b\n--", {{TK_ID, "a"}, {TK_COMMENT, "--b"}, {TK_SPACE, "\n"}, {TK_COMMENT, "--"}}},
  };
  for (const Case& c : cases) {
    // Adds the case's text to a failure message, which would otherwise name only the shared line
    // below.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.tokens, ScanAll(c.text));
  }
}

TEST(TokenizeTest, StringsNamesAndNumbers) {
  // Quotes and brackets stay in the token text, and a doubled quote does not end a string: in
  // "'open''" the last two quotes are such a pair, so the string is still open and runs to the end
  // of the text. Double quotes give TK_STRING, brackets TK_ID. An exponent counts only when a
  // digit follows, so "12e+" falls back to "12", "e" and "+".
  struct Case {
    const char* text;
    std::vector<Scanned> tokens;
  } cases[] = {
      {"'it''s'", {{TK_STRING, "'it''s'"}}},
      {"\"a\"\"b\"x", {{TK_STRING, "\"a\"\"b\""}, {TK_ID, "x"}}},
      {"'a\"b'", {{TK_STRING, "'a\"b'"}}},
      {"'open", {{TK_STRING, "'open"}}},
      {"'open''", {{TK_STRING, "'open''"}}},
      {"[a b]c", {{TK_ID, "[a b]"}, {TK_ID, "c"}}},
      {"[open", {{TK_ID, "[open"}}},
      {"12.5e-3", {{TK_FLOAT, "12.5e-3"}}},
      {"12e", {{TK_INTEGER, "12"}, {TK_ID, "e"}}},
      {"12e+", {{TK_INTEGER, "12"}, {TK_ID, "e"}, {TK_PLUS, "+"}}},
      {"1E5", {{TK_FLOAT, "1E5"}}},
      {"1.", {{TK_FLOAT, "1."}}},
      {".5", {{TK_FLOAT, ".5"}}},
      {".5.3", {{TK_FLOAT, ".5.3"}}},
      {".", {{TK_DOT, "."}}},
      {"a.5", {{TK_ID, "a"}, {TK_FLOAT, ".5"}}},
      {"007x", {{TK_INTEGER, "007"}, {TK_ID, "x"}}},
      {"_a1\xc3\xa9", {{TK_ID, "_a1\xc3\xa9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.tokens, ScanAll(c.text));
  }
}

TEST(TokenizeTest, WhiteSpaceAndIllegalBytes) {
  EXPECT_EQ((std::vector<Scanned>{{TK_SPACE, " \t\n\f\r\v "}}), ScanAll(" \t\n\f\r\v "));
  // A vertical tab continues white space but cannot start it.
  EXPECT_EQ((std::vector<Scanned>{{TK_ILLEGAL, "\v"}, {TK_SPACE, " "}}), ScanAll("\v "));
  // Each of these bytes forms an illegal token by itself.
  for (const char* c : {"#", "$", ":", "?", "@", "\\", "]", "^", "`", "{", "}", "\x7f", "\x01"}) {
    SCOPED_TRACE(c);
    EXPECT_EQ((std::vector<Scanned>{{TK_ILLEGAL, c}}), ScanAll(c));
  }
  for (int c = 0; c < 256; c++) {
    // Bytes from 0x80 up need their own test because isalnum rejects them in the default C locale.
    // Digits count as name characters here although they cannot start a name: "007x" scans as a
    // number and then a name.
    bool expected = isalnum(c) || c == '_' || c >= 0x80;
    EXPECT_EQ(expected, velmoIsIdChar(static_cast<unsigned char>(c))) << c;
  }
}

TEST(TokenizeTest, RandomTextNeverReadsPastItsEnd) {
  // Texts made of the pieces where a scanner is tempted to look ahead.
  const char* const pieces[] = {"-",  "--", "!",  "'",    "\"", "[",  "]",  ".",   "1",
                                "e",  "E",  "+",  "<",    ">",  "=",  "|",  " ",   "\v",
                                "\n", "a",  "''", "\x80", "#",  "1.", ".5", "1e-", "--x"};
  // One seed gives the same texts on any platform: the output of mt19937 is fixed by the standard,
  // and taking it modulo a size avoids the library-dependent std distributions. A failure prints
  // the round but not the seed, so replaying it needs the same VELMO_TEST_SEED and enough rounds.
  std::mt19937 rng(static_cast<uint32_t>(velmo_testing::EnvInt("VELMO_TEST_SEED", 1)));
  int rounds = static_cast<int>(velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 2000));
  for (int r = 0; r < rounds; r++) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 6);
    // Neighbouring pieces can merge into new tokens: "1e-" before "1" completes a number, but
    // before "a" the scanner has to back off to "1".
    for (int i = 0; i < n; i++) text += pieces[rng() % std::size(pieces)];
    std::string joined;
    for (const Scanned& s : ScanAll(text)) joined += s.text;
    // Equality means the tokens cover the text with no gap or overlap. When ScanAll gives up early
    // the joined text is shorter, so that fails here too.
    ASSERT_EQ(text, joined) << "seed round " << r;
  }
}

TEST(KeywordTest, EveryKeywordInAnyCase) {
  struct Case {
    const char* word;
    int code;
  } keywords[] = {
      {"ABORT", TK_ABORT},
      {"ALL", TK_ALL},
      {"AND", TK_AND},
      {"AS", TK_AS},
      {"ASC", TK_ASC},
      {"BEGIN", TK_BEGIN},
      {"BETWEEN", TK_BETWEEN},
      {"BY", TK_BY},
      {"CASE", TK_CASE},
      {"CHECK", TK_CHECK},
      {"CLUSTER", TK_CLUSTER},
      {"COMMIT", TK_COMMIT},
      {"CONFLICT", TK_CONFLICT},
      {"CONSTRAINT", TK_CONSTRAINT},
      {"COPY", TK_COPY},
      {"CREATE", TK_CREATE},
      {"DEFAULT", TK_DEFAULT},
      {"DELETE", TK_DELETE},
      {"DELIMITERS", TK_DELIMITERS},
      {"DESC", TK_DESC},
      {"DISTINCT", TK_DISTINCT},
      {"DROP", TK_DROP},
      {"END", TK_END},
      {"ELSE", TK_ELSE},
      {"EXCEPT", TK_EXCEPT},
      {"EXPLAIN", TK_EXPLAIN},
      {"FAIL", TK_FAIL},
      {"FROM", TK_FROM},
      {"GLOB", TK_GLOB},
      {"GROUP", TK_GROUP},
      {"HAVING", TK_HAVING},
      {"IGNORE", TK_IGNORE},
      {"IN", TK_IN},
      {"INDEX", TK_INDEX},
      {"INSERT", TK_INSERT},
      {"INTERSECT", TK_INTERSECT},
      {"INTO", TK_INTO},
      {"IS", TK_IS},
      {"ISNULL", TK_ISNULL},
      {"KEY", TK_KEY},
      {"LIKE", TK_LIKE},
      {"LIMIT", TK_LIMIT},
      {"NOT", TK_NOT},
      {"NOTNULL", TK_NOTNULL},
      {"NULL", TK_NULL},
      {"OFFSET", TK_OFFSET},
      {"ON", TK_ON},
      {"OR", TK_OR},
      {"ORDER", TK_ORDER},
      {"PRAGMA", TK_PRAGMA},
      {"PRIMARY", TK_PRIMARY},
      {"REPLACE", TK_REPLACE},
      {"ROLLBACK", TK_ROLLBACK},
      {"SELECT", TK_SELECT},
      {"SET", TK_SET},
      {"TABLE", TK_TABLE},
      {"TEMP", TK_TEMP},
      {"TEMPORARY", TK_TEMP},
      {"THEN", TK_THEN},
      {"TRANSACTION", TK_TRANSACTION},
      {"UNION", TK_UNION},
      {"UNIQUE", TK_UNIQUE},
      {"UPDATE", TK_UPDATE},
      {"USING", TK_USING},
      {"VACUUM", TK_VACUUM},
      {"VALUES", TK_VALUES},
      {"VIEW", TK_VIEW},
      {"WHEN", TK_WHEN},
      {"WHERE", TK_WHERE},
  };
  // Catches a row lost from or added to the table by accident; a deliberate change to the keywords
  // has to change this number too.
  ASSERT_EQ(69u, std::size(keywords));
  for (const Case& k : keywords) {
    std::string upper = k.word, lower, mixed;
    for (size_t i = 0; i < upper.size(); i++) {
      lower += static_cast<char>(tolower(upper[i]));
      // Lowers the odd positions, so SELECT becomes "SeLeCt".
      mixed += static_cast<char>(i % 2 ? tolower(upper[i]) : upper[i]);
    }
    for (const std::string& w : {upper, lower, mixed}) {
      SCOPED_TRACE(w);
      EXPECT_EQ(k.code, velmoLookupKeyword(w.c_str(), static_cast<int>(w.size())));
      // The scanner must take the whole word as one token and keep its spelling, whatever the
      // case.
      EXPECT_EQ((std::vector<Scanned>{{k.code, w}}), ScanAll(w));
    }
  }
}

TEST(KeywordTest, OtherWordsAreNames) {
  // Covers near misses such as a keyword cut short or with a letter added, and words such as
  // COLUMN, SEMI and ILLEGAL that match the name of a token code without being keywords.
  for (const char* w : {"selects", "SELEC", "escape", "trigger", "attach", "cross", "join", "outer",
                        "x", "TEMPORARYX", "AGG_FUNCTION", "COLUMN", "UMINUS", "SEMI", "ILLEGAL"}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(TK_ID, velmoLookupKeyword(w, static_cast<int>(strlen(w))));
  }
  // Only the given length counts: a keyword followed by more text in the buffer still matches.
  EXPECT_EQ(TK_SELECT, velmoLookupKeyword("SELECTED", 6));
  EXPECT_EQ(TK_IN, velmoLookupKeyword("INTO", 2));
  // A length of 0 matches no keyword and falls back to TK_ID, whatever the buffer holds.
  EXPECT_EQ(TK_ID, velmoLookupKeyword("SELECT", 0));
}

}  // namespace
