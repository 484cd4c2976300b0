/*
 * Compiles DELETE into a program and supplies the row-change steps it is built from. The target is
 * looked up and checked, the WHERE clause is bound to its cursor, and only then is code emitted
 * between velmoBeginWrite and velmoEndWrite. Without a WHERE clause the trees are cleared;
 * otherwise one loop gathers record numbers and another removes the rows. When changes are
 * reported, a counter sits on the machine's stack from before the first loop until the final
 * callback, so the code in between must leave the stack balanced.
 */
#include "delete.h"

#include "parse.h"
#include "util.h"
#include "vm.h"
#include "where.h"

// ---------------------------------------------------------------------------------------------
// The table of a row change

Table* velmoWritableTable(Parse* pParse, const char* zName) {
  Table* pTab = velmoTableLookup(pParse->db, zName);
  if (pTab == nullptr) {
    velmoParseError(pParse, "no such table: ", zName);
    return nullptr;
  }
  // A view is told from a table by its stored select alone.
  if (pTab->pSelect != nullptr) {
    velmoParseError(pParse, "view ", zName, " may not be modified");
    return nullptr;
  }
  if (pTab->isReadOnly) {
    velmoParseError(pParse, "table ", zName, " may not be modified");
    return nullptr;
  }
  return pTab;
}

IdList* velmoSingleTableSource(Parse* pParse, const Token* pName) {
  IdList* pSrc = velmoIdListAdd(nullptr, pName);
  if (pSrc == nullptr || pSrc->a[0].zName == nullptr) {
    velmoIdListFree(pSrc);
    return nullptr;
  }
  // The table stays the catalog's property: velmoIdListFree releases pTab only for a result table,
  // so the error path and the caller can free the list freely.
  pSrc->a[0].pTab = velmoWritableTable(pParse, pSrc->a[0].zName);
  if (pSrc->a[0].pTab == nullptr) {
    velmoIdListFree(pSrc);
    return nullptr;
  }
  return pSrc;
}

// The position i must count dropped and unused indices too. With base 0 and a list of a dropped
// index followed by a live one, the live one is on cursor 2, not 1.
bool velmoIndexInUse(const Index* pIdx, const uint8_t* aIdxUsed, int i) {
  if (pIdx->isDropped) return false;
  return aIdxUsed == nullptr || aIdxUsed[i] != 0;
}

// ---------------------------------------------------------------------------------------------
// Removing rows and index entries

void velmoRowIndexDelete(Vm* v, Table* pTab, int base, const uint8_t* aIdxUsed) {
  int i = 0;
  for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext, i++) {
    if (!velmoIndexInUse(pIdx, aIdxUsed, i)) continue;
    // Pushed before the key columns, so that it lies beneath them on the stack.
    velmoVmAddOp(v, OP_Recno, base, 0);
    for (int j = 0; j < pIdx->nColumn; j++) {
      int c = pIdx->columnIdx[j];
      // The INTEGER PRIMARY KEY is the record number. After j columns have been pushed it lies j
      // places below the top: for an index on (a, key), j is 1 for the key and Dup 1 reaches past
      // a.
      if (c == pTab->iPrimaryKey) {
        velmoVmAddOp(v, OP_Dup, j, 0);  // the record number pushed above
      } else {
        velmoVmAddOp(v, OP_Column, base, c);
      }
    }
    velmoVmAddOp(v, OP_MakeIdxKey, pIdx->nColumn, 0);
    velmoVmAddOp(v, OP_IdxDelete, base + i + 1, 0);
  }
}

void velmoRowDelete(Vm* v, Table* pTab, int base, int countFlag) {
  velmoVmAddOp(v, OP_MoveTo, base, 0);
  // Index entries go first, because their keys are read from the row under the cursor, which
  // Delete removes.
  velmoRowIndexDelete(v, pTab, base, nullptr);
  velmoVmAddOp(v, OP_Delete, base, countFlag);
}

void velmoOpenTableForWrite(Vm* v, Table* pTab, int base, const uint8_t* aIdxUsed, bool withNames) {
  // One opcode serves the table and its indices, as they live in the same database.
  int op = pTab->isTemp ? OP_OpenWrAux : OP_OpenWrite;
  velmoVmAddOp(v, op, base, pTab->rootPage);
  if (withNames) velmoVmChangeP3(v, -1, pTab->zName, 0);
  int i = 0;
  for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext, i++) {
    if (!velmoIndexInUse(pIdx, aIdxUsed, i)) continue;
    velmoVmAddOp(v, op, base + i + 1, pIdx->rootPage);
    if (withNames) velmoVmChangeP3(v, -1, pIdx->zName, 0);
  }
}

