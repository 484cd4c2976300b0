#include "expr.h"

#include <cstdint>

#include "hash.h"
#include "parse.h"
#include "select.h"
#include "util.h"
#include "vm.h"

// ---------------------------------------------------------------------------------------------
// Nodes

Expr* velmoExprNew(int op, Expr* pLeft, Expr* pRight, const Token* pToken) {
  Expr* p = static_cast<Expr*>(velmoMemAlloc(sizeof(Expr)));
  if (p == nullptr) {
    velmoExprFree(pLeft);
    velmoExprFree(pRight);
    return nullptr;
  }
  p->op = op;
  p->pLeft = pLeft;
  p->pRight = pRight;
  if (pToken != nullptr) p->token = *pToken;
  p->textSpan = p->token;
  if (pLeft != nullptr && pRight != nullptr) {
    velmoExprSetSpan(p, &pLeft->textSpan, &pRight->textSpan);
  }
  velmoExprSetHeight(p);
  return p;
}

void velmoExprSetHeight(Expr* p) {
  if (p == nullptr) return;
  int h = 0;
  if (p->pLeft != nullptr && p->pLeft->nHeight > h) h = p->pLeft->nHeight;
  if (p->pRight != nullptr && p->pRight->nHeight > h) h = p->pRight->nHeight;
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) {
      const Expr* pItem = p->pList->a[i].pExpr;
      if (pItem != nullptr && pItem->nHeight > h) h = pItem->nHeight;
    }
  }
  p->nHeight = h + 1;
}

void velmoExprSetSpan(Expr* p, const Token* pFirst, const Token* pLast) {
  // A token without text (an operand whose own span was never set) gives no span to measure.
  if (p == nullptr || pFirst->z == nullptr || pLast->z == nullptr) return;
  p->textSpan.z = pFirst->z;
  p->textSpan.n = static_cast<int>(pLast->z + pLast->n - pFirst->z);
}

Expr* velmoExprCall(ExprList* pList, const Token* pName) {
  Expr* p = static_cast<Expr*>(velmoMemAlloc(sizeof(Expr)));
  if (p == nullptr) {
    velmoExprListFree(pList);
    return nullptr;
  }
  p->op = TK_FUNCTION;
  p->pList = pList;
  if (pName != nullptr) p->token = *pName;
  velmoExprSetHeight(p);
  return p;
}

void velmoExprFree(Expr* p) {
  if (p == nullptr) return;
  velmoExprFree(p->pLeft);
  velmoExprFree(p->pRight);
  velmoExprListFree(p->pList);
  velmoSelectFree(p->pSelect);
  velmoMemFree(p);
}

Expr* velmoExprCopy(const Expr* p) {
  if (p == nullptr) return nullptr;
  Expr* pNew = static_cast<Expr*>(velmoMemAlloc(sizeof(Expr)));
  if (pNew == nullptr) return nullptr;
  *pNew = *p;
  pNew->pLeft = velmoExprCopy(p->pLeft);
  pNew->pRight = velmoExprCopy(p->pRight);
  pNew->pList = velmoExprListCopy(p->pList);
  pNew->pSelect = velmoSelectCopy(p->pSelect);
  // A part that came back null from a non-null original ran out of memory: give up on the whole.
  if ((p->pLeft != nullptr && pNew->pLeft == nullptr) ||
      (p->pRight != nullptr && pNew->pRight == nullptr) ||
      (p->pList != nullptr && pNew->pList == nullptr) ||
      (p->pSelect != nullptr && pNew->pSelect == nullptr)) {
    velmoExprFree(pNew);
    return nullptr;
  }
  return pNew;
}

int velmoExprIsConst(const Expr* p) {
  switch (p->op) {
    case TK_ID:
    case TK_COLUMN:
    case TK_DOT:
      return 0;
    case TK_INTEGER:
    case TK_FLOAT:
    case TK_STRING:
      return 1;
    default:
      break;
  }
  if (p->pLeft != nullptr && !velmoExprIsConst(p->pLeft)) return 0;
  if (p->pRight != nullptr && !velmoExprIsConst(p->pRight)) return 0;
  bool hasItems = false;
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) {
      const Expr* pItem = p->pList->a[i].pExpr;
      if (pItem != nullptr && !velmoExprIsConst(pItem)) return 0;
      hasItems = true;
    }
  }
  return (p->pLeft != nullptr || p->pRight != nullptr || hasItems) ? 1 : 0;
}

namespace {

// Moves a text pointer by offset bytes. The arithmetic is done on addresses because the target
// lies in another block than the one the pointer points into.
void ShiftToken(Token* t, ptrdiff_t offset) {
  if (t->z != nullptr) {
    t->z = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(t->z) + offset);
  }
}

}  // namespace

void velmoExprShiftText(Expr* p, ptrdiff_t offset) {
  if (p == nullptr) return;
  ShiftToken(&p->token, offset);
  ShiftToken(&p->textSpan, offset);
  velmoExprShiftText(p->pLeft, offset);
  velmoExprShiftText(p->pRight, offset);
  velmoExprListShiftText(p->pList, offset);
  velmoSelectShiftText(p->pSelect, offset);
}

