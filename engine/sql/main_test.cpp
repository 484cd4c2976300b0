/*
 * Drives whole connections over files in a temporary directory and checks what velmo_connect,
 * velmo_run and the schema load leave behind. Many tests turn the in-memory catalog into text with
 * Catalog, act, and compare; a Reopen in between rebuilds the catalog from the file, so equal
 * texts show that the stored schema and the catalog agree. Integrity checks the trees on disk that
 * the catalog names. Tests on the fixture start from a new file, while the last one does without
 * it: it fails one allocation at a time and then reopens the file to see what was committed.
 */
#include "main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "btree.h"
#include "build.h"
#include "hash.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::TempDir;

// What Collect gathers. Rows are appended, so a Rows used for a second query must be emptied
// first; names hold the columns of the latest callback.
struct Rows {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> names;
};

int Collect(void* pArg, int nColumn, char** azValue, char** azColumn) {
  Rows* p = static_cast<Rows*>(pArg);
  p->names.assign(azColumn, azColumn + nColumn);
  std::vector<std::string> row;
  for (int i = 0; i < nColumn; i++) {
    row.push_back(azValue == nullptr ? "<none>" : azValue[i] == nullptr ? "NULL" : azValue[i]);
  }
  p->rows.push_back(row);
  // Zero lets the run go on to the next row.
  return 0;
}

// Runs sql; returns the code, and the message in *pMsg when given.
int Exec(velmo* db, const std::string& sql, Rows* pRows = nullptr, std::string* pMsg = nullptr) {
  char* zErr = nullptr;
  // Stands in when the caller wants no rows, so Collect has a target in either case.
  Rows ignored;
  int rc = velmo_run(db, sql.c_str(), Collect, pRows != nullptr ? pRows : &ignored, &zErr);
  if (pMsg != nullptr) *pMsg = zErr != nullptr ? zErr : "";
  // velmo_run sets zErr to null before it does anything else, and a message left there belongs to
  // the caller; free accepts the null of a run without one.
  free(zErr);
  return rc;
}

