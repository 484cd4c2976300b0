// SQL-level tests of SELECT: each case is a statement with the rows it must deliver (values
// joined by "|", NULL as "NULL") or the message it must fail with.
#include "select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse.h"
#include "sql_testing.h"
#include "velmo_testing.h"

namespace {

using sql_testing::FillTable;
using sql_testing::RunSql;
using velmo_testing::TempDir;

// The initialisers are positional: statement, rows, message. A case that must fail gives {} for
// its rows, which are then not compared.
struct Case {
  const char* zSql;
  std::vector<std::string> rows;  // expected rows when zMsg is null
  const char* zMsg;               // expected message, or null
};

// t(a, b) holds numbers, a text, and NULLs in both columns; u(c, d) shares two values of a;
// e(x) is empty.
class SelectQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = velmo_connect(dir_.File("q.db").c_str(), 0, nullptr);
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(RunSql(db_, "create table t(a, b); create table u(c, d); create table e(x);"
                          "create table w(s); create table r(rowid, v);")
                  .rc,
              0);
    // The rows get record numbers 1 to 5 in this order, and the tests rely on it: a = 10 is record
    // 5, and an unsorted SELECT is expected to deliver 1, -1, NULL, abc, 10.
    ASSERT_EQ(FillTable(db_, "t",
                        {{"1", "x"}, {"-1", "y"}, {std::nullopt, "z"}, {"abc", std::nullopt},
                         {"10", "x"}}),
              0);
    ASSERT_EQ(FillTable(db_, "u", {{"1", "one"}, {"2", "two"}, {"10", "ten"}}), 0);
    // Stored out of order, so a sorted result cannot come from the storage order by luck.
    ASSERT_EQ(FillTable(db_, "w", {{"B"}, {"a10"}, {"a"}, {"a9"}}), 0);
    // The declared column called rowid holds 7 while the record number is 100, so a query shows
    // which of the two a name reached.
    ASSERT_EQ(FillTable(db_, "r", {{"7", "seven"}}, 100), 0);
  }
  // Runs before the members are destroyed, so the connection is closed while dir_ still exists.
  void TearDown() override { velmo_disconnect(db_); }

  // Runs the cases in order on the one connection, so a case may use what an earlier one created.
  // Rows are compared in order, and the EXPECT checks let the remaining cases run after a
  // mismatch.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.zSql);
      sql_testing::Result r = RunSql(db_, c.zSql);
      if (c.zMsg != nullptr) {
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.msg, c.zMsg);
      } else {
        EXPECT_EQ(r.rc, 0) << r.msg;
        EXPECT_EQ(r.rows, c.rows);
      }
    }
  }

  TempDir dir_;
  velmo* db_ = nullptr;
};

// A NULL satisfies a = 0 and a < 1, unlike in standard SQL, and so also passes not (a = 1). Only
// isnull and notnull tell it apart from a value: record 3 gives 0 for a = 1 and 1 for a isnull.
TEST_F(SelectQueryTest, NullTakesPartInComparisonsAsTheEmptyText) {
  Check({
      {"select b from t where a = 0", {"z"}, nullptr},
      {"select b from t where a < 1", {"y", "z"}, nullptr},
      {"select b from t where a isnull", {"z"}, nullptr},
      {"select b from t where a notnull", {"x", "y", "NULL", "x"}, nullptr},
      {"select b from t where not (a = 1)", {"y", "z", "NULL", "x"}, nullptr},
      {"select a = 1, a isnull from t where rowid < 4", {"1|0", "0|0", "0|1"}, nullptr},
  });
}

// Any text is greater than any number, so abc passes a > 5. A quoted number still compares by
// value: as texts, 10 would come before 5 and a > '5' would lose that row. NULL lies between -1
// and 1 because it counts as 0 here.
TEST_F(SelectQueryTest, NumbersCompareByValueAndBeforeTexts) {
  Check({
      {"select a from t where a > 5", {"abc", "10"}, nullptr},
      {"select a from t where a > '5'", {"abc", "10"}, nullptr},
      {"select a from t where a between -1 and 1", {"1", "-1", "NULL"}, nullptr},
      {"select a from t where a not between -1 and 1", {"abc", "10"}, nullptr},
      {"select a between 0 and 5 from t", {"1", "0", "1", "0", "0"}, nullptr},
  });
}

