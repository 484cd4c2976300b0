// match_race_bench: the scanner's matching alone, as one process, for the race against YARA in
// bench/match_race.sh. Usage: velmo-bench-match_race FILE CONSTANTS
// CONSTANTS holds lines NAME<TAB>SEQ<TAB>0xhhhhhhhh (the output of velmo-sigs). The program loads
// FILE as the scanner does (mapped, or read when it cannot be mapped), then asks the matcher about
// each constant in turn, in both byte orders unless FILE starts with "MZ", as the matching callback
// does. Prints the number of names with at least one constant found (YARA's count of matching
// rules, one rule per name), the constants found, the time of loading and matching, and the
// process's peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "match.h"
#include "velmo.h"

namespace {

struct Constant {
  std::string name;
  uint32_t value;
};

// Reads the whole file at once and parses it in place: the race times the process, so its own
// start-up should cost little beside the matching.
bool ReadConstants(const char* zPath, std::vector<Constant>* pOut) {
  FILE* pIn = fopen(zPath, "rb");
  if (pIn == nullptr) return false;
  std::string text;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pIn)) > 0;) text.append(buf, n);
  fclose(pIn);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t tab1 = text.find('\t', at);
    size_t tab2 = tab1 < end ? text.find('\t', tab1 + 1) : std::string::npos;
    if (tab2 < end) {
      pOut->push_back({text.substr(at, tab1 - at),
                       uint32_t(strtoul(text.c_str() + tab2 + 1, nullptr, 16))});
    }
    at = end + 1;
  }
  return true;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {  // as run by `make bench`: the race needs its inputs, which the script makes
    printf("usage: %s FILE CONSTANTS (the race against YARA: make match-race)\n", argv[0]);
    return argc == 1 ? 0 : 2;
  }
  std::vector<Constant> constants;
  if (!ReadConstants(argv[2], &constants)) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  MatchFile file = {};
  if (velmoMatchFileReserve(&file, st.st_size) != VELMO_OK) {
    fprintf(stderr, "no memory for %s\n", argv[1]);
    return 1;
  }
  velmoMatchFileLoad(&file, fd, st.st_size);
  close(fd);
  double loadSeconds = Seconds(start);

  bool notMz = !(st.st_size >= 2 && file.aBuf[0] == 'M' && file.aBuf[1] == 'Z');
  Matcher matcher;
  velmoMatcherInit(&matcher, file.aBuf, st.st_size);
  matcher.fd = file.nMapped > 0 ? file.fd : -1;
  velmoMatcherStart(&matcher);  // as the scanner does, before its first question
  std::set<std::string> names;
  size_t nFound = 0;
  for (const auto& c : constants) {
    if (velmoMatcherContains(&matcher, c.value, notMz)) {
      nFound++;
      names.insert(c.name);
    }
  }
  velmoMatcherClear(&matcher);
  velmoMatchFileRelease(&file);
  double totalSeconds = Seconds(start);

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("names %zu found %zu of %zu load %.3f s total %.3f s peak %ld KB%s\n", names.size(), nFound,
         constants.size(), loadSeconds, totalSeconds, usage.ru_maxrss,
         matcher.indexFailed ? " (plain search)" : "");
  return 0;
}
