// base64: catalogue entries of the Base64 alphabets (RFC 4648), standard and URL-safe. The
// scanner finds any four consecutive bytes, and most 4-byte pieces of an alphabet ("ABCD",
// "0123") are shared with every alphabet string a program may hold, and fall to the
// weak-constant rule. The entries take the pieces that straddle the alphabet's three seams
// (Z to a, z to 0, 9 to the two extra characters), which only a Base64 alphabet has. bcrypt puts
// its two extra characters first ("./AB..."), and its entry takes the windows that hold them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue.h"

// The 64-character alphabet; `urlSafe` selects "-_" for "+/".
std::string velmoSigBase64Alphabet(bool urlSafe);

// Every 4-byte window of the alphabet that crosses a seam, as little-endian words.
std::vector<uint32_t> velmoSigBase64Seams(bool urlSafe);

// The entry's constants: the windows of the alphabet and its terminating zero that hold symbol 62
// ('+' or '-').
std::vector<uint32_t> velmoSigBase64TailSeams(bool urlSafe);

// bcrypt's radix-64 alphabet: "./", then A-Z, a-z, 0-9 (the order of OpenBSD's bcrypt).
std::string velmoSigBcryptAlphabet();

// The bcrypt entry's constants: the windows of its alphabet that hold '.' or '/'.
std::vector<uint32_t> velmoSigBcryptHeadSeams();

void velmoSigAddBase64(SigCatalogue* p);
