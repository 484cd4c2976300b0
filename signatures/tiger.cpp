/*
 * Generates Tiger's four S-boxes by running its own compression function on a fixed text while the
 * tables are still being shuffled. Each state drawn from the unfinished tables chooses the next
 * swaps, so the result depends on the exact order of steps. The finished tables are registered as
 * 32-bit halves.
 */
#include "tiger.h"

#include <cstring>

const uint64_t kVelmoSigTigerIv[3] = {0x0123456789abcdefull, 0xfedcba9876543210ull,
                                      0xf096a5b4c3b2e187ull};

static uint8_t Byte(uint64_t v, int i) {
  return (uint8_t)(v >> (8 * i));
}

// c is changed first because its bytes then index the tables: even bytes select what is subtracted
// from a, odd bytes what is added to b, with the tables in reverse order. The multiplication comes
// last and wraps modulo 2^64.
static void Round(const uint64_t* t, uint64_t* a, uint64_t* b, uint64_t* c, uint64_t x,
                  uint64_t mul) {
  *c ^= x;
  *a -= t[Byte(*c, 0)] ^ t[256 + Byte(*c, 2)] ^ t[512 + Byte(*c, 4)] ^ t[768 + Byte(*c, 6)];
  *b += t[768 + Byte(*c, 1)] ^ t[512 + Byte(*c, 3)] ^ t[256 + Byte(*c, 5)] ^ t[Byte(*c, 7)];
  *b *= mul;
}

static void Pass(const uint64_t* t, uint64_t* a, uint64_t* b, uint64_t* c, const uint64_t x[8],
                 uint64_t mul) {
  // The three words swap roles each round, so each in turn supplies the indices.
  Round(t, a, b, c, x[0], mul), Round(t, b, c, a, x[1], mul), Round(t, c, a, b, x[2], mul);
  Round(t, a, b, c, x[3], mul), Round(t, b, c, a, x[4], mul), Round(t, c, a, b, x[5], mul);
  Round(t, a, b, c, x[6], mul), Round(t, b, c, a, x[7], mul);
}

// Each step uses words that earlier steps have already updated, so the statements cannot be
// reordered.
static void KeySchedule(uint64_t x[8]) {
  x[0] -= x[7] ^ 0xa5a5a5a5a5a5a5a5ull, x[1] ^= x[0], x[2] += x[1];
  x[3] -= x[2] ^ (~x[1] << 19), x[4] ^= x[3], x[5] += x[4];
  x[6] -= x[5] ^ (~x[4] >> 23), x[7] ^= x[6];
  x[0] += x[7], x[1] -= x[0] ^ (~x[7] << 19), x[2] ^= x[1];
  x[3] += x[2], x[4] -= x[3] ^ (~x[2] >> 23), x[5] ^= x[4];
  x[6] += x[5], x[7] -= x[6] ^ 0x0123456789abcdefull;
}

// sbox must hold 1024 words, the four tables in sequence. state is both input and output, so
// repeated calls chain.
void velmoSigTigerCompress(const std::vector<uint64_t>& sbox, const uint8_t block[64],
                           uint64_t state[3]) {
  uint64_t x[8];
  for (int i = 0; i < 8; i++) {
    x[i] = 0;
    // Reads the bytes from last to first, which makes the word little-endian on any host.
    for (int j = 7; j >= 0; j--) x[i] = (x[i] << 8) | block[8 * i + j];
  }
  uint64_t a = state[0], b = state[1], c = state[2];
  const uint64_t* t = sbox.data();
  Pass(t, &a, &b, &c, x, 5);
  KeySchedule(x);
  Pass(t, &c, &a, &b, x, 7);
  KeySchedule(x);
  Pass(t, &b, &c, &a, x, 9);
  // The old state is folded in with a different operation for each word: xor, subtraction,
  // addition.
  state[0] = a ^ state[0], state[1] = b - state[1], state[2] = c + state[2];
}

// Byte `col` of every table entry starts as the entry's index within its table. Each step swaps,
// column by column, byte col of entry i with byte col of the entry named by byte col of one of
// the three state words; a new state is drawn every third step.
std::vector<uint64_t> velmoSigTigerSboxes() {
  static const char kText[] = "Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham";
  // The size 65 includes the terminating zero, which is not compressed.
  static_assert(sizeof(kText) == 65, "the generating text is one 64-byte block");
  std::vector<uint64_t> sbox(1024);
  // Entry 5 of each table starts as 0x0505050505050505, so each column is a permutation of 0..255,
  // and swapping within a table keeps it one.
  for (int i = 0; i < 1024; i++) sbox[i] = 0x0101010101010101ull * (uint64_t)(i & 255);
  uint64_t state[3] = {kVelmoSigTigerIv[0], kVelmoSigTigerIv[1], kVelmoSigTigerIv[2]};
  // Starting at 2 makes the very first step draw a state before any swap.
  int abc = 2;
  for (int pass = 0; pass < 5; pass++) {
    for (int i = 0; i < 256; i++) {
      for (int sb = 0; sb < 1024; sb += 256) {
        if (++abc == 3) {
          abc = 0;
          velmoSigTigerCompress(sbox, (const uint8_t*)kText, state);
        }
        for (int col = 0; col < 8; col++) {
          int j = sb + Byte(state[abc], col);
          uint64_t mask = 0xffull << (8 * col);
          // Both bytes are read before either is written; when j equals sb + i, the entry stays
          // unchanged.
          uint64_t bi = sbox[sb + i] & mask, bj = sbox[j] & mask;
          sbox[sb + i] = (sbox[sb + i] & ~mask) | bj;
          sbox[j] = (sbox[j] & ~mask) | bi;
        }
      }
    }
  }
  return sbox;
}

void velmoSigAddTiger(SigCatalogue* p) {
  velmoSigAdd(p, "Tiger (S-boxes t1-t4)", velmoSigHalves(velmoSigTigerSboxes()));
}
