#include "lalrgen.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <sstream>

namespace lalrgen {

std::string Grammar::RuleText(int r) const {
  const Rule& rule = rules[r];
  std::string text = symbols[rule.lhs].name + " ::=";
  for (int s : rule.rhs) text += " " + symbols[s].name;
  return text;
}

// ---------------------------------------------------------------------------------------------
// Reading the grammar file

namespace {

enum class TokKind { kEnd, kIdent, kNumber, kDirective, kDefine, kCode, kOther };

struct Tok {
  TokKind kind = TokKind::kEnd;
  std::string text;
  int line = 0;
};

bool IsIdentStart(char c) {
  return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || isdigit(static_cast<unsigned char>(c));
}

class Lexer {
 public:
  explicit Lexer(const std::string& text) : s_(text) {}

  // The next token; a code block comes back without its outer braces. Sets error_ on a block
  // that never closes.
  Tok Next() {
    if (peeked_) {
      peeked_ = false;
      return peek_;
    }
    SkipSpace();
    Tok t;
    t.line = line_;
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    if (IsIdentStart(c)) {
      t.kind = TokKind::kIdent;
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) t.text += s_[pos_++];
    } else if (isdigit(static_cast<unsigned char>(c))) {
      t.kind = TokKind::kNumber;
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_])))
        t.text += s_[pos_++];
    } else if (c == '%') {
      t.kind = TokKind::kDirective;
      pos_++;
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) t.text += s_[pos_++];
    } else if (s_.compare(pos_, 3, "::=") == 0) {
      t.kind = TokKind::kDefine;
      t.text = "::=";
      pos_ += 3;
    } else if (c == '{') {
      t.kind = TokKind::kCode;
      t.text = ReadBlock();
    } else {
      t.kind = TokKind::kOther;
      t.text = std::string(1, c);
      pos_++;
    }
    return t;
  }

  const Tok& Peek() {
    if (!peeked_) {
      peek_ = Next();
      peeked_ = true;
    }
    return peek_;
  }

  const std::string& error() const { return error_; }

 private:
  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        line_++;
        pos_++;
      } else if (isspace(static_cast<unsigned char>(c))) {
        pos_++;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') pos_++;
      } else {
        break;
      }
    }
  }

  // Reads from '{' to its matching '}', stepping over C++ literals and comments so that a brace
  // inside them does not count.
  std::string ReadBlock() {
    int startLine = line_;
    size_t begin = ++pos_;
    int depth = 1;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') line_++;
      if (c == '"' || c == '\'') {
        pos_++;
        while (pos_ < s_.size() && s_[pos_] != c) {
          if (s_[pos_] == '\\') pos_++;
          pos_++;
        }
      } else if (s_.compare(pos_, 2, "//") == 0) {
        while (pos_ < s_.size() && s_[pos_] != '\n') pos_++;
        continue;
      } else if (s_.compare(pos_, 2, "/*") == 0) {
        size_t end = s_.find("*/", pos_ + 2);
        size_t stop = end == std::string::npos ? s_.size() : end + 2;
        line_ += static_cast<int>(std::count(s_.begin() + pos_, s_.begin() + stop, '\n'));
        pos_ = stop;
        continue;
      } else if (c == '{') {
        depth++;
      } else if (c == '}') {
        if (--depth == 0) {
          std::string body = s_.substr(begin, pos_ - begin);
          pos_++;
          return body;
        }
      }
      pos_++;
    }
    error_ = "code block opened on line " + std::to_string(startLine) + " never closes";
    return std::string();
  }

  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
  bool peeked_ = false;
  Tok peek_;
  std::string error_;
};

class GrammarReader {
 public:
  GrammarReader(const std::string& text, Grammar* g) : lex_(text), g_(g) {}

  bool Read(std::string* error) {
    bool ok = ReadAll();
    if (ok) ok = Check();
    if (!ok) *error = g_->fileName + ":" + std::to_string(errLine_) + ": " + err_;
    return ok;
  }

 private:
  bool Fail(int line, const std::string& message) {
    if (err_.empty()) {
      errLine_ = line;
      err_ = message;
    }
    return false;
  }

  bool Expect(TokKind kind, const char* what, Tok* out) {
    *out = lex_.Next();
    if (!lex_.error().empty()) return Fail(out->line, lex_.error());
    if (out->kind != kind) return Fail(out->line, std::string("expected ") + what);
    return true;
  }

  int Find(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? -1 : it->second;
  }

  bool Lookup(const Tok& t, int* out) {
    *out = Find(t.text);
    if (*out < 0) return Fail(t.line, "unknown symbol " + t.text);
    return true;
  }

