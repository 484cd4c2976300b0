/*
 * Checks a parser table generator by running grammar text through it and looking at what comes
 * out. Build turns a grammar into tables, and Parse drives those tables over named tokens, so a
 * test can state the expected grouping as a string. Other tests read the tables directly, entry by
 * entry, or go one step further and examine the C++ text that EmitCode makes from them. The last
 * test runs the whole chain twice on the SQL grammar found at the path in VELMO_SQL_GRAMMAR.
 */
#include "lalrgen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace lalrgen {
namespace {

// A grammar of arithmetic over ID with the usual levels; the caller appends its own rules.
const char* const kExprHead = R"(
%terminals 0 $ 1 ID 2 PLUS 3 MINUS 4 STAR 5 POW 6 LP 7 RP 8 LT 9 UMINUS 10 SEMI
%nonterminals input e
%start input
%left LT
%left PLUS MINUS
%left STAR
%right POW
%right UMINUS
%rules
0 input ::= e
1 e ::= e PLUS e
2 e ::= e MINUS e
3 e ::= e STAR e
4 e ::= e POW e
5 e ::= MINUS e %prec UMINUS
6 e ::= LP e RP
7 e ::= ID
)";

// The tables hold bare numbers, so Parse also needs the grammar they came from to name symbols and
// to learn a rule's length and left-hand side.
struct Built {
  Grammar g;
  Tables t;
};

// EXPECT is used because ASSERT cannot appear in a function that returns a value; after a failure
// the caller still gets a Built, perhaps incomplete. Unsettled conflicts are not a failure here:
// BuildTables is expected to return true and list them in conflicts.
Built Build(const std::string& text) {
  Built b;
  std::string error;
  EXPECT_TRUE(ParseGrammar(text, "test.grammar", &b.g, &error)) << error;
  EXPECT_TRUE(BuildTables(b.g, &b.t, &error)) << error;
  return b;
}

// Runs the tables over the named terminals the way the engine does (default actions included)
// and returns the derivation "(rule child ...)", or "error at N" for the N-th token (the
// end of input counts as the token after the last).
std::string Parse(const Built& b, const std::string& input) {
  std::map<std::string, int> byName;
  // Only terminals are entered, so a misspelt word or a nonterminal in the input makes at() below
  // throw.
  for (int s = 0; s < b.g.nTerminal; s++) byName[b.g.symbols[s].name] = s;
  std::vector<int> tokens;
  std::istringstream in(input);
  for (std::string w; in >> w;) tokens.push_back(byName.at(w));
  // Terminal 0 is "$", the end of input, in the grammars used here.
  tokens.push_back(0);
  // Holds one entry more than trees, because start state 0 has no symbol. Each shift or goto
  // pushes on both and each reduction pops the same number from both, which keeps them in step.
  std::vector<int> states = {0};
  std::vector<std::string> trees;
  const Tables& t = b.t;
  for (size_t i = 0; i < tokens.size();) {
    // One number encodes the action by range: below nState it is the state to shift to, and from
    // nState up to ErrorAction() it is a reduction. With 20 states, action 23 would reduce by rule
    // 3.
    int a = t.Lookup(states.back(), tokens[i]);
    if (a < t.nState) {
      states.push_back(a);
      trees.push_back(b.g.symbols[tokens[i]].name);
      i++;
    } else if (a < t.ErrorAction()) {
      int r = a - t.nState;
      size_t n = b.g.rules[r].rhs.size();
      std::string node = "(" + std::to_string(r);
      // The children are the top n trees, oldest first. An empty rule has n = 0, so the loop adds
      // nothing and the node is just "(r)".
      for (size_t k = trees.size() - n; k < trees.size(); k++) node += " " + trees[k];
      node += ")";
      states.resize(states.size() - n);
      trees.resize(trees.size() - n);
      // The goto must be looked up after the pop, from the state that was uncovered. It shares the
      // table with the terminals, keyed by the left-hand symbol.
      int go = t.Lookup(states.back(), b.g.rules[r].lhs);
      // Reducing to the start symbol leads to the accept action instead of a state, so the parse
      // ends here and "$" is not shifted.
      if (go == t.AcceptAction()) return node;
      EXPECT_LT(go, t.nState) << "no goto after reducing rule " << r;
      // EXPECT_LT records the failure but lets the function go on, so this return keeps a number
      // that is no state off the stack.
      if (go >= t.nState) return "bad goto";
      states.push_back(go);
      trees.push_back(node);
    } else if (a == t.AcceptAction()) {
      return trees.empty() ? "accept" : trees.back();
    } else {
      return "error at " + std::to_string(i);
    }
  }
  return "ran off the end";
}

