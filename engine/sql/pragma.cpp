#include "pragma.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <iterator>

#include "btree.h"
#include "delete.h"
#include "expr.h"
#include "insert.h"
#include "parse.h"
#include "util.h"
#include "vm.h"

// ---------------------------------------------------------------------------------------------
// Values

namespace {

// The leading decimal integer of z (an optional "-" and digits), saturated to the int range;
// *pIsNumber tells whether z starts with a digit or "-" and a digit.
int DecimalValue(const char* z, bool* pIsNumber) {
  bool neg = false;
  if (*z == '-') {
    neg = true;
    z++;
  }
  *pIsNumber = isdigit(static_cast<unsigned char>(*z)) != 0;
  long long v = 0;
  while (isdigit(static_cast<unsigned char>(*z))) {
    v = v * 10 + (*z - '0');
    // The cap is one above INT_MAX, since 2147483648 is the magnitude of INT_MIN. Applying it
    // after each digit keeps v * 10 far inside long long however long the text is.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    z++;
  }
  if (neg) v = -v;
  // A positive value at the cap drops to INT_MAX here, while a negated one is exactly INT_MIN and
  // fits.
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

// The magnitude of a cache-size value: the absolute value of its decimal number (INT_MIN gives
// INT_MAX), or 0 when it is not a number.
int CacheMagnitude(const char* z) {
  bool isNumber = false;
  int n = DecimalValue(z, &isNumber);
  if (!isNumber) return 0;
  // -INT_MIN does not fit an int, so it is caught before the negation.
  if (n == INT_MIN) return INT_MAX;
  return n < 0 ? -n : n;
}

// Hands the connection's cache size (its sign: synchronous writes) to the main B-tree.
void ApplyCacheSize(velmo* db) {
  if (db->pMainBtree != nullptr) (void)velmoBtSetCacheLimit(db->pMainBtree, db->cacheSize);
}

// Drops the synchronous sign from a stored cache size, with the same INT_MIN clamp as
// CacheMagnitude; -500 gives 500.
int Magnitude(int n) {
  return n < 0 ? (n == INT_MIN ? INT_MAX : -n) : n;
}

}  // namespace

int velmoPragmaTruth(const char* z) {
  if (z == nullptr || *z == 0) return 0;
  bool isNumber = false;
  int n = DecimalValue(z, &isNumber);
  // A number is returned as it stands, so "2" gives 2 and "-3" gives -3; callers test for
  // non-zero, not for 1.
  if (isNumber) return n;
  if (velmoNoCaseCmp(z, "yes") == 0 || velmoNoCaseCmp(z, "on") == 0 ||
      velmoNoCaseCmp(z, "true") == 0) {
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// PRAGMA

namespace {

// ColumnCount n and ColumnName for each of the n names.
void EmitColumnNames(Vm* v, int n, const char* const* azName) {
  velmoVmAddOp(v, OP_ColumnCount, n, 0);
  for (int i = 0; i < n; i++) {
    velmoVmAddOp(v, OP_ColumnName, i, 0);
    // The address -1 stands for the instruction just added. P3_STATIC passes the pointer without a
    // copy, so the names have to be literals or static arrays that outlive the program.
    velmoVmChangeP3(v, -1, azName[i], P3_STATIC);
  }
}

// Pushes a copy of text z (NULL when z is null).
void EmitString(Vm* v, const char* z) {
  velmoVmAddOp(v, OP_String, 0, 0);
  velmoVmChangeP3(v, -1, z, 0);
}

// One row holding the integer n, in a column named zName.
void EmitIntRow(Vm* v, int n, const char* zName) {
  velmoVmAddOp(v, OP_Integer, n, 0);
  EmitColumnNames(v, 1, &zName);
  velmoVmAddOp(v, OP_Callback, 1, 0);
}

void SetFlag(velmo* db, uint32_t flag, const char* zValue) {
  if (velmoPragmaTruth(zValue)) {
    db->flags |= flag;
  } else {
    db->flags &= ~flag;
  }
}

void DefaultCacheSize(Parse* pParse, Vm* v, const char* zRight, bool isQuery) {
  velmo* db = pParse->db;
  if (isQuery) {
    // Entry 4 jumps to entry 6 when the stored value is not 0; otherwise 2000 is pushed and
    // reported. AbsValue hides the synchronous sign, so a stored -700 reads as 700.
    static const VmOpTemplate aOp[] = {
        {OP_ReadCookie, 0, 2, nullptr, 0},  {OP_AbsValue, 0, 0, nullptr, 0},
        {OP_Dup, 0, 0, nullptr, 0},         {OP_Integer, 0, 0, nullptr, 0},
        {OP_Ne, 0, -7, nullptr, 0},         {OP_Integer, 2000, 0, nullptr, 0},
        {OP_ColumnCount, 1, 0, nullptr, 0}, {OP_ColumnName, 0, 0, "cache_size", 0},
        {OP_Callback, 1, 0, nullptr, 0},
    };
    velmoVmAddOpList(v, static_cast<int>(std::size(aOp)), aOp);
    return;
  }
  int n = CacheMagnitude(zRight);
  // Covers text that is no number as well as a plain 0, which has no sign in which to keep the
  // synchronous setting.
  if (n == 0) return;
  velmoBeginWrite(pParse);
  // Pushes the new size, then compares the stored value with 0: Ge skips Negative when it is at
  // least 0. With -2000 in the file and a new size of 700, -700 is written, so synchronous stays
  // off.
  static const VmOpTemplate aOp[] = {
      {OP_Integer, 0, 0, nullptr, 0},  {OP_ReadCookie, 0, 2, nullptr, 0},
      {OP_Integer, 0, 0, nullptr, 0},  {OP_Ge, 0, -6, nullptr, 0},
      {OP_Negative, 0, 0, nullptr, 0}, {OP_SetCookie, 0, 2, nullptr, 0},
  };
  int addr = velmoVmAddOpList(v, static_cast<int>(std::size(aOp)), aOp);
  // The template is shared static data, so the size is patched into the appended copy, whose first
  // instruction is at addr.
  velmoVmChangeP1(v, addr, n);
  velmoEndWrite(pParse);
  // The open connection follows at once and keeps its own sign, which may differ from the one in
  // the file.
  db->cacheSize = db->cacheSize < 0 ? -n : n;
  ApplyCacheSize(db);
}

void DefaultSynchronous(Parse* pParse, Vm* v, const char* zRight, bool isQuery) {
  velmo* db = pParse->db;
  if (isQuery) {
    // Starts from 0 and adds 1 unless the stored value is negative: -700 reports 0, while 700 and
    // an unset 0 report 1.
    static const VmOpTemplate aOp[] = {
        {OP_Integer, 0, 0, nullptr, 0},          {OP_ReadCookie, 0, 2, nullptr, 0},
        {OP_Integer, 0, 0, nullptr, 0},          {OP_Lt, 0, -6, nullptr, 0},
        {OP_AddImm, 1, 0, nullptr, 0},           {OP_ColumnCount, 1, 0, nullptr, 0},
        {OP_ColumnName, 0, 0, "synchronous", 0}, {OP_Callback, 1, 0, nullptr, 0},
    };
    velmoVmAddOpList(v, static_cast<int>(std::size(aOp)), aOp);
    return;
  }
  bool on = velmoPragmaTruth(zRight) != 0;
  velmoBeginWrite(pParse);
  // A stored 0 becomes 2000 first, because negating 0 would lose the setting; AbsValue then strips
  // the old sign. Turning synchronous off gives -2000 from 0 and -700 from 700.
  static const VmOpTemplate aOp[] = {
      {OP_ReadCookie, 0, 2, nullptr, 0}, {OP_Dup, 0, 0, nullptr, 0},
      {OP_Integer, 0, 0, nullptr, 0},    {OP_Ne, 0, -6, nullptr, 0},
      {OP_AddImm, 2000, 0, nullptr, 0},  {OP_AbsValue, 0, 0, nullptr, 0},
  };
  velmoVmAddOpList(v, static_cast<int>(std::size(aOp)), aOp);
  if (!on) velmoVmAddOp(v, OP_Negative, 0, 0);
  velmoVmAddOp(v, OP_SetCookie, 0, 2);
  velmoEndWrite(pParse);
  int n = Magnitude(db->cacheSize);
  db->cacheSize = on ? n : -n;
  ApplyCacheSize(db);
}

void TableInfo(Parse* pParse, Vm* v, const char* zRight) {
  Table* pTab = velmoTableLookup(pParse->db, zRight);
  if (pTab == nullptr) return;
  // A view's columns have to be worked out before nCol and aCol are read below.
  if (pTab->pSelect != nullptr && velmoViewColumnNames(pParse, pTab) != 0) return;
  static const char* const azName[] = {"cid", "name", "type", "notnull", "dflt_value"};
  EmitColumnNames(v, 5, azName);
  for (int i = 0; i < pTab->nCol; i++) {
    const Column* pCol = &pTab->aCol[i];
    velmoVmAddOp(v, OP_Integer, i, 0);
    EmitString(v, pCol->zName);
    EmitString(v, pCol->zType != nullptr ? pCol->zType : "text");
    // notNull holds a conflict code, so a NOT NULL column reports that code and not 1; ON CONFLICT
    // IGNORE, for example, shows as 4.
    velmoVmAddOp(v, OP_Integer, pCol->notNull, 0);
    EmitString(v, pCol->zDefault);
    velmoVmAddOp(v, OP_Callback, 5, 0);
  }
}

// Lists an index's columns in key order, with their position in the table. For an index on t(c,
// b), where c is column 2 and b column 1, the rows are 0|2|c and 1|1|b.
void IndexInfo(Parse* pParse, Vm* v, const char* zRight) {
  Index* pIdx = velmoIndexLookup(pParse->db, zRight);
  if (pIdx == nullptr) return;
  static const char* const azName[] = {"seqno", "cid", "name"};
  EmitColumnNames(v, 3, azName);
  for (int i = 0; i < pIdx->nColumn; i++) {
    int c = pIdx->columnIdx[i];
    velmoVmAddOp(v, OP_Integer, i, 0);
    velmoVmAddOp(v, OP_Integer, c, 0);
    EmitString(v, pIdx->pTable->aCol[c].zName);
    velmoVmAddOp(v, OP_Callback, 3, 0);
  }
}

// The indices of a table, in list order; indices dropped in the open transaction are gone.
void IndexList(Parse* pParse, Vm* v, const char* zRight) {
  Table* pTab = velmoTableLookup(pParse->db, zRight);
  if (pTab == nullptr) return;
  int seq = 0;
  for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) {
    if (pIdx->isDropped) continue;
    // Column names wait for the first live index, so a table without one gives neither rows nor
    // names. Since seq counts just the reported indices, dropped ones leave no gap.
    if (seq == 0) {
      static const char* const azName[] = {"seq", "name", "unique"};
      EmitColumnNames(v, 3, azName);
    }
    velmoVmAddOp(v, OP_Integer, seq++, 0);
    EmitString(v, pIdx->zName);
    velmoVmAddOp(v, OP_Integer, pIdx->isUnique != VELMO_CONFLICT_NONE ? 1 : 0, 0);
    velmoVmAddOp(v, OP_Callback, 3, 0);
  }
}

// The roots of every table and index of the main file, from velmo_master (page 2) plus page 2
// itself, checked by the B-tree's integrity check.
void IntegrityCheck(Vm* v) {
  // The first SetInsert seeds the set with page 2; entries 3 to 5 then loop over the schema rows
  // and add column 3, the root page. On an empty schema Rewind jumps straight to the check at
  // entry 6.
  static const VmOpTemplate aOp[] = {
      {OP_SetInsert, 0, 0, "2", 0},
      {OP_Open, 0, 2, nullptr, 0},
      {OP_Rewind, 0, -7, nullptr, 0},
      {OP_Column, 0, 3, nullptr, 0},
      {OP_SetInsert, 0, 0, nullptr, 0},
      {OP_Next, 0, -4, nullptr, 0},
      {OP_IntegrityCk, 0, 0, nullptr, 0},
      {OP_ColumnCount, 1, 0, nullptr, 0},
      {OP_ColumnName, 0, 0, "integrity_check", 0},
      {OP_Callback, 1, 0, nullptr, 0},
  };
  velmoVmAddOpList(v, static_cast<int>(std::size(aOp)), aOp);
}

}  // namespace

void velmoPragmaCompile(Parse* pParse, const Token* pLeft, const Token* pRight, int isNegative) {
  velmo* db = pParse->db;
  char* zLeft = nullptr;
  char* zRight = nullptr;
  if (pParse->errCount != 0 || velmo_malloc_failed) return;
  zLeft = velmoNameFromToken(pLeft);
  // The minus sign is not part of the token, so it is joined on again: 500 becomes "-500". If the
  // copy fails, zRight stays null and the next test ends the work.
  if (isNegative) {
    char* zNumber = velmoDupStringN(pRight->z, pRight->n);
    if (zNumber != nullptr) velmoJoinStrings(&zRight, "-", zNumber, nullptr);
    velmoMemFree(zNumber);
  } else {
    zRight = velmoNameFromToken(pRight);
  }
  // The block below confines its locals, because C++ does not allow a goto to jump into the scope
  // of an initialised variable.
  if (zLeft == nullptr || zRight == nullptr) goto cleanup;
  {
    bool isQuery = pLeft == pRight;
    Vm* v = velmoParseVm(pParse);
    if (v == nullptr) goto cleanup;
    if (velmoNoCaseCmp(zLeft, "default_cache_size") == 0) {
      DefaultCacheSize(pParse, v, zRight, isQuery);
    } else if (velmoNoCaseCmp(zLeft, "cache_size") == 0) {
      if (isQuery) {
        EmitIntRow(v, Magnitude(db->cacheSize), "cache_size");
      } else {
        int n = CacheMagnitude(zRight);
        if (n != 0) {
          db->cacheSize = db->cacheSize < 0 ? -n : n;
          ApplyCacheSize(db);
        }
      }
    } else if (velmoNoCaseCmp(zLeft, "default_synchronous") == 0) {
      DefaultSynchronous(pParse, v, zRight, isQuery);
    } else if (velmoNoCaseCmp(zLeft, "synchronous") == 0) {
      if (isQuery) {
        EmitIntRow(v, db->cacheSize >= 0 ? 1 : 0, "synchronous");
      } else {
        int n = Magnitude(db->cacheSize);
        // Rewrites just the sign: from 500, "off" gives -500 and "on" gives 500 back.
        db->cacheSize = velmoPragmaTruth(zRight) ? n : -n;
        ApplyCacheSize(db);
      }
    } else if (velmoNoCaseCmp(zLeft, "vm_trace") == 0) {
      SetFlag(db, VELMO_TraceOn, zRight);
    } else if (velmoNoCaseCmp(zLeft, "full_column_names") == 0) {
      SetFlag(db, VELMO_LongColumnNames, zRight);
    } else if (velmoNoCaseCmp(zLeft, "result_set_details") == 0) {
      SetFlag(db, VELMO_ResultSetInfo, zRight);
    } else if (velmoNoCaseCmp(zLeft, "count_changes") == 0) {
      SetFlag(db, VELMO_ReportChanges, zRight);
    } else if (velmoNoCaseCmp(zLeft, "empty_result_callbacks") == 0) {
      SetFlag(db, VELMO_EmptyResultCallback, zRight);
    } else if (velmoNoCaseCmp(zLeft, "table_info") == 0) {
      TableInfo(pParse, v, zRight);
    } else if (velmoNoCaseCmp(zLeft, "index_info") == 0) {
      IndexInfo(pParse, v, zRight);
    } else if (velmoNoCaseCmp(zLeft, "index_list") == 0) {
      IndexList(pParse, v, zRight);
    } else if (velmoNoCaseCmp(zLeft, "parser_trace") == 0) {
      if (velmoPragmaTruth(zRight)) {
        velmoParserSetTrace(stdout, "parser: ");
      } else {
        velmoParserSetTrace(nullptr, nullptr);
      }
    } else if (velmoNoCaseCmp(zLeft, "integrity_check") == 0) {
      IntegrityCheck(v);
    }
  }
cleanup:
  velmoMemFree(zLeft);
  velmoMemFree(zRight);
}

// ---------------------------------------------------------------------------------------------
// COPY

void velmoCopyCompile(Parse* pParse, const Token* pTableName, const Token* pFilename,
                      const Token* pDelimiter, int onError) {
  velmo* db = pParse->db;
  char* zTab = velmoNameFromToken(pTableName);
  if (zTab == nullptr || velmo_malloc_failed || pParse->errCount != 0) goto cleanup;
  {
    // Comes before anything is emitted, so a missing or read-only table is reported without the
    // file being opened.
    Table* pTab = velmoWritableTable(pParse, zTab);
    if (pTab == nullptr) goto cleanup;
    Vm* v = velmoParseVm(pParse);
    if (v == nullptr) goto cleanup;
    velmoBeginMultiWrite(pParse);
    int addr = velmoVmAddOp(v, OP_FileOpen, 0, 0);
    velmoVmChangeP3(v, addr, pFilename->z, pFilename->n);
    velmoVmDequoteP3(v, addr);
    int base = pParse->nTab;
    velmoOpenTableForWrite(v, pTab, base, nullptr, true);
    // Cursor base is the table and the numbers after it are set aside for its indices, one per
    // list entry, dropped ones included.
    pParse->nTab++;
    for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) pParse->nTab++;
    bool count = (db->flags & VELMO_ReportChanges) != 0;
    // The counter lies below the row's values during the load; once a row is written it is on top
    // again, where AddImm finds it.
    if (count) velmoVmAddOp(v, OP_Integer, 0, 0);
    int end = velmoVmMakeLabel(v);
    // Reads one line and jumps to end when the input is used up. The constraint checks also get
    // top, as the place to go on from after a skipped row.
    int top = velmoVmAddOp(v, OP_FileRead, pTab->nCol, end);
    if (pDelimiter != nullptr) {
      velmoVmChangeP3(v, top, pDelimiter->z, pDelimiter->n);
      velmoVmDequoteP3(v, top);
    } else {
      velmoVmChangeP3(v, top, "\t", P3_STATIC);
    }
    // The record number goes below the column values. It comes from the INTEGER PRIMARY KEY field
    // if there is one, and MustBeInt fails the load when that is no integer; otherwise NewRecno
    // picks it.
    if (pTab->iPrimaryKey >= 0) {
      velmoVmAddOp(v, OP_FileColumn, pTab->iPrimaryKey, 0);
      velmoVmAddOp(v, OP_MustBeInt, 0, 0);
    } else {
      velmoVmAddOp(v, OP_NewRecno, base, 0);
    }
    for (int i = 0; i < pTab->nCol; i++) {
      if (i == pTab->iPrimaryKey) {
        // The key's value is already there as the record number, so its column slot gets a NULL.
        velmoVmAddOp(v, OP_String, 0, 0);
      } else {
        velmoVmAddOp(v, OP_FileColumn, i, 0);
      }
    }
    velmoConstraintChecks(pParse, pTab, base, nullptr, 0, 0, onError, top);
    velmoRowWrite(pParse, pTab, base, nullptr, 0, 0);
    // Placed after the write, so that a row skipped by OR IGNORE is not counted.
    if (count) velmoVmAddOp(v, OP_AddImm, 1, 0);
    velmoVmAddOp(v, OP_Goto, 0, top);
    velmoVmResolveLabel(v, end);
    velmoVmAddOp(v, OP_Noop, 0, 0);
    velmoEndWrite(pParse);
    if (count) velmoReportChanges(v, "rows inserted");
  }
cleanup:
  velmoMemFree(zTab);
}

// ---------------------------------------------------------------------------------------------
// VACUUM

void velmoVacuumCompile(Parse* pParse, const Token* pName) {
  (void)pParse;
  (void)pName;
}
