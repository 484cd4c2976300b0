// aria: catalogue entry of the Korean block cipher ARIA (RFC 5794): its key-schedule constants
// CK1..CK3, the first 384 bits of the fractional part of 1/pi, computed here. ARIA's S-boxes SB1
// and SB3 are AES's S-box and inverse S-box, found by the AES entries.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// CK1, CK2 and CK3 as twelve 32-bit words, most significant first.
std::vector<uint32_t> velmoSigAriaCk();

void velmoSigAddAria(SigCatalogue* p);
