/*
 * Helpers for GoogleTest suites: naming result codes, reading integer settings from the
 * environment, handling scratch directories and files, and checking for leaks. The
 * allocation-failure loop builds on the rest, running each attempt in a forked child and getting
 * its outcome back through a file in a temporary directory. Failures inside a child reach the
 * parent only as an exit status.
 */
#include "velmo_testing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
#define VELMO_TESTING_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_TESTING_LSAN 1
#endif
#endif
#ifdef VELMO_TESTING_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace velmo_testing {

namespace {

// Indexed directly by code, so the order must match the numeric values: 0 gives VELMO_OK and 20,
// the last, VELMO_TYPE_MISMATCH.
const char* const kCodeNames[] = {
    "VELMO_OK",           "VELMO_LOGIC",          "VELMO_FLAW",           "VELMO_DENIED",
    "VELMO_QUERY_ABORT",  "VELMO_DB_LOCKED",      "VELMO_TABLE_LOCKED",   "VELMO_NO_MEMORY",
    "VELMO_READ_ONLY",    "VELMO_INTERRUPTED",    "VELMO_DISK_IO",        "VELMO_MALFORMED",
    "VELMO_NOT_FOUND",    "VELMO_DB_FULL",        "VELMO_OPEN_FAILED",    "VELMO_LOCK_PROTOCOL",
    "VELMO_NO_DATA",      "VELMO_SCHEMA_CHANGED", "VELMO_ROW_TOO_BIG",    "VELMO_CONSTRAINT_FAILED",
    "VELMO_TYPE_MISMATCH"};

// Deletes depth first, because rmdir only removes an empty directory. A path that opendir can't
// open is treated as a file and unlinked.
void RemoveTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      RemoveTree(path + "/" + entry->d_name);
    }
    closedir(dir);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

const char* CodeName(int rc) {
  if (rc < 0 || rc >= static_cast<int>(std::size(kCodeNames))) return "unknown code";
  return kCodeNames[rc];
}

std::string DescribeCode(int rc) { return std::string(CodeName(rc)) + " (" + std::to_string(rc) + ")"; }

::testing::AssertionResult CodeIs(const char* expectedExpr, const char* actualExpr, int expected,
                                  int actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actualExpr << " returned " << DescribeCode(actual)
                                       << ", expected " << expectedExpr << " = "
                                       << DescribeCode(expected);
}

// The value used is recorded as a test property even when it is the fallback, so the test report
// shows what the run depended on.
int64_t EnvInt(const char* name, int64_t fallback) {
  int64_t value = fallback;
  const char* text = getenv(name);
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8. Trailing text, as in "12abc",
    // leaves the fallback in place.
    long long parsed = strtoll(text, &end, 0);
    if (end != nullptr && *end == '\0') value = parsed;
  }
  ::testing::Test::RecordProperty(name, std::to_string(value));
  return value;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/velmo_test_XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
  } else {
    path_ = made;
  }
}

TempDir::~TempDir() {
  // The path stays empty if creation failed, and then there is nothing to remove.
  if (!path_.empty()) RemoveTree(path_);
}

// A file that can't be opened yields an empty vector, just as an empty file does.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void RunInChild(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    body();
    fflush(stdout);
    // _exit skips the exit handlers and static destructors inherited from the parent, and doesn't
    // flush stdio, hence the flush above.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "assertions failed in the child process (see its output above)";
}

// With code that makes three allocations, n = 1 to 3 report a failure and n = 4 reports none,
// which ends the loop. That needs a limit of at least 5, since n stays below it.
void ForEachFailedAllocation(int limit, const std::function<void(int n, bool* pFired)>& attempt) {
  TempDir dir;
  std::string result = dir.File("fired");
  bool sawEnd = false;
  for (int n = 1; n < limit && !sawEnd; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    // Emptied first so that a child dying early can't leave the previous answer behind.
    WriteFileBytes(result, {});
    RunInChild([&] {
      bool fired = true;
      attempt(n, &fired);
      WriteFileBytes(result, {static_cast<uint8_t>(fired ? 1 : 0)});
    });
    sawEnd = ReadFileBytes(result) == std::vector<uint8_t>{0};
    // A fatal assertion in RunInChild returns only from that function, so the loop has to check
    // for itself.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(sawEnd) << "some attempt ran without a failed allocation";
}

bool NoLeaks() {
#ifdef VELMO_TESTING_LSAN
  // The recoverable check doesn't end the process and can be repeated. Without AddressSanitizer
  // the result is true regardless.
  return __lsan_do_recoverable_leak_check() == 0;
#else
  return true;
#endif
}

}  // namespace velmo_testing
