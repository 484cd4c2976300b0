#include "os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::FileExists;
using velmo_testing::FileSize;
using velmo_testing::ReadFileBytes;
using velmo_testing::RunInChild;
using velmo_testing::TempDir;
using velmo_testing::WriteFileBytes;

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

class OsTest : public ::testing::Test {
 protected:
  void TearDown() override { velmoFaultReset(); }

  // Opens path shared, expecting a read-write handle.
  OsFile OpenRw(const std::string& path) {
    OsFile f;
    int readOnly = -1;
    EXPECT_RC(VELMO_OK, velmoFsOpenShared(path.c_str(), &f, &readOnly));
    EXPECT_EQ(0, readOnly);
    return f;
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(OsTest, OpenSharedCreatesAMissingFileAndFailsOnDirectories) {
  std::string path = dir_.File("db");
  OsFile f = OpenRw(path);
  EXPECT_TRUE(FileExists(path));
  EXPECT_FALSE(f.locked);
  EXPECT_FALSE(f.readOnly);
  int size = -1;
  EXPECT_RC(VELMO_OK, velmoFsSize(&f, &size));
  EXPECT_EQ(0, size);
  EXPECT_RC(VELMO_OK, velmoFsClose(&f));
  EXPECT_EQ(-1, f.fd);

  for (const std::string& bad : {dir_.path(), dir_.File("missing/db")}) {
    int readOnly = -1;
    EXPECT_RC(VELMO_OPEN_FAILED, velmoFsOpenShared(bad.c_str(), &f, &readOnly)) << bad;
    EXPECT_EQ(-1, f.fd);
    EXPECT_EQ(0, readOnly);
  }
  EXPECT_FALSE(velmoFsExists(dir_.File("missing").c_str()));
  EXPECT_TRUE(velmoFsExists(dir_.path().c_str()));
}

TEST_F(OsTest, ReadWriteSeekTruncateAndSize) {
  OsFile f = OpenRw(dir_.File("db"));
  ASSERT_RC(VELMO_OK, velmoFsWrite(&f, "hello", 5));
  EXPECT_EQ(5, f.offset);
  ASSERT_RC(VELMO_OK, velmoFsWrite(&f, " world", 6));  // continues where the last one ended
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 100));
  ASSERT_RC(VELMO_OK, velmoFsWrite(&f, "end", 3));
  int size = 0;
  EXPECT_RC(VELMO_OK, velmoFsSize(&f, &size));
  EXPECT_EQ(103, size);
  EXPECT_RC(VELMO_OK, velmoFsSync(&f));

  char buf[16] = {};
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 0));
  ASSERT_RC(VELMO_OK, velmoFsRead(&f, buf, 5));
  ASSERT_RC(VELMO_OK, velmoFsRead(&f, buf + 5, 6));  // sequential reads advance
  EXPECT_STREQ("hello world", buf);
  ASSERT_RC(VELMO_OK, velmoFsRead(&f, buf, 3));  // the gap reads as zeros
  EXPECT_EQ(0, memcmp(buf, "\0\0\0", 3));
  EXPECT_RC(VELMO_OK, velmoFsRead(&f, buf, 0));

  // Reading past the end: fewer bytes than asked is an I/O error.
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 100));
  EXPECT_RC(VELMO_DISK_IO, velmoFsRead(&f, buf, 4));
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 103));
  EXPECT_RC(VELMO_DISK_IO, velmoFsRead(&f, buf, 1));

  EXPECT_RC(VELMO_OK, velmoFsTruncate(&f, 3));
  EXPECT_RC(VELMO_OK, velmoFsSize(&f, &size));
  EXPECT_EQ(3, size);
  EXPECT_RC(VELMO_OK, velmoFsTruncate(&f, 2048));  // longer: zero-filled
  EXPECT_RC(VELMO_OK, velmoFsSize(&f, &size));
  EXPECT_EQ(2048, size);
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 2040));
  memset(buf, 1, sizeof(buf));
  ASSERT_RC(VELMO_OK, velmoFsRead(&f, buf, 8));
  EXPECT_EQ(0, memcmp(buf, "\0\0\0\0\0\0\0\0", 8));

  // A negative position makes the transfer fail with a code.
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, -1024));
  EXPECT_RC(VELMO_DISK_IO, velmoFsRead(&f, buf, 1));
  EXPECT_RC(VELMO_DB_FULL, velmoFsWrite(&f, buf, 1));
  EXPECT_RC(VELMO_DISK_IO, velmoFsTruncate(&f, -1));
  EXPECT_RC(VELMO_OK, velmoFsClose(&f));
  std::vector<uint8_t> content = ReadFileBytes(dir_.File("db"));
  ASSERT_EQ(2048u, content.size());
  EXPECT_EQ(Bytes("hel"), std::vector<uint8_t>(content.begin(), content.begin() + 3));
}

