#include "base64.h"

std::string velmoSigBase64Alphabet(bool urlSafe) {
  std::string s;
  for (char c = 'A'; c <= 'Z'; c++) s += c;
  for (char c = 'a'; c <= 'z'; c++) s += c;
  for (char c = '0'; c <= '9'; c++) s += c;
  s += urlSafe ? "-_" : "+/";
  return s;
}

// Windows that contain a seam: positions 23..25 (Z|a), 49..51 (z|0), 59..60 (9|+ and +|/).
std::vector<uint32_t> velmoSigBase64Seams(bool urlSafe) {
  std::string a = velmoSigBase64Alphabet(urlSafe);
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= a.size(); i++) {
    bool seam = false;
    for (size_t j = i; j + 1 < i + 4; j++) seam = seam || a[j + 1] != a[j] + 1;
    if (seam) out.push_back(velmoSigPackBytes((const uint8_t*)a.data() + i, 4, false)[0]);
  }
  return out;
}

// The windows that reach the last two symbols, with the text's terminating zero ("789+", "89+/",
// "9+/\0"; "789-", "89-_", "9-_\0"). The seams at Z|a and z|0 are pieces of any table of letters
// and digits ("yz01" in a file-name alphabet: coreutils' pathchk, head and tail), and "789+" or
// "789-" alone of number and host-name character sets (measured: libgcrypt's "0123456789-./_:"),
// so a file needs two of the three.
std::vector<uint32_t> velmoSigBase64TailSeams(bool urlSafe) {
  std::string a = velmoSigBase64Alphabet(urlSafe);
  a.push_back('\0');
  std::vector<uint32_t> out;
  for (size_t i = a.size() - 6; i + 4 <= a.size(); i++) {
    out.push_back(velmoSigPackBytes((const uint8_t*)a.data() + i, 4, false)[0]);
  }
  return out;
}

std::string velmoSigBcryptAlphabet() {
  std::string s = "./";
  for (char c = 'A'; c <= 'Z'; c++) s += c;
  for (char c = 'a'; c <= 'z'; c++) s += c;
  for (char c = '0'; c <= '9'; c++) s += c;
  return s;
}

std::vector<uint32_t> velmoSigBcryptHeadSeams() {
  std::string a = velmoSigBcryptAlphabet();
  std::vector<uint32_t> out;
  for (size_t i = 0; i < 2; i++) {
    out.push_back(velmoSigPackBytes((const uint8_t*)a.data() + i, 4, false)[0]);
  }
  return out;
}

void velmoSigAddBase64(SigCatalogue* p) {
  velmoSigAdd(p, "Base64 (standard alphabet, end)", velmoSigBase64TailSeams(false));
  velmoSigAdd(p, "Base64 (URL-safe alphabet, end)", velmoSigBase64TailSeams(true));
  // Of "./AB" and "/ABC" the second is weak, so the entry is one window; measured in neither
  // byte order in any program of /usr/bin and /usr/sbin nor library of /usr/lib, except
  // libxcrypt and nettle, which hold bcrypt. Its end ("789" and the zero) is any digit string's,
  // and the alphabet of the other crypt hashes ("./0123456789AB...") has no window that is
  // neither weak nor a piece of the hex digits.
  velmoSigAdd(p, "Base64 (bcrypt alphabet, start)", velmoSigBcryptHeadSeams());
}
