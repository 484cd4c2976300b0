/*
 * Tests the SQL shell at two levels: the splitting and blank-test functions are called in-process,
 * and everything else goes through the real executable. RunTool starts it through the shell with
 * its three standard streams redirected to files in a TempDir, then returns exit status and
 * captured text as an Outcome. Several tests run the tool again on the same database file to learn
 * what an earlier run left behind.
 */
#include "sqlshell.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "velmo_testing.h"

namespace {

using velmo_testing::TempDir;

// status is the tool's exit code, or -1 when the process did not exit normally, for example when a
// signal ended it.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs velmo-sql with args (already quoted for the shell) and stdin as its standard input.
Outcome RunTool(const TempDir& dir, const std::string& args, const std::string& stdinText) {
  std::string in = dir.File("stdin.txt"), out = dir.File("stdout.txt"), err = dir.File("stderr.txt");
  velmo_testing::WriteFileBytes(in, std::vector<uint8_t>(stdinText.begin(), stdinText.end()));
  // The paths are inserted unquoted, so the temporary directory's name must hold no spaces or
  // shell characters.
  std::string cmd = std::string(VELMO_SQL_TOOL) + " " + args + " <" + in + " >" + out + " 2>" + err;
  int status = system(cmd.c_str());
  auto text = [](const std::string& path) {
    std::vector<uint8_t> b = velmo_testing::ReadFileBytes(path);
    return std::string(b.begin(), b.end());
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text(out), text(err)};
}

TEST(SqlShellTest, SplitsStatementsAtSemicolonTokensOnly) {
  std::string rest;
  std::vector<std::string> got =
      velmo_sqlshell::SplitStatements("CREATE TABLE t(a);\nSELECT 'x;y' -- a;b\n;  SELECT", &rest);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("CREATE TABLE t(a);", got[0]);
  // The newline after the first ";" belongs to the second piece, and the semicolons in the string
  // and in the comment do not split it.
  EXPECT_EQ("\nSELECT 'x;y' -- a;b\n;", got[1]);
  EXPECT_EQ("  SELECT", rest);
  got = velmo_sqlshell::SplitStatements("SELECT 'unclosed;", &rest);
  EXPECT_TRUE(got.empty());
  // An unclosed quote swallows the ";", so the whole text waits as the rest for more input.
  EXPECT_EQ("SELECT 'unclosed;", rest);
  EXPECT_TRUE(velmo_sqlshell::IsBlank("  -- c\n\t"));
  EXPECT_FALSE(velmo_sqlshell::IsBlank(" x"));
}

TEST(SqlShellTest, RunsArgumentsAndPrintsRowsWithHeader) {
  TempDir dir;
  std::string db = dir.File("a.db");
  Outcome o = RunTool(dir, "-header " + db + " 'CREATE TABLE t(a)' 'EXPLAIN DROP TABLE t;'", "");
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.err);
  // Position 0 also proves that CREATE TABLE printed nothing, not even a header, ahead of the
  // EXPLAIN rows.
  EXPECT_EQ(0u, o.out.find("addr|opcode|p1|p2|p3\n0|Transaction|0|0|\n")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("|OpenWrite|0|2|velmo_master\n")) << o.out;
  EXPECT_TRUE(velmo_testing::FileExists(db));
}

TEST(SqlShellTest, ReadsStatementsSpanningLinesFromStandardInput) {
  TempDir dir;
  std::string db = dir.File("b.db");
  Outcome o = RunTool(dir, db,
                      "CREATE TABLE\n  t(a,\n b);\nCREATE INDEX i\nON t(b)\n;\n"
                      "EXPLAIN DROP INDEX i;");
  EXPECT_EQ(0, o.status) << o.err;
  // The index must exist for this to succeed, so the CREATE INDEX spread over three lines was
  // assembled and run first.
  EXPECT_NE(std::string::npos, o.out.find("|String|0|0|i\n")) << o.out;
  // The schema is there for the next run.
  o = RunTool(dir, db + " 'CREATE TABLE t(x)'", "");
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("velmo-sql: table t already exists\n", o.err);
}

TEST(SqlShellTest, FailuresSetTheExitStatusAndBailStops) {
  TempDir dir;
  std::string db = dir.File("c.db");
  Outcome o = RunTool(dir, db, "DROP TABLE nope;\nCREATE TABLE after(a);\n");
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("velmo-sql: no such table: nope\n", o.err);
  o = RunTool(dir, db + " 'CREATE TABLE after(a)'", "");
  // Creating the table again fails only if the first run got past its failed DROP and created it.
  EXPECT_EQ(1, o.status) << "the statement after the failure ran";

  o = RunTool(dir, "-bail " + db, "DROP TABLE nope;\nCREATE TABLE never(a);\n");
  EXPECT_EQ(1, o.status);
  o = RunTool(dir, db + " 'CREATE TABLE never(a)'", "");
  // The reverse check: success here means the table was absent, so -bail kept the second statement
  // from running.
  EXPECT_EQ(0, o.status) << "-bail stopped before it: " << o.err;
}

TEST(SqlShellTest, UsageHelpAndUnopenableFiles) {
  TempDir dir;
  Outcome o = RunTool(dir, "--help", "");
  EXPECT_EQ(0, o.status);
  EXPECT_NE(std::string::npos, o.out.find("SYNOPSIS"));
  EXPECT_NE(std::string::npos, o.out.find("EXIT STATUS"));
  // With neither arguments nor input there is no DBFILE, which is a usage error and not an empty
  // run.
  o = RunTool(dir, "", "");
  EXPECT_EQ(2, o.status);
  EXPECT_NE(std::string::npos, o.err.find("usage: velmo-sql"));
  o = RunTool(dir, "-nope x.db", "");
  EXPECT_EQ(2, o.status);
  std::string bad = dir.File("text.db");
  // The file exists but holds 2048 letters instead of a database, so opening it fails and gives
  // status 2, not the 1 of a failed statement.
  velmo_testing::WriteFileBytes(bad, std::vector<uint8_t>(2048, 'x'));
  o = RunTool(dir, bad, "");
  EXPECT_EQ(2, o.status);
  EXPECT_EQ("velmo-sql: " + bad + ": database disk image is malformed\n", o.err);
}

}  // namespace
