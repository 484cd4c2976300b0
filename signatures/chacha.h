// chacha: catalogue entries of Salsa20 and ChaCha20 (and their X- and H- variants), whose only
// constants are the texts "expand 32-byte k" and "expand 16-byte k" read as four little-endian
// words each. Computed from the texts.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The four words of "expand 32-byte k" (nKeyBytes 32) or "expand 16-byte k" (16).
std::vector<uint32_t> velmoSigChachaSigma(int nKeyBytes);

// The entry's windows: the second word of each text and the window one byte later ("nd 3",
// "d 32", "nd 1", "d 16"), and the third word of the 32-byte text ("2-by").
std::vector<uint32_t> velmoSigChachaWindows();

void velmoSigAddChacha(SigCatalogue* p);
