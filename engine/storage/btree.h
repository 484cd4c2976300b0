// btree: ordered maps from byte-string keys to byte-string data, stored as B-trees in one
// database file of 1024-byte pages.
//
// It owns the database file format (the header page with its magic and meta values, tree pages
// with their cells and free blocks, overflow chains, the free list of trunk and leaf pages), the
// `Btree` handle with its write transaction and checkpoint, cursors with per-tree read/write
// locks, positioning, reading and comparing payload in place, insertion and deletion with
// rebalancing, creating, clearing and dropping trees, and the integrity check. It sits on the
// pager (pages, journal, locks) and util/hash; it never touches the operating system, and it
// knows nothing of records, SQL or schemas: keys and data are plain bytes, and a tree is named
// by the page number of its root.
//
// Every byte read from a page is untrusted: damage is answered with VELMO_MALFORMED or, in the
// integrity check, with a message; never with a crash, a hang or an assertion.
#pragma once

#include <cstdint>
#include <type_traits>

#include "pager.h"

// Number of meta values: element 0 is the free-page count (read only), 1..3 are the schema
// cookie, the file format number and the default cache size.
constexpr int VELMO_N_BTREE_META = 4;

// Most cells a page image can hold (the smallest cell is 16 bytes) and the room kept in
// `apCell` for cells that do not fit while a page is being rebalanced.
constexpr int VELMO_MAX_CELLS = 63;
constexpr int VELMO_CELL_SLOTS = 65;

// The parsed form of one tree page. It lives in the pager's extra bytes right behind the
// 1024-byte page image, which is found from the MemPage's own address; the pager's zeroing of
// those bytes on every (re)load leaves an unparsed page. Private copies made while rebalancing
// use the same layout.
struct MemPage {
  bool parsed;                        // `apCell`, `nCell` and `nFree` describe the image
  bool isOverfull;                    // some `apCell` entry lies outside the image
  bool checked;  // the image passed the soundness check since it was parsed; changes made by the
                 // tree code keep it sound, so it is not checked again
  uint8_t role;                       // role claimed for the page while roleEpoch was current
  uint32_t roleEpoch;                 // the Btree's roleEpoch then; 0: nothing claimed
  int nFree;                          // free bytes (sum of the free blocks)
  int nCell;                          // entries used in `apCell`
  MemPage* pParent;                   // parent page, holding one reference to it; null for a root
  uint8_t* apCell[VELMO_CELL_SLOTS];  // cells in key order
};
static_assert(std::is_trivial_v<MemPage>);

struct BtCursor;

// One open database file.
struct Btree {
  Pager* pPager;           // owns
  BtCursor* cursorList;    // open cursors, newest first
  BtCursor* pSpareCursor;  // owns: a closed cursor's block kept for the next open, or null
  void* pSpareBalance;     // owns: a finished rebalance's work area kept for the next, or null
  uint8_t* pageOne;        // page 1, referenced while a write transaction or a cursor exists
  bool inWrite;            // a write transaction is open
  bool ckptActive;         // a checkpoint is open
  int origPageCount;       // page count when the write transaction began
  uint8_t* aPageRole;      // owns: per page number, the role it was last seen in (btree.cpp)
  uint32_t* aPageLink;     // owns: per overflow page, what leads to it (btree.cpp)
  int nPageRole;           // entries in aPageRole and aPageLink
  uint32_t roleEpoch;      // changes whenever the roles are forgotten; never 0
  uint32_t pagerEpoch;     // the pager's lock epoch when the roles were last forgotten
};
static_assert(std::is_trivial_v<Btree>);

// A position in one tree.
struct BtCursor {
  Btree* pBt;       // borrows (valid until the cursor is closed)
  BtCursor* pNext;  // links of cursorList
  BtCursor* pPrev;
  Pgno rootPgno;   // root page of the cursor's tree
  MemPage* pPage;  // current page, holding one reference; null after a rollback
  int idx;         // current cell; nCell when past the page's last cell
  bool writable;   // opened for writing
  bool skipNext;   // the next advance stays on the current entry (set by delete)
  int nDescent;    // moves into a child page since the cursor was last positioned
};
static_assert(std::is_trivial_v<BtCursor>);

// ---------------------------------------------------------------------------------------------
// Opening, transactions, checkpoints

// Opens the database at zPath (null: a new temporary file) with room for max(nCache, 10) cached
// pages. On success *ppBt is the handle (caller frees with velmoBtClose); null on failure.
// Codes: VELMO_NO_MEMORY, the pager's open failures (VELMO_OPEN_FAILED).
[[nodiscard]] int velmoBtOpen(const char* zPath, int nCache, Btree** ppBt);

