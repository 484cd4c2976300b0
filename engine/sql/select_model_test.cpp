// Randomized SELECTs over random tables, checked against an in-memory model of the query
// semantics: values are texts, comparisons follow velmoValueCmp (NULL taking part as the empty
// text), ORDER BY follows velmoSortKeyCmp, IN lists match exact texts, aggregates fold per
// group. Every query runs on a database without indices and on one with indices over the same
// rows; both must agree with the model.
#include "select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sql_testing.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::EnvInt;
using velmo_testing::TempDir;
using Val = std::optional<std::string>;
using ValRow = std::vector<Val>;

// One table of the model, in step with the table of the same name in both databases. MakeData
// fills each row with one value per column and later appends the record number, so after it a row
// holds cols.size() + 1 values.
struct Tab {
  std::string name;
  std::vector<std::string> cols;
  std::vector<ValRow> rows;
};

// The values of the current row of each table in a join.
using Ctx = std::vector<const ValRow*>;
using Pred = std::function<bool(const Ctx&)>;
using Getter = std::function<Val(const Ctx&)>;

// A column named by position: tab indexes the table vector and, equally, the Ctx of a join, so a
// Ref is valid only with the table list it was drawn from.
struct Ref {
  int tab;
  int col;  // -1: the record number
};

// Comparison as the comparison instructions do it: NULL is the empty text.
int Cmp(const Val& a, const Val& b) {
  return velmoValueCmp(a ? a->c_str() : "", b ? b->c_str() : "");
}

// min()/max() ordering: NULL below everything.
int AggCmp(const Val& a, const Val& b) {
  return velmoValueCmp(a ? a->c_str() : nullptr, b ? b->c_str() : nullptr);
}

// Builds the key that velmoSortKeyCmp takes: for each term a direction sign, the text and a NUL,
// then one more NUL. Row {"7", NULL} ordered by the first column descending and the second
// ascending gives "-7\0+\0\0". NULL adds no text, so it sorts together with the empty text.
std::string SortKey(const ValRow& row, const std::vector<std::pair<int, bool>>& terms) {
  std::string key;
  for (const auto& [col, desc] : terms) {
    key += desc ? '-' : '+';
    if (row[static_cast<size_t>(col)]) key += *row[static_cast<size_t>(col)];
    key += '\0';
  }
  key += '\0';
  return key;
}

// Besides messages, this serves as the identity of a row for DISTINCT and GROUP BY. That holds
// because no generated text contains "|" or equals "<NULL>", so different rows never show alike.
std::string Show(const ValRow& row) {
  std::string s;
  for (size_t i = 0; i < row.size(); i++) s += (i ? "|" : "") + (row[i] ? *row[i] : "<NULL>");
  return s;
}

// Row callback for velmo_run; pArg must point to a std::vector<ValRow>. A call without values adds
// no row.
int CollectVals(void* pArg, int n, char** azValue, char**) {
  auto* p = static_cast<std::vector<ValRow>*>(pArg);
  if (azValue == nullptr) return 0;
  ValRow row;
  // A null pointer becomes an empty Val, which keeps NULL apart from the empty text.
  for (int i = 0; i < n; i++) row.push_back(azValue[i] ? Val(azValue[i]) : std::nullopt);
  p->push_back(row);
  return 0;
}

