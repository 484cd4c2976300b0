// Crash test of the pager: a child process runs random write transactions on a database file and
// dies by SIGKILL at a random moment, or at an exact write or sync (from the failing one on, the
// OS layer's switch fails every write or sync, as if the machine had stopped, and the child kills
// itself as soon as a call reports the failure). After each death the parent opens the file
// through a fresh pager, which plays back any journal left behind, and requires exactly the state
// after the last transaction the child finished, or after the one whose commit was in flight.
//
// VELMO_TEST_SEED picks the run, VELMO_TEST_ROUNDS its length.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os.h"
#include "pager.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kMaxPages = 40;      // transactions write pages 1..kMaxPages
constexpr int kTxnsPerRound = 40;  // the child stops after these, if still alive

// A small deterministic generator (splitmix64), the same in parent and child.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
};

// The database as it should be: pages 1..size.
struct Model {
  std::vector<Bytes> pages;
};

// The pages with page 1's change counter zeroed: commits move it, the model does not know it.
std::vector<Bytes> WithoutCounter(std::vector<Bytes> pages) {
  if (!pages.empty()) memset(pages[0].data() + VELMO_OFS_CHANGE_COUNTER, 0, 4);
  return pages;
}

enum OpKind { kWrite, kCkptBegin, kCkptCommit, kCkptRollback };

struct Op {
  OpKind kind;
  Pgno pgno;
  int offset;
  int length;
  uint64_t fill;  // seed of the written bytes
};

struct Txn {
  std::vector<Op> ops;
  bool commit;
};

void FillBytes(uint8_t* p, int length, uint64_t fill) {
  Rng rng{fill};
  for (int i = 0; i < length; i++) p[i] = static_cast<uint8_t>(rng.Next());
}

void ApplyWrite(Model* m, const Op& op) {
  while (m->pages.size() < op.pgno) m->pages.push_back(Bytes(VELMO_PAGE_SIZE, 0));
  FillBytes(m->pages[op.pgno - 1].data() + op.offset, op.length, op.fill);
}

// Draws transaction number `txn` of a round and applies it to *m, which then holds the state
// after it. Writes mostly hit existing pages; some append, a few leave a hole.
Txn NextTxn(uint64_t roundSeed, int txn, Model* m) {
  Rng rng{roundSeed * 1000003 + static_cast<uint64_t>(txn)};
  Txn t;
  Model start = *m;
  Model atCkpt;
  bool ckptOpen = false;
  int nOps = 1 + rng.Below(24);
  for (int i = 0; i < nOps; i++) {
    int dice = rng.Below(100);
    Op op{kWrite, 0, 0, 0, 0};
    if (dice < 8 && !ckptOpen) {
      op.kind = kCkptBegin;
      atCkpt = *m;
      ckptOpen = true;
    } else if (dice < 12 && ckptOpen) {
      op.kind = kCkptCommit;
      ckptOpen = false;
    } else if (dice < 17 && ckptOpen) {
      op.kind = kCkptRollback;
      *m = atCkpt;
      ckptOpen = false;
    } else {
      int size = static_cast<int>(m->pages.size());
      int span = std::min(size + 2, kMaxPages);
      op.pgno = static_cast<Pgno>(1 + rng.Below(span));
      if (rng.Below(4) == 0) {
        op.offset = 0;
        op.length = VELMO_PAGE_SIZE;
      } else {
        op.offset = rng.Below(VELMO_PAGE_SIZE);
        op.length = 1 + rng.Below(VELMO_PAGE_SIZE - op.offset);
      }
      op.fill = rng.Next();
      ApplyWrite(m, op);
    }
    t.ops.push_back(op);
  }
  t.commit = rng.Below(5) != 0;
  if (!t.commit) *m = start;
  return t;
}

// ---------------------------------------------------------------------------------------------
// The child

// Progress lines, each one write(2) on the pipe: "B n" before commit n, "D n" when transaction
// n finished (committed or rolled back), "F n" when a call of transaction n failed.
void Report(int fd, char tag, int txn) {
  char line[32];
  int n = snprintf(line, sizeof(line), "%c %d\n", tag, txn);
  if (write(fd, line, static_cast<size_t>(n)) != n) _exit(3);
}

