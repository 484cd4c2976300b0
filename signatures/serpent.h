// serpent: catalogue entry of Serpent. Its S-boxes are bitsliced into Boolean formulas in every
// implementation measured, so its tables leave no constants; its key schedule does: prekey word i
// (0 <= i < 132) is (w[i-8] ^ w[i-5] ^ w[i-3] ^ w[i-1] ^ phi ^ i) <<< 11, with phi = 0x9e3779b9
// the fractional part of the golden ratio, and a fully unrolled schedule holds every phi ^ i as an
// immediate.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// phi ^ i for i = 0 to 131, the constants of the 132 prekey words.
std::vector<uint32_t> velmoSigSerpentPhiWords();

void velmoSigAddSerpent(SigCatalogue* p);
