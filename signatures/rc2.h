// rc2: catalogue entry of RC2 (RFC 2268), whose one table PITABLE is a permutation of the bytes
// "based on the digits of pi" by a procedure the RFC does not give; it is transcribed from the RFC
// and proved by the RFC's examples.
#pragma once

#include <cstdint>

#include "catalogue.h"

// PITABLE, 256 bytes.
const uint8_t* velmoSigRc2Pitable();

void velmoSigAddRc2(SigCatalogue* p);
