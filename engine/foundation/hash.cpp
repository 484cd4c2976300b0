#include "hash.h"

#include <cstring>

#include "util.h"

// All hash arithmetic is done on 32-bit unsigned values, so that shifts and negation wrap
// instead of overflowing; a bucket is the hash AND (htsize - 1).

// Beyond this many buckets the table stops doubling (the bucket array must stay within one
// allocation of a signed 32-bit size); chains then simply grow longer.
constexpr int kMaxBuckets = 1 << 26;
static_assert(static_cast<long long>(kMaxBuckets) * sizeof(HashBucket) < (1LL << 31));

static uint32_t intHash(int k) {
  uint32_t u = static_cast<uint32_t>(k);
  uint32_t shiftedRight = (u >> 8) | (k < 0 ? 0xff000000u : 0u);  // arithmetic shift
  return u ^ (u << 8) ^ shiftedRight;
}

static uint32_t pointerHash(const void* pKey) {
  // Fold the address to 32 bits, then mix as a 32-bit address.
  uint64_t v = reinterpret_cast<uintptr_t>(pKey);
  uint32_t u = static_cast<uint32_t>(v ^ (v >> 32));
  return u ^ (u << 8) ^ (u >> 8);
}

static uint32_t binaryHash(const void* pKey, int nKey) {
  const uint8_t* z = static_cast<const uint8_t*>(pKey);
  uint32_t h = 0;
  for (int i = 0; i < nKey; i++) {
    // Each byte enters as a signed 8-bit value, sign-extended to 32 bits.
    uint32_t b = z[i] < 0x80 ? z[i] : (0xffffff00u | z[i]);
    h = h ^ (h << 3) ^ b;
  }
  if (h & 0x80000000u) h = 0u - h;
  return h;
}

static uint32_t keyHash(const Hash* pH, const void* pKey, int nKey) {
  switch (pH->keyClass) {
    case VELMO_HASH_INT:
      return intHash(nKey);
    case VELMO_HASH_POINTER:
      return pointerHash(pKey);
    case VELMO_HASH_STRING:
      return static_cast<uint32_t>(velmoNoCaseHash(static_cast<const char*>(pKey), nKey));
    default:
      return binaryHash(pKey, nKey);
  }
}

static bool keyEqual(const Hash* pH, const HashElem* e, const void* pKey, int nKey) {
  switch (pH->keyClass) {
    case VELMO_HASH_INT:
      return e->nKey == nKey;
    case VELMO_HASH_POINTER:
      return e->pKey == pKey;
    case VELMO_HASH_STRING:
      return e->nKey == nKey && velmoNoCaseCmpN(static_cast<const char*>(e->pKey),
                                                static_cast<const char*>(pKey), nKey) == 0;
    default:
      return e->nKey == nKey && (nKey <= 0 || memcmp(e->pKey, pKey, nKey) == 0);
  }
}

static HashBucket* bucketOf(const Hash* pH, uint32_t h) {
  VELMO_ASSERT(pH->htsize > 0 && (pH->htsize & (pH->htsize - 1)) == 0);
  return &pH->ht[h & static_cast<uint32_t>(pH->htsize - 1)];
}

// The element of bucket pBucket holding the key, or null.
static HashElem* findInBucket(const Hash* pH, const HashBucket* pBucket, const void* pKey,
                              int nKey) {
  HashElem* e = pBucket->chain;
  for (int n = pBucket->count; n > 0; n--, e = e->next) {
    if (keyEqual(pH, e, pKey, nKey)) return e;
  }
  return nullptr;
}

// Links e into the element list next to the other elements of its bucket and makes it the
// bucket's chain head.
static void linkElem(Hash* pH, HashBucket* pBucket, HashElem* e) {
  HashElem* pHead = pBucket->chain;
  if (pHead != nullptr) {
    e->next = pHead;
    e->prev = pHead->prev;
    if (pHead->prev != nullptr)
      pHead->prev->next = e;
    else
      pH->first = e;
    pHead->prev = e;
  } else {
    e->next = pH->first;
    e->prev = nullptr;
    if (pH->first != nullptr) pH->first->prev = e;
    pH->first = e;
  }
  pBucket->chain = e;
  pBucket->count++;
}

static void unlinkElem(Hash* pH, HashBucket* pBucket, HashElem* e) {
  if (e->prev != nullptr)
    e->prev->next = e->next;
  else
    pH->first = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  if (pBucket->chain == e) pBucket->chain = e->next;
  pBucket->count--;
  if (pBucket->count == 0) pBucket->chain = nullptr;
}

