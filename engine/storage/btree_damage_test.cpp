// Damaged databases: random bytes and whole pages of valid files are overwritten, then the file
// is opened, walked, written to and checked. Every call must end with a result code (or an
// integrity message): no crash, hang or sanitizer report. VELMO_TEST_SEED and
// VELMO_TEST_ROUNDS make it long.
//
// The valid images built here also seed the fuzz corpus: with VELMO_BTREE_CORPUS_DIR set,
// SeedImagesAreSound writes them into that directory.
#include <gtest/gtest.h>

#include <algorithm>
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


// ---------------------------------------------------------------------------------------------
// Targeted damage: one page named from two places. The file is then written to in two passes
// (each tree walked, then given inserts with and without overflow chains and deletes), each pass
// one transaction, committed when every call succeeded. A call either succeeds or returns a
// code, and a committed pass leaves no more damage than there was: no page is handed out while
// still in use, so the integrity report never grows.

uint8_t* PageAt(Bytes* file, Pgno pgno) {
  return file->data() + (pgno - 1) * VELMO_PAGE_SIZE;
}

// Offsets of the cells of a sound tree page, in key order.
std::vector<int> CellOffsets(Bytes* file, Pgno pgno) {
  std::vector<int> cells;
  const uint8_t* a = PageAt(file, pgno);
  for (int ofs = velmoGet16(a + 4); ofs != 0; ofs = velmoGet16(a + ofs + 6)) cells.push_back(ofs);
  return cells;
}

// The damaged-file cases start from a sound image: tree 2 two levels deep, tree 3 of overflow
// entries, tree 4 of small ones, a third of each deleted so that the free list has a trunk with
// leaves.
void BuildTargetImage(const std::string& path) {
  Btree* pBt = nullptr;
  ASSERT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 20, &pBt));
  (void)velmoBtSetCacheLimit(pBt, -20);
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
  Pgno root = 0;
  ASSERT_RC(VELMO_OK, velmoBtNewTable(pBt, &root));
  ASSERT_EQ(root, 3u);
  ASSERT_RC(VELMO_OK, velmoBtNewTable(pBt, &root));
  ASSERT_EQ(root, 4u);
  for (Pgno tree : kRoots) {
    BtCursor* pCur = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, tree, 1, &pCur));
    for (int i = 0; i < 60; i++) {
      std::string key = "t" + std::to_string(1000 + i * 13 % 60);
      std::string data(tree == 3 ? 300 + i * 41 % 2500 : 40, static_cast<char>('a' + i % 26));
      ASSERT_RC(VELMO_OK, velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                                        static_cast<int>(data.size())));
    }
    int end = 0;
    ASSERT_RC(VELMO_OK, velmoBtFirst(pCur, &end));
    for (int i = 0; !end; i++) {
      if (i % 3 == 1) {
        ASSERT_RC(VELMO_OK, velmoBtDelete(pCur));
      }
      ASSERT_RC(VELMO_OK, velmoBtNext(pCur, &end));
    }
    (void)velmoBtCloseCursor(pCur);
  }
  ASSERT_RC(VELMO_OK, velmoBtCommit(pBt));
  (void)velmoBtClose(pBt);
}

int CountLines(const char* zReport) {
  if (zReport == nullptr) return 0;
  int n = 1;
  for (const char* z = zReport; *z != '\0'; z++) n += *z == '\n';
  return n;
}

// Messages of the integrity check of the file at path.
std::string Report(const std::string& path) {
  Btree* pBt = nullptr;
  EXPECT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 10, &pBt));
  if (pBt == nullptr) return "open failed";
  char* zReport = nullptr;
  EXPECT_RC(VELMO_OK, velmoBtCheckIntegrity(pBt, kRoots, 3, &zReport));
  std::string report = zReport != nullptr ? zReport : "";
  velmoMemFree(zReport);
  (void)velmoBtClose(pBt);
  return report;
}

// One pass: every tree walked, then written to; committed when every call succeeded, else
// rolled back. Returns true when committed.
bool WritePass(const std::string& path, int pass) {
  Btree* pBt = nullptr;
  EXPECT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 10, &pBt));
  if (pBt == nullptr) return false;
  (void)velmoBtSetCacheLimit(pBt, -10);
  int rc = velmoBtBeginWrite(pBt);
  for (Pgno tree : kRoots) {
    BtCursor* pCur = nullptr;
    if (rc == VELMO_OK) rc = velmoBtOpenCursor(pBt, tree, 1, &pCur);
    int end = 1;
    if (rc == VELMO_OK) rc = velmoBtFirst(pCur, &end);
    uint8_t buf[64];
    while (rc == VELMO_OK && !end) {
      int n = 0;
      (void)velmoBtDataSize(pCur, &n);
      (void)velmoBtReadData(pCur, n > 64 ? n - 64 : 0, 64, buf);
      rc = velmoBtNext(pCur, &end);
    }
    for (int i = 0; rc == VELMO_OK && i < 40; i++) {
      std::string key = "w" + std::to_string(pass) + std::to_string(i * 7 % 40);
      std::string data(i % 4 == 0 ? 300 + i * 67 : 30, 'w');
      rc = velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                         static_cast<int>(data.size()));
    }
    if (rc == VELMO_OK) rc = velmoBtFirst(pCur, &end);
    for (int i = 0; rc == VELMO_OK && !end; i++) {
      rc = i % 2 == 0 ? velmoBtDelete(pCur) : VELMO_OK;
      if (rc == VELMO_OK) rc = velmoBtNext(pCur, &end);
    }
    if (pCur != nullptr) (void)velmoBtCloseCursor(pCur);
  }
  EXPECT_TRUE(KnownCode(rc)) << rc;
  bool committed = rc == VELMO_OK && velmoBtCommit(pBt) == VELMO_OK;
  if (!committed) (void)velmoBtRollback(pBt);
  (void)velmoBtClose(pBt);
  return committed;
}