  // Symbols named until the next token that is not an identifier.
  bool SymbolList(std::vector<int>* out) {
    while (lex_.Peek().kind == TokKind::kIdent) {
      Tok t = lex_.Next();
      int s;
      if (!Lookup(t, &s)) return false;
      out->push_back(s);
    }
    return true;
  }

  bool ReadAll() {
    for (;;) {
      Tok t = lex_.Next();
      if (!lex_.error().empty()) return Fail(t.line, lex_.error());
      if (t.kind == TokKind::kEnd) return true;
      if (t.kind != TokKind::kDirective)
        return Fail(t.line, "expected a directive, found " + t.text);
      if (!Directive(t)) return false;
      if (t.text == "rules") return Rules();
    }
  }

  bool Word(std::string* out) {
    Tok t;
    if (!Expect(TokKind::kIdent, "a name", &t)) return false;
    *out = t.text;
    return true;
  }

  bool Code(std::string* out) {
    Tok t;
    if (!Expect(TokKind::kCode, "a code block", &t)) return false;
    *out = t.text;
    return true;
  }

  bool Directive(const Tok& d) {
    const std::string& k = d.text;
    if (k == "name") return Word(&g_->name);
    if (k == "include") return Code(&g_->include);
    if (k == "token_prefix") return Word(&g_->tokenPrefix);
    if (k == "terminal_value") return Word(&g_->terminalValue);
    if (k == "stack_type") return Word(&g_->stackType);
    if (k == "value_type") return Word(&g_->valueType);
    if (k == "extra") {
      if (!Code(&g_->extra)) return false;
      size_t b = g_->extra.find_first_not_of(" \t\r\n");
      size_t e = g_->extra.find_last_not_of(" \t\r\n");
      g_->extra = b == std::string::npos ? std::string() : g_->extra.substr(b, e - b + 1);
      return true;
    }
    if (k == "table_types") {
      return Word(&g_->stateType) && Word(&g_->actionType) && Word(&g_->ruleType);
    }
    if (k == "terminals") return Terminals(d);
    if (k == "nonterminals") return Nonterminals(d);
    if (k == "error" || k == "start") {
      Tok t;
      int s;
      if (!Expect(TokKind::kIdent, "a symbol", &t) || !Lookup(t, &s)) return false;
      if (s < g_->nTerminal) return Fail(t.line, t.text + " is a terminal");
      (k == "error" ? g_->errorSymbol : g_->start) = s;
      if (k == "error") g_->symbols[s].isTerminal = true;
      return true;
    }
    if (k == "type") {
      std::string member;
      std::vector<int> list;
      if (!Word(&member) || !SymbolList(&list)) return false;
      for (int s : list) g_->symbols[s].type = member;
      return true;
    }
    if (k == "destructor") {
      std::vector<int> list;
      std::string code;
      if (!SymbolList(&list) || !Code(&code)) return false;
      for (int s : list) g_->symbols[s].destructor = code;
      return true;
    }
    if (k == "left" || k == "right" || k == "nonassoc") {
      std::vector<int> list;
      if (!SymbolList(&list)) return false;
      level_++;
      Assoc a = k == "left" ? Assoc::kLeft : k == "right" ? Assoc::kRight : Assoc::kNonassoc;
      for (int s : list) {
        if (g_->symbols[s].prec != 0) return Fail(d.line, g_->symbols[s].name + " has two levels");
        g_->symbols[s].prec = level_;
        g_->symbols[s].assoc = a;
      }
      return true;
    }
    if (k == "rules") return true;
    return Fail(d.line, "unknown directive %" + k);
  }

  bool Terminals(const Tok& d) {
    if (!g_->symbols.empty()) return Fail(d.line, "%terminals must come first and once");
    std::map<int, std::string> numbered;
    while (lex_.Peek().kind == TokKind::kNumber) {
      Tok n = lex_.Next();
      Tok name;
      if (!Expect(TokKind::kIdent, "a terminal name", &name)) return false;
      int number = std::stoi(n.text);
      if (!numbered.emplace(number, name.text).second) {
        return Fail(n.line, "terminal number " + n.text + " given twice");
      }
    }
    int expect = 0;
    for (auto& [number, name] : numbered) {
      if (number != expect++) return Fail(d.line, "terminal numbers must run from 0 without gaps");
      if (!Add(name, true, d.line)) return false;
    }
    g_->nTerminal = static_cast<int>(g_->symbols.size());
    if (g_->nTerminal == 0) return Fail(d.line, "no terminals");
    return true;
  }

