// The B-tree against LMDB on the B-tree benchmark's workload: random 16-byte keys with 100-byte
// data, all inserted in one transaction (in key order, then in random order into a fresh file),
// then random point lookups and a full scan, for each size given. The two engines run in turns,
// round after round, in one process; the program prints each figure's median over the rounds
// and VELMO/LMDB ratios of the rates (above 1: VELMO is faster). VELMO runs with its default
// cache (2,000 pages) and with a cache that holds the whole file. Neither engine syncs (VELMO's
// negative cache size, LMDB's MDB_NOSYNC), so both measure their own work, not the disk.
// Built and run by bench/lmdb_race.sh; LMDB is never a dependency of the product.
// Usage: lmdb_compare ROUNDS SIZE... (for example 5 100000 1000000)

#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree.h"
#include "util.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kDir = "/tmp/velmo_lmdb_compare";

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "%s failed\n", what);
    exit(1);
  }
}

std::vector<std::string> MakeKeys(long n, bool sorted) {
  std::mt19937_64 rng(12345);
  std::vector<std::string> keys(n);
  for (std::string& k : keys) {
    k.resize(16);
    for (char& c : k) c = static_cast<char>(rng());
  }
  if (sorted) std::sort(keys.begin(), keys.end());
  return keys;
}

// Rates (operations per second) of one run: sequential insert, random insert, lookup, scan.
struct Rates {
  double a[4];
};

std::string VelmoPath() {
  return std::string(kDir) + "/velmo.db";
}

double VelmoInsert(const std::vector<std::string>& keys, int nCache, Btree** ppBt) {
  remove(VelmoPath().c_str());
  Btree* pBt = nullptr;
  Must(velmoBtOpen(VelmoPath().c_str(), nCache, &pBt) == VELMO_OK, "velmo open");
  (void)velmoBtSetCacheLimit(pBt, -nCache);
  const std::string data(100, 'd');
  auto t0 = Clock::now();
  Must(velmoBtBeginWrite(pBt) == VELMO_OK, "velmo begin");
  BtCursor* pCur = nullptr;
  Must(velmoBtOpenCursor(pBt, 2, 1, &pCur) == VELMO_OK, "velmo cursor");
  for (const std::string& k : keys) {
    Must(velmoBtInsert(pCur, k.data(), 16, data.data(), 100) == VELMO_OK, "velmo insert");
  }
  (void)velmoBtCloseCursor(pCur);
  Must(velmoBtCommit(pBt) == VELMO_OK, "velmo commit");
  double t = Since(t0);
  if (ppBt != nullptr) {
    *ppBt = pBt;
  } else {
    (void)velmoBtClose(pBt);
  }
  return keys.size() / t;
}

Rates RunVelmo(const std::vector<std::string>& sorted, const std::vector<std::string>& keys,
               const std::vector<long>& probes, int nCache) {
  Rates r{};
  r.a[0] = VelmoInsert(sorted, nCache, nullptr);
  Btree* pBt = nullptr;
  r.a[1] = VelmoInsert(keys, nCache, &pBt);
  BtCursor* pCur = nullptr;
  Must(velmoBtOpenCursor(pBt, 2, 0, &pCur) == VELMO_OK, "velmo cursor");
  auto t0 = Clock::now();
  long found = 0;
  for (long i : probes) {
    int res = 1;
    Must(velmoBtSeek(pCur, keys[i].data(), 16, &res) == VELMO_OK, "velmo seek");
    found += res == 0;
  }
  r.a[2] = probes.size() / Since(t0);
  Must(found == static_cast<long>(probes.size()), "velmo lookups");
  t0 = Clock::now();
  int end = 0;
  long rows = 0;
  char key[16];
  Must(velmoBtFirst(pCur, &end) == VELMO_OK, "velmo first");
  while (!end) {
    rows += velmoBtReadKey(pCur, 0, 16, key) == 16;
    Must(velmoBtNext(pCur, &end) == VELMO_OK, "velmo next");
  }
  r.a[3] = rows / Since(t0);
  Must(rows == static_cast<long>(keys.size()), "velmo scan");
  (void)velmoBtCloseCursor(pCur);
  (void)velmoBtClose(pBt);
  remove(VelmoPath().c_str());
  return r;
}