// In a numeric order NULL falls between -1 and 1. Text order ignores case and takes runs of digits
// by value, so a9 precedes a10 and B comes last; plain byte order would give B, a, a10, a9. In the
// two-key case the rows with b = x tie, and a desc puts 10 before 1.
TEST_F(SelectQueryTest, OrderBySortsNullAsZeroNumbersFirstAndTextByCollation) {
  Check({
      {"select a from t order by a", {"-1", "NULL", "1", "10", "abc"}, nullptr},
      {"select a from t order by a desc", {"abc", "10", "1", "NULL", "-1"}, nullptr},
      {"select b, a from t order by b, a desc", {"NULL|abc", "x|10", "x|1", "y|-1", "z|NULL"},
       nullptr},
      {"select s from w order by s", {"a", "a9", "a10", "B"}, nullptr},
      {"select a as k from t order by k limit 2", {"-1", "NULL"}, nullptr},
  });
}

// The key reads a column, so it is not turned down as constant the way order by 1 is, yet it is
// the same for each row, the one with a NULL b included. Rows with equal keys must not be expected
// in storage order.
TEST_F(SelectQueryTest, EqualSortKeysComeOutInReverseOrder) {
  // Every key is equal; the sorter hands equal keys back newest first.
  Check({{"select rowid from t order by b = b", {"5", "4", "3", "2", "1"}, nullptr}});
}

// Without GROUP BY an empty table still gives one row; with it, none. The text abc adds nothing to
// sum(a), so 1 - 1 + 10 = 10. min(a) is NULL although -1 sorts before NULL in ORDER BY. GROUP BY
// groups only when the result list holds an aggregate: select b alone returns all five values, x
// twice, and an aggregate in its HAVING is then a misuse. count(*) where a > 100 is 1 because abc
// is greater than any number.
TEST_F(SelectQueryTest, AggregatesOverEmptyAndNullHoldingGroups) {
  Check({
      {"select count(*), sum(x), avg(x), min(x), max(x), count(x) from e",
       {"0|0|NULL|NULL|NULL|0"}, nullptr},
      {"select count(*), count(a), sum(a), avg(a), min(a), max(a) from t",
       {"5|4|10|2|NULL|abc"}, nullptr},
      {"select b, count(*), min(a) from t group by b order by b",
       {"NULL|1|abc", "x|2|1", "y|1|-1", "z|1|NULL"}, nullptr},
      {"select a, count(*) from t", {"NULL|5"}, nullptr},
      {"select b from t group by b", {"x", "y", "z", "NULL", "x"}, nullptr},
      {"select x, count(*) from e group by x", {}, nullptr},
      {"select b, count(*) as n from t group by b having count(*) > 1", {"x|2"}, nullptr},
      {"select b, count(*) from t group by b having max(a) = 10", {"x|2"}, nullptr},
      {"select b from t group by b having max(a) = 10", {},
       "misuse of aggregate function max()"},
      {"select count(*) from t where a > 100", {"1"}, nullptr},
      {"select count(*) from t where a > 100 and a < 'a'", {"0"}, nullptr},
  });
}

