#include "select.h"

#include "util.h"

Select* velmoSelectCreate(ExprList* pEList, IdList* pSrc, Expr* pWhere, ExprList* pGroupBy,
                          Expr* pHaving, ExprList* pOrderBy, int isDistinct, int nLimit,
                          int nOffset) {
  Select* p = static_cast<Select*>(velmoMemAlloc(sizeof(Select)));
  if (p == nullptr) {
    velmoExprListFree(pEList);
    velmoIdListFree(pSrc);
    velmoExprFree(pWhere);
    velmoExprListFree(pGroupBy);
    velmoExprFree(pHaving);
    velmoExprListFree(pOrderBy);
    return nullptr;
  }
  p->isDistinct = isDistinct;
  p->pEList = pEList;
  p->pSrc = pSrc;
  p->pWhere = pWhere;
  p->pGroupBy = pGroupBy;
  p->pHaving = pHaving;
  p->pOrderBy = pOrderBy;
  p->op = TK_SELECT;
  p->nLimit = nLimit;
  p->nOffset = nOffset;
  return p;
}

Select* velmoSelectCopy(const Select* p) {
  if (p == nullptr) return nullptr;
  Select* pNew = static_cast<Select*>(velmoMemAlloc(sizeof(Select)));
  if (pNew == nullptr) return nullptr;
  *pNew = *p;
  pNew->pEList = velmoExprListCopy(p->pEList);
  pNew->pSrc = velmoIdListCopy(p->pSrc);
  pNew->pWhere = velmoExprCopy(p->pWhere);
  pNew->pGroupBy = velmoExprListCopy(p->pGroupBy);
  pNew->pHaving = velmoExprCopy(p->pHaving);
  pNew->pOrderBy = velmoExprListCopy(p->pOrderBy);
  pNew->pPrior = velmoSelectCopy(p->pPrior);
  pNew->zViewSql = nullptr;
  pNew->base = 0;
  // A part that came back null from a non-null original ran out of memory: give up on the whole.
  if ((p->pEList != nullptr && pNew->pEList == nullptr) ||
      (p->pSrc != nullptr && pNew->pSrc == nullptr) ||
      (p->pWhere != nullptr && pNew->pWhere == nullptr) ||
      (p->pGroupBy != nullptr && pNew->pGroupBy == nullptr) ||
      (p->pHaving != nullptr && pNew->pHaving == nullptr) ||
      (p->pOrderBy != nullptr && pNew->pOrderBy == nullptr) ||
      (p->pPrior != nullptr && pNew->pPrior == nullptr)) {
    velmoSelectFree(pNew);
    return nullptr;
  }
  return pNew;
}

void velmoSelectFree(Select* p) {
  while (p != nullptr) {
    // The prior chain is walked, not recursed into: a long compound cannot exhaust the stack.
    Select* pPrior = p->pPrior;
    velmoExprListFree(p->pEList);
    velmoIdListFree(p->pSrc);
    velmoExprFree(p->pWhere);
    velmoExprListFree(p->pGroupBy);
    velmoExprFree(p->pHaving);
    velmoExprListFree(p->pOrderBy);
    velmoMemFree(p->zViewSql);
    velmoMemFree(p);
    p = pPrior;
  }
}

void velmoSelectShiftText(Select* p, ptrdiff_t offset) {
  for (; p != nullptr; p = p->pPrior) {
    velmoExprListShiftText(p->pEList, offset);
    velmoExprShiftText(p->pWhere, offset);
    velmoExprListShiftText(p->pGroupBy, offset);
    velmoExprShiftText(p->pHaving, offset);
    velmoExprListShiftText(p->pOrderBy, offset);
    if (p->pSrc != nullptr) {
      for (int i = 0; i < p->pSrc->nId; i++) velmoSelectShiftText(p->pSrc->a[i].pSelect, offset);
    }
  }
}
