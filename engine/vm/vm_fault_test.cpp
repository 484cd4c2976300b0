// Runs that fail midway: a failed allocation at each allocation of a writing program in turn, a
// failed write or sync at each write or sync, and runs that end by their own error action. After
// every run the program has returned a code, closed its cursors and settled the transaction:
// no page stays referenced, the file is unlocked and, reopened, holds exactly the last committed
// state (or the state the run committed) and passes the integrity check.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "btree.h"
#include "util.h"
#include "velmo_internal.h"
#include "btree_test_util.h"
#include "velmo_testing.h"
#include "vm.h"

namespace {

using velmo_testing::DescribeCode;
using velmo_testing::EnvInt;
using velmo_testing::ReadFileBytes;
using velmo_testing::RunInChild;
using velmo_testing::TempDir;
using velmo_testing::WriteFileBytes;
using Tree = std::map<std::string, std::string>;

constexpr Pgno kTable = 3;
constexpr Pgno kIndex = 4;
const Pgno kRoots[] = {2, kTable, kIndex};

Tree readTree(Btree* pBt, Pgno root) {
  return velmo_testing::ReadBtree(pBt, root);
}

// The trees of the file at path, after a silent integrity check.
std::vector<Tree> readFile(const std::string& path) {
  std::vector<Tree> trees;
  Btree* pBt = nullptr;
  EXPECT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 50, &pBt));
  if (pBt == nullptr) return trees;
  for (Pgno root : kRoots) trees.push_back(readTree(pBt, root));
  char* zReport = nullptr;
  EXPECT_RC(VELMO_OK, velmoBtCheckIntegrity(pBt, kRoots, 3, &zReport));
  EXPECT_EQ(nullptr, zReport) << zReport;
  velmoMemFree(zReport);
  (void)velmoBtClose(pBt);
  return trees;
}

int gCommitHook = 0;
int gRollbackHook = 0;
void commitHook(velmo*) {
  gCommitHook++;
}
void rollbackHook(velmo*) {
  gRollbackHook++;
}

