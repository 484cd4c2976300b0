// os: the only module that touches the operating system.
//
// It owns files (open, read, write, position, size, truncate, sync, close, delete, existence),
// shared mappings of a file with their fault-guarded single-word store, the one database lock
// that keeps handles apart, temporary file names, the clock seed, the process-wide re-entry
// mutex and the RC4 random source. Every failure is mapped to a VELMO_ code
// here; no errno escapes. It sits on util (and consults util's test-only fault switches at each
// read, write and sync); it knows nothing of pages, journals or SQL.
#pragma once

#include <cstdint>
#include <type_traits>

// An open file. `offset` is the position that the next read or write starts at.
struct OsFile {
  int fd;         // -1 when not open
  bool locked;    // this handle holds the database lock
  bool readOnly;  // opened for reading only (its lock is then shared with other readers)
  int64_t offset;
};
static_assert(std::is_trivial_v<OsFile>);

// Size of a buffer that holds any temporary name made by velmoFsTempName.
constexpr int VELMO_TEMPNAME_SIZE = 512;

// Opens zPath for reading and writing, creating it (mode 0644) when missing, shared with other
// openers; *pReadOnly = 0. When that fails, opens it for reading only (still creating it when
// missing) and sets *pReadOnly = 1 and pFile->readOnly. Returns VELMO_OPEN_FAILED when both fail
// (a directory always does); pFile->fd is then -1. The new handle holds no lock.
[[nodiscard]] int velmoFsOpenShared(const char* zPath, OsFile* pFile, int* pReadOnly);

// Creates zPath, or truncates it to 0 bytes, for reading and writing with no other opener
// expected; with deleteOnClose the file disappears when the handle is closed (on this system its
// name is removed at once). A delete-on-close file is a temporary one: it must be new, so an
// existing name or a link at it fails (mode 0600). VELMO_OPEN_FAILED on failure, fd then -1.
[[nodiscard]] int velmoFsOpenExclusive(const char* zPath, OsFile* pFile, int deleteOnClose);

// Writes into zBuf (VELMO_TEMPNAME_SIZE bytes) an unused path in the temporary directory: the
// directory (the system's P_tmpdir, "/tmp"; no environment variable is read), "/velmo_", then 15
// random letters and digits. Nothing, not even a dangling link, has that name when it returns.
// Always VELMO_OK.
[[nodiscard]] int velmoFsTempName(char* zBuf);

// Closes the handle, releasing any lock it holds. Always VELMO_OK.
int velmoFsClose(OsFile* pFile);

// Reads exactly n bytes at the current position and advances it by the bytes read. A short read
// (the end of the file) or a failure: VELMO_DISK_IO. Each call is one VELMO_FAULT_READ event; an
// injected fault reads nothing and returns VELMO_DISK_IO.
[[nodiscard]] int velmoFsRead(OsFile* pFile, void* pBuf, int n);

// Writes exactly n bytes at the current position and advances it by the bytes written. A short
// or failed write: VELMO_DB_FULL. Each call is one VELMO_FAULT_WRITE event; an injected fault
// writes the first n / 2 bytes only (a torn write, as on a disk that fills up part way) and
// returns VELMO_DB_FULL.
[[nodiscard]] int velmoFsWrite(OsFile* pFile, const void* pBuf, int n);

// Sets the position to `offset` bytes from the start. Always VELMO_OK (a negative offset makes
// the next read or write fail).
int velmoFsSeek(OsFile* pFile, int offset);

// Forces the file's data (and its size) to stable storage. VELMO_DISK_IO on failure. Each call is
// one VELMO_FAULT_SYNC event; an injected fault syncs nothing and returns VELMO_DISK_IO.
[[nodiscard]] int velmoFsSync(OsFile* pFile);

// Forces the directory entry of zPath (its creation or removal) to stable storage by syncing the
// directory that holds it. Call it after the first sync of a newly created file whose existence
// matters after a crash (a journal). VELMO_DISK_IO on failure; one VELMO_FAULT_SYNC event.
[[nodiscard]] int velmoFsSyncDirectory(const char* zPath);

