// Failed writes, syncs and allocations in the middle of B-tree operations. Every failure must
// come back as a code; the caller's rollback must leave no page referenced and give up the
// file lock; and once the file is reopened it must hold exactly the last committed state,
// compared with a std::map model, with a silent integrity check.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree.h"
#include "btree_int.h"
#include "util.h"
#include "btree_test_util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::EnvInt;
using velmo_testing::ReadFileBytes;
using velmo_testing::RunInChild;
using velmo_testing::TempDir;
using velmo_testing::WriteFileBytes;
using Model = std::map<std::string, std::string>;

std::string NumKey(int i) {
  char z[16];
  snprintf(z, sizeof z, "key%06d", i);
  return z;
}

int RefCount(Btree* pBt) {
  return velmopager_counters(pBt->pPager)[0];
}
int LockState(Btree* pBt) {
  return velmopager_counters(pBt->pPager)[4];
}

int Put(BtCursor* pCur, const std::string& key, const std::string& data) {
  return velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                       static_cast<int>(data.size()));
}

// Equality of two tree contents, described by sizes and first difference on failure.
::testing::AssertionResult SameModel(const Model& got, const Model& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto g = got.begin();
  auto w = want.begin();
  while (g != got.end() && w != want.end() && *g == *w) {
    ++g;
    ++w;
  }
  auto failure = ::testing::AssertionFailure();
  failure << "got " << got.size() << " entries, want " << want.size() << "; first difference at ";
  if (g != got.end()) failure << "got key " << g->first << " (" << g->second.size() << " bytes) ";
  if (w != want.end()) failure << "want key " << w->first << " (" << w->second.size() << " bytes)";
  return failure;
}

Model ReadTree(Btree* pBt, Pgno root) {
  return velmo_testing::ReadBtree(pBt, root);
}

// The cursor's page holds the path to the root: a transaction that the pager rolls back by itself
// (a failed journal write, a failed commit) restores those pages while they are referenced. The
// parent references kept in their parsed form must be given back, or the file stays locked.
TEST(BtreeFaultTest, PagerRollbackReleasesParentsOfReferencedPages) {
  struct Case {
    const char* what;
    int kind;
    bool atCommit;
  } cases[] = {
      {"journal write", VELMO_FAULT_WRITE, false},
      {"commit sync", VELMO_FAULT_SYNC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.File("t.db");
    Btree* pBt = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 10, &pBt));
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
    Pgno root = 0;
    ASSERT_RC(VELMO_OK, velmoBtNewTable(pBt, &root));
    BtCursor* pCur = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, root, 1, &pCur));
    Model committed;
    for (int i = 0; i < 300; i += 2) {
      ASSERT_RC(VELMO_OK, Put(pCur, NumKey(i), std::string(60, 'a')));
      committed[NumKey(i)] = std::string(60, 'a');
    }
    ASSERT_RC(VELMO_OK, velmoBtCloseCursor(pCur));
    ASSERT_RC(VELMO_OK, velmoBtCommit(pBt));

    // A cursor left on a changed leaf, two levels below the root.
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
    ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, root, 1, &pCur));
    ASSERT_RC(VELMO_OK, Put(pCur, NumKey(101), "x"));
    ASSERT_NE(pCur->pPage->pParent, nullptr);
    if (c.atCommit) {
      velmoFaultArm(c.kind, 1, false);
      EXPECT_RC(VELMO_DB_FULL, velmoBtCommit(pBt));
    } else {
      BtCursor* pOther = nullptr;
      ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, 2, 1, &pOther));
      velmoFaultArm(c.kind, 1, false);
      EXPECT_RC(VELMO_DB_FULL, Put(pOther, "k", "d"));
      ASSERT_RC(VELMO_OK, velmoBtCloseCursor(pOther));
    }
    velmoFaultReset();
    EXPECT_RC(VELMO_OK, velmoBtRollback(pBt));
    ASSERT_RC(VELMO_OK, velmoBtCloseCursor(pCur));
    EXPECT_EQ(0, RefCount(pBt));
    EXPECT_EQ(VELMO_UNLOCK, LockState(pBt));

    // Another handle can lock the file and finds the committed state.
    Btree* pSecond = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 10, &pSecond));
    EXPECT_TRUE(SameModel(ReadTree(pSecond, root), committed));
    (void)velmoBtClose(pSecond);
    (void)velmoBtClose(pBt);
  }
}

