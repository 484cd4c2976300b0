// The file format to the byte, the checks on opening a file, the free list, and the behaviour
// of cursors, transactions and tree operations at their edges.
#include "btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "btree_int.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::FileSize;
using velmo_testing::ReadFileBytes;
using velmo_testing::TempDir;
using velmo_testing::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

// Fixture for one database file in its own temporary directory. Tests reach the tree through a
// handle and cursors, and check the bytes on disk by reading the file separately. Helpers that
// return a value use EXPECT, because gtest's ASSERT needs a void function, so they carry on after
// a failure.
class BtreeTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves a test early, and before the members are destroyed, so
  // the handle is closed while dir_ still exists.
  void TearDown() override { Close(); }

  // A failed ASSERT here ends only this helper: the test records the failure but goes on with its
  // next statement.
  void Open() { ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &bt_)); }
  void Close() {
    if (bt_ != nullptr) (void)velmoBtClose(bt_);
    // Clearing the pointer lets a test close the handle itself, or close it twice, without
    // TearDown closing it again.
    bt_ = nullptr;
  }

  BtCursor* Cursor(Pgno root, int wrFlag) {
    // Stays null when the open fails, which the EXPECT reports before the caller gets the pointer.
    BtCursor* pCur = nullptr;
    EXPECT_RC(VELMO_OK, velmoBtOpenCursor(bt_, root, wrFlag, &pCur));
    return pCur;
  }

  void Put(BtCursor* pCur, const std::string& key, const std::string& data) {
    ASSERT_RC(VELMO_OK, velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                                      static_cast<int>(data.size())));
  }

  std::string Key(BtCursor* pCur) {
    // Starts at 0, so a size call that leaves n alone gives an empty key rather than a garbage
    // length.
    int n = 0;
    (void)velmoBtKeySize(pCur, &n);
    std::string key(n, '\0');
    EXPECT_EQ(n, velmoBtReadKey(pCur, 0, n, key.data()));
    return key;
  }

  // Keys in order, walked with First/Next.
  std::vector<std::string> Keys(Pgno root) {
    std::vector<std::string> keys;
    // Opens a read cursor, which is refused while a write cursor is open on the same tree, so
    // tests close their write cursor before calling this.
    BtCursor* pCur = Cursor(root, 0);
    int end = 0;
    // velmoBtFirst sets the flag to 1 for an empty tree, so the loop below is skipped and the
    // result is an empty vector.
    EXPECT_RC(VELMO_OK, velmoBtFirst(pCur, &end));
    while (!end) {
      keys.push_back(Key(pCur));
      EXPECT_RC(VELMO_OK, velmoBtNext(pCur, &end));
    }
    (void)velmoBtCloseCursor(pCur);
    return keys;
  }

  // Reads the page from the file, not through the handle, so callers commit first. Page n starts
  // at (n - 1) * VELMO_PAGE_SIZE; a page the file is too short to hold comes back as zeros instead
  // of reading out of range.
  Bytes Page(Pgno pgno) {
    Bytes file = ReadFileBytes(path_);
    size_t at = static_cast<size_t>(pgno - 1) * VELMO_PAGE_SIZE;
    if (file.size() < at + VELMO_PAGE_SIZE) return Bytes(VELMO_PAGE_SIZE, 0);
    return Bytes(file.begin() + at, file.begin() + at + VELMO_PAGE_SIZE);
  }

  // Must be declared before path_, whose initializer calls dir_.File: members are initialized in
  // declaration order.
  TempDir dir_;
  std::string path_ = dir_.File("test.db");
  Btree* bt_ = nullptr;
};

// Page 1 of a file made by the system: magic, then zeros.
// Page 1 of a new database after its first commit, which set the change counter to 1.
Bytes FreshPageOne() {
  Bytes page(VELMO_PAGE_SIZE, 0);
  const uint8_t head[] = {0x52, 0x61, 0x72, 0x21, 0, 0, 0, 0, 0x09, 0x13, 0xDA, 0xBE};
  memcpy(page.data(), head, sizeof head);
  page[VELMO_OFS_CHANGE_COUNTER] = 1;
  return page;
}

// An empty tree page: freeChain 8, one free block of 1016 bytes.
Bytes EmptyTreePage() {
  Bytes page(VELMO_PAGE_SIZE, 0);
  // Numbers are stored low byte first: 08 00 is offset 8, and F8 03 is 0x3F8 = 1016, the 1024-byte
  // page less its 8-byte header. The zeros left elsewhere say there is no right child, no cell and
  // no further free block.
  page[6] = 0x08;
  page[8] = 0xF8;
  page[9] = 0x03;
  return page;
}

// Tree 2 can be read, as empty, before any write has run. A write transaction that changes nothing
// is then enough to put both pages in the file: 2 * 1024 = 2048 bytes.
TEST_F(BtreeTest, FreshDatabaseIsTwoExactPages) {
  Open();
  int empty = 0;
  BtCursor* pCur = Cursor(2, 0);
  ASSERT_RC(VELMO_OK, velmoBtFirst(pCur, &empty));
  EXPECT_EQ(empty, 1);
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  ASSERT_EQ(FileSize(path_), 2048);
  EXPECT_EQ(Page(1), FreshPageOne());
  EXPECT_EQ(Page(2), EmptyTreePage());
}

