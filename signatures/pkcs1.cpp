/*
 * Encodes DigestInfo prefixes from hash OIDs and turns them into catalogue words. Oid builds the
 * identifier, Prefix wraps it from the inside out, and velmoSigAddPkcs1 cuts the results into
 * 4-byte windows. Each length is written as one byte, so every element must stay under 128 bytes.
 */
#include "pkcs1.h"

// DER of an OBJECT IDENTIFIER: 40 * first + second, then each arc in base 128, high groups first
// with the continuation bit set.
static std::vector<uint8_t> Oid(const std::vector<uint32_t>& arcs) {
  std::vector<uint8_t> body;
  for (size_t i = 1; i < arcs.size(); i++) {
    // The first two arcs share one byte: {2, 16} gives 96, or 0x60.
    uint32_t v = i == 1 ? 40 * arcs[0] + arcs[1] : arcs[i];
    if (i == 1) {
      body.push_back((uint8_t)v);
      continue;
    }
    std::vector<uint8_t> groups;
    do {
      // Groups are made low end first and inserted at the front, so only the first one made, which
      // ends up last, lacks 0x80: 840 becomes 86 48.
      groups.insert(groups.begin(), (uint8_t)((v & 0x7f) | (groups.empty() ? 0 : 0x80)));
      v >>= 7;
    } while (v);
    body.insert(body.end(), groups.begin(), groups.end());
  }
  body.insert(body.begin(), {0x06, (uint8_t)body.size()});
  return body;
}

static std::vector<uint8_t> Prefix(const std::vector<uint32_t>& arcs, uint8_t hashLen) {
  std::vector<uint8_t> alg = Oid(arcs);
  alg.insert(alg.end(), {0x05, 0x00});
  alg.insert(alg.begin(), {0x30, (uint8_t)alg.size()});
  std::vector<uint8_t> info = alg;
  info.insert(info.end(), {0x04, hashLen});
  // The outer length also counts the digest that will follow the prefix. For SHA-256, 17 bytes so
  // far plus 32 make 49, or 0x31.
  info.insert(info.begin(), {0x30, (uint8_t)(info.size() + hashLen)});
  return info;
}

std::vector<std::vector<uint8_t>> velmoSigDigestInfoPrefixes() {
  std::vector<uint32_t> nist = {2, 16, 840, 1, 101, 3, 4, 2};
  auto sha2 = [&](uint32_t n) {
    std::vector<uint32_t> a = nist;
    a.push_back(n);
    return a;
  };
  return {Prefix({1, 2, 840, 113549, 2, 5}, 16),
          Prefix({1, 3, 14, 3, 2, 26}, 20),
          Prefix(sha2(4), 28),
          Prefix(sha2(1), 32),
          Prefix(sha2(2), 48),
          Prefix(sha2(3), 64),
          Prefix(sha2(5), 28),
          Prefix(sha2(6), 32)};
}

// Every 4-byte window of every prefix: the prefix may lie at any alignment.
void velmoSigAddPkcs1(SigCatalogue* p) {
  std::vector<uint32_t> words;
  for (const std::vector<uint8_t>& pre : velmoSigDigestInfoPrefixes()) {
    for (size_t i = 0; i + 4 <= pre.size(); i++) {
      words.push_back(velmoSigPackBytes(&pre[i], 4, false)[0]);
    }
  }
  velmoSigAdd(p, "PKCS#1 v1.5 (DigestInfo prefixes)", words);
}
