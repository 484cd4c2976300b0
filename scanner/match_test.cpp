#include "match.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <vector>

#include "velmo.h"
#include "velmo_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests put this byte behind a buffer's end, where a search must never look.
constexpr uint32_t kPadding = 0xA5A5A5A5;

uint32_t WindowAt(const Bytes& buf, size_t i) {
  return uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8 | uint32_t(buf[i + 2]) << 16 |
         uint32_t(buf[i + 3]) << 24;
}

// The model: every whole window's little-endian value, sorted.
struct WindowSet {
  std::vector<uint32_t> values;
  size_t count(uint32_t v) const { return std::binary_search(values.begin(), values.end(), v); }
};

WindowSet WindowValues(const Bytes& buf) {
  WindowSet set;
  for (size_t i = 0; i + 4 <= buf.size(); i++) set.values.push_back(WindowAt(buf, i));
  std::sort(set.values.begin(), set.values.end());
  return set;
}

// Values worth asking about: the windows at the very start and end and at random places, each
// also plus one and byte-swapped, the values that a search running past the end would see (the
// last 1-3 bytes followed by zeros), and random ones.
std::vector<uint32_t> Questions(const Bytes& buf, std::mt19937& rng) {
  std::vector<uint32_t> windows;
  if (buf.size() >= 4) {
    size_t nWindow = buf.size() - 3;
    for (size_t i = 0; i < nWindow && i < 3; i++) windows.push_back(WindowAt(buf, i));
    for (size_t i = nWindow > 3 ? nWindow - 3 : 0; i < nWindow; i++) {
      windows.push_back(WindowAt(buf, i));
    }
    for (int k = 0; k < 100; k++) windows.push_back(WindowAt(buf, rng() % nWindow));
  }
  std::vector<uint32_t> values;
  for (uint32_t v : windows) {
    values.push_back(v);
    values.push_back(v + 1);
    values.push_back(velmoMatchSwap(v));
  }
  for (size_t tail = 1; tail <= 3 && tail <= buf.size(); tail++) {
    uint32_t v = 0;
    for (size_t k = 0; k < tail; k++) v |= uint32_t(buf[buf.size() - tail + k]) << (8 * k);
    values.push_back(v);
    values.push_back(v | (kPadding << (8 * tail)));
  }
  for (int i = 0; i < 64; i++) values.push_back(rng());
  return values;
}

// A buffer of n bytes drawn from an alphabet of `nSymbol` byte values: small alphabets give the
// huge buckets and repeated windows that machine code has.
Bytes RandomBuffer(std::mt19937& rng, size_t n, int nSymbol) {
  Bytes buf(n);
  for (auto& b : buf) b = uint8_t(rng() % uint32_t(nSymbol) * (256 / nSymbol));
  return buf;
}

// Every index built in its scope is built by nPart parts, each with a thread, taking the buffer's
// chunks in turn.
struct ForcedParts {
  explicit ForcedParts(int nPart) { velmoMatchForceParts(nPart); }
  ~ForcedParts() { velmoMatchForceParts(0); }
};

struct ForcedWidth {
  explicit ForcedWidth(int width) { velmoMatchForceWidth(width); }
  ~ForcedWidth() { velmoMatchForceWidth(-1); }
};