// A failed recycling flush makes the pager roll the whole transaction back without marking
// itself: undoing the statement, later changes and the commit must all refuse, or a commit
// could succeed with the statement's successors while the changes before it were lost.
TEST(BtreeFaultTest, TransactionRolledBackByThePagerRefusesToGoOn) {
  TempDir dir;
  std::string path = dir.File("t.db");
  Btree* pBt = nullptr;
  ASSERT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 10, &pBt));
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
  BtCursor* pCur = nullptr;
  ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, 2, 1, &pCur));
  ASSERT_RC(VELMO_OK, Put(pCur, "base", "committed"));
  ASSERT_RC(VELMO_OK, velmoBtCommit(pBt));

  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
  ASSERT_RC(VELMO_OK, Put(pCur, "before", "the statement"));
  ASSERT_RC(VELMO_OK, velmoBtBeginCheckpoint(pBt));
  ASSERT_RC(VELMO_OK, Put(pCur, NumKey(0), std::string(3000, 's')));
  // Every page from here on is new: the first write is a flush of dirty pages to make room.
  velmoFaultArm(VELMO_FAULT_WRITE, 1, false);
  int rc = VELMO_OK;
  for (int i = 1; i < 100 && rc == VELMO_OK; i++) rc = Put(pCur, NumKey(i), std::string(3000, 's'));
  velmoFaultReset();
  ASSERT_RC(VELMO_DISK_IO, rc);
  ASSERT_EQ(0, velmopager_counters(pBt->pPager)[5]) << "no error mask is left behind";

  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtRollbackCheckpoint(pBt));
  ASSERT_RC(VELMO_OK, velmoBtCloseCursor(pCur));
  ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, 2, 1, &pCur));
  EXPECT_RC(VELMO_QUERY_ABORT, Put(pCur, "after", "the statement"));
  Pgno root = 0;
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtNewTable(pBt, &root));
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtCommit(pBt));
  ASSERT_RC(VELMO_OK, velmoBtCloseCursor(pCur));
  EXPECT_EQ(0, RefCount(pBt));
  EXPECT_TRUE(SameModel(ReadTree(pBt, 2), Model{{"base", "committed"}}));
  (void)velmoBtClose(pBt);
}

// ---------------------------------------------------------------------------------------------
// Every failure point of an operation in turn
//
// All scenarios start from one committed base file: the schema tree (held open by a read
// cursor throughout, so that the cache outlives the failure and a stale page in it would
// show), a one-page tree close to full, a tree two levels deep with overflow entries, and a
// third tree to clear. A scenario prepares unarmed, then runs armed with a fault kind that
// fails at its n-th event, for n = 1, 2, ... until the run succeeds.

// What a run may answer when a fault hits it: the fault's own code, a rollback that could not
// be completed, or the refusal of a transaction the pager rolled back by itself.
bool AllowedFailure(int rc) {
  return rc == VELMO_DB_FULL || rc == VELMO_DISK_IO || rc == VELMO_NO_MEMORY ||
         rc == VELMO_MALFORMED || rc == VELMO_QUERY_ABORT;
}

// One open database under test, with what its trees must hold if the run succeeds.
struct Session {
  Btree* pBt = nullptr;
  BtCursor* pKeeper = nullptr;     // read cursor on the schema tree, open throughout
  std::vector<BtCursor*> cursors;  // opened by the scenario, closed by the harness
  std::vector<Pgno> roots;         // roots[0] is the schema tree
  std::vector<Model> models;       // one per root
  std::vector<bool> dropped;

  int Open(int t, BtCursor** ppCur) {
    int rc = velmoBtOpenCursor(pBt, roots[t], 1, ppCur);
    if (rc == VELMO_OK) cursors.push_back(*ppCur);
    return rc;
  }
  int Insert(BtCursor* pCur, int t, const std::string& key, const std::string& data) {
    int rc = Put(pCur, key, data);
    if (rc == VELMO_OK) models[t][key] = data;
    return rc;
  }
  // Deletes the entry under the cursor (keys are short: read whole from the cell).
  int DeleteHere(BtCursor* pCur, int t) {
    int n = 0;
    (void)velmoBtKeySize(pCur, &n);
    std::string key(n, '\0');
    if (velmoBtReadKey(pCur, 0, n, key.data()) != n) return VELMO_FLAW;
    int rc = velmoBtDelete(pCur);
    if (rc == VELMO_OK) models[t].erase(key);
    return rc;
  }
  void CloseCursors() {
    for (BtCursor* p : cursors) (void)velmoBtCloseCursor(p);
    cursors.clear();
  }
  int NewTable() {
    Pgno root = 0;
    int rc = velmoBtNewTable(pBt, &root);
    if (rc == VELMO_OK) {
      roots.push_back(root);
      models.emplace_back();
      dropped.push_back(false);
    }
    return rc;
  }
};