// Draws SQL fragments together with closures that compute the same thing on model rows. Every draw
// comes from the one rng_, so the seed and the order of calls fix the whole run; an added or moved
// draw changes all data and queries after it.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be positive, as it is the divisor.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // Values: NULL (when allowed), small integers, fractions and some texts. No two different
  // texts are equal as numbers, so grouping and DISTINCT are exact on texts.
  Val RandomValue(bool allowNull = true) {
    static const char* const kTexts[] = {"1.5", "abc", "B", "a", "x10", "-0.5"};
    // Out of 20 draws, 0 to 2 give NULL (or "abc" where NULL is not allowed), 3 to 13 an integer
    // from -3 to 10, and 14 to 19 one of the fixed texts.
    int k = Pick(20);
    if (k < 3 && allowNull) return std::nullopt;
    if (k < 3) return std::string("abc");
    if (k < 14) return std::to_string(Pick(14) - 3);
    return std::string(kTexts[Pick(static_cast<int>(std::size(kTexts)))]);
  }

  // A literal as SQL text and as the value it stands for.
  std::pair<std::string, Val> RandomLiteral() {
    Val v = RandomValue();
    // The value is set from here on, which lets the IN list in Filter dereference it without a
    // test.
    if (!v) v = "abc";
    bool isNumber = velmoLooksNumeric(v->c_str());
    // Numbers go in bare and other texts in quotes. None of the texts holds a quote, so nothing
    // needs escaping.
    return {isNumber ? *v : "'" + *v + "'", v};
  }

  // Names are always qualified, since columns a and b exist in all three tables and a join would
  // leave them ambiguous.
  std::string RefSql(const std::vector<Tab>& tabs, Ref r) {
    return tabs[static_cast<size_t>(r.tab)].name + "." +
           (r.col < 0 ? "rowid" : tabs[static_cast<size_t>(r.tab)].cols[static_cast<size_t>(r.col)]);
  }

  // The getter holds its own copy of r and reads the row only when called, so it can be kept in a
  // predicate long after the Ref is gone.
  static Getter RefGetter(Ref r) {
    return [r](const Ctx& ctx) -> Val {
      const ValRow& row = *ctx[static_cast<size_t>(r.tab)];
      if (r.col < 0) return row.back();  // the record number is kept after the columns
      return row[static_cast<size_t>(r.col)];
    };
  }

  // Picks a real column of one of the first nTab tables, never the record number.
  Ref RandomRef(const std::vector<Tab>& tabs, int nTab) {
    int t = Pick(nTab);
    return Ref{t, Pick(static_cast<int>(tabs[static_cast<size_t>(t)].cols.size()))};
  }

  // A random filter over the first nTab tables.
  std::pair<std::string, Pred> Filter(const std::vector<Tab>& tabs, int nTab, int depth) {
    // Kinds 6 to 8 recurse with depth + 1. From depth 3 on only the leaf kinds 0 to 5 can be
    // drawn, which bounds the nesting and ends the recursion.
    int kind = Pick(depth > 2 ? 6 : 9);
    Ref r = RandomRef(tabs, nTab);
    std::string col = RefSql(tabs, r);
    Getter get = RefGetter(r);
    switch (kind) {
      case 0:
      case 1: {  // comparison with a literal or a column
        static const char* const kOps[] = {"=", "<>", "<", "<=", ">", ">="};
        int op = Pick(6);
        std::string rhsSql;
        Getter rhs;
        if (Chance(30)) {
          Ref r2 = RandomRef(tabs, nTab);
          rhsSql = RefSql(tabs, r2);
          rhs = RefGetter(r2);
        } else {
          auto [sql, v] = RandomLiteral();
          rhsSql = sql;
          rhs = [v](const Ctx&) { return v; };
        }
        // Either way round: col < e is written e > col half of the time.
        static const char* const kMirror[] = {"=", "<>", ">", ">=", "<", "<="};
        // Both operator tables are indexed by the same op, so the predicate below serves either
        // spelling: op 2 gives "t1.a < 5" or "5 > t1.a", and both mean c < 0 with the column on
        // the left.
        std::string sql = Chance(30) ? rhsSql + " " + kMirror[op] + " " + col
                                     : col + " " + kOps[op] + " " + rhsSql;
        return {sql, [get, rhs, op](const Ctx& ctx) {
                  int c = Cmp(get(ctx), rhs(ctx));
                  switch (op) {
                    case 0: return c == 0;
                    case 1: return c != 0;
                    case 2: return c < 0;
                    case 3: return c <= 0;
                    case 4: return c > 0;
                    default: return c >= 0;
                  }
                }};
      }
      case 2: {  // IN list: exact texts
        std::vector<std::string> members;
        std::string sql = col + " in (";
        int n = 1 + Pick(3);
        for (int i = 0; i < n; i++) {
          auto [lit, v] = RandomLiteral();
          sql += (i ? ", " : "") + lit;
          members.push_back(*v);
        }
        sql += ")";
        return {sql, [get, members](const Ctx& ctx) {
                  Val v = get(ctx);
                  // NULL is in no list, not even as the empty text that Cmp would make of it.
                  return v && std::find(members.begin(), members.end(), *v) != members.end();
                }};
      }
      case 3: {  // BETWEEN
        // The bounds are drawn independently, so the first may exceed the second, as in "between 5
        // and -3". Nothing swaps them; both tests must still hold.
        auto [lo, vlo] = RandomLiteral();
        auto [hi, vhi] = RandomLiteral();
        return {col + " between " + lo + " and " + hi, [get, vlo, vhi](const Ctx& ctx) {
                  Val v = get(ctx);
                  return Cmp(v, vlo) >= 0 && Cmp(v, vhi) <= 0;
                }};
      }
      case 4: {  // LIKE
        static const char* const kPatterns[] = {"a%", "%1%", "_", "%", "b", "x_0"};
        std::string pattern = kPatterns[Pick(static_cast<int>(std::size(kPatterns)))];
        return {col + " like '" + pattern + "'", [get, pattern](const Ctx& ctx) {
                  Val v = get(ctx);
                  // Pattern matching is taken from velmoLikeMatch rather than modelled here, with
                  // NULL matched as the empty text.
                  return velmoLikeMatch(pattern.c_str(), v ? v->c_str() : "");
                }};
      }
      case 5: {  // the record number against an integer
        static const char* const kOps[] = {"=", "<", "<=", ">", ">="};
        int op = Pick(5);
        // Record numbers start at 1, so a bound of 0 lies below every row, and bounds up to 11 can
        // lie inside a table or past its end.
        int bound = Pick(12);
        Ref rr{r.tab, -1};
        Getter g = RefGetter(rr);
        return {RefSql(tabs, rr) + " " + kOps[op] + " " + std::to_string(bound),
                [g, op, bound](const Ctx& ctx) {
                  // The getter is never empty here and always yields digits, because MakeData
                  // writes the record number into every row.
                  int v = std::stoi(*g(ctx));
                  switch (op) {
                    case 0: return v == bound;
                    case 1: return v < bound;
                    case 2: return v <= bound;
                    case 3: return v > bound;
                    default: return v >= bound;
                  }
                }};
      }
      case 6: {
        auto [s, p] = Filter(tabs, nTab, depth + 1);
        // Predicates are plain true or false with no third state for NULL, so a row that fails a
        // test because of a NULL passes its negation.
        return {"not (" + s + ")", [p](const Ctx& ctx) { return !p(ctx); }};
      }
      case 7: {
        auto [s1, p1] = Filter(tabs, nTab, depth + 1);
        auto [s2, p2] = Filter(tabs, nTab, depth + 1);
        return {"(" + s1 + " and " + s2 + ")",
                [p1, p2](const Ctx& ctx) { return p1(ctx) && p2(ctx); }};
      }
      default: {
        auto [s1, p1] = Filter(tabs, nTab, depth + 1);
        auto [s2, p2] = Filter(tabs, nTab, depth + 1);
        return {"(" + s1 + " or " + s2 + ")",
                [p1, p2](const Ctx& ctx) { return p1(ctx) || p2(ctx); }};
      }
    }
  }

  std::mt19937_64 rng_;
};