// Only the rows are checked, which must be the same whichever way a subquery is run. In the nested
// case a < 5 leaves 1, -1 and NULL, and y > -1 then drops -1. The rowid of a plain subquery is the
// record number of the table beneath it, 5 for a = 10. UNION ALL keeps duplicates, so 5 + 3 rows
// count as 8.
TEST_F(SelectQueryTest, SubqueriesInFromAreFlattenedOrMaterialised) {
  Check({
      {"select x from (select a as x from t) where x > 5", {"abc", "10"}, nullptr},
      {"select * from (select a, b from t where a > 5) where b isnull", {"abc|NULL"}, nullptr},
      {"select k from (select count(*) as k from t) group by k", {"5"}, nullptr},
      {"select n from (select b, count(*) as n from t group by b) where b = 'x'", {"2"},
       nullptr},
      {"select distinct q from (select b as q from t) order by q", {"NULL", "x", "y", "z"},
       nullptr},
      {"select s.c, t.b from (select c from u) as s, t where s.c = t.a", {"1|x", "10|x"},
       nullptr},
      {"select y from (select x as y from (select a as x from t where a < 5)) where y > -1",
       {"1", "NULL"}, nullptr},
      {"select count(*) from (select a from t union all select c from u)", {"8"}, nullptr},
      {"select rowid, a from (select a from t) where a = 10", {"5|10"}, nullptr},
      // The middle query's only FROM item is materialised (a DISTINCT under an aggregate), so
      // the middle query is materialised too rather than flattened.
      {"select n + 0 from (select count(*) as n from (select distinct b from t))", {"4"},
       nullptr},
      {"select m from (select max(q) as m from (select distinct b as q from t)) where m > 'a'",
       {"z"}, nullptr},
  });
}

// ORDER BY belongs to the whole compound, may stand only at its end, and must name a result
// column; a number is not taken as a position. The message counts terms from 1, so in order by a,
// zz the failing term is 2. Inside IN, the two-column side is reported by the single-result rule
// before the mismatch between the sides.
TEST_F(SelectQueryTest, CompoundsAndTheirErrors) {
  Check({
      {"select a from t union select c from u order by a",
       {"-1", "NULL", "1", "2", "10", "abc"}, nullptr},
      {"select a from t intersect select c from u order by a", {"1", "10"}, nullptr},
      {"select a from t except select c from u order by a", {"-1", "NULL", "abc"}, nullptr},
      {"select c from u union all select c from u order by c desc",
       {"10", "10", "2", "2", "1", "1"}, nullptr},
      {"select a as v from t union select d from u order by v limit 2", {"-1", "NULL"},
       nullptr},
      {"select a from t union select c, d from u", {},
       "SELECTs to the left and right of UNION do not have the same number of result columns"},
      {"select a from t order by a union select c from u", {},
       "ORDER BY clause should come after UNION not before"},
      {"select a from t order by a intersect select c from u", {},
       "ORDER BY clause should come after INTERSECT not before"},
      {"select a from t union all select c from u order by 1", {},
       "ORDER BY term number 1 does not match any result column"},
      {"select a from t except select c from u order by a, zz", {},
       "ORDER BY term number 2 does not match any result column"},
      {"select a from t where a in (select a from t union select c, d from u)", {},
       "only a single result allowed for a SELECT that is part of an expression"},
  });
}

// List members match by their text, not by value: 1.0 does not find the stored 1, while 0+1 is
// worked out first and does. A NULL in a is simply not in the list, so NOT IN keeps that row. A
// column or a NULL as a list member is refused as not constant.
TEST_F(SelectQueryTest, InWithListsAndSubqueries) {
  Check({
      {"select a from t where a in (1, 10)", {"1", "10"}, nullptr},
      {"select a from t where a in (1.0, 'abc')", {"abc"}, nullptr},
      {"select a from t where a in (0+1)", {"1"}, nullptr},
      {"select a from t where a not in (1, 10, 'abc')", {"-1", "NULL"}, nullptr},
      {"select a in (1, 2) from t", {"1", "0", "0", "0", "0"}, nullptr},
      {"select a from t where a in (select c from u)", {"1", "10"}, nullptr},
      {"select a from t where a not in (select c from u where c > 1)",
       {"1", "-1", "NULL", "abc"}, nullptr},
      {"select a from t where a in (b)", {}, "right-hand side of IN operator must be constant"},
      {"select a from t where a in (NULL)", {},
       "right-hand side of IN operator must be constant"},
      {"select a from t where a in (select c, d from u)", {},
       "only a single result allowed for a SELECT that is part of an expression"},
  });
}

