#include "pager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os.h"
#include "util.h"
#include "velmo_testing.h"

using velmo_testing::FileExists;
using velmo_testing::FileSize;
using velmo_testing::ReadFileBytes;
using velmo_testing::RunInChild;
using velmo_testing::TempDir;
using velmo_testing::WriteFileBytes;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kExtra = 16;
const uint8_t kMagic[8] = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD4};

// Indices into velmopager_counters.
enum {
  kRef,
  kPages,
  kLimit,
  kDbSize,
  kState,
  kMask,
  kHits,
  kMisses,
  kRecycled,
  kReads,
  kWrites,
  kStores
};

// Commits move the change counter in page 1; content comparisons leave its bytes out by
// zeroing them in every page seen (the pages made here have zeros there).
void ZeroCounter(uint8_t* aPage) {
  memset(aPage + VELMO_OFS_CHANGE_COUNTER, 0, 4);
}

// A page whose every byte depends on tag and position, but for zeros at the counter's place.
Bytes PageOf(int tag) {
  Bytes page(VELMO_PAGE_SIZE);
  for (int i = 0; i < VELMO_PAGE_SIZE; i++) page[i] = static_cast<uint8_t>(tag * 31 + i * 7 + 1);
  ZeroCounter(page.data());
  return page;
}

// The database file's bytes, page 1's counter zeroed.
Bytes DbBytes(const std::string& path) {
  Bytes file = ReadFileBytes(path);
  if (file.size() >= static_cast<size_t>(VELMO_PAGE_SIZE)) ZeroCounter(file.data());
  return file;
}

// A database file of the given pages.
Bytes FileOf(const std::vector<Bytes>& pages) {
  Bytes file;
  for (const Bytes& page : pages) file.insert(file.end(), page.begin(), page.end());
  return file;
}

Bytes FileOfTags(int nPage, int tagBase = 0) {
  std::vector<Bytes> pages;
  for (int i = 1; i <= nPage; i++) pages.push_back(PageOf(tagBase + i));
  return FileOf(pages);
}

Bytes PageInFile(const Bytes& file, int pgno) {
  return Bytes(file.begin() + (pgno - 1) * VELMO_PAGE_SIZE, file.begin() + pgno * VELMO_PAGE_SIZE);
}

void Le32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A journal: header (magic or not) with origDbSize, then records (pgno, content).
Bytes JournalOf(int32_t orig, const std::vector<std::pair<uint32_t, Bytes>>& records,
                bool goodMagic = true) {
  Bytes j(kMagic, kMagic + 8);
  if (!goodMagic) j[3] ^= 0x40;
  Le32(&j, static_cast<uint32_t>(orig));
  for (const auto& rec : records) {
    Le32(&j, rec.first);
    j.insert(j.end(), rec.second.begin(), rec.second.end());
  }
  return j;
}

Bytes PageData(void* pPage) {
  const uint8_t* p = static_cast<const uint8_t*>(pPage);
  Bytes page(p, p + VELMO_PAGE_SIZE);
  ZeroCounter(page.data());
  return page;
}

void SetData(void* pPage, const Bytes& bytes) {
  memcpy(pPage, bytes.data(), VELMO_PAGE_SIZE);
}

bool ExtraIsZero(void* pPage) {
  const uint8_t* p = static_cast<const uint8_t*>(velmopager_extra(pPage));
  for (int i = 0; i < kExtra; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override { velmoFaultReset(); }
  void TearDown() override {
    velmoFaultReset();
    for (Pager* p : pagers_) velmopager_close_file(p);
  }

  // Opens a pager that the fixture closes at teardown.
  Pager* Open(int nCache = 100, const std::string& path = "") {
    Pager* p = nullptr;
    const std::string& file = path.empty() ? db_ : path;
    EXPECT_RC(VELMO_OK, velmopager_open_file(&p, file.c_str(), nCache, kExtra));
    if (p != nullptr) pagers_.push_back(p);
    return p;
  }

  // The usual start: the database file written, a pager opened on it, page 1 fetched and held
  // (*ppOne; the test releases it).
  Pager* Start(const Bytes& file, void** ppOne, int nCache = 100) {
    WriteFileBytes(db_, file);
    Pager* p = Open(nCache);
    *ppOne = p != nullptr ? Fetch(p, 1) : nullptr;
    return p;
  }

  void Close(Pager* p) {
    for (auto it = pagers_.begin(); it != pagers_.end(); ++it) {
      if (*it == p) {
        pagers_.erase(it);
        break;
      }
    }
    velmopager_close_file(p);
  }

  void* Fetch(Pager* p, Pgno pgno) {
    void* pPage = nullptr;
    EXPECT_RC(VELMO_OK, velmopager_fetch(p, pgno, &pPage));
    return pPage;
  }

  // Makes page pgno writable, sets its bytes, and releases it.
  void Change(Pager* p, Pgno pgno, const Bytes& bytes) {
    void* pPage = Fetch(p, pgno);
    ASSERT_NE(nullptr, pPage);
    ASSERT_RC(VELMO_OK, velmopager_make_writable(pPage));
    SetData(pPage, bytes);
    velmopager_release(pPage);
  }

  // The file as a fresh pager sees it: every page, read through the pager (so that a hot
  // journal is played back first).
  Bytes Reread() {
    Pager* p = Open();
    Bytes all;
    void* pOne = Fetch(p, 1);
    int n = velmopager_page_total(p);
    for (int i = 1; i <= n; i++) {
      void* pPage = Fetch(p, i);
      Bytes page = PageData(pPage);
      all.insert(all.end(), page.begin(), page.end());
      velmopager_release(pPage);
    }
    if (pOne != nullptr) velmopager_release(pOne);
    Close(p);
    return all;
  }

  int Counter(Pager* p, int i) { return velmopager_counters(p)[i]; }

  // Raises one byte of page pgno and commits: a change within one word of the page. The
  // commit's code.
  int BumpAndCommit(Pager* p, Pgno pgno, int offset) {
    void* pPage = Fetch(p, pgno);
    EXPECT_RC(VELMO_OK, velmopager_make_writable(pPage));
    static_cast<uint8_t*>(pPage)[offset]++;
    velmopager_release(pPage);
    return velmopager_commit_write(p);
  }

  TempDir dir_;
  std::string db_ = dir_.File("test.db");
  std::string journal_ = db_ + "-journal";
  std::vector<Pager*> pagers_;
};

// ---------------------------------------------------------------------------------------------
// Locking and the cache lifetime

TEST_F(PagerTest, FirstFetchLocksAndLastReleaseUnlocks) {
  WriteFileBytes(db_, {});
  Pager* a = Open();
  Pager* b = Open();
  void* pPage = Fetch(a, 1);
  EXPECT_EQ(Bytes(VELMO_PAGE_SIZE, 0), PageData(pPage));
  EXPECT_TRUE(ExtraIsZero(pPage));
  EXPECT_EQ(VELMO_READLOCK, Counter(a, kState));
  EXPECT_EQ(0, Counter(a, kDbSize));

  void* pOther = nullptr;
  EXPECT_RC(VELMO_DB_LOCKED, velmopager_fetch(b, 1, &pOther));
  EXPECT_EQ(nullptr, pOther);
  EXPECT_EQ(VELMO_UNLOCK, Counter(b, kState));

  void* pAgain = Fetch(a, 1);  // a second reference: same handle
  EXPECT_EQ(pPage, pAgain);
  velmopager_release(pAgain);
  EXPECT_EQ(VELMO_READLOCK, Counter(a, kState));
  velmopager_release(pPage);
  EXPECT_EQ(0, Counter(a, kRef));
  EXPECT_EQ(0, Counter(a, kPages));
  EXPECT_EQ(VELMO_UNLOCK, Counter(a, kState));
  EXPECT_EQ(-1, Counter(a, kDbSize));

  pOther = Fetch(b, 1);
  ASSERT_NE(nullptr, pOther);
  velmopager_release(pOther);
}

// The change counter in the file's page 1.
uint32_t FileCounter(const std::string& path) {
  Bytes file = ReadFileBytes(path);
  if (file.size() < static_cast<size_t>(VELMO_PAGE_SIZE)) return 0;
  return velmoGet32(file.data() + VELMO_OFS_CHANGE_COUNTER);
}

// Once a commit has set the change counter, the cache outlives the lock: the lock is still given
// up at the last release (another handle gets it), and the next lock keeps the cache only when
// no other handle has committed and the size is unchanged.
TEST_F(PagerTest, CacheOutlivesTheLockUntilAnotherHandleChangesTheFile) {
  struct Case {
    const char* what;
    int other;  // 0 b only reads, 1 b commits a change of page 3, 2 the file grows by hand,
                // 3 another process commits that change
    bool kept;
  };
  const Case cases[] = {{"other handle only reads", 0, true},
                        {"other handle commits", 1, false},
                        {"file grows, counter unchanged", 2, false},
                        {"other process commits", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(db_, FileOfTags(4));
    Pager* a = Open();
    Pager* b = Open();
    void* pOne = Fetch(a, 1);
    Change(a, 2, PageOf(22));
    ASSERT_RC(VELMO_OK, velmopager_commit_write(a));
    EXPECT_EQ(1u, FileCounter(db_));
    velmopager_release(Fetch(a, 3));
    velmopager_release(pOne);
    EXPECT_EQ(VELMO_UNLOCK, Counter(a, kState));
    EXPECT_EQ(3, Counter(a, kPages));  // pages 1, 2, 3 stay cached

    if (c.other == 1) {
      void* pB = Fetch(b, 1);
      Change(b, 3, PageOf(33));
      ASSERT_RC(VELMO_OK, velmopager_commit_write(b));
      velmopager_release(pB);
      EXPECT_EQ(2u, FileCounter(db_));
    } else if (c.other == 3) {
      RunInChild([&] {
        Pager* pChild = Open();
        void* pOneChild = Fetch(pChild, 1);
        Change(pChild, 3, PageOf(33));
        ASSERT_RC(VELMO_OK, velmopager_commit_write(pChild));
        velmopager_release(pOneChild);
        Close(pChild);
      });
      EXPECT_EQ(2u, FileCounter(db_));
    } else if (c.other == 2) {
      Bytes file = ReadFileBytes(db_);
      Bytes extra = PageOf(5);
      file.insert(file.end(), extra.begin(), extra.end());
      WriteFileBytes(db_, file);
    } else {
      velmopager_release(Fetch(b, 3));
    }

    int misses = Counter(a, kMisses);
    void* pThree = Fetch(a, 3);
    EXPECT_EQ(c.other == 1 || c.other == 3 ? PageOf(33) : PageOf(3), PageData(pThree));
    void* pTwo = Fetch(a, 2);
    EXPECT_EQ(PageOf(22), PageData(pTwo));
    velmopager_release(pTwo);
    velmopager_release(pThree);
    EXPECT_EQ(c.kept ? misses : misses + 2, Counter(a, kMisses));
    Close(a);
    Close(b);
  }
}

// With the lock held by the caller, a series of transactions takes the lock once and moves the
// counter once; no other handle gets in until the hold ends, and then it sees every commit.
TEST_F(PagerTest, HeldLockOutlivesTheLastReleaseAndMovesTheCounterOnce) {
  WriteFileBytes(db_, FileOfTags(4));
  Pager* a = Open();
  Pager* b = Open();
  velmopager_set_cache_limit(a, -100);
  velmopager_hold_lock(a, true);
  for (int i = 0; i < 3; i++) {
    void* pOne = Fetch(a, 1);
    velmoFaultReset();
    Change(a, 3, PageOf(30 + i));
    ASSERT_RC(VELMO_OK, velmopager_commit_write(a));
    velmopager_release(pOne);
    EXPECT_EQ(i == 0 ? 2 : 1, velmoFaultEvents(VELMO_FAULT_WRITE));  // the counter, then pages
    EXPECT_EQ(VELMO_READLOCK, Counter(a, kState));
    void* pPage = nullptr;
    EXPECT_RC(VELMO_DB_LOCKED, velmopager_fetch(b, 1, &pPage));
  }
  // A write transaction left open when the last page goes is rolled back, the lock kept.
  void* pOne = Fetch(a, 1);
  Change(a, 2, PageOf(99));
  velmopager_release(pOne);
  EXPECT_EQ(VELMO_READLOCK, Counter(a, kState));
  EXPECT_FALSE(velmopager_in_write(a));

  velmopager_hold_lock(a, false);
  EXPECT_EQ(VELMO_UNLOCK, Counter(a, kState));
  EXPECT_EQ(1u, FileCounter(db_));
  void* pThree = Fetch(b, 3);
  EXPECT_EQ(PageOf(32), PageData(pThree));
  void* pTwo = Fetch(b, 2);
  EXPECT_EQ(PageOf(2), PageData(pTwo));
  Change(b, 2, PageOf(22));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(b));
  velmopager_release(pTwo);
  velmopager_release(pThree);
  EXPECT_EQ(2u, FileCounter(db_));

  // The next hold finds b's commit and moves the counter on from there.
  velmopager_hold_lock(a, true);
  void* pA = Fetch(a, 2);
  EXPECT_EQ(PageOf(22), PageData(pA));
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pA));
  Change(a, 4, PageOf(44));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(a));
  velmopager_release(pA);
  EXPECT_EQ(3u, FileCounter(db_));
  velmopager_hold_lock(a, false);
  Close(a);
  Close(b);
}

