// velmo-parsetree: prints the derivation tree of the SQL text on standard input on one line,
// for example `(0 (1 (4 (93 (94 (100 SELECT ...)))) SEMI)))`, or the message of the first error.
// Exit status 0, or 1 on an error.
#include <cstdio>
#include <string>

#include "parsetree.h"

int main() {
  std::string sql;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, stdin)) > 0;) sql.append(buf, n);
  std::string out;
  bool ok = velmo_parsetree::DerivationTree(sql, &out);
  printf("%s\n", out.c_str());
  return ok ? 0 : 1;
}