struct Scenario {
  const char* name;
  std::function<int(Session&)> prepare;  // unarmed; VELMO_OK expected
  std::function<int(Session&)> run;      // armed; the first failure, or VELMO_OK once committed
};

struct FaultMode {
  const char* name;
  int kind;
  bool sticky;
};

const FaultMode kModes[] = {
    {"one write", VELMO_FAULT_WRITE, false},      {"every write", VELMO_FAULT_WRITE, true},
    {"one sync", VELMO_FAULT_SYNC, false},        {"every sync", VELMO_FAULT_SYNC, true},
    {"one allocation", VELMO_FAULT_ALLOC, false}, {"every allocation", VELMO_FAULT_ALLOC, true},
};

std::string Data(int i, int size) {
  std::string d(size, '\0');
  for (int j = 0; j < size; j++) d[j] = static_cast<char>('a' + (i * 7 + j) % 26);
  return d;
}

// The trees of the base file, as indices into Session::roots (0 is the schema tree).
constexpr int kOnePage = 1;
constexpr int kDeep = 2;
constexpr int kToClear = 3;

class BtreeFaultRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmoFaultReset();
    Session s;
    ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &s.pBt));
    s.roots = {2};
    s.models.resize(1);
    s.dropped.resize(1);
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(s.pBt));
    for (int t = 1; t <= 3; t++) ASSERT_RC(VELMO_OK, s.NewTable());
    BtCursor* pCur = nullptr;
    ASSERT_RC(VELMO_OK, s.Open(0, &pCur));
    for (int i = 0; i < 5; i++) ASSERT_RC(VELMO_OK, s.Insert(pCur, 0, NumKey(i), "schema"));
    ASSERT_RC(VELMO_OK, s.Open(kOnePage, &pCur));
    for (int i = 0; i < 8; i++)
      ASSERT_RC(VELMO_OK, s.Insert(pCur, kOnePage, NumKey(i * 10), Data(i, 88)));
    ASSERT_RC(VELMO_OK, s.Open(kDeep, &pCur));
    for (int i = 0; i < 240; i += 2) {
      ASSERT_RC(VELMO_OK, s.Insert(pCur, kDeep, NumKey(i), Data(i, i % 20 == 0 ? 1500 : 40)));
    }
    ASSERT_RC(VELMO_OK, s.Open(kToClear, &pCur));
    for (int i = 0; i < 60; i++) {
      ASSERT_RC(VELMO_OK, s.Insert(pCur, kToClear, NumKey(i), Data(i, i % 6 == 0 ? 2500 : 70)));
    }
    for (BtCursor* p : s.cursors) (void)velmoBtCloseCursor(p);
    ASSERT_RC(VELMO_OK, velmoBtCommit(s.pBt));
    (void)velmoBtClose(s.pBt);
    base_ = ReadFileBytes(path_);
    baseRoots_ = s.roots;
    baseModels_ = s.models;
  }

  // A small cache makes operations flush dirty pages midway; a large one leaves them to the
  // commit.
  void RunScenario(const Scenario& sc) {
    for (int cache : {10, 100}) {
      cache_ = cache;
      for (const FaultMode& mode : kModes) {
        if (mode.kind == VELMO_FAULT_ALLOC) {
          // A failed allocation marks the whole process: run it where that does not last.
          RunInChild([&] {
            Loop(sc, mode);
            EXPECT_TRUE(velmo_testing::NoLeaks());
          });
        } else {
          Loop(sc, mode);
        }
        if (HasFailure()) return;
      }
    }
  }

  // Reads every tree that is not dropped and checks it against its model; then the integrity
  // check over those roots.
  void Verify(Btree* pBt, const std::vector<Pgno>& roots, const std::vector<Model>& models,
              const std::vector<bool>& dropped) {
    std::vector<Pgno> live;
    for (size_t t = 0; t < roots.size(); t++) {
      if (dropped[t]) continue;
      live.push_back(roots[t]);
      SCOPED_TRACE("tree " + std::to_string(t));
      EXPECT_TRUE(SameModel(ReadTree(pBt, roots[t]), models[t]));
    }
    char* zReport = nullptr;
    ASSERT_RC(VELMO_OK,
              velmoBtCheckIntegrity(pBt, live.data(), static_cast<int>(live.size()), &zReport));
    EXPECT_EQ(nullptr, zReport) << zReport;
    velmoMemFree(zReport);
  }

  // Closes the scenario's cursors and the keeper; nothing may stay referenced or locked.
  void EndSession(Session* s) {
    s->CloseCursors();
    (void)velmoBtCloseCursor(s->pKeeper);
    s->pKeeper = nullptr;
    EXPECT_EQ(0, RefCount(s->pBt));
    EXPECT_EQ(VELMO_UNLOCK, LockState(s->pBt));
    (void)velmoBtClose(s->pBt);
    s->pBt = nullptr;
  }

  // One run with the fault armed at its n-th event. True when the run succeeded.
  bool Attempt(const Scenario& sc, const FaultMode& mode, int n) {
    WriteFileBytes(path_, base_);
    (void)remove((path_ + "-journal").c_str());
    Session s;
    s.roots = baseRoots_;
    s.models = baseModels_;
    s.dropped.assign(s.roots.size(), false);
    EXPECT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), cache_, &s.pBt));
    if (s.pBt == nullptr) return true;
    EXPECT_RC(VELMO_OK, velmoBtOpenCursor(s.pBt, 2, 0, &s.pKeeper));
    EXPECT_RC(VELMO_OK, sc.prepare(s));
    if (::testing::Test::HasFailure()) {
      EndSession(&s);
      return true;
    }
    velmoFaultArm(mode.kind, n, mode.sticky);
    int rc = sc.run(s);
    if (rc == VELMO_OK) {
      velmoFaultReset();
      EndSession(&s);
    } else {
      EXPECT_TRUE(AllowedFailure(rc)) << velmo_testing::DescribeCode(rc);
      int rcRollback = velmoBtRollback(s.pBt);
      EXPECT_TRUE(rcRollback == VELMO_OK || AllowedFailure(rcRollback))
          << velmo_testing::DescribeCode(rcRollback);
      velmoFaultReset();
      for (BtCursor* p : s.cursors) EXPECT_EQ(nullptr, p->pPage);
      s.CloseCursors();
      // With the pager still sound, the cache that outlived the rollback (the keeper holds it)
      // shows the committed state too.
      if ((velmopager_counters(s.pBt->pPager)[5] & ~VELMO_PAGER_ERR_FULL) == 0) {
        std::vector<bool> none(baseRoots_.size(), false);
        Verify(s.pBt, baseRoots_, baseModels_, none);
      }
      EndSession(&s);
      s.roots = baseRoots_;
      s.models = baseModels_;
      s.dropped.assign(s.roots.size(), false);
    }
    velmo_malloc_failed = 0;  // sticky in the process; this child is the only one to see it
    Btree* pBt = nullptr;
    EXPECT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &pBt));
    if (pBt != nullptr) {
      Verify(pBt, s.roots, s.models, s.dropped);
      (void)velmoBtClose(pBt);
    }
    return rc == VELMO_OK;
  }

  void Loop(const Scenario& sc, const FaultMode& mode) {
    for (int n = 1; n <= 20000; n++) {
      SCOPED_TRACE(std::string(mode.name) + " fails at event " + std::to_string(n) + ", cache " +
                   std::to_string(cache_));
      bool done = Attempt(sc, mode, n);
      if (::testing::Test::HasFailure()) return;
      if (done) {
        printf("  %-20s cache %3d  %-16s succeeds once the fault is at event %d\n", sc.name, cache_,
               mode.name, n);
        return;
      }
    }
    ADD_FAILURE() << sc.name << " never succeeded";
  }

  TempDir dir_;
  std::string path_ = dir_.File("fault.db");
  std::vector<uint8_t> base_;
  std::vector<Pgno> baseRoots_;
  std::vector<Model> baseModels_;
  int cache_ = 10;
};

