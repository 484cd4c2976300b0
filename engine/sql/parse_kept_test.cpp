// Programs kept for texts that come back: a text run again gives what a fresh compile gives,
// whatever happened in between.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql_testing.h"
#include "velmo_testing.h"

namespace {

using sql_testing::Result;
using sql_testing::RunSql;
using velmo_testing::TempDir;

std::string Show(const Result& r) {
  std::string s = std::to_string(r.rc) + " [" + r.msg + "]";
  for (const std::string& n : r.names) s += " " + n;
  s += " :";
  for (const std::string& row : r.rows) s += " (" + row + ")";
  return s;
}

// Statements drawn at random, so that each comes back many times: between two runs of one text
// the catalog, the open transaction, the conflict default or a pragma flag may have changed.
const std::vector<std::string> kPool = {
    "insert into t(a, b) values(1, 'x')",
    "insert into t(a, b) values(2, null)",
    "insert or replace into t(k, a, b) values(3, 7, 'r')",
    "insert into t(k, a, b) values(3, 8, 'dup')",
    "insert into t(a, b) select a + 10, 's' from u",
    "update t set a = a + 1 where a < 5",
    "update t set b = b || 'y' where k = 3",
    "update or rollback t set k = 3 where k = 1",
    "update t set a = 0",
    "delete from t where a > 6",
    "delete from t where k = 2",
    "select * from t order by a, k",
    "select a, count(*) from t group by a order by a",
    "select max(a), min(b), count(*) from t",
    "select k from t where a in (select a from u) order by k",
    "select * from v order by 1",
    "select * from u order by 1",
    "select count(*) from t where a = 3",
    "create view v as select k, a from t where a > 2",
    "drop view v",
    "create table u(a)",
    "create temp table u(a, b)",
    "drop table u",
    "insert into u values(3)",
    "insert into u select a from t",
    "create index ta on t(a)",
    "drop index ta",
    "create table w(x unique)",
    "insert into w values(1)",
    "drop table w",
    "drop table t",
    "create table t(k integer primary key, a, b)",
    "create table t(b, k integer primary key, a)",
    "begin",
    "begin on conflict ignore",
    "commit",
    "rollback",
    "pragma count_changes = on",
    "pragma count_changes = off",
    "pragma full_column_names = on",
    "pragma full_column_names = off",
    "pragma empty_result_callbacks = on",
    "pragma empty_result_callbacks = off",
};

TEST(KeptProgramTest, TextsThatComeBackRunAsAFreshCompileWould) {
  TempDir dir;
  velmo* kept = velmo_connect(dir.File("kept.db").c_str(), 0, nullptr);
  velmo* fresh = velmo_connect(dir.File("fresh.db").c_str(), 0, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(fresh, nullptr);
  const std::string setup = "create table t(k integer primary key, a, b)";
  ASSERT_EQ(RunSql(kept, setup).rc, 0);
  ASSERT_EQ(RunSql(fresh, setup).rc, 0);
  std::mt19937 rng(20261214);
  int nRepeated = 0;
  std::vector<bool> seen(kPool.size());
  for (int step = 0; step < 4000; step++) {
    size_t pick = rng() % kPool.size();
    const std::string& sql = kPool[pick];
    nRepeated += seen[pick] ? 1 : 0;
    seen[pick] = true;
    // A comment makes every text of the fresh connection new, so it is always compiled.
    Result a = RunSql(kept, sql);
    Result b = RunSql(fresh, sql + " -- " + std::to_string(step));
    ASSERT_EQ(Show(a), Show(b)) << "step " << step << ": " << sql;
  }
  EXPECT_GT(nRepeated, 3000);
  for (const char* sql : {"rollback", "select * from t order by k", "select * from u order by 1"}) {
    EXPECT_EQ(Show(RunSql(kept, sql)), Show(RunSql(fresh, sql)));
  }
  velmo_disconnect(kept);
  velmo_disconnect(fresh);
}

// Another handle changes the schema behind a kept program: the program's cookie check fails as a
// fresh compile against the same catalog would, and the text compiled again sees the new table.
TEST(KeptProgramTest, ASchemaChangedByAnotherHandleIsNoticed) {
  TempDir dir;
  std::string path = dir.File("f.db");
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  ASSERT_EQ(RunSql(db, "create table t(a, b); insert into t values(1, 2)").rc, 0);
  EXPECT_EQ(Show(RunSql(db, "select * from t")), "0 [] a b : (1|2)");
  EXPECT_EQ(Show(RunSql(db, "update t set a = a + 1")), "0 [] :");

  velmo* other = velmo_connect(path.c_str(), 0, nullptr);
  ASSERT_EQ(RunSql(other, "drop table t; create table t(x); insert into t values('new')").rc, 0);
  velmo_disconnect(other);

  Result r = RunSql(db, "update t set a = a + 1");
  EXPECT_EQ(r.rc, VELMO_SCHEMA_CHANGED) << Show(r);
  EXPECT_EQ(Show(RunSql(db, "select * from t")), "0 [] x : (new)");
  EXPECT_EQ(RunSql(db, "update t set a = a + 1").msg, "no such column: a");
  velmo_disconnect(db);
}

std::vector<std::string> KeptTexts(velmo* db) {
  std::vector<std::string> texts;
  for (const KeptProgram& k : db->aKept) {
    if (k.zSql != nullptr) texts.push_back(k.zSql);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// What is kept: texts of one SELECT, INSERT, UPDATE or DELETE that ran without error, up to
// VELMO_KEPT_PROGRAMS of them, the least recently used given up first; a kept program whose run
// fails leaves no slot behind.
TEST(KeptProgramTest, WhatIsKeptAndForHowLong) {
  TempDir dir;
  velmo* db = velmo_connect(dir.File("f.db").c_str(), 0, nullptr);
  ASSERT_EQ(RunSql(db, "create table w(x unique)").rc, 0);
  EXPECT_EQ(KeptTexts(db), std::vector<std::string>{});
  for (const char* sql : {"select * from w; select 1", "explain select * from w",
                          "pragma count_changes = off", "select * from nosuch", "begin",
                          "rollback"}) {
    RunSql(db, sql);
  }
  EXPECT_EQ(KeptTexts(db), std::vector<std::string>{});

  ASSERT_EQ(RunSql(db, "insert into w values(1)").rc, 0);
  EXPECT_EQ(KeptTexts(db), std::vector<std::string>{"insert into w values(1)"});
  EXPECT_EQ(RunSql(db, "insert into w values(1)").rc, VELMO_CONSTRAINT_FAILED);
  EXPECT_EQ(KeptTexts(db), std::vector<std::string>{});

  std::vector<std::string> texts;
  for (int i = 0; i < VELMO_KEPT_PROGRAMS + 1; i++) {
    texts.push_back("select x + " + std::to_string(i) + " from w");
  }
  for (int i = 0; i < VELMO_KEPT_PROGRAMS; i++) ASSERT_EQ(RunSql(db, texts[i]).rc, 0);
  ASSERT_EQ(RunSql(db, texts[0]).rc, 0);  // now the most recently used
  ASSERT_EQ(RunSql(db, texts[VELMO_KEPT_PROGRAMS]).rc, 0);
  std::vector<std::string> expected(texts.begin(), texts.end());
  expected.erase(expected.begin() + 1);  // the least recently used
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(KeptTexts(db), expected);
  velmo_disconnect(db);
}

struct Nested {
  velmo* db;
  std::string sql;  // sent from every row's callback
  int depth = 0;
  std::vector<int> codes;
};

int SendFromCallback(void* pArg, int, char** azValue, char**) {
  Nested* p = static_cast<Nested*>(pArg);
  if (azValue == nullptr || p->depth > 0) return 0;
  p->depth++;
  char* zErr = nullptr;
  p->codes.push_back(velmo_run_fmt(p->db, p->sql.c_str(), SendFromCallback, p, &zErr, azValue[0]));
  free(zErr);
  p->depth--;
  return 0;
}

// The scanner's pattern: a query whose callback sends an UPDATE per row, the same text for
// several rows, while the query's own text, kept from a run before, is the one running. A
// callback sending the running text itself gets a program of its own.
TEST(KeptProgramTest, CallbacksSendTextsWhileTheirQueryRuns) {
  TempDir dir;
  velmo* db = velmo_connect(dir.File("f.db").c_str(), 0, nullptr);
  ASSERT_EQ(RunSql(db, "create table alg(id integer primary key, q); create table sig(id, v)").rc,
            0);
  ASSERT_EQ(RunSql(db, "insert into alg values(1, 0); insert into alg values(2, 0)").rc, 0);
  for (int i = 0; i < 30; i++) {
    std::string sql = "insert into sig values(" + std::to_string(1 + i % 2) + ", " +
                      std::to_string(i) + ")";
    ASSERT_EQ(RunSql(db, sql).rc, 0);
  }
  const char* zQuery = "select  id, v from sig order by id, v;";
  for (int round = 1; round <= 3; round++) {
    Nested n{db, "update alg set q=q+1 where id=%s", 0, {}};
    ASSERT_EQ(velmo_run(db, zQuery, SendFromCallback, &n, nullptr), 0);
    EXPECT_EQ(n.codes, std::vector<int>(30, 0));
    EXPECT_EQ(Show(RunSql(db, "select * from alg")),
              "0 [] id q : (1|" + std::to_string(15 * round) + ") (2|" +
                  std::to_string(15 * round) + ")");
  }
  Nested self{db, zQuery, 0, {}};
  ASSERT_EQ(velmo_run(db, zQuery, SendFromCallback, &self, nullptr), 0);
  EXPECT_EQ(self.codes, std::vector<int>(30, 0));
  velmo_disconnect(db);
}

// A kept program inside a BEGIN transaction must not commit it, and one kept inside must not
// leave its writes uncommitted outside.
TEST(KeptProgramTest, TransactionsChangeWhatATextCompilesTo) {
  TempDir dir;
  std::string path = dir.File("f.db");
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  ASSERT_EQ(RunSql(db, "create table t(a); insert into t values(1)").rc, 0);
  const std::string bump = "update t set a = a + 1";
  ASSERT_EQ(RunSql(db, bump).rc, 0);
  ASSERT_EQ(RunSql(db, "begin").rc, 0);
  ASSERT_EQ(RunSql(db, bump).rc, 0);
  ASSERT_EQ(RunSql(db, "rollback").rc, 0);
  EXPECT_EQ(Show(RunSql(db, "select a from t")), "0 [] a : (2)");
  ASSERT_EQ(RunSql(db, "begin").rc, 0);
  const std::string bumpMore = "update t set a = a + 10";
  ASSERT_EQ(RunSql(db, bumpMore).rc, 0);
  ASSERT_EQ(RunSql(db, "commit").rc, 0);
  ASSERT_EQ(RunSql(db, bumpMore).rc, 0);
  velmo_disconnect(db);
  db = velmo_connect(path.c_str(), 0, nullptr);
  EXPECT_EQ(Show(RunSql(db, "select a from t")), "0 [] a : (22)");
  velmo_disconnect(db);
}

// A failed allocation anywhere in the run of a kept program (or in keeping it) gives a code and
// keeps a committed state: the counter after a reopen is the one before or after the run,
// whichever the code says, and nothing leaks.
TEST(KeptProgramTest, EveryFailedAllocationInAKeptRunGivesACodeAndKeepsACommittedState) {
  TempDir dir;
  std::string path = dir.File("f.db");
  const std::string bump = "update t set a = a + 1 where k = 1";
  velmo_testing::ForEachFailedAllocation(2000, [&](int n, bool* pFired) {
    std::remove(path.c_str());
    velmo* db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(RunSql(db, "create table t(k integer primary key, a)").rc, 0);
    ASSERT_EQ(RunSql(db, "insert into t values(1, 10)").rc, 0);
    ASSERT_EQ(RunSql(db, bump).rc, 0);  // now kept
    std::vector<std::string> kept = KeptTexts(db);
    ASSERT_NE(std::find(kept.begin(), kept.end(), bump), kept.end());
    velmoFaultArm(VELMO_FAULT_ALLOC, n, false);
    int rc = RunSql(db, bump).rc;
    *pFired = velmoFaultEvents(VELMO_FAULT_ALLOC) >= n;
    EXPECT_TRUE(rc == VELMO_OK || rc == VELMO_NO_MEMORY) << rc;
    EXPECT_EQ(*pFired, rc != VELMO_OK);
    velmo_disconnect(db);
    velmoFaultReset();
    EXPECT_TRUE(velmo_testing::NoLeaks());
    velmo_malloc_failed = 0;
    db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Show(RunSql(db, "select a from t")),
              rc == VELMO_OK ? "0 [] a : (12)" : "0 [] a : (11)");
    velmo_disconnect(db);
  });
}

}  // namespace
