// velmo-lalr: builds the parser tables of a grammar file into C++ source.
//
//   velmo-lalr [-r report.txt] grammar output.cpp
//
// Prints the number of states and of conflicts settled by precedence. Every conflict that
// precedence does not settle is listed on standard error and fails the run (exit status 1)
// without writing the output, so a build that runs it stops there.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lalrgen.h"

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Writes through a temporary file so that a failed run never leaves half an output behind.
bool WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int Usage() {
  fprintf(stderr, "usage: velmo-lalr [-r report.txt] grammar output.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reportPath;
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "-r") == 0) {
    reportPath = argv[i + 1];
    i += 2;
  }
  if (argc - i != 2) return Usage();
  std::string grammarPath = argv[i], outPath = argv[i + 1];
  std::string text, error;
  if (!ReadFile(grammarPath, &text)) {
    fprintf(stderr, "velmo-lalr: cannot read %s\n", grammarPath.c_str());
    return 1;
  }
  lalrgen::Grammar g;
  lalrgen::Tables t;
  if (!lalrgen::ParseGrammar(text, grammarPath, &g, &error) ||
      !lalrgen::BuildTables(g, &t, &error)) {
    fprintf(stderr, "velmo-lalr: %s\n", error.c_str());
    return 1;
  }
  if (!reportPath.empty() && !WriteFile(reportPath, t.report)) {
    fprintf(stderr, "velmo-lalr: cannot write %s\n", reportPath.c_str());
    return 1;
  }
  for (const lalrgen::Conflict& c : t.conflicts) {
    fprintf(stderr, "velmo-lalr: %s: conflict in state %d on %s: %s\n", grammarPath.c_str(),
            c.state, g.symbols[c.symbol].name.c_str(), c.text.c_str());
  }
  printf(
      "velmo-lalr: %s: %d rules, %d states, %d conflicts settled by precedence, %zu unresolved\n",
      grammarPath.c_str(), t.nRule, t.nState, t.nSettled, t.conflicts.size());
  if (!t.conflicts.empty()) return 1;
  std::string code;
  if (!lalrgen::EmitCode(g, t, &code, &error)) {
    fprintf(stderr, "velmo-lalr: %s\n", error.c_str());
    return 1;
  }
  if (!WriteFile(outPath, code)) {
    fprintf(stderr, "velmo-lalr: cannot write %s\n", outPath.c_str());
    return 1;
  }
  return 0;
}
