/*
 * Compares the derivation text of SQL statements with expected strings, in which numbers are rule
 * numbers of the SQL grammar. Tree gives the whole derivation or the error, and ExprTree cuts it
 * down to one expression so that precedence can be read off. Further tests cover error messages,
 * the depth of the parser stack, empty statements, keywords used as names, and a list of
 * statements that must be accepted. Renumbering the grammar's rules changes most of the expected
 * strings.
 */
#include "parsetree.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo_parsetree {
namespace {

// The prefix keeps the two outcomes apart, since a tree starts with "(".
std::string Tree(const std::string& sql) {
  std::string out;
  bool ok = DerivationTree(sql, &out);
  return ok ? out : "error: " + out;
}

// The derivation of the single result column of "SELECT <expr>", with every plain name leaf
// "(155 (35 ID))" written as x so that the grouping stands out.
std::string ExprTree(const std::string& expr) {
  // What surrounds the expression in a SELECT without further clauses. Bare numbers such as (112)
  // are optional clauses that were left out and matched an empty rule.
  const std::string head = "(0 (1 (4 (93 (94 (100 SELECT (103) (106 (105) ";
  const std::string tail = ") (112) (138) (128) (130) (120) (132)))) SEMI)))";
  std::string t = Tree("SELECT " + expr);
  // The size is checked before the tail is compared; otherwise the subtraction could wrap around,
  // or head and tail could overlap in a short text.
  if (t.compare(0, head.size(), head) != 0 || t.size() < head.size() + tail.size() ||
      t.compare(t.size() - tail.size(), tail.size(), tail) != 0) {
    return "unexpected: " + t;
  }
  t = t.substr(head.size(), t.size() - head.size() - tail.size());
  // 13 is the length of the pattern. The loop ends because the "x" put in cannot form a new match.
  for (size_t at; (at = t.find("(155 (35 ID))")) != std::string::npos;) t.replace(at, 13, "x");
  return t;
}

// Spells the tree out in full, so a change in the parts that ExprTree cuts away shows up here by
// itself.
TEST(ParseTreeTest, SelectOfANumber) {
  EXPECT_EQ(
      "(0 (1 (4 (93 (94 (100 SELECT (103) (106 (105) (157 INTEGER)) (112) (138) (128) (130) "
      "(120) (132)))) SEMI)))",
      Tree("SELECT 1"));
}

// Every plain name prints as x, so the cases check shape and not which name went where. In
// "a||b*c" the CONCAT node is the inner one, so it binds tighter than STAR. BETWEEN and NOT
// BETWEEN differ before "=": the first is closed and becomes the left side of EQ, while the second
// takes "c = d" as its upper bound.
TEST(ParseTreeTest, OperatorsGroupByPrecedence) {
  struct Case {
    const char* expr;
    const char* tree;
  } cases[] = {
      {"a=b=c", "(169 (169 x EQ x) EQ x)"},
      {"NOT a=b", "(189 NOT (169 x EQ x))"},
      {"NOT a AND b", "(162 (189 NOT x) AND x)"},
      {"-a*b", "(180 (191 MINUS x) STAR x)"},
      {"-a||b", "(183 (191 MINUS x) CONCAT x)"},
      {"a||b*c", "(180 (183 x CONCAT x) STAR x)"},
      {"a*b||c", "(180 x STAR (183 x CONCAT x))"},
      {"a=b IS NULL", "(185 (169 x EQ x) IS NULL)"},
      {"a AND b IS NULL", "(162 x AND (185 x IS NULL))"},
      {"a<b LIKE c", "(174 (164 x LT x) (176 LIKE) x)"},
      {"a LIKE b<c", "(174 x (176 LIKE) (164 x LT x))"},
      {"a GLOB b GLOB c", "(174 (174 x (177 GLOB) x) (177 GLOB) x)"},
      {"a BETWEEN b AND c", "(194 x BETWEEN x AND x)"},
      {"a BETWEEN b AND c AND d", "(162 (194 x BETWEEN x AND x) AND x)"},
      {"a BETWEEN b AND c = d", "(169 (194 x BETWEEN x AND x) EQ x)"},
      {"a BETWEEN b AND c * d", "(194 x BETWEEN x AND (180 x STAR x))"},
      {"a BETWEEN b AND c OR d", "(163 (194 x BETWEEN x AND x) OR x)"},
      {"a NOT BETWEEN b AND c", "(195 x NOT BETWEEN x AND x)"},
      {"a NOT BETWEEN b AND c = d", "(195 x NOT BETWEEN x AND (169 x EQ x))"},
      {"a BETWEEN (b OR c) AND d", "(194 x BETWEEN (153 LP (163 x OR x) RP) AND x)"},
      {"NOT a NOT NULL", "(189 NOT (187 x NOT NULL))"},
      {"x NOT LIKE y", "(175 x NOT (176 LIKE) x)"},
      {"a IS NOT NULL OR b ISNULL", "(163 (188 x IS NOT NULL) OR (184 x ISNULL))"},
      {"a NOT IN (1) AND b IN (SELECT 2)",
       "(162 (198 x NOT IN LP (208 (209 (157 INTEGER))) RP) AND (197 x IN LP (94 (100 SELECT (103) "
       "(106 (105) (157 INTEGER)) (112) (138) (128) (130) (120) (132))) RP))"},
      {"~a & b << 2 + -c",
       "(172 (170 (190 BITNOT x) BITAND x) LSHIFT (178 (157 INTEGER) PLUS "
       "(191 MINUS x)))"},
      {"+a % b", "(182 (192 PLUS x) REM x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(c.tree, ExprTree(c.expr));
  }
}

// An unrecognized token that ends the text is still followed by the final ";". For "!x" alone that
// is an empty statement and for "SELECT 1 !" it completes the SELECT, so the scanner's message
// stands. After "SELECT !x" the SELECT has no result column, and the syntax error takes its place.
TEST(ParseTreeTest, SyntaxErrorsNameTheirToken) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT 1 2", "near \"2\": syntax error"},
      {"SELECT a BETWEEN b OR c AND d", "near \"d\": syntax error"},  // found at the final ";"
      {"CREATE TABLE select(a)", "near \"select\": syntax error"},
      {"SELECT 1-", "near \"-\": syntax error"},  // a "-" that ends the text
      {"SELECT 1;-", "near \"-\": syntax error"},
      {"SELECT f(*, a)", "near \",\": syntax error"},
      {"SELECT * FROM t LIMIT -1", "near \"-\": syntax error"},
      {"SELECT 1 #", "unrecognized token: \"#\""},
      {"!x", "unrecognized token: \"!x\""},
      // The final ";" then ends an incomplete statement: the syntax error is the last message.
      {"SELECT !x", "near \"!x\": syntax error"},
      {"SELECT 1 !", "unrecognized token: \"!\""},
      {")", "near \")\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(std::string("error: ") + c.message, Tree(c.sql));
  }
}

