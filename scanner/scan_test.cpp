/*
 * Tests the scanner's number, path and MZ helpers directly, its driver velmoScanRun against an
 * in-memory base, and the built tool as a process. A driver test fills the fake base with ALG and
 * SIG rows, writes a target file, calls Run and checks the captured output, the recorded
 * statements or the hit counts. The fake base is shared by the whole process, so SetUp resets it,
 * and driver tests that loop over cases reset it again for each pass. CheckFake has to run before
 * such a reset, which wipes the recorded problems and counters.
 */
#include "scan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_base.h"
#include "velmo_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using velmo_fake::AlgRow;
using velmo_fake::SigRow;

// kBasePath is kExe with its last three characters replaced by "ovl", the rule that
// velmoScanBasePath follows.
constexpr const char* kExe = "/opt/velmo/bin/velmo.elf";
// The fake connect only records this path, so no base file has to exist there.
constexpr const char* kBasePath = "/opt/velmo/bin/velmo.ovl";

// The driver prints this line first even when it goes on to fail, so the expected texts for
// errors, usage and reports start with it.
std::string Banner() {
  return std::string("VELMO ") + VELMO_TOOL_VERSION +
         " - detection of cryptographic algorithms by their constants\n";
}

// Lowest byte first: 0x6A09E667 becomes 67 E6 09 6A. The casts to uint8_t drop the higher bits.
Bytes LittleEndian(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
// Highest byte first: 0x6A09E667 becomes 6A 09 E6 67.
Bytes BigEndian(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Joins the parts without padding, so a constant's offset is the sum of the sizes before it.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A constant as the base stores it: masked, as unsigned decimal text.
std::string Stored(uint32_t constant) {
  // XOR with the same mask undoes itself, so masking the stored number again gives back the
  // constant.
  return std::to_string(constant ^ VELMO_SIG_MASK);
}

// Builds a row in the order ID, VAL, SEQ. Tests that need a null or an oddly written VAL fill in
// the row by hand instead.
SigRow Sig(int id, uint32_t constant, int seq) {
  return {std::to_string(id), Stored(constant), std::to_string(seq)};
}

// A signature base and a file to scan.
struct Scenario {
  std::vector<AlgRow> alg;
  // VAL holds the masked text from Stored, while `file` holds the plain constants.
  std::vector<SigRow> sig;
  Bytes file;
};

struct RunResult {
  // The value velmoScanRun returned or, from RunTool, the exit code of the process, with -1 when
  // it did not exit normally.
  int status;
  std::string out;
};

class ScanTest : public ::testing::Test {
 protected:
  // The base outlives each test, so rows, hooks and recorded calls of an earlier one must be
  // cleared first.
  void SetUp() override { velmo_fake::Reset(); }

  void TearDown() override {
    // Passing 0 switches allocation failures off, so that a number set in one test does not reach
    // the next.
    velmoScanFailAlloc(0);
    CheckFake();
  }

  // The run used the calls properly and closed everything it opened.
  void CheckFake() {
    // The fake notes misuse as text and carries on; here each note becomes a test failure.
    for (const auto& problem : Base().problems) ADD_FAILURE() << "fake base: " << problem;
    EXPECT_EQ(0, Base().openConnections);
    EXPECT_EQ(0, Base().openTables);
    // A statement raises the depth while it runs and lowers it afterwards, so 0 means that none is
    // still running.
    EXPECT_EQ(0, Base().depth);
  }

  velmo_fake::Base& Base() { return velmo_fake::TheBase(); }

  // Replaces only the rows; hooks, flags and recorded calls in the base stay as they are.
  void Load(const Scenario& s) {
    Base().alg = s.alg;
    Base().sig = s.sig;
  }

  std::string Target(const std::string& name, const Bytes& bytes) {
    std::string path = dir_.File(name);
    velmo_testing::WriteFileBytes(path, bytes);
    return path;
  }

  // Runs the driver as `argv0 args...` with the executable at kExe, capturing its output.
  RunResult Run(std::vector<std::string> args, const char* argv0 = "velmo") {
    // argv will hold pointers into `words`, so `words` must be complete before they are taken and
    // must live until the driver returns.
    std::vector<std::string> words = {argv0};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // As in main, argv ends with a null pointer that argc does not count, which is why
    // words.size() is passed and not argv.size().
    argv.push_back(nullptr);
    char* zOut = nullptr;
    size_t nOut = 0;
    FILE* pOut = open_memstream(&zOut, &nOut);
    int status = velmoScanRun(int(words.size()), argv.data(), kExe, pOut);
    // open_memstream brings zOut and nOut up to date only on a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller, who releases it with
    // free.
    fclose(pOut);
    RunResult r{status, std::string(zOut, nOut)};
    free(zOut);
    return r;
  }

  // Output of a run over `path` of `size` bytes whose analysis printed `middle`.
  static std::string Analysis(const std::string& path, size_t size, const std::string& middle) {
    // The driver goes on printing on the "analyzing... " line, so `middle` starts with whatever
    // follows there, such as "done", "aborted" or an internal error.
    return Banner() + "File: " + path + ", " + std::to_string(size) + " byte(s)\n\nanalyzing... " +
           middle;
  }

  // gtest creates a new fixture object for each test, so no two tests share this one.
  velmo_testing::TempDir dir_;
};

// ---- Numbers and paths ----

TEST(ScanDecimalTest, ConvertsLikeTheBaseExpects) {
  // The conversion skips leading white space, takes at most one sign and reads digits up to the
  // first other character. Without a digit at that point the result is 0, as for "- 1" and "+-1";
  // "0x10" stops after its leading 0.
  struct Case {
    const char* text;
    // Results are taken modulo 2^32, also with a minus sign: the digits of "-4294967297" wrap to
    // 1, which is negated to 0xFFFFFFFF.
    uint32_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"  \t\n\v\f\r42", 42},
      {"+42", 42},
      {"-42", 0u - 42u},
      {"-1", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0},             // wraps modulo 2^32
      {"99999999999", 1215752191u},  // 99999999999 mod 2^32
      {"-4294967297", 0xFFFFFFFFu},
      {"2147483648", 0x80000000u},
      {"-2147483648", 0x80000000u},
      {"12abc", 12},
      {"1 2", 1},
      {"", 0},
      {"   ", 0},
      {"abc", 0},
      {"-", 0},
      {"+-1", 0},
      {"- 1", 0},
      {"--1", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, velmoScanDecimal(c.text));
  }
  // A null text gives the same 0 as an empty one.
  EXPECT_EQ(0u, velmoScanDecimal(nullptr));
  // velmoScanInt reads the same 32 bits as a signed number. For "-2147483649" the digits give
  // 0x80000001, whose negation is 0x7FFFFFFF, or INT32_MAX.
  EXPECT_EQ(-1, velmoScanInt("4294967295"));
  EXPECT_EQ(INT32_MIN, velmoScanInt("2147483648"));
  EXPECT_EQ(INT32_MAX, velmoScanInt("-2147483649"));
  EXPECT_EQ(-7, velmoScanInt(" -7"));
}

TEST(ScanPathTest, BasePathReplacesTheLastThreeCharacters) {
  // The rule counts characters and does not look for a dot: "velmo" loses "lmo" and becomes
  // "veovl". A path of three characters or fewer turns into just "ovl".
  struct Case {
    std::string exe;
    std::string base;
  } cases[] = {
      {"/opt/velmo/bin/velmo.elf", "/opt/velmo/bin/velmo.ovl"},
      {"/usr/local/bin/velmo", "/usr/local/bin/veovl"},  // no extension: still three characters
      {"X:\\tools\\scan.exe", "X:\\tools\\scan.ovl"},
      {"abc", "ovl"},
      {"ab", "ovl"},
      {"", "ovl"},
      {"/" + std::string(10000, 'd') + "/velmo.elf", "/" + std::string(10000, 'd') + "/velmo.ovl"},
  };
  for (const auto& c : cases) {
    // One case is over 10000 characters long, so only its start goes into the trace.
    SCOPED_TRACE(c.exe.substr(0, 40));
    // The caller owns the returned text and gives it back through velmoScanFree.
    char* zBase = nullptr;
    ASSERT_RC(VELMO_OK, velmoScanBasePath(c.exe.c_str(), &zBase));
    EXPECT_EQ(c.base, zBase);
    velmoScanFree(zBase);
  }
}

TEST(ScanPathTest, ReadsLinksOfAnyLength) {
  velmo_testing::TempDir dir;
  // The long target checks that the text of the link comes back whole, not cut off at some buffer
  // size.
  std::string target = "/" + std::string(3000, 'x') + "/velmo.elf";  // need not exist
  std::string link = dir.File("velmo");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  char* z = nullptr;
  ASSERT_RC(VELMO_OK, velmoScanReadLink(link.c_str(), &z));
  EXPECT_EQ(target, z);
  velmoScanFree(z);

  // On Linux this link leads to the running test program; the standard library's reading of it
  // serves as the expected value.
  ASSERT_RC(VELMO_OK, velmoScanReadLink("/proc/self/exe", &z));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").string(), z);
  velmoScanFree(z);

  // Starting from a pointer that is not null shows that a failed call sets the output to null
  // itself.
  z = reinterpret_cast<char*>(1);
  EXPECT_RC(VELMO_OPEN_FAILED, velmoScanReadLink(dir.File("missing").c_str(), &z));
  EXPECT_EQ(nullptr, z);
}

TEST(ScanMzTest, OnlyMThenZIsAnMzFile) {
  struct Case {
    Bytes bytes;
    // The size is passed apart from the bytes, so a case can claim fewer bytes for the file than
    // the array holds.
    int64_t size;
    bool notMz;
  } cases[] = {
      {{'M', 'Z', 0x90, 0}, 4, false},
      {{'M', 'Z'}, 2, false},
      {{'Z', 'M', 0x90, 0}, 4, true},
      {{'M', 'z', 0x90, 0}, 4, true},
      {{'m', 'Z', 0x90, 0}, 4, true},
      {{'M', 'Z'}, 1, true},  // one byte long: the "Z" lies behind the end
      {{'M', 'Z'}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes from " << c.bytes[0] << c.bytes[1]);
    EXPECT_EQ(c.notMz, velmoScanNotMz(c.bytes.data(), c.size));
  }
}

// ---- The driver: base and file failures ----

TEST_F(ScanTest, BaseThatCannotBeOpenedOrResetEndsWithStatusOne) {
  struct Case {
    const char* what;
    // Applied after Reset, which would otherwise wipe the failure it sets up.
    std::function<void(velmo_fake::Base&)> setUp;
  } cases[] = {
      {"no base", [](velmo_fake::Base& b) { b.connectFails = true; }},
      {"no ALG table", [](velmo_fake::Base& b) { b.hasAlg = false; }},
      {"reset fails",
       [](velmo_fake::Base& b) {
         // Only the reset statement fails. The connection has been made by then and must still be
         // closed, which CheckFake verifies.
         b.failWith = [](const std::string& sql) {
           return sql == "update ALG set Q=0" ? VELMO_DB_LOCKED : VELMO_OK;
         };
       }},
  };
  for (const auto& c : cases) {
    // The base is opened and reset before a missing argument is reported, so message and status
    // are the same with and without a file.
    for (bool withFile : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (withFile ? ", with a file" : ", no argument"));
      velmo_fake::Reset();
      c.setUp(Base());
      RunResult r = Run(withFile ? std::vector<std::string>{Target("t", {1, 2, 3, 4})}
                                 : std::vector<std::string>{});
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(Banner() + "Invalid or unaccessible file: " + kBasePath + "\n", r.out);
      ASSERT_FALSE(Base().calls.empty());
      EXPECT_EQ("connect", Base().calls[0].what);
      EXPECT_EQ(kBasePath, Base().calls[0].text);
      EXPECT_LE(velmo_fake::Statements().size(), 1u);  // at most the reset was tried
      // The next pass resets the base, so its problems and counters have to be checked here, not
      // only in TearDown.
      CheckFake();
    }
  }
}

TEST_F(ScanTest, UnknownExecutablePathOpensNoBase) {
  // Run would pass kExe, so this test calls the driver itself with a null executable path. The
  // base name shrinks to "ovl", and no connection is even tried.
  char zName[] = "velmo";
  char zFile[] = "file";
  char* argv[] = {zName, zFile, nullptr};
  char* zOut = nullptr;
  size_t nOut = 0;
  FILE* pOut = open_memstream(&zOut, &nOut);
  EXPECT_EQ(1, velmoScanRun(2, argv, nullptr, pOut));
  fclose(pOut);
  EXPECT_EQ(Banner() + "Invalid or unaccessible file: ovl\n", std::string(zOut, nOut));
  free(zOut);
  EXPECT_TRUE(Base().calls.empty());
}

TEST_F(ScanTest, NoArgumentPrintsUsageAfterResettingTheBase) {
  // The count of 5 plays the part of an earlier run's result; it must be 0 afterwards although no
  // file is scanned.
  Base().alg = {{"1", "SHA-256", 5}};
  RunResult r = Run({}, "./bin/velmo");
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(Banner() +
                "usage: ./bin/velmo filename\n\nMore details about VELMO and its usage may be "
                "found on Web site\nat " +
                VELMO_HOME_PAGE + ". Updates may also be found there.\n",
            r.out);
  EXPECT_EQ(0, Base().alg[0].q);
  EXPECT_EQ(std::vector<std::string>{"update ALG set Q=0"}, velmo_fake::Statements());
  // Call 0 is the connect, so the reset is call 1.
  EXPECT_EQ("run_fmt", Base().calls[1].what);
  EXPECT_EQ("disconnect", Base().calls.back().what);
}

TEST_F(ScanTest, TargetFailuresPrintTheirMessageAndEndWithStatusZero) {
  std::string missing = dir_.File("missing");
  std::string directory = dir_.path();
  // The driver asks for 8 bytes more than the file holds, hence the 108 in the message for these
  // 100.
  std::string hundred = Target("hundred", Bytes(100, 0x90));
  struct Case {
    std::string path;
    int failAlloc;  // the driver allocates the base path first, then the file buffer
    std::string message;
  } cases[] = {
      {missing, 0, "File not found: " + missing + "\n"},
      {directory, 0, "Unable open " + directory + "\n"},
      {hundred, 2, "Insufficient memory to read file (requested 108 bytes)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    velmo_fake::Reset();
    // This row would match the file of 0x90 bytes, so a scan that started in spite of the failure
    // would show up as further statements.
    Base().sig = {Sig(1, 0x90909090, 1)};
    velmoScanFailAlloc(c.failAlloc);
    RunResult r = Run({c.path, "ignored"});
    // Trouble with the target file still ends with status 0; the tests expect 1 for a base that
    // fails and 2 for a missing argument.
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Banner() + c.message, r.out);
    EXPECT_EQ(std::vector<std::string>{"update ALG set Q=0"}, velmo_fake::Statements());
    EXPECT_EQ("disconnect", Base().calls.back().what);
    CheckFake();
  }
}

TEST_F(ScanTest, UnknownBaseFormatAbortsWithNone) {
  // Without the table the SIG query fails with VELMO_LOGIC. The reset has already cleared the old
  // count of 3, and the expected list shows that no ALG query follows.
  Base().hasSig = false;
  Base().alg = {{"1", "SHA-256", 3}};
  std::string path = Target("t", LittleEndian(0x6A09E667));
  RunResult r = Run({path});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Analysis(path, 4,
                     "aborted, unknown base format\n* none\n\ntotal 0 algorithm(s) recognized\n"),
            r.out);
  EXPECT_EQ((std::vector<std::string>{"update ALG set Q=0",
                                      "select  ID,VAL,SEQ from SIG order by ID,SEQ;"}),
            velmo_fake::Statements());
}