// Dies on the spot: with faults armed, a failed call is where the machine "stopped".
[[noreturn]] void Die(int fd, int txn) {
  Report(fd, 'F', txn);
  raise(SIGKILL);
  _exit(4);
}

// Runs one transaction through the pager, holding page 1 throughout so that the lock and the
// transaction live until the end.
void RunTxn(Pager* p, const Txn& t, int txn, int fd) {
  void* pOne = nullptr;
  if (velmopager_fetch(p, 1, &pOne) != VELMO_OK) Die(fd, txn);
  if (velmopager_begin_write(pOne) != VELMO_OK) Die(fd, txn);
  for (const Op& op : t.ops) {
    int rc = VELMO_OK;
    if (op.kind == kCkptBegin) rc = velmopager_checkpoint_begin(p);
    if (op.kind == kCkptCommit) rc = velmopager_checkpoint_commit(p);
    if (op.kind == kCkptRollback) rc = velmopager_checkpoint_rollback(p);
    if (op.kind == kWrite) {
      void* pPage = nullptr;
      rc = velmopager_fetch(p, op.pgno, &pPage);
      if (rc == VELMO_OK) rc = velmopager_make_writable(pPage);
      if (rc == VELMO_OK) {
        FillBytes(static_cast<uint8_t*>(pPage) + op.offset, op.length, op.fill);
      }
      if (pPage != nullptr) velmopager_release(pPage);
    }
    if (rc != VELMO_OK) Die(fd, txn);
  }
  if (t.commit) {
    Report(fd, 'B', txn);
    if (velmopager_commit_write(p) != VELMO_OK) Die(fd, txn);
  } else if (velmopager_rollback_write(p) != VELMO_OK) {
    Die(fd, txn);
  }
  Report(fd, 'D', txn);
  velmopager_release(pOne);
}

enum KillMode { kTimer, kStickyWrite, kStickySync, kOneWrite, kModes };

[[noreturn]] void ChildMain(const std::string& path, Model m, uint64_t roundSeed, int fd,
                            KillMode mode, int faultAt, bool skipSync) {
  Pager* p = nullptr;
  if (velmopager_open_file(&p, path.c_str(), 6, 8) != VELMO_OK) _exit(5);
  if (skipSync) velmopager_set_cache_limit(p, -16);
  if (mode == kStickyWrite) velmoFaultArm(VELMO_FAULT_WRITE, faultAt, true);
  if (mode == kStickySync) velmoFaultArm(VELMO_FAULT_SYNC, faultAt, true);
  if (mode == kOneWrite) velmoFaultArm(VELMO_FAULT_WRITE, faultAt, false);
  for (int txn = 1; txn <= kTxnsPerRound; txn++) {
    Txn t = NextTxn(roundSeed, txn, &m);
    RunTxn(p, t, txn, fd);
  }
  velmopager_close_file(p);
  _exit(0);
}

// ---------------------------------------------------------------------------------------------
// The parent

struct Progress {
  int done = 0;      // last transaction finished
  int inFlight = 0;  // commit begun and not reported finished
  int failed = 0;    // a call failed in this transaction
};

Progress ReadProgress(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  Progress pr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    char tag = text[pos];
    int txn = atoi(text.c_str() + pos + 2);
    if (tag == 'B') pr.inFlight = txn;
    if (tag == 'D') pr.done = txn;
    if (tag == 'F') pr.failed = txn;
    pos = end + 1;
  }
  if (pr.inFlight <= pr.done) pr.inFlight = 0;
  return pr;
}

// The file as a fresh pager shows it, hot journal played back, or an empty result with the
// failing code in *pRc.
std::vector<Bytes> ReadThroughPager(const std::string& path, int* pRc) {
  std::vector<Bytes> pages;
  Pager* p = nullptr;
  *pRc = velmopager_open_file(&p, path.c_str(), 100, 0);
  if (*pRc != VELMO_OK) return pages;
  void* pOne = nullptr;
  *pRc = velmopager_fetch(p, 1, &pOne);
  int n = *pRc == VELMO_OK ? velmopager_page_total(p) : 0;
  for (int i = 1; i <= n && *pRc == VELMO_OK; i++) {
    void* pPage = nullptr;
    *pRc = velmopager_fetch(p, static_cast<Pgno>(i), &pPage);
    if (*pRc != VELMO_OK) break;
    const uint8_t* a = static_cast<const uint8_t*>(pPage);
    pages.emplace_back(a, a + VELMO_PAGE_SIZE);
    velmopager_release(pPage);
  }
  if (pOne != nullptr) velmopager_release(pOne);
  velmopager_close_file(p);
  return pages;
}

