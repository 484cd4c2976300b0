// Fuzz harness for the database file reader: the input is a database image. It is written to a
// temporary file, opened, every likely tree root is walked and searched, the integrity check
// runs, then two write transactions insert (the second one replacing what the first inserted),
// delete and drop, and the check runs again. Any outcome but a crash, a hang or a sanitizer
// report is fine.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "btree.h"
#include "util.h"

namespace {

const Pgno kRoots[] = {2, 3, 4, 5};

// In memory when the system offers it: every run writes, journals and removes a file, and a
// busy disk would otherwise set the pace.
std::string TempPath() {
  static std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                            "/velmo_btree_fuzz_" + std::to_string(getpid()) + ".db";
  return path;
}

void WriteImage(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) (void)fwrite(data, 1, size, f);
  fclose(f);
}

void Walk(Btree* pBt, Pgno root) {
  BtCursor* pCur = nullptr;
  if (velmoBtOpenCursor(pBt, root, 0, &pCur) != VELMO_OK) return;
  int end = 1;
  int rc = velmoBtFirst(pCur, &end);
  uint8_t buf[64];
  // A damaged tree may reach one subtree through many paths; the walk is bounded.
  for (int steps = 0; rc == VELMO_OK && !end && steps < 5000; steps++) {
    int n = 0;
    (void)velmoBtKeySize(pCur, &n);
    (void)velmoBtReadKey(pCur, 0, static_cast<int>(sizeof buf), buf);
    int res = 0;
    (void)velmoBtCompareKey(pCur, buf, n < 64 ? n : 64, 1, &res);
    (void)velmoBtDataSize(pCur, &n);
    (void)velmoBtReadData(pCur, n > 100 ? n - 100 : 0, static_cast<int>(sizeof buf), buf);
    rc = velmoBtNext(pCur, &end);
  }
  int res = 0;
  (void)velmoBtSeek(pCur, "k5", 2, &res);
  (void)velmoBtLast(pCur, &end);
  (void)velmoBtCloseCursor(pCur);
}

void Write(Btree* pBt) {
  if (velmoBtBeginWrite(pBt) != VELMO_OK) return;
  int rc = VELMO_OK;
  for (Pgno root : kRoots) {
    BtCursor* pCur = nullptr;
    if (velmoBtOpenCursor(pBt, root, 1, &pCur) != VELMO_OK) continue;
    for (int i = 0; rc == VELMO_OK && i < 8; i++) {
      std::string key = "f" + std::to_string(i * 37 % 11);
      std::string data(i == 3 ? 1300 : i == 6 ? 2800 : 10, 'x');
      rc = velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                         static_cast<int>(data.size()));
    }
    int end = 1;
    if (rc == VELMO_OK) rc = velmoBtFirst(pCur, &end);
    for (int i = 0; rc == VELMO_OK && !end && i < 4; i++) {
      rc = velmoBtDelete(pCur);
      if (rc == VELMO_OK) rc = velmoBtNext(pCur, &end);
    }
    (void)velmoBtCloseCursor(pCur);
  }
  if (rc == VELMO_OK) rc = velmoBtDropTable(pBt, 5);
  (void)(rc == VELMO_OK ? velmoBtCommit(pBt) : velmoBtRollback(pBt));
  (void)velmoBtRollback(pBt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  std::string path = TempPath();
  WriteImage(path, data, size);
  Btree* pBt = nullptr;
  if (velmoBtOpen(path.c_str(), 10, &pBt) == VELMO_OK) {
    (void)velmoBtSetCacheLimit(pBt, -10);  // no syncs: the file is thrown away
    for (Pgno root : kRoots) Walk(pBt, root);
    char* zReport = nullptr;
    (void)velmoBtCheckIntegrity(pBt, kRoots, 4, &zReport);
    velmoMemFree(zReport);
    Write(pBt);
    Write(pBt);
    zReport = nullptr;
    (void)velmoBtCheckIntegrity(pBt, kRoots, 4, &zReport);
    velmoMemFree(zReport);
    (void)velmoBtClose(pBt);
  }
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  return 0;
}