// Checks the plain search and the index against the model on every question: the index built by
// one part (as for a small buffer) with each width of pass the CPU has (one window at a time,
// eight with AVX2, eight with AVX-512; lookups then compare one key or sixteen at a time), and by
// three parts, which share a buffer of several chunks (256 KiB each) and leave a smaller one to
// whichever takes its only chunk.
// With everyWindow, the index is also asked about every window of the buffer: a key lost anywhere
// (in a slice, when slices are merged, or on the edge of two chunks taken by different parts)
// shows.
void ExpectAgreement(const Bytes& buf, std::mt19937& rng, bool everyWindow = false) {
  WindowSet model = WindowValues(buf);
  // The buffer is followed by non-zero bytes, so a search that reads past the end shows.
  Bytes padded = buf;
  padded.insert(padded.end(), 8, uint8_t(kPadding));
  std::vector<uint32_t> questions = Questions(buf, rng);
  for (int run = 0; run < 4; run++) {
    int nPart = run < 3 ? 1 : 3;
    ForcedParts parts(nPart);
    ForcedWidth width(run < 3 ? run : -1);
    MatchIndex* pIndex = nullptr;
    ASSERT_RC(VELMO_OK, velmoMatchIndexBuild(padded.data(), int64_t(buf.size()), -1, &pIndex));
    for (size_t i = 0; everyWindow && i + 4 <= buf.size(); i++) {
      ASSERT_TRUE(velmoMatchIndexHas(pIndex, WindowAt(buf, i))) << "window at " << i;
    }
    for (uint32_t v : questions) {
      bool expected = model.count(v) > 0;
      ASSERT_EQ(expected, velmoMatchPlain(padded.data(), int64_t(buf.size()), v))
          << "plain search, value " << std::hex << v << std::dec << ", size " << buf.size();
      ASSERT_EQ(expected, velmoMatchIndexHas(pIndex, v))
          << "index in " << nPart << " part(s), run " << run << ", value " << std::hex << v << std::dec
          << ", size " << buf.size();
    }
    velmoMatchIndexFree(pIndex);
  }
}

TEST(MatchTest, TinyBuffersAgreeWithModel) {
  std::mt19937 rng(uint32_t(velmo_testing::EnvInt("VELMO_TEST_SEED", 1)));
  for (size_t n = 0; n <= 9; n++) {
    for (int round = 0; round < 50; round++) {
      SCOPED_TRACE(testing::Message() << "size " << n << ", round " << round);
      ExpectAgreement(RandomBuffer(rng, n, round % 2 ? 2 : 256), rng);
    }
  }
}

TEST(MatchTest, RandomBuffersAgreeWithModel) {
  std::mt19937 rng(uint32_t(velmo_testing::EnvInt("VELMO_TEST_SEED", 1)));
  int64_t rounds = velmo_testing::EnvInt("VELMO_TEST_ROUNDS", 12);
  const int kAlphabets[] = {2, 4, 16, 256};
  for (int64_t round = 0; round < rounds; round++) {
    size_t n = 4 + rng() % 200000;
    int nSymbol = kAlphabets[round % 4];
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ", size " << n << ", alphabet " << nSymbol);
    ExpectAgreement(RandomBuffer(rng, n, nSymbol), rng);
  }
}

TEST(MatchTest, WindowsAtTheVeryStartAndEndAreFound) {
  Bytes buf(1000, 0x90);
  const uint8_t kHead[4] = {0x67, 0xE6, 0x09, 0x6A};
  const uint8_t kTail[4] = {0x85, 0xAE, 0x67, 0xBB};
  std::copy(kHead, kHead + 4, buf.begin());
  std::copy(kTail, kTail + 4, buf.end() - 4);
  Matcher m;
  velmoMatcherInit(&m, buf.data(), int64_t(buf.size()));
  EXPECT_TRUE(velmoMatcherContains(&m, 0x6A09E667, false));
  EXPECT_TRUE(velmoMatcherContains(&m, 0xBB67AE85, false));
  EXPECT_TRUE(velmoMatchPlain(buf.data(), int64_t(buf.size()), 0x6A09E667));
  EXPECT_TRUE(velmoMatchPlain(buf.data(), int64_t(buf.size()), 0xBB67AE85));
  // One byte shorter, the last window is gone, although the bytes behind the end still hold it.
  EXPECT_FALSE(velmoMatchPlain(buf.data(), int64_t(buf.size()) - 1, 0xBB67AE85));
  Matcher shorter;
  velmoMatcherInit(&shorter, buf.data(), int64_t(buf.size()) - 1);
  EXPECT_FALSE(velmoMatcherContains(&shorter, 0xBB67AE85, true));
  velmoMatcherClear(&shorter);
  velmoMatcherClear(&m);
}

TEST(MatchTest, BothOrdersFindsBigEndianOnlyWhenAsked) {
  const Bytes buf = {0x00, 0x6A, 0x09, 0xE6, 0x67, 0x00};  // 0x6A09E667 big-endian
  Matcher m;
  velmoMatcherInit(&m, buf.data(), int64_t(buf.size()));
  EXPECT_FALSE(velmoMatcherContains(&m, 0x6A09E667, false));
  EXPECT_TRUE(velmoMatcherContains(&m, 0x6A09E667, true));
  EXPECT_TRUE(velmoMatcherContains(&m, 0x67E6096A, false));
  velmoMatcherClear(&m);
}