TEST_F(PagerTest, FetchArgumentsAndHugePageNumbers) {
  WriteFileBytes(db_, FileOfTags(2));
  Pager* p = Open();
  void* pPage = nullptr;
  EXPECT_RC(VELMO_LOGIC, velmopager_fetch(p, 0, &pPage));
  EXPECT_RC(VELMO_LOGIC, velmopager_fetch(nullptr, 1, &pPage));
  EXPECT_EQ(VELMO_UNLOCK, Counter(p, kState));

  // Any page past the end reads as zeros; one past the largest file cannot be written.
  void* pOne = Fetch(p, 1);
  for (Pgno pgno : {Pgno{3}, VELMO_MAX_PAGE, VELMO_MAX_PAGE + 1, Pgno{0xFFFFFFFF}}) {
    SCOPED_TRACE(pgno);
    void* pFar = Fetch(p, pgno);
    ASSERT_NE(nullptr, pFar);
    EXPECT_EQ(Bytes(VELMO_PAGE_SIZE, 0), PageData(pFar));
    if (pgno > VELMO_MAX_PAGE) {
      EXPECT_RC(VELMO_DB_FULL, velmopager_make_writable(pFar));
    }
    velmopager_release(pFar);
  }
  EXPECT_EQ(0, Counter(p, kMask));
  EXPECT_EQ(2, velmopager_page_total(p));
  velmopager_release(pOne);
}

TEST_F(PagerTest, ReleaseHookRunsAtEveryLastReleaseAndMayReleaseOthers) {
  WriteFileBytes(db_, FileOfTags(3));
  Pager* p = Open();
  static std::vector<Pgno> released;
  static void* pParent;
  released.clear();
  pParent = nullptr;
  velmopager_set_release_hook(p, [](void* pPage) {
    released.push_back(velmopager_page_no(pPage));
    // Like a tree page dropping its parent when its own last reference goes.
    if (velmopager_page_no(pPage) == 3 && pParent != nullptr) {
      void* pUp = pParent;
      pParent = nullptr;
      velmopager_release(pUp);
    }
  });
  void* pTwo = Fetch(p, 2);
  void* pThree = Fetch(p, 3);
  pParent = pTwo;
  velmopager_retain(pThree);
  velmopager_release(pThree);
  EXPECT_TRUE(released.empty());
  velmopager_release(pThree);  // the last reference of the pager goes through the hook
  EXPECT_EQ((std::vector<Pgno>{3, 2}), released);
  EXPECT_EQ(0, Counter(p, kRef));
  EXPECT_EQ(VELMO_UNLOCK, Counter(p, kState));
  EXPECT_EQ(0, Counter(p, kPages));
}