// ---- The driver: matching and report ----

// Four algorithms in the ALG table's natural order, which is neither by ID, name nor share:
// Zeta finds 2 of 4 constants (50%), Alpha 11 of 11 (100%), Mid 1 of 3 (34%), Unfound 0 of 2.
Scenario ThreeAlgorithms() {
  Scenario s;
  s.alg = {{"9", "Zeta", 0}, {"2", "Alpha", 0}, {"4", "Mid", 0}, {"7", "Unfound", 0}};
  Bytes file = {0x7F, 'E', 'L', 'F'};
  auto add = [&](int id, int nFound, int nTotal) {
    for (int k = 0; k < nTotal; k++) {
      // Each ID has a range of 0x10000 values and k adds at most 10 * 0x101, so no two constants
      // are equal. ID 9 with k = 1 gives 0x3C090102.
      uint32_t constant = 0x3C000000u + uint32_t(id) * 0x10000u + uint32_t(k) * 0x101u + 1;
      s.sig.push_back(Sig(id, constant, k + 1));
      // The first nFound constants go into the file, each taking 6 bytes together with its two
      // filler bytes. SecondRunIsNotInfluencedByTheFirst relies on this spacing.
      if (k < nFound) file = Concat({file, LittleEndian(constant), {0x90, 0x90}});
    }
  };
  add(9, 2, 4);
  add(2, 11, 11);
  add(4, 1, 3);
  add(7, 0, 2);
  s.file = file;
  return s;
}