// The catalog as text, one line per table (sorted), with its columns and indices in list order;
// root pages only when withRoots.
std::string Catalog(velmo* db, bool withRoots = true) {
  std::vector<std::string> lines;
  for (HashElem* e = velmoHashFirst(&db->tableByName); e != nullptr; e = velmoHashNext(e)) {
    const Table* t = static_cast<const Table*>(velmoHashData(e));
    std::string line = std::string(t->zName) + (t->isTemp ? " temp" : "") +
                       (t->pSelect ? " view" : "") +
                       (withRoots ? " root=" + std::to_string(t->rootPage) : "") +
                       " ipk=" + std::to_string(t->iPrimaryKey) + " (";
    for (int i = 0; i < t->nCol; i++) {
      line += std::string(i ? "," : "") + t->aCol[i].zName;
      if (t->aCol[i].zType) line += std::string(":") + t->aCol[i].zType;
      // notNull holds a conflict code, not a flag: a plain NOT NULL prints 9, ON CONFLICT IGNORE
      // prints 4, and 0 (no constraint) prints nothing.
      if (t->aCol[i].notNull) line += " notnull=" + std::to_string(t->aCol[i].notNull);
      if (t->aCol[i].zDefault) line += std::string(" default=") + t->aCol[i].zDefault;
    }
    line += ")";
    for (const Index* x = t->pIndexList; x != nullptr; x = x->pNext) {
      line += std::string(" [") + x->zName + " u=" + std::to_string(x->isUnique) +
              (withRoots ? " root=" + std::to_string(x->rootPage) : "") + " cols=";
      // Column numbers are joined without a separator, so an index on columns 0 and 1 reads
      // cols=01. This stays readable only for tables of at most ten columns.
      for (int i = 0; i < x->nColumn; i++) line += std::to_string(x->columnIdx[i]);
      line += "]";
    }
    lines.push_back(line);
  }
  // The hash walk gives no order to rely on, and a reloaded catalog may be walked differently from
  // one built statement by statement. Sorting makes the two comparable; the index order inside a
  // line is kept because tests check it.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The integrity report of db's file over every tree the catalog names ("" when sound).
std::string Integrity(velmo* db) {
  // Page 2 is the root of velmo_master. It is listed here once, and the test for roots above 2
  // below keeps that table from adding it again.
  std::vector<Pgno> roots = {2};
  for (HashElem* e = velmoHashFirst(&db->tableByName); e != nullptr; e = velmoHashNext(e)) {
    const Table* t = static_cast<const Table*>(velmoHashData(e));
    // Temporary tables live in the connection's other B-tree, so their root numbers say nothing
    // about pages of this file.
    if (t->isTemp) continue;
    if (t->rootPage > 2) roots.push_back(static_cast<Pgno>(t->rootPage));
    for (const Index* x = t->pIndexList; x != nullptr; x = x->pNext) {
      roots.push_back(static_cast<Pgno>(x->rootPage));
    }
  }
  char* zReport = nullptr;
  // An EXPECT, since the fatal ASSERT macros of GoogleTest cannot be used in a function that
  // returns a value.
  EXPECT_RC(VELMO_OK, velmoBtCheckIntegrity(db->pMainBtree, roots.data(),
                                            static_cast<int>(roots.size()), &zReport));
  std::string report = zReport != nullptr ? zReport : "";
  velmoMemFree(zReport);
  return report;
}

// Gives each test its own directory, database file and open connection. A test that opens further
// connections must close them itself, as TearDown disconnects db_ alone.
class MainTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Open(); }
  void TearDown() override { velmo_disconnect(db_); }

  // Also used to open a second connection to the same file. A successful open must leave no
  // message, because velmo_connect clears it before returning.
  velmo* Open() {
    char* zErr = nullptr;
    velmo* db = velmo_connect(path_.c_str(), 0, &zErr);
    EXPECT_NE(nullptr, db) << (zErr ? zErr : "");
    EXPECT_EQ(nullptr, zErr);
    free(zErr);
    return db;
  }
  // Disconnecting frees the whole catalog and discards an open transaction, so what the new
  // connection shows comes from the file. Table and Index pointers taken before this call are
  // dangling afterwards.
  void Reopen() {
    velmo_disconnect(db_);
    db_ = Open();
  }

  // Must be declared before path_, whose initialiser calls dir_.File; members are initialised in
  // order of declaration.
  TempDir dir_;
  std::string path_ = dir_.File("test.db");
  velmo* db_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(MainTest, NewFileHoldsOnlyTheSchemaTable) {
  EXPECT_TRUE(velmo_testing::FileExists(path_));
  EXPECT_EQ(2, db_->fileFormat);
  EXPECT_EQ(0, db_->schemaCookie);
  // The schema callback also puts 2000 in place of a stored cache size of 0.
  EXPECT_EQ(2000, db_->cacheSize);
  // This one line comes from the fixed row that velmoLoadSchema hands to its own callback, since
  // the file holds no row for the schema table. An ipk of -1 means no INTEGER PRIMARY KEY column.
  EXPECT_EQ("velmo_master root=2 ipk=-1 (type:text,name:text,tbl_name:text,rootpage:integer,"
            "sql:text)\n",
            Catalog(db_));
  // The upper-case spelling shows that table lookup ignores case. The read-only mark is set by
  // velmoLoadSchema after the definition is parsed.
  EXPECT_TRUE(velmoTableLookup(db_, "VELMO_MASTER")->isReadOnly);
}

TEST_F(MainTest, OpenRefusesFilesThatAreNoDatabase) {
  struct Case {
    const char* zWhat;
    std::vector<uint8_t> bytes;
    const char* zMessage;
  };
  std::vector<uint8_t> text(4096, 'x');
  std::vector<uint8_t> format3;
  {
    // A real database, with a table, whose file format meta value says 3.
    std::string f3 = dir_.File("f3.db");
    velmo* db = velmo_connect(f3.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db);
    // The table is needed: velmoLoadSchema sets the format to 2 when the catalog counts no tables,
    // so an empty file would be accepted whatever its meta value says.
    ASSERT_RC(VELMO_OK, Exec(db, "CREATE TABLE t(a)"));
    velmo_disconnect(db);
    Btree* pBt = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpen(f3.c_str(), 10, &pBt));
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
    int aMeta[VELMO_N_BTREE_META];
    ASSERT_RC(VELMO_OK, velmoBtGetMeta(pBt, aMeta));
    // The schema program reads the file format as cookie 1, and slot 0 of this array is the count
    // of free pages, so cookie 1 sits in slot 2.
    aMeta[2] = 3;
    ASSERT_RC(VELMO_OK, velmoBtSetMeta(pBt, aMeta));
    ASSERT_RC(VELMO_OK, velmoBtCommit(pBt));
    velmoBtClose(pBt);
    // Read only after the close, so the bytes are those of a finished file. They serve both as
    // input and as the expected content after the refusal.
    format3 = velmo_testing::ReadFileBytes(f3);
  }
  const Case cases[] = {
      {"text file", text, "database disk image is malformed"},
      {"file format 3", format3, "unsupported file format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zWhat);
    std::string path = dir_.File("bad.db");
    velmo_testing::WriteFileBytes(path, c.bytes);
    char* zErr = nullptr;
    // A failed connect returns null and keeps its message, which the caller frees.
    EXPECT_EQ(nullptr, velmo_connect(path.c_str(), 0, &zErr));
    EXPECT_STREQ(c.zMessage, zErr);
    free(zErr);
    EXPECT_EQ(c.bytes, velmo_testing::ReadFileBytes(path)) << "a refused file is left alone";
  }
  char* zErr = nullptr;
  // Here velmoBtOpen itself fails, before any schema is read, so the message carries the path
  // instead of a reason.
  EXPECT_EQ(nullptr, velmo_connect(dir_.File("no/such/dir/x.db").c_str(), 0, &zErr));
  EXPECT_EQ("unable to open database: " + dir_.File("no/such/dir/x.db"), std::string(zErr));
  free(zErr);
}