TEST_F(BtreeTest, FilesShorterThanOnePageAreEmptyDatabases) {
  for (int size : {0, 1, 500, 1023}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes junk(size);
    // The pattern starts 1, 8, 15, so leftover content would show up in the meta values or in the
    // exact page comparison after the commit.
    for (int i = 0; i < size; i++) junk[i] = static_cast<uint8_t>(i * 7 + 1);
    WriteFileBytes(path_, junk);
    Open();
    // Filled with ones so that the zeros expected below prove the call wrote all four values.
    int aMeta[VELMO_N_BTREE_META] = {1, 1, 1, 1};
    ASSERT_RC(VELMO_OK, velmoBtGetMeta(bt_, aMeta));
    EXPECT_EQ(aMeta[0] | aMeta[1] | aMeta[2] | aMeta[3], 0);
    EXPECT_TRUE(Keys(2).empty());
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
    ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
    Close();
    ASSERT_EQ(FileSize(path_), 2048);
    EXPECT_EQ(Page(1), FreshPageOne());
    EXPECT_EQ(Page(2), EmptyTreePage());
  }
}

TEST_F(BtreeTest, HeaderPageMagicIsChecked) {
  struct Case {
    const char* what;
    int offset;
    uint8_t value;
    int rc;
  } cases[] = {
      {"bytes 5-7 are not examined", 5, 0xAB, VELMO_OK},
      {"byte 7 is not examined", 7, 0xFF, VELMO_OK},
      {"the text must end with NUL", 4, 0x20, VELMO_MALFORMED},
      {"the text must be Rar!", 0, 'r', VELMO_MALFORMED},
      {"the number must be right", 9, 0x14, VELMO_MALFORMED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a valid page 1 and changes one byte, so the result depends on that
    // byte alone.
    Bytes page = FreshPageOne();
    page[c.offset] = c.value;
    // The file is exactly one page long, which is enough for its header to be checked, unlike the
    // shorter files of the test before.
    WriteFileBytes(path_, page);
    Open();
    BtCursor* pCur = nullptr;
    // Reading and writing must give the same verdict. A cursor that did open is closed before the
    // write transaction begins.
    EXPECT_RC(c.rc, velmoBtOpenCursor(bt_, 2, 0, &pCur));
    if (pCur != nullptr) (void)velmoBtCloseCursor(pCur);
    EXPECT_RC(c.rc, velmoBtBeginWrite(bt_));
    if (c.rc == VELMO_OK) {
      ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
    }
    Close();
    if (c.rc != VELMO_OK) {
      EXPECT_EQ(ReadFileBytes(path_), page);  // a rejected file is left as it was
    } else {
      Bytes moved = page;  // the commit moved the change counter
      // The counter goes from 1 to 2; every other byte of page 1, including the altered one that
      // is not examined, must survive the commit.
      velmoPut32(moved.data() + VELMO_OFS_CHANGE_COUNTER,
                 velmoGet32(page.data() + VELMO_OFS_CHANGE_COUNTER) + 1);
      EXPECT_EQ(Page(1), moved);  // one page that passed keeps its page 1 and gains page 2
      EXPECT_EQ(Page(2), EmptyTreePage());
    }
  }
}

TEST_F(BtreeTest, ByteSwappedMagicNumberIsForeign) {
  Bytes page = FreshPageOne();
  const uint8_t swapped[] = {0xBE, 0xDA, 0x13, 0x09};
  memcpy(page.data() + 8, swapped, 4);
  WriteFileBytes(path_, page);
  Open();
  EXPECT_RC(VELMO_MALFORMED, velmoBtBeginWrite(bt_));
  char* zReport = nullptr;
  // The integrity check itself returns VELMO_OK on a file it cannot read: the failure arrives as
  // report text, which the caller frees with velmoMemFree.
  ASSERT_RC(VELMO_OK, velmoBtCheckIntegrity(bt_, nullptr, 0, &zReport));
  EXPECT_STREQ(zReport, "Unable to acquire a read lock on the database");
  velmoMemFree(zReport);
}

TEST_F(BtreeTest, OneSmallEntryGivesTheDocumentedPageImage) {
  Open();
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  Pgno root = 0;
  ASSERT_RC(VELMO_OK, velmoBtNewTable(bt_, &root));
  EXPECT_EQ(root, 3u);
  BtCursor* pCur = Cursor(root, 1);
  Put(pCur, "KKKK", "0123456789");
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  Bytes page = Page(root);
  // The cell starts at 8, right after the page header. Its 12-byte header and 4 + 10 payload bytes
  // make 26, rounded up to a multiple of four: 28. The free block therefore begins at 8 + 28 = 36
  // = 0x24 and covers the remaining 1024 - 36 = 988 = 0x3DC bytes.
  const uint8_t expected[40] = {
      0,    0,    0,   0,  // rightChild: a leaf
      0x08, 0x00,          // cellChain
      0x24, 0x00,          // freeChain
      0,    0,    0,   0,  // leftChild
      0x04, 0x00,          // keySizeLo
      0x00, 0x00,          // nextCell
      0x00, 0x00,          // keySizeHi, dataSizeHi
      0x0A, 0x00,          // dataSizeLo
      'K',  'K',  'K', 'K', '0', '1', '2', '3',
      '4',  '5',  '6', '7', '8', '9', 0,   0,  // padding to cellSize 28, zeroed by the writer
      0xDC, 0x03,                              // blockSize 988
      0x00, 0x00,                              // nextBlock
  };
  // Compares up to the end of the free block's own four-byte header; the unused bytes behind it
  // are not part of the expectation.
  EXPECT_EQ(Bytes(page.begin(), page.begin() + 40), Bytes(expected, expected + 40));
}

// Follows an overflow chain in the file and returns the page numbers.
std::vector<Pgno> Chain(const Bytes& file, Pgno first) {
  std::vector<Pgno> pages;
  // The first four bytes of an overflow page hold the next page's number, and 0 ends the chain.
  // The cap of 2000 pages stops a chain that loops, and is well above the longest one expected
  // here, 981.
  for (Pgno p = first; p != 0 && pages.size() < 2000; p = velmoGet32(&file[(p - 1) * 1024])) {
    pages.push_back(p);
  }
  return pages;
}

// A cell keeps up to 236 payload bytes after its 12-byte header, rounded up to a multiple of four:
// payload 5 gives 17, so 20. Beyond 236 it adds a four-byte overflow page number, 12 + 236 + 4 =
// 252, and the rest goes into pages of 1020 bytes. So 1256 = 236 + 1020 fits in one page, 1257
// needs two, and 1000000 needs 999764 / 1020 rounded up, 981.
TEST_F(BtreeTest, PayloadSizesAroundTheLocalLimit) {
  struct Case {
    int payload;
    int cellSize;
    int overflowPages;
  } cases[] = {{1, 16, 0},    {4, 16, 0},     {5, 20, 0},     {236, 248, 0},
               {237, 252, 1}, {1256, 252, 1}, {1257, 252, 2}, {1000000, 252, 981}};
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE("payload " + std::to_string(c.payload));
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
    Pgno root = 0;
    ASSERT_RC(VELMO_OK, velmoBtNewTable(bt_, &root));
    // The key "k" supplies the first payload byte, so the data is one byte shorter than the
    // payload.
    std::string data(c.payload - 1, '\0');
    // The alphabet repeats every 26 bytes and 1020 is no multiple of 26, so consecutive full
    // overflow pages begin six letters apart and a swap of two neighbours would be noticed.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    BtCursor* pCur = Cursor(root, 1);
    Put(pCur, "k", data);
    (void)velmoBtCloseCursor(pCur);
    ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
    Bytes file = ReadFileBytes(path_);
    const uint8_t* page = &file[(root - 1) * 1024];
    // The single cell sits at 8; the free block after it tells the cell's size.
    EXPECT_EQ(velmoGet16(page + 6), 8 + c.cellSize);
    EXPECT_EQ(velmoCellSize(page + 8), c.cellSize);
    // The first overflow page number sits behind the local payload, at 12 + 236 = 248 in the cell.
    // A payload of 236 or less has no such field, so it is read only above that size.
    std::vector<Pgno> chain =
        c.payload > 236 ? Chain(file, velmoGet32(page + 8 + 248)) : std::vector<Pgno>();
    ASSERT_EQ(static_cast<int>(chain.size()), c.overflowPages);
    // The payload continues at offset 4 of each overflow page; the last page's tail is zero.
    std::string payload = "k" + data;
    // Stops at the payload's own length for short cells, leaving out their padding. For those the
    // chain is empty, and the search for a nonzero tail below starts at the end of the string and
    // finds nothing.
    std::string got(reinterpret_cast<const char*>(page + 8 + 12), std::min(c.payload, 236));
    for (Pgno p : chain) got.append(reinterpret_cast<const char*>(&file[(p - 1) * 1024 + 4]), 1020);
    ASSERT_GE(got.size(), payload.size());
    EXPECT_TRUE(got.compare(0, payload.size(), payload) == 0);
    EXPECT_EQ(got.find_first_not_of('\0', payload.size()), std::string::npos);
  }
}