// Every combination of rows of the first nTab tables, outermost first, that passes pred.
void Join(const std::vector<Tab>& tabs, int nTab, const Pred& pred,
          const std::function<void(const Ctx&)>& emit) {
  // One slot per table, overwritten as the loops advance. A callback that wants to keep a row must
  // copy the values or the row pointer, not a reference to ctx.
  Ctx ctx(static_cast<size_t>(nTab));
  std::function<void(int)> level = [&](int i) {
    if (i == nTab) {
      // The predicate is tested only when all slots are set, so it may read any of the nTab
      // tables. If one table is empty, this point is never reached.
      if (pred(ctx)) emit(ctx);
      return;
    }
    for (const ValRow& row : tabs[static_cast<size_t>(i)].rows) {
      ctx[static_cast<size_t>(i)] = &row;
      level(i + 1);
    }
  };
  level(0);
}

std::string Real(double r) {
  char buf[64];
  // Fifteen significant digits without trailing zeros: 3.0 gives "3", 4.5 gives "4.5". Sums and
  // averages are compared as text, so this format must agree with the database's own.
  snprintf(buf, sizeof(buf), "%.15g", r);
  return buf;
}

// The statement and what the model expects of it. With LIMIT, expected still holds every row;
// Matches cuts the window out after sorting.
struct Query {
  std::string sql;
  std::vector<ValRow> expected;
  std::vector<std::pair<int, bool>> order;  // result column, descending; empty: any order
  // 0 means no LIMIT, so a query that has one must set at least 1.
  int limit = 0;
  int offset = 0;
};

