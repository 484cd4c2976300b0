// pager: shows one database file as an array of 1024-byte pages numbered from 1, and makes every
// change atomic and durable through a rollback journal.
//
// It owns the page cache (reference counts, recycling of unreferenced slots), the file lock
// states, the write transaction with its journal file ("<path>-journal"), the playback of a
// journal left by a writer that died, the statement-level checkpoint journal, and the sticky error
// mask. It sits on os and util. It knows pages, never what is inside them: cells, trees and
// records belong to btree and above.
//
// A page handle is the address of the page's 1024 data bytes; the caller's extra bytes
// (`extraBytes`, chosen at open) follow them directly and are zeroed every time the data is
// loaded from the file or restored from a journal.
#pragma once

#include <cstdint>

constexpr int VELMO_PAGE_SIZE = 1024;

using Pgno = uint32_t;  // page number; 0 means no page

struct Pager;

// Lock states, as reported by velmopager_counters.
constexpr int VELMO_UNLOCK = 0;
constexpr int VELMO_READLOCK = 1;
constexpr int VELMO_WRITELOCK = 2;

// Bits of the sticky error mask, as reported by velmopager_counters. Once set, a bit stays until
// the pager is closed; the code answered for a mask is VELMO_MALFORMED when the corrupt bit is
// set, else VELMO_NO_MEMORY for the out-of-memory bit, else VELMO_DB_FULL.
constexpr int VELMO_PAGER_ERR_FULL = 0x01;
constexpr int VELMO_PAGER_ERR_NOMEM = 0x02;
constexpr int VELMO_PAGER_ERR_CORRUPT = 0x08;

// The highest page number of the file format, shared by pager and B-tree: the byte offset of
// every page stays within a signed 32-bit value. Making a higher page writable fails with
// VELMO_DB_FULL.
constexpr Pgno VELMO_MAX_PAGE = 2097152;

// Byte offset in page 1 of the change counter, four bytes little-endian in a part of the page
// that the B-tree leaves zero and never reads. Every commit moves it (skipping 0) before any of
// its pages reaches the file; a pager keeps its cache after giving up the lock and trusts it at
// the next lock only when the counter is not 0 and, like the file size, unchanged. A file whose
// counter is 0 is read afresh at every lock until its first commit.
constexpr int VELMO_OFS_CHANGE_COUNTER = 32;

// Opens zPath (null: a new temporary file, deleted when closed) with room for nCache cached pages
// and nExtra caller bytes per page. On success *ppPager is the pager (caller frees with
// velmopager_close_file); on failure it is null. Codes: VELMO_NO_MEMORY (also when an allocation
// has failed earlier in the process), VELMO_OPEN_FAILED, VELMO_LOGIC (nExtra outside 0..65536).
[[nodiscard]] int velmopager_open_file(Pager** ppPager, const char* zPath, int nCache, int nExtra);

// Rolls back an open write transaction, unlocks, frees every page and closes the file. Takes
// ownership of the pager. Always VELMO_OK.
int velmopager_close_file(Pager* pPager);

// A referenced handle of page pgno in *ppPage (null on failure). The first reference taken while
// no page is referenced takes the file lock and plays back a hot journal. Pages beyond the page
// count read as zeros. Codes: VELMO_LOGIC for pgno 0, VELMO_DB_LOCKED, VELMO_LOCK_PROTOCOL (the
// file cannot be locked), VELMO_DENIED (a hot journal that this read-only handle cannot play
// back: it is left for a writer), VELMO_DISK_IO, VELMO_NO_MEMORY (the pager is then marked out of
// memory and an open write transaction rolled back), VELMO_MALFORMED (a hot journal that could
// not be played back, or a pager marked corrupt). A failed first fetch leaves the file unlocked.
// Caller releases with velmopager_release.
[[nodiscard]] int velmopager_fetch(Pager* pPager, Pgno pgno, void** ppPage);

// A referenced handle of pgno only when it is cached and some page is referenced; never reads the
// file. Null otherwise.
void* velmopager_fetch_cached(Pager* pPager, Pgno pgno);

// A hint that pgno is about to be fetched: the cache slot its hash bucket leads to first (the
// page itself, nearly always) is asked into the CPU's cache, with the first bytes of its extra
// space and, when withImage is set, its image. Changes nothing and never reads the file.
void velmopager_prefetch(Pager* pPager, Pgno pgno, bool withImage);

// The pages the cache holds (slots allocated, referenced or not).
int velmopager_cached_pages(Pager* pPager);

// Adds or drops one reference. Dropping the last reference of the pager's last referenced page
// rolls back an open write transaction and gives up the file lock. The cache stays when the file
// has a change counter (VELMO_OFS_CHANGE_COUNTER); the next first fetch keeps it only if no
// other handle has committed in between, and empties it otherwise.
void velmopager_retain(void* pPage);
void velmopager_release(void* pPage);

