/*
 * Tests the SQL parser engine by scanning short texts into tokens, feeding them to it and
 * comparing what comes out: error messages, trace lines, rendered expression trees, statement
 * rules and popped symbols. Session does the feeding; its observer renders a select the moment the
 * engine pushes it, and a recording hook stands where statements would be compiled, so grammar
 * actions are tested on their own. The hook writes to two vectors at namespace scope that a new
 * Session clears, so they must be checked before the next Session is made. Other tests check
 * source spans, the limits on stack depth and tree height, and cleanup after errors and failed
 * allocations.
 */
#include "parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build.h"
#include "expr.h"
#include "select.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

std::vector<int> hookRules;      // rules seen by the statement hook of the current test
std::vector<int> hookErrCounts;  // the statement's error count at each of those calls

// Installed as Parse::xStatementHook. It only records, so a test sees which statement rules were
// reduced and with what error count, without needing any table to exist.
void RecordStatement(Parse* pParse, int iRule) {
  hookRules.push_back(iRule);
  hookErrCounts.push_back(pParse->errCount);
}

// A token is a pointer and a length into the scanned text, not a terminated string, so the length
// must be used. A token that was never set has a null z and gives "".
std::string Text(const Token& t) {
  return t.z == nullptr ? "" : std::string(t.z, t.n);
}

// An expression as OP(children) with leaves as written, for comparing built trees.
std::string Render(const Expr* p);

std::string RenderList(const ExprList* p) {
  std::string out;
  for (int i = 0; p != nullptr && i < p->nExpr; i++) out += (i ? "," : "") + Render(p->a[i].pExpr);
  return out;
}

// Leaves come out as written, quotes included. Other nodes print their operator's symbol name,
// then left, right, list and subquery in that order, leaving out absent parts: "a BETWEEN 1 AND 2"
// becomes BETWEEN(a,[1,2]), as its bounds are in the list.
std::string Render(const Expr* p) {
  if (p == nullptr) return "null";
  switch (p->op) {
    case TK_ID:
    case TK_INTEGER:
    case TK_FLOAT:
    case TK_STRING:
    case TK_NULL:
      return Text(p->token);
    case TK_ALL:
      return "*";
    // A null list stands for the star in count(*), while f() has a list with no entries and prints
    // as "f()". Merging the two cases would hide that difference from the tests.
    case TK_FUNCTION:
      return Text(p->token) + "(" + (p->pList == nullptr ? "*" : RenderList(p->pList)) + ")";
    case TK_SELECT:
      return "SUBQUERY";
    default:
      break;
  }
  std::string out = std::string(velmoParserSymbolNames[p->op]) + "(";
  std::string sep;
  // CASE prints its operand and ELSE value even when absent, so that the two can't be confused:
  // without either it starts CASE(null,null, and the WHEN/THEN pairs follow flat in the list.
  if (p->op == TK_CASE || p->pLeft != nullptr) out += Render(p->pLeft), sep = ",";
  if (p->op == TK_CASE || p->pRight != nullptr) out += sep + Render(p->pRight), sep = ",";
  if (p->pList != nullptr) out += sep + "[" + RenderList(p->pList) + "]", sep = ",";
  if (p->pSelect != nullptr) out += sep + "SUBQUERY";
  return out + ")";
}

// Scans SQL text and feeds it to an engine the way the statement loop does, keeping what the
// observer saw: the last select pushed, the events, and popped symbols.
class Session {
 public:
  // Clearing the shared vectors here means a second Session in the same test wipes what the first
  // one recorded.
  Session() {
    hookRules.clear();
    hookErrCounts.clear();
    pEngine_ = velmoParserNew(velmoMemAlloc);
    velmoParserSetObserver(pEngine_, Observe, this);
    parse.xStatementHook = RecordStatement;
  }
  // The engine goes first, while sql_ and the observer's members still exist: values left on its
  // stack may hold tokens pointing into sql_. The message belongs to the Session, so a test that
  // frees it early must also set it to null.
  ~Session() {
    velmoParserDelete(pEngine_, velmoMemFree);
    velmoMemFree(parse.zErrMsg);
  }

