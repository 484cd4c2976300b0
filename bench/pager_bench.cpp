// Pager throughput: commits of 10,000 changed pages with syncing off, against writing the same
// bytes with plain write(2) calls of one page each, measured in the same run. Three commits:
// every page of an existing file changed (each page journaled, then written), the same with a
// cache of 100 pages (dirty pages flushed to make room), and 10,000 pages appended (no journal).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pager.h"
#include "velmo.h"

namespace {

constexpr int kPages = 10000;
constexpr double kMegabytes = kPages * static_cast<double>(VELMO_PAGE_SIZE) / 1e6;

double Now() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void Fail(const char* what, int rc) {
  fprintf(stderr, "pager bench: %s failed (%d)\n", what, rc);
  exit(1);
}

// Seconds to write kPages pages to a new file, one write(2) per page.
double PlainWrites(const std::string& path) {
  std::vector<char> page(VELMO_PAGE_SIZE, 'w');
  double start = Now();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("open", 0);
  for (int i = 0; i < kPages; i++) {
    page[i % VELMO_PAGE_SIZE] = static_cast<char>(i);
    if (write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
      Fail("write", 0);
    }
  }
  close(fd);
  return Now() - start;
}

// Seconds for one transaction that changes pages 1..kPages of the file and commits, syncing off.
double PagerCommit(const std::string& path, int cacheLimit) {
  double start = Now();
  Pager* p = nullptr;
  int rc = velmopager_open_file(&p, path.c_str(), 10, 0);
  if (rc != VELMO_OK) Fail("open", rc);
  velmopager_set_cache_limit(p, -cacheLimit);
  void* pOne = nullptr;
  rc = velmopager_fetch(p, 1, &pOne);
  if (rc == VELMO_OK) rc = velmopager_begin_write(pOne);
  for (Pgno pgno = 1; rc == VELMO_OK && pgno <= kPages; pgno++) {
    void* pPage = nullptr;
    rc = velmopager_fetch(p, pgno, &pPage);
    if (rc == VELMO_OK) rc = velmopager_make_writable(pPage);
    if (rc == VELMO_OK) memset(pPage, static_cast<int>(pgno), 16);
    if (pPage != nullptr) velmopager_release(pPage);
  }
  if (rc == VELMO_OK) rc = velmopager_commit_write(p);
  if (rc != VELMO_OK) Fail("commit", rc);
  velmopager_release(pOne);
  velmopager_close_file(p);
  return Now() - start;
}

void Print(const char* name, double seconds, double plainSeconds) {
  double rate = kMegabytes / seconds;
  double plainRate = kMegabytes / plainSeconds;
  printf("%-44s %8.1f MB/s   write(2) %8.1f MB/s   ratio %.2f\n", name, rate, plainRate,
         rate / plainRate);
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/velmo_bench_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (dir == nullptr) Fail("mkdtemp", 0);
  const std::string plain = std::string(dir) + "/plain";
  const std::string db = std::string(dir) + "/bench.db";

  // Warm the file system once, then measure each commit against plain writes just before it.
  PlainWrites(plain);
  printf("pager: %d pages of %d bytes per commit, syncing off\n", kPages, VELMO_PAGE_SIZE);

  double plainSeconds = PlainWrites(plain);
  double seconds = PagerCommit(db, kPages + 10);  // new file: every page appended
  Print("append 10,000 pages (no journal)", seconds, plainSeconds);

  plainSeconds = PlainWrites(plain);
  seconds = PagerCommit(db, kPages + 10);
  Print("change 10,000 pages (journal + pages)", seconds, plainSeconds);

  plainSeconds = PlainWrites(plain);
  seconds = PagerCommit(db, 100);
  Print("change 10,000 pages, cache of 100 (flushes)", seconds, plainSeconds);

  unlink(plain.c_str());
  unlink(db.c_str());
  unlink((db + "-journal").c_str());
  rmdir(dir);
  return 0;
}
