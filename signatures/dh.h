// dh: catalogue entries of the standard finite-field Diffie-Hellman groups: the MODP primes of
// RFC 2409 and RFC 3526, p = 2^n - 2^(n-64) - 1 + 2^64 (floor(2^(n-130) pi) + k), and the FFDHE
// primes of RFC 7919, the same shape built on e. The primes are computed here from pi and e and
// the published offsets k. All sizes of a family share their leading words (the digits of pi or
// e), so each family is one entry holding the distinct words of all its primes; a program with
// any one group fires it with a share that grows with the group's size. Each family has an entry
// for numbers stored as native limbs and one for big-endian byte strings.
#pragma once

#include <cstdint>
#include <vector>

#include "bignum.h"
#include "catalogue.h"

// One group: its size in bits and the published offset k.
struct SigDhGroup {
  int nBit;
  uint32_t k;
};

// The MODP and FFDHE groups, smallest first.
const std::vector<SigDhGroup>& velmoSigModpGroups();
const std::vector<SigDhGroup>& velmoSigFfdheGroups();

// The prime of a MODP group (from pi) or an FFDHE group (from e).
BigNum velmoSigModpPrime(const SigDhGroup& g);
BigNum velmoSigFfdhePrime(const SigDhGroup& g);

// The 32-bit limbs of a big number of `nBit` bits, least significant first, as the constants of
// a "limbs" entry; velmoSigSwapWords of them gives the "big-endian bytes" entry.
std::vector<uint32_t> velmoSigNumberWords(const BigNum& a, size_t nBit);

// Windows of big numbers written as hex text of (nBit + 3) / 4 digits with leading zeros, in upper
// or lower case, as libraries keep curve and group parameters for their own text-to-number reader:
// the 4-byte window at every fourth digit from the start of each number. Every fourth suffices to
// find a stored text, and keeps the entry small, since hex text turns up in ordinary programs too
// (hashes, identifiers, dates). Windows of digits only (years, sizes: "2048", "1998") and pieces
// of the hex alphabet itself ("789A" of "0123456789ABCDEF") are left out: measured as the most
// common chance matches in /usr/bin.
std::vector<uint32_t> velmoSigHexTextWindows(const std::vector<BigNum>& aNumber, size_t nBit,
                                             bool upper);

void velmoSigAddDh(SigCatalogue* p);