void velmoReportChanges(Vm* v, const char* zName) {
  velmoVmAddOp(v, OP_ColumnCount, 1, 0);
  velmoVmAddOp(v, OP_ColumnName, 0, 0);
  velmoVmChangeP3(v, -1, zName, P3_STATIC);
  velmoVmAddOp(v, OP_Callback, 1, 0);
}

// ---------------------------------------------------------------------------------------------
// DELETE

namespace {

int IndexCount(const Table* pTab) {
  int n = 0;
  for (const Index* p = pTab->pIndexList; p != nullptr; p = p->pNext) n++;
  return n;
}

// DELETE without WHERE: every B-tree of the table is emptied at once; with count_changes the
// rows are counted first.
void DeleteAll(Vm* v, Table* pTab, int base, bool count) {
  // Counts into the zero that velmoDeleteCompile pushed. Rewind's jump is patched to the Close, so
  // an empty table skips the loop and leaves 0; two rows run AddImm twice and leave 2.
  if (count) {
    velmoVmAddOp(v, pTab->isTemp ? OP_OpenAux : OP_Open, base, pTab->rootPage);
    int addr = velmoVmAddOp(v, OP_Rewind, base, 0);
    int top = velmoVmAddOp(v, OP_AddImm, 1, 0);
    velmoVmAddOp(v, OP_Next, base, top);
    velmoVmChangeP2(v, addr, velmoVmCurrentAddr(v));
    velmoVmAddOp(v, OP_Close, base, 0);
  }
  velmoVmAddOp(v, OP_Clear, pTab->rootPage, pTab->isTemp);
  for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) {
    if (!pIdx->isDropped) velmoVmAddOp(v, OP_Clear, pIdx->rootPage, pTab->isTemp);
  }
}

}  // namespace

void velmoDeleteCompile(Parse* pParse, const Token* pTableName, Expr* pWhere) {
  velmo* db = pParse->db;
  IdList* pSrc = nullptr;
  // The locals live in an inner block because C++ does not allow a goto to jump forward past their
  // initialization within the same scope.
  if (pParse->errCount != 0 || velmo_malloc_failed) goto cleanup;
  {
    pSrc = velmoSingleTableSource(pParse, pTableName);
    if (pSrc == nullptr) goto cleanup;
    Table* pTab = pSrc->a[0].pTab;
    int base = pParse->nTab++;
    if (velmoExprBindNames(pParse, base, pSrc, nullptr, pWhere) != 0) goto cleanup;
    if (velmoExprCheckCalls(pParse, pWhere, 0, nullptr) != 0) goto cleanup;
    Vm* v = velmoParseVm(pParse);
    if (v == nullptr) goto cleanup;
    bool count = (db->flags & VELMO_ReportChanges) != 0;
    velmoBeginWrite(pParse);
    // The counter has to be pushed before either kind of loop starts, since both add to the top of
    // the stack.
    if (count) velmoVmAddOp(v, OP_Integer, 0, 0);
    if (pWhere == nullptr) {
      DeleteAll(v, pTab, base, count);
    } else {
      // First pass: collect the record numbers of the matching rows.
      WhereScan* pScan = velmoWhereOpen(pParse, base, pSrc, pWhere, 1);
      if (pScan == nullptr) goto cleanup;
      // ListWrite takes the record number off the stack first; only then is the counter on top
      // again for AddImm.
      velmoVmAddOp(v, OP_ListWrite, 0, 0);
      if (count) velmoVmAddOp(v, OP_AddImm, 1, 0);
      velmoWhereClose(pScan);
      // Second pass: delete each collected row with its index entries.
      velmoVmAddOp(v, OP_ListRewind, 0, 0);
      velmoOpenTableForWrite(v, pTab, base, nullptr, false);
      // Reserves a cursor number for each index in the list, dropped ones included, to match the
      // numbering by list position.
      pParse->nTab += IndexCount(pTab);
      int end = velmoVmMakeLabel(v);
      // Jumps to end once the list is used up; otherwise it pushes the next record number, which
      // velmoRowDelete consumes.
      int top = velmoVmAddOp(v, OP_ListRead, 0, end);
      velmoRowDelete(v, pTab, base, 1);
      velmoVmAddOp(v, OP_Goto, 0, top);
      velmoVmResolveLabel(v, end);
      velmoVmAddOp(v, OP_ListReset, 0, 0);
    }
    velmoEndWrite(pParse);
    if (count) velmoReportChanges(v, "rows deleted");
  }
// Reached on success as well as failure. pWhere is owned here, so it is freed even when an earlier
// error stops compilation at once.
cleanup:
  velmoIdListFree(pSrc);
  velmoExprFree(pWhere);
}