// Journals the page as needed and marks it dirty; the caller may then change its data. Begins
// the write transaction when none is open. Codes: VELMO_DENIED (read-only file), the codes of
// velmopager_begin_write, VELMO_DB_FULL (a failed journal write: the transaction is rolled back
// and the pager marked full; or a page above VELMO_MAX_PAGE), the error mask's code. After a
// failure the page is not dirty.
[[nodiscard]] int velmopager_make_writable(void* pPage);

// The page's dirty flag.
bool velmopager_iswriteable(void* pPage);

Pgno velmopager_page_no(void* pPage);

// The caller's extra bytes of a page.
inline void* velmopager_extra(void* pPage) {
  return static_cast<uint8_t*>(pPage) + VELMO_PAGE_SIZE;
}

// Number of pages in the database as now known.
int velmopager_page_total(Pager* pPager);

// Starts the write transaction (the referenced page proves that the lock is held); nothing when
// one is open. Codes: VELMO_DENIED (read-only file), VELMO_DB_LOCKED, VELMO_DISK_IO (the file
// size cannot be read), VELMO_NO_MEMORY, VELMO_OPEN_FAILED, VELMO_DB_FULL, and the error mask's
// code when the pager is marked corrupt or out of memory.
[[nodiscard]] int velmopager_begin_write(void* pPage);

// Commits: journal synced, changed pages written, file synced, journal deleted (the commit
// point). A failure rolls back and returns VELMO_DB_FULL or the rollback's code. VELMO_LOGIC
// without a write transaction; the error mask's code (a pager marked full rolls back first).
[[nodiscard]] int velmopager_commit_write(Pager* pPager);

// Rolls back the write transaction from the journal; VELMO_OK without one. VELMO_MALFORMED when
// the journal cannot be played back: the pager is then marked corrupt, and a journal that met a
// failed read, write or sync stays on disk for the next opener. The error mask's code when set.
[[nodiscard]] int velmopager_rollback_write(Pager* pPager);

bool velmopager_is_read_only(Pager* pPager);

// True while a write transaction is open. Besides commit and rollback, it ends when the pager
// rolls back by itself: a failed journal write, recycling flush or commit, or a page slot that
// cannot be allocated. A later make-writable would begin a new transaction.
bool velmopager_in_write(Pager* pPager);

// The code of the failure after which the pager rolled the last write transaction back by
// itself (a failed journal write, recycling flush or page allocation); VELMO_OK when it has not.
// Kept until the next write transaction begins, so a caller refused later can report the cause.
int velmopager_self_rollback_code(Pager* pPager);

// Checkpoint: a statement-level sub-transaction inside the write transaction.
// Begin requires an open journal and no checkpoint (else VELMO_LOGIC, or the error mask's code):
// VELMO_NO_MEMORY, VELMO_OPEN_FAILED.
// Commit forgets the checkpoint. Rollback restores every page to its content at checkpoint begin
// and truncates pages appended since; VELMO_MALFORMED on failure.
[[nodiscard]] int velmopager_checkpoint_begin(Pager* pPager);
[[nodiscard]] int velmopager_checkpoint_commit(Pager* pPager);
[[nodiscard]] int velmopager_checkpoint_rollback(Pager* pPager);

// n < 0: stop syncing and use -n; otherwise sync unless the file is temporary. A resulting value
// above 10 becomes the cache limit; 10 or less leaves the limit unchanged.
void velmopager_set_cache_limit(Pager* pPager, int n);

// xRelease is called with a page handle whenever that page's reference count drops to 0.
void velmopager_set_release_hook(Pager* pPager, void (*xRelease)(void*));

// xReinit is called with the handle of a page that is still referenced, right before its extra
// bytes are zeroed because its data was restored from a journal or cut off by a truncation: by
// a rollback, a checkpoint rollback, or a rollback the pager starts by itself after a failure.
// The caller's parse of the page is void from then on. The hook may release other pages (the
// page itself stays referenced, so the cache survives), but must not fetch or release this one.
void velmopager_set_reinit_hook(Pager* pPager, void (*xReinit)(void*));

// With hold set, the lock and the cache outlive the last release (an open write transaction is
// still rolled back then), so that a run of short transactions takes the lock once; clearing
// it gives the lock up at once when no page is referenced. An error resets the pager anyway.
void velmopager_hold_lock(Pager* pPager, bool hold);

// Clears the dirty flag of page pgno if cached: its content need not reach the file.
void velmopager_forget_changes(Pager* pPager, Pgno pgno);

// Marks the page as needing no journal copy (a page taken from the free list for reuse).
void velmopager_skip_journal(void* pPage);

// A number that changes whenever pages seen before may no longer hold what the file holds: each
// time the lock is taken and each time a transaction or checkpoint is rolled back. While it stays
// the same, what the caller learned from the file is still true.
uint32_t velmopager_lock_epoch(Pager* pPager);

// Twelve counters in storage owned by the pager module (valid until the next call): referenced
// pages, cached pages, cache limit, page count (-1 unknown), lock state, error mask, hits,
// misses, recycled, pages read from the file, pages written to the file, and of those the pages
// committed by a single store through the file's mapping.
int* velmopager_counters(Pager* pPager);