int NoPreparation(Session&) {
  return VELMO_OK;
}

// Inserts that grow the one-page tree's root a level, split leaves of the deep tree, carry
// overflow pages and replace entries that had them.
int InsertEntries(Session& s) {
  BtCursor* pCur = nullptr;
  int rc = s.Open(kOnePage, &pCur);
  for (int i = 0; rc == VELMO_OK && i < 6; i++) {
    rc = s.Insert(pCur, kOnePage, NumKey(i * 10 + 5), Data(i, 88));
  }
  if (rc == VELMO_OK) rc = s.Open(kDeep, &pCur);
  for (int i = 1; rc == VELMO_OK && i < 120; i += 4) {
    rc = s.Insert(pCur, kDeep, NumKey(i), Data(i, i % 16 == 1 ? 2200 : 50));
  }
  for (int i = 0; rc == VELMO_OK && i < 60; i += 20) rc = s.Insert(pCur, kDeep, NumKey(i), "new");
  if (rc == VELMO_OK) s.CloseCursors();
  return rc;
}

// Deletes most of the deep tree with delete-then-next from its first entry (leaves merge, inner
// entries give way to their successors, the root shrinks back to one page) and one entry of the
// one-page tree found by seeking.
int DeleteEntries(Session& s) {
  BtCursor* pCur = nullptr;
  int rc = s.Open(kDeep, &pCur);
  int end = 1;
  if (rc == VELMO_OK) rc = velmoBtFirst(pCur, &end);
  for (int i = 0; rc == VELMO_OK && !end && i < 110; i++) {
    rc = s.DeleteHere(pCur, kDeep);
    if (rc == VELMO_OK) rc = velmoBtNext(pCur, &end);
  }
  if (rc == VELMO_OK) rc = s.Open(kOnePage, &pCur);
  std::string key = NumKey(30);
  int res = 1;
  if (rc == VELMO_OK) rc = velmoBtSeek(pCur, key.data(), static_cast<int>(key.size()), &res);
  if (rc == VELMO_OK && res != 0) rc = VELMO_FLAW;
  if (rc == VELMO_OK) rc = s.DeleteHere(pCur, kOnePage);
  if (rc == VELMO_OK) s.CloseCursors();
  return rc;
}