// A rollback the pager starts by itself (here a failed journal write) restores pages that are
// still referenced: each is shown to the reinit hook before its extra bytes are zeroed, and the
// hook may let go of a page it holds (as a tree page drops its parent), even one restored
// later in the same playback.
TEST_F(PagerTest, ReinitHookSeesReferencedPagesRestoredOrCutOff) {
  const Bytes original = FileOfTags(4);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne);
  static std::vector<Pgno> seen;
  static void* pHeld;
  seen.clear();
  velmopager_set_reinit_hook(p, [](void* pPage) {
    seen.push_back(velmopager_page_no(pPage));
    if (velmopager_page_no(pPage) == 2 && pHeld != nullptr) {
      void* pUp = pHeld;
      pHeld = nullptr;
      velmopager_release(pUp);
    }
  });
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pOne));
  void* pTwo = Fetch(p, 2);
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pTwo));
  SetData(pTwo, PageOf(102));
  memset(velmopager_extra(pTwo), 0xAB, kExtra);
  Change(p, 3, PageOf(103));
  pHeld = Fetch(p, 3);  // held only through page 2's extra bytes
  void* pFive = Fetch(p, 5);
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pFive));
  SetData(pFive, PageOf(105));
  memset(velmopager_extra(pFive), 0xAB, kExtra);
  void* pFour = Fetch(p, 4);
  memset(velmopager_extra(pFour), 0xAB, kExtra);

  velmoFaultArm(VELMO_FAULT_WRITE, 1, false);
  EXPECT_RC(VELMO_DB_FULL, velmopager_make_writable(pFour));
  EXPECT_FALSE(velmopager_in_write(p));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<Pgno>{1, 2, 5}), seen);  // page 4 was never changed, page 3 let go
  EXPECT_EQ(nullptr, pHeld);
  EXPECT_EQ(4, Counter(p, kRef));
  EXPECT_EQ(PageOf(2), PageData(pTwo));
  EXPECT_EQ(Bytes(VELMO_PAGE_SIZE, 0), PageData(pFive));
  EXPECT_TRUE(ExtraIsZero(pTwo));
  EXPECT_TRUE(ExtraIsZero(pFive));
  EXPECT_FALSE(ExtraIsZero(pFour));
  void* pThree = Fetch(p, 3);
  EXPECT_EQ(PageOf(3), PageData(pThree));
  for (void* pPage : {pOne, pTwo, pThree, pFour, pFive}) velmopager_release(pPage);
  EXPECT_EQ(0, Counter(p, kRef));
  EXPECT_EQ(VELMO_UNLOCK, Counter(p, kState));
  EXPECT_EQ(original, DbBytes(db_));
}

TEST_F(PagerTest, CountersTrackHitsMissesAndRecycling) {
  WriteFileBytes(db_, FileOfTags(12));
  Pager* p = Open(6);
  EXPECT_EQ(6, Counter(p, kLimit));
  void* pOne = Fetch(p, 1);
  for (Pgno pgno = 2; pgno <= 6; pgno++) velmopager_release(Fetch(p, pgno));
  EXPECT_EQ(6, Counter(p, kMisses));
  EXPECT_EQ(6, Counter(p, kPages));
  void* pTwo = Fetch(p, 2);
  EXPECT_EQ(1, Counter(p, kHits));
  EXPECT_EQ(PageOf(2), PageData(pTwo));
  velmopager_release(pTwo);
  // Full cache: new pages take over the least recently released slots (3, 4, 5, 6, then 2).
  for (Pgno pgno = 7; pgno <= 11; pgno++) {
    void* pPage = Fetch(p, pgno);
    EXPECT_EQ(PageOf(static_cast<int>(pgno)), PageData(pPage));
    velmopager_release(pPage);
  }
  EXPECT_EQ(5, Counter(p, kRecycled));
  EXPECT_EQ(6, Counter(p, kPages));
  EXPECT_EQ(nullptr, velmopager_fetch_cached(p, 3));
  void* pCached = velmopager_fetch_cached(p, 11);
  ASSERT_NE(nullptr, pCached);
  velmopager_release(pCached);
  EXPECT_EQ(1, Counter(p, kRef));
  velmopager_release(pOne);
  EXPECT_EQ(nullptr, velmopager_fetch_cached(p, 11));  // nothing referenced: nothing cached
}

TEST_F(PagerTest, CacheLimitSettingsAndSkippedSyncs) {
  WriteFileBytes(db_, FileOfTags(3));
  Pager* p = Open(100);
  velmopager_set_cache_limit(p, 5);
  EXPECT_EQ(100, Counter(p, kLimit));
  velmopager_set_cache_limit(p, -50);
  EXPECT_EQ(50, Counter(p, kLimit));

  void* pOne = Fetch(p, 1);
  velmoFaultReset();
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  Change(p, 2, PageOf(20));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_SYNC));

  velmopager_set_cache_limit(p, 20);
  EXPECT_EQ(20, Counter(p, kLimit));
  velmoFaultReset();
  Change(p, 2, PageOf(21));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  // The journal and its directory entry, the database, the directory after the deletion.
  EXPECT_EQ(4, velmoFaultEvents(VELMO_FAULT_SYNC));
  velmopager_release(pOne);
  EXPECT_EQ(FileOf({PageOf(1), PageOf(21), PageOf(3)}), DbBytes(db_));
}

// ---------------------------------------------------------------------------------------------
// Journal and commit

TEST_F(PagerTest, JournalHoldsOriginalContentOncePerPage) {
  const Bytes original = FileOfTags(3);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne);
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  Change(p, 2, PageOf(102));
  Change(p, 2, PageOf(202));  // already journaled
  Change(p, 1, PageOf(101));
  Change(p, 4, PageOf(104));  // beyond the original size: never journaled
  EXPECT_EQ(4, velmopager_page_total(p));

  Bytes journal = ReadFileBytes(journal_);
  ASSERT_EQ(12u + 2 * 1028u, journal.size());
  EXPECT_EQ(Bytes(kMagic, kMagic + 8), Bytes(journal.begin(), journal.begin() + 8));
  EXPECT_EQ(JournalOf(3, {{2, PageOf(2)}, {1, PageOf(1)}}), journal);
  EXPECT_EQ(original, DbBytes(db_));  // nothing reaches the file before commit

  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  EXPECT_FALSE(FileExists(journal_));
  EXPECT_EQ(VELMO_READLOCK, Counter(p, kState));
  EXPECT_EQ(FileOf({PageOf(101), PageOf(202), PageOf(3), PageOf(104)}), DbBytes(db_));
  velmopager_release(pOne);
}

// A power cut must not leave appended pages without a journal that tells how many pages the
// file had: the header is synced before any page is written, even when no record follows it.
TEST_F(PagerTest, AppendOnlyCommitSyncsJournalHeaderFirst) {
  void* pOne = nullptr;
  Pager* p = Start({}, &pOne);
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pOne));
  SetData(pOne, PageOf(1));
  Change(p, 2, PageOf(2));
  EXPECT_EQ(JournalOf(0, {}), ReadFileBytes(journal_));
  velmoFaultArm(VELMO_FAULT_WRITE, 0, false);  // counts writes from here on
  velmoFaultArm(VELMO_FAULT_SYNC, 1, false);
  EXPECT_RC(VELMO_DB_FULL, velmopager_commit_write(p));
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_WRITE));
  EXPECT_EQ(0, FileSize(db_));
  velmopager_release(pOne);
}

TEST_F(PagerTest, CommitWithoutChangesWritesNothing) {
  const Bytes original = FileOfTags(3);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne);
  EXPECT_RC(VELMO_LOGIC, velmopager_commit_write(p));
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  EXPECT_TRUE(FileExists(journal_));
  velmoFaultReset();
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_WRITE));
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_SYNC));
  EXPECT_FALSE(FileExists(journal_));
  EXPECT_EQ(VELMO_READLOCK, Counter(p, kState));
  EXPECT_EQ(original, DbBytes(db_));
  velmopager_release(pOne);
}

TEST_F(PagerTest, RollbackRestoresPagesAndCutsAppendedOnes) {
  const Bytes original = FileOfTags(3);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne);
  void* pTwo = Fetch(p, 2);
  void* pThree = Fetch(p, 3);
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pOne));
  SetData(pOne, PageOf(101));
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pTwo));
  SetData(pTwo, PageOf(102));
  EXPECT_TRUE(velmopager_iswriteable(pTwo));
  EXPECT_FALSE(velmopager_iswriteable(pThree));
  memset(velmopager_extra(pTwo), 0xAB, kExtra);
  memset(velmopager_extra(pThree), 0xCD, kExtra);
  void* pFour = Fetch(p, 4);
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pFour));
  SetData(pFour, PageOf(104));
  Change(p, 5, PageOf(105));

  ASSERT_RC(VELMO_OK, velmopager_rollback_write(p));
  EXPECT_FALSE(FileExists(journal_));
  EXPECT_EQ(3, velmopager_page_total(p));
  EXPECT_EQ(PageOf(1), PageData(pOne));
  EXPECT_EQ(PageOf(2), PageData(pTwo));
  EXPECT_TRUE(ExtraIsZero(pTwo));  // restored: the caller's parse is void
  EXPECT_EQ(0xCD, static_cast<uint8_t*>(velmopager_extra(pThree))[0]);  // untouched page
  EXPECT_FALSE(velmopager_iswriteable(pTwo));
  // Page 4 no longer exists: its cached copy reads as zeros and is not written back.
  EXPECT_EQ(Bytes(VELMO_PAGE_SIZE, 0), PageData(pFour));
  EXPECT_FALSE(velmopager_iswriteable(pFour));
  EXPECT_RC(VELMO_OK, velmopager_rollback_write(p));  // none open: nothing to do

  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  for (void* pPage : {pOne, pTwo, pThree, pFour}) velmopager_release(pPage);
  EXPECT_EQ(original, DbBytes(db_));
}

