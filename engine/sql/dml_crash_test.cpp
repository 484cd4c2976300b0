// Crash test of the row-change statements: a child process runs random INSERT, UPDATE, DELETE
// and REPLACE statements and BEGIN ... COMMIT blocks (dml_model.h) on a database with indices,
// telling the parent through a pipe when each statement starts and ends. The child is killed at
// a random moment, or stopped by an injected write or sync failure (velmoFaultArm). The parent
// then opens the database (rolling back a hot journal), which must pass PRAGMA integrity_check
// and hold exactly a committed state: the last one committed, or the one being committed when
// the child died. VELMO_TEST_SEED and VELMO_TEST_ROUNDS make longer runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dml_model.h"
#include "dml_test_util.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using dml_testing::Result;
using dml_testing::Sql;
using velmo_testing::EnvInt;
using velmo_testing::TempDir;

constexpr int kOps = 400;

void Say(int fd, char tag, int i, int rc) {
  char line[64];
  int n = snprintf(line, sizeof line, "%c %d %d\n", tag, i, rc);
  if (write(fd, line, static_cast<size_t>(n)) != n) _exit(3);
}

// The child's work: the schema, then the statements of seed, reporting each. With a fault kind
// armed it stops at the first statement that fails with anything but a constraint.
[[noreturn]] void ChildRun(const std::string& path, uint32_t seed, int uniqueAction, int fd,
                           int faultKind, int faultAt) {
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  if (db == nullptr) _exit(2);
  if (velmo_run(db, dml_model::Schema(uniqueAction).c_str(), nullptr, nullptr, nullptr) != 0) {
    _exit(2);
  }
  Say(fd, 'R', 0, 0);
  if (faultKind >= 0) velmoFaultArm(faultKind, faultAt, true);
  dml_model::Generator gen(seed);
  for (int i = 0; i < kOps; i++) {
    std::string sql = gen.Next(true).Sql();
    Say(fd, 'S', i, 0);
    int rc = velmo_run(db, sql.c_str(), nullptr, nullptr, nullptr);
    Say(fd, 'D', i, rc);
    if (rc != 0 && rc != VELMO_CONSTRAINT_FAILED) _exit(0);
  }
  _exit(0);
}

struct Progress {
  bool ready = false;
  int lastStarted = -1;
  int lastDone = -1;
};

Progress ReadProgress(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  Progress p;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) break;  // a line cut by the kill
    char tag = 0;
    int i = 0, rc = 0;
    if (sscanf(all.c_str() + pos, "%c %d %d", &tag, &i, &rc) == 3) {
      if (tag == 'R') p.ready = true;
      if (tag == 'S') p.lastStarted = i;
      // A statement that failed on I/O may or may not have committed: it counts as started.
      if (tag == 'D' && (rc == 0 || rc == VELMO_CONSTRAINT_FAILED)) p.lastDone = i;
    }
    pos = end + 1;
  }
  return p;
}

TEST(DmlCrashTest, KilledOrFailedWriterLeavesACommittedState) {
  const int64_t seed0 = EnvInt("VELMO_TEST_SEED", 7);
  const int64_t rounds = EnvInt("VELMO_TEST_ROUNDS", 24);
  TempDir dir;
  std::string path = dir.File("crash.db");
  static const int aUnique[] = {dml_model::kDefault, dml_model::kIgnore, dml_model::kReplace,
                                dml_model::kFail};
  for (int64_t round = 0; round < rounds; round++) {
    uint32_t seed = static_cast<uint32_t>(seed0 + round);
    std::mt19937 rng(seed * 2654435761u);
    int uniqueAction = aUnique[seed % std::size(aUnique)];
    // Two rounds in three are killed at a random moment; the others stop at a failed write or
    // sync.
    int mode = static_cast<int>(round % 3);
    int faultKind = mode == 0 ? -1 : mode == 1 ? VELMO_FAULT_WRITE : VELMO_FAULT_SYNC;
    if (mode == 0 && rng() % 2 == 0) faultKind = -1;
    int faultAt = 1 + static_cast<int>(rng() % (faultKind == VELMO_FAULT_SYNC ? 60 : 400));
    int delayUs = static_cast<int>(rng() % 40000);
    SCOPED_TRACE("seed " + std::to_string(seed) + " fault " + std::to_string(faultKind) + "@" +
                 std::to_string(faultAt) + " delay " + std::to_string(delayUs));
    remove(path.c_str());
    remove((path + "-journal").c_str());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      ChildRun(path, seed, uniqueAction, fds[1], faultKind, faultAt);
    }
    close(fds[1]);
    if (faultKind < 0) {
      usleep(static_cast<useconds_t>(delayUs));
      kill(pid, SIGKILL);
    }
    Progress progress = ReadProgress(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!progress.ready) continue;  // killed before the schema was committed

    // The committed states: before any statement, and after each statement that left no
    // transaction open.
    dml_model::Generator gen(seed);
    dml_model::Model model(uniqueAction);
    std::string committed = dml_model::Text(model.state);
    std::string beingCommitted = committed;
    for (int i = 0; i <= progress.lastStarted; i++) {
      model.Apply(gen.Next(true));
      if (!model.inTxn) {
        if (i <= progress.lastDone) committed = dml_model::Text(model.state);
        beingCommitted = dml_model::Text(model.state);
      }
    }
    velmo* db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dml_testing::Rows(db, "pragma integrity_check"), "ok");
    std::string got = dml_testing::Rows(db, "select k, a, b, c from t");
    EXPECT_TRUE(got == committed || got == beingCommitted)
        << "started " << progress.lastStarted << " done " << progress.lastDone << "\n got: " << got
        << "\n committed: " << committed << "\n being committed: " << beingCommitted;
    // The indices agree with the rows: each a found through its index.
    for (int a = 0; a < 6; a++) {
      std::string viaIndex =
          dml_testing::Rows(db, "select k from t where a = " + std::to_string(a));
      std::string viaScan =
          dml_testing::Rows(db, "select k from t where a || 'x' = '" + std::to_string(a) + "x'");
      EXPECT_EQ(viaIndex, viaScan) << "a = " << a << " rows " << got;
    }
    velmo_disconnect(db);
    if (HasFailure()) return;
  }
}

