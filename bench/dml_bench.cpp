// Row-change benchmark. Each SQL figure is in rows per second, followed by the same B-tree work
// done directly through the B-tree calls in the same run (the same number of entries, keys and
// records of the same size), as the ratio SQL time / B-tree time:
//   - N INSERTs, one velmo_run each, in one BEGIN ... COMMIT;
//   - N INSERTs in autocommit with synchronous writes off (each its own transaction);
//   - one UPDATE of every row; one DELETE of every second row; COPY of N lines.
// Then the signature base's hit counter, "update ALG set Q=Q+1 where ID=%d" in autocommit on a
// table of 100 rows: microseconds per statement with sync on and off, and system calls per
// statement, counted by running this program again under "strace -c -f" (when strace is
// installed) for M and for 0 statements and dividing the difference by M.
// VELMO_BENCH_N (default 100000) changes the size.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree.h"
#include "util.h"
#include "velmo.h"

namespace {

long EnvLong(const char* name, long fallback) {
  const char* z = getenv(name);
  return z != nullptr && *z != '\0' ? strtol(z, nullptr, 0) : fallback;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Exec(velmo* db, const std::string& sql) {
  char* zErr = nullptr;
  int rc = velmo_run(db, sql.c_str(), nullptr, nullptr, &zErr);
  if (rc != VELMO_OK) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), zErr != nullptr ? zErr : velmoResultText(rc));
    exit(1);
  }
  free(zErr);
}

void Check(int rc, const char* what) {
  if (rc != VELMO_OK) {
    fprintf(stderr, "%s failed: %s\n", what, velmoResultText(rc));
    exit(1);
  }
}

velmo* Fresh(const std::string& path) {
  remove(path.c_str());
  remove((path + "-journal").c_str());
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  if (db == nullptr) exit(1);
  return db;
}

const char kText[] = "a row of the benchmark table";

std::string InsertSql(long i) {
  return "insert into t values(" + std::to_string(i) + ", '" + kText + "', " +
         std::to_string(i * 3) + ")";
}

// The integer key of record number i: big-endian with the sign bit inverted.
void IntKey(long i, uint8_t* z) {
  velmoPutBig32(z, static_cast<uint32_t>(i) ^ 0x80000000u);
}

// A record of the three fields the SQL rows hold, in the table-record layout (1-byte offsets).
std::vector<uint8_t> Record(long i, long c) {
  std::string f[3] = {std::to_string(i), kText, std::to_string(c)};
  std::vector<uint8_t> rec(4);
  size_t off = 4;
  for (int k = 0; k < 3; k++) {
    rec[k] = static_cast<uint8_t>(off);
    off += f[k].size() + 1;
  }
  rec[3] = static_cast<uint8_t>(off);
  for (const std::string& s : f) rec.insert(rec.end(), s.c_str(), s.c_str() + s.size() + 1);
  return rec;
}

// The B-tree work of the SQL runs, timed directly. Returns seconds.
struct BtreeRun {
  Btree* pBt = nullptr;
  BtCursor* pCur = nullptr;
  explicit BtreeRun(const std::string& path, int nCache) {
    remove(path.c_str());
    Check(velmoBtOpen(path.c_str(), nCache, &pBt), "open");
    (void)velmoBtSetCacheLimit(pBt, nCache);  // a negative size: no syncs
  }
  ~BtreeRun() { (void)velmoBtClose(pBt); }
  void Begin() {
    Check(velmoBtBeginWrite(pBt), "begin");
    Check(velmoBtOpenCursor(pBt, 2, 1, &pCur), "cursor");
  }
  void Commit() {
    (void)velmoBtCloseCursor(pCur);
    pCur = nullptr;
    Check(velmoBtCommit(pBt), "commit");
  }
  void Put(long i, long c) {
    uint8_t key[4];
    IntKey(i, key);
    std::vector<uint8_t> rec = Record(i, c);
    Check(velmoBtInsert(pCur, key, 4, rec.data(), static_cast<int>(rec.size())), "insert");
  }
};

double BtreeInserts(const std::string& path, long n, bool oneTransaction) {
  BtreeRun r(path, -2000);
  auto start = std::chrono::steady_clock::now();
  if (oneTransaction) r.Begin();
  for (long i = 1; i <= n; i++) {
    if (!oneTransaction) r.Begin();
    r.Put(i, i * 3);
    if (!oneTransaction) r.Commit();
  }
  if (oneTransaction) r.Commit();
  return Seconds(start);
}

// Rewrites every entry (update) or deletes every second one (delete) of a table of n rows.
double BtreeRewrite(const std::string& path, long n, bool deleteHalf) {
  BtreeRun r(path, -2000);
  r.Begin();
  for (long i = 1; i <= n; i++) r.Put(i, i * 3);
  r.Commit();
  auto start = std::chrono::steady_clock::now();
  r.Begin();
  for (long i = deleteHalf ? 2 : 1; i <= n; i += deleteHalf ? 2 : 1) {
    uint8_t key[4];
    IntKey(i, key);
    int res = 1;
    Check(velmoBtSeek(r.pCur, key, 4, &res), "seek");
    if (deleteHalf) {
      Check(velmoBtDelete(r.pCur), "delete");
    } else {
      int nData = 0;
      velmoBtDataSize(r.pCur, &nData);
      std::vector<uint8_t> old(static_cast<size_t>(nData));
      velmoBtReadData(r.pCur, 0, nData, old.data());
      r.Put(i, i * 3 + 1);
    }
  }
  r.Commit();
  return Seconds(start);
}

