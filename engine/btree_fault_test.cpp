// Failed writes, syncs and allocations in the middle of B-tree operations. Every failure must
// come back as a code; the caller's rollback must leave no page referenced and give up the
// file lock; and once the file is reopened it must hold exactly the last committed state,
// compared with a std::map model, with a silent integrity check.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "btree.h"
#include "btree_int.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::TempDir;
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

// Every entry of the tree at root, walked with First/Next.
Model ReadTree(Btree* pBt, Pgno root) {
  Model m;
  BtCursor* pCur = nullptr;
  EXPECT_RC(VELMO_OK, velmoBtOpenCursor(pBt, root, 0, &pCur));
  if (pCur == nullptr) return m;
  int end = 1;
  EXPECT_RC(VELMO_OK, velmoBtFirst(pCur, &end));
  while (!end) {
    int nKey = 0;
    int nData = 0;
    (void)velmoBtKeySize(pCur, &nKey);
    (void)velmoBtDataSize(pCur, &nData);
    std::string key(nKey, '\0');
    std::string data(nData, '\0');
    EXPECT_EQ(nKey, velmoBtReadKey(pCur, 0, nKey, key.data()));
    if (nData > 0) {
      EXPECT_EQ(nData, velmoBtReadData(pCur, 0, nData, data.data()));
    }
    m[key] = data;
    if (velmoBtNext(pCur, &end) != VELMO_OK) {
      ADD_FAILURE() << "walk failed";
      break;
    }
  }
  (void)velmoBtCloseCursor(pCur);
  return m;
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
    EXPECT_EQ(committed, ReadTree(pSecond, root));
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
  EXPECT_EQ((Model{{"base", "committed"}}), ReadTree(pBt, 2));
  (void)velmoBtClose(pBt);
}

}  // namespace