// ---------------------------------------------------------------------------------------------
// The run loop

TEST_F(MainTest, RunLoopMessages) {
  struct Case {
    const char* zSql;
    int rc;
    const char* zMessage;
  };
  // The cases share one connection and depend on their order: the third creates table a, which
  // later ones collide with. Names are echoed as written, quotes included, though 'A' still
  // matches a. After a failing statement the run goes on: two failing drops report the first,
  // while a failing drop followed by a failing CREATE reports the CREATE.
  const Case cases[] = {
      {"", VELMO_OK, ""},
      {"  -- only a comment\n  ;;  ", VELMO_OK, ""},
      {"CREATE TABLE a(x)", VELMO_OK, ""},  // no closing ";"
      {"CREATE TABLE b(x) garbage", VELMO_LOGIC, "near \"garbage\": syntax error"},
      {"CREATE TABLE c(x);  #", VELMO_LOGIC, "unrecognized token: \"#\""},
      {"CREATE TABLE d(x", VELMO_LOGIC, "near \"x\": syntax error"},
      {"DROP TABLE nope", VELMO_LOGIC, "no such table: nope"},
      {"DROP TABLE nope1; DROP TABLE nope2;", VELMO_LOGIC, "no such table: nope1"},
      {"DROP TABLE nope1; CREATE TABLE a(z);", VELMO_LOGIC, "table a already exists"},
      {"CREATE TABLE a(y)", VELMO_LOGIC, "table a already exists"},
      {"CREATE TABLE 'A'(y)", VELMO_LOGIC, "table 'A' already exists"},
      {"DROP INDEX [no idx]", VELMO_LOGIC, "no such index: [no idx]"},
      {"DROP TABLE velmo_master", VELMO_LOGIC, "table velmo_master may not be dropped"},
      {"CREATE INDEX i ON velmo_master(name)", VELMO_LOGIC,
       "table velmo_master may not have new indices added"},
      {"CREATE TABLE e(a PRIMARY KEY, b PRIMARY KEY)", VELMO_LOGIC,
       "table \"e\" has more than one primary key"},
      {"CREATE INDEX i ON a(nope)", VELMO_LOGIC, "table a has no column named nope"},
      {"CREATE INDEX a ON a(x)", VELMO_LOGIC, "there is already a table named a"},
      {"CREATE TABLE f(x UNIQUE, PRIMARY KEY(y))", VELMO_LOGIC, "table f has no column named y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zSql);
    std::string msg;
    EXPECT_RC(c.rc, Exec(db_, c.zSql, nullptr, &msg));
    EXPECT_EQ(c.zMessage, msg);
  }
  // Statements completed before a failing token still ran; the others changed nothing.
  EXPECT_NE(nullptr, velmoTableLookup(db_, "a"));
  EXPECT_NE(nullptr, velmoTableLookup(db_, "c"));
  for (const char* zName : {"b", "d", "e", "f"}) EXPECT_EQ(nullptr, velmoTableLookup(db_, zName));
  // The UNIQUE on x comes before the bad PRIMARY KEY(y), so this checks that the failed statement
  // left no index name behind.
  EXPECT_EQ(nullptr, velmoIndexLookup(db_, "(f autoindex 1)"));
  EXPECT_EQ("", Integrity(db_));
  std::string before = Catalog(db_);
  Reopen();
  EXPECT_EQ(before, Catalog(db_));
}

TEST_F(MainTest, SyntaxErrorAfterADefaultReductionLeavesTheCatalogAlone) {
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE t(a); CREATE INDEX i ON t(a);"));
  std::string before = Catalog(db_);
  // In these texts a complete statement comes before the unexpected token, so the parser may
  // already have acted on it when the error shows up. The catalog must come out unchanged all the
  // same.
  for (const char* zSql : {"DROP TABLE t garbage", "DROP INDEX i garbage", "DROP TABLE t 5",
                           "BEGIN; DROP TABLE t garbage", "CREATE TABLE u(a) x"}) {
    SCOPED_TRACE(zSql);
    EXPECT_RC(VELMO_LOGIC, Exec(db_, zSql));
    // The case with BEGIN has already opened its transaction when the DROP fails, and it must end
    // before the catalog is compared.
    if (db_->flags & VELMO_TransOpen) {
      ASSERT_RC(VELMO_OK, Exec(db_, "ROLLBACK"));
    }
    // A committed schema change makes pending catalog changes final. If the failed DROP had left
    // one behind, this commit would carry it out and the comparison below would show it.
    ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE probe(x); DROP TABLE probe;"));
    EXPECT_EQ(before, Catalog(db_));
  }
  Reopen();
  EXPECT_EQ(before, Catalog(db_));
}

// ---------------------------------------------------------------------------------------------
// Catalog rules

TEST_F(MainTest, PrimaryKeysAndUniqueColumnsMakeTheRightIndices) {
  struct Case {
    const char* zSql;
    const char* zCatalogLine;
  };
  // Only a type that is exactly INTEGER, in either case, makes the key the record number (ipk=0);
  // INT and INTEGER(10) get an automatic index. The u value is the conflict code: 9 when none is
  // given, 4 for IGNORE, 5 for REPLACE. For t5 the newest index is listed first.
  const Case cases[] = {
      {"CREATE TABLE t1(a INTEGER PRIMARY KEY, b)", "t1 ipk=0 (a:INTEGER,b)"},
      {"CREATE TABLE t2(a integer primary key)", "t2 ipk=0 (a:integer)"},
      {"CREATE TABLE t3(a INT PRIMARY KEY)", "t3 ipk=-1 (a:INT) [(t3 autoindex 1) u=9 cols=0]"},
      {"CREATE TABLE t4(a INTEGER(10) PRIMARY KEY)",
       "t4 ipk=-1 (a:INTEGER(10)) [(t4 autoindex 1) u=9 cols=0]"},
      {"CREATE TABLE t5(a UNIQUE, b UNIQUE, PRIMARY KEY(a,b))",
       "t5 ipk=-1 (a,b) [(t5 autoindex 3) u=9 cols=01] [(t5 autoindex 2) u=9 cols=1] "
       "[(t5 autoindex 1) u=9 cols=0]"},
      {"CREATE TABLE t6(a, b, PRIMARY KEY(b) ON CONFLICT REPLACE, UNIQUE(a) ON CONFLICT IGNORE)",
       "t6 ipk=-1 (a,b) [(t6 autoindex 2) u=4 cols=0] [(t6 autoindex 1) u=5 cols=1]"},
      {"CREATE TABLE t7(a, a, b VARCHAR ( 10 ) NOT NULL DEFAULT 'x', c DOUBLE PRECISION(8) "
       "DEFAULT -5, d UNSIGNED INTEGER NOT NULL ON CONFLICT IGNORE)",
       "t7 ipk=-1 (a,a,b:VARCHAR(10) notnull=9 default=x,c:DOUBLEPRECISION(8) "
       "default=-5,d:UNSIGNED notnull=4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zSql);
    ASSERT_RC(VELMO_OK, Exec(db_, c.zSql));
  }
  // Root pages are left out because they depend on which tables were created earlier; each
  // expected line is then searched for as a substring.
  std::string catalog = Catalog(db_, false);
  for (const Case& c : cases) EXPECT_NE(std::string::npos, catalog.find(c.zCatalogLine)) << catalog;
  EXPECT_EQ("", Integrity(db_));
  // Roots count here: an automatic index has no stored SQL, so on reload its row merely supplies
  // the root page for the index that CREATE TABLE rebuilt.
  std::string withRoots = Catalog(db_);
  Reopen();
  EXPECT_EQ(withRoots, Catalog(db_));
}

TEST_F(MainTest, ReplaceIndicesComeLastAndLoseTheirActionOnReload) {
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE t(a, b, c);"
                               "CREATE UNIQUE INDEX r1 ON t(a) ON CONFLICT REPLACE;"
                               "CREATE INDEX p1 ON t(b);"
                               "CREATE UNIQUE INDEX r2 ON t(c) ON CONFLICT REPLACE;"
                               "CREATE UNIQUE INDEX u1 ON t(a, c);"));
  Table* t = velmoTableLookup(db_, "t");
  std::string order;
  for (Index* x = t->pIndexList; x != nullptr; x = x->pNext) {
    order += std::string(x->zName) + ":" + std::to_string(x->isUnique) + " ";
  }
  // A new index goes to the front, but a REPLACE one goes behind those that are not REPLACE: r1;
  // p1 r1; p1 r2 r1; u1 p1 r2 r1.
  EXPECT_EQ("u1:2 p1:0 r2:5 r1:5 ", order);
  Reopen();
  order.clear();
  // Looked up again because Reopen has freed the table t points to. With the REPLACE action gone,
  // each index goes to the front: r1; p1 r1; r2 p1 r1; u1 r2 p1 r1.
  for (Index* x = velmoTableLookup(db_, "t")->pIndexList; x != nullptr; x = x->pNext) {
    order += std::string(x->zName) + ":" + std::to_string(x->isUnique) + " ";
  }
  EXPECT_EQ("u1:2 r2:2 p1:0 r1:2 ", order) << "ON CONFLICT is not part of the stored text";
}