// Mid's 1 of 3 is 33.3% and is expected rounded up, as 34%. Unfound has no hits and does not
// appear.
const char kThreeAlgorithmsReport[] =
    "done\n\nresults:\n* Zeta - 50%\n* Alpha - 100%\n* Mid - 34%\n\ntotal 3 algorithm(s) "
    "recognized\n";

TEST_F(ScanTest, ReportsEachAlgorithmWithItsShareInNaturalOrder) {
  Scenario s = ThreeAlgorithms();
  Load(s);
  std::string path = Target("t", s.file);
  RunResult r = Run({path});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Analysis(path, s.file.size(), kThreeAlgorithmsReport), r.out);

  // The statements in order: the hit updates nest inside the SIG query (rows by ID, then SEQ),
  // the count queries inside the ALG query, each table released before the next row.
  std::vector<std::string> expected = {"update ALG set Q=0",
                                       "select  ID,VAL,SEQ from SIG order by ID,SEQ;"};
  // One update is sent for each constant found, so Alpha's 11 constants give 11 identical
  // statements.
  for (int i = 0; i < 11; i++) expected.push_back("update ALG set Q=Q+1 where ID=2");
  expected.push_back("update ALG set Q=Q+1 where ID=4");
  expected.push_back("update ALG set Q=Q+1 where ID=9");
  expected.push_back("update ALG set Q=Q+1 where ID=9");
  expected.push_back("select  ID,NAME,Q from ALG where Q>0;");
  // The count queries follow the order of the ALG rows, not the sorted IDs of the SIG query.
  for (const char* id : {"9", "2", "4"}) {
    expected.push_back(std::string("select count(*) from SIG where ID=") + id);
  }
  EXPECT_EQ(expected, velmo_fake::Statements());
  std::vector<std::string> kinds;
  for (const auto& call : Base().calls) {
    // These calls come from inside a row callback, where the fake's depth is 1. The reset and the
    // two outer queries run at depth 0.
    bool nested = call.text.rfind("update ALG set Q=Q+1", 0) == 0 ||
                  call.text.rfind("select count", 0) == 0 || call.what == "release_table";
    EXPECT_EQ(nested ? 1 : 0, call.depth) << call.what << " " << call.text;
    // Leaving out the connect and disconnect puts the reset at position 0 of `kinds`.
    if (call.what != "connect" && call.what != "disconnect") kinds.push_back(call.what);
  }
  EXPECT_EQ("run_fmt", kinds[0]);
  EXPECT_EQ("run", kinds[1]);
  EXPECT_EQ("run_fmt", kinds[2]);
  // Positions 2 to 15 are the 14 hit updates, 11 for Alpha, 1 for Mid and 2 for Zeta, so the ALG
  // query comes at 16.
  EXPECT_EQ("run", kinds[16]);
  EXPECT_EQ("get_table", kinds[17]);
  EXPECT_EQ("release_table", kinds[18]);
  EXPECT_EQ("disconnect", Base().calls.back().what);
}

