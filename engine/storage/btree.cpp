#include "btree.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "btree_int.h"
#include "util.h"

// A page changed by rebalancing is redistributed when it has at least this many free bytes
// (half a page), and the right-most page of a split is topped up to at least kHalfUsable bytes.
constexpr int kUnderfullFree = 512;
constexpr int kHalfUsable = 508;

// Cached pages beyond which a descent asks for its next page ahead: about what a CPU's caches hold.
constexpr int kHintPages = 4096;

// Up to three old siblings are merged into at most five new pages per rebalanced level: the
// cells of three full pages, two dividers and one cell that did not fit need no more.
constexpr int kMaxOld = 3;
constexpr int kMaxNew = 5;
constexpr int kMaxGathered = kMaxOld * VELMO_CELL_SLOTS + kMaxOld - 1;

// ---------------------------------------------------------------------------------------------
// Pages and their parsed form
//
// A MemPage sits in the pager's extra bytes right behind the 1024-byte image, so the image is
// always found from the MemPage's own address and nothing in the MemPage points at it: the
// pager zeroes these bytes whenever it reloads or restores the page, and a zeroed MemPage is
// simply an unparsed page. Private copies made while rebalancing use the same layout.

static Pgno pageNumber(MemPage* pPage) {
  return velmopager_page_no(velmoBtPageData(pPage));
}

// A private page image with its parsed form, laid out like a cached page.
struct PageCopy {
  uint8_t aImage[VELMO_PAGE_SIZE];
  MemPage page;
};
static_assert(offsetof(PageCopy, page) == VELMO_PAGE_SIZE);
static_assert(std::is_trivial_v<PageCopy>);

MemPage* velmoBtPageOf(void* pData) {
  MemPage* pPage = static_cast<MemPage*>(velmopager_extra(pData));
  VELMO_ASSERT(reinterpret_cast<uintptr_t>(pPage) % alignof(MemPage) == 0);
  return pPage;
}

int velmoBtGetPage(Btree* pBt, Pgno pgno, MemPage** ppPage) {
  *ppPage = nullptr;
  if (pgno == 0) return VELMO_MALFORMED;
  void* pData = nullptr;
  int rc = velmopager_fetch(pBt->pPager, pgno, &pData);
  if (rc == VELMO_OK) *ppPage = velmoBtPageOf(pData);
  return rc;
}

void velmoBtReleasePage(MemPage* pPage) {
  if (pPage != nullptr) velmopager_release(velmoBtPageData(pPage));
}

// The pager calls this when a page's last reference goes, and when it is about to void the parse
// of a page still referenced (its data restored by a rollback): the page gives up its reference
// to its parent, so a referenced page keeps exactly its ancestry cached and a voided parse
// holds nothing.
static void pageReleaseHook(void* pData) {
  MemPage* pPage = velmoBtPageOf(pData);
  MemPage* pParent = pPage->pParent;
  if (pParent != nullptr) {
    pPage->pParent = nullptr;
    velmopager_release(velmoBtPageData(pParent));
  }
}

// Forgets the parse of a page whose image stops being a tree page (freed, reused, rewritten as
// a trunk) and drops its parent reference.
static void zapPage(MemPage* pPage) {
  MemPage* pParent = pPage->pParent;
  pPage->pParent = nullptr;
  pPage->parsed = false;
  pPage->checked = false;
  pPage->roleEpoch = 0;
  pPage->isOverfull = false;
  pPage->nCell = 0;
  pPage->nFree = 0;
  if (pParent != nullptr) velmoBtReleasePage(pParent);
}

// True when pCell lies in the page's own image (rather than in storage held elsewhere while
// the page is overfull).
static bool inImage(const MemPage* pPage, const uint8_t* pCell) {
  const uint8_t* a = velmoBtPageData(pPage);
  return pCell >= a + VELMO_PAGE_HEADER && pCell < a + VELMO_PAGE_SIZE;
}

// True when pPage is pAncestor or lies below it on the parent chain; *pDepth (may be null)
// receives the chain's length from pPage up to its root.
static bool onParentChain(MemPage* pPage, const MemPage* pAncestor, int* pDepth) {
  bool found = false;
  int depth = 0;
  for (MemPage* p = pPage; p != nullptr; p = p->pParent) {
    if (p == pAncestor) found = true;
    depth++;
  }
  if (pDepth != nullptr) *pDepth = depth;
  return found;
}

// ---------------------------------------------------------------------------------------------
// Page roles
//
// No page carries a type marker, so a damaged file can name one page from two places: a child
// pointer leading into a free page or into another tree's root, a free-list entry naming a page
// in use, two overflow chains sharing pages, a chain or free list that loops. While the file is
// locked the B-tree remembers, per page, the role it was last seen in: parsed as a root or as a
// child page, read as an overflow page, found on or put on the free list. Every use checks that
// role first: a page is parsed as a tree page or read as an overflow page only when it was seen
// in no other role, handed out only when not seen in use, and freed only when neither free
// already nor a root. A damaged file thus gets VELMO_MALFORMED from the first use that
// contradicts an earlier one, before a page can be handed out twice; an honest file never meets
// a refusal. A page met in two roles stays refused for every use (and every change through a
// cursor already on it) until the roles are forgotten. An overflow page also remembers what led
// to it: the page before it in its chain, or for a chain's first page a digest of the cell that
// owns the chain (its lengths and local payload, which stay the same wherever the cell moves), so
// two chains sharing a page are told apart from one chain read twice. What was never seen cannot
// be checked: a free-list entry naming a page of a tree not yet visited is refused only once
// something reaches that page again.
//
// The map is forgotten when the lock is taken anew (another process may have changed the file
// meanwhile) and when a rollback brings back older content. It costs one byte per page (five
// for overflow links) and one lookup per overflow read, allocation and free. Entering a tree
// page is on every cursor's path, so a parsed page also keeps the role it claimed and the
// epoch of the map it claimed it in: while both match, nothing is looked up. Whatever turns a
// page's role into another one drops that copy (freeing and handing out forget the page's parse;
// marking a conflict drops the copy of a cached page).

constexpr uint8_t kRoleUnknown = 0;
constexpr uint8_t kRoleFree = 1;      // a free-list trunk or leaf
constexpr uint8_t kRoleChild = 2;     // a tree page below some root (or handed out, not yet placed)
constexpr uint8_t kRoleRoot = 3;      // the root of a tree
constexpr uint8_t kRoleOverflow = 4;  // a page of an overflow chain
constexpr uint8_t kRoleConflict = 5;  // met in two roles: damage, refused for every use

static uint8_t pageRole(const Btree* pBt, Pgno pgno) {
  return pgno < static_cast<Pgno>(pBt->nPageRole) ? pBt->aPageRole[pgno] : kRoleUnknown;
}

// Records the role of page pgno, growing the map as the file grows.
static int setPageRole(Btree* pBt, Pgno pgno, uint8_t role) {
  if (pgno >= static_cast<Pgno>(pBt->nPageRole)) {
    if (role == kRoleUnknown) return VELMO_OK;
    if (pgno > VELMO_MAX_PAGE) return VELMO_MALFORMED;
    int64_t want = static_cast<int64_t>(pgno) + 64;
    if (want < 2 * static_cast<int64_t>(pBt->nPageRole)) want = 2 * static_cast<int64_t>(pBt->nPageRole);
    if (want > VELMO_MAX_PAGE + 1) want = VELMO_MAX_PAGE + 1;
    int n = static_cast<int>(want);
    uint32_t* aLink =
        static_cast<uint32_t*>(velmoMemRealloc(pBt->aPageLink, n * static_cast<int>(sizeof(uint32_t))));
    if (aLink == nullptr) return VELMO_NO_MEMORY;
    pBt->aPageLink = aLink;
    uint8_t* aNew = static_cast<uint8_t*>(velmoMemRealloc(pBt->aPageRole, n));
    if (aNew == nullptr) return VELMO_NO_MEMORY;
    memset(aNew + pBt->nPageRole, 0, n - pBt->nPageRole);
    pBt->aPageRole = aNew;
    pBt->nPageRole = n;
  }
  pBt->aPageRole[pgno] = role;
  return VELMO_OK;
}

// Marks page pgno (inside the map) as met in two roles, dropping a cached page's copy of its
// claim so that the next use looks the role up. Returns VELMO_MALFORMED.
static int markConflict(Btree* pBt, Pgno pgno) {
  pBt->aPageRole[pgno] = kRoleConflict;
  void* pData = velmopager_fetch_cached(pBt->pPager, pgno);
  if (pData != nullptr) {
    velmoBtPageOf(pData)->roleEpoch = 0;
    velmopager_release(pData);
  }
  return VELMO_MALFORMED;
}

// Records that page pgno is used in `role`. VELMO_MALFORMED when it was seen in another, and
// the page is then marked as met in two.
static int claimPage(Btree* pBt, Pgno pgno, uint8_t role) {
  uint8_t was = pageRole(pBt, pgno);
  if (was == role) return VELMO_OK;
  if (was == kRoleUnknown) return setPageRole(pBt, pgno, role);
  return markConflict(pBt, pgno);
}

// What leads to an overflow page: the chain's previous page, or for its first page a digest of
// the owning cell (bit 31 set, so it never equals a page number).
static uint32_t cellDigest(const uint8_t* pCell) {
  uint32_t h = 2166136261u;
  for (int i = 4; i < VELMO_MAX_CELL_SIZE - 4; i++) {
    if (i == 6) i = 8;  // nextCell changes whenever the page is relinked
    h = (h ^ pCell[i]) * 16777619u;
  }
  return h | 0x80000000u;
}

// Claims page pgno as an overflow page reached through `link`; VELMO_MALFORMED when it was seen
// in another role or reached through another link (two chains sharing it).
static int claimOverflowPage(Btree* pBt, Pgno pgno, uint32_t link) {
  uint8_t was = pageRole(pBt, pgno);
  int rc = claimPage(pBt, pgno, kRoleOverflow);
  if (rc != VELMO_OK) return rc;
  if (was == kRoleUnknown) {
    pBt->aPageLink[pgno] = link;
  } else if (pBt->aPageLink[pgno] != link) {
    return markConflict(pBt, pgno);
  }
  return VELMO_OK;
}

static void forgetPageRoles(Btree* pBt) {
  if (pBt->aPageRole != nullptr) memset(pBt->aPageRole, 0, pBt->nPageRole);
  if (++pBt->roleEpoch == 0) pBt->roleEpoch = 1;
}

// Claims a tree page (kRoleRoot or kRoleChild) in the map and keeps a copy of the claim in the
// page. Callers test the copy first; this is the rarer path, kept out of their way.
static int claimTreePage(Btree* pBt, MemPage* pPage, uint8_t role) {
  int rc = claimPage(pBt, pageNumber(pPage), role);
  if (rc == VELMO_OK) {
    pPage->role = role;
    pPage->roleEpoch = pBt->roleEpoch;
  }
  return rc;
}

// Walks the cell chain into apCell. Every offset lies in 8..1008, is a multiple of 4 and its
// cell ends in the page; a chain of more cells than a page can hold (a loop among them) is
// damage, and so is an empty payload or one needing more overflow pages than the file has.
static int parseCells(Btree* pBt, MemPage* pPage, int* pCellBytes) {
  uint8_t* a = velmoBtPageData(pPage);
  int nPages = velmopager_page_total(pBt->pPager);
  int cellBytes = 0;
  for (int ofs = velmoGet16(a + 4); ofs != 0; ofs = velmoGet16(a + ofs + 6)) {
    if (ofs < VELMO_PAGE_HEADER || ofs > VELMO_PAGE_SIZE - 16 || ofs % 4 != 0) {
      return VELMO_MALFORMED;
    }
    if (pPage->nCell >= VELMO_MAX_CELLS) return VELMO_MALFORMED;
    uint8_t* pCell = a + ofs;
    int nPayload = velmoCellPayload(pCell);
    if (nPayload == 0 || velmoOverflowPages(nPayload) > nPages) return VELMO_MALFORMED;
    int size = velmoCellSize(pCell);
    if (ofs + size > VELMO_PAGE_SIZE) return VELMO_MALFORMED;
    pPage->apCell[pPage->nCell++] = pCell;
    cellBytes += size;
  }
  *pCellBytes = cellBytes;
  return VELMO_OK;
}

// Each child of a page is named once. A damaged page naming one twice would let a walk enter
// that subtree again and again; at most 64 children make the pairwise test cheap.
static int checkChildrenDistinct(const MemPage* pPage) {
  Pgno aChild[VELMO_CELL_SLOTS + 1];
  int nChild = 0;
  for (int i = 0; i <= pPage->nCell; i++) {
    Pgno child = i < pPage->nCell ? velmoCellLeftChild(pPage->apCell[i]) : velmoBtRightChild(pPage);
    if (child == 0) continue;
    for (int j = 0; j < nChild; j++) {
      if (aChild[j] == child) return VELMO_MALFORMED;
    }
    aChild[nChild++] = child;
  }
  return VELMO_OK;
}

// Walks the free-block chain: offsets in 8..1020, strictly ascending.
static int parseFreeBlocks(MemPage* pPage) {
  const uint8_t* a = velmoBtPageData(pPage);
  int ofs = velmoGet16(a + 6);
  while (ofs != 0) {
    if (ofs < VELMO_PAGE_HEADER || ofs > VELMO_PAGE_SIZE - 4) return VELMO_MALFORMED;
    pPage->nFree += velmoGet16(a + ofs);
    int next = velmoGet16(a + ofs + 2);
    if (next != 0 && next <= ofs) return VELMO_MALFORMED;
    ofs = next;
  }
  return VELMO_OK;
}

