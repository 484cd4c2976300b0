#include "os.h"

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util.h"

// ---------------------------------------------------------------------------------------------
// Opening and closing

static void clearFile(OsFile* pFile) {
  pFile->fd = -1;
  pFile->locked = false;
  pFile->readOnly = false;
  pFile->offset = 0;
}

// open(2) that retries when a signal interrupts it.
static int openRetry(const char* zPath, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(zPath, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int velmoFsOpenShared(const char* zPath, OsFile* pFile, int* pReadOnly) {
  clearFile(pFile);
  *pReadOnly = 0;
  int fd = openRetry(zPath, O_RDWR | O_CREAT, 0644);
  bool readOnly = false;
  if (fd < 0) {
    fd = openRetry(zPath, O_RDONLY | O_CREAT, 0644);
    readOnly = true;
  }
  // A directory fails both opens (O_CREAT refuses it), as it should.
  if (fd < 0) return VELMO_OPEN_FAILED;
  pFile->fd = fd;
  pFile->readOnly = readOnly;
  *pReadOnly = readOnly ? 1 : 0;
  return VELMO_OK;
}

int velmoFsOpenExclusive(const char* zPath, OsFile* pFile, int deleteOnClose) {
  clearFile(pFile);
  int fd;
  if (deleteOnClose) {
    // A temporary file is always a new file: refusing an existing name or a link planted at it
    // keeps another user from steering the write elsewhere; the caller tries another name.
    fd = openRetry(zPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // The descriptor keeps the file alive until it is closed.
    if (fd >= 0) unlink(zPath);
  } else {
    fd = openRetry(zPath, O_RDWR | O_CREAT | O_TRUNC, 0644);
  }
  if (fd < 0) return VELMO_OPEN_FAILED;
  pFile->fd = fd;
  return VELMO_OK;
}

int velmoFsClose(OsFile* pFile) {
  // Closing the only descriptor of the open file also releases its lock. close(2) is not
  // retried on EINTR: on this system the descriptor is gone either way.
  if (pFile->fd >= 0) close(pFile->fd);
  clearFile(pFile);
  return VELMO_OK;
}

int velmoFsDelete(const char* zPath) {
  unlink(zPath);
  return VELMO_OK;
}

bool velmoFsExists(const char* zPath) {
  struct stat st;
  return stat(zPath, &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// Reading, writing, size

// Transfers up to n bytes at pFile->offset with pread or pwrite, looping over partial transfers
// and interrupted calls; advances the offset by what was transferred and returns that count.
static int transfer(OsFile* pFile, void* pBuf, int n, bool isWrite) {
  uint8_t* p = static_cast<uint8_t*>(pBuf);
  int nDone = 0;
  while (nDone < n) {
    ssize_t got = isWrite ? pwrite(pFile->fd, p + nDone, n - nDone, pFile->offset)
                          : pread(pFile->fd, p + nDone, n - nDone, pFile->offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // a failure, the end of the file, or a full disk
    nDone += static_cast<int>(got);
    pFile->offset += got;
  }
  return nDone;
}

int velmoFsRead(OsFile* pFile, void* pBuf, int n) {
  VELMO_ASSERT(n >= 0);
  if (velmoFaultHit(VELMO_FAULT_READ)) return VELMO_DISK_IO;
  return transfer(pFile, pBuf, n, false) == n ? VELMO_OK : VELMO_DISK_IO;
}

int velmoFsWrite(OsFile* pFile, const void* pBuf, int n) {
  VELMO_ASSERT(n >= 0);
  void* p = const_cast<void*>(pBuf);  // transfer() only reads it when writing
  if (velmoFaultHit(VELMO_FAULT_WRITE)) {
    // A torn write, as on a disk that fills up part way.
    transfer(pFile, p, n / 2, true);
    return VELMO_DB_FULL;
  }
  return transfer(pFile, p, n, true) == n ? VELMO_OK : VELMO_DB_FULL;
}

int velmoFsSeek(OsFile* pFile, int offset) {
  // A negative offset is kept: the next read or write at it fails with a code.
  pFile->offset = offset;
  return VELMO_OK;
}

int velmoFsSync(OsFile* pFile) {
  if (velmoFaultHit(VELMO_FAULT_SYNC)) return VELMO_DISK_IO;
  int rc;
  do {
    rc = fdatasync(pFile->fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? VELMO_OK : VELMO_DISK_IO;
}

int velmoFsSyncDirectory(const char* zPath) {
  if (velmoFaultHit(VELMO_FAULT_SYNC)) return VELMO_DISK_IO;
  char zDir[PATH_MAX];
  const char* zSlash = strrchr(zPath, '/');
  if (zSlash == nullptr) {
    strcpy(zDir, ".");
  } else {
    size_t n = zSlash == zPath ? 1 : static_cast<size_t>(zSlash - zPath);
    if (n >= sizeof(zDir)) return VELMO_DISK_IO;
    memcpy(zDir, zPath, n);
    zDir[n] = '\0';
  }
  int fd = openRetry(zDir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return VELMO_DISK_IO;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  close(fd);
  return rc == 0 ? VELMO_OK : VELMO_DISK_IO;
}

int velmoFsTruncate(OsFile* pFile, int64_t size) {
  int rc;
  do {
    rc = ftruncate(pFile->fd, size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? VELMO_OK : VELMO_DISK_IO;
}

int velmoFsSize(OsFile* pFile, int* pSize) {
  *pSize = 0;
  struct stat st;
  if (fstat(pFile->fd, &st) != 0) return VELMO_DISK_IO;
  if (st.st_size > INT_MAX) {
    *pSize = INT_MAX;
    return VELMO_DISK_IO;
  }
  *pSize = static_cast<int>(st.st_size);
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Shared mappings
//
// A store into a mapped page that the file no longer covers raises SIGBUS. The lock keeps every
// handle of this engine from cutting a file under another, but any other program can, so each
// store runs under a guard: the handler, installed once for the process, jumps back to the store
// when the fault is the guarded store's own and hands every other SIGBUS to the handler it found
// (or to the default action).

namespace {
struct StoreGuard {
  sigjmp_buf jump;
  const uint8_t* pAddr;  // the guarded store's 8 bytes
};
thread_local StoreGuard* tlsGuard = nullptr;
struct sigaction gPriorBus;
pthread_once_t gBusOnce = PTHREAD_ONCE_INIT;
bool gBusInstalled = false;
}  // namespace

static void onBus(int sig, siginfo_t* pInfo, void* pContext) {
  StoreGuard* pGuard = tlsGuard;
  const uint8_t* pFault = static_cast<const uint8_t*>(pInfo->si_addr);
  if (pGuard != nullptr && pFault >= pGuard->pAddr && pFault < pGuard->pAddr + 8) {
    siglongjmp(pGuard->jump, 1);
  }
  if ((gPriorBus.sa_flags & SA_SIGINFO) != 0 && gPriorBus.sa_sigaction != nullptr) {
    gPriorBus.sa_sigaction(sig, pInfo, pContext);
  } else if (gPriorBus.sa_handler != SIG_DFL && gPriorBus.sa_handler != SIG_IGN) {
    gPriorBus.sa_handler(sig);
  } else {
    // Not ours and no handler before ours: the default action, at once.
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
  }
}

static void installBusHandler() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = onBus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // the jump back leaves the signal mask as it was
  sigemptyset(&sa.sa_mask);
  gBusInstalled = sigaction(SIGBUS, &sa, &gPriorBus) == 0;
}

int velmoFsMap(OsFile* pFile, int64_t size, OsMap* pMap) {
  VELMO_ASSERT(pMap->pBase == nullptr && size > 0);
  pthread_once(&gBusOnce, installBusHandler);
  if (!gBusInstalled) return VELMO_DISK_IO;  // no guard, no mapping
  void* pBase =
      mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, pFile->fd, 0);
  if (pBase == MAP_FAILED) return VELMO_DISK_IO;
  pMap->pBase = static_cast<uint8_t*>(pBase);
  pMap->size = size;
  return VELMO_OK;
}

void velmoFsUnmap(OsMap* pMap) {
  if (pMap->pBase != nullptr) munmap(pMap->pBase, static_cast<size_t>(pMap->size));
  pMap->pBase = nullptr;
  pMap->size = 0;
}

int velmoFsMapStore8(OsMap* pMap, int64_t offset, const uint8_t* aValue) {
  VELMO_ASSERT(pMap->pBase != nullptr && offset >= 0 && offset % 8 == 0 &&
               offset + 8 <= pMap->size);
  if (velmoFaultHit(VELMO_FAULT_WRITE)) return VELMO_DB_FULL;
  uint64_t value;
  memcpy(&value, aValue, 8);
  StoreGuard guard;
  guard.pAddr = pMap->pBase + offset;
  if (sigsetjmp(guard.jump, 0) != 0) {
    tlsGuard = nullptr;
    return VELMO_DISK_IO;
  }
  tlsGuard = &guard;
  // One aligned 8-byte store, which the processor never splits.
  __atomic_store_n(reinterpret_cast<uint64_t*>(pMap->pBase + offset), value, __ATOMIC_RELAXED);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  tlsGuard = nullptr;
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// The database lock
//
// One lock on bytes 0..1023 taken with open-file-description locks: they belong to the open file
// rather than to the process, so two handles of one process exclude each other as handles of two
// processes do, and closing the handle releases the lock. A read-only descriptor cannot take a
// write lock here, so a read-only handle takes a read lock on the same bytes: it still excludes
// every writer, and two read-only handles holding it together cannot harm the file.

constexpr off_t kLockBytes = 1024;

static int setLock(int fd, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = kLockBytes;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

static int takeLock(OsFile* pFile) {
  if (pFile->locked) return VELMO_OK;
  if (setLock(pFile->fd, pFile->readOnly ? F_RDLCK : F_WRLCK) != 0) {
    // Another holder: the usual case. Anything else means locks do not work on this file.
    return errno == EAGAIN || errno == EACCES ? VELMO_DB_LOCKED : VELMO_LOCK_PROTOCOL;
  }
  pFile->locked = true;
  return VELMO_OK;
}

int velmoFsReadLock(OsFile* pFile) {
  return takeLock(pFile);
}

int velmoFsWriteLock(OsFile* pFile) {
  return takeLock(pFile);
}

int velmoFsUnlock(OsFile* pFile) {
  if (!pFile->locked) return VELMO_OK;
  if (setLock(pFile->fd, F_UNLCK) != 0) return VELMO_DB_LOCKED;
  pFile->locked = false;
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Temporary names

int velmoFsTempName(char* zBuf) {
  static const char zChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static_assert(sizeof(zChars) == 63);
  int nPrefix = snprintf(zBuf, VELMO_TEMPNAME_SIZE, "%s/velmo_", P_tmpdir);
  VELMO_ASSERT(nPrefix > 0 && nPrefix + 16 <= VELMO_TEMPNAME_SIZE);
  struct stat st;
  do {
    for (int i = 0; i < 15; i++) zBuf[nPrefix + i] = zChars[velmoRandByte() % 62];
    zBuf[nPrefix + 15] = '\0';
    // lstat: a name taken by anything, a dangling link included, is not unused.
  } while (lstat(zBuf, &st) == 0);
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Clock seed

int velmoFsRandomSeed(char* zBuf) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t now = ts.tv_sec;
  struct tm tmUtc;
  memset(&tmUtc, 0, sizeof(tmUtc));
  gmtime_r(&now, &tmUtc);
  // Layout of the first 16 bytes: eight little-endian 16-bit values.
  const int aField[8] = {tmUtc.tm_year + 1900, tmUtc.tm_mon + 1,
                         tmUtc.tm_wday,        tmUtc.tm_mday,
                         tmUtc.tm_hour,        tmUtc.tm_min,
                         tmUtc.tm_sec,         static_cast<int>(ts.tv_nsec / 1000000)};
  uint8_t* z = reinterpret_cast<uint8_t*>(zBuf);
  for (int i = 0; i < 8; i++) velmoPut16(z + 2 * i, static_cast<uint16_t>(aField[i]));
  // The other 240 bytes: entropy from the system where it has some to give at once, else zeros.
  memset(z + 16, 0, 240);
  size_t nGot = 0;
  while (nGot < 240) {
    ssize_t got = getrandom(z + 16 + nGot, 240 - nGot, GRND_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    nGot += static_cast<size_t>(got);
  }
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Mutex and random source

static bool inMutex = false;

void velmoFsEnterMutex() {
  VELMO_ASSERT(!inMutex);
  inMutex = true;
}

void velmoFsLeaveMutex() {
  VELMO_ASSERT(inMutex);
  inMutex = false;
}

// RC4 state. The key schedule runs over a 256-byte key; j keeps the value the schedule leaves
// in it when the output starts (i starts at 0).
static struct {
  bool isInit;
  uint8_t i;
  uint8_t j;
  uint8_t s[256];
} prng;

static void prngSchedule(const uint8_t* aKey) {
  prng.i = 0;
  prng.j = 0;
  for (int k = 0; k < 256; k++) prng.s[k] = static_cast<uint8_t>(k);
  for (int k = 0; k < 256; k++) {
    prng.j = static_cast<uint8_t>(prng.j + prng.s[k] + aKey[k]);
    uint8_t t = prng.s[prng.j];
    prng.s[prng.j] = prng.s[k];
    prng.s[k] = t;
  }
  prng.isInit = true;
}

// The next byte; the caller holds the mutex.
static uint8_t prngNext() {
  if (!prng.isInit) {
    char aKey[256];
    velmoFsRandomSeed(aKey);
    prngSchedule(reinterpret_cast<uint8_t*>(aKey));
  }
  prng.i++;
  uint8_t t = prng.s[prng.i];
  prng.j = static_cast<uint8_t>(prng.j + t);
  prng.s[prng.i] = prng.s[prng.j];
  prng.s[prng.j] = t;
  return prng.s[static_cast<uint8_t>(prng.s[prng.i] + t)];
}

int velmoRandByte() {
  velmoFsEnterMutex();
  int b = prngNext();
  velmoFsLeaveMutex();
  return b;
}

int velmoRandInt() {
  velmoFsEnterMutex();
  uint32_t v = 0;
  for (int k = 0; k < 4; k++) v = (v << 8) | prngNext();
  velmoFsLeaveMutex();
  // Read as a signed value without relying on out-of-range conversion.
  return v <= INT32_MAX ? static_cast<int>(v) : -static_cast<int>(~v) - 1;
}

void velmoRandKeyForTest(const uint8_t* aKey, int nKey) {
  VELMO_ASSERT(nKey > 0);
  uint8_t aFull[256];
  for (int k = 0; k < 256; k++) aFull[k] = aKey[k % nKey];
  prngSchedule(aFull);
}