// Checks actual rows against the model: as multisets without ORDER BY; with one, in key order
// where rows of equal keys may come in any order and a LIMIT may cut a run of equal keys
// anywhere.
::testing::AssertionResult Matches(const Query& q, std::vector<ValRow> actual) {
  std::vector<ValRow> expected = q.expected;
  if (q.order.empty()) {
    // Any total order will do here, as long as both sides are sorted by the same one; duplicates
    // stay and must agree in number.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    if (expected == actual) return ::testing::AssertionSuccess();
    std::string s = "expected " + std::to_string(expected.size()) + " rows, got " +
                    std::to_string(actual.size());
    for (const ValRow& r : expected) s += "\n  want " + Show(r);
    for (const ValRow& r : actual) s += "\n  got  " + Show(r);
    return ::testing::AssertionFailure() << s;
  }
  auto keyLess = [&](const ValRow& a, const ValRow& b) {
    return velmoSortKeyCmp(SortKey(a, q.order).c_str(), SortKey(b, q.order).c_str()) < 0;
  };
  // Sorting by key brings rows of equal keys together, which equal_range below depends on.
  std::stable_sort(expected.begin(), expected.end(), keyLess);
  // The window is clamped to the rows there are: 5 rows with limit 4 offset 3 give begin 3 and end
  // 5, hence 2 rows. An offset past the end leaves an empty window.
  size_t begin = std::min(expected.size(), static_cast<size_t>(q.offset));
  size_t end = q.limit > 0 ? std::min(expected.size(), begin + static_cast<size_t>(q.limit))
                           : expected.size();
  if (actual.size() != end - begin) {
    return ::testing::AssertionFailure()
           << "expected " << end - begin << " rows, got " << actual.size();
  }
  for (size_t i = 0; i < actual.size(); i++) {
    const ValRow& want = expected[begin + i];
    // Neither key being less than the other means the keys are equal, even if the rows differ.
    if (keyLess(actual[i], want) || keyLess(want, actual[i])) {
      return ::testing::AssertionFailure()
             << "row " << i << ": got " << Show(actual[i]) << ", want key of " << Show(want);
    }
    // The row must be one of the rows with this key that the window has not used yet.
    auto run = std::equal_range(expected.begin(), expected.end(), actual[i], keyLess);
    if (std::find(run.first, run.second, actual[i]) == run.second) {
      return ::testing::AssertionFailure() << "row " << i << ": " << Show(actual[i])
                                           << " is not among the rows of its key";
    }
  }
  return ::testing::AssertionSuccess();
}