  // Feeds every token; then, when the text was used up, ";" and the end of input. Stops at the
  // first syntax error and returns its message as the statement loop would put it.
  std::string Run(const std::string& sql, bool finish = true) {
    // The copy is kept in a member because tokens point into it and can stay on the engine's stack
    // after Run returns, as they do when finish is false.
    sql_ = sql;
    const char* z = sql_.c_str();
    size_t pos = 0;
    while (z[pos] != '\0' && parse.zErrMsg == nullptr) {
      int type;
      int n = velmoScanToken(z + pos, &type);
      parse.sLastToken = Token{z + pos, n};
      pos += n;
      if (type != TK_SPACE && type != TK_COMMENT) Feed(type);
    }
    // Neither of these two tokens sets sLastToken, so an error at either one names the last token
    // scanned, spaces and comments included. If ";" brings a syntax error, the end of input is
    // still fed, but to an emptied stack, where it does nothing.
    if (z[pos] == '\0' && finish && parse.zErrMsg == nullptr) {
      Feed(TK_SEMI);
      Feed(0);
    }
    if (parse.zErrMsg == nullptr) return "";
    return "near \"" + Text(parse.sErrToken) + "\": " + parse.zErrMsg;
  }

  void Feed(int type) { velmoParserFeed(pEngine_, type, parse.sLastToken, &parse); }

  Parse parse = {};
  std::string select;               // rendering of the last select pushed
  const Select* pSelect = nullptr;  // valid only inside the observer
  std::vector<std::string> popped;
  int accepts = 0;

 private:
  static void Observe(void* pArg, int event, int iArg, const ParserValue* pValue) {
    Session* s = static_cast<Session*>(pArg);
    if (event == VELMO_PARSER_ACCEPT) s->accepts++;
    if (event == VELMO_PARSER_POP) s->popped.push_back(velmoParserSymbolNames[iArg]);
    // Symbol names are case sensitive here: "select" is the nonterminal, "SELECT" the keyword. An
    // inner select is pushed before the one around it, so the outermost is written last and is
    // what remains in the string.
    if (event == VELMO_PARSER_SHIFT && std::string(velmoParserSymbolNames[iArg]) == "select") {
      s->select = RenderSelect(pValue->pSelect);
    }
  }

  static std::string RenderSelect(const Select* p);

  std::string sql_;
  ParserEngine* pEngine_;
};

// Follows pPrior first, so a compound select reads left to right, with each later part's op
// printed between it and the part before. UNION ALL shows as ALL, the name of its op code.
std::string Session::RenderSelect(const Select* p) {
  if (p == nullptr) return "null";
  std::string out =
      p->pPrior ? RenderSelect(p->pPrior) + " " + velmoParserSymbolNames[p->op] + " " : "";
  out += std::string("SELECT") + (p->isDistinct ? " DISTINCT" : "") + " ";
  if (p->pEList == nullptr || p->pSrc == nullptr) return out + "?";  // lost to a failed allocation
  for (int i = 0; i < p->pEList->nExpr; i++) {
    const ExprListItem& item = p->pEList->a[i];
    out += (i ? "," : "") + Render(item.pExpr) + (item.zName ? std::string("=") + item.zName : "");
  }
  out += " FROM[";
  for (int i = 0; i < p->pSrc->nId; i++) {
    const IdListItem& item = p->pSrc->a[i];
    out += std::string(i ? "," : "") + (item.zName ? item.zName : "") +
           (item.pSelect ? "(" + RenderSelect(item.pSelect) + ")" : "") +
           (item.zAlias ? std::string(" AS ") + item.zAlias : "");
  }
  out += "]";
  if (p->pWhere) out += " WHERE " + Render(p->pWhere);
  if (p->pGroupBy) out += " GROUP " + RenderList(p->pGroupBy);
  if (p->pHaving) out += " HAVING " + Render(p->pHaving);
  if (p->pOrderBy) {
    out += " ORDER ";
    for (int i = 0; i < p->pOrderBy->nExpr; i++) {
      out += (i ? "," : "") + Render(p->pOrderBy->a[i].pExpr) +
             (p->pOrderBy->a[i].isDesc ? " DESC" : "");
    }
  }
  // A limit of -1 with offset 0 means that no LIMIT was given. The limit is printed first: "LIMIT
  // 10 OFFSET 5" gives 10,5.
  if (p->nLimit != -1 || p->nOffset != 0) {
    out += " LIMIT " + std::to_string(p->nLimit) + "," + std::to_string(p->nOffset);
  }
  return out;
}

