// catalogue: the registry of signature entries from which the default signature base is made.
// An entry is a display name and the 32-bit constants that betray one algorithm in one of its
// usual implementation forms. This module owns the weak-constant rule, the per-entry
// deduplication, the fixed order of the families and the text form printed by velmo-sigs. It sits
// outside the engine and the scanner: only tools and tests link it, and it never touches files.
//
// Naming scheme of entries: "Family (what, form)", for example
// "AES (encryption T-tables, big-endian words)". "big-endian words" / "little-endian words" name
// the byte order in which an implementation packs table bytes into its 32-bit words;
// "limbs" names a big number stored as an array of native 32-bit or 64-bit words, "big-endian
// bytes" the same number stored as a byte string, most significant byte first.
//
// The weak-constant rule. The scanner counts a constant when its four bytes occur anywhere in a
// file, in little-endian order and, for files that do not start with "MZ", also in big-endian
// order. A constant is weak, and never enters the catalogue, when either of its byte orders
// looks like data that ordinary code is full of:
//   - an integer below 2^20 in magnitude, of either sign (0, all ones, counts, offsets);
//   - two or more zero bytes, or two or more 0xff bytes, or at most three bits set or clear:
//     sparse bit masks such as 0x80000001, flags and small numbers shifted into place;
//   - four printable ASCII bytes of which three or more are letters: a piece of a word ("some",
//     "expa", "xyz0");
//   - three or more equal bytes: fill patterns, a byte spread over a word (0x20202000);
//   - four bytes below 0x10 (or four at 0xf0 and above): index tables and nibble lookup tables
//     such as 0x02010103, which every program has;
//   - a repeated pattern: the two halves equal (0x12341234);
//   - four bytes that step by +1 or -1 (0x03020100, "ABCD", "0123", "dcba"), the shape of
//     ascending index tables and alphabets.
//   - a short list of constants measured to be common in ordinary programs (x86 instruction
//     sequences, the golden-ratio word 0x9e3779b9 of hash tables, pi in fixed point).
// One exception goes the other way: a short list of text windows measured to be rare (pieces of
// SipHash's initial words as they lie in memory) is never weak.
// The thresholds were set by measuring which constants fire on programs without cryptography
// (velmo-sigs --fire): every clause above removed constants that fired on several of them.
// The rule is symmetric under byte swapping, so a constant that passes it is not weak in the
// second byte order either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One catalogue entry: the display name printed in a report line and its constants, already
// filtered by the weak-constant rule and free of duplicates, in the order they were given.
struct SigEntry {
  const char* zName;  // static text
  std::vector<uint32_t> aValue;
};

// The whole catalogue, in report order.
struct SigCatalogue {
  std::vector<SigEntry> aEntry;
};

// True when `v` is weak under the rule above.
bool velmoSigIsWeak(uint32_t v);

// Appends an entry named `zName` (static text) with the constants of `aValue`, dropping weak
// constants and later duplicates. An entry left with no constant is not added.
// Requires: no entry of that name exists yet.
void velmoSigAdd(SigCatalogue* p, const char* zName, const std::vector<uint32_t>& aValue);

// Splits 64-bit constants into two 32-bit halves, high half first, for velmoSigAdd.
std::vector<uint32_t> velmoSigHalves(const std::vector<uint64_t>& aValue);

// Packs bytes into 32-bit words in little-endian order (byte 4i is the low byte of word i), the
// words an implementation's byte table shows to a little-endian search. A tail shorter than four
// bytes is dropped. `bigEndian` packs the other way (byte 4i is the high byte).
std::vector<uint32_t> velmoSigPackBytes(const uint8_t* aByte, size_t nByte, bool bigEndian);

// Seam words of a table of 32-bit words stored contiguously in little-endian order: for every two
// neighbours a, b the three windows that start 1, 2 and 3 bytes into a and end in b. Only a table
// stored as such holds them; constants that merely share the table's values (the same numbers as
// halves of 64-bit words, or as immediates in code) do not.
std::vector<uint32_t> velmoSigSeams(const std::vector<uint32_t>& aValue);

// The middle 32 bits (bits 16 to 47) of 64-bit constants: the window two bytes into each word,
// present in either byte order whenever the whole 64-bit word is, and in no table of 32-bit
// halves.
std::vector<uint32_t> velmoSigMiddles(const std::vector<uint64_t>& aValue);

// Every 4-byte window of 64-bit constants stored little-endian, five a word (at byte 0 to 4), as
// a word kept whole in a 64-bit immediate or table shows them to the search.
std::vector<uint32_t> velmoSigWindows64(const std::vector<uint64_t>& aValue);

// The low (or high) 32-bit halves of 64-bit constants.
std::vector<uint32_t> velmoSigLowHalves(const std::vector<uint64_t>& aValue);
std::vector<uint32_t> velmoSigHighHalves(const std::vector<uint64_t>& aValue);

// Byte-swaps every word.
std::vector<uint32_t> velmoSigSwapWords(const std::vector<uint32_t>& aValue);

// Builds the whole catalogue, family by family in a fixed order; the result is the same on every
// call and every run.
SigCatalogue velmoSigBuildCatalogue();

// The catalogue as text, one constant a line: NAME<TAB>SEQ<TAB>0xhhhhhhhh, SEQ counting from 1
// within each entry.
std::string velmoSigFormat(const SigCatalogue& cat);

// The entry called `zName`, or null when there is none. Borrows from `cat`.
const SigEntry* velmoSigFind(const SigCatalogue& cat, const char* zName);
