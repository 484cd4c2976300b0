// Tests of the machine's values and layouts: conversions, table records, index keys, integer
// keys, sort keys and the sorter, the record-number list and the COPY line reader.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vm_test_util.h"

namespace {

using vm_test::Ins;
using vm_test::Row;
using vm_test::Rows;
using Bytes = std::vector<uint8_t>;
using Field = std::optional<std::string>;

class VmValueTest : public vm_test::VmFixture {
 protected:
  // A program object whose stack holds the given texts (nullopt: NULL), deepest first.
  Vm* StackOf(const std::vector<Field>& fields) {
    Vm* p = velmoVmCreate(db());
    EXPECT_RC(VELMO_OK, velmoVmGrowStack(p, static_cast<int>(fields.size()) + 1));
    for (const Field& f : fields) {
      p->tos++;
      p->aStack[p->tos].flags = STK_Null;
      if (f) {
        EXPECT_RC(VELMO_OK, velmoVmSetText(p, p->tos, f->c_str(), static_cast<int>(f->size()) + 1));
      }
    }
    return p;
  }

  Bytes Record(const std::vector<Field>& fields) {
    Vm* p = StackOf(fields);
    char* z = nullptr;
    int n = 0;
    EXPECT_RC(VELMO_OK, velmoVmMakeRecord(p, static_cast<int>(fields.size()), &z, &n));
    Bytes out(z, z + n);
    velmoMemFree(z);
    velmoVmDelete(p);
    return out;
  }

  // Field i of a record as the Column reader sees it (nullopt for NULL).
  Field ReadField(const Bytes& rec, int i, int* pRc = nullptr) {
    int start = 0;
    int end = 0;
    int rc = velmoVmRecordField(rec.data(), static_cast<int>(rec.size()), i, &start, &end);
    if (pRc != nullptr) *pRc = rc;
    if (rc != VELMO_OK || start == end) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(rec.data()) + start, end - start - 1);
  }
};

TEST_F(VmValueTest, RecordOfTheWorkedExample) {
  EXPECT_EQ(Record({"a", std::nullopt, ""}), (Bytes{0x04, 0x06, 0x06, 0x07, 0x61, 0x00, 0x00}));
  EXPECT_EQ(Record({}), (Bytes{0x01}));
}

// D + N + 1 < 256 keeps 1-byte offsets; one byte more switches to 2; D + 2N + 2 < 65536 keeps 2.
TEST_F(VmValueTest, RecordOffsetWidthSwitches) {
  struct Case {
    int nField;
    int nData;  // total bytes of the non-NULL fields, NULs included
    int width;
  } cases[] = {
      {3, 251, 1},   {3, 252, 2},   {1, 253, 1},    {1, 254, 2},
      {3, 65527, 2}, {3, 65528, 3}, {10, 65513, 2}, {10, 65514, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nField) + " fields, " + std::to_string(c.nData) + " bytes");
    std::vector<Field> fields(c.nField, std::string());  // each field 1 byte
    fields[0] = std::string(c.nData - c.nField, 'x');    // the first takes the rest
    Bytes rec = Record(fields);
    int w = c.width;
    ASSERT_EQ(rec.size(), static_cast<size_t>(c.nData + w * (c.nField + 1)));
    int ofs0 = rec[0] | (w > 1 ? rec[1] << 8 : 0) | (w > 2 ? rec[2] << 16 : 0);
    EXPECT_EQ(ofs0, w * (c.nField + 1));
    EXPECT_EQ(ReadField(rec, 0), fields[0]);
    if (c.nField > 1) {
      EXPECT_EQ(ReadField(rec, c.nField - 1), std::string());
    }
    EXPECT_EQ(ReadField(rec, c.nField), std::nullopt);  // beyond the fields: NULL
  }
}