// With "e MINUS e" on the stack and another MINUS next, both sides have the same level and %left
// picks the reduction, which gives (2 (2 ...) ...). POW is %right, so the same position shifts and
// nests to the right. In "ID PLUS" the tokens are 0 and 1, so the missing operand is noticed at 2,
// the end of input.
TEST(LalrgenTest, PrecedenceAndAssociativityGroupExpressions) {
  Built b = Build(kExprHead);
  EXPECT_TRUE(b.t.conflicts.empty());
  // Shows that the rules really did collide and that the levels settled it; a grammar without
  // ambiguity would also have no conflicts.
  EXPECT_GT(b.t.nSettled, 0);
  struct Case {
    const char* input;
    const char* tree;
  } cases[] = {
      {"ID PLUS ID STAR ID", "(0 (1 (7 ID) PLUS (3 (7 ID) STAR (7 ID))))"},
      {"ID STAR ID PLUS ID", "(0 (1 (3 (7 ID) STAR (7 ID)) PLUS (7 ID)))"},
      {"ID MINUS ID MINUS ID", "(0 (2 (2 (7 ID) MINUS (7 ID)) MINUS (7 ID)))"},
      {"ID POW ID POW ID", "(0 (4 (7 ID) POW (4 (7 ID) POW (7 ID))))"},
      {"MINUS ID POW ID", "(0 (4 (5 MINUS (7 ID)) POW (7 ID)))"},
      {"MINUS ID STAR ID", "(0 (3 (5 MINUS (7 ID)) STAR (7 ID)))"},
      {"LP ID PLUS ID RP STAR ID", "(0 (3 (6 LP (1 (7 ID) PLUS (7 ID)) RP) STAR (7 ID)))"},
      {"ID PLUS", "error at 2"},
      {"ID ID", "error at 1"},
      {"RP", "error at 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.tree, Parse(b, c.input));
  }
}

TEST(LalrgenTest, RulePrecedenceIsTheFirstTerminalsUnlessOverridden) {
  // Without %prec the unary minus rule takes MINUS's level, so -a^b and -a*b group differently
  // than with it: -a*b becomes -(a*b).
  std::string text = kExprHead;
  // 13 is the length of " %prec UMINUS". The text occurs in rule 5 alone, so the %right UMINUS
  // line stays.
  text.replace(text.find(" %prec UMINUS"), 13, "");
  Built b = Build(text);
  EXPECT_TRUE(b.t.conflicts.empty());
  EXPECT_EQ("(0 (5 MINUS (3 (7 ID) STAR (7 ID))))", Parse(b, "MINUS ID STAR ID"));
  // PLUS has the level of MINUS and is left associative, so the unary minus is reduced first,
  // while the higher STAR above was shifted.
  EXPECT_EQ("(0 (1 (5 MINUS (7 ID)) PLUS (7 ID)))", Parse(b, "MINUS ID PLUS ID"));
}

// The appended rule must be number 8, because the head ends with rule 7 and rule numbers have to
// follow on. In "ID LT ID LT ID" the second LT is token 3, and %nonassoc forbids both grouping to
// the left and to the right there.
TEST(LalrgenTest, NonassocMakesExplicitErrorRows) {
  std::string text = std::string(kExprHead) + "8 e ::= e LT e\n";
  text.replace(text.find("%left LT"), 8, "%nonassoc LT");
  Built b = Build(text);
  EXPECT_TRUE(b.t.conflicts.empty());
  EXPECT_EQ("(0 (8 (7 ID) LT (1 (7 ID) PLUS (7 ID))))", Parse(b, "ID LT ID PLUS ID"));
  EXPECT_EQ("error at 3", Parse(b, "ID LT ID LT ID"));
  // The state after "e LT e" reduces by default, so its error on LT must be an explicit row.
  int rows = 0;
  for (int s = 0; s < b.t.nState; s++) {
    int def = b.t.defaultAction[s];
    // 8 is LT's terminal number. Picks the states whose default is a reduction but which still
    // answer LT with an error; without a row of its own LT would fall back to that default and
    // reduce.
    if (def >= b.t.nState && def < b.t.ErrorAction() && b.t.Lookup(s, 8) == b.t.ErrorAction())
      rows++;
  }
  EXPECT_EQ(1, rows);
}

TEST(LalrgenTest, ReduceReduceIsSettledByPrecedence) {
  // "x B y A z": A both ends the B form and joins expressions (like BETWEEN ... AND in SQL).
  const char* text = R"(
%terminals 0 $ 1 ID 2 A 3 B 4 O 5 EQ
%nonterminals input e
%start input
%left O
%left A
%left EQ B
%rules
0 input ::= e
1 e ::= e A e
2 e ::= e O e
3 e ::= e B e A e
4 e ::= e EQ e
5 e ::= ID
)";
  // After "e B e A e" both rule 1 and rule 3 could reduce. Rule 3 takes its level from B, its
  // first terminal, which is declared after A and so binds tighter; it wins and the B form is kept
  // whole.
  Built b = Build(text);
  EXPECT_TRUE(b.t.conflicts.empty());
  EXPECT_EQ("(0 (1 (3 (5 ID) B (5 ID) A (5 ID)) A (5 ID)))", Parse(b, "ID B ID A ID A ID"));
  // EQ shares B's level and is left associative, so the finished B form is reduced before EQ is
  // shifted.
  EXPECT_EQ("(0 (4 (3 (5 ID) B (5 ID) A (5 ID)) EQ (5 ID)))", Parse(b, "ID B ID A ID EQ ID"));
  // An O inside the lower bound binds loosest, leaving B without its A.
  EXPECT_EQ("error at 7", Parse(b, "ID B ID O ID A ID"));
}

