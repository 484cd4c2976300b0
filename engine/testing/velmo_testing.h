// velmo_testing: helpers for the engine's tests only: a temporary-directory fixture, a result-code
// assertion that prints the code's text, seeds and sizes taken from the environment, and a way to
// run a test body in a child process (for tests that trip process-wide state such as the
// allocation-failure count, or that must be killed mid-operation).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmo_testing {

// Text of a result code 0..20, or "unknown error". Kept here so that the helpers do not depend on
// any engine layer; the engine's own velmoResultText must agree with it (util_test checks this).
const char* CodeName(int rc);

// Formats "CODE_NAME (n): message" for assertion output.
std::string DescribeCode(int rc);

::testing::AssertionResult CodeIs(const char* expectedExpr, const char* actualExpr, int expected,
                                  int actual);

// EXPECT_RC(VELMO_OK, call()) and ASSERT_RC(...): compare result codes, printing their names.
#define EXPECT_RC(expected, actual) EXPECT_PRED_FORMAT2(::velmo_testing::CodeIs, expected, actual)
#define ASSERT_RC(expected, actual) ASSERT_PRED_FORMAT2(::velmo_testing::CodeIs, expected, actual)

// An integer from the environment variable `name`, or `fallback` when it is unset or not a number.
// Tests use VELMO_TEST_SEED, VELMO_TEST_ROUNDS and VELMO_TEST_OPS so that a quick default run can
// also be run long. The value is recorded as a test property so a failure shows how to replay it.
int64_t EnvInt(const char* name, int64_t fallback);

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file as bytes (empty when missing) and writes one, replacing it.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
int64_t FileSize(const std::string& path);  // -1 when missing

// Runs `body` in a forked child process and expects it to finish without any failed assertion.
// Failures inside the child are printed by the child and reported here as one failure.
void RunInChild(const std::function<void()>& body);

// Fails the n-th allocation for n = 1, 2, ... below `limit`, one attempt per n, each in a child
// process (RunInChild), since the failure count is never reset. `attempt(n, &fired)` runs in the
// child, arms the fault itself and sets `fired` to whether it fired (it starts true). The loop
// ends with the first attempt in which it did not fire (every allocation has then been failed
// once) or at the first failed assertion, and expects that such an attempt was reached.
void ForEachFailedAllocation(int limit, const std::function<void(int n, bool* pFired)>& attempt);

// Runs LeakSanitizer now and returns false when it reports a leak; always true in a build
// without it. For the children of RunInChild, which end with _exit and so skip the check that a
// sanitized process makes at exit.
bool NoLeaks();

}  // namespace velmo_testing
