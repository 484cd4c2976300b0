// Verifies SHA-1, SHA-2 and BLAKE2 constants: published values, and digests of minimal
// implementations built on the catalogue's tables against the published digests of "abc".
#include "sha.h"

#include "mathconst.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

// Computes SHA-1, SHA-2 and BLAKE2 digests from the catalogue's constants and compares them with
// known digests, so a wrong constant shows as a wrong hash. SHA-1, SHA-256 and BLAKE2 are written
// out here, while Sha512 only formats the result of velmoSigSha512, the function that also derives
// the SHA-512/t initial values. Variants of one hash differ by the initial value passed in and the
// output length. Later tests check that the catalogue entries hold these same tables, and that
// constants shared between algorithms do not bring the wrong entry to a half.
std::string Sha1(const std::string& msg) {
  std::vector<uint32_t> h = velmoSigSha1Iv(), k = velmoSigSha1K();
  std::vector<uint8_t> m = MdPad(Text(msg), 64, 8, true);
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[80], v[5];
    for (int i = 0; i < 16; i++) w[i] = Be32(&m[off + 4 * i]);
    for (int i = 16; i < 80; i++) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    for (int i = 0; i < 5; i++) v[i] = h[i];
    for (int i = 0; i < 80; i++) {
      uint32_t b = v[1], c = v[2], d = v[3], f;
      if (i < 20) {
        f = (b & c) | (~b & d);
      } else if (i < 40 || i >= 60) {
        f = b ^ c ^ d;
      } else {
        f = (b & c) | (b & d) | (c & d);
      }
      // i / 20 picks one constant per 20 rounds: round 39 still uses k[1], round 40 starts k[2]. t
      // must be complete before the next line shifts the state, as it needs the old v[0] and v[4].
      uint32_t t = Rotl(v[0], 5) + f + v[4] + k[i / 20] + w[i];
      v[4] = d, v[3] = c, v[2] = Rotl(b, 30), v[1] = v[0], v[0] = t;
    }
    for (int i = 0; i < 5; i++) h[i] += v[i];
  }
  std::vector<uint8_t> out;
  for (uint32_t x : h) PutBe32(&out, x);
  return Hex(out);
}

// h comes by value and serves as the running state, so the caller's initial value stays intact.
// SHA-224 runs the same code with its own initial value and nOut = 28, which drops the eighth
// word.
std::string Sha256(const std::string& msg, std::vector<uint32_t> h, size_t nOut) {
  std::vector<uint32_t> k = velmoSigSha256K();
  std::vector<uint8_t> m = MdPad(Text(msg), 64, 8, true);
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64], v[8];
    for (int i = 0; i < 16; i++) w[i] = Be32(&m[off + 4 * i]);
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    for (int i = 0; i < 8; i++) v[i] = h[i];
    for (int i = 0; i < 64; i++) {
      uint32_t t1 = v[7] + (Rotr(v[4], 6) ^ Rotr(v[4], 11) ^ Rotr(v[4], 25)) +
                    ((v[4] & v[5]) ^ (~v[4] & v[6])) + k[i] + w[i];
      uint32_t t2 = (Rotr(v[0], 2) ^ Rotr(v[0], 13) ^ Rotr(v[0], 22)) +
                    ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
      // Shifting from the top down lets each word take its neighbour's old value. Afterwards v[4]
      // holds the old v[3], so adding t1 gives the new fifth word; t1 and t2 have to be computed
      // before this.
      for (int j = 7; j > 0; j--) v[j] = v[j - 1];
      v[4] += t1;
      v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; i++) h[i] += v[i];
  }
  std::vector<uint8_t> out;
  for (uint32_t x : h) PutBe32(&out, x);
  out.resize(nOut);
  return Hex(out);
}

std::string Sha512(const std::string& msg, const std::vector<uint64_t>& iv, size_t nOut) {
  std::vector<uint8_t> out;
  for (uint64_t x : velmoSigSha512(msg, iv)) PutBe64(&out, x);
  // The cut is made in bytes, after big-endian output, because 28 bytes are three and a half
  // words: SHA-512/224 keeps the high half of the fourth word.
  out.resize(nOut);
  return Hex(out);
}

TEST(ShaTest, ConstantsMatchPublishedValues) {
  EXPECT_EQ(velmoSigSha1K(),
            (std::vector<uint32_t>{0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6}));
  EXPECT_EQ(velmoSigSha256K()[0], 0x428a2f98u);
  // Index 63 is the last round constant, so a prime list that slips by one anywhere before it
  // shows here.
  EXPECT_EQ(velmoSigSha256K()[63], 0xc67178f2u);
  EXPECT_EQ(velmoSigSha256Iv()[7], 0x5be0cd19u);
  // This is the low half of SHA-384's first word, 0xcbbb9d5dc1059ed8, checked below.
  EXPECT_EQ(velmoSigSha224Iv()[0], 0xc1059ed8u);
  EXPECT_EQ(velmoSigSha512K()[0], 0x428a2f98d728ae22ull);
  EXPECT_EQ(velmoSigSha512K()[79], 0x6c44198c4a475817ull);
  EXPECT_EQ(velmoSigSha512Iv()[0], 0x6a09e667f3bcc908ull);
  EXPECT_EQ(velmoSigSha384Iv()[0], 0xcbbb9d5dc1059ed8ull);
  // These two values are themselves SHA-512 outputs, so they also depend on the round constants
  // and the compression function.
  EXPECT_EQ(velmoSigSha512tIv(224)[0], 0x8c3d37c819544da2ull);
  EXPECT_EQ(velmoSigSha512tIv(256)[0], 0x22312194fc2bf72cull);
}