TEST_F(BtreeTest, FreeListTrunksHoldUpTo254Leaves) {
  Open();
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  std::vector<MemPage*> pages;
  std::vector<Pgno> numbers;
  // 256 pages are one trunk, its 254 leaves and one page too many. They are all allocated before
  // the first is freed, so each comes from the end of the file: 3 up to 258.
  for (int i = 0; i < 256; i++) {
    MemPage* pPage = nullptr;
    Pgno pgno = 0;
    ASSERT_RC(VELMO_OK, velmoBtAllocatePage(bt_, &pPage, &pgno));
    EXPECT_EQ(pgno, static_cast<Pgno>(3 + i));  // appended in order
    pages.push_back(pPage);
    numbers.push_back(pgno);
  }
  for (MemPage* pPage : pages) {
    ASSERT_RC(VELMO_OK, velmoBtFreePage(bt_, pPage));
    // Freeing a page does not give up the caller's reference to it, which is released separately.
    velmoBtReleasePage(pPage);
  }
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  Bytes one = Page(1);
  // The first freed page became the trunk and listed the next 254; the 256th became a new head.
  EXPECT_EQ(velmoGet32(&one[16]), 256u);
  EXPECT_EQ(velmoGet32(&one[12]), numbers[255]);
  Bytes head = Page(numbers[255]);
  // A trunk begins with the next trunk's page number and its leaf count, and the leaf numbers
  // follow from offset 8. The new head, page 258, points to the older trunk, page 3, and lists
  // nothing.
  EXPECT_EQ(velmoGet32(&head[0]), numbers[0]);
  EXPECT_EQ(velmoGet32(&head[4]), 0u);
  Bytes first = Page(numbers[0]);
  EXPECT_EQ(velmoGet32(&first[0]), 0u);
  EXPECT_EQ(velmoGet32(&first[4]), 254u);
  EXPECT_EQ(velmoGet32(&first[8]), numbers[1]);
  // Leaf 254 sits at 8 + 4 * 253 = 1020, the last four bytes of the page, which is why the next
  // freed page had to become a trunk.
  EXPECT_EQ(velmoGet32(&first[8 + 4 * 253]), numbers[254]);

  // Allocation takes the head trunk itself when it lists nothing, then the last listed leaf.
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  // Page 258 goes first. The full trunk is then the head and gives up its leaves from the end:
  // 257, then 256.
  Pgno expected[] = {numbers[255], numbers[254], numbers[253]};
  for (Pgno want : expected) {
    MemPage* pPage = nullptr;
    Pgno pgno = 0;
    ASSERT_RC(VELMO_OK, velmoBtAllocatePage(bt_, &pPage, &pgno));
    EXPECT_EQ(pgno, want);
    velmoBtReleasePage(pPage);
  }
  int aMeta[VELMO_N_BTREE_META];
  ASSERT_RC(VELMO_OK, velmoBtGetMeta(bt_, aMeta));
  // The first meta value is the free page count, and the open transaction already sees it lowered:
  // 256 - 3 = 253.
  EXPECT_EQ(aMeta[0], 253);
  ASSERT_RC(VELMO_OK, velmoBtRollback(bt_));
}