// ---------------------------------------------------------------------------------------------
// Lists
//
// The item array grows by 8 entries whenever an item is about to be added at a multiple of 8,
// so its room is always nExpr rounded up to a multiple of 8.

namespace {

constexpr int kListStep = 8;

int RoomFor(int n) {
  return (n + kListStep - 1) / kListStep * kListStep;
}

}  // namespace

ExprList* velmoExprListAdd(ExprList* pList, Expr* pExpr, const Token* pName) {
  if (pList == nullptr) {
    pList = static_cast<ExprList*>(velmoMemAlloc(sizeof(ExprList)));
    if (pList == nullptr) {
      velmoExprFree(pExpr);
      return nullptr;
    }
  }
  if (pList->nExpr % kListStep == 0) {
    int room = pList->nExpr + kListStep;
    void* pNew = velmoMemRealloc(pList->a, room * static_cast<int>(sizeof(ExprListItem)));
    if (pNew == nullptr) {
      velmoExprFree(pExpr);
      return pList;
    }
    pList->a = static_cast<ExprListItem*>(pNew);
  }
  if (pExpr != nullptr || pName != nullptr) {
    ExprListItem* pItem = &pList->a[pList->nExpr++];
    *pItem = ExprListItem{};
    pItem->pExpr = pExpr;
    if (pName != nullptr) {
      pItem->zName = velmoDupStringN(pName->z, pName->n);
      velmoUnquote(pItem->zName);
    }
  }
  return pList;
}

ExprList* velmoExprListCopy(const ExprList* p) {
  if (p == nullptr) return nullptr;
  ExprList* pNew = static_cast<ExprList*>(velmoMemAlloc(sizeof(ExprList)));
  if (pNew == nullptr) return nullptr;
  if (p->nExpr > 0) {
    pNew->a = static_cast<ExprListItem*>(
        velmoMemAlloc(RoomFor(p->nExpr) * static_cast<int>(sizeof(ExprListItem))));
    if (pNew->a == nullptr) {
      velmoMemFree(pNew);
      return nullptr;
    }
  }
  bool failed = false;
  for (int i = 0; i < p->nExpr; i++) {
    const ExprListItem& from = p->a[i];
    ExprListItem* pTo = &pNew->a[pNew->nExpr++];
    pTo->pExpr = velmoExprCopy(from.pExpr);
    pTo->zName = velmoDupString(from.zName);
    pTo->isDesc = from.isDesc;
    pTo->isAgg = from.isAgg;
    failed |= (from.pExpr != nullptr && pTo->pExpr == nullptr) ||
              (from.zName != nullptr && pTo->zName == nullptr);
  }
  if (failed) {
    velmoExprListFree(pNew);
    return nullptr;
  }
  return pNew;
}

void velmoExprListFree(ExprList* p) {
  if (p == nullptr) return;
  for (int i = 0; i < p->nExpr; i++) {
    velmoExprFree(p->a[i].pExpr);
    velmoMemFree(p->a[i].zName);
  }
  velmoMemFree(p->a);
  velmoMemFree(p);
}

void velmoExprListShiftText(ExprList* p, ptrdiff_t offset) {
  if (p == nullptr) return;
  for (int i = 0; i < p->nExpr; i++) velmoExprShiftText(p->a[i].pExpr, offset);
}

// ---------------------------------------------------------------------------------------------
// Services of the code generators

Vm* velmoParseVm(Parse* pParse) {
  if (pParse->pVm == nullptr) pParse->pVm = velmoVmCreate(pParse->db);
  return pParse->pVm;
}

namespace {

bool HasRoutine(const FuncDef* p) {
  return p->xFunc != nullptr || p->xStep != nullptr;
}

}  // namespace

FuncDef* velmoFuncLookup(velmo* db, const char* zName, int nName, int nArg, int create) {
  FuncDef* pFirst = static_cast<FuncDef*>(velmoHashLookup(&db->functionByName, zName, nName));
  if (pFirst != nullptr && nArg == -1 && !create) {
    for (FuncDef* p = pFirst; p != nullptr; p = p->pNext) {
      if (HasRoutine(p)) return p;
    }
    return nullptr;
  }
  FuncDef* pCandidate = nullptr;
  for (FuncDef* p = pFirst; p != nullptr; p = p->pNext) {
    if (p->nArg == nArg) {
      if (create || HasRoutine(p)) return p;
      return nullptr;
    }
    if (!create && p->nArg < 0 && HasRoutine(p)) pCandidate = p;
  }
  if (pCandidate != nullptr || !create) return pCandidate;
  FuncDef* pNew = static_cast<FuncDef*>(velmoMemAlloc(sizeof(FuncDef)));
  if (pNew == nullptr) return nullptr;
  pNew->nArg = nArg;
  pNew->pNext = pFirst;
  if (velmoHashPut(&db->functionByName, zName, nName, pNew) == pNew) {
    velmoMemFree(pNew);  // the table could not grow; it still holds the old chain
    return nullptr;
  }
  return pNew;
}