TEST(ShaTest, HashesReproducePublishedDigests) {
  EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The 56 bytes leave no room for 0x80 and the 8-byte length in the first block, so MdPad returns
  // 128 bytes and the state has to carry over from one block to the next.
  EXPECT_EQ(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Sha256("abc", velmoSigSha256Iv(), 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc", velmoSigSha224Iv(), 28),
            "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(Sha512("abc", velmoSigSha512Iv(), 64),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(Sha512("abc", velmoSigSha384Iv(), 48),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
            "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(Sha512("abc", velmoSigSha512tIv(224), 28),
            "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa");
  EXPECT_EQ(Sha512("abc", velmoSigSha512tIv(256), 32),
            "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

// BLAKE2b and BLAKE2s share one shape; W is the word, kRot the four rotations of G.
template <typename W>
std::string Blake2(const std::string& msg, const std::vector<W>& iv, const int kRot[4], int nRound,
                   size_t nOut) {
  const int nWord = sizeof(W);
  auto rotr = [](W x, int n) { return (W)((x >> n) | (x << (8 * sizeof(W) - n))); };
  std::vector<uint8_t> sigma = velmoSigBlake2Sigma();
  std::vector<W> h = iv;
  // The first parameter word: digest length in the low byte, key length 0, fanout 1 and depth 1.
  // For a 32-byte digest it is 0x01010020. The length enters the state, so a shorter digest is not
  // a prefix of a longer one.
  h[0] ^= (W)(0x01010000u | nOut);
  std::vector<uint8_t> block(Text(msg));  // one block is enough for the test messages
  // Zeros fill the block to 64 or 128 bytes; a longer message would be cut here.
  block.resize(16 * nWord, 0);
  W m[16], v[16];
  for (int i = 0; i < 16; i++) {
    m[i] = 0;
    // Starting from the highest byte makes this a little-endian load, unlike the SHA functions
    // above.
    for (int j = nWord - 1; j >= 0; j--) m[i] = (W)((m[i] << 8) | block[i * nWord + j]);
  }
  // The upper half takes the plain initial value, not h, whose first word now carries the
  // parameters.
  for (int i = 0; i < 8; i++) v[i] = h[i], v[i + 8] = iv[i];
  // The counter holds message bytes without the padding, 3 for "abc". Its high word, v[13], needs
  // no change for such short input.
  v[12] ^= (W)msg.size();
  // Inverting this word marks the last block, which here is also the first.
  v[14] = (W)~v[14];
  auto g = [&](int a, int b, int c, int d, W x, W y) {
    v[a] = v[a] + v[b] + x, v[d] = rotr(v[d] ^ v[a], kRot[0]);
    v[c] = v[c] + v[d], v[b] = rotr(v[b] ^ v[c], kRot[1]);
    v[a] = v[a] + v[b] + y, v[d] = rotr(v[d] ^ v[a], kRot[2]);
    v[c] = v[c] + v[d], v[b] = rotr(v[b] ^ v[c], kRot[3]);
  };
  // The first four rows mix the columns of the 4 by 4 state, the last four its diagonals. Rows
  // within a group share no word, so only the order of the two groups matters.
  static const int kLane[8][4] = {{0, 4, 8, 12},  {1, 5, 9, 13},  {2, 6, 10, 14}, {3, 7, 11, 15},
                                  {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13},  {3, 4, 9, 14}};
  for (int r = 0; r < nRound; r++) {
    // Sigma has ten rows, so rounds 10 and 11 of BLAKE2b use rows 0 and 1 again.
    const uint8_t* s = &sigma[16 * (r % 10)];
    for (int i = 0; i < 8; i++) {
      g(kLane[i][0], kLane[i][1], kLane[i][2], kLane[i][3], m[s[2 * i]], m[s[2 * i + 1]]);
    }
  }
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; i++) {
    // Both halves of v are folded into the h from before the rounds, which is why the rounds work
    // on a copy.
    W x = h[i] ^ v[i] ^ v[i + 8];
    for (int j = 0; j < nWord; j++) out.push_back((uint8_t)(x >> (8 * j)));
  }
  out.resize(nOut);
  return Hex(out);
}

// The two variants differ in word size, rotations and round count (10 and 12), while sharing the
// sigma table, so both digests depend on it.
TEST(ShaTest, Blake2ReproducesPublishedDigests) {
  static const int kRot2s[4] = {16, 12, 8, 7}, kRot2b[4] = {32, 24, 16, 63};
  EXPECT_EQ(Blake2<uint32_t>("abc", velmoSigSha256Iv(), kRot2s, 10, 32),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(Blake2<uint64_t>("abc", velmoSigSha512Iv(), kRot2b, 12, 64),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Entries are looked up by name, so the strings must equal those passed to velmoSigAdd in sha.cpp;
// a name that is not found fails the test.
TEST(ShaTest, EntriesHoldTheTables) {
  ExpectEntryIsTable("SHA-1 (round constant, square root of 10)", {velmoSigSha1K()[3]});
  ExpectEntryIsTable("SHA-224/256 (round constants with seams)",
                     velmoSigWordsWithSeams(velmoSigSha256K()));
  ExpectEntryIsTable("SHA-224 (IV with seams)", velmoSigWordsWithSeams(velmoSigSha224Iv()));
  ExpectEntryIsTable("SHA-256/BLAKE2s (IV with seams)", velmoSigWordsWithSeams(velmoSigSha256Iv()));
  ExpectEntryIsTable("SHA-384/512 (round constants, low halves and middles)",
                     velmoSigOwn64(velmoSigSha512K(), true));
  ExpectEntryIsTable("SHA-384 (IV, high halves and middles)",
                     velmoSigOwn64(velmoSigSha384Iv(), false));
  ExpectEntryIsTable("SHA-512/BLAKE2b (IV, low halves and middles)",
                     velmoSigOwn64(velmoSigSha512Iv(), true));
  // Halves come before middles as in velmoSigAddSha, because the comparison also covers the order
  // of the values.
  std::vector<uint32_t> t256 = velmoSigHalves(velmoSigSha512tIv(256));
  for (uint32_t w : velmoSigMiddles(velmoSigSha512tIv(256))) t256.push_back(w);
  ExpectEntryIsTable("SHA-512/256 (IV)", t256);
}

// The shared constants name only the algorithm that is there: a file holding SHA-512's tables as
// 64-bit words holds every SHA-256 constant as a high half, and one holding SHA-384's initial
// value every SHA-224 constant as a low half, yet those entries stay below a half; and a file with
// SHA-256's tables gives SHA-512's entries nothing.
TEST(ShaTest, SharedConstantsReachAHalfOnlyWithTheirOwn) {
  std::vector<uint64_t> sha512 = velmoSigSha512K();
  for (uint64_t w : velmoSigSha512Iv()) sha512.push_back(w);
  for (uint64_t w : velmoSigSha384Iv()) sha512.push_back(w);
  std::map<std::string, bool> h = Halves(Words64(sha512));
  EXPECT_TRUE(h["SHA-384/512 (round constants, low halves and middles)"]);
  EXPECT_TRUE(h["SHA-512/BLAKE2b (IV, low halves and middles)"]);
  EXPECT_TRUE(h["SHA-384 (IV, high halves and middles)"]);
  // Of the 64 constants and 3 seams for each of the 63 neighbouring pairs, 253 words before weak
  // and repeated ones are dropped, the high halves supply 64. For an eight-word initial value it
  // is 8 of 29.
  EXPECT_FALSE(h["SHA-224/256 (round constants with seams)"]);
  EXPECT_FALSE(h["SHA-256/BLAKE2s (IV with seams)"]);
  EXPECT_FALSE(h["SHA-224 (IV with seams)"]);

  // Each table is appended whole, so its words stay neighbours and the file also holds the seam
  // words that its entry needs.
  std::vector<uint32_t> sha256 = velmoSigSha256K();
  for (uint32_t w : velmoSigSha256Iv()) sha256.push_back(w);
  for (uint32_t w : velmoSigSha224Iv()) sha256.push_back(w);
  h = Halves(Words32(sha256));
  EXPECT_TRUE(h["SHA-224/256 (round constants with seams)"]);
  EXPECT_TRUE(h["SHA-256/BLAKE2s (IV with seams)"]);
  EXPECT_TRUE(h["SHA-224 (IV with seams)"]);
  // count asks for more than a false value: the entry must not have fired at all. Reading h[...]
  // would insert false for a missing name and hide the difference.
  EXPECT_EQ(h.count("SHA-384/512 (round constants, low halves and middles)"), 0u);
  EXPECT_EQ(h.count("SHA-512/BLAKE2b (IV, low halves and middles)"), 0u);
  EXPECT_EQ(h.count("SHA-384 (IV, high halves and middles)"), 0u);

  // A 32-bit implementation that keeps SHA-512's constants as high and low halves in that order
  // (no middle words) still shows the low halves, a half of the entry.
  std::vector<uint8_t> split = {0x7f, 'E', 'L', 'F'};
  // High before low is the reverse of a little-endian 64-bit store: 0x428a2f98d728ae22 becomes the
  // bytes 98 2f 8a 42, then 22 ae 28 d7.
  for (uint64_t w : velmoSigSha512K())
    PutLe32(&split, (uint32_t)(w >> 32)), PutLe32(&split, (uint32_t)w);
  // Halves compares with >=, so exactly half of the constants is enough.
  EXPECT_TRUE(Halves(split)["SHA-384/512 (round constants, low halves and middles)"]);
}

}  // namespace
