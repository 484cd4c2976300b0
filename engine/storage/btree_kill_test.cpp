// Kill test of small unsynced write transactions, the signature base's hit counter: a child
// process increments one row's counter per transaction, with syncing off, and dies by SIGKILL at
// a random moment. Most transactions change a few bytes of one page and commit with a single
// store through the file's mapping or a single page write, and no journal; every fifth stores a
// long row, so pages split and the journal is used too. After each
// death the file must pass the integrity check and hold the counters after the last transaction
// the child reported, or after the one in flight.
//
// VELMO_TEST_SEED picks the delays, VELMO_TEST_ROUNDS the number of kills.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree.h"
#include "pager.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

constexpr int kRows = 50;
constexpr Pgno kRoot = 3;

std::string KeyOf(int row) {
  char z[8];
  snprintf(z, sizeof z, "k%02d", row);
  return z;
}

// The row transaction t increments.
int RowOf(int t) {
  return (t * 7) % kRows;
}

// Counters after transactions 1..t, modulo 2^16 as the rows keep them.
std::vector<uint32_t> Expected(int t) {
  std::vector<uint32_t> v(kRows, 0);
  for (int i = 1; i <= t; i++) v[RowOf(i)] = (v[RowOf(i)] + 1) & 0xffff;
  return v;
}

// A row's data: the counter's low 16 bits, their complement, and padding (long every fifth
// count). A step of the counter then changes at most four neighbouring bytes.
std::string DataOf(uint32_t counter) {
  std::string d(counter % 5 == 0 ? 300 : 4, 'p');
  uint16_t low = static_cast<uint16_t>(counter);
  uint16_t inv = static_cast<uint16_t>(~low);
  memcpy(&d[0], &low, 2);
  memcpy(&d[2], &inv, 2);
  return d;
}

// Transaction t: one row's counter incremented. 0 when committed, else the step that failed.
int RunTransaction(Btree* pBt, int t) {
  std::string key = KeyOf(RowOf(t));
  BtCursor* pCur = nullptr;
  int res = 1;
  uint16_t counter = 0;
  if (velmoBtBeginWrite(pBt) != VELMO_OK) return 3;
  if (velmoBtOpenCursor(pBt, kRoot, 1, &pCur) != VELMO_OK) return 4;
  if (velmoBtSeek(pCur, key.data(), static_cast<int>(key.size()), &res) != VELMO_OK || res != 0) {
    return 5;
  }
  if (velmoBtReadData(pCur, 0, 2, &counter) != 2) return 6;
  std::string data = DataOf(counter + 1u);
  if (velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                    static_cast<int>(data.size())) != VELMO_OK) {
    return 7;
  }
  (void)velmoBtCloseCursor(pCur);
  return velmoBtCommit(pBt) == VELMO_OK ? 0 : 8;
}

// Runs transactions first, first + 1, ... and reports each committed number on fd. Never returns.
[[noreturn]] void ChildMain(const std::string& path, int first, int fd) {
  Btree* pBt = nullptr;
  if (velmoBtOpen(path.c_str(), 100, &pBt) != VELMO_OK) _exit(2);
  (void)velmoBtSetCacheLimit(pBt, -100);
  for (int t = first;; t++) {
    int step = RunTransaction(pBt, t);
    if (step != 0) _exit(step);
    if (write(fd, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) _exit(9);
  }
}

// The counters in the file, checked against their complements; an empty vector when a row is
// missing or damaged. *pReport is the integrity check's report.
std::vector<uint32_t> ReadCounters(const std::string& path, std::string* pReport) {
  std::vector<uint32_t> v;
  Btree* pBt = nullptr;
  EXPECT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 100, &pBt));
  if (pBt == nullptr) return v;
  char* zReport = nullptr;
  Pgno aRoot[] = {2, kRoot};
  EXPECT_RC(VELMO_OK, velmoBtCheckIntegrity(pBt, aRoot, 2, &zReport));
  *pReport = zReport != nullptr ? zReport : "";
  velmoMemFree(zReport);
  BtCursor* pCur = nullptr;
  EXPECT_RC(VELMO_OK, velmoBtOpenCursor(pBt, kRoot, 0, &pCur));
  for (int row = 0; pCur != nullptr && row < kRows; row++) {
    std::string key = KeyOf(row);
    int res = 1;
    uint16_t a[2] = {0, 0};
    if (velmoBtSeek(pCur, key.data(), static_cast<int>(key.size()), &res) != VELMO_OK || res != 0 ||
        velmoBtReadData(pCur, 0, 4, a) != 4 || a[1] != static_cast<uint16_t>(~a[0])) {
      v.clear();
      break;
    }
    v.push_back(a[0]);
  }
  if (pCur != nullptr) (void)velmoBtCloseCursor(pCur);
  (void)velmoBtClose(pBt);
  return v;
}

TEST(BtreeKillTest, KilledUnsyncedCounterUpdatesLeaveACommittedState) {
  uint64_t seed = static_cast<uint64_t>(velmo_testing::EnvInt("VELMO_TEST_SEED", 1));
  const int rounds = static_cast<int>(velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 25));
  velmo_testing::TempDir dir;
  const std::string path = dir.File("hits.db");

  {
    Btree* pBt = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 100, &pBt));
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pBt));
    Pgno root = 0;
    ASSERT_RC(VELMO_OK, velmoBtNewTable(pBt, &root));
    ASSERT_EQ(kRoot, root);
    BtCursor* pCur = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pBt, kRoot, 1, &pCur));
    for (int row = 0; row < kRows; row++) {
      std::string key = KeyOf(row);
      std::string data = DataOf(0).substr(0, 4);
      ASSERT_RC(VELMO_OK,
                velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(), 4));
    }
    (void)velmoBtCloseCursor(pCur);
    ASSERT_RC(VELMO_OK, velmoBtCommit(pBt));
    (void)velmoBtClose(pBt);
  }

  // The transactions take every commit path: one store, one page write, the journal.
  const int kFirst = 200;
  {
    Btree* pBt = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpen(path.c_str(), 100, &pBt));
    (void)velmoBtSetCacheLimit(pBt, -100);
    for (int t = 1; t <= kFirst; t++) ASSERT_EQ(0, RunTransaction(pBt, t)) << "transaction " << t;
    const int* aCounter = velmopager_counters(pBt->pPager);
    int stores = aCounter[11];
    int writes = aCounter[10];
    EXPECT_GT(stores, kFirst / 4);
    EXPECT_GT(writes - stores, kFirst / 10);
    (void)velmoBtClose(pBt);
    std::string report;
    ASSERT_EQ(Expected(kFirst), ReadCounters(path, &report));
    ASSERT_EQ("", report);
  }

  int committed = kFirst;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("VELMO_TEST_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    long delayUs = 2000 + static_cast<long>((seed >> 33) % 30000);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      ChildMain(path, committed + 1, fds[1]);
    }
    close(fds[1]);
    timespec ts{0, delayUs * 1000};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child ended with status " << status;
    int done = committed;
    int t = 0;
    while (read(fds[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t)) done = t;
    close(fds[0]);

    std::string report;
    std::vector<uint32_t> got = ReadCounters(path, &report);
    EXPECT_EQ("", report);
    if (got == Expected(done)) {
      committed = done;
    } else if (got == Expected(done + 1)) {
      committed = done + 1;
    } else {
      FAIL() << "the file holds neither the state after transaction " << done
             << " nor the one after it";
    }
  }
  EXPECT_GT(committed, rounds);  // the child got somewhere in most rounds
}

}  // namespace