  bool Nonterminals(const Tok& d) {
    if (g_->nTerminal == 0) return Fail(d.line, "%nonterminals must follow %terminals");
    while (lex_.Peek().kind == TokKind::kIdent) {
      Tok t = lex_.Next();
      if (!Add(t.text, false, t.line)) return false;
    }
    return true;
  }

  bool Add(const std::string& name, bool terminal, int line) {
    if (Find(name) >= 0) return Fail(line, "symbol " + name + " declared twice");
    byName_[name] = static_cast<int>(g_->symbols.size());
    Symbol s;
    s.name = name;
    s.isTerminal = terminal;
    g_->symbols.push_back(s);
    return true;
  }

  bool Rules() {
    for (;;) {
      Tok t = lex_.Next();
      if (!lex_.error().empty()) return Fail(t.line, lex_.error());
      if (t.kind == TokKind::kEnd) return true;
      if (t.kind != TokKind::kNumber)
        return Fail(t.line, "expected a rule number, found " + t.text);
      if (std::stoi(t.text) != static_cast<int>(g_->rules.size())) {
        return Fail(t.line, "rule number " + t.text + " out of order, expected " +
                                std::to_string(g_->rules.size()));
      }
      if (!OneRule(t.line)) return false;
    }
  }

  bool OneRule(int line) {
    Rule r;
    r.line = line;
    Tok t;
    if (!Expect(TokKind::kIdent, "a left-hand symbol", &t) || !Lookup(t, &r.lhs)) return false;
    if (g_->symbols[r.lhs].isTerminal) return Fail(t.line, t.text + " cannot have rules");
    if (!Expect(TokKind::kDefine, "::=", &t) || !SymbolList(&r.rhs)) return false;
    int precSymbol = -1;
    if (lex_.Peek().kind == TokKind::kDirective && lex_.Peek().text == "prec") {
      lex_.Next();
      if (!Expect(TokKind::kIdent, "a symbol after %prec", &t) || !Lookup(t, &precSymbol))
        return false;
      if (g_->symbols[precSymbol].prec == 0) return Fail(t.line, t.text + " has no precedence");
    }
    if (lex_.Peek().kind == TokKind::kCode) r.action = lex_.Next().text;
    if (!lex_.error().empty()) return Fail(line, lex_.error());
    // A rule's precedence is that of its first terminal unless %prec names another.
    if (precSymbol >= 0) {
      r.prec = g_->symbols[precSymbol].prec;
    } else {
      for (int s : r.rhs) {
        if (s < g_->nTerminal) {
          r.prec = g_->symbols[s].prec;
          break;
        }
      }
    }
    g_->symbols[r.lhs].rules.push_back(static_cast<int>(g_->rules.size()));
    g_->rules.push_back(r);
    return true;
  }

  bool Check() {
    if (g_->rules.empty()) return Fail(0, "no rules");
    if (g_->start < 0) return Fail(0, "no %start symbol");
    for (size_t s = g_->nTerminal; s < g_->symbols.size(); s++) {
      const Symbol& sym = g_->symbols[s];
      bool isError = static_cast<int>(s) == g_->errorSymbol;
      if (isError && !sym.rules.empty()) return Fail(0, "the error symbol cannot have rules");
      if (!isError && sym.rules.empty())
        return Fail(0, "nonterminal " + sym.name + " has no rules");
    }
    return true;
  }

  Lexer lex_;
  Grammar* g_;
  std::map<std::string, int> byName_;
  int level_ = 0;
  std::string err_;
  int errLine_ = 0;
};

}  // namespace

bool ParseGrammar(const std::string& text, const std::string& fileName, Grammar* g,
                  std::string* error) {
  *g = Grammar();
  g->fileName = fileName;
  GrammarReader reader(text, g);
  return reader.Read(error);
}

// ---------------------------------------------------------------------------------------------
// The automaton

namespace {

class Bits {
 public:
  explicit Bits(int n = 0) : w_((n + 63) / 64, 0) {}
  void Set(int i) { w_[i / 64] |= uint64_t{1} << (i % 64); }
  bool Test(int i) const { return (w_[i / 64] >> (i % 64)) & 1; }
  bool Or(const Bits& o) {
    bool changed = false;
    for (size_t i = 0; i < w_.size(); i++) {
      uint64_t v = w_[i] | o.w_[i];
      changed |= v != w_[i];
      w_[i] = v;
    }
    return changed;
  }