MDB_env* LmdbOpen() {
  std::string dir = std::string(kDir) + "/lmdb";
  mkdir(dir.c_str(), 0755);
  remove((dir + "/data.mdb").c_str());
  remove((dir + "/lock.mdb").c_str());
  MDB_env* env = nullptr;
  Must(mdb_env_create(&env) == 0, "mdb_env_create");
  Must(mdb_env_set_mapsize(env, size_t(4) << 30) == 0, "mdb_env_set_mapsize");
  Must(mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644) == 0, "mdb_env_open");
  return env;
}

double LmdbInsert(MDB_env* env, const std::vector<std::string>& keys, MDB_dbi* pDbi) {
  std::string data(100, 'd');
  auto t0 = Clock::now();
  MDB_txn* txn = nullptr;
  Must(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "mdb_txn_begin");
  Must(mdb_dbi_open(txn, nullptr, 0, pDbi) == 0, "mdb_dbi_open");
  for (const std::string& k : keys) {
    MDB_val key{16, const_cast<char*>(k.data())};
    MDB_val val{100, &data[0]};
    Must(mdb_put(txn, *pDbi, &key, &val, 0) == 0, "mdb_put");
  }
  Must(mdb_txn_commit(txn) == 0, "mdb_txn_commit");
  return keys.size() / Since(t0);
}

Rates RunLmdb(const std::vector<std::string>& sorted, const std::vector<std::string>& keys,
              const std::vector<long>& probes) {
  Rates r{};
  MDB_dbi dbi;
  MDB_env* env = LmdbOpen();
  r.a[0] = LmdbInsert(env, sorted, &dbi);
  mdb_env_close(env);
  env = LmdbOpen();
  r.a[1] = LmdbInsert(env, keys, &dbi);
  MDB_txn* txn = nullptr;
  Must(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "mdb_txn_begin");
  auto t0 = Clock::now();
  long found = 0;
  for (long i : probes) {
    MDB_val key{16, const_cast<char*>(keys[i].data())};
    MDB_val val;
    found += mdb_get(txn, dbi, &key, &val) == 0;
  }
  r.a[2] = probes.size() / Since(t0);
  Must(found == static_cast<long>(probes.size()), "lmdb lookups");
  MDB_cursor* cur = nullptr;
  Must(mdb_cursor_open(txn, dbi, &cur) == 0, "mdb_cursor_open");
  t0 = Clock::now();
  long rows = 0;
  MDB_val key, val;
  char copy[16];
  for (int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
    std::copy(static_cast<char*>(key.mv_data), static_cast<char*>(key.mv_data) + 16, copy);
    rows += copy[0] != 0 || key.mv_size == 16;
  }
  r.a[3] = rows / Since(t0);
  Must(rows == static_cast<long>(keys.size()), "lmdb scan");
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s ROUNDS SIZE...\n", argv[0]);
    return 2;
  }
  int rounds = atoi(argv[1]);
  mkdir(kDir, 0755);
  const char* kWhat[4] = {"sequential insert", "random insert", "random lookup", "scan"};
  for (int a = 2; a < argc; a++) {
    long n = atol(argv[a]);
    std::vector<std::string> sorted = MakeKeys(n, true);
    std::vector<std::string> keys = MakeKeys(n, false);
    std::vector<long> probes(n);
    std::mt19937 rng(7);
    for (long& p : probes) p = static_cast<long>(rng() % n);
    int bigCache = static_cast<int>(n / 2 + 1000);  // above the file's 0.17 pages per entry
    std::vector<double> lm[4], vd[4], vb[4];
    for (int r = 0; r < rounds; r++) {
      Rates l = RunLmdb(sorted, keys, probes);
      Rates d = RunVelmo(sorted, keys, probes, 2000);
      Rates b = RunVelmo(sorted, keys, probes, bigCache);
      for (int i = 0; i < 4; i++) {
        lm[i].push_back(l.a[i]);
        vd[i].push_back(d.a[i]);
        vb[i].push_back(b.a[i]);
      }
      fprintf(stderr, "  %ld entries, round %d of %d done\n", n, r + 1, rounds);
    }
    printf("%ld entries, medians of %d interleaved rounds (operations per second)\n", n, rounds);
    printf("  %-18s %12s %14s %14s %10s %10s\n", "", "LMDB", "VELMO 2000", "VELMO whole",
           "ratio 2000", "ratio whole");
    for (int i = 0; i < 4; i++) {
      double l = Median(lm[i]), d = Median(vd[i]), b = Median(vb[i]);
      printf("  %-18s %12.0f %14.0f %14.0f %10.2f %10.2f\n", kWhat[i], l, d, b, d / l, b / l);
    }
    fflush(stdout);
  }
  return 0;
}
