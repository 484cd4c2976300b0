#include "dh.h"

#include <cctype>

#include "mathconst.h"

const std::vector<SigDhGroup>& velmoSigModpGroups() {
  static const std::vector<SigDhGroup> kGroups = {
      {768, 149686},   {1024, 129093}, {1536, 741804}, {2048, 124476},
      {3072, 1690314}, {4096, 240904}, {6144, 929484}, {8192, 4743158},
  };
  return kGroups;
}

const std::vector<SigDhGroup>& velmoSigFfdheGroups() {
  static const std::vector<SigDhGroup> kGroups = {
      {2048, 560316}, {3072, 2625351}, {4096, 5736041}, {6144, 15705020}, {8192, 10965728},
  };
  return kGroups;
}

// 2^n - 2^(n-64) - 1 + 2^64 (x + k): 64 one bits, the constant's digits, 64 one bits.
static BigNum Shape(int n, const BigNum& x, uint32_t k) {
  BigNum top = (BigNum(1) << n) - (BigNum(1) << (n - 64));
  return top - BigNum(1) + ((x + BigNum(k)) << 64);
}

BigNum velmoSigModpPrime(const SigDhGroup& g) {
  return Shape(g.nBit, velmoSigPiScaled(g.nBit - 130), g.k);
}

BigNum velmoSigFfdhePrime(const SigDhGroup& g) {
  return Shape(g.nBit, velmoSigEScaled(g.nBit - 130), g.k);
}

std::vector<uint32_t> velmoSigNumberWords(const BigNum& a, size_t nBit) {
  return velmoBigLimbs(a, (nBit + 31) / 32);
}

std::vector<uint32_t> velmoSigHexTextWindows(const std::vector<BigNum>& aNumber, size_t nBit,
                                             bool upper) {
  const std::string alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::vector<uint32_t> out;
  for (const BigNum& a : aNumber) {
    std::string hex = velmoBigToHex(a);
    size_t nDigit = (nBit + 3) / 4;
    if (hex.size() < nDigit) hex.insert(0, nDigit - hex.size(), '0');
    if (upper) {
      for (char& c : hex) c = (char)std::toupper((unsigned char)c);
    }
    for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
      std::string w = hex.substr(i, 4);
      if (w.find_first_not_of("0123456789") == std::string::npos) continue;
      if (alphabet.find(w) != std::string::npos) continue;
      out.push_back(velmoSigPackBytes((const uint8_t*)w.data(), 4, false)[0]);
    }
  }
  return out;
}

static void AddFamily(SigCatalogue* p, const char* zLimbs, const char* zBytes,
                      const std::vector<SigDhGroup>& groups, BigNum (*xPrime)(const SigDhGroup&)) {
  std::vector<uint32_t> words;
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    std::vector<uint32_t> w = velmoSigNumberWords(xPrime(*it), it->nBit);
    words.insert(words.end(), w.rbegin(), w.rend());  // most significant first
  }
  velmoSigAdd(p, zLimbs, words);
  velmoSigAdd(p, zBytes, velmoSigSwapWords(words));
}

void velmoSigAddDh(SigCatalogue* p) {
  AddFamily(p, "Diffie-Hellman MODP primes (RFC 2409/3526, limbs)",
            "Diffie-Hellman MODP primes (RFC 2409/3526, big-endian bytes)", velmoSigModpGroups(),
            velmoSigModpPrime);
  // Every FFDHE prime is 64 one bits, the leading bits of e, the group's k and 64 one bits, at
  // the same word alignment in all sizes: the larger primes hold the 2048-bit one's words but
  // its last few, so those stand for the family. With all five primes in the entry a library
  // keeping the usual 2048 and 3072-bit groups only reached 37% (wolfSSL).
  AddFamily(p, "Diffie-Hellman FFDHE primes (RFC 7919, limbs)",
            "Diffie-Hellman FFDHE primes (RFC 7919, big-endian bytes)", {velmoSigFfdheGroups()[0]},
            velmoSigFfdhePrime);
  // Upper case only, as for the curves (ecc.cpp). As text, every larger prime of a family begins
  // with the 2048-bit one's digits (ones, then the constant's digits), so the 2048-bit prime's
  // windows stand for the family: a file with any of the groups from 2048 bits up holds nearly all
  // of them.
  SigDhGroup modp2048 = velmoSigModpGroups()[3], ffdhe2048 = velmoSigFfdheGroups()[0];
  velmoSigAdd(p, "Diffie-Hellman MODP primes (RFC 3526, upper-case hex text)",
              velmoSigHexTextWindows({velmoSigModpPrime(modp2048)}, 2048, true));
  velmoSigAdd(p, "Diffie-Hellman FFDHE primes (RFC 7919, upper-case hex text)",
              velmoSigHexTextWindows({velmoSigFfdhePrime(ffdhe2048)}, 2048, true));
}