// A rebalance gives its siblings' pages back to the tree itself, as freeing them and allocating
// again would, and takes any further page from the free list before the file grows: rebuilding
// a cleared tree the same way takes back exactly the pages the clear freed.
TEST_F(BtreeTest, RebalancesTakeFreedPagesBackBeforeTheFileGrows) {
  Open();
  std::vector<std::string> keys;
  for (int i = 0; i < 700; i++) {
    // Multiplying by an odd constant modulo 2^32 maps distinct numbers to distinct results, so the
    // 700 keys differ but arrive in scattered order, making pages split all over the tree.
    uint32_t v = static_cast<uint32_t>(i) * 2654435761u;
    keys.push_back(std::string(reinterpret_cast<const char*>(&v), 4) + std::string(12, 'k'));
  }
  // Used twice with the same keys in the same order, so both runs ask for the same tree shape and
  // the page counts can be compared.
  auto fill = [&] {
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
    BtCursor* pCur = Cursor(2, 1);
    for (const std::string& key : keys) Put(pCur, key, std::string(100, 'd'));
    (void)velmoBtCloseCursor(pCur);
    ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  };
  auto freeCount = [&] {
    int aMeta[VELMO_N_BTREE_META];
    EXPECT_RC(VELMO_OK, velmoBtGetMeta(bt_, aMeta));
    return aMeta[0];
  };
  fill();
  int64_t size = FileSize(path_);
  int nFree = freeCount();
  // An entry takes 12 + 16 + 100 = 128 bytes, so at most seven fit in the 1016 bytes of a page.
  // 700 entries need at least 100 tree pages, and page 1 comes on top.
  ASSERT_GT(size / VELMO_PAGE_SIZE, 100);

  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  ASSERT_RC(VELMO_OK, velmoBtClearTable(bt_, 2));
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  // Clearing keeps the root, so after it every page except 1 and 2 is on the free list, including
  // those that were free before.
  EXPECT_EQ(freeCount(), size / VELMO_PAGE_SIZE - 2);

  fill();
  EXPECT_EQ(FileSize(path_), size);
  EXPECT_EQ(freeCount(), nFree);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Keys(2), sorted);
  char* zReport = nullptr;
  Pgno roots[] = {2};
  ASSERT_RC(VELMO_OK, velmoBtCheckIntegrity(bt_, roots, 1, &zReport));
  EXPECT_EQ(zReport, nullptr) << zReport;
  velmoMemFree(zReport);
}

// The roles a handle saw its pages in hold while it keeps the lock, and only so long: pages
// another handle freed and reused in another role meanwhile must read as what they are now.
TEST_F(BtreeTest, PageRolesSeenBeforeAnotherHandleWroteAreForgotten) {
  Open();
  Pgno second = 0;
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  ASSERT_RC(VELMO_OK, velmoBtNewTable(bt_, &second));
  BtCursor* pCur = Cursor(2, 1);
  for (int i = 0; i < 300; i++) Put(pCur, "key" + std::to_string(1000 + i), std::string(40, 'd'));
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  // Holding the lock first lets the handle keep what it learned between reads; giving it up
  // afterwards lets the other handle write. The second walk reads the same tree again with the
  // lock no longer kept.
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "lock held" : "lock given up");
    velmoBtHoldLock(bt_, hold);
    ASSERT_EQ(Keys(2).size(), 300u);  // every page of the first tree seen as a tree page
  }
  // The other handle turns those pages into overflow pages of the second tree.
  Btree* other = nullptr;
  ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &other));
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(other));
  // Clearing the first tree puts its pages on the free list, where the inserts below find them.
  ASSERT_RC(VELMO_OK, velmoBtClearTable(other, 2));
  BtCursor* pOther = nullptr;
  ASSERT_RC(VELMO_OK, velmoBtOpenCursor(other, second, 1, &pOther));
  for (int i = 0; i < 10; i++) {
    std::string key = "big" + std::to_string(i);
    // A 4-byte key and 3000 bytes of data leave 3004 - 236 = 2768 bytes outside the cell, three
    // overflow pages an entry. Each entry has its own letter, so content from a wrong page shows.
    std::string data(3000, static_cast<char>('a' + i));
    ASSERT_RC(VELMO_OK, velmoBtInsert(pOther, key.data(), static_cast<int>(key.size()),
                                      data.data(), static_cast<int>(data.size())));
  }
  (void)velmoBtCloseCursor(pOther);
  ASSERT_RC(VELMO_OK, velmoBtCommit(other));
  ASSERT_RC(VELMO_OK, velmoBtClose(other));
  // Asks the first handle, which had seen all 300 entries, and then has it read the second tree
  // through the reused pages.
  EXPECT_TRUE(Keys(2).empty());
  BtCursor* pRead = Cursor(second, 0);
  int end = 0;
  ASSERT_RC(VELMO_OK, velmoBtFirst(pRead, &end));
  // The keys big0 to big9 sort in the order they were inserted, so the position in the walk gives
  // the expected letter.
  for (int i = 0; !end; i++) {
    std::string data(3000, '\0');
    ASSERT_EQ(3000, velmoBtReadData(pRead, 0, 3000, data.data()));
    ASSERT_TRUE(data == std::string(3000, static_cast<char>('a' + i))) << "entry " << i;
    ASSERT_RC(VELMO_OK, velmoBtNext(pRead, &end));
  }
  (void)velmoBtCloseCursor(pRead);
}

