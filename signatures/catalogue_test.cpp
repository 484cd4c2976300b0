// Tests the registry: the weak-constant rule on chosen values and on the whole catalogue, the
// per-entry deduplication, the packing helpers, and the exact, deterministic text format.
#include "catalogue.h"

#include <set>
#include <sstream>

#include "sigtest.h"

namespace {

TEST(CatalogueTest, WeakRuleSortsChosenValues) {
  struct Case {
    uint32_t v;
    bool weak;
  } kCases[] = {
      {0x00000000, true},  {0xffffffff, true},  {0x0000fff1, true},  {0x000fffff, true},
      {0xfff00001, true},  {0x01000000, true},  {0x80000001, true},  {0x00ff00ff, true},
      {0x36363636, true},  {0x5c5c5c5c, true},  {0x12341234, true},  {0x03020100, true},
      {0x44434241, true},  {0x33323130, true},  {0x02010103, true},  {0x0f0e0a0b, true},
      {0x656d6f73, true},  {0x61707865, true},  {0x20202000, true},  {0x00802001, true},
      {0x9e3779b9, true},  {0x4824246c, true},  {0x67452301, false}, {0xd76aa478, false},
      {0x428a2f98, false}, {0xc66363a5, false}, {0x3320646e, false}, {0x01000193, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(velmoSigIsWeak(c.v), c.weak) << std::hex << c.v;
    // Symmetric: the scanner looks for both byte orders of a constant.
    EXPECT_EQ(velmoSigIsWeak(__builtin_bswap32(c.v)), c.weak) << std::hex << c.v;
  }
}

TEST(CatalogueTest, AddDropsWeakValuesAndDuplicatesAndEmptyEntries) {
  SigCatalogue cat;
  velmoSigAdd(&cat, "a", {0xd76aa478, 0, 0xe8c7b756, 0xd76aa478, 0xffffffff, 0x242070db});
  velmoSigAdd(&cat, "b", {0, 1, 2});
  ASSERT_EQ(cat.aEntry.size(), 1u);
  EXPECT_EQ(cat.aEntry[0].aValue, (std::vector<uint32_t>{0xd76aa478, 0xe8c7b756, 0x242070db}));
}

TEST(CatalogueTest, PackingHelpersKeepByteOrder) {
  const uint8_t bytes[] = {0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30};
  EXPECT_EQ(velmoSigPackBytes(bytes, sizeof(bytes), false),
            (std::vector<uint32_t>{0x7b777c63, 0xc56f6bf2}));
  EXPECT_EQ(velmoSigPackBytes(bytes, sizeof(bytes), true),
            (std::vector<uint32_t>{0x637c777b, 0xf26b6fc5}));
  EXPECT_EQ(velmoSigHalves({0x428a2f98d728ae22ull}),
            (std::vector<uint32_t>{0x428a2f98, 0xd728ae22}));
  EXPECT_EQ(velmoSigSwapWords({0x11223344}), (std::vector<uint32_t>{0x44332211}));
}

// Seams and middles are windows of the tables as stored: a seam sits 1 to 3 bytes into a word of a
// little-endian 32-bit table, a middle 2 bytes into a 64-bit word in either byte order.
TEST(CatalogueTest, SeamsAndMiddlesAreWindowsOfTheStoredTable) {
  std::vector<uint32_t> t = {0x428a2f98, 0x71374491, 0xb5c0fbcf};
  std::vector<uint8_t> bytes;
  for (uint32_t w : t) sigtest::PutLe32(&bytes, w);
  std::vector<uint32_t> seams = velmoSigSeams(t);
  ASSERT_EQ(seams.size(), 6u);
  for (size_t i = 0; i < seams.size(); i++) {
    EXPECT_EQ(seams[i], sigtest::Le32(&bytes[4 * (i / 3) + 1 + i % 3])) << i;
  }
  EXPECT_EQ(seams[0], 0x91428a2fu);
  std::vector<uint64_t> d = {0x428a2f98d728ae22ull, 0x7137449123ef65cdull};
  std::vector<uint8_t> le, be;
  for (uint64_t w : d) sigtest::PutLe64(&le, w), sigtest::PutBe64(&be, w);
  std::vector<uint32_t> mid = velmoSigMiddles(d);
  for (size_t i = 0; i < d.size(); i++) {
    EXPECT_EQ(mid[i], sigtest::Le32(&le[8 * i + 2]));
    EXPECT_EQ(mid[i], sigtest::Be32(&be[8 * i + 2]));
  }
  EXPECT_EQ(mid[0], 0x2f98d728u);
  EXPECT_EQ(velmoSigLowHalves(d), (std::vector<uint32_t>{0xd728ae22, 0x23ef65cd}));
  EXPECT_EQ(velmoSigHighHalves(d), (std::vector<uint32_t>{0x428a2f98, 0x71374491}));
}

// Every line of the output: name, ordinal from 1 within the entry, eight lower-case hex digits;
// no weak constant and no duplicate in any entry; names unique; the same text on every build.
TEST(CatalogueTest, OutputIsWellFormedStrongAndDeterministic) {
  SigCatalogue cat = velmoSigBuildCatalogue();
  std::string text = velmoSigFormat(cat);
  EXPECT_EQ(text, velmoSigFormat(velmoSigBuildCatalogue()));
  std::istringstream in(text);
  std::string line, lastName;
  std::set<std::string> names;
  std::set<uint32_t> inEntry;
  int seq = 0;
  size_t nLine = 0;
  while (std::getline(in, line)) {
    nLine++;
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    std::string name = line.substr(0, t1), hex = line.substr(t2 + 1);
    ASSERT_EQ(hex.size(), 10u) << line;
    ASSERT_EQ(hex.substr(0, 2), "0x") << line;
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef", 2), std::string::npos) << line;
    if (name != lastName) {
      EXPECT_TRUE(names.insert(name).second) << "entry split or repeated: " << name;
      lastName = name, seq = 0, inEntry.clear();
    }
    EXPECT_EQ(line.substr(t1 + 1, t2 - t1 - 1), std::to_string(++seq)) << line;
    uint32_t v = (uint32_t)std::stoul(hex.substr(2), nullptr, 16);
    EXPECT_FALSE(velmoSigIsWeak(v)) << line;
    EXPECT_TRUE(inEntry.insert(v).second) << "duplicate: " << line;
  }
  EXPECT_EQ(names.size(), cat.aEntry.size());
  EXPECT_GE(cat.aEntry.size(), 60u);
  EXPECT_GT(nLine, 5000u);
}

}  // namespace
