#include "update.h"

#include "delete.h"
#include "insert.h"
#include "parse.h"
#include "util.h"
#include "vm.h"
#include "where.h"

namespace {

// True when a UNIQUE check of this statement can resolve to REPLACE, which deletes the
// conflicting row's entries from every index: every index must then be open.
bool ReplacePossible(velmo* db, const Table* pTab, int onError) {
  if (onError == VELMO_CONFLICT_REPLACE) return true;
  if (onError != VELMO_CONFLICT_DEFAULT) return false;
  if (db->defaultConflict == VELMO_CONFLICT_REPLACE) return true;
  for (const Index* p = pTab->pIndexList; p != nullptr; p = p->pNext) {
    if (!p->isDropped && p->isUnique == VELMO_CONFLICT_REPLACE) return true;
  }
  return false;
}

// Binds and checks the WHERE clause and every SET expression against the table, and fills
// aXRef (column -> assignment, the last one winning). Returns false with an error counted.
bool BindChanges(Parse* pParse, IdList* pSrc, int base, ExprList* pChanges, Expr* pWhere,
                 int* aXRef, int* pRecnoChng) {
  Table* pTab = pSrc->a[0].pTab;
  if (velmoExprBindNames(pParse, base, pSrc, nullptr, pWhere) != 0) return false;
  if (velmoExprCheckCalls(pParse, pWhere, 0, nullptr) != 0) return false;
  for (int i = 0; i < pChanges->nExpr; i++) {
    Expr* pExpr = pChanges->a[i].pExpr;
    if (velmoExprBindNames(pParse, base, pSrc, nullptr, pExpr) != 0) return false;
    if (velmoExprCheckCalls(pParse, pExpr, 0, nullptr) != 0) return false;
    const char* zName = pChanges->a[i].zName != nullptr ? pChanges->a[i].zName : "";
    int c = 0;
    while (c < pTab->nCol && velmoNoCaseCmp(pTab->aCol[c].zName, zName) != 0) c++;
    if (c >= pTab->nCol) {
      velmoParseError(pParse, "no such column: ", zName);
      return false;
    }
    aXRef[c] = i;
    if (c == pTab->iPrimaryKey) *pRecnoChng = 1;
  }
  return true;
}

}  // namespace

void velmoUpdateCompile(Parse* pParse, const Token* pTableName, ExprList* pChanges, Expr* pWhere,
                        int onError) {
  velmo* db = pParse->db;
  IdList* pSrc = nullptr;
  int* aXRef = nullptr;
  uint8_t* aIdxUsed = nullptr;
  if (pParse->errCount != 0 || velmo_malloc_failed || pChanges == nullptr) goto cleanup;
  pSrc = velmoSingleTableSource(pParse, pTableName);
  if (pSrc == nullptr) goto cleanup;
  {
    Table* pTab = pSrc->a[0].pTab;
    int nIdx = 0;
    for (Index* p = pTab->pIndexList; p != nullptr; p = p->pNext) nIdx++;
    aXRef = static_cast<int*>(velmoMemAlloc(static_cast<int>(sizeof(int)) * (pTab->nCol + 1)));
    aIdxUsed = static_cast<uint8_t*>(velmoMemAlloc(nIdx + 1));
    if (aXRef == nullptr || aIdxUsed == nullptr) goto cleanup;
    for (int c = 0; c < pTab->nCol; c++) aXRef[c] = -1;
    int base = pParse->nTab++;
    int recnoChng = 0;
    if (!BindChanges(pParse, pSrc, base, pChanges, pWhere, aXRef, &recnoChng)) goto cleanup;

    // Indices in use: all when record numbers change, else those over a changed column.
    int i = 0;
    for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext, i++) {
      bool used = recnoChng != 0;
      for (int j = 0; !used && j < pIdx->nColumn; j++) used = aXRef[pIdx->columnIdx[j]] >= 0;
      aIdxUsed[i] = used ? 1 : 0;
    }

    Vm* v = velmoParseVm(pParse);
    if (v == nullptr) goto cleanup;
    velmoBeginMultiWrite(pParse);

    // First pass: collect the record numbers of the rows to change.
    WhereScan* pScan = velmoWhereOpen(pParse, base, pSrc, pWhere, 1);
    if (pScan == nullptr) goto cleanup;
    velmoVmAddOp(v, OP_ListWrite, 0, 0);
    velmoWhereClose(pScan);

    // Second pass. A REPLACE may delete rows that are still to come in the list; their record
    // numbers are skipped (NotExists) instead of positioning the cursor on a neighbour.
    bool count = (db->flags & VELMO_ReportChanges) != 0;
    if (count) velmoVmAddOp(v, OP_Integer, 0, 0);
    velmoVmAddOp(v, OP_ListRewind, 0, 0);
    bool openAll = ReplacePossible(db, pTab, onError);
    bool mayVanish =
        openAll || (recnoChng && pTab->iPrimaryKey >= 0 &&
                    velmoResolveConflict(db, pTab->pkConflict, onError) == VELMO_CONFLICT_REPLACE);
    velmoOpenTableForWrite(v, pTab, base, openAll ? nullptr : aIdxUsed, false);
    pParse->nTab += nIdx;

    int end = velmoVmMakeLabel(v);
    int gone = mayVanish ? velmoVmMakeLabel(v) : 0;
    int top = velmoVmAddOp(v, OP_ListRead, 0, end);
    velmoVmAddOp(v, OP_Dup, 0, 0);
    if (mayVanish) {
      velmoVmAddOp(v, OP_NotExists, base, gone);
    } else {
      velmoVmAddOp(v, OP_MoveTo, base, 0);
    }
    if (recnoChng) {
      velmoExprEmit(pParse, pChanges->a[aXRef[pTab->iPrimaryKey]].pExpr);
      velmoVmAddOp(v, OP_MustBeInt, 0, 0);
    }
    for (int c = 0; c < pTab->nCol; c++) {
      if (c == pTab->iPrimaryKey) {
        velmoVmAddOp(v, OP_String, 0, 0);
      } else if (aXRef[c] < 0) {
        velmoVmAddOp(v, OP_Column, base, c);
      } else {
        velmoExprEmit(pParse, pChanges->a[aXRef[c]].pExpr);
      }
    }
    velmoConstraintChecks(pParse, pTab, base, aIdxUsed, recnoChng, 1, onError, top);
    velmoRowIndexDelete(v, pTab, base, aIdxUsed);
    if (recnoChng) velmoVmAddOp(v, OP_Delete, base, 0);
    velmoRowWrite(pParse, pTab, base, aIdxUsed, recnoChng, 1);
    if (count) velmoVmAddOp(v, OP_AddImm, 1, 0);
    velmoVmAddOp(v, OP_Goto, 0, top);
    if (mayVanish) {
      velmoVmResolveLabel(v, gone);
      velmoVmAddOp(v, OP_Pop, 1, 0);
      velmoVmAddOp(v, OP_Goto, 0, top);
    }
    velmoVmResolveLabel(v, end);
    velmoVmAddOp(v, OP_ListReset, 0, 0);
    velmoEndWrite(pParse);
    if (count) velmoReportChanges(v, "rows updated");
  }
cleanup:
  velmoMemFree(aXRef);
  velmoMemFree(aIdxUsed);
  velmoIdListFree(pSrc);
  velmoExprListFree(pChanges);
  velmoExprFree(pWhere);
}