TEST_F(MainTest, TemporaryTablesStayOutOfTheFileAndHideMainTables) {
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE m(a)"));
  int cookie = db_->schemaCookie;
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TEMP TABLE t(a UNIQUE); CREATE INDEX ti ON t(a);"));
  // The cookie tells other connections that the file's schema changed, so creating temporary
  // objects must not move it.
  EXPECT_EQ(cookie, db_->schemaCookie);
  EXPECT_TRUE(velmoTableLookup(db_, "t")->isTemp);

  // Another connection makes a main table t; after a reload ours still sees the temporary one.
  char* zErr = nullptr;
  velmo* other = velmo_connect(path_.c_str(), 0, &zErr);
  ASSERT_NE(nullptr, other) << zErr;
  std::string msg;
  ASSERT_RC(VELMO_OK, Exec(other, "CREATE TABLE t(x, y, z); CREATE INDEX mi ON t(y);", nullptr, &msg))
      << msg;
  velmo_disconnect(other);
  // The other connection has changed the cookie in the file. This run fails on the mismatch, and
  // velmo_run then empties the catalog except for temporary tables.
  EXPECT_RC(VELMO_SCHEMA_CHANGED, Exec(db_, "CREATE TABLE n(a)", nullptr, &msg));
  EXPECT_EQ("database schema has changed", msg);
  // The same statement now succeeds, because velmo_run finds the schema unloaded and reads it
  // again before parsing.
  EXPECT_RC(VELMO_OK, Exec(db_, "CREATE TABLE n(a)", nullptr, &msg)) << msg;
  Table* t = velmoTableLookup(db_, "t");
  ASSERT_NE(nullptr, t);
  EXPECT_TRUE(t->isTemp);
  EXPECT_EQ(1, t->nCol);
  EXPECT_NE(nullptr, velmoIndexLookup(db_, "ti"));
  EXPECT_EQ(nullptr, velmoIndexLookup(db_, "mi")) << "an index of a hidden main table stays out";
  EXPECT_NE(nullptr, velmoTableLookup(db_, "n"));
  // The temporary table ends with its connection, so the main table t that it hid comes into view.
  Reopen();
  t = velmoTableLookup(db_, "t");
  ASSERT_NE(nullptr, t);
  EXPECT_FALSE(t->isTemp);
  EXPECT_EQ(3, t->nCol);
  EXPECT_NE(nullptr, velmoIndexLookup(db_, "mi"));
}

