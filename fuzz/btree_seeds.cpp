// Writes the rich seed images of the B-tree harness (btree_fuzz.cpp) into the directory given on
// the command line: sound database files whose trees at pages 2 to 5 (the roots the harness
// walks and writes) hold 20 to 100 entries each, several levels deep, some entries with
// overflow chains of 300 to 2,800 bytes; many entries are deleted again, so that the free list
// has a trunk with leaves, and the meta values are set. Each image comes from a fixed
// seed, so the files are remade byte for byte:
//
//   velmo-btree-seeds fuzz/corpus/btree
#include <cstdio>
#include <random>
#include <string>

#include "btree.h"
#include "util.h"

namespace {

bool Ok(int rc, const char* what) {
  if (rc != VELMO_OK) fprintf(stderr, "%s failed: %s\n", what, velmoResultText(rc));
  return rc == VELMO_OK;
}

// Fills tree `root` with nEntry entries, every nthBig of them with an overflow chain (300..1300
// bytes of payload, every fifth of those up to 2800), then deletes every nthDeleted entry.
bool FillTree(Btree* pBt, Pgno root, int nEntry, int nthBig, int nthDeleted, std::mt19937* rng) {
  BtCursor* pCur = nullptr;
  if (!Ok(velmoBtOpenCursor(pBt, root, 1, &pCur), "cursor")) return false;
  bool ok = true;
  for (int i = 0; ok && i < nEntry; i++) {
    std::string key = "k" + std::to_string((*rng)() % 1000);
    if (i % 7 == 3) key += std::string(20 + (*rng)() % 40, 'K');  // some longer keys
    size_t nData = (*rng)() % 80;
    if (i % nthBig == 0) nData = i % 5 == 0 ? 1300 + (*rng)() % 1501 : 300 + (*rng)() % 1001;
    std::string data(nData, static_cast<char>('a' + i % 26));
    ok = Ok(velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                          static_cast<int>(data.size())),
            "insert");
  }
  int end = 1;
  if (ok) ok = Ok(velmoBtFirst(pCur, &end), "first");
  for (int i = 0; ok && !end; i++) {
    if (i % nthDeleted == 0) ok = Ok(velmoBtDelete(pCur), "delete");
    if (ok) ok = Ok(velmoBtNext(pCur, &end), "next");
  }
  (void)velmoBtCloseCursor(pCur);
  return ok;
}

// One image: the schema tree at page 2 and three more trees, created at pages 3, 4 and 5.
bool WriteImage(const std::string& path, uint32_t seed) {
  remove(path.c_str());
  Btree* pBt = nullptr;
  if (!Ok(velmoBtOpen(path.c_str(), 50, &pBt), "open")) return false;
  (void)velmoBtSetCacheLimit(pBt, -50);
  std::mt19937 rng(seed);
  bool ok = Ok(velmoBtBeginWrite(pBt), "begin");
  Pgno roots[4] = {2, 0, 0, 0};
  for (int t = 1; ok && t < 4; t++) ok = Ok(velmoBtNewTable(pBt, &roots[t]), "new table");
  for (int t = 0; ok && t < 4; t++) {
    // One tree of each image holds only overflow entries: four to a page, so thirty of them
    // make three levels. The others hold 20 to 100 entries, a few of them with overflow chains,
    // and lose a third of them again.
    bool allBig = t == static_cast<int>(seed % 4);
    int nEntry = allBig ? 36 + static_cast<int>(rng() % 5) : 20 + static_cast<int>(rng() % 81);
    int nthBig = allBig ? 1 : 8 + static_cast<int>(rng() % 5);
    ok = FillTree(pBt, roots[t], nEntry, nthBig, allBig ? 6 : 3, &rng);
  }
  int aMeta[VELMO_N_BTREE_META] = {0, static_cast<int>(seed) + 1, 4, 2000};
  if (ok) ok = Ok(velmoBtSetMeta(pBt, aMeta), "meta");
  if (ok) ok = Ok(velmoBtCommit(pBt), "commit");
  (void)velmoBtClose(pBt);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  for (uint32_t seed = 1; seed <= 6; seed++) {
    std::string path = std::string(argv[1]) + "/rich" + std::to_string(seed) + ".db";
    if (!WriteImage(path, seed)) return 1;
    remove((path + "-journal").c_str());
  }
  return 0;
}
