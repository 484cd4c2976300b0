// os: the only module that touches the operating system.
//
// It owns files (open, read, write, position, size, truncate, sync, close, delete, existence),
// the one database lock that keeps handles apart, temporary file names, the clock seed, the
// process-wide re-entry mutex and the RC4 random source. Every failure is mapped to a VELMO_ code
// here; no errno escapes. It sits on util (and consults util's test-only fault switches at each
// read, write and sync); it knows nothing of pages, journals or SQL.
#pragma once

#include <cstdint>
#include <type_traits>

// An open file. `offset` is the position that the next read or write starts at.
struct OsFile {
  int fd;        // -1 when not open
  bool locked;   // this handle holds the database lock
  bool readOnly; // opened for reading only (its lock is then shared with other readers)
  int64_t offset;
};
static_assert(std::is_trivial_v<OsFile>);

// Size of a buffer that holds any temporary name made by velmoFsTempName.
constexpr int VELMO_TEMPNAME_SIZE = 512;

// Opens zPath for reading and writing, creating it when missing, shared with other openers;
// *pReadOnly = 0. When that fails, opens it for reading only and sets *pReadOnly = 1.
// Returns VELMO_OPEN_FAILED when both fail. The new handle holds no lock.
[[nodiscard]] int velmoFsOpenShared(const char* zPath, OsFile* pFile, int* pReadOnly);

// Creates zPath, or truncates it to 0 bytes, for reading and writing with no other opener
// expected; with deleteOnClose the file disappears when the handle is closed (on this system its
// name is removed at once). VELMO_OPEN_FAILED on failure.
[[nodiscard]] int velmoFsOpenExclusive(const char* zPath, OsFile* pFile, int deleteOnClose);

// Writes into zBuf (VELMO_TEMPNAME_SIZE bytes) an unused path in the temporary directory: the
// directory, "/velmo_", then 15 random letters and digits.
[[nodiscard]] int velmoFsTempName(char* zBuf);

// Closes the handle, releasing any lock it holds. Always VELMO_OK.
int velmoFsClose(OsFile* pFile);

// Reads exactly n bytes at the current position. A short read or a failure: VELMO_DISK_IO.
[[nodiscard]] int velmoFsRead(OsFile* pFile, void* pBuf, int n);

// Writes exactly n bytes at the current position. A short or failed write: VELMO_DB_FULL.
[[nodiscard]] int velmoFsWrite(OsFile* pFile, const void* pBuf, int n);

// Sets the position to `offset` bytes from the start. Always VELMO_OK.
int velmoFsSeek(OsFile* pFile, int offset);

// Forces the file's data to stable storage. VELMO_DISK_IO on failure.
[[nodiscard]] int velmoFsSync(OsFile* pFile);

// Makes the file exactly `size` bytes long. Always VELMO_OK.
int velmoFsTruncate(OsFile* pFile, int size);

// The file's size in bytes. Always VELMO_OK.
int velmoFsSize(OsFile* pFile, int* pSize);

// Take the database lock: one exclusive lock on bytes 0..1023 that excludes every other handle,
// in this process or another, and never waits. VELMO_OK at once when this handle holds it
// already; VELMO_DB_LOCKED when another handle does. Both calls take the same lock.
[[nodiscard]] int velmoFsReadLock(OsFile* pFile);
[[nodiscard]] int velmoFsWriteLock(OsFile* pFile);

// Releases the lock if this handle holds it. VELMO_DB_LOCKED if the release fails.
[[nodiscard]] int velmoFsUnlock(OsFile* pFile);

// Deletes the file; the outcome is not reported. Always VELMO_OK.
int velmoFsDelete(const char* zPath);

// True when a file or directory of that path exists.
bool velmoFsExists(const char* zPath);

// Stores the current UTC time in the first 16 bytes of zBuf (256 bytes): eight little-endian
// 16-bit values year, month, day of week, day, hour, minute, second, millisecond. Always VELMO_OK.
int velmoFsRandomSeed(char* zBuf);

// The process-wide re-entry mutex. Entering while inside, or leaving while outside, is a
// programming error caught by VELMO_ASSERT.
void velmoFsEnterMutex();
void velmoFsLeaveMutex();

// The RC4 random source, keyed once per process from velmoFsRandomSeed; drawn under the mutex.
int velmoRandByte();  // 0..255
int velmoRandInt();   // four bytes, the first most significant, read as a signed value

// Test only: keys the random source with the given 256-byte key instead of the clock, as if it
// had not been used yet, so that its keystream can be checked against published vectors.
void velmoRandKeyForTest(const uint8_t* aKey, int nKey);