TEST_F(MainTest, TransactionsCommitAndRollBackTheCatalog) {
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE keep(a UNIQUE); CREATE INDEX ki ON keep(a);"));
  std::string start = Catalog(db_);
  int cookie = db_->schemaCookie;

  // Covers both kinds of undo: created tables must vanish, and dropped ones must return. The index
  // ki is dropped on its own before its table, so it has to be put back into the list of a table
  // that is itself restored.
  ASSERT_RC(VELMO_OK, Exec(db_, "BEGIN; CREATE TABLE n1(a); CREATE TABLE n2(b UNIQUE);"
                               "DROP INDEX ki; DROP TABLE keep;"));
  EXPECT_EQ(nullptr, velmoTableLookup(db_, "keep"));
  EXPECT_NE(nullptr, velmoTableLookup(db_, "n2"));
  ASSERT_RC(VELMO_OK, Exec(db_, "ROLLBACK"));
  // The text includes index order and root pages, so the rollback must restore both exactly.
  EXPECT_EQ(start, Catalog(db_));
  EXPECT_EQ(cookie, db_->schemaCookie);
  EXPECT_EQ("", Integrity(db_));
  Reopen();
  EXPECT_EQ(start, Catalog(db_));

  // Committed: two schema changes of one transaction write one new cookie.
  ASSERT_RC(VELMO_OK, Exec(db_, "BEGIN TRANSACTION x; CREATE TABLE n1(a);"));
  // Read while the transaction is still open: the new cookie is already chosen, but becomes
  // schemaCookie only on commit.
  int next = db_->nextCookie;
  EXPECT_NE(cookie, next);
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE n2(a); DROP TABLE keep; END;"));
  EXPECT_EQ(next, db_->schemaCookie);
  std::string committed = Catalog(db_);
  EXPECT_EQ(nullptr, velmoTableLookup(db_, "keep"));
  EXPECT_EQ(nullptr, velmoIndexLookup(db_, "ki"));
  EXPECT_EQ("", Integrity(db_));
  Reopen();
  EXPECT_EQ(next, db_->schemaCookie);
  EXPECT_EQ(committed, Catalog(db_));
  EXPECT_RC(VELMO_OK, Exec(db_, "COMMIT; ROLLBACK; END TRANSACTION;")) << "no transaction: no-ops";
}

