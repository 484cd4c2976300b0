// btree_int: the B-tree module's internal declarations, shared by btree.cpp, btree_check.cpp
// (the integrity check) and the module's tests. Nothing outside the btree module includes it.
//
// It holds the file layout constants, the cell field accessors and the page-level routines
// (fetch with parse, initPage, allocation, freeing, payload reading) that the check and the
// tests need besides the public calls of btree.h.
#pragma once

#include <cstdint>

#include "btree.h"
#include "util.h"

// Page 1 (the header page), little-endian:
//   0   8  magicText    "Rar!" and a NUL; bytes 5..7 zero when created, never checked
//   8   4  magicNumber  0xBEDA1309 (bytes 09 13 DA BE)
//   12  4  freeListHead first free-list trunk page, 0 when the list is empty
//   16  4  freePageCount pages on the free list, trunks and leaves
//   20  4  meta[1]      schema cookie
//   24  4  meta[2]      file format number
//   28  4  meta[3]      default cache size
//   32  992             unused
constexpr int VELMO_OFS_MAGIC_NUMBER = 8;
constexpr int VELMO_OFS_FREE_HEAD = 12;
constexpr int VELMO_OFS_FREE_COUNT = 16;
constexpr int VELMO_OFS_META = 16;  // meta value k (0..3) is at 16 + 4k
constexpr uint32_t VELMO_MAGIC_NUMBER = 0xBEDA1309u;
constexpr char VELMO_MAGIC_TEXT[] = "Rar!";  // stored with its NUL: 5 bytes

// Tree page:
//   0   4  rightChild  right-most child; 0 on a leaf
//   4   2  cellChain   offset of the first cell in key order; 0 with no cells
//   6   2  freeChain   offset of the first free block; 0 with no free space
//   8   1016           cells and free blocks, covering every byte
constexpr int VELMO_PAGE_HEADER = 8;
constexpr int VELMO_PAGE_USABLE = 1016;

// Cell (at a multiple of 4, not below 8):
//   0   4  leftChild   child holding the keys below this one; 0 on a leaf
//   4   2  keySizeLo   key length bits 0..15
//   6   2  nextCell    offset of the next cell in key order; 0 on the last
//   8   1  keySizeHi   key length bits 16..23
//   9   1  dataSizeHi  data length bits 16..23
//   10  2  dataSizeLo  data length bits 0..15
//   12  P' payload     the first min(P, 236) bytes of key then data
//   248 4  firstOverflow  only when P > 236: first overflow page
// A cell occupies 12 + ROUNDUP4(P) bytes when P <= 236, else 252.
constexpr int VELMO_CELL_HEADER = 12;
constexpr int VELMO_LOCAL_PAYLOAD_MAX = 236;
constexpr int VELMO_MAX_CELL_SIZE = 252;
constexpr int VELMO_MAX_PAYLOAD_FIELD = 0xFFFFFF;  // 24-bit key and data lengths

// Free block (at a multiple of 4):
//   0   2  blockSize   bytes in the block, header included; a multiple of 4
//   2   2  nextBlock   offset of the next block, above this one; 0 on the last

// Overflow page:
//   0   4  nextOverflow  next page of the chain; 0 on the last
//   4   1020             payload bytes
constexpr int VELMO_OVERFLOW_PAYLOAD = 1020;

// Free-list trunk page:
//   0   4  nextTrunk   next trunk; 0 on the last
//   4   4  leafCount   used entries of leaves, 0..254
//   8   1016 leaves    254 page numbers
// A free-list leaf page has no defined content.
constexpr int VELMO_TRUNK_LEAF_MAX = 254;

// Deepest tree any file can hold (every inner page but the root has at least two children, and
// a file has fewer than 2^22 pages); a path longer than this is damage.
constexpr int VELMO_MAX_DEPTH = 40;

inline int velmoRoundUp4(int n) {
  return (n + 3) & ~3;
}

