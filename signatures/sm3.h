// sm3: catalogue entry of the Chinese hash SM3 (GB/T 32905): its initial value and the two
// round constants T0 = 0x79cc4519 and T1 = 0x7a879d8a, with the table of T_j rotated left by j
// that fast implementations precompute. Transcribed and proved by the standard's examples.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

std::vector<uint32_t> velmoSigSm3Iv();

// T_j <<< (j mod 32) for j = 0..63.
std::vector<uint32_t> velmoSigSm3RotatedT();

void velmoSigAddSm3(SigCatalogue* p);
