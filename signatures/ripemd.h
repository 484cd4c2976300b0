// ripemd: catalogue entries of RIPEMD-128/256 and RIPEMD-160/320. The left line's constants are
// floor(2^30 sqrt(n)) and the right line's floor(2^30 cbrt(n)) for n = 2, 3, 5, 7, computed here;
// the initial values are MD4's (and SHA-1's fifth word) and are left to those entries, since a
// file with SHA-1 would otherwise show RIPEMD too.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The left and right round constants of RIPEMD-160: five each, the first left and last right 0.
std::vector<uint32_t> velmoSigRipemd160KLeft();
std::vector<uint32_t> velmoSigRipemd160KRight();

// floor(2^30 * cbrt(n)).
uint32_t velmoSigCbrtConstant(uint32_t n);

void velmoSigAddRipemd(SigCatalogue* p);
