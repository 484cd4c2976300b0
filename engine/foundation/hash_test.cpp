#include "hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util.h"
#include "velmo_testing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using velmo_testing::EnvInt;
using velmo_testing::RunInChild;

void* Data(uintptr_t v) {
  return reinterpret_cast<void*>(v);
}

// Checks the table's structure: the element list is doubly linked and counted, every element has
// data, the buckets cut the list into runs of adjacent elements that cover it exactly once, and
// every element is found again under its own key.
void CheckTable(const Hash& h) {
  std::vector<const HashElem*> elems;
  const HashElem* prev = nullptr;
  for (const HashElem* e = velmoHashFirst(&h); e != nullptr; e = velmoHashNext(e)) {
    ASSERT_EQ(prev, e->prev);
    ASSERT_NE(nullptr, velmoHashData(e));
    elems.push_back(e);
    prev = e;
    ASSERT_LE(static_cast<int>(elems.size()), h.count) << "element list longer than count";
  }
  ASSERT_EQ(h.count, static_cast<int>(elems.size()));
  if (h.htsize == 0) {
    ASSERT_EQ(0, h.count);
    return;
  }
  ASSERT_EQ(0, h.htsize & (h.htsize - 1)) << h.htsize;
  std::set<const HashElem*> covered;
  for (int i = 0; i < h.htsize; i++) {
    const HashBucket& b = h.ht[i];
    if (b.count == 0) {
      ASSERT_EQ(nullptr, b.chain);
      continue;
    }
    const HashElem* e = b.chain;
    for (int k = 0; k < b.count; k++, e = e->next) {
      ASSERT_NE(nullptr, e) << "bucket " << i << " runs off the list";
      ASSERT_TRUE(covered.insert(e).second) << "element in two buckets";
    }
  }
  ASSERT_EQ(elems.size(), covered.size());
  for (const HashElem* e : elems) {
    ASSERT_EQ(velmoHashData(e), velmoHashLookup(&h, velmoHashKey(e), velmoHashKeysize(e)));
  }
}

TEST(HashTest, PutReplacesRemovesAndIgnoresMissingKeys) {
  Hash h;
  velmoHashSetup(&h, VELMO_HASH_STRING, 0);
  EXPECT_EQ(nullptr, velmoHashLookup(&h, "a", 1));  // no buckets yet
  EXPECT_EQ(nullptr, velmoHashPut(&h, "a", 1, nullptr));
  EXPECT_EQ(0, h.count);
  EXPECT_EQ(0, h.htsize);

  EXPECT_EQ(nullptr, velmoHashPut(&h, "a", 1, Data(1)));
  EXPECT_EQ(nullptr, velmoHashPut(&h, "b", 1, Data(2)));
  EXPECT_EQ(8, h.htsize);
  EXPECT_EQ(nullptr, velmoHashPut(&h, "zz", 2, nullptr));  // removing a missing key
  EXPECT_EQ(2, h.count);

  EXPECT_EQ(Data(1), velmoHashPut(&h, "a", 1, Data(3)));  // replace: old data back
  EXPECT_EQ(2, h.count);
  EXPECT_EQ(Data(3), velmoHashLookup(&h, "a", 1));

  EXPECT_EQ(Data(3), velmoHashPut(&h, "a", 1, nullptr));  // remove: old data back
  EXPECT_EQ(1, h.count);
  EXPECT_EQ(nullptr, velmoHashLookup(&h, "a", 1));
  EXPECT_EQ(Data(2), velmoHashLookup(&h, "b", 1));
  CheckTable(h);
  EXPECT_EQ(Data(2), velmoHashPut(&h, "b", 1, nullptr));
  EXPECT_EQ(nullptr, velmoHashFirst(&h));
  CheckTable(h);
  velmoHashReset(&h);
}