// Each allocation of the index failed in turn (the index, its slice records, bucket tables and
// lists, then each part's scratch), whether the index is built at the first question or begun
// ahead in threads: the plain search answers instead, and nothing leaks.
TEST(MatchTest, MatcherFallsBackToPlainSearchWhenIndexCannotBeAllocated) {
  std::mt19937 rng(7);
  Bytes buf = RandomBuffer(rng, 5000, 16);
  WindowSet model = WindowValues(buf);
  for (int nPart : {1, 3}) {
    ForcedParts parts(nPart);
    for (bool started : {false, true}) {
      for (int nth = 1; nth <= 2 + 3 * nPart; nth++) {
        SCOPED_TRACE(testing::Message() << nPart << " part(s), started " << started << ", nth "
                                        << nth);
        Matcher m;
        velmoMatcherInit(&m, buf.data(), int64_t(buf.size()));
        velmoScanFailAlloc(nth);
        if (started) velmoMatcherStart(&m);
        for (uint32_t v : Questions(buf, rng)) {
          ASSERT_EQ(model.count(v) > 0, velmoMatcherContains(&m, v, false));
        }
        EXPECT_TRUE(velmoScanAllocFailed());
        EXPECT_TRUE(m.indexFailed);
        EXPECT_EQ(nullptr, m.pIndex);
        velmoScanFailAlloc(0);
        velmoMatcherClear(&m);
      }
    }
  }
}

// An index begun in threads answers as one built at the first question; one freed before it is
// finished stops its threads and frees everything (the sanitizers see to the rest), also while
// they are busy on a buffer large enough to take a while.
TEST(MatchTest, IndexBegunAheadAnswersOrStopsWhenFreed) {
  std::mt19937 rng(13);
  Bytes buf = RandomBuffer(rng, (size_t(3) << 20) + 17, 256);
  WindowSet model = WindowValues(buf);
  std::vector<uint32_t> questions = Questions(buf, rng);
  for (int nPart : {0, 2, 4}) {
    ForcedParts parts(nPart);
    SCOPED_TRACE(nPart);
    Matcher m;
    velmoMatcherInit(&m, buf.data(), int64_t(buf.size()));
    velmoMatcherStart(&m);
    ASSERT_NE(nullptr, m.pIndex);
    for (uint32_t v : questions) {
      ASSERT_EQ(model.count(v) > 0, velmoMatcherContains(&m, v, false)) << std::hex << v;
      ASSERT_EQ(model.count(v) + model.count(velmoMatchSwap(v)) > 0,
                velmoMatcherContains(&m, v, true))
          << std::hex << v;
    }
    velmoMatcherClear(&m);
    for (int round = 0; round < 20; round++) {
      velmoMatcherInit(&m, buf.data(), int64_t(buf.size()));
      velmoMatcherStart(&m);
      if (round % 2) usleep(useconds_t(rng() % 2000));
      velmoMatcherClear(&m);
    }
  }
}