TEST_F(MainTest, DisconnectRollsBackAnOpenTransaction) {
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE a(x)"));
  std::string before = Catalog(db_);
  // Leaves the transaction open on purpose. Table a is then out of the name hash and waits among
  // the pending drops, which velmoResetSchema has to free on disconnect.
  ASSERT_RC(VELMO_OK, Exec(db_, "BEGIN; CREATE TABLE b(x); DROP TABLE a;"));
  Reopen();
  EXPECT_EQ(before, Catalog(db_));
}

// A run keeps the file locked through its callbacks: the updates a callback sends each commit
// on their own, and another connection gets in only when the run is over.
TEST_F(MainTest, RunHoldsTheLockThroughItsCallbacks) {
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE t(id INTEGER PRIMARY KEY, q); INSERT INTO t VALUES(1,0);"
                                "INSERT INTO t VALUES(2,0); INSERT INTO t VALUES(3,0);"));
  // Opened before the outer run starts, so the lock is met by its updates and not by its connect.
  velmo* other = Open();
  struct Ctx {
    velmo* db;
    velmo* other;
    std::vector<int> otherCodes;
  } ctx{db_, other, {}};
  // A lambda without captures, so that it converts to the plain callback pointer; its state
  // travels through pArg.
  auto onRow = [](void* pArg, int, char** azValue, char**) {
    Ctx* c = static_cast<Ctx*>(pArg);
    // A nested run on the same connection: nestingDepth is already above zero, so it neither takes
    // nor releases the held lock.
    EXPECT_RC(VELMO_OK, velmo_run_fmt(c->db, "update t set q=q+1 where id=%d", nullptr, nullptr,
                                      nullptr, atoi(azValue[0])));
    c->otherCodes.push_back(velmo_run(c->other, "update t set q=100", nullptr, nullptr, nullptr));
    return 0;
  };
  ASSERT_RC(VELMO_OK, velmo_run(db_, "select id from t order by id", onRow, &ctx, nullptr));
  EXPECT_EQ(std::vector<int>(3, VELMO_DB_LOCKED), ctx.otherCodes);
  Rows rows;
  ASSERT_RC(VELMO_OK, Exec(other, "select id, q from t", &rows));
  // Each q is 1: the three nested updates took effect, and none of the refused q=100 updates did.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "1"}, {"3", "1"}}), rows.rows);
  ASSERT_RC(VELMO_OK, Exec(other, "update t set q=q+10 where id=2"));
  rows = {};
  ASSERT_RC(VELMO_OK, Exec(db_, "select q from t where id=2", &rows));
  // The value is 1 from the callback plus 10 from the other connection, so db_ must notice the
  // foreign commit and not answer from stale pages.
  EXPECT_EQ("11", rows.rows.at(0).at(0));
  velmo_disconnect(other);
}

