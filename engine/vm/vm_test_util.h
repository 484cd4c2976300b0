// vm_test_util: the fixture shared by the virtual machine's tests (tests only). It opens a real
// database file in a temporary directory behind a zeroed connection with stub catalog hooks that
// count their calls, builds programs from instruction lists, and runs them collecting rows.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "btree.h"
#include "os.h"
#include "util.h"
#include "velmo_testing.h"
#include "vm.h"
#include "vm_int.h"

namespace vm_test {

using Row = std::vector<std::optional<std::string>>;

// One instruction of a test program; p3 is taken as P3_STATIC text unless p3type says otherwise.
struct Ins {
  int opcode;
  int p1 = 0;
  int p2 = 0;
  const char* p3 = nullptr;
  int p3type = P3_STATIC;
};

// The connection as the machine sees it, with counters for the catalog hooks.
struct TestDb {
  velmo db;  // first, so that the hooks can find the counters from the connection
  int nCommitSchema;
  int nRollbackSchema;
};

inline void CountCommit(velmo* db) {
  reinterpret_cast<TestDb*>(db)->nCommitSchema++;
}
inline void CountRollback(velmo* db) {
  reinterpret_cast<TestDb*>(db)->nRollbackSchema++;
}

// Rows collected by RowCollector; stopAfter > 0 makes the callback return 1 on that row.
struct Rows {
  std::vector<Row> rows;
  std::vector<std::string> names;
  int stopAfter = 0;
  int nNullCalls = 0;
};

inline int RowCollector(void* pArg, int nColumn, char** azValue, char** azColumn) {
  Rows* r = static_cast<Rows*>(pArg);
  if (azValue == nullptr) {
    r->nNullCalls++;
  } else {
    Row row;
    for (int i = 0; i < nColumn; i++) {
      if (azValue[i] == nullptr) {
        row.push_back(std::nullopt);
      } else {
        row.push_back(std::string(azValue[i]));
      }
    }
    EXPECT_EQ(azValue[nColumn], nullptr);
    r->rows.push_back(row);
  }
  r->names.clear();
  for (int i = 0; azColumn != nullptr && i < nColumn; i++) {
    r->names.push_back(azColumn[i] != nullptr ? azColumn[i] : "(null)");
  }
  return r->stopAfter > 0 && static_cast<int>(r->rows.size()) >= r->stopAfter ? 1 : 0;
}

class VmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&t_, 0, sizeof t_);
    path_ = dir_.File("test.db");
    ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 100, &t_.db.pMainBtree));
    velmoHashSetup(&t_.db.tableByName, VELMO_HASH_STRING, 0);
    velmoHashSetup(&t_.db.indexByName, VELMO_HASH_STRING, 0);
    velmoHashSetup(&t_.db.tblDrop, VELMO_HASH_POINTER, 0);
    velmoHashSetup(&t_.db.idxDrop, VELMO_HASH_POINTER, 0);
    velmoHashSetup(&t_.db.functionByName, VELMO_HASH_STRING, 1);
    t_.db.defaultConflict = VELMO_CONFLICT_DEFAULT;
    t_.db.xCommitSchema = CountCommit;
    t_.db.xRollbackSchema = CountRollback;
  }

  void TearDown() override {
    if (t_.db.pTempBtree != nullptr) (void)velmoBtClose(t_.db.pTempBtree);
    (void)velmoBtClose(t_.db.pMainBtree);
    velmoHashReset(&t_.db.tableByName);
    velmoHashReset(&t_.db.indexByName);
    velmoHashReset(&t_.db.tblDrop);
    velmoHashReset(&t_.db.idxDrop);
    velmoHashReset(&t_.db.functionByName);
  }

  velmo* db() { return &t_.db; }

 public:
  // Run, for code outside the fixture (a row callback running a nested program).
  int RunForTest(const std::vector<Ins>& prog) { return Run(prog); }

 protected:
  // A program holding the given instructions (labels are not used: p2 holds addresses).
  Vm* Build(const std::vector<Ins>& prog) {
    Vm* p = velmoVmCreate(db());
    EXPECT_NE(p, nullptr);
    for (const Ins& ins : prog) {
      int addr = velmoVmAddOp(p, ins.opcode, ins.p1, ins.p2);
      if (ins.p3 != nullptr) {
        velmoVmChangeP3(p, addr, ins.p3, ins.p3type == P3_POINTER ? P3_POINTER : P3_STATIC);
      }
    }
    return p;
  }

  // Builds, runs and deletes a program. msg receives the run's message ("" when none).
  int Run(const std::vector<Ins>& prog, Rows* rows = nullptr, std::string* msg = nullptr) {
    Vm* p = Build(prog);
    char* zErr = nullptr;
    int rc =
        velmoVmExec(p, rows != nullptr ? RowCollector : nullptr, rows, &zErr, nullptr, nullptr);
    if (msg != nullptr) *msg = zErr != nullptr ? zErr : "";
    velmoMemFree(zErr);
    velmoVmDelete(p);
    return rc;
  }

  // Runs a program that ends with one Callback of the top entry and returns that value.
  std::optional<std::string> Eval(std::vector<Ins> prog) {
    prog.push_back({OP_Callback, 1});
    Rows rows;
    std::string msg;
    int rc = Run(prog, &rows, &msg);
    EXPECT_RC(VELMO_OK, rc) << msg;
    if (rows.rows.size() != 1 || rows.rows[0].size() != 1) {
      ADD_FAILURE() << "expected one row of one value";
      return std::nullopt;
    }
    return rows.rows[0][0];
  }

  // Creates a table (in its own transaction) holding the given record numbers with data "d<n>";
  // returns its root page.
  int MakeTable(const std::vector<int>& recnos) {
    int32_t root = 0;
    std::vector<Ins> prog = {
        {OP_Transaction},
        {OP_CreateTable, 0, 0, reinterpret_cast<const char*>(&root), P3_POINTER},
        {OP_OpenWrite, 0, 0}};
    for (int v : recnos) {
      dataTexts_.push_back("d" + std::to_string(v));
      prog.push_back({OP_Integer, v});
      prog.push_back({OP_String, 0, 0, dataTexts_.back().c_str()});
      prog.push_back({OP_PutIntKey, 0, 0});
    }
    prog.push_back({OP_Close, 0});
    prog.push_back({OP_Commit});
    std::string msg;
    EXPECT_RC(VELMO_OK, Run(prog, nullptr, &msg)) << msg;
    return root;
  }

  velmo_testing::TempDir dir_;
  std::string path_;
  TestDb t_;
  std::deque<std::string> dataTexts_;
};

}  // namespace vm_test
