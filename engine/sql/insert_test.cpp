#include "insert.h"

#include <gtest/gtest.h>

#include <string>

#include "dml_test_util.h"

namespace {

using dml_testing::DbTest;
using dml_testing::Result;
using dml_testing::Sql;

class InsertTest : public DbTest {};

// One conflict case: a schema, statements that set it up, the statement under test, its code,
// and the rows of "select * from t" afterwards (record-number order).
struct ConflictCase {
  const char* zSchema;
  const char* zSetup;
  const char* zStatement;
  int rc;
  const char* zRows;
};

TEST_F(InsertTest, ConflictActionsOnNotNullKeyAndUniqueIndex) {
  static const ConflictCase aCase[] = {
      // NOT NULL, by the column's own action, the statement's and the default ABORT.
      {"create table t(a not null, b)", "", "insert into t values(null, 1)", 19, ""},
      {"create table t(a not null, b)", "", "insert or ignore into t values(null, 1)", 0, ""},
      {"create table t(a not null, b)", "", "insert or replace into t values(null, 1)", 19, ""},
      {"create table t(a not null default 7, b)", "", "insert or replace into t values(null, 1)", 0,
       "7|1"},
      {"create table t(a not null on conflict ignore, b)", "", "insert into t values(null, 1)", 0,
       ""},
      {"create table t(a not null on conflict replace default 'd', b)", "",
       "insert into t values(null, 1)", 0, "d|1"},
      {"create table t(a not null on conflict ignore, b)", "",
       "insert or abort into t values(null, 1)", 19, ""},
      // The INTEGER PRIMARY KEY.
      {"create table t(k integer primary key, v)", "insert into t values(1, 'x')",
       "insert into t values(1, 'y')", 19, "1|x"},
      {"create table t(k integer primary key, v)", "insert into t values(1, 'x')",
       "insert or ignore into t values(1, 'y')", 0, "1|x"},
      {"create table t(k integer primary key, v)", "insert into t values(1, 'x')",
       "insert or replace into t values(1, 'y')", 0, "1|y"},
      {"create table t(k integer primary key, v)", "insert into t values(1, 'x')",
       "replace into t values(1, 'y')", 0, "1|y"},
      {"create table t(k integer primary key on conflict ignore, v)",
       "insert into t values(1, 'x')", "insert into t values(1, 'y')", 0, "1|x"},
      {"create table t(k integer primary key, v)", "insert into t values(5, 'x')",
       "insert into t values(null, 'y')", 0, "5|x;6|y"},
      {"create table t(k integer primary key, v)", "", "insert into t values('abc', 'y')", 20, ""},
      {"create table t(k integer primary key, v)", "", "insert into t values('12', 'y')", 0,
       "12|y"},
      // UNIQUE indices: automatic, named, with their own action.
      {"create table t(a unique, b)", "insert into t values(1, 'x')",
       "insert into t values(1, 'y')", 19, "1|x"},
      {"create table t(a unique, b)", "insert into t values(1, 'x')",
       "insert or ignore into t values(1, 'y')", 0, "1|x"},
      {"create table t(a unique, b)", "insert into t values(1, 'x')",
       "insert or replace into t values(1, 'y')", 0, "1|y"},
      {"create table t(a unique on conflict replace, b)", "insert into t values(1, 'x')",
       "insert into t values(1, 'y')", 0, "1|y"},
      {"create table t(a, b); create unique index i on t(a, b)", "insert into t values(1, 'x')",
       "insert into t values(1, 'y')", 0, "1|x;1|y"},
      {"create table t(a, b); create unique index i on t(a, b)", "insert into t values(1, 'x')",
       "insert into t values(1, 'x')", 19, "1|x"},
      {"create table t(a, b); create index i on t(a)", "insert into t values(1, 'x')",
       "insert into t values(1, 'y')", 0, "1|x;1|y"},
      // Several rows: FAIL keeps the rows before the failing one, ABORT none of them.
      {"create table t(a unique, b); create table s(a, b)",
       "insert into t values(3, 'x'); insert into s values(1, 'p'); "
       "insert into s values(3, 'q'); insert into s values(5, 'r')",
       "insert or fail into t select * from s", 19, "3|x;1|p"},
      {"create table t(a unique, b); create table s(a, b)",
       "insert into t values(3, 'x'); insert into s values(1, 'p'); "
       "insert into s values(3, 'q'); insert into s values(5, 'r')",
       "insert or abort into t select * from s", 19, "3|x"},
      {"create table t(a unique, b); create table s(a, b)",
       "insert into t values(3, 'x'); insert into s values(1, 'p'); "
       "insert into s values(3, 'q'); insert into s values(5, 'r')",
       "insert or ignore into t select * from s", 0, "3|x;1|p;5|r"},
      // From BEGIN ON CONFLICT: the transaction's default applies where nothing else is chosen.
      {"create table t(a unique, b)", "insert into t values(1, 'x')",
       "begin on conflict ignore; insert into t values(1, 'y'); insert into t values(2, 'z'); "
       "commit",
       0, "1|x;2|z"},
      {"create table t(a unique, b)", "insert into t values(1, 'x')",
       "begin on conflict replace; insert into t values(1, 'y'); commit", 0, "1|y"},
      {"create table t(a unique on conflict fail, b)", "insert into t values(1, 'x')",
       "begin on conflict ignore; insert into t values(1, 'y'); commit", 19, "1|x"},
      {"create table t(a unique, b)", "insert into t values(1, 'x')",
       "begin on conflict rollback; insert into t values(2, 'z'); insert into t values(1, 'y')", 19,
       "1|x"},
      {"create table t(a unique, b)", "insert into t values(1, 'x')",
       "begin; insert into t values(2, 'z'); insert or fail into t values(1, 'y'); commit", 19,
       "1|x;2|z"},
      // A REPLACE on the key deletes row 1, then the UNIQUE check halts under ABORT: inside
      // BEGIN the statement's checkpoint brings row 1 back.
      {"create table t(k integer primary key, a unique on conflict abort)",
       "insert into t values(1, 'x'); insert into t values(2, 'y')",
       "begin on conflict replace; insert into t values(1, 'y'); commit", 19, "1|x;2|y"},
  };
  for (const ConflictCase& c : aCase) {
    SCOPED_TRACE(std::string(c.zSchema) + " / " + c.zSetup + " / " + c.zStatement);
    Sql(db_, "rollback");
    Sql(db_, "drop table t");
    Sql(db_, "drop table s");
    Sql(db_, "rollback");
    Exec(c.zSchema);
    Exec(c.zSetup);
    Result r = Sql(db_, c.zStatement);
    EXPECT_RC(c.rc, r.rc) << r.msg;
    if (c.rc == 19) {
      EXPECT_EQ(r.msg, "constraint failed");
    }
    Sql(db_, "commit");
    EXPECT_EQ(Rows("select * from t"), c.zRows);
    EXPECT_EQ(Check(), "ok");
  }
}

// The empty text beside NULLs and numbers in an index (COPY's empty fields are such texts): it
// compares as 0, so the index finds it as 0 and UNIQUE keeps it apart from 0 and from another
// empty text.
TEST_F(InsertTest, EmptyTextIsFoundThroughItsIndexAndKeptUnique) {
  Exec("create table t(k integer primary key, a unique);"
       "insert into t values(1, null); insert into t values(2, 5); insert into t values(3, '');"
       "insert into t values(4, 'x')");
  EXPECT_EQ(Rows("select k from t where a = ''"), "3");
  EXPECT_EQ(Rows("select k from t where a = 0"), "3");
  EXPECT_EQ(Rows("select k from t where a = 5"), "2");
  EXPECT_EQ(Rows("select k from t where a = 'x'"), "4");
  EXPECT_RC(19, Sql(db_, "insert into t values(5, '')").rc);
  EXPECT_RC(19, Sql(db_, "insert into t values(6, 0)").rc);
  EXPECT_EQ(Check(), "ok");
}

// REPLACE deletes the old row with every index entry of it, also when the conflict is on the
// record number and the changed columns feed other indices.
TEST_F(InsertTest, ReplaceRemovesTheOldRowsIndexEntries) {
  Exec(
      "create table t(k integer primary key, a unique, b); create index ib on t(b);"
      "insert into t values(1, 10, 'old'); insert into t values(2, 20, 'two')");
  Exec("replace into t values(1, 11, 'new')");
  EXPECT_EQ(Rows("select * from t"), "1|11|new;2|20|two");
  EXPECT_EQ(Rows("select k from t where b = 'old'"), "");
  EXPECT_EQ(Rows("select k from t where a = 10"), "");
  EXPECT_EQ(Rows("select k from t where b = 'new'"), "1");
  // A conflict on the UNIQUE column removes a different row entirely.
  Exec("replace into t values(3, 20, 'three')");
  EXPECT_EQ(Rows("select * from t"), "1|11|new;3|20|three");
  EXPECT_EQ(Rows("select k from t where b = 'two'"), "");
  // Both at once: the key names row 1 and the UNIQUE value row 3.
  Exec("replace into t values(1, 20, 'both')");
  EXPECT_EQ(Rows("select * from t"), "1|20|both");
  EXPECT_EQ(Rows("select count(*) from t where b = 'three'"), "0");
  EXPECT_EQ(Check(), "ok");
}

TEST_F(InsertTest, CompileErrorsNameTheProblem) {
  Exec("create table t(a, b); create view v as select a from t");
  static const struct {
    const char* zSql;
    const char* zMsg;
  } aCase[] = {
      {"insert into nosuch values(1)", "no such table: nosuch"},
      {"insert into v values(1)", "view v may not be modified"},
      {"insert into velmo_master values(1, 2, 3, 4, 5)", "table velmo_master may not be modified"},
      {"insert into t values(1)", "table t has 2 columns but 1 values were supplied"},
      {"insert into t(a) values(1, 2)", "2 values for 1 columns"},
      {"insert into t(a, c) values(1, 2)", "table t has no column named c"},
      {"insert into t values(a, 1)", "no such column: a"},
      {"insert into t values(count(*), 1)", "misuse of aggregate function count()"},
      {"insert into t select 1, 2, 3", "table t has 2 columns but 3 values were supplied"},
  };
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.zSql);
    Result r = Sql(db_, c.zSql);
    EXPECT_RC(VELMO_LOGIC, r.rc);
    EXPECT_EQ(r.msg, c.zMsg);
  }
  EXPECT_EQ(Rows("select count(*) from t"), "0");
}

