// The integrity check of the btree module: walks the free list and every given tree, counts
// each page's references, checks key order, tree depth and the byte coverage of each tree page,
// and reports every problem as one line of text. It only reads.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "btree.h"
#include "btree_int.h"
#include "util.h"

namespace {

struct IntegrityCk {
  Btree* pBt;
  int nPage;      // page count when the check began
  uint8_t* aRef;  // per page number 0..nPage (at least 0..1): reached already
  char* zMsg;     // messages so far, joined by "\n"
  int nMsg;
  int nAlloc;
  bool noMemory;  // a message could not be stored
};

// Appends "prefix text" (text formatted printf-style) as one message.
void addMessage(IntegrityCk* pCk, const char* zPrefix, const char* zFormat, ...) {
  char zText[200];
  va_list ap;
  va_start(ap, zFormat);
  vsnprintf(zText, sizeof zText, zFormat, ap);
  va_end(ap);
  int nPrefix = zPrefix != nullptr ? static_cast<int>(strlen(zPrefix)) : 0;
  int nText = static_cast<int>(strlen(zText));
  int nNeed = pCk->nMsg + (pCk->nMsg > 0 ? 1 : 0) + nPrefix + nText + 1;
  if (nNeed > pCk->nAlloc) {
    int nAlloc = nNeed * 2 + 100;
    char* zNew = static_cast<char*>(velmoMemRealloc(pCk->zMsg, nAlloc));
    if (zNew == nullptr) {
      pCk->noMemory = true;
      return;
    }
    pCk->zMsg = zNew;
    pCk->nAlloc = nAlloc;
  }
  char* z = pCk->zMsg + pCk->nMsg;
  if (pCk->nMsg > 0) *z++ = '\n';
  if (nPrefix > 0) memcpy(z, zPrefix, nPrefix);
  memcpy(z + nPrefix, zText, nText + 1);
  pCk->nMsg = static_cast<int>(z + nPrefix + nText - pCk->zMsg);
}

// Counts a reference to page pgno. True when the page is to be examined now: not 0, inside
// the file, and not reached before.
bool referencePage(IntegrityCk* pCk, Pgno pgno, const char* zPrefix) {
  if (pgno == 0) return false;
  if (pgno > static_cast<Pgno>(pCk->nPage)) {
    addMessage(pCk, zPrefix, "invalid page number %d", static_cast<int>(pgno));
    return false;
  }
  if (pCk->aRef[pgno]) {
    addMessage(pCk, zPrefix, "2nd reference to page %d", static_cast<int>(pgno));
    return false;
  }
  pCk->aRef[pgno] = 1;
  return true;
}

// Counts the pages the free list names from trunk pgno on, without referencing them: each
// trunk and its leaves (at most 254), for at most as many trunks as the file has pages.
int64_t countListedPages(IntegrityCk* pCk, Pgno pgno) {
  int64_t nListed = 0;
  for (int nTrunk = 0; pgno != 0 && pgno <= static_cast<Pgno>(pCk->nPage) && nTrunk < pCk->nPage;
       nTrunk++) {
    void* pData = nullptr;
    if (velmopager_fetch(pCk->pBt->pPager, pgno, &pData) != VELMO_OK) break;
    const uint8_t* a = static_cast<const uint8_t*>(pData);
    uint32_t nLeaf = velmoGet32(a + 4);
    nListed += 1 + (nLeaf > VELMO_TRUNK_LEAF_MAX ? VELMO_TRUNK_LEAF_MAX : nLeaf);
    pgno = velmoGet32(a);
    velmopager_release(pData);
  }
  return nListed;
}

// References the leaves of free-list trunk pgno (image a) and returns how many it lists. A leaf
// count above 254 is reported and read as 254, so it never leads past the trunk page; a leaf
// entry of 0 names no page and is reported too.
int checkTrunkLeaves(IntegrityCk* pCk, Pgno pgno, const uint8_t* a, const char* zPrefix) {
  uint32_t nLeaf = velmoGet32(a + 4);
  if (nLeaf > VELMO_TRUNK_LEAF_MAX) {
    addMessage(pCk, zPrefix, "invalid leaf count %d on trunk page %u", static_cast<int32_t>(nLeaf),
               pgno);
    nLeaf = VELMO_TRUNK_LEAF_MAX;
  }
  for (uint32_t i = 0; i < nLeaf; i++) {
    Pgno leaf = velmoGet32(a + 8 + 4 * i);
    if (leaf == 0) {
      addMessage(pCk, zPrefix, "invalid page number 0 at leaf %u on trunk page %u", i, pgno);
    } else {
      (void)referencePage(pCk, leaf, zPrefix);
    }
  }
  return static_cast<int>(nLeaf);
}

// Follows an overflow chain or the free list from pgno for nExpected pages. A free list that
// names more pages than its count (more leaves, or further trunks) is reported with the number
// it names; the surplus is not followed and shows up as pages never used.
void checkChain(IntegrityCk* pCk, Pgno pgno, int nExpected, const char* zPrefix, bool isFreeList) {
  int n = nExpected;
  for (; n > 0; n--) {
    if (pgno < 1) {
      addMessage(pCk, zPrefix, "%d pages missing from overflow list", n);
      return;
    }
    if (!referencePage(pCk, pgno, zPrefix)) return;
    void* pData = nullptr;
    if (velmopager_fetch(pCk->pBt->pPager, pgno, &pData) != VELMO_OK) {
      addMessage(pCk, zPrefix, "failed to get page %d", static_cast<int>(pgno));
      return;
    }
    const uint8_t* a = static_cast<const uint8_t*>(pData);
    if (isFreeList) n -= checkTrunkLeaves(pCk, pgno, a, zPrefix);
    pgno = velmoGet32(a);
    velmopager_release(pData);
  }
  if (isFreeList && (n < 0 || pgno != 0)) {
    int64_t nListed = static_cast<int64_t>(nExpected) - n + countListedPages(pCk, pgno);
    addMessage(pCk, zPrefix, "free page count %d is less than the %lld pages listed", nExpected,
               static_cast<long long>(nListed));
  }
}

// Reads the whole key of a cell into a new buffer (caller frees with velmoMemFree); null when
// memory runs out. Damage in the overflow chain is reported by the chain check instead.
uint8_t* readWholeKey(IntegrityCk* pCk, const uint8_t* pCell, int* pnKey) {
  int nKey = velmoCellKeySize(pCell);
  uint8_t* pKey = static_cast<uint8_t*>(velmoMemAlloc(nKey > 0 ? nKey : 1));
  if (pKey == nullptr) {
    pCk->noMemory = true;
    return nullptr;
  }
  (void)velmoBtReadPayload(pCk->pBt, pCell, 0, nKey, pKey);
  *pnKey = nKey;
  return pKey;
}

int compareKeys(const uint8_t* a, int na, const uint8_t* b, int nb) {
  int c = memcmp(a, b, na < nb ? na : nb);
  return c != 0 ? c : na - nb;
}

// Counts how often each byte of the page is covered by the header, the cells along the on-page
// chain and the free blocks, and reports the first byte covered never or more than once.
void checkCoverage(IntegrityCk* pCk, const uint8_t* a, Pgno pgno) {
  uint8_t aHit[VELMO_PAGE_SIZE] = {};
  memset(aHit, 1, VELMO_PAGE_HEADER);
  for (int pass = 0; pass < 2; pass++) {
    int nLeft = VELMO_PAGE_SIZE;  // a parsed page's chains are short; this only bounds the walk
    for (int ofs = velmoGet16(a + 4 + 2 * pass); ofs > 0 && ofs < VELMO_PAGE_SIZE && nLeft-- > 0;
         ofs = velmoGet16(a + ofs + 2 + 4 * (1 - pass))) {
      if (ofs + 4 > VELMO_PAGE_SIZE) break;
      int size = pass == 0
                     ? (ofs + VELMO_CELL_HEADER <= VELMO_PAGE_SIZE ? velmoCellSize(a + ofs) : 4)
                     : velmoGet16(a + ofs);
      for (int i = ofs; i < ofs + size && i < VELMO_PAGE_SIZE; i++) {
        if (aHit[i] < 2) aHit[i]++;
      }
    }
  }
  for (int i = 0; i < VELMO_PAGE_SIZE; i++) {
    if (aHit[i] == 0) {
      addMessage(pCk, nullptr, "Unused space at byte %d of page %d", i, static_cast<int>(pgno));
      return;
    }
    if (aHit[i] > 1) {
      addMessage(pCk, nullptr, "Multiple uses for byte %d of page %d", i, static_cast<int>(pgno));
      return;
    }
  }
}

// Checks the tree at pgno and returns its depth in levels (a leaf 1), 0 when the page is
// missing or cannot be examined. Keys must exceed pLower (the key before the subtree).
int checkTreePage(IntegrityCk* pCk, Pgno pgno, MemPage* pParent, const char* zPrefix,
                  const uint8_t* pLower, int nLower, int level);

// Checks the cells of a parsed page: overflow chains, key order, children and their depths.
// Returns the depth of the children (0 for a leaf).
int checkCells(IntegrityCk* pCk, MemPage* pPage, Pgno pgno, const uint8_t* pLower, int nLower,
               int level) {
  const uint8_t* pPrev = pLower;
  int nPrev = nLower;
  uint8_t* pOwned = nullptr;  // the previous key when it is this page's own
  int depth = 0;
  char zPrefix[80];
  for (int i = 0; i < pPage->nCell && !pCk->noMemory; i++) {
    const uint8_t* pCell = pPage->apCell[i];
    snprintf(zPrefix, sizeof zPrefix, "On page %d cell %d: ", static_cast<int>(pgno), i);
    int nPayload = velmoCellPayload(pCell);
    if (nPayload > VELMO_LOCAL_PAYLOAD_MAX) {
      checkChain(pCk, velmoGet32(pCell + VELMO_MAX_CELL_SIZE - 4), velmoOverflowPages(nPayload),
                 zPrefix, false);
    }
    int nKey = 0;
    uint8_t* pKey = readWholeKey(pCk, pCell, &nKey);
    if (pKey == nullptr) break;
    if (pPrev != nullptr && compareKeys(pPrev, nPrev, pKey, nKey) >= 0) {
      addMessage(pCk, zPrefix, "Key is out of order");
    }
    int d = checkTreePage(pCk, velmoCellLeftChild(pCell), pPage, zPrefix, pPrev, nPrev, level + 1);
    if (i > 0 && d != depth) addMessage(pCk, zPrefix, "Child page depth differs");
    depth = d;
    velmoMemFree(pOwned);
    pOwned = pKey;
    pPrev = pKey;
    nPrev = nKey;
  }
  if (!pCk->noMemory) {
    snprintf(zPrefix, sizeof zPrefix, "On page %d at right child: ", static_cast<int>(pgno));
    int d = checkTreePage(pCk, velmoBtRightChild(pPage), pPage, zPrefix, pPrev, nPrev, level + 1);
    // The right subtree must be as deep as the left ones; with no cells it sets the depth.
    if (pPage->nCell > 0 && d != depth) addMessage(pCk, zPrefix, "Child page depth differs");
    if (pPage->nCell == 0) depth = d;
  }
  velmoMemFree(pOwned);
  return depth;
}

int checkTreePage(IntegrityCk* pCk, Pgno pgno, MemPage* pParent, const char* zPrefix,
                  const uint8_t* pLower, int nLower, int level) {
  if (!referencePage(pCk, pgno, zPrefix)) return 0;
  char zPagePrefix[40];
  snprintf(zPagePrefix, sizeof zPagePrefix, "On tree page %d: ", static_cast<int>(pgno));
  MemPage* pPage = nullptr;
  int rc = velmoBtGetPage(pCk->pBt, pgno, &pPage);
  if (rc != VELMO_OK) {
    addMessage(pCk, zPagePrefix, "unable to get the page. error code=%d", rc);
    return 0;
  }
  // A path deeper than any tree can be is refused like a page that fails to parse; ordinary
  // operations refuse it the same way.
  rc = level > VELMO_MAX_DEPTH ? VELMO_MALFORMED : velmoBtInitPage(pCk->pBt, pPage, pParent);
  if (rc != VELMO_OK) {
    addMessage(pCk, zPagePrefix, "initPage() returns error code %d", rc);
    velmoBtReleasePage(pPage);
    return 0;
  }
  int depth = checkCells(pCk, pPage, pgno, pLower, nLower, level);
  checkCoverage(pCk, velmoBtPageData(pPage), pgno);
  velmoBtReleasePage(pPage);
  return depth + 1;
}

}  // namespace

