/*
 * Splits SQL text into tokens one at a time: the caller passes a position, gets back a code and a
 * byte length, and advances by that length itself. The scanner picks a branch from the first byte
 * or two, and helpers measure operators, strings and numbers. A word is measured first and then
 * looked up among the keywords, falling back to TK_ID. The only state that changes is the keyword
 * table with its hash chains, written by the first lookup and only read afterwards.
 */
#include "tokenize.h"

#include <iterator>

#include "os.h"
#include "util.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Keywords
//
// A fixed table chained into 71 buckets by the case-insensitive hash of the name. The chains are
// built once, under the mutex, the first time a keyword is looked up; `len` is 0 until then.

struct Keyword {
  const char* zName;
  int len;
  int tokenType;
  Keyword* pNext;
};

// Not const, because the fill writes `len` and `pNext` into the rows. Row 0 doubles as the
// "filled" marker, whichever keyword stands there; the order of the others has no effect on
// lookups. Two spellings may share a code, as TEMP and TEMPORARY do.
Keyword aKeywordTable[] = {
    {"ABORT", 0, TK_ABORT, nullptr},
    {"ALL", 0, TK_ALL, nullptr},
    {"AND", 0, TK_AND, nullptr},
    {"AS", 0, TK_AS, nullptr},
    {"ASC", 0, TK_ASC, nullptr},
    {"BEGIN", 0, TK_BEGIN, nullptr},
    {"BETWEEN", 0, TK_BETWEEN, nullptr},
    {"BY", 0, TK_BY, nullptr},
    {"CASE", 0, TK_CASE, nullptr},
    {"CHECK", 0, TK_CHECK, nullptr},
    {"CLUSTER", 0, TK_CLUSTER, nullptr},
    {"COMMIT", 0, TK_COMMIT, nullptr},
    {"CONFLICT", 0, TK_CONFLICT, nullptr},
    {"CONSTRAINT", 0, TK_CONSTRAINT, nullptr},
    {"COPY", 0, TK_COPY, nullptr},
    {"CREATE", 0, TK_CREATE, nullptr},
    {"DEFAULT", 0, TK_DEFAULT, nullptr},
    {"DELETE", 0, TK_DELETE, nullptr},
    {"DELIMITERS", 0, TK_DELIMITERS, nullptr},
    {"DESC", 0, TK_DESC, nullptr},
    {"DISTINCT", 0, TK_DISTINCT, nullptr},
    {"DROP", 0, TK_DROP, nullptr},
    {"END", 0, TK_END, nullptr},
    {"ELSE", 0, TK_ELSE, nullptr},
    {"EXCEPT", 0, TK_EXCEPT, nullptr},
    {"EXPLAIN", 0, TK_EXPLAIN, nullptr},
    {"FAIL", 0, TK_FAIL, nullptr},
    {"FROM", 0, TK_FROM, nullptr},
    {"GLOB", 0, TK_GLOB, nullptr},
    {"GROUP", 0, TK_GROUP, nullptr},
    {"HAVING", 0, TK_HAVING, nullptr},
    {"IGNORE", 0, TK_IGNORE, nullptr},
    {"IN", 0, TK_IN, nullptr},
    {"INDEX", 0, TK_INDEX, nullptr},
    {"INSERT", 0, TK_INSERT, nullptr},
    {"INTERSECT", 0, TK_INTERSECT, nullptr},
    {"INTO", 0, TK_INTO, nullptr},
    {"IS", 0, TK_IS, nullptr},
    {"ISNULL", 0, TK_ISNULL, nullptr},
    {"KEY", 0, TK_KEY, nullptr},
    {"LIKE", 0, TK_LIKE, nullptr},
    {"LIMIT", 0, TK_LIMIT, nullptr},
    {"NOT", 0, TK_NOT, nullptr},
    {"NOTNULL", 0, TK_NOTNULL, nullptr},
    {"NULL", 0, TK_NULL, nullptr},
    {"OFFSET", 0, TK_OFFSET, nullptr},
    {"ON", 0, TK_ON, nullptr},
    {"OR", 0, TK_OR, nullptr},
    {"ORDER", 0, TK_ORDER, nullptr},
    {"PRAGMA", 0, TK_PRAGMA, nullptr},
    {"PRIMARY", 0, TK_PRIMARY, nullptr},
    {"REPLACE", 0, TK_REPLACE, nullptr},
    {"ROLLBACK", 0, TK_ROLLBACK, nullptr},
    {"SELECT", 0, TK_SELECT, nullptr},
    {"SET", 0, TK_SET, nullptr},
    {"TABLE", 0, TK_TABLE, nullptr},
    {"TEMP", 0, TK_TEMP, nullptr},
    {"TEMPORARY", 0, TK_TEMP, nullptr},
    {"THEN", 0, TK_THEN, nullptr},
    {"TRANSACTION", 0, TK_TRANSACTION, nullptr},
    {"UNION", 0, TK_UNION, nullptr},
    {"UNIQUE", 0, TK_UNIQUE, nullptr},
    {"UPDATE", 0, TK_UPDATE, nullptr},
    {"USING", 0, TK_USING, nullptr},
    {"VACUUM", 0, TK_VACUUM, nullptr},
    {"VALUES", 0, TK_VALUES, nullptr},
    {"VIEW", 0, TK_VIEW, nullptr},
    {"WHEN", 0, TK_WHEN, nullptr},
    {"WHERE", 0, TK_WHERE, nullptr},
};
static_assert(std::size(aKeywordTable) == 69);

