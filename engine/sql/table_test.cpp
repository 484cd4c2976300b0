#include "table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build.h"
#include "main.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::RunInChild;
using velmo_testing::TempDir;

// Rows as the row callback delivers them: the names of the first call, then every value
// ("<NULL>" for a null pointer).
struct Delivered {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
};

int Deliver(void* pArg, int nColumn, char** azValue, char** azColumn) {
  Delivered* p = static_cast<Delivered*>(pArg);
  if (p->names.empty()) p->names.assign(azColumn, azColumn + nColumn);
  std::vector<std::string> row;
  for (int i = 0; i < nColumn; i++) row.push_back(azValue[i] != nullptr ? azValue[i] : "<NULL>");
  p->rows.push_back(row);
  return 0;
}

// Makes listings of two runs comparable: pointers in p3 and the values written as schema cookies
// (the next cookie is drawn at random) differ from run to run.
std::vector<std::vector<std::string>> Comparable(std::vector<std::vector<std::string>> rows) {
  for (size_t i = 0; i < rows.size(); i++) {
    if (rows[i].size() != 5) continue;
    if (rows[i][4].rfind("ptr(", 0) == 0) rows[i][4] = "ptr";
    if (rows[i][1] == "Integer" && i + 1 < rows.size() && rows[i + 1][1] == "SetCookie") {
      rows[i][2] = "cookie";
    }
  }
  return rows;
}

// A result table as names and rows, checked against its layout: names first, then the rows,
// and the hidden slot counting every slot.
Delivered FromTable(char** azResult, int nRow, int nColumn) {
  Delivered d;
  EXPECT_NE(nullptr, azResult);
  if (azResult == nullptr) return d;
  intptr_t nUsed = reinterpret_cast<intptr_t>(azResult[-1]);
  EXPECT_EQ(1 + static_cast<intptr_t>(nColumn) * (nRow + (nRow > 0 ? 1 : 0)), nUsed);
  for (int c = 0; c < nColumn && nRow > 0; c++) d.names.push_back(azResult[c]);
  for (int r = 1; r <= nRow; r++) {
    std::vector<std::string> row;
    for (int c = 0; c < nColumn; c++) {
      const char* z = azResult[r * nColumn + c];
      row.push_back(z != nullptr ? z : "<NULL>");
    }
    d.rows.push_back(row);
  }
  return d;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("test.db");
    db_ = velmo_connect(path_.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db_);
  }
  void TearDown() override { velmo_disconnect(db_); }

  // velmo_run with the message as a string ("" for none).
  int RunSql(const char* zSql, std::string* pMsg = nullptr, Delivered* pRows = nullptr) {
    char* zErr = nullptr;
    Delivered ignored;
    int rc = velmo_run(db_, zSql, Deliver, pRows != nullptr ? pRows : &ignored, &zErr);
    if (pMsg != nullptr) *pMsg = zErr != nullptr ? zErr : "";
    free(zErr);
    return rc;
  }

  // velmo_get_table; the table is converted, checked and released.
  int GetTable(const char* zSql, Delivered* pOut, std::string* pMsg = nullptr) {
    char** azResult = reinterpret_cast<char**>(&azResult);  // not null: must be cleared
    int nRow = -1, nColumn = -1;
    char* zErr = nullptr;
    int rc = velmo_get_table(db_, zSql, &azResult, &nRow, &nColumn, &zErr);
    if (pMsg != nullptr) *pMsg = zErr != nullptr ? zErr : "";
    free(zErr);
    if (rc == VELMO_OK) {
      *pOut = FromTable(azResult, nRow, nColumn);
    } else {
      EXPECT_EQ(nullptr, azResult);
      EXPECT_EQ(0, nRow);
      EXPECT_EQ(0, nColumn);
    }
    velmo_release_table(azResult);
    return rc;
  }

  TempDir dir_;
  std::string path_;
  velmo* db_ = nullptr;
};