TEST_F(ScanTest, NoHitsOrNoConstantsPrintNone) {
  for (bool withConstants : {false, true}) {
    SCOPED_TRACE(withConstants);
    velmo_fake::Reset();
    Base().alg = {{"1", "SHA-256", 4}};  // a count left from an earlier run
    // Without these rows SIG exists but is empty, which must give the normal report and not the
    // message about an unknown format.
    if (withConstants) Base().sig = {Sig(1, 0x6A09E667, 1), Sig(1, 0xBB67AE85, 2)};
    std::string path = Target("t", Bytes(64, 0xCC));
    RunResult r = Run({path});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Analysis(path, 64, "done\n\nresults:\n* none\n\ntotal 0 algorithm(s) recognized\n"),
              r.out);
    CheckFake();
  }
}

// Which files count a constant: the byte order it appears in and the MZ rule.
TEST_F(ScanTest, BigEndianConstantsCountOnlyOutsideMzFiles) {
  // After an MZ start only the little-endian form 67 E6 09 6A counts. In other files 6A 09 E6 67
  // counts too, at the first offset as well as the last.
  const uint32_t c = 0x6A09E667;
  struct Case {
    const char* what;
    Bytes file;
    bool counted;
  } cases[] = {
      {"little-endian, MZ file", Concat({{'M', 'Z', 0x90, 0x00}, LittleEndian(c)}), true},
      {"big-endian, MZ file", Concat({{'M', 'Z', 0x90, 0x00}, BigEndian(c)}), false},
      {"big-endian, ZM file", Concat({{'Z', 'M', 0x90, 0x00}, BigEndian(c)}), true},
      {"big-endian, Mz file", Concat({{'M', 'z', 0x90, 0x00}, BigEndian(c)}), true},
      {"big-endian at the very start", Concat({BigEndian(c), {0x90}}), true},
      {"big-endian at the very end", Concat({{0x90}, BigEndian(c)}), true},
      {"cut one byte short", Concat({{0x90}, Bytes{0x6A, 0x09, 0xE6}}), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    velmo_fake::Reset();
    Base().alg = {{"1", "SHA-256", 0}};
    Base().sig = {Sig(1, c, 1)};
    RunResult r = Run({Target("t", k.file)});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(k.counted ? 1 : 0, Base().alg[0].q);
    CheckFake();
  }
}

// The file is cut short after it is loaded, before matching starts: the scan carries on with
// zeros in place of the lost bytes, reports the size it was given, and counts only what is left.
TEST_F(ScanTest, FileTruncatedDuringTheScanIsMatchedAsZeros) {
  velmo_testing::RunInChild([this] {
    const uint32_t kEarly = 0x6A09E667;
    const uint32_t kLate = 0xBB67AE85;
    // kEarly sits at offset 4 and kLate at 4 + 4 + 20480 = 20488, so cutting the file to 4096
    // bytes keeps the first and loses the second.
    Bytes file = Concat({{0x7F, 'E', 'L', 'F'}, LittleEndian(kEarly), Bytes(5 * 4096, 0x90),
                         LittleEndian(kLate), Bytes(5 * 4096, 0x90)});
    std::string path = Target("t", file);
    Base().alg = {{"1", "Early", 0}, {"2", "Late", 0}};
    Base().sig = {Sig(1, kEarly, 1), Sig(2, kLate, 1)};
    // The fake calls this hook before it runs a statement, and the file is already loaded when the
    // SIG query arrives. Returning 0 lets the query go on.
    Base().failWith = [&](const std::string& sql) {
      if (sql.rfind("select  ID,VAL,SEQ", 0) == 0) {
        EXPECT_EQ(0, truncate(path.c_str(), 4096));
      }
      return 0;
    };
    RunResult r = Run({path});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Analysis(path, file.size(),
                       "done\n\nresults:\n* Early - 100%\n\ntotal 1 algorithm(s) recognized\n"),
              r.out);
    // Without a real cut, the missing "Late" would have some other cause.
    EXPECT_EQ(4096, velmo_testing::FileSize(path));
  });
}