// Records the parent first (refusing a second, different parent and any parent chain that
// would loop or grow past the deepest possible tree), then parses the image once. A page that
// fails its checks is left unparsed, so every later parse fails again.
int velmoBtInitPage(Btree* pBt, MemPage* pPage, MemPage* pParent) {
  uint8_t role = pParent != nullptr ? kRoleChild : kRoleRoot;
  if (pPage->roleEpoch != pBt->roleEpoch || pPage->role != role) {
    int rc = claimTreePage(pBt, pPage, role);
    if (rc != VELMO_OK) return rc;
  }
  if (pPage->pParent != nullptr) {
    if (pPage->pParent != pParent) return VELMO_MALFORMED;
  } else if (pParent != nullptr) {
    int depth = 0;
    if (onParentChain(pParent, pPage, &depth) || depth >= VELMO_MAX_DEPTH) {
      return VELMO_MALFORMED;
    }
    velmopager_retain(velmoBtPageData(pParent));
    pPage->pParent = pParent;
  }
  if (pPage->parsed) return VELMO_OK;
  pPage->nCell = 0;
  pPage->nFree = 0;
  pPage->isOverfull = false;
  pPage->checked = false;
  int cellBytes = 0;
  int rc = parseCells(pBt, pPage, &cellBytes);
  if (rc == VELMO_OK) rc = parseFreeBlocks(pPage);
  if (rc == VELMO_OK) rc = checkChildrenDistinct(pPage);
  // An all-zero page (never written) is an empty page; otherwise cells and free blocks must
  // account for the whole cell area.
  if (rc == VELMO_OK && !(pPage->nCell == 0 && pPage->nFree == 0) &&
      pPage->nFree != VELMO_PAGE_USABLE - cellBytes) {
    rc = VELMO_MALFORMED;
  }
  if (rc != VELMO_OK) {
    pPage->nCell = 0;
    pPage->nFree = 0;
    return rc;
  }
  pPage->parsed = true;
  return VELMO_OK;
}

// Marks the 4-byte units [ofs, ofs + size) in aUsed; false when one is marked already.
static bool markUnits(uint8_t* aUsed, int ofs, int size) {
  for (int u = ofs / 4; u < (ofs + size) / 4; u++) {
    if (aUsed[u]) return false;
    aUsed[u] = 1;
  }
  return true;
}

// Before a page is changed: it must be parsed (a page whose parse was dropped no longer holds
// what apCell describes), and its header, cells and free blocks must not overlap and every free
// block must be a well-formed range. Parsing alone does not promise this, and writing into one
// cell of an overlapping pair would silently change the other's size fields. Checked once per
// parse: the tree code's own changes keep a sound page sound.
static int checkPageSound(MemPage* pPage) {
  if (!pPage->parsed) return VELMO_MALFORMED;
  if (pPage->checked) return VELMO_OK;
  uint8_t aUsed[VELMO_PAGE_SIZE / 4] = {};
  const uint8_t* a = velmoBtPageData(pPage);
  markUnits(aUsed, 0, VELMO_PAGE_HEADER);
  for (int i = 0; i < pPage->nCell; i++) {
    const uint8_t* pCell = pPage->apCell[i];
    if (!inImage(pPage, pCell)) continue;
    int ofs = static_cast<int>(pCell - a);
    int size = velmoCellSize(pCell);
    if (ofs % 4 != 0 || ofs + size > VELMO_PAGE_SIZE) return VELMO_MALFORMED;
    if (!markUnits(aUsed, ofs, size)) return VELMO_MALFORMED;
  }
  int ofs = velmoGet16(a + 6);
  while (ofs != 0) {
    if (ofs < VELMO_PAGE_HEADER || ofs > VELMO_PAGE_SIZE - 4) return VELMO_MALFORMED;
    int size = velmoGet16(a + ofs);
    int next = velmoGet16(a + ofs + 2);
    if (ofs % 4 != 0 || size < 4 || size % 4 != 0 || ofs + size > VELMO_PAGE_SIZE) {
      return VELMO_MALFORMED;
    }
    if (!markUnits(aUsed, ofs, size) || (next != 0 && next <= ofs)) return VELMO_MALFORMED;
    ofs = next;
  }
  pPage->checked = true;
  return VELMO_OK;
}

// Journals a page for a change. Once the pager has rolled the transaction back by itself (a
// failed journal write, recycling flush or allocation), a change would silently begin a new
// transaction holding only what follows; it is refused until the caller rolls back.
static int writablePage(Btree* pBt, void* pData) {
  if (!velmopager_in_write(pBt->pPager)) return VELMO_QUERY_ABORT;
  return velmopager_make_writable(pData);
}

// Journals a parsed tree page and checks that it is safe to change: sound, and not met in
// another role since it was parsed.
static int makeWritable(Btree* pBt, MemPage* pPage) {
  if (pPage->roleEpoch != pBt->roleEpoch && pageRole(pBt, pageNumber(pPage)) == kRoleConflict) {
    return VELMO_MALFORMED;
  }
  int rc = writablePage(pBt, velmoBtPageData(pPage));
  if (rc == VELMO_OK) rc = checkPageSound(pPage);
  return rc;
}

