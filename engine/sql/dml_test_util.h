// Test helpers shared by the tests of insert, update, delete and pragma: a database in a
// temporary folder, statements run with their code and message, query results as text, and
// EXPLAIN listings as one line per instruction.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "velmo.h"
#include "velmo_internal.h"
#include "velmo_testing.h"

namespace dml_testing {

struct Result {
  int rc = 0;
  std::string msg;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;  // NULL as "NULL"
};

inline int CollectRow(void* pArg, int nColumn, char** azValue, char** azColumn) {
  Result* p = static_cast<Result*>(pArg);
  p->names.clear();
  for (int i = 0; i < nColumn; i++) p->names.push_back(azColumn[i] ? azColumn[i] : "");
  if (azValue == nullptr) return 0;
  std::vector<std::string> row;
  for (int i = 0; i < nColumn; i++) row.push_back(azValue[i] ? azValue[i] : "NULL");
  p->rows.push_back(row);
  return 0;
}

inline Result Sql(velmo* db, const std::string& sql) {
  Result r;
  char* zErr = nullptr;
  r.rc = velmo_run(db, sql.c_str(), CollectRow, &r, &zErr);
  if (zErr != nullptr) r.msg = zErr;
  free(zErr);
  return r;
}

// Rows as "a|b;c|d" (columns joined by "|", rows by ";").
inline std::string Text(const Result& r) {
  std::string out;
  for (size_t i = 0; i < r.rows.size(); i++) {
    if (i) out += ";";
    for (size_t j = 0; j < r.rows[i].size(); j++) out += (j ? "|" : "") + r.rows[i][j];
  }
  return out;
}

// The rows of a query as text, failing the test when the query fails.
inline std::string Rows(velmo* db, const std::string& sql) {
  Result r = Sql(db, sql);
  EXPECT_EQ(r.rc, 0) << sql << ": " << r.msg;
  return Text(r);
}

// The EXPLAIN listing of sql as "Opcode p1 p2[ p3]" per instruction.
inline std::vector<std::string> Explain(velmo* db, const std::string& sql) {
  Result r = Sql(db, "EXPLAIN " + sql);
  EXPECT_EQ(r.rc, 0) << sql << ": " << r.msg;
  std::vector<std::string> out;
  for (const auto& row : r.rows) {
    std::string line = row[1] + " " + row[2] + " " + row[3];
    if (row[4] != "NULL") line += " " + row[4];
    out.push_back(line);
  }
  return out;
}

// A database file in a fresh temporary folder, open for the fixture's life.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }
  void Open() {
    db_ = velmo_connect(path().c_str(), 0, nullptr);
    ASSERT_NE(db_, nullptr);
  }
  void Close() {
    if (db_ != nullptr) velmo_disconnect(db_);
    db_ = nullptr;
  }
  void Reopen() {
    Close();
    Open();
  }
  std::string path() const { return dir_.File("test.db"); }
  // Runs sql and expects success.
  void Exec(const std::string& sql) {
    Result r = Sql(db_, sql);
    ASSERT_EQ(r.rc, 0) << sql << ": " << r.msg;
  }
  std::string Rows(const std::string& sql) { return dml_testing::Rows(db_, sql); }
  std::string Check() { return Rows("PRAGMA integrity_check"); }

  velmo_testing::TempDir dir_;
  velmo* db_ = nullptr;
};

}  // namespace dml_testing
