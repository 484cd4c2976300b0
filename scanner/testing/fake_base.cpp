/*
 * Stands in for the base library with rows kept in memory, so the scanner can be tested without a
 * real base. The public velmo_ functions turn a call into statement text and pass it to Statement,
 * which records it, asks the failWith hook and lets Execute answer. Execute knows only the exact
 * texts listed in it and returns VELMO_LOGIC for others. Misuse is collected in Base::problems and
 * does not stop the run, so a test has to look there before Reset clears it.
 */
#include "fake_base.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "velmo.h"

// The fake's connection: only its identity matters.
struct velmo {
  int serial;
};

namespace velmo_fake {
namespace {

// Holds the connections not yet closed, so a stale pointer is recognized by lookup, without
// reading through it.
std::set<velmo*> liveConnections;
std::map<char**, int> liveTables;  // table -> number of entries

// The environment is read once, when the base is first used. Reset assigns a plain Base, after
// which the variable no longer has an effect.
Base& Storage() {
  static Base base = [] {
    Base b;
    const char* z = getenv("VELMO_FAKE_CONNECT_FAILS");
    b.connectFails = z != nullptr && strcmp(z, "1") == 0;
    return b;
  }();
  return base;
}

// A null or empty text equals no number, not even 0. Otherwise leading digits decide, so "07"
// equals 7.
bool SameNumber(const Text& text, long long n) {
  return text && !text->empty() && strtoll(text->c_str(), nullptr, 10) == n;
}

// Formats the scanner's statements: only "%d" (an int) and "%%" are known.
std::string Format(const char* zFormat, va_list ap) {
  std::string out;
  for (const char* z = zFormat; *z; z++) {
    if (*z != '%') {
      out += *z;
    } else if (z[1] == 'd') {
      out += std::to_string(va_arg(ap, int));
      z++;
    } else if (z[1] == '%') {
      out += '%';
      z++;
    } else {
      // The type of the next argument is unknown here, so reading on could misread the list; the
      // text so far is returned. A single "%" at the end also lands here.
      TheBase().problems.push_back(std::string("unknown conversion in format: ") + zFormat);
      return out;
    }
  }
  return out;
}

// Delivers rows to the callback; a nonzero return ends the statement.
int Deliver(const std::vector<std::vector<Text>>& rows, const std::vector<std::string>& columns,
            velmo_row_callback xCallback, void* pArg) {
  if (xCallback == nullptr) return VELMO_OK;
  for (const auto& row : rows) {
    // Sized up front, so the strings do not move while `values` points into them. They live only
    // for one callback, which must copy what it wants to keep.
    std::vector<std::string> copies(row.size());
    std::vector<char*> values;
    for (size_t i = 0; i < row.size(); i++) {
      if (row[i]) copies[i] = *row[i];
      values.push_back(row[i] ? copies[i].data() : nullptr);
    }
    values.push_back(nullptr);
    // Fresh names for each row keep a callback that writes into them from changing what the next
    // row sees.
    std::vector<std::string> names = columns;
    std::vector<char*> azColumn;
    for (auto& n : names) azColumn.push_back(n.data());
    azColumn.push_back(nullptr);
    if (xCallback(pArg, int(row.size()), values.data(), azColumn.data()) != 0) {
      return VELMO_QUERY_ABORT;
    }
  }
  return VELMO_OK;
}

// True when sql is `prefix` followed by a decimal integer (as "%d" prints it), stored in *pN.
bool NumberAfter(const std::string& sql, const std::string& prefix, long long* pN) {
  if (sql.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = sql.substr(prefix.size());
  // Skips a minus sign. An empty rest or a "-" alone has no digits and is refused by the next
  // line.
  size_t iDigit = !rest.empty() && rest[0] == '-' ? 1 : 0;
  if (rest.size() == iDigit) return false;
  for (size_t i = iDigit; i < rest.size(); i++) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  *pN = std::stoll(rest);
  return true;
}

// A null gets the lowest value, which sorts it to the front.
long long NumberOrMin(const Text& t) {
  return t ? strtoll(t->c_str(), nullptr, 10) : std::numeric_limits<long long>::min();
}

std::vector<std::vector<Text>> SigRowsInOrder(const Base& b) {
  // Sorts a copy, so the table keeps its own order. Numbers are compared, not texts, so "9" comes
  // before "10", and the stable sort leaves rows with equal ID and SEQ as they were.
  std::vector<SigRow> rows = b.sig;
  std::stable_sort(rows.begin(), rows.end(), [](const SigRow& x, const SigRow& y) {
    if (NumberOrMin(x.id) != NumberOrMin(y.id)) return NumberOrMin(x.id) < NumberOrMin(y.id);
    return NumberOrMin(x.seq) < NumberOrMin(y.seq);
  });
  std::vector<std::vector<Text>> out;
  for (const auto& r : rows) out.push_back({r.id, r.val, r.seq});
  return out;
}

// Runs one statement of the scanner's; *pCount receives the count query's answer rows.
int Execute(const std::string& sql, velmo_row_callback xCallback, void* pArg,
            std::vector<Text>* pCount) {
  Base& b = TheBase();
  long long id = 0;
  // Statement texts must match to the character, including the double blanks in the selects.
  if (sql == "update ALG set Q=0") {
    if (!b.hasAlg) return VELMO_LOGIC;
    for (auto& row : b.alg) row.q = 0;
    return VELMO_OK;
  }
  if (sql == "select  ID,VAL,SEQ from SIG order by ID,SEQ;") {
    if (!b.hasSig) return VELMO_LOGIC;
    return Deliver(SigRowsInOrder(b), {"ID", "VAL", "SEQ"}, xCallback, pArg);
  }
  if (NumberAfter(sql, "update ALG set Q=Q+1 where ID=", &id)) {
    if (!b.hasAlg) return VELMO_LOGIC;
    // An ID that matches no row changes nothing and still gives VELMO_OK, while two rows with the
    // same ID would both be raised.
    for (auto& row : b.alg) {
      if (SameNumber(row.id, id)) row.q++;
    }
    return VELMO_OK;
  }
  if (sql == "select  ID,NAME,Q from ALG where Q>0;") {
    if (!b.hasAlg) return VELMO_LOGIC;
    // The rows are collected before the first callback, so statements sent from inside it do not
    // disturb this loop.
    std::vector<std::vector<Text>> rows;
    for (const auto& row : b.alg) {
      if (row.q > 0) rows.push_back({row.id, row.name, std::to_string(row.q)});
    }
    return Deliver(rows, {"ID", "NAME", "Q"}, xCallback, pArg);
  }
  // Only velmo_get_table_fmt passes pCount, so the count query sent through velmo_run ends in
  // VELMO_LOGIC.
  if (pCount != nullptr && NumberAfter(sql, "select count(*) from SIG where ID=", &id)) {
    if (!b.hasSig) return VELMO_LOGIC;
    // A test can set this answer to replace the computed count, also with no rows or a null.
    if (b.countAnswer) {
      *pCount = *b.countAnswer;
      return VELMO_OK;
    }
    // Counts rows by ID alone, so a row without a VAL is included.
    long long n = std::count_if(b.sig.begin(), b.sig.end(),
                                [&](const SigRow& r) { return SameNumber(r.id, id); });
    *pCount = {std::to_string(n)};
    return VELMO_OK;
  }
  return VELMO_LOGIC;
}

// Checks the connection and the error-message argument, records the call and runs it.
int Statement(const char* what, velmo* db, const std::string& sql, velmo_row_callback xCallback,
              void* pArg, char** pzErrMsg, std::vector<Text>* pCount) {
  Base& b = TheBase();
  if (liveConnections.count(db) == 0)
    b.problems.push_back(std::string(what) + " on a closed connection");
  if (pzErrMsg != nullptr)
    b.problems.push_back(std::string(what) + " with an error-message argument");
  // Callbacks may send further statements that append to `calls` and move its elements, so the
  // entry is kept by index, not by reference.
  size_t iCall = b.calls.size();
  b.calls.push_back({what, sql, b.depth, 0});
  // A nonzero answer from the hook becomes the result, and the statement leaves the tables
  // untouched.
  int rc = b.failWith ? b.failWith(sql) : 0;
  if (rc == 0) {
    // Calls made from a callback inside Execute record this raised depth, which is how a test sees
    // nesting.
    b.depth++;
    rc = Execute(sql, xCallback, pArg, pCount);
    b.depth--;
  }
  b.calls[iCall].rc = rc;
  return rc;
}

}  // namespace

// The reference stays valid across Reset, which assigns to the same object.
Base& TheBase() {
  return Storage();
}

// Connections still open are deleted here, so pointers to them must not be used afterwards.
void Reset() {
  Storage() = Base();
  for (velmo* db : liveConnections) delete db;
  liveConnections.clear();
  for (auto& t : liveTables) free(t.first);
  liveTables.clear();
}

// Lists texts in the order the statements started, outer before nested, failed ones included.
// Connect, disconnect and release calls are left out.
std::vector<std::string> Statements() {
  std::vector<std::string> out;
  for (const auto& c : TheBase().calls) {
    if (c.what == "run" || c.what == "run_fmt" || c.what == "get_table") out.push_back(c.text);
  }
  return out;
}

std::vector<Call> CallsStartingWith(const std::string& prefix) {
  std::vector<Call> out;
  for (const auto& c : TheBase().calls) {
    if (c.text.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  }
  return out;
}

}  // namespace velmo_fake

using velmo_fake::TheBase;

// A refused connection is recorded too, but returns null and does not count as open.
velmo* velmo_connect(const char* zPath, int mode, char** pzErrMsg) {
  auto& b = TheBase();
  if (mode != 1) b.problems.push_back("connect with mode " + std::to_string(mode));
  if (pzErrMsg != nullptr) b.problems.push_back("connect with an error-message argument");
  b.calls.push_back({"connect", zPath, b.depth, b.connectFails ? VELMO_OPEN_FAILED : VELMO_OK});
  if (b.connectFails) return nullptr;
  static int serial = 0;
  velmo* db = new velmo{++serial};
  velmo_fake::liveConnections.insert(db);
  b.openConnections++;
  return db;
}

void velmo_disconnect(velmo* db) {
  auto& b = TheBase();
  b.calls.push_back({"disconnect", "", b.depth, 0});
  // A pointer that is not in the set is noted and left alone, so closing twice does not delete
  // twice.
  if (velmo_fake::liveConnections.erase(db) == 0) {
    b.problems.push_back("disconnect of a connection that is not open");
    return;
  }
  if (b.depth != 0) b.problems.push_back("disconnect while a statement runs");
  if (b.openTables != 0) b.problems.push_back("disconnect with a result table not released");
  b.openConnections--;
  delete db;
}

int velmo_run(velmo* db, const char* zSql, velmo_row_callback xCallback, void* pArg,
              char** pzErrMsg) {
  return velmo_fake::Statement("run", db, zSql, xCallback, pArg, pzErrMsg, nullptr);
}

// The text is formatted before it is recorded, so tests see the final numbers and not "%d".
int velmo_run_fmt(velmo* db, const char* zFormat, velmo_row_callback xCallback, void* pArg,
                  char** pzErrMsg, ...) {
  va_list ap;
  va_start(ap, pzErrMsg);
  std::string sql = velmo_fake::Format(zFormat, ap);
  va_end(ap);
  return velmo_fake::Statement("run_fmt", db, sql, xCallback, pArg, pzErrMsg, nullptr);
}

// The result is set to null first, so after a failure the caller holds no table. On success it
// must go back through velmo_release_table.
int velmo_get_table_fmt(velmo* db, const char* zFormat, char*** pazResult, int* pnRow,
                        int* pnColumn, char** pzErrMsg, ...) {
  *pazResult = nullptr;
  va_list ap;
  va_start(ap, pzErrMsg);
  std::string sql = velmo_fake::Format(zFormat, ap);
  va_end(ap);
  std::vector<velmo_fake::Text> rows;
  int rc = velmo_fake::Statement("get_table", db, sql, nullptr, nullptr, pzErrMsg, &rows);
  if (rc != VELMO_OK) return rc;
  // One column: its name, then one value per row, each a heap copy (null for NULL).
  int n = int(rows.size()) + 1;
  // calloc clears the one slot beyond the n entries, so the array ends with a null pointer.
  char** az = static_cast<char**>(calloc(size_t(n) + 1, sizeof(char*)));
  az[0] = strdup("count(*)");
  for (size_t i = 0; i < rows.size(); i++) az[i + 1] = rows[i] ? strdup(rows[i]->c_str()) : nullptr;
  // n includes the column name, so a count with one value has 2 entries, and release frees that
  // many strings.
  velmo_fake::liveTables[az] = n;
  TheBase().openTables++;
  *pazResult = az;
  if (pnRow) *pnRow = int(rows.size());
  if (pnColumn) *pnColumn = 1;
  return VELMO_OK;
}

// The call is recorded even for a null table, which is otherwise ignored.
void velmo_release_table(char** azResult) {
  auto& b = TheBase();
  b.calls.push_back({"release_table", "", b.depth, 0});
  if (azResult == nullptr) return;
  auto it = velmo_fake::liveTables.find(azResult);
  if (it == velmo_fake::liveTables.end()) {
    b.problems.push_back("release of a table that is not live");
    return;
  }
  for (int i = 0; i < it->second; i++) free(azResult[i]);
  free(azResult);
  velmo_fake::liveTables.erase(it);
  b.openTables--;
}