TEST_F(PagerTest, SecondTransactionWhilePageHeldJournalsGrownFile) {
  void* pOne = nullptr;
  Pager* p = Start(FileOfTags(1), &pOne, 100);
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  for (Pgno pgno = 2; pgno <= 40; pgno++) Change(p, pgno, PageOf(static_cast<int>(pgno)));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  EXPECT_EQ(40, Counter(p, kDbSize));

  // The next transaction must size its bookkeeping for the 40 pages the file has now.
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  Change(p, 40, PageOf(400));
  Change(p, 33, PageOf(330));
  EXPECT_EQ(JournalOf(40, {{40, PageOf(40)}, {33, PageOf(33)}}), ReadFileBytes(journal_));
  ASSERT_RC(VELMO_OK, velmopager_rollback_write(p));
  velmopager_release(pOne);
  EXPECT_EQ(FileOfTags(40), DbBytes(db_));
}

TEST_F(PagerTest, SkipJournalAndForgetChanges) {
  void* pOne = nullptr;
  Pager* p = Start(FileOfTags(4), &pOne);
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  void* pThree = Fetch(p, 3);
  velmopager_skip_journal(pThree);
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pThree));
  SetData(pThree, PageOf(103));
  velmopager_release(pThree);
  Change(p, 4, PageOf(104));
  velmopager_forget_changes(p, 4);
  velmopager_forget_changes(p, 9);                                     // not cached: nothing
  EXPECT_EQ(JournalOf(4, {{4, PageOf(4)}}), ReadFileBytes(journal_));  // no record of page 3
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  velmopager_release(pOne);
  EXPECT_EQ(FileOf({PageOf(1), PageOf(2), PageOf(103), PageOf(4)}), DbBytes(db_));
}

TEST_F(PagerTest, TemporaryFileWorksWithoutSyncing) {
  Pager* p = nullptr;
  ASSERT_RC(VELMO_OK, velmopager_open_file(&p, nullptr, 10, kExtra));
  pagers_.push_back(p);
  void* pOne = Fetch(p, 1);
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pOne));
  SetData(pOne, PageOf(7));
  velmoFaultReset();
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_SYNC));
  Change(p, 2, PageOf(8));
  ASSERT_RC(VELMO_OK, velmopager_rollback_write(p));
  velmopager_release(pOne);
  pOne = Fetch(p, 1);
  EXPECT_EQ(PageOf(7), PageData(pOne));
  EXPECT_EQ(1, velmopager_page_total(p));
  velmopager_release(pOne);
}

// ---------------------------------------------------------------------------------------------
// Recycling dirty pages inside a transaction

// With syncing off the journal file waits until a second page needs saving: a transaction that
// changes one page commits with two writes (the counter, then the page) and no journal at all.
TEST_F(PagerTest, UnsyncedSinglePageCommitNeedsNoJournal) {
  auto put = [](Bytes* file, int pgno, const Bytes& page) {
    if (file->size() < static_cast<size_t>(pgno * VELMO_PAGE_SIZE)) file->resize(pgno * VELMO_PAGE_SIZE);
    std::copy(page.begin(), page.end(), file->begin() + (pgno - 1) * VELMO_PAGE_SIZE);
  };
  void* pOne = nullptr;
  Pager* p = Start(FileOfTags(4), &pOne);
  velmopager_set_cache_limit(p, -100);
  Bytes expect = FileOfTags(4);

  velmoFaultReset();
  Change(p, 3, PageOf(33));
  EXPECT_FALSE(FileExists(journal_));
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_WRITE));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  EXPECT_EQ(2, velmoFaultEvents(VELMO_FAULT_WRITE));
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_SYNC));
  put(&expect, 3, PageOf(33));
  EXPECT_EQ(expect, DbBytes(db_));
  EXPECT_EQ(1u, FileCounter(db_));

  // Page 1 alone carries the counter in its own image: one write. The lock was held since the
  // counter moved (page 1 stayed referenced), so the counter stays where it is.
  velmoFaultReset();
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pOne));
  SetData(pOne, PageOf(11));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  EXPECT_EQ(1, velmoFaultEvents(VELMO_FAULT_WRITE));
  EXPECT_EQ(1u, FileCounter(db_));
  put(&expect, 1, PageOf(11));

  // A second saved page creates the journal, holding both records.
  Change(p, 2, PageOf(22));
  EXPECT_FALSE(FileExists(journal_));
  Change(p, 4, PageOf(44));
  ASSERT_TRUE(FileExists(journal_));
  EXPECT_EQ(static_cast<size_t>(12 + 2 * 1028), ReadFileBytes(journal_).size());
  ASSERT_RC(VELMO_OK, velmopager_rollback_write(p));
  EXPECT_FALSE(FileExists(journal_));
  EXPECT_EQ(expect, DbBytes(db_));

  // A rollback before the journal exists only puts the cache back; the file is untouched.
  Change(p, 3, PageOf(99));
  Change(p, 5, PageOf(55));  // appended: needs no saving either
  EXPECT_FALSE(FileExists(journal_));
  ASSERT_RC(VELMO_OK, velmopager_rollback_write(p));
  void* pThree = Fetch(p, 3);
  EXPECT_EQ(PageOf(33), PageData(pThree));
  EXPECT_TRUE(ExtraIsZero(pThree));
  velmopager_release(pThree);
  EXPECT_EQ(4, velmopager_page_total(p));
  EXPECT_EQ(expect, DbBytes(db_));

  // Two changed pages, one of them appended: the journal is made at commit.
  Change(p, 3, PageOf(77));
  Change(p, 5, PageOf(55));
  ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  EXPECT_FALSE(FileExists(journal_));
  put(&expect, 3, PageOf(77));
  put(&expect, 5, PageOf(55));
  EXPECT_EQ(expect, DbBytes(db_));
  velmopager_release(pOne);
  EXPECT_EQ(expect, Reread());
}

