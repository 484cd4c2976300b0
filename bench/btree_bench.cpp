// B-tree benchmark: 100,000 inserts of random 16-byte keys with 100-byte data in one
// transaction, the same in key order, 100,000 random point lookups and a full scan. Prints
// operations per second and, for the inserts, the page writes per insert: the calls that write
// 1024 bytes to the database or its journal (counted by the OS layer's write counter, so cache
// flushes during the transaction count too) and the database's final size in pages.
// VELMO_BENCH_N and VELMO_BENCH_CACHE (pages) change the size and the cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "btree.h"
#include "util.h"

namespace {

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

// Inserts every key in one transaction into a fresh database at path and reports.
Btree* InsertAll(const std::string& path, const std::vector<std::string>& keys, int nCache,
                 const char* label) {
  remove(path.c_str());
  Btree* pBt = nullptr;
  Check(velmoBtOpen(path.c_str(), nCache, &pBt), "open");
  const std::string data(100, 'd');
  velmoFaultReset();
  auto start = std::chrono::steady_clock::now();
  Check(velmoBtBeginWrite(pBt), "begin");
  BtCursor* pCur = nullptr;
  Check(velmoBtOpenCursor(pBt, 2, 1, &pCur), "cursor");
  for (const std::string& k : keys) {
    Check(velmoBtInsert(pCur, k.data(), 16, data.data(), 100), "insert");
  }
  (void)velmoBtCloseCursor(pCur);
  Check(velmoBtCommit(pBt), "commit");
  double t = Seconds(start);
  int writes = velmoFaultEvents(VELMO_FAULT_WRITE);
  FILE* f = fopen(path.c_str(), "rb");
  long size = 0;
  if (f != nullptr) {
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fclose(f);
  }
  double n = static_cast<double>(keys.size());
  printf("%-22s %10.0f inserts/s   %.3f page writes/insert   %.3f file pages/insert\n", label,
         n / t, writes / n, size / 1024.0 / n);
  return pBt;
}

}  // namespace

int main() {
  long n = EnvLong("VELMO_BENCH_N", 100000);
  int nCache = static_cast<int>(EnvLong("VELMO_BENCH_CACHE", 2000));
  std::string path = "/tmp/velmo_btree_bench.db";
  printf("B-tree benchmark: %ld entries, 16-byte keys, 100-byte data, cache %d pages\n", n, nCache);

  std::vector<std::string> sorted = MakeKeys(n, true);
  Btree* pBt = InsertAll(path, sorted, nCache, "insert in key order");
  (void)velmoBtClose(pBt);

  std::vector<std::string> keys = MakeKeys(n, false);
  pBt = InsertAll(path, keys, nCache, "insert random");

  BtCursor* pCur = nullptr;
  Check(velmoBtOpenCursor(pBt, 2, 0, &pCur), "cursor");
  std::mt19937 rng(7);
  auto start = std::chrono::steady_clock::now();
  long found = 0;
  for (long i = 0; i < n; i++) {
    const std::string& k = keys[rng() % keys.size()];
    int res = 1;
    Check(velmoBtSeek(pCur, k.data(), 16, &res), "seek");
    if (res == 0) found++;
  }
  double t = Seconds(start);
  printf("%-22s %10.0f lookups/s   (%ld of %ld found)\n", "random point lookups", n / t, found, n);

  start = std::chrono::steady_clock::now();
  int end = 0;
  long rows = 0;
  char key[16];
  Check(velmoBtFirst(pCur, &end), "first");
  while (!end) {
    rows += velmoBtReadKey(pCur, 0, 16, key) == 16;
    Check(velmoBtNext(pCur, &end), "next");
  }
  t = Seconds(start);
  printf("%-22s %10.0f rows/s      (%ld rows)\n", "full scan", rows / t, rows);
  (void)velmoBtCloseCursor(pCur);
  (void)velmoBtClose(pBt);
  remove(path.c_str());
  return found == n && rows == n ? 0 : 1;
}
