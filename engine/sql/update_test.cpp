/*
 * Tests UPDATE from two sides: the exact program it compiles to, and the rows, index lookups,
 * messages and counts it leaves behind. The program tests pin the two passes, first collecting
 * record numbers with ListWrite, then reading them back with ListRead and rewriting each row. The
 * behaviour tests run statements under different conflict actions and compare the whole table
 * afterwards. Where indexes are involved they also look rows up by the indexed columns, since a
 * stale entry would not show in a plain scan.
 */
#include "update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dml_test_util.h"

namespace {

using dml_testing::DbTest;
using dml_testing::Explain;
using dml_testing::Result;
using dml_testing::Sql;

class UpdateTest : public DbTest {
 protected:
  // Returns the root page as text, ready to append to an expected program line. The table or index
  // must already exist, so call it after the CREATE.
  std::string Root(const std::string& name) {
    return Rows("select rootpage from velmo_master where name = '" + name + "'");
  }
  // Read it after the last schema change, because the expected VerifyCookie line has to carry the
  // value current when the UPDATE is compiled.
  std::string Cookie() { return std::to_string(db_->schemaCookie); }
};

TEST_F(UpdateTest, ProgramOfAnUnconditionalUpdate) {
  Exec("create table ALG(ID, NAME, Q)");
  std::string r = Root("ALG");
  // Jump operands are positions in this list, counted from 0. Rewind on an empty table goes to 7
  // (Close), Next goes back to 4 (Recno), and ListRead goes to 19 (ListReset) once the list is
  // used up. Dup keeps a copy of the record number for PutIntKey, as MoveTo uses up the other.
  std::vector<std::string> expected = {
      "Transaction 0 0",
      "VerifyCookie " + Cookie() + " 0",
      "Open 0 " + r + " ALG",
      "Rewind 0 7",
      "Recno 0 0",
      "ListWrite 0 0",
      "Next 0 4",
      "Close 0 0",
      "ListRewind 0 0",
      "OpenWrite 0 " + r,
      "ListRead 0 19",
      "Dup 0 0",
      "MoveTo 0 0",
      "Column 0 0",
      "Column 0 1",
      "Integer 0 0 0",
      "MakeRecord 3 0",
      "PutIntKey 0 1",
      "Goto 0 10",
      "ListReset 0 0",
      "Commit 0 0",
  };
  EXPECT_EQ(Explain(db_, "update ALG set Q=0"), expected);
}

TEST_F(UpdateTest, ProgramOfTheHitCounter) {
  Exec("create table ALG(ID, NAME, Q)");
  std::string r = Root("ALG");
  // ID is an ordinary column without an index here, so the WHERE becomes a full scan with a test.
  // A row that fails it jumps to 9, the Next, and is not collected. Q+1 is computed only in the
  // second pass, from the row as it stands then.
  std::vector<std::string> expected = {
      "Transaction 0 0",
      "VerifyCookie " + Cookie() + " 0",
      "Open 0 " + r + " ALG",
      "Rewind 0 10",
      "Column 0 0",
      "Integer 7 0 7",
      "Ne 0 9",
      "Recno 0 0",
      "ListWrite 0 0",
      "Next 0 4",
      "Close 0 0",
      "ListRewind 0 0",
      "OpenWrite 0 " + r,
      "ListRead 0 24",
      "Dup 0 0",
      "MoveTo 0 0",
      "Column 0 0",
      "Column 0 1",
      "Column 0 2",
      "Integer 1 0 1",
      "Add 0 0",
      "MakeRecord 3 0",
      "PutIntKey 0 1",
      "Goto 0 13",
      "ListReset 0 0",
      "Commit 0 0",
  };
  EXPECT_EQ(Explain(db_, "update ALG set Q=Q+1 where ID=7"), expected);
  // A stored 3 becomes 4, not 4.0.
  Exec("insert into ALG values(7, 'x', 3); update ALG set Q=Q+1 where ID=7");
  EXPECT_EQ(Rows("select Q from ALG"), "4");
}

TEST_F(UpdateTest, ProgramOfTheHitCounterWithIntegerKeyAndIndex) {
  Exec("create table ALG(ID INTEGER PRIMARY KEY, NAME, Q); create index aq on ALG(Q)");
  std::string r = Root("ALG"), x = Root("aq");
  // MustBeInt and NotExists both leave for 8, the Close, because a lookup by record number has no
  // loop to continue. Dup saves a copy of the 7 for ListWrite, so no Recno is needed.
  std::vector<std::string> expected = {
      "Transaction 0 0",      "VerifyCookie " + Cookie() + " 0",
      "Open 0 " + r + " ALG", "Integer 7 0 7",
      "MustBeInt 0 8",        "Dup 0 0",
      "NotExists 0 8",        "ListWrite 0 0",
  };
  std::vector<std::string> got = Explain(db_, "update ALG set Q=Q+1 where ID=7");
  // A record-number lookup instead of a scan collects at most one row.
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 8),
            std::vector<std::string>(expected.begin(), expected.begin() + 8));
  // The new index key is built first: Dup 3 copies the record number from under the three column
  // values, then Dup 1 copies the new Q. The old key is read from the row through Recno and
  // Column, which has to happen before PutIntKey overwrites it. The key column gets a String as
  // placeholder, since its value is the record number itself.
  std::vector<std::string> tail = {
      "Close 0 0",      "ListRewind 0 0", "OpenWrite 0 " + r, "OpenWrite 1 " + x, "ListRead 0 -",
      "Dup 0 0",        "MoveTo 0 0",     "String 0 0",       "Column 0 1",       "Column 0 2",
      "Integer 1 0 1",  "Add 0 0",        "Dup 3 1",          "Dup 1 1",          "MakeIdxKey 1 0",
      "Recno 0 0",      "Column 0 2",     "MakeIdxKey 1 0",   "IdxDelete 1 0",    "IdxPut 1 0",
      "MakeRecord 3 0", "PutIntKey 0 1",  "Goto 0 -",         "ListReset 0 0",    "Commit 0 0",
  };
  // Has to stop the test on a short program, as stepping back tail.size() lines from the end would
  // otherwise leave the vector.
  ASSERT_GE(got.size(), tail.size());
  std::vector<std::string> gotTail(got.end() - static_cast<long>(tail.size()), got.end());
  for (std::string& line : gotTail) {
    if (line.rfind("ListRead", 0) == 0 || line.rfind("Goto", 0) == 0) {
      // Replaces the jump target, the last operand, with "-", so the comparison does not depend on
      // addresses.
      line = line.substr(0, line.rfind(' ')) + " -";
    }
  }
  EXPECT_EQ(gotTail, tail);
  Exec("insert into ALG values(7, 'x', 3); insert into ALG values(8, 'y', 3)");
  Exec("update ALG set Q=Q+1 where ID=7");
  // An equality on Q is answered through the index aq, so these two lookups test its entries and
  // not just the table.
  EXPECT_EQ(Rows("select ID from ALG where Q = 4"), "7");
  EXPECT_EQ(Rows("select ID from ALG where Q = 3"), "8");
  EXPECT_EQ(Check(), "ok");
}