// Neither grammar declares a level, so nothing can settle the choice. After "e PLUS e" another
// PLUS can be shifted or reduced; after ID rules 2 and 3 both fit, and the report names the lower
// one.
TEST(LalrgenTest, UnsettledConflictsAreReported) {
  struct Case {
    const char* what;
    const char* text;
    const char* expect;
  } cases[] = {
      {"ambiguous sum", R"(
%terminals 0 $ 1 ID 2 PLUS
%nonterminals s e
%start s
%rules
0 s ::= e
1 e ::= e PLUS e
2 e ::= ID
)",
       "chose the shift"},
      {"two reductions", R"(
%terminals 0 $ 1 ID
%nonterminals s a b
%start s
%rules
0 s ::= a
1 s ::= b
2 a ::= ID
3 b ::= ID
)",
       "chose rule 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = Build(c.text);
    // Must be an ASSERT, since the next line reads conflicts[0].
    ASSERT_EQ(1u, b.t.conflicts.size());
    EXPECT_NE(std::string::npos, b.t.conflicts[0].text.find(c.expect)) << b.t.conflicts[0].text;
  }
}

TEST(LalrgenTest, DefaultActionIsTheCommonestReductionOrAnError) {
  Built b = Build(kExprHead);
  for (int s = 0; s < b.t.nState; s++) {
    int def = b.t.defaultAction[s];
    // Count the reductions the state makes on terminals, by rule.
    std::map<int, int> count;
    bool hasShift = false;
    for (int x = 0; x < b.g.nTerminal; x++) {
      // Lookup falls back to the default, so terminals without a row of their own are counted for
      // the default action as well.
      int a = b.t.Lookup(s, x);
      if (a < b.t.nState) hasShift = true;
      if (a >= b.t.nState && a < b.t.ErrorAction()) count[a]++;
    }
    // Reductions to the start symbol do not qualify as a default. As one, rule 0 would apply on an
    // unexpected token too, and Parse would accept "ID ID" after its first ID.
    for (auto it = count.begin(); it != count.end();) {
      bool toStart = b.g.rules[it->first - b.t.nState].lhs == b.g.start;
      // erase returns the following element, so the loop does not step from an iterator that is
      // gone.
      it = toStart ? count.erase(it) : std::next(it);
    }
    if (count.empty()) {
      EXPECT_EQ(b.t.ErrorAction(), def) << "state " << s;
      EXPECT_TRUE(hasShift || s == 0) << "state " << s;
    } else {
      int best = 0;
      for (auto [a, n] : count) best = std::max(best, n);
      // If reductions tie, each of the leaders passes. A default that is not among the counted
      // reductions makes count[def] 0 and fails.
      EXPECT_EQ(best, count[def]) << "state " << s;
    }
    // A state that only reduces keeps no terminal rows at all.
    if (!hasShift && count.size() == 1) {
      // Lookaheads from nTerminal upwards are nonterminals, that is gotos, which the default
      // cannot replace.
      for (const ActionRow& r : b.t.rows[s]) EXPECT_GE(r.lookahead, b.g.nTerminal);
    }
  }
}

