/*
 * Checks the percentage arithmetic on its own, then the report callback with its count query
 * answered by a fake base. The fixture connects to that base and captures the output in a memory
 * stream, and its Report helper returns only the text added by the latest call. Fake base state is
 * global, so it is reset before each fixture test and checked for recorded problems and unreleased
 * tables afterwards.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_base.h"
#include "scan.h"
#include "velmo_testing.h"

namespace {

TEST(ReportPercentTest, RoundsUpExactlyAndStaysWithinZeroToHundred) {
  struct Case {
    int32_t q;
    int32_t t;
    int percent;
  } cases[] = {
      {1, 3, 34},
      {2, 4, 50},
      {11, 11, 100},
      {1, 1, 100},
      {1, 100, 1},
      {1, 101, 1},
      {99, 100, 99},
      {199, 200, 100},  // 99.5 rounds up
      {2, 3, 67},
      {1, 7, 15},         // 14.28...
      {1, INT32_MAX, 1},  // tiny shares still round up to 1
      {INT32_MAX - 1, INT32_MAX, 100},
      {1073741823, 2147483647, 50},  // 100 x q does not fit in 32 bits
      {0, 5, 0},
      {-3, 5, 0},
      {5, 3, 100},  // more hits than constants: the base changed during the run
      {3, 0, 100},  // the count query failed: the total is unknown
      {3, -2, 100},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.q << " of " << c.t);
    EXPECT_EQ(c.percent, velmoReportPercent(c.q, c.t));
  }
}

// Calls the report callback directly on one ALG row, with the fake base answering its count query.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmo_fake::Reset();
    ctx_ = ScanContext{};
    ctx_.db = velmo_connect("base.ovl", 1, nullptr);
    // The stream updates zOut_ and nOut_ only when flushed or closed, so both are stale until
    // then.
    ctx_.pOut = open_memstream(&zOut_, &nOut_);
  }

  void TearDown() override {
    velmo_disconnect(ctx_.db);
    // Closing comes before free because the stream still uses the buffer and may move it while
    // open.
    fclose(ctx_.pOut);
    free(zOut_);
    for (const auto& problem : velmo_fake::TheBase().problems) ADD_FAILURE() << problem;
    EXPECT_EQ(0, velmo_fake::TheBase().openTables);
  }

  // Reports one row; returns what it printed.
  std::string Report(std::vector<const char*> row) {
    std::vector<char*> values;
    for (const char* z : row) values.push_back(const_cast<char*>(z));
    // The extra null keeps the array non-empty even for an empty row; it is not counted in the
    // nColumn passed below.
    values.push_back(nullptr);
    const char* kNames[] = {"ID", "NAME", "Q", nullptr};
    EXPECT_EQ(0, velmoReportRow(&ctx_, int(row.size()), values.data(), const_cast<char**>(kNames)));
    fflush(ctx_.pOut);
    // The stream accumulates over calls, so the text starts where the previous call ended. zOut_
    // is read afresh after the flush, as growth may have moved the buffer.
    std::string printed(zOut_ + printedBefore_, nOut_ - printedBefore_);
    printedBefore_ = nOut_;
    return printed;
  }

  ScanContext ctx_;
  char* zOut_ = nullptr;
  size_t nOut_ = 0;
  size_t printedBefore_ = 0;
};

TEST_F(ReportTest, PrintsNameAndShareAndCountsTheAlgorithm) {
  auto& base = velmo_fake::TheBase();
  // Algorithm 6 has three constants and 8 has one, so one hit each gives 34% and 100%.
  base.sig = {{"6", "1", "1"}, {"6", "2", "2"}, {"6", "3", "3"}, {"8", "4", "1"}};
  EXPECT_EQ("* SHA-256 - 34%\n", Report({"6", "SHA-256", "1"}));
  EXPECT_EQ("* (unnamed) - 100%\n", Report({"8", nullptr, "1"}));
  EXPECT_EQ(2, ctx_.nReported);
  EXPECT_EQ((std::vector<std::string>{"select count(*) from SIG where ID=6",
                                      "select count(*) from SIG where ID=8"}),
            velmo_fake::Statements());
}

TEST_F(ReportTest, UnusableCountAnswersGiveTheDocumentedShare) {
  auto& base = velmo_fake::TheBase();
  base.sig = {{"6", "1", "1"}, {"6", "2", "2"}, {"6", "3", "3"}};
  struct Case {
    const char* what;
    std::function<void()> setUp;
  } cases[] = {
      {"count query fails",
       [&] { base.failWith = [](const std::string&) { return VELMO_DB_LOCKED; }; }},
      {"no row", [&] { base.countAnswer = std::vector<velmo_fake::Text>{}; }},
      {"NULL count", [&] { base.countAnswer = std::vector<velmo_fake::Text>{std::nullopt}; }},
      {"not a number", [&] { base.countAnswer = std::vector<velmo_fake::Text>{"many"}; }},
      {"fewer than the hits", [&] { base.countAnswer = std::vector<velmo_fake::Text>{"1"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case installed, so that each case meets only its own fault.
    base.failWith = nullptr;
    base.countAnswer.reset();
    c.setUp();
    // With the real count of 3, two hits would print 67%, so 100% shows that the altered answer
    // was used.
    EXPECT_EQ("* MD5 - 100%\n", Report({"6", "MD5", "2"}));
  }
  EXPECT_EQ(5, ctx_.nReported);
}

TEST_F(ReportTest, ShortRowsDoNotCrash) {
  // A missing Q reads as 0 hits, which gives 0% whatever the total; the row still counts as
  // reported.
  EXPECT_EQ("* (unnamed) - 0%\n", Report({"6"}));
  EXPECT_EQ("* (unnamed) - 0%\n", Report({}));
  EXPECT_EQ(2, ctx_.nReported);
}

}  // namespace