TEST_F(MainTest, ExplainListsTheProgramAndLeavesTheCatalogAlone) {
  std::string before = Catalog(db_);
  int cookie = db_->schemaCookie;
  Rows rows;
  ASSERT_RC(VELMO_OK, Exec(db_, "EXPLAIN CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)", &rows));
  // In the table, S stands for the current cookie, N for a new one that is not compared, and ptr
  // for a printed address. The table's row number is taken and filled with a placeholder before
  // the index row is written. In stored order the CREATE TABLE thus comes first on load, and the
  // index row finds its index.
  const char* const expected[][4] = {
      {"Transaction", "0", "0", "NULL"},  {"VerifyCookie", "S", "0", "NULL"},
      {"Integer", "2", "0", "NULL"},      {"SetCookie", "0", "1", "NULL"},
      {"OpenWrite", "0", "2", "velmo_master"}, {"NewRecno", "0", "0", "NULL"},
      {"Dup", "0", "0", "NULL"},          {"String", "0", "0", "NULL"},
      {"PutIntKey", "0", "0", "NULL"},    {"NewRecno", "0", "0", "NULL"},
      {"String", "0", "0", "index"},      {"String", "0", "0", "(t autoindex 1)"},
      {"String", "0", "0", "t"},          {"CreateIndex", "0", "0", "ptr"},
      {"String", "0", "0", "NULL"},       {"MakeRecord", "5", "0", "NULL"},
      {"PutIntKey", "0", "0", "NULL"},    {"CreateTable", "0", "0", "ptr"},
      {"Pull", "1", "0", "NULL"},         {"String", "0", "0", "table"},
      {"String", "0", "0", "t"},          {"String", "0", "0", "t"},
      {"Dup", "4", "0", "NULL"},
      {"String", "0", "0", "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)"},
      {"MakeRecord", "5", "0", "NULL"},   {"PutIntKey", "0", "0", "NULL"},
      {"Integer", "N", "0", "NULL"},      {"SetCookie", "0", "0", "NULL"},
      {"Close", "0", "0", "NULL"},        {"Commit", "0", "0", "NULL"},
  };
  // Fatal on a mismatch, since the loop below uses the row number to index expected.
  ASSERT_EQ(std::size(expected), rows.rows.size());
  EXPECT_EQ((std::vector<std::string>{"addr", "opcode", "p1", "p2", "p3"}), rows.names);
  for (size_t i = 0; i < rows.rows.size(); i++) {
    SCOPED_TRACE(i);
    const std::vector<std::string>& r = rows.rows[i];
    EXPECT_EQ(std::to_string(i), r[0]);
    EXPECT_EQ(expected[i][0], r[1]);
    if (std::string(expected[i][1]) == "S") {
      EXPECT_EQ(std::to_string(cookie), r[2]);
    } else if (std::string(expected[i][1]) != "N") {
      EXPECT_EQ(expected[i][1], r[2]);
    }
    EXPECT_EQ(expected[i][2], r[3]);
    if (std::string(expected[i][3]) == "ptr") {
      // Searching backwards from position 0 is a prefix test; the address after it differs from
      // run to run.
      EXPECT_EQ(0u, r[4].rfind("ptr(0x", 0)) << r[4];
    } else {
      EXPECT_EQ(expected[i][3], r[4]);
    }
  }
  EXPECT_EQ(before, Catalog(db_));
  EXPECT_EQ(cookie, db_->schemaCookie);
  // Compiling the statement picks a new cookie for the listing, and that choice must not outlive
  // an EXPLAIN.
  EXPECT_EQ(cookie, db_->nextCookie);
}

TEST_F(MainTest, ExplainOfCreateIndexListsItsFillingLoop) {
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE t(a, b)"));
  int root = velmoTableLookup(db_, "t")->rootPage;
  int cookie = db_->schemaCookie;
  std::string before = Catalog(db_);
  Rows rows;
  ASSERT_RC(VELMO_OK, Exec(db_, "EXPLAIN CREATE UNIQUE INDEX i ON t(b, a);", &rows));
  std::string listing;
  for (const auto& r : rows.rows) {
    listing += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " +
               (r[4].rfind("ptr(", 0) == 0 ? "ptr" : r[4]) + "\n";
  }
  std::string s = std::to_string(cookie), rt = std::to_string(root);
  // Row 23 loads the new cookie, whose value is not known beforehand, so it is taken from the
  // listing itself. A listing that is too short gives "?" and fails the comparison instead of
  // reading past the end.
  std::string n = rows.rows.size() > 23 ? rows.rows[23][2] : "?";
  // Addresses 15 to 20 are the filling loop: record number, column 1 (b), column 0 (a), key,
  // insertion, then back to 15. The columns follow the index's order (b, a), not the table's.
  // Rewind goes to 21 when the table is empty.
  EXPECT_EQ("0 Transaction 0 0 NULL\n1 VerifyCookie " + s + " 0 NULL\n" +
                "2 OpenWrite 0 2 velmo_master\n3 NewRecno 0 0 NULL\n4 String 0 0 index\n"
                "5 String 0 0 i\n6 String 0 0 t\n7 CreateIndex 0 0 ptr\n8 Dup 0 0 NULL\n"
                "9 OpenWrite 1 0 NULL\n10 String 0 0 CREATE UNIQUE INDEX i ON t(b, a)\n"
                "11 MakeRecord 5 0 NULL\n12 PutIntKey 0 0 NULL\n13 Open 2 " + rt + " t\n"
                "14 Rewind 2 21 NULL\n15 Recno 2 0 NULL\n16 Column 2 1 NULL\n"
                "17 Column 2 0 NULL\n18 MakeIdxKey 2 0 NULL\n19 IdxPut 1 1 NULL\n"
                "20 Next 2 15 NULL\n21 Close 2 0 NULL\n22 Close 1 0 NULL\n23 Integer " + n +
                " 0 NULL\n24 SetCookie 0 0 NULL\n25 Close 0 0 NULL\n26 Commit 0 0 NULL\n",
            listing);
  EXPECT_NE(s, n);
  EXPECT_EQ(before, Catalog(db_));
}

