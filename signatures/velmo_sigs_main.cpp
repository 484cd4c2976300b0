// velmo-sigs: prints the signature catalogue, one constant a line (NAME<TAB>SEQ<TAB>0xhhhhhhhh).
// With --fire FILE..., prints instead which entries fire on each file under the scanner's
// matching rule, to measure false alarms on files without cryptography.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalogue.h"
#include "probe.h"

static int Fire(const SigCatalogue& cat, int argc, char** argv) {
  int rc = 0;
  for (int i = 2; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "velmo-sigs: cannot read %s\n", argv[i]);
      rc = 1;
      continue;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<SigFiring> fired = velmoSigFire(cat, data.data(), data.size());
    std::printf("%s: %zu bytes, %zu entries fire\n", argv[i], data.size(), fired.size());
    for (const SigFiring& f : fired) {
      std::printf("  %s - %zu of %zu\n", f.pEntry->zName, f.nHit, f.pEntry->aValue.size());
    }
  }
  return rc;
}

int main(int argc, char** argv) {
  SigCatalogue cat = velmoSigBuildCatalogue();
  if (argc >= 2 && std::strcmp(argv[1], "--fire") == 0) return Fire(cat, argc, argv);
  if (argc != 1) {
    std::fprintf(stderr, "usage: velmo-sigs [--fire FILE...]\n");
    return 2;
  }
  std::string text = velmoSigFormat(cat);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