TEST_F(OsTest, SizeBeyondSignedThirtyTwoBitsIsAnError) {
  OsFile f = OpenRw(dir_.File("big"));
  ASSERT_EQ(0, ftruncate(f.fd, 3LL << 30));  // sparse: takes no space
  int size = 0;
  EXPECT_RC(VELMO_DISK_IO, velmoFsSize(&f, &size));
  EXPECT_EQ(INT_MAX, size);
  EXPECT_RC(VELMO_OK, velmoFsClose(&f));
}

TEST_F(OsTest, ExclusiveOpenTruncatesAndDeleteOnCloseRemovesTheName) {
  std::string path = dir_.File("journal");
  WriteFileBytes(path, Bytes("old content"));
  OsFile f;
  ASSERT_RC(VELMO_OK, velmoFsOpenExclusive(path.c_str(), &f, 0));
  int size = -1;
  EXPECT_RC(VELMO_OK, velmoFsSize(&f, &size));
  EXPECT_EQ(0, size);
  ASSERT_RC(VELMO_OK, velmoFsWrite(&f, "new", 3));
  EXPECT_RC(VELMO_OK, velmoFsClose(&f));
  EXPECT_EQ(Bytes("new"), ReadFileBytes(path));

  std::string temp = dir_.File("temp");
  ASSERT_RC(VELMO_OK, velmoFsOpenExclusive(temp.c_str(), &f, 1));
  EXPECT_FALSE(velmoFsExists(temp.c_str()));  // gone at once; the handle keeps the file alive
  ASSERT_RC(VELMO_OK, velmoFsWrite(&f, "scratch", 7));
  char buf[8] = {};
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 0));
  ASSERT_RC(VELMO_OK, velmoFsRead(&f, buf, 7));
  EXPECT_STREQ("scratch", buf);
  EXPECT_RC(VELMO_OK, velmoFsClose(&f));
  EXPECT_FALSE(velmoFsExists(temp.c_str()));

  EXPECT_RC(VELMO_OPEN_FAILED, velmoFsOpenExclusive(dir_.File("no/such").c_str(), &f, 0));
  EXPECT_EQ(-1, f.fd);
}

// A temporary file is always new: an existing file or a link planted at its name is refused
// and left alone, and the caller moves on to another name.
TEST_F(OsTest, DeleteOnCloseRefusesExistingNamesAndLinks) {
  std::string victim = dir_.File("victim");
  WriteFileBytes(victim, Bytes("precious"));
  std::string link = dir_.File("link");
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  std::string dangling = dir_.File("dangling");
  ASSERT_EQ(0, symlink(dir_.File("target").c_str(), dangling.c_str()));
  OsFile f;
  EXPECT_RC(VELMO_OPEN_FAILED, velmoFsOpenExclusive(victim.c_str(), &f, 1));
  EXPECT_RC(VELMO_OPEN_FAILED, velmoFsOpenExclusive(link.c_str(), &f, 1));
  EXPECT_RC(VELMO_OPEN_FAILED, velmoFsOpenExclusive(dangling.c_str(), &f, 1));
  EXPECT_EQ(Bytes("precious"), ReadFileBytes(victim));
  EXPECT_TRUE(FileExists(victim));
  EXPECT_FALSE(FileExists(dir_.File("target")));
}

