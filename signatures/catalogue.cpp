#include "catalogue.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "adler.h"
#include "aes.h"
#include "aria.h"
#include "base64.h"
#include "blowfish.h"
#include "camellia.h"
#include "cast.h"
#include "chacha.h"
#include "crc.h"
#include "des.h"
#include "dh.h"
#include "ecc.h"
#include "gost.h"
#include "kuznyechik.h"
#include "mac.h"
#include "md.h"
#include "nchash.h"
#include "pkcs1.h"
#include "prng.h"
#include "rc2.h"
#include "ripemd.h"
#include "seed.h"
#include "serpent.h"
#include "sha.h"
#include "sha3.h"
#include "sm3.h"
#include "sm4.h"
#include "sosemanuk.h"
#include "streebog.h"
#include "tea.h"
#include "tiger.h"
#include "twofish.h"
#include "whirlpool.h"

static uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// Checks one byte order; velmoSigIsWeak applies it to both. b[0] is the byte that comes first in
// memory when the word is stored little-endian.
static bool WeakInOneOrder(uint32_t v) {
  uint8_t b[4];
  int nZero = 0, nOnes = 0, nLow = 0, nHigh = 0, nLetter = 0, nPrint = 0, nSame = 0;
  for (int i = 0; i < 4; i++) {
    b[i] = (uint8_t)(v >> (8 * i));
    nZero += b[i] == 0x00;
    nOnes += b[i] == 0xff;
    nLow += b[i] < 0x10;
    nHigh += b[i] >= 0xf0;
    nLetter += (b[i] >= 'a' && b[i] <= 'z') || (b[i] >= 'A' && b[i] <= 'Z');
    nPrint += b[i] >= 0x20 && b[i] < 0x7f;
  }
  for (int i = 0; i < 4; i++) {
    int n = 0;
    for (int j = 0; j < 4; j++) n += b[j] == b[i];
    if (n > nSame) nSame = n;
  }
  // Integers of either sign below 2^20 in magnitude.
  if (v < 0x100000u || v >= 0xfff00000u) return true;
  // Sparse bit masks and flags shifted into place.
  if (nZero >= 2 || nOnes >= 2) return true;
  int nBit = __builtin_popcount(v);
  if (nBit <= 3 || nBit >= 29) return true;
  // Printable text with three letters or more: a piece of a word ("some", "lif`", "xyz0").
  if (nPrint == 4 && nLetter >= 3) return true;
  // Three equal bytes: padding, fill patterns, a byte spread over a word ("   \0").
  if (nSame >= 3) return true;
  // Words made of nibble-sized bytes: index tables, small lookup tables, packed flags.
  if (nLow == 4 || nHigh == 4) return true;
  if ((v >> 16) == (v & 0xffff)) return true;  // also covers four equal bytes
  bool up = true, down = true;
  for (int i = 1; i < 4; i++) {
    up = up && b[i] == (uint8_t)(b[i - 1] + 1);
    down = down && b[i] == (uint8_t)(b[i - 1] - 1);
  }
  return up || down;
}

// Constants that passed the rules above but were measured to occur, in one byte order or the
// other, in at least four of 611 programs of /usr/bin and /usr/sbin whose other constants of the
// same entry were absent: byte patterns of x86 code (0x8949e989 is "mov ecx, ebp; mov ..."), the
// golden-ratio word of hash tables, pi in 2.30 fixed point. The second line: four-digit pieces of
// the hex-text entries found in 14 to 18 of 150 programs of /usr/bin ("11ed" of time-based UUIDs,
// "483a", "0C04", "F25F", "5F06").
static const uint32_t kMeasuredCommon[] = {
    0x8949e989, 0x41400141, 0xa8e80824, 0x9e3779b9, 0xc90fdaa2, 0x4824246c, 0x0f111e0f,
    0x4c29ca4c, 0x4f7a25ff, 0x0440c481, 0x90c15000, 0x27bb2ee6, 0x87b0b0fd, 0x00700a4d,
    0x61333834, 0x64653131, 0x34304330, 0x46353246, 0x36304635,
};

// Pieces of text that the letter clause refuses but that were measured to be rare: five of the
// twenty windows of SipHash's initial words as they lie in memory (little-endian 64-bit
// immediates or data: "uespemos", "modnarod", "arenegyl", "setybdet"). In /usr/bin and /usr/sbin
// (1,084 programs), each is found in either byte order in 1 to 10 programs that do not hold
// SipHash, and never more than two of them together there; programs that do (CPython, Perl,
// node, systemd's tools) hold all five. The other fifteen are pieces of words ("pseu", "rand",
// "byte") or common in symbol names ("dbyt", "edby" of Go programs) and stay weak.
static const uint32_t kMeasuredRareText[] = {
    0x6d657073, 0x6f6d6570, 0x6f72616e, 0x646f7261, 0x6c796765,
};

