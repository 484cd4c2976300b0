// lalrgen: the LALR(1) table generator behind velmo-lalr, a build-time program.
//
// It reads a grammar in our own format (below), builds the LR(0) automaton, computes LALR(1)
// lookaheads by propagation, settles shift/reduce and reduce/reduce choices by operator
// precedence, and writes C++ source: per state a default action and a small hash of
// (lookahead, action) rows, the rule table, symbol names, rule texts, and two functions that run
// the rules' action blocks and the symbols' destructors. It is a tool: it uses the standard
// library freely and is never linked into the engine.
//
// Grammar format. '#' starts a comment outside code blocks; a code block is text between
// balanced braces. Directives:
//   %name velmoParser            prefix of every emitted name
//   %include { ... }             code copied to the top of the output
//   %token_prefix TK_            emit static_asserts that TK_<name> equals each terminal's number
//   %table_types S A R           type names of the state, action-row and rule tables
//   %stack_type T  %value_type V %extra { Parse* pParse }   the reduce function's parameters;
//                                the stack entry type carries the value in a member named `value`
//   %terminal_value token        the value member of every terminal
//   %terminals 0 $ 1 ABORT ...   terminals with their numbers, 0..n-1 each exactly once
//   %nonterminals a b c ...      nonterminals, numbered after the terminals in this order
//   %error error                 the error symbol (one of the nonterminals, with no rules)
//   %start input                 the start symbol
//   %type member sym ...         the value member that the symbols carry
//   %destructor sym ... { ... }  code freeing a popped value, the value written $$
//   %left / %right / %nonassoc sym ...   precedence levels, lowest first
//   %rules                       then rules to the end of the file:
//   N lhs ::= sym sym ... [%prec sym] [{ action }]
// Rules are numbered from 0 in order and each carries its number. In an action, $$ is the
// left-hand value and $1..$n the right-hand values. A rule whose left-hand symbol carries a value
// must set $$ unless it is empty, and an action must mention every right-hand value that has a
// destructor (it owns them); the generator rejects a grammar that breaks either rule.
#pragma once

#include <string>
#include <vector>

namespace lalrgen {

enum class Assoc { kNone, kLeft, kRight, kNonassoc };

struct Symbol {
  std::string name;
  bool isTerminal = false;  // terminals and the error symbol
  std::string type;         // value member, empty for none
  std::string destructor;   // code block, empty for none
  int prec = 0;             // precedence level, 0 for none
  Assoc assoc = Assoc::kNone;
  std::vector<int> rules;  // rules with this symbol on the left
};

struct Rule {
  int lhs = 0;
  std::vector<int> rhs;
  int prec = 0;  // precedence level used for conflicts, 0 for none
  std::string action;
  int line = 0;  // line of the rule in the grammar file
};

struct Grammar {
  std::string fileName;
  std::string name = "parser";
  std::string include;
  std::string tokenPrefix;
  std::string stateType = "StateEntry", actionType = "ActionEntry", ruleType = "RuleEntry";
  std::string stackType = "StackEntry", valueType = "Value", extra = "void* pExtra";
  std::string terminalValue;
  std::vector<Symbol> symbols;  // indexed by symbol number
  std::vector<Rule> rules;
  int nTerminal = 0;
  int start = -1;
  int errorSymbol = -1;

  std::string RuleText(int r) const;
};

// Reads grammar text. On failure returns false and sets *error to "file:line: message".
bool ParseGrammar(const std::string& text, const std::string& fileName, Grammar* g,
                  std::string* error);

// One (state, lookahead) with more than one action that precedence did not settle.
struct Conflict {
  int state = 0;
  int symbol = 0;
  std::string text;  // what collided and what was chosen
};

// Row of a state's action hash: lookahead symbol, index of the next row of the same chain within
// the state (-1 for none), action.
struct ActionRow {
  int lookahead = 0;
  int next = -1;
  int action = 0;
};

struct Tables {
  int nState = 0;
  int nRule = 0;
  // Action codes: 0..nState-1 shift (or go to) that state; nState + r reduce by rule r; then
  // error, accept and no action.
  int ErrorAction() const { return nState + nRule; }
  int AcceptAction() const { return nState + nRule + 1; }
  int NoAction() const { return nState + nRule + 2; }

  std::vector<int> defaultAction;            // per state
  std::vector<std::vector<ActionRow>> rows;  // per state, placed by lookahead % row count
  std::vector<Conflict> conflicts;           // unresolved
  int nSettled = 0;                          // (state, lookahead) pairs settled by precedence
  std::string report;                        // the automaton in readable form

  // The action for (state, symbol) as the engine finds it: the hash row, else the default.
  int Lookup(int state, int symbol) const;
};

// Builds the tables. Returns false with *error set when the grammar cannot be used (for example a
// nonterminal without rules); conflicts do not fail here, they are listed in tables->conflicts.
bool BuildTables(const Grammar& g, Tables* tables, std::string* error);

// The C++ source: tables, names, rule texts, the reduce and destroy functions. Returns false with
// *error set when an action block is malformed ($n out of range, a value without a member, a
// value with a destructor left unused, a left-hand value never set).
bool EmitCode(const Grammar& g, const Tables& t, std::string* out, std::string* error);

}  // namespace lalrgen
