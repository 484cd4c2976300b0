// tokenize: SQL tokens, the token codes and the keyword table.
//
// It owns the token codes (TK_*), which are also the parser's terminal numbers, the operator codes
// of parse trees and the compound-select operators; the Token type, a slice of the SQL text; the
// scanner that measures and classifies one token; and the keyword lookup with its hash, filled
// once per process under os's re-entry mutex. It sits on util and os. It never allocates, never
// copies or terminates a token, and knows nothing of grammar rules; the loop that feeds a whole
// text to the parser belongs with the statement compilers.
#pragma once

#include <type_traits>

// A slice of SQL text: `n` bytes from `z`. Never owned: it points into the text being parsed,
// which must outlive it. An absent token has z == nullptr and n == 0.
struct Token {
  const char* z;
  int n;
};
static_assert(std::is_trivial_v<Token>);

// Token codes. 1..103 are the grammar's terminals; 0 is the end of input. Some codes are only
// parse-tree node kinds (AGG_FUNCTION, COLUMN, FUNCTION, UMINUS) or unused (END_OF_FILE,
// UNCLOSED_STRING).
constexpr int TK_ABORT = 1;
constexpr int TK_AGG_FUNCTION = 2;
constexpr int TK_ALL = 3;
constexpr int TK_AND = 4;
constexpr int TK_AS = 5;
constexpr int TK_ASC = 6;
constexpr int TK_BEGIN = 7;
constexpr int TK_BETWEEN = 8;
constexpr int TK_BITAND = 9;
constexpr int TK_BITNOT = 10;
constexpr int TK_BITOR = 11;
constexpr int TK_BY = 12;
constexpr int TK_CASE = 13;
constexpr int TK_CHECK = 14;
constexpr int TK_CLUSTER = 15;
constexpr int TK_COLUMN = 16;
constexpr int TK_COMMA = 17;
constexpr int TK_COMMENT = 18;
constexpr int TK_COMMIT = 19;
constexpr int TK_CONCAT = 20;
constexpr int TK_CONFLICT = 21;
constexpr int TK_CONSTRAINT = 22;
constexpr int TK_COPY = 23;
constexpr int TK_CREATE = 24;
constexpr int TK_DEFAULT = 25;
constexpr int TK_DELETE = 26;
constexpr int TK_DELIMITERS = 27;
constexpr int TK_DESC = 28;
constexpr int TK_DISTINCT = 29;
constexpr int TK_DOT = 30;
constexpr int TK_DROP = 31;
constexpr int TK_ELSE = 32;
constexpr int TK_END = 33;
constexpr int TK_END_OF_FILE = 34;
constexpr int TK_EQ = 35;
constexpr int TK_EXCEPT = 36;
constexpr int TK_EXPLAIN = 37;
constexpr int TK_FAIL = 38;
constexpr int TK_FLOAT = 39;
constexpr int TK_FROM = 40;
constexpr int TK_FUNCTION = 41;
constexpr int TK_GE = 42;
constexpr int TK_GLOB = 43;
constexpr int TK_GROUP = 44;
constexpr int TK_GT = 45;
constexpr int TK_HAVING = 46;
constexpr int TK_ID = 47;
constexpr int TK_IGNORE = 48;
constexpr int TK_ILLEGAL = 49;
constexpr int TK_IN = 50;
constexpr int TK_INDEX = 51;
constexpr int TK_INSERT = 52;
constexpr int TK_INTEGER = 53;
constexpr int TK_INTERSECT = 54;
constexpr int TK_INTO = 55;
constexpr int TK_IS = 56;
constexpr int TK_ISNULL = 57;
constexpr int TK_KEY = 58;
constexpr int TK_LE = 59;
constexpr int TK_LIKE = 60;
constexpr int TK_LIMIT = 61;
constexpr int TK_LP = 62;
constexpr int TK_LSHIFT = 63;
constexpr int TK_LT = 64;
constexpr int TK_MINUS = 65;
constexpr int TK_NE = 66;
constexpr int TK_NOT = 67;
constexpr int TK_NOTNULL = 68;
constexpr int TK_NULL = 69;
constexpr int TK_OFFSET = 70;
constexpr int TK_ON = 71;
constexpr int TK_OR = 72;
constexpr int TK_ORDER = 73;
constexpr int TK_PLUS = 74;
constexpr int TK_PRAGMA = 75;
constexpr int TK_PRIMARY = 76;
constexpr int TK_REM = 77;
constexpr int TK_REPLACE = 78;
constexpr int TK_ROLLBACK = 79;
constexpr int TK_RP = 80;
constexpr int TK_RSHIFT = 81;
constexpr int TK_SELECT = 82;
constexpr int TK_SEMI = 83;
constexpr int TK_SET = 84;
constexpr int TK_SLASH = 85;
constexpr int TK_SPACE = 86;
constexpr int TK_STAR = 87;
constexpr int TK_STRING = 88;
constexpr int TK_TABLE = 89;
constexpr int TK_TEMP = 90;
constexpr int TK_THEN = 91;
constexpr int TK_TRANSACTION = 92;
constexpr int TK_UMINUS = 93;
constexpr int TK_UNCLOSED_STRING = 94;
constexpr int TK_UNION = 95;
constexpr int TK_UNIQUE = 96;
constexpr int TK_UPDATE = 97;
constexpr int TK_USING = 98;
constexpr int TK_VACUUM = 99;
constexpr int TK_VALUES = 100;
constexpr int TK_VIEW = 101;
constexpr int TK_WHEN = 102;
constexpr int TK_WHERE = 103;

// Measures the token that starts at z and stores its code in *pTokenType; returns its length in
// bytes (at least 1). z must point into a NUL-terminated text and not at its NUL; the scan never
// reads past that NUL. White space gives TK_SPACE, a "--" comment TK_COMMENT (up to, not
// including, the newline), an unknown byte TK_ILLEGAL. Quoted strings and bracketed names that
// never close run to the end of the text. A "-" that ends the text is a TK_MINUS of length 1.
int velmoScanToken(const char* z, int* pTokenType);

// The keyword code of the n bytes at z in any mix of case ("TEMPORARY" gives TK_TEMP), or TK_ID
// when they spell no keyword. The first call fills the keyword hash under os's mutex.
int velmoLookupKeyword(const char* z, int n);

// True for the bytes that continue an identifier: digits, ASCII letters, '_' and 0x80..0xFF.
bool velmoIsIdChar(unsigned char c);
