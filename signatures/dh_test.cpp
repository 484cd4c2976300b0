// Verifies the Diffie-Hellman primes computed from pi and e: their leading and trailing words
// against the published primes, and a Fermat test (2^(p-1) = 1 mod p) on the smaller groups.
#include "dh.h"

#include "sigtest.h"

namespace {

// The hex text of the prime's words just above its trailing 64 one bits.
std::string Tail(const BigNum& p) {
  return velmoBigToHex((p >> 64) % (BigNum(1) << 64));
}
std::string Head(const BigNum& p, int nBit) {
  return velmoBigToHex(p >> (nBit - 128));
}

TEST(DhTest, ModpPrimesMatchPublishedWords) {
  static const char* kTail[] = {"f44c42e9a63a3620", "49286651ece65381", "f1746c08ca237327",
                                "15728e5a8aacaa68", "4b82d120a93ad2ca", "4df435c934063199",
                                "e694f91e6dcc4024", "60c980dd98edd3df"};
  const std::vector<SigDhGroup>& groups = velmoSigModpGroups();
  for (size_t i = 0; i < groups.size(); i++) {
    SCOPED_TRACE(groups[i].nBit);
    BigNum p = velmoSigModpPrime(groups[i]);
    EXPECT_EQ(velmoBigBitLength(p), (size_t)groups[i].nBit);
    EXPECT_EQ(Head(p, groups[i].nBit), "ffffffffffffffffc90fdaa22168c234");
    EXPECT_EQ(Tail(p), kTail[i]);
    EXPECT_EQ(velmoBigLow64(p), ~0ull);
  }
}

TEST(DhTest, FfdhePrimesMatchPublishedWords) {
  static const char* kTail[] = {"886b423861285c97", "25e41d2b66c62e37", "c68a007e5e655f6a",
                                "a40e329cd0e40e65", "d68c8bb7c5c6424c"};
  const std::vector<SigDhGroup>& groups = velmoSigFfdheGroups();
  for (size_t i = 0; i < groups.size(); i++) {
    SCOPED_TRACE(groups[i].nBit);
    BigNum p = velmoSigFfdhePrime(groups[i]);
    EXPECT_EQ(Head(p, groups[i].nBit), "ffffffffffffffffadf85458a2bb4a9a");
    EXPECT_EQ(Tail(p), kTail[i]);
  }
}

TEST(DhTest, SmallerPrimesPassFermatTest) {
  std::vector<BigNum> primes = {velmoSigModpPrime(velmoSigModpGroups()[0]),
                                velmoSigModpPrime(velmoSigModpGroups()[1]),
                                velmoSigFfdhePrime(velmoSigFfdheGroups()[0])};
  for (const BigNum& p : primes) {
    EXPECT_EQ(velmoBigPowMod(BigNum(2), p - BigNum(1), p), BigNum(1)) << velmoBigToHex(p);
    // A safe prime: q = (p - 1) / 2 is prime too.
    BigNum q = (p - BigNum(1)) >> 1;
    EXPECT_EQ(velmoBigPowMod(BigNum(3), q - BigNum(1), q), BigNum(1));
  }
}

}  // namespace

namespace {

std::string Window(uint32_t w) {
  std::string s;
  for (int i = 0; i < 4; i++) s += (char)(w >> (8 * i));
  return s;
}

// Hex text: the window at every fourth digit of the number padded to its width, without windows of
// digits only or pieces of the hex alphabet.
TEST(DhTest, HexTextWindowsArePiecesOfTheText) {
  BigNum x = velmoBigFromHex("6b17d1f2e12c4247789a2048");
  // "00006B17D1F2E12C4247789A2048": 0000 (digits), 6B17, D1F2, E12C, 4247 (digits), 789A
  // (alphabet), 2048 (digits).
  std::vector<uint32_t> w = velmoSigHexTextWindows({x}, 112, true);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(Window(w[0]), "6B17");
  EXPECT_EQ(Window(w[1]), "D1F2");
  EXPECT_EQ(Window(w[2]), "E12C");
  w = velmoSigHexTextWindows({x}, 112, false);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(Window(w[2]), "e12c");

  SigDhGroup g = velmoSigModpGroups()[3];
  sigtest::ExpectEntryIsTable("Diffie-Hellman MODP primes (RFC 3526, upper-case hex text)",
                              velmoSigHexTextWindows({velmoSigModpPrime(g)}, 2048, true));
  g = velmoSigFfdheGroups()[0];
  sigtest::ExpectEntryIsTable("Diffie-Hellman FFDHE primes (RFC 7919, upper-case hex text)",
                              velmoSigHexTextWindows({velmoSigFfdhePrime(g)}, 2048, true));
}

// The FFDHE entries are the 2048-bit prime's words, which each larger prime holds but for its
// last few: a file keeping any one of the groups, as limbs or as big-endian bytes, reaches half.
TEST(DhTest, FfdheEntriesStandForEveryGroup) {
  std::vector<SigDhGroup> groups = velmoSigFfdheGroups();
  std::vector<uint32_t> w = velmoSigNumberWords(velmoSigFfdhePrime(groups[0]), 2048);
  std::vector<uint32_t> limbs(w.rbegin(), w.rend());
  sigtest::ExpectEntryIsTable("Diffie-Hellman FFDHE primes (RFC 7919, limbs)", limbs);
  sigtest::ExpectEntryIsTable("Diffie-Hellman FFDHE primes (RFC 7919, big-endian bytes)",
                              velmoSigSwapWords(limbs));
  for (const SigDhGroup& g : groups) {
    std::vector<uint32_t> n = velmoSigNumberWords(velmoSigFfdhePrime(g), g.nBit);
    EXPECT_TRUE(
        sigtest::Halves(sigtest::Words32(n))["Diffie-Hellman FFDHE primes (RFC 7919, limbs)"])
        << g.nBit;
    std::vector<uint8_t> bytes = {0x7f, 'E', 'L', 'F'};
    for (auto it = n.rbegin(); it != n.rend(); ++it) sigtest::PutBe32(&bytes, *it);
    EXPECT_TRUE(sigtest::Halves(bytes)["Diffie-Hellman FFDHE primes (RFC 7919, big-endian bytes)"])
        << g.nBit;
  }
}

}  // namespace
