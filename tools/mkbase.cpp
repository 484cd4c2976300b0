/*
 * Turns named lists of 32-bit constants into a database file. Main takes the built-in catalogue as
 * a vector, lets MergeExtraFiles add the user's constants to it, and passes the result to
 * WriteBase, which fills a temporary database through SQL and renames it into place. The order of
 * the vector matters throughout, because an algorithm's position becomes its ID and a constant's
 * position its SEQ. Failures travel back as text in pError, and Main prints them and picks the
 * exit status.
 */
#include "mkbase.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "catalogue.h"
#include "match.h"
#include "velmo.h"

namespace velmo_mkbase {
namespace {

// Makes an SQL string literal, doubling each single quote: a'b becomes 'a''b'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Parses "0x" and exactly eight hex digits.
bool ParseHex32(const std::string& text, uint32_t* pValue) {
  // The fixed length leaves exactly eight digits, so the shifts below fill 32 bits and cannot lose
  // a digit.
  if (text.size() != 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  uint32_t v = 0;
  for (size_t i = 2; i < text.size(); i++) {
    char c = text[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *pValue = v;
  return true;
}

// Nine digits at most, so the largest value, 999999999, fits even a 32-bit long and strtol cannot
// overflow. Signs and spaces fail the digit check, and zero is refused at the end.
bool ParseSeq(const std::string& text, long* pSeq) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *pSeq = strtol(text.c_str(), nullptr, 10);
  return *pSeq > 0;
}

// *pError is set only on failure, so a success keeps what it held. free accepts the null that is
// left when there was no message.
int Run(velmo* db, const std::string& sql, std::string* pError) {
  char* zErr = nullptr;
  int rc = velmo_run(db, sql.c_str(), nullptr, nullptr, &zErr);
  if (rc != VELMO_OK) *pError = zErr != nullptr ? zErr : "SQL error";
  free(zErr);
  return rc;
}

}  // namespace

std::vector<Algorithm> CatalogueAlgorithms() {
  std::vector<Algorithm> algs;
  for (const SigEntry& e : velmoSigBuildCatalogue().aEntry) algs.push_back({e.zName, e.aValue});
  return algs;
}

bool MergeExtraFiles(const std::vector<std::string>& files, std::vector<Algorithm>* algs,
                     std::string* pError) {
  // Per name, the constants of the extra files ordered by their SEQ.
  std::map<std::string, std::map<long, uint32_t>> extra;
  // The map sorts by name, so this list keeps the order in which names first appear; new
  // algorithms get their IDs in that order.
  std::vector<std::string> order;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      *pError = file + ": cannot be read";
      return false;
    }
    std::string line;
    for (int lineNo = 1; std::getline(in, line); lineNo++) {
      // Accepts files with CRLF line ends; the leftover CR would otherwise count as part of the
      // constant.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      std::string where = file + ":" + std::to_string(lineNo) + ": ";
      size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
      // Exactly two tabs are required: t2 is npos if either is missing, and the second search
      // finds a third.
      if (t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos) {
        *pError = where + "expected NAME<TAB>SEQ<TAB>0xhhhhhhhh";
        return false;
      }
      std::string name = line.substr(0, t1);
      long seq = 0;
      uint32_t value = 0;
      // Run passes its SQL as a C string, so a NUL inside a name would cut the statement short.
      if (name.empty() || name.find('\0') != std::string::npos) {
        *pError = where + "empty name";
        return false;
      }
      if (!ParseSeq(line.substr(t1 + 1, t2 - t1 - 1), &seq)) {
        *pError = where + "SEQ must be a positive decimal number";
        return false;
      }
      if (!ParseHex32(line.substr(t2 + 1), &value)) {
        *pError = where + "the constant must be 0x and eight hexadecimal digits";
        return false;
      }
      // Has to come before extra[name] below, which creates the entry.
      if (!extra.count(name)) order.push_back(name);
      auto& seqs = extra[name];
      // Repeating a SEQ with the same constant is accepted, also across files; a different
      // constant is an error.
      if (seqs.count(seq) && seqs[seq] != value) {
        *pError = where + "SEQ " + std::to_string(seq) + " of " + name + " given twice";
        return false;
      }
      seqs[seq] = value;
    }
  }
  // algs is first touched here, after every file has been read, which is why a malformed line
  // leaves it unchanged.
  for (const std::string& name : order) {
    auto it = std::find_if(algs->begin(), algs->end(),
                           [&](const Algorithm& a) { return a.name == name; });
    if (it == algs->end()) {
      algs->push_back({name, {}});
      // push_back may move the elements, so the iterator is taken afresh.
      it = algs->end() - 1;
    }
    for (const auto& [seq, value] : extra[name]) {
      // Constants already present are dropped. The input SEQ decides only the order: SEQ 5 and 9
      // added to an algorithm with two constants are stored as 3 and 4.
      if (std::find(it->values.begin(), it->values.end(), value) == it->values.end()) {
        it->values.push_back(value);
      }
    }
  }
  return true;
}

bool WriteBase(const std::string& outPath, const std::vector<Algorithm>& algs,
               std::string* pError) {
  // The process number keeps two runs with the same target apart.
  std::string tmp = outPath + ".tmp-" + std::to_string(getpid());
  // A file left over from an earlier run would already hold the tables, and CREATE TABLE would
  // fail.
  unlink(tmp.c_str());
  std::string journal = tmp + "-journal";
  unlink(journal.c_str());
  char* zErr = nullptr;
  velmo* db = velmo_connect(tmp.c_str(), 0, &zErr);
  if (db == nullptr) {
    *pError = tmp + ": " + (zErr != nullptr ? zErr : "cannot be created");
    free(zErr);
    return false;
  }
  // The transaction opened here stays open across the Run calls below until COMMIT, so the inserts
  // are committed together.
  bool ok = Run(db, "BEGIN;"
                    "CREATE TABLE ALG(ID INTEGER PRIMARY KEY, NAME, Q);"
                    "CREATE TABLE SIG(ID, VAL, SEQ);", pError) == VELMO_OK;
  std::string sql;
  // Stops at the first failure, so that *pError keeps its message.
  for (size_t i = 0; ok && i < algs.size(); i++) {
    int id = static_cast<int>(i) + 1;
    sql = "INSERT INTO ALG VALUES(" + std::to_string(id) + "," + Quote(algs[i].name) + ",0);";
    for (size_t k = 0; k < algs[i].values.size(); k++) {
      // Constants are stored XORed with VELMO_SIG_MASK, and a reader has to apply the same mask to
      // get them back. SEQ counts from 1.
      sql += "INSERT INTO SIG VALUES(" + std::to_string(id) + "," +
             std::to_string(algs[i].values[k] ^ VELMO_SIG_MASK) + "," + std::to_string(k + 1) +
             ");";
    }
    ok = Run(db, sql, pError) == VELMO_OK;
  }
  // Every scan writes its counters into the base; a scan must not pay disk flushes for each.
  ok = ok && Run(db, "CREATE INDEX SIGID ON SIG(ID); COMMIT;"
                     "PRAGMA default_synchronous = off;", pError) == VELMO_OK;
  // The database must be closed before the rename, on failure as well as success.
  velmo_disconnect(db);
  if (ok && rename(tmp.c_str(), outPath.c_str()) != 0) {
    *pError = outPath + ": cannot be replaced";
    ok = false;
  }
  if (!ok) unlink(tmp.c_str());
  unlink(journal.c_str());
  return ok;
}

int Main(int argc, char** argv) {
  // argc is tested first, so argv[1] is not read when it is absent. Any first argument that starts
  // with "-" gets the usage text, but only --help prints it to stdout and returns 0.
  if (argc < 2 || std::string(argv[1]) == "--help" || argv[1][0] == '-') {
    fprintf(argc >= 2 && std::string(argv[1]) == "--help" ? stdout : stderr,
            "usage: velmo-mkbase OUT.ovl [EXTRA.tsv ...]\n"
            "Makes VELMO's signature base OUT.ovl from the built-in catalogue and the extra\n"
            "signature files (lines NAME<TAB>SEQ<TAB>0xhhhhhhhh, as velmo-sigs prints them).\n");
    return argc >= 2 && std::string(argv[1]) == "--help" ? 0 : 2;
  }
  std::vector<std::string> extras(argv + 2, argv + argc);
  std::vector<Algorithm> algs = CatalogueAlgorithms();
  std::string error;
  // If merging fails, WriteBase does not run and an existing base stays as it was.
  if (!MergeExtraFiles(extras, &algs, &error) || !WriteBase(argv[1], algs, &error)) {
    fprintf(stderr, "velmo-mkbase: %s\n", error.c_str());
    return 1;
  }
  size_t n = 0;
  for (const Algorithm& a : algs) n += a.values.size();
  printf("%s: %zu algorithms, %zu constants\n", argv[1], algs.size(), n);
  return 0;
}

}  // namespace velmo_mkbase