// Files of 0 to 2 bytes have no whole window: nothing is found in the bytes behind their end, not
// even the constants that those zero bytes would make.
TEST_F(ScanTest, TinyFilesMatchNothingBehindTheirEnd) {
  struct Case {
    Bytes file;
  } cases[] = {{{}}, {{'M'}}, {{'M', 'Z'}}, {{0x00, 0x00, 0x00}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file.size());
    velmo_fake::Reset();
    Base().alg = {{"1", "Zeros", 0}};
    // If zero bytes behind the end were read, "M" would match as 0x4D or 0x4D000000 depending on
    // the byte order, "MZ" as 0x5A4D, and three zero bytes as 0.
    Base().sig = {Sig(1, 0, 1), Sig(1, 'M', 2), Sig(1, 0x5A4D, 3), Sig(1, 0x4D000000, 4)};
    std::string path = Target("t", k.file);
    RunResult r = Run({path});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Analysis(path, k.file.size(),
                       "done\n\nresults:\n* none\n\ntotal 0 algorithm(s) recognized\n"),
              r.out);
    CheckFake();
  }
}

TEST_F(ScanTest, EachSigRowCountsAtMostOnce) {
  const uint32_t c = 0x67452301;
  // c three times little-endian and once big-endian; a second row of the same value also counts.
  Bytes file = Concat({LittleEndian(c), LittleEndian(c), {0}, BigEndian(c), LittleEndian(c)});
  Base().alg = {{"3", "MD5", 0}, {"5", "Other", 0}};
  // MD5 finds 1 of its 4 rows, 25%, and Other finds both of its equal rows, 100%.
  Base().sig = {Sig(3, c, 1),          Sig(3, 0x01020304, 2), Sig(3, 0x05060708, 3),
                Sig(3, 0x0A0B0C0D, 4), Sig(5, c, 1),          Sig(5, c, 2)};
  RunResult r = Run({Target("t", file)});
  EXPECT_EQ(1, Base().alg[0].q);
  EXPECT_EQ(2, Base().alg[1].q);
  EXPECT_NE(std::string::npos, r.out.find("* MD5 - 25%\n* Other - 100%\n\ntotal 2 "));
}

