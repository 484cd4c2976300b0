// Fuzzes SQL text end to end: the input runs through velmo_run on a small database (a few
// tables, indices and a temporary table, in a scratch folder made once per process), so that
// the statement builders, the catalog, the programs and their rollbacks all see hostile text.
// Afterwards the file must open again and pass the integrity check over every tree its catalog
// names. Standard input is closed. A crash, leak, sanitizer report or damaged file fails the run.
//
// An input whose first byte is 0xFF damages the database image first: the second byte is a
// count (at most 64) of (offset low, offset high, xor mask) triples applied to the image, and
// the rest is the SQL. The statements must then end with a code, never a crash; the file is not
// checked afterwards, since it was damaged on purpose.
//
// An input whose first byte is 0xFE runs each line of the rest as a text of its own, and then
// all of them once more: texts the connection keeps programs for come back, in whatever state
// the texts between them left.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "btree.h"
#include "build.h"
#include "hash.h"
#include "main.h"
#include "util.h"
#include "velmo.h"

namespace {

std::string scratch;                 // the folder of this process's files
std::vector<uint8_t> pristine;       // the starting database image

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

void Setup() {
  char tmpl[] = "/tmp/velmo-sqlfuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  scratch = tmpl;
  if (chdir(scratch.c_str()) != 0) abort();
  if (freopen("/dev/null", "r", stdin) == nullptr) abort();
  std::string path = scratch + "/db";
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  if (db == nullptr) abort();
  const char* zSchema =
      "CREATE TABLE alg(id INTEGER PRIMARY KEY, name UNIQUE, q);"
      "CREATE TABLE sig(id, val, seq NOT NULL ON CONFLICT IGNORE, PRIMARY KEY(val, seq));"
      "CREATE INDEX sigid ON sig(id);"
      "CREATE TABLE t3(a, b, c, UNIQUE(b, c) ON CONFLICT REPLACE);";
  if (velmo_run(db, zSchema, nullptr, nullptr, nullptr) != VELMO_OK) abort();
  // A table with rows over several pages, and an index on it, for queries to walk. A compound
  // takes its column names from its last member.
  std::string rows = "CREATE TABLE q AS ";
  for (int i = 1; i < 48; i++) {
    rows += "SELECT " + std::to_string(i * 37 % 50 - 10) + ", 'row " + std::to_string(i) +
            "', '" + std::string(static_cast<size_t>(100 + i), 'p') + "' UNION ALL ";
  }
  rows += "SELECT 0 AS k, 'row 0' AS v, '" + std::string(150, 'p') + "' AS pad";
  rows += "; CREATE INDEX qk ON q(k);";
  if (velmo_run(db, rows.c_str(), nullptr, nullptr, nullptr) != VELMO_OK) abort();
  velmo_disconnect(db);
  // A negative default cache size turns syncing off: the fuzzer has no power to lose, and a
  // flush per commit would make it crawl.
  Btree* pBt = nullptr;
  int aMeta[VELMO_N_BTREE_META];
  if (velmoBtOpen(path.c_str(), 10, &pBt) != VELMO_OK || velmoBtBeginWrite(pBt) != VELMO_OK ||
      velmoBtGetMeta(pBt, aMeta) != VELMO_OK) {
    abort();
  }
  aMeta[3] = -2000;
  if (velmoBtSetMeta(pBt, aMeta) != VELMO_OK || velmoBtCommit(pBt) != VELMO_OK) abort();
  velmoBtClose(pBt);
  pristine = ReadAll(path);
}

// Opens the file again and checks every tree it names.
void CheckFile(const std::string& path) {
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  if (db == nullptr) abort();  // the file was sound before, and must still open
  std::vector<Pgno> roots = {2};
  for (HashElem* e = velmoHashFirst(&db->tableByName); e != nullptr; e = velmoHashNext(e)) {
    const Table* t = static_cast<const Table*>(velmoHashData(e));
    if (t->isTemp) continue;
    if (t->rootPage > 2) roots.push_back(static_cast<Pgno>(t->rootPage));
    for (const Index* x = t->pIndexList; x != nullptr; x = x->pNext) {
      roots.push_back(static_cast<Pgno>(x->rootPage));
    }
  }
  char* zReport = nullptr;
  int rc = velmoBtCheckIntegrity(db->pMainBtree, roots.data(), static_cast<int>(roots.size()),
                                 &zReport);
  if (rc != VELMO_OK || zReport != nullptr) {
    fprintf(stderr, "integrity: %s\n", zReport != nullptr ? zReport : "check failed");
    abort();
  }
  velmo_disconnect(db);
}

int Discard(void*, int, char**, char**) { return 0; }

// Damage mode: flips bytes of the image, then runs the SQL; any code is fine, no crash is.
int RunOnDamagedImage(const std::string& path, const uint8_t* data, size_t size) {
  size_t nFlip = size > 1 ? data[1] % 65 : 0;
  size_t at = 2;
  std::vector<uint8_t> image = pristine;
  for (size_t i = 0; i < nFlip && at + 3 <= size; i++, at += 3) {
    size_t offset = (data[at] | static_cast<size_t>(data[at + 1]) << 8) % image.size();
    image[offset] ^= data[at + 2] == 0 ? 0x01 : data[at + 2];
  }
  WriteAll(path, image);
  std::string sql(reinterpret_cast<const char*>(data) + std::min(at, size), size - std::min(at, size));
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  if (db == nullptr) return 0;
  char* zErr = nullptr;
  int rc = velmo_run(db, sql.c_str(), Discard, nullptr, &zErr);
  (void)rc;  // any code: the file is damaged
  free(zErr);
  velmo_disconnect(db);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (scratch.empty()) Setup();
  std::string path = scratch + "/db";
  if (size > 0 && data[0] == 0xFF) return RunOnDamagedImage(path, data, size);
  WriteAll(path, pristine);
  std::string sql(reinterpret_cast<const char*>(data), size);
  velmo* db = velmo_connect(path.c_str(), 0, nullptr);
  if (db == nullptr) abort();
  int rc = velmo_run(db, "CREATE TEMP TABLE tmp(x, y UNIQUE);", nullptr, nullptr, nullptr);
  if (rc != VELMO_OK) abort();
  char* zErr = nullptr;
  if (size > 0 && data[0] == 0xFE) {
    std::vector<std::string> lines;
    for (size_t at = 1; at <= sql.size();) {
      size_t end = std::min(sql.find('\n', at), sql.size());
      lines.push_back(sql.substr(at, end - at));
      at = end + 1;
    }
    for (int pass = 0; pass < 2; pass++) {
      for (const std::string& line : lines) {
        rc = velmo_run(db, line.c_str(), Discard, nullptr, &zErr);
        free(zErr);
        zErr = nullptr;
      }
    }
  } else {
    rc = velmo_run(db, sql.c_str(), Discard, nullptr, &zErr);
    free(zErr);
    zErr = nullptr;
  }
  // The catalog must still describe the file: a second run over it ends without damage.
  rc = velmo_run(db, "CREATE TABLE zz(a UNIQUE); DROP TABLE zz;", Discard, nullptr, &zErr);
  (void)rc;  // may fail, for instance inside a transaction the input left open
  free(zErr);
  velmo_disconnect(db);
  CheckFile(path);
  return 0;
}