TEST(HashTest, NinthElementDoublesTheBucketsAndKeepsEveryElement) {
  Hash h;
  velmoHashSetup(&h, VELMO_HASH_INT, 0);
  for (int i = 1; i <= 8; i++) {
    ASSERT_EQ(nullptr, velmoHashPut(&h, nullptr, i * 1000, Data(i)));
    ASSERT_EQ(8, h.htsize);
  }
  ASSERT_EQ(nullptr, velmoHashPut(&h, nullptr, 9000, Data(9)));
  EXPECT_EQ(16, h.htsize);
  EXPECT_EQ(9, h.count);
  CheckTable(h);
  std::multiset<uintptr_t> visited;
  for (HashElem* e = velmoHashFirst(&h); e != nullptr; e = velmoHashNext(e)) {
    visited.insert(reinterpret_cast<uintptr_t>(velmoHashData(e)));
    EXPECT_EQ(static_cast<int>(reinterpret_cast<uintptr_t>(velmoHashData(e))) * 1000,
              velmoHashKeysize(e));
  }
  EXPECT_EQ((std::multiset<uintptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}), visited);
  for (int i = 1; i <= 9; i++) EXPECT_EQ(Data(i), velmoHashLookup(&h, nullptr, i * 1000));
  velmoHashReset(&h);
}

TEST(HashTest, StringKeysIgnoreAsciiCaseButNotLength) {
  Hash h;
  velmoHashSetup(&h, VELMO_HASH_STRING, 0);
  EXPECT_EQ(nullptr, velmoHashPut(&h, "ABC", 3, Data(1)));
  EXPECT_EQ(Data(1), velmoHashLookup(&h, "abc", 3));
  EXPECT_EQ(Data(1), velmoHashLookup(&h, "aBcdef", 3));  // only the given length counts
  EXPECT_EQ(nullptr, velmoHashLookup(&h, "abcd", 4));
  EXPECT_EQ(nullptr, velmoHashLookup(&h, "ab", 2));
  EXPECT_EQ(Data(1), velmoHashPut(&h, "abc", 3, Data(2)));  // the same key
  EXPECT_EQ(1, h.count);
  EXPECT_EQ(nullptr, velmoHashPut(&h, "\xC4", 1, Data(3)));  // no folding beyond ASCII
  EXPECT_EQ(nullptr, velmoHashLookup(&h, "\xE4", 1));
  CheckTable(h);
  velmoHashReset(&h);
}

TEST(HashTest, IntKeysIgnoreThePointerAndPointerKeysTheLength) {
  int a = 0;
  int b = 0;
  Hash h;
  velmoHashSetup(&h, VELMO_HASH_INT, 1);  // copy keys is not honoured for integers
  EXPECT_EQ(0, h.copyKey);
  EXPECT_EQ(nullptr, velmoHashPut(&h, &a, 5, Data(1)));
  EXPECT_EQ(Data(1), velmoHashLookup(&h, &b, 5));
  EXPECT_EQ(Data(1), velmoHashLookup(&h, nullptr, 5));
  EXPECT_EQ(nullptr, velmoHashLookup(&h, &a, -5));
  EXPECT_EQ(nullptr, velmoHashPut(&h, nullptr, -5, Data(2)));
  EXPECT_EQ(nullptr, velmoHashPut(&h, nullptr, INT32_MIN, Data(3)));
  EXPECT_EQ(Data(3), velmoHashLookup(&h, nullptr, INT32_MIN));
  CheckTable(h);
  velmoHashReset(&h);

  velmoHashSetup(&h, VELMO_HASH_POINTER, 1);
  EXPECT_EQ(0, h.copyKey);
  EXPECT_EQ(nullptr, velmoHashPut(&h, &a, 1, Data(1)));
  EXPECT_EQ(Data(1), velmoHashLookup(&h, &a, 99));
  EXPECT_EQ(nullptr, velmoHashLookup(&h, &b, 1));
  EXPECT_EQ(&a, velmoHashKey(velmoHashFirst(&h)));
  CheckTable(h);
  velmoHashReset(&h);
}

TEST(HashTest, BinaryKeysCompareEveryByte) {
  const uint8_t k1[] = {0x80, 0x00, 0xff, 0x01};
  const uint8_t k2[] = {0x80, 0x00, 0xff, 0x02};
  Hash h;
  velmoHashSetup(&h, VELMO_HASH_BINARY, 0);
  EXPECT_EQ(nullptr, velmoHashPut(&h, k1, 4, Data(1)));
  EXPECT_EQ(nullptr, velmoHashPut(&h, k2, 4, Data(2)));
  EXPECT_EQ(nullptr, velmoHashPut(&h, k1, 3, Data(3)));  // a prefix is another key
  EXPECT_EQ(nullptr, velmoHashPut(&h, k1, 0, Data(4)));  // the empty key
  EXPECT_EQ(4, h.count);
  EXPECT_EQ(Data(1), velmoHashLookup(&h, k1, 4));
  EXPECT_EQ(Data(2), velmoHashLookup(&h, k2, 4));
  EXPECT_EQ(Data(3), velmoHashLookup(&h, k2, 3));
  EXPECT_EQ(Data(4), velmoHashLookup(&h, nullptr, 0));
  CheckTable(h);
  velmoHashReset(&h);
}

