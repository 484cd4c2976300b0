// velmo-sql: runs SQL against a VELMO database file (see velmo-sql --help).
#include <cstdio>

#include "sqlshell.h"

int main(int argc, char** argv) {
  return velmo_sqlshell::Main(argc, argv, stdin, stdout, stderr);
}