// Closes every cursor, rolls back an open write transaction, closes the file and frees the
// handle. Takes ownership of pBt. Always VELMO_OK.
int velmoBtClose(Btree* pBt);

// Forwards to velmopager_set_cache_limit. Always VELMO_OK.
int velmoBtSetCacheLimit(Btree* pBt, int nCache);

// Forwards to velmopager_hold_lock.
void velmoBtHoldLock(Btree* pBt, bool hold);

// Begins a write transaction; creates pages 1 and 2 when the file has fewer than two pages.
// Codes: VELMO_LOGIC (one is open), VELMO_READ_ONLY, VELMO_DB_LOCKED, VELMO_MALFORMED (not a
// database file), the pager's failures.
[[nodiscard]] int velmoBtBeginWrite(Btree* pBt);

// Commits the write transaction. VELMO_LOGIC without one; the pager's commit failures (the
// transaction is then rolled back and every cursor loses its page, as after velmoBtRollback);
// VELMO_QUERY_ABORT when the pager had already rolled it back by itself after a failure.
[[nodiscard]] int velmoBtCommit(Btree* pBt);

// Rolls back the write transaction (VELMO_OK without one). Every open cursor loses its page;
// later calls on it but close return VELMO_QUERY_ABORT.
[[nodiscard]] int velmoBtRollback(Btree* pBt);

// Checkpoint: a statement-level sub-transaction. Begin: VELMO_LOGIC unless a write transaction
// without a checkpoint is open, else the pager's code. Rollback restores the pages as they were
// at begin and makes every cursor lose its page. Commit and rollback do nothing without one.
// Begin and rollback return VELMO_QUERY_ABORT when the pager has rolled the whole transaction
// back by itself after a failure (a failed journal write, recycling flush or allocation): the
// changes before the checkpoint are gone too, and only velmoBtRollback is left to do.
[[nodiscard]] int velmoBtBeginCheckpoint(Btree* pBt);
[[nodiscard]] int velmoBtCommitCheckpoint(Btree* pBt);
[[nodiscard]] int velmoBtRollbackCheckpoint(Btree* pBt);

// ---------------------------------------------------------------------------------------------
// Trees
//
// Every call that changes the file returns VELMO_QUERY_ABORT, changing nothing, once the pager
// has rolled the write transaction back by itself after a failure; the caller then rolls back.
// A change that would hand out, free or rewrite a page already met in another role while the
// file is locked (a free page in a tree, a tree page on the free list, a root under another
// tree, an overflow page of two chains) returns VELMO_MALFORMED instead.

// Allocates and formats an empty tree; *pRoot is its root page number (0 on failure). The two
// calls are the same. Codes: VELMO_LOGIC outside a write transaction, allocation failures.
[[nodiscard]] int velmoBtNewTable(Btree* pBt, Pgno* pRoot);
[[nodiscard]] int velmoBtNewIndex(Btree* pBt, Pgno* pRoot);

// Removes every entry of the tree at iRoot, freeing all its pages but the root. Codes:
// VELMO_LOGIC outside a write transaction, VELMO_TABLE_LOCKED while a cursor is open on it;
// any other failure rolls the whole write transaction back before it is returned.
[[nodiscard]] int velmoBtClearTable(Btree* pBt, Pgno iRoot);

// As velmoBtClearTable, then frees the root too; page 2 is only emptied.
[[nodiscard]] int velmoBtDropTable(Btree* pBt, Pgno iRoot);

// aMeta[0] = free-page count, aMeta[1..3] = the meta words. Works without a transaction and
// without the magic check; an empty file gives zeros. On failure aMeta is all zero.
[[nodiscard]] int velmoBtGetMeta(Btree* pBt, int aMeta[VELMO_N_BTREE_META]);

// Stores aMeta[1..3]; aMeta[0] is ignored. VELMO_LOGIC outside a write transaction.
[[nodiscard]] int velmoBtSetMeta(Btree* pBt, const int aMeta[VELMO_N_BTREE_META]);

// ---------------------------------------------------------------------------------------------
// Cursors

// Opens a cursor on the tree rooted at iRoot, for writing when wrFlag. *ppCur is the cursor
// (caller frees with velmoBtCloseCursor), null on failure. It is not yet on an entry. Codes:
// VELMO_TABLE_LOCKED (a write cursor is open on the tree, or wrFlag and a read cursor is),
// VELMO_NO_MEMORY, VELMO_DB_LOCKED, VELMO_MALFORMED (bad file or root page, or a page met as
// something else since the file was locked: a child of another tree, free, an overflow page).
[[nodiscard]] int velmoBtOpenCursor(Btree* pBt, Pgno iRoot, int wrFlag, BtCursor** ppCur);

