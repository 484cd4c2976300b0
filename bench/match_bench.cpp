// match_bench: the scanner's indexed matcher against the plain per-constant search, over 16 MiB of
// real machine code (shared libraries of this machine, cut or repeated to size) with 3,000
// constants asked in both byte orders, as for a file that does not start with "MZ". Prints the
// index's speed-up over the plain search and its cost in passes of memchr over the same buffer,
// all measured in this run. Checks that both give the same answers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "match.h"

namespace {

constexpr size_t kBufferSize = size_t(16) << 20;
constexpr int kConstants = 3000;
constexpr int kPresent = 1000;  // taken from the buffer; the rest are random

using Clock = std::chrono::steady_clock;

double Millis(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Shared libraries to read, well-known ones first, then the rest of the directory.
std::vector<std::string> LibraryPaths() {
  const std::string dir = "/usr/lib/x86_64-linux-gnu/";
  std::vector<std::string> paths;
  for (const char* name : {"libc.so.6", "libstdc++.so.6", "libm.so.6", "libcrypto.so.3",
                           "libssl.so.3", "libz.so.1", "libgcc_s.so.1"}) {
    paths.push_back(dir + name);
  }
  std::error_code ec;
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec) && name.find(".so") != std::string::npos) {
      others.push_back(entry.path().string());
    }
  }
  std::sort(others.begin(), others.end());
  paths.insert(paths.end(), others.begin(), others.end());
  paths.push_back("/proc/self/exe");
  return paths;
}

// 16 MiB of machine code, followed by 8 spare bytes as the scanner loads files.
std::vector<uint8_t> LoadMachineCode(std::vector<std::string>* pUsed) {
  std::vector<uint8_t> buf;
  std::vector<std::string> seen;  // canonical paths: a library and its symlinks count once
  for (const auto& path : LibraryPaths()) {
    if (buf.size() >= kBufferSize) break;
    std::error_code ec;
    std::string real = std::filesystem::canonical(path, ec).string();
    if (ec || std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(real);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (bytes.size() < 4096) continue;
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    pUsed->push_back(path);
  }
  for (size_t i = 0; buf.size() < kBufferSize; i++) buf.push_back(buf[i]);  // repeat if short
  buf.resize(kBufferSize);
  buf.insert(buf.end(), 8, 0);
  return buf;
}

// One full pass of memchr: the buffer's rarest byte value, searched from start to end.
double MemchrPassMillis(const std::vector<uint8_t>& buf) {
  size_t aCount[256] = {};
  for (size_t i = 0; i < kBufferSize; i++) aCount[buf[i]]++;
  int rarest = int(std::min_element(aCount, aCount + 256) - aCount);
  double best = 1e30;
  size_t nHit = 0;
  for (int round = 0; round < 20; round++) {
    Clock::time_point start = Clock::now();
    nHit = 0;
    const uint8_t* p = buf.data();
    const uint8_t* pEnd = buf.data() + kBufferSize;
    while (const void* q = memchr(p, rarest, size_t(pEnd - p))) {
      nHit++;
      p = static_cast<const uint8_t*>(q) + 1;
    }
    best = std::min(best, Millis(start));
  }
  printf("one memchr pass (byte 0x%02X, %zu occurrences): %.3f ms\n", unsigned(rarest), nHit, best);
  return best;
}

}  // namespace

int main() {
  std::vector<std::string> used;
  std::vector<uint8_t> buf = LoadMachineCode(&used);
  printf("buffer: %zu MiB of machine code from %zu files:", kBufferSize >> 20, used.size());
  for (const auto& path : used) printf(" %s", std::filesystem::path(path).filename().c_str());
  printf("\n");

  std::mt19937 rng(20240601);
  std::vector<uint32_t> constants;
  for (int i = 0; i < kConstants; i++) {
    if (i < kPresent) {
      size_t at = rng() % (kBufferSize - 3);
      uint32_t v;
      memcpy(&v, buf.data() + at, 4);  // little-endian machine: the window's value
      constants.push_back(v);
    } else {
      constants.push_back(rng());
    }
  }
  std::shuffle(constants.begin(), constants.end(), rng);

  double pass = MemchrPassMillis(buf);

  Clock::time_point start = Clock::now();
  std::vector<bool> plain;
  for (uint32_t c : constants) {
    plain.push_back(velmoMatchPlain(buf.data(), int64_t(kBufferSize), c) ||
                    velmoMatchPlain(buf.data(), int64_t(kBufferSize), velmoMatchSwap(c)));
  }
  double plainMs = Millis(start);

  double indexedMs = 1e30;
  double buildMs = 1e30;
  std::vector<bool> indexed;
  for (int round = 0; round < 5; round++) {
    MatchIndex* pIndex = nullptr;
    start = Clock::now();
    if (velmoMatchIndexBuild(buf.data(), int64_t(kBufferSize), -1, &pIndex) != 0) {
      printf("the index could not be built\n");
      return 1;
    }
    buildMs = std::min(buildMs, Millis(start));
    velmoMatchIndexFree(pIndex);

    start = Clock::now();
    Matcher m;
    velmoMatcherInit(&m, buf.data(), int64_t(kBufferSize));
    indexed.clear();
    for (uint32_t c : constants) indexed.push_back(velmoMatcherContains(&m, c, true));
    velmoMatcherClear(&m);
    indexedMs = std::min(indexedMs, Millis(start));
  }

  if (indexed != plain) {
    printf("MISMATCH: the index and the plain search disagree\n");
    return 1;
  }
  long nFound = std::count(plain.begin(), plain.end(), true);
  printf("constants: %d (%d taken from the buffer, %d random), %ld found in either order\n",
         kConstants, kPresent, kConstants - kPresent, nFound);
  printf("plain search, per constant: %.1f ms = %.0f memchr passes\n", plainMs, plainMs / pass);
  printf("indexed (build %.1f ms + lookups): %.1f ms = %.1f memchr passes\n", buildMs, indexedMs,
         indexedMs / pass);
  printf("speed-up of the index over the plain search: %.0fx\n", plainMs / indexedMs);
  return 0;
}
