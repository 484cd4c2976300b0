// Fuzzes COPY input: the bytes after the first become a file in a scratch folder that COPY
// loads, with the first byte choosing the delimiter and the conflict clause. Standard input is
// /dev/null. Two tables take the same file:
//  - t(a, b, c) has no constraint, so its rows must be exactly the input's lines as an
//    independent reading of the line format splits them (backslash escapes, \N, the \. end
//    marker, missing fields as NULL, extra fields ignored);
//  - u(k INTEGER PRIMARY KEY, a UNIQUE, b NOT NULL) sees every constraint path; afterwards the
//    file must pass the integrity check and every row must be found again through its index.
// A crash, leak, hang, sanitizer report or mismatch fails the run.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "velmo.h"

namespace {

using Field = std::optional<std::string>;
using Row = std::vector<Field>;

std::string scratch;

void Setup() {
  char tmpl[] = "/tmp/velmo-copyfuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  scratch = tmpl;
  if (freopen("/dev/null", "r", stdin) == nullptr) abort();
}

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

// The rows COPY must load from text with nField fields per line and delimiter d.
std::vector<Row> ExpectedRows(const std::string& text, size_t nField, char d) {
  std::vector<Row> rows;
  size_t pos = 0;
  for (;;) {
    std::string line;
    while (pos < text.size() && text[pos] != '\n') {
      line += text[pos];
      if (text[pos++] == '\\' && pos < text.size()) line += text[pos++];
    }
    if (pos < text.size()) pos++;                     // the newline
    std::string s = line.substr(0, line.find('\0'));  // the reader splits a C string
    if (line.empty() || s == "\\.") break;
    Row row;
    std::optional<size_t> z = 0;
    for (size_t i = 0; i < nField; i++) {
      if (!z) {
        row.push_back(std::nullopt);
        continue;
      }
      size_t j = *z;
      if (s.compare(j, 2, "\\N") == 0 && (j + 2 == s.size() || s[j + 2] == d)) {
        row.push_back(std::nullopt);
        z = j + 2 == s.size() ? std::nullopt : std::optional<size_t>(j + 3);
        continue;
      }
      std::string out;
      while (j < s.size() && s[j] != d) {
        if (s[j] == '\\' && j + 1 < s.size()) j++;
        out += s[j++];
      }
      row.push_back(out);
      z = j < s.size() ? std::optional<size_t>(j + 1) : std::nullopt;
    }
    rows.push_back(row);
  }
  return rows;
}

int Collect(void* pArg, int nColumn, char** azValue, char**) {
  auto* rows = static_cast<std::vector<Row>*>(pArg);
  Row row;
  for (int i = 0; i < nColumn; i++) {
    row.push_back(azValue[i] != nullptr ? Field(azValue[i]) : std::nullopt);
  }
  rows->push_back(row);
  return 0;
}

std::vector<Row> Query(velmo* db, const std::string& sql) {
  std::vector<Row> rows;
  char* zErr = nullptr;
  int rc = velmo_run(db, sql.c_str(), Collect, &rows, &zErr);
  if (rc != VELMO_OK) {
    fprintf(stderr, "%s: %d %s\n", sql.c_str(), rc, zErr != nullptr ? zErr : "");
    abort();
  }
  free(zErr);
  return rows;
}

std::string Quote(const std::string& z) {
  std::string out = "'";
  for (char c : z) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (scratch.empty()) Setup();
  if (size == 0) return 0;
  static const char aDelim[] = {'\t', '|', ','};
  static const char* const aConflict[] = {"", " or ignore", " or replace", " or fail"};
  char d = aDelim[data[0] % 3];
  std::string conflict = aConflict[(data[0] / 3) % 4];
  std::string dbPath = scratch + "/db", inPath = scratch + "/in.txt";
  remove(dbPath.c_str());
  remove((dbPath + "-journal").c_str());
  WriteAll(inPath, data + 1, size - 1);
  velmo* db = velmo_connect(dbPath.c_str(), 0, nullptr);
  if (db == nullptr) abort();
  std::string using_ = d == '\t' ? "" : std::string(" using delimiters '") + d + "'";
  Query(db,
        "pragma synchronous = off;"
        "create table t(a, b, c);"
        "create table u(k integer primary key, a unique, b not null)");

  // The plain table: exactly the lines, unless a row is too large for a record.
  char* zErr = nullptr;
  int rc =
      velmo_run(db, ("copy t from " + Quote(inPath) + using_).c_str(), nullptr, nullptr, &zErr);
  free(zErr);
  std::vector<Row> got = Query(db, "select a, b, c from t");
  if (rc == VELMO_OK) {
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (got != ExpectedRows(text, 3, d)) {
      fprintf(stderr, "rows differ from the input's lines\n");
      abort();
    }
  } else if (rc != VELMO_ROW_TOO_BIG || !got.empty()) {
    fprintf(stderr, "copy into t: code %d with %zu rows\n", rc, got.size());
    abort();
  }

  // The constrained table: any outcome, but a sound file whose index finds every row.
  zErr = nullptr;
  rc = velmo_run(db, ("copy" + conflict + " u from " + Quote(inPath) + using_).c_str(), nullptr,
                 nullptr, &zErr);
  free(zErr);
  std::vector<Row> check = Query(db, "pragma integrity_check");
  if (check.size() != 1 || !check[0][0] || *check[0][0] != "ok") abort();
  for (const Row& row : Query(db, "select k, a from u")) {
    if (!row[1]) continue;
    bool found = false;
    for (const Row& hit : Query(db, "select k from u where a = " + Quote(*row[1]))) {
      found = found || hit[0] == row[0];
    }
    if (!found) {
      fprintf(stderr, "row %s not found through its index\n", row[0]->c_str());
      abort();
    }
  }
  velmo_disconnect(db);
  return 0;
}
