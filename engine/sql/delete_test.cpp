/*
 * Runs DELETE statements through a real connection and checks the rows left, the messages and, for
 * two of the strategies, the listing of the compiled program. Results come back as text, with
 * columns joined by "|" and rows by ";". Between them the tests reach the two-pass loop, the
 * clearing of whole trees, temporary tables, rollback and indices dropped in an open transaction.
 * Check() is called after changes that could leave an index out of step with its table.
 */
#include "delete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dml_test_util.h"

namespace {

using dml_testing::DbTest;
using dml_testing::Explain;
using dml_testing::Result;
using dml_testing::Sql;

class DeleteTest : public DbTest {};

// The rows are collected through the index on a before any is deleted, so deleting entries of
// that index cannot make the scan skip rows.
TEST_F(DeleteTest, TwoPassDeleteThroughAnIndexRemovesEveryMatchingRow) {
  Exec("create table t(a, b unique); create index ia on t(a)");
  Exec("begin");
  // 300 is 42 * 7 + 6, so a takes each value from 0 to 5 in 43 rows and 6 in 42 rows; b is
  // different in every row.
  for (int i = 0; i < 300; i++) {
    Exec("insert into t values(" + std::to_string(i % 7) + ", " + std::to_string(i) + ")");
  }
  Exec("commit");
  Exec("delete from t where a = 3");
  EXPECT_EQ(Rows("select count(*) from t where a = 3"), "0");
  EXPECT_EQ(Rows("select count(*) from t"), std::to_string(300 - 43));
  Exec("delete from t where a > 1");
  // The rows with a = 3 are already gone, so what stays is a = 0 and a = 1, 43 rows each.
  EXPECT_EQ(Rows("select count(*) from t"), std::to_string(43 + 43));
  // Row b = 5 had a = 5 and was deleted; row b = 7 has a = 0 and survives.
  EXPECT_EQ(Rows("select count(*) from t where b = 5"), "0");
  EXPECT_EQ(Rows("select count(*) from t where b = 7"), "1");
  EXPECT_EQ(Check(), "ok");
  // The deleted UNIQUE values are free again.
  Exec("insert into t values(9, 5)");
  std::vector<std::string> listing = Explain(db_, "delete from t where a = 1");
  int nListRead = 0, nIdxDelete = 0;
  for (const std::string& line : listing) {
    // rfind with position 0 matches only at the start of the line, so this adds 1 for each line
    // beginning with the opcode.
    nListRead += line.rfind("ListRead", 0) == 0;
    nIdxDelete += line.rfind("IdxDelete", 0) == 0;
  }
  EXPECT_EQ(nListRead, 1);
  // One IdxDelete for the automatic index of the UNIQUE column and one for ia. These are
  // instructions in the loop body, not executions.
  EXPECT_EQ(nIdxDelete, 2);
}

TEST_F(DeleteTest, WithoutWhereClearsTableAndIndicesAndCountsFirst) {
  Exec(
      "create table t(a unique, b); create index ib on t(b);"
      "insert into t values(1, 2); insert into t values(3, 4)");
  std::vector<std::string> listing = Explain(db_, "delete from t");
  int nClear = 0;
  for (const std::string& line : listing) nClear += line.rfind("Clear", 0) == 0;
  // The table, the automatic index on a, and ib.
  EXPECT_EQ(nClear, 3);
  Exec("pragma count_changes = yes");
  Result r = Sql(db_, "delete from t");
  EXPECT_EQ(dml_testing::Text(r), "2");
  ASSERT_EQ(r.names.size(), 1u);
  EXPECT_EQ(r.names[0], "rows deleted");
  // The table is empty by now, so the counting loop is skipped and the initial 0 is reported.
  EXPECT_EQ(dml_testing::Text(Sql(db_, "delete from t")), "0");
  Exec("insert into t values(1, 2)");
  // With a WHERE clause the count comes from the collecting pass instead of a separate loop over
  // the table.
  EXPECT_EQ(dml_testing::Text(Sql(db_, "delete from t where a = 1")), "1");
  EXPECT_EQ(Check(), "ok");
}

TEST_F(DeleteTest, RowsOfAnOpenTransactionAndTemporaryTables) {
  Exec(
      "create temp table tt(a unique, b); insert into tt values(1, 2); insert into tt values(3, "
      "4)");
  // Takes the row loop on the temporary database; the delete without WHERE below takes the Clear
  // path there.
  Exec("delete from tt where a = 1");
  EXPECT_EQ(Rows("select * from tt"), "3|4");
  Exec("delete from tt");
  EXPECT_EQ(Rows("select count(*) from tt"), "0");
  Exec("create table t(a); insert into t values(1); insert into t values(2)");
  Exec("begin; delete from t where a = 1; rollback");
  EXPECT_EQ(Rows("select a from t"), "1;2");
}

TEST_F(DeleteTest, ErrorsNameTheTable) {
  Exec("create table t(a); create view v as select a from t");
  // The cases follow the order of the compiler's checks: finding a writable table, binding column
  // names, then rejecting aggregate calls.
  static const struct {
    const char* zSql;
    const char* zMsg;
  } aCase[] = {
      {"delete from nosuch", "no such table: nosuch"},
      {"delete from v", "view v may not be modified"},
      {"delete from velmo_master", "table velmo_master may not be modified"},
      {"delete from t where b = 1", "no such column: b"},
      {"delete from t where count(*) = 1", "misuse of aggregate function count()"},
  };
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.zSql);
    Result r = Sql(db_, c.zSql);
    EXPECT_RC(VELMO_LOGIC, r.rc);
    EXPECT_EQ(r.msg, c.zMsg);
  }
}

// An index dropped inside the open transaction has no B-tree any more: row changes after the
// drop must leave it alone, and a rollback brings it back matching the rows.
TEST_F(DeleteTest, IndexDroppedInTheTransactionIsNotWritten) {
  Exec("create table t(a, b); create index ia on t(a); insert into t values(1, 2)");
  // The dropped index stays in the table's list until the transaction ends, so insert, update and
  // delete each have to step over it.
  Exec(
      "begin; drop index ia; insert into t values(3, 4); update t set a = 5 where a = 1;"
      "delete from t where a = 3; rollback");
  // The condition is on the column of the restored index, so a stale entry in it could show up
  // here.
  EXPECT_EQ(Rows("select * from t where a = 1"), "1|2");
  EXPECT_EQ(Check(), "ok");
  // The same drop, this time made permanent: row 1|2 is deleted and only the inserted row remains.
  Exec("begin; drop index ia; insert into t values(3, 4); delete from t where a = 1; commit");
  EXPECT_EQ(Rows("select * from t"), "3|4");
  EXPECT_EQ(Check(), "ok");
}

}  // namespace