// A connection record around one open file, with counting schema hooks.
struct Conn {
  velmo db;
  explicit Conn(const std::string& path, int nCache) {
    memset(&db, 0, sizeof db);
    velmoHashSetup(&db.tableByName, VELMO_HASH_STRING, 0);
    velmoHashSetup(&db.indexByName, VELMO_HASH_STRING, 0);
    velmoHashSetup(&db.tblDrop, VELMO_HASH_POINTER, 0);
    velmoHashSetup(&db.idxDrop, VELMO_HASH_POINTER, 0);
    velmoHashSetup(&db.functionByName, VELMO_HASH_STRING, 1);
    db.defaultConflict = VELMO_CONFLICT_DEFAULT;
    db.xCommitSchema = commitHook;
    db.xRollbackSchema = rollbackHook;
    EXPECT_RC(VELMO_OK, velmoBtOpen(path.c_str(), nCache, &db.pMainBtree));
  }
  ~Conn() {
    if (db.pMainBtree != nullptr) (void)velmoBtClose(db.pMainBtree);
    velmoHashReset(&db.tableByName);
    velmoHashReset(&db.indexByName);
    velmoHashReset(&db.tblDrop);
    velmoHashReset(&db.idxDrop);
    velmoHashReset(&db.functionByName);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

// Nothing referenced, nothing locked, no transaction, no cursor.
void expectSettled(Btree* pBt) {
  EXPECT_EQ(nullptr, pBt->cursorList);
  EXPECT_FALSE(pBt->inWrite);
  EXPECT_EQ(0, velmopager_counters(pBt->pPager)[0]) << "pages still referenced";
  EXPECT_EQ(VELMO_UNLOCK, velmopager_counters(pBt->pPager)[4]) << "file still locked";
}

// An aggregate counting its steps in a context of 8 bytes.
void stepCount(velmo_fn_context* pCtx, int, const char**) {
  if (auto* p = static_cast<int*>(velmo_agg_context(pCtx, 8))) ++*p;
}
void finalCount(velmo_fn_context* pCtx) {
  auto* p = static_cast<int*>(velmo_agg_context(pCtx, 8));
  velmo_result_int(pCtx, p != nullptr ? *p : 0);
}
FuncDef gCount = {nullptr, stepCount, finalCount, 0, nullptr, nullptr};

int countRows(void* pArg, int, char**, char**) {
  ++*static_cast<int*>(pArg);
  return 0;
}

const char kLongText[] =
    "a field long enough to need a heap block and to fill pages quickly, so that the inserts "
    "split pages of both trees and the file grows by several pages in one transaction: ";

// Inserts nRow rows (r % 7, kLongText r, r) with index entries on field 0 and a copy of field 0
// in a temporary table, puts every row into the sorter and a group per r % 7 into the
// aggregator, delivers both, and commits.
void buildWriter(Vm* p, int nRow) {
  velmoVmAddOp(p, OP_Transaction, 0, 0);
  velmoVmAddOp(p, OP_OpenWrite, 0, kTable);
  velmoVmAddOp(p, OP_OpenWrite, 1, kIndex);
  velmoVmAddOp(p, OP_AggReset, 0, 1);
  velmoVmAddOp(p, OP_AggInit, 0, 0);
  velmoVmChangeP3(p, -1, reinterpret_cast<char*>(&gCount), P3_POINTER);
  velmoVmAddOp(p, OP_OpenTemp, 2, 0);
  velmoVmAddOp(p, OP_Integer, nRow, 0);
  velmoVmAddOp(p, OP_MemStore, 0, 1);
  int loop = velmoVmCurrentAddr(p);
  velmoVmAddOp(p, OP_NewRecno, 0, 0);
  velmoVmAddOp(p, OP_MemStore, 1, 0);
  velmoVmAddOp(p, OP_Integer, 7, 0);
  velmoVmAddOp(p, OP_Remainder, 0, 0);
  velmoVmAddOp(p, OP_MemStore, 2, 0);
  velmoVmAddOp(p, OP_String, 0, 0);
  velmoVmChangeP3(p, -1, kLongText, P3_STATIC);
  velmoVmAddOp(p, OP_MemLoad, 1, 0);
  velmoVmAddOp(p, OP_Concat, 2, 0);
  velmoVmAddOp(p, OP_MemLoad, 1, 0);
  velmoVmAddOp(p, OP_MakeRecord, 3, 0);
  velmoVmAddOp(p, OP_MemLoad, 1, 0);
  velmoVmAddOp(p, OP_Pull, 1, 0);  // record number under the record
  velmoVmAddOp(p, OP_PutIntKey, 0, 1);
  velmoVmAddOp(p, OP_MemLoad, 1, 0);
  velmoVmAddOp(p, OP_MemLoad, 2, 0);
  velmoVmAddOp(p, OP_MakeIdxKey, 1, 0);
  velmoVmAddOp(p, OP_IdxPut, 1, 0);
  velmoVmAddOp(p, OP_MemLoad, 1, 0);
  velmoVmAddOp(p, OP_MemLoad, 2, 0);
  velmoVmAddOp(p, OP_MakeRecord, 1, 0);
  velmoVmAddOp(p, OP_PutIntKey, 2, 0);  // a copy in a temporary table
  velmoVmAddOp(p, OP_MemLoad, 2, 0);
  velmoVmAddOp(p, OP_MemLoad, 1, 0);
  velmoVmAddOp(p, OP_SortMakeRec, 2, 0);
  velmoVmAddOp(p, OP_MemLoad, 2, 0);
  velmoVmAddOp(p, OP_SortMakeKey, 0, 0);
  velmoVmChangeP3(p, -1, "+", P3_STATIC);
  velmoVmAddOp(p, OP_SortPut, 0, 0);
  velmoVmAddOp(p, OP_MemLoad, 2, 0);
  int step = velmoVmMakeLabel(p);
  velmoVmAddOp(p, OP_AggFocus, 0, step);
  velmoVmResolveLabel(p, step);
  velmoVmAddOp(p, OP_Integer, 0, 0);
  velmoVmAddOp(p, OP_AggFunc, 0, 0);
  velmoVmChangeP3(p, -1, reinterpret_cast<char*>(&gCount), P3_POINTER);
  velmoVmAddOp(p, OP_MemLoad, 0, 0);
  velmoVmAddOp(p, OP_AddImm, -1, 0);
  velmoVmAddOp(p, OP_MemStore, 0, 0);
  velmoVmAddOp(p, OP_If, 0, loop);

  velmoVmAddOp(p, OP_Sort, 0, 0);
  int sorted = velmoVmMakeLabel(p);
  int next = velmoVmAddOp(p, OP_SortNext, 0, sorted);
  velmoVmAddOp(p, OP_SortCallback, 2, 0);
  velmoVmAddOp(p, OP_Goto, 0, next);
  velmoVmResolveLabel(p, sorted);
  int grouped = velmoVmMakeLabel(p);
  int group = velmoVmAddOp(p, OP_AggNext, 0, grouped);
  velmoVmAddOp(p, OP_AggGet, 0, 0);
  velmoVmAddOp(p, OP_Callback, 1, 0);
  velmoVmAddOp(p, OP_Goto, 0, group);
  velmoVmResolveLabel(p, grouped);
  velmoVmAddOp(p, OP_Close, 0, 0);
  velmoVmAddOp(p, OP_Close, 1, 0);
  velmoVmAddOp(p, OP_Close, 2, 0);
  velmoVmAddOp(p, OP_Commit, 0, 0);
  velmoVmAddOp(p, OP_Halt, 0, 0);
}

struct RunResult {
  int rc = VELMO_OK;
  std::string message;
  int nRow = 0;
};

// Builds the program unarmed, then runs it with `arm` called just before the run; every fault
// is disarmed afterwards.
template <typename Build, typename Arm>
RunResult runArmed(velmo* db, Build build, Arm arm) {
  RunResult r;
  Vm* p = velmoVmCreate(db);
  EXPECT_NE(nullptr, p);
  if (p == nullptr) return r;
  build(p);
  char* zErr = nullptr;
  arm();
  r.rc = velmoVmExec(p, countRows, &r.nRow, &zErr, nullptr, nullptr);
  velmoFaultReset();
  if (zErr != nullptr) r.message = zErr;
  velmoMemFree(zErr);
  velmoVmDelete(p);
  return r;
}

class VmFaultTest : public ::testing::Test {
 protected:
  // The base file: 30 rows written by the program itself, committed.
  void SetUp() override {
    velmoFaultReset();
    path_ = dir_.File("t.db");
    {
      Conn c(path_, 50);
      ASSERT_RC(VELMO_OK, velmoBtBeginWrite(c.db.pMainBtree));
      Pgno root = 0;
      ASSERT_RC(VELMO_OK, velmoBtNewTable(c.db.pMainBtree, &root));
      ASSERT_EQ(kTable, root);
      ASSERT_RC(VELMO_OK, velmoBtNewIndex(c.db.pMainBtree, &root));
      ASSERT_EQ(kIndex, root);
      ASSERT_RC(VELMO_OK, velmoBtCommit(c.db.pMainBtree));
      RunResult r = runArmed(&c.db, [](Vm* p) { buildWriter(p, 30); }, [] {});
      ASSERT_RC(VELMO_OK, r.rc) << r.message;
      EXPECT_EQ(30 + 7, r.nRow) << "30 sorted rows and 7 groups";
    }
    base_ = ReadFileBytes(path_);
    baseTrees_ = readFile(path_);
    ASSERT_EQ(30u, baseTrees_[1].size());
    ASSERT_EQ(30u, baseTrees_[2].size());
  }

  // The file as the base left it; no journal.
  void restore() {
    WriteFileBytes(path_, base_);
    (void)remove((path_ + "-journal").c_str());
  }

  TempDir dir_;
  std::string path_;
  std::vector<uint8_t> base_;
  std::vector<Tree> baseTrees_;
};

constexpr int kWriterRows = 40;

TEST_F(VmFaultTest, FailedAllocationAtEveryAllocationOfARun) {
  // The committed state after an undisturbed run, and the allocations that run makes.
  restore();
  int nEvent = 0;
  {
    Conn c(path_, 10);
    Vm* p = velmoVmCreate(&c.db);
    ASSERT_NE(nullptr, p);
    buildWriter(p, kWriterRows);
    velmoFaultArm(VELMO_FAULT_ALLOC, 0, false);
    char* zErr = nullptr;
    int nRow = 0;
    ASSERT_RC(VELMO_OK, velmoVmExec(p, countRows, &nRow, &zErr, nullptr, nullptr));
    nEvent = velmoFaultEvents(VELMO_FAULT_ALLOC);
    velmoFaultReset();
    velmoVmDelete(p);
  }
  std::vector<Tree> after = readFile(path_);
  ASSERT_EQ(30u + kWriterRows, after[1].size());
  ASSERT_GT(nEvent, 50) << "the run allocates";
  int stride = static_cast<int>(EnvInt("VELMO_TEST_STRIDE", 1));
  printf("stepping a failed allocation through %d allocations\n", nEvent);

  struct Mode {
    const char* name;
    bool sticky;
  };
  for (Mode mode : {Mode{"one allocation", false}, Mode{"every allocation from then on", true}}) {
    SCOPED_TRACE(mode.name);
    // One allocation more than the run makes: the run succeeds and commits.
    for (int n = 1; n <= nEvent + 1; n += (mode.sticky ? 7 * stride : stride)) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(nEvent));
      restore();
      RunInChild([&] {
        int rc = VELMO_OK;
        {
          Conn c(path_, 10);
          RunResult r = runArmed(
              &c.db, [](Vm* p) { buildWriter(p, kWriterRows); },
              [&] { velmoFaultArm(VELMO_FAULT_ALLOC, n, mode.sticky); });
          rc = r.rc;
          if (n <= nEvent) {
            EXPECT_RC(VELMO_NO_MEMORY, r.rc) << r.message;
          } else {
            EXPECT_RC(VELMO_OK, r.rc) << r.message;
          }
          expectSettled(c.db.pMainBtree);
        }
        EXPECT_TRUE(velmo_testing::NoLeaks());
        velmo_malloc_failed = 0;  // sticky in the process; this child is the only one to see it
        std::vector<Tree> trees = readFile(path_);
        EXPECT_TRUE(trees == (rc == VELMO_OK ? after : baseTrees_))
            << "table holds " << (trees.empty() ? 0 : trees[1].size()) << " rows";
      });
      if (HasFailure()) return;
    }
  }
}

