// The real tool as a process: velmo.elf linked with the engine, on small files made here, with a
// small base made by velmo-mkbase. Each test copies the executable into its own folder, so the
// base beside it ("tool.ovl") is the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velmo_testing.h"

namespace {

using velmo_testing::TempDir;

struct Outcome {
  int status;
  std::string out;
};

void WriteText(const std::string& path, const std::string& text) {
  velmo_testing::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Runs a shell command; its standard output (and error, when asked) as text, its exit status.
Outcome Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Four bytes of v in little-endian / big-endian order.
std::string Le(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string Be(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

constexpr uint32_t kA1 = 0x11a23b44, kA2 = 0x55c677d8, kB1 = 0xa1b2c3d4, kB2 = 0x9ead5e1f,
                   kB3 = 0xcafe1a2e, kB4 = 0x0b4df00d;

class VelmoE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir_.path().c_str(), 0755);  // readable by the unprivileged user of some tests
    exe_ = dir_.File("tool.elf");
    base_ = dir_.File("tool.ovl");
    ASSERT_EQ(0, Shell("cp " + std::string(VELMO_ELF) + " " + exe_).status);
    std::string tsv = dir_.File("sigs.tsv");
    char line[256];
    std::string text;
    const struct { const char* name; int seq; uint32_t v; } sigs[] = {
        {"Alpha", 1, kA1}, {"Alpha", 2, kA2}, {"Beta", 1, kB1},
        {"Beta", 2, kB2},  {"Beta", 3, kB3},  {"Beta", 4, kB4},
    };
    for (const auto& s : sigs) {
      snprintf(line, sizeof line, "%s\t%d\t0x%08x\n", s.name, s.seq, s.v);
      text += line;
    }
    WriteText(tsv, text);
    Outcome o = Shell(std::string(VELMO_MKBASE) + " --no-catalogue " + base_ + " " + tsv);
    ASSERT_EQ(0, o.status) << o.out;
  }

  Outcome Scan(const std::string& args) { return Shell(exe_ + " " + args + " 2>&1"); }

  std::string Report(const std::string& path, long size, const std::string& lines, int total) {
    return Banner() + "File: " + path + ", " + std::to_string(size) +
           " byte(s)\n\nanalyzing... done\n\nresults:\n" + lines + (total ? "" : "* none\n") +
           "\ntotal " + std::to_string(total) + " algorithm(s) recognized\n";
  }
  std::string Banner() { return "VELMO " VELMO_VERSION_TEXT " - detection of cryptographic algorithms by their constants\n"; }

  TempDir dir_;
  std::string exe_, base_;
};

TEST_F(VelmoE2eTest, ReportsBothByteOrdersAndTheMzRule) {
  std::string plain = dir_.File("plain.bin");
  std::string body = "xx" + Le(kA1) + "pad" + Be(kB1) + "--" + Le(kB2) + "!";
  WriteText(plain, body);
  Outcome o = Scan(plain);
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(Report(plain, static_cast<long>(body.size()), "* Alpha - 50%\n* Beta - 50%\n", 2), o.out);

  // An "MZ" file is searched in little-endian order only.
  std::string mz = dir_.File("mz.exe");
  WriteText(mz, "MZ" + body);
  o = Scan(mz);
  EXPECT_EQ(Report(mz, static_cast<long>(body.size() + 2), "* Alpha - 50%\n* Beta - 25%\n", 2), o.out);

  // The counters in the base equal the last report.
  Outcome q = Shell(std::string(VELMO_SQL_TOOL) + " " + base_ + " 'SELECT NAME, Q FROM ALG WHERE Q>0'");
  EXPECT_EQ(0, q.status);
  EXPECT_EQ("Alpha|1\nBeta|1\n", q.out);

  // A second run on another file is not influenced by the first.
  std::string none = dir_.File("none.bin");
  WriteText(none, "nothing to see here");
  o = Scan(none);
  EXPECT_EQ(Report(none, 19, "", 0), o.out);
  EXPECT_EQ("", Shell(std::string(VELMO_SQL_TOOL) + " " + base_ + " 'SELECT NAME FROM ALG WHERE Q>0'").out);
  // Scanning the same file twice gives the same output.
  EXPECT_EQ(Scan(plain).out, Scan(plain).out);
}

TEST_F(VelmoE2eTest, TargetProblemsEndWithStatusZero) {
  std::string missing = dir_.File("missing.bin");
  Outcome o = Scan(missing);
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(Banner() + "File not found: " + missing + "\n", o.out);

  std::string empty = dir_.File("empty.bin");
  WriteText(empty, "");
  o = Scan(empty);
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(Report(empty, 0, "", 0), o.out);

  o = Scan(dir_.path());
  EXPECT_EQ(0, o.status) << o.out;
  EXPECT_EQ(0u, o.out.find(Banner())) << o.out;

  o = Scan("");
  EXPECT_EQ(2, o.status);
  EXPECT_NE(std::string::npos, o.out.find("usage: " + exe_ + " filename")) << o.out;
}

TEST_F(VelmoE2eTest, BaseProblemsEndWithStatusOne) {
  std::string target = dir_.File("t.bin");
  WriteText(target, Le(kA1));
  std::string invalid = Banner() + "Invalid or unaccessible file: " + base_ + "\n";
  struct Case {
    const char* zWhat;
    std::string setup;  // shell command run first
  };
  std::string goodBase = dir_.File("good.ovl");
  ASSERT_EQ(0, Shell("cp " + base_ + " " + goodBase).status);
  const Case cases[] = {
      {"missing base", "rm -f " + base_},
      {"empty base", ": > " + base_},
      {"text file", "yes text | head -c 5000 > " + base_},
      {"foreign database", "rm -f " + base_ + " && " + VELMO_SQL_TOOL + " " + base_ +
                               " 'CREATE TABLE OTHER(A)' >/dev/null"},
      {"damaged header", "cp " + goodBase + " " + base_ +
                             " && printf 'XXXX' | dd of=" + base_ + " bs=1 seek=0 conv=notrunc 2>/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zWhat);
    ASSERT_EQ(0, Shell(c.setup).status);
    Outcome o = Scan(target);
    EXPECT_EQ(1, o.status);
    EXPECT_EQ(invalid, o.out);
  }
  // A base without SIG: the scan runs and says the base is not understood.
  ASSERT_EQ(0, Shell("rm -f " + base_ + " && " + VELMO_SQL_TOOL + " " + base_ +
                     " 'CREATE TABLE ALG(ID INTEGER PRIMARY KEY, NAME, Q)' >/dev/null").status);
  Outcome o = Scan(target);
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(Banner() + "File: " + target + ", 4 byte(s)\n\nanalyzing... aborted, unknown base format\n" +
                "* none\n\ntotal 0 algorithm(s) recognized\n",
            o.out);
}

TEST_F(VelmoE2eTest, ALockedBaseIsRefusedAndLeftIntact) {
  std::string target = dir_.File("t.bin");
  WriteText(target, Le(kA1));
  // velmo-sql holds a write transaction open while it waits for more input.
  std::string fifo = dir_.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c",
          (std::string(VELMO_SQL_TOOL) + " " + base_ + " < " + fifo + " > /dev/null").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  FILE* w = fopen(fifo.c_str(), "w");
  ASSERT_NE(nullptr, w);
  fputs("BEGIN; UPDATE ALG SET Q=7;\n", w);
  fflush(w);
  // Waits until velmo-sql holds the lock, looking without taking it: a scan started meanwhile
  // could hold the base just when velmo-sql wants it.
  int fd = open(base_.c_str(), O_RDONLY);
  ASSERT_LE(0, fd);
  bool locked = false;
  for (int i = 0; i < 1000 && !locked; i++) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    locked = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    if (!locked) usleep(20000);
  }
  close(fd);
  ASSERT_TRUE(locked);
  Outcome o = Scan(target);
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(Banner() + "Invalid or unaccessible file: " + base_ + "\n", o.out);
  fclose(w);  // end of input: velmo-sql rolls back and exits
  int status = 0;
  waitpid(pid, &status, 0);
  o = Scan(target);
  EXPECT_EQ(Report(target, 4, "* Alpha - 50%\n", 1), o.out);
}

TEST_F(VelmoE2eTest, AReadOnlyBaseAndAnUnreadableTargetForAnOrdinaryUser) {
  if (Shell("command -v setpriv").status != 0) GTEST_SKIP() << "setpriv is not available";
  std::string target = dir_.File("t.bin");
  WriteText(target, Le(kA1));
  std::string asUser = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  chmod(dir_.path().c_str(), 0777);  // the user may make the journal beside the base
  chmod(base_.c_str(), 0444);
  chmod(target.c_str(), 0644);
  Outcome o = Shell(asUser + exe_ + " " + target + " 2>&1");
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(Banner() + "Invalid or unaccessible file: " + base_ + "\n", o.out);

  chmod(base_.c_str(), 0666);
  chmod(target.c_str(), 0);
  o = Shell(asUser + exe_ + " " + target + " 2>&1");
  if (geteuid() == 0 || access(target.c_str(), R_OK) != 0) {
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(Banner() + "Unable open " + target + "\n", o.out);
  }
}

TEST_F(VelmoE2eTest, AKilledScanNeverSpoilsTheBase) {
  std::string target = dir_.File("big.bin");
  std::string body;
  for (int i = 0; i < 20000; i++) body += Le(kA1) + Le(kB1) + Le(kB2) + Be(kB3);
  WriteText(target, body);
  std::string expected = Scan(target).out;
  uint32_t seed = static_cast<uint32_t>(velmo_testing::EnvInt("VELMO_TEST_SEED", 7));
  int rounds = static_cast<int>(velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 20));
  for (int r = 0; r < rounds; r++) {
    seed = seed * 1103515245u + 12345u;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execl(exe_.c_str(), exe_.c_str(), target.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep((seed >> 8) % 20000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o = Scan(target);
    ASSERT_EQ(expected, o.out) << "after a kill in round " << r << " (seed " << seed << ")";
  }
}

// velmo-many over a small tree with two workers; every file gets its lines, and a file that
// cannot be scanned gets a line saying so.
TEST_F(VelmoE2eTest, ManyFilesWithTwoWorkers) {
  if (Shell("command -v parallel").status != 0) GTEST_SKIP() << "GNU parallel is not installed";
  std::string tree = dir_.File("tree");
  ASSERT_EQ(0, Shell("mkdir -p " + tree + "/sub").status);
  WriteText(tree + "/a.bin", "x" + Le(kA1) + Le(kA2));
  WriteText(tree + "/sub/b.bin", Be(kB1));
  WriteText(tree + "/sub/c.txt", "plain text");
  std::string kit = dir_.File("kit");
  ASSERT_EQ(0, Shell("mkdir " + kit + " && cp " + exe_ + " " + kit + "/velmo.elf && cp " + base_ +
                     " " + kit + "/velmo.ovl").status);
  std::string missing = dir_.File("missing.bin");
  Outcome o = Shell("printf '%s\\n' " + missing + " | VELMO_DIR=" + kit + " " + VELMO_MANY +
                    " -j 2 " + tree + " - | sort");
  EXPECT_EQ(0, o.status) << o.out;
  EXPECT_EQ(missing + "\t!File not found: " + missing + "\t\n" + tree + "/a.bin\tAlpha\t100\n" +
                tree + "/sub/b.bin\tBeta\t25\n" + tree + "/sub/c.txt\t-\t0\n",
            o.out);
  // The kit's own base was never touched: each worker scans with a copy.
  Outcome q = Shell(std::string(VELMO_SQL_TOOL) + " " + kit + "/velmo.ovl 'SELECT count(*) FROM ALG WHERE Q>0'");
  EXPECT_EQ("0\n", q.out);
}

// make install into a scratch prefix, then the installed command run by an ordinary user: it
// scans through a private copy of the executable and base, adds the user's own signatures, and
// leaves the installed files as they were.
TEST_F(VelmoE2eTest, InstalledCommandRunsAPerUserCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string prefix = dir_.File("prefix");
  Outcome o = Shell("cmake --install " + std::string(VELMO_BUILD_DIR) + " --prefix " + prefix + " 2>&1");
  ASSERT_EQ(0, o.status) << o.out;
  std::string home = dir_.File("home");
  ASSERT_EQ(0, Shell("mkdir -p " + home + "/.config/velmo && chown -R 65534:65534 " + home +
                     " && chmod -R a+rX " + prefix).status);
  std::string target = dir_.File("t.bin");
  WriteText(target, Le(kA1) + Be(kB1));
  chmod(target.c_str(), 0644);
  std::string installedBase = prefix + "/lib/velmo/velmo.ovl";
  std::vector<uint8_t> before = velmo_testing::ReadFileBytes(installedBase);
  std::string asUser = "env HOME=" + home + " setpriv --reuid=65534 --regid=65534 --clear-groups ";
  o = Shell(asUser + prefix + "/bin/velmo " + target + " 2>&1");
  EXPECT_EQ(0, o.status) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("File: " + target)) << o.out;
  EXPECT_TRUE(velmo_testing::FileExists(home + "/.local/share/velmo/velmo.ovl"));
  EXPECT_EQ(before, velmo_testing::ReadFileBytes(installedBase));

  // The user's own signature file joins the private base at the next run.
  WriteText(home + "/.config/velmo/mine.tsv", "My Cipher\t1\t0x" + std::string("a1b2c3d4") + "\n");
  chmod((home + "/.config/velmo/mine.tsv").c_str(), 0644);
  o = Shell(asUser + prefix + "/bin/velmo " + target + " 2>&1");
  EXPECT_NE(std::string::npos, o.out.find("* My Cipher - 100%")) << o.out;
  // A malformed line is refused and named; the scan does not run with a half-made base.
  WriteText(home + "/.config/velmo/bad.tsv", "Broken\t1\tnope\n");
  chmod((home + "/.config/velmo/bad.tsv").c_str(), 0644);
  o = Shell(asUser + prefix + "/bin/velmo " + target + " 2>&1");
  EXPECT_NE(0, o.status);
  EXPECT_NE(std::string::npos, o.out.find("bad.tsv:1:")) << o.out;
}

}  // namespace