constexpr int kKeywordBuckets = 71;
// Static storage starts out null, so the first row pushed into a bucket gets a null `pNext`, which
// ends its chain.
Keyword* aKeywordHash[kKeywordBuckets];

int NameLength(const char* z) {
  int n = 0;
  while (z[n] != '\0') n++;
  return n;
}

// Builds the chains. The first row's length is written last, so the table counts as filled only
// once every chain is complete.
void FillKeywordHash() {
  velmoFsEnterMutex();
  // Tested again under the mutex, since another thread may have filled the table while this one
  // waited. A second pass would link rows already chained back into their own chains, and a lookup
  // that misses would then loop forever.
  if (aKeywordTable[0].len == 0) {
    for (Keyword& k : aKeywordTable) {
      int n = NameLength(k.zName);
      if (&k != &aKeywordTable[0]) k.len = n;
      int h = velmoNoCaseHash(k.zName, n) % kKeywordBuckets;
      k.pNext = aKeywordHash[h];
      aKeywordHash[h] = &k;
    }
    aKeywordTable[0].len = NameLength(aKeywordTable[0].zName);
  }
  velmoFsLeaveMutex();
}

// ---------------------------------------------------------------------------------------------
// Scanning

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// White space that starts a TK_SPACE token; a vertical tab only continues one.
bool StartsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool ContinuesSpace(char c) {
  return StartsSpace(c) || c == '\v';
}

struct IdCharTable {
  bool a[256];
  constexpr IdCharTable() : a() {
    for (int c = 0; c < 256; c++) {
      // `c` is an int here, so the test for 0x80 and up works even where char is signed. NUL stays
      // false, which is what stops the word loop at the end of the text.
      a[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
             c == '_' || c >= 0x80;
    }
  }
};
constexpr IdCharTable isIdChar;

// A quoted string: the closing quote ends it unless doubled; an unclosed one runs to the end.
int ScanString(const char* z) {
  // Either quote character works, and the other kind is ordinary text inside. The length counts
  // both quotes and leaves doubled ones as they are: 'it''s' skips the pair at 3 and 4, closes at
  // 6 and returns 7.
  char quote = z[0];
  int i = 1;
  while (z[i] != '\0') {
    if (z[i] == quote) {
      if (z[i + 1] != quote) return i + 1;
      i++;
    }
    i++;
  }
  return i;
}

// Digits, an optional fraction and an optional exponent; a leading '.' makes a float.
int ScanNumber(const char* z, int* pTokenType) {
  int i = z[0] == '.' ? 1 : 0;
  *pTokenType = z[0] == '.' ? TK_FLOAT : TK_INTEGER;
  while (IsDigit(z[i])) i++;
  // Digits after the point are optional, so "1." is a float of 2 bytes.
  if (z[i] == '.') {
    i++;
    while (IsDigit(z[i])) i++;
    *pTokenType = TK_FLOAT;
  }
  // z[i + 2] is read only when z[i + 1] is a sign, so never past the NUL.
  if ((z[i] == 'e' || z[i] == 'E') &&
      (IsDigit(z[i + 1]) || ((z[i + 1] == '+' || z[i + 1] == '-') && IsDigit(z[i + 2])))) {
    // Steps over the 'e' and the byte after it, either a sign or the first digit. In "1.5e-3" i
    // goes from 3 to 5, and the digit loop ends at 6. For "1e+" the condition fails, so the token
    // is the integer "1" and the 'e' starts the next one.
    i += 2;
    while (IsDigit(z[i])) i++;
    *pTokenType = TK_FLOAT;
  }
  return i;
}

// Tokens of one or two bytes that are not words, numbers or quotes; 0 when c starts none.
int ScanOperator(const char* z, int* pTokenType) {
  switch (z[0]) {
    case '(':
      *pTokenType = TK_LP;
      return 1;
    case ')':
      *pTokenType = TK_RP;
      return 1;
    case ';':
      *pTokenType = TK_SEMI;
      return 1;
    case ',':
      *pTokenType = TK_COMMA;
      return 1;
    case '+':
      *pTokenType = TK_PLUS;
      return 1;
    case '*':
      *pTokenType = TK_STAR;
      return 1;
    case '/':
      *pTokenType = TK_SLASH;
      return 1;
    case '%':
      *pTokenType = TK_REM;
      return 1;
    case '&':
      *pTokenType = TK_BITAND;
      return 1;
    case '~':
      *pTokenType = TK_BITNOT;
      return 1;
    case '=':
      *pTokenType = TK_EQ;
      // "=" and "==" give the same code and differ only in length.
      return z[1] == '=' ? 2 : 1;
    case '<':
      // The two-byte forms are tried before the plain "<"; z[1] is at worst the NUL, which matches
      // none of them.
      if (z[1] == '=') {
        *pTokenType = TK_LE;
        return 2;
      }
      if (z[1] == '>') {
        *pTokenType = TK_NE;
        return 2;
      }
      if (z[1] == '<') {
        *pTokenType = TK_LSHIFT;
        return 2;
      }
      *pTokenType = TK_LT;
      return 1;
    case '>':
      if (z[1] == '=') {
        *pTokenType = TK_GE;
        return 2;
      }
      if (z[1] == '>') {
        *pTokenType = TK_RSHIFT;
        return 2;
      }
      *pTokenType = TK_GT;
      return 1;
    case '!':
      // "!=" or an illegal pair: both take the next byte, unless it is the end of the text.
      *pTokenType = z[1] == '=' ? TK_NE : TK_ILLEGAL;
      return z[1] == '\0' ? 1 : 2;
    case '|':
      if (z[1] == '|') {
        *pTokenType = TK_CONCAT;
        return 2;
      }
      *pTokenType = TK_BITOR;
      return 1;
    default:
      // `*pTokenType` is left unset here, so the caller must go on to classify the byte itself.
      return 0;
  }
}

}  // namespace

