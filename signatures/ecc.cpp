#include "ecc.h"

#include "dh.h"

static SigCurve Curve(const char* zLimbs, const char* zBytes, const char* zText, int nBit,
                      const char* p, const char* a, const char* b, const char* n, const char* gx,
                      const char* gy) {
  return {zLimbs,
          zBytes,
          zText,
          nBit,
          velmoBigFromHex(p),
          velmoBigFromHex(a),
          velmoBigFromHex(b),
          velmoBigFromHex(n),
          velmoBigFromHex(gx),
          velmoBigFromHex(gy)};
}

// Parameters as printed in FIPS 186, SEC 2, RFC 5639 and GB/T 32918.5.
const std::vector<SigCurve>& velmoSigCurves() {
  static const std::vector<SigCurve> kCurves = {
      Curve("NIST P-192 (curve constants, limbs)", "NIST P-192 (curve constants, big-endian bytes)",
            "NIST P-192 (curve constants, upper-case hex text)", 192,
            "fffffffffffffffffffffffffffffffeffffffffffffffff",
            "fffffffffffffffffffffffffffffffefffffffffffffffc",
            "64210519e59c80e70fa7e9ab72243049feb8deecc146b9b1",
            "ffffffffffffffffffffffff99def836146bc9b1b4d22831",
            "188da80eb03090f67cbf20eb43a18800f4ff0afd82ff1012",
            "07192b95ffc8da78631011ed6b24cdd573f977a11e794811"),
      Curve("NIST P-224 (curve constants, limbs)", "NIST P-224 (curve constants, big-endian bytes)",
            "NIST P-224 (curve constants, upper-case hex text)", 224,
            "ffffffffffffffffffffffffffffffff000000000000000000000001",
            "fffffffffffffffffffffffffffffffefffffffffffffffffffffffe",
            "b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
            "ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d",
            "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
            "bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34"),
      Curve("NIST P-256 (curve constants, limbs)", "NIST P-256 (curve constants, big-endian bytes)",
            "NIST P-256 (curve constants, upper-case hex text)", 256,
            "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
            "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
            "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
            "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"),
      Curve("NIST P-384 (curve constants, limbs)", "NIST P-384 (curve constants, big-endian bytes)",
            "NIST P-384 (curve constants, upper-case hex text)", 384,
            "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
            "ffffffff0000000000000000ffffffff",
            "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
            "ffffffff0000000000000000fffffffc",
            "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875a"
            "c656398d8a2ed19d2a85c8edd3ec2aef",
            "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf"
            "581a0db248b0a77aecec196accc52973",
            "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a38"
            "5502f25dbf55296c3a545e3872760ab7",
            "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c0"
            "0a60b1ce1d7e819d7a431d7c90ea0e5f"),
      Curve("NIST P-521 (curve constants, limbs)", "NIST P-521 (curve constants, big-endian bytes)",
            "NIST P-521 (curve constants, upper-case hex text)", 521,
            "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
            "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
            "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc",
            "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef1"
            "09e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
            "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
            "fa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409",
            "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d"
            "3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
            "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e"
            "662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650"),
      Curve("secp256k1 (curve constants, limbs)", "secp256k1 (curve constants, big-endian bytes)",
            "secp256k1 (curve constants, upper-case hex text)", 256,
            "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f", "0", "7",
            "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
            "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
            "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"),
      Curve("brainpoolP256r1 (curve constants, limbs)",
            "brainpoolP256r1 (curve constants, big-endian bytes)",
            "brainpoolP256r1 (curve constants, upper-case hex text)", 256,
            "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
            "7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9",
            "26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6",
            "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7",
            "8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262",
            "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997"),
      Curve("SM2 (curve constants, limbs)", "SM2 (curve constants, big-endian bytes)",
            "SM2 (curve constants, upper-case hex text)", 256,
            "fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff",
            "fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffc",
            "28e9fa9e9d9f5e344d5a9e4bcf6509a7f39789f515ab8f92ddbcbd414d940e93",
            "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123",
            "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7",
            "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0"),
  };
  return kCurves;
}

