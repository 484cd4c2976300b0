// kuznyechik: catalogue entries of the Russian block cipher Kuznyechik (GOST R 34.12-2015), whose
// byte permutation pi the hash Streebog (GOST R 34.11-2012) shares. pi is transcribed from the
// standard and proved by the cipher's example; its inverse and the 32 key-schedule constants
// C_i = L(i), which implementations keep precomputed, are computed here (L over GF(2^8) modulo
// x^8 + x^7 + x^6 + x + 1).
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

std::vector<uint8_t> velmoSigKuznyechikPi();

// The linear map L on 16 bytes, first byte most significant, in place.
void velmoSigKuznyechikL(uint8_t a[16]);

// C_1..C_32, 16 bytes each (512 bytes).
std::vector<uint8_t> velmoSigKuznyechikC();

void velmoSigAddKuznyechik(SigCatalogue* p);
