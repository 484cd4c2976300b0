// Query benchmark: a table of 100,000 rows t(a, b, c) with an index on a. Five workloads run as
// SQL through velmo_run, then the same B-tree cursor moves are made by hand on the same file in
// the same run: indexed equality lookups, index range scans, a full scan with a filter, ORDER BY
// of the whole table and GROUP BY with count and sum. Prints rows per second for each and the
// ratio of the SQL time to the hand-made cursor work beneath it. VELMO_BENCH_N changes the size.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "btree.h"
#include "build.h"
#include "main.h"
#include "util.h"
#include "velmo.h"
#include "vm.h"

namespace {

// An unset or empty variable gives the fallback. Base 0 lets strtol read decimal, 0x hexadecimal
// and leading-zero octal, so "010" means 8; text that is not a number gives 0.
long EnvLong(const char* name, long fallback) {
  const char* z = getenv(name);
  return z != nullptr && *z != '\0' ? strtol(z, nullptr, 0) : fallback;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Check(int rc, const char* what) {
  if (rc != VELMO_OK) {
    fprintf(stderr, "%s failed: %s\n", what, velmoResultText(rc));
    exit(1);
  }
}

// The value of a for record number r: a permutation of 1..n, so index order is not row order.
long AOf(long r, long n) {
  // 7919 is prime, so the values are distinct as long as n is not a multiple of it. With n =
  // 100000, record 1 gets 7920, record 13 gets 2948 and record n gets 1.
  return (r * 7919) % n + 1;
}

int CountRows(void* pArg, int, char**, char**) {
  ++*static_cast<long*>(pArg);
  return 0;
}

long Sql(velmo* db, const std::string& sql) {
  long rows = 0;
  char* zErr = nullptr;
  if (velmo_run(db, sql.c_str(), CountRows, &rows, &zErr) != VELMO_OK) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), zErr != nullptr ? zErr : "");
    exit(1);
  }
  free(zErr);
  return rows;
}

// Builds one machine program holding six instructions per row and runs it as a single transaction.
// The program writes only the table's B-tree, so the index is created afterwards, from the rows
// already there.
void Fill(velmo* db, long n) {
  Sql(db, "create table t(a, b, c)");
  const Table* pTab = velmoTableLookup(db, "t");
  Vm* v = velmoVmCreate(db);
  velmoVmAddOp(v, OP_Transaction, 0, 0);
  velmoVmAddOp(v, OP_OpenWrite, 0, pTab->rootPage);
  for (long r = 1; r <= n; r++) {
    // The record number is pushed first and stays beneath the three fields: MakeRecord turns the
    // fields into one record, and PutIntKey then stores it under that number.
    velmoVmAddOp(v, OP_Integer, static_cast<int>(r), 0);
    std::string a = std::to_string(AOf(r, n));
    // b takes the values 0..99, so with 100,000 rows the filter b = 7 matches 1,000 of them and
    // GROUP BY b yields 100 groups.
    std::string b = std::to_string(r % 100);
    std::string c = "row text " + std::to_string(r * 31 % 100003);
    // The strings die at the end of each pass, before the program runs, so it depends on the
    // instruction holding its own copy of the text.
    velmoVmChangeP3(v, velmoVmAddOp(v, OP_String, 0, 0), a.c_str(), 0);
    velmoVmChangeP3(v, velmoVmAddOp(v, OP_String, 0, 0), b.c_str(), 0);
    velmoVmChangeP3(v, velmoVmAddOp(v, OP_String, 0, 0), c.c_str(), 0);
    velmoVmAddOp(v, OP_MakeRecord, 3, 0);
    velmoVmAddOp(v, OP_PutIntKey, 0, 0);
  }
  velmoVmAddOp(v, OP_Close, 0, 0);
  velmoVmAddOp(v, OP_Commit, 0, 0);
  char* zErr = nullptr;
  Check(velmoVmExec(v, nullptr, nullptr, &zErr, nullptr, nullptr), "fill");
  velmoVmDelete(v);
  Sql(db, "create index ta on t(a)");
}