// Makes the file exactly `size` bytes long. VELMO_OK, or VELMO_DISK_IO when the system refuses.
int velmoFsTruncate(OsFile* pFile, int64_t size);

// The file's size in bytes. VELMO_OK, or VELMO_DISK_IO when it cannot be read (*pSize 0) or does
// not fit a signed 32-bit size (*pSize then INT_MAX).
int velmoFsSize(OsFile* pFile, int* pSize);

// A shared writable mapping of the first `size` bytes of a file: a store into it changes the
// file as a write would, and survives the process being killed the moment the store is made.
struct OsMap {
  uint8_t* pBase;  // nullptr when nothing is mapped
  int64_t size;
};
static_assert(std::is_trivial_v<OsMap>);

// Maps the first `size` > 0 bytes of the file for reading and writing, shared with the file
// itself (pMap must not hold a mapping). VELMO_DISK_IO when the system refuses (pMap->pBase then
// nullptr).
[[nodiscard]] int velmoFsMap(OsFile* pFile, int64_t size, OsMap* pMap);

// Removes the mapping, if any.
void velmoFsUnmap(OsMap* pMap);

// Stores the 8 bytes at aValue at `offset` (a multiple of 8 below pMap->size) with a single
// store: another process, or a kill of this one, sees the old bytes or the new ones, never a
// mix. VELMO_DISK_IO when the store faults because the file no longer reaches that far (another
// program cut it without taking the lock); nothing is stored then. One VELMO_FAULT_WRITE event;
// an injected fault stores nothing and returns VELMO_DB_FULL.
[[nodiscard]] int velmoFsMapStore8(OsMap* pMap, int64_t offset, const uint8_t* aValue);

// Take the database lock: one exclusive lock on bytes 0..1023 that excludes every other handle,
// in this process or another, and never waits. VELMO_OK at once when this handle holds it
// already; VELMO_DB_LOCKED when another handle does; VELMO_LOCK_PROTOCOL when the file cannot be
// locked at all. Both calls take the same lock. A read-only handle (whose descriptor cannot hold
// an exclusive lock on this system) takes a shared lock on the same bytes instead: it excludes
// every read-write handle, but two read-only handles may hold it together.
[[nodiscard]] int velmoFsReadLock(OsFile* pFile);
[[nodiscard]] int velmoFsWriteLock(OsFile* pFile);

// Releases the lock if this handle holds it. VELMO_DB_LOCKED if the release fails.
[[nodiscard]] int velmoFsUnlock(OsFile* pFile);

// Deletes the file; the outcome is not reported. Always VELMO_OK.
int velmoFsDelete(const char* zPath);

// True when a file or directory of that path exists.
bool velmoFsExists(const char* zPath);

// Fills zBuf (256 bytes) with a random-source key. The first 16 bytes hold the current UTC time:
// eight little-endian 16-bit values year, month (1-12), day of week (0 = Sunday), day, hour,
// minute, second, millisecond. The other 240 bytes hold entropy from the system (getrandom,
// without waiting), zeros where it has none. Always VELMO_OK.
int velmoFsRandomSeed(char* zBuf);

// The process-wide re-entry mutex. Entering while inside, or leaving while outside, is a
// programming error caught by VELMO_ASSERT.
void velmoFsEnterMutex();
void velmoFsLeaveMutex();

// The RC4 random source, keyed once per process from velmoFsRandomSeed; drawn under the mutex.
int velmoRandByte();  // 0..255
int velmoRandInt();   // four bytes, the first most significant, read as a signed value

// Test only: keys the random source with the nKey > 0 bytes of aKey, repeated over the 256-byte
// schedule (standard RC4 keying), instead of the clock, as if it had not been used yet. The
// keystream is RC4's except that j keeps its value from the key schedule where RC4 resets it.
void velmoRandKeyForTest(const uint8_t* aKey, int nKey);