TEST(HashTest, ResetThenReuseWithCopiedKeysFreedByTheCaller) {
  Hash h;
  velmoHashSetup(&h, VELMO_HASH_STRING, 1);
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 20; i++) {
      // The caller's key lives only for the put.
      char* zKey = velmoDupString(("Name" + std::to_string(i)).c_str());
      ASSERT_EQ(nullptr, velmoHashPut(&h, zKey, static_cast<int>(strlen(zKey)), Data(i + 1)));
      memset(zKey, 'X', strlen(zKey));
      velmoMemFree(zKey);
    }
    EXPECT_EQ(20, h.count);
    EXPECT_EQ(32, h.htsize);
    for (int i = 0; i < 20; i++) {
      std::string key = "NAME" + std::to_string(i);
      EXPECT_EQ(Data(i + 1), velmoHashLookup(&h, key.c_str(), static_cast<int>(key.size())));
    }
    for (HashElem* e = velmoHashFirst(&h); e != nullptr; e = velmoHashNext(e)) {
      // A copied key is also NUL-terminated.
      EXPECT_EQ(strlen(static_cast<const char*>(velmoHashKey(e))),
                static_cast<size_t>(velmoHashKeysize(e)));
    }
    CheckTable(h);
    velmoHashReset(&h);
    EXPECT_EQ(0, h.count);
    EXPECT_EQ(0, h.htsize);
    EXPECT_EQ(nullptr, velmoHashFirst(&h));
    EXPECT_EQ(nullptr, velmoHashLookup(&h, "name1", 5));
  }
}

// The contents of a table as (key text, data) pairs in walk order.
std::vector<std::pair<std::string, void*>> Contents(const Hash& h) {
  std::vector<std::pair<std::string, void*>> out;
  for (const HashElem* e = velmoHashFirst(&h); e != nullptr; e = velmoHashNext(e)) {
    out.emplace_back(std::string(static_cast<const char*>(velmoHashKey(e)), velmoHashKeysize(e)),
                     velmoHashData(e));
  }
  return out;
}

void LeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "a failure path leaked memory";
#endif
}

// Every allocation velmoHashPut makes (element, key copy, bucket array) is failed in turn: the
// table must stay exactly as it was, the put must answer with the data it was given, and a later
// put without a fault must still work.
TEST(HashTest, FailedAllocationLeavesTheTableUnchanged) {
  RunInChild([] {
    struct Step {
      int nBefore;        // elements in the table before the put
      int failAt;         // which allocation of the put fails
      bool storedAnyway;  // a failed growth still stores the element
    };
    const Step steps[] = {
        {0, 1, false},  // the element
        {0, 2, false},  // the key copy
        {0, 3, false},  // the first 8 buckets
        {5, 1, false}, {5, 2, false}, {8, 1, false},
        {8, 2, false}, {8, 3, true},  // growth from 8 to 16: the old buckets keep working
    };
    for (const Step& s : steps) {
      SCOPED_TRACE("before " + std::to_string(s.nBefore) + ", fail at " + std::to_string(s.failAt));
      Hash h;
      velmoHashSetup(&h, VELMO_HASH_STRING, 1);
      for (int i = 0; i < s.nBefore; i++) {
        std::string key = "k" + std::to_string(i);
        ASSERT_EQ(nullptr,
                  velmoHashPut(&h, key.c_str(), static_cast<int>(key.size()), Data(i + 1)));
      }
      auto before = Contents(h);
      int htsizeBefore = h.htsize;
      velmoFaultArm(VELMO_FAULT_ALLOC, s.failAt, false);
      void* result = velmoHashPut(&h, "new", 3, Data(100));
      velmoFaultReset();
      CheckTable(h);
      if (s.storedAnyway) {
        EXPECT_EQ(nullptr, result);
        EXPECT_EQ(htsizeBefore, h.htsize);
        EXPECT_EQ(s.nBefore + 1, h.count);
        EXPECT_EQ(Data(100), velmoHashLookup(&h, "NEW", 3));
        EXPECT_EQ(nullptr, velmoHashPut(&h, "next", 4, Data(101)));  // now it grows
        EXPECT_EQ(2 * htsizeBefore, h.htsize);
      } else {
        EXPECT_EQ(Data(100), result);
        EXPECT_EQ(before, Contents(h));
        EXPECT_EQ(htsizeBefore, h.htsize);
        EXPECT_EQ(nullptr, velmoHashLookup(&h, "new", 3));
        for (int i = 0; i < s.nBefore; i++) {
          std::string key = "K" + std::to_string(i);
          EXPECT_EQ(Data(i + 1), velmoHashLookup(&h, key.c_str(), static_cast<int>(key.size())));
        }
        EXPECT_EQ(nullptr, velmoHashPut(&h, "new", 3, Data(100)));
        EXPECT_EQ(Data(100), velmoHashLookup(&h, "new", 3));
      }
      CheckTable(h);
      velmoHashReset(&h);
    }
    LeakCheck();
  });
}

