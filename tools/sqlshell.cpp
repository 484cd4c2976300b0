/*
 * Runs SQL from command-line arguments or from an input stream against one database and turns the
 * outcome into an exit status. Main parses the options, opens the database and passes text through
 * SplitStatements; the complete pieces go to RunStatement one at a time, while the unfinished tail
 * is run at the end of its argument or carried over to the next input line. RunStatement gives
 * velmo_run the PrintRow callback and a new RowPrinter, so header state lasts for one call.
 * Splitting and the blank test both use velmoScanToken, so they agree on where strings and
 * comments end.
 */
#include "sqlshell.h"

#include <cstdlib>
#include <cstring>

#include "tokenize.h"
#include "velmo.h"

namespace velmo_sqlshell {
namespace {

constexpr const char* kHelp =
    "NAME\n"
    "    velmo-sql - run SQL against a VELMO database file\n"
    "\n"
    "SYNOPSIS\n"
    "    velmo-sql [-header] [-bail] DBFILE [SQL ...]\n"
    "    velmo-sql --help\n"
    "\n"
    "DESCRIPTION\n"
    "    Opens DBFILE (a missing file is created as an empty database) and runs SQL on it:\n"
    "    each SQL argument in turn, or, without SQL arguments, the statements read from\n"
    "    standard input. A statement may span several lines; it runs as soon as its closing\n"
    "    \";\" has been read (a \";\" inside a quoted string does not end it). After\n"
    "    COPY table FROM stdin, the lines that follow are the rows to load, up to a line\n"
    "    holding only \\. (backslash, period).\n"
    "\n"
    "    This is the tool to inspect and edit VELMO's signature base, the file velmo.ovl\n"
    "    beside the velmo executable: for example\n"
    "        velmo-sql velmo.ovl \"SELECT NAME, Q FROM ALG ORDER BY NAME;\"\n"
    "    Each writing statement is its own transaction unless BEGIN ... COMMIT surrounds it.\n"
    "\n"
    "OUTPUT\n"
    "    Each result row is printed on one line as its values joined by \"|\"; NULL prints as\n"
    "    an empty field. Messages go to standard error.\n"
    "\n"
    "OPTIONS\n"
    "    -header   print the column names, joined by \"|\", before the first row of each\n"
    "              statement\n"
    "    -bail     stop at the first statement that fails\n"
    "    --help    print this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when every statement succeeded, 1 when a statement failed, 2 for a usage error\n"
    "    or a database that cannot be opened.\n";

// Reaches PrintRow through the callback's void pointer; headerDone keeps the column names from
// being repeated before later rows.
struct RowPrinter {
  FILE* out;
  bool header;
  bool headerDone;
};

// The separator is written before every field but the first, so the values 1, NULL, x print as
// "1||x". The header comes before the azValue check, which lets a result without rows still show
// its column names.
int PrintRow(void* pArg, int nColumn, char** azValue, char** azColumn) {
  RowPrinter* p = static_cast<RowPrinter*>(pArg);
  if (p->header && !p->headerDone) {
    for (int i = 0; i < nColumn; i++) {
      fprintf(p->out, "%s%s", i ? "|" : "", azColumn[i] != nullptr ? azColumn[i] : "");
    }
    fprintf(p->out, "\n");
    p->headerDone = true;
  }
  if (azValue == nullptr) return 0;  // an empty result announced with its column names
  for (int i = 0; i < nColumn; i++) {
    fprintf(p->out, "%s%s", i ? "|" : "", azValue[i] != nullptr ? azValue[i] : "");
  }
  fprintf(p->out, "\n");
  return 0;
}

int Usage(FILE* err) {
  fprintf(err, "usage: velmo-sql [-header] [-bail] DBFILE [SQL ...]   (velmo-sql --help)\n");
  return 2;
}

}  // namespace

std::vector<std::string> SplitStatements(const std::string& text, std::string* pRest) {
  std::vector<std::string> statements;
  size_t start = 0;
  size_t i = 0;
  const char* z = text.c_str();
  while (i < text.size()) {
    int type = 0;
    int n = velmoScanToken(z + i, &type);
    // A scan that makes no progress would loop forever; stopping here leaves everything from start
    // onward in *pRest.
    if (n <= 0) break;
    i += static_cast<size_t>(n);
    if (type == TK_SEMI) {
      statements.push_back(text.substr(start, i - start));
      // The next piece starts right after the ";", so no text is lost: "A;B" yields "A;" and
      // leaves "B" as the rest.
      start = i;
    }
  }
  *pRest = text.substr(start);
  return statements;
}

bool IsBlank(const std::string& text) {
  size_t i = 0;
  const char* z = text.c_str();
  while (i < text.size()) {
    int type = 0;
    int n = velmoScanToken(z + i, &type);
    if (n <= 0) break;
    // A lone ";" is neither space nor comment, so it counts as a statement and is run.
    if (type != TK_SPACE && type != TK_COMMENT) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

int RunStatement(velmo* db, const std::string& sql, const Options& options, FILE* out, FILE* err) {
  RowPrinter printer{out, options.header, false};
  char* zErr = nullptr;
  int rc = velmo_run(db, sql.c_str(), PrintRow, &printer, &zErr);
  // Rows are flushed before the message is written, which keeps them in order when out and err go
  // to the same place.
  fflush(out);
  if (rc != VELMO_OK) {
    fprintf(err, "velmo-sql: %s\n", zErr != nullptr ? zErr : "error");
  }
  free(zErr);
  return rc;
}

int Main(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  Options options;
  int i = 1;
  // Options count only before DBFILE; anything after it is SQL. A bare "-" fails the second test
  // and is taken as the path.
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-help" || arg == "-h") {
      fputs(kHelp, out);
      return 0;
    } else if (arg == "-header" || arg == "--header") {
      options.header = true;
    } else if (arg == "-bail" || arg == "--bail") {
      options.bail = true;
    } else {
      fprintf(err, "velmo-sql: unknown option %s\n", argv[i]);
      return Usage(err);
    }
  }
  if (i >= argc) return Usage(err);
  const char* zPath = argv[i++];
  char* zErr = nullptr;
  velmo* db = velmo_connect(zPath, 0, &zErr);
  if (db == nullptr) {
    fprintf(err, "velmo-sql: %s: %s\n", zPath, zErr != nullptr ? zErr : "cannot open");
    free(zErr);
    return 2;
  }
  bool failed = false;
  // Returns whether to go on, not whether the SQL succeeded: without -bail a failure still yields
  // true, and only failed remembers it for the exit status.
  auto run = [&](const std::string& sql) {
    if (IsBlank(sql)) return true;
    bool ok = RunStatement(db, sql, options, out, err) == VELMO_OK;
    failed |= !ok;
    return ok || !options.bail;
  };
  if (i < argc) {
    for (; i < argc; i++) {
      std::string rest;
      bool go = true;
      for (const std::string& sql : SplitStatements(argv[i], &rest)) {
        if (!(go = run(sql))) break;
      }
      // The tail runs even without a ";", so a statement cannot continue into the next argument.
      if (!go || !run(rest)) break;
    }
  } else {
    // One line at a time, so that a COPY ... FROM stdin finds its rows still unread.
    std::string pending;
    char* zLine = nullptr;
    size_t nLine = 0;
    bool go = true;
    while (go && getline(&zLine, &nLine, in) >= 0) {
      pending += zLine;
      std::string rest;
      for (const std::string& sql : SplitStatements(pending, &rest)) {
        if (!(go = run(sql))) break;
      }
      // Keeping the tail means the next pass scans an open statement from its beginning, so a
      // string begun on an earlier line is recognised as a whole.
      pending = rest;
    }
    free(zLine);
    // At end of input a last statement lacking its ";" still runs, unless -bail has already
    // stopped the loop.
    if (go) run(pending);
  }
  velmo_disconnect(db);
  return failed ? 1 : 0;
}

}  // namespace velmo_sqlshell