// Holds the model tables and two databases with the same rows. MakeData must run before any query
// is built, and it needs both database files to be absent, because it creates the tables itself.
class SelectModelTest : public ::testing::Test {
 protected:
  void MakeData(Generator* g) {
    // Replaces the rows of the previous seed. Every table starts with a and b, which the join
    // terms and CompoundQuery count on.
    tabs_ = {{"t1", {"a", "b", "c"}, {}}, {"t2", {"a", "b"}, {}}, {"t3", {"a", "b"}, {}}};
    // Join visits every combination, so these limits bound its cost: at most 25 * 14 * 9 = 3150
    // per query. The count drawn below may be 0, which covers empty tables.
    const int kMaxRows[] = {25, 14, 9};
    for (size_t t = 0; t < tabs_.size(); t++) {
      int n = g->Pick(kMaxRows[t] + 1);
      for (int i = 0; i < n; i++) {
        ValRow row;
        // Only t1.c holds NULLs, and queries that read it are checked on the database without
        // indices only: an index orders NULL before every number, while a comparison takes NULL
        // as the empty text (0), so an index range or equality (also one whose bound is a NULL
        // from an outer table) and a full scan disagree on NULL rows.
        for (size_t c = 0; c < tabs_[t].cols.size(); c++) {
          row.push_back(g->RandomValue(t == 0 && c == 2));
        }
        tabs_[t].rows.push_back(row);
      }
    }
    for (int k = 0; k < 2; k++) {
      velmo* db = velmo_connect(dir_.File(k == 0 ? "plain.db" : "indexed.db").c_str(), 0,
                                nullptr);
      ASSERT_NE(db, nullptr);
      // Stored before any table is made, so that TearDown still closes it when a later ASSERT
      // leaves this function early.
      dbs_[k] = db;
      for (Tab& t : tabs_) {
        std::string sql = "create table " + t.name + "(";
        for (size_t c = 0; c < t.cols.size(); c++) sql += (c ? ", " : "") + t.cols[c];
        ASSERT_EQ(sql_testing::RunSql(db, sql + ")").rc, 0);
        // Copied while the model rows hold column values only. The record number is appended after
        // both databases are filled; doing so earlier would hand FillTable a value too many.
        std::vector<sql_testing::Row> rows(t.rows.begin(), t.rows.end());
        ASSERT_EQ(sql_testing::FillTable(db, t.name.c_str(), rows), 0);
      }
      if (k == 1) {
        // The indices are made after the rows are in, and cover single columns as well as pairs,
        // so that filters and join terms on a or b can meet both sorts.
        ASSERT_EQ(sql_testing::RunSql(db, "create index i1a on t1(a); create index i1ba on "
                                          "t1(b, a); create index i2a on t2(a); create index "
                                          "i2b on t2(b); create index i3ab on t3(a, b);")
                      .rc,
                  0);
      }
    }
    // The record number rides at the end of each model row.
    for (Tab& t : tabs_) {
      // Matches the database only if FillTable inserts in order and numbering starts at 1: the
      // first row gets "1".
      for (size_t i = 0; i < t.rows.size(); i++) t.rows[i].push_back(std::to_string(i + 1));
    }
  }

  void TearDown() override {
    for (velmo* db : dbs_) velmo_disconnect(db);
  }

