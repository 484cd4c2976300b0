#include "pager.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "os.h"
#include "util.h"

// ---------------------------------------------------------------------------------------------
// Records
//
// A page slot is one allocation: the PgHdr, then the 1024 data bytes (the handle callers see),
// then the caller's extra bytes. The header's size is a multiple of 16 so that the data, and the
// extra bytes after it, keep the allocator's alignment.

namespace {

// The hash starts with this many buckets and doubles whenever the slots outnumber them, so
// that a chain holds about one page whatever the cache size.
constexpr int VELMO_N_PAGE_HASH_MIN = 256;

// Runs of consecutive dirty pages are gathered into one buffer of at most this many pages and
// written with one call.
constexpr int VELMO_WRITE_RUN_PAGES = 32;

// A miss on the page after the previous miss reads this many pages ahead with one call, into the
// same buffer.
constexpr int VELMO_READ_RUN_PAGES = 16;
static_assert(VELMO_READ_RUN_PAGES <= VELMO_WRITE_RUN_PAGES);

struct alignas(16) PgHdr {
  Pager* pPager;
  Pgno pgno;
  PgHdr* pNextHash;  // chain of bucket pgno & (nHash - 1)
  PgHdr* pPrevHash;
  int nRef;            // references held by callers
  PgHdr* pNextUnused;  // clean or dirty list of released pages, least recently released first
  PgHdr* pPrevUnused;
  PgHdr* pNextAll;  // every slot of the pager, newest first
  PgHdr* pPrevAll;
  PgHdr* pNextWrite;  // pages to write, in page order, while a flush or commit builds the list
  PgHdr* pNextTouched;  // pages with a flag below set in this write transaction
  PgHdr* pPrevTouched;
  bool touched;       // on the touched list
  bool inJournal;     // content at transaction start is saved (or need not be)
  bool inCheckpoint;  // content at checkpoint start is saved (or need not be)
  bool dirty;         // changed since last written to the file
  bool onList;        // on the clean or the dirty list: always when unreferenced, see addReference
  bool onDirtyList;   // on the dirty list (meaningful while onList)
  bool recent;        // referenced again since it joined its list: recycling passes it over once
};
static_assert(std::is_trivial_v<PgHdr>);
static_assert(sizeof(PgHdr) % 16 == 0);

}  // namespace

struct Pager {
  char* zPath;     // database path (or the temporary name); stored after the struct
  char* zJournal;  // zPath followed by "-journal"
  OsFile dbFile;
  OsFile journalFile;
  OsFile ckptFile;
  int dbSize;             // page count as known; -1 when it must be learned from the file
  int origDbSize;         // page count when the write transaction began
  int ckptSize;           // page count when the checkpoint began
  int ckptJournalOffset;  // size of the rollback journal when the checkpoint began
  int extraBytes;
  void (*xRelease)(void*);
  void (*xReinit)(void*);
  int nPage;       // slots allocated
  int nRef;        // slots with a nonzero reference count
  int cacheLimit;  // slots allowed before unreferenced ones are recycled
  int nHit;
  int nMiss;
  int nRecycle;
  int nJournal;    // bytes written to the rollback journal
  int nCkpt;       // bytes written to the checkpoint journal
  int nInJournal;  // bytes of aInJournal in use: 0 outside a write transaction
  int nInJournalAlloc;  // bytes of aInJournal, kept from one write transaction to the next
  int nInCkpt;     // bytes of aInCkpt
  bool journalOpen;
  bool ckptOpen;
  bool skipSync;
  uint8_t state;      // VELMO_UNLOCK, VELMO_READLOCK or VELMO_WRITELOCK
  uint8_t errorMask;  // VELMO_PAGER_ERR_ bits
  int rcSelfRollback;  // code of the failure after which the open transaction was rolled back
  bool isTempFile;
  bool readOnly;
  bool journalNeedsSync;    // the journal was written since it was last synced
  bool journalEntrySynced;  // the journal's directory entry is on disk
  bool fileDirty;           // some page was made writable in this transaction
  uint8_t* aInJournal;      // bit pgno % 8 of byte pgno / 8: page saved in the rollback journal
  uint8_t* aInCkpt;         // the same for the checkpoint
  // Deferred journal: with syncing off, the first page a write transaction changes is saved
  // here instead of in a journal file; the file is created only when a second page must be
  // saved, a page is written before commit, or a checkpoint begins. A commit that writes a single
  // page then needs no journal at all.
  bool journalDeferred;   // write transaction open, journal file not created
  bool journalOnDisk;     // the journal file exists and is ours to delete when the transaction ends
  Pgno pendingPgno;       // page saved in aPending (0: none)
  uint8_t* aPending;      // VELMO_PAGE_SIZE bytes, allocated with the pager
  uint8_t* aRunBuf;       // VELMO_WRITE_RUN_PAGES pages, allocated with the pager
  // The run buffer also holds the pages that the last sequential miss read ahead: pages
  // readRunFirst .. readRunFirst + nReadRun - 1 of the file as they were read. They belong to the
  // cache: trusted across a lock release exactly when the cache is, and dropped (nReadRun 0)
  // with it and at every write to the file or cut (a write run fills the buffer only to write).
  Pgno readRunFirst;
  int nReadRun;
  Pgno lastMiss;  // page of the last miss read from the file, 0 when none
  // Change counter (page 1, VELMO_OFS_CHANGE_COUNTER): its value in the file as this pager last
  // read or wrote it, and the file size when the lock was last given up. The cache outlives the
  // lock and is trusted again only when both are unchanged and the counter is not zero.
  uint32_t fileCounter;
  bool counterLost;  // the file's counter is not known (a failed read after a playback)
  // The counter was moved since the lock was taken: while the lock is held no other handle can
  // look at it, so later commits under the same lock need not move it again.
  bool counterMoved;
  // The caller holds the lock beyond the last release (velmopager_hold_lock).
  bool holdLock;
  // Moves whenever content seen before may no longer be what the file holds: the lock taken
  // afresh (the only time the cache is dropped but at close), a rollback (velmopager_lock_epoch).
  uint32_t lockEpoch;
  int unlockedSize;
  // The database file mapped for commits that change one word of one page (commitByStore).
  OsMap dbMap;
  bool mapRefused;  // the system would not map the file: such commits write instead
  int fileSize;  // the database file's size while locked, followed through every write; -1 unknown
  int nWrite;  // page-sized writes to the database file (a run counts its pages)
  int nStore;  // of those, pages committed by one store through dbMap
  int nRead;   // pages read from the database file
  PgHdr* pFirst;  // clean unreferenced pages, least recently released first
  PgHdr* pLast;
  PgHdr* pFirstDirty;  // dirty unreferenced pages, least recently released first
  PgHdr* pLastDirty;
  PgHdr* pAll;
  // Every slot with inJournal, inCheckpoint or dirty set is on this list, so that a commit finds
  // its pages and clears the flags in time proportional to what the transaction touched, not to
  // the cache.
  PgHdr* pTouched;
  PgHdr** aHash;
  int nHash;  // buckets of aHash, a power of two
};
static_assert(std::is_trivial_v<Pager>);

// ---------------------------------------------------------------------------------------------
// Journal layout
//
// Rollback journal, "<database path>-journal", all integers little-endian:
//   offset 0            8 bytes   magic D9 D5 05 F9 20 A1 63 D4
//   offset 8            4 bytes   origDbSize, the page count when the transaction began (signed)
//   offset 12 + 1028 k  4 bytes   page number of record k
//   offset 16 + 1028 k  1024      that page's content when the transaction began
// The record count is (size - 12) / 1028: a trailing partial record (a writer that died while
// appending it) is ignored. Nothing is checksummed; every byte is checked before it is used.
//
// Checkpoint journal: a temporary file of records of the same 1028-byte form from offset 0.

namespace {

constexpr uint8_t kJournalMagic[8] = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD4};
constexpr int VELMO_JOURNAL_HEADER_SIZE = 12;
constexpr int VELMO_JOURNAL_RECORD_SIZE = 4 + VELMO_PAGE_SIZE;
constexpr int VELMO_MAX_FILE_SIZE = 0x7fffffff;
constexpr int VELMO_TEMP_OPEN_TRIES = 8;
constexpr int64_t kMapSlack = 1 << 20;  // bytes mapped beyond the file's end and half its size

// How a playback went wrong: the journal's own bytes are damaged (it is deleted, as it can never
// be played back), or a read, write or sync failed (it is kept for the next opener to retry).
enum PlaybackFault { PLAYBACK_OK, PLAYBACK_DAMAGED, PLAYBACK_IO };

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small helpers

static PgHdr* hdrOf(void* pPage) {
  return reinterpret_cast<PgHdr*>(static_cast<uint8_t*>(pPage) - sizeof(PgHdr));
}
static uint8_t* dataOf(PgHdr* pPg) {
  return reinterpret_cast<uint8_t*>(pPg + 1);
}
static uint8_t* extraOf(PgHdr* pPg) {
  return dataOf(pPg) + VELMO_PAGE_SIZE;
}

// True when pgno names one of the pages 1..n (n may be -1 or 0: none does).
static bool pgnoWithin(Pgno pgno, int n) {
  return pgno >= 1 && n > 0 && pgno <= static_cast<Pgno>(n);
}

