// Test-only helper shared by the storage and machine tests: a whole tree read into a map.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "btree.h"
#include "velmo_testing.h"

namespace velmo_testing {

// Every entry (key -> data) of the tree at root, walked with First/Next; a failed step is
// reported as a test failure and ends the walk.
inline std::map<std::string, std::string> ReadBtree(Btree* pBt, Pgno root) {
  std::map<std::string, std::string> m;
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

}  // namespace velmo_testing