void Report(const char* label, long rows, double tSql, double tBtree) {
  printf("%-34s %10.0f rows/s   B-tree alone %10.0f rows/s   SQL/B-tree time %5.2f\n", label,
         rows / tSql, rows / tBtree, tSql / tBtree);
}

// The hit counter: m autocommit UPDATEs of one row each; returns seconds.
double HitCounter(const std::string& path, long m, bool sync) {
  velmo* db = Fresh(path);
  Exec(db, "create table ALG(ID INTEGER PRIMARY KEY, NAME, Q)");
  Exec(db, "begin");
  for (int i = 1; i <= 100; i++) {
    Exec(db,
         "insert into ALG values(" + std::to_string(i) + ", 'alg" + std::to_string(i) + "', 0)");
  }
  Exec(db, "commit");
  Exec(db, sync ? "pragma synchronous = on" : "pragma synchronous = off");
  char sql[64];
  auto start = std::chrono::steady_clock::now();
  for (long k = 0; k < m; k++) {
    // In a scan, the hits of one algorithm come one after another (the signatures are read in
    // the order of their algorithm): runs of about a hundred of the same text.
    snprintf(sql, sizeof sql, "update ALG set Q=Q+1 where ID=%d",
             static_cast<int>(1 + k / 90 % 100));
    Exec(db, sql);
  }
  double t = Seconds(start);
  velmo_disconnect(db);
  return t;
}

// System calls made by "self --hit-counter m sync", from strace's summary; -1 without strace.
long CountSyscalls(const char* self, long m, bool sync) {
  std::string out = "/tmp/velmo_dml_bench.strace";
  std::string cmd = std::string("strace -c -f -o ") + out + " " + self + " --hit-counter " +
                    std::to_string(m) + (sync ? " sync" : " nosync") + " >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) return -1;
  FILE* f = fopen(out.c_str(), "r");
  if (f == nullptr) return -1;
  char line[512];
  long total = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strstr(line, "total") != nullptr) {
      // "100.00    0.001234           1      1234        12 total": the calls column.
      double pct = 0, secs = 0;
      long usecs = 0, calls = 0;
      if (sscanf(line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &calls) == 4) total = calls;
    }
  }
  fclose(f);
  remove(out.c_str());
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "/tmp/velmo_dml_bench.db";
  std::string btPath = "/tmp/velmo_dml_bench_bt.db";
  if (argc == 4 && strcmp(argv[1], "--hit-counter") == 0) {
    HitCounter(path, strtol(argv[2], nullptr, 10), strcmp(argv[3], "sync") == 0);
    return 0;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  long n = EnvLong("VELMO_BENCH_N", 100000);
  printf("Row-change benchmark: %ld rows of three fields\n", n);

  velmo* db = Fresh(path);
  Exec(db, "create table t(a, b, c)");
  auto start = std::chrono::steady_clock::now();
  Exec(db, "begin");
  for (long i = 1; i <= n; i++) Exec(db, InsertSql(i));
  Exec(db, "commit");
  Report("INSERT, one transaction", n, Seconds(start), BtreeInserts(btPath, n, true));

  start = std::chrono::steady_clock::now();
  Exec(db, "update t set c = c + 1");
  Report("UPDATE of every row", n, Seconds(start), BtreeRewrite(btPath, n, false));

  start = std::chrono::steady_clock::now();
  Exec(db, "delete from t where a % 2 = 0");
  Report("DELETE of every second row", n / 2, Seconds(start), BtreeRewrite(btPath, n, true));
  velmo_disconnect(db);

  std::string copyPath = "/tmp/velmo_dml_bench.txt";
  FILE* f = fopen(copyPath.c_str(), "w");
  if (f == nullptr) return 1;
  for (long i = 1; i <= n; i++) fprintf(f, "%ld\t%s\t%ld\n", i, kText, i * 3);
  fclose(f);
  db = Fresh(path);
  Exec(db, "create table t(a, b, c)");
  start = std::chrono::steady_clock::now();
  Exec(db, "copy t from '" + copyPath + "'");
  Report("COPY", n, Seconds(start), BtreeInserts(btPath, n, true));
  velmo_disconnect(db);
  remove(copyPath.c_str());

  db = Fresh(path);
  Exec(db, "create table t(a, b, c); pragma synchronous = off");
  start = std::chrono::steady_clock::now();
  for (long i = 1; i <= n; i++) Exec(db, InsertSql(i));
  Report("INSERT, autocommit, sync off", n, Seconds(start), BtreeInserts(btPath, n, false));
  velmo_disconnect(db);

  const long mOff = 20000, mOn = 300;
  double tOff = HitCounter(path, mOff, false);
  double tOn = HitCounter(path, mOn, true);
  printf("hit counter UPDATE, sync off        %8.1f us/statement\n", tOff * 1e6 / mOff);
  printf("hit counter UPDATE, sync on         %8.1f us/statement\n", tOn * 1e6 / mOn);
  const long m = 200;
  for (bool sync : {false, true}) {
    long base = CountSyscalls(argv[0], 0, sync);
    long total = CountSyscalls(argv[0], m, sync);
    if (base < 0 || total < 0) {
      printf("system calls: strace not available\n");
      break;
    }
    printf("hit counter UPDATE, sync %-3s        %8.1f system calls/statement (strace -c -f)\n",
           sync ? "on" : "off", static_cast<double>(total - base) / m);
  }
  remove(path.c_str());
  remove(btPath.c_str());
  return 0;
}
