// mac: catalogue entries of the MACs: SipHash, and the two MACs of modern AEADs. Poly1305's one
// constant is its clamp mask 0x0ffffffc0ffffffc0ffffffc0fffffff, whose 32-bit words are weak;
// implementations with 26-bit limbs apply it as five limb masks, computed here from the mask.
// GHASH (GCM) in table form reduces with a table of multiples of the polynomial
// x^128 + x^7 + x^2 + x + 1 in its reflected form (R = 0xe1 followed by zeros): the 4-bit table of
// 16 entries and the 8-bit table of 256, both computed here. Libraries store the entries as 16-bit
// values in the machine's order, as two bytes high byte first (a byte array, whatever the
// machine), or in the top of wider words; the 8-bit table survives the weak-constant rule in the
// first two layouts, the 4-bit one only in the second. Poly1305's limb masks mostly fall to the
// rule too.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The five 26-bit limb masks of the Poly1305 clamp, for limbs at bits 0, 26, 52, 78 and 104.
std::vector<uint32_t> velmoSigPoly1305LimbMasks();

// The three 44-bit limb masks of the clamp, for limbs at bits 0, 44 and 88 (64-bit
// implementations).
std::vector<uint64_t> velmoSigPoly1305Limb44Masks();

// The entry's candidates: the 26-bit masks and every 4-byte window of the 44-bit masks stored as
// little-endian 64-bit words (the weak-constant rule keeps two of them).
std::vector<uint32_t> velmoSigPoly1305Entry();

// GHASH reduction tables: entry i is the 16-bit reduction term for the `nBit` bits (4 or 8)
// shifted out of the low end.
std::vector<uint16_t> velmoSigGhashReduction(int nBit);

// The `nBit`-bit table's bytes as 32-bit words (velmoSigPackBytes), each entry stored as a
// little-endian 16-bit value, or with bigEndianPairs as two bytes, high byte first.
std::vector<uint32_t> velmoSigGhashTableWords(int nBit, bool bigEndianPairs);

// SipHash's initial state: the four 64-bit words "somepseudorandomlygeneratedbytes" read as
// big-endian numbers, v0 to v3 (before the key is mixed in).
std::vector<uint64_t> velmoSigSipHashIv();

// Every 4-byte window of the four words stored as little-endian 64-bit values (5 per word), the
// entry's candidates; all are text, and only those on the catalogue's list of measured rare text
// pass the weak-constant rule.
std::vector<uint32_t> velmoSigSipHashWindows();

void velmoSigAddMac(SigCatalogue* p);