inline Pgno velmoCellLeftChild(const uint8_t* pCell) {
  return velmoGet32(pCell);
}
inline int velmoCellKeySize(const uint8_t* pCell) {
  return velmoGet16(pCell + 4) | (pCell[8] << 16);
}
inline int velmoCellDataSize(const uint8_t* pCell) {
  return velmoGet16(pCell + 10) | (pCell[9] << 16);
}
inline int velmoCellPayload(const uint8_t* pCell) {
  return velmoCellKeySize(pCell) + velmoCellDataSize(pCell);
}
inline int velmoCellSize(const uint8_t* pCell) {
  int nPayload = velmoCellPayload(pCell);
  return nPayload <= VELMO_LOCAL_PAYLOAD_MAX ? VELMO_CELL_HEADER + velmoRoundUp4(nPayload)
                                             : VELMO_MAX_CELL_SIZE;
}
// Overflow pages owned by a cell with nPayload bytes of payload.
inline int velmoOverflowPages(int nPayload) {
  return nPayload <= VELMO_LOCAL_PAYLOAD_MAX ? 0 : (nPayload + 783) / VELMO_OVERFLOW_PAYLOAD;
}

// The MemPage laid over a fetched page handle, and the image in front of a MemPage.
MemPage* velmoBtPageOf(void* pData);
inline uint8_t* velmoBtPageData(MemPage* pPage) {
  return reinterpret_cast<uint8_t*>(pPage) - VELMO_PAGE_SIZE;
}
inline const uint8_t* velmoBtPageData(const MemPage* pPage) {
  return reinterpret_cast<const uint8_t*>(pPage) - VELMO_PAGE_SIZE;
}
inline Pgno velmoBtRightChild(const MemPage* pPage) {
  return velmoGet32(velmoBtPageData(pPage));
}

// Fetches page pgno and returns its MemPage (not parsed) in *ppPage, holding one reference;
// null on failure. Codes: VELMO_MALFORMED for pgno 0, the pager's fetch failures. Caller
// releases with velmoBtReleasePage.
[[nodiscard]] int velmoBtGetPage(Btree* pBt, Pgno pgno, MemPage** ppPage);
void velmoBtReleasePage(MemPage* pPage);

// Parses the page image into pPage (once; a parsed page is not parsed again) and records
// pParent as its parent, taking a reference to it; with no parent the page is a tree's root.
// VELMO_MALFORMED when the page already has another parent, the image breaks the page
// invariants, or the page was seen in another role while the file is locked (free, an overflow
// page, a root where a child is expected or the reverse); the page is then left unparsed.
// VELMO_NO_MEMORY when the record of page roles cannot grow.
[[nodiscard]] int velmoBtInitPage(Btree* pBt, MemPage* pPage, MemPage* pParent);

// Makes sure page 1 is held and carries the magic (a file of no pages is an empty database).
// Codes: VELMO_MALFORMED, the pager's fetch failures.
[[nodiscard]] int velmoBtHoldPageOne(Btree* pBt);
// Releases page 1 when no write transaction and no cursor needs it.
void velmoBtReleasePageOneIfUnused(Btree* pBt);

// Takes a page for reuse from the free list, or appends one. *ppPage is the page, writable,
// holding one reference, its parse state cleared; *pPgno its number. Codes: VELMO_MALFORMED (a
// damaged free list: a free-page count that does not fit the file, a trunk or leaf that was
// seen in use), VELMO_DB_FULL (the file would exceed its largest size), VELMO_NO_MEMORY, pager
// failures.
[[nodiscard]] int velmoBtAllocatePage(Btree* pBt, MemPage** ppPage, Pgno* pPgno);

// Puts page pPage (numbered above 2, referenced by the caller, who still releases it) on the
// free list; its parse state and parent reference are dropped. Codes: VELMO_MALFORMED (the page
// is already free or a tree's root, the free-page count does not fit the file, a damaged head
// trunk), VELMO_NO_MEMORY, pager failures.
[[nodiscard]] int velmoBtFreePage(Btree* pBt, MemPage* pPage);

// Copies amt payload bytes (key then data) from payload offset `offset` of pCell into pBuf,
// following the overflow chain. Codes: VELMO_MALFORMED (the chain ends early or leaves the
// file), fetch failures; the bytes not reached are then zero.
[[nodiscard]] int velmoBtReadPayload(Btree* pBt, const uint8_t* pCell, int offset, int amt,
                                     uint8_t* pBuf);
