// The integrity check on small files built by hand or damaged on purpose: each problem gives
// its message with its prefix, and a sound file gives none.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree.h"
#include "btree_int.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::ReadFileBytes;
using velmo_testing::TempDir;
using velmo_testing::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

Bytes HeaderPage(Pgno freeHead, uint32_t freeCount) {
  Bytes page(VELMO_PAGE_SIZE, 0);
  memcpy(page.data(), "Rar!", 5);
  velmoPut32(&page[8], VELMO_MAGIC_NUMBER);
  velmoPut32(&page[12], freeHead);
  velmoPut32(&page[16], freeCount);
  return page;
}

// A tree page holding the given (left child, key) cells with empty data, in order from offset
// 8, and one free block for the rest.
Bytes TreePage(const std::vector<std::pair<Pgno, std::string>>& cells, Pgno rightChild) {
  Bytes page(VELMO_PAGE_SIZE, 0);
  velmoPut32(&page[0], rightChild);
  int ofs = VELMO_PAGE_HEADER;
  for (size_t i = 0; i < cells.size(); i++) {
    uint8_t* c = &page[ofs];
    velmoPut32(c, cells[i].first);
    velmoPut16(c + 4, static_cast<uint16_t>(cells[i].second.size()));
    memcpy(c + 12, cells[i].second.data(), cells[i].second.size());
    int size = velmoCellSize(c);
    velmoPut16(c + 6, static_cast<uint16_t>(i + 1 < cells.size() ? ofs + size : 0));
    ofs += size;
  }
  velmoPut16(&page[4], static_cast<uint16_t>(cells.empty() ? 0 : VELMO_PAGE_HEADER));
  velmoPut16(&page[6], static_cast<uint16_t>(ofs));
  velmoPut16(&page[ofs], static_cast<uint16_t>(VELMO_PAGE_SIZE - ofs));
  return page;
}

class BtreeCheckTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (bt_ != nullptr) (void)velmoBtClose(bt_);
  }

  void WritePages(const std::vector<Bytes>& pages) {
    Bytes file;
    for (const Bytes& p : pages) file.insert(file.end(), p.begin(), p.end());
    WriteFileBytes(path_, file);
  }

  // Runs the check over the roots; "" when it reports nothing.
  std::string Check(std::vector<Pgno> roots) {
    if (bt_ == nullptr) {
      EXPECT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &bt_));
    }
    char* zReport = nullptr;
    EXPECT_RC(VELMO_OK,
              velmoBtCheckIntegrity(bt_, roots.data(), static_cast<int>(roots.size()), &zReport));
    std::string report = zReport != nullptr ? zReport : "";
    velmoMemFree(zReport);
    return report;
  }

  // Builds a database through the API: the schema tree, and table 3 holding `entries`.
  void Build(const std::vector<std::pair<std::string, std::string>>& entries) {
    ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &bt_));
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
    Pgno root = 0;
    ASSERT_RC(VELMO_OK, velmoBtNewTable(bt_, &root));
    ASSERT_EQ(root, 3u);
    BtCursor* pCur = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpenCursor(bt_, root, 1, &pCur));
    for (const auto& e : entries) {
      ASSERT_RC(VELMO_OK, velmoBtInsert(pCur, e.first.data(), static_cast<int>(e.first.size()),
                                        e.second.data(), static_cast<int>(e.second.size())));
    }
    (void)velmoBtCloseCursor(pCur);
    ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
    (void)velmoBtClose(bt_);
    bt_ = nullptr;
  }

  // Patching by hand does not move the change counter, so a handle kept open would trust its
  // cache: it is closed, and the next check reads the patched file afresh.
  void Patch(int offset, const Bytes& bytes) {
    if (bt_ != nullptr) (void)velmoBtClose(bt_);
    bt_ = nullptr;
    Bytes file = ReadFileBytes(path_);
    memcpy(&file[offset], bytes.data(), bytes.size());
    WriteFileBytes(path_, file);
  }
  void Patch32(int offset, uint32_t v) {
    Bytes b(4);
    velmoPut32(b.data(), v);
    Patch(offset, b);
  }

  TempDir dir_;
  std::string path_ = dir_.File("check.db");
  Btree* bt_ = nullptr;
};

TEST_F(BtreeCheckTest, SoundFilesGiveNoText) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 300; i++) {
    entries.push_back({"key" + std::to_string(1000 + i), std::string(i % 7 == 0 ? 3000 : 40, 'v')});
  }
  Build(entries);
  EXPECT_EQ(Check({2, 3}), "");
  // An empty file is an empty database, and so is a fresh one.
  WriteFileBytes(path_, {});
  (void)velmoBtClose(bt_);
  bt_ = nullptr;
  EXPECT_EQ(Check({2}), "");
}

