// cast: catalogue entry of CAST-128 (CAST5, RFC 2144). Its eight S-boxes of 256 words were made
// from bent functions, not from a formula, so they are transcribed from the RFC and proved by the
// RFC's example; S1..S4 serve the rounds, S5..S8 the key schedule.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// S-box i (0..7, for S1..S8), 256 words.
const uint32_t* velmoSigCastSbox(int i);

void velmoSigAddCast(SigCatalogue* p);
