// sql_testing: helpers for the SQL-level tests of the query compilers: run statements and
// collect their rows, list a statement's program through EXPLAIN, and fill tables through a
// hand-built program (records keyed by record number, the same layout INSERT writes).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "build.h"
#include "main.h"
#include "util.h"
#include "velmo.h"
#include "vm.h"

namespace sql_testing {

using Value = std::optional<std::string>;  // nullopt is NULL
using Row = std::vector<Value>;

struct Result {
  int rc = 0;
  std::string msg;
  std::vector<std::string> names;
  std::vector<std::string> rows;  // values joined by "|", NULL shown as "NULL"
};

inline int CollectRow(void* pArg, int nColumn, char** azValue, char** azColumn) {
  Result* p = static_cast<Result*>(pArg);
  p->names.assign(azColumn, azColumn + nColumn);
  if (azValue == nullptr) return 0;  // an empty result's column names only
  std::string row;
  for (int i = 0; i < nColumn; i++) {
    if (i > 0) row += "|";
    row += azValue[i] == nullptr ? "NULL" : azValue[i];
  }
  p->rows.push_back(row);
  return 0;
}

inline Result RunSql(velmo* db, const std::string& sql) {
  Result r;
  char* zErr = nullptr;
  r.rc = velmo_run(db, sql.c_str(), CollectRow, &r, &zErr);
  if (zErr != nullptr) r.msg = zErr;
  free(zErr);
  return r;
}

// "Opcode p1 p2 p3" for each instruction of the statement's program (p3 omitted when null;
// pointers as "ptr").
inline int CollectListing(void* pArg, int, char** azValue, char**) {
  auto* p = static_cast<std::vector<std::string>*>(pArg);
  std::string line = std::string(azValue[1]) + " " + azValue[2] + " " + azValue[3];
  if (azValue[4] != nullptr) {
    std::string p3 = azValue[4];
    line += " " + (p3.rfind("ptr(", 0) == 0 ? std::string("ptr") : p3);
  }
  p->push_back(line);
  return 0;
}

inline std::vector<std::string> Explain(velmo* db, const std::string& sql) {
  std::vector<std::string> lines;
  char* zErr = nullptr;
  int rc = velmo_run(db, ("explain " + sql).c_str(), CollectListing, &lines, &zErr);
  EXPECT_EQ(rc, 0) << sql << ": " << (zErr != nullptr ? zErr : "");
  free(zErr);
  return lines;
}

// Writes rows into table zTable with record numbers firstRecno, firstRecno + 1, ... through a
// program of its own (one transaction). Indices made afterwards by CREATE INDEX cover them.
inline int FillTable(velmo* db, const char* zTable, const std::vector<Row>& rows,
                     int firstRecno = 1) {
  const Table* pTab = velmoTableLookup(db, zTable);
  if (pTab == nullptr) return -1;
  Vm* v = velmoVmCreate(db);
  if (v == nullptr) return VELMO_NO_MEMORY;
  velmoVmAddOp(v, OP_Transaction, 0, 0);
  velmoVmAddOp(v, pTab->isTemp ? OP_OpenWrAux : OP_OpenWrite, 0, pTab->rootPage);
  for (size_t i = 0; i < rows.size(); i++) {
    velmoVmAddOp(v, OP_Integer, firstRecno + static_cast<int>(i), 0);
    for (const Value& value : rows[i]) {
      int addr = velmoVmAddOp(v, OP_String, 0, 0);
      if (value.has_value()) velmoVmChangeP3(v, addr, value->c_str(), 0);
    }
    velmoVmAddOp(v, OP_MakeRecord, static_cast<int>(rows[i].size()), 0);
    velmoVmAddOp(v, OP_PutIntKey, 0, 0);
  }
  velmoVmAddOp(v, OP_Close, 0, 0);
  velmoVmAddOp(v, OP_Commit, 0, 0);
  char* zErr = nullptr;
  int rc = velmoVmExec(v, nullptr, nullptr, &zErr, nullptr, nullptr);
  velmoMemFree(zErr);
  velmoVmDelete(v);
  return rc;
}

}  // namespace sql_testing