// Byte offset of a page in the database file. Callers only pass pages within a page count read
// from a file below 2 GiB or made writable, so the product fits.
static int pageOffset(Pgno pgno) {
  VELMO_ASSERT(pgno >= 1 && pgno <= VELMO_MAX_PAGE);
  return static_cast<int>((static_cast<int64_t>(pgno) - 1) * VELMO_PAGE_SIZE);
}

// A bitmap of no bytes (none allocated, or the rollback journal's outside a transaction) holds no
// page.
static bool bitTest(const uint8_t* aBits, int nBytes, Pgno pgno) {
  if (aBits == nullptr || nBytes == 0) return false;
  VELMO_ASSERT(pgno / 8 < static_cast<Pgno>(nBytes));
  return (aBits[pgno / 8] & (1 << (pgno % 8))) != 0;
}
static void bitSet(uint8_t* aBits, int nBytes, Pgno pgno) {
  VELMO_ASSERT(aBits != nullptr && pgno / 8 < static_cast<Pgno>(nBytes));
  aBits[pgno / 8] = static_cast<uint8_t>(aBits[pgno / 8] | (1 << (pgno % 8)));
}

// The code a caller sees for the sticky error mask; VELMO_OK when it is clear.
static int maskCode(const Pager* p) {
  if (p->errorMask & VELMO_PAGER_ERR_CORRUPT) return VELMO_MALFORMED;
  if (p->errorMask & VELMO_PAGER_ERR_NOMEM) return VELMO_NO_MEMORY;
  if (p->errorMask & VELMO_PAGER_ERR_FULL) return VELMO_DB_FULL;
  return VELMO_OK;
}

// Any bit but disk full stops reading as well as writing.
static bool maskStopsAll(const Pager* p) {
  return (p->errorMask & ~VELMO_PAGER_ERR_FULL) != 0;
}

[[nodiscard]] static int readAt(OsFile* pFile, int offset, void* pBuf, int n) {
  velmoFsSeek(pFile, offset);
  return velmoFsRead(pFile, pBuf, n);
}

[[nodiscard]] static int writeAt(OsFile* pFile, int offset, const void* pBuf, int n) {
  velmoFsSeek(pFile, offset);
  return velmoFsWrite(pFile, pBuf, n);
}

// Writes to the database file, following its size.
[[nodiscard]] static int writeDb(Pager* p, int offset, const void* pBuf, int n) {
  p->nReadRun = 0;
  int rc = writeAt(&p->dbFile, offset, pBuf, n);
  if (rc != VELMO_OK || static_cast<int64_t>(offset) + n > VELMO_MAX_FILE_SIZE) {
    p->fileSize = -1;
  } else if (p->fileSize >= 0 && offset + n > p->fileSize) {
    p->fileSize = offset + n;
  }
  return rc;
}

// Cuts the database file to `size` bytes, following its size.
static int truncateDb(Pager* p, int64_t size) {
  p->nReadRun = 0;
  int rc = velmoFsTruncate(&p->dbFile, size);
  p->fileSize = rc == VELMO_OK ? static_cast<int>(size) : -1;
  return rc;
}

// Opens a fresh temporary file, deleted when closed, trying several names. zName receives the
// name (VELMO_TEMPNAME_SIZE bytes). VELMO_OPEN_FAILED when no name opens.
[[nodiscard]] static int openTempFile(OsFile* pFile, char* zName) {
  for (int i = 0; i < VELMO_TEMP_OPEN_TRIES; i++) {
    if (velmoFsTempName(zName) != VELMO_OK) continue;
    if (velmoFsOpenExclusive(zName, pFile, 1) == VELMO_OK) return VELMO_OK;
  }
  return VELMO_OPEN_FAILED;
}