// Random puts, replacements, removals and lookups on each key class, checked against a model.
TEST(HashTest, RandomOperationsMatchAModel) {
  const int seed = static_cast<int>(EnvInt("VELMO_TEST_SEED", 1));
  const int nOps = static_cast<int>(EnvInt("VELMO_TEST_OPS", 20000));
  static char aAnchor[300];  // pointer keys point into it
  for (int keyClass = VELMO_HASH_INT; keyClass <= VELMO_HASH_BINARY; keyClass++) {
    SCOPED_TRACE("key class " + std::to_string(keyClass));
    std::mt19937 rng(static_cast<uint32_t>(seed + keyClass));
    Hash h;
    // Text keys are copied: the caller's key text lives only for one operation.
    velmoHashSetup(&h, keyClass, 1);
    std::unordered_map<int, void*> model;
    // Key number k as the class wants it; `variant` changes what may change (case, pointer).
    auto key = [&](int k, int variant, std::string* pText) -> std::pair<const void*, int> {
      switch (keyClass) {
        case VELMO_HASH_INT:
          return {variant % 2 ? aAnchor : nullptr, k - 150};
        case VELMO_HASH_POINTER:
          return {aAnchor + k, variant};
        case VELMO_HASH_STRING:
          *pText = "key_" + std::to_string(k);
          for (char& c : *pText) {
            if (variant & 1 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            variant >>= 1;
          }
          return {pText->data(), static_cast<int>(pText->size())};
        default:
          pText->assign(1 + k % 7, static_cast<char>(k));
          (*pText)[0] = static_cast<char>(k / 7);
          return {pText->data(), static_cast<int>(pText->size())};
      }
    };
    for (int op = 0; op < nOps; op++) {
      int k = static_cast<int>(rng() % 300);
      std::string text;
      auto [pKey, nKey] = key(k, static_cast<int>(rng() % 16), &text);
      void* expectedOld = model.count(k) ? model[k] : nullptr;
      switch (rng() % 4) {
        case 0:
        case 1: {
          void* pData = Data(1 + rng() % 1000);
          ASSERT_EQ(expectedOld, velmoHashPut(&h, pKey, nKey, pData)) << "put " << k;
          model[k] = pData;
          break;
        }
        case 2:
          ASSERT_EQ(expectedOld, velmoHashPut(&h, pKey, nKey, nullptr)) << "remove " << k;
          model.erase(k);
          break;
        default:
          ASSERT_EQ(expectedOld, velmoHashLookup(&h, pKey, nKey)) << "lookup " << k;
      }
      ASSERT_EQ(static_cast<int>(model.size()), h.count);
      if (op % 1000 == 0) {
        ASSERT_NO_FATAL_FAILURE(CheckTable(h));
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckTable(h));
    std::multiset<void*> walked;
    for (HashElem* e = velmoHashFirst(&h); e != nullptr; e = velmoHashNext(e)) {
      walked.insert(velmoHashData(e));
    }
    std::multiset<void*> expected;
    for (const auto& [k, pData] : model) expected.insert(pData);
    EXPECT_EQ(expected, walked);
    velmoHashReset(&h);
  }
}

}  // namespace
