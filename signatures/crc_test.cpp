// Verifies the CRC tables: published table entries, and the standard check value (the CRC of
// "123456789") of each CRC computed with the catalogue's table.
#include "crc.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

// The parameters of one CRC: poly is in the bit order that reflected selects, init is the starting
// register, xorOut is applied at the end, and check is the expected result for "123456789".
struct CrcCase {
  const char* zName;
  int width;
  uint64_t poly;
  bool reflected;
  uint64_t init, xorOut, check;
};

uint64_t Crc(const CrcCase& c, const std::vector<uint64_t>& t, const std::string& msg) {
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask separately.
  uint64_t mask = c.width == 64 ? ~(uint64_t)0 : ((uint64_t)1 << c.width) - 1;
  uint64_t r = c.init;
  for (unsigned char ch : msg) {
    if (c.reflected) {
      // No mask is needed here, since a right shift cannot carry bits past the width.
      r = (r >> 8) ^ t[(r ^ ch) & 0xff];
    } else {
      // The register's top byte picks the entry. At width 8 that is the whole register, and the
      // mask clears what the left shift leaves, so the new value is the table entry alone.
      r = ((r << 8) ^ t[((r >> (c.width - 8)) ^ ch) & 0xff]) & mask;
    }
  }
  return (r ^ c.xorOut) & mask;
}

TEST(CrcTest, TablesReproducePublishedCheckValues) {
  // Several rows share a table and differ only in init or xorOut. The BZIP2 and MPEG-2 check
  // values, for example, are complements of each other: 0xfc891918 ^ 0xffffffff = 0x0376e6e7.
  static const CrcCase kCases[] = {
      {"CRC-32", 32, 0xedb88320, true, 0xffffffff, 0xffffffff, 0xcbf43926},
      {"CRC-32/BZIP2", 32, 0x04c11db7, false, 0xffffffff, 0xffffffff, 0xfc891918},
      {"CRC-32/MPEG-2", 32, 0x04c11db7, false, 0xffffffff, 0, 0x0376e6e7},
      {"CRC-32C", 32, 0x82f63b78, true, 0xffffffff, 0xffffffff, 0xe3069283},
      {"CRC-64/ECMA-182", 64, 0x42f0e1eba9ea3693ull, false, 0, 0, 0x6c40df5f0b497347ull},
      {"CRC-64/XZ", 64, 0xc96c5795d7870f42ull, true, ~0ull, ~0ull, 0x995dc9bbdf1939faull},
      {"CRC-16/XMODEM", 16, 0x1021, false, 0, 0, 0x31c3},
      {"CRC-16/CCITT-FALSE", 16, 0x1021, false, 0xffff, 0, 0x29b1},
      {"CRC-16/ARC", 16, 0xa001, true, 0, 0, 0xbb3d},
      {"CRC-16/MODBUS", 16, 0xa001, true, 0xffff, 0, 0x4b37},
      {"CRC-8/SMBUS", 8, 0x07, false, 0, 0, 0xf4},
  };
  for (const CrcCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::vector<uint64_t> t = velmoSigCrcTable(c.width, c.poly, c.reflected);
    EXPECT_EQ(Crc(c, t, "123456789"), c.check);
  }
}

TEST(CrcTest, TablesMatchPublishedEntries) {
  EXPECT_EQ(velmoSigCrcTable(32, 0xedb88320, true)[1], 0x77073096u);
  EXPECT_EQ(velmoSigCrcTable(32, 0xedb88320, true)[255], 0x2d02ef8du);
  // In a normal table entry 1 is the polynomial itself; in a reflected one the polynomial sits at
  // entry 128.
  EXPECT_EQ(velmoSigCrcTable(32, 0x04c11db7, false)[1], 0x04c11db7u);
  EXPECT_EQ(velmoSigCrcTable(32, 0x82f63b78, true)[1], 0xf26b8303u);
  EXPECT_EQ(velmoSigCrcTable(16, 0x1021, false)[1], 0x1021u);
  EXPECT_EQ(velmoSigCrcTable(16, 0xa001, true)[1], 0xc0c1u);
}

// Slicing-by-8 processes eight bytes per step; it must agree with the byte-wise table.
TEST(CrcTest, SlicingTablesComputeTheSameCrc) {
  std::vector<std::vector<uint32_t>> s;
  for (int k = 0; k < 8; k++) s.push_back(velmoSigCrc32Slice(0xedb88320, k));
  std::string msg = "The quick brown fox jumps over the lazy dog..";  // 45 bytes
  uint32_t r = 0xffffffff;
  size_t i = 0;
  // The 45 bytes give five full steps and a tail of five bytes, so both loops are exercised.
  for (; i + 8 <= msg.size(); i += 8) {
    const uint8_t* b = (const uint8_t*)msg.data() + i;
    // The 32-bit register overlaps only the first four bytes of the block, so hi is taken as it
    // is.
    uint32_t lo = Le32(b) ^ r, hi = Le32(b + 4);
    // A byte's table number is the count of bytes after it in the block: the first has seven
    // behind it and uses s[7], the last uses s[0].
    r = s[7][lo & 0xff] ^ s[6][(lo >> 8) & 0xff] ^ s[5][(lo >> 16) & 0xff] ^ s[4][lo >> 24] ^
        s[3][hi & 0xff] ^ s[2][(hi >> 8) & 0xff] ^ s[1][(hi >> 16) & 0xff] ^ s[0][hi >> 24];
  }
  for (; i < msg.size(); i++) r = (r >> 8) ^ s[0][(r ^ (uint8_t)msg[i]) & 0xff];
  // The check field is left 0 because Crc does not read it.
  CrcCase c = {"CRC-32", 32, 0xedb88320, true, 0xffffffff, 0xffffffff, 0};
  EXPECT_EQ(r ^ 0xffffffff, Crc(c, velmoSigCrcTable(32, 0xedb88320, true), msg));
}

}  // namespace