bool velmoIsIdChar(unsigned char c) {
  return isIdChar.a[c];
}

int velmoLookupKeyword(const char* z, int n) {
  if (n <= 0) return TK_ID;
  if (aKeywordTable[0].len == 0) FillKeywordHash();
  // Must hash the same way and over the same length as FillKeywordHash, or the search would walk
  // the wrong bucket.
  int h = velmoNoCaseHash(z, n) % kKeywordBuckets;
  for (const Keyword* k = aKeywordHash[h]; k != nullptr; k = k->pNext) {
    // z is not terminated at n, so the lengths have to agree as well; otherwise "IN" could match
    // on the first two bytes of a longer keyword such as "INTO".
    if (k->len == n && velmoNoCaseCmpN(k->zName, z, n) == 0) return k->tokenType;
  }
  return TK_ID;
}

int velmoScanToken(const char* z, int* pTokenType) {
  char c = z[0];
  if (StartsSpace(c)) {
    int i = 1;
    while (ContinuesSpace(z[i])) i++;
    *pTokenType = TK_SPACE;
    return i;
  }
  // Handled apart from ScanOperator because a second '-' opens a comment of any length. The
  // newline that ends it is left to begin the next TK_SPACE token.
  if (c == '-') {
    if (z[1] == '-') {
      int i = 2;
      while (z[i] != '\0' && z[i] != '\n') i++;
      *pTokenType = TK_COMMENT;
      return i;
    }
    *pTokenType = TK_MINUS;
    return 1;
  }
  if (int n = ScanOperator(z, pTokenType); n > 0) return n;
  if (c == '\'' || c == '"') {
    *pTokenType = TK_STRING;
    return ScanString(z);
  }
  // The slice keeps its brackets, so "[a b]" is a TK_ID of 5 bytes. It skips the keyword lookup,
  // which lets a bracketed keyword serve as a name. There is no escape for ']'.
  if (c == '[') {
    int i = 1;
    while (z[i] != '\0' && z[i] != ']') i++;
    *pTokenType = TK_ID;
    return z[i] == ']' ? i + 1 : i;
  }
  // Has to come before the word test, because digits are identifier bytes too: "12ab" gives the
  // integer "12" and then the word "ab". It also precedes the lone dot, so ".5" is a float while
  // the dot in "t.a" is TK_DOT.
  if (IsDigit(c) || (c == '.' && IsDigit(z[1]))) return ScanNumber(z, pTokenType);
  if (c == '.') {
    *pTokenType = TK_DOT;
    return 1;
  }
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  if (isIdChar.a[static_cast<unsigned char>(c)]) {
    int i = 1;
    while (isIdChar.a[static_cast<unsigned char>(z[i])]) i++;
    *pTokenType = velmoLookupKeyword(z, i);
    return i;
  }
  *pTokenType = TK_ILLEGAL;
  // Consuming one byte keeps a scanning loop moving past input such as '#' or a leading vertical
  // tab. At the NUL this would also return 1 and carry the caller beyond the text, so the caller
  // has to test for the end first.
  return 1;
}