TEST_F(OsTest, DeleteRemovesAFileAndIgnoresMissingOnes) {
  std::string path = dir_.File("x");
  WriteFileBytes(path, Bytes("x"));
  EXPECT_RC(VELMO_OK, velmoFsDelete(path.c_str()));
  EXPECT_FALSE(velmoFsExists(path.c_str()));
  EXPECT_RC(VELMO_OK, velmoFsDelete(path.c_str()));
}

TEST_F(OsTest, SyncDirectoryMakesEntriesDurable) {
  std::string path = dir_.File("journal");
  WriteFileBytes(path, Bytes("j"));
  EXPECT_RC(VELMO_OK, velmoFsSyncDirectory(path.c_str()));
  EXPECT_RC(VELMO_OK, velmoFsSyncDirectory("relative-name"));  // the current directory
  EXPECT_RC(VELMO_OK, velmoFsSyncDirectory("/rootfile"));
  EXPECT_RC(VELMO_DISK_IO, velmoFsSyncDirectory(dir_.File("missing/journal").c_str()));
}

// With the permission to write removed, the shared open falls back to reading only. The
// superuser ignores file permissions, so as root the open runs in a child that has given up
// root for an ordinary user.
TEST_F(OsTest, OpenSharedFallsBackToReadOnly) {
  std::string path = dir_.File("readonly.db");
  WriteFileBytes(path, Bytes("0123456789"));
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0555));  // readable, not writable, by everyone
  if (geteuid() == 0) {
    // Check that dropping root works here at all before relying on it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
      _exit(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      chmod(dir_.path().c_str(), 0700);
      GTEST_SKIP() << "running as root and unable to switch to an unprivileged user, so no "
                      "open can be made read-only by permissions";
    }
  }
  RunInChild([&] {
    if (geteuid() == 0) {
      ASSERT_EQ(0, setresgid(65534, 65534, 65534));
      ASSERT_EQ(0, setresuid(65534, 65534, 65534));
    }
    OsFile f;
    int readOnly = -1;
    ASSERT_RC(VELMO_OK, velmoFsOpenShared(path.c_str(), &f, &readOnly));
    EXPECT_EQ(1, readOnly);
    EXPECT_TRUE(f.readOnly);
    char buf[10];
    ASSERT_RC(VELMO_OK, velmoFsRead(&f, buf, 10));
    EXPECT_EQ(0, memcmp(buf, "0123456789", 10));
    EXPECT_RC(VELMO_DB_FULL, velmoFsWrite(&f, buf, 1));
    // Readers share the read-only lock.
    OsFile g;
    ASSERT_RC(VELMO_OK, velmoFsOpenShared(path.c_str(), &g, &readOnly));
    EXPECT_RC(VELMO_OK, velmoFsReadLock(&f));
    EXPECT_RC(VELMO_OK, velmoFsReadLock(&g));
    EXPECT_RC(VELMO_OK, velmoFsClose(&g));
    EXPECT_RC(VELMO_OK, velmoFsClose(&f));
    // A missing file in a directory that may not be written cannot be created either way.
    EXPECT_RC(VELMO_OPEN_FAILED,
              velmoFsOpenShared((dir_.path() + "/new.db").c_str(), &f, &readOnly));
  });
  chmod(dir_.path().c_str(), 0700);
}

// ---------------------------------------------------------------------------------------------
// The lock