// Clears one tree, drops another, and fills a new one from the pages they freed.
int ClearAndDrop(Session& s) {
  int rc = velmoBtClearTable(s.pBt, s.roots[kToClear]);
  if (rc == VELMO_OK) {
    s.models[kToClear].clear();
    rc = velmoBtDropTable(s.pBt, s.roots[kDeep]);
  }
  if (rc == VELMO_OK) {
    s.dropped[kDeep] = true;
    rc = s.NewTable();
  }
  BtCursor* pCur = nullptr;
  int t = static_cast<int>(s.roots.size()) - 1;
  if (rc == VELMO_OK) rc = s.Open(t, &pCur);
  for (int i = 0; rc == VELMO_OK && i < 30; i++) {
    rc = s.Insert(pCur, t, NumKey(i), Data(i, i % 5 == 0 ? 3000 : 30));
  }
  if (rc == VELMO_OK) s.CloseCursors();
  return rc;
}

// A transaction of one step.
std::function<int(Session&)> Transaction(int (*xStep)(Session&)) {
  return [xStep](Session& s) {
    int rc = velmoBtBeginWrite(s.pBt);
    if (rc == VELMO_OK) rc = xStep(s);
    if (rc == VELMO_OK) rc = velmoBtCommit(s.pBt);
    return rc;
  };
}

// Every kind of change, left uncommitted.
int AllChanges(Session& s) {
  int rc = InsertEntries(s);
  if (rc == VELMO_OK) rc = DeleteEntries(s);
  if (rc == VELMO_OK) rc = ClearAndDrop(s);
  return rc;
}

TEST_F(BtreeFaultRunTest, Insert) {
  RunScenario({"insert", NoPreparation, Transaction(InsertEntries)});
}

TEST_F(BtreeFaultRunTest, Delete) {
  RunScenario({"delete", NoPreparation, Transaction(DeleteEntries)});
}

TEST_F(BtreeFaultRunTest, ClearAndDrop) {
  RunScenario({"clear and drop", NoPreparation, Transaction(ClearAndDrop)});
}

TEST_F(BtreeFaultRunTest, Commit) {
  RunScenario({"commit",
               [](Session& s) {
                 int rc = velmoBtBeginWrite(s.pBt);
                 if (rc == VELMO_OK) rc = AllChanges(s);
                 return rc;
               },
               [](Session& s) { return velmoBtCommit(s.pBt); }});
}