// The value is that of the first row delivered, or NULL when there is none. An ORDER BY inside
// does not alter the choice: c desc is still expected to give 1, the first stored row, not 10.
TEST_F(SelectQueryTest, ScalarSubqueries) {
  Check({
      {"select (select count(*) from u), a from t where rowid = 1", {"3|1"}, nullptr},
      {"select a from t where a = (select max(c) from u)", {"10"}, nullptr},
      {"select (select c from u where c > 100)", {"NULL"}, nullptr},
      {"select (select c from u order by c desc)", {"1"}, nullptr},
      {"select (select c, d from u)", {},
       "only a single result allowed for a SELECT that is part of an expression"},
  });
}

// A declared column hides the record-number alias of the same name, so in r rowid is 7 while oid
// is still 100. Joining a table to itself without an alias leaves even t.a ambiguous. Brackets
// quote a column name, but a name in double quotes is taken as a text here: the row is 1|a. WHERE
// may use a result alias.
TEST_F(SelectQueryTest, RecordNumbersAndAmbiguousNames) {
  Check({
      {"select rowid, oid, _ROWID_, a from t where a = 10", {"5|5|5|10"}, nullptr},
      {"select t.oid from t, u where u.c = 2", {"1", "2", "3", "4", "5"}, nullptr},
      {"select rowid, v from r", {"7|seven"}, nullptr},
      {"select r.oid from r", {"100"}, nullptr},
      {"select rowid from t, u", {}, "ambiguous column name: rowid"},
      {"select a from t, t as t2", {}, "ambiguous column name: a"},
      {"select t.a from t, t", {}, "ambiguous column name: t.a"},
      {"select x from t", {}, "no such column: x"},
      {"select t.x from t", {}, "no such column: t.x"},
      {"select [a], \"a\" from t where rowid = 1", {"1|a"}, nullptr},
      {"select a as x from t where x = 1", {"1"}, nullptr},
  });
}

// An alias stands for its expression, so where n > 1 fails just as where count(*) > 1 does. An
// aggregate in ORDER BY is refused when the result list has none.
TEST_F(SelectQueryTest, CallAndAggregateMisuseMessages) {
  Check({
      {"select count(*) from t where count(*) > 1", {}, "misuse of aggregate function count()"},
      {"select sum(sum(a)) from t", {}, "misuse of aggregate function sum()"},
      {"select count(*) as n from t where n > 1", {}, "misuse of aggregate function count()"},
      {"select count(a, b) from t", {}, "wrong number of arguments to function count()"},
      {"select nosuch(1)", {}, "no such function: nosuch"},
      {"select coalesce(a) from t", {}, "wrong number of arguments to function coalesce()"},
      {"select a from t order by count(*)", {}, "misuse of aggregate function count()"},
  });
}

// Constant sort and group terms are refused, so order by 1 never means the first column. The
// working cases show the neighbouring valid forms: an alias as qualifier, and t.* expanding to the
// columns of t alone.
TEST_F(SelectQueryTest, SelectErrorMessages) {
  Check({
      {"select * from nosuch", {}, "no such table: nosuch"},
      {"select tt.* from t", {}, "no such table: tt"},
      {"select * from t as tt where tt.a = 1", {"1|x"}, nullptr},
      {"select a from t order by 1", {}, "ORDER BY expressions should not be constant"},
      {"select count(*) from t group by 'x'", {}, "GROUP BY expressions should not be constant"},
      {"select a from t having a > 1", {}, "a GROUP BY clause is required before HAVING"},
      {"select *", {}, "no tables specified"},
      {"select t.*, c from t, u where c = 2 and a = 1", {"1|x|2"}, nullptr},
  });
}