TEST_F(ScanTest, SignedAndUnsignedTextsOfAValueMatchTheSameBytes) {
  const uint32_t c = 0xC3D2E1F0;
  uint32_t stored = c ^ VELMO_SIG_MASK;
  Base().alg = {{"1", "SHA-1", 0}};
  // All four texts convert to the same 32 bits: written as unsigned, as signed, with blanks, a
  // sign and trailing letters, and with 2^32 added.
  Base().sig = {{"1", std::to_string(stored), "1"},
                {"1", std::to_string(int64_t(int32_t(stored))), "2"},
                {"1", "  +" + std::to_string(stored) + "junk", "3"},
                {"1", std::to_string(int64_t(stored) + (int64_t(1) << 32)), "4"}};
  RunResult r = Run({Target("t", LittleEndian(c))});
  EXPECT_EQ(4, Base().alg[0].q);
}

TEST_F(ScanTest, FailedHitUpdatePrintsInternalErrorAndMatchingGoesOn) {
  Scenario s = ThreeAlgorithms();
  Load(s);
  // Rows arrive by ID, so Mid's update for ID 4 fails first and raises nFailed to 1. The first
  // update for ID 9 then fails too, and the second one finds nFailed at 2 and succeeds.
  int nFailed = 0;
  Base().failWith = [&](const std::string& sql) {
    // Fail Mid's only hit and the first of Zeta's two.
    bool fail = sql == "update ALG set Q=Q+1 where ID=4" ||
                (sql == "update ALG set Q=Q+1 where ID=9" && nFailed == 1);
    if (fail) nFailed++;
    return fail ? VELMO_DB_LOCKED : VELMO_OK;
  };
  std::string path = Target("t", s.file);
  RunResult r = Run({path});
  EXPECT_EQ(2, nFailed);
  // A failed update leaves Q as it was: Zeta keeps 1 of 4, or 25%, and Mid with no hit drops out
  // of the report.
  EXPECT_EQ(Analysis(path, s.file.size(),
                     "internal error #1\ninternal error #1\ndone\n\nresults:\n* Zeta - 25%\n* "
                     "Alpha - 100%\n\ntotal 2 algorithm(s) recognized\n"),
            r.out);
}