 private:
  std::vector<uint64_t> w_;
};

using Item = std::pair<int, int>;  // rule, position of the dot
constexpr int kAcceptGoto = -2;

struct State {
  std::vector<Item> kernel;
  std::vector<Item> items;  // the closure, kernel first
  std::map<Item, int> index;
  std::map<int, int> gotoOf;  // symbol -> state, or kAcceptGoto
  std::vector<Bits> la;       // lookaheads per item
};

class Builder {
 public:
  explicit Builder(const Grammar& g) : g_(g) {
    nSym_ = static_cast<int>(g.symbols.size());
    aug_ = static_cast<int>(g.rules.size());
    rhs_.reserve(aug_ + 1);
    for (const Rule& r : g.rules) rhs_.push_back(r.rhs);
    rhs_.push_back({g.start});
  }

  void Run(Tables* t) {
    FirstSets();
    BuildStates();
    Lookaheads();
    t->nState = static_cast<int>(states_.size());
    t->nRule = aug_;
    t->defaultAction.assign(t->nState, 0);
    t->rows.assign(t->nState, {});
    for (int s = 0; s < t->nState; s++) Actions(s, t);
  }

 private:
  bool Terminal(int s) const { return g_.symbols[s].isTerminal; }

  void FirstSets() {
    nullable_.assign(nSym_, false);
    first_.assign(nSym_, Bits(nSym_));
    for (int s = 0; s < nSym_; s++) {
      if (Terminal(s)) first_[s].Set(s);
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (const Rule& r : g_.rules) {
        bool allNullable = true;
        for (int s : r.rhs) {
          changed |= first_[r.lhs].Or(first_[s]);
          if (!nullable_[s]) {
            allNullable = false;
            break;
          }
        }
        if (allNullable && !nullable_[r.lhs]) changed = nullable_[r.lhs] = true;
      }
    }
  }

  // FIRST of rhs[from..] of rule r, and whether that rest can derive nothing.
  bool FirstOfRest(int r, int from, Bits* out) const {
    for (size_t i = from; i < rhs_[r].size(); i++) {
      int s = rhs_[r][i];
      out->Or(first_[s]);
      if (!nullable_[s]) return false;
    }
    return true;
  }

  void Close(State* st) {
    st->items = st->kernel;
    std::vector<bool> added(nSym_, false);
    for (size_t i = 0; i < st->items.size(); i++) {
      auto [r, d] = st->items[i];
      if (d >= static_cast<int>(rhs_[r].size())) continue;
      int x = rhs_[r][d];
      if (Terminal(x) || added[x]) continue;
      added[x] = true;
      for (int p : g_.symbols[x].rules) st->items.push_back({p, 0});
    }
    for (size_t i = 0; i < st->items.size(); i++) st->index[st->items[i]] = static_cast<int>(i);
  }

  void BuildStates() {
    std::map<std::vector<Item>, int> byKernel;
    State first;
    first.kernel = {{aug_, 0}};
    byKernel[first.kernel] = 0;
    states_.push_back(first);
    for (size_t s = 0; s < states_.size(); s++) {
      Close(&states_[s]);
      std::map<int, std::vector<Item>> next;  // ordered by symbol: deterministic numbering
      for (auto [r, d] : states_[s].items) {
        if (d < static_cast<int>(rhs_[r].size())) next[rhs_[r][d]].push_back({r, d + 1});
      }
      for (auto& [x, kernel] : next) {
        std::sort(kernel.begin(), kernel.end());
        if (kernel.size() == 1 && kernel[0] == Item{aug_, 1}) {
          states_[s].gotoOf[x] = kAcceptGoto;
          continue;
        }
        auto found = byKernel.find(kernel);
        int target;
        if (found == byKernel.end()) {
          target = static_cast<int>(states_.size());
          byKernel[kernel] = target;
          State st;
          st.kernel = kernel;
          states_.push_back(st);
        } else {
          target = found->second;
        }
        states_[s].gotoOf[x] = target;
      }
    }
  }