TEST_F(VmValueTest, RecordReaderRefusesOffsetsThatDoNotFit) {
  struct Case {
    Bytes rec;
    int field;
    int rc;
    Field value;
  } cases[] = {
      {{0x04, 0x06, 0x06, 0x07, 0x61, 0x00, 0x00}, 1, VELMO_OK, std::nullopt},
      {{0x04, 0x06, 0x06, 0x07, 0x61, 0x00, 0x00}, 3, VELMO_OK, std::nullopt},
      {{0x04, 0x06, 0x06, 0x07, 0x61, 0x00, 0x00}, -1, VELMO_OK, std::nullopt},
      {{0x04, 0x06, 0x06, 0x09, 0x61, 0x00, 0x00}, 2, VELMO_MALFORMED, std::nullopt},  // end > size
      {{0x04, 0x06, 0x05, 0x07, 0x61, 0x00, 0x00},
       1,
       VELMO_MALFORMED,
       std::nullopt},                                    // end < start
      {{0x09, 0x06}, 0, VELMO_MALFORMED, std::nullopt},  // offset table longer than the record
      {{0x00}, 0, VELMO_MALFORMED, std::nullopt},
      {{0x02, 0x03, 0x00}, 0, VELMO_OK, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    int rc = -1;
    EXPECT_EQ(ReadField(c.rec, c.field, &rc), c.value);
    EXPECT_RC(c.rc, rc);
  }
  // Records with 2- and 3-byte offsets: a first offset that is not a whole number of offsets is
  // refused; one that is gives the field up to the record's end.
  for (int w : {2, 3}) {
    SCOPED_TRACE(w);
    int nRec = w == 2 ? 300 : 70000;
    Bytes rec(nRec, 0);
    for (int k = 0; k < w; k++) rec[w + k] = static_cast<uint8_t>(nRec >> (8 * k));
    for (int ofs0 = w + 1; ofs0 < 2 * w; ofs0++) {
      rec[0] = static_cast<uint8_t>(ofs0);
      int rc = -1;
      EXPECT_EQ(ReadField(rec, 0, &rc), std::nullopt);
      EXPECT_RC(VELMO_MALFORMED, rc);
    }
    rec[0] = static_cast<uint8_t>(2 * w);  // one field, from 2w to the end
    int rc = -1;
    EXPECT_EQ(ReadField(rec, 0, &rc), std::string(nRec - 2 * w - 1, '\0'));
    EXPECT_RC(VELMO_OK, rc);
  }
}

TEST_F(VmValueTest, RecordTooLargeFailsWith18) {
  std::string big(600000, 'x');
  std::string msg;
  EXPECT_RC(
      VELMO_ROW_TOO_BIG,
      Run({{OP_String, 0, 0, big.c_str()}, {OP_String, 0, 0, big.c_str()}, {OP_MakeRecord, 2}},
          nullptr, &msg));
  EXPECT_EQ(msg, "too much data for one table row");
  std::string fits(500000, 'y');
  EXPECT_RC(
      VELMO_OK,
      Run({{OP_String, 0, 0, fits.c_str()}, {OP_String, 0, 0, fits.c_str()}, {OP_MakeRecord, 2}}));
  EXPECT_RC(VELMO_ROW_TOO_BIG,
            Run({{OP_String, 0, 0, big.c_str()}, {OP_String, 0, 0, big.c_str()}, {OP_MakeKey, 2}}));
}

TEST_F(VmValueTest, IntegerKeysOrderAsSignedNumbers) {
  struct Case {
    int32_t v;
    Bytes key;
  } cases[] = {
      {0, {0x80, 0, 0, 0}},           {1, {0x80, 0, 0, 1}},
      {-1, {0x7F, 0xFF, 0xFF, 0xFF}}, {INT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF}},
      {INT32_MIN, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t a[4];
    velmoVmPutIntKey(a, c.v);
    EXPECT_EQ(Bytes(a, a + 4), c.key) << c.v;
    EXPECT_EQ(velmoVmGetIntKey(a), c.v);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; i++) {
    int32_t x = static_cast<int32_t>(rng());
    int32_t y = static_cast<int32_t>(rng());
    uint8_t a[4];
    uint8_t b[4];
    velmoVmPutIntKey(a, x);
    velmoVmPutIntKey(b, y);
    int c = memcmp(a, b, 4);
    EXPECT_EQ(c < 0, x < y);
    EXPECT_EQ(c == 0, x == y);
  }
}

// An index key of one field made from an entry with the given flags.
static Bytes IndexKey(Vm* p) {
  char* z = nullptr;
  int n = 0;
  EXPECT_RC(VELMO_OK, velmoVmMakeIndexKey(p, 1, false, &z, &n));
  Bytes out(z, z + n);
  velmoMemFree(z);
  return out;
}

TEST_F(VmValueTest, IndexKeysOrderNullsNumbersThenTexts) {
  Vm* p = StackOf({std::nullopt});
  std::vector<Bytes> keys;
  keys.push_back(IndexKey(p));  // NULL
  p->aStack[0].flags = STK_Int;
  p->aStack[0].i = -5;
  keys.push_back(IndexKey(p));
  p->aStack[0].i = 0;
  keys.push_back(IndexKey(p));
  p->aStack[0].flags = STK_Real;
  p->aStack[0].r = 2.5;
  keys.push_back(IndexKey(p));
  for (const char* z : {"10", "\x01", "10a", "abc"}) {
    velmoVmRelease(p, 0);
    ASSERT_RC(VELMO_OK, velmoVmSetText(p, 0, z, static_cast<int>(strlen(z)) + 1));
    keys.push_back(IndexKey(p));
  }
  EXPECT_EQ(keys[0], (Bytes{0, 0}));
  EXPECT_EQ(keys[6], (Bytes{'1', '0', 'a', 0}));
  for (size_t i = 1; i < keys.size(); i++) {
    EXPECT_TRUE(std::lexicographical_compare(keys[i - 1].begin(), keys[i - 1].end(),
                                             keys[i].begin(), keys[i].end()))
        << "key " << i - 1 << " not below key " << i;
  }
  // A lookup compares an entry's key with the one it seeks over the shorter length: a key that
  // is a prefix of another would stop a lookup at the wrong entries.
  for (size_t i = 0; i < keys.size(); i++) {
    for (size_t j = 0; j < keys.size(); j++) {
      if (i == j) continue;
      EXPECT_FALSE(keys[i].size() <= keys[j].size() &&
                   std::equal(keys[i].begin(), keys[i].end(), keys[j].begin()))
          << "key " << i << " is a prefix of key " << j;
    }
  }
  // A text passing the number test encodes as its number; the empty text and a lone sign,
  // which compare as 0, as the number 0.
  p->aStack[0].flags = STK_Int;
  p->aStack[0].i = 10;
  Bytes ten = IndexKey(p);
  EXPECT_EQ(ten, keys[4]);
  for (const char* z : {"", "+", "-"}) {
    velmoVmRelease(p, 0);
    ASSERT_RC(VELMO_OK, velmoVmSetText(p, 0, z, static_cast<int>(strlen(z)) + 1));
    EXPECT_EQ(IndexKey(p), keys[2]) << '"' << z << '"';
  }
  velmoVmDelete(p);
}

TEST_F(VmValueTest, IndexKeyWithRecordNumber) {
  Vm* p = StackOf({std::string("9"), std::string("ab")});
  char* z = nullptr;
  int n = 0;
  ASSERT_RC(VELMO_OK, velmoVmMakeIndexKey(p, 1, true, &z, &n));
  EXPECT_EQ(Bytes(z, z + n), (Bytes{'a', 'b', 0, 0x80, 0, 0, 9}));
  velmoMemFree(z);
  velmoVmDelete(p);
}

TEST_F(VmValueTest, NumberAndIntegerTests) {
  struct Case {
    const char* z;
    bool isNumber;
    bool isInteger;
  } cases[] = {
      {"12", true, true},       {"-3.5", true, false}, {"1.0e5", true, false},
      {"+1.5E-3", true, false}, {"1e5", false, false}, {".5", false, false},
      {"5.", false, false},     {"", false, true},     {"+", false, true},
      {"-", false, true},       {"12a", false, false}, {" 12", false, false},
      {"1.5e", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmoVmIsNumber(c.z), c.isNumber) << c.z;
    EXPECT_EQ(velmoVmIsInteger(c.z), c.isInteger) << c.z;
  }
}

TEST_F(VmValueTest, StringifyRealsAndIntegers) {
  struct Case {
    uint32_t flags;
    double r;
    int32_t i;
    const char* text;
  } cases[] = {
      {STK_Real, 0.1, 0, "0.1"},
      {STK_Real, 1.0, 0, "1"},
      {STK_Real, 3.5, 0, "3.5"},
      {STK_Real, 1e20, 0, "1e+20"},
      {STK_Real, 123456789012345678.0, 0, "1.23456789012346e+17"},
      {STK_Real, -0.000001, 0, "-1e-06"},
      {STK_Int, 0, -7, "-7"},
      {STK_Int, 0, INT32_MIN, "-2147483648"},
      {STK_Int, 0, INT32_MAX, "2147483647"},
      {STK_Int, 0, 0, "0"},
      {STK_Int, 0, 1000000, "1000000"},
      {STK_Null, 0, 0, ""},
  };
  Vm* p = StackOf({std::nullopt});
  for (const Case& c : cases) {
    velmoVmRelease(p, 0);
    p->aStack[0].flags = c.flags;
    p->aStack[0].r = c.r;
    p->aStack[0].i = c.i;
    velmoVmStringify(p, 0);
    EXPECT_STREQ(p->zStack[0], c.text);
    EXPECT_EQ(p->aStack[0].n, static_cast<int>(strlen(c.text)) + 1);
    EXPECT_EQ(p->aStack[0].flags, STK_Str);
  }
  velmoVmDelete(p);
}

// Whole reals take a shortcut past snprintf: its text must stay "%.15g"'s, at the edges of the
// shortcut (15 digits, negative zero) and for random whole and fractional values.
TEST_F(VmValueTest, StringifyOfWholeRealsIsPrintfText) {
  std::vector<double> values = {0.0,   -0.0,   1.0,   -1.0,    999999999999999.0, -999999999999999.0,
                                1e15,  -1e15,  1e16,  9007199254740993.0, 2147483648.0,
                                -2147483649.0, 0.5, -0.5, 1e-300, 4503599627370495.5};
  std::mt19937_64 rng(5);
  for (int k = 0; k < 2000; k++) {
    int64_t whole = static_cast<int64_t>(rng() >> (rng() % 64));
    values.push_back(k % 2 ? static_cast<double>(whole) : -static_cast<double>(whole));
    values.push_back(static_cast<double>(whole) / 8.0);
  }
  Vm* p = StackOf({std::nullopt});
  for (double r : values) {
    char zExpected[64];
    snprintf(zExpected, sizeof zExpected, "%.15g", r);
    velmoVmRelease(p, 0);
    p->aStack[0].flags = STK_Real;
    p->aStack[0].r = r;
    velmoVmStringify(p, 0);
    ASSERT_STREQ(zExpected, p->zStack[0]) << r;
  }
  velmoVmDelete(p);
}

TEST_F(VmValueTest, IntegerifyAndRealifyFollowTheLeadingNumber) {
  struct Case {
    const char* text;
    int32_t i;
    double r;
  } cases[] = {
      {"12abc", 12, 12.0},
      {"  -4", -4, -4.0},
      {"abc", 0, 0.0},
      {"3.9", 3, 3.9},
      {"99999999999", INT32_MAX, 99999999999.0},
      {"-99999999999", INT32_MIN, -99999999999.0},
      {"", 0, 0.0},
  };
  Vm* p = StackOf({std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_RC(VELMO_OK, velmoVmSetText(p, 0, c.text, static_cast<int>(strlen(c.text)) + 1));
    velmoVmRealify(p, 0);
    EXPECT_EQ(p->aStack[0].r, c.r);
    EXPECT_EQ(p->aStack[0].flags, STK_Str | STK_Real);  // the text stays
    p->aStack[0].flags &= ~STK_Real;
    velmoVmIntegerify(p, 0);
    EXPECT_EQ(p->aStack[0].i, c.i);
    EXPECT_EQ(p->aStack[0].flags, STK_Int);
  }
  EXPECT_EQ(velmoVmRealToInt(3.99), 3);
  EXPECT_EQ(velmoVmRealToInt(-3.99), -3);
  EXPECT_EQ(velmoVmRealToInt(1e300), INT32_MAX);
  EXPECT_EQ(velmoVmRealToInt(-1e300), INT32_MIN);
  EXPECT_EQ(velmoVmRealToInt(std::nan("")), 0);
  velmoVmDelete(p);
}

// The text-to-number conversion gives the C library's value, bit for bit (the sign of zero
// included), whether the text is a plain integer it converts itself or anything else.
TEST_F(VmValueTest, AtofGivesTheCLibrarysValue) {
  const char* texts[] = {"0",     "-0",          "+0",   "7",           "+7",
                         "-42",   "000123",      "999999999",           "-999999999",
                         "1000000000",           "4294967296",          "12a",
                         " 12",   "12 ",         "",     "-",           "+",
                         "--1",   "1e3",         "0x1A", "12.5",        ".5",
                         "inf",   "nan",         "1234567890123456789"};
  for (const char* z : texts) {
    double expected = strtod(z, nullptr);
    double got = velmoVmAtof(z);
    EXPECT_EQ(0, memcmp(&expected, &got, sizeof got)) << '"' << z << "\": " << got;
  }
}

// A program that sorts (key, data) pairs and delivers the data in sorted order.
static std::vector<Ins> SortProgram(const std::vector<std::pair<std::string, std::string>>& items,
                                    const char* zDir) {
  std::vector<Ins> prog;
  for (const auto& [key, data] : items) {
    prog.push_back({OP_String, 0, 0, data.c_str()});
    prog.push_back({OP_SortMakeRec, 1});
    prog.push_back({OP_String, 0, 0, key.c_str()});
    prog.push_back({OP_SortMakeKey, 0, 0, zDir});
    prog.push_back({OP_SortPut});
  }
  int loop = static_cast<int>(prog.size()) + 1;
  prog.push_back({OP_Sort});
  prog.push_back({OP_SortNext, 0, loop + 3});
  prog.push_back({OP_SortCallback, 1, loop + 3});
  prog.push_back({OP_Goto, 0, loop});
  return prog;
}

TEST_F(VmValueTest, EqualSortKeysComeOutInReversePutOrder) {
  std::vector<std::pair<std::string, std::string>> items = {
      {"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}, {"a", "5"}};
  Rows rows;
  ASSERT_RC(VELMO_OK, Run(SortProgram(items, "+"), &rows));
  std::vector<std::string> got;
  for (const Row& r : rows.rows) got.push_back(*r[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"5", "4", "2", "3", "1"}));
  Rows desc;
  ASSERT_RC(VELMO_OK, Run(SortProgram(items, "-"), &desc));
  got.clear();
  for (const Row& r : desc.rows) got.push_back(*r[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"3", "1", "5", "4", "2"}));
}

// The merge of natural runs against a stable sort of the reversed put order, on keys in random
// order and on keys put in order, in reverse order, and in sorted stretches (equal keys within
// and across the stretches).
TEST_F(VmValueTest, SorterMatchesAStableSortModel) {
  uint32_t seed = static_cast<uint32_t>(velmo_testing::EnvInt("VELMO_TEST_SEED", 11));
  std::mt19937 rng(seed);
  for (int round = 0; round < 12; round++) {
    int n = round % 4 == 3 ? 3000 : static_cast<int>(rng() % 200);
    int shape = round / 4 == 0 ? 0 : static_cast<int>(rng() % 4);
    int stretch = 1 + static_cast<int>(rng() % 40);
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < n; i++) {
      int key = static_cast<int>(rng() % 37);
      if (shape == 1) key = i / 3;                          // rising, pairs of equal keys
      if (shape == 2) key = n - i / 2;                      // falling
      if (shape == 3) key = (i % stretch) * 2 + key % 2;    // rising stretches
      items.push_back({std::to_string(key), std::to_string(i)});
    }
    Rows rows;
    ASSERT_RC(VELMO_OK, Run(SortProgram(items, "+"), &rows)) << "seed " << seed;
    std::vector<std::pair<std::string, std::string>> model(items.rbegin(), items.rend());
    std::stable_sort(model.begin(), model.end(), [](const auto& a, const auto& b) {
      std::string ka = "+" + a.first + std::string(1, '\0') + std::string(1, '\0');
      std::string kb = "+" + b.first + std::string(1, '\0') + std::string(1, '\0');
      return velmoSortKeyCmp(ka.c_str(), kb.c_str()) < 0;
    });
    ASSERT_EQ(rows.rows.size(), model.size());
    for (size_t i = 0; i < model.size(); i++) {
      ASSERT_EQ(rows.rows[i][0], model[i].second) << "seed " << seed << " position " << i;
    }
  }
}

// Sorted rows and their keys live in an arena of the run: rows larger than one of its blocks
// get blocks of their own, and a record copied off the stack stays readable after the sorter is
// reset, until the run ends.
TEST_F(VmValueTest, SortedRowsOutliveTheirSorterWithinTheRun) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 400; i++) {
    std::string data = i % 97 == 5 ? std::string(70000 + i, static_cast<char>('a' + i % 26))
                                   : std::to_string(i);
    items.push_back({std::to_string((i * 7919) % 400), data});
  }
  Rows rows;
  ASSERT_RC(VELMO_OK, Run(SortProgram(items, "+"), &rows));
  ASSERT_EQ(rows.rows.size(), items.size());
  for (size_t i = 0; i < items.size(); i++) {
    const auto& want = *std::find_if(items.begin(), items.end(), [&](const auto& it) {
      return it.first == std::to_string(i);
    });
    ASSERT_EQ(*rows.rows[i][0], want.second) << "position " << i;
  }
  // The first row, duplicated, delivered after the sorter was reset.
  std::vector<std::pair<std::string, std::string>> two = {{"2", "second"}, {"1", "first"}};
  std::vector<Ins> prog = SortProgram(two, "+");
  prog.resize(prog.size() - 3);  // keep the puts and the Sort
  int end = static_cast<int>(prog.size()) + 5;
  prog.push_back({OP_SortNext, 0, end});
  prog.push_back({OP_Dup, 0});
  prog.push_back({OP_SortReset});
  prog.push_back({OP_SortCallback, 1, end});
  prog.push_back({OP_SortCallback, 1, end});
  Rows again;
  ASSERT_RC(VELMO_OK, Run(prog, &again));
  ASSERT_EQ(again.rows.size(), 2u);
  EXPECT_EQ(*again.rows[0][0], "first");
  EXPECT_EQ(*again.rows[1][0], "first");
}