// A limit of 0 means no limit. In limit 2, 1 the count comes first and the offset second; the
// other way round only NULL would come out. With a sort, the limit applies to the sorted rows:
// skipping -1, NULL and 1 leaves 10 and abc. A limit inside a scalar subquery is expected to end
// the outer query as well, after one row.
TEST_F(SelectQueryTest, LimitOffsetAndDistinct) {
  Check({
      {"select a from t limit 0", {"1", "-1", "NULL", "abc", "10"}, nullptr},
      {"select a from t limit 2 offset 1", {"-1", "NULL"}, nullptr},
      {"select a from t limit 2, 1", {"-1", "NULL"}, nullptr},
      {"select a from t order by a limit 2 offset 3", {"10", "abc"}, nullptr},
      {"select distinct b from t", {"x", "y", "z", "NULL"}, nullptr},
      {"select a, (select c from u limit 1) from t", {"1|1"}, nullptr},
      {"select case a when 1 then 'one' when 10 then 'ten' else 'other' end from t",
       {"one", "other", "other", "other", "ten"}, nullptr},
      {"select case when a > 5 then 'big' end from t where rowid > 3", {"big", "big"},
       nullptr},
  });
}

TEST_F(SelectQueryTest, MinMaxFastPathAgreesWithTheAggregate) {
  // Created after SetUp filled the tables, so the indices cover the rows already there.
  ASSERT_EQ(RunSql(db_, "create index ta on t(a); create index ex on e(x);").rc, 0);
  for (const char* zFn : {"min", "max"}) {
    SCOPED_TRACE(zFn);
    std::string fn = zFn;
    auto fast = RunSql(db_, "select " + fn + "(a) from t");
    // The constant condition keeps each row, so the answer must not change; it only makes the
    // statement differ from the bare form.
    auto slow = RunSql(db_, "select " + fn + "(a) from t where 1");
    EXPECT_EQ(fast.rows, slow.rows);
    EXPECT_EQ(RunSql(db_, "select " + fn + "(rowid) from t").rows,
              std::vector<std::string>{fn == "min" ? "1" : "5"});
    // An empty table must still give one row holding NULL, not an empty result.
    EXPECT_EQ(RunSql(db_, "select " + fn + "(x) from e").rows, std::vector<std::string>{"NULL"});
    EXPECT_EQ(RunSql(db_, "select " + fn + "(rowid) from e").rows,
              std::vector<std::string>{"NULL"});
  }
  // The loop only shows that two statements agree; this pins the value itself. The text abc beats
  // the number 10.
  EXPECT_EQ(RunSql(db_, "select max(a) from t").rows, std::vector<std::string>{"abc"});
  // Through a view the general path runs.
  ASSERT_EQ(RunSql(db_, "create view va as select a from t").rc, 0);
  EXPECT_EQ(RunSql(db_, "select max(a) from va").rows, std::vector<std::string>{"abc"});
}

TEST_F(SelectQueryTest, ViewsAndCreateTableAs) {
  // The closing semicolon is not part of the stored text, as the velmo_master case below expects.
  ASSERT_EQ(RunSql(db_, "create view v as select a, b from t where a > 0;").rc, 0);
  ASSERT_EQ(RunSql(db_, "create view v2 as select b, count(*) as n from v group by b").rc, 0);
  Check({
      {"select * from v order by a", {"1|x", "10|x", "abc|NULL"}, nullptr},
      {"select n from v2 where b = 'x'", {"2"}, nullptr},
      {"select v.b from v, u where v.a = u.c", {"x", "x"}, nullptr},
      {"select sql from velmo_master where name = 'v'",
       {"create view v as select a, b from t where a > 0"}, nullptr},
      {"create view v as select 1", {}, "table v already exists"},
      {"create table c as select a, b as \"it's\" from t where a > 0", {}, nullptr},
      {"select * from c", {"1|x", "abc|NULL", "10|x"}, nullptr},
      {"select sql from velmo_master where name = 'c'", {"CREATE TABLE c(a,'it''s')"},
       nullptr},
      {"create table c2 as select * from nosuch", {}, "no such table: nosuch"},
  });
  // The failed CREATE TABLE AS left nothing behind.
  EXPECT_EQ(velmoTableLookup(db_, "c2"), nullptr);
  // A reopened connection reads the view and the table back.
  velmo_disconnect(db_);
  // db_ must take the new connection, because TearDown closes whatever it holds.
  db_ = velmo_connect(dir_.File("q.db").c_str(), 0, nullptr);
  ASSERT_NE(db_, nullptr);
  Check({
      {"select a from v where b = 'x' order by a desc", {"10", "1"}, nullptr},
      {"select count(*) from c", {"3"}, nullptr},
  });
}

