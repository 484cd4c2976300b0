/*
 * Registers one entry: 384 fraction bits of 1/pi, cut into twelve 32-bit words.
 */
#include "aria.h"

#include "mathconst.h"

std::vector<uint32_t> velmoSigAriaCk() {
  return velmoSigWordsMsbFirst(velmoSigInvPiFraction(384), 384);
}

void velmoSigAddAria(SigCatalogue* p) {
  velmoSigAdd(p, "ARIA (key-schedule constants, digits of 1/pi)", velmoSigAriaCk());
}