int velmoBtCheckIntegrity(Btree* pBt, const Pgno* aRoot, int nRoot, char** pzReport) {
  *pzReport = nullptr;
  IntegrityCk ck = {};
  ck.pBt = pBt;
  int nRefBefore = velmopager_counters(pBt->pPager)[0];
  if (velmoBtHoldPageOne(pBt) != VELMO_OK) {
    *pzReport = velmoDupString("Unable to acquire a read lock on the database");
    return *pzReport != nullptr ? VELMO_OK : VELMO_NO_MEMORY;
  }
  ck.nPage = velmopager_page_total(pBt->pPager);
  // The array always covers page 1, which counts as used, even in a file of no pages.
  ck.aRef = static_cast<uint8_t*>(velmoMemAlloc(ck.nPage + 2));
  if (ck.aRef == nullptr) {
    velmoBtReleasePageOneIfUnused(pBt);
    return VELMO_NO_MEMORY;
  }
  ck.aRef[1] = 1;
  const uint8_t* pOne = pBt->pageOne;
  checkChain(&ck, velmoGet32(pOne + VELMO_OFS_FREE_HEAD),
             static_cast<int32_t>(velmoGet32(pOne + VELMO_OFS_FREE_COUNT)),
             "Main freelist: ", true);
  // A file of no pages is an empty database: its trees are empty and hold no page to check.
  for (int i = 0; ck.nPage > 0 && i < nRoot && !ck.noMemory; i++) {
    if (aRoot[i] != 0)
      (void)checkTreePage(&ck, aRoot[i], nullptr, "List of tree roots: ", nullptr, 0, 1);
  }
  for (int i = 1; i <= ck.nPage; i++) {
    if (!ck.aRef[i]) addMessage(&ck, nullptr, "Page %d is never used", i);
  }
  velmoMemFree(ck.aRef);
  velmoBtReleasePageOneIfUnused(pBt);
  int nRefAfter = velmopager_counters(pBt->pPager)[0];
  if (nRefAfter != nRefBefore) {
    addMessage(&ck, nullptr, "Outstanding page count goes from %d to %d during this analysis",
               nRefBefore, nRefAfter);
  }
  if (ck.noMemory) {
    velmoMemFree(ck.zMsg);
    return VELMO_NO_MEMORY;
  }
  *pzReport = ck.zMsg;
  return VELMO_OK;
}