TEST(LalrgenTest, ErrorSymbolShiftsAndStartSymbolAccepts) {
  const char* text = R"(
%terminals 0 $ 1 ID 2 SEMI
%nonterminals input list stmt error
%error error
%start input
%rules
0 input ::= list
1 list ::= list stmt
2 list ::= stmt
3 stmt ::= ID SEMI
4 stmt ::= error SEMI
)";
  Built b = Build(text);
  EXPECT_TRUE(b.t.conflicts.empty());
  // The symbol named by %error is declared as a nonterminal but has no rules, which would be
  // rejected for an ordinary one. It is shifted like a token, hence an action below nState.
  int error = b.g.errorSymbol;
  EXPECT_LT(b.t.Lookup(0, error), b.t.nState);
  EXPECT_EQ(b.t.AcceptAction(), b.t.Lookup(0, b.g.start));
  EXPECT_EQ("(0 (1 (2 (3 ID SEMI)) (3 ID SEMI)))", Parse(b, "ID SEMI ID SEMI"));
}

TEST(LalrgenTest, HashRowsFindEveryEntry) {
  Built b = Build(kExprHead);
  for (int s = 0; s < b.t.nState; s++) {
    const std::vector<ActionRow>& rows = b.t.rows[s];
    for (const ActionRow& r : rows) {
      EXPECT_EQ(r.action, b.t.Lookup(s, r.lookahead)) << "state " << s;
      // Such a row would be wasted, as Lookup gives the same answer without it.
      EXPECT_NE(b.t.defaultAction[s], r.action) << "a row repeats the default";
      // next is an index into the rows of the same state.
      EXPECT_LT(r.next, static_cast<int>(rows.size()));
    }
  }
}

