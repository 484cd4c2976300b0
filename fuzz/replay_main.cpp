// Replays a fuzz harness without libFuzzer: every file of the corpus directories given on the
// command line, then VELMO_FUZZ_RUNS (default 3000) deterministic mutations of them (bit flips,
// byte sets, truncations, duplications and splices), seeded by VELMO_TEST_SEED (default 1). A
// crash, hang or sanitizer report fails the run; the input being run is named on stderr first
// when VELMO_FUZZ_VERBOSE is set.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

long EnvLong(const char* name, long fallback) {
  const char* text = getenv(name);
  return (text != nullptr && *text != '\0') ? strtol(text, nullptr, 0) : fallback;
}

void LoadCorpus(const std::string& dir, std::vector<std::vector<uint8_t>>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    out->emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> input, const std::vector<std::vector<uint8_t>>& corpus,
                            std::mt19937& rng) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; s++) {
    switch (rng() % 6) {
      case 0:  // flip one bit
        if (!input.empty()) input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!input.empty()) {
          static const uint8_t kValues[] = {0, 1, 0x7f, 0x80, 0xff, '\'', '"', '(', ')', ';', '[', '-'};
          input[rng() % input.size()] = kValues[rng() % sizeof kValues];
        }
        break;
      case 2:  // truncate
        if (!input.empty()) input.resize(rng() % input.size());
        break;
      case 3: {  // duplicate a slice
        if (input.empty()) break;
        size_t from = rng() % input.size();
        size_t len = std::min<size_t>(rng() % 64 + 1, input.size() - from);
        std::vector<uint8_t> slice(input.begin() + from, input.begin() + from + len);
        input.insert(input.begin() + rng() % (input.size() + 1), slice.begin(), slice.end());
        break;
      }
      case 4: {  // splice in part of another corpus entry
        const std::vector<uint8_t>& other = corpus[rng() % corpus.size()];
        if (other.empty()) break;
        size_t from = rng() % other.size();
        size_t len = std::min<size_t>(rng() % 256 + 1, other.size() - from);
        size_t at = input.empty() ? 0 : rng() % input.size();
        input.insert(input.begin() + at, other.begin() + from, other.begin() + from + len);
        break;
      }
      default:  // random byte
        if (!input.empty()) input[rng() % input.size()] = static_cast<uint8_t>(rng());
        break;
    }
  }
  return input;
}

void RunOne(const std::vector<uint8_t>& input, bool verbose, const char* what, long index) {
  if (verbose) fprintf(stderr, "running %s %ld (%zu bytes)\n", what, index, input.size());
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; i++) LoadCorpus(argv[i], &corpus);
  if (corpus.empty()) corpus.emplace_back();
  bool verbose = getenv("VELMO_FUZZ_VERBOSE") != nullptr;
  for (size_t i = 0; i < corpus.size(); i++) RunOne(corpus[i], verbose, "seed", static_cast<long>(i));
  long runs = EnvLong("VELMO_FUZZ_RUNS", 3000);
  std::mt19937 rng(static_cast<uint32_t>(EnvLong("VELMO_TEST_SEED", 1)));
  for (long r = 0; r < runs; r++) {
    RunOne(Mutate(corpus[rng() % corpus.size()], corpus, rng), verbose, "mutation", r);
  }
  printf("replayed %zu seeds and %ld mutations\n", corpus.size(), runs);
  return 0;
}