// Every allocation of a row-change sequence fails in turn (in a child process, since the failure
// count is never reset): each statement gives 0 or "out of memory", nothing leaks, and the
// reopened file is sound and holds the rows after the statements that succeeded.
TEST(DmlFaultTest, EveryFailedAllocationGivesACodeAndKeepsACommittedState) {
  TempDir dir;
  std::string path = dir.File("f.db"), input = dir.File("in.txt");
  FILE* f = fopen(input.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("7\t4\tq\t2\n8\t5\t\\N\t3\n", f);
  fclose(f);
  const std::vector<std::string> statements = {
      "insert into t values(1, 1, 'p', 0)",        "insert or replace into t values(1, 2, null, 1)",
      "update t set a = a + 1, c = c + 1",         "copy or replace t from '" + input + "'",
      "update or replace t set k = 8 where k = 1", "delete from t where a = 4",
      "pragma default_cache_size = 500",           "delete from t",
  };
  // The rows after each prefix of the sequence, from a run without failures.
  std::vector<std::string> states;
  {
    velmo* db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(Sql(db, dml_model::Schema(dml_model::kDefault)).rc, 0);
    velmo_disconnect(db);
  }
  std::vector<uint8_t> original = velmo_testing::ReadFileBytes(path);
  {
    velmo* db = velmo_connect(path.c_str(), 0, nullptr);
    states.push_back(dml_testing::Rows(db, "select * from t"));
    for (const std::string& sql : statements) {
      Result r = Sql(db, sql);
      ASSERT_EQ(r.rc, 0) << sql << ": " << r.msg;
      states.push_back(dml_testing::Rows(db, "select * from t"));
    }
    velmo_disconnect(db);
  }
  EXPECT_EQ(states.back(), "");
  velmo_testing::ForEachFailedAllocation(20000, [&](int n, bool* pFired) {
    velmo_testing::WriteFileBytes(path, original);
    velmo* db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(db, nullptr);
    velmoFaultArm(VELMO_FAULT_ALLOC, n, false);
    size_t nOk = 0;
    int rc = VELMO_OK;
    while (nOk < statements.size() && rc == VELMO_OK) {
      rc = Sql(db, statements[nOk]).rc;
      EXPECT_TRUE(rc == VELMO_OK || rc == VELMO_NO_MEMORY) << statements[nOk] << ": " << rc;
      if (rc == VELMO_OK) nOk++;
    }
    bool fired = velmoFaultEvents(VELMO_FAULT_ALLOC) >= n;
    velmo_disconnect(db);
    velmoFaultReset();
    EXPECT_TRUE(velmo_testing::NoLeaks());
    EXPECT_EQ(fired, rc != VELMO_OK);
    velmo_malloc_failed = 0;
    db = velmo_connect(path.c_str(), 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dml_testing::Rows(db, "pragma integrity_check"), "ok");
    EXPECT_EQ(dml_testing::Rows(db, "select * from t"), states[nOk]) << nOk << " statements ran";
    velmo_disconnect(db);
    *pFired = fired;
  });
}

}  // namespace