TEST_F(VmFaultTest, FailedWriteOrSyncLeavesTheLastCommittedState) {
  struct Mode {
    const char* name;
    int kind;
    bool sticky;
  } modes[] = {
      {"one write", VELMO_FAULT_WRITE, false},
      {"every write", VELMO_FAULT_WRITE, true},
      {"one sync", VELMO_FAULT_SYNC, false},
      {"every sync", VELMO_FAULT_SYNC, true},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    int nFailed = 0;
    for (int n = 1;; n++) {
      SCOPED_TRACE("event " + std::to_string(n));
      restore();
      RunResult r;
      {
        // A small cache makes the run flush pages before its commit.
        Conn c(path_, 10);
        r = runArmed(
            &c.db, [](Vm* p) { buildWriter(p, kWriterRows); },
            [&] { velmoFaultArm(mode.kind, n, mode.sticky); });
        // The fault's own code; with every write failing, a commit whose rollback cannot
        // write either reports the file as damaged (the journal restores it on reopening).
        EXPECT_TRUE(r.rc == VELMO_OK || r.rc == VELMO_DB_FULL || r.rc == VELMO_DISK_IO ||
                    (mode.sticky && r.rc == VELMO_MALFORMED))
            << DescribeCode(r.rc) << " " << r.message;
        if (mode.sticky) {
          EXPECT_EQ(nullptr, c.db.pMainBtree->cursorList);
          EXPECT_FALSE(c.db.pMainBtree->inWrite);
        } else {
          expectSettled(c.db.pMainBtree);
        }
      }
      std::vector<Tree> trees = readFile(path_);
      if (r.rc == VELMO_OK) {
        EXPECT_EQ(30u + kWriterRows, trees[1].size());
        EXPECT_EQ(30u + kWriterRows, trees[2].size());
        break;
      }
      nFailed++;
      EXPECT_TRUE(trees == baseTrees_) << "table holds " << trees[1].size() << " rows";
      if (HasFailure() || n > 5000) return;
    }
    EXPECT_GT(nFailed, 0) << "the run writes and syncs";
  }
}