// The trace of feeding text, with state numbers replaced by '#'.
std::string TraceOf(const std::string& sql) {
  char* zBuf = nullptr;
  size_t nBuf = 0;
  FILE* out = open_memstream(&zBuf, &nBuf);
  // The inner block destroys the Session while the stream is still open, so nothing the engine
  // traces on deletion goes to a closed stream. Tracing is then turned off before fclose, because
  // the trace setting outlives any one engine.
  velmoParserSetTrace(out, "parser: ");
  {
    Session s;
    s.Run(sql);
  }
  velmoParserSetTrace(nullptr, nullptr);
  // The buffer and its size are only sure to be current after a flush or close, so the text is
  // copied after fclose. The buffer then belongs to the caller and is released with free.
  fclose(out);
  std::string text(zBuf, nBuf);
  free(zBuf);
  // Turns "Shift 12" into "Shift #" up to the end of the line, so the expected traces don't depend
  // on how the parser tables number their states. Moving on by 6 steps past the "Shift " just
  // handled; without it the same place would be found for ever.
  for (size_t at = 0; (at = text.find("Shift ", at)) != std::string::npos;) {
    size_t end = text.find('\n', at);
    text.replace(at + 6, end - at - 6, "#");
    at += 6;
  }
  return text;
}

// The empty text still gives a statement, since Run adds ";" and the end of input. The reductions
// appear under "Input $" because the engine reduces SEMI only when the next token arrives.
TEST(ParseTest, TraceOfAnEmptyStatement) {
  EXPECT_EQ(
      "parser: Input SEMI\n"
      "parser: Shift #\n"
      "parser: Stack: SEMI\n"
      "parser: Input $\n"
      "parser: Reduce [ecmd ::= SEMI].\n"
      "parser: Shift #\n"
      "parser: Stack: ecmd\n"
      "parser: Reduce [cmdlist ::= ecmd].\n"
      "parser: Shift #\n"
      "parser: Stack: cmdlist\n"
      "parser: Reduce [input ::= cmdlist].\n"
      "parser: Accept!\n"
      "parser: Popping $\n",
      TraceOf(""));
}

