// siphash: catalogue entry of SipHash, whose initialisation constants are the text
// "somepseudorandomlygeneratedbytes" read as four big-endian 64-bit words. Computed from the text.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The four 64-bit initialisation constants v0..v3.
std::vector<uint64_t> velmoSigSiphashInit();

void velmoSigAddSiphash(SigCatalogue* p);