  // LALR(1) lookaheads by propagation over the LR(0) items: lookaheads generated inside a state
  // by closure are set at once; those that flow along a goto or into a closure item through a
  // nullable rest are propagated until nothing changes.
  void Lookaheads() {
    std::vector<std::vector<std::vector<std::pair<int, int>>>> edges(states_.size());
    for (size_t s = 0; s < states_.size(); s++) {
      State& st = states_[s];
      st.la.assign(st.items.size(), Bits(nSym_));
      edges[s].resize(st.items.size());
    }
    for (size_t s = 0; s < states_.size(); s++) {
      State& st = states_[s];
      for (size_t i = 0; i < st.items.size(); i++) {
        auto [r, d] = st.items[i];
        if (d >= static_cast<int>(rhs_[r].size())) continue;
        int x = rhs_[r][d];
        int t = st.gotoOf[x];
        if (t >= 0) edges[s][i].push_back({t, states_[t].index.at({r, d + 1})});
        if (Terminal(x)) continue;
        Bits rest(nSym_);
        bool restNullable = FirstOfRest(r, d + 1, &rest);
        for (int p : g_.symbols[x].rules) {
          int j = st.index.at({p, 0});
          st.la[j].Or(rest);
          if (restNullable) edges[s][i].push_back({static_cast<int>(s), j});
        }
      }
    }
    states_[0].la[0].Set(0);  // the end of input follows the start symbol
    std::deque<std::pair<int, int>> work;
    for (size_t s = 0; s < states_.size(); s++) {
      for (size_t i = 0; i < states_[s].items.size(); i++) work.push_back({int(s), int(i)});
    }
    while (!work.empty()) {
      auto [s, i] = work.front();
      work.pop_front();
      for (auto [t, j] : edges[s][i]) {
        if (states_[t].la[j].Or(states_[s].la[i])) work.push_back({t, j});
      }
    }
  }

  struct Candidates {
    int shift = -1;
    std::vector<int> reduces;
    bool accept = false;
  };

  std::string Describe(int r) const {
    return "reduce by rule " + std::to_string(r) + " (" + g_.RuleText(r) + ")";
  }

  // Settles the actions of one lookahead in one state; records what precedence decided and what
  // it could not.
  int Resolve(int s, int x, const Candidates& c, Tables* t) {
    auto conflict = [&](const std::string& text) { t->conflicts.push_back({s, x, text}); };
    if (c.accept) {
      if (c.shift >= 0 || !c.reduces.empty()) conflict("accept collides with other actions");
      return t->AcceptAction();
    }
    bool settled = false;
    int reduce = c.reduces.empty() ? -1 : c.reduces[0];
    if (c.reduces.size() > 1) {
      // Two reductions: the rule of strictly highest precedence wins, if every rule has one.
      int best = -1, bestPrec = 0;
      bool unique = true;
      for (int r : c.reduces) {
        int p = g_.rules[r].prec;
        if (p == 0) {
          best = -1;
          break;
        }
        if (p > bestPrec) {
          best = r;
          bestPrec = p;
          unique = true;
        } else if (p == bestPrec) {
          unique = false;
        }
      }
      if (best >= 0 && unique) {
        reduce = best;
        settled = true;
      } else {
        std::string text;
        for (int r : c.reduces) text += (text.empty() ? "" : " vs ") + Describe(r);
        conflict(text + "; chose rule " + std::to_string(reduce));
      }
    }
    int action = reduce >= 0 ? t->nState + reduce : c.shift;
    if (c.shift >= 0 && reduce >= 0) {
      const Symbol& tok = g_.symbols[x];
      int rulePrec = g_.rules[reduce].prec;
      if (tok.prec == 0 || rulePrec == 0) {
        conflict("shift to state " + std::to_string(c.shift) + " vs " + Describe(reduce) +
                 "; chose the shift");
        action = c.shift;
      } else {
        settled = true;
        if (rulePrec > tok.prec || (rulePrec == tok.prec && tok.assoc == Assoc::kLeft)) {
          action = t->nState + reduce;
        } else if (rulePrec < tok.prec || tok.assoc == Assoc::kRight) {
          action = c.shift;
        } else {
          action = t->ErrorAction();  // equal levels, non-associative
        }
      }
    }
    if (settled) t->nSettled++;
    return action;
  }

  void Actions(int s, Tables* t) {
    State& st = states_[s];
    std::map<int, Candidates> cand;
    for (size_t i = 0; i < st.items.size(); i++) {
      auto [r, d] = st.items[i];
      if (d < static_cast<int>(rhs_[r].size())) {
        int x = rhs_[r][d];
        if (Terminal(x)) cand[x].shift = st.gotoOf[x];
      } else if (r == aug_) {
        cand[0].accept = true;
      } else {
        for (int x = 0; x < nSym_; x++) {
          if (st.la[i].Test(x)) cand[x].reduces.push_back(r);
        }
      }
    }
    std::map<int, int> actions;  // terminal -> action
    std::map<int, int> reduceCount;
    for (auto& [x, c] : cand) {
      std::sort(c.reduces.begin(), c.reduces.end());
      int a = Resolve(s, x, c, t);
      actions[x] = a;
      bool toStart =
          a >= t->nState && a < t->ErrorAction() && g_.rules[a - t->nState].lhs == g_.start;
      if (a >= t->nState && a < t->ErrorAction() && !toStart) reduceCount[a]++;
    }
    // The default is the reduction that covers most lookaheads (lowest rule on a tie); a state
    // without reductions defaults to a syntax error. A reduction to the start symbol is never a
    // default: the go-to that follows it accepts, so it must happen on the end of input only.
    int def = t->ErrorAction(), best = 0;
    for (auto [a, n] : reduceCount) {
      if (n > best) {
        def = a;
        best = n;
      }
    }
    t->defaultAction[s] = def;
    std::vector<std::pair<int, int>> entries;
    for (auto [x, a] : actions) {
      if (a != def) entries.push_back({x, a});
    }
    for (auto [x, target] : st.gotoOf) {
      if (!Terminal(x)) entries.push_back({x, target == kAcceptGoto ? t->AcceptAction() : target});
    }
    std::sort(entries.begin(), entries.end());
    t->rows[s] = PlaceRows(entries);
    Report(s, actions, t);
  }