// A statement's changes rolled back, then more changes and the commit: the run must keep the
// change made before the checkpoint.
TEST_F(BtreeFaultRunTest, CheckpointRollback) {
  static Session saved;
  RunScenario({"checkpoint rollback",
               [](Session& s) {
                 BtCursor* pCur = nullptr;
                 int rc = velmoBtBeginWrite(s.pBt);
                 if (rc == VELMO_OK) rc = s.Open(kOnePage, &pCur);
                 if (rc == VELMO_OK) rc = s.Insert(pCur, kOnePage, "before", "the statement");
                 if (rc == VELMO_OK) s.CloseCursors();
                 if (rc == VELMO_OK) rc = velmoBtBeginCheckpoint(s.pBt);
                 saved.roots = s.roots;
                 saved.models = s.models;
                 saved.dropped = s.dropped;
                 if (rc == VELMO_OK) rc = AllChanges(s);
                 return rc;
               },
               [](Session& s) {
                 int rc = velmoBtRollbackCheckpoint(s.pBt);
                 if (rc == VELMO_OK) {
                   s.roots = saved.roots;
                   s.models = saved.models;
                   s.dropped = saved.dropped;
                 }
                 BtCursor* pCur = nullptr;
                 if (rc == VELMO_OK) rc = s.Open(kOnePage, &pCur);
                 if (rc == VELMO_OK) rc = s.Insert(pCur, kOnePage, "after", "the statement");
                 if (rc == VELMO_OK) rc = velmoBtCommit(s.pBt);
                 return rc;
               }});
}

// Random changes to the three trees, the same for a given seed: inserts (some carrying overflow
// pages, some replacing), seek-and-delete, runs of delete-then-next, and checkpoints that are
// committed or rolled back.
int RandomChanges(Session& s, uint32_t seed, int nOps) {
  std::mt19937 rng(seed);
  std::vector<Model> atCheckpoint;
  bool inCheckpoint = false;
  int rc = velmoBtBeginWrite(s.pBt);
  for (int i = 0; rc == VELMO_OK && i < nOps; i++) {
    int t = 1 + static_cast<int>(rng() % 3);
    int op = static_cast<int>(rng() % 20);
    std::string key = NumKey(static_cast<int>(rng() % 300));
    if (op == 18) {
      rc = inCheckpoint ? velmoBtCommitCheckpoint(s.pBt) : velmoBtBeginCheckpoint(s.pBt);
      atCheckpoint = s.models;
      inCheckpoint = !inCheckpoint;
      continue;
    }
    if (op == 19) {
      if (inCheckpoint) rc = velmoBtRollbackCheckpoint(s.pBt);
      if (inCheckpoint && rc == VELMO_OK) s.models = atCheckpoint;
      inCheckpoint = false;
      continue;
    }
    BtCursor* pCur = nullptr;
    rc = s.Open(t, &pCur);
    if (rc == VELMO_OK && op < 12) {
      int r = static_cast<int>(rng() % 10);
      int size = r < 7 ? rng() % 80 : r < 9 ? 200 + rng() % 300 : 1000 + rng() % 4000;
      rc = s.Insert(pCur, t, key, Data(i, size));
    } else if (rc == VELMO_OK) {
      int res = 0;
      rc = velmoBtSeek(pCur, key.data(), static_cast<int>(key.size()), &res);
      int nRun = op < 15 ? (res == 0 ? 1 : 0) : 1 + static_cast<int>(rng() % 30);
      int end = 0;
      for (int k = 0; rc == VELMO_OK && k < nRun && !end; k++) {
        int nKey = 0;
        (void)velmoBtKeySize(pCur, &nKey);
        if (nKey == 0) break;  // an empty tree
        rc = s.DeleteHere(pCur, t);
        if (rc == VELMO_OK) rc = velmoBtNext(pCur, &end);
      }
    }
    if (rc == VELMO_OK) s.CloseCursors();
  }
  if (rc == VELMO_OK) rc = velmoBtCommit(s.pBt);
  return rc;
}

TEST_F(BtreeFaultRunTest, RandomChanges) {
  static uint32_t seed;
  static int nOps;
  uint32_t first = static_cast<uint32_t>(EnvInt("VELMO_TEST_SEED", 1));
  int64_t rounds = EnvInt("VELMO_TEST_ROUNDS", 1);
  nOps = static_cast<int>(EnvInt("VELMO_TEST_OPS", 40));
  for (seed = first; seed < first + rounds && !HasFailure(); seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunScenario(
        {"random changes", NoPreparation, [](Session& s) { return RandomChanges(s, seed, nOps); }});
  }
}

}  // namespace