// A heap text the sorter takes (here a key whose last byte IncrKey raised, so that its n bytes end
// without a NUL) comes back from SortNext as the same C string, ended where its bytes end: not
// running on into whatever the sort arena holds next.
TEST_F(VmValueTest, SortedHeapTextsKeepTheirEnd) {
  Rows rows;
  ASSERT_RC(VELMO_OK, Run({{OP_String, 0, 0, "abcdefg"},  // 8 bytes with the NUL: no padding
                           {OP_IncrKey},                  // "abcdefg\x01", 8 bytes on the heap
                           {OP_String, 0, 0, "k"},
                           {OP_SortMakeKey, 0, 0, "+"},
                           {OP_SortPut},
                           {OP_String, 0, 0, "zzzzzzz"},  // the arena's next bytes
                           {OP_SortMakeKey, 0, 0, "+"},
                           {OP_Pop, 1},
                           {OP_SortNext, 0, 10},
                           {OP_Callback, 1}},
                          &rows));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(*rows.rows[0][0], "abcdefg\x01");
}

TEST_F(VmValueTest, SortKeyAndRecordLayouts) {
  Vm* p = StackOf({std::string("ab"), std::nullopt, std::string("c")});
  char* z = nullptr;
  int n = 0;
  ASSERT_RC(VELMO_OK, velmoVmMakeSortKey(p, "+-+", 3, &z, &n));
  EXPECT_EQ(n, 1 + (3 + 2) + (1 + 2) + (2 + 2));
  EXPECT_EQ(std::string(z, n), std::string("+ab\0-\0+c\0\0\0\0\0", 13));
  EXPECT_TRUE(velmoVmSortKeyOk(z, n));
  EXPECT_FALSE(velmoVmSortKeyOk("abc", 4));  // a field runs into the end marker's place
  EXPECT_FALSE(velmoVmSortKeyOk("+a", 2));
  ASSERT_RC(VELMO_OK, velmoVmMakeSortRecord(p, 3, &z, &n));
  char** az = reinterpret_cast<char**>(z);
  EXPECT_STREQ(az[0], "ab");
  EXPECT_EQ(az[1], nullptr);
  EXPECT_STREQ(az[2], "c");
  EXPECT_EQ(az[3], nullptr);
  EXPECT_TRUE(velmoVmSortRecordOk(z, n, 3));
  EXPECT_FALSE(velmoVmSortRecordOk(z, n, 4));
  std::vector<char> copy(z, z + n);  // a copy points into the original block: refused
  EXPECT_FALSE(velmoVmSortRecordOk(copy.data(), n, 3));
  velmoVmDelete(p);  // frees the sort arena that holds both
}