TEST_F(OsTest, LockExcludesASecondHandleOfTheSameProcess) {
  std::string path = dir_.File("db");
  OsFile a = OpenRw(path);
  OsFile b = OpenRw(path);
  EXPECT_RC(VELMO_OK, velmoFsUnlock(&a));  // not holding it: nothing to do
  ASSERT_RC(VELMO_OK, velmoFsReadLock(&a));
  EXPECT_TRUE(a.locked);
  EXPECT_RC(VELMO_DB_LOCKED, velmoFsReadLock(&b));
  EXPECT_RC(VELMO_DB_LOCKED, velmoFsWriteLock(&b));
  EXPECT_FALSE(b.locked);

  // Read lock then write lock on one handle: the second returns at once (it makes no system
  // call, which would fail on a closed descriptor), and one unlock releases both.
  int fd = a.fd;
  a.fd = -1;
  EXPECT_RC(VELMO_OK, velmoFsWriteLock(&a));
  a.fd = fd;
  EXPECT_RC(VELMO_OK, velmoFsUnlock(&a));
  EXPECT_FALSE(a.locked);
  ASSERT_RC(VELMO_OK, velmoFsWriteLock(&b));
  EXPECT_RC(VELMO_DB_LOCKED, velmoFsWriteLock(&a));

  EXPECT_RC(VELMO_OK, velmoFsClose(&b));  // closing releases the lock
  EXPECT_RC(VELMO_OK, velmoFsWriteLock(&a));
  EXPECT_RC(VELMO_OK, velmoFsClose(&a));
}

// A read-only handle takes a shared lock: it excludes writers and is excluded by them.
TEST_F(OsTest, ReadOnlyHandleLockExcludesWriters) {
  std::string path = dir_.File("db");
  OsFile w = OpenRw(path);
  OsFile r;
  r.fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(r.fd, 0);
  r.locked = false;
  r.readOnly = true;
  r.offset = 0;
  ASSERT_RC(VELMO_OK, velmoFsReadLock(&r));
  EXPECT_RC(VELMO_DB_LOCKED, velmoFsWriteLock(&w));
  EXPECT_RC(VELMO_OK, velmoFsUnlock(&r));
  ASSERT_RC(VELMO_OK, velmoFsWriteLock(&w));
  EXPECT_RC(VELMO_DB_LOCKED, velmoFsReadLock(&r));
  EXPECT_RC(VELMO_OK, velmoFsClose(&r));
  EXPECT_RC(VELMO_OK, velmoFsClose(&w));
}

// One byte through a pipe, so that parent and child take turns.
void Send(int fd, char c) {
  ASSERT_EQ(1, write(fd, &c, 1));
}
char Receive(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : '?';
}

TEST_F(OsTest, LockExcludesAnotherProcessUntilReleased) {
  std::string path = dir_.File("db");
  OsFile a = OpenRw(path);
  ASSERT_RC(VELMO_OK, velmoFsWriteLock(&a));
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(toParent));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports each outcome as one letter: 'L' locked out, 'K' got the lock.
    OsFile b;
    int readOnly = 0;
    if (velmoFsOpenShared(path.c_str(), &b, &readOnly) != VELMO_OK) _exit(2);
    Send(toParent[1], velmoFsReadLock(&b) == VELMO_DB_LOCKED ? 'L' : 'x');
    Receive(toChild[0]);  // the parent has released the lock
    Send(toParent[1], velmoFsWriteLock(&b) == VELMO_OK ? 'K' : 'x');
    Receive(toChild[0]);
    _exit(0);  // ends holding the lock: the system releases it with the process
  }
  EXPECT_EQ('L', Receive(toParent[0]));
  EXPECT_RC(VELMO_OK, velmoFsUnlock(&a));
  Send(toChild[1], 'u');
  EXPECT_EQ('K', Receive(toParent[0]));
  EXPECT_RC(VELMO_DB_LOCKED, velmoFsReadLock(&a));  // the child holds it now
  Send(toChild[1], 'q');
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_RC(VELMO_OK, velmoFsReadLock(&a));
  EXPECT_RC(VELMO_OK, velmoFsClose(&a));
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// ---------------------------------------------------------------------------------------------
// Injected faults