// The page count in *pnPage: known, or the file size in whole pages. Kept only while the file is
// locked, since another process may change the file once it is not. VELMO_DISK_IO when the size
// cannot be read or passes 2 GiB (the count is then not kept).
[[nodiscard]] static int learnPageCount(Pager* p, int* pnPage) {
  if (p->dbSize >= 0) {
    *pnPage = p->dbSize;
    return VELMO_OK;
  }
  int size = 0;
  int rc = velmoFsSize(&p->dbFile, &size);
  *pnPage = size / VELMO_PAGE_SIZE;
  if (rc == VELMO_OK && p->state != VELMO_UNLOCK) p->dbSize = *pnPage;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Hash chains and page lists

static PgHdr* lookup(Pager* p, Pgno pgno) {
  PgHdr* pPg = p->aHash[pgno & static_cast<Pgno>(p->nHash - 1)];
  while (pPg != nullptr && pPg->pgno != pgno) pPg = pPg->pNextHash;
  return pPg;
}

static void hashInsert(Pager* p, PgHdr* pPg) {
  PgHdr** ppHead = &p->aHash[pPg->pgno & static_cast<Pgno>(p->nHash - 1)];
  pPg->pPrevHash = nullptr;
  pPg->pNextHash = *ppHead;
  if (*ppHead != nullptr) (*ppHead)->pPrevHash = pPg;
  *ppHead = pPg;
}

static void hashRemove(Pager* p, PgHdr* pPg) {
  if (pPg->pPrevHash != nullptr) {
    pPg->pPrevHash->pNextHash = pPg->pNextHash;
  } else {
    p->aHash[pPg->pgno & static_cast<Pgno>(p->nHash - 1)] = pPg->pNextHash;
  }
  if (pPg->pNextHash != nullptr) pPg->pNextHash->pPrevHash = pPg->pPrevHash;
  pPg->pNextHash = pPg->pPrevHash = nullptr;
}

// Doubles the buckets once the slots outnumber them. Every slot on the all-pages list is in the
// hash. Without memory the table keeps its size: chains grow longer, nothing else changes.
static void hashGrow(Pager* p) {
  if (p->nHash > (1 << 26)) return;
  int nNew = p->nHash * 2;
  PgHdr** aNew = static_cast<PgHdr**>(velmoMemAlloc(nNew * static_cast<int>(sizeof(PgHdr*))));
  if (aNew == nullptr) return;
  velmoMemFree(p->aHash);
  p->aHash = aNew;
  p->nHash = nNew;
  for (PgHdr* pPg = p->pAll; pPg != nullptr; pPg = pPg->pNextAll) hashInsert(p, pPg);
}

// Released pages join the end of the clean or the dirty list, so recycling from the front takes
// the least recently released first.
static void unusedAppend(Pager* p, PgHdr* pPg) {
  pPg->onList = true;
  pPg->recent = false;
  pPg->onDirtyList = pPg->dirty;
  PgHdr** ppFirst = pPg->dirty ? &p->pFirstDirty : &p->pFirst;
  PgHdr** ppLast = pPg->dirty ? &p->pLastDirty : &p->pLast;
  pPg->pNextUnused = nullptr;
  pPg->pPrevUnused = *ppLast;
  if (*ppLast != nullptr) {
    (*ppLast)->pNextUnused = pPg;
  } else {
    *ppFirst = pPg;
  }
  *ppLast = pPg;
}

static void unusedRemove(Pager* p, PgHdr* pPg) {
  PgHdr** ppFirst = pPg->onDirtyList ? &p->pFirstDirty : &p->pFirst;
  PgHdr** ppLast = pPg->onDirtyList ? &p->pLastDirty : &p->pLast;
  if (pPg->pPrevUnused != nullptr) {
    pPg->pPrevUnused->pNextUnused = pPg->pNextUnused;
  } else {
    *ppFirst = pPg->pNextUnused;
  }
  if (pPg->pNextUnused != nullptr) {
    pPg->pNextUnused->pPrevUnused = pPg->pPrevUnused;
  } else {
    *ppLast = pPg->pPrevUnused;
  }
  pPg->pNextUnused = pPg->pPrevUnused = nullptr;
  pPg->onList = false;
  pPg->onDirtyList = false;
}

static void touch(Pager* p, PgHdr* pPg) {
  if (pPg->touched) return;
  pPg->touched = true;
  pPg->pPrevTouched = nullptr;
  pPg->pNextTouched = p->pTouched;
  if (p->pTouched != nullptr) p->pTouched->pPrevTouched = pPg;
  p->pTouched = pPg;
}

static void untouch(Pager* p, PgHdr* pPg) {
  if (!pPg->touched) return;
  if (pPg->pPrevTouched != nullptr) {
    pPg->pPrevTouched->pNextTouched = pPg->pNextTouched;
  } else {
    p->pTouched = pPg->pNextTouched;
  }
  if (pPg->pNextTouched != nullptr) pPg->pNextTouched->pPrevTouched = pPg->pPrevTouched;
  pPg->pNextTouched = pPg->pPrevTouched = nullptr;
  pPg->touched = false;
}

// Clears a page's dirty flag, moving it to the clean list when it is unreferenced.
static void markClean(Pager* p, PgHdr* pPg) {
  if (!pPg->dirty) return;
  if (pPg->onList) unusedRemove(p, pPg);
  pPg->dirty = false;
  if (pPg->nRef == 0) unusedAppend(p, pPg);
}

// Frees one slot that is on no list but the all-pages list.
static void freeSlot(Pager* p, PgHdr* pPg) {
  untouch(p, pPg);
  if (pPg->pPrevAll != nullptr) {
    pPg->pPrevAll->pNextAll = pPg->pNextAll;
  } else {
    p->pAll = pPg->pNextAll;
  }
  if (pPg->pNextAll != nullptr) pPg->pNextAll->pPrevAll = pPg->pPrevAll;
  p->nPage--;
  velmoMemFree(pPg);
}

// Frees every slot and empties the lists and the hash, whatever the reference counts.
static void freeAllSlots(Pager* p) {
  p->nReadRun = 0;  // pages read ahead go with the cache
  p->lastMiss = 0;
  if (p->pAll == nullptr) return;
  PgHdr* pPg = p->pAll;
  while (pPg != nullptr) {
    PgHdr* pNext = pPg->pNextAll;
    velmoMemFree(pPg);
    pPg = pNext;
  }
  p->pAll = p->pFirst = p->pLast = p->pFirstDirty = p->pLastDirty = nullptr;
  p->pTouched = nullptr;
  memset(p->aHash, 0, static_cast<size_t>(p->nHash) * sizeof(PgHdr*));
  p->nPage = 0;
}

// The data of a cached page was replaced: the caller's parse of it is void. A referenced page
// is shown to the reinit hook first, which may release other pages (a parent the parse holds);
// since this page stays referenced, no release can empty the cache or end the transaction
// here, and no slot moves off the all-pages list while a caller walks it.
static void voidExtraBytes(Pager* p, PgHdr* pPg) {
  if (pPg->nRef > 0 && p->xReinit != nullptr) {
    p->xReinit(dataOf(pPg));
    VELMO_ASSERT(pPg->nRef > 0 && p->nRef > 0);
  }
  memset(extraOf(pPg), 0, static_cast<size_t>(p->extraBytes));
}

// Pages above n are gone from the file (it was truncated to n pages): their cached copies read
// as zeros from now on, their parse is void, and they must not be written back.
static void forgetPagesBeyond(Pager* p, int n) {
  for (PgHdr* pPg = p->pAll; pPg != nullptr; pPg = pPg->pNextAll) {
    if (pgnoWithin(pPg->pgno, n)) continue;
    memset(dataOf(pPg), 0, VELMO_PAGE_SIZE);
    voidExtraBytes(p, pPg);
    markClean(p, pPg);
  }
}

// Merges two lists linked through pNextWrite, each in page order, into one.
static PgHdr* mergeByPgno(PgHdr* pA, PgHdr* pB) {
  PgHdr* pHead = nullptr;
  PgHdr** ppTail = &pHead;
  while (pA != nullptr && pB != nullptr) {
    PgHdr** ppLow = pA->pgno < pB->pgno ? &pA : &pB;
    *ppTail = *ppLow;
    ppTail = &(*ppLow)->pNextWrite;
    *ppLow = (*ppLow)->pNextWrite;
  }
  *ppTail = pA != nullptr ? pA : pB;
  return pHead;
}

// Sorts a list linked through pNextWrite by page number: a bottom-up merge sort that needs no
// memory, so that a flush or commit writes the file front to back in runs.
static PgHdr* sortByPgno(PgHdr* pList) {
  if (pList == nullptr || pList->pNextWrite == nullptr) return pList;  // one page: a commit's usual
  PgHdr* aSorted[32] = {};  // aSorted[i]: a sorted list of 2^i pages, or null
  while (pList != nullptr) {
    PgHdr* pNext = pList->pNextWrite;
    pList->pNextWrite = nullptr;
    int i = 0;
    for (; i < 31 && aSorted[i] != nullptr; i++) {
      pList = mergeByPgno(aSorted[i], pList);
      aSorted[i] = nullptr;
    }
    aSorted[i] = mergeByPgno(aSorted[i], pList);
    pList = pNext;
  }
  for (PgHdr* pPart : aSorted) {
    if (pPart != nullptr) pList = mergeByPgno(pPart, pList);
  }
  return pList;
}

// Writes the pages of a list in page order: each run of consecutive pages (up to
// VELMO_WRITE_RUN_PAGES) is gathered and written with one call. Stops at the first failure.
[[nodiscard]] static int writePageList(Pager* p, PgHdr* pList) {
  while (pList != nullptr) {
    int n = 1;
    PgHdr* pEnd = pList->pNextWrite;
    while (pEnd != nullptr && n < VELMO_WRITE_RUN_PAGES && pEnd->pgno == pList->pgno + n) {
      pEnd = pEnd->pNextWrite;
      n++;
    }
    const uint8_t* aData = dataOf(pList);
    if (n > 1) {
      uint8_t* aTo = p->aRunBuf;
      for (PgHdr* pPg = pList; pPg != pEnd; pPg = pPg->pNextWrite, aTo += VELMO_PAGE_SIZE) {
        memcpy(aTo, dataOf(pPg), VELMO_PAGE_SIZE);
      }
      aData = p->aRunBuf;
    }
    int rc = writeDb(p, pageOffset(pList->pgno), aData, n * VELMO_PAGE_SIZE);
    if (rc != VELMO_OK) return rc;
    p->nWrite += n;
    pList = pEnd;
  }
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Journal records and playback
//
// Playback restores pages to the content a journal saved. It runs for a rollback, for a hot
// journal found at the first fetch, and (from a checkpoint offset on) for a checkpoint rollback.
// A page number is trusted only when it lies between 1 and the page count being restored to.

// Appends one record (page number, 1024 bytes) to a journal whose written size is *pnSize, as a
// single write. VELMO_DB_FULL when the write fails or the journal would pass 2 GiB.
[[nodiscard]] static int appendRecord(OsFile* pFile, int* pnSize, Pgno pgno, const uint8_t* aData) {
  if (*pnSize > VELMO_MAX_FILE_SIZE - VELMO_JOURNAL_RECORD_SIZE) return VELMO_DB_FULL;
  uint8_t aRec[VELMO_JOURNAL_RECORD_SIZE];
  velmoPut32(aRec, pgno);
  memcpy(aRec + 4, aData, VELMO_PAGE_SIZE);
  int rc = writeAt(pFile, *pnSize, aRec, VELMO_JOURNAL_RECORD_SIZE);
  if (rc == VELMO_OK) *pnSize += VELMO_JOURNAL_RECORD_SIZE;
  return rc;
}

// Restores nRec records read from pFile at byte `offset` on: each page's cached copy (extra
// bytes zeroed) and its place in the database file. Stops at the first fault.
static PlaybackFault restoreRecords(Pager* p, OsFile* pFile, int offset, int nRec) {
  uint8_t aRec[VELMO_JOURNAL_RECORD_SIZE];
  for (int i = 0; i < nRec; i++) {
    int recOffset = offset + i * VELMO_JOURNAL_RECORD_SIZE;  // within the file's 32-bit size
    if (readAt(pFile, recOffset, aRec, VELMO_JOURNAL_RECORD_SIZE) != VELMO_OK) return PLAYBACK_IO;
    Pgno pgno = velmoGet32(aRec);
    if (!pgnoWithin(pgno, p->dbSize)) return PLAYBACK_DAMAGED;
    PgHdr* pPg = lookup(p, pgno);
    if (pPg != nullptr) {
      memcpy(dataOf(pPg), aRec + 4, VELMO_PAGE_SIZE);
      voidExtraBytes(p, pPg);
    }
    if (writeDb(p, pageOffset(pgno), aRec + 4, VELMO_PAGE_SIZE) != VELMO_OK) {
      return PLAYBACK_IO;
    }
  }
  return PLAYBACK_OK;
}

// Cuts the database file to n pages (n within 0..VELMO_MAX_PAGE) and makes that the page count.
static PlaybackFault truncateTo(Pager* p, int n) {
  if (truncateDb(p, static_cast<int64_t>(n) * VELMO_PAGE_SIZE) != VELMO_OK) return PLAYBACK_IO;
  p->dbSize = n;
  forgetPagesBeyond(p, n);
  return PLAYBACK_OK;
}

// Syncs the rollback journal when it was written since its last sync, so that it is on disk
// before any page it protects is overwritten. The first sync of a transaction's journal also
// syncs its directory entry: a journal whose content is on disk but whose name is not would be
// lost with a power cut. VELMO_DISK_IO on failure.
[[nodiscard]] static int syncJournal(Pager* p) {
  if (!p->journalNeedsSync || p->skipSync) return VELMO_OK;
  int rc = velmoFsSync(&p->journalFile);
  if (rc == VELMO_OK && !p->journalEntrySynced) {
    rc = velmoFsSyncDirectory(p->zJournal);
    if (rc == VELMO_OK) p->journalEntrySynced = true;
  }
  if (rc == VELMO_OK) p->journalNeedsSync = false;
  return rc;
}

static void checkpointEnd(Pager* p);

// Reads the change counter from the file into fileCounter; a file without a whole first page
// has none (0). VELMO_DISK_IO when the size or the counter cannot be read.
[[nodiscard]] static int readCounter(Pager* p, int* pSize) {
  int size = 0;
  int rc = velmoFsSize(&p->dbFile, &size);
  uint8_t aCounter[4] = {0, 0, 0, 0};
  if (rc == VELMO_OK && size >= VELMO_PAGE_SIZE) {
    rc = readAt(&p->dbFile, VELMO_OFS_CHANGE_COUNTER, aCounter, 4);
  }
  if (pSize != nullptr) *pSize = size;
  p->fileSize = rc == VELMO_OK ? size : -1;
  p->fileCounter = velmoGet32(aCounter);
  p->counterLost = rc != VELMO_OK;
  p->counterMoved = false;
  return rc;
}

// Moves the change counter for a commit, before any page of the commit reaches the file (once
// per lock: no other handle can read it before the lock is given up): a
// dirty page 1 carries it in its image; otherwise it is written alone (page 1 is not journaled
// for it: a rolled-back transaction leaves the counter moved, which only makes another process
// reload its cache). Zero is skipped, since it means "no counter". A file without page 1 has no
// counter to move. VELMO_DB_FULL or VELMO_DISK_IO on failure (the counter is then unknown).
[[nodiscard]] static int moveCounter(Pager* p) {
  if (p->counterMoved) {
    // A page 1 rewritten by the caller still carries the counter already in the file.
    PgHdr* pOne = lookup(p, 1);
    if (pOne != nullptr && pOne->dirty) {
      velmoPut32(dataOf(pOne) + VELMO_OFS_CHANGE_COUNTER, p->fileCounter);
    }
    return VELMO_OK;
  }
  if (p->counterLost) {
    int rc = readCounter(p, nullptr);
    if (rc != VELMO_OK) return rc;
  }
  uint32_t next = p->fileCounter + 1 != 0 ? p->fileCounter + 1 : 1;
  PgHdr* pOne = lookup(p, 1);
  if (pOne != nullptr && pOne->dirty) {
    velmoPut32(dataOf(pOne) + VELMO_OFS_CHANGE_COUNTER, next);
  } else if (pgnoWithin(1, p->origDbSize)) {
    uint8_t aCounter[4];
    velmoPut32(aCounter, next);
    int rc = writeDb(p, VELMO_OFS_CHANGE_COUNTER, aCounter, 4);
    if (rc != VELMO_OK) {
      p->counterLost = true;
      return rc;
    }
    if (pOne != nullptr) velmoPut32(dataOf(pOne) + VELMO_OFS_CHANGE_COUNTER, next);
  } else {
    return VELMO_OK;
  }
  p->fileCounter = next;
  p->counterMoved = true;
  return VELMO_OK;
}

// Creates the journal file of a write transaction that deferred it: the header, then the saved
// record of the one page changed so far. VELMO_OPEN_FAILED or the failed write's code.
[[nodiscard]] static int materializeJournal(Pager* p) {
  if (!p->journalDeferred) return VELMO_OK;
  if (velmoFsOpenExclusive(p->zJournal, &p->journalFile, 0) != VELMO_OK) return VELMO_OPEN_FAILED;
  p->journalDeferred = false;
  p->journalOpen = true;
  p->journalOnDisk = true;
  p->journalEntrySynced = false;
  uint8_t aHdr[VELMO_JOURNAL_HEADER_SIZE];
  memcpy(aHdr, kJournalMagic, sizeof(kJournalMagic));
  velmoPut32(aHdr + 8, static_cast<uint32_t>(p->origDbSize));
  int rc = writeAt(&p->journalFile, 0, aHdr, VELMO_JOURNAL_HEADER_SIZE);
  if (rc != VELMO_OK) return rc;
  p->nJournal = VELMO_JOURNAL_HEADER_SIZE;
  p->journalNeedsSync = !p->skipSync;
  if (p->pendingPgno != 0) {
    rc = appendRecord(&p->journalFile, &p->nJournal, p->pendingPgno, p->aPending);
    if (rc != VELMO_OK) return rc;
    p->pendingPgno = 0;
  }
  return VELMO_OK;
}

// Puts the saved copy of the deferred journal's page back into the cache (a rollback).
static void restorePending(Pager* p) {
  if (p->pendingPgno == 0) return;
  PgHdr* pPg = lookup(p, p->pendingPgno);
  if (pPg != nullptr) {
    memcpy(dataOf(pPg), p->aPending, VELMO_PAGE_SIZE);
    voidExtraBytes(p, pPg);
  }
  p->pendingPgno = 0;
}

// Ends the write transaction: the checkpoint ends, the journal is closed and (unless it must be
// kept for a later playback) deleted, the bitmap freed, every cached page clean; the file stays
// locked. Deleting the journal is the commit point. Nothing when no write lock is held.
[[nodiscard]] static int dropWriteLock(Pager* p, bool deleteJournal) {
  if (p->state < VELMO_WRITELOCK) return VELMO_OK;
  checkpointEnd(p);
  if (p->journalOpen) {
    velmoFsClose(&p->journalFile);
    p->journalOpen = false;
  }
  if (deleteJournal && p->journalOnDisk) velmoFsDelete(p->zJournal);
  p->journalOnDisk = false;
  p->journalDeferred = false;
  p->pendingPgno = 0;
  int rc = velmoFsReadLock(&p->dbFile);
  p->nInJournal = 0;  // the block stays for the next transaction
  while (p->pFirstDirty != nullptr) markClean(p, p->pFirstDirty);
  while (p->pTouched != nullptr) {
    PgHdr* pPg = p->pTouched;
    pPg->inJournal = false;
    pPg->inCheckpoint = false;
    pPg->dirty = false;
    untouch(p, pPg);
  }
  p->state = VELMO_READLOCK;
  return rc;
}

// Reads and checks the journal header: the page count it records in *pOrig. PLAYBACK_DAMAGED for
// a wrong magic or a count no file below 2 GiB can have.
static PlaybackFault readJournalHeader(Pager* p, int* pOrig) {
  uint8_t aHdr[VELMO_JOURNAL_HEADER_SIZE];
  *pOrig = 0;
  if (readAt(&p->journalFile, 0, aHdr, VELMO_JOURNAL_HEADER_SIZE) != VELMO_OK) return PLAYBACK_IO;
  if (memcmp(aHdr, kJournalMagic, sizeof(kJournalMagic)) != 0) return PLAYBACK_DAMAGED;
  int orig = static_cast<int32_t>(velmoGet32(aHdr + 8));
  if (orig < 0 || orig > static_cast<int>(VELMO_MAX_PAGE)) return PLAYBACK_DAMAGED;
  *pOrig = orig;
  return PLAYBACK_OK;
}

// Plays the open rollback journal back: the file is cut to the recorded page count, every
// record restored, the file synced, and only then the journal deleted (a power loss before the
// sync leaves the journal to be played again). A journal shorter than its header protects
// nothing and is just deleted; a header with no record still cuts away pages appended by the
// transaction. Ends the write transaction. VELMO_MALFORMED (corrupt bit set) on any fault: a
// damaged journal is deleted, one that met an I/O failure is kept for the next opener.
[[nodiscard]] static int playback(Pager* p) {
  int size = 0;
  PlaybackFault fault = PLAYBACK_OK;
  if (velmoFsSize(&p->journalFile, &size) != VELMO_OK) fault = PLAYBACK_IO;
  int nRec = size >= VELMO_JOURNAL_HEADER_SIZE
                 ? (size - VELMO_JOURNAL_HEADER_SIZE) / VELMO_JOURNAL_RECORD_SIZE
                 : 0;
  bool restored = false;
  if (fault == PLAYBACK_OK && size >= VELMO_JOURNAL_HEADER_SIZE) {
    int orig = 0;
    fault = readJournalHeader(p, &orig);
    if (fault == PLAYBACK_OK) {
      restored = true;
      fault = truncateTo(p, orig);
      if (fault == PLAYBACK_OK) {
        fault = restoreRecords(p, &p->journalFile, VELMO_JOURNAL_HEADER_SIZE, nRec);
      }
    } else if (fault == PLAYBACK_DAMAGED && nRec == 0) {
      // A header is synced before any page reaches the file, and a bad one with no record
      // behind it can only be an unsynced one: nothing it protected is in the file.
      fault = PLAYBACK_OK;
    }
  }
  if (fault == PLAYBACK_OK && restored && !p->skipSync && velmoFsSync(&p->dbFile) != VELMO_OK) {
    fault = PLAYBACK_IO;
  }
  int rc = dropWriteLock(p, fault != PLAYBACK_IO);
  if (fault != PLAYBACK_OK) {
    p->errorMask |= VELMO_PAGER_ERR_CORRUPT;
    return VELMO_MALFORMED;
  }
  // The restored page 1 may hold an older counter than this pager last wrote; the next commit
  // must move on from what the file holds. A failed read is retried by that commit.
  if (restored) (void)readCounter(p, nullptr);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Open, close and the reset at the last release

int velmopager_open_file(Pager** ppPager, const char* zPath, int nCache, int nExtra) {
  *ppPager = nullptr;
  if (velmo_malloc_failed) return VELMO_NO_MEMORY;
  if (nExtra < 0 || nExtra > 0x10000) return VELMO_LOGIC;
  OsFile file;
  int readOnly = 0;
  char zTemp[VELMO_TEMPNAME_SIZE];
  bool isTempFile = zPath == nullptr;
  int rc = VELMO_OK;
  if (isTempFile) {
    rc = openTempFile(&file, zTemp);
    zPath = zTemp;
  } else {
    rc = velmoFsOpenShared(zPath, &file, &readOnly);
  }
  if (rc != VELMO_OK) return VELMO_OPEN_FAILED;

  // The two paths live right after the struct: "<path>\0<path>-journal\0".
  size_t nPath = strlen(zPath);
  if (nPath > 0x100000) {
    velmoFsClose(&file);
    return VELMO_OPEN_FAILED;
  }
  // The run buffer and the deferred journal's page come first, then the paths.
  constexpr int nBuf = (VELMO_WRITE_RUN_PAGES + 1) * VELMO_PAGE_SIZE;
  Pager* p =
      static_cast<Pager*>(velmoMemAlloc(static_cast<int>(sizeof(Pager) + nBuf + 2 * nPath + 10)));
  PgHdr** aHash = p != nullptr ? static_cast<PgHdr**>(velmoMemAlloc(
                                     VELMO_N_PAGE_HASH_MIN * static_cast<int>(sizeof(PgHdr*))))
                               : nullptr;
  if (aHash == nullptr) {
    velmoMemFree(p);
    velmoFsClose(&file);
    return VELMO_NO_MEMORY;
  }
  p->aHash = aHash;
  p->nHash = VELMO_N_PAGE_HASH_MIN;
  p->aRunBuf = reinterpret_cast<uint8_t*>(p + 1);
  p->aPending = p->aRunBuf + VELMO_WRITE_RUN_PAGES * VELMO_PAGE_SIZE;
  p->zPath = reinterpret_cast<char*>(p->aPending + VELMO_PAGE_SIZE);
  memcpy(p->zPath, zPath, nPath);
  p->zJournal = p->zPath + nPath + 1;
  memcpy(p->zJournal, zPath, nPath);
  memcpy(p->zJournal + nPath, "-journal", 9);
  p->dbFile = file;
  p->journalFile.fd = -1;
  p->ckptFile.fd = -1;
  p->state = VELMO_UNLOCK;
  p->dbSize = -1;
  p->fileSize = -1;
  p->isTempFile = isTempFile;
  p->readOnly = readOnly != 0;
  p->skipSync = p->isTempFile;
  p->cacheLimit = nCache > 5 ? nCache : 10;
  p->extraBytes = nExtra;
  *ppPager = p;
  return VELMO_OK;
}

// Called when no page is referenced any more: an open write transaction is rolled back and the
// lock is given up, so another process may change the file from now on. The cache stays when the
// file has a change counter (and the pager no error): the next lock checks it against the
// counter and the size noted here. Otherwise it goes.
static void resetPager(Pager* p) {
  // A failed rollback sets the corrupt bit, which answers every later call.
  if (p->state == VELMO_WRITELOCK) (void)velmopager_rollback_write(p);
  bool keep = p->errorMask == 0 && p->fileCounter != 0 && !p->counterLost;
  if (keep && p->fileSize >= 0) {
    p->unlockedSize = p->fileSize;
  } else if (keep) {
    keep = velmoFsSize(&p->dbFile, &p->unlockedSize) == VELMO_OK;
  }
  if (!keep) freeAllSlots(p);
  // A failed unlock leaves nothing this pager could do better; the lock ends at close.
  (void)velmoFsUnlock(&p->dbFile);
  p->state = VELMO_UNLOCK;
  p->dbSize = -1;
  p->counterMoved = false;
}

// No page is referenced any more. With the lock held by the caller, an open write transaction
// is still rolled back but the lock, the cache and the page count stay; after an error, or
// without the hold, the pager is reset.
static void becomeIdle(Pager* p) {
  if (p->holdLock && p->errorMask == 0) {
    if (p->state == VELMO_WRITELOCK) (void)velmopager_rollback_write(p);
    if (p->errorMask == 0) return;
  }
  resetPager(p);
}

void velmopager_hold_lock(Pager* p, bool hold) {
  p->holdLock = hold;
  if (!hold && p->nRef == 0 && p->state != VELMO_UNLOCK) resetPager(p);
}

int velmopager_close_file(Pager* p) {
  if (p == nullptr) return VELMO_OK;
  // A failed rollback keeps or deletes the journal as playback decides; nothing is left to do.
  if (p->state == VELMO_WRITELOCK) (void)velmopager_rollback_write(p);
  checkpointEnd(p);
  if (p->journalOpen) velmoFsClose(&p->journalFile);
  (void)velmoFsUnlock(&p->dbFile);  // closing the handle releases the lock in any case
  freeAllSlots(p);
  velmoFsUnmap(&p->dbMap);
  velmoFsClose(&p->dbFile);
  velmoMemFree(p->aInJournal);
  velmoMemFree(p->aHash);
  velmoMemFree(p);
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Fetch and release

// Takes the file lock for the first reference and plays back a hot journal: while this handle
// holds the lock no live writer can, so a journal found now belongs to one that died. A
// read-only handle cannot restore the file and must not read it half-written: VELMO_DENIED,
// journal left for a writer.
[[nodiscard]] static int lockAndRecover(Pager* p) {
  p->lockEpoch++;
  int rc = velmoFsReadLock(&p->dbFile);
  if (rc != VELMO_OK) return rc;  // VELMO_DB_LOCKED, or VELMO_LOCK_PROTOCOL: no locks here
  p->state = VELMO_READLOCK;
  if (!velmoFsExists(p->zJournal)) {
    // The cache kept from the last lock is good only if no other handle committed since.
    int size = 0;
    uint32_t lastCounter = p->fileCounter;
    bool lastKnown = !p->counterLost;
    rc = readCounter(p, &size);
    if (rc != VELMO_OK || p->fileCounter == 0 || p->fileCounter != lastCounter || !lastKnown ||
        size != p->unlockedSize) {
      freeAllSlots(p);
    }
    if (rc == VELMO_OK) {
      p->dbSize = size / VELMO_PAGE_SIZE;
      return VELMO_OK;
    }
    (void)velmoFsUnlock(&p->dbFile);
    p->state = VELMO_UNLOCK;
    return rc;
  }
  freeAllSlots(p);  // a writer died: nothing cached can be trusted
  p->fileSize = -1;
  int journalReadOnly = 0;
  rc = p->readOnly ? VELMO_DENIED : velmoFsWriteLock(&p->dbFile);
  if (rc == VELMO_OK) {
    p->state = VELMO_WRITELOCK;
    if (velmoFsOpenShared(p->zJournal, &p->journalFile, &journalReadOnly) == VELMO_OK) {
      p->journalOpen = true;
      p->journalOnDisk = true;
      return playback(p);
    }
    rc = VELMO_DB_LOCKED;
  }
  (void)velmoFsUnlock(&p->dbFile);  // the caller sees rc; the lock ends at close at the latest
  p->state = VELMO_UNLOCK;
  return rc;
}

// Writes every dirty unreferenced page to the file in page order, syncing the journal first so
// that it holds each page's old content on disk before the page is overwritten. The pages join
// the clean list.
[[nodiscard]] static int flushUnused(Pager* p) {
  int rc = materializeJournal(p);
  if (rc == VELMO_OK) rc = syncJournal(p);
  if (rc != VELMO_OK) return rc;
  PgHdr* pList = nullptr;
  for (PgHdr* pPg = p->pFirstDirty; pPg != nullptr;) {
    PgHdr* pNext = pPg->pNextUnused;
    if (pPg->nRef > 0) {
      unusedRemove(p, pPg);  // referenced again: it rejoins a list when released
    } else {
      pPg->pNextWrite = pList;
      pList = pPg;
    }
    pPg = pNext;
  }
  rc = writePageList(p, sortByPgno(pList));
  if (rc != VELMO_OK) return rc;
  while (p->pFirstDirty != nullptr) markClean(p, p->pFirstDirty);
  return VELMO_OK;
}

// The least recently released clean page that is unreferenced, or null. Pages referenced since
// they joined the list leave it (they rejoin when released); pages released again since are
// given a second chance at the end of the list. Each page is passed over at most once per
// reference, so the cost is constant on average.
static PgHdr* takeClean(Pager* p) {
  while (p->pFirst != nullptr) {
    PgHdr* pPg = p->pFirst;
    unusedRemove(p, pPg);
    if (pPg->nRef > 0) continue;
    if (pPg->recent) {
      unusedAppend(p, pPg);
      continue;
    }
    return pPg;
  }
  return nullptr;
}

// A slot for a new page: an unreferenced one recycled once the cache is full (a clean one, least
// recently released first; when every unreferenced page is dirty, they are all written first),
// else a new allocation. On failure *ppPg is null and an open write transaction has been rolled
// back, since pages flushed to make room may be in the file.
[[nodiscard]] static int findSlot(Pager* p, PgHdr** ppPg) {
  *ppPg = nullptr;
  if (p->nPage >= p->cacheLimit) {
    PgHdr* pPg = takeClean(p);
    if (pPg == nullptr && p->pFirstDirty != nullptr) {
      if (flushUnused(p) != VELMO_OK) {
        if (p->state == VELMO_WRITELOCK) p->rcSelfRollback = VELMO_DISK_IO;
        (void)velmopager_rollback_write(p);  // a failed rollback sets the corrupt bit
        return VELMO_DISK_IO;
      }
      pPg = takeClean(p);
    }
    if (pPg != nullptr) {
      hashRemove(p, pPg);
      p->nRecycle++;
      *ppPg = pPg;
      return VELMO_OK;
    }
  }
  int nByte = static_cast<int>(sizeof(PgHdr)) + VELMO_PAGE_SIZE + p->extraBytes;
  PgHdr* pPg = static_cast<PgHdr*>(velmoMemAlloc(nByte));
  if (pPg == nullptr) {
    p->errorMask |= VELMO_PAGER_ERR_NOMEM;
    if (p->state == VELMO_WRITELOCK) {
      p->rcSelfRollback = VELMO_NO_MEMORY;
      (void)velmopager_rollback_write(p);  // plays the journal
    }
    return VELMO_NO_MEMORY;
  }
  if (p->nPage >= p->nHash) hashGrow(p);  // before the new slot joins: it is not hashed yet
  pPg->pPager = p;
  pPg->pNextAll = p->pAll;
  if (p->pAll != nullptr) p->pAll->pPrevAll = pPg;
  p->pAll = pPg;
  p->nPage++;
  *ppPg = pPg;
  return VELMO_OK;
}

// Fills pData with page pgno (within the page count nPage) from the run buffer when it holds the
// page, or when a miss on the page after the last one read a run starting at pgno into it: a walk
// through the file in page order then costs one system call per run, while scattered misses
// still read one page each. A run covers only pages that lie wholly in the file. False when the
// page must be read alone (a failed run read included: the single read then decides).
static bool readFromRun(Pager* p, Pgno pgno, int nPage, uint8_t* pData) {
  bool inRun = p->nReadRun > 0 && pgno >= p->readRunFirst &&
               pgno - p->readRunFirst < static_cast<Pgno>(p->nReadRun);
  bool sequential = p->lastMiss != 0 && pgno == p->lastMiss + 1;
  p->lastMiss = pgno;
  if (!inRun) {
    if (!sequential || p->fileSize < 0) return false;
    int64_t nAhead = std::min<int64_t>(static_cast<int64_t>(p->fileSize) / VELMO_PAGE_SIZE,
                                       nPage) -
                     (static_cast<int64_t>(pgno) - 1);
    int n = static_cast<int>(std::min<int64_t>(VELMO_READ_RUN_PAGES, nAhead));
    if (n < 2) return false;
    p->nReadRun = 0;
    if (readAt(&p->dbFile, pageOffset(pgno), p->aRunBuf, n * VELMO_PAGE_SIZE) != VELMO_OK) {
      return false;
    }
    p->readRunFirst = pgno;
    p->nReadRun = n;
  }
  memcpy(pData, p->aRunBuf + static_cast<size_t>(pgno - p->readRunFirst) * VELMO_PAGE_SIZE,
         VELMO_PAGE_SIZE);
  return true;
}

// Reads page pPg->pgno into its slot and zeroes the extra bytes. Pages beyond the page count,
// and pages within it that the file does not reach yet, read as zeros. VELMO_DISK_IO.
[[nodiscard]] static int loadPage(Pager* p, PgHdr* pPg) {
  int nPage = 0;
  int rc = learnPageCount(p, &nPage);
  if (rc != VELMO_OK) {
    memset(dataOf(pPg), 0, VELMO_PAGE_SIZE);
  } else if (!pgnoWithin(pPg->pgno, nPage)) {
    memset(dataOf(pPg), 0, VELMO_PAGE_SIZE);
  } else if (readFromRun(p, pPg->pgno, nPage, dataOf(pPg))) {
    p->nRead++;
  } else {
    int offset = pageOffset(pPg->pgno);
    rc = readAt(&p->dbFile, offset, dataOf(pPg), VELMO_PAGE_SIZE);
    p->nRead++;
    int size = 0;
    if (rc != VELMO_OK && velmoFsSize(&p->dbFile, &size) == VELMO_OK && offset >= size) {
      memset(dataOf(pPg), 0, VELMO_PAGE_SIZE);
      rc = VELMO_OK;
    }
  }
  memset(extraOf(pPg), 0, static_cast<size_t>(p->extraBytes));
  return rc;
}

// Gives the caller one more reference to a cached page.
// The page stays on its list, where recycling will find it referenced and drop it: taking it off
// here would touch its neighbours on every fetch of a cached page.
static void addReference(Pager* p, PgHdr* pPg) {
  if (pPg->nRef == 0) p->nRef++;
  pPg->nRef++;
}

int velmopager_fetch(Pager* p, Pgno pgno, void** ppPage) {
  *ppPage = nullptr;
  if (p == nullptr || pgno == 0) return VELMO_LOGIC;
  if (maskStopsAll(p)) return maskCode(p);
  if (p->state == VELMO_UNLOCK) {
    int rc = lockAndRecover(p);
    if (rc != VELMO_OK) {
      if (p->state != VELMO_UNLOCK) resetPager(p);
      return rc;
    }
  }
  PgHdr* pPg = lookup(p, pgno);
  if (pPg != nullptr) {
    p->nHit++;
    addReference(p, pPg);
    *ppPage = dataOf(pPg);
    return VELMO_OK;
  }

  p->nMiss++;
  int rc = findSlot(p, &pPg);
  if (rc == VELMO_OK) {
    pPg->pgno = pgno;
    pPg->inJournal = pgnoWithin(pgno, p->origDbSize) && bitTest(p->aInJournal, p->nInJournal, pgno);
    pPg->inCheckpoint = pgnoWithin(pgno, p->ckptSize) && bitTest(p->aInCkpt, p->nInCkpt, pgno);
    pPg->dirty = false;
    if (pPg->inJournal || pPg->inCheckpoint) touch(p, pPg);
    pPg->nRef = 1;
    p->nRef++;
    hashInsert(p, pPg);
    rc = loadPage(p, pPg);
    if (rc != VELMO_OK) {
      // The slot is given back so that no half-loaded page stays cached or counted.
      hashRemove(p, pPg);
      p->nRef--;
      freeSlot(p, pPg);
    }
  }
  if (rc != VELMO_OK) {
    if (p->nRef == 0 && p->state != VELMO_UNLOCK) becomeIdle(p);
    return rc;
  }
  *ppPage = dataOf(pPg);
  return VELMO_OK;
}

void* velmopager_fetch_cached(Pager* p, Pgno pgno) {
  if (p == nullptr || p->state == VELMO_UNLOCK || pgno == 0) return nullptr;
  PgHdr* pPg = lookup(p, pgno);
  if (pPg == nullptr) return nullptr;
  addReference(p, pPg);
  return dataOf(pPg);
}

int velmopager_cached_pages(Pager* p) {
  return p->nPage;
}

void velmopager_prefetch(Pager* p, Pgno pgno, bool withImage) {
  if (p == nullptr || p->aHash == nullptr) return;
  PgHdr* pPg = p->aHash[pgno & static_cast<Pgno>(p->nHash - 1)];
  if (pPg == nullptr) return;
  __builtin_prefetch(pPg);
  const char* a = reinterpret_cast<const char*>(dataOf(pPg));
  if (withImage) {
    for (int ofs = 0; ofs < VELMO_PAGE_SIZE; ofs += 64) __builtin_prefetch(a + ofs);
  }
  if (p->extraBytes > 0) __builtin_prefetch(a + VELMO_PAGE_SIZE);
}

void velmopager_retain(void* pPage) {
  PgHdr* pPg = hdrOf(pPage);
  addReference(pPg->pPager, pPg);
}

void velmopager_release(void* pPage) {
  PgHdr* pPg = hdrOf(pPage);
  Pager* p = pPg->pPager;
  VELMO_ASSERT(pPg->nRef > 0);
  pPg->nRef--;
  if (pPg->nRef > 0) return;
  if (!pPg->onList) {
    unusedAppend(p, pPg);
  } else if (pPg->onDirtyList != pPg->dirty) {
    unusedRemove(p, pPg);
    unusedAppend(p, pPg);
  } else {
    pPg->recent = true;  // used again: passed over once by recycling
  }
  // The hook may release other pages (a parent); this page still counts until it returns, so
  // the reset below runs once, after every nested release.
  if (p->xRelease != nullptr) p->xRelease(pPage);
  p->nRef--;
  if (p->nRef == 0) becomeIdle(p);
}

bool velmopager_iswriteable(void* pPage) {
  return hdrOf(pPage)->dirty;
}

Pgno velmopager_page_no(void* pPage) {
  return hdrOf(pPage)->pgno;
}

int velmopager_page_total(Pager* p) {
  int nPage = 0;
  // An unreadable size counts as no page here; fetch and begin write report it.
  (void)learnPageCount(p, &nPage);
  return nPage;
}

bool velmopager_is_read_only(Pager* p) {
  return p->readOnly;
}

bool velmopager_in_write(Pager* p) {
  return p->state == VELMO_WRITELOCK;
}

int velmopager_self_rollback_code(Pager* p) {
  return p->rcSelfRollback;
}

// ---------------------------------------------------------------------------------------------
// Write transaction

// Starts the write transaction: write lock, bitmap, journal with its header. The header counts
// as unsynced, so it reaches the disk before any page does: a hot journal with no record still
// tells how many pages the file had. With syncing off the journal file is deferred (see
// materializeJournal). Nothing when a transaction is open.
[[nodiscard]] static int beginWrite(Pager* p) {
  if (p->state == VELMO_WRITELOCK) return VELMO_OK;
  VELMO_ASSERT(p->state == VELMO_READLOCK);  // a referenced page holds the lock
  // A journal kept after a failed playback must not be overwritten by a new one.
  if (maskStopsAll(p)) return maskCode(p);
  if (p->readOnly) return VELMO_DENIED;
  int rc = velmoFsWriteLock(&p->dbFile);
  if (rc != VELMO_OK) return rc;
  // The page count is learned before the bitmap is sized: it may have been forgotten by the
  // last commit while a page stayed referenced.
  int n = 0;
  rc = learnPageCount(p, &n);
  if (rc != VELMO_OK) return rc;
  int nBytes = n / 8 + 1;
  if (nBytes > p->nInJournalAlloc) {
    velmoMemFree(p->aInJournal);
    p->nInJournalAlloc = 0;
    p->aInJournal = static_cast<uint8_t*>(velmoMemAlloc(nBytes));
    if (p->aInJournal == nullptr) return VELMO_NO_MEMORY;
    p->nInJournalAlloc = nBytes;
  } else {
    memset(p->aInJournal, 0, static_cast<size_t>(nBytes));
  }
  p->nInJournal = nBytes;
  p->fileDirty = false;
  p->origDbSize = n;
  p->rcSelfRollback = VELMO_OK;
  p->pendingPgno = 0;
  p->journalDeferred = true;
  if (p->skipSync) {
    p->state = VELMO_WRITELOCK;
    return VELMO_OK;
  }
  rc = materializeJournal(p);
  if (rc == VELMO_OPEN_FAILED) {
    p->journalDeferred = false;
    p->nInJournal = 0;
    return rc;
  }
  p->state = VELMO_WRITELOCK;
  if (rc != VELMO_OK) {
    int rc2 = dropWriteLock(p, true);
    return rc2 != VELMO_OK ? rc2 : rc;
  }
  return VELMO_OK;
}

int velmopager_begin_write(void* pPage) {
  return beginWrite(hdrOf(pPage)->pPager);
}

// A journal write failed: the transaction is rolled back at once and the pager remembers that
// the disk is full. Returns rc, the write's code.
[[nodiscard]] static int journalWriteFailed(Pager* p, int rc) {
  if (p->state == VELMO_WRITELOCK) p->rcSelfRollback = rc;
  (void)velmopager_rollback_write(p);  // a failed rollback sets the corrupt bit itself
  p->errorMask |= VELMO_PAGER_ERR_FULL;
  return rc;
}

int velmopager_make_writable(void* pPage) {
  PgHdr* pPg = hdrOf(pPage);
  Pager* p = pPg->pPager;
  if (p->errorMask != 0) return maskCode(p);
  if (p->readOnly) return VELMO_DENIED;
  if (pPg->pgno > VELMO_MAX_PAGE) return VELMO_DB_FULL;
  if (pPg->inJournal && (pPg->inCheckpoint || !p->ckptOpen)) {
    touch(p, pPg);
    pPg->dirty = true;
    p->fileDirty = true;
    return VELMO_OK;
  }
  int rc = beginWrite(p);
  if (rc != VELMO_OK) return rc;  // no transaction: the page stays clean
  p->fileDirty = true;

  // The page's content at transaction start goes to the journal once; pages appended by the
  // transaction need no copy, since a rollback cuts them off.
  if (!pPg->inJournal && pgnoWithin(pPg->pgno, p->origDbSize)) {
    if (p->journalDeferred && p->pendingPgno == 0) {
      memcpy(p->aPending, dataOf(pPg), VELMO_PAGE_SIZE);
      p->pendingPgno = pPg->pgno;
    } else {
      rc = materializeJournal(p);
      if (rc == VELMO_OK) rc = appendRecord(&p->journalFile, &p->nJournal, pPg->pgno, dataOf(pPg));
      if (rc != VELMO_OK) return journalWriteFailed(p, rc);
    }
    bitSet(p->aInJournal, p->nInJournal, pPg->pgno);
    pPg->inJournal = true;
    touch(p, pPg);  // now: a failed checkpoint write below ends the transaction
    p->journalNeedsSync = !p->skipSync;
    // The record lies after the checkpoint's offset, so it serves the checkpoint too.
    if (p->ckptOpen) {
      bitSet(p->aInCkpt, p->nInCkpt, pPg->pgno);
      pPg->inCheckpoint = true;
    }
  }
  if (p->ckptOpen && !pPg->inCheckpoint && pgnoWithin(pPg->pgno, p->ckptSize)) {
    rc = appendRecord(&p->ckptFile, &p->nCkpt, pPg->pgno, dataOf(pPg));
    if (rc != VELMO_OK) return journalWriteFailed(p, rc);
    bitSet(p->aInCkpt, p->nInCkpt, pPg->pgno);
    pPg->inCheckpoint = true;
  }
  touch(p, pPg);
  pPg->dirty = true;
  if (p->dbSize < static_cast<int>(pPg->pgno)) p->dbSize = static_cast<int>(pPg->pgno);
  return VELMO_OK;
}

// The dirty pages in page order, linked through pNextWrite; their number in *pnDirty.
static PgHdr* dirtyPages(Pager* p, int* pnDirty) {
  PgHdr* pList = nullptr;
  int n = 0;
  for (PgHdr* pPg = p->pTouched; pPg != nullptr; pPg = pPg->pNextTouched) {
    if (!pPg->dirty) continue;
    pPg->pNextWrite = pList;
    pList = pPg;
    n++;
  }
  *pnDirty = n;
  return sortByPgno(pList);
}

// Commits a page whose old content, the one in the file, is in aPending and whose new content
// differs from it within one aligned 8-byte word, by storing that word through a shared mapping
// of the file: no system call, and as safe as one write, since the processor never splits the
// store, so the file holds the old page or the new one whatever moment the process is killed
// at. A page whose content did not change needs nothing. *pStored false (and VELMO_OK) when the
// page does not qualify or the file cannot be mapped: the caller writes it.
[[nodiscard]] static int commitByStore(Pager* p, PgHdr* pPg, bool* pStored) {
  *pStored = false;
  if (p->pendingPgno != pPg->pgno || p->isTempFile || p->mapRefused || p->fileSize < 0) {
    return VELMO_OK;
  }
  int64_t pageEnd = static_cast<int64_t>(pPg->pgno) * VELMO_PAGE_SIZE;
  if (pageEnd > p->fileSize) return VELMO_OK;
  const uint8_t* aOld = p->aPending;
  const uint8_t* aNew = dataOf(pPg);
  int iWord = -1;
  for (int i = 0; i < VELMO_PAGE_SIZE; i += 8) {
    if (memcmp(aOld + i, aNew + i, 8) == 0) continue;
    if (iWord >= 0) return VELMO_OK;  // two words: written whole
    iWord = i;
  }
  if (iWord < 0) {
    *pStored = true;
    return VELMO_OK;
  }
  if (p->dbMap.size < pageEnd) {
    // Room to grow, so that a file growing page by page is not mapped again at every page: the
    // part beyond the end of the file is never touched (stores stay below fileSize).
    int64_t size = static_cast<int64_t>(p->fileSize) + p->fileSize / 2 + kMapSlack;
    velmoFsUnmap(&p->dbMap);
    if (velmoFsMap(&p->dbFile, size, &p->dbMap) != VELMO_OK) {
      p->mapRefused = true;
      return VELMO_OK;
    }
  }
  p->nReadRun = 0;
  int rc = velmoFsMapStore8(&p->dbMap, pageOffset(pPg->pgno) + iWord, aNew + iWord);
  if (rc != VELMO_OK) return rc;
  p->nWrite++;
  p->nStore++;
  *pStored = true;
  return VELMO_OK;
}

// Commit of a transaction that changed at most one page, with syncing off and no journal file:
// the counter, then the page, each with one write. A killed process cannot tear a single write,
// so the file holds the old or the new page; a kill between the two writes leaves the old content
// under a new counter, which costs another process no more than a cache reload. Syncing off
// promises nothing against power loss either way. After a failed write the page's old content
// is written back (or the appended page cut off); when even that fails the file is damaged and
// the pager marked corrupt.
//
// Most such commits (a counter raised in a row) change bytes within one aligned 8-byte word of
// the page: commitByStore makes those with one store through the file's mapping instead.
[[nodiscard]] static int commitSinglePage(Pager* p, PgHdr* pPg) {
  int rc = moveCounter(p);
  if (rc != VELMO_OK || pPg == nullptr) return rc;
  bool stored = false;
  rc = commitByStore(p, pPg, &stored);
  if (rc != VELMO_OK || stored) return rc;  // a failed store stored nothing: nothing to undo
  rc = writeDb(p, pageOffset(pPg->pgno), dataOf(pPg), VELMO_PAGE_SIZE);
  if (rc == VELMO_OK) {
    p->nWrite++;
    return VELMO_OK;
  }
  int rcUndo = VELMO_OK;
  if (p->pendingPgno == pPg->pgno) {
    rcUndo = writeDb(p, pageOffset(pPg->pgno), p->aPending, VELMO_PAGE_SIZE);
  } else if (!pgnoWithin(pPg->pgno, p->origDbSize)) {
    rcUndo = truncateDb(p, static_cast<int64_t>(p->origDbSize) * VELMO_PAGE_SIZE);
  }
  if (rcUndo != VELMO_OK) p->errorMask |= VELMO_PAGER_ERR_CORRUPT;
  return rc;
}

int velmopager_commit_write(Pager* p) {
  if (p->errorMask == VELMO_PAGER_ERR_FULL) {
    int rc = velmopager_rollback_write(p);
    return rc != VELMO_OK ? rc : VELMO_DB_FULL;
  }
  if (p->errorMask != 0) return maskCode(p);
  if (p->state != VELMO_WRITELOCK) return VELMO_LOGIC;
  int rc = VELMO_OK;
  bool synced = false;
  if (p->fileDirty) {
    int nDirty = 0;
    PgHdr* pList = dirtyPages(p, &nDirty);
    if (p->journalDeferred && p->skipSync && nDirty <= 1) {
      rc = commitSinglePage(p, pList);
    } else {
      // Journal on disk, then the counter and the pages, then the pages on disk; deleting the
      // journal in dropWriteLock is the commit point.
      synced = !p->skipSync;
      rc = materializeJournal(p);
      if (rc == VELMO_OK) rc = syncJournal(p);
      if (rc == VELMO_OK) rc = moveCounter(p);
      if (rc == VELMO_OK) rc = writePageList(p, pList);
      if (rc == VELMO_OK && synced) rc = velmoFsSync(&p->dbFile);
    }
    if (rc != VELMO_OK) {
      if (maskStopsAll(p)) {
        (void)dropWriteLock(p, true);  // nothing to play back: the damage is reported
        return maskCode(p);
      }
      rc = velmopager_rollback_write(p);
      return rc != VELMO_OK ? rc : VELMO_DB_FULL;
    }
  }
  rc = dropWriteLock(p, true);
  // The deletion is made durable too, or a power cut could bring the journal back and undo a
  // commit already reported. Past the commit point a failure cannot be undone and the
  // transaction is in the file, so it is not reported as a failed commit.
  if (synced) (void)velmoFsSyncDirectory(p->zJournal);
  p->dbSize = p->fileSize >= 0 ? p->fileSize / VELMO_PAGE_SIZE : -1;
  return rc;
}

// Rollback of a transaction whose journal was deferred: nothing reached the file, so only the
// cache is put back.
[[nodiscard]] static int rollbackDeferred(Pager* p) {
  restorePending(p);
  forgetPagesBeyond(p, p->origDbSize);
  return dropWriteLock(p, true);
}

int velmopager_rollback_write(Pager* p) {
  p->lockEpoch++;
  if (p->state == VELMO_WRITELOCK) restorePending(p);
  if (p->state == VELMO_WRITELOCK && p->journalDeferred) {
    int rc = rollbackDeferred(p);
    p->dbSize = -1;
    return maskStopsAll(p) ? maskCode(p) : rc;
  }
  if (maskStopsAll(p)) {
    if (p->state == VELMO_WRITELOCK) (void)playback(p);  // the mask's code is the answer
    return maskCode(p);
  }
  if (p->state != VELMO_WRITELOCK) return VELMO_OK;
  int rc = playback(p);
  p->dbSize = -1;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Checkpoints
//
// A checkpoint saves, in a temporary file, the content at checkpoint start of every page the
// rollback journal does not already hold from after the checkpoint's start. Its rollback thus
// restores both files' records: the checkpoint journal from its start, the rollback journal
// from the checkpoint's offset.

int velmopager_checkpoint_begin(Pager* p) {
  if (p->state == VELMO_WRITELOCK && p->journalDeferred && !p->ckptOpen && p->errorMask == 0) {
    int rc = materializeJournal(p);
    if (rc != VELMO_OK) return journalWriteFailed(p, rc);
  }
  if (p->state != VELMO_WRITELOCK || !p->journalOpen || p->ckptOpen) {
    return p->errorMask != 0 ? maskCode(p) : VELMO_LOGIC;
  }
  p->nInCkpt = p->dbSize / 8 + 1;  // known throughout a write transaction
  p->aInCkpt = static_cast<uint8_t*>(velmoMemAlloc(p->nInCkpt));
  if (p->aInCkpt == nullptr) {
    p->nInCkpt = 0;
    return VELMO_NO_MEMORY;
  }
  p->ckptJournalOffset = p->nJournal;
  p->ckptSize = p->dbSize;
  char zName[VELMO_TEMPNAME_SIZE];
  if (openTempFile(&p->ckptFile, zName) != VELMO_OK) {
    velmoMemFree(p->aInCkpt);
    p->aInCkpt = nullptr;
    p->nInCkpt = 0;
    return VELMO_OPEN_FAILED;
  }
  p->nCkpt = 0;
  p->ckptOpen = true;
  return VELMO_OK;
}

// Forgets the checkpoint: its journal is closed (and so deleted), its marks cleared.
static void checkpointEnd(Pager* p) {
  if (!p->ckptOpen) return;
  velmoFsClose(&p->ckptFile);
  velmoMemFree(p->aInCkpt);
  p->aInCkpt = nullptr;
  p->nInCkpt = 0;
  for (PgHdr* pPg = p->pTouched; pPg != nullptr; pPg = pPg->pNextTouched) {
    pPg->inCheckpoint = false;
  }
  p->ckptOpen = false;
}

int velmopager_checkpoint_commit(Pager* p) {
  checkpointEnd(p);
  return VELMO_OK;
}

int velmopager_checkpoint_rollback(Pager* p) {
  p->lockEpoch++;
  if (!p->ckptOpen) return VELMO_OK;
  // Pages are rewritten below; the transaction's journal must be on disk first, as for any
  // write of a page it protects.
  PlaybackFault fault = syncJournal(p) == VELMO_OK ? PLAYBACK_OK : PLAYBACK_IO;
  if (fault == PLAYBACK_OK) fault = truncateTo(p, p->ckptSize);
  int size = 0;
  if (fault == PLAYBACK_OK && velmoFsSize(&p->ckptFile, &size) != VELMO_OK) fault = PLAYBACK_IO;
  if (fault == PLAYBACK_OK) {
    fault = restoreRecords(p, &p->ckptFile, 0, size / VELMO_JOURNAL_RECORD_SIZE);
  }
  if (fault == PLAYBACK_OK && velmoFsSize(&p->journalFile, &size) != VELMO_OK) fault = PLAYBACK_IO;
  if (fault == PLAYBACK_OK) {
    int nTail = size > p->ckptJournalOffset ? size - p->ckptJournalOffset : 0;
    fault =
        restoreRecords(p, &p->journalFile, p->ckptJournalOffset, nTail / VELMO_JOURNAL_RECORD_SIZE);
  }
  checkpointEnd(p);
  if (fault != PLAYBACK_OK) {
    p->errorMask |= VELMO_PAGER_ERR_CORRUPT;
    return VELMO_MALFORMED;
  }
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Settings and statistics

void velmopager_set_cache_limit(Pager* p, int n) {
  if (n < 0) {
    p->skipSync = true;
    n = n == INT32_MIN ? INT32_MAX : -n;
  } else {
    p->skipSync = p->isTempFile;
  }
  if (n > 10) p->cacheLimit = n;
}

void velmopager_set_release_hook(Pager* p, void (*xRelease)(void*)) {
  p->xRelease = xRelease;
}

void velmopager_set_reinit_hook(Pager* p, void (*xReinit)(void*)) {
  p->xReinit = xReinit;
}

void velmopager_forget_changes(Pager* p, Pgno pgno) {
  if (pgno == 0) return;
  PgHdr* pPg = lookup(p, pgno);
  if (pPg != nullptr) markClean(p, pPg);
}

// A page taken from the free list for reuse has no content worth saving: it is marked as saved.
void velmopager_skip_journal(void* pPage) {
  PgHdr* pPg = hdrOf(pPage);
  Pager* p = pPg->pPager;
  if (p->state != VELMO_WRITELOCK || !(p->journalOpen || p->journalDeferred)) return;
  if (!pPg->inJournal && pgnoWithin(pPg->pgno, p->origDbSize)) {
    bitSet(p->aInJournal, p->nInJournal, pPg->pgno);
    pPg->inJournal = true;
    touch(p, pPg);
    if (p->ckptOpen) {
      bitSet(p->aInCkpt, p->nInCkpt, pPg->pgno);
      pPg->inCheckpoint = true;
    }
  }
  if (p->ckptOpen && !pPg->inCheckpoint && pgnoWithin(pPg->pgno, p->ckptSize)) {
    bitSet(p->aInCkpt, p->nInCkpt, pPg->pgno);
    pPg->inCheckpoint = true;
    touch(p, pPg);
  }
}

uint32_t velmopager_lock_epoch(Pager* p) {
  return p->lockEpoch;
}

int* velmopager_counters(Pager* p) {
  static int aCounter[12];
  aCounter[0] = p->nRef;
  aCounter[1] = p->nPage;
  aCounter[2] = p->cacheLimit;
  aCounter[3] = p->dbSize;
  aCounter[4] = p->state;
  aCounter[5] = p->errorMask;
  aCounter[6] = p->nHit;
  aCounter[7] = p->nMiss;
  aCounter[8] = p->nRecycle;
  aCounter[9] = p->nRead;
  aCounter[10] = p->nWrite;
  aCounter[11] = p->nStore;
  return aCounter;
}
