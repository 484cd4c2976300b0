/*
 * Generates CRC lookup tables from their polynomials and hands them to velmoSigAdd as 32-bit
 * words. One bitwise generator serves every width, and the slicing tables are derived from its
 * 32-bit output. Since entries come back as 64-bit values, each table is narrowed, halved or
 * byte-packed to suit its width before it is added.
 */
#include "crc.h"

std::vector<uint64_t> velmoSigCrcTable(int width, uint64_t poly, bool reflected) {
  uint64_t top = (uint64_t)1 << (width - 1);
  uint64_t mask = width == 64 ? ~(uint64_t)0 : (top << 1) - 1;
  std::vector<uint64_t> t(256);
  for (uint64_t i = 0; i < 256; i++) {
    // The index byte enters at the end that is shifted out first: the low bits when reflected, the
    // top byte of the register otherwise.
    uint64_t r = reflected ? i : i << (width - 8);
    for (int b = 0; b < 8; b++) {
      if (reflected) {
        r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
      } else {
        r = (r & top) ? (r << 1) ^ poly : r << 1;
      }
    }
    // Left shifts leave bits above the width. For width 16, polynomial 0x1021 and i = 1, r ends as
    // 0x11021 and the mask gives 0x1021.
    t[i] = r & mask;
  }
  return t;
}

std::vector<uint32_t> velmoSigCrc32Slice(uint32_t poly, int k) {
  std::vector<uint64_t> t0 = velmoSigCrcTable(32, poly, true);
  std::vector<uint32_t> t(t0.begin(), t0.end());
  for (int j = 0; j < k; j++) {
    // Each pass advances every entry by one more zero byte. An entry depends only on its own old
    // value and t0, so updating in place is sound, and k = 0 returns the plain table.
    for (uint32_t& v : t) v = (v >> 8) ^ (uint32_t)t0[v & 0xff];
  }
  return t;
}

static std::vector<uint32_t> Words(const std::vector<uint64_t>& t) {
  return std::vector<uint32_t>(t.begin(), t.end());
}

// Entries of 16-bit or 8-bit tables as they lie in memory, packed into little-endian words.
static std::vector<uint32_t> Packed(const std::vector<uint64_t>& t, int nByte) {
  std::vector<uint8_t> bytes;
  for (uint64_t v : t) {
    // Low byte first: the CCITT entries 0x2042 and 0x3063 become bytes 42 20 63 30 and pack to
    // 0x30632042.
    for (int i = 0; i < nByte; i++) bytes.push_back((uint8_t)(v >> (8 * i)));
  }
  return velmoSigPackBytes(bytes.data(), bytes.size(), false);
}

void velmoSigAddCrc(SigCatalogue* p) {
  velmoSigAdd(p, "CRC-32 (reflected table, zlib/PKZIP)",
              Words(velmoSigCrcTable(32, 0xedb88320, true)));
  std::vector<uint32_t> slices;
  // Starts at 1 because table 0 is already the entry above.
  for (int k = 1; k < 8; k++) {
    std::vector<uint32_t> t = velmoSigCrc32Slice(0xedb88320, k);
    slices.insert(slices.end(), t.begin(), t.end());
  }
  velmoSigAdd(p, "CRC-32 (slicing-by-8 tables 1-7, reflected)", slices);
  velmoSigAdd(p, "CRC-32 (normal table, BZIP2/MPEG-2/cksum)",
              Words(velmoSigCrcTable(32, 0x04c11db7, false)));
  velmoSigAdd(p, "CRC-32C (Castagnoli, reflected table)",
              Words(velmoSigCrcTable(32, 0x82f63b78, true)));
  velmoSigAdd(p, "CRC-64 (ECMA-182, normal table)",
              velmoSigHalves(velmoSigCrcTable(64, 0x42f0e1eba9ea3693ull, false)));
  velmoSigAdd(p, "CRC-64 (XZ/ECMA-182, reflected table)",
              velmoSigHalves(velmoSigCrcTable(64, 0xc96c5795d7870f42ull, true)));
  velmoSigAdd(p, "CRC-16 (CCITT, normal table, 16-bit entries)",
              Packed(velmoSigCrcTable(16, 0x1021, false), 2));
  velmoSigAdd(p, "CRC-16 (ARC/MODBUS, reflected table, 16-bit entries)",
              Packed(velmoSigCrcTable(16, 0xa001, true), 2));
  velmoSigAdd(p, "CRC-8 (polynomial 0x07, byte table)",
              Packed(velmoSigCrcTable(8, 0x07, false), 1));
}