// Closes the cursor and frees it; takes ownership. Always VELMO_OK.
int velmoBtCloseCursor(BtCursor* pCur);

// Positions the cursor near pKey: *pRes = 0 when on the entry with that key, otherwise the sign
// of the key of the entry it rests on against pKey (-1 on an empty tree). Codes:
// VELMO_QUERY_ABORT (cursor without page), VELMO_MALFORMED, fetch failures. *pRes = 0 on failure.
[[nodiscard]] int velmoBtSeek(BtCursor* pCur, const void* pKey, int nKey, int* pRes);

// Moves to the first (last) entry; *pEmpty = 1 when the tree has none. Codes as velmoBtSeek.
[[nodiscard]] int velmoBtFirst(BtCursor* pCur, int* pEmpty);
[[nodiscard]] int velmoBtLast(BtCursor* pCur, int* pEmpty);

// Moves to the next entry; *pEnd (may be null) = 1 when there was none, and the cursor then
// stays past the end. Codes as velmoBtSeek (*pEnd = 1 on failure); VELMO_MALFORMED also when
// the walk since the cursor was last positioned (seek, first, last, insert, delete) has moved
// into child pages more often than the file has pages: a damaged file reaching one subtree
// through many paths.
[[nodiscard]] int velmoBtNext(BtCursor* pCur, int* pEnd);

// Length of the key (data) of the entry under the cursor; 0 when not on an entry. Always VELMO_OK.
int velmoBtKeySize(BtCursor* pCur, int* pSize);
int velmoBtDataSize(BtCursor* pCur, int* pSize);

// The key (data) of the entry under the cursor where it lies in the page, when the entry's whole
// payload does (it has no overflow pages); *pSize gets its length. Null, with *pSize = 0, when not
// on an entry or when the payload overflows: velmoBtReadKey (velmoBtReadData) reads it then. Valid
// until the cursor moves or the tree changes.
const uint8_t* velmoBtKeyLocal(BtCursor* pCur, int* pSize);
const uint8_t* velmoBtDataLocal(BtCursor* pCur, int* pSize);

// Copies up to amt bytes of the key (data) from byte offset into pBuf and returns how many: amt
// clipped to the stored length; 0 for a negative offset or amount or when not on an entry.
// Bytes that a damaged overflow chain cannot supply are copied as zeros.
int velmoBtReadKey(BtCursor* pCur, int offset, int amt, void* pBuf);
int velmoBtReadData(BtCursor* pCur, int offset, int amt, void* pBuf);

// *pRes = sign of (the entry's key less its last nIgnore bytes) against pKey, unsigned bytes
// then length. Codes: VELMO_QUERY_ABORT (no page), VELMO_LOGIC (not on an entry),
// VELMO_MALFORMED (the overflow chain ends early). *pRes = 0 on failure.
[[nodiscard]] int velmoBtCompareKey(BtCursor* pCur, const void* pKey, int nKey, int nIgnore,
                                    int* pRes);

// Inserts (pKey, pData), replacing the data of an existing equal key; the cursor ends on the
// entry. Codes: VELMO_QUERY_ABORT (no page, or the pager rolled the transaction back by itself
// after an earlier failure), VELMO_LOGIC (no write transaction, empty payload,
// a length outside 0..16777215), VELMO_DENIED (read cursor), VELMO_MALFORMED, pager failures.
// After a failure the write transaction must be rolled back.
[[nodiscard]] int velmoBtInsert(BtCursor* pCur, const void* pKey, int nKey, const void* pData,
                                int nData);

// Deletes the entry under the cursor; the next velmoBtNext lands on the entry that followed it.
// Codes: VELMO_QUERY_ABORT (as for velmoBtInsert), VELMO_LOGIC (no write transaction, not on an
// entry), VELMO_DENIED,
// VELMO_MALFORMED, pager failures. After a failure the write transaction must be rolled back.
[[nodiscard]] int velmoBtDelete(BtCursor* pCur);

// ---------------------------------------------------------------------------------------------
// Integrity check

// Checks the whole file against its format, given the roots of its trees (0 entries are
// skipped). *pzReport is null when nothing is wrong, else a new heap string of messages joined
// by "\n" (caller frees with velmoMemFree). Codes: VELMO_NO_MEMORY (*pzReport null). A file
// that cannot be read is reported as a message, not a code. Reads only.
[[nodiscard]] int velmoBtCheckIntegrity(Btree* pBt, const Pgno* aRoot, int nRoot, char** pzReport);
