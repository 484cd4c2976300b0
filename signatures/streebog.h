// streebog: catalogue entries of the hash Streebog (GOST R 34.11-2012). Its round function is
// LPS: the byte permutation pi on each of the 64 state bytes (S), the transposition of the 8 x 8
// byte matrix (P) and the linear map l on each 64-bit row (L), l(b) being the xor of the rows
// A[k] of a 64 x 64 matrix over GF(2) for the bits k of b, most significant bit first. Fast
// implementations fold the three into eight tables of 256 64-bit words: table j, entry x is
// l(pi(x) << 8j), so that row i of LPS(s) is the xor over j of table j at byte i of row j. pi is
// Kuznyechik's; the matrix A is transcribed from the standard; both are proved by the test's
// known-answer hashes of a minimal implementation on these tables.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The rows A[0..63] of the linear map l.
const uint64_t* velmoSigStreebogA();

// The map l on one 64-bit row.
uint64_t velmoSigStreebogL(uint64_t b);

// The eight LPS tables concatenated (8 x 256 words).
std::vector<uint64_t> velmoSigStreebogLps();

void velmoSigAddStreebog(SigCatalogue* p);