TEST_F(TableTest, FormatFailureIsReportedAsOutOfMemory) {
  std::string name(300, 'n');  // longer than the formatter's initial buffer
  RunInChild([&] {
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    char* zErr = nullptr;
    EXPECT_RC(VELMO_NO_MEMORY, velmo_run_fmt(db_, "CREATE TABLE %s(a)", nullptr, nullptr, &zErr,
                                             name.c_str()));
    ASSERT_NE(nullptr, zErr);
    EXPECT_STREQ("out of memory", zErr);
    free(zErr);
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    char** azResult = nullptr;
    int nRow = -1;
    EXPECT_RC(VELMO_NO_MEMORY, velmo_get_table_fmt(db_, "EXPLAIN CREATE TABLE %s(a)", &azResult,
                                                   &nRow, nullptr, nullptr, name.c_str()));
    EXPECT_EQ(nullptr, azResult);
    EXPECT_EQ(0, nRow);
    velmoFaultReset();
  });
  // The table was never created.
  EXPECT_RC(VELMO_OK, RunSql(("CREATE TABLE " + name + "(a)").c_str()));
}

// ---------------------------------------------------------------------------------------------
// Result tables

TEST_F(TableTest, GetTableHoldsWhatTheCallbackDelivers) {
  const char* zSql = "EXPLAIN CREATE TABLE t(a, b text, c integer primary key)";
  Delivered expected;
  ASSERT_RC(VELMO_OK, RunSql(zSql, nullptr, &expected));
  ASSERT_GT(expected.rows.size(), 4u);  // enough slots to outgrow the first array
  Delivered table;
  EXPECT_RC(VELMO_OK, GetTable(zSql, &table));
  EXPECT_EQ(expected.names, table.names);
  EXPECT_EQ(Comparable(expected.rows), Comparable(table.rows));
  EXPECT_EQ("0", table.rows[0][0]);
}

TEST_F(TableTest, GetTableFmtFormatsItsQuery) {
  Delivered expected;
  ASSERT_RC(VELMO_OK, RunSql("EXPLAIN CREATE TABLE 'o''k'(a7)", nullptr, &expected));
  char** azResult = nullptr;
  int nRow = 0, nColumn = 0;
  ASSERT_RC(VELMO_OK, velmo_get_table_fmt(db_, "EXPLAIN CREATE TABLE '%q'(a%d)", &azResult,
                                          &nRow, &nColumn, nullptr, "o'k", 7));
  Delivered table = FromTable(azResult, nRow, nColumn);
  velmo_release_table(azResult);
  EXPECT_EQ(Comparable(expected.rows), Comparable(table.rows));
  EXPECT_EQ(5, nColumn);
  EXPECT_EQ(static_cast<int>(expected.rows.size()), nRow);
  // The counts are optional.
  ASSERT_RC(VELMO_OK, velmo_get_table_fmt(db_, "EXPLAIN CREATE TABLE t%d(a)", &azResult, nullptr,
                                          nullptr, nullptr, 1));
  EXPECT_STREQ("addr", azResult[0]);
  velmo_release_table(azResult);
}

TEST_F(TableTest, GetTableCollectsSeveralStatements) {
  ASSERT_RC(VELMO_OK, RunSql("CREATE TABLE base(v, w)"));
  const char* zFirst = "EXPLAIN CREATE TABLE a(x)";
  const char* zSecond = "EXPLAIN CREATE INDEX i ON base(w); EXPLAIN DROP TABLE base";
  Delivered expected;
  ASSERT_RC(VELMO_OK, RunSql((std::string(zFirst) + ";" + zSecond).c_str(), nullptr, &expected));
  Delivered table;
  EXPECT_RC(VELMO_OK, GetTable((std::string(zFirst) + ";" + zSecond).c_str(), &table));
  EXPECT_EQ(Comparable(expected.rows), Comparable(table.rows));
  EXPECT_EQ(expected.names, table.names);  // stored once, from the first statement
}