// A run that fails after some inserts: the error action decides what stays, and whether the
// run or an enclosing transaction began the write.
TEST_F(VmFaultTest, FailedRunSettlesByItsErrorAction) {
  const std::string outerKey = std::string("\x80\x00\x03\xe8", 4);  // record number 1000
  struct Case {
    const char* what;
    bool outer;       // a transaction is open before the run; the program takes a checkpoint
    int action;       // Halt's p2
    int wantRows;     // rows of the table once everything is committed or rolled back
    bool stillOpen;   // the enclosing transaction is still open after the run
    int commitHooks;  // calls of the catalog's commit and rollback steps by the run
    int rollbackHooks;
  } cases[] = {
      {"rollback, run began the transaction", false, VELMO_CONFLICT_ROLLBACK, 30, false, 0, 1},
      {"abort, run began the transaction", false, VELMO_CONFLICT_ABORT, 30, false, 0, 1},
      {"fail, run began the transaction", false, VELMO_CONFLICT_FAIL, 35, false, 1, 0},
      {"rollback inside a transaction", true, VELMO_CONFLICT_ROLLBACK, 30, false, 0, 1},
      {"abort inside a transaction", true, VELMO_CONFLICT_ABORT, 31, true, 0, 0},
      {"fail inside a transaction", true, VELMO_CONFLICT_FAIL, 36, true, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    restore();
    {
      Conn c(path_, 10);
      Btree* pBt = c.db.pMainBtree;
      if (tc.outer) {
        ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
        BtCursor* pCur = nullptr;
        ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, kTable, 1, &pCur));
        ASSERT_RC(VELMO_OK, velmoBtInsert(pCur, outerKey.data(), 4, "\x02\x04x", 4));
        (void)velmoBtCloseCursor(pCur);
        c.db.flags |= VELMO_TransOpen;
      }
      gCommitHook = gRollbackHook = 0;
      RunResult r = runArmed(
          &c.db,
          [&](Vm* p) {
            velmoVmAddOp(p, tc.outer ? OP_Checkpoint : OP_Transaction, 0, 0);
            velmoVmAddOp(p, OP_OpenWrite, 0, kTable);
            velmoVmAddOp(p, OP_Integer, 5, 0);
            velmoVmAddOp(p, OP_MemStore, 0, 1);
            int loop = velmoVmAddOp(p, OP_NewRecno, 0, 0);
            velmoVmAddOp(p, OP_String, 0, 0);
            velmoVmChangeP3(p, -1, kLongText, P3_STATIC);
            velmoVmAddOp(p, OP_MakeRecord, 1, 0);
            velmoVmAddOp(p, OP_PutIntKey, 0, 1);
            velmoVmAddOp(p, OP_MemLoad, 0, 0);
            velmoVmAddOp(p, OP_AddImm, -1, 0);
            velmoVmAddOp(p, OP_MemStore, 0, 0);
            velmoVmAddOp(p, OP_If, 0, loop);
            velmoVmAddOp(p, OP_Halt, VELMO_CONSTRAINT_FAILED, tc.action);
          },
          [] {});
      EXPECT_RC(VELMO_CONSTRAINT_FAILED, r.rc);
      EXPECT_EQ("constraint failed", r.message);
      EXPECT_EQ(nullptr, pBt->cursorList);
      EXPECT_EQ(tc.stillOpen, pBt->inWrite);
      EXPECT_EQ(tc.stillOpen, (c.db.flags & VELMO_TransOpen) != 0);
      EXPECT_EQ(tc.commitHooks, gCommitHook);
      EXPECT_EQ(tc.rollbackHooks, gRollbackHook);
      if (pBt->inWrite) {
        ASSERT_RC(VELMO_OK, velmoBtCommit(pBt));
      }
      expectSettled(pBt);
    }
    std::vector<Tree> trees = readFile(path_);
    EXPECT_EQ(static_cast<size_t>(tc.wantRows), trees[1].size());
    EXPECT_TRUE(trees[2] == baseTrees_[2]) << "the index is untouched";
    if (tc.wantRows == 30) {
      EXPECT_TRUE(trees == baseTrees_);
    }
  }
}

// A row callback that stops the run ends it with 4, and the run's changes are undone.
TEST_F(VmFaultTest, CallbackStoppingAWritingRunRollsItBack) {
  restore();
  {
    Conn c(path_, 10);
    Vm* p = velmoVmCreate(&c.db);
    ASSERT_NE(nullptr, p);
    buildWriter(p, kWriterRows);
    int calls = 0;
    auto stopAtThird = [](void* pArg, int, char**, char**) -> int {
      return ++*static_cast<int*>(pArg) == 3;
    };
    EXPECT_RC(VELMO_QUERY_ABORT, velmoVmExec(p, stopAtThird, &calls, nullptr, nullptr, nullptr));
    velmoVmDelete(p);
    EXPECT_EQ(3, calls);
    expectSettled(c.db.pMainBtree);
  }
  EXPECT_TRUE(readFile(path_) == baseTrees_);
}

}  // namespace