// Range checks for a page number read from a tree page: 0, the header page and the root of the
// schema table are never children, and nothing lies beyond the file.
static int checkChildPgno(Btree* pBt, Pgno pgno) {
  Pgno nPages = static_cast<Pgno>(velmopager_page_total(pBt->pPager));
  return (pgno <= 2 || pgno > nPages) ? VELMO_MALFORMED : VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Space on a page
//
// Cells and free blocks are whole multiples of 4 bytes. Insertions and removals change
// apCell and the free blocks only; relinkCells writes the chain back from apCell once the page
// is settled.

// Formats the page as an empty tree page: one free block covering the cell area.
static void resetPage(MemPage* pPage) {
  uint8_t* a = velmoBtPageData(pPage);
  memset(a, 0, VELMO_PAGE_SIZE);
  velmoPut16(a + 6, VELMO_PAGE_HEADER);
  velmoPut16(a + VELMO_PAGE_HEADER, VELMO_PAGE_USABLE);
  pPage->nCell = 0;
  pPage->nFree = VELMO_PAGE_USABLE;
  pPage->isOverfull = false;
}

// Moves every cell, in apCell order, to the start of the cell area and leaves one zeroed free
// block behind them.
static void compactPage(MemPage* pPage) {
  uint8_t* a = velmoBtPageData(pPage);
  uint8_t aTmp[VELMO_PAGE_SIZE];
  memset(aTmp, 0, sizeof aTmp);
  memcpy(aTmp, a, VELMO_PAGE_HEADER);
  int pc = VELMO_PAGE_HEADER;
  for (int i = 0; i < pPage->nCell; i++) {
    int size = velmoCellSize(pPage->apCell[i]);
    memcpy(aTmp + pc, pPage->apCell[i], size);
    velmoPut16(aTmp + pc + 6, static_cast<uint16_t>(i + 1 < pPage->nCell ? pc + size : 0));
    pPage->apCell[i] = a + pc;
    pc += size;
  }
  velmoPut16(aTmp + 4, static_cast<uint16_t>(pPage->nCell > 0 ? VELMO_PAGE_HEADER : 0));
  if (pc < VELMO_PAGE_SIZE) {
    velmoPut16(aTmp + 6, static_cast<uint16_t>(pc));
    velmoPut16(aTmp + pc, static_cast<uint16_t>(VELMO_PAGE_SIZE - pc));
  } else {
    velmoPut16(aTmp + 6, 0);
  }
  memcpy(a, aTmp, VELMO_PAGE_SIZE);
  pPage->nFree = VELMO_PAGE_SIZE - pc;
}

// Takes n bytes from the first free block that holds them (compacting once when none does) and
// returns their offset, or 0 when the page lacks the room or is overfull.
static int reserveSpace(MemPage* pPage, int n) {
  if (pPage->nFree < n || pPage->isOverfull) return 0;
  uint8_t* a = velmoBtPageData(pPage);
  for (int pass = 0; pass < 2; pass++) {
    int link = 6;
    for (int ofs = velmoGet16(a + 6); ofs != 0; ofs = velmoGet16(a + ofs + 2)) {
      int size = velmoGet16(a + ofs);
      if (size >= n) {
        int next = velmoGet16(a + ofs + 2);
        if (size == n) {
          velmoPut16(a + link, static_cast<uint16_t>(next));
        } else {
          velmoPut16(a + ofs + n, static_cast<uint16_t>(size - n));
          velmoPut16(a + ofs + n + 2, static_cast<uint16_t>(next));
          velmoPut16(a + link, static_cast<uint16_t>(ofs + n));
        }
        pPage->nFree -= n;
        return ofs;
      }
      link = ofs + 2;
    }
    if (pass == 0) compactPage(pPage);
  }
  return 0;
}

// Returns [ofs, ofs + n) to the ascending free-block chain, merging with a neighbour on
// either side. The bytes themselves are left as they are.
static void releaseSpace(MemPage* pPage, int ofs, int n) {
  uint8_t* a = velmoBtPageData(pPage);
  int prev = 0;
  int cur = velmoGet16(a + 6);
  while (cur != 0 && cur < ofs) {
    prev = cur;
    cur = velmoGet16(a + cur + 2);
  }
  if (prev != 0 && prev + velmoGet16(a + prev) == ofs) {
    int size = velmoGet16(a + prev) + n;
    if (cur != 0 && prev + size == cur) {
      size += velmoGet16(a + cur);
      velmoPut16(a + prev + 2, velmoGet16(a + cur + 2));
    }
    velmoPut16(a + prev, static_cast<uint16_t>(size));
  } else {
    int size = n;
    int next = cur;
    if (cur != 0 && ofs + n == cur) {
      size += velmoGet16(a + cur);
      next = velmoGet16(a + cur + 2);
    }
    velmoPut16(a + ofs, static_cast<uint16_t>(size));
    velmoPut16(a + ofs + 2, static_cast<uint16_t>(next));
    velmoPut16(a + (prev != 0 ? prev + 2 : 6), static_cast<uint16_t>(ofs));
  }
  pPage->nFree += n;
}

// Inserts a cell image of `size` bytes at index i. When the page lacks the room the page turns
// overfull and apCell[i] points at pCell itself, which must outlive the rebalance that follows.
static int placeCell(MemPage* pPage, int i, uint8_t* pCell, int size) {
  if (pPage->nCell >= VELMO_CELL_SLOTS || i < 0 || i > pPage->nCell) return VELMO_MALFORMED;
  int ofs = reserveSpace(pPage, size);
  memmove(&pPage->apCell[i + 1], &pPage->apCell[i], (pPage->nCell - i) * sizeof(uint8_t*));
  pPage->nCell++;
  if (ofs != 0) {
    memcpy(velmoBtPageData(pPage) + ofs, pCell, size);
    pPage->apCell[i] = velmoBtPageData(pPage) + ofs;
  } else {
    pPage->isOverfull = true;
    pPage->apCell[i] = pCell;
  }
  return VELMO_OK;
}

// Places n cells in order on a page just reset to empty, as n placeCell calls at the end would:
// each takes the start of the one free block, so the cells lie back to back from the start of
// the cell area and the rest stays one free block. VELMO_FLAW when they do not fit.
static int fillEmptyPage(MemPage* pPage, uint8_t* const* apCell, const int* aSize, int n) {
  if (pPage->nCell != 0 || pPage->nFree != VELMO_PAGE_USABLE || n < 0 || n > VELMO_CELL_SLOTS) {
    return VELMO_FLAW;
  }
  int total = 0;
  for (int i = 0; i < n; i++) total += aSize[i];
  if (total > VELMO_PAGE_USABLE) return VELMO_FLAW;
  uint8_t* a = velmoBtPageData(pPage);
  int pc = VELMO_PAGE_HEADER;
  for (int i = 0; i < n; i++) {
    memcpy(a + pc, apCell[i], aSize[i]);
    pPage->apCell[i] = a + pc;
    pc += aSize[i];
  }
  pPage->nCell = n;
  pPage->nFree = VELMO_PAGE_SIZE - pc;
  if (pc < VELMO_PAGE_SIZE) {
    velmoPut16(a + 6, static_cast<uint16_t>(pc));
    velmoPut16(a + pc, static_cast<uint16_t>(VELMO_PAGE_SIZE - pc));
    velmoPut16(a + pc + 2, 0);
  } else {
    velmoPut16(a + 6, 0);
  }
  return VELMO_OK;
}

// Removes cell i, returning its bytes to the free space when it lies in the image.
static int removeCell(MemPage* pPage, int i) {
  if (i < 0 || i >= pPage->nCell) return VELMO_MALFORMED;
  uint8_t* pCell = pPage->apCell[i];
  bool wasInImage = inImage(pPage, pCell);
  if (wasInImage)
    releaseSpace(pPage, static_cast<int>(pCell - velmoBtPageData(pPage)), velmoCellSize(pCell));
  memmove(&pPage->apCell[i], &pPage->apCell[i + 1], (pPage->nCell - i - 1) * sizeof(uint8_t*));
  pPage->nCell--;
  if (!wasInImage) {
    pPage->isOverfull = false;
    for (int j = 0; j < pPage->nCell; j++) {
      if (!inImage(pPage, pPage->apCell[j])) pPage->isOverfull = true;
    }
  }
  return VELMO_OK;
}

// Rewrites the on-page chain in apCell order.
static void relinkCells(MemPage* pPage) {
  VELMO_ASSERT(!pPage->isOverfull);
  uint8_t* a = velmoBtPageData(pPage);
  velmoPut16(a + 4, static_cast<uint16_t>(pPage->nCell > 0 ? pPage->apCell[0] - a : 0));
  for (int i = 0; i < pPage->nCell; i++) {
    int next = i + 1 < pPage->nCell ? static_cast<int>(pPage->apCell[i + 1] - a) : 0;
    velmoPut16(pPage->apCell[i] + 6, static_cast<uint16_t>(next));
  }
}

// Copies the in-memory form of pFrom (image, counts, cells) into pTo; cells inside pFrom's image
// move to the same offsets in pTo's, cells held elsewhere are shared.
static void copyPageForm(MemPage* pTo, const MemPage* pFrom) {
  memcpy(velmoBtPageData(pTo), velmoBtPageData(pFrom), VELMO_PAGE_SIZE);
  pTo->parsed = true;
  pTo->checked = pFrom->checked;
  pTo->nCell = pFrom->nCell;
  pTo->nFree = pFrom->nFree;
  pTo->isOverfull = pFrom->isOverfull;
  for (int i = 0; i < pFrom->nCell; i++) {
    uint8_t* pCell = pFrom->apCell[i];
    pTo->apCell[i] =
        inImage(pFrom, pCell) ? velmoBtPageData(pTo) + (pCell - velmoBtPageData(pFrom)) : pCell;
  }
}

// ---------------------------------------------------------------------------------------------
// The header page and transactions

int velmoBtHoldPageOne(Btree* pBt) {
  if (pBt->pageOne != nullptr) return VELMO_OK;
  void* pData = nullptr;
  int rc = velmopager_fetch(pBt->pPager, 1, &pData);
  if (rc != VELMO_OK) return rc;
  // A file shorter than one page is an empty database; anything longer must carry both magics
  // (the byte-swapped number included, which is simply a wrong number).
  const uint8_t* a = static_cast<const uint8_t*>(pData);
  if (velmopager_page_total(pBt->pPager) > 0 &&
      (memcmp(a, VELMO_MAGIC_TEXT, sizeof VELMO_MAGIC_TEXT) != 0 ||
       velmoGet32(a + VELMO_OFS_MAGIC_NUMBER) != VELMO_MAGIC_NUMBER)) {
    velmopager_release(pData);
    return VELMO_MALFORMED;
  }
  pBt->pageOne = static_cast<uint8_t*>(pData);
  // The lock may have been given up since the roles were seen, and the file changed: the pager's
  // epoch tells. Held all along (a run of short transactions), the roles still hold.
  uint32_t epoch = velmopager_lock_epoch(pBt->pPager);
  if (epoch != pBt->pagerEpoch) {
    forgetPageRoles(pBt);
    pBt->pagerEpoch = epoch;
  }
  return VELMO_OK;
}

void velmoBtReleasePageOneIfUnused(Btree* pBt) {
  if (pBt->inWrite || pBt->cursorList != nullptr || pBt->pageOne == nullptr) return;
  uint8_t* pData = pBt->pageOne;
  pBt->pageOne = nullptr;
  velmopager_release(pData);
}

int velmoBtOpen(const char* zPath, int nCache, Btree** ppBt) {
  *ppBt = nullptr;
  Btree* pBt = static_cast<Btree*>(velmoMemAlloc(sizeof(Btree)));
  if (pBt == nullptr) return VELMO_NO_MEMORY;
  int rc = velmopager_open_file(&pBt->pPager, zPath, nCache > 10 ? nCache : 10,
                                static_cast<int>(sizeof(MemPage)));
  if (rc != VELMO_OK) {
    velmoMemFree(pBt);
    return rc;
  }
  pBt->roleEpoch = 1;
  velmopager_set_release_hook(pBt->pPager, pageReleaseHook);
  velmopager_set_reinit_hook(pBt->pPager, pageReleaseHook);
  *ppBt = pBt;
  return VELMO_OK;
}

int velmoBtClose(Btree* pBt) {
  while (pBt->cursorList != nullptr) (void)velmoBtCloseCursor(pBt->cursorList);
  // The pager rolls back whatever is open when it closes; a rollback failure has nowhere to go.
  (void)velmoBtRollback(pBt);
  velmoBtReleasePageOneIfUnused(pBt);
  velmopager_close_file(pBt->pPager);
  velmoMemFree(pBt->pSpareCursor);
  velmoMemFree(pBt->pSpareBalance);
  velmoMemFree(pBt->aPageRole);
  velmoMemFree(pBt->aPageLink);
  velmoMemFree(pBt);
  return VELMO_OK;
}

int velmoBtSetCacheLimit(Btree* pBt, int nCache) {
  velmopager_set_cache_limit(pBt->pPager, nCache);
  return VELMO_OK;
}

void velmoBtHoldLock(Btree* pBt, bool hold) {
  velmopager_hold_lock(pBt->pPager, hold);
}

// Writes the magic into page 1 and formats page 2 as the empty schema tree. The rest of page 1
// is left as it is (zeros for a new file).
static int newDatabase(Btree* pBt) {
  int rc = writablePage(pBt, pBt->pageOne);
  if (rc != VELMO_OK) return rc;
  memcpy(pBt->pageOne, VELMO_MAGIC_TEXT, sizeof VELMO_MAGIC_TEXT);
  velmoPut32(pBt->pageOne + VELMO_OFS_MAGIC_NUMBER, VELMO_MAGIC_NUMBER);
  MemPage* pRoot = nullptr;
  rc = velmoBtGetPage(pBt, 2, &pRoot);
  if (rc == VELMO_OK) rc = writablePage(pBt, velmoBtPageData(pRoot));
  if (rc == VELMO_OK) resetPage(pRoot);
  velmoBtReleasePage(pRoot);
  return rc;
}

int velmoBtBeginWrite(Btree* pBt) {
  if (pBt->inWrite) return VELMO_LOGIC;
  int rc = velmoBtHoldPageOne(pBt);
  if (rc == VELMO_OK && velmopager_is_read_only(pBt->pPager)) rc = VELMO_READ_ONLY;
  if (rc == VELMO_OK) rc = velmopager_begin_write(pBt->pageOne);
  if (rc == VELMO_OK) {
    pBt->origPageCount = velmopager_page_total(pBt->pPager);
    if (pBt->origPageCount < 2) {
      rc = newDatabase(pBt);
      // Keep the pager's transaction in step with ours; the first failure is the one reported.
      if (rc != VELMO_OK) (void)velmopager_rollback_write(pBt->pPager);
    }
  }
  if (rc == VELMO_OK) {
    pBt->inWrite = true;
    pBt->ckptActive = false;
  }
  velmoBtReleasePageOneIfUnused(pBt);
  return rc;
}

// Every cursor gives up its page; it can then only be closed usefully. The content goes back to
// an earlier state, so the roles seen since no longer hold.
static void invalidateCursors(Btree* pBt) {
  forgetPageRoles(pBt);
  for (BtCursor* pCur = pBt->cursorList; pCur != nullptr; pCur = pCur->pNext) {
    if (pCur->pPage != nullptr) velmoBtReleasePage(pCur->pPage);
    pCur->pPage = nullptr;
  }
}

// A failed commit has rolled the transaction back, and so has a pager that already ended it by
// itself: the cursors stand on content that is gone, as after a rollback.
int velmoBtCommit(Btree* pBt) {
  if (!pBt->inWrite) return VELMO_LOGIC;
  int rc =
      velmopager_in_write(pBt->pPager) ? velmopager_commit_write(pBt->pPager) : VELMO_QUERY_ABORT;
  pBt->inWrite = false;
  pBt->ckptActive = false;
  if (rc != VELMO_OK) invalidateCursors(pBt);
  velmoBtReleasePageOneIfUnused(pBt);
  return rc;
}

int velmoBtRollback(Btree* pBt) {
  if (!pBt->inWrite) return VELMO_OK;
  pBt->inWrite = false;
  pBt->ckptActive = false;
  invalidateCursors(pBt);
  int rc = velmopager_rollback_write(pBt->pPager);
  velmoBtReleasePageOneIfUnused(pBt);
  return rc;
}

int velmoBtBeginCheckpoint(Btree* pBt) {
  if (!pBt->inWrite || pBt->ckptActive) return VELMO_LOGIC;
  int rc = velmopager_in_write(pBt->pPager) ? velmopager_checkpoint_begin(pBt->pPager)
                                            : VELMO_QUERY_ABORT;
  pBt->ckptActive = true;
  return rc;
}

int velmoBtCommitCheckpoint(Btree* pBt) {
  if (!pBt->ckptActive) return VELMO_OK;
  int rc = velmopager_checkpoint_commit(pBt->pPager);
  pBt->ckptActive = false;
  return rc;
}

// When the pager has rolled the whole transaction back by itself, undoing the statement cannot
// keep what came before it: that is reported, so the caller does not carry on as if it could.
int velmoBtRollbackCheckpoint(Btree* pBt) {
  if (!pBt->ckptActive) return VELMO_OK;
  invalidateCursors(pBt);
  int rc = velmopager_in_write(pBt->pPager) ? velmopager_checkpoint_rollback(pBt->pPager)
                                            : VELMO_QUERY_ABORT;
  pBt->ckptActive = false;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// The free list
//
// Freed pages go into the head trunk's leaf list while it has room, otherwise the freed page
// becomes the new head trunk. Allocation takes the most recently listed leaf, or the head trunk
// itself once its list is empty, or appends a page when the list is empty. Every page number
// read from the list is checked: pages 1 and 2 are never free, nothing lies beyond the file.

static bool isFreeablePgno(Btree* pBt, Pgno pgno) {
  return pgno > 2 && pgno <= static_cast<Pgno>(velmopager_page_total(pBt->pPager));
}

// The free-page count of page 1. Pages 1 and 2 are never free, so a count above the page count
// less 2 (a huge or, read as signed, negative one) is damage, and so is a count of 0 beside a
// non-empty list: taking a page would wrap it.
static int readFreeCount(Btree* pBt, bool listEmpty, uint32_t* pnFree) {
  *pnFree = velmoGet32(pBt->pageOne + VELMO_OFS_FREE_COUNT);
  int64_t nMax = static_cast<int64_t>(velmopager_page_total(pBt->pPager)) - 2;
  if (static_cast<int64_t>(*pnFree) > nMax || (*pnFree == 0 && !listEmpty)) return VELMO_MALFORMED;
  return VELMO_OK;
}

int velmoBtFreePage(Btree* pBt, MemPage* pPage) {
  Pgno pgno = pageNumber(pPage);
  uint8_t* pOne = pBt->pageOne;
  if (pgno <= 2) return VELMO_MALFORMED;
  // A page already free would be listed twice; a root would vanish from under its tree.
  uint8_t role = pageRole(pBt, pgno);
  if (role == kRoleFree || role == kRoleRoot || role == kRoleConflict) {
    return markConflict(pBt, pgno);
  }
  Pgno head = velmoGet32(pOne + VELMO_OFS_FREE_HEAD);
  uint32_t nFree = 0;
  int rc = readFreeCount(pBt, head == 0, &nFree);
  // The freed page is counted now, so the count may reach the page count less 2 but not pass it.
  if (rc == VELMO_OK && static_cast<int64_t>(nFree) + 1 >
                            static_cast<int64_t>(velmopager_page_total(pBt->pPager)) - 2) {
    rc = VELMO_MALFORMED;
  }
  if (rc == VELMO_OK && head != 0 && (!isFreeablePgno(pBt, head) || head == pgno)) {
    rc = VELMO_MALFORMED;
  }
  if (rc == VELMO_OK && head != 0) rc = claimPage(pBt, head, kRoleFree);
  if (rc == VELMO_OK) rc = setPageRole(pBt, pgno, kRoleFree);
  if (rc == VELMO_OK) rc = writablePage(pBt, pOne);
  if (rc != VELMO_OK) return rc;
  zapPage(pPage);
  velmoPut32(pOne + VELMO_OFS_FREE_COUNT, nFree + 1);
  if (head != 0) {
    MemPage* pTrunk = nullptr;
    rc = velmoBtGetPage(pBt, head, &pTrunk);
    if (rc != VELMO_OK) return rc;
    uint8_t* t = velmoBtPageData(pTrunk);
    uint32_t nLeaf = velmoGet32(t + 4);
    if (nLeaf > VELMO_TRUNK_LEAF_MAX) rc = VELMO_MALFORMED;
    if (rc == VELMO_OK && nLeaf < VELMO_TRUNK_LEAF_MAX) {
      rc = writablePage(pBt, t);
      if (rc == VELMO_OK) {
        zapPage(pTrunk);
        velmoPut32(t + 8 + 4 * nLeaf, pgno);
        velmoPut32(t + 4, nLeaf + 1);
        // A leaf's content is undefined, so its unwritten changes need not reach the file.
        // Two exceptions: a page appended in this transaction must still be written, or the
        // file would end before a page the free list names; and inside a checkpoint the page
        // may come back to life with the changes made before the checkpoint, which a rollback
        // of the checkpoint keeps and the commit must then write.
        if (static_cast<int>(pgno) <= pBt->origPageCount && !pBt->ckptActive) {
          velmopager_forget_changes(pBt->pPager, pgno);
        }
      }
      velmoBtReleasePage(pTrunk);
      return rc;
    }
    velmoBtReleasePage(pTrunk);
    if (rc != VELMO_OK) return rc;
  }
  uint8_t* a = velmoBtPageData(pPage);
  rc = writablePage(pBt, a);
  if (rc != VELMO_OK) return rc;
  velmoPut32(a, head);
  memset(a + 4, 0, VELMO_PAGE_SIZE - 4);
  velmoPut32(pOne + VELMO_OFS_FREE_HEAD, pgno);
  return VELMO_OK;
}

// Fetches page pgno and makes it writable; *ppPage is null on failure.
static int getWritablePage(Btree* pBt, Pgno pgno, MemPage** ppPage) {
  int rc = velmoBtGetPage(pBt, pgno, ppPage);
  if (rc == VELMO_OK) rc = writablePage(pBt, velmoBtPageData(*ppPage));
  if (rc != VELMO_OK) {
    velmoBtReleasePage(*ppPage);
    *ppPage = nullptr;
  }
  return rc;
}

// Takes the head trunk's last leaf, or the trunk itself when it lists none. Neither may be a
// page seen in use: the list would hand it out a second time.
static int allocateFromFreeList(Btree* pBt, Pgno head, MemPage** ppPage, Pgno* pPgno) {
  uint8_t* pOne = pBt->pageOne;
  uint32_t nFree = 0;
  int rc = readFreeCount(pBt, false, &nFree);
  if (rc == VELMO_OK) rc = claimPage(pBt, head, kRoleFree);
  if (rc != VELMO_OK) return rc;
  MemPage* pTrunk = nullptr;
  rc = getWritablePage(pBt, head, &pTrunk);
  if (rc != VELMO_OK) return rc;
  uint8_t* t = velmoBtPageData(pTrunk);
  uint32_t nLeaf = velmoGet32(t + 4);
  Pgno leaf = nLeaf >= 1 && nLeaf <= VELMO_TRUNK_LEAF_MAX ? velmoGet32(t + 8 + 4 * (nLeaf - 1)) : 0;
  if (nLeaf > VELMO_TRUNK_LEAF_MAX || (nLeaf > 0 && (!isFreeablePgno(pBt, leaf) || leaf == head))) {
    rc = VELMO_MALFORMED;
  }
  if (rc == VELMO_OK && nLeaf > 0) rc = claimPage(pBt, leaf, kRoleFree);
  if (rc == VELMO_OK) rc = writablePage(pBt, pOne);
  if (rc != VELMO_OK) {
    velmoBtReleasePage(pTrunk);
    return rc;
  }
  velmoPut32(pOne + VELMO_OFS_FREE_COUNT, nFree - 1);
  zapPage(pTrunk);
  if (nLeaf == 0) {
    velmoPut32(pOne + VELMO_OFS_FREE_HEAD, velmoGet32(t));
    *ppPage = pTrunk;
    *pPgno = head;
    return VELMO_OK;
  }
  velmoPut32(t + 4, nLeaf - 1);
  velmoBtReleasePage(pTrunk);
  // The leaf is journaled like any page. Its content is worthless only if it was already free
  // when the transaction (or the checkpoint) began; a page freed since then still holds what a
  // rollback must bring back, and skipping its journal copy would lose it.
  MemPage* pLeaf = nullptr;
  rc = getWritablePage(pBt, leaf, &pLeaf);
  if (rc != VELMO_OK) return rc;
  zapPage(pLeaf);
  *ppPage = pLeaf;
  *pPgno = leaf;
  return VELMO_OK;
}

// The page handed out counts as a child page until its caller makes it a root or an overflow
// page, so it is not handed out again while in use.
int velmoBtAllocatePage(Btree* pBt, MemPage** ppPage, Pgno* pPgno) {
  *ppPage = nullptr;
  *pPgno = 0;
  Pgno head = velmoGet32(pBt->pageOne + VELMO_OFS_FREE_HEAD);
  MemPage* pPage = nullptr;
  Pgno pgno = 0;
  int rc = VELMO_OK;
  if (head != 0) {
    if (!isFreeablePgno(pBt, head)) return VELMO_MALFORMED;
    rc = allocateFromFreeList(pBt, head, &pPage, &pgno);
  } else {
    pgno = static_cast<Pgno>(velmopager_page_total(pBt->pPager)) + 1;
    if (pgno > VELMO_MAX_PAGE) return VELMO_DB_FULL;
    rc = getWritablePage(pBt, pgno, &pPage);
    if (rc == VELMO_OK) zapPage(pPage);
  }
  if (rc == VELMO_OK) rc = setPageRole(pBt, pgno, kRoleChild);
  if (rc != VELMO_OK) {
    velmoBtReleasePage(pPage);
    return rc;
  }
  *ppPage = pPage;
  *pPgno = pgno;
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Payload
//
// A payload is the key followed by the data. Its first 236 bytes live in the cell; the rest is
// spread over the overflow chain, 1020 bytes per page. A chain is followed for no more pages than
// the payload length asks for, so a looping chain cannot hold a reader.

// Fetches the overflow page `pgno` as the `nth` page (from 0) of a chain of nMax pages, reached
// through `link` (see cellDigest).
static int getOverflowPage(Btree* pBt, Pgno pgno, uint32_t link, int nth, int nMax,
                           void** ppData) {
  *ppData = nullptr;
  if (pgno == 0 || nth >= nMax || !isFreeablePgno(pBt, pgno)) return VELMO_MALFORMED;
  int rc = claimOverflowPage(pBt, pgno, link);
  if (rc != VELMO_OK) return rc;
  return velmopager_fetch(pBt->pPager, pgno, ppData);
}

int velmoBtReadPayload(Btree* pBt, const uint8_t* pCell, int offset, int amt, uint8_t* pBuf) {
  int nPayload = velmoCellPayload(pCell);
  uint8_t* pOut = pBuf;
  int rc = VELMO_OK;
  if (offset < VELMO_LOCAL_PAYLOAD_MAX) {
    int n = amt < VELMO_LOCAL_PAYLOAD_MAX - offset ? amt : VELMO_LOCAL_PAYLOAD_MAX - offset;
    memcpy(pOut, pCell + VELMO_CELL_HEADER + offset, n);
    pOut += n;
    offset += n;
    amt -= n;
  }
  Pgno next = amt > 0 ? velmoGet32(pCell + VELMO_MAX_CELL_SIZE - 4) : 0;
  uint32_t link = amt > 0 ? cellDigest(pCell) : 0;
  int nMax = velmoOverflowPages(nPayload);
  int pageStart = VELMO_LOCAL_PAYLOAD_MAX;  // payload offset of the current page's first byte
  for (int nth = 0; amt > 0; nth++) {
    void* pData = nullptr;
    rc = getOverflowPage(pBt, next, link, nth, nMax, &pData);
    if (rc != VELMO_OK) break;
    const uint8_t* o = static_cast<const uint8_t*>(pData);
    if (offset < pageStart + VELMO_OVERFLOW_PAYLOAD) {
      int from = offset - pageStart;
      int n = amt < VELMO_OVERFLOW_PAYLOAD - from ? amt : VELMO_OVERFLOW_PAYLOAD - from;
      memcpy(pOut, o + 4 + from, n);
      pOut += n;
      offset += n;
      amt -= n;
    }
    link = next;
    next = velmoGet32(o);
    velmopager_release(pData);
    pageStart += VELMO_OVERFLOW_PAYLOAD;
  }
  if (amt > 0) memset(pOut, 0, amt);
  return rc;
}

// compareCellKey past its first eight bytes, which are equal or not there.
static int compareCellKeyRest(Btree* pBt, const uint8_t* pCell, const uint8_t* pKey, int nKey,
                              int nCellKey, int* pRes) {
  *pRes = 0;
  int n = nKey < nCellKey ? nKey : nCellKey;
  int nLocal = n < VELMO_LOCAL_PAYLOAD_MAX ? n : VELMO_LOCAL_PAYLOAD_MAX;
  int c = memcmp(pCell + VELMO_CELL_HEADER, pKey, nLocal);
  if (c != 0 || nLocal == n) {  // decided within the page, as nearly always
    *pRes = c != 0 ? c : nCellKey - nKey;
    return VELMO_OK;
  }
  int done = nLocal;
  Pgno next = velmoGet32(pCell + VELMO_MAX_CELL_SIZE - 4);
  uint32_t link = 0;
  int nMax = velmoOverflowPages(velmoCellPayload(pCell));
  for (int nth = 0; c == 0 && done < n; nth++) {
    if (nth == 0) link = cellDigest(pCell);
    void* pData = nullptr;
    int rc = getOverflowPage(pBt, next, link, nth, nMax, &pData);
    if (rc != VELMO_OK) return rc == VELMO_DISK_IO || rc == VELMO_NO_MEMORY ? rc : VELMO_MALFORMED;
    const uint8_t* o = static_cast<const uint8_t*>(pData);
    int chunk = n - done < VELMO_OVERFLOW_PAYLOAD ? n - done : VELMO_OVERFLOW_PAYLOAD;
    c = memcmp(o + 4, pKey + done, chunk);
    done += chunk;
    link = next;
    next = velmoGet32(o);
    velmopager_release(pData);
  }
  *pRes = c != 0 ? c : nCellKey - nKey;
  return VELMO_OK;
}

// *pRes = sign of (the cell's key less its last nIgnore bytes) against pKey, compared in place.
// Two record numbers, as nearly every table seek compares, or two longer keys that differ in
// their first eight bytes, as nearly all do, are decided here; the rest goes the long way.
[[gnu::always_inline]] static inline int compareCellKey(Btree* pBt, const uint8_t* pCell,
                                                        const uint8_t* pKey, int nKey, int nIgnore,
                                                        int* pRes) {
  int nCellKey = velmoCellKeySize(pCell) - nIgnore;
  if (nCellKey < 0) nCellKey = 0;
  if (nKey == 4 && nCellKey == 4) {
    uint32_t a = velmoGetBig32(pCell + VELMO_CELL_HEADER);
    uint32_t b = velmoGetBig32(pKey);
    *pRes = (a > b) - (a < b);
    return VELMO_OK;
  }
  if (nKey >= 8 && nCellKey >= 8) {
    uint64_t a = velmoGetBig64(pCell + VELMO_CELL_HEADER);
    uint64_t b = velmoGetBig64(pKey);
    if (a != b) {
      *pRes = a < b ? -1 : 1;
      return VELMO_OK;
    }
  }
  return compareCellKeyRest(pBt, pCell, pKey, nKey, nCellKey, pRes);
}

// Copies payload bytes [from, from + n) of (key, data) to pOut.
static void copyPayload(uint8_t* pOut, const uint8_t* pKey, int nKey, const uint8_t* pData,
                        int from, int n) {
  if (from < nKey) {
    int k = n < nKey - from ? n : nKey - from;
    memcpy(pOut, pKey + from, k);
    pOut += k;
    from += k;
    n -= k;
  }
  if (n > 0) memcpy(pOut, pData + (from - nKey), n);
}

// Frees the overflow chain of a cell and zeroes its link. A page of the chain seen in another
// role, or already freed (by this chain looping or by another chain sharing it), stops the walk
// with VELMO_MALFORMED before it can be freed twice. With aSeen, every page is also marked
// there, and a page met twice is damage.
static int freeOverflowChain(Btree* pBt, uint8_t* pCell, uint8_t* aSeen) {
  int nMax = velmoOverflowPages(velmoCellPayload(pCell));
  if (nMax == 0) return VELMO_OK;
  Pgno next = velmoGet32(pCell + VELMO_MAX_CELL_SIZE - 4);
  uint32_t link = cellDigest(pCell);
  velmoPut32(pCell + VELMO_MAX_CELL_SIZE - 4, 0);
  for (int nth = 0; next != 0 && nth < nMax; nth++) {
    if (!isFreeablePgno(pBt, next)) return VELMO_MALFORMED;
    if (aSeen != nullptr) {
      if (aSeen[next / 8] & (1 << (next % 8))) return VELMO_MALFORMED;
      aSeen[next / 8] |= static_cast<uint8_t>(1 << (next % 8));
    }
    int rc = claimOverflowPage(pBt, next, link);
    if (rc != VELMO_OK) return rc;
    MemPage* pOvfl = nullptr;
    rc = velmoBtGetPage(pBt, next, &pOvfl);
    if (rc != VELMO_OK) return rc;
    link = next;
    next = velmoGet32(velmoBtPageData(pOvfl));
    rc = velmoBtFreePage(pBt, pOvfl);
    velmoBtReleasePage(pOvfl);
    if (rc != VELMO_OK) return rc;
  }
  return VELMO_OK;
}

// Builds the cell for (key, data) in aCell (VELMO_MAX_CELL_SIZE bytes), allocating and filling
// its overflow pages; *pSize is the cell's size on a page. Padding and the unused tail of the
// last overflow page are zeroed, so no stale bytes reach the file. On failure the pages taken
// so far are freed again.
static int buildCell(Btree* pBt, const uint8_t* pKey, int nKey, const uint8_t* pData, int nData,
                     uint8_t* aCell, int* pSize) {
  memset(aCell, 0, VELMO_MAX_CELL_SIZE);
  velmoPut16(aCell + 4, static_cast<uint16_t>(nKey & 0xFFFF));
  aCell[8] = static_cast<uint8_t>(nKey >> 16);
  aCell[9] = static_cast<uint8_t>(nData >> 16);
  velmoPut16(aCell + 10, static_cast<uint16_t>(nData & 0xFFFF));
  int nPayload = nKey + nData;
  int nLocal = nPayload < VELMO_LOCAL_PAYLOAD_MAX ? nPayload : VELMO_LOCAL_PAYLOAD_MAX;
  copyPayload(aCell + VELMO_CELL_HEADER, pKey, nKey, pData, 0, nLocal);
  *pSize = velmoCellSize(aCell);
  int rc = VELMO_OK;
  uint8_t* pLink = aCell + VELMO_MAX_CELL_SIZE - 4;
  uint32_t link = nLocal < nPayload ? cellDigest(aCell) : 0;
  MemPage* pPrev = nullptr;
  for (int done = nLocal; done < nPayload;) {
    MemPage* pOvfl = nullptr;
    Pgno pgno = 0;
    rc = velmoBtAllocatePage(pBt, &pOvfl, &pgno);
    if (rc == VELMO_OK) rc = setPageRole(pBt, pgno, kRoleOverflow);
    if (rc != VELMO_OK) {
      velmoBtReleasePage(pOvfl);
      break;
    }
    pBt->aPageLink[pgno] = link;
    link = pgno;
    velmoPut32(pLink, pgno);
    velmoBtReleasePage(pPrev);
    uint8_t* o = velmoBtPageData(pOvfl);
    memset(o, 0, VELMO_PAGE_SIZE);
    int n = nPayload - done < VELMO_OVERFLOW_PAYLOAD ? nPayload - done : VELMO_OVERFLOW_PAYLOAD;
    copyPayload(o + 4, pKey, nKey, pData, done, n);
    done += n;
    pPrev = pOvfl;
    pLink = o;
  }
  velmoBtReleasePage(pPrev);
  if (rc != VELMO_OK) (void)freeOverflowChain(pBt, aCell, nullptr);  // the first failure wins
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Cursors: opening, closing, moving
//
// A cursor holds one reference to its page, and through the parent references the whole path
// up to the root. Moving down checks the child's number and refuses a child that is already on
// the path (initPage), so a damaged file cannot make a path loop.

// A tree's lock count: -1 while a write cursor is open on it, else its open read cursors. Found by
// walking the open cursors, of which a statement has a handful.
static int lockCount(const Btree* pBt, Pgno iRoot) {
  int n = 0;
  for (const BtCursor* c = pBt->cursorList; c != nullptr; c = c->pNext) {
    if (c->rootPgno != iRoot) continue;
    if (c->writable) return -1;
    n++;
  }
  return n;
}

// A root must be a tree page: not the header page, and inside the file unless the file is
// still empty (the schema root of a new database reads as an empty page).
static int checkRootPgno(Btree* pBt, Pgno iRoot) {
  Pgno nPages = static_cast<Pgno>(velmopager_page_total(pBt->pPager));
  return (iRoot < 2 || iRoot > (nPages > 2 ? nPages : 2)) ? VELMO_MALFORMED : VELMO_OK;
}

static int getRootPage(Btree* pBt, Pgno iRoot, MemPage** ppPage) {
  int rc = checkRootPgno(pBt, iRoot);
  if (rc == VELMO_OK) rc = velmoBtGetPage(pBt, iRoot, ppPage);
  if (rc == VELMO_OK) rc = velmoBtInitPage(pBt, *ppPage, nullptr);
  if (rc != VELMO_OK) {
    velmoBtReleasePage(*ppPage);
    *ppPage = nullptr;
  }
  return rc;
}

int velmoBtOpenCursor(Btree* pBt, Pgno iRoot, int wrFlag, BtCursor** ppCur) {
  *ppCur = nullptr;
  int rc = velmoBtHoldPageOne(pBt);
  if (rc != VELMO_OK) return rc;
  BtCursor* pCur = pBt->pSpareCursor;
  if (pCur != nullptr) {
    pBt->pSpareCursor = nullptr;
    memset(pCur, 0, sizeof *pCur);
  } else {
    pCur = static_cast<BtCursor*>(velmoMemAlloc(sizeof(BtCursor)));
    if (pCur == nullptr) rc = VELMO_NO_MEMORY;
  }
  if (rc == VELMO_OK) rc = getRootPage(pBt, iRoot, &pCur->pPage);
  if (rc == VELMO_OK) {
    int n = lockCount(pBt, iRoot);
    if (n < 0 || (n > 0 && wrFlag)) rc = VELMO_TABLE_LOCKED;
  }
  if (rc != VELMO_OK) {
    if (pCur != nullptr) velmoBtReleasePage(pCur->pPage);
    velmoMemFree(pCur);
    velmoBtReleasePageOneIfUnused(pBt);
    return rc;
  }
  pCur->pBt = pBt;
  pCur->rootPgno = iRoot;
  pCur->writable = wrFlag != 0;
  pCur->pNext = pBt->cursorList;
  if (pBt->cursorList != nullptr) pBt->cursorList->pPrev = pCur;
  pBt->cursorList = pCur;
  *ppCur = pCur;
  return VELMO_OK;
}

int velmoBtCloseCursor(BtCursor* pCur) {
  Btree* pBt = pCur->pBt;
  if (pCur->pPrev != nullptr)
    pCur->pPrev->pNext = pCur->pNext;
  else
    pBt->cursorList = pCur->pNext;
  if (pCur->pNext != nullptr) pCur->pNext->pPrev = pCur->pPrev;
  velmoBtReleasePage(pCur->pPage);
  velmoBtReleasePageOneIfUnused(pBt);
  if (pBt->pSpareCursor == nullptr) {
    pBt->pSpareCursor = pCur;  // a statement closes and opens cursors on and on
  } else {
    velmoMemFree(pCur);
  }
  return VELMO_OK;
}

// Puts the cursor on pPage at idx, exchanging its page reference when the page changes.
static void cursorSetPage(BtCursor* pCur, MemPage* pPage, int idx) {
  if (pCur->pPage != pPage) {
    velmopager_retain(velmoBtPageData(pPage));
    velmoBtReleasePage(pCur->pPage);
    pCur->pPage = pPage;
  }
  pCur->idx = idx;
}

// Positions the cursor afresh at the root; its count of descents starts again.
static int moveToRoot(BtCursor* pCur) {
  MemPage* pPage = pCur->pPage;
  // The parent references lead from the cursor's page up to its root, already in memory.
  for (int depth = 0; pPage != nullptr && pPage->pParent != nullptr && depth < VELMO_MAX_DEPTH;
       depth++) {
    pPage = pPage->pParent;
  }
  if (pPage != nullptr && pPage->pParent == nullptr && pageNumber(pPage) == pCur->rootPgno) {
    // Already on its root (a cursor just opened, say), or below it: the root is kept or taken
    // from the path, its parse checked.
    if (pPage != pCur->pPage) {
      velmopager_retain(velmoBtPageData(pPage));
      velmoBtReleasePage(pCur->pPage);
      pCur->pPage = pPage;
    }
    int rc = checkRootPgno(pCur->pBt, pCur->rootPgno);
    if (rc == VELMO_OK) rc = velmoBtInitPage(pCur->pBt, pPage, nullptr);
    if (rc != VELMO_OK) return rc;
    pCur->idx = 0;
    pCur->nDescent = 0;
    return VELMO_OK;
  }
  MemPage* pRoot = nullptr;
  int rc = getRootPage(pCur->pBt, pCur->rootPgno, &pRoot);
  if (rc != VELMO_OK) return rc;
  velmoBtReleasePage(pCur->pPage);
  pCur->pPage = pRoot;
  pCur->idx = 0;
  pCur->nDescent = 0;
  return VELMO_OK;
}

// Moves into a child page. Between two positionings the tree does not change (a write through
// the cursor positions it, and no other cursor writes its tree), so an in-order walk enters
// each page of it at most once; more descents than the file has pages mean that a damaged file
// reaches some subtree through several paths, which could make a walk take exponential time.
static int moveToChild(BtCursor* pCur, Pgno child) {
  Btree* pBt = pCur->pBt;
  MemPage* pChild = nullptr;
  if (++pCur->nDescent > velmopager_page_total(pBt->pPager)) return VELMO_MALFORMED;
  int rc = checkChildPgno(pBt, child);
  if (rc == VELMO_OK) rc = velmoBtGetPage(pBt, child, &pChild);
  if (rc == VELMO_OK) {
    // The image and the start of the cell array are asked for at once: the search of the page
    // then finds its cells in the cache instead of missing on each in turn.
    const uint8_t* a = velmoBtPageData(pChild);
    const char* m = reinterpret_cast<const char*>(pChild);
#pragma GCC unroll 16
    for (int ofs = 0; ofs < VELMO_PAGE_SIZE; ofs += 64) __builtin_prefetch(a + ofs);
    for (int ofs = 0; ofs < 192; ofs += 64) __builtin_prefetch(m + ofs);
  }
  if (rc == VELMO_OK) rc = velmoBtInitPage(pBt, pChild, pCur->pPage);
  if (rc != VELMO_OK) {
    velmoBtReleasePage(pChild);
    return rc;
  }
  velmoBtReleasePage(pCur->pPage);
  pCur->pPage = pChild;
  pCur->idx = 0;
  return VELMO_OK;
}

// Moves up one level; idx becomes the cell whose left child was the page left, or nCell when
// that page was the right child.
static int moveToParent(BtCursor* pCur) {
  MemPage* pPage = pCur->pPage;
  MemPage* pParent = pPage->pParent;
  if (pParent == nullptr) return VELMO_FLAW;
  Pgno child = pageNumber(pPage);
  velmopager_retain(velmoBtPageData(pParent));
  velmoBtReleasePage(pPage);
  pCur->pPage = pParent;
  pCur->idx = pParent->nCell;
  for (int i = 0; i < pParent->nCell; i++) {
    if (velmoCellLeftChild(pParent->apCell[i]) == child) {
      pCur->idx = i;
      break;
    }
  }
  return VELMO_OK;
}

// Descends through left children to the first entry of the subtree at the current cell. An
// empty page met below the root is damage.
static int moveToLeftmost(BtCursor* pCur) {
  int rc = VELMO_OK;
  while (rc == VELMO_OK && pCur->idx < pCur->pPage->nCell) {
    Pgno child = velmoCellLeftChild(pCur->pPage->apCell[pCur->idx]);
    if (child == 0) return VELMO_OK;
    rc = moveToChild(pCur, child);
  }
  return rc == VELMO_OK ? VELMO_MALFORMED : rc;
}

static int moveToRightmost(BtCursor* pCur) {
  int rc = VELMO_OK;
  for (Pgno child; rc == VELMO_OK && (child = velmoBtRightChild(pCur->pPage)) != 0;) {
    rc = moveToChild(pCur, child);
  }
  if (rc == VELMO_OK && pCur->pPage->nCell == 0) rc = VELMO_MALFORMED;
  if (rc == VELMO_OK) pCur->idx = pCur->pPage->nCell - 1;
  return rc;
}

static bool onEntry(const BtCursor* pCur) {
  return pCur->pPage != nullptr && pCur->idx >= 0 && pCur->idx < pCur->pPage->nCell;
}

// ---------------------------------------------------------------------------------------------
// Positioning and reading

// Goes to the root and, unless the tree is empty, descends to its first or last entry.
static int moveToEnd(BtCursor* pCur, int* pEmpty, int (*xDescend)(BtCursor*)) {
  *pEmpty = 1;
  if (pCur->pPage == nullptr) return VELMO_QUERY_ABORT;
  int rc = moveToRoot(pCur);
  if (rc != VELMO_OK || pCur->pPage->nCell == 0) return rc;
  *pEmpty = 0;
  pCur->skipNext = false;
  return xDescend(pCur);
}

int velmoBtFirst(BtCursor* pCur, int* pEmpty) {
  return moveToEnd(pCur, pEmpty, moveToLeftmost);
}

int velmoBtLast(BtCursor* pCur, int* pEmpty) {
  return moveToEnd(pCur, pEmpty, moveToRightmost);
}

// In-order successor. A cursor past its page's last cell (idx >= nCell) has finished that
// page's whole subtree, so it climbs instead of entering the right child again; this also keeps
// a cursor that reported the end there.
int velmoBtNext(BtCursor* pCur, int* pEnd) {
  int ignored = 0;
  if (pEnd == nullptr) pEnd = &ignored;
  *pEnd = 1;
  if (pCur->pPage == nullptr) return VELMO_QUERY_ABORT;
  int rc = VELMO_OK;
  if (pCur->skipNext && onEntry(pCur)) {
    pCur->skipNext = false;
    *pEnd = 0;
    return VELMO_OK;
  }
  pCur->skipNext = false;
  if (onEntry(pCur)) {
    pCur->idx++;
    if (pCur->idx < pCur->pPage->nCell) {
      rc = moveToLeftmost(pCur);
      *pEnd = rc == VELMO_OK ? 0 : 1;
      return rc;
    }
    Pgno right = velmoBtRightChild(pCur->pPage);
    if (right != 0) {
      rc = moveToChild(pCur, right);
      if (rc == VELMO_OK) rc = moveToLeftmost(pCur);
      *pEnd = rc == VELMO_OK ? 0 : 1;
      return rc;
    }
  }
  while (pCur->pPage->pParent != nullptr) {
    rc = moveToParent(pCur);
    if (rc != VELMO_OK) return rc;
    if (pCur->idx < pCur->pPage->nCell) {
      *pEnd = 0;
      return VELMO_OK;
    }
  }
  pCur->idx = pCur->pPage->nCell;
  return VELMO_OK;
}

// Where a search for pKey may start on the leaf the cursor sits on, when the key lies within that
// leaf's keys (a search from the root would end there): *pFound when a cell equals it, else the
// cells [*pLower, *pUpper] still to search, with pCur->idx and *pC those of a compared neighbour.
// The cell after the cursor's is compared first, so lookups in key order (an index scan fetching
// its rows, counters raised one after another, a row changed where it was just read) take one
// comparison; any other lookup that stays in the leaf takes two and a search of what is left.
// False (with nothing decided) when the search must start from the root.
static bool searchFromLeaf(BtCursor* pCur, const uint8_t* pKey, int nKey, bool* pFound, int* pLower,
                           int* pUpper, int* pC, int* pRc) {
  const MemPage* pPage = pCur->pPage;
  int nCell = pPage->nCell;
  *pFound = false;
  *pRc = VELMO_OK;
  if (nCell == 0 || velmoBtRightChild(pPage) != 0 || velmoCellLeftChild(pPage->apCell[0]) != 0) {
    return false;
  }
  int probe = std::min(std::max(pCur->idx + 1, 0), nCell - 1);
  int c = 0;
  *pRc = compareCellKey(pCur->pBt, pPage->apCell[probe], pKey, nKey, 0, &c);
  if (*pRc != VELMO_OK) return true;
  int edge = c < 0 ? nCell - 1 : 0;  // the leaf's last key must not be below pKey, its first above
  int cEdge = c;
  if (c != 0 && edge != probe) {
    *pRc = compareCellKey(pCur->pBt, pPage->apCell[edge], pKey, nKey, 0, &cEdge);
    if (*pRc != VELMO_OK) return true;
  }
  if (c == 0 || cEdge == 0) {
    pCur->idx = c == 0 ? probe : edge;
    *pFound = true;
    return true;
  }
  if ((c < 0) != (cEdge > 0)) return false;  // pKey lies beyond the leaf's end on that side
  pCur->idx = probe;
  *pC = c;
  *pLower = c < 0 ? probe + 1 : edge + 1;
  *pUpper = c < 0 ? edge - 1 : probe - 1;
  return true;
}

int velmoBtSeek(BtCursor* pCur, const void* pKey, int nKey, int* pRes) {
  *pRes = 0;
  if (pCur->pPage == nullptr) return VELMO_QUERY_ABORT;
  pCur->skipNext = false;
  Btree* pBt = pCur->pBt;
  const uint8_t* key = static_cast<const uint8_t*>(pKey);
  bool found = false;
  int lower = 0;
  int upper = -1;
  int c = -1;
  int rc = VELMO_OK;
  bool fromLeaf = searchFromLeaf(pCur, key, nKey, &found, &lower, &upper, &c, &rc);
  if (rc != VELMO_OK || found) return rc;
  if (fromLeaf) {
    pCur->nDescent = 0;  // positioned afresh, as from the root
  } else {
    rc = moveToRoot(pCur);
    if (rc == VELMO_OK) upper = pCur->pPage->nCell - 1;
  }
  while (rc == VELMO_OK) {
    MemPage* pPage = pCur->pPage;
    // On an inner page of a large cache, once at most five children remain possible, their cache
    // slots are asked for while the search goes on: the fetch of the one taken then finds its slot
    // in the CPU's cache instead of waiting on the hash bucket and the slot header in turn. A small
    // cache stays in the CPU's caches, where the hints would only cost.
    bool hint = velmoBtRightChild(pPage) != 0 && velmopager_cached_pages(pBt->pPager) > kHintPages;
    while (lower <= upper) {
      if (hint && upper - lower < 4) {
        hint = false;
        for (int k = lower; k <= upper + 1; k++) {
          Pgno child =
              k < pPage->nCell ? velmoCellLeftChild(pPage->apCell[k]) : velmoBtRightChild(pPage);
          velmopager_prefetch(pBt->pPager, child, false);
        }
      }
      pCur->idx = (lower + upper) / 2;
      rc = compareCellKey(pBt, pPage->apCell[pCur->idx], key, nKey, 0, &c);
      if (rc != VELMO_OK) return rc;
      if (c == 0) return VELMO_OK;
      if (c < 0)
        lower = pCur->idx + 1;
      else
        upper = pCur->idx - 1;
    }
    Pgno child =
        lower >= pPage->nCell ? velmoBtRightChild(pPage) : velmoCellLeftChild(pPage->apCell[lower]);
    if (child == 0) {
      *pRes = c < 0 ? -1 : 1;
      return VELMO_OK;
    }
    rc = moveToChild(pCur, child);
    lower = 0;
    upper = rc == VELMO_OK ? pCur->pPage->nCell - 1 : -1;
    c = -1;
  }
  return rc;
}

int velmoBtKeySize(BtCursor* pCur, int* pSize) {
  *pSize = onEntry(pCur) ? velmoCellKeySize(pCur->pPage->apCell[pCur->idx]) : 0;
  return VELMO_OK;
}

int velmoBtDataSize(BtCursor* pCur, int* pSize) {
  *pSize = onEntry(pCur) ? velmoCellDataSize(pCur->pPage->apCell[pCur->idx]) : 0;
  return VELMO_OK;
}

// The key (isData false) or the data of the current entry in place, when its cell holds the whole
// payload.
static const uint8_t* localPart(BtCursor* pCur, bool isData, int* pSize) {
  *pSize = 0;
  if (!onEntry(pCur)) return nullptr;
  const uint8_t* pCell = pCur->pPage->apCell[pCur->idx];
  if (velmoCellPayload(pCell) > VELMO_LOCAL_PAYLOAD_MAX) return nullptr;
  int nKey = velmoCellKeySize(pCell);
  *pSize = isData ? velmoCellDataSize(pCell) : nKey;
  return pCell + VELMO_CELL_HEADER + (isData ? nKey : 0);
}

const uint8_t* velmoBtKeyLocal(BtCursor* pCur, int* pSize) {
  return localPart(pCur, false, pSize);
}

const uint8_t* velmoBtDataLocal(BtCursor* pCur, int* pSize) {
  return localPart(pCur, true, pSize);
}

// Copies part of the key (isData false) or the data of the current entry.
static int readPart(BtCursor* pCur, bool isData, int offset, int amt, void* pBuf) {
  if (offset < 0 || amt <= 0 || !onEntry(pCur)) return 0;
  const uint8_t* pCell = pCur->pPage->apCell[pCur->idx];
  int nKey = velmoCellKeySize(pCell);
  int nStored = isData ? velmoCellDataSize(pCell) : nKey;
  if (offset >= nStored) return 0;
  if (amt > nStored - offset) amt = nStored - offset;
  // Damage in the overflow chain is not reported here; the missing bytes read as zeros.
  (void)velmoBtReadPayload(pCur->pBt, pCell, (isData ? nKey : 0) + offset, amt,
                           static_cast<uint8_t*>(pBuf));
  return amt;
}

int velmoBtReadKey(BtCursor* pCur, int offset, int amt, void* pBuf) {
  return readPart(pCur, false, offset, amt, pBuf);
}

int velmoBtReadData(BtCursor* pCur, int offset, int amt, void* pBuf) {
  return readPart(pCur, true, offset, amt, pBuf);
}

int velmoBtCompareKey(BtCursor* pCur, const void* pKey, int nKey, int nIgnore, int* pRes) {
  *pRes = 0;
  if (pCur->pPage == nullptr) return VELMO_QUERY_ABORT;
  if (!onEntry(pCur)) return VELMO_LOGIC;
  return compareCellKey(pCur->pBt, pCur->pPage->apCell[pCur->idx],
                        static_cast<const uint8_t*>(pKey), nKey, nIgnore < 0 ? 0 : nIgnore, pRes);
}

// ---------------------------------------------------------------------------------------------
// Rebalancing
//
// A changed page that is overfull, at least half empty, or down to fewer than two cells is
// merged with up to two neighbours: their cells and the dividers between them are gathered in
// order, split greedily into new pages, evened out from the right, and written to freshly
// allocated pages sorted by page number. The parent then gets the new dividers and is
// rebalanced in turn. The root keeps its page number: it grows by moving its content into a
// new child and shrinks by taking over the content of its only child.
//
// The cursor of the operation is kept on its entry by position: its place in the gathered
// sequence (a cursor past its page's last cell stands for the entry after that page's subtree).

struct Balance {
  PageCopy aOld[kMaxOld];                              // private copies of the old siblings
  uint8_t aDivider[kMaxOld - 1][VELMO_MAX_CELL_SIZE];  // dividers taken out of the parent
  uint8_t* apCell[kMaxGathered];                       // the gathered sequence
  int aSize[kMaxGathered];
  // From here on the fields start cleared (balanceSiblings); those above are written before use.
  MemPage* apSib[kMaxOld];  // old siblings, referenced until freed
  Pgno aPgnoOld[kMaxOld];
  MemPage* apNew[kMaxNew];  // new pages, referenced
  Pgno aPgnoNew[kMaxNew];
  int cntNew[kMaxNew];  // index of the divider after new page k (the total for the last page)
  int szNew[kMaxNew];   // bytes of cells on new page k
  int nOld;
  int nNew;
  int nGathered;
  int firstDivider;  // index in the parent of the first divider
  int next;          // index in the parent where the next new divider goes
  Pgno rightOfLast;  // right child of the last old sibling
  int cursorPos;     // the cursor's place in the gathered sequence; -1 without a cursor
  bool cursorOnSibling;
  bool cursorOnParent;
};
static_assert(std::is_trivial_v<Balance>);

static int rebalance(Btree* pBt, MemPage* pPage, BtCursor* pCur, int depth);

// A page that failed mid-rebalance may point at cells in storage about to be freed; forgetting
// its parse keeps those pointers from being followed. The transaction is rolled back anyway.
static void zapOverfull(MemPage* pPage) {
  if (!pPage->isOverfull) return;
  pPage->parsed = false;
  pPage->checked = false;
  pPage->isOverfull = false;
  pPage->nCell = 0;
}

// Points every cached, parsed child of pPage at pPage as its parent.
static int reparentChildren(Btree* pBt, MemPage* pPage) {
  if (velmoBtRightChild(pPage) != 0) {  // an inner page: the lookups below then overlap
    for (int i = 0; i <= pPage->nCell; i++) {
      Pgno child =
          i < pPage->nCell ? velmoCellLeftChild(pPage->apCell[i]) : velmoBtRightChild(pPage);
      velmopager_prefetch(pBt->pPager, child, false);
    }
  }
  for (int i = 0; i <= pPage->nCell; i++) {
    Pgno child = i < pPage->nCell ? velmoCellLeftChild(pPage->apCell[i]) : velmoBtRightChild(pPage);
    void* pData = child != 0 ? velmopager_fetch_cached(pBt->pPager, child) : nullptr;
    if (pData == nullptr) continue;
    MemPage* pChild = velmoBtPageOf(pData);
    int rc = VELMO_OK;
    if (pChild->parsed && pChild->pParent != pPage) {
      if (onParentChain(pPage, pChild, nullptr)) {
        rc = VELMO_MALFORMED;  // the child is the page itself or one of its ancestors
      } else {
        MemPage* pOld = pChild->pParent;
        velmopager_retain(velmoBtPageData(pPage));
        pChild->pParent = pPage;
        velmoBtReleasePage(pOld);
      }
    }
    velmopager_release(pData);
    if (rc != VELMO_OK) return rc;
  }
  return VELMO_OK;
}

// The root has no cells left and one child: the child's content moves up into the root.
static int shrinkRoot(Btree* pBt, MemPage* pRoot, BtCursor* pCur) {
  Pgno pgno = velmoBtRightChild(pRoot);
  MemPage* pChild = nullptr;
  int rc = checkChildPgno(pBt, pgno);
  // The child's image is taken over unparsed, so its role is claimed here: a free page or an
  // overflow page named as the only child must not be copied up and then freed.
  if (rc == VELMO_OK) rc = claimPage(pBt, pgno, kRoleChild);
  if (rc == VELMO_OK) rc = velmoBtGetPage(pBt, pgno, &pChild);
  if (rc == VELMO_OK && (pChild == pRoot || pChild->isOverfull)) rc = VELMO_MALFORMED;
  if (rc == VELMO_OK) {
    memcpy(velmoBtPageData(pRoot), velmoBtPageData(pChild), VELMO_PAGE_SIZE);
    pRoot->parsed = false;
    pRoot->checked = false;
    rc = velmoBtInitPage(pBt, pRoot, nullptr);
  }
  if (rc == VELMO_OK) rc = reparentChildren(pBt, pRoot);
  if (rc == VELMO_OK && pCur != nullptr) {
    // The same cells now sit at the same offsets in the root. A cursor on the empty root stood
    // past the whole tree, and still does.
    if (pCur->pPage == pChild)
      cursorSetPage(pCur, pRoot, pCur->idx);
    else if (pCur->pPage == pRoot)
      pCur->idx = pRoot->nCell;
  }
  if (rc == VELMO_OK) rc = velmoBtFreePage(pBt, pChild);
  velmoBtReleasePage(pChild);
  return rc;
}

// The root is overfull: its whole in-memory form moves into a new page that becomes its only
// child. *ppChild is that page, referenced for the caller.
static int growRoot(Btree* pBt, MemPage* pRoot, BtCursor* pCur, MemPage** ppChild) {
  *ppChild = nullptr;
  MemPage* pChild = nullptr;
  Pgno pgno = 0;
  int rc = velmoBtAllocatePage(pBt, &pChild, &pgno);
  if (rc != VELMO_OK) return rc;
  if (pChild == pRoot) {
    velmoBtReleasePage(pChild);
    return VELMO_MALFORMED;
  }
  copyPageForm(pChild, pRoot);
  velmopager_retain(velmoBtPageData(pRoot));
  pChild->pParent = pRoot;
  if (pCur != nullptr && pCur->pPage == pRoot) cursorSetPage(pCur, pChild, pCur->idx);
  resetPage(pRoot);
  velmoPut32(velmoBtPageData(pRoot), pgno);
  *ppChild = pChild;
  return VELMO_OK;
}

// Index of the parent's pointer to page pgno: a cell's left child, or nCell for the right child.
static int findChildIndex(const MemPage* pParent, Pgno pgno, int* pIdx) {
  for (int i = 0; i < pParent->nCell; i++) {
    if (velmoCellLeftChild(pParent->apCell[i]) == pgno) {
      *pIdx = i;
      return VELMO_OK;
    }
  }
  *pIdx = pParent->nCell;
  return velmoBtRightChild(pParent) == pgno ? VELMO_OK : VELMO_MALFORMED;
}

// Fetches and parses up to three adjacent children of pParent around child index i.
static int loadSiblings(Btree* pBt, Balance* b, MemPage* pParent, int i) {
  int nCell = pParent->nCell;
  int start = i == nCell ? i - 2 : i - 1;
  if (start < 0) start = 0;
  b->firstDivider = start;
  for (int k = start; k < start + kMaxOld && k <= nCell; k++) {  // the fetches below then overlap
    Pgno pgno = k < nCell ? velmoCellLeftChild(pParent->apCell[k]) : velmoBtRightChild(pParent);
    velmopager_prefetch(pBt->pPager, pgno, true);
  }
  for (int k = start; k < start + kMaxOld && k <= nCell; k++) {
    Pgno pgno = k < nCell ? velmoCellLeftChild(pParent->apCell[k]) : velmoBtRightChild(pParent);
    int rc = checkChildPgno(pBt, pgno);
    for (int j = 0; j < b->nOld; j++) {
      if (b->aPgnoOld[j] == pgno) rc = VELMO_MALFORMED;  // one child listed twice
    }
    MemPage* pSib = nullptr;
    if (rc == VELMO_OK) rc = velmoBtGetPage(pBt, pgno, &pSib);
    if (rc != VELMO_OK) return rc;
    b->apSib[b->nOld] = pSib;
    b->aPgnoOld[b->nOld++] = pgno;
    rc = velmoBtInitPage(pBt, pSib, pParent);
    if (rc == VELMO_OK) rc = checkPageSound(pSib);
    if (rc != VELMO_OK) return rc;
  }
  return VELMO_OK;
}

// Works out the cursor's place in the sequence that gatherCells will build.
static void locateCursor(Balance* b, const MemPage* pParent, const BtCursor* pCur) {
  b->cursorPos = -1;
  if (pCur == nullptr || pCur->pPage == nullptr) return;
  int base = 0;
  for (int k = 0; k < b->nOld; k++) {
    int n = b->apSib[k]->nCell;
    if (pCur->pPage == b->apSib[k]) {
      int idx = pCur->idx < 0 ? 0 : (pCur->idx > n ? n : pCur->idx);
      b->cursorPos = base + idx;
      b->cursorOnSibling = true;
    }
    if (pCur->pPage == pParent && k < b->nOld - 1 && pCur->idx == b->firstDivider + k) {
      b->cursorPos = base + n;
    }
    base += n + 1;
  }
  if (b->cursorPos < 0) {
    b->cursorPos = base - 1;  // the total: beyond every gathered cell
    b->cursorOnParent = pCur->pPage == pParent;
  }
}

// Copies the siblings into private storage; their pages are given up once the split is known.
static void copySiblings(Balance* b) {
  for (int k = 0; k < b->nOld; k++) copyPageForm(&b->aOld[k].page, b->apSib[k]);
  b->rightOfLast = velmoBtRightChild(&b->aOld[b->nOld - 1].page);
}

// Builds the sequence: cells of sibling 0, divider 0, cells of sibling 1, ... Each divider is
// copied out of the parent and takes over the right child of the sibling before it.
static int gatherCells(Balance* b, MemPage* pParent) {
  int n = 0;
  for (int k = 0; k < b->nOld; k++) {
    MemPage* pOld = &b->aOld[k].page;
    for (int j = 0; j < pOld->nCell; j++, n++) {
      b->apCell[n] = pOld->apCell[j];
      b->aSize[n] = velmoCellSize(pOld->apCell[j]);
    }
    if (k == b->nOld - 1) break;
    if (b->firstDivider >= pParent->nCell) return VELMO_MALFORMED;
    uint8_t* pDiv = pParent->apCell[b->firstDivider];
    int size = velmoCellSize(pDiv);
    memcpy(b->aDivider[k], pDiv, size);
    velmoPut32(b->aDivider[k], velmoBtRightChild(pOld));
    int rc = removeCell(pParent, b->firstDivider);
    if (rc != VELMO_OK) return rc;
    b->apCell[n] = b->aDivider[k];
    b->aSize[n++] = size;
  }
  b->nGathered = n;
  return VELMO_OK;
}

// Splits the sequence into pages greedily, a cell that does not fit becoming the divider that
// follows the page, then moves cells right until every page but the first holds at least half
// a page (or its left neighbour is down to one cell).
static int splitCells(Balance* b) {
  int k = 0;
  int total = 0;
  for (int j = 0; j < b->nGathered; j++) {
    if (total + b->aSize[j] > VELMO_PAGE_USABLE) {
      if (k + 1 >= kMaxNew) return VELMO_MALFORMED;
      b->cntNew[k] = j;
      b->szNew[k++] = total;
      total = 0;
    } else {
      total += b->aSize[j];
    }
  }
  b->cntNew[k] = b->nGathered;
  b->szNew[k] = total;
  b->nNew = k + 1;
  for (k = b->nNew - 1; k >= 1; k--) {
    int first = k >= 2 ? b->cntNew[k - 2] + 1 : 0;  // first cell of page k - 1
    while (b->szNew[k] < kHalfUsable && b->cntNew[k - 1] - 1 > first) {
      b->szNew[k] += b->aSize[b->cntNew[k - 1]];
      b->cntNew[k - 1]--;
      b->szNew[k - 1] -= b->aSize[b->cntNew[k - 1]];
    }
  }
  return VELMO_OK;
}

// Gives up the old siblings' pages and allocates the new ones, formatted empty under pParent and
// sorted by page number so that siblings follow the file's order.
//
// Freeing the siblings in order and then allocating would hand the last freed pages back first:
// the free list takes and gives pages last in, first out. So the last min(nOld, nNew) siblings
// are kept as the first new pages without the round trip through the list, the others are
// freed, and only pages beyond nOld come from the list or the end of the file: the same pages,
// the same tree and the same list as the round trip gives.
static int allocateNewPages(Btree* pBt, Balance* b, MemPage* pParent) {
  int nKeep = b->nNew < b->nOld ? b->nNew : b->nOld;
  for (int k = 0; k < b->nOld - nKeep; k++) {
    int rc = velmoBtFreePage(pBt, b->apSib[k]);
    velmoBtReleasePage(b->apSib[k]);
    b->apSib[k] = nullptr;
    if (rc != VELMO_OK) return rc;
  }
  for (int k = 0; k < b->nNew; k++) {
    int rc = VELMO_OK;
    if (k < nKeep) {
      int old = b->nOld - 1 - k;
      MemPage* pSib = b->apSib[old];
      b->apSib[old] = nullptr;
      b->apNew[k] = pSib;
      b->aPgnoNew[k] = b->aPgnoOld[old];
      zapPage(pSib);
      rc = writablePage(pBt, velmoBtPageData(pSib));
    } else {
      rc = velmoBtAllocatePage(pBt, &b->apNew[k], &b->aPgnoNew[k]);
    }
    if (rc != VELMO_OK) return rc;
    MemPage* pNew = b->apNew[k];
    // A damaged free list could hand out a page in use on this path or twice over. A kept
    // sibling was parsed as pParent's child, which already ruled out the path.
    if (k >= nKeep && onParentChain(pParent, pNew, nullptr)) return VELMO_MALFORMED;
    for (int j = 0; j < k; j++) {
      if (b->aPgnoNew[j] == b->aPgnoNew[k]) return VELMO_MALFORMED;
    }
    resetPage(pNew);
    pNew->parsed = true;
    pNew->checked = true;  // formatted here: sound
    velmopager_retain(velmoBtPageData(pParent));
    pNew->pParent = pParent;
  }
  for (int k = 0; k < b->nNew; k++) {
    int least = k;
    for (int j = k + 1; j < b->nNew; j++) {
      if (b->aPgnoNew[j] < b->aPgnoNew[least]) least = j;
    }
    MemPage* pPage = b->apNew[k];
    Pgno pgno = b->aPgnoNew[k];
    b->apNew[k] = b->apNew[least];
    b->aPgnoNew[k] = b->aPgnoNew[least];
    b->apNew[least] = pPage;
    b->aPgnoNew[least] = pgno;
  }
  return VELMO_OK;
}

// Places the gathered cells on the new pages and the dividers between them into the parent,
// moving the cursor along with its entry; then links the last new page where the last old
// sibling was.
static int fillNewPages(Balance* b, MemPage* pParent, BtCursor* pCur) {
  int j = 0;
  b->next = b->firstDivider;
  for (int k = 0; k < b->nNew; k++) {
    MemPage* pNew = b->apNew[k];
    int rc = fillEmptyPage(pNew, &b->apCell[j], &b->aSize[j], b->cntNew[k] - j);
    if (rc != VELMO_OK) return rc;
    if (b->cursorPos >= j && b->cursorPos < b->cntNew[k]) {
      cursorSetPage(pCur, pNew, b->cursorPos - j);
    }
    j = b->cntNew[k];
    relinkCells(pNew);
    if (k == b->nNew - 1) break;
    uint8_t* pDiv = b->apCell[j];
    velmoPut32(velmoBtPageData(pNew), velmoCellLeftChild(pDiv));
    velmoPut32(pDiv, b->aPgnoNew[k]);
    rc = placeCell(pParent, b->next, pDiv, b->aSize[j]);
    if (rc != VELMO_OK) return rc;
    if (j == b->cursorPos) cursorSetPage(pCur, pParent, b->next);
    b->next++;
    j++;
  }
  velmoPut32(velmoBtPageData(b->apNew[b->nNew - 1]), b->rightOfLast);
  Pgno last = b->aPgnoNew[b->nNew - 1];
  if (b->next == pParent->nCell) {
    velmoPut32(velmoBtPageData(pParent), last);
  } else if (b->next < pParent->nCell) {
    velmoPut32(pParent->apCell[b->next], last);
  } else {
    return VELMO_MALFORMED;
  }
  return VELMO_OK;
}

// A cursor beyond the gathered cells: one that stood past the last sibling now stands at the
// parent's pointer to the last new page (the entry after that subtree); one on a later cell of
// the parent follows that cell, which moved by the change in the number of dividers.
static void placeCursorAfter(Balance* b, MemPage* pParent, BtCursor* pCur) {
  if (pCur == nullptr || b->cursorPos != b->nGathered) return;
  if (b->cursorOnSibling) {
    cursorSetPage(pCur, pParent, b->next);
  } else if (b->cursorOnParent && pCur->idx >= b->firstDivider + b->nOld - 1) {
    pCur->idx += b->nNew - b->nOld;
  }
}

// The new pages' children may come from other siblings. The parent's children need no visit
// (each would be a page lookup, for some forty children at every split of a leaf): the new pages
// took the parent as theirs when they were allocated, and its other children are untouched.
static int reparentAll(Btree* pBt, Balance* b) {
  int rc = VELMO_OK;
  for (int k = 0; rc == VELMO_OK && k < b->nNew; k++) rc = reparentChildren(pBt, b->apNew[k]);
  return rc;
}

// Redistributes pPage (not a root) with its siblings, then rebalances the parent.
static int balanceSiblings(Btree* pBt, MemPage* pPage, BtCursor* pCur, int depth) {
  MemPage* pParent = pPage->pParent;
  // About every second random insert ends in a balance, so its 8 KiB of page copies and gathered
  // cells are not cleared: they are written before they are read. The copies' headers and the
  // bookkeeping from apSib on are.
  Balance* b = static_cast<Balance*>(pBt->pSpareBalance);
  pBt->pSpareBalance = nullptr;  // a rebalance of the parent below takes another
  if (b == nullptr) b = static_cast<Balance*>(velmoMemAllocRaw(sizeof(Balance)));
  int rc = b != nullptr ? VELMO_OK : VELMO_NO_MEMORY;
  if (b != nullptr) {
    for (PageCopy& c : b->aOld) memset(&c.page, 0, offsetof(MemPage, apCell));
    memset(&b->apSib, 0, sizeof(Balance) - offsetof(Balance, apSib));
  }
  int i = 0;
  if (rc == VELMO_OK) rc = makeWritable(pBt, pParent);
  if (rc == VELMO_OK) rc = findChildIndex(pParent, pageNumber(pPage), &i);
  if (rc == VELMO_OK) {
    velmopager_retain(velmoBtPageData(pParent));  // the parent outlives its children's release
    rc = loadSiblings(pBt, b, pParent, i);
    if (rc == VELMO_OK) {
      locateCursor(b, pParent, pCur);
      copySiblings(b);
    }
    if (rc == VELMO_OK) rc = gatherCells(b, pParent);
    if (rc == VELMO_OK) rc = splitCells(b);
    if (rc == VELMO_OK) rc = allocateNewPages(pBt, b, pParent);
    if (rc == VELMO_OK) rc = fillNewPages(b, pParent, pCur);
    if (rc == VELMO_OK) {
      placeCursorAfter(b, pParent, pCur);
      rc = reparentAll(pBt, b);
    }
    if (rc == VELMO_OK) rc = rebalance(pBt, pParent, pCur, depth + 1);
    if (rc != VELMO_OK) {
      zapOverfull(pPage);
      zapOverfull(pParent);
      for (int k = 0; k < b->nNew; k++) {
        if (b->apNew[k] != nullptr) zapOverfull(b->apNew[k]);
      }
    }
    for (int k = 0; k < kMaxOld; k++) velmoBtReleasePage(b->apSib[k]);
    for (int k = 0; k < kMaxNew; k++) velmoBtReleasePage(b->apNew[k]);
    velmoBtReleasePage(pParent);
  } else {
    zapOverfull(pPage);
  }
  if (pBt->pSpareBalance == nullptr) {
    pBt->pSpareBalance = b;
  } else {
    velmoMemFree(b);
  }
  return rc;
}

// Settles pPage (writable) after a change, keeping pCur (may be null) on its entry.
static int rebalance(Btree* pBt, MemPage* pPage, BtCursor* pCur, int depth) {
  if (depth > VELMO_MAX_DEPTH) {
    zapOverfull(pPage);
    return VELMO_MALFORMED;
  }
  if (!pPage->isOverfull && pPage->nFree < kUnderfullFree && pPage->nCell >= 2) {
    relinkCells(pPage);
    return VELMO_OK;
  }
  if (pPage->pParent != nullptr) return balanceSiblings(pBt, pPage, pCur, depth);
  if (!pPage->isOverfull) {
    if (pPage->nCell == 0 && velmoBtRightChild(pPage) != 0) return shrinkRoot(pBt, pPage, pCur);
    relinkCells(pPage);
    return VELMO_OK;
  }
  MemPage* pChild = nullptr;
  int rc = growRoot(pBt, pPage, pCur, &pChild);
  if (rc == VELMO_OK) rc = balanceSiblings(pBt, pChild, pCur, depth + 1);
  if (rc != VELMO_OK) zapOverfull(pPage);
  velmoBtReleasePage(pChild);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Insert and delete

int velmoBtInsert(BtCursor* pCur, const void* pKey, int nKey, const void* pData, int nData) {
  if (pCur->pPage == nullptr) return VELMO_QUERY_ABORT;
  Btree* pBt = pCur->pBt;
  if (!pBt->inWrite || nKey < 0 || nData < 0 || nKey > VELMO_MAX_PAYLOAD_FIELD ||
      nData > VELMO_MAX_PAYLOAD_FIELD || nKey + nData == 0) {
    return VELMO_LOGIC;
  }
  if (!pCur->writable) return VELMO_DENIED;
  int c = 0;
  int rc = velmoBtSeek(pCur, pKey, nKey, &c);
  if (rc != VELMO_OK) return rc;
  MemPage* pPage = pCur->pPage;
  rc = makeWritable(pBt, pPage);
  uint8_t aCell[VELMO_MAX_CELL_SIZE];
  int size = 0;
  if (rc == VELMO_OK) {
    rc = buildCell(pBt, static_cast<const uint8_t*>(pKey), nKey, static_cast<const uint8_t*>(pData),
                   nData, aCell, &size);
  }
  if (rc != VELMO_OK) return rc;
  int idx = pCur->idx;
  // Whether a balance of this page would only relink its cells: what it does to a page that is
  // not overfull, holds 2 cells or more and has less than kUnderfullFree bytes free, or is a root.
  bool balanced = !pPage->isOverfull && (pPage->pParent == nullptr ||
                                         (pPage->nFree < kUnderfullFree && pPage->nCell >= 2));
  if (c == 0 && balanced && size == velmoCellSize(pPage->apCell[idx]) &&
      inImage(pPage, pPage->apCell[idx]) &&
      velmoCellPayload(pPage->apCell[idx]) <= VELMO_LOCAL_PAYLOAD_MAX &&
      nKey + nData <= VELMO_LOCAL_PAYLOAD_MAX) {
    // Replacing a cell by one of the same size, neither with overflow pages (a counter raised,
    // say): written over the old one, keeping its left child and its link to the next cell. The
    // page's cells keep their order and its free space its size, and the balance that would
    // follow only relinks them, so none is needed.
    uint8_t* pOld = pPage->apCell[idx];
    memcpy(pOld + 4, aCell + 4, 2);
    memcpy(pOld + 8, aCell + 8, size - 8);
    return VELMO_OK;
  }
  if (c == 0) {
    // Replacing: the new cell takes the old one's place and left child.
    uint8_t* pOld = pPage->apCell[idx];
    velmoPut32(aCell, velmoCellLeftChild(pOld));
    rc = freeOverflowChain(pBt, pOld, nullptr);
    if (rc == VELMO_OK) rc = removeCell(pPage, idx);
  } else if (c < 0 && pPage->nCell > 0) {
    idx++;
  }
  if (rc == VELMO_OK) rc = placeCell(pPage, idx, aCell, size);
  if (rc == VELMO_OK) {
    pCur->idx = idx;
    rc = rebalance(pBt, pPage, pCur, 0);
  }
  return rc;
}

// Deleting an inner entry: its successor (the first entry of the next subtree, on a leaf) takes
// its place, then leaves its leaf.
static int deleteInner(BtCursor* pCur, Pgno leftChild) {
  Btree* pBt = pCur->pBt;
  MemPage* pPage = pCur->pPage;
  int idx = pCur->idx;
  BtCursor leaf = *pCur;
  leaf.pNext = leaf.pPrev = nullptr;
  leaf.skipNext = false;
  velmopager_retain(velmoBtPageData(leaf.pPage));
  int end = 0;
  int rc = velmoBtNext(&leaf, &end);
  MemPage* pLeaf = leaf.pPage;
  if (rc == VELMO_OK && (end || pLeaf == pPage || leaf.idx != 0 || pLeaf->nCell == 0 ||
                         velmoBtRightChild(pLeaf) != 0)) {
    rc = VELMO_MALFORMED;
  }
  if (rc == VELMO_OK) rc = makeWritable(pBt, pLeaf);
  uint8_t aCell[VELMO_MAX_CELL_SIZE];
  if (rc == VELMO_OK) {
    int size = velmoCellSize(pLeaf->apCell[0]);
    memcpy(aCell, pLeaf->apCell[0], size);
    velmoPut32(aCell, leftChild);
    rc = removeCell(pPage, idx);
    if (rc == VELMO_OK) rc = placeCell(pPage, idx, aCell, size);
    if (rc == VELMO_OK) rc = rebalance(pBt, pPage, pCur, 0);
  }
  if (rc == VELMO_OK) {
    pCur->skipNext = true;
    rc = removeCell(pLeaf, 0);
  }
  if (rc == VELMO_OK) rc = rebalance(pBt, pLeaf, pCur, 0);
  velmoBtReleasePage(leaf.pPage);
  return rc;
}

int velmoBtDelete(BtCursor* pCur) {
  if (pCur->pPage == nullptr) return VELMO_QUERY_ABORT;
  Btree* pBt = pCur->pBt;
  if (!pBt->inWrite || !onEntry(pCur)) return VELMO_LOGIC;
  if (!pCur->writable) return VELMO_DENIED;
  MemPage* pPage = pCur->pPage;
  int rc = makeWritable(pBt, pPage);
  if (rc != VELMO_OK) return rc;
  pCur->nDescent = 0;  // the tree changes under the cursor: its walk starts again from here
  uint8_t* pCell = pPage->apCell[pCur->idx];
  // A chain that cannot be freed is refused rather than skipped: its pages may be shared with
  // another entry (which the role record notices only once both have been met), and a delete
  // that went on would commit that entry's pages to the free list.
  rc = freeOverflowChain(pBt, pCell, nullptr);
  if (rc != VELMO_OK) return rc;
  Pgno leftChild = velmoCellLeftChild(pCell);
  if (leftChild != 0) return deleteInner(pCur, leftChild);
  rc = removeCell(pPage, pCur->idx);
  if (rc != VELMO_OK) return rc;
  if (pCur->idx < pPage->nCell) {
    pCur->skipNext = true;  // the next entry moved under the cursor
  } else if (pPage->nCell > 0) {
    pCur->idx = pPage->nCell - 1;
    pCur->skipNext = false;
  } else {
    pCur->idx = 0;
    pCur->skipNext = true;
  }
  return rebalance(pBt, pPage, pCur, 0);
}

// ---------------------------------------------------------------------------------------------
// Creating, clearing and dropping trees; meta values

int velmoBtNewTable(Btree* pBt, Pgno* pRoot) {
  *pRoot = 0;
  if (!pBt->inWrite) return VELMO_LOGIC;
  MemPage* pPage = nullptr;
  Pgno pgno = 0;
  int rc = velmoBtAllocatePage(pBt, &pPage, &pgno);
  if (rc == VELMO_OK) rc = setPageRole(pBt, pgno, kRoleRoot);
  if (rc != VELMO_OK) {
    velmoBtReleasePage(pPage);
    return rc;
  }
  resetPage(pPage);
  velmoBtReleasePage(pPage);
  *pRoot = pgno;
  return VELMO_OK;
}

int velmoBtNewIndex(Btree* pBt, Pgno* pRoot) {
  return velmoBtNewTable(pBt, pRoot);
}

// Frees the subtree below pgno (and pgno itself when freeIt, else resets it). aSeen marks every
// page met, so a page reached twice in a damaged file is refused rather than freed twice.
static int clearPage(Btree* pBt, Pgno pgno, MemPage* pParent, bool freeIt, uint8_t* aSeen,
                     int depth) {
  if (depth > VELMO_MAX_DEPTH) return VELMO_MALFORMED;
  if (aSeen[pgno / 8] & (1 << (pgno % 8))) return VELMO_MALFORMED;
  aSeen[pgno / 8] |= static_cast<uint8_t>(1 << (pgno % 8));
  MemPage* pPage = nullptr;
  int rc = velmoBtGetPage(pBt, pgno, &pPage);
  if (rc == VELMO_OK) rc = velmoBtInitPage(pBt, pPage, pParent);
  if (rc == VELMO_OK) rc = makeWritable(pBt, pPage);
  for (int i = 0; rc == VELMO_OK && i <= pPage->nCell; i++) {
    Pgno child = i < pPage->nCell ? velmoCellLeftChild(pPage->apCell[i]) : velmoBtRightChild(pPage);
    if (child != 0) {
      rc = checkChildPgno(pBt, child);
      if (rc == VELMO_OK) rc = clearPage(pBt, child, pPage, true, aSeen, depth + 1);
    }
    if (rc == VELMO_OK && i < pPage->nCell) {
      rc = freeOverflowChain(pBt, pPage->apCell[i], aSeen);
    }
  }
  if (rc == VELMO_OK) {
    // A dropped root stops being one here, and only here, before it is freed.
    if (!freeIt) {
      resetPage(pPage);
    } else {
      if (pParent == nullptr) rc = setPageRole(pBt, pgno, kRoleChild);
      if (rc == VELMO_OK) rc = velmoBtFreePage(pBt, pPage);
    }
  }
  velmoBtReleasePage(pPage);
  return rc;
}

// Clears (and with dropRoot frees) the tree at iRoot; any failure after the checks rolls the
// write transaction back.
static int clearTree(Btree* pBt, Pgno iRoot, bool dropRoot) {
  if (!pBt->inWrite) return VELMO_LOGIC;
  if (lockCount(pBt, iRoot) != 0) return VELMO_TABLE_LOCKED;
  int rc = checkRootPgno(pBt, iRoot);
  int nPages = velmopager_page_total(pBt->pPager);
  uint8_t* aSeen = nullptr;
  if (rc == VELMO_OK) {
    aSeen = static_cast<uint8_t*>(velmoMemAlloc(nPages / 8 + 2));
    if (aSeen == nullptr) rc = VELMO_NO_MEMORY;
  }
  if (rc == VELMO_OK) rc = clearPage(pBt, iRoot, nullptr, dropRoot && iRoot > 2, aSeen, 0);
  velmoMemFree(aSeen);
  if (rc != VELMO_OK) (void)velmoBtRollback(pBt);  // the first failure is the one reported
  return rc;
}

int velmoBtClearTable(Btree* pBt, Pgno iRoot) {
  return clearTree(pBt, iRoot, false);
}

int velmoBtDropTable(Btree* pBt, Pgno iRoot) {
  return clearTree(pBt, iRoot, true);
}

int velmoBtGetMeta(Btree* pBt, int aMeta[VELMO_N_BTREE_META]) {
  memset(aMeta, 0, sizeof(int) * VELMO_N_BTREE_META);
  void* pData = nullptr;
  int rc = velmopager_fetch(pBt->pPager, 1, &pData);
  if (rc != VELMO_OK) return rc;
  const uint8_t* a = static_cast<const uint8_t*>(pData);
  for (int k = 0; k < VELMO_N_BTREE_META; k++) {
    aMeta[k] = static_cast<int32_t>(velmoGet32(a + VELMO_OFS_META + 4 * k));
  }
  velmopager_release(pData);
  return VELMO_OK;
}

int velmoBtSetMeta(Btree* pBt, const int aMeta[VELMO_N_BTREE_META]) {
  if (!pBt->inWrite) return VELMO_LOGIC;
  int rc = writablePage(pBt, pBt->pageOne);
  if (rc != VELMO_OK) return rc;
  for (int k = 1; k < VELMO_N_BTREE_META; k++) {
    velmoPut32(pBt->pageOne + VELMO_OFS_META + 4 * k, static_cast<uint32_t>(aMeta[k]));
  }
  return VELMO_OK;
}