// Buffers whose windows nearly all fall in one bucket of the index: the values whose keys share
// their high half. Past about 262,000 windows, more than 65,535 keys share one partition of a
// slice, which then keeps its bucket bounds in the wide form.
TEST(MatchTest, CrowdedBucketAgreesWithModel) {
  // The inverse of the odd multiplier modulo 2^32, by Newton's iteration.
  uint32_t inverse = VELMO_MATCH_MIX;
  for (int i = 0; i < 5; i++) inverse *= 2 - VELMO_MATCH_MIX * inverse;
  ASSERT_EQ(1u, inverse * VELMO_MATCH_MIX);
  std::mt19937 rng(11);
  for (size_t nWindow : {4095, 4096, 4097, 4098, 100000, 300000}) {
    SCOPED_TRACE(nWindow);
    // Each group of four bytes is a value whose key lies in bucket 0x1234; random low halves of
    // the key fill the bucket.
    Bytes buf;
    while (buf.size() < nWindow + 3) {
      uint32_t v = (0x12340000u | (rng() & 0xFFFF)) * inverse;
      buf.insert(buf.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    buf.resize(nWindow + 3);
    ExpectAgreement(buf, rng);
  }
}

// Buffers of random bytes have few repeats, so past about 200,000 windows the index holds several
// slices, and a value can sit in any of them. Built by one part, the slices merge in runs of up
// to about a million keys, each copied down into the list arena; by three, which share the
// buffer's nine chunks, each part's slices merge into one that stays in its scratch.
TEST(MatchTest, IndexOfSeveralSlicesAgreesWithModel) {
  std::mt19937 rng(uint32_t(velmo_testing::EnvInt("VELMO_TEST_SEED", 1)));
  ExpectAgreement(RandomBuffer(rng, (size_t(2) << 20) + 300000, 256), rng, true);
}

// ---- Loaded files ----

// Loads the file at `path` as the scanner does and returns it; *pSize receives its size.
MatchFile Load(const std::string& path, int64_t* pSize) {
  MatchFile file = {};
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st));
  *pSize = st.st_size;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_LE(0, fd);
  EXPECT_RC(VELMO_OK, velmoMatchFileReserve(&file, st.st_size));
  velmoMatchFileLoad(&file, fd, st.st_size);
  close(fd);
  return file;
}

TEST(MatchFileTest, RegularFilesAreMappedOthersRead) {
  velmo_testing::TempDir dir;
  std::mt19937 rng(3);
  Bytes bytes = RandomBuffer(rng, 3 * 4096 + 5, 256);
  std::string path = dir.File("f");
  velmo_testing::WriteFileBytes(path, bytes);
  int64_t n = 0;
  MatchFile file = Load(path, &n);
  EXPECT_EQ(bytes.size(), file.nMapped);
  EXPECT_EQ(0, memcmp(bytes.data(), file.aBuf, bytes.size()));
  EXPECT_EQ(Bytes(8, 0), Bytes(file.aBuf + n, file.aBuf + n + 8));  // the spare bytes
  velmoMatchFileRelease(&file);
  EXPECT_EQ(nullptr, file.aBuf);

  // An empty file has nothing to map: only its spare bytes, as zeros.
  std::string empty = dir.File("empty");
  velmo_testing::WriteFileBytes(empty, {});
  file = Load(empty, &n);
  EXPECT_EQ(0u, file.nMapped);
  EXPECT_EQ(Bytes(8, 0), Bytes(file.aBuf, file.aBuf + 8));
  velmoMatchFileRelease(&file);

  // A pipe cannot be mapped: its bytes are read, up to the size asked for.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(ssize_t(100), write(fds[1], bytes.data(), 100));
  close(fds[1]);
  MatchFile piped = {};
  ASSERT_RC(VELMO_OK, velmoMatchFileReserve(&piped, 60));
  velmoMatchFileLoad(&piped, fds[0], 60);
  close(fds[0]);
  EXPECT_EQ(0u, piped.nMapped);
  EXPECT_EQ(0, memcmp(bytes.data(), piped.aBuf, 60));
  EXPECT_EQ(Bytes(8, 0), Bytes(piped.aBuf + 60, piped.aBuf + 68));
  velmoMatchFileRelease(&piped);

  velmoScanFailAlloc(1);
  EXPECT_RC(VELMO_NO_MEMORY, velmoMatchFileReserve(&piped, 60));
  EXPECT_EQ(nullptr, piped.aBuf);
  velmoScanFailAlloc(0);
}

