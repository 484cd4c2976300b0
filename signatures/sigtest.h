// sigtest: small helpers shared by the catalogue's verification tests (hex text, byte order,
// rotations, and the check that an entry holds exactly a table's strong constants). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalogue.h"
#include "probe.h"

namespace sigtest {

inline std::string Hex(const std::vector<uint8_t>& a) {
  static const char kDigit[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : a) {
    s += kDigit[b >> 4];
    s += kDigit[b & 15];
  }
  return s;
}

inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

inline std::vector<uint8_t> Text(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline uint32_t Rotl(uint32_t x, int n) {
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
inline uint32_t Rotr(uint32_t x, int n) {
  return Rotl(x, (32 - n) & 31);
}
inline uint64_t Rotl64(uint64_t x, int n) {
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}
inline uint64_t Rotr64(uint64_t x, int n) {
  return Rotl64(x, (64 - n) & 63);
}

inline uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint32_t Be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) {
  return ((uint64_t)Be32(p) << 32) | Be32(p + 4);
}
inline uint64_t Le64(const uint8_t* p) {
  return ((uint64_t)Le32(p + 4) << 32) | Le32(p);
}
inline void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back((uint8_t)(v >> (8 * i)));
}
inline void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out->push_back((uint8_t)(v >> (8 * i)));
}
inline void PutBe64(std::vector<uint8_t>* out, uint64_t v) {
  PutBe32(out, (uint32_t)(v >> 32));
  PutBe32(out, (uint32_t)v);
}
inline void PutLe64(std::vector<uint8_t>* out, uint64_t v) {
  PutLe32(out, (uint32_t)v);
  PutLe32(out, (uint32_t)(v >> 32));
}

// Merkle-Damgard padding: 0x80, zeros, then the bit length in `lenBytes` bytes (8 or 16), in
// little- or big-endian order, to a multiple of `block` bytes.
inline std::vector<uint8_t> MdPad(std::vector<uint8_t> m, size_t block, size_t lenBytes,
                                  bool bigEndian) {
  uint64_t bits = (uint64_t)m.size() * 8;
  m.push_back(0x80);
  while (m.size() % block != block - lenBytes) m.push_back(0);
  for (size_t i = 0; i < lenBytes; i++) {
    size_t shift = bigEndian ? 8 * (lenBytes - 1 - i) : 8 * i;
    m.push_back(shift < 64 ? (uint8_t)(bits >> shift) : 0);
  }
  return m;
}

// Expects the catalogue entry `zName` to hold exactly the strong constants of `aTable`, in
// order and without duplicates: the entry is the table the known-answer test ran on.
inline void ExpectEntryIsTable(const char* zName, const std::vector<uint32_t>& aTable) {
  SigCatalogue cat;
  velmoSigAdd(&cat, zName, aTable);
  SigCatalogue full = velmoSigBuildCatalogue();
  const SigEntry* e = velmoSigFind(full, zName);
  ASSERT_NE(e, nullptr) << zName;
  ASSERT_EQ(cat.aEntry.size(), 1u);
  EXPECT_EQ(e->aValue, cat.aEntry[0].aValue) << zName;
}

// Whether each entry that fires on `file` reaches a half of its constants (the report's 50%), under
// the scanner's matching rule.
inline std::map<std::string, bool> Halves(const std::vector<uint8_t>& file) {
  SigCatalogue cat = velmoSigBuildCatalogue();
  std::map<std::string, bool> out;
  for (const SigFiring& f : velmoSigFire(cat, file.data(), file.size())) {
    out[f.pEntry->zName] = 2 * f.nHit >= f.pEntry->aValue.size();
  }
  return out;
}

// A file (not starting with "MZ") holding the words as a little-endian table.
inline std::vector<uint8_t> Words32(const std::vector<uint32_t>& a) {
  std::vector<uint8_t> out = {0x7f, 'E', 'L', 'F'};
  for (uint32_t w : a) PutLe32(&out, w);
  return out;
}

inline std::vector<uint8_t> Words64(const std::vector<uint64_t>& a) {
  std::vector<uint8_t> out = {0x7f, 'E', 'L', 'F'};
  for (uint64_t w : a) PutLe64(&out, w);
  return out;
}

}  // namespace sigtest
