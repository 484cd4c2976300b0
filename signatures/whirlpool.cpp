/*
 * Computes the Whirlpool tables from small definitions and adds them to a signature catalogue. The
 * S-box is the base: both the C0 table and the round constants are derived from it. Each function
 * rebuilds what it needs, so no call order is required.
 */
#include "whirlpool.h"

#include "galois.h"

std::vector<uint8_t> velmoSigWhirlpoolSbox() {
  static const uint8_t kE[16] = {0x1, 0xb, 0x9, 0xc, 0xd, 0x6, 0xf, 0x3,
                                 0xe, 0x8, 0x7, 0x4, 0xa, 0x2, 0x5, 0x0};
  static const uint8_t kR[16] = {0x7, 0xc, 0xb, 0xd, 0xe, 0x4, 0x9, 0xf,
                                 0x6, 0x3, 0x8, 0xa, 0x2, 0x5, 0x1, 0x0};
  uint8_t einv[16];
  // kE is a permutation of 0..15, so this fills every slot of einv.
  for (int i = 0; i < 16; i++) einv[kE[i]] = (uint8_t)i;
  std::vector<uint8_t> s(256);
  for (int x = 0; x < 256; x++) {
    // For x = 0: u = 1, l = 15, r = kR[14] = 1, giving kE[0] = 1 and einv[14] = 8, so s[0] = 0x18.
    uint8_t u = kE[x >> 4], l = einv[x & 15], r = kR[u ^ l];
    s[x] = (uint8_t)((kE[u ^ r] << 4) | einv[l ^ r]);
  }
  return s;
}

std::vector<uint64_t> velmoSigWhirlpoolC0() {
  static const uint8_t kRow[8] = {1, 1, 4, 1, 8, 5, 2, 9};
  std::vector<uint8_t> s = velmoSigWhirlpoolSbox();
  std::vector<uint64_t> c(256);
  for (int x = 0; x < 256; x++) {
    for (int j = 0; j < 8; j++) c[x] = (c[x] << 8) | velmoGfMul(kRow[j], s[x], 0x11d);
  }
  return c;
}

std::vector<uint64_t> velmoSigWhirlpoolRc() {
  std::vector<uint8_t> s = velmoSigWhirlpoolSbox();
  std::vector<uint64_t> rc;
  for (int r = 0; r < 10; r++) {
    uint64_t v = 0;
    for (int j = 0; j < 8; j++) v = (v << 8) | s[8 * r + j];
    rc.push_back(v);
  }
  return rc;
}

void velmoSigAddWhirlpool(SigCatalogue* p) {
  std::vector<uint8_t> s = velmoSigWhirlpoolSbox();
  velmoSigAdd(p, "Whirlpool (S-box)", velmoSigPackBytes(s.data(), s.size(), false));
  velmoSigAdd(p, "Whirlpool (C0 table)", velmoSigHalves(velmoSigWhirlpoolC0()));
  velmoSigAdd(p, "Whirlpool (round constants)", velmoSigHalves(velmoSigWhirlpoolRc()));
}