TEST_F(ScanTest, NullValuesNeitherCrashNorCount) {
  const uint32_t c = 0x6A09E667;
  Base().alg = {{"1", std::nullopt, 0}, {"2", "Named", 0}};
  // Two rows carry Named's ID but only the one with a VAL can match. The count query includes
  // both, hence 50%. A missing SEQ does not stop a row from counting.
  Base().sig = {{std::nullopt, Stored(c), "1"},  // no ID: skipped
                {"2", std::nullopt, "1"},        // no VAL: skipped
                {"2", Stored(c), std::nullopt},
                {"1", Stored(c), "2"}};
  std::string path = Target("t", LittleEndian(c));
  RunResult r = Run({path});
  EXPECT_EQ(Analysis(path, 4,
                     "done\n\nresults:\n* (unnamed) - 100%\n* Named - 50%\n\ntotal 2 "
                     "algorithm(s) recognized\n"),
            r.out);
  EXPECT_EQ(2u, velmo_fake::CallsStartingWith("update ALG set Q=Q+1").size());
}

TEST_F(ScanTest, SecondRunIsNotInfluencedByTheFirst) {
  Scenario s = ThreeAlgorithms();
  Load(s);
  std::string first = Target("first", s.file);
  RunResult r1 = Run({first});
  EXPECT_EQ(Analysis(first, s.file.size(), kThreeAlgorithmsReport), r1.out);
  // The second file holds only Mid's constant.
  std::string second =
      Target("second", Bytes(s.file.begin() + 4 + 13 * 6, s.file.begin() + 4 + 14 * 6));
  // There is no Reset in between, so the counts of the first run are still in ALG until this run
  // clears them. The slice skips 4 header bytes and 13 constants of 6 bytes, so it covers bytes 82
  // to 87 of the first file.
  RunResult r2 = Run({second});
  EXPECT_EQ(
      Analysis(second, 6, "done\n\nresults:\n* Mid - 34%\n\ntotal 1 algorithm(s) recognized\n"),
      r2.out);
}