  // Builds the statement and its predicates side by side: each condition adds its SQL to conj and
  // its closure to preds, and Join then computes the expected rows. The tables used are always the
  // first nTab of tabs_, so a Ref fits the Ctx.
  Query PlainQuery(Generator* g) {
    Query q;
    int nTab = 1 + g->Pick(3);
    std::vector<Ref> refs;
    int nCol = 1 + g->Pick(3);
    for (int i = 0; i < nCol; i++) refs.push_back(g->RandomRef(tabs_, nTab));
    bool distinct = g->Chance(20);
    q.sql = distinct ? "select distinct " : "select ";
    for (size_t i = 0; i < refs.size(); i++) q.sql += (i ? ", " : "") + g->RefSql(tabs_, refs[i]);
    q.sql += " from t1";
    if (nTab > 1) q.sql += ", t2";
    if (nTab > 2) q.sql += ", t3";
    std::vector<std::string> conj;
    std::vector<Pred> preds;
    for (int t = 1; t < nTab; t++) {  // join terms, usable by an index on the inner table
      if (!g->Chance(70)) continue;
      Ref inner{t, g->Pick(2)};
      // Only tables before t are drawn: for t3 (t = 2) the other side is a column of t1 or t2,
      // never of t3 itself.
      Ref outer = g->RandomRef(tabs_, t);
      conj.push_back(g->RefSql(tabs_, inner) + " = " + g->RefSql(tabs_, outer));
      Getter a = Generator::RefGetter(inner), b = Generator::RefGetter(outer);
      preds.push_back([a, b](const Ctx& ctx) { return Cmp(a(ctx), b(ctx)) == 0; });
    }
    int nFilter = g->Pick(3);
    for (int i = 0; i < nFilter; i++) {
      auto [s, p] = g->Filter(tabs_, nTab, 0);
      conj.push_back(s);
      preds.push_back(p);
    }
    // Filters built with "or" bring their own parentheses, so joining the conditions with "and"
    // cannot change how they group.
    for (size_t i = 0; i < conj.size(); i++) q.sql += (i ? " and " : " where ") + conj[i];
    Pred all = [preds](const Ctx& ctx) {
      for (const Pred& p : preds) {
        if (!p(ctx)) return false;
      }
      return true;
    };
    std::vector<std::string> seen;
    Join(tabs_, nTab, all, [&](const Ctx& ctx) {
      ValRow row;
      for (Ref r : refs) row.push_back(Generator::RefGetter(r)(ctx));
      if (distinct) {
        std::string k = Show(row);
        // Keeps the first of equal rows. Duplicates are removed before any LIMIT, as Matches
        // applies the window to the finished list.
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) return;
        seen.push_back(k);
      }
      q.expected.push_back(row);
    });
    if (g->Chance(50)) {
      int nTerm = 1 + g->Pick(static_cast<int>(refs.size()));
      q.sql += " order by ";
      for (int i = 0; i < nTerm; i++) {
        // Only result columns are drawn, because Matches builds its sort keys from result rows
        // alone. A column may be drawn twice, even in opposite directions; the earlier term then
        // decides.
        int col = g->Pick(static_cast<int>(refs.size()));
        bool desc = g->Chance(40);
        q.order.emplace_back(col, desc);
        q.sql += (i ? ", " : "") + g->RefSql(tabs_, refs[static_cast<size_t>(col)]) +
                 (desc ? " desc" : "");
      }
      // A LIMIT comes only with ORDER BY: without an order any subset of the rows would be a right
      // answer, and Matches could not judge it.
      if (g->Chance(40)) {
        q.limit = 1 + g->Pick(6);
        q.offset = g->Pick(4);
        q.sql += " limit " + std::to_string(q.limit) + " offset " + std::to_string(q.offset);
      }
    }
    return q;
  }

  // Aggregates over t1 alone, with or without GROUP BY. The rows are collected per group first and
  // folded afterwards, and q.order stays empty, so groups may come back in any order.
  Query AggregateQuery(Generator* g) {
    Query q;
    bool grouped = g->Chance(70);
    int gcol = g->Pick(3);
    int xcol = g->Pick(3);
    std::string x = "t1." + tabs_[0].cols[static_cast<size_t>(xcol)];
    std::string gname = "t1." + tabs_[0].cols[static_cast<size_t>(gcol)];
    q.sql = std::string("select ") + (grouped ? gname + ", " : "") + "count(*), count(" + x +
            "), min(" + x + "), max(" + x + "), sum(" + x + "), avg(" + x + ") from t1";
    Pred pred = [](const Ctx&) { return true; };
    if (g->Chance(60)) {
      auto [s, p] = g->Filter(tabs_, 1, 0);
      q.sql += " where " + s;
      pred = p;
    }
    int having = -1;
    if (grouped) {
      q.sql += " group by " + gname;
      if (g->Chance(40)) {
        having = g->Pick(3);
        q.sql += " having count(*) > " + std::to_string(having);
      }
    }
    std::map<std::string, std::vector<const ValRow*>> groups;
    std::vector<std::string> order;
    // Without GROUP BY an aggregate gives one row even when nothing passes the filter, so the
    // single group must exist before the join runs.
    if (!grouped) groups[""];
    Join(tabs_, 1, pred, [&](const Ctx& ctx) {
      // NULL shows as "<NULL>" and so forms a group of its own.
      std::string key = grouped ? Show({(*ctx[0])[static_cast<size_t>(gcol)]}) : "";
      // The stored pointers lead into tabs_, which does not change while the query is built.
      groups[key].push_back(ctx[0]);
    });
    for (auto& [key, rows] : groups) {
      // Without HAVING, having is -1 and even the empty group stays. The cast matters: compared as
      // unsigned, -1 would become the largest value and drop every group.
      if (static_cast<int>(rows.size()) <= having) continue;
      ValRow out;
      if (grouped) out.push_back((*rows[0])[static_cast<size_t>(gcol)]);
      int count = 0;
      double sum = 0;
      Val mn, mx;
      for (size_t i = 0; i < rows.size(); i++) {
        const Val& v = (*rows[i])[static_cast<size_t>(xcol)];
        // count(x) and sum(x) pass over NULL, while count(*) counts every row.
        if (v) {
          count++;
          // A text without a leading number, such as "abc" or "x10", adds 0 to the sum but still
          // counts.
          sum += atof(v->c_str());
        }
        // The first row seeds both results, and NULL takes part: for "4" and NULL the minimum ends
        // as NULL and the maximum stays "4".
        if (i == 0 || AggCmp(v, mn) < 0) mn = v;
        if (i == 0 || AggCmp(v, mx) > 0) mx = v;
      }
      out.push_back(std::to_string(rows.size()));
      out.push_back(std::to_string(count));
      out.push_back(mn);
      out.push_back(mx);
      out.push_back(Real(sum));
      // The divisor is the number of rows, NULLs included: "4" and NULL give sum 4 and average 2.
      // With no rows the average is NULL, which also avoids dividing by zero.
      out.push_back(rows.empty() ? Val() : Val(Real(sum / static_cast<double>(rows.size()))));
      q.expected.push_back(out);
    }
    return q;
  }

  // Combines columns a and b of t1 with those of t2 or t3, each side optionally filtered, and
  // works out the set operation on plain row lists.
  Query CompoundQuery(Generator* g) {
    static const char* const kOps[] = {"union", "union all", "intersect", "except"};
    int op = g->Pick(4);
    std::vector<ValRow> sides[2];
    std::string sql[2];
    for (int s = 0; s < 2; s++) {
      int t = s == 0 ? 0 : 1 + g->Pick(2);
      const Tab& tab = tabs_[static_cast<size_t>(t)];
      sql[s] = "select a, b from " + tab.name;
      // A list of just this table makes it table 0 for Filter and Join. With tabs_ and nTab 1 both
      // would use t1 instead.
      std::vector<Tab> one = {tab};
      Pred pred = [](const Ctx&) { return true; };
      if (g->Chance(60)) {
        auto [f, p] = g->Filter(one, 1, 0);
        sql[s] += " where " + f;
        pred = p;
      }
      Join(one, 1, pred, [&](const Ctx& ctx) { sides[s].push_back({(*ctx[0])[0], (*ctx[0])[1]}); });
    }
    Query q;
    q.sql = sql[0] + " " + kOps[op] + " " + sql[1];
    auto has = [](const std::vector<ValRow>& v, const ValRow& r) {
      return std::find(v.begin(), v.end(), r) != v.end();
    };
    std::vector<ValRow> out;
    // UNION ALL alone keeps duplicates; the other three operators add a row only if it is not
    // there yet.
    if (op == 1) {
      out = sides[0];
      out.insert(out.end(), sides[1].begin(), sides[1].end());
    } else {
      for (const ValRow& r : sides[0]) {
        // With x, x, y on the left and y on the right, UNION gives x, y; INTERSECT (op 2) gives y;
        // EXCEPT (op 3) gives x.
        bool keep = op == 0 || (op == 2 ? has(sides[1], r) : !has(sides[1], r));
        if (keep && !has(out, r)) out.push_back(r);
      }
      if (op == 0) {
        for (const ValRow& r : sides[1]) {
          if (!has(out, r)) out.push_back(r);
        }
      }
    }
    q.expected = out;
    if (g->Chance(50)) {
      bool desc = g->Chance(50);
      q.order = {{0, desc}, {1, false}};
      q.sql += std::string(" order by a") + (desc ? " desc" : "") + ", b";
    }
    return q;
  }

  std::vector<Tab> tabs_;
  // Index 0 is the database without indices, index 1 the one with them.
  velmo* dbs_[2] = {nullptr, nullptr};
  TempDir dir_;
};