TEST(LalrgenTest, MalformedGrammarsAreRejectedWithALine) {
  struct Case {
    const char* what;
    const char* text;
    const char* message;
  } cases[] = {
      {"rule numbers", "%terminals 0 $ 1 A\n%nonterminals s\n%start s\n%rules\n1 s ::= A\n",
       "test.grammar:5: rule number 1 out of order"},
      {"unknown symbol", "%terminals 0 $ 1 A\n%nonterminals s\n%start s\n%rules\n0 s ::= B\n",
       "unknown symbol B"},
      {"no rules", "%terminals 0 $ 1 A\n%nonterminals s t\n%start s\n%rules\n0 s ::= A\n",
       "nonterminal t has no rules"},
      {"gap", "%terminals 0 $ 2 A\n%nonterminals s\n%start s\n%rules\n0 s ::= A\n",
       "terminal numbers must run from 0"},
      {"open block", "%terminals 0 $ 1 A\n%nonterminals s\n%start s\n%rules\n0 s ::= A { x\n",
       "never closes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Grammar g;
    std::string error;
    EXPECT_FALSE(ParseGrammar(c.text, "test.grammar", &g, &error));
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
}

// Since e has a destructor, an action must mention each e on its right-hand side, and an action
// that makes an e must set $$. For "$$ = $1" in e PLUS e, the second operand is $3, as PLUS counts
// as $2.
TEST(LalrgenTest, ActionsMustOwnTheirValues) {
  const char* head = R"(
%terminal_value tok
%terminals 0 $ 1 ID 2 PLUS
%nonterminals s e
%start s
%type p e
%destructor e { drop($$); }
%rules
0 s ::= e { keep($1); }
)";
  struct Case {
    const char* what;
    const char* rules;
    const char* message;  // null: accepted
  } cases[] = {
      {"all used", "1 e ::= e PLUS e { $$ = add($1, $3); }\n2 e ::= ID { $$ = leaf($1); }\n",
       nullptr},
      {"leaked operand", "1 e ::= e PLUS e { $$ = $1; }\n2 e ::= ID { $$ = leaf($1); }\n",
       "the value of e ($3) is neither used nor freed"},
      {"unset value", "1 e ::= e PLUS e { drop($1); drop($3); }\n2 e ::= ID { $$ = leaf($1); }\n",
       "the value of e is never set"},
      {"out of range", "1 e ::= e PLUS e { $$ = add($1, $4); }\n2 e ::= ID { $$ = leaf($1); }\n",
       "$4 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bad actions still pass ParseGrammar and BuildTables; it is EmitCode that rejects them.
    Built b = Build(std::string(head) + c.rules);
    std::string code, error;
    bool ok = EmitCode(b.g, b.t, &code, &error);
    if (c.message == nullptr) {
      EXPECT_TRUE(ok) << error;
      // $n becomes pRhs[n - 1], so $1 and $3 are entries 0 and 2, and the member p comes from
      // %type.
      EXPECT_NE(std::string::npos, code.find("pOut->p = add(pRhs[0].value.p, pRhs[2].value.p);"));
      EXPECT_NE(std::string::npos, code.find("drop(pValue->p);"));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(std::string::npos, error.find(c.message)) << error;
    }
  }
}

// A file that cannot be opened gives empty text, which the caller must check.
std::string ReadSqlGrammar() {
  std::ifstream in(VELMO_SQL_GRAMMAR);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixed counts and rule texts guard the numbering: rule 100 is the node written "(100 SELECT
// ...)" in derivation trees, with nine children for its nine right-hand symbols.
TEST(LalrgenTest, SqlGrammarBuildsWithoutConflictsAndDeterministically) {
  std::string text = ReadSqlGrammar();
  ASSERT_FALSE(text.empty());
  Built b = Build(text);
  EXPECT_EQ(234, b.t.nRule);
  EXPECT_EQ(169u, b.g.symbols.size());
  EXPECT_EQ(122, b.g.errorSymbol);
  EXPECT_TRUE(b.t.conflicts.empty());
  std::string first, second, error;
  ASSERT_TRUE(EmitCode(b.g, b.t, &first, &error)) << error;
  // Starts again from the text, so that an order that varies between builds would show up in the
  // emitted code.
  Built again = Build(text);
  ASSERT_TRUE(EmitCode(again.g, again.t, &second, &error)) << error;
  EXPECT_EQ(first, second);
  EXPECT_EQ(
      "oneselect ::= SELECT distinct selcollist from where_opt groupby_opt having_opt "
      "orderby_opt limit_opt",
      b.g.RuleText(100));
  // An empty right-hand side leaves no space after "::=".
  EXPECT_EQ("temp ::=", b.g.RuleText(17));
}

}  // namespace
}  // namespace lalrgen
