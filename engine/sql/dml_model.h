// Test-only model of the row-change statements on one table, for the randomized and the crash
// tests of insert, update and delete:
//
//   create table t(k integer primary key, a unique <conflict>, b not null default 'd', c);
//   create index ibc on t(b, c);
//
// A generator makes random INSERT, REPLACE, UPDATE, DELETE, BEGIN, COMMIT and ROLLBACK
// statements with every conflict clause; Model::Apply plays each on a std::map with the
// engine's rules: two passes for UPDATE and DELETE, checks in the order NOT NULL, record number,
// UNIQUE; conflict resolution statement > constraint > BEGIN ON CONFLICT > ABORT; ROLLBACK,
// ABORT, FAIL, IGNORE and REPLACE as the engine settles them.
#pragma once

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dml_model {

constexpr int kDefault = 9;
constexpr int kRollback = 1, kAbort = 2, kFail = 3, kIgnore = 4, kReplace = 5;

inline const char* ActionName(int act) {
  switch (act) {
    case kRollback:
      return "rollback";
    case kAbort:
      return "abort";
    case kFail:
      return "fail";
    case kIgnore:
      return "ignore";
    case kReplace:
      return "replace";
    default:
      return "";
  }
}

struct Row {
  std::optional<int> a;
  std::string b;  // never NULL once stored
  int c = 0;
  bool operator==(const Row& o) const { return a == o.a && b == o.b && c == o.c; }
};
using State = std::map<int, Row>;

// A condition of UPDATE and DELETE.
struct Where {
  enum Kind { kNone, kKeyEq, kKeyGe, kAEq, kCEq } kind = kNone;
  int v = 0;
  bool Match(int k, const Row& r) const {
    switch (kind) {
      case kKeyEq:
        return k == v;
      case kKeyGe:
        return k >= v;
      case kAEq:
        return r.a.has_value() && *r.a == v;
      case kCEq:
        return r.c == v;
      default:
        return true;
    }
  }
  std::string Sql() const {
    std::string n = std::to_string(v);
    switch (kind) {
      case kKeyEq:
        return " where k = " + n;
      case kKeyGe:
        return " where k >= " + n;
      case kAEq:
        return " where a = " + n;
      case kCEq:
        return " where c = " + n;
      default:
        return "";
    }
  }
};

struct Stmt {
  enum Kind { kInsert, kInsertNoKey, kUpdate, kDelete, kBegin, kCommit, kRollbackTxn } kind;
  int act = kDefault;  // OR clause, REPLACE INTO, or BEGIN ON CONFLICT
  bool replaceInto = false;
  std::optional<int> k, a;
  std::optional<std::string> b;
  int c = 0;
  // UPDATE: which columns are set, and how.
  bool setK = false, kPlusOne = false, setA = false, setB = false, setC = false;
  Where where;

  std::string Sql() const {
    auto opt = [](const std::optional<int>& v) { return v ? std::to_string(*v) : "null"; };
    auto text = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "null"; };
    std::string orClause = act != kDefault ? std::string(" or ") + ActionName(act) : "";
    switch (kind) {
      case kInsert:
        return (replaceInto ? std::string("replace") : "insert" + orClause) + " into t values(" +
               opt(k) + ", " + opt(a) + ", " + text(b) + ", " + std::to_string(c) + ")";
      case kInsertNoKey:
        return "insert" + orClause + " into t(a, b, c) values(" + opt(a) + ", " + text(b) + ", " +
               std::to_string(c) + ")";
      case kUpdate: {
        std::vector<std::string> sets;
        if (setK) sets.push_back(kPlusOne ? "k = k + 1" : "k = " + opt(k));
        if (setA) sets.push_back("a = " + opt(a));
        if (setB) sets.push_back("b = " + text(b));
        if (setC) sets.push_back("c = c + 1");
        std::string s = "update" + orClause + " t set ";
        for (size_t i = 0; i < sets.size(); i++) s += (i ? ", " : "") + sets[i];
        return s + where.Sql();
      }
      case kDelete:
        return "delete from t" + where.Sql();
      case kBegin:
        return act != kDefault ? std::string("begin on conflict ") + ActionName(act) : "begin";
      case kCommit:
        return "commit";
      case kRollbackTxn:
        return "rollback";
    }
    return "";
  }
};

