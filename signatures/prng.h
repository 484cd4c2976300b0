// prng: catalogue entries of non-cryptographic generators: the Mersenne Twister, MT19937 (32-bit)
// and MT19937-64 (the twist matrix constant, the tempering masks and the multipliers of the
// seeding routines), and SplitMix64, the seeder of the xoshiro generators. Transcribed from the
// generators' definitions and proved by their published outputs.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// MT19937: matrix A, tempering masks B and C, the init_genrand multiplier and the two
// init_by_array multipliers, in that order.
std::vector<uint32_t> velmoSigMt19937();

// MT19937-64: matrix A, tempering masks D, B and C, the seeding multiplier and the two
// init_by_array64 multipliers.
std::vector<uint64_t> velmoSigMt19937x64();

// SplitMix64: the golden-ratio increment and the two multipliers of its output mix.
std::vector<uint64_t> velmoSigSplitMix64();

void velmoSigAddPrng(SigCatalogue* p);