static void freeElem(const Hash* pH, HashElem* e) {
  if (pH->copyKey) velmoMemFree(e->pKey);
  velmoMemFree(e);
}

// Moves every element into a new bucket array of newSize buckets. When the array cannot be
// allocated the table keeps its old one, which still works.
static void rehash(Hash* pH, int newSize) {
  VELMO_ASSERT((newSize & (newSize - 1)) == 0);
  HashBucket* aNew =
      static_cast<HashBucket*>(velmoMemAlloc(newSize * static_cast<int>(sizeof(HashBucket))));
  if (aNew == nullptr) return;
  velmoMemFree(pH->ht);
  pH->ht = aNew;
  pH->htsize = newSize;
  HashElem* e = pH->first;
  pH->first = nullptr;
  while (e != nullptr) {
    HashElem* pNext = e->next;
    linkElem(pH, bucketOf(pH, keyHash(pH, e->pKey, e->nKey)), e);
    e = pNext;
  }
}

void velmoHashSetup(Hash* pH, int keyClass, int copyKey) {
  VELMO_ASSERT(keyClass >= VELMO_HASH_INT && keyClass <= VELMO_HASH_BINARY);
  pH->keyClass = static_cast<char>(keyClass);
  pH->copyKey = static_cast<char>(copyKey &&
                                  (keyClass == VELMO_HASH_STRING || keyClass == VELMO_HASH_BINARY));
  pH->count = 0;
  pH->first = nullptr;
  pH->htsize = 0;
  pH->ht = nullptr;
}

void velmoHashReset(Hash* pH) {
  HashElem* e = pH->first;
  while (e != nullptr) {
    HashElem* pNext = e->next;
    freeElem(pH, e);
    e = pNext;
  }
  velmoMemFree(pH->ht);
  pH->ht = nullptr;
  pH->htsize = 0;
  pH->first = nullptr;
  pH->count = 0;
}

void* velmoHashLookup(const Hash* pH, const void* pKey, int nKey) {
  if (pH->ht == nullptr) return nullptr;
  HashElem* e = findInBucket(pH, bucketOf(pH, keyHash(pH, pKey, nKey)), pKey, nKey);
  return e != nullptr ? e->data : nullptr;
}

// A new element for the key (with the table's own copy of the key when it keeps copies), not yet
// linked; null when memory runs out.
static HashElem* newElem(const Hash* pH, const void* pKey, int nKey) {
  HashElem* e = static_cast<HashElem*>(velmoMemAlloc(sizeof(HashElem)));
  if (e == nullptr) return nullptr;
  e->pKey = const_cast<void*>(pKey);
  e->nKey = nKey;
  if (pH->copyKey && pKey != nullptr) {
    // One byte more than the key, left zero, so that a copied text key is also NUL-terminated.
    int nCopy = nKey > 0 ? nKey : 0;
    e->pKey = velmoMemAlloc(nCopy + 1);
    if (e->pKey == nullptr) {
      velmoMemFree(e);
      return nullptr;
    }
    memcpy(e->pKey, pKey, nCopy);
  }
  return e;
}

void* velmoHashPut(Hash* pH, const void* pKey, int nKey, void* pData) {
  uint32_t h = keyHash(pH, pKey, nKey);
  if (pH->ht != nullptr) {
    HashBucket* pBucket = bucketOf(pH, h);
    HashElem* e = findInBucket(pH, pBucket, pKey, nKey);
    if (e != nullptr) {
      void* pOld = e->data;
      if (pData == nullptr) {
        unlinkElem(pH, pBucket, e);
        freeElem(pH, e);
        pH->count--;
      } else {
        e->data = pData;
      }
      return pOld;
    }
  }
  if (pData == nullptr) return nullptr;
  HashElem* e = newElem(pH, pKey, nKey);
  if (e == nullptr) return pData;
  if (pH->htsize == 0) {
    rehash(pH, 8);
    if (pH->htsize == 0) {
      freeElem(pH, e);
      return pData;
    }
  }
  pH->count++;
  if (pH->count > pH->htsize && pH->htsize < kMaxBuckets) rehash(pH, pH->htsize * 2);
  linkElem(pH, bucketOf(pH, h), e);
  e->data = pData;
  return nullptr;
}