// Random statements over small value ranges, so that conflicts are frequent.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::optional<int> MaybeInt(int lo, int n, int nullOneIn) {
    if (Below(nullOneIn) == 0) return std::nullopt;
    return lo + Below(n);
  }
  int Action() {
    static const int aAct[] = {kDefault, kDefault, kDefault, kRollback,
                               kAbort,   kFail,    kIgnore,  kReplace};
    return aAct[Below(8)];
  }
  Where RandomWhere() {
    Where w;
    w.kind = static_cast<Where::Kind>(Below(5));
    w.v = w.kind == Where::kCEq ? Below(4) : w.kind == Where::kAEq ? Below(6) : 1 + Below(12);
    return w;
  }
  // withTransactions: BEGIN, COMMIT and ROLLBACK are among the statements.
  Stmt Next(bool withTransactions) {
    Stmt s{};
    s.act = kDefault;
    int pick = Below(withTransactions ? 20 : 17);
    std::optional<std::string> b;
    if (Below(6) != 0) b = std::string(1, static_cast<char>('p' + Below(3)));
    if (pick < 7) {
      s.kind = pick < 5 ? Stmt::kInsert : Stmt::kInsertNoKey;
      s.act = Action();
      s.replaceInto = s.kind == Stmt::kInsert && Below(5) == 0;
      if (s.replaceInto) s.act = kReplace;
      s.k = MaybeInt(1, 12, 4);
      s.a = MaybeInt(0, 6, 6);
      s.b = b;
      s.c = Below(4);
    } else if (pick < 13) {
      s.kind = Stmt::kUpdate;
      s.act = Action();
      do {
        s.setK = Below(4) == 0;
        s.setA = Below(2) == 0;
        s.setB = Below(3) == 0;
        s.setC = Below(3) == 0;
      } while (!s.setK && !s.setA && !s.setB && !s.setC);
      s.kPlusOne = Below(2) == 0;
      s.k = 1 + Below(12);
      s.a = MaybeInt(0, 6, 6);
      s.b = b;
      s.where = RandomWhere();
    } else if (pick < 17) {
      s.kind = Stmt::kDelete;
      s.where = RandomWhere();
      if (s.where.kind == Where::kNone && Below(3) != 0) s.where.kind = Where::kKeyEq;
    } else if (pick == 17) {
      s.kind = Stmt::kBegin;
      s.act = Below(2) ? kDefault : Action();
    } else {
      s.kind = pick == 18 ? Stmt::kCommit : Stmt::kRollbackTxn;
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

class Model {
 public:
  explicit Model(int uniqueAction) : uniqueAction_(uniqueAction) {}
  State state;
  bool inTxn = false;
  int defaultConflict = kDefault;

  // Plays s; returns the result code the engine must give (0 or 19).
  int Apply(const Stmt& s) {
    switch (s.kind) {
      case Stmt::kBegin:
        if (!inTxn) {
          inTxn = true;
          txnStart_ = state;
          defaultConflict = s.act;
        }
        return 0;
      case Stmt::kCommit:
        if (inTxn) EndTxn();
        return 0;
      case Stmt::kRollbackTxn:
        if (inTxn) {
          state = txnStart_;
          EndTxn();
        }
        return 0;
      case Stmt::kDelete:
        for (auto it = state.begin(); it != state.end();) {
          it = s.where.Match(it->first, it->second) ? state.erase(it) : std::next(it);
        }
        return 0;
      default:
        break;
    }
    State before = state;
    int act = 0;
    if (s.kind == Stmt::kUpdate) {
      std::vector<int> collected;
      for (const auto& [k, r] : state) {
        if (s.where.Match(k, r)) collected.push_back(k);
      }
      for (int k : collected) {
        auto it = state.find(k);
        if (it == state.end()) continue;  // deleted by a REPLACE of this statement
        Row r = it->second;
        int newK = s.setK ? (s.kPlusOne ? k + 1 : *s.k) : k;
        if (s.setA) r.a = s.a;
        std::optional<std::string> b = s.setB ? s.b : std::optional<std::string>(r.b);
        if (s.setC) r.c++;
        act = WriteRow(s.act, k, newK, r, b, s.setK, s.setK || s.setA);
        if (act != 0) break;
      }
    } else {
      int newK =
          s.kind == Stmt::kInsert && s.k ? *s.k : (state.empty() ? 1 : state.rbegin()->first + 1);
      Row r;
      r.a = s.a;
      r.c = s.c;
      act = WriteRow(s.act, -1, newK, r, s.b, true, true);
    }
    if (act == 0) return 0;
    if (act == kRollback) {
      state = inTxn ? txnStart_ : before;
      EndTxn();
    } else if (act == kAbort) {
      state = before;
    }
    return 19;
  }

 private:
  int Resolve(int own, int stmt) const {
    if (stmt != kDefault) return stmt;
    if (own != kDefault) return own;
    if (defaultConflict != kDefault) return defaultConflict;
    return kAbort;
  }
  void EndTxn() {
    inTxn = false;
    defaultConflict = kDefault;
  }

  // Checks and writes one row; oldK is -1 for an insert. Returns 0, or the halting action.
  int WriteRow(int stmtAct, int oldK, int newK, Row r, const std::optional<std::string>& b,
               bool keyChecked, bool uniqueChecked) {
    if (!b) {
      int act = Resolve(kDefault, stmtAct);
      if (act == kIgnore) return 0;
      if (act != kReplace) return act;
      r.b = "d";
    } else {
      r.b = *b;
    }
    if (keyChecked && newK != oldK && state.count(newK)) {
      int act = Resolve(kDefault, stmtAct);
      if (act == kIgnore) return 0;
      if (act != kReplace) return act;
      state.erase(newK);
    }
    if (uniqueChecked) {
      int self = oldK >= 0 ? oldK : newK;
      for (auto it = state.begin(); it != state.end(); ++it) {
        if (it->first == self || it->second.a != r.a) continue;
        int act = Resolve(uniqueAction_, stmtAct);
        if (act == kIgnore) return 0;
        if (act != kReplace) return act;
        state.erase(it);
        break;
      }
    }
    if (oldK >= 0) state.erase(oldK);
    state[newK] = r;
    return 0;
  }

  int uniqueAction_;
  State txnStart_;
};

inline std::string Schema(int uniqueAction) {
  std::string onConflict =
      uniqueAction != kDefault ? std::string(" on conflict ") + ActionName(uniqueAction) : "";
  return "create table t(k integer primary key, a unique" + onConflict +
         ", b not null default 'd', c); create index ibc on t(b, c)";
}

// The rows as the engine lists them by "select k, a, b, c from t".
inline std::string Text(const State& state) {
  std::string out;
  for (const auto& [k, r] : state) {
    if (!out.empty()) out += ";";
    out += std::to_string(k) + "|" + (r.a ? std::to_string(*r.a) : "NULL") + "|" + r.b + "|" +
           std::to_string(r.c);
  }
  return out;
}

}  // namespace dml_model