struct Damage {
  const char* name;
  void (*xApply)(Bytes* file);
};

// The head trunk of the free list, which the image always has.
Pgno HeadTrunk(Bytes* file) {
  return velmoGet32(file->data() + VELMO_OFS_FREE_HEAD);
}

const Damage kDamages[] = {
    {"free-list loop: the head trunk names itself as the next trunk",
     [](Bytes* file) {
       Pgno head = HeadTrunk(file);
       velmoPut32(PageAt(file, head), head);
       velmoPut32(file->data() + VELMO_OFS_FREE_COUNT,
                  velmoGet32(file->data() + VELMO_OFS_FREE_COUNT) + 1);
     }},
    {"free-list loop: two trunks name each other",
     [](Bytes* file) {
       Pgno head = HeadTrunk(file);
       uint8_t* t = PageAt(file, head);
       uint32_t nLeaf = velmoGet32(t + 4);
       Pgno second = velmoGet32(t + 8 + 4 * (nLeaf - 1));
       velmoPut32(t + 4, nLeaf - 1);
       velmoPut32(t, second);
       std::fill(PageAt(file, second), PageAt(file, second) + VELMO_PAGE_SIZE, 0);
       velmoPut32(PageAt(file, second), head);
     }},
    {"free-list loop: one leaf listed twice",
     [](Bytes* file) {
       uint8_t* t = PageAt(file, HeadTrunk(file));
       uint32_t nLeaf = velmoGet32(t + 4);
       velmoPut32(t + 8 + 4 * (nLeaf - 2), velmoGet32(t + 8 + 4 * (nLeaf - 1)));
     }},
    {"free-list leaf in use: the leaf taken first is a page of tree 2",
     [](Bytes* file) {
       uint8_t* t = PageAt(file, HeadTrunk(file));
       uint32_t nLeaf = velmoGet32(t + 4);
       velmoPut32(t + 8 + 4 * (nLeaf - 1), velmoGet32(PageAt(file, 2)));
     }},
    {"free-list leaf in use: the leaf taken first is the root of tree 4",
     [](Bytes* file) {
       uint8_t* t = PageAt(file, HeadTrunk(file));
       velmoPut32(t + 8 + 4 * (velmoGet32(t + 4) - 1), 4);
     }},
    {"shared overflow chain: every entry of a leaf of tree 3 shares the first one's chain",
     [](Bytes* file) {
       Pgno leaf = 3;
       while (velmoGet32(PageAt(file, leaf)) != 0) leaf = velmoGet32(PageAt(file, leaf));
       uint8_t* a = PageAt(file, leaf);
       std::vector<int> cells = CellOffsets(file, leaf);
       for (size_t i = 1; i < cells.size(); i++) {
         velmoPut32(a + cells[i] + VELMO_MAX_CELL_SIZE - 4,
                    velmoGet32(a + cells[0] + VELMO_MAX_CELL_SIZE - 4));
       }
     }},
    {"huge free-page count", [](Bytes* file) {
       velmoPut32(file->data() + VELMO_OFS_FREE_COUNT, 0x7FFFFFFF);
     }},
    {"tree 2 points at the root of tree 3", [](Bytes* file) {
       velmoPut32(PageAt(file, 2), 3);
     }},
    {"tree 3 points at the root of tree 4", [](Bytes* file) {
       velmoPut32(PageAt(file, 3), 4);
     }},
};

TEST_F(BtreeDamageTest, DamageDoesNotSpreadThroughWrites) {
  std::string base = dir_.File("target.db");
  BuildTargetImage(base);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Report(base), "");
  Bytes sound = ReadFileBytes(base);
  ASSERT_NE(HeadTrunk(&sound), 0u);
  ASSERT_GT(velmoGet32(PageAt(&sound, HeadTrunk(&sound)) + 4), 1u);
  ASSERT_NE(velmoGet32(PageAt(&sound, 2)), 0u);  // tree 2 has two levels
  ASSERT_NE(velmoGet32(PageAt(&sound, 3)), 0u);
  std::string path = dir_.File("damaged.db");
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    Bytes file = sound;
    damage.xApply(&file);
    WriteFileBytes(path, file);
    std::string before = Report(path);
    EXPECT_NE(before, "");
    for (int pass = 0; pass < 2; pass++) {
      if (!WritePass(path, pass)) continue;
      std::string after = Report(path);
      EXPECT_LE(CountLines(after.c_str()), CountLines(before.c_str()))
          << "pass " << pass << " spread the damage\nbefore:\n" << before << "\nafter:\n" << after;
    }
  }
}

}  // namespace
