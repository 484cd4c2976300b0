// Damaged databases: random bytes and whole pages of valid files are overwritten, then the file
// is opened, walked, written to and checked. Every call must end with a result code (or an
// integrity message): no crash, hang or sanitizer report. VELMO_TEST_SEED and
// VELMO_TEST_ROUNDS make it long.
//
// The valid images built here also seed the fuzz corpus: with VELMO_BTREE_CORPUS_DIR set,
// SeedImagesAreSound writes them into that directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "btree.h"
#include "btree_int.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::EnvInt;
using velmo_testing::ReadFileBytes;
using velmo_testing::TempDir;
using velmo_testing::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

const Pgno kRoots[] = {2, 3, 4};

bool KnownCode(int rc) {
  return rc >= VELMO_OK && rc <= VELMO_TYPE_MISMATCH;
}

// Builds a valid database at path: the schema tree and tables 3 and 4 filled according to
// `kind`, some of them emptied again so that the free list holds pages.
void BuildImage(const std::string& path, int kind) {
  Btree* pBt = nullptr;
  ASSERT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 20, &pBt));
  (void)velmoBtSetCacheLimit(pBt, -20);
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
  Pgno roots[2];
  ASSERT_RC(VELMO_OK, velmoBtNewTable(pBt, &roots[0]));
  ASSERT_RC(VELMO_OK, velmoBtNewIndex(pBt, &roots[1]));
  std::mt19937 rng(static_cast<uint32_t>(kind));
  int nEntry[] = {0, 5, 60, 300};
  int nBig[] = {0, 1, 3, 10};
  for (Pgno root : {Pgno{2}, roots[0], roots[1]}) {
    BtCursor* pCur = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, root, 1, &pCur));
    for (int i = 0; i < nEntry[kind]; i++) {
      std::string key = "k" + std::to_string(rng() % 100000);
      std::string data(i < nBig[kind] ? 1500 + rng() % 3000 : rng() % 60, 'd');
      ASSERT_RC(VELMO_OK, velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                                        static_cast<int>(data.size())));
    }
    // Delete every third entry so that pages and overflow chains reach the free list.
    int empty = 1;
    ASSERT_RC(VELMO_OK, velmoBtFirst(pCur, &empty));
    for (int i = 0; !empty; i++) {
      if (i % 3 == 0) {
        ASSERT_RC(VELMO_OK, velmoBtDelete(pCur));
      }
      ASSERT_RC(VELMO_OK, velmoBtNext(pCur, &empty));
    }
    (void)velmoBtCloseCursor(pCur);
  }
  int aMeta[VELMO_N_BTREE_META] = {0, 1, 4, 2000};
  ASSERT_RC(VELMO_OK, velmoBtSetMeta(pBt, aMeta));
  ASSERT_RC(VELMO_OK, velmoBtCommit(pBt));
  (void)velmoBtClose(pBt);
}

// Walks, seeks, writes and checks the database at path. Returns the number of calls that
// failed; every code must be a known one.
int Exercise(const std::string& path) {
  Btree* pBt = nullptr;
  int rc = velmoBtOpen(path.c_str(), 10, &pBt);
  EXPECT_RC(VELMO_OK, rc);
  if (rc != VELMO_OK) return 1;
  (void)velmoBtSetCacheLimit(pBt, -10);  // no syncs: the file is thrown away
  int64_t nPage = velmo_testing::FileSize(path) / VELMO_PAGE_SIZE;
  int nFailed = 0;
  auto note = [&](int code) {
    EXPECT_TRUE(KnownCode(code)) << code;
    if (code != VELMO_OK) nFailed++;
    return code == VELMO_OK;
  };
  for (Pgno root : kRoots) {
    BtCursor* pCur = nullptr;
    if (!note(velmoBtOpenCursor(pBt, root, 0, &pCur))) continue;
    int end = 1;
    bool ok = note(velmoBtFirst(pCur, &end));
    char buf[64];
    // A damaged tree may reach a subtree through many paths; the cursor itself bounds the walk
    // to about one visit per cell a page can hold.
    int steps = 0;
    for (; ok && !end && steps < 1000000; steps++) {
      int n = 0;
      (void)velmoBtKeySize(pCur, &n);
      (void)velmoBtReadKey(pCur, 0, static_cast<int>(sizeof buf), buf);
      (void)velmoBtDataSize(pCur, &n);
      (void)velmoBtReadData(pCur, n / 2, static_cast<int>(sizeof buf), buf);
      ok = note(velmoBtNext(pCur, &end));
    }
    EXPECT_LE(steps, (VELMO_MAX_CELLS + 1) * (nPage + 1)) << "walk of tree " << root;
    int res = 0;
    (void)note(velmoBtSeek(pCur, "k5", 2, &res));
    (void)note(velmoBtLast(pCur, &end));
    (void)velmoBtCloseCursor(pCur);
  }
  if (note(velmoBtBeginWrite(pBt))) {
    bool ok = true;
    for (Pgno root : kRoots) {
      BtCursor* pCur = nullptr;
      if (!note(velmoBtOpenCursor(pBt, root, 1, &pCur))) {
        ok = false;
        continue;
      }
      for (int i = 0; ok && i < 30; i++) {
        std::string key = "n" + std::to_string(i * 7919 % 1000);
        std::string data(i % 5 == 0 ? 2000 : 20, 'w');
        ok = note(velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                                static_cast<int>(data.size())));
      }
      int end = 1;
      if (ok) ok = note(velmoBtFirst(pCur, &end));
      for (int i = 0; ok && !end && i < 10; i++) {
        ok = note(velmoBtDelete(pCur)) && note(velmoBtNext(pCur, &end));
      }
      (void)velmoBtCloseCursor(pCur);
    }
    if (ok) {
      (void)note(velmoBtClearTable(pBt, 4));
    }
    (void)note(ok ? velmoBtCommit(pBt) : velmoBtRollback(pBt));
    if (!ok) (void)velmoBtRollback(pBt);
  }
  char* zReport = nullptr;
  (void)note(velmoBtCheckIntegrity(pBt, kRoots, 3, &zReport));
  velmoMemFree(zReport);
  (void)velmoBtClose(pBt);
  return nFailed;
}

class BtreeDamageTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(BtreeDamageTest, SeedImagesAreSound) {
  const char* zCorpus = getenv("VELMO_BTREE_CORPUS_DIR");
  for (int kind = 0; kind < 4; kind++) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    std::string path = dir_.File("seed" + std::to_string(kind) + ".db");
    BuildImage(path, kind);
    Btree* pBt = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 10, &pBt));
    char* zReport = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtCheckIntegrity(pBt, kRoots, 3, &zReport));
    EXPECT_EQ(zReport, nullptr) << zReport;
    velmoMemFree(zReport);
    (void)velmoBtClose(pBt);
    // The walk, writes and check of the undamaged image all succeed.
    EXPECT_EQ(Exercise(path), 0);
    if (zCorpus != nullptr) {
      BuildImage(path + ".fresh", kind);
      WriteFileBytes(std::string(zCorpus) + "/image" + std::to_string(kind) + ".db",
                     ReadFileBytes(path + ".fresh"));
    }
  }
}

TEST_F(BtreeDamageTest, DamagedFilesGiveCodesNeverCrashes) {
  uint32_t seed = static_cast<uint32_t>(EnvInt("VELMO_TEST_SEED", 1));
  int64_t rounds = EnvInt("VELMO_TEST_ROUNDS", 120);
  std::vector<Bytes> images;
  for (int kind = 1; kind < 4; kind++) {
    std::string path = dir_.File("base" + std::to_string(kind) + ".db");
    BuildImage(path, kind);
    images.push_back(ReadFileBytes(path));
  }
  std::mt19937 rng(seed);
  std::string path = dir_.File("damaged.db");
  int nFailedRounds = 0;
  for (int64_t round = 0; round < rounds && !HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    Bytes file = images[rng() % images.size()];
    size_t nPage = file.size() / 1024;
    switch (rng() % 4) {
      case 0:  // flip random bytes anywhere
        for (int i = 1 + rng() % 12; i > 0; i--) file[rng() % file.size()] ^= 1u << (rng() % 8);
        break;
      case 1:  // set random bytes of one tree-ish page to random values
        for (int i = 1 + rng() % 8, p = 1 + rng() % (nPage - 1); i > 0; i--) {
          file[p * 1024 + rng() % 1024] = static_cast<uint8_t>(rng());
        }
        break;
      case 2: {  // one page of random bytes
        size_t p = 1 + rng() % (nPage - 1);
        for (int i = 0; i < 1024; i++) file[p * 1024 + i] = static_cast<uint8_t>(rng());
        break;
      }
      default: {  // one page copied over another
        size_t from = rng() % nPage;
        size_t to = 1 + rng() % (nPage - 1);
        std::copy(file.begin() + from * 1024, file.begin() + from * 1024 + 1024,
                  file.begin() + to * 1024);
        break;
      }
    }
    WriteFileBytes(path, file);
    if (Exercise(path) > 0) nFailedRounds++;
  }
  // Damage is noticed: most rounds meet at least one refusal.
  EXPECT_GT(nFailedRounds, 0);
}

}  // namespace