TEST_F(MainTest, DropRemovesRowsAndTrees) {
  // Table u stays, so the integrity check afterwards sees a live tree beside the freed pages.
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE t(a UNIQUE, b); CREATE INDEX tb ON t(b);"
                               "CREATE TABLE u(x);"));
  ASSERT_RC(VELMO_OK, Exec(db_, "DROP TABLE t"));
  EXPECT_EQ(nullptr, velmoTableLookup(db_, "t"));
  EXPECT_EQ(nullptr, velmoIndexLookup(db_, "tb"));
  EXPECT_EQ(nullptr, velmoIndexLookup(db_, "(t autoindex 1)"));
  int aMeta[VELMO_N_BTREE_META];
  ASSERT_RC(VELMO_OK, velmoBtGetMeta(db_->pMainBtree, aMeta));
  EXPECT_EQ(3, aMeta[0]) << "the table's and both indices' pages are free";
  EXPECT_EQ("", Integrity(db_));
  std::string after = Catalog(db_);
  Reopen();
  EXPECT_EQ(after, Catalog(db_));
  ASSERT_RC(VELMO_OK, Exec(db_, "CREATE TABLE t(a)")) << "the name is free again";
}

// ---------------------------------------------------------------------------------------------
// Running out of memory

// Fails the n-th allocation of opening a connection and running a CREATE, for every n until one
// run sees no failure. Each attempt runs in a child, since the failure count is never reset.
TEST(MainFaultTest, EveryFailedAllocationGivesACodeAndKeepsTheFileSound) {
  TempDir dir;
  std::string path = dir.File("f.db");
  {
    velmo* db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db);
    ASSERT_RC(VELMO_OK, Exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE);"
                                "CREATE INDEX tb ON t(b);"));
    velmo_disconnect(db);
  }
  // Written back before each attempt, so every n meets the same file and the same sequence of
  // allocations.
  std::vector<uint8_t> original = velmo_testing::ReadFileBytes(path);
  const char* zCreate = "CREATE TABLE u(x UNIQUE, y, PRIMARY KEY(x, y)); CREATE INDEX uy ON u(y);";
  velmo_testing::ForEachFailedAllocation(5000, [&](int n, bool* pFired) {
    velmo_testing::WriteFileBytes(path, original);
    velmoFaultArm(VELMO_FAULT_ALLOC, n, false);
    char* zErr = nullptr;
    velmo* db = velmo_connect(path.c_str(), 0, &zErr);
    // These starting values fit a connect that returns null, which in this setup only a failed
    // allocation explains.
    int rc = VELMO_NO_MEMORY;
    bool fired = true;
    if (db == nullptr) {
      std::string msg = zErr != nullptr ? zErr : "";
      // A failure inside velmoBtOpen is reported as a file that cannot be opened; one in the
      // connection's own memory or the schema load gives the other message.
      EXPECT_TRUE(msg == "out of memory" || msg == "unable to open database: " + path) << msg;
    } else {
      rc = Exec(db, zCreate);
      EXPECT_TRUE(rc == VELMO_OK || rc == VELMO_NO_MEMORY) << rc;
      // Tells whether the attempt got as far as allocation n: with 9 allocations and n = 10 it is
      // false, which ends the search. It must be read before velmoFaultReset.
      fired = velmoFaultEvents(VELMO_FAULT_ALLOC) >= n;
      velmo_disconnect(db);
    }
    free(zErr);
    velmoFaultReset();
    EXPECT_TRUE(velmo_testing::NoLeaks());
    // Holds both ways: a failed allocation must surface as an error code, and an error code must
    // have a failed allocation behind it.
    EXPECT_EQ(fired, rc != VELMO_OK);
    // The file holds a committed state (before, between or after the two statements) and is
    // sound.
    velmo_malloc_failed = 0;
    // velmo_connect gives up while velmo_malloc_failed is set, so the flag is cleared first; this
    // connection runs without injected failures.
    db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db);
    EXPECT_NE(nullptr, velmoTableLookup(db, "t"));
    Table* u = velmoTableLookup(db, "u");
    if (rc == VELMO_OK) {
      ASSERT_NE(nullptr, u);
      EXPECT_NE(nullptr, velmoIndexLookup(db, "uy"));
    } else if (velmoIndexLookup(db, "uy") != nullptr) {
      // Each statement is its own transaction: the table may have been committed before the
      // index statement failed, never the index without the table.
      EXPECT_NE(nullptr, u);
    }
    EXPECT_EQ("", Integrity(db));
    velmo_disconnect(db);
    *pFired = fired;
  });
}

}  // namespace