// A write cursor shuts out every other cursor on its tree, and clearing or dropping the tree too.
// Read cursors share the tree, but a write cursor has to wait until the last of them is closed.
TEST_F(BtreeTest, CursorsLockTheirTree) {
  Open();
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  BtCursor* pWrite = Cursor(2, 1);
  BtCursor* pOther = nullptr;
  EXPECT_RC(VELMO_TABLE_LOCKED, velmoBtOpenCursor(bt_, 2, 0, &pOther));
  EXPECT_RC(VELMO_TABLE_LOCKED, velmoBtOpenCursor(bt_, 2, 1, &pOther));
  // A refused open leaves the caller's pointer null, so there is nothing to close.
  EXPECT_EQ(pOther, nullptr);
  EXPECT_RC(VELMO_TABLE_LOCKED, velmoBtClearTable(bt_, 2));
  EXPECT_RC(VELMO_TABLE_LOCKED, velmoBtDropTable(bt_, 2));
  (void)velmoBtCloseCursor(pWrite);
  BtCursor* pRead1 = Cursor(2, 0);
  BtCursor* pRead2 = Cursor(2, 0);
  EXPECT_NE(pRead2, nullptr);
  EXPECT_RC(VELMO_TABLE_LOCKED, velmoBtOpenCursor(bt_, 2, 1, &pOther));
  (void)velmoBtCloseCursor(pRead1);
  EXPECT_RC(VELMO_TABLE_LOCKED, velmoBtOpenCursor(bt_, 2, 1, &pOther));
  (void)velmoBtCloseCursor(pRead2);
  pWrite = Cursor(2, 1);
  EXPECT_NE(pWrite, nullptr);
  (void)velmoBtCloseCursor(pWrite);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
}

TEST_F(BtreeTest, InsertAndDeleteRefuseWhatTheyMust) {
  Open();
  // Opening a write cursor needs no transaction; it is the insert that is refused without one.
  BtCursor* pCur = Cursor(2, 1);
  EXPECT_RC(VELMO_LOGIC, velmoBtInsert(pCur, "a", 1, "b", 1));  // no transaction
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  // Write transactions do not nest: a second begin is refused and the first stays open.
  EXPECT_RC(VELMO_LOGIC, velmoBtBeginWrite(bt_));
  pCur = Cursor(2, 1);
  EXPECT_RC(VELMO_LOGIC, velmoBtInsert(pCur, "", 0, "", 0));
  EXPECT_RC(VELMO_LOGIC, velmoBtDelete(pCur));  // not on an entry
  Put(pCur, "a", "1");
  (void)velmoBtCloseCursor(pCur);
  pCur = Cursor(2, 0);
  // The transaction is open here, so the refusal comes from the cursor having been opened for
  // reading. The delete is tried after moving to an entry, to rule out the error for a cursor that
  // is on none.
  EXPECT_RC(VELMO_DENIED, velmoBtInsert(pCur, "b", 1, "2", 1));
  int empty = 1;
  ASSERT_RC(VELMO_OK, velmoBtFirst(pCur, &empty));
  EXPECT_RC(VELMO_DENIED, velmoBtDelete(pCur));
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  // The commit has ended the transaction, so a second commit is refused, as are setting meta
  // values, beginning a checkpoint and creating a table.
  EXPECT_RC(VELMO_LOGIC, velmoBtCommit(bt_));
  int aMeta[VELMO_N_BTREE_META] = {};
  EXPECT_RC(VELMO_LOGIC, velmoBtSetMeta(bt_, aMeta));
  EXPECT_RC(VELMO_LOGIC, velmoBtBeginCheckpoint(bt_));
  Pgno root = 0;
  EXPECT_RC(VELMO_LOGIC, velmoBtNewTable(bt_, &root));
}

// A cursor open across a rollback cannot be used again, even by calls that would position it
// afresh. It still has to be closed, and until then it keeps its lock on the tree.
TEST_F(BtreeTest, RollbackLeavesCursorsWithoutPage) {
  Open();
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  BtCursor* pCur = Cursor(2, 1);
  Put(pCur, "key", "data");
  ASSERT_RC(VELMO_OK, velmoBtRollback(bt_));
  int flag = 0;
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtFirst(pCur, &flag));
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtLast(pCur, &flag));
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtNext(pCur, &flag));
  // The end flag reads 1 after the failed moves, so a loop that tests just the flag still stops.
  EXPECT_EQ(flag, 1);
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtSeek(pCur, "key", 3, &flag));
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtInsert(pCur, "k", 1, "d", 1));
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtDelete(pCur));
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtCompareKey(pCur, "k", 1, 0, &flag));
  // The read functions return a byte count, so an aborted cursor reports 0 bytes instead of an
  // error code. The int serves as a buffer, large enough for the three bytes asked for.
  EXPECT_EQ(velmoBtReadKey(pCur, 0, 3, &flag), 0);
  EXPECT_RC(VELMO_OK, velmoBtCloseCursor(pCur));
  EXPECT_TRUE(Keys(2).empty());
}