// An unsynced single-page commit whose change lies within one aligned 8-byte word of the page is
// one store through the file's mapping, which the file's own reads see at once; any other change
// is one page write, and an unchanged page costs nothing.
TEST_F(PagerTest, OneWordChangeIsCommittedByOneStore) {
  struct Case {
    const char* what;
    Pgno pgno;
    std::vector<int> bytes;  // offsets changed in the page
    int stores;
    int writes;
  };
  const Case cases[] = {
      {"one byte", 3, {100}, 1, 1},
      {"a whole word", 3, {96, 97, 98, 99, 100, 101, 102, 103}, 1, 1},
      {"the first word", 2, {0, 7}, 1, 1},
      {"the last word", 4, {1016, 1023}, 1, 1},
      {"two bytes of two words", 3, {103, 104}, 0, 1},
      {"two distant words", 3, {8, 1000}, 0, 1},
      {"no byte", 3, {}, 0, 0},
      {"an appended page", 5, {100}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* pOne = nullptr;
    Pager* p = Start(FileOfTags(4), &pOne);
    velmopager_set_cache_limit(p, -100);
    // The first commit under the lock moves the counter; later ones leave it.
    Change(p, 2, PageOf(20));
    ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
    Bytes expect = FileOfTags(4);
    std::copy_n(PageOf(20).begin(), VELMO_PAGE_SIZE, expect.begin() + VELMO_PAGE_SIZE);
    int stores = Counter(p, kStores);
    int writes = Counter(p, kWrites);

    void* pPage = Fetch(p, c.pgno);
    Bytes page = PageData(pPage);
    for (int i : c.bytes) page[i] ^= 0x5a;
    ASSERT_RC(VELMO_OK, velmopager_make_writable(pPage));
    SetData(pPage, page);
    velmopager_release(pPage);
    velmoFaultReset();
    ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
    EXPECT_EQ(c.writes, velmoFaultEvents(VELMO_FAULT_WRITE));
    EXPECT_EQ(c.stores, Counter(p, kStores) - stores);
    EXPECT_EQ(c.writes, Counter(p, kWrites) - writes);
    EXPECT_FALSE(FileExists(journal_));
    if (expect.size() < c.pgno * static_cast<size_t>(VELMO_PAGE_SIZE)) {
      expect.resize(c.pgno * VELMO_PAGE_SIZE);
    }
    std::copy(page.begin(), page.end(), expect.begin() + (c.pgno - 1) * VELMO_PAGE_SIZE);
    EXPECT_EQ(expect, DbBytes(db_));
    velmopager_release(pOne);
    Close(p);
    EXPECT_EQ(expect, Reread());
  }
}

// A file that grows past what was mapped is mapped again, once, with room to grow further.
TEST_F(PagerTest, OneWordCommitsFollowAGrowingFile) {
  void* pOne = nullptr;
  Pager* p = Start(FileOfTags(4), &pOne);
  velmopager_set_cache_limit(p, -2000);
  auto bump = [&](Pgno pgno) { EXPECT_RC(VELMO_OK, BumpAndCommit(p, pgno, 500)); };
  bump(2);
  ASSERT_EQ(1, Counter(p, kStores));
  const Pgno kLast = 1600;  // beyond 1 MiB past the first mapping's file size
  for (Pgno pgno = 5; pgno <= kLast; pgno += 397) {
    Pgno upTo = std::min<Pgno>(pgno + 396, kLast);
    ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
    for (Pgno n = pgno; n <= upTo; n++) Change(p, n, PageOf(static_cast<int>(n)));
    ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
  }
  bump(kLast);
  bump(kLast - 1);
  bump(3);
  EXPECT_EQ(4, Counter(p, kStores));
  Bytes file = ReadFileBytes(db_);
  ASSERT_EQ(static_cast<size_t>(kLast) * VELMO_PAGE_SIZE, file.size());
  EXPECT_EQ(static_cast<uint8_t>(PageOf(kLast)[500] + 1),
            file[(kLast - 1) * VELMO_PAGE_SIZE + 500]);
  EXPECT_EQ(static_cast<uint8_t>(PageOf(kLast - 1)[500] + 1),
            file[(kLast - 2) * VELMO_PAGE_SIZE + 500]);
  EXPECT_EQ(static_cast<uint8_t>(PageOf(3)[500] + 1), file[2 * VELMO_PAGE_SIZE + 500]);
  velmopager_release(pOne);
  Close(p);
}

// A store into a page that another program cut off the file behind the lock fails with a code
// and leaves the process and the pager working; a failed store stores nothing.
TEST_F(PagerTest, StoreIntoAFileCutBehindTheLockFails) {
  void* pOne = nullptr;
  Pager* p = Start(FileOfTags(8), &pOne);
  velmopager_set_cache_limit(p, -100);
  auto bump = [&](Pgno pgno, int offset) { return BumpAndCommit(p, pgno, offset); };
  ASSERT_RC(VELMO_OK, bump(3, 200));
  ASSERT_EQ(1, Counter(p, kStores));

  velmoFaultArm(VELMO_FAULT_WRITE, 1, false);
  EXPECT_NE(VELMO_OK, bump(3, 300));
  velmoFaultReset();
  EXPECT_EQ(PageInFile(FileOfTags(8), 3)[300], ReadFileBytes(db_)[2 * VELMO_PAGE_SIZE + 300]);

  velmopager_release(Fetch(p, 7));  // cached, so that only the commit meets the cut
  ASSERT_EQ(0, truncate(db_.c_str(), 2 * VELMO_PAGE_SIZE));
  EXPECT_NE(VELMO_OK, bump(7, 100));
  EXPECT_EQ(static_cast<int64_t>(2 * VELMO_PAGE_SIZE), FileSize(db_));
  EXPECT_EQ(1, Counter(p, kStores));
  EXPECT_RC(VELMO_OK, bump(2, 100));  // a page the file still holds
  EXPECT_EQ(2, Counter(p, kStores));
  velmopager_release(pOne);
  Close(p);
}

// A failed page write of a single-page commit writes the old content back; when that fails too
// the file is damaged and the pager says so.
TEST_F(PagerTest, FailedSinglePageCommitWritesTheOldPageBack) {
  struct Case {
    const char* what;
    int n;
    bool sticky;
    int rc;
  };
  const Case cases[] = {{"counter write", 1, false, VELMO_DB_FULL},
                        {"page write", 2, false, VELMO_DB_FULL},
                        {"page write and its undo", 2, true, VELMO_MALFORMED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* pOne = nullptr;
    Pager* p = Start(FileOfTags(4), &pOne);
    velmopager_set_cache_limit(p, -100);
    Change(p, 3, PageOf(33));
    velmoFaultArm(VELMO_FAULT_WRITE, c.n, c.sticky);
    EXPECT_RC(c.rc, velmopager_commit_write(p));
    velmoFaultReset();
    EXPECT_FALSE(velmopager_in_write(p));
    if (c.rc == VELMO_DB_FULL) {
      EXPECT_EQ(FileOfTags(4), DbBytes(db_));
      void* pThree = Fetch(p, 3);
      EXPECT_EQ(PageOf(3), PageData(pThree));
      velmopager_release(pThree);
      Change(p, 3, PageOf(34));  // the pager goes on
      EXPECT_RC(VELMO_OK, velmopager_commit_write(p));
    } else {
      void* pPage = nullptr;  // the page may be torn: nothing is read any more
      EXPECT_RC(VELMO_MALFORMED, velmopager_fetch(p, 3, &pPage));
    }
    velmopager_release(pOne);
    Close(p);
  }
}

TEST_F(PagerTest, RecyclingFlushesDirtyPagesAndRollbackRestoresThem) {
  const Bytes original = FileOfTags(20);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne, 6);
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  for (Pgno pgno = 2; pgno <= 24; pgno++) Change(p, pgno, PageOf(100 + static_cast<int>(pgno)));
  EXPECT_GT(Counter(p, kRecycled), 0);
  EXPECT_EQ(6, Counter(p, kPages));
  // Flushed pages are in the file already, while the transaction is open.
  Bytes during = DbBytes(db_);
  EXPECT_EQ(PageOf(102), PageInFile(during, 2));
  for (Pgno pgno = 2; pgno <= 24; pgno++) {
    void* pPage = Fetch(p, pgno);
    EXPECT_EQ(PageOf(100 + static_cast<int>(pgno)), PageData(pPage));
    velmopager_release(pPage);
  }
  ASSERT_RC(VELMO_OK, velmopager_rollback_write(p));
  for (Pgno pgno = 1; pgno <= 24; pgno++) {
    void* pPage = Fetch(p, pgno);
    EXPECT_EQ(pgno <= 20 ? PageOf(static_cast<int>(pgno)) : Bytes(VELMO_PAGE_SIZE, 0),
              PageData(pPage));
    velmopager_release(pPage);
  }
  velmopager_release(pOne);
  EXPECT_EQ(original, DbBytes(db_));
}

TEST_F(PagerTest, FailedFlushRollsBack) {
  const Bytes original = FileOfTags(20);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne, 6);
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  for (Pgno pgno = 2; pgno <= 6; pgno++) Change(p, pgno, PageOf(100 + static_cast<int>(pgno)));
  // The cache is full of dirty pages: the next fetch syncs the journal, which fails.
  velmoFaultArm(VELMO_FAULT_SYNC, 1, false);
  void* pPage = nullptr;
  EXPECT_RC(VELMO_DISK_IO, velmopager_fetch(p, 7, &pPage));
  EXPECT_EQ(nullptr, pPage);
  EXPECT_EQ(VELMO_READLOCK, Counter(p, kState));
  EXPECT_FALSE(FileExists(journal_));
  EXPECT_EQ(1, Counter(p, kRef));
  velmopager_release(pOne);
  EXPECT_EQ(original, Reread());
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

TEST_F(PagerTest, CheckpointRollbackRestoresItsStartAndCutsLaterPages) {
  // The small cache makes the same steps run with pages flushed and recycled.
  for (int nCache : {100, 6}) {
    SCOPED_TRACE(nCache);
    const Bytes original = FileOfTags(4);
    void* pOne = nullptr;
    Pager* p = Start(original, &pOne, nCache);
    ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
    EXPECT_RC(VELMO_OK, velmopager_checkpoint_commit(p));  // none open: nothing
    Change(p, 3, PageOf(103));
    Change(p, 5, PageOf(105));  // appended before the checkpoint
    ASSERT_RC(VELMO_OK, velmopager_checkpoint_begin(p));
    EXPECT_RC(VELMO_LOGIC, velmopager_checkpoint_begin(p));
    Change(p, 3, PageOf(203));  // saved in the checkpoint journal
    Change(p, 2, PageOf(202));  // first journaled now: the rollback journal's tail serves
    Change(p, 5, PageOf(205));  // appended page changed again: checkpoint journal
    for (Pgno pgno = 6; pgno <= 12; pgno++) Change(p, pgno, PageOf(200 + static_cast<int>(pgno)));
    memset(velmopager_extra(pOne), 0x11, kExtra);
    ASSERT_RC(VELMO_OK, velmopager_checkpoint_rollback(p));
    EXPECT_EQ(5, velmopager_page_total(p));
    EXPECT_EQ(0, Counter(p, kMask));

    const Bytes expected = FileOf({PageOf(1), PageOf(2), PageOf(103), PageOf(4), PageOf(105)});
    for (Pgno pgno = 1; pgno <= 8; pgno++) {
      void* pPage = Fetch(p, pgno);
      EXPECT_EQ(pgno <= 5 ? PageInFile(expected, pgno) : Bytes(VELMO_PAGE_SIZE, 0), PageData(pPage))
          << "page " << pgno;
      velmopager_release(pPage);
    }
    // The rollback journal keeps what a full rollback needs; here the transaction commits.
    ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
    velmopager_release(pOne);
    EXPECT_EQ(expected, DbBytes(db_));

    // A checkpoint rolled back inside a transaction that is then rolled back as a whole.
    pOne = Fetch(p, 1);
    ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
    Change(p, 2, PageOf(302));
    ASSERT_RC(VELMO_OK, velmopager_checkpoint_begin(p));
    Change(p, 4, PageOf(304));
    Change(p, 2, PageOf(402));
    ASSERT_RC(VELMO_OK, velmopager_checkpoint_rollback(p));
    ASSERT_RC(VELMO_OK, velmopager_checkpoint_begin(p));
    Change(p, 1, PageOf(301));
    ASSERT_RC(VELMO_OK, velmopager_rollback_write(p));
    velmopager_release(pOne);
    EXPECT_EQ(expected, DbBytes(db_));
    Close(p);
  }
}

// A checkpoint rollback rewrites pages in the file, so the journal protecting them is synced
// first. Here that sync fails: nothing is written, and the kept journal restores the file.
TEST_F(PagerTest, CheckpointRollbackSyncsJournalBeforeWritingPages) {
  const Bytes original = FileOfTags(3);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne);
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  Change(p, 2, PageOf(102));
  ASSERT_RC(VELMO_OK, velmopager_checkpoint_begin(p));
  Change(p, 2, PageOf(202));
  Change(p, 3, PageOf(203));
  velmoFaultArm(VELMO_FAULT_WRITE, 0, false);
  velmoFaultArm(VELMO_FAULT_SYNC, 1, true);
  EXPECT_RC(VELMO_MALFORMED, velmopager_checkpoint_rollback(p));
  EXPECT_EQ(0, velmoFaultEvents(VELMO_FAULT_WRITE));
  EXPECT_RC(VELMO_MALFORMED, velmopager_commit_write(p));
  velmopager_release(pOne);
  Close(p);
  velmoFaultReset();
  EXPECT_TRUE(FileExists(journal_));
  EXPECT_EQ(original, Reread());
}