TEST_F(OsTest, InjectedFaultsFailReadsWritesAndSyncs) {
  std::string path = dir_.File("db");
  OsFile f = OpenRw(path);
  std::vector<uint8_t> data(100);
  for (int i = 0; i < 100; i++) data[i] = static_cast<uint8_t>(i + 1);

  // A failed write is torn: the first half reaches the file.
  velmoFaultArm(VELMO_FAULT_WRITE, 2, false);
  ASSERT_RC(VELMO_OK, velmoFsWrite(&f, data.data(), 10));
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 0));
  EXPECT_RC(VELMO_DB_FULL, velmoFsWrite(&f, data.data(), 100));
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 50), ReadFileBytes(path));
  EXPECT_EQ(2, velmoFaultEvents(VELMO_FAULT_WRITE));
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 0));
  ASSERT_RC(VELMO_OK, velmoFsWrite(&f, data.data(), 100));  // not sticky

  velmoFaultArm(VELMO_FAULT_READ, 1, true);
  std::vector<uint8_t> buf(100, 0xee);
  EXPECT_RC(VELMO_OK, velmoFsSeek(&f, 0));
  EXPECT_RC(VELMO_DISK_IO, velmoFsRead(&f, buf.data(), 100));
  EXPECT_RC(VELMO_DISK_IO, velmoFsRead(&f, buf.data(), 1));  // sticky
  velmoFaultArm(VELMO_FAULT_READ, 0, false);
  ASSERT_RC(VELMO_OK, velmoFsRead(&f, buf.data(), 100));
  EXPECT_EQ(data, buf);

  velmoFaultArm(VELMO_FAULT_SYNC, 1, false);
  EXPECT_RC(VELMO_DISK_IO, velmoFsSync(&f));
  EXPECT_RC(VELMO_OK, velmoFsSync(&f));
  velmoFaultArm(VELMO_FAULT_SYNC, 1, false);
  EXPECT_RC(VELMO_DISK_IO, velmoFsSyncDirectory(path.c_str()));
  EXPECT_EQ(1, velmoFaultEvents(VELMO_FAULT_SYNC));
  EXPECT_RC(VELMO_OK, velmoFsClose(&f));
}

// ---------------------------------------------------------------------------------------------
// Clock seed, mutex, random source, temporary names