TEST_F(BtreeTest, KeysOrderAsUnsignedBytes) {
  Open();
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  BtCursor* pCur = Cursor(2, 1);
  // With signed bytes \xFF would sort before everything else. The keys a, ab and abc check that a
  // prefix comes before its extensions. Empty data is allowed as long as the key is not empty.
  for (const char* key : {"\xFF", "abc", "\x01", "ab", "a", "b"}) Put(pCur, key, "");
  (void)velmoBtCloseCursor(pCur);
  std::vector<std::string> want = {"\x01", "a", "ab", "abc", "b", "\xFF"};
  EXPECT_EQ(Keys(2), want);
  pCur = Cursor(2, 0);
  int res = 0;
  ASSERT_RC(VELMO_OK, velmoBtSeek(pCur, "ab", 2, &res));
  EXPECT_EQ(res, 0);
  // The compare ignores trailing bytes of the stored key on request.
  ASSERT_RC(VELMO_OK, velmoBtCompareKey(pCur, "a", 1, 1, &res));
  // The cursor is on "ab"; with one trailing byte ignored, the stored key compares as "a" and is
  // equal.
  EXPECT_EQ(res, 0);
  ASSERT_RC(VELMO_OK, velmoBtCompareKey(pCur, "abc", 3, 0, &res));
  // The result has the sign of the stored key against the given one: "ab" is a prefix of "abc", so
  // it is below.
  EXPECT_LT(res, 0);
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
}

std::string NumKey(int i) {
  char z[16];
  // Zero padding to six digits makes byte order the same as number order, so tests can work out an
  // entry's neighbour from its number.
  snprintf(z, sizeof z, "key%06d", i);
  return z;
}

TEST_F(BtreeTest, RootKeepsItsPageWhileGrowingAndShrinking) {
  Open();
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  Pgno root = 0;
  ASSERT_RC(VELMO_OK, velmoBtNewTable(bt_, &root));
  BtCursor* pCur = Cursor(root, 1);
  const std::string data(90, 'd');
  // An entry takes 12 + 9 + 90 = 111 bytes, rounded up to 112, so at most nine fit on a page and
  // 400 entries cannot stay in the root.
  for (int i = 0; i < 400; i++) Put(pCur, NumKey(i), data);
  // The root is now an inner page: its few cells are entries too.
  EXPECT_EQ(pCur->rootPgno, root);
  int res = 1;
  // An empty key sorts below every stored one, so the seek takes the cursor down the tree, and the
  // parent links lead from its page back up to the root.
  ASSERT_RC(VELMO_OK, velmoBtSeek(pCur, "", 0, &res));
  MemPage* pRoot = pCur->pPage;
  while (pRoot->pParent != nullptr) pRoot = pRoot->pParent;
  EXPECT_NE(velmoBtRightChild(pRoot), 0u);
  ASSERT_GT(pRoot->nCell, 0);

  // Replacing an inner entry keeps it on its page with its left child.
  std::string innerKey(reinterpret_cast<const char*>(pRoot->apCell[0] + 12),
                       velmoCellKeySize(pRoot->apCell[0]));
  // Taken before the replacement, which rewrites the cell. The number is the link to the subtree
  // below this entry; if it were lost, every entry there would drop out of the tree.
  Pgno leftChild = velmoCellLeftChild(pRoot->apCell[0]);
  Put(pCur, innerKey, "short");
  EXPECT_EQ(pCur->pPage, pRoot);
  EXPECT_EQ(velmoCellLeftChild(pCur->pPage->apCell[pCur->idx]), leftChild);

  // Deleting an inner entry puts its successor in its place, and next lands there.
  ASSERT_RC(VELMO_OK, velmoBtSeek(pCur, innerKey.data(), static_cast<int>(innerKey.size()), &res));
  ASSERT_EQ(res, 0);
  ASSERT_NE(velmoCellLeftChild(pCur->pPage->apCell[pCur->idx]), 0u);
  ASSERT_RC(VELMO_OK, velmoBtDelete(pCur));
  int end = 1;
  ASSERT_RC(VELMO_OK, velmoBtNext(pCur, &end));
  ASSERT_EQ(end, 0);
  // NumKey puts the number after the three letters of "key". The expected entry is n + 1: landing
  // on n + 2 would mean that the successor moved into the deleted place was skipped.
  int n = std::stoi(innerKey.substr(3));
  EXPECT_EQ(Key(pCur), NumKey(n + 1));

  // Deleting everything in ascending order visits every entry once and ends in one page.
  int empty = 1;
  ASSERT_RC(VELMO_OK, velmoBtFirst(pCur, &empty));
  int visited = 0;
  // Each pass deletes the entry under the cursor and then advances, so visited counts deletions.
  // One of the 400 entries is already gone, which leaves 399; fewer would mean the step after a
  // delete jumped over entries.
  for (end = 0; !end; visited++) {
    ASSERT_RC(VELMO_OK, velmoBtDelete(pCur));
    ASSERT_RC(VELMO_OK, velmoBtNext(pCur, &end));
  }
  EXPECT_EQ(visited, 399);
  // No parent means the cursor's page is the root, and no right child means that the root is a
  // leaf again.
  EXPECT_EQ(pCur->pPage->pParent, nullptr);
  EXPECT_EQ(velmoBtRightChild(pCur->pPage), 0u);
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  int aMeta[VELMO_N_BTREE_META];
  ASSERT_RC(VELMO_OK, velmoBtGetMeta(bt_, aMeta));
  EXPECT_GT(aMeta[0], 10);  // the emptied pages went to the free list
}

