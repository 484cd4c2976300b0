// Measures false alarms: how many catalogue entries fire, under the scanner's matching rule, on
// ordinary programs of this machine that hold no cryptography, and checks that the byte-order
// rule is applied as the scanner applies it. The measured entries are printed.
#include "probe.h"

#include <cstdio>

#include "sigtest.h"
#include "velmo_testing.h"

namespace {

SigCatalogue OneEntry(std::vector<uint32_t> values) {
  SigCatalogue cat;
  velmoSigAdd(&cat, "test entry", values);
  return cat;
}

TEST(ProbeTest, BigEndianBytesCountOnlyOutsideMzFiles) {
  SigCatalogue cat = OneEntry({0x12345678, 0x9abcdef1});
  std::vector<uint8_t> elf = {0x7f, 'E', 'L', 'F', 0x12, 0x34, 0x56, 0x78, 0xf1, 0xde, 0xbc, 0x9a};
  std::vector<SigFiring> f = velmoSigFire(cat, elf.data(), elf.size());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].nHit, 2u);  // one big-endian, one little-endian
  std::vector<uint8_t> mz = elf;
  mz[0] = 'M', mz[1] = 'Z';
  f = velmoSigFire(cat, mz.data(), mz.size());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].nHit, 1u);  // only the little-endian one
  std::vector<uint8_t> none(4096, 0x41);
  EXPECT_TRUE(velmoSigFire(cat, none.data(), none.size()).empty());
}

// Programs without cryptography. Some hold real algorithms (gzip its CRC-32 table, sort its MD5
// for --random-sort, tar its Base64 alphabet, bash its FNV string hash); those fire with most of
// their constants and are not counted. What is counted are entries that fire with less than half
// of their constants: chance matches of single constants.
TEST(ProbeTest, OrdinaryProgramsFireFewEntries) {
  static const char* kFiles[] = {"/bin/ls",   "/bin/cat",     "/bin/cp",   "/usr/bin/find",
                                 "/bin/bash", "/usr/bin/tar", "/bin/gzip", "/usr/bin/sort"};
  SigCatalogue cat = velmoSigBuildCatalogue();
  int nFile = 0, nChance = 0;
  for (const char* zFile : kFiles) {
    std::vector<uint8_t> data = velmo_testing::ReadFileBytes(zFile);
    if (data.empty()) continue;
    nFile++;
    std::vector<SigFiring> fired = velmoSigFire(cat, data.data(), data.size());
    std::printf("%s (%zu bytes): %zu entries fire\n", zFile, data.size(), fired.size());
    int nHere = 0;
    for (const SigFiring& f : fired) {
      bool chance = 2 * f.nHit < f.pEntry->aValue.size();
      nHere += chance;
      std::printf("  %s - %zu of %zu%s\n", f.pEntry->zName, f.nHit, f.pEntry->aValue.size(),
                  chance ? " (chance)" : "");
    }
    EXPECT_LE(nHere, 4) << zFile;
    nChance += nHere;
  }
  if (nFile == 0) GTEST_SKIP() << "none of the sample programs exists here";
  std::printf("%d chance firings over %d programs\n", nChance, nFile);
  EXPECT_LE(nChance, 2 * nFile);
}

}  // namespace
