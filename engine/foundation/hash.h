// hash: the engine's one associative container, a chained hash table from a key to an opaque data
// pointer.
//
// Four key classes fix how keys are hashed and compared. Besides the buckets, the table keeps all
// its elements on one list, with the elements of a bucket next to each other, so that it can be
// walked in a stable order without scanning buckets. It serves the schema catalog, the function
// registry, the virtual machine's sets and aggregation buckets, and the B-tree's per-tree lock
// counts. It sits on util's memory helpers; it never frees the caller's data pointers.
#pragma once

#include <type_traits>

// Key classes.
constexpr int VELMO_HASH_INT = 1;      // the integer alone, passed as the key length
constexpr int VELMO_HASH_POINTER = 2;  // a pointer (its value folded to 32 bits); length ignored
constexpr int VELMO_HASH_STRING = 3;   // text of a given length, ASCII case ignored
constexpr int VELMO_HASH_BINARY = 4;   // bytes of a given length

// One element: a key and its data, linked on the table's element list.
struct HashElem {
  HashElem* next;
  HashElem* prev;
  void* data;  // never null while stored
  void* pKey;  // the caller's pointer, or the table's copy
  int nKey;
};
static_assert(std::is_trivial_v<HashElem>);

// One bucket: its element count and the first of its elements on the element list.
struct HashBucket {
  int count;
  HashElem* chain;
};
static_assert(std::is_trivial_v<HashBucket>);

struct Hash {
  char keyClass;    // one of the VELMO_HASH_ classes
  char copyKey;     // keep a private copy of each key (STRING and BINARY classes only)
  int count;        // number of elements
  HashElem* first;  // head of the element list
  int htsize;       // number of buckets: 0 or a power of two
  HashBucket* ht;   // htsize buckets
};
static_assert(std::is_trivial_v<Hash>);

// Makes *pH an empty table of the given key class (1 to 4); copyKey asks for private key copies
// (honoured for STRING and BINARY keys only; a copy carries one extra NUL byte, so a copied text
// key is NUL-terminated).
void velmoHashSetup(Hash* pH, int keyClass, int copyKey);

// Frees the buckets, every element and every copied key; the table is empty and reusable.
void velmoHashReset(Hash* pH);

// The data stored under the key, or null.
void* velmoHashLookup(const Hash* pH, const void* pKey, int nKey);

// Stores data under the key, replacing any data there; null data removes the key. Returns the
// data that was there before (null if none). When memory runs out the table is unchanged and the
// given data is returned, which tells the caller that nothing was stored.
void* velmoHashPut(Hash* pH, const void* pKey, int nKey, void* pData);

// Walking: for (HashElem* e = velmoHashFirst(&h); e; e = velmoHashNext(e)) ...
inline HashElem* velmoHashFirst(const Hash* pH) {
  return pH->first;
}
inline HashElem* velmoHashNext(const HashElem* e) {
  return e->next;
}
inline void* velmoHashData(const HashElem* e) {
  return e->data;
}
inline const void* velmoHashKey(const HashElem* e) {
  return e->pKey;
}
inline int velmoHashKeysize(const HashElem* e) {
  return e->nKey;
}