TEST_F(UpdateTest, ChangingTheRecordNumberMovesTheRowAndItsIndexEntries) {
  Exec(
      "create table t(k integer primary key, a unique, b); create index ib on t(b);"
      "insert into t values(1, 10, 'p'); insert into t values(2, 20, 'q');"
      "insert into t values(3, 30, 'r')");
  Exec("update t set k = 11 where k = 1");
  // Rows come back in record number order, so the moved row is now last.
  EXPECT_EQ(Rows("select * from t"), "2|20|q;3|30|r;11|10|p");
  EXPECT_EQ(Rows("select k from t where b = 'p'"), "11");
  EXPECT_EQ(Rows("select k from t where a = 10"), "11");
  // Setting the key to the value it has is no conflict.
  Exec("update t set k = k where k = 2");
  EXPECT_EQ(Rows("select k from t where a = 20"), "2");
  // A key taken by another row: ABORT stops, IGNORE skips, REPLACE deletes that row.
  Result r = Sql(db_, "update t set k = 3 where k = 2");
  EXPECT_RC(VELMO_CONSTRAINT_FAILED, r.rc);
  EXPECT_EQ(Rows("select * from t"), "2|20|q;3|30|r;11|10|p");
  Exec("update or ignore t set k = 3 where k = 2");
  EXPECT_EQ(Rows("select * from t"), "2|20|q;3|30|r;11|10|p");
  Exec("update or replace t set k = 3 where k = 2");
  EXPECT_EQ(Rows("select * from t"), "3|20|q;11|10|p");
  // The replaced row 3 held 30 and 'r'. Finding neither shows that its index entries went with it.
  EXPECT_EQ(Rows("select k from t where b = 'r'"), "");
  EXPECT_EQ(Rows("select k from t where a = 30"), "");
  EXPECT_EQ(Check(), "ok");
}

