// Virtual machine benchmark: what the machine costs over a hand-written loop doing the same work.
// A table of VELMO_BENCH_N (default 100,000) rows of three fields is built by a machine program
// in one transaction (MakeRecord, PutIntKey). Then, in several interleaved rounds, two scans sum
// field 1 of every row: a machine program (Rewind, MemLoad, Column, MustBeInt, Add, MemStore,
// Next, and one Callback with the sum), and a loop over the same B-tree cursor that reads the
// record's offsets and the field and converts the text to an integer, as Column and MustBeInt
// do. Prints the median rows per second of each and the ratio machine / hand (goal: at most 2).
// VELMO_BENCH_ROUNDS and VELMO_BENCH_CACHE (pages; raised to hold the whole file) change the
// setup.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree.h"
#include "util.h"
#include "velmo_internal.h"
#include "vm.h"

namespace {

long envLong(const char* name, long fallback) {
  const char* z = getenv(name);
  return z != nullptr && *z != '\0' ? strtol(z, nullptr, 0) : fallback;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void check(int rc, const char* what, char* zErr = nullptr) {
  if (rc != VELMO_OK) {
    fprintf(stderr, "%s failed: %s%s%s\n", what, velmoResultText(rc), zErr ? ": " : "",
            zErr ? zErr : "");
    exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs one program built by `build` to completion; rows go to xCallback.
template <typename Build>
void runProgram(velmo* db, Build build, velmo_row_callback xCallback, void* pArg,
                const char* what) {
  Vm* p = velmoVmCreate(db);
  if (p == nullptr) check(VELMO_NO_MEMORY, what);
  build(p);
  char* zErr = nullptr;
  int rc = velmoVmExec(p, xCallback, pArg, &zErr, nullptr, nullptr);
  velmoVmDelete(p);
  check(rc, what, zErr);
  velmoMemFree(zErr);
}

// Rows r = 1..n of (r, r % 1000, "item-" r), all in one transaction.
void buildTable(velmo* db, long n) {
  runProgram(
      db,
      [n](Vm* p) {
        velmoVmAddOp(p, OP_Transaction, 0, 0);
        velmoVmAddOp(p, OP_OpenWrite, 0, 2);
        velmoVmAddOp(p, OP_Integer, 0, 0);
        velmoVmAddOp(p, OP_MemStore, 0, 1);
        int loop = velmoVmCurrentAddr(p);
        velmoVmAddOp(p, OP_MemLoad, 0, 0);
        velmoVmAddOp(p, OP_AddImm, 1, 0);
        velmoVmAddOp(p, OP_MemStore, 0, 0);  // the record number stays on the stack
        velmoVmAddOp(p, OP_Dup, 0, 0);       // field 0
        velmoVmAddOp(p, OP_Dup, 0, 0);
        velmoVmAddOp(p, OP_Integer, 1000, 0);
        velmoVmAddOp(p, OP_Remainder, 0, 0);  // field 1
        velmoVmAddOp(p, OP_String, 0, 0);
        velmoVmChangeP3(p, -1, "item-", P3_STATIC);
        velmoVmAddOp(p, OP_Dup, 2, 0);
        velmoVmAddOp(p, OP_Concat, 2, 0);  // field 2
        velmoVmAddOp(p, OP_MakeRecord, 3, 0);
        velmoVmAddOp(p, OP_PutIntKey, 0, 0);
        velmoVmAddOp(p, OP_MemLoad, 0, 0);
        velmoVmAddOp(p, OP_Integer, static_cast<int>(n), 0);
        velmoVmAddOp(p, OP_Lt, 0, loop);
        velmoVmAddOp(p, OP_Close, 0, 0);
        velmoVmAddOp(p, OP_Commit, 0, 0);
        velmoVmAddOp(p, OP_Halt, 0, 0);
      },
      nullptr, nullptr, "building the table");
}

int sumCallback(void* pArg, int nColumn, char** azValue, char**) {
  *static_cast<long*>(pArg) = nColumn == 1 && azValue[0] ? strtol(azValue[0], nullptr, 10) : -1;
  return 0;
}

// The machine's scan: MemLoad, Column, MustBeInt, Add, MemStore, Next per row.
long vmScan(velmo* db) {
  long sum = -1;
  runProgram(
      db,
      [](Vm* p) {
        velmoVmAddOp(p, OP_Integer, 0, 0);
        velmoVmAddOp(p, OP_MemStore, 0, 1);
        velmoVmAddOp(p, OP_Open, 0, 2);
        int end = velmoVmMakeLabel(p);
        velmoVmAddOp(p, OP_Rewind, 0, end);
        int loop = velmoVmCurrentAddr(p);
        velmoVmAddOp(p, OP_MemLoad, 0, 0);
        velmoVmAddOp(p, OP_Column, 0, 1);
        velmoVmAddOp(p, OP_MustBeInt, 0, 0);
        velmoVmAddOp(p, OP_Add, 0, 0);
        velmoVmAddOp(p, OP_MemStore, 0, 1);
        velmoVmAddOp(p, OP_Next, 0, loop);
        velmoVmResolveLabel(p, end);
        velmoVmAddOp(p, OP_MemLoad, 0, 0);
        velmoVmAddOp(p, OP_Callback, 1, 0);
        velmoVmAddOp(p, OP_Close, 0, 0);
        velmoVmAddOp(p, OP_Halt, 0, 0);
      },
      sumCallback, &sum, "machine scan");
  return sum;
}

// The same scan by hand: the record's two offsets of field 1, the field's bytes, the integer
// test and conversion that MustBeInt applies.
long handScan(Btree* pBt) {
  BtCursor* pCur = nullptr;
  check(velmoBtOpenCursor(pBt, 2, 0, &pCur), "cursor");
  int32_t sum = 0;
  int end = 1;
  check(velmoBtFirst(pCur, &end), "first");
  uint8_t aOff[6];
  char zField[64];
  while (!end) {
    int nData = 0;
    (void)velmoBtDataSize(pCur, &nData);
    int w = nData <= 255 ? 1 : nData <= 65535 ? 2 : 3;
    if (velmoBtReadData(pCur, w, 2 * w, aOff) != 2 * w) check(VELMO_MALFORMED, "offsets");
    int start = aOff[0];
    int stop = aOff[w];
    for (int k = 1; k < w; k++) {
      start |= aOff[k] << (8 * k);
      stop |= aOff[w + k] << (8 * k);
    }
    int n = stop - start;
    if (n < 1 || n > static_cast<int>(sizeof zField) || stop > nData) {
      check(VELMO_MALFORMED, "field");
    }
    (void)velmoBtReadData(pCur, start, n, zField);
    zField[n - 1] = '\0';
    if (!velmoVmIsInteger(zField)) check(VELMO_TYPE_MISMATCH, "field 1");
    sum += static_cast<int32_t>(strtol(zField, nullptr, 10));
    check(velmoBtNext(pCur, &end), "next");
  }
  (void)velmoBtCloseCursor(pCur);
  return sum;
}

}  // namespace

int main() {
  long n = envLong("VELMO_BENCH_N", 100000);
  int rounds = static_cast<int>(envLong("VELMO_BENCH_ROUNDS", 7));
  int nCache = static_cast<int>(envLong("VELMO_BENCH_CACHE", 6000));
  std::string path = "/tmp/velmo_vm_bench_" + std::to_string(getpid()) + ".db";
  remove(path.c_str());
  printf("VM benchmark: %ld rows of three fields, sum of field 1, %d rounds, cache %d pages\n", n,
         rounds, nCache);

  velmo db;
  memset(&db, 0, sizeof db);
  db.defaultConflict = VELMO_CONFLICT_DEFAULT;
  check(velmoBtOpen(path.c_str(), nCache, &db.pMainBtree), "open");

  auto start = std::chrono::steady_clock::now();
  buildTable(&db, n);
  double t = seconds(start);
  printf("%-26s %10.0f rows/s\n", "build (one transaction)", n / t);
  // Both scans should find every page in the cache: what is timed is the work per row.
  FILE* f = fopen(path.c_str(), "rb");
  long nPage = 0;
  if (f != nullptr) {
    fseek(f, 0, SEEK_END);
    nPage = ftell(f) / 1024;
    fclose(f);
  }
  if (nPage + 100 > nCache) {
    nCache = static_cast<int>(nPage + 100);
    (void)velmoBtSetCacheLimit(db.pMainBtree, nCache);
  }
  printf("%-26s %10ld pages (cache %d)\n", "file", nPage, nCache);

  long want = 0;
  for (long r = 1; r <= n; r++) want += r % 1000;
  want = static_cast<int32_t>(want);
  // One scan of each first, so that both rounds find every page in the cache.
  if (vmScan(&db) != want || handScan(db.pMainBtree) != want) {
    fprintf(stderr, "wrong sum: machine %ld, hand %ld, expected %ld\n", vmScan(&db),
            handScan(db.pMainBtree), want);
    return 1;
  }
  std::vector<double> vmTimes;
  std::vector<double> handTimes;
  for (int r = 0; r < rounds; r++) {
    start = std::chrono::steady_clock::now();
    long a = vmScan(&db);
    vmTimes.push_back(seconds(start));
    start = std::chrono::steady_clock::now();
    long b = handScan(db.pMainBtree);
    handTimes.push_back(seconds(start));
    if (a != want || b != want) return 1;
  }
  double vmRate = n / median(vmTimes);
  double handRate = n / median(handTimes);
  printf("%-26s %10.0f rows/s\n", "machine scan (median)", vmRate);
  printf("%-26s %10.0f rows/s\n", "hand-written scan (median)", handRate);
  printf("%-26s %10.2f (goal: at most 2.00)\n", "ratio machine / hand", handRate / vmRate);
  (void)velmoBtClose(db.pMainBtree);
  remove(path.c_str());
  return 0;
}