TEST_F(SelectModelTest, RandomQueriesAgreeWithTheModelWithAndWithoutIndices) {
  // Three fixed seeds by default; VELMO_TEST_SEED picks one, VELMO_TEST_OPS the queries per seed.
  int64_t firstSeed = EnvInt("VELMO_TEST_SEED", 20261213);
  int nSeed = getenv("VELMO_TEST_SEED") != nullptr ? 1 : 3;
  int64_t ops = EnvInt("VELMO_TEST_OPS", 300);
  // Stops at the first seed with a failure, and the inner loop likewise at the first failing
  // query. That also keeps queries from running after a MakeData that ended early.
  for (int64_t seed = firstSeed; seed < firstSeed + nSeed && !HasFailure(); seed++) {
    for (velmo*& db : dbs_) {
      // Closing comes before the files are removed. On the first seed both pointers are still
      // null, so this relies on velmo_disconnect taking null.
      velmo_disconnect(db);
      db = nullptr;
    }
    remove(dir_.File("plain.db").c_str());
    remove(dir_.File("indexed.db").c_str());
    // A fresh generator per seed lets a failure be replayed from its seed alone, provided enough
    // queries are asked for to reach the failing one.
    Generator g(static_cast<uint64_t>(seed));
    MakeData(&g);
    for (int64_t i = 0; i < ops && !HasFailure(); i++) {
      // Six in ten queries are plain, two aggregate and two compound.
      int kind = g.Pick(10);
      Query q = kind < 6 ? PlainQuery(&g) : kind < 8 ? AggregateQuery(&g) : CompoundQuery(&g);
      for (int k = 0; k < 2; k++) {
        // NULL-holding t1.c against an index: see MakeData.
        if (k == 1 && q.sql.find("t1.c") != std::string::npos) continue;
        SCOPED_TRACE(std::string(k == 0 ? "without" : "with") + " indices, seed " +
                     std::to_string(seed) + ", query " + std::to_string(i) + ": " + q.sql);
        std::vector<ValRow> actual;
        char* zErr = nullptr;
        int rc = velmo_run(dbs_[k], q.sql.c_str(), CollectVals, &actual, &zErr);
        ASSERT_EQ(rc, 0) << (zErr != nullptr ? zErr : "");
        free(zErr);
        // A mismatch does not end the inner loop, so the second database is still tried with the
        // same query, which shows whether the indices make the difference.
        EXPECT_TRUE(Matches(q, actual));
      }
    }
  }
}

}  // namespace