TEST_F(TableTest, GetTableWithoutRowsIsEmpty) {
  Delivered table;
  EXPECT_RC(VELMO_OK, GetTable("CREATE TABLE quiet(a)", &table));
  EXPECT_TRUE(table.names.empty());
  EXPECT_TRUE(table.rows.empty());
  EXPECT_NE(nullptr, velmoTableLookup(db_, "quiet"));
  EXPECT_RC(VELMO_OK, GetTable("", &table));
}

TEST_F(TableTest, GetTableFailuresLeaveNoTable) {
  Delivered table;
  std::string msg;
  EXPECT_RC(VELMO_LOGIC, GetTable("EXPLAIN CREATE TABLE a(x); CREATE TABLE (", &table, &msg));
  EXPECT_EQ(0u, msg.rfind("near \"", 0)) << msg;
  ASSERT_RC(VELMO_OK, RunSql("CREATE TABLE dup(a)"));
  EXPECT_RC(VELMO_LOGIC, GetTable("EXPLAIN CREATE TABLE ok(a); CREATE TABLE dup(b)", &table, &msg));
  EXPECT_EQ("table dup already exists", msg);

  // No place for the result: nothing is run or touched.
  char* zErr = reinterpret_cast<char*>(&zErr);
  int nRow = 5;
  EXPECT_RC(VELMO_LOGIC, velmo_get_table(db_, "CREATE TABLE never(a)", nullptr, &nRow, nullptr,
                                         &zErr));
  EXPECT_EQ(reinterpret_cast<char*>(&zErr), zErr);
  EXPECT_EQ(5, nRow);
  EXPECT_EQ(nullptr, velmoTableLookup(db_, "never"));
  EXPECT_RC(VELMO_LOGIC, velmo_get_table_fmt(db_, "CREATE TABLE never(a)", nullptr, nullptr,
                                             nullptr, nullptr));
  EXPECT_EQ(nullptr, velmoTableLookup(db_, "never"));

  // Without a message pointer the code still comes back.
  char** azResult = nullptr;
  EXPECT_RC(VELMO_LOGIC, velmo_get_table(db_, "CREATE TABLE dup(c)", &azResult, nullptr, nullptr,
                                         nullptr));
  EXPECT_EQ(nullptr, azResult);
  velmo_release_table(nullptr);
}

// The collecting callback on its own, with column counts that no statement delivers today.
class TableCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    res_.azResult = static_cast<char**>(malloc(20 * sizeof(char*)));
    ASSERT_NE(nullptr, res_.azResult);
    res_.nAlloc = 20;
    res_.nUsed = 1;
  }
  void TearDown() override {
    res_.azResult[0] = reinterpret_cast<char*>(static_cast<intptr_t>(res_.nUsed));
    velmo_release_table(res_.azResult + 1);
    free(res_.zErrMsg);
  }
  int Call(std::vector<const char*> values, std::vector<const char*> names, bool noValues = false) {
    values.push_back(nullptr);
    names.push_back(nullptr);
    return velmoTableRowCallback(&res_, static_cast<int>(names.size()) - 1,
                                 noValues ? nullptr : const_cast<char**>(values.data()),
                                 const_cast<char**>(names.data()));
  }
  TableResult res_ = {};
};

TEST_F(TableCallbackTest, DifferentColumnCountsAreIncompatible) {
  EXPECT_EQ(0, Call({"1", nullptr}, {"a", "b"}));
  EXPECT_EQ(0, Call({"2", "x"}, {"c", "d"}));  // same count: names of the first call stay
  EXPECT_EQ(1, Call({"3", "y", "z"}, {"a", "b", "c"}));
  EXPECT_RC(VELMO_LOGIC, res_.rc);
  ASSERT_NE(nullptr, res_.zErrMsg);
  EXPECT_STREQ("velmo_get_table() called with two or more incompatible queries", res_.zErrMsg);
  EXPECT_EQ(2, res_.nRow);
  ASSERT_EQ(7, res_.nUsed);
  EXPECT_STREQ("a", res_.azResult[1]);
  EXPECT_STREQ("b", res_.azResult[2]);
  EXPECT_STREQ("1", res_.azResult[3]);
  EXPECT_EQ(nullptr, res_.azResult[4]);
  EXPECT_STREQ("x", res_.azResult[6]);
}