bool velmoSigIsWeak(uint32_t v) {
  for (uint32_t c : kMeasuredRareText) {
    if (v == c || Swap32(v) == c) return false;
  }
  if (WeakInOneOrder(v) || WeakInOneOrder(Swap32(v))) return true;
  for (uint32_t c : kMeasuredCommon) {
    if (v == c || Swap32(v) == c) return true;
  }
  return false;
}

void velmoSigAdd(SigCatalogue* p, const char* zName, const std::vector<uint32_t>& aValue) {
  SigEntry e;
  e.zName = zName;
  std::unordered_set<uint32_t> seen;
  for (uint32_t v : aValue) {
    if (velmoSigIsWeak(v) || !seen.insert(v).second) continue;
    e.aValue.push_back(v);
  }
  if (!e.aValue.empty()) p->aEntry.push_back(std::move(e));
}

std::vector<uint32_t> velmoSigHalves(const std::vector<uint64_t>& aValue) {
  std::vector<uint32_t> out;
  for (uint64_t v : aValue) {
    out.push_back((uint32_t)(v >> 32));
    out.push_back((uint32_t)v);
  }
  return out;
}

std::vector<uint32_t> velmoSigPackBytes(const uint8_t* aByte, size_t nByte, bool bigEndian) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= nByte; i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      int shift = bigEndian ? 8 * (3 - k) : 8 * k;
      v |= (uint32_t)aByte[i + k] << shift;
    }
    out.push_back(v);
  }
  return out;
}

std::vector<uint32_t> velmoSigSeams(const std::vector<uint32_t>& aValue) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 1 < aValue.size(); i++) {
    uint64_t pair = ((uint64_t)aValue[i + 1] << 32) | aValue[i];
    for (int k = 1; k <= 3; k++) out.push_back((uint32_t)(pair >> (8 * k)));
  }
  return out;
}

std::vector<uint32_t> velmoSigMiddles(const std::vector<uint64_t>& aValue) {
  std::vector<uint32_t> out;
  for (uint64_t v : aValue) out.push_back((uint32_t)(v >> 16));
  return out;
}

std::vector<uint32_t> velmoSigWindows64(const std::vector<uint64_t>& aValue) {
  std::vector<uint32_t> out;
  for (uint64_t v : aValue) {
    for (int k = 0; k <= 4; k++) out.push_back((uint32_t)(v >> (8 * k)));
  }
  return out;
}

std::vector<uint32_t> velmoSigLowHalves(const std::vector<uint64_t>& aValue) {
  std::vector<uint32_t> out;
  for (uint64_t v : aValue) out.push_back((uint32_t)v);
  return out;
}

std::vector<uint32_t> velmoSigHighHalves(const std::vector<uint64_t>& aValue) {
  std::vector<uint32_t> out;
  for (uint64_t v : aValue) out.push_back((uint32_t)(v >> 32));
  return out;
}

std::vector<uint32_t> velmoSigSwapWords(const std::vector<uint32_t>& aValue) {
  std::vector<uint32_t> out;
  for (uint32_t v : aValue) out.push_back(Swap32(v));
  return out;
}

// The report order of the families. Each adds its own entries; the order here is the order of
// the catalogue and hence of the default base.
static void (*const aFamily[])(SigCatalogue*) = {
    velmoSigAddMd,         velmoSigAddSha,      velmoSigAddSha3,     velmoSigAddRipemd,
    velmoSigAddWhirlpool,  velmoSigAddTiger,    velmoSigAddSm3,      velmoSigAddBlake2,
    velmoSigAddAes,        velmoSigAddDes,      velmoSigAddBlowfish, velmoSigAddTwofish,
    velmoSigAddSerpent,    velmoSigAddCamellia, velmoSigAddCast,     velmoSigAddRc2,
    velmoSigAddSeed,       velmoSigAddAria,     velmoSigAddSm4,      velmoSigAddGost,
    velmoSigAddKuznyechik, velmoSigAddStreebog, velmoSigAddTea,      velmoSigAddChacha,
    velmoSigAddSosemanuk,  velmoSigAddMac,      velmoSigAddCrc,      velmoSigAddAdler,
    velmoSigAddPrng,       velmoSigAddEcc,      velmoSigAddDh,       velmoSigAddBase64,
    velmoSigAddPkcs1,      velmoSigAddNcHash,
};

SigCatalogue velmoSigBuildCatalogue() {
  SigCatalogue cat;
  for (auto xAdd : aFamily) xAdd(&cat);
  return cat;
}

std::string velmoSigFormat(const SigCatalogue& cat) {
  std::string out;
  char line[32];
  for (const SigEntry& e : cat.aEntry) {
    int seq = 0;
    for (uint32_t v : e.aValue) {
      std::snprintf(line, sizeof(line), "\t%d\t0x%08x\n", ++seq, v);
      out += e.zName;
      out += line;
    }
  }
  return out;
}

const SigEntry* velmoSigFind(const SigCatalogue& cat, const char* zName) {
  for (const SigEntry& e : cat.aEntry) {
    if (std::strcmp(e.zName, zName) == 0) return &e;
  }
  return nullptr;
}