// ---------------------------------------------------------------------------------------------
// Hot journals

struct HotJournalCase {
  const char* name;
  Bytes journal;
  int rc;           // of the first fetch
  Bytes fileAfter;  // the database file once the fetch returned
  bool journalKept;
};

TEST_F(PagerTest, HotJournalPlayback) {
  const Bytes five = FileOfTags(5);
  Bytes torn = JournalOf(5, {{2, PageOf(92)}, {4, PageOf(94)}});
  torn.resize(torn.size() - 600);
  Bytes restored = five;
  memcpy(&restored[1024], PageOf(92).data(), 1024);
  const std::vector<HotJournalCase> cases = {
      {"empty", {}, VELMO_OK, five, false},
      {"partial header", Bytes(kMagic, kMagic + 7), VELMO_OK, five, false},
      {"header only", JournalOf(5, {}), VELMO_OK, five, false},
      {"header only, pages appended", JournalOf(3, {}), VELMO_OK, FileOfTags(3), false},
      {"bad magic, header only", JournalOf(3, {}, false), VELMO_OK, five, false},
      {"bad magic", JournalOf(5, {{2, PageOf(92)}}, false), VELMO_MALFORMED, five, false},
      {"three pages of five", JournalOf(3, {{1, PageOf(91)}, {3, PageOf(93)}}), VELMO_OK,
       FileOf({PageOf(91), PageOf(2), PageOf(93)}), false},
      {"torn last record", torn, VELMO_OK, restored, false},
      {"page zero", JournalOf(5, {{0, PageOf(90)}}), VELMO_MALFORMED, five, false},
      {"page beyond size", JournalOf(3, {{4, PageOf(94)}}), VELMO_MALFORMED, FileOfTags(3), false},
      {"negative size", JournalOf(-1, {{1, PageOf(91)}}), VELMO_MALFORMED, five, false},
      {"huge size", JournalOf(0x7FFFFFFF, {{1, PageOf(91)}}), VELMO_MALFORMED, five, false},
  };
  for (const HotJournalCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(db_, five);
    WriteFileBytes(journal_, c.journal);
    Pager* p = Open();
    void* pPage = nullptr;
    EXPECT_RC(c.rc, velmopager_fetch(p, 1, &pPage));
    EXPECT_EQ(c.fileAfter, DbBytes(db_));
    EXPECT_EQ(c.journalKept, FileExists(journal_));
    if (c.rc == VELMO_OK) {
      ASSERT_NE(nullptr, pPage);
      EXPECT_EQ(PageInFile(c.fileAfter, 1), PageData(pPage));
      EXPECT_EQ(static_cast<int>(c.fileAfter.size() / 1024), velmopager_page_total(p));
      velmopager_release(pPage);
    } else {
      // A pager that met a damaged journal refuses all further work.
      EXPECT_EQ(VELMO_PAGER_ERR_CORRUPT, Counter(p, kMask));
      EXPECT_EQ(VELMO_UNLOCK, Counter(p, kState));
      EXPECT_RC(VELMO_MALFORMED, velmopager_fetch(p, 1, &pPage));
    }
    Close(p);
  }
}

// Journals of random bytes, lengths and page numbers: every outcome is a code, never a crash.
TEST_F(PagerTest, RandomJournalsNeverCrash) {
  uint64_t state = static_cast<uint64_t>(velmo_testing::EnvInt("VELMO_TEST_SEED", 7));
  auto next = [&state]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  int rounds = static_cast<int>(velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 150));
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    Bytes journal;
    if (next() % 4 == 0) {
      // Bytes of any value and any length.
      for (uint32_t n = next() % 3000; n > 0; n--) journal.push_back(static_cast<uint8_t>(next()));
    } else {
      // A header and records whose sizes and page numbers are small, negative or far too large.
      int32_t sizes[] = {static_cast<int32_t>(next() % 9), -static_cast<int32_t>(next() % 99) - 1,
                         static_cast<int32_t>(VELMO_MAX_PAGE + 1 + next() % 99)};
      std::vector<std::pair<uint32_t, Bytes>> records;
      for (uint32_t n = next() % 5; n > 0; n--) {
        uint32_t pgno = next() % 4 == 0 ? next() : next() % 10;
        records.push_back({pgno, PageOf(static_cast<int>(next() % 50))});
      }
      journal = JournalOf(sizes[next() % 3], records, next() % 8 != 0);
      journal.resize(journal.size() - std::min<size_t>(journal.size(), next() % 1100));
    }
    WriteFileBytes(db_, FileOfTags(5));
    WriteFileBytes(journal_, journal);
    Pager* p = Open();
    void* pPage = nullptr;
    int rc = velmopager_fetch(p, 1, &pPage);
    EXPECT_TRUE(rc == VELMO_OK || rc == VELMO_MALFORMED) << rc;
    EXPECT_FALSE(FileExists(journal_));
    EXPECT_LE(FileSize(db_), 8 * 1024);
    if (pPage != nullptr) velmopager_release(pPage);
    Close(p);
  }
}

// ---------------------------------------------------------------------------------------------
// Read-only files
//
// Tests run as root, whom file permissions do not stop from opening for writing; the bodies run
// in a child that first gives up root, so that a file without write permission really yields a
// read-only handle.

void BecomeUnprivileged(const std::string& dir, const std::string& file) {
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  ASSERT_EQ(0, chmod(file.c_str(), 0444));
  if (geteuid() == 0) {
    ASSERT_EQ(0, setgid(65534));
    ASSERT_EQ(0, setuid(65534));
  }
}