TEST_F(BtreeCheckTest, RootListedTwice) {
  Build({{"a", "1"}});
  EXPECT_EQ(Check({2, 3, 3}), "List of tree roots: 2nd reference to page 3");
}

// Page numbers print signed, so a damaged number above 2^31 shows as a negative one.
TEST_F(BtreeCheckTest, PageNumbersPrintSigned) {
  Build({{"a", "1"}});
  EXPECT_EQ(Check({2, 3, 0xFFFFFFFFu, 0x80000000u}),
            "List of tree roots: invalid page number -1\n"
            "List of tree roots: invalid page number -2147483648");
}

TEST_F(BtreeCheckTest, UnlistedTableLeavesItsPagesUnused) {
  Build({{"a", std::string(2000, 'x')}});  // root 3 and overflow pages 4 and 5
  EXPECT_EQ(Check({2}), "Page 3 is never used\nPage 4 is never used\nPage 5 is never used");
}

TEST_F(BtreeCheckTest, ShortFreeList) {
  Build({{"a", std::string(3000, 'x')}});
  ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &bt_));
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  ASSERT_RC(VELMO_OK, velmoBtDropTable(bt_, 3));
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  EXPECT_EQ(Check({2}), "");
  int aMeta[VELMO_N_BTREE_META];
  ASSERT_RC(VELMO_OK, velmoBtGetMeta(bt_, aMeta));
  Patch32(16, static_cast<uint32_t>(aMeta[0] + 2));
  EXPECT_EQ(Check({2}), "Main freelist: 2 pages missing from overflow list");
}

TEST_F(BtreeCheckTest, ShortOverflowChain) {
  Build({{"a", std::string(1500, 'x')}});  // payload 1501: overflow pages 4 and 5
  Patch32(3 * 1024, 0);                    // page 4 no longer leads to page 5
  EXPECT_EQ(Check({2, 3}),
            "On page 3 cell 0: 1 pages missing from overflow list\nPage 5 is never used");
}

TEST_F(BtreeCheckTest, KeysOutOfOrder) {
  WritePages({HeaderPage(0, 0), TreePage({}, 0), TreePage({{0, "b"}, {0, "a"}, {0, "c"}}, 0)});
  EXPECT_EQ(Check({2, 3}), "On page 3 cell 1: Key is out of order");
}

TEST_F(BtreeCheckTest, FreeBlockOverlappingACell) {
  Bytes page = TreePage({{0, "k"}}, 0);  // cell 8..23, free block 24..1023
  velmoPut16(&page[6], 20);              // the block now starts inside the cell
  velmoPut16(&page[20], 1000);
  WritePages({HeaderPage(0, 0), TreePage({}, 0), page});
  EXPECT_EQ(Check({2, 3}), "Multiple uses for byte 20 of page 3");
}

TEST_F(BtreeCheckTest, ForeignFile) {
  Bytes junk(4096, 0x5A);
  WriteFileBytes(path_, junk);
  EXPECT_EQ(Check({2}), "Unable to acquire a read lock on the database");
  EXPECT_EQ(ReadFileBytes(path_), junk);
}

TEST_F(BtreeCheckTest, ChildrenAtDifferentDepths) {
  // Root 3: cell "b" over leaf 4, cell "d" over inner page 5 (whose only child is leaf 6),
  // right child leaf 7. The subtree under "d" is one level deeper than its neighbours.
  WritePages({HeaderPage(0, 0), TreePage({}, 0), TreePage({{4, "b"}, {5, "d"}}, 7),
              TreePage({{0, "a"}}, 0), TreePage({}, 6), TreePage({{0, "c"}}, 0),
              TreePage({{0, "e"}}, 0)});
  EXPECT_EQ(Check({2, 3}),
            "On page 3 cell 1: Child page depth differs\n"
            "On page 3 at right child: Child page depth differs");
}

TEST_F(BtreeCheckTest, DamagedFreeListTrunkStaysOnItsPage) {
  Bytes trunk(VELMO_PAGE_SIZE, 0);
  velmoPut32(&trunk[4], 0xFFFFFFFFu);  // a leaf count far past 254
  for (int i = 0; i < 254; i++) velmoPut32(&trunk[8 + 4 * i], 3);
  WritePages({HeaderPage(3, 300), TreePage({}, 0), trunk});
  std::string report = Check({2});
  EXPECT_NE(report.find("Main freelist: 2nd reference to page 3"), std::string::npos) << report;
  EXPECT_NE(report.find("pages missing from overflow list"), std::string::npos) << report;
}

TEST_F(BtreeCheckTest, ChildPointersOutsideTheFileAndLoops) {
  // Root 3 points at page 9 (beyond the file) and at itself.
  WritePages({HeaderPage(0, 0), TreePage({}, 0), TreePage({{9, "a"}}, 3)});
  EXPECT_EQ(Check({2, 3}),
            "On page 3 cell 0: invalid page number 9\n"
            "On page 3 at right child: 2nd reference to page 3");
}

