#include "build.h"

#include <cstring>

#include "hash.h"
#include "select.h"
#include "util.h"

// ---------------------------------------------------------------------------------------------
// Name lists

namespace {

constexpr int kListStep = 8;

int RoomFor(int n) {
  return (n + kListStep - 1) / kListStep * kListStep;
}

}  // namespace

IdList* velmoIdListAdd(IdList* pList, const Token* pName) {
  if (pList == nullptr) {
    pList = static_cast<IdList*>(velmoMemAlloc(sizeof(IdList)));
    if (pList == nullptr) return nullptr;
  }
  if (pList->nId % kListStep == 0) {
    int room = pList->nId + kListStep;
    void* pNew = velmoMemRealloc(pList->a, room * static_cast<int>(sizeof(IdListItem)));
    if (pNew == nullptr) {
      velmoIdListFree(pList);
      return nullptr;
    }
    pList->a = static_cast<IdListItem*>(pNew);
  }
  IdListItem* pItem = &pList->a[pList->nId];
  *pItem = IdListItem{};
  if (pName != nullptr) {
    pItem->zName = velmoDupStringN(pName->z, pName->n);
    if (pItem->zName == nullptr) {
      velmoIdListFree(pList);
      return nullptr;
    }
    velmoUnquote(pItem->zName);
  }
  pList->nId++;
  return pList;
}

void velmoIdListSetAlias(IdList* pList, const Token* pAlias) {
  if (pList == nullptr || pList->nId == 0) return;
  IdListItem* pItem = &pList->a[pList->nId - 1];
  velmoMemFree(pItem->zAlias);
  pItem->zAlias = velmoDupStringN(pAlias->z, pAlias->n);
  velmoUnquote(pItem->zAlias);
}

IdList* velmoIdListCopy(const IdList* p) {
  if (p == nullptr) return nullptr;
  IdList* pNew = static_cast<IdList*>(velmoMemAlloc(sizeof(IdList)));
  if (pNew == nullptr) return nullptr;
  if (p->nId > 0) {
    pNew->a = static_cast<IdListItem*>(
        velmoMemAlloc(RoomFor(p->nId) * static_cast<int>(sizeof(IdListItem))));
    if (pNew->a == nullptr) {
      velmoMemFree(pNew);
      return nullptr;
    }
  }
  bool failed = false;
  for (int i = 0; i < p->nId; i++) {
    const IdListItem& from = p->a[i];
    IdListItem* pTo = &pNew->a[pNew->nId++];
    pTo->zName = velmoDupString(from.zName);
    pTo->zAlias = velmoDupString(from.zAlias);
    pTo->colIndex = from.colIndex;
    pTo->pSelect = velmoSelectCopy(from.pSelect);
    failed |= (from.zName != nullptr && pTo->zName == nullptr) ||
              (from.zAlias != nullptr && pTo->zAlias == nullptr) ||
              (from.pSelect != nullptr && pTo->pSelect == nullptr);
  }
  if (failed) {
    velmoIdListFree(pNew);
    return nullptr;
  }
  return pNew;
}

void velmoIdListFree(IdList* p) {
  if (p == nullptr) return;
  for (int i = 0; i < p->nId; i++) {
    IdListItem* pItem = &p->a[i];
    velmoMemFree(pItem->zName);
    velmoMemFree(pItem->zAlias);
    if (pItem->pTab != nullptr && pItem->pTab->isResultTable) velmoTableFree(nullptr, pItem->pTab);
    velmoSelectFree(pItem->pSelect);
  }
  velmoMemFree(p->a);
  velmoMemFree(p);
}

// ---------------------------------------------------------------------------------------------
// Tables and indices

void velmoIndexFree(velmo* db, Index* p) {
  if (p == nullptr) return;
  if (db != nullptr) {
    int nName = static_cast<int>(strlen(p->zName));
    void* pOld = velmoHashPut(&db->indexByName, p->zName, nName, nullptr);
    if (pOld != nullptr && pOld != p) {
      // Another index of the same name held the entry: it goes back. Should that run out of
      // memory, velmo_malloc_failed stops every later statement of the connection anyway.
      void* pKept = velmoHashPut(&db->indexByName, static_cast<Index*>(pOld)->zName, nName, pOld);
      (void)pKept;
    }
    void* pDropped = velmoHashPut(&db->idxDrop, p, 0, nullptr);
    (void)pDropped;  // the index was in idxDrop or not; either way it is out now
  }
  velmoMemFree(p);  // the record, its column array and its name are one block
}

void velmoTableFree(velmo* db, Table* p) {
  if (p == nullptr) return;
  for (Index* pIndex = p->pIndexList; pIndex != nullptr;) {
    Index* pNext = pIndex->pNext;
    velmoIndexFree(db, pIndex);
    pIndex = pNext;
  }
  for (int i = 0; i < p->nCol; i++) {
    velmoMemFree(p->aCol[i].zName);
    velmoMemFree(p->aCol[i].zDefault);
    velmoMemFree(p->aCol[i].zType);
  }
  velmoMemFree(p->zName);
  velmoMemFree(p->aCol);
  velmoSelectFree(p->pSelect);
  velmoMemFree(p);
}