// Every allocation of a run fails in turn: each run ends cleanly, with the normal output when
// only the file's index was lost (the plain search takes over), or with the failure's message.
TEST_F(ScanTest, EveryAllocationFailureIsHandled) {
  Scenario s = ThreeAlgorithms();
  std::string path = Target("t", s.file);
  std::string normal = Analysis(path, s.file.size(), kThreeAlgorithmsReport);
  int nth = 1;
  // nth is the number of the allocation that fails. The loop has no fixed end: it stops at the
  // first run that finishes without reaching that number.
  for (;; nth++) {
    SCOPED_TRACE(nth);
    velmo_fake::Reset();
    Load(s);
    velmoScanFailAlloc(nth);
    RunResult r = Run({path});
    if (!velmoScanAllocFailed()) {
      EXPECT_EQ(normal, r.out);
      break;
    }
    if (r.status == 1) {
      EXPECT_EQ(Banner() + "Invalid or unaccessible file: " + kBasePath + "\n", r.out);
    } else if (r.out.find("Insufficient memory") != std::string::npos) {
      EXPECT_EQ(Banner() + "Insufficient memory to read file (requested " +
                    std::to_string(s.file.size() + 8) + " bytes)\n",
                r.out);
    } else {
      EXPECT_EQ(normal, r.out);
    }
    CheckFake();
  }
  // Seven allocations, each failed once, make the eighth pass the first that can finish
  // undisturbed.
  EXPECT_GE(nth, 8);  // base path, file buffer and the index's five blocks were all tried
}

// ---- The tool as a process ----

RunResult RunTool(const std::string& command) {
  // popen hands the command to a shell, so it may contain an environment setting or 2>&1, and
  // paths in it need quotes.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the process and returns a wait status, from which the exit code has to be
  // extracted.
  int wstatus = pclose(pipe);
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, out};
}

TEST(ScanToolTest, MainFindsTheBaseBesideTheResolvedExecutable) {
  velmo_testing::TempDir dir;
  std::string link = dir.File("velmo");
  // The tool is started through a link in another directory, yet the base path must follow the
  // real file.
  ASSERT_EQ(0, symlink(VELMO_FAKE_TOOL, link.c_str()));
  std::string real = std::filesystem::canonical(VELMO_FAKE_TOOL).string();
  std::string base = real.substr(0, real.size() - 3) + "ovl";

  // The test cannot reach the fake inside another process, so it makes the connect fail through
  // this variable.
  RunResult r = RunTool("VELMO_FAKE_CONNECT_FAILS=1 '" + link + "' somefile");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(Banner() + "Invalid or unaccessible file: " + base + "\n", r.out);

  r = RunTool("'" + link + "'");
  EXPECT_EQ(2, r.status);
  // The usage text names the tool as it was called, by the link and not the resolved path. Only
  // the start of the output is compared.
  EXPECT_EQ(0u, r.out.find(Banner() + "usage: " + link + " filename\n"));

  std::string missing = dir.File("missing");
  // Joining standard error to the output makes any extra text written there break the comparison.
  r = RunTool("'" + link + "' '" + missing + "' 2>&1");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Banner() + "File not found: " + missing + "\n", r.out);
}

}  // namespace