TEST_F(PagerTest, ReadOnlyFileDeniesWrites) {
  WriteFileBytes(db_, FileOfTags(2));
  RunInChild([&] {
    BecomeUnprivileged(dir_.path(), db_);
    Pager* p = Open();
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(velmopager_is_read_only(p));
    void* pOne = Fetch(p, 1);
    ASSERT_NE(nullptr, pOne);
    EXPECT_EQ(PageOf(1), PageData(pOne));
    EXPECT_RC(VELMO_DENIED, velmopager_make_writable(pOne));
    EXPECT_RC(VELMO_DENIED, velmopager_begin_write(pOne));
    EXPECT_FALSE(velmopager_iswriteable(pOne));
    EXPECT_EQ(VELMO_READLOCK, Counter(p, kState));
    EXPECT_FALSE(FileExists(journal_));
    velmopager_release(pOne);
  });
  EXPECT_EQ(FileOfTags(2), DbBytes(db_));
}

TEST_F(PagerTest, HotJournalThroughReadOnlyHandleIsLeftForAWriter) {
  const Bytes journal = JournalOf(2, {{1, PageOf(91)}});
  WriteFileBytes(db_, FileOfTags(3));
  WriteFileBytes(journal_, journal);
  RunInChild([&] {
    BecomeUnprivileged(dir_.path(), db_);
    Pager* p = Open();
    ASSERT_NE(nullptr, p);
    void* pPage = nullptr;
    EXPECT_RC(VELMO_DENIED, velmopager_fetch(p, 1, &pPage));
    EXPECT_EQ(nullptr, pPage);
    EXPECT_EQ(0, Counter(p, kMask));  // nothing is wrong with the pager or the file
    EXPECT_EQ(VELMO_UNLOCK, Counter(p, kState));
  });
  EXPECT_EQ(journal, ReadFileBytes(journal_));
  EXPECT_EQ(FileOfTags(3), DbBytes(db_));
  EXPECT_EQ(FileOf({PageOf(91), PageOf(2)}), Reread());  // a writer plays it back
  EXPECT_FALSE(FileExists(journal_));
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(PagerTest, FailedJournalWriteRollsBackAndLeavesPagerFull) {
  const Bytes original = FileOfTags(3);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne);
  ASSERT_RC(VELMO_OK, velmopager_make_writable(pOne));
  SetData(pOne, PageOf(101));
  void* pTwo = Fetch(p, 2);
  velmoFaultArm(VELMO_FAULT_WRITE, 1, false);
  EXPECT_RC(VELMO_DB_FULL, velmopager_make_writable(pTwo));
  EXPECT_EQ(PageOf(1), PageData(pOne));
  EXPECT_EQ(VELMO_PAGER_ERR_FULL, Counter(p, kMask));
  EXPECT_EQ(VELMO_READLOCK, Counter(p, kState));
  EXPECT_FALSE(FileExists(journal_));

  void* pThree = Fetch(p, 3);  // reading still works
  ASSERT_NE(nullptr, pThree);
  EXPECT_EQ(PageOf(3), PageData(pThree));
  EXPECT_RC(VELMO_DB_FULL, velmopager_make_writable(pThree));
  EXPECT_RC(VELMO_DB_FULL, velmopager_make_writable(pOne));
  EXPECT_RC(VELMO_DB_FULL, velmopager_commit_write(p));
  for (void* pPage : {pOne, pTwo, pThree}) velmopager_release(pPage);
  EXPECT_EQ(original, DbBytes(db_));
}

TEST_F(PagerTest, ReadFailureReleasesTheSlot) {
  WriteFileBytes(db_, FileOfTags(3));
  Pager* p = Open();
  velmoFaultArm(VELMO_FAULT_READ, 1, false);
  void* pPage = nullptr;
  EXPECT_RC(VELMO_DISK_IO, velmopager_fetch(p, 1, &pPage));
  EXPECT_EQ(nullptr, pPage);
  EXPECT_EQ(VELMO_UNLOCK, Counter(p, kState));  // the first fetch gave its lock back
  EXPECT_EQ(0, Counter(p, kPages));

  // Page 2 follows the last miss, so its fetch reads ahead; a failed run is read again page by
  // page, so the fault must hold for both reads.
  void* pOne = Fetch(p, 1);
  velmoFaultArm(VELMO_FAULT_READ, 1, true);
  EXPECT_RC(VELMO_DISK_IO, velmopager_fetch(p, 2, &pPage));
  EXPECT_EQ(2, velmoFaultEvents(VELMO_FAULT_READ));
  EXPECT_EQ(1, Counter(p, kRef));
  EXPECT_EQ(1, Counter(p, kPages));
  velmoFaultArm(VELMO_FAULT_READ, 0, false);
  pPage = Fetch(p, 2);
  EXPECT_EQ(PageOf(2), PageData(pPage));
  velmopager_release(pPage);
  velmopager_release(pOne);
}

// A walk through the file in page order reads runs of pages with one call each; scattered
// misses read one page each; a failed run read leaves the page to a read of its own, which a
// passing fault lets through. Page 1 is held throughout, so the lock is taken once.
TEST_F(PagerTest, MissesInPageOrderReadAhead) {
  const int kPages = 40;
  WriteFileBytes(db_, FileOfTags(kPages));
  for (bool inOrder : {true, false}) {
    SCOPED_TRACE(inOrder ? "in page order" : "scattered");
    Pager* p = Open(100);
    velmoFaultReset();
    void* pOne = Fetch(p, 1);
    std::vector<Pgno> order;
    if (inOrder) {
      for (Pgno pgno = 2; pgno <= kPages; pgno++) order.push_back(pgno);
    } else {
      order = {30, 5, 17, 2, 40};
    }
    for (Pgno pgno : order) {
      void* pPage = Fetch(p, pgno);
      ASSERT_NE(nullptr, pPage);
      EXPECT_EQ(PageOf(static_cast<int>(pgno)), PageData(pPage)) << pgno;
      EXPECT_TRUE(ExtraIsZero(pPage));
      velmopager_release(pPage);
    }
    // The counter at the lock and page 1, then runs of 16, 16 and 7 pages, or a read a page.
    EXPECT_EQ(inOrder ? 2 + 3 : 2 + 5, velmoFaultEvents(VELMO_FAULT_READ));
    EXPECT_EQ(static_cast<int>(order.size()) + 1, Counter(p, kReads));
    velmopager_release(pOne);
    Close(p);
  }

  Pager* p = Open(100);
  void* pTwenty = Fetch(p, 20);
  velmoFaultArm(VELMO_FAULT_READ, 1, false);
  void* pNext = Fetch(p, 21);
  ASSERT_NE(nullptr, pNext);
  EXPECT_EQ(PageOf(21), PageData(pNext));
  EXPECT_EQ(2, velmoFaultEvents(VELMO_FAULT_READ));
  velmopager_release(pNext);
  velmopager_release(pTwenty);
}

// A page read ahead, then changed and committed, then dropped from the cache, is read again from
// the file, not from what was read ahead before the change: with syncing, where the commit
// writes a list of pages, and without, where a one-page commit is a single write.
TEST_F(PagerTest, CommittedChangeDropsPagesReadAhead) {
  for (int mode = 0; mode < 3; mode++) {
    bool sync = mode == 0;
    SCOPED_TRACE(sync ? "syncing" : mode == 1 ? "not syncing" : "not syncing, one byte stored");
    WriteFileBytes(db_, FileOfTags(40));
    Pager* p = Open(100);
    if (!sync) velmopager_set_cache_limit(p, -100);
    void* pOne = Fetch(p, 1);
    // A first commit moves the counter, so that the change below is the only write after the
    // pages are read ahead (page 1 is cached: the miss on page 2 still follows the one on 1).
    Change(p, 1, PageOf(100));
    ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
    velmopager_release(Fetch(p, 2));  // reads pages 2-17 ahead
    ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
    Bytes changed = PageOf(500);
    if (mode == 2) {
      changed = PageInFile(FileOfTags(40), 5);
      changed[600] ^= 0x10;
    }
    int stores = Counter(p, kStores);
    Change(p, 5, changed);
    ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
    EXPECT_EQ(mode == 2 ? 1 : 0, Counter(p, kStores) - stores);
    // Scattered misses in an 11-page cache recycle page 5 without reading ahead again.
    velmopager_set_cache_limit(p, sync ? 11 : -11);
    for (Pgno pgno : {30, 35, 25, 38, 22, 33, 27, 40, 20, 36, 24, 31}) {
      velmopager_release(Fetch(p, pgno));
    }
    ASSERT_EQ(nullptr, velmopager_fetch_cached(p, 5));
    void* pFive = Fetch(p, 5);
    EXPECT_EQ(changed, PageData(pFive));
    velmopager_release(pFive);
    velmopager_release(pOne);
    Close(p);
  }
}