TEST_F(VmValueTest, RecordNumberListKeepsOrderWithinBlocks) {
  std::vector<Ins> prog;
  for (int v : {5, 7, 9}) {
    prog.push_back({OP_Integer, v});
    prog.push_back({OP_ListWrite});
  }
  int loop = static_cast<int>(prog.size());
  prog.push_back({OP_ListRewind});
  prog.push_back({OP_ListRead, 0, loop + 4});
  prog.push_back({OP_Callback, 1});
  prog.push_back({OP_Goto, 0, loop + 1});
  prog.push_back({OP_Integer, 1});
  prog.push_back({OP_Callback, 1});
  Rows rows;
  ASSERT_RC(VELMO_OK, Run(prog, &rows));
  ASSERT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[0][0], "5");
  EXPECT_EQ(rows.rows[1][0], "7");
  EXPECT_EQ(rows.rows[2][0], "9");
  EXPECT_EQ(rows.rows[3][0], "1");

  // 1500 numbers: the newest block (the last 500) comes first.
  Vm* p = velmoVmCreate(db());
  for (int i = 0; i < 1500; i++) ASSERT_RC(VELMO_OK, velmoVmListWrite(p, i));
  EXPECT_EQ(p->pList->nUsed, 500);
  EXPECT_EQ(p->pList->aRecno[0], 1000);
  EXPECT_EQ(p->pList->pNext->nUsed, 1000);
  velmoVmDelete(p);
}