TEST_F(InsertTest, ColumnListFillsDefaultsAndKeyFromSelect) {
  Exec("create table t(k integer primary key, a default 'da', b)");
  Exec("insert into t(b) values('x')");
  Exec("insert into t(b, k) values('y', 7)");
  EXPECT_EQ(Rows("select * from t"), "1|da|x;7|da|y");
  Exec("create table s(x, y)");
  Exec("insert into s values(20, 'p'); insert into s values(21, 'q')");
  Exec("insert into t(k, b) select x, y from s");
  EXPECT_EQ(Rows("select k, b from t where k > 7"), "20|p;21|q");
  // A NULL key from a SELECT is not given a new record number.
  Result r = Sql(db_, "insert into t(k, b) select null, 'z'");
  EXPECT_RC(VELMO_TYPE_MISMATCH, r.rc);
  // The SELECT is materialised first, so it does not see the rows it inserts.
  Exec("insert into s select * from s");
  EXPECT_EQ(Rows("select count(*) from s"), "4");
}

TEST_F(InsertTest, CountChangesReportsRowsInserted) {
  Exec("create table t(a unique); pragma count_changes = on");
  Result r = Sql(db_, "insert into t values(1)");
  EXPECT_EQ(dml_testing::Text(r), "1");
  ASSERT_EQ(r.names.size(), 1u);
  EXPECT_EQ(r.names[0], "rows inserted");
  EXPECT_EQ(dml_testing::Text(Sql(db_, "insert or ignore into t values(1)")), "0");
  EXPECT_EQ(dml_testing::Text(Sql(db_, "insert into t select a + 1 from t")), "1");
}

}  // namespace
