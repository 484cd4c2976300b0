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

// The two S-boxes of the catalogue: Magma's (TC26 set Z) and the GOST R 34.11-94 test parameter
// set, which the GOST hash and older implementations use.
enum class SigGostSbox { kTc26, kTest3411 };
const uint8_t* velmoSigGostRow(SigGostSbox s, int i);

// The byte tables and rotated word tables below, for either S-box.
std::vector<uint8_t> velmoSigGostByteTables(SigGostSbox s);
std::vector<uint32_t> velmoSigGostWordTables(SigGostSbox s);

// The rows packed two nibbles a byte, column by column: for x = 0..15 the bytes
// K1[x] << 4 | K2[x], K3[x] << 4 | K4[x], K5[x] << 4 | K6[x], K7[x] << 4 | K8[x] (Botan's form).
std::vector<uint8_t> velmoSigGostPackedColumns(SigGostSbox s);

// The byte tables for bytes 3, 2, 1, 0 of a word (4 x 256 bytes): entry x of table b is
// row[2b + 1][x >> 4] << 4 | row[2b][x & 15].
std::vector<uint8_t> velmoSigMagmaByteTables();

// The same tables as words, each byte placed at its position and rotated left by 11 bits.
std::vector<uint32_t> velmoSigMagmaWordTables();

void velmoSigAddGost(SigCatalogue* p);