// Division in GF(p) by Fermat's little theorem: a / b = a * b^(p-2).
static BigNum Div(const BigNum& a, const BigNum& b, const BigNum& p) {
  return a * velmoBigPowMod(b, p - BigNum(2), p) % p;
}

SigEd25519 velmoSigEd25519() {
  SigEd25519 e;
  e.p = (BigNum(1) << 255) - BigNum(19);
  e.d = Div(e.p - BigNum(121665), BigNum(121666), e.p);
  e.by = Div(BigNum(4), BigNum(5), e.p);
  e.sqrtm1 = velmoBigPowMod(BigNum(2), (e.p - BigNum(1)) >> 2, e.p);
  // x^2 = (y^2 - 1) / (d y^2 + 1); a square root is u^((p+3)/8), times sqrt(-1) if its square
  // is -u; the base point takes the even root.
  BigNum y2 = e.by * e.by % e.p;
  BigNum u = Div(y2 + e.p - BigNum(1), (e.d * y2 + BigNum(1)) % e.p, e.p);
  BigNum x = velmoBigPowMod(u, (e.p + BigNum(3)) >> 3, e.p);
  if (x * x % e.p != u) x = x * e.sqrtm1 % e.p;
  if (velmoBigBit(x, 0)) x = e.p - x;
  e.bx = x;
  e.order = (BigNum(1) << 252) + velmoBigFromHex("14def9dea2f79cd65812631a5cf5d3ed");
  return e;
}

std::vector<uint32_t> velmoSigEd25519Limbs25(const BigNum& a) {
  int64_t limb[10];
  size_t shift = 0;
  for (int i = 0; i < 10; i++) {
    int width = i % 2 == 0 ? 26 : 25;
    limb[i] = (int64_t)(velmoBigLow64(a >> shift) & (((uint64_t)1 << width) - 1));
    shift += width;
  }
  for (int pass = 0; pass < 2; pass++) {  // a wrapped carry can unbalance limb 0 once more
    for (int i = 0; i < 10; i++) {
      int width = i % 2 == 0 ? 26 : 25;
      int64_t carry = (limb[i] + ((int64_t)1 << (width - 1))) >> width;
      limb[i] -= carry * ((int64_t)1 << width);
      if (i < 9) {
        limb[i + 1] += carry;
      } else {
        limb[0] += 19 * carry;
      }
    }
  }
  std::vector<uint32_t> out;
  for (int64_t v : limb) out.push_back((uint32_t)(int32_t)v);
  return out;
}

std::vector<BigNum> velmoSigEd25519BaseMultiples() {
  SigEd25519 e = velmoSigEd25519();
  const BigNum& p = e.p;
  BigNum x = e.bx, y = e.by;
  std::vector<BigNum> out;
  for (int k = 1; k <= 8; k++) {
    out.push_back((y + x) % p);
    out.push_back((y + p - x) % p);
    out.push_back(BigNum(2) * e.d % p * x % p * y % p);
    // (x, y) + B on -x^2 + y^2 = 1 + d x^2 y^2.
    BigNum t = e.d * x % p * e.bx % p * y % p * e.by % p;
    BigNum nx = Div((x * e.by + y * e.bx) % p, (BigNum(1) + t) % p, p);
    BigNum ny = Div((y * e.by + x * e.bx) % p, (BigNum(1) + p - t) % p, p);
    x = nx, y = ny;
  }
  return out;
}

static void AddNumbers(SigCatalogue* p, const char* zLimbs, const char* zBytes, int nBit,
                       const std::vector<BigNum>& numbers) {
  std::vector<uint32_t> words;
  for (const BigNum& a : numbers) {
    std::vector<uint32_t> w = velmoSigNumberWords(a, nBit);
    words.insert(words.end(), w.rbegin(), w.rend());
  }
  velmoSigAdd(p, zLimbs, words);
  velmoSigAdd(p, zBytes, velmoSigSwapWords(words));
}