// Page-by-page difference, for the failure message.
std::string Describe(const std::vector<Bytes>& got, const Model& want) {
  std::string s = "file has " + std::to_string(got.size()) + " pages, state has " +
                  std::to_string(want.pages.size());
  for (size_t i = 0; i < got.size() && i < want.pages.size(); i++) {
    if (got[i] != want.pages[i]) s += "; page " + std::to_string(i + 1) + " differs";
  }
  return s;
}

TEST(PagerCrashTest, KilledWriterLeavesACommittedState) {
  const uint64_t seed = static_cast<uint64_t>(velmo_testing::EnvInt("VELMO_TEST_SEED", 1));
  const int rounds = static_cast<int>(velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 30));
  velmo_testing::TempDir dir;
  const std::string path = dir.File("crash.db");
  const std::string journal = path + "-journal";
  velmo_testing::WriteFileBytes(path, {});
  Model current;  // the file's verified state at the start of each round
  Rng pick{seed};
  int kills = 0;

  for (int round = 0; round < rounds; round++) {
    const uint64_t roundSeed = seed * 7919 + static_cast<uint64_t>(round);
    SCOPED_TRACE("VELMO_TEST_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
    KillMode mode = static_cast<KillMode>(pick.Below(kModes));
    bool skipSync = mode != kStickySync && pick.Below(2) == 0;
    // Early faults half of the time, so that first transactions die at every step.
    int faultRange = pick.Below(2) == 0 ? 30 : (mode == kStickySync ? 60 : 600);
    int faultAt = 1 + pick.Below(faultRange);
    // Some rounds start from an empty file: their first transaction only appends pages, and
    // its journal holds no record at all.
    if (pick.Below(6) == 0) {
      velmo_testing::WriteFileBytes(path, {});
      current = Model{};
    }
    int delayUs = pick.Below(skipSync ? 4000 : 40000);

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      ChildMain(path, current, roundSeed, fds[1], mode, faultAt, skipSync);
    }
    close(fds[1]);
    if (mode == kTimer) {
      timespec ts{0, static_cast<long>(delayUs) * 1000};
      nanosleep(&ts, nullptr);
      kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    Progress pr = ReadProgress(fds[0]);
    close(fds[0]);
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child ended with status " << status;
    if (killed) kills++;
    // Without faults a call never fails; with them, only where the fault was armed.
    if (mode == kTimer) {
      EXPECT_EQ(0, pr.failed);
    }

    // The states the file may hold: after the last finished transaction, or after the one whose
    // commit was in flight. A transaction that reported a failure must have been undone.
    Model afterDone = current;
    Model afterFlight;
    int last = std::max(pr.done, pr.inFlight);
    for (int txn = 1; txn <= last; txn++) {
      if (txn == pr.done + 1) afterFlight = afterDone;
      Model* m = txn <= pr.done ? &afterDone : &afterFlight;
      NextTxn(roundSeed, txn, m);
    }
    bool flightAllowed = pr.inFlight != 0 && pr.failed != pr.inFlight;

    int rc = VELMO_OK;
    std::vector<Bytes> got = WithoutCounter(ReadThroughPager(path, &rc));
    ASSERT_RC(VELMO_OK, rc);
    EXPECT_FALSE(velmo_testing::FileExists(journal));
    if (got == WithoutCounter(afterDone.pages)) {
      current = afterDone;
    } else if (flightAllowed && got == WithoutCounter(afterFlight.pages)) {
      current = afterFlight;
    } else {
      FAIL() << "mode " << mode << ", skipSync " << skipSync << ", fault at " << faultAt
             << ", done " << pr.done << ", in flight " << pr.inFlight << ", failed " << pr.failed
             << ": " << Describe(got, afterDone);
    }
  }
  EXPECT_GT(kills, 0);
}

}  // namespace