// Pages read ahead are never handed out once the file may have changed under them: random scans
// in page order, scattered fetches, and transactions of this handle (committed or rolled back,
// with a cache so small that changed pages are written out and read again) and of another
// handle, checked against a model of every page.
TEST_F(PagerTest, ReadAheadNeverHandsOutStalePages) {
  const int kPages = 60;
  WriteFileBytes(db_, FileOfTags(kPages));
  std::vector<Bytes> model;
  for (int i = 1; i <= kPages; i++) model.push_back(PageOf(i));
  Pager* a = Open(6);
  Pager* b = Open(6);
  uint64_t state = static_cast<uint64_t>(velmo_testing::EnvInt("VELMO_TEST_SEED", 7));
  auto next = [&](uint32_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33) % n;
  };
  int rounds = static_cast<int>(velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 150));
  int tag = 1000;
  auto scan = [&](Pager* p, const std::vector<Bytes>& expected) {
    int from = 1 + static_cast<int>(next(kPages));
    int to = std::min(kPages, from + static_cast<int>(next(40)));
    for (int pgno = from; pgno <= to; pgno++) {
      void* pPage = Fetch(p, static_cast<Pgno>(pgno));
      ASSERT_NE(nullptr, pPage);
      ASSERT_EQ(expected[pgno - 1], PageData(pPage)) << "page " << pgno;
      velmopager_release(pPage);
    }
  };
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    switch (next(4)) {
      case 0:
        scan(a, model);
        break;
      case 1: {
        void* pPage = Fetch(a, 1 + next(kPages));
        velmopager_release(pPage);
        break;
      }
      case 2:
      case 3: {
        // A transaction of a (case 2) or of b (case 3, between two of a's locks), with scans
        // of the changing file inside it; committed or rolled back.
        Pager* p = next(2) == 0 ? a : b;
        void* pOne = Fetch(p, 1);
        ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
        std::vector<Bytes> changed = model;
        for (int k = 1 + static_cast<int>(next(5)); k > 0; k--) {
          int pgno = 2 + static_cast<int>(next(kPages - 1));
          changed[pgno - 1] = PageOf(tag++);
          Change(p, static_cast<Pgno>(pgno), changed[pgno - 1]);
          scan(p, changed);
        }
        if (next(3) == 0) {
          ASSERT_RC(VELMO_OK, velmopager_rollback_write(p));
        } else {
          ASSERT_RC(VELMO_OK, velmopager_commit_write(p));
          model = changed;
        }
        velmopager_release(pOne);
        scan(p, model);
        break;
      }
    }
  }
  EXPECT_EQ(model, std::vector<Bytes>([&] {
              std::vector<Bytes> pages;
              Bytes all = Reread();
              for (int i = 1; i <= kPages; i++) pages.push_back(PageInFile(all, i));
              return pages;
            }()));
}

struct CommitFault {
  const char* name;
  int kind;
  int n;
  bool sticky;
  int rc;            // of the commit
  bool journalKept;  // for the next opener to play back
};

// A commit changing pages 1, 2 and appending 4: the journal's sync and its directory entry's,
// three page writes, the database's sync (then the directory's after the deletion). Each fault
// leaves the last committed state once the file is reopened.
TEST_F(PagerTest, FailedCommitLeavesLastCommittedState) {
  const std::vector<CommitFault> cases = {
      {"journal sync", VELMO_FAULT_SYNC, 1, false, VELMO_DB_FULL, false},
      {"journal directory sync", VELMO_FAULT_SYNC, 2, false, VELMO_DB_FULL, false},
      {"first page write", VELMO_FAULT_WRITE, 1, false, VELMO_DB_FULL, false},
      {"last page write (pages 1-2 go in one run)", VELMO_FAULT_WRITE, 2, false, VELMO_DB_FULL, false},
      {"database sync", VELMO_FAULT_SYNC, 3, false, VELMO_DB_FULL, false},
      {"every write from the second", VELMO_FAULT_WRITE, 2, true, VELMO_MALFORMED, true},
      {"every sync from the database's", VELMO_FAULT_SYNC, 3, true, VELMO_MALFORMED, true},
  };
  const Bytes original = FileOfTags(3);
  for (const CommitFault& c : cases) {
    SCOPED_TRACE(c.name);
    void* pOne = nullptr;
    Pager* p = Start(original, &pOne);
    ASSERT_RC(VELMO_OK, velmopager_make_writable(pOne));
    SetData(pOne, PageOf(101));
    Change(p, 2, PageOf(102));
    Change(p, 4, PageOf(104));
    velmoFaultArm(c.kind, c.n, c.sticky);
    EXPECT_RC(c.rc, velmopager_commit_write(p));
    EXPECT_EQ(c.journalKept, FileExists(journal_));
    if (c.rc == VELMO_DB_FULL) {
      EXPECT_EQ(0, Counter(p, kMask));  // a failed commit is not remembered
      EXPECT_EQ(PageOf(1), PageData(pOne));
    }
    velmopager_release(pOne);
    Close(p);
    velmoFaultReset();
    EXPECT_EQ(original, Reread());
    EXPECT_FALSE(FileExists(journal_));
  }
}

TEST_F(PagerTest, FailedJournalWriteWithEveryLaterWriteFailing) {
  const Bytes original = FileOfTags(3);
  void* pOne = nullptr;
  Pager* p = Start(original, &pOne, 6);
  ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
  for (Pgno pgno = 4; pgno <= 9; pgno++) Change(p, pgno, PageOf(static_cast<int>(pgno)));
  Change(p, 2, PageOf(102));  // appended pages flushed to the file by now
  void* pThree = Fetch(p, 3);
  ASSERT_NE(nullptr, pThree);
  // The journal record is torn, and so is the playback's first page write: the journal stays
  // for the next opener.
  velmoFaultArm(VELMO_FAULT_WRITE, 1, true);
  EXPECT_RC(VELMO_DB_FULL, velmopager_make_writable(pThree));
  EXPECT_TRUE(FileExists(journal_));
  velmopager_release(pThree);
  velmopager_release(pOne);
  Close(p);
  velmoFaultReset();
  EXPECT_EQ(original, Reread());
}

TEST_F(PagerTest, FailedAllocationMarksPagerOutOfMemory) {
  WriteFileBytes(db_, FileOfTags(3));
  RunInChild([&] {
    Pager* p = Open();
    void* pOne = Fetch(p, 1);
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    void* pPage = nullptr;
    EXPECT_RC(VELMO_NO_MEMORY, velmopager_fetch(p, 2, &pPage));
    EXPECT_EQ(nullptr, pPage);
    EXPECT_EQ(VELMO_PAGER_ERR_NOMEM, Counter(p, kMask));
    EXPECT_RC(VELMO_NO_MEMORY, velmopager_fetch(p, 1, &pPage));
    EXPECT_RC(VELMO_NO_MEMORY, velmopager_make_writable(pOne));
    EXPECT_RC(VELMO_NO_MEMORY, velmopager_commit_write(p));
    EXPECT_RC(VELMO_NO_MEMORY, velmopager_rollback_write(p));
    velmopager_release(pOne);
    Pager* pNew = nullptr;
    EXPECT_RC(VELMO_NO_MEMORY, velmopager_open_file(&pNew, db_.c_str(), 10, 0));
    EXPECT_EQ(nullptr, pNew);
  });
  EXPECT_EQ(FileOfTags(3), DbBytes(db_));
}

// Pages flushed to make room are in the file when a slot cannot be allocated: the journal is
// played back before the transaction is given up.
TEST_F(PagerTest, FailedAllocationInsideTransactionPlaysJournalBack) {
  const Bytes original = FileOfTags(12);
  WriteFileBytes(db_, original);
  RunInChild([&] {
    Pager* p = Open(6);
    void* pOne = Fetch(p, 1);
    ASSERT_RC(VELMO_OK, velmopager_begin_write(pOne));
    for (Pgno pgno = 2; pgno <= 14; pgno++) Change(p, pgno, PageOf(200 + static_cast<int>(pgno)));
    EXPECT_NE(original, DbBytes(db_));
    velmopager_set_cache_limit(p, 100);
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    void* pPage = nullptr;
    EXPECT_RC(VELMO_NO_MEMORY, velmopager_fetch(p, 2, &pPage));
    EXPECT_EQ(original, DbBytes(db_));
    EXPECT_FALSE(FileExists(journal_));
    EXPECT_EQ(VELMO_READLOCK, Counter(p, kState));
    velmopager_release(pOne);
  });
  EXPECT_EQ(original, Reread());
}

}  // namespace
