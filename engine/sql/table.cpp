#include "table.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "format.h"
#include "util.h"

namespace {

constexpr int kInitialSlots = 20;
constexpr const char* kIncompatible =
    "velmo_get_table() called with two or more incompatible queries";
constexpr const char* kOutOfMemory = "out of memory";

// ---------------------------------------------------------------------------------------------
// The standard allocator, with the test-only fault switch

void* tableAlloc(size_t n) {
  if (velmoFaultHit(VELMO_FAULT_ALLOC)) return nullptr;
  return malloc(n);
}

void* tableRealloc(void* p, size_t n) {
  if (velmoFaultHit(VELMO_FAULT_ALLOC)) return nullptr;
  return realloc(p, n);
}

// A malloc'd copy of z, or null when z is null or memory runs out (*pFailed is set then).
char* tableDup(const char* z, bool* pFailed) {
  if (z == nullptr) return nullptr;
  size_t n = strlen(z) + 1;
  char* zCopy = static_cast<char*>(tableAlloc(n));
  if (zCopy == nullptr) {
    *pFailed = true;
    return nullptr;
  }
  memcpy(zCopy, z, n);
  return zCopy;
}

// Replaces *pz (standard allocator, may be null) by a malloc'd copy of zMsg; null when that
// copy cannot be had.
void setMessage(char** pz, const char* zMsg) {
  free(*pz);
  bool failed = false;
  *pz = tableDup(zMsg, &failed);
}

// Replaces the caller's message, if the caller asked for one, by zMsg (which it takes over);
// frees zMsg when the caller gave no out-parameter.
void handMessage(char** pzErrMsg, char* zMsg) {
  if (pzErrMsg == nullptr) {
    free(zMsg);
    return;
  }
  free(*pzErrMsg);
  *pzErrMsg = zMsg;
}

// Stops the run from the collecting callback with code rc and message zMsg.
int stopCollecting(TableResult* p, int rc, const char* zMsg) {
  p->rc = rc;
  setMessage(&p->zErrMsg, zMsg);
  return 1;
}

// Makes room for nNeed more slots: grows the array to nNeed + 2 * nAlloc + 1 slots when the
// used slots plus nNeed would reach the allocated count. False when memory runs out or the
// count would pass what an int can hold.
bool makeRoom(TableResult* p, int64_t nNeed) {
  if (p->nUsed + nNeed < p->nAlloc) return true;
  int64_t nNew = nNeed + 2 * static_cast<int64_t>(p->nAlloc) + 1;
  if (nNew > INT_MAX) nNew = p->nUsed + nNeed + 1;
  if (nNew > INT_MAX) return false;
  void* pNew = tableRealloc(p->azResult, static_cast<size_t>(nNew) * sizeof(char*));
  if (pNew == nullptr) return false;
  p->azResult = static_cast<char**>(pNew);
  p->nAlloc = static_cast<int32_t>(nNew);
  return true;
}

// Appends copies of the n texts of az (null entries stay null). False when a copy failed; the
// copies made so far are counted as used, so releasing the table frees them.
bool appendCopies(TableResult* p, int n, char** az) {
  bool failed = false;
  for (int i = 0; i < n && !failed; i++) {
    p->azResult[p->nUsed++] = tableDup(az[i], &failed);
  }
  return !failed;
}

// The hidden slot holds the number of used slots as a pointer-sized integer.
void storeUsedCount(char** az, int32_t nUsed) {
  az[0] = reinterpret_cast<char*>(static_cast<intptr_t>(nUsed));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Result tables

int velmoTableRowCallback(void* pArg, int nColumn, char** azValue, char** azColumn) {
  TableResult* p = static_cast<TableResult*>(pArg);
  if (nColumn < 0) nColumn = 0;
  // The names are stored once, by the first call; every later call must match its count, or
  // the slots would no longer line up as rows.
  if (p->hasNames && nColumn != p->nColumn) {
    return stopCollecting(p, VELMO_LOGIC, kIncompatible);
  }
  int64_t nNeed = p->hasNames ? nColumn : 2 * static_cast<int64_t>(nColumn);
  if (!makeRoom(p, nNeed)) return stopCollecting(p, VELMO_NO_MEMORY, kOutOfMemory);
  if (!p->hasNames) {
    p->nColumn = nColumn;
    p->hasNames = 1;
    if (!appendCopies(p, nColumn, azColumn)) {
      return stopCollecting(p, VELMO_NO_MEMORY, kOutOfMemory);
    }
  }
  if (azValue == nullptr) return 0;
  if (!appendCopies(p, nColumn, azValue)) return stopCollecting(p, VELMO_NO_MEMORY, kOutOfMemory);
  p->nRow++;
  return 0;
}

int velmo_get_table(velmo* db, const char* zSql, char*** pazResult, int* pnRow, int* pnColumn,
                    char** pzErrMsg) {
  if (pazResult == nullptr) return VELMO_LOGIC;
  *pazResult = nullptr;
  if (pnRow != nullptr) *pnRow = 0;
  if (pnColumn != nullptr) *pnColumn = 0;
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;

  TableResult res = {};
  res.azResult = static_cast<char**>(tableAlloc(kInitialSlots * sizeof(char*)));
  if (res.azResult == nullptr) {
    if (pzErrMsg != nullptr) setMessage(pzErrMsg, kOutOfMemory);
    return VELMO_NO_MEMORY;
  }
  res.nAlloc = kInitialSlots;
  res.nUsed = 1;
  int rc = velmo_run(db, zSql, velmoTableRowCallback, &res, pzErrMsg);
  storeUsedCount(res.azResult, res.nUsed);
  if (rc == VELMO_QUERY_ABORT && res.rc != VELMO_OK) {
    // The collecting callback stopped the run: its code and message replace the run's.
    velmo_release_table(res.azResult + 1);
    handMessage(pzErrMsg, res.zErrMsg);
    return res.rc;
  }
  free(res.zErrMsg);
  if (rc != VELMO_OK) {
    velmo_release_table(res.azResult + 1);
    return rc;
  }
  if (res.nAlloc > res.nUsed + 1) {
    void* pNew = tableRealloc(res.azResult, static_cast<size_t>(res.nUsed + 1) * sizeof(char*));
    if (pNew == nullptr) {
      velmo_release_table(res.azResult + 1);
      if (pzErrMsg != nullptr) setMessage(pzErrMsg, kOutOfMemory);
      return VELMO_NO_MEMORY;
    }
    res.azResult = static_cast<char**>(pNew);
  }
  res.azResult[res.nUsed] = nullptr;
  *pazResult = res.azResult + 1;
  if (pnRow != nullptr) *pnRow = res.nRow;
  if (pnColumn != nullptr) *pnColumn = res.hasNames ? res.nColumn : 0;
  return VELMO_OK;
}

int velmo_get_table_vfmt(velmo* db, const char* zFormat, char*** pazResult, int* pnRow,
                         int* pnColumn, char** pzErrMsg, va_list ap) {
  if (pazResult == nullptr) return VELMO_LOGIC;
  if (zFormat == nullptr) return velmo_get_table(db, nullptr, pazResult, pnRow, pnColumn, pzErrMsg);
  char* zSql = velmo_format_new(zFormat, ap);
  if (zSql == nullptr) {
    *pazResult = nullptr;
    if (pnRow != nullptr) *pnRow = 0;
    if (pnColumn != nullptr) *pnColumn = 0;
    if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
    return velmoReportFormatFailure(db, pzErrMsg);
  }
  int rc = velmo_get_table(db, zSql, pazResult, pnRow, pnColumn, pzErrMsg);
  velmoMemFree(zSql);
  return rc;
}

int velmo_get_table_fmt(velmo* db, const char* zFormat, char*** pazResult, int* pnRow,
                        int* pnColumn, char** pzErrMsg, ...) {
  va_list ap;
  va_start(ap, pzErrMsg);
  int rc = velmo_get_table_vfmt(db, zFormat, pazResult, pnRow, pnColumn, pzErrMsg, ap);
  va_end(ap);
  return rc;
}

void velmo_release_table(char** azResult) {
  if (azResult == nullptr) return;
  char** az = azResult - 1;
  intptr_t nUsed = reinterpret_cast<intptr_t>(az[0]);
  for (intptr_t i = 1; i < nUsed; i++) free(az[i]);
  free(az);
}