  // Coalesced hashing: every entry whose home slot (lookahead % size) is free takes it; the rest
  // take the lowest free slots and are chained from their home slot. A home slot always holds an
  // entry of that home, so each chain holds a single home's entries.
  static std::vector<ActionRow> PlaceRows(const std::vector<std::pair<int, int>>& entries) {
    int n = static_cast<int>(entries.size());
    std::vector<ActionRow> rows(n);
    std::vector<bool> used(n, false);
    std::vector<bool> placed(entries.size(), false);
    for (int e = 0; e < n; e++) {
      int h = entries[e].first % n;
      if (!used[h]) {
        rows[h] = {entries[e].first, -1, entries[e].second};
        used[h] = placed[e] = true;
      }
    }
    int freeSlot = 0;
    for (int e = 0; e < n; e++) {
      if (placed[e]) continue;
      while (used[freeSlot]) freeSlot++;
      rows[freeSlot] = {entries[e].first, -1, entries[e].second};
      used[freeSlot] = true;
      int i = entries[e].first % n;
      while (rows[i].next >= 0) i = rows[i].next;
      rows[i].next = freeSlot;
    }
    return rows;
  }

  std::string ActionText(int a, const Tables* t) const {
    if (a < t->nState) return "shift " + std::to_string(a);
    if (a < t->ErrorAction()) return "reduce " + std::to_string(a - t->nState);
    if (a == t->ErrorAction()) return "error";
    return a == t->AcceptAction() ? "accept" : "no action";
  }

  void Report(int s, const std::map<int, int>& actions, Tables* t) {
    std::ostringstream out;
    const State& st = states_[s];
    out << "State " << s << ":\n";
    for (size_t i = 0; i < st.items.size(); i++) {
      auto [r, d] = st.items[i];
      if (i >= st.kernel.size() && d == 0 && !rhs_[r].empty()) continue;  // plain closure items
      out << "  " << (r == aug_ ? std::string("$accept") : g_.symbols[g_.rules[r].lhs].name)
          << " ::=";
      for (int k = 0; k <= static_cast<int>(rhs_[r].size()); k++) {
        if (k == d) out << " .";
        if (k < static_cast<int>(rhs_[r].size())) out << " " << g_.symbols[rhs_[r][k]].name;
      }
      if (d == static_cast<int>(rhs_[r].size())) {
        out << "   [";
        for (int x = 0; x < nSym_; x++) {
          if (st.la[i].Test(x)) out << " " << g_.symbols[x].name;
        }
        out << " ]";
      }
      if (r != aug_ && d == static_cast<int>(rhs_[r].size())) out << "  (" << r << ")";
      out << "\n";
    }
    for (auto [x, a] : actions)
      out << "    " << g_.symbols[x].name << " " << ActionText(a, t) << "\n";
    for (auto [x, target] : st.gotoOf) {
      if (!Terminal(x)) {
        out << "    " << g_.symbols[x].name << " "
            << (target == kAcceptGoto ? std::string("accept") : "goto " + std::to_string(target))
            << "\n";
      }
    }
    out << "    default " << ActionText(t->defaultAction[s], t) << "\n\n";
    t->report += out.str();
  }

  const Grammar& g_;
  int nSym_ = 0;
  int aug_ = 0;  // the added rule "$accept ::= start"
  std::vector<std::vector<int>> rhs_;
  std::vector<bool> nullable_;
  std::vector<Bits> first_;
  std::vector<State> states_;
};

}  // namespace

int Tables::Lookup(int state, int symbol) const {
  const std::vector<ActionRow>& r = rows[state];
  if (r.empty()) return defaultAction[state];
  for (int i = symbol % static_cast<int>(r.size()); i >= 0; i = r[i].next) {
    if (r[i].lookahead == symbol) return r[i].action;
  }
  return defaultAction[state];
}