TEST_F(TableCallbackTest, CallWithoutValuesStoresOnlyTheNames) {
  EXPECT_EQ(0, Call({}, {"a", "b"}, true));
  EXPECT_EQ(0, res_.nRow);
  EXPECT_EQ(3, res_.nUsed);
  EXPECT_EQ(0, Call({"1", "2"}, {"a", "b"}));  // the names are not stored twice
  EXPECT_EQ(1, res_.nRow);
  EXPECT_EQ(5, res_.nUsed);
  EXPECT_EQ(1, Call({"1"}, {"a"}));
}

TEST_F(TableCallbackTest, GrowsAsRowsArrive) {
  std::vector<std::string> values;
  for (int r = 0; r < 500; r++) {
    std::string a = std::to_string(r), b = "v" + std::to_string(r), c = std::string(r % 7, 'q');
    ASSERT_EQ(0, Call({a.c_str(), b.c_str(), c.c_str()}, {"a", "b", "c"}));
    ASSERT_LT(res_.nUsed, res_.nAlloc);
  }
  EXPECT_EQ(500, res_.nRow);
  EXPECT_EQ(1 + 3 * 501, res_.nUsed);
  EXPECT_STREQ("v321", res_.azResult[1 + 3 * 322 + 1]);
}

// Every allocation of a table query fails in turn, the engine's and the table's own: the call
// returns VELMO_OK with the full table or VELMO_NO_MEMORY with none, and leaks nothing.
TEST_F(TableTest, EveryFailedAllocationGivesATableOrOutOfMemory) {
  ASSERT_RC(VELMO_OK, RunSql("CREATE TABLE base(v, w)"));
  const char* zSql =
      "EXPLAIN CREATE TABLE a(x, y); EXPLAIN CREATE TABLE b(z); EXPLAIN CREATE INDEX i ON base(w)";
  Delivered expected;
  ASSERT_RC(VELMO_OK, RunSql(zSql, nullptr, &expected));
  velmoFaultReset();
  Delivered table;
  ASSERT_RC(VELMO_OK, GetTable(zSql, &table));
  ASSERT_EQ(Comparable(expected.rows), Comparable(table.rows));
  const int nEvent = velmoFaultEvents(VELMO_FAULT_ALLOC);
  ASSERT_GT(nEvent, 100);
  // Every allocation up to the 100th (the run's own and the first rows' copies), then every
  // 7th: the later ones are further copies of values down the same path. The last ones (the
  // final growth and the shrink) are always included.
  std::vector<int> failing;
  for (int n = 1; n <= nEvent; n++) {
    if (n <= 100 || n > nEvent - 4 || n % 7 == 0) failing.push_back(n);
  }
  for (int n : failing) {
    SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(nEvent));
    RunInChild([&] {
      velmoFaultArm(VELMO_FAULT_ALLOC, n, false);
      Delivered got;
      std::string msg;
      int rc = GetTable(zSql, &got, &msg);
      velmoFaultReset();
      if (rc == VELMO_OK) {
        EXPECT_EQ(Comparable(expected.rows), Comparable(got.rows));
        EXPECT_EQ(expected.names, got.names);
      } else {
        EXPECT_RC(VELMO_NO_MEMORY, rc);
        EXPECT_EQ("out of memory", msg);
      }
      EXPECT_TRUE(velmo_testing::NoLeaks());
    });
    if (HasFailure()) break;
  }
}

}  // namespace