// The hand-made side: cursors on the table and its index, and the index key prefix of every a.
struct Hand {
  Btree* pBt = nullptr;
  BtCursor* pTab = nullptr;
  BtCursor* pIdx = nullptr;
  std::vector<std::string> prefixOfA;  // by a
  std::vector<char> buf = std::vector<char>(4096);

  // The last four bytes of an index key are the record number, big-endian with the sign bit
  // flipped so that byte order matches signed order: 80 00 00 05 is record 5. The number is
  // returned by value, so ReadRow may then reuse buf.
  uint32_t RecnoOfIndexEntry() {
    int n = 0;
    velmoBtKeySize(pIdx, &n);
    velmoBtReadKey(pIdx, 0, n, buf.data());
    return velmoGetBig32(reinterpret_cast<uint8_t*>(buf.data()) + n - 4) ^ 0x80000000u;
  }
  // Positions the table on record number r and reads its data.
  void ReadRow(uint32_t r) {
    uint8_t key[4];
    velmoPutBig32(key, r ^ 0x80000000u);
    int res = 0;
    Check(velmoBtSeek(pTab, key, 4, &res), "seek");
    int n = 0;
    velmoBtDataSize(pTab, &n);
    velmoBtReadData(pTab, 0, n, buf.data());
  }
  // Copies every row's data into buf but decodes nothing, which makes it the bare cost of visiting
  // the table.
  long ScanTable() {
    long rows = 0;
    int done = 0;
    Check(velmoBtFirst(pTab, &done), "first");
    while (!done) {
      int n = 0;
      velmoBtDataSize(pTab, &n);
      velmoBtReadData(pTab, 0, n, buf.data());
      rows++;
      Check(velmoBtNext(pTab, &done), "next");
    }
    return rows;
  }
};

struct Report {
  const char* zName;
  long rows;
  double sqlSeconds;
  double handSeconds;
};

}  // namespace