TEST_F(SelectQueryTest, UnbindLetsATreeBeBoundAgain) {
  // The failed statement must leave no vv behind, or the CREATE VIEW for vv below would find the
  // name taken.
  ASSERT_NE(RunSql(db_, "create view vv as select x, b, c from (select a as x, b from t), v0").rc,
            0);  // no v0 yet
  ASSERT_EQ(RunSql(db_, "create view v0 as select c from u;"
                        "create view vv as select x, b, c from (select a as x, b from t), v0;")
                .rc,
            0);
  // Binding changes the tree, so the test works on a copy and leaves the schema's own tree for the
  // query at the end.
  Select* pCopy = velmoSelectCopy(velmoTableLookup(db_, "vv")->pSelect);
  ASSERT_NE(pCopy, nullptr);
  // The second round is the real test: it binds a tree that has already been bound and unbound,
  // and must get the same columns.
  for (int round = 0; round < 2; round++) {
    Parse parse{};
    parse.db = db_;
    Table* pRes = velmoSelectResultTable(&parse, "r", pCopy);
    ASSERT_NE(pRes, nullptr);
    ASSERT_EQ(pRes->nCol, 3);
    EXPECT_STREQ(pRes->aCol[0].zName, "x");
    EXPECT_STREQ(pRes->aCol[2].zName, "c");
    EXPECT_NE(pCopy->pSrc->a[0].pTab, nullptr);
    EXPECT_NE(pCopy->pSrc->a[1].pSelect, nullptr);  // the view's private copy
    velmoTableFree(nullptr, pRes);
    // Takes back what binding added: the table pointers and the select copied in for v0.
    velmoSelectUnbind(pCopy);
    EXPECT_EQ(pCopy->pSrc->a[0].pTab, nullptr);
    EXPECT_EQ(pCopy->pSrc->a[1].pTab, nullptr);
    EXPECT_EQ(pCopy->pSrc->a[1].pSelect, nullptr);
    EXPECT_NE(pCopy->pSrc->a[0].pSelect, nullptr);  // a subquery stays
  }
  velmoSelectFree(pCopy);
  // The one row with x = 10 is joined with the three rows of v0. The order is by value, so 2 comes
  // before 10.
  EXPECT_EQ(RunSql(db_, "select x, c from vv where x = 10 order by c").rows,
            (std::vector<std::string>{"10|1", "10|2", "10|10"}));
}

// An unaliased expression is named by its own text with runs of blanks reduced to one. A star over
// two tables qualifies each name, and a UNION takes its names from the right-hand SELECT.
TEST_F(SelectQueryTest, ColumnNames) {
  struct NameCase {
    const char* zSql;
    std::vector<std::string> names;
  };
  std::vector<NameCase> cases = {
      {"select a, b as bee, a+1, count(*) from t", {"a", "bee", "a+1", "count(*)"}},
      {"select * from t", {"a", "b"}},
      {"select * from t, u where 0", {"t.a", "t.b", "u.c", "u.d"}},
      {"select x from (select a as x from t)", {"x"}},
      {"select  a  +   1 from t", {"a + 1"}},
      {"select a from t union select c from u", {"c"}},
      // A compound inside an expression names nothing: the statement's names are its own.
      {"select b, 1 from t where a in (select a from t union select c from u)", {"b", "1"}},
  };
  // CollectRow learns the names only when it is called, and where 0 delivers no row; this flag
  // makes the call happen for an empty result too.
  db_->flags |= VELMO_EmptyResultCallback;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.zSql);
    EXPECT_EQ(RunSql(db_, c.zSql).names, c.names);
  }
  // Added to the flag above, not in place of it. Plain columns gain their table name, an alias
  // stays as written, and rowid shows as t._ROWID_.
  db_->flags |= VELMO_LongColumnNames;
  EXPECT_EQ(RunSql(db_, "select a, b as bee, rowid from t").names,
            (std::vector<std::string>{"t.a", "bee", "t._ROWID_"}));
}

}  // namespace