bool BuildTables(const Grammar& g, Tables* tables, std::string* error) {
  *tables = Tables();
  if (g.rules.empty() || g.start < 0) {
    *error = "the grammar has no rules or no start symbol";
    return false;
  }
  Builder b(g);
  b.Run(tables);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing C++

namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class ActionWriter {
 public:
  ActionWriter(const Grammar& g, std::string* error) : g_(g), error_(error) {}

  // Rewrites $$ and $n in rule r's action, checking the ownership rules.
  bool Rule(int r, std::string* out) {
    const lalrgen::Rule& rule = g_.rules[r];
    const std::string& a = rule.action;
    std::vector<bool> used(rule.rhs.size(), false);
    bool setsLhs = false;
    std::string where =
        g_.fileName + ":" + std::to_string(rule.line) + ": rule " + std::to_string(r);
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i] != '$') {
        *out += a[i];
      } else if (i + 1 < a.size() && a[i + 1] == '$') {
        const std::string& type = g_.symbols[rule.lhs].type;
        if (type.empty())
          return Fail(where + ": $$ but " + g_.symbols[rule.lhs].name + " has no value");
        *out += "pOut->" + type;
        setsLhs = true;
        i++;
      } else if (i + 1 < a.size() && isdigit(static_cast<unsigned char>(a[i + 1]))) {
        size_t j = i + 1;
        int n = 0;
        while (j < a.size() && isdigit(static_cast<unsigned char>(a[j])))
          n = n * 10 + (a[j++] - '0');
        if (n < 1 || n > static_cast<int>(rule.rhs.size())) {
          return Fail(where + ": $" + std::to_string(n) + " out of range");
        }
        std::string type = TypeOf(rule.rhs[n - 1]);
        if (type.empty()) return Fail(where + ": $" + std::to_string(n) + " carries no value");
        *out += "pRhs[" + std::to_string(n - 1) + "].value." + type;
        used[n - 1] = true;
        i = j - 1;
      } else {
        *out += a[i];
      }
    }
    for (size_t k = 0; k < rule.rhs.size(); k++) {
      if (!used[k] && !g_.symbols[rule.rhs[k]].destructor.empty()) {
        return Fail(where + ": the value of " + g_.symbols[rule.rhs[k]].name + " ($" +
                    std::to_string(k + 1) + ") is neither used nor freed");
      }
    }
    if (!setsLhs && !rule.rhs.empty() && !g_.symbols[rule.lhs].type.empty()) {
      return Fail(where + ": the value of " + g_.symbols[rule.lhs].name + " is never set");
    }
    return true;
  }

  std::string TypeOf(int s) const {
    return s < g_.nTerminal ? g_.terminalValue : g_.symbols[s].type;
  }

 private:
  bool Fail(const std::string& text) {
    *error_ = text;
    return false;
  }

  const Grammar& g_;
  std::string* error_;
};

// The code block's lines without their common indentation, each indented by `prefix`.
std::string Indent(const std::string& code, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(code);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t common = std::string::npos;
  for (const std::string& line : lines) {
    if (!line.empty()) common = std::min(common, line.find_first_not_of(" \t"));
  }
  std::string out;
  for (const std::string& line : lines) {
    out += line.empty() ? "\n" : prefix + line.substr(common) + "\n";
  }
  return out;
}

std::string Replace(const std::string& code, const std::string& with) {
  std::string out;
  for (size_t i = 0; i < code.size(); i++) {
    if (code.compare(i, 2, "$$") == 0) {
      out += with;
      i++;
    } else {
      out += code[i];
    }
  }
  return out;
}