// ---------------------------------------------------------------------------------------------
// COPY reader

struct CopyCase {
  const char* name;
  std::string content;
  int nField;
  const char* zDelim;
  std::vector<Row> rows;
};

class VmCopyTest : public VmValueTest {
 protected:
  std::vector<Row> ReadAll(const CopyCase& c) {
    std::string path = dir_.File("input.txt");
    velmo_testing::WriteFileBytes(path, Bytes(c.content.begin(), c.content.end()));
    std::vector<Ins> prog = {{OP_FileOpen, 0, 0, path.c_str()}};
    int loop = 1;
    int end = loop + c.nField + 3;
    prog.push_back({OP_FileRead, c.nField, end, c.zDelim});
    for (int i = 0; i < c.nField; i++) prog.push_back({OP_FileColumn, i});
    prog.push_back({OP_Callback, c.nField});
    prog.push_back({OP_Goto, 0, loop});
    Rows rows;
    std::string msg;
    EXPECT_RC(VELMO_OK, Run(prog, &rows, &msg)) << msg;
    return rows.rows;
  }
};

TEST_F(VmCopyTest, LinesSplitIntoFields) {
  const std::optional<std::string> N;
  std::vector<CopyCase> cases = {
      {"null marker", "a\t\\N\tc\n", 3, nullptr, {{"a", N, "c"}}},
      {"missing fields are NULL", "a\t\\N\tc\n", 4, nullptr, {{"a", N, "c", N}}},
      {"rest ignored", "a\t\\N\tc\n", 2, nullptr, {{"a", N}}},
      {"end line", "x\ty\n\\.\nz\tw\n", 2, nullptr, {{"x", "y"}}},
      {"empty line ends", "x\ty\n\nz\tw\n", 2, nullptr, {{"x", "y"}}},
      {"no final newline", "x\ty\nz\tw", 2, nullptr, {{"x", "y"}, {"z", "w"}}},
      {"escapes", "a\\tb\\\\c\t\\\td\n", 2, nullptr, {{"atb\\c", "\td"}}},
      {"joined lines", "one\\\ntwo\tthree\n", 2, nullptr, {{"one\ntwo", "three"}}},
      {"delimiter", "1|2||4\n", 4, "|", {{"1", "2", "", "4"}}},
      {"long delimiter", "1::2::\\N\n", 3, "::", {{"1", "2", N}}},
      {"escaped delimiter", "1\\|2|3\n", 2, "|", {{"1|2", "3"}}},
      {"null marker at end", "a\t\\N\n", 2, nullptr, {{"a", N}}},
      {"not a null marker", "\\Nx\tb\n", 2, nullptr, {{"Nx", "b"}}},
      {"empty file", "", 2, nullptr, {}},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c), c.rows);
  }
}

TEST_F(VmCopyTest, LongLinesGrowTheBuffer) {
  std::string a(5000, 'a');
  std::string b(700, 'b');
  CopyCase c{"long", a + "\t" + b + "\n" + b + "\t" + a + "\n", 2, nullptr, {{a, b}, {b, a}}};
  EXPECT_EQ(ReadAll(c), c.rows);
}

TEST_F(VmCopyTest, MissingFileEndsTheRun) {
  std::string path = dir_.File("absent.txt");
  std::string msg;
  EXPECT_RC(VELMO_LOGIC, Run({{OP_FileOpen, 0, 0, path.c_str()}}, nullptr, &msg));
  EXPECT_EQ(msg, "unable to open file: " + path);
  EXPECT_RC(VELMO_FLAW, Run({{OP_FileOpen}}, nullptr, &msg));
  EXPECT_EQ(msg, "illegal operation at 0");
  // Without an open file FileRead ends the data at once; FileColumn gives NULL.
  Rows rows;
  EXPECT_RC(VELMO_OK,
            Run({{OP_FileRead, 2, 2}, {OP_Halt}, {OP_FileColumn, 0}, {OP_Callback, 1}}, &rows));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], std::nullopt);
}

}  // namespace