// A cache of more pages than a CPU's caches hold takes the descent that asks for its next page
// ahead: every stored key is still found, and every absent one reported beside its neighbour.
TEST_F(BtreeTest, SeeksInALargeCacheMatchASortedModel) {
  // Opens the file directly because Open() asks for a cache of 10 pages, far too small for this
  // path.
  ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 20000, &bt_));
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  std::vector<std::string> keys;
  uint32_t x = 12345;
  for (int i = 0; i < 40000; i++) {
    std::string key(16, '\0');
    // Takes the top byte of each step, since the low bits of a generator modulo a power of two
    // repeat after short periods. The start value is fixed, so every run uses the same keys.
    for (char& ch : key) ch = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    keys.push_back(key);
  }
  BtCursor* pCur = Cursor(2, 1);
  for (const std::string& key : keys) Put(pCur, key, std::string(100, 'd'));
  (void)velmoBtCloseCursor(pCur);
  // Entries of 12 + 16 + 100 = 128 bytes go at most seven to a page, so 40000 of them need at
  // least 5715 pages. The check makes sure the cache really holds a large tree before the seeks
  // are tried.
  EXPECT_GT(velmopager_cached_pages(bt_->pPager), 4096);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // The tree keeps one entry per key, so a key generated twice must appear once in the model as
  // well.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  pCur = Cursor(2, 0);
  // Every seventh key keeps the test short and still gives 5715 pairs of seeks, in insertion order
  // and so scattered over the tree.
  for (size_t i = 0; i < keys.size(); i += 7) {
    int res = 1;
    ASSERT_RC(VELMO_OK, velmoBtSeek(pCur, keys[i].data(), 16, &res));
    ASSERT_EQ(res, 0);
    ASSERT_EQ(Key(pCur), keys[i]);
    // A key just above this one, absent: the cursor stops on a neighbour that brackets it.
    std::string absent = keys[i] + "+";
    ASSERT_RC(VELMO_OK, velmoBtSeek(pCur, absent.data(), 17, &res));
    ASSERT_NE(res, 0);
    // Stored keys have 16 bytes and this one has 17, so it is never present. The first stored key
    // above it and the one before that are the two places where the cursor may stop; the one
    // before exists because keys[i] itself is smaller.
    auto above = std::upper_bound(sorted.begin(), sorted.end(), absent);
    std::string at = Key(pCur);
    if (res < 0) {
      EXPECT_EQ(at, *(above - 1));
    } else {
      ASSERT_NE(above, sorted.end());
      EXPECT_EQ(at, *above);
    }
  }
  (void)velmoBtCloseCursor(pCur);
  EXPECT_EQ(Keys(2), sorted);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
}

TEST_F(BtreeTest, SeekOnEmptyTreeReportsBelow) {
  Open();
  BtCursor* pCur = Cursor(2, 0);
  int res = 0;
  ASSERT_RC(VELMO_OK, velmoBtSeek(pCur, "x", 1, &res));
  // With no entry to rest on, the seek still succeeds and reports a negative result, as if the
  // cursor were below the key.
  EXPECT_EQ(res, -1);
  // Starts at 7 so the 0 expected below proves the call wrote it: a cursor on no entry has key
  // size 0, without an error.
  int size = 7;
  EXPECT_RC(VELMO_OK, velmoBtKeySize(pCur, &size));
  EXPECT_EQ(size, 0);
  ASSERT_RC(VELMO_OK, velmoBtLast(pCur, &res));
  EXPECT_EQ(res, 1);
  (void)velmoBtCloseCursor(pCur);
}

TEST_F(BtreeTest, MetaValuesAndDroppingTrees) {
  Open();
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  // The 99 in the first place is not stored, because that value reads back as the number of free
  // pages. The other three must survive, the negative one with its sign.
  int aSet[VELMO_N_BTREE_META] = {99, 7, -2, 2000};
  ASSERT_RC(VELMO_OK, velmoBtSetMeta(bt_, aSet));
  Pgno root = 0;
  ASSERT_RC(VELMO_OK, velmoBtNewTable(bt_, &root));
  BtCursor* pCur = Cursor(root, 1);
  // A payload of 309 bytes exceeds the 236 a cell holds, so each entry has an overflow page, and
  // dropping the tree must free those along with the tree's own pages.
  for (int i = 0; i < 50; i++) Put(pCur, NumKey(i), std::string(300, 'x'));
  (void)velmoBtCloseCursor(pCur);
  pCur = Cursor(2, 1);
  Put(pCur, "schema", std::string(2000, 's'));
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  // Measured after the commit that wrote all the pages; the drops below free pages, and the count
  // of free ones is checked against this total.
  int nPages = static_cast<int>(FileSize(path_) / 1024);

  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  ASSERT_RC(VELMO_OK, velmoBtDropTable(bt_, root));
  ASSERT_RC(VELMO_OK, velmoBtDropTable(bt_, 2));  // page 2 is only emptied
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  int aMeta[VELMO_N_BTREE_META];
  ASSERT_RC(VELMO_OK, velmoBtGetMeta(bt_, aMeta));
  EXPECT_EQ(aMeta[0], nPages - 2);  // every page but 1 and 2 is free
  EXPECT_EQ(aMeta[1], 7);
  EXPECT_EQ(aMeta[2], -2);
  EXPECT_EQ(aMeta[3], 2000);
  EXPECT_TRUE(Keys(2).empty());
  // The emptied root must match a new one byte for byte, with nothing left of the old entry.
  EXPECT_EQ(Page(2), EmptyTreePage());
  char* zReport = nullptr;
  Pgno roots[] = {2};
  ASSERT_RC(VELMO_OK, velmoBtCheckIntegrity(bt_, roots, 1, &zReport));
  EXPECT_EQ(zReport, nullptr) << zReport;
  velmoMemFree(zReport);
}