// A free-list trunk page: next trunk, then the leaf count and the listed leaves.
Bytes TrunkPage(Pgno next, uint32_t nLeaf, const std::vector<Pgno>& leaves) {
  Bytes page(VELMO_PAGE_SIZE, 0);
  velmoPut32(&page[0], next);
  velmoPut32(&page[4], nLeaf);
  for (size_t i = 0; i < leaves.size(); i++) velmoPut32(&page[8 + 4 * i], leaves[i]);
  return page;
}

// A free list that names more or other pages than its count and format allow. Page 5, when
// present, is an unused page for leaves to name.
TEST_F(BtreeCheckTest, FreeListNamingTooManyOrInvalidPages) {
  Bytes leafPage(VELMO_PAGE_SIZE, 0);
  struct Case {
    const char* name;
    std::vector<Bytes> pages;
    const char* report;
  } cases[] = {
      {"a leaf entry of 0",
       {HeaderPage(3, 3), TreePage({}, 0), TrunkPage(0, 2, {0, 4}), leafPage},
       "Main freelist: invalid page number 0 at leaf 0 on trunk page 3"},
      {"more leaves than the count",
       {HeaderPage(3, 1), TreePage({}, 0), TrunkPage(0, 2, {4, 5}), leafPage, leafPage},
       "Main freelist: free page count 1 is less than the 3 pages listed"},
      {"a further trunk beyond the count",
       {HeaderPage(3, 1), TreePage({}, 0), TrunkPage(4, 0, {}), TrunkPage(0, 1, {5}), leafPage},
       "Main freelist: free page count 1 is less than the 3 pages listed\n"
       "Page 4 is never used\nPage 5 is never used"},
      {"a count of 0 beside a list",
       {HeaderPage(3, 0), TreePage({}, 0), TrunkPage(0, 1, {4}), leafPage},
       "Main freelist: free page count 0 is less than the 2 pages listed\n"
       "Page 3 is never used\nPage 4 is never used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (bt_ != nullptr) (void)velmoBtClose(bt_);
    bt_ = nullptr;
    WritePages(c.pages);
    EXPECT_EQ(Check({2}), c.report);
  }
}

TEST_F(BtreeCheckTest, LeafCountAbove254) {
  std::vector<Pgno> leaves(254, 4);
  leaves[0] = 5;
  WritePages({HeaderPage(3, 300), TreePage({}, 0), TrunkPage(0, 300, leaves), Bytes(1024, 0),
              Bytes(1024, 0)});
  std::string report = Check({2});
  EXPECT_EQ(report.rfind("Main freelist: invalid leaf count 300 on trunk page 3\n", 0), 0u)
      << report;
  EXPECT_NE(report.find("Main freelist: 2nd reference to page 4"), std::string::npos) << report;
}

// Damaged files in which one subtree is reached through many paths: every page is well formed,
// but each level's two pages both lead to the next level's two, so a walk would enter the
// bottom level 2^30 times. The walk ends with VELMO_MALFORMED instead, and the check reports
// each page's second reference once.
TEST_F(BtreeCheckTest, SharedSubtreesEndAWalkQuickly) {
  const int kLevels = 30;
  std::vector<Bytes> pages = {HeaderPage(0, 0), TreePage({}, 0), TreePage({{4, "m"}}, 5)};
  for (int level = 1; level <= kLevels; level++) {
    Pgno next = static_cast<Pgno>(4 + 2 * level);  // the next level's pages: next, next + 1
    for (int k = 0; k < 2; k++) {
      pages.push_back(level < kLevels ? TreePage({{next, "k"}}, next + 1)
                                      : TreePage({{0, "z"}}, 0));
    }
  }
  WritePages(pages);
  ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &bt_));
  BtCursor* pCur = nullptr;
  ASSERT_RC(VELMO_OK, velmoBtOpenCursor(bt_, 3, 0, &pCur));
  int end = 1;
  int rc = velmoBtFirst(pCur, &end);
  int steps = 0;
  while (rc == VELMO_OK && !end && steps < 100000) {
    rc = velmoBtNext(pCur, &end);
    steps++;
  }
  EXPECT_RC(VELMO_MALFORMED, rc);
  EXPECT_LT(steps, 200);
  (void)velmoBtCloseCursor(pCur);
  std::string report = Check({2, 3});
  EXPECT_NE(report.find("2nd reference to page 6"), std::string::npos) << report;

  // A page naming one child twice is refused as soon as it is parsed.
  pages[2] = TreePage({{4, "a"}, {4, "m"}}, 5);
  (void)velmoBtClose(bt_);
  bt_ = nullptr;
  WritePages(pages);
  ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &bt_));
  EXPECT_RC(VELMO_MALFORMED, velmoBtOpenCursor(bt_, 3, 0, &pCur));
}

}  // namespace
