// Every allocation failing in turn while a join with GROUP BY and ORDER BY (and subqueries), and
// a view with CREATE TABLE AS over it, are compiled and run: the text ends with VELMO_NO_MEMORY
// or the right rows, and nothing leaks. Each attempt runs in a child, since the failure count is
// never reset; each starts from the same file.
#include "select.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sql_testing.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using sql_testing::FillTable;
using sql_testing::RunSql;
using velmo_testing::TempDir;

TEST(SelectFaultTest, EveryFailedAllocationGivesACodeAndNoLeak) {
  TempDir dir;
  std::string path = dir.File("f.db");
  const char* const kQueries[] = {
      "select t1.b, count(*), sum(t2.a) from t1, t2 where t1.a = t2.a and t1.a in "
      "(select a from t2 where a > 0) group by t1.b order by t1.b desc",
      "select x, (select count(*) from t2) from (select a from t1 union select a as x from t2) "
      "where x < 5 order by x",
      "create view fv as select a, count(*) as n from t2 group by a; "
      "create table ct as select * from fv where n > 0; select a, n from ct order by a desc",
  };
  std::vector<std::vector<std::string>> expected;
  {
    velmo* db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db);
    ASSERT_EQ(RunSql(db, "create table t1(a, b); create table t2(a, c);").rc, 0);
    ASSERT_EQ(FillTable(db, "t1", {{"1", "x"}, {"2", "y"}, {"3", "x"}, {"4", "z"}}), 0);
    ASSERT_EQ(FillTable(db, "t2", {{"1", "p"}, {"3", "q"}, {"3", "r"}, {"7", "s"}}), 0);
    ASSERT_EQ(RunSql(db, "create index t2a on t2(a);").rc, 0);
    for (const char* zSql : kQueries) expected.push_back(RunSql(db, zSql).rows);
    ASSERT_EQ(RunSql(db, "drop table ct; drop view fv;").rc, 0);
    velmo_disconnect(db);
  }
  std::vector<uint8_t> original = velmo_testing::ReadFileBytes(path);
  ASSERT_EQ(expected[0], (std::vector<std::string>{"x|3|7"}));
  ASSERT_EQ(expected[1], (std::vector<std::string>{"1|4", "2|4", "3|4", "4|4"}));
  ASSERT_EQ(expected[2], (std::vector<std::string>{"7|1", "3|2", "1|1"}));
  for (size_t q = 0; q < std::size(kQueries); q++) {
    SCOPED_TRACE(kQueries[q]);
    velmo_testing::ForEachFailedAllocation(5000, [&](int n, bool* pFired) {
      velmo_testing::WriteFileBytes(path, original);
      remove((path + "-journal").c_str());
      velmo* db = velmo_connect(path.c_str(), 0, nullptr);
      ASSERT_NE(nullptr, db);
      velmoFaultArm(VELMO_FAULT_ALLOC, n, false);
      sql_testing::Result r = RunSql(db, kQueries[q]);
      *pFired = velmoFaultEvents(VELMO_FAULT_ALLOC) >= n;
      velmoFaultReset();
      if (*pFired) {
        EXPECT_EQ(r.rc, VELMO_NO_MEMORY) << r.msg;
      } else {
        EXPECT_EQ(r.rc, VELMO_OK) << r.msg;
        EXPECT_EQ(r.rows, expected[q]);
      }
      velmo_disconnect(db);
      EXPECT_TRUE(velmo_testing::NoLeaks());
    });
  }
}

}  // namespace