TEST(ParseTest, TraceOfASyntaxError) {
  // The state after VACUUM reduces by default, so the error shows at the next step.
  EXPECT_EQ(
      "parser: Input VACUUM\n"
      "parser: Shift #\n"
      "parser: Stack: VACUUM\n"
      "parser: Input INTEGER\n"
      "parser: Reduce [cmd ::= VACUUM].\n"
      "parser: Shift #\n"
      "parser: Stack: cmd\n"
      "parser: Syntax Error!\n"
      "parser: Popping cmd\n"
      "parser: Popping $\n"
      "parser: Fail!\n",
      TraceOf("VACUUM 1"));
  // The trace is off unless both the stream and the prompt are given.
  velmoParserSetTrace(stdout, nullptr);
  testing::internal::CaptureStdout();
  Session s;
  EXPECT_EQ("near \"1\": syntax error", s.Run("VACUUM 1"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(ParseTest, SyntaxErrorEmptiesTheStackAndTheNextTokenStartsAgain) {
  Session s;
  EXPECT_EQ("near \"2\": syntax error", s.Run("SELECT (1 + 2) 2"));
  EXPECT_EQ("$", s.popped.back());  // every entry popped, down to the initial one
  // Run feeds nothing while a message is set, so it has to be freed and cleared before the same
  // Session can show that the engine starts afresh.
  velmoMemFree(s.parse.zErrMsg);
  s.parse.zErrMsg = nullptr;
  EXPECT_EQ("", s.Run("SELECT 3"));
  EXPECT_EQ(1, s.accepts);
  // The end of input reports the last token scanned.
  Session t;
  EXPECT_EQ("near \"b\": syntax error", t.Run("SELECT a BETWEEN b"));
  // The end of input on an empty engine does nothing.
  Session u;
  u.Feed(0);
  EXPECT_EQ(nullptr, u.parse.zErrMsg);
  EXPECT_EQ(0, u.accepts);
}

std::string Nested(int depth) {
  return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
}

TEST(ParseTest, StackOverflowIsSilentAndTheStatementFailsLater) {
  Session fits;
  EXPECT_EQ("", fits.Run(Nested(94)));
  EXPECT_EQ("SELECT 1 FROM[]", fits.select);
  std::string trace = TraceOf(Nested(95));
  EXPECT_NE(std::string::npos, trace.find("parser: Stack Overflow!\n")) << trace;
  Session s;
  // The cut keeps 7 characters of "SELECT ", 95 opening parentheses, the "1" and one ")". Run
  // still adds ";" and the end of input, and these bring no message either; only the further ")"
  // meets a syntax error.
  EXPECT_EQ("", s.Run(Nested(95).substr(0, 7 + 95 + 2)));  // up to the first ")": no message
  EXPECT_EQ("near \")\": syntax error", s.Run(")"));
  // Overflow while pushing a value made by an empty rule (the FROM list): freed, not leaked.
  std::string deep = "SELECT ";
  for (int i = 0; i < 40; i++) deep += "(SELECT ";
  Session v;
  EXPECT_NE("", v.Run(deep + "1"));
}

// "SELECT 1 op 1 op ... 1" with n operators of a left-associative or postfix form.
std::string Chain(const std::string& op, int n, bool postfix = false) {
  std::string sql = "SELECT 1";
  for (int i = 0; i < n; i++) sql += postfix ? " " + op : " " + op + " 1";
  return sql;
}

TEST(ParseTest, TooTallExpressionTreesAreRefusedAndNeverReachTheStatement) {
  // With a leaf counted as height 1, n chained operators make a tree n + 1 tall, so one operator
  // fewer than the maximum just fits. The last two rows check that height carries through function
  // arguments: 997 operators are 998 tall, the call makes 999 and the outer "+" 1000, which
  // passes, while 998 operators end one level too tall. The substr(7) drops "SELECT " from the
  // chain.
  struct Case {
    std::string sql;
    bool fits;
  } cases[] = {
      {Chain("+", VELMO_MAX_EXPR_HEIGHT - 1), true},
      {Chain("+", VELMO_MAX_EXPR_HEIGHT), false},
      {Chain("AND", 100000), false},
      {Chain("||", 5000), false},
      {Chain("ISNULL", 5000, true), false},
      {Chain("IN (1)", 5000, true), false},
      {Chain("BETWEEN 1 AND", 5000), false},
      {Chain("LIKE", 5000), false},
      {"SELECT f(" + Chain("+", 997).substr(7) + ") + 1", true},
      {"SELECT f(" + Chain("+", 998).substr(7) + ") + 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 40));
    Session s;
    std::string message = s.Run(c.sql);
    if (c.fits) {
      EXPECT_EQ("", message);
      EXPECT_EQ(0, s.parse.errCount);
      // Rule 93 is the select statement and rule 4 follows once when the statement is finished.
      EXPECT_EQ((std::vector<int>{93, 4}), hookRules);
    } else {
      EXPECT_NE(std::string::npos, message.find("\": expression tree is too large")) << message;
      EXPECT_EQ(1, s.parse.errCount);
      // A statement finished with a counted error is never run.
      for (int n : hookErrCounts) EXPECT_EQ(1, n);
    }
  }
}

TEST(ParseTest, ActionsBuildExpressionTrees) {
  // Some results are easy to misread: LIKE and GLOB hold the pattern on the left, unary plus
  // leaves no node, an empty argument as in f(a,,b) is dropped, and a limit too big for an int
  // becomes 2147483647. Names in FROM and aliases lose their quotes, but expression tokens keep
  // them, hence [z]=q r.
  struct Case {
    const char* sql;
    const char* select;
  } cases[] = {
      {"SELECT x NOT LIKE y", "SELECT NOT(LIKE(y,x)) FROM[]"},
      {"SELECT x GLOB y", "SELECT GLOB(y,x) FROM[]"},
      {"SELECT a BETWEEN 1 AND 2 AND b", "SELECT AND(BETWEEN(a,[1,2]),b) FROM[]"},
      {"SELECT a NOT BETWEEN 1 AND 2", "SELECT NOT(BETWEEN(a,[1,2])) FROM[]"},
      {"SELECT a IN (1, 2), b NOT IN (SELECT c)", "SELECT IN(a,[1,2]),NOT(IN(b,SUBQUERY)) FROM[]"},
      {"SELECT CASE WHEN a THEN 1 WHEN b THEN 2 END", "SELECT CASE(null,null,[a,1,b,2]) FROM[]"},
      {"SELECT CASE a WHEN 1 THEN 2 ELSE 3 END", "SELECT CASE(a,3,[1,2]) FROM[]"},
      {"SELECT -a, +b, ~c, NOT d, e ISNULL, f NOTNULL, g IS NOT NULL",
       "SELECT UMINUS(a),b,BITNOT(c),NOT(d),ISNULL(e),NOTNULL(f),NOTNULL(g) FROM[]"},
      {"SELECT f(), f(a,,b), count(*), (SELECT 1)", "SELECT f(),f(a,b),count(*),SUBQUERY FROM[]"},
      {"SELECT t.*, *, 'x'.\"y\", [z] AS 'q r'", "SELECT DOT(t,*),*,DOT('x',\"y\"),[z]=q r FROM[]"},
      {"SELECT NULL, 1.5, 'it''s'", "SELECT NULL,1.5,'it''s' FROM[]"},
      {"SELECT DISTINCT a FROM t AS u, [v w] x, (SELECT 1) AS s WHERE a GROUP BY a, b HAVING c "
       "ORDER BY a DESC, b ASC, c LIMIT 10 OFFSET 5",
       "SELECT DISTINCT a FROM[t AS u,v w AS x,(SELECT 1 FROM[]) AS s] WHERE a GROUP a,b "
       "HAVING c ORDER a DESC,b,c LIMIT 10,5"},
      {"SELECT a LIMIT 7, 3", "SELECT a FROM[] LIMIT 7,3"},
      {"SELECT a LIMIT 99999999999", "SELECT a FROM[] LIMIT 2147483647,0"},
      {"SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 INTERSECT SELECT 4 EXCEPT SELECT 5",
       "SELECT 1 FROM[] UNION SELECT 2 FROM[] ALL SELECT 3 FROM[] INTERSECT SELECT 4 FROM[] "
       "EXCEPT SELECT 5 FROM[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Session s;
    EXPECT_EQ("", s.Run(c.sql));
    EXPECT_EQ(c.select, s.select);
    EXPECT_EQ((std::vector<int>{93, 4}), hookRules);
  }
}

// The span of the single result column of "SELECT <expr>".
std::string SpanOf(const std::string& expr) {
  // The span is copied out during the event, since the tree is in the parser's hands and may be
  // gone afterwards. The " ;" added to the text gives the engine a token after the expression,
  // which makes it reduce and push the column list; the space before it checks that the span stops
  // at the expression's end.
  struct Capture {
    std::string span;
    static void Observe(void* pArg, int event, int iArg, const ParserValue* pValue) {
      if (event == VELMO_PARSER_SHIFT &&
          std::string(velmoParserSymbolNames[iArg]) == "selcollist") {
        static_cast<Capture*>(pArg)->span = Text(pValue->pExprList->a[0].pExpr->textSpan);
      }
    }
  } capture;
  Parse parse = {};
  parse.xStatementHook = RecordStatement;
  ParserEngine* p = velmoParserNew(velmoMemAlloc);
  velmoParserSetObserver(p, Capture::Observe, &capture);
  std::string sql = "SELECT " + expr + " ;";
  for (size_t pos = 0; pos < sql.size();) {
    int type;
    int n = velmoScanToken(sql.c_str() + pos, &type);
    if (type != TK_SPACE) velmoParserFeed(p, type, Token{sql.c_str() + pos, n}, &parse);
    pos += n;
  }
  velmoParserDelete(p, velmoMemFree);
  return capture.span;
}

// Spans are compared character for character, so inner spacing as in "NOT  x" and enclosing
// parentheses must be kept, although neither shows in the tree.
TEST(ParseTest, SpansCoverTheWholeExpression) {
  for (const char* expr :
       {"NOT  x", "( a )", "f( a, b )", "count(*)", "a IS NULL", "a NOT NULL", "a ISNULL",
        "x NOT LIKE y", "-5", "+ a", "~a", "a BETWEEN 1 AND 2", "a NOT IN (1, 2)",
        "a IN (SELECT b)", "CASE a WHEN 1 THEN 2 END", "(SELECT 1)", "a + b * c", "t.x", "'s'"}) {
    EXPECT_EQ(expr, SpanOf(expr));
  }
}

TEST(ParseTest, StatementRulesCallTheHook) {
  Session s;
  EXPECT_EQ("", s.Run("BEGIN; DELETE FROM t WHERE a = 1; DROP INDEX i; PRAGMA x(y)"));
  // Four statements, each recorded as its own rule followed by 4; the last is closed by the ";"
  // that Run adds.
  EXPECT_EQ((std::vector<int>{7, 4, 137, 4, 217, 4, 226, 4}), hookRules);
  // Without a hook a statement that has no compiler fails with a counted error (every rule has
  // one now, so the hook is called directly).
  Parse parse = {};
  velmoStatementHook(&parse, 220);
  EXPECT_EQ(1, parse.errCount);
  ASSERT_NE(nullptr, parse.zErrMsg);
  EXPECT_STREQ("statement not supported yet: cmd ::= VACUUM", parse.zErrMsg);
  velmoMemFree(parse.zErrMsg);
}

TEST(ParseTest, ValuesOnTheStackAreFreedOnErrorsAndDeletion) {
  // Trees of every kind left on the stack: by a syntax error, and by deleting the engine.
  Session s;
  // The error comes at the final ")", when the first select, the UNION and the start of the second
  // FROM list are on the stack, so values of three different types have to be popped.
  EXPECT_NE("", s.Run("SELECT a, b FROM t, (SELECT 1) WHERE CASE x WHEN 1 THEN 2 ELSE f(a) "
                      "END BETWEEN 1 AND 2 ORDER BY 1 LIMIT 2 UNION SELECT 1 FROM )"));
  for (const char* symbol : {"select", "multiselect_op", "stl_prefix"}) {
    EXPECT_NE(s.popped.end(), std::find(s.popped.begin(), s.popped.end(), symbol)) << symbol;
  }
  Session t;
  // With finish false no ";" is fed, so the half-built CASE stays on the stack until the Session's
  // destructor deletes the engine.
  EXPECT_EQ("", t.Run("SELECT a, b FROM t WHERE CASE x WHEN 1 THEN 2 ELSE", false));
  Session u;
  EXPECT_NE("", u.Run("SELECT CASE x WHEN 1 THEN 2 ELSE 3 )"));
  EXPECT_NE(u.popped.end(), std::find(u.popped.begin(), u.popped.end(), "case_operand"));
}

TEST(ParseTest, FailedAllocationsInActionsLeakNothing) {
  velmo_testing::RunInChild([] {
    const char* sql =
        "SELECT DISTINCT t.*, a AS 'x', f(a, b) FROM t AS u, (SELECT 1) s WHERE a NOT LIKE b AND "
        "c NOT BETWEEN 1 AND 2 OR d NOT IN (1, 2) AND e IN (SELECT 3) AND CASE g WHEN 1 THEN 2 "
        "ELSE 3 END GROUP BY a HAVING -b ORDER BY a DESC LIMIT 1 UNION SELECT 1; "
        "INSERT INTO t (a, b) VALUES (1, 2); UPDATE t SET a = 1 WHERE b; "
        "CREATE INDEX i ON t(a, b)";
    int n = 1;
    // Fails the first allocation, then the second and so on, with a new Session for each round,
    // armed after the engine exists so that only parsing is hit. When a run makes fewer than n
    // allocations the fault was not reached and the loop ends. The result of Run is ignored,
    // because any outcome is accepted as long as nothing leaks.
    for (;; n++) {
      {
        Session s;
        velmoFaultArm(VELMO_FAULT_ALLOC, n, false);
        s.Run(sql);
      }
      // The count has to be read before the reset and after the block, so that the Session is
      // already destroyed.
      int events = velmoFaultEvents(VELMO_FAULT_ALLOC);
      velmoFaultReset();
      if (events < n) break;
    }
    // Guards against a loop that stops early and would pass having tried hardly any failures.
    EXPECT_GT(n, 50);
    EXPECT_TRUE(velmo_testing::NoLeaks());
  });
}

}  // namespace
