#include "insert.h"

#include <cstdio>

#include "delete.h"
#include "parse.h"
#include "util.h"
#include "vm.h"

// ---------------------------------------------------------------------------------------------
// Conflict actions

int velmoResolveConflict(velmo* db, int onErrorOwn, int onErrorStmt) {
  if (onErrorStmt != VELMO_CONFLICT_DEFAULT) return onErrorStmt;
  if (onErrorOwn != VELMO_CONFLICT_DEFAULT) return onErrorOwn;
  if (db->defaultConflict != VELMO_CONFLICT_DEFAULT) return db->defaultConflict;
  return VELMO_CONFLICT_ABORT;
}

namespace {

// The action that stops the statement: Halt 19 with the action as the machine's error action.
void EmitHalt(Vm* v, int action) {
  velmoVmAddOp(v, OP_Halt, VELMO_CONSTRAINT_FAILED, action);
}

// IGNORE: pop nPop entries of the row image and go to the caller's ignore target.
void EmitIgnore(Vm* v, int nPop, int ignoreDest) {
  velmoVmAddOp(v, OP_Pop, nPop, 0);
  velmoVmAddOp(v, OP_Goto, 0, ignoreDest);
}

// NOT NULL of every column that has the constraint. nPop is the row image's size.
void CheckNotNull(Parse* pParse, Vm* v, Table* pTab, int onError, int nPop, int ignoreDest) {
  int nCol = pTab->nCol;
  for (int i = 0; i < nCol; i++) {
    const Column* pCol = &pTab->aCol[i];
    if (i == pTab->iPrimaryKey || pCol->notNull == VELMO_CONFLICT_NONE) continue;
    int action = velmoResolveConflict(pParse->db, pCol->notNull, onError);
    if (action == VELMO_CONFLICT_REPLACE && pCol->zDefault == nullptr) {
      action = VELMO_CONFLICT_ABORT;
    }
    velmoVmAddOp(v, OP_Dup, nCol - i - 1, 1);
    int addr = velmoVmAddOp(v, OP_NotNull, 0, 0);
    switch (action) {
      case VELMO_CONFLICT_IGNORE:
        EmitIgnore(v, nPop, ignoreDest);
        break;
      case VELMO_CONFLICT_REPLACE:
        // The default takes the place of the NULL in the row image.
        velmoVmAddOp(v, OP_String, 0, 0);
        velmoVmChangeP3(v, -1, pCol->zDefault, 0);
        velmoVmAddOp(v, OP_Push, nCol - i, 0);
        break;
      default:
        EmitHalt(v, action);
        break;
    }
    velmoVmChangeP2(v, addr, velmoVmCurrentAddr(v));
  }
}

// For an update: puts cursor base back on the row being updated, whose record number lies at
// the given depth.
void ReturnToRow(Vm* v, int base, int depth) {
  velmoVmAddOp(v, OP_Dup, depth, 1);
  velmoVmAddOp(v, OP_MoveTo, base, 0);
}

// The record number to write must be free, unless a REPLACE deletes the row holding it. An
// update that keeps its record number (SET of the key to its own value) is no conflict.
void CheckRecno(Parse* pParse, Vm* v, Table* pTab, int base, int isUpdate, int onError, int nPop,
                int ignoreDest) {
  int nCol = pTab->nCol;
  int action = velmoResolveConflict(pParse->db, pTab->pkConflict, onError);
  int past = velmoVmMakeLabel(v);
  if (isUpdate) {
    velmoVmAddOp(v, OP_Dup, nCol, 1);      // the new record number
    velmoVmAddOp(v, OP_Dup, nCol + 2, 1);  // the old one
    velmoVmAddOp(v, OP_Eq, 0, past);
  }
  velmoVmAddOp(v, OP_Dup, nCol, 1);
  velmoVmAddOp(v, OP_NotExists, base, past);
  switch (action) {
    case VELMO_CONFLICT_IGNORE:
      EmitIgnore(v, nPop, ignoreDest);
      break;
    case VELMO_CONFLICT_REPLACE:
      velmoVmAddOp(v, OP_Dup, nCol, 1);
      velmoRowDelete(v, pTab, base, 0);
      break;
    default:
      EmitHalt(v, action);
      break;
  }
  velmoVmResolveLabel(v, past);
  if (isUpdate) ReturnToRow(v, base, nCol + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checks and the row write

void velmoConstraintChecks(Parse* pParse, Table* pTab, int base, const uint8_t* aIdxUsed,
                           int recnoChng, int isUpdate, int onError, int ignoreDest) {
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  int nCol = pTab->nCol;
  int x = nCol + 1 + (recnoChng ? 1 : 0);  // entries of the row image
  CheckNotNull(pParse, v, pTab, onError, x, ignoreDest);
  if (pTab->iPrimaryKey >= 0 && (recnoChng || !isUpdate)) {
    CheckRecno(pParse, v, pTab, base, isUpdate, onError, x, ignoreDest);
  }
  int g = 0;  // keys already on the stack
  int i = 0;
  for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext, i++) {
    if (!velmoIndexInUse(pIdx, aIdxUsed, i)) continue;
    velmoVmAddOp(v, OP_Dup, nCol + g, 1);  // the record number to write
    for (int j = 0; j < pIdx->nColumn; j++) {
      int c = pIdx->columnIdx[j];
      if (c == pTab->iPrimaryKey) {
        velmoVmAddOp(v, OP_Dup, nCol + g + j + 1, 1);
      } else {
        velmoVmAddOp(v, OP_Dup, nCol + g + j - c, 1);
      }
    }
    velmoVmAddOp(v, OP_MakeIdxKey, pIdx->nColumn, 0);
    if (pIdx->isUnique != VELMO_CONFLICT_NONE) {
      int action = velmoResolveConflict(pParse->db, pIdx->isUnique, onError);
      // The row's own record number (the old one when it changes), so that the row's own entry
      // is not taken for a conflict.
      velmoVmAddOp(v, OP_Dup, x + g, 1);
      int addr = velmoVmAddOp(v, OP_IsUnique, base + i + 1, 0);
      switch (action) {
        case VELMO_CONFLICT_IGNORE:
          EmitIgnore(v, nCol + g + 3 + (recnoChng ? 1 : 0), ignoreDest);
          break;
        case VELMO_CONFLICT_REPLACE:
          velmoRowDelete(v, pTab, base, 0);  // takes the conflicting record number
          if (isUpdate) ReturnToRow(v, base, x + g);
          break;
        default:
          EmitHalt(v, action);
          break;
      }
      velmoVmChangeP2(v, addr, velmoVmCurrentAddr(v));
    }
    g++;
  }
}

void velmoRowWrite(Parse* pParse, Table* pTab, int base, const uint8_t* aIdxUsed, int recnoChng,
                   int isUpdate) {
  (void)isUpdate;
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  int nIdx = 0;
  for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) nIdx++;
  // The keys lie on the stack in index order, so the last index's key is on top.
  for (int i = nIdx - 1; i >= 0; i--) {
    Index* pIdx = pTab->pIndexList;
    for (int k = 0; k < i; k++) pIdx = pIdx->pNext;
    if (!velmoIndexInUse(pIdx, aIdxUsed, i)) continue;
    velmoVmAddOp(v, OP_IdxPut, base + i + 1, 0);
  }
  velmoVmAddOp(v, OP_MakeRecord, pTab->nCol, 0);
  velmoVmAddOp(v, OP_PutIntKey, base, 1);
  if (recnoChng) velmoVmAddOp(v, OP_Pop, 1, 0);
}

// ---------------------------------------------------------------------------------------------
// INSERT

namespace {

// True when a check of this statement can resolve to REPLACE on the record number or a UNIQUE
// index, deleting another row.
bool ReplacePossible(velmo* db, const Table* pTab, int onError) {
  if (onError == VELMO_CONFLICT_REPLACE) return true;
  if (onError != VELMO_CONFLICT_DEFAULT) return false;
  if (db->defaultConflict == VELMO_CONFLICT_REPLACE) return true;
  if (pTab->iPrimaryKey >= 0 && pTab->pkConflict == VELMO_CONFLICT_REPLACE) return true;
  for (const Index* p = pTab->pIndexList; p != nullptr; p = p->pNext) {
    if (!p->isDropped && p->isUnique == VELMO_CONFLICT_REPLACE) return true;
  }
  return false;
}

// Sets a message of several parts (up to a null) and counts one error.
void InsertError(Parse* pParse, const char* z1, const char* z2, const char* z3, const char* z4,
                 const char* z5, const char* z6, const char* z7) {
  velmoJoinStrings(&pParse->zErrMsg, z1, z2, z3, z4, z5, z6, z7, nullptr);
  pParse->errCount++;
}

// Maps the nValue values onto the table's columns. With a column list each item's colIndex
// becomes its column; *piKey is the value position of the INTEGER PRIMARY KEY, or -1. Returns
// false with an error counted.
bool MapColumns(Parse* pParse, Table* pTab, IdList* pColumn, int nValue, int* piKey) {
  char zA[16], zB[16];
  *piKey = -1;
  if (pColumn == nullptr) {
    if (nValue != pTab->nCol) {
      snprintf(zA, sizeof(zA), "%d", pTab->nCol);
      snprintf(zB, sizeof(zB), "%d", nValue);
      InsertError(pParse, "table ", pTab->zName, " has ", zA, " columns but ", zB,
                  " values were supplied");
      return false;
    }
    *piKey = pTab->iPrimaryKey;
    return true;
  }
  if (nValue != pColumn->nId) {
    snprintf(zA, sizeof(zA), "%d", nValue);
    snprintf(zB, sizeof(zB), "%d", pColumn->nId);
    InsertError(pParse, zA, " values for ", zB, " columns", nullptr, nullptr, nullptr);
    return false;
  }
  for (int i = 0; i < pColumn->nId; i++) {
    const char* zName = pColumn->a[i].zName != nullptr ? pColumn->a[i].zName : "";
    int c = 0;
    while (c < pTab->nCol && velmoNoCaseCmp(pTab->aCol[c].zName, zName) != 0) c++;
    if (c >= pTab->nCol) {
      InsertError(pParse, "table ", pTab->zName, " has no column named ", zName, nullptr, nullptr,
                  nullptr);
      return false;
    }
    pColumn->a[i].colIndex = c;
    if (c == pTab->iPrimaryKey) *piKey = i;
  }
  return true;
}

// The value position that fills column c, or -1 when the column list does not name it.
int ValuePosition(const IdList* pColumn, int c) {
  if (pColumn == nullptr) return c;
  for (int j = 0; j < pColumn->nId; j++) {
    if (pColumn->a[j].colIndex == c) return j;
  }
  return -1;
}

// Pushes value j: column j of the SELECT's rows on cursor iSrc, or expression j of VALUES.
void PushValue(Parse* pParse, Vm* v, ExprList* pList, int iSrc, int j) {
  if (iSrc >= 0) {
    velmoVmAddOp(v, OP_Column, iSrc, j);
  } else {
    velmoExprEmit(pParse, pList->a[j].pExpr);
  }
}

// Binds and checks every VALUES expression against an empty FROM list, so that a column name is
// an error. Returns false with an error counted.
bool BindValues(Parse* pParse, ExprList* pList) {
  IdList* pEmpty = static_cast<IdList*>(velmoMemAlloc(sizeof(IdList)));
  if (pEmpty == nullptr) return false;
  bool ok = true;
  for (int i = 0; ok && i < pList->nExpr; i++) {
    if (velmoExprBindNames(pParse, pParse->nTab, pEmpty, nullptr, pList->a[i].pExpr) != 0 ||
        velmoExprCheckCalls(pParse, pList->a[i].pExpr, 0, nullptr) != 0) {
      ok = false;
    }
  }
  velmoIdListFree(pEmpty);
  return ok;
}

}  // namespace

void velmoInsertCompile(Parse* pParse, const Token* pTableName, ExprList* pList, Select* pSelect,
                        IdList* pColumn, int onError) {
  velmo* db = pParse->db;
  char* zTab = nullptr;
  if (pParse->errCount != 0 || velmo_malloc_failed) goto cleanup;
  zTab = velmoNameFromToken(pTableName);
  if (zTab == nullptr) goto cleanup;
  {
    Table* pTab = velmoWritableTable(pParse, zTab);
    if (pTab == nullptr) goto cleanup;
    Vm* v = velmoParseVm(pParse);
    if (v == nullptr) goto cleanup;

    // The source: a SELECT is materialised whole into a temporary table first, so that it never
    // sees the rows being inserted.
    int iSrc = -1;
    int nValue = 0;
    if (pSelect != nullptr) {
      velmoBeginMultiWrite(pParse);
      iSrc = pParse->nTab++;
      velmoVmAddOp(v, OP_OpenTemp, iSrc, 0);
      if (velmoSelectCompile(pParse, pSelect, OUT_TABLE, iSrc, nullptr, 0, nullptr) != 0 ||
          pParse->errCount != 0 || pSelect->pEList == nullptr) {
        goto cleanup;
      }
      nValue = pSelect->pEList->nExpr;
    } else {
      if (pList == nullptr) goto cleanup;
      // Inside BEGIN a REPLACE may delete a row before a later check halts the statement; the
      // checkpoint lets the halt undo that deletion with the rest of the statement.
      if (ReplacePossible(db, pTab, onError)) {
        velmoBeginMultiWrite(pParse);
      } else {
        velmoBeginWrite(pParse);
      }
      if (!BindValues(pParse, pList)) goto cleanup;
      nValue = pList->nExpr;
    }
    int iKey = -1;
    if (!MapColumns(pParse, pTab, pColumn, nValue, &iKey)) goto cleanup;

    int base = pParse->nTab;
    velmoOpenTableForWrite(v, pTab, base, nullptr, true);
    for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) pParse->nTab++;
    pParse->nTab++;
    bool count = (db->flags & VELMO_ReportChanges) != 0;
    if (count) velmoVmAddOp(v, OP_Integer, 0, 0);

    int srcEnd = 0, top = 0;
    if (iSrc >= 0) {
      srcEnd = velmoVmMakeLabel(v);
      velmoVmAddOp(v, OP_Rewind, iSrc, srcEnd);
      top = velmoVmCurrentAddr(v);
    }
    // The record number: the key's value, a new number for a NULL key given by VALUES, or a new
    // number when the table has no INTEGER PRIMARY KEY.
    if (iKey >= 0) {
      if (iSrc >= 0) {
        velmoVmAddOp(v, OP_Column, iSrc, iKey);
      } else {
        velmoExprEmit(pParse, pList->a[iKey].pExpr);
        velmoVmAddOp(v, OP_Dup, 0, 1);
        int here = velmoVmAddOp(v, OP_NotNull, 0, 0);
        velmoVmChangeP2(v, here, here + 3);
        velmoVmAddOp(v, OP_Pop, 1, 0);
        velmoVmAddOp(v, OP_NewRecno, base, 0);
      }
      velmoVmAddOp(v, OP_MustBeInt, 0, 0);
    } else {
      velmoVmAddOp(v, OP_NewRecno, base, 0);
    }
    // The columns in table order.
    for (int c = 0; c < pTab->nCol; c++) {
      if (c == pTab->iPrimaryKey) {
        velmoVmAddOp(v, OP_String, 0, 0);
        continue;
      }
      int j = ValuePosition(pColumn, c);
      if (j < 0) {
        velmoVmAddOp(v, OP_String, 0, 0);
        velmoVmChangeP3(v, -1, pTab->aCol[c].zDefault, 0);
      } else {
        PushValue(pParse, v, pList, iSrc, j);
      }
    }
    int ignore = velmoVmMakeLabel(v);
    velmoConstraintChecks(pParse, pTab, base, nullptr, 0, 0, onError, ignore);
    velmoRowWrite(pParse, pTab, base, nullptr, 0, 0);
    if (count) velmoVmAddOp(v, OP_AddImm, 1, 0);
    velmoVmResolveLabel(v, ignore);
    if (iSrc >= 0) {
      velmoVmAddOp(v, OP_Next, iSrc, top);
      velmoVmResolveLabel(v, srcEnd);
      velmoVmAddOp(v, OP_Close, iSrc, 0);
    }
    velmoVmAddOp(v, OP_Close, base, 0);
    int i = 0;
    for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext, i++) {
      if (velmoIndexInUse(pIdx, nullptr, i)) velmoVmAddOp(v, OP_Close, base + i + 1, 0);
    }
    velmoEndWrite(pParse);
    if (count) velmoReportChanges(v, "rows inserted");
  }
cleanup:
  velmoMemFree(zTab);
  velmoExprListFree(pList);
  velmoSelectFree(pSelect);
  velmoIdListFree(pColumn);
}