// Nested(2) gives "SELECT ((1))".
std::string Nested(int depth) {
  return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
}

TEST(ParseTreeTest, NinetyFourParenthesesFitTheStackAndNinetyFiveDoNot) {
  std::string t = Tree(Nested(94));
  size_t count = 0;
  // Counts one rule 153 node per pair of parentheses. Stepping at past each match is needed, or
  // find would return the same one forever.
  for (size_t at = 0; (at = t.find("(153 LP ", at)) != std::string::npos; at++) count++;
  EXPECT_EQ(94u, count) << t;
  // The overflow drops the first ")" silently; the next one then starts a statement.
  EXPECT_EQ("error: near \")\": syntax error", Tree(Nested(95)));
  // Deeper, the stack overflows while shifting "(", which then starts the next statement.
  EXPECT_EQ("error: near \"(\": syntax error", Tree(Nested(300)));
}

// One SEMI more than the text holds is expected, because a final ";" is fed after the end: ";;;"
// gives four, and empty text gives one. The list nests to the left, so the first statement is the
// innermost.
TEST(ParseTreeTest, EmptyStatementsAndStatementLists) {
  EXPECT_EQ("(0 (2 (2 (2 (1 (5 SEMI)) (5 SEMI)) (5 SEMI)) (5 SEMI)))", Tree(";;;"));
  EXPECT_EQ("(0 (1 (5 SEMI)))", Tree(""));
  EXPECT_EQ("(0 (1 (5 SEMI)))", Tree("  -- nothing but a comment"));
  // The first VACUUM ends with its own ";", the second statement with the one that is added.
  // EXPLAIN selects rule 3 in place of rule 4.
  EXPECT_EQ("(0 (2 (1 (4 (220 VACUUM) SEMI)) (3 (6 EXPLAIN) (220 VACUUM) SEMI)))",
            Tree("VACUUM; EXPLAIN VACUUM"));
}