// A store through a mapping is what the file's reads see; a store into a part of the mapping
// that the file no longer covers fails with a code instead of killing the process, while a
// fault anywhere else still ends it as it would without the guard.
TEST_F(OsTest, MappedStoresAreSeenByReadsAndGuardedAgainstACutFile) {
  TempDir dir;
  std::string path = dir.File("m.db");
  WriteFileBytes(path, std::vector<uint8_t>(3 * 4096, 0x11));
  OsFile f = OpenRw(path);
  OsMap map = {nullptr, 0};
  ASSERT_RC(VELMO_OK, velmoFsMap(&f, 3 * 4096, &map));
  const uint8_t aWord[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_RC(VELMO_OK, velmoFsMapStore8(&map, 4096 + 40, aWord));
  std::vector<uint8_t> file = ReadFileBytes(path);
  EXPECT_TRUE(std::equal(aWord, aWord + 8, file.begin() + 4096 + 40));
  EXPECT_EQ(0x11, file[4096 + 39]);
  EXPECT_EQ(0x11, file[4096 + 48]);

  velmoFaultArm(VELMO_FAULT_WRITE, 1, false);
  const uint8_t aOther[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_RC(VELMO_DB_FULL, velmoFsMapStore8(&map, 0, aOther));
  EXPECT_EQ(0x11, ReadFileBytes(path)[0]);
  velmoFaultReset();

  ASSERT_EQ(0, truncate(path.c_str(), 4096));
  EXPECT_RC(VELMO_DISK_IO, velmoFsMapStore8(&map, 2 * 4096 + 8, aOther));
  EXPECT_RC(VELMO_DISK_IO, velmoFsMapStore8(&map, 4096, aOther));
  EXPECT_RC(VELMO_OK, velmoFsMapStore8(&map, 8, aOther));
  EXPECT_EQ(9, ReadFileBytes(path)[8]);
  EXPECT_EQ(static_cast<int64_t>(4096), FileSize(path));

  // An unguarded touch of the cut part: not the guard's fault to answer.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    volatile uint8_t* pGone = map.pBase + 2 * 4096;
    pGone[0] = 1;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  velmoFsUnmap(&map);
  EXPECT_EQ(nullptr, map.pBase);
  velmoFsClose(&f);
}

TEST(OsSeedTest, SeedHoldsTheUtcTimeThenEntropy) {
  time_t before = time(nullptr);
  uint8_t key[256];
  memset(key, 0, sizeof(key));
  EXPECT_RC(VELMO_OK, velmoFsRandomSeed(reinterpret_cast<char*>(key)));
  time_t after = time(nullptr);
  int field[8];
  for (int i = 0; i < 8; i++) field[i] = velmoGet16(key + 2 * i);
  struct tm tmBefore;
  struct tm tmAfter;
  gmtime_r(&before, &tmBefore);
  gmtime_r(&after, &tmAfter);
  // Compare with the clock read around the call; a second boundary may fall in between.
  bool matches = false;
  for (const struct tm* t : {&tmBefore, &tmAfter}) {
    matches |= field[0] == t->tm_year + 1900 && field[1] == t->tm_mon + 1 &&
               field[2] == t->tm_wday && field[3] == t->tm_mday && field[4] == t->tm_hour &&
               field[5] == t->tm_min && field[6] == t->tm_sec;
  }
  EXPECT_TRUE(matches) << field[0] << "-" << field[1] << "-" << field[3] << " " << field[4] << ":"
                       << field[5] << ":" << field[6];
  EXPECT_LT(field[7], 1000);
  int nZero = 0;
  for (int i = 16; i < 256; i++) nZero += key[i] == 0;
  EXPECT_LT(nZero, 60) << "the 240 bytes after the time should carry system entropy";
}

TEST(OsMutexDeathTest, MutexCatchesReentryAndUnbalancedLeave) {
  velmoFsEnterMutex();
  velmoFsLeaveMutex();
  EXPECT_DEATH(velmoFsLeaveMutex(), "inMutex");
  EXPECT_DEATH(
      {
        velmoFsEnterMutex();
        velmoFsEnterMutex();
      },
      "inMutex");
  // The random source runs under the mutex, so drawing from inside it is caught too.
  EXPECT_DEATH(
      {
        velmoFsEnterMutex();
        velmoRandByte();
      },
      "inMutex");
}

// RC4 as published, with the one knob that tells the engine's generator from it: the engine
// keeps the j that the key schedule leaves, where RC4 starts its output with j = 0.
std::vector<uint8_t> Rc4(const std::vector<uint8_t>& key, int n, bool resetJ) {
  uint8_t s[256];
  for (int k = 0; k < 256; k++) s[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; k++) {
    j = static_cast<uint8_t>(j + s[k] + key[k % key.size()]);
    std::swap(s[j], s[k]);
  }
  if (resetJ) j = 0;
  uint8_t i = 0;
  std::vector<uint8_t> out;
  for (int k = 0; k < n; k++) {
    i++;
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    out.push_back(s[static_cast<uint8_t>(s[i] + s[j])]);
  }
  return out;
}

std::vector<uint8_t> EngineStream(const std::vector<uint8_t>& key, int n) {
  velmoRandKeyForTest(key.data(), static_cast<int>(key.size()));
  std::vector<uint8_t> out;
  for (int k = 0; k < n; k++) out.push_back(static_cast<uint8_t>(velmoRandByte()));
  return out;
}

TEST(OsRandomTest, GeneratorIsRc4KeyedAsPublishedWithJKeptFromTheSchedule) {
  struct Vector {
    const char* key;
    std::vector<uint8_t> published;  // RC4 keystream
    std::vector<uint8_t> engine;     // the same key through the engine's generator
  };
  const Vector vectors[] = {
      {"Key",
       {0xEB, 0x9F, 0x77, 0x81, 0xB7, 0x34, 0xCA, 0x72, 0xA7, 0x19},
       {0x17, 0xD7, 0x6A, 0x04, 0x47, 0x14, 0x09, 0xA5, 0x6E, 0x64}},
      {"Wiki", {0x60, 0x44, 0xDB, 0x6D, 0x41, 0xB7}, {0xA5, 0x38, 0x12, 0x15, 0xEE, 0xAC}},
      {"Secret",
       {0x04, 0xD4, 0x6B, 0x05, 0x3C, 0xA8, 0x7B, 0x59},
       {0x68, 0x07, 0x87, 0x6B, 0xCC, 0x9E, 0x6D, 0xC6}},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.key);
    std::vector<uint8_t> key = Bytes(v.key);
    int n = static_cast<int>(v.published.size());
    // The reference is RC4 itself: it reproduces the published keystreams ...
    EXPECT_EQ(v.published, Rc4(key, n, true));
    // ... and with j kept, the engine's keystream, checked here for longer than one cycle of i.
    EXPECT_EQ(v.engine, EngineStream(key, n));
    EXPECT_EQ(Rc4(key, 1000, false), EngineStream(key, 1000));
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    std::vector<uint8_t> key(1 + rng() % 256);
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(Rc4(key, 300, false), EngineStream(key, 300)) << "key length " << key.size();
  }
}

TEST(OsRandomTest, RandIntPutsTheFirstByteMostSignificant) {
  std::vector<uint8_t> key = Bytes("Key");
  std::vector<uint8_t> stream = Rc4(key, 400, false);
  velmoRandKeyForTest(key.data(), static_cast<int>(key.size()));
  bool sawNegative = false;
  for (int i = 0; i < 100; i++) {
    const uint8_t* b = &stream[4 * i];
    uint32_t u = (static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    int32_t expected;
    memcpy(&expected, &u, sizeof(expected));
    int got = velmoRandInt();
    ASSERT_EQ(expected, got) << i;
    sawNegative |= got < 0;
  }
  EXPECT_TRUE(sawNegative);
  velmoRandKeyForTest(key.data(), static_cast<int>(key.size()));
  EXPECT_EQ(0x17D76A04, velmoRandInt());  // the bytes 17 D7 6A 04 of the known keystream
}

TEST(OsRandomTest, UnkeyedSourceSeedsItselfOnFirstUse) {
  // Each test runs in a process of its own, which has drawn nothing yet: the source keys itself
  // from the clock and system entropy.
  std::vector<int> bytes;
  for (int i = 0; i < 64; i++) {
    int b = velmoRandByte();
    ASSERT_GE(b, 0);
    ASSERT_LE(b, 255);
    bytes.push_back(b);
  }
  std::sort(bytes.begin(), bytes.end());
  EXPECT_GT(std::unique(bytes.begin(), bytes.end()) - bytes.begin(), 20);
}

TEST(OsTempNameTest, NamesAreFifteenAlphanumericsAndNeverExisting) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string prefix = std::string(P_tmpdir) + "/velmo_";
  std::vector<uint8_t> key = Bytes("TempNameKey");
  std::vector<uint8_t> stream = Rc4(key, 30, false);
  std::string first;
  std::string second;
  for (int i = 0; i < 15; i++) first += alphabet[stream[i] % 62];
  for (int i = 15; i < 30; i++) second += alphabet[stream[i] % 62];
  ASSERT_FALSE(FileExists(prefix + first)) << "a leftover file blocks the test";

  char zName[VELMO_TEMPNAME_SIZE];
  velmoRandKeyForTest(key.data(), static_cast<int>(key.size()));
  ASSERT_RC(VELMO_OK, velmoFsTempName(zName));
  EXPECT_EQ(prefix + first, zName);

  // With a file of that name present, the same draw moves on to the next name.
  WriteFileBytes(zName, Bytes("taken"));
  velmoRandKeyForTest(key.data(), static_cast<int>(key.size()));
  ASSERT_RC(VELMO_OK, velmoFsTempName(zName));
  unlink((prefix + first).c_str());
  EXPECT_EQ(prefix + second, zName);

  for (int i = 0; i < 50; i++) {
    ASSERT_RC(VELMO_OK, velmoFsTempName(zName));
    std::string name(zName);
    ASSERT_EQ(prefix.size() + 15, name.size()) << name;
    ASSERT_EQ(prefix, name.substr(0, prefix.size()));
    ASSERT_EQ(std::string::npos, name.find_first_not_of(alphabet, prefix.size())) << name;
    ASSERT_FALSE(FileExists(name));
  }
}

}  // namespace