TEST_F(UpdateTest, ConflictActionsOnUniqueIndexAndNotNull) {
  Exec(
      "create table t(a unique, b not null default 'd');"
      "insert into t values(1, 'x'); insert into t values(2, 'y')");
  EXPECT_RC(VELMO_CONSTRAINT_FAILED, Sql(db_, "update t set a = 1 where a = 2").rc);
  Exec("update or ignore t set a = 1 where a = 2");
  EXPECT_EQ(Rows("select * from t"), "1|x;2|y");
  EXPECT_RC(VELMO_CONSTRAINT_FAILED, Sql(db_, "update t set b = null").rc);
  // Under REPLACE a NULL in a NOT NULL column turns into the column's default, so row 2 gets 'd'
  // and no row is deleted.
  Exec("update or replace t set b = null where a = 2");
  EXPECT_EQ(Rows("select * from t"), "1|x;2|d");
  // Here the conflict is on the UNIQUE column, so REPLACE deletes the row 1|x and the updated row
  // remains as 1|d.
  Exec("update or replace t set a = 1 where a = 2");
  EXPECT_EQ(Rows("select * from t"), "1|d");
  // The UPDATE names no conflict action, so the transaction's IGNORE applies: the NULL is refused
  // without an error and the row keeps 'd'.
  Exec("begin on conflict ignore; update t set b = null; commit");
  EXPECT_EQ(Rows("select * from t"), "1|d");
  EXPECT_EQ(Check(), "ok");
}

// Row 1 takes row 2's UNIQUE value under REPLACE, which deletes row 2 before its turn; the
// collected record number 2 must then be skipped, not rebuilt from its neighbour row 3.
TEST_F(UpdateTest, SkipsARecordNumberThatAReplaceDeleted) {
  Exec(
      "create table t(a unique, b); create index ib on t(b);"
      "insert into t values(1, 'p'); insert into t values(2, 'q'); insert into t values(3, 'r')");
  // The WHERE collects records 1 and 2. Row 1 gets a = 2, which deletes row 2, and row 3 was never
  // collected. Rebuilding record 2 from row 3 would have produced a = 4 with b = 'r'.
  Exec("update or replace t set a = a + 1 where b < 'r'");
  EXPECT_EQ(Rows("select rowid, a, b from t"), "1|2|p;3|3|r");
  EXPECT_EQ(Rows("select rowid from t where b = 'r'"), "3");
  EXPECT_EQ(Rows("select rowid from t where a = 3"), "3");
  EXPECT_EQ(Rows("select rowid from t where b = 'q'"), "");
  EXPECT_EQ(Check(), "ok");
}

TEST_F(UpdateTest, LastAssignmentWinsAndErrorsAreReported) {
  Exec("create table t(a, b); insert into t values(1, 2)");
  // Both assignments fill the same slot for column a, so only the later expression is evaluated.
  Exec("update t set a = 5, a = 6");
  EXPECT_EQ(Rows("select * from t"), "6|2");
  // These are mistakes in the statement itself, so the code is VELMO_LOGIC, not the
  // VELMO_CONSTRAINT_FAILED that a conflict between rows gives.
  static const struct {
    const char* zSql;
    const char* zMsg;
  } aCase[] = {
      {"update t set c = 1", "no such column: c"},
      {"update nosuch set a = 1", "no such table: nosuch"},
      {"update t set a = 1 where nosuch = 2", "no such column: nosuch"},
      {"update t set a = max(b)", "misuse of aggregate function max()"},
      {"update velmo_master set name = 1", "table velmo_master may not be modified"},
  };
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.zSql);
    Result r = Sql(db_, c.zSql);
    EXPECT_RC(VELMO_LOGIC, r.rc);
    EXPECT_EQ(r.msg, c.zMsg);
  }
}

TEST_F(UpdateTest, CountChangesReportsRowsUpdated) {
  Exec(
      "create table t(a unique); insert into t values(1); insert into t values(2);"
      "pragma count_changes = 1");
  // The value 2 is taken, so IGNORE skips the only matching row before it is counted. The count
  // still comes back, as 0 in a single column.
  Result r = Sql(db_, "update or ignore t set a = 2 where a = 1");
  EXPECT_EQ(dml_testing::Text(r), "0");
  ASSERT_EQ(r.names.size(), 1u);
  EXPECT_EQ(r.names[0], "rows updated");
  // Both rows change, to 11 and 12, without meeting a taken value.
  EXPECT_EQ(dml_testing::Text(Sql(db_, "update t set a = a + 10")), "2");
}

}  // namespace
