// gost: catalogue entries of GOST 28147-89 with the S-box of GOST R 34.12-2015 (Magma, the
// id-tc26-gost-28147-param-Z set), transcribed and proved by the Magma example. The cipher's own
// S-box is eight rows of sixteen nibbles, weak as words; implementations expand it into four
// byte tables (two rows per byte) or into four tables of 32-bit words that already hold the
// rotation by 11 bits. Both forms are computed here from the rows.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// Row i (0..7) substitutes the i-th nibble from the least significant end.
const uint8_t* velmoSigMagmaRow(int i);

// The byte tables for bytes 3, 2, 1, 0 of a word (4 x 256 bytes): entry x of table b is
// row[2b + 1][x >> 4] << 4 | row[2b][x & 15].
std::vector<uint8_t> velmoSigMagmaByteTables();

// The same tables as words, each byte placed at its position and rotated left by 11 bits.
std::vector<uint32_t> velmoSigMagmaWordTables();

void velmoSigAddGost(SigCatalogue* p);