int main() {
  long n = EnvLong("VELMO_BENCH_N", 100000);
  char dirTemplate[] = "/tmp/velmo-query-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  std::string path = std::string(dirTemplate) + "/q.db";
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  if (db == nullptr) return 1;
  auto start = std::chrono::steady_clock::now();
  Fill(db, n);
  printf("fill: %ld rows and their index in %.2f s\n", n, Seconds(start));

  const long nLookup = 5000;
  const long nRange = 50;
  // n must be larger than this, because n - rangeWidth is the modulus that picks where a range
  // starts. The highest start is n - rangeWidth, so a range ends at n - 1 at the latest.
  const long rangeWidth = 1000;
  std::vector<Report> reports = {{"indexed equality lookup", 0, 0, 0},
                                 {"index range scan", 0, 0, 0},
                                 {"full scan with a filter", 0, 0, 0},
                                 {"ORDER BY of the whole table", 0, 0, 0},
                                 {"GROUP BY with count and sum", 0, 0, 0}};
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < nLookup; i++) {
    reports[0].rows += Sql(db, "select c from t where a = " + std::to_string(i * 13 % n + 1));
  }
  reports[0].sqlSeconds = Seconds(start);
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < nRange; i++) {
    long lo = i * 1777 % (n - rangeWidth) + 1;
    reports[1].rows += Sql(db, "select c from t where a >= " + std::to_string(lo) +
                                   " and a < " + std::to_string(lo + rangeWidth));
  }
  reports[1].sqlSeconds = Seconds(start);
  start = std::chrono::steady_clock::now();
  Sql(db, "select a, c from t where b = 7");
  reports[2].rows = n;  // rows examined
  reports[2].sqlSeconds = Seconds(start);
  start = std::chrono::steady_clock::now();
  reports[3].rows = Sql(db, "select a, c from t order by c");
  reports[3].sqlSeconds = Seconds(start);
  start = std::chrono::steady_clock::now();
  Sql(db, "select b, count(*), sum(a) from t group by b");
  // The rate counts rows read, not the groups returned.
  reports[4].rows = n;
  reports[4].sqlSeconds = Seconds(start);
  // The root pages are looked up while the connection is still open; the hand-made side then opens
  // the file itself and has no schema to find them in.
  Pgno tableRoot = static_cast<Pgno>(velmoTableLookup(db, "t")->rootPage);
  Pgno indexRoot = static_cast<Pgno>(velmoIndexLookup(db, "ta")->rootPage);
  velmo_disconnect(db);

  // The same cursor moves by hand.
  Hand h;
  Check(velmoBtOpen(path.c_str(), 2000, &h.pBt), "open");
  Check(velmoBtOpenCursor(h.pBt, tableRoot, 0, &h.pTab), "table cursor");
  Check(velmoBtOpenCursor(h.pBt, indexRoot, 0, &h.pIdx), "index cursor");
  // Indexed directly by a, which runs from 1 to n; slot 0 stays empty.
  h.prefixOfA.resize(static_cast<size_t>(n) + 2);
  int done = 0;
  Check(velmoBtFirst(h.pIdx, &done), "first");
  while (!done) {
    int len = 0;
    velmoBtKeySize(h.pIdx, &len);
    velmoBtReadKey(h.pIdx, 0, len, h.buf.data());
    uint32_t r = velmoGetBig32(reinterpret_cast<uint8_t*>(h.buf.data()) + len - 4) ^ 0x80000000u;
    // Dropping the record number leaves the encoded value of a. Which a it belongs to is computed
    // from the record number instead of decoded: with n = 100000, record 1 fills slot 7920.
    h.prefixOfA[static_cast<size_t>(AOf(r, n))] = std::string(h.buf.data(), len - 4);
    Check(velmoBtNext(h.pIdx, &done), "next");
  }
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < nLookup; i++) {
    const std::string& k = h.prefixOfA[static_cast<size_t>(i * 13 % n + 1)];
    int res = 0;
    Check(velmoBtSeek(h.pIdx, k.data(), static_cast<int>(k.size()), &res), "seek");
    // The prefix lacks the record number, so no entry equals it and the seek stops at a neighbour.
    // A negative res means the cursor is on a smaller entry, and one step forward reaches the
    // entry wanted.
    if (res < 0) Check(velmoBtNext(h.pIdx, &done), "next");
    h.ReadRow(h.RecnoOfIndexEntry());
  }
  reports[0].handSeconds = Seconds(start);
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < nRange; i++) {
    long lo = i * 1777 % (n - rangeWidth) + 1;
    const std::string& k = h.prefixOfA[static_cast<size_t>(lo)];
    int res = 0;
    Check(velmoBtSeek(h.pIdx, k.data(), static_cast<int>(k.size()), &res), "seek");
    if (res < 0) Check(velmoBtNext(h.pIdx, &done), "next");
    // Every a occurs once, so rangeWidth steps along the index cover lo to lo + rangeWidth - 1,
    // the same rows as the SQL condition.
    for (long j = 0; j < rangeWidth; j++) {
      h.ReadRow(h.RecnoOfIndexEntry());
      Check(velmoBtNext(h.pIdx, &done), "next");
    }
  }
  reports[1].handSeconds = Seconds(start);
  // The filter, ORDER BY and GROUP BY share the plain table scan as their baseline, so their
  // ratios also include the filtering, sorting or grouping that SQL does on top.
  for (int w = 2; w < 5; w++) {
    start = std::chrono::steady_clock::now();
    h.ScanTable();
    reports[static_cast<size_t>(w)].handSeconds = Seconds(start);
  }
  velmoBtCloseCursor(h.pIdx);
  velmoBtCloseCursor(h.pTab);
  velmoBtClose(h.pBt);
  // The file goes first, since rmdir removes only an empty directory.
  remove(path.c_str());
  rmdir(dirTemplate);

  printf("%-30s %10s %14s %14s %8s\n", "workload", "rows", "SQL rows/s", "hand rows/s",
         "ratio");
  for (const Report& r : reports) {
    // Both rates divide the same row count, so the ratio is simply SQL time over hand time: 2.0
    // means SQL took twice as long.
    printf("%-30s %10ld %14.0f %14.0f %8.1f\n", r.zName, r.rows, r.rows / r.sqlSeconds,
           r.rows / r.handSeconds, r.sqlSeconds / r.handSeconds);
  }
  return 0;
}