// Writes page pgno (1-based) of the file.
void PutPage(const std::string& path, Pgno pgno, const Bytes& page) {
  Bytes file = ReadFileBytes(path);
  // A page past the end of the file lengthens it, with zeros in between. The whole file is then
  // written back, so the caller closes the database first.
  if (file.size() < pgno * 1024) file.resize(pgno * 1024);
  memcpy(&file[(pgno - 1) * 1024], page.data(), 1024);
  WriteFileBytes(path, file);
}

TEST_F(BtreeTest, DamagedTreePagesStayRejected) {
  // Each function damages an otherwise valid empty tree page, so just the named rule is broken on
  // page 2 while page 1 stays sound.
  struct Case {
    const char* what;
    void (*damage)(Bytes*);
  } cases[] = {
      {"a cell chain that loops",
       [](Bytes* p) {
         (*p)[4] = 8;      // cellChain -> 8
         (*p)[8 + 4] = 1;  // key length 1
         (*p)[8 + 6] = 8;  // nextCell -> itself
       }},
      {"more cells than a page holds",
       [](Bytes* p) {
         (*p)[4] = 8;
         // Lays out cells of 16 bytes, the smallest size, from offset 8. The last that fits is at
         // 1000, since one at 1016 would end at 1032. That makes 63 cells, and the last links back
         // to 8, so a walk along the chain meets a 64th cell.
         for (int i = 0; i < 64; i++) {
           int ofs = 8 + 16 * i;
           if (ofs + 16 > 1024) break;
           (*p)[ofs + 4] = 1;
           velmoPut16(&(*p)[ofs + 6], static_cast<uint16_t>(ofs + 16 < 1008 ? ofs + 16 : 8));
         }
       }},
      {"a cell past the page end", [](Bytes* p) { velmoPut16(&(*p)[4], 1012); }},
      {"an unaligned cell", [](Bytes* p) { velmoPut16(&(*p)[4], 10); }},
      {"free blocks that do not add up", [](Bytes* p) { velmoPut16(&(*p)[8], 1012); }},
      {"a descending free chain",
       [](Bytes* p) {
         // The block at 8 claims 16 bytes and names offset 8 as the next block, which does not lie
         // beyond it; following the chain would never end.
         velmoPut16(&(*p)[8], 16);
         velmoPut16(&(*p)[10], 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Close();
    // Every case starts again from an empty file, so no damage carries over. The empty commit
    // creates the two pages, and the handle is closed before page 2 is overwritten, so that the
    // next open has to read the damaged page from the file.
    WriteFileBytes(path_, {});
    Open();
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
    ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
    Close();
    Bytes page = EmptyTreePage();
    c.damage(&page);
    PutPage(path_, 2, page);
    Open();
    // A page that fails its checks fails them again on the next parse.
    for (int attempt = 0; attempt < 2; attempt++) {
      BtCursor* pCur = nullptr;
      EXPECT_RC(VELMO_MALFORMED, velmoBtOpenCursor(bt_, 2, 0, &pCur));
    }
    // Beginning a transaction succeeds because page 1 is intact. The damage is reported when the
    // tree is opened, for writing as for reading, and again on the second try.
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
    BtCursor* pCur = nullptr;
    EXPECT_RC(VELMO_MALFORMED, velmoBtOpenCursor(bt_, 2, 1, &pCur));
    EXPECT_RC(VELMO_MALFORMED, velmoBtOpenCursor(bt_, 2, 1, &pCur));
    ASSERT_RC(VELMO_OK, velmoBtRollback(bt_));
  }
}

TEST_F(BtreeTest, CheckpointRollbackRestoresTheStatementStart) {
  Open();
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
  BtCursor* pCur = Cursor(2, 1);
  for (int i = 0; i < 100; i++) Put(pCur, NumKey(i), std::string(200, 'a'));
  (void)velmoBtCloseCursor(pCur);
  // The first 100 entries belong to the transaction but come before the checkpoint, so rolling
  // back the checkpoint must keep them.
  ASSERT_RC(VELMO_OK, velmoBtBeginCheckpoint(bt_));
  pCur = Cursor(2, 1);
  // Data of 2000 bytes adds two overflow pages an entry, so the rollback has to undo page
  // allocation as well as changes to the tree.
  for (int i = 100; i < 200; i++) Put(pCur, NumKey(i), std::string(2000, 'b'));
  int empty = 1;
  ASSERT_RC(VELMO_OK, velmoBtFirst(pCur, &empty));
  // Deletes follow one another without a velmoBtNext between them, and each must succeed. They
  // remove entries from before the checkpoint, which the rollback has to bring back.
  for (int i = 0; i < 50; i++) ASSERT_RC(VELMO_OK, velmoBtDelete(pCur));
  ASSERT_RC(VELMO_OK, velmoBtRollbackCheckpoint(bt_));
  // Rolling back a checkpoint makes open cursors unusable, as a full rollback does, but the
  // transaction stays open and can still commit.
  EXPECT_RC(VELMO_QUERY_ABORT, velmoBtFirst(pCur, &empty));
  (void)velmoBtCloseCursor(pCur);
  ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
  std::vector<std::string> want;
  for (int i = 0; i < 100; i++) want.push_back(NumKey(i));
  EXPECT_EQ(Keys(2), want);
}

}  // namespace
