// Verifies the elliptic-curve constants: every generator lies on its curve, and the order times
// the generator is the point at infinity (checked as (n - 1) G = -G in Jacobian coordinates);
// Ed25519's computed constants match their published values and its base point has order L.
#include "ecc.h"

#include "dh.h"
#include "sigtest.h"

namespace {

struct Field {
  BigNum p;
  BigNum Add(const BigNum& a, const BigNum& b) const { return (a + b) % p; }
  BigNum Sub(const BigNum& a, const BigNum& b) const { return (a + p - b) % p; }
  BigNum Mul(const BigNum& a, const BigNum& b) const { return a * b % p; }
  BigNum Inv(const BigNum& a) const { return velmoBigPowMod(a, p - BigNum(2), p); }
};

struct Jac {
  BigNum x, y, z;
};

Jac Double(const Field& f, const BigNum& a, const Jac& P) {
  BigNum xx = f.Mul(P.x, P.x), yy = f.Mul(P.y, P.y), yyyy = f.Mul(yy, yy), zz = f.Mul(P.z, P.z);
  BigNum t = f.Add(P.x, yy);
  BigNum s = f.Mul(BigNum(2), f.Sub(f.Sub(f.Mul(t, t), xx), yyyy));
  BigNum m = f.Add(f.Mul(BigNum(3), xx), f.Mul(a, f.Mul(zz, zz)));
  BigNum x3 = f.Sub(f.Mul(m, m), f.Mul(BigNum(2), s));
  BigNum y3 = f.Sub(f.Mul(m, f.Sub(s, x3)), f.Mul(BigNum(8), yyyy));
  BigNum yz = f.Add(P.y, P.z);
  BigNum z3 = f.Sub(f.Sub(f.Mul(yz, yz), yy), zz);
  return {x3, y3, z3};
}

// P + Q for P != +-Q.
Jac Add(const Field& f, const Jac& P, const Jac& Q) {
  BigNum z1z1 = f.Mul(P.z, P.z), z2z2 = f.Mul(Q.z, Q.z);
  BigNum u1 = f.Mul(P.x, z2z2), u2 = f.Mul(Q.x, z1z1);
  BigNum s1 = f.Mul(P.y, f.Mul(Q.z, z2z2)), s2 = f.Mul(Q.y, f.Mul(P.z, z1z1));
  BigNum h = f.Sub(u2, u1), h2 = f.Add(h, h), i = f.Mul(h2, h2), j = f.Mul(h, i);
  BigNum r = f.Mul(BigNum(2), f.Sub(s2, s1)), v = f.Mul(u1, i);
  BigNum x3 = f.Sub(f.Sub(f.Mul(r, r), j), f.Add(v, v));
  BigNum y3 = f.Sub(f.Mul(r, f.Sub(v, x3)), f.Mul(BigNum(2), f.Mul(s1, j)));
  BigNum zs = f.Add(P.z, Q.z);
  BigNum z3 = f.Mul(f.Sub(f.Sub(f.Mul(zs, zs), z1z1), z2z2), h);
  return {x3, y3, z3};
}

TEST(EccTest, GeneratorsLieOnTheirCurvesWithThePublishedOrder) {
  for (const SigCurve& c : velmoSigCurves()) {
    SCOPED_TRACE(c.zLimbs);
    Field f{c.p};
    EXPECT_EQ(velmoBigBitLength(c.p), (size_t)c.nBit);
    BigNum lhs = f.Mul(c.gy, c.gy);
    BigNum rhs = f.Add(f.Add(f.Mul(f.Mul(c.gx, c.gx), c.gx), f.Mul(c.a, c.gx)), c.b);
    EXPECT_EQ(lhs, rhs);
    // Left-to-right double-and-add of n - 1; no intermediate sum meets +-G or infinity.
    BigNum k = c.n - BigNum(1);
    Jac g{c.gx, c.gy, BigNum(1)}, r = g;
    for (size_t i = velmoBigBitLength(k) - 1; i-- > 0;) {
      r = Double(f, c.a, r);
      if (velmoBigBit(k, i)) r = Add(f, r, g);
    }
    BigNum zi = f.Inv(r.z), zi2 = f.Mul(zi, zi);
    EXPECT_EQ(f.Mul(r.x, zi2), c.gx);
    EXPECT_EQ(f.Mul(r.y, f.Mul(zi2, zi)), f.Sub(BigNum(0), c.gy));
  }
}

// The Montgomery-form generators of P-256 and P-384: each entry's two numbers times 2^-n mod p
// (by Fermat's inverse) are the generator verified above.
TEST(EccTest, MontgomeryGeneratorsAreTheGenerators) {
  SigCatalogue cat = velmoSigBuildCatalogue();
  struct Case {
    int curve;
    const char* zName;
  } kCases[] = {{2, "NIST P-256 (generator in Montgomery form, limbs)"},
                {3, "NIST P-384 (generator in Montgomery form, limbs)"}};
  for (const Case& k : kCases) {
    const SigCurve& c = velmoSigCurves()[k.curve];
    Field f{c.p};
    const SigEntry* e = velmoSigFind(cat, k.zName);
    ASSERT_NE(e, nullptr) << k.zName;
    size_t n = (size_t)c.nBit / 32;
    ASSERT_EQ(e->aValue.size(), 2 * n);
    BigNum rInv = f.Inv(BigNum(1) << c.nBit), xy[2];
    for (size_t j = 0; j < 2; j++) {
      for (size_t i = n; i-- > 0;) xy[j] = (xy[j] << 32) + BigNum(e->aValue[n * j + i]);
      EXPECT_TRUE(xy[j] < c.p);
    }
    EXPECT_EQ(f.Mul(xy[0], rInv), c.gx) << k.zName;
    EXPECT_EQ(f.Mul(xy[1], rInv), c.gy) << k.zName;
  }
}

// The hex-text entries hold the windows of the very numbers the test above verified.
TEST(EccTest, HexTextEntriesHoldTheCurveNumbers) {
  for (const SigCurve& c : velmoSigCurves()) {
    sigtest::ExpectEntryIsTable(
        c.zText, velmoSigHexTextWindows({c.p, c.a, c.b, c.n, c.gx, c.gy}, c.nBit, true));
  }
  SigEd25519 e = velmoSigEd25519();
  sigtest::ExpectEntryIsTable("Curve25519/Ed25519 (curve constants, upper-case hex text)",
                              velmoSigHexTextWindows({e.d, e.bx, e.by, e.order}, 256, true));
}

TEST(EccTest, Ed25519ConstantsMatchPublishedValues) {
  SigEd25519 e = velmoSigEd25519();
  EXPECT_EQ(velmoBigToHex(e.d), "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  EXPECT_EQ(velmoBigToHex(e.bx),
            "216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a");
  EXPECT_EQ(velmoBigToHex(e.by),
            "6666666666666666666666666666666666666666666666666666666666666658");
  EXPECT_EQ(velmoBigToHex(e.sqrtm1),
            "2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
}

// Projective twisted Edwards addition (a = -1), complete, so it also doubles.
TEST(EccTest, Ed25519BasePointHasOrderL) {
  SigEd25519 e = velmoSigEd25519();
  Field f{e.p};
  struct Pt {
    BigNum x, y, z;
  };
  auto add = [&](const Pt& P, const Pt& Q) {
    BigNum a = f.Mul(P.z, Q.z), b = f.Mul(a, a), c = f.Mul(P.x, Q.x), d = f.Mul(P.y, Q.y);
    BigNum ee = f.Mul(e.d, f.Mul(c, d)), ff = f.Sub(b, ee), g = f.Add(b, ee);
    BigNum t = f.Sub(f.Sub(f.Mul(f.Add(P.x, P.y), f.Add(Q.x, Q.y)), c), d);
    return Pt{f.Mul(f.Mul(a, ff), t), f.Mul(f.Mul(a, g), f.Add(d, c)), f.Mul(ff, g)};
  };
  Pt base{e.bx, e.by, BigNum(1)}, r{BigNum(0), BigNum(1), BigNum(1)};
  for (size_t i = velmoBigBitLength(e.order); i-- > 0;) {
    r = add(r, r);
    if (velmoBigBit(e.order, i)) r = add(r, base);
  }
  EXPECT_EQ(r.x, BigNum(0));
  EXPECT_EQ(r.y, r.z);
  // The base point satisfies -x^2 + y^2 = 1 + d x^2 y^2.
  BigNum x2 = f.Mul(e.bx, e.bx), y2 = f.Mul(e.by, e.by);
  EXPECT_EQ(f.Sub(y2, x2), f.Add(BigNum(1), f.Mul(e.d, f.Mul(x2, y2))));

  // The precomputed multiples are k B by the projective addition above: y + x, y - x, 2 d x y.
  std::vector<BigNum> m = velmoSigEd25519BaseMultiples();
  ASSERT_EQ(m.size(), 24u);
  Pt k = base;
  for (int i = 0; i < 8; i++, k = add(k, base)) {
    BigNum zi = f.Inv(k.z), x = f.Mul(k.x, zi), y = f.Mul(k.y, zi);
    EXPECT_EQ(m[3 * i], f.Add(y, x)) << i;
    EXPECT_EQ(m[3 * i + 1], f.Sub(y, x)) << i;
    EXPECT_EQ(m[3 * i + 2], f.Mul(BigNum(2), f.Mul(e.d, f.Mul(x, y)))) << i;
  }
}

// Signed 25.5-bit limbs: each in its balanced range and, weighted by 2^0, 2^26, 2^51, ..., adding
// up to the number modulo p; d's as the reference implementation prints them.
TEST(EccTest, Ed25519LimbFormsRecombine) {
  SigEd25519 e = velmoSigEd25519();
  std::vector<BigNum> numbers = {e.d, (e.d + e.d) % e.p, e.sqrtm1};
  for (const BigNum& a : velmoSigEd25519BaseMultiples()) numbers.push_back(a);
  std::vector<uint32_t> entry;
  for (const BigNum& a : numbers) {
    std::vector<uint32_t> l = velmoSigEd25519Limbs25(a);
    ASSERT_EQ(l.size(), 10u);
    BigNum pos(0), neg(0);
    size_t shift = 0;
    for (int i = 0; i < 10; i++) {
      int width = i % 2 == 0 ? 26 : 25;
      int32_t v = (int32_t)l[i];
      EXPECT_GE(v, -(1 << (width - 1)));
      EXPECT_LT(v, 1 << (width - 1));
      int64_t magnitude = v < 0 ? -(int64_t)v : v;
      BigNum term = BigNum((uint64_t)magnitude) << shift;
      if (v >= 0) {
        pos = pos + term;
      } else {
        neg = neg + term;
      }
      shift += width;
    }
    EXPECT_EQ((pos + e.p * BigNum(4) - neg) % e.p, a);
    entry.insert(entry.end(), l.begin(), l.end());
  }
  std::vector<uint32_t> d = velmoSigEd25519Limbs25(e.d);
  const int32_t kRef10D[10] = {-10913610, 13857413, -15372611, 6949391,   114729,
                               -8787816,  -6275908, -3247719,  -18696448, -12055116};
  for (int i = 0; i < 10; i++) EXPECT_EQ((int32_t)d[i], kRef10D[i]) << i;
  sigtest::ExpectEntryIsTable(
      "Curve25519/Ed25519 (curve constants and base-point table, 25.5-bit limbs)", entry);
  sigtest::ExpectEntryIsTable(
      "Curve25519/Ed25519 (group order below 2^252)",
      velmoSigSwapWords(velmoSigNumberWords(e.order - (BigNum(1) << 252), 128)));
}

}  // namespace
