// The storage side of the scanner's hit counter: many small write transactions, each adding 1 to
// one row's counter in a table of catalogue size, with syncing off as the signature base sets it
// (a negative cache size). Each transaction opens a write cursor, seeks the row, reads it,
// replaces it and commits; between transactions nothing is referenced, so the file lock is given
// up as it is between two statements of a scan. Prints transactions per second and the time of
// one. Run it under `strace -c -f` to count the system calls of one transaction.
// VELMO_BENCH_N changes the number of transactions (default 10,800, a libcrypto scan's hits).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "btree.h"
#include "util.h"

namespace {

constexpr int kRows = 400;  // about the catalogue's algorithms

long EnvLong(const char* name, long fallback) {
  const char* z = getenv(name);
  return z != nullptr && *z != '\0' ? strtol(z, nullptr, 0) : fallback;
}

void Check(int rc, const char* what) {
  if (rc != VELMO_OK) {
    fprintf(stderr, "%s failed: %s\n", what, velmoResultText(rc));
    exit(1);
  }
}

std::string KeyOf(long row) {
  char z[16];
  snprintf(z, sizeof z, "%04ld", row);
  return z;
}

}  // namespace

int main() {
  long n = EnvLong("VELMO_BENCH_N", 10800);
  std::string path = "/tmp/velmo_hits_bench.db";
  remove(path.c_str());
  Btree* pBt = nullptr;
  Check(velmoBtOpen(path.c_str(), 2000, &pBt), "open");
  (void)velmoBtSetCacheLimit(pBt, -2000);
  Check(velmoBtBeginWrite(pBt), "begin");
  Pgno root = 0;
  Check(velmoBtNewTable(pBt, &root), "table");
  BtCursor* pCur = nullptr;
  Check(velmoBtOpenCursor(pBt, root, 1, &pCur), "cursor");
  for (long row = 0; row < kRows; row++) {
    std::string key = KeyOf(row);
    std::string data = "NAME-OF-AN-ALGORITHM 00000000";
    Check(velmoBtInsert(pCur, key.data(), 4, data.data(), static_cast<int>(data.size())), "insert");
  }
  (void)velmoBtCloseCursor(pCur);
  Check(velmoBtCommit(pBt), "commit");

  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; i++) {
    std::string key = KeyOf((i * 37) % kRows);
    Check(velmoBtBeginWrite(pBt), "begin");
    Check(velmoBtOpenCursor(pBt, root, 1, &pCur), "cursor");
    int res = 1;
    Check(velmoBtSeek(pCur, key.data(), 4, &res), "seek");
    char data[64];
    int size = 0;
    velmoBtDataSize(pCur, &size);
    if (res != 0 || size > static_cast<int>(sizeof data)) Check(VELMO_MALFORMED, "row");
    velmoBtReadData(pCur, 0, size, data);
    data[size - 1] = static_cast<char>('0' + (data[size - 1] - '0' + 1) % 10);
    Check(velmoBtInsert(pCur, key.data(), 4, data, size), "update");
    (void)velmoBtCloseCursor(pCur);
    Check(velmoBtCommit(pBt), "commit");
  }
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("hit counter: %ld one-row transactions, syncing off: %.0f transactions/s, %.1f us each\n",
         n, n / t, t * 1e6 / n);
  (void)velmoBtClose(pBt);
  remove(path.c_str());
  return 0;
}
