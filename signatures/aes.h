// aes: catalogue entries of AES (Rijndael with 128-bit blocks). The S-box is computed from its
// definition (inversion in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, then the affine map with
// constant 0x63); the inverse S-box inverts it; the encryption and decryption T-tables are the
// MixColumns and InvMixColumns columns of the S-box outputs. Table implementations pack the four
// bytes of a T-table word in either order, so each set of tables has an entry per word order.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

// The S-box and the inverse S-box, 256 bytes each.
std::vector<uint8_t> velmoSigAesSbox();
std::vector<uint8_t> velmoSigAesInvSbox();

// Te0..Te3 (or Td0..Td3) concatenated, 1024 words, in the big-endian word convention:
// Te0[x] = 2s.s.s.3s from the high byte down, Te1..Te3 rotated right by 8, 16, 24 bits.
std::vector<uint32_t> velmoSigAesTe();
std::vector<uint32_t> velmoSigAesTd();

void velmoSigAddAes(SigCatalogue* p);