TEST(ParseTreeTest, NameKeywordsServeAsNames) {
  // The keywords of rules 24-43 (rule 35 is the plain identifier), in rule order.
  const char* const keywords[] = {"ABORT",  "ASC",        "BEGIN",  "CLUSTER", "CONFLICT",
                                  "COPY",   "DELIMITERS", "DESC",   "END",     "EXPLAIN",
                                  "FAIL",   nullptr,      "IGNORE", "KEY",     "OFFSET",
                                  "PRAGMA", "REPLACE",    "TEMP",   "VACUUM",  "VIEW"};
  // The index gives the rule, 24 + i, so the null at index 11 keeps the place of rule 35 and the
  // later keywords stay aligned.
  for (int i = 0; i < 20; i++) {
    if (keywords[i] == nullptr) continue;
    SCOPED_TRACE(keywords[i]);
    std::string name = keywords[i];
    EXPECT_EQ("(155 (" + std::to_string(24 + i) + " " + name + "))", ExprTree(name));
    std::string out;
    // Uses the keyword as table name, column name and column type at once.
    EXPECT_TRUE(DerivationTree("CREATE TABLE " + name + "(" + name + " " + name + ")", &out))
        << out;
  }
  // Both quoted forms scan as STRING, and the position decides: alone it is a value, rule 159,
  // while before DOT it is a name, rule 45.
  EXPECT_EQ("(159 STRING)", ExprTree("'select'"));
  EXPECT_EQ("(156 (45 STRING) DOT (44 (35 ID)))", ExprTree("\"t\".a"));
  std::string out;
  // Quoted, even select can name a table; the bare word is a syntax error in
  // SyntaxErrorsNameTheirToken.
  EXPECT_TRUE(DerivationTree("CREATE TABLE 'select'(a)", &out)) << out;
}

// Checks acceptance alone, not the shape of the tree. Statements are not compiled, so the tables
// and columns named here need not exist.
TEST(ParseTreeTest, EveryStatementFormParses) {
  const char* const statements[] = {
      "BEGIN TRANSACTION t ON CONFLICT ROLLBACK",
      "COMMIT",
      "END TRANSACTION",
      "ROLLBACK",
      "CREATE TEMPORARY TABLE t(a INTEGER PRIMARY KEY DESC ON CONFLICT REPLACE, b VARCHAR(10) "
      "NOT NULL DEFAULT 'x', c DOUBLE PRECISION(8, -2) UNIQUE, d DEFAULT -1.5 CHECK(d > 0), "
      "CONSTRAINT k UNIQUE (b, c) ON CONFLICT IGNORE PRIMARY KEY(a), CHECK b <> '')",
      "CREATE TABLE t AS SELECT * FROM u",
      "CREATE VIEW v AS SELECT a, b FROM t WHERE a > 1",
      "DROP TABLE t",
      "DROP VIEW v",
      "CREATE UNIQUE INDEX i ON t(a, b) ON CONFLICT FAIL",
      "DROP INDEX i",
      "SELECT DISTINCT t.*, a AS x, b y, count(*) FROM t AS t1, (SELECT 1) s WHERE a IN (1, 2) "
      "GROUP BY a HAVING count(*) > 1 ORDER BY a DESC, 2 LIMIT 10 OFFSET 5",
      "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 INTERSECT SELECT 4 EXCEPT SELECT 5",
      "SELECT CASE a WHEN 1 THEN 'one' ELSE 'many' END, CASE WHEN b THEN 1 END FROM t LIMIT 1, 2",
      "SELECT f(), f(a,,b), -1.5e3, .5, NULL FROM t",
      "DELETE FROM t WHERE a = 1",
      "UPDATE OR IGNORE t SET a = 1, b = b + 1 WHERE c",
      "INSERT INTO t VALUES (1, 'a', NULL)",
      "INSERT OR REPLACE INTO t (a, b) SELECT a, b FROM u",
      "REPLACE INTO t VALUES (1)",
      "COPY OR FAIL t FROM 'file.txt' USING DELIMITERS ','",
      "VACUUM t",
      "PRAGMA cache_size = 100",
      "PRAGMA cache_size = -100",
      "PRAGMA vm_trace = ON",
      "PRAGMA table_info(t)",
      "PRAGMA empty_result_callbacks = yes",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    std::string out;
    // On failure out holds the parser's message, which is printed together with the statement from
    // the trace.
    EXPECT_TRUE(DerivationTree(sql, &out)) << out;
  }
}

}  // namespace
}  // namespace velmo_parsetree