void velmoSigAddEcc(SigCatalogue* p) {
  for (const SigCurve& c : velmoSigCurves()) {
    AddNumbers(p, c.zLimbs, c.zBytes, c.nBit, {c.p, c.a, c.b, c.n, c.gx, c.gy});
    // Several libraries keep the parameters as hex text for their own reader (measured: Botan,
    // Crypto++, libgcrypt, libtomcrypt, wolfSSL).
    // Upper case only: lower-case hex text is in every Debian program, whose .gnu_debuglink names
    // its debug file by the build ID in lower-case hex, and a chance window there would add a
    // report line to most programs (measured: bash, find, tar). libgcrypt, which writes its
    // parameters in lower case, is missed for it.
    velmoSigAdd(p, c.zText, velmoSigHexTextWindows({c.p, c.a, c.b, c.n, c.gx, c.gy}, c.nBit, true));
  }
  // Code that multiplies in Montgomery form keeps the generator as x R mod p, y R mod p with R
  // 2^256 or 2^384 (measured: P-256 in nettle, whose other curve constants are mostly implicit,
  // and OpenSSL's fixed-base table; P-256 and P-384 in pycryptodome's tables).
  for (int i : {2, 3}) {
    const SigCurve& c = velmoSigCurves()[i];
    std::vector<uint32_t> mont;
    for (const BigNum& a : {c.gx, c.gy}) {
      std::vector<uint32_t> w = velmoSigNumberWords((a << c.nBit) % c.p, c.nBit);
      mont.insert(mont.end(), w.begin(), w.end());
    }
    velmoSigAdd(p,
                i == 2 ? "NIST P-256 (generator in Montgomery form, limbs)"
                       : "NIST P-384 (generator in Montgomery form, limbs)",
                mont);
  }
  SigEd25519 e = velmoSigEd25519();
  AddNumbers(p, "Curve25519/Ed25519 (curve constants, limbs)",
             "Curve25519/Ed25519 (curve constants, big-endian bytes)", 256,
             {e.d, (e.d + e.d) % e.p, e.bx, e.by, e.sqrtm1, e.order});
  // 64-bit implementations hold field elements in five 51-bit limbs.
  std::vector<uint64_t> limbs51;
  for (const BigNum& a : {e.d, (e.d + e.d) % e.p, e.bx, e.by, e.sqrtm1}) {
    for (int i = 0; i < 5; i++) {
      limbs51.push_back(velmoBigLow64(a >> (51 * i)) & (((uint64_t)1 << 51) - 1));
    }
  }
  velmoSigAdd(p, "Curve25519/Ed25519 (curve constants, 51-bit limbs)", velmoSigHalves(limbs51));
  // 32-bit code after the reference implementation keeps d, 2d, sqrt(-1) and its fixed-base
  // table in signed 25.5-bit limbs (measured: libcrypto as 32-bit words, Botan with the same
  // limbs in another layout); the table's first row is enough.
  std::vector<uint32_t> limbs25;
  std::vector<BigNum> numbers = {e.d, (e.d + e.d) % e.p, e.sqrtm1};
  for (const BigNum& a : velmoSigEd25519BaseMultiples()) numbers.push_back(a);
  for (const BigNum& a : numbers) {
    std::vector<uint32_t> l = velmoSigEd25519Limbs25(a);
    limbs25.insert(limbs25.end(), l.begin(), l.end());
  }
  velmoSigAdd(p, "Curve25519/Ed25519 (curve constants and base-point table, 25.5-bit limbs)",
              limbs25);
  // mbedTLS keeps of the group order only its part below 2^252, as big-endian bytes.
  velmoSigAdd(p, "Curve25519/Ed25519 (group order below 2^252)",
              velmoSigSwapWords(velmoSigNumberWords(e.order % (BigNum(1) << 252), 128)));
  velmoSigAdd(p, "Curve25519/Ed25519 (curve constants, upper-case hex text)",
              velmoSigHexTextWindows({e.d, e.bx, e.by, e.order}, 256, true));
}