// The index of a mapped file reads the file through its kept handle, a chunk at a time (windows
// that straddle two chunks included); the answers stay those of the bytes.
TEST(MatchFileTest, IndexOfMappedFileReadInChunksAgreesWithModel) {
  ForcedParts parts(2);  // the parts share nine chunks; each merges its slices
  velmo_testing::TempDir dir;
  std::mt19937 rng(5);
  Bytes bytes = RandomBuffer(rng, (size_t(2) << 20) + 300003, 256);
  std::string path = dir.File("f");
  velmo_testing::WriteFileBytes(path, bytes);
  int64_t n = 0;
  MatchFile file = Load(path, &n);
  ASSERT_EQ(bytes.size(), file.nMapped);
  MatchIndex* pIndex = nullptr;
  ASSERT_LE(0, file.fd);
  ASSERT_RC(VELMO_OK, velmoMatchIndexBuild(file.aBuf, n, file.fd, &pIndex));
  WindowSet model = WindowValues(bytes);
  std::vector<uint32_t> questions = Questions(bytes, rng);
  for (size_t at = 0; at < bytes.size(); at += 4096) {  // page and chunk edges
    for (size_t i = at >= 4 ? at - 4 : 0; i <= at + 1 && i + 4 <= bytes.size(); i++) {
      questions.push_back(WindowAt(bytes, i));
    }
  }
  for (uint32_t v : questions) {
    ASSERT_EQ(model.count(v) > 0, velmoMatchIndexHas(pIndex, v)) << std::hex << v;
    ASSERT_EQ(model.count(v) > 0, velmoMatchPlain(file.aBuf, n, v)) << std::hex << v;
  }
  for (size_t i = 0; i + 4 <= bytes.size(); i++) {
    ASSERT_TRUE(velmoMatchIndexHas(pIndex, WindowAt(bytes, i))) << "window at " << i;
  }
  velmoMatchIndexFree(pIndex);
  velmoMatchFileRelease(&file);
}

// A file cut short while it is mapped: its lost pages read as zeros instead of killing the
// process with SIGBUS, whether the index or the plain search reads them. The guard is in place
// only while the file is mapped. In a child, since a failure here ends the process.
TEST(MatchFileTest, FileTruncatedDuringTheScanReadsAsZeros) {
  velmo_testing::RunInChild([] {
    velmo_testing::TempDir dir;
    const size_t kSize = 64 * 4096;
    const size_t kKept = 5 * 4096 + 100;
    Bytes bytes(kSize, 0x90);
    const Bytes kEarly = {0x67, 0xE6, 0x09, 0x6A};  // 0x6A09E667 little-endian
    const Bytes kLate = {0x85, 0xAE, 0x67, 0xBB};   // 0xBB67AE85
    std::copy(kEarly.begin(), kEarly.end(), bytes.begin() + 1000);
    std::copy(kLate.begin(), kLate.end(), bytes.begin() + 40 * 4096);
    std::string path = dir.File("f");
    // The index built at the first question, begun ahead by two threads, or not at all.
    for (int how : {0, 1, 2}) {
      bool useIndex = how < 2;
      ForcedParts parts(how == 1 ? 2 : 0);
      SCOPED_TRACE(how == 0 ? "index" : how == 1 ? "index begun ahead in threads" : "plain search");
      velmo_testing::WriteFileBytes(path, bytes);
      struct sigaction before;
      sigaction(SIGBUS, nullptr, &before);
      int64_t n = 0;
      MatchFile file = Load(path, &n);
      ASSERT_EQ(kSize, file.nMapped);
      struct sigaction action;
      sigaction(SIGBUS, nullptr, &action);
      EXPECT_NE(before.sa_sigaction, action.sa_sigaction);
      ASSERT_EQ(0, truncate(path.c_str(), off_t(kKept)));
      Matcher m;
      velmoMatcherInit(&m, file.aBuf, n);
      m.fd = file.fd;
      m.indexFailed = !useIndex;  // the plain search reads the buffer on every question
      if (how == 1) velmoMatcherStart(&m);
      EXPECT_TRUE(velmoMatcherContains(&m, 0x6A09E667, false));
      EXPECT_FALSE(velmoMatcherContains(&m, 0xBB67AE85, false));
      EXPECT_TRUE(velmoMatcherContains(&m, 0, false));  // the lost pages
      EXPECT_EQ(0x90, file.aBuf[kKept - 1]);
      EXPECT_EQ(0, file.aBuf[kKept]);
      EXPECT_EQ(0, file.aBuf[kSize - 1]);
      velmoMatcherClear(&m);
      velmoMatchFileRelease(&file);
      sigaction(SIGBUS, nullptr, &action);
      EXPECT_EQ(before.sa_sigaction, action.sa_sigaction);
    }
  });
}

}  // namespace