void EmitTables(const Grammar& g, const Tables& t, std::ostringstream& o) {
  const std::string& n = g.name;
  o << "const int " << n << "NState = " << t.nState << ";\n";
  o << "const int " << n << "NRule = " << t.nRule << ";\n";
  o << "const int " << n << "NSymbol = " << g.symbols.size() << ";\n";
  o << "const int " << n << "ErrorSymbol = " << g.errorSymbol << ";\n\n";
  o << "// Per state: default action, first row in " << n << "Actions, number of rows.\n";
  o << "const " << g.stateType << " " << n << "States[] = {\n";
  int first = 0;
  for (int s = 0; s < t.nState; s++) {
    o << "    {" << t.defaultAction[s] << ", " << first << ", " << t.rows[s].size() << "},  // "
      << s << "\n";
    first += static_cast<int>(t.rows[s].size());
  }
  o << "};\n\n";
  o << "// Rows: lookahead, next row of the chain within the state (-1: none), action.\n";
  o << "const " << g.actionType << " " << n << "Actions[] = {\n";
  if (first == 0) o << "    {0, -1, " << t.ErrorAction() << "},\n";
  for (int s = 0; s < t.nState; s++) {
    for (const ActionRow& r : t.rows[s]) {
      o << "    {" << r.lookahead << ", " << r.next << ", " << r.action << "},\n";
    }
  }
  o << "};\n\n";
  o << "// Per rule: left-hand symbol, number of right-hand symbols.\n";
  o << "const " << g.ruleType << " " << n << "Rules[] = {\n";
  for (int r = 0; r < t.nRule; r++) {
    o << "    {" << g.rules[r].lhs << ", " << g.rules[r].rhs.size() << "},  // " << r << "\n";
  }
  o << "};\n\n";
  o << "const char* const " << n << "SymbolNames[] = {\n";
  for (const Symbol& s : g.symbols) o << "    " << Quote(s.name) << ",\n";
  o << "};\n\n";
  o << "const char* const " << n << "RuleTexts[] = {\n";
  for (int r = 0; r < t.nRule; r++) o << "    " << Quote(g.RuleText(r)) << ",\n";
  o << "};\n\n";
}

bool EmitFunctions(const Grammar& g, const Tables& t, std::ostringstream& o, std::string* error) {
  const std::string& n = g.name;
  ActionWriter writer(g, error);
  o << "void " << n << "Reduce(int iRule, " << g.stackType << "* pRhs, " << g.valueType
    << "* pOut, " << g.extra << ") {\n";
  o << "  (void)pRhs;\n  (void)pOut;\n";
  std::string extraName = g.extra.substr(g.extra.find_last_of(" *&") + 1);
  o << "  (void)" << extraName << ";\n";
  o << "  switch (iRule) {\n";
  for (int r = 0; r < t.nRule; r++) {
    if (g.rules[r].action.find_first_not_of(" \t\r\n") == std::string::npos) {
      std::string dummy;
      if (!writer.Rule(r, &dummy)) return false;  // still checks ownership
      continue;
    }
    std::string body;
    if (!writer.Rule(r, &body)) return false;
    o << "    case " << r << ": {  // " << g.RuleText(r) << "\n"
      << Indent(body, "      ") << "      break;\n    }\n";
  }
  o << "    default:\n      break;\n  }\n}\n\n";
  // Destructors, one case list per distinct piece of code and value member.
  o << "void " << n << "Destroy(int iSymbol, " << g.valueType << "* pValue, " << g.extra << ") {\n";
  o << "  (void)pValue;\n  (void)" << extraName << ";\n  switch (iSymbol) {\n";
  std::vector<bool> done(g.symbols.size(), false);
  for (size_t s = 0; s < g.symbols.size(); s++) {
    const Symbol& sym = g.symbols[s];
    if (done[s] || sym.destructor.empty()) continue;
    std::string type = s < static_cast<size_t>(g.nTerminal) ? g.terminalValue : sym.type;
    if (type.empty()) {
      *error = g.fileName + ": " + sym.name + " has a destructor but no value";
      return false;
    }
    for (size_t k = s; k < g.symbols.size(); k++) {
      const Symbol& other = g.symbols[k];
      std::string otherType = k < static_cast<size_t>(g.nTerminal) ? g.terminalValue : other.type;
      if (other.destructor == sym.destructor && otherType == type) {
        o << "    case " << k << ":  // " << other.name << "\n";
        done[k] = true;
      }
    }
    o << "    {\n"
      << Indent(Replace(sym.destructor, "pValue->" + type), "      ") << "      break;\n    }\n";
  }
  o << "    default:\n      break;\n  }\n}\n";
  return true;
}

}  // namespace

bool EmitCode(const Grammar& g, const Tables& t, std::string* out, std::string* error) {
  std::ostringstream o;
  o << "// Generated by velmo-lalr from " << g.fileName << ": " << t.nState << " states, "
    << t.nRule << " rules. Do not edit.\n";
  o << g.include << "\n";
  if (!g.tokenPrefix.empty()) {
    for (int s = 1; s < g.nTerminal; s++) {
      const std::string& name = g.symbols[s].name;
      o << "static_assert(" << g.tokenPrefix << name << " == " << s << ", \"code of " << name
        << "\");\n";
    }
    o << "\n";
  }
  EmitTables(g, t, o);
  if (!EmitFunctions(g, t, o, error)) return false;
  *out = o.str();
  return true;
}

}  // namespace lalrgen
