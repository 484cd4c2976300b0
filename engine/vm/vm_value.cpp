// vm_value: the machine's values and the objects its instructions fill: conversions between
// text, integer and real, table records, index keys, sort keys and records, the sorter, the
// record-number list, the aggregator, the COPY line reader and the SQL-function context calls.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vm_int.h"

// ---------------------------------------------------------------------------------------------
// Number tests

bool velmoVmIsNumber(const char* z) {
  if (*z == '-' || *z == '+') z++;
  if (!isdigit(static_cast<unsigned char>(*z))) return false;
  while (isdigit(static_cast<unsigned char>(*z))) z++;
  if (*z == '.') {
    z++;
    if (!isdigit(static_cast<unsigned char>(*z))) return false;
    while (isdigit(static_cast<unsigned char>(*z))) z++;
    if (*z == 'e' || *z == 'E') {
      z++;
      if (*z == '-' || *z == '+') z++;
      if (!isdigit(static_cast<unsigned char>(*z))) return false;
      while (isdigit(static_cast<unsigned char>(*z))) z++;
    }
  }
  return *z == 0;
}

bool velmoVmIsInteger(const char* z) {
  if (*z == '-' || *z == '+') z++;
  while (isdigit(static_cast<unsigned char>(*z))) z++;
  return *z == 0;
}

// ---------------------------------------------------------------------------------------------
// Conversions
//
// The leading-number conversions follow the C library's atoi and atof, except that integers out
// of the 32-bit range saturate instead of being undefined.

int32_t velmoVmAtoi(const char* z) {
  while (isspace(static_cast<unsigned char>(*z))) z++;
  bool neg = false;
  if (*z == '-' || *z == '+') neg = *z++ == '-';
  int64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*z))) {
    v = v * 10 + (*z++ - '0');
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

double velmoVmAtof(const char* z) {
  // A plain integer of up to nine digits, the usual case (counters, numbered keys), is converted
  // here: the value the C library's conversion gives, without its general machinery.
  const char* zDigits = z + (*z == '-' || *z == '+');
  uint32_t v = 0;
  int n = 0;
  for (; n < 10 && zDigits[n] >= '0' && zDigits[n] <= '9'; n++) {
    v = v * 10 + uint32_t(zDigits[n] - '0');
  }
  if (n > 0 && n <= 9 && zDigits[n] == 0) return *z == '-' ? -double(v) : double(v);
  return strtod(z, nullptr);
}

int32_t velmoVmRealToInt(double r) {
  if (std::isnan(r)) return 0;
  if (r <= -2147483648.0) return INT32_MIN;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(r);
}

int velmoVmGrowStack(Vm* p, int idx) {
  if (idx < p->nStackAlloc) return VELMO_OK;
  int nNew = idx + 20;
  StackEntry* aNew = nullptr;
  char** zNew = nullptr;
  if (nNew <= INT32_MAX / static_cast<int>(sizeof(StackEntry))) {
    // The added entries are cleared below, so a first block need not be.
    int nStackBytes = nNew * static_cast<int>(sizeof(StackEntry));
    int nTextBytes = nNew * static_cast<int>(sizeof(char*));
    aNew = static_cast<StackEntry*>(p->aStack != nullptr ? velmoMemRealloc(p->aStack, nStackBytes)
                                                         : velmoMemAllocRaw(nStackBytes));
    if (aNew != nullptr) p->aStack = aNew;
    zNew = static_cast<char**>(p->zStack != nullptr ? velmoMemRealloc(p->zStack, nTextBytes)
                                                    : velmoMemAllocRaw(nTextBytes));
    if (zNew != nullptr) p->zStack = zNew;
  }
  if (aNew == nullptr || zNew == nullptr) {
    while (p->tos >= 0) velmoVmPop(p, 1);
    velmoMemFree(p->aStack);
    velmoMemFree(p->zStack);
    p->aStack = nullptr;
    p->zStack = nullptr;
    p->nStackAlloc = 0;
    return VELMO_NO_MEMORY;
  }
  memset(p->aStack + p->nStackAlloc, 0, (nNew - p->nStackAlloc) * sizeof(StackEntry));
  memset(p->zStack + p->nStackAlloc, 0, (nNew - p->nStackAlloc) * sizeof(char*));
  p->nStackAlloc = nNew;
  // Texts in short buffers moved with their entries.
  for (int i = 0; i <= p->tos; i++) {
    if (velmoVmOwnText(&p->aStack[i])) p->zStack[i] = p->aStack[i].z;
  }
  return VELMO_OK;
}

// Writes v in decimal, as "%lld" would, with its terminating NUL.
static void writeDecimal(char* z, int64_t v) {
  char aDigit[20];
  int k = 0;
  uint64_t u = v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    aDigit[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *z++ = '-';
  while (k > 0) *z++ = aDigit[--k];
  *z = 0;
}

void velmoVmStringify(Vm* p, int i) {
  StackEntry* pE = &p->aStack[i];
  if (pE->flags & STK_Str) return;
  if (pE->flags & STK_Real) {
    // A whole number of at most 15 digits comes out of "%.15g" as its plain digits; those are
    // written here without snprintf's cost (negative zero, "-0", is left to it).
    double r = pE->r;
    if (r > -1e15 && r < 1e15 && r == static_cast<double>(static_cast<int64_t>(r)) &&
        !(r == 0.0 && std::signbit(r))) {
      writeDecimal(pE->z, static_cast<int64_t>(r));
    } else {
      snprintf(pE->z, sizeof pE->z, "%.15g", r);
    }
  } else if (pE->flags & STK_Int) {
    writeDecimal(pE->z, pE->i);
  } else {
    pE->z[0] = 0;
  }
  p->zStack[i] = pE->z;
  pE->n = static_cast<int32_t>(strlen(pE->z)) + 1;
  pE->flags = STK_Str;
}

void velmoVmIntegerify(Vm* p, int i) {
  StackEntry* pE = &p->aStack[i];
  if (pE->flags & STK_Int) {
    // already valid
  } else if (pE->flags & STK_Real) {
    pE->i = velmoVmRealToInt(pE->r);
  } else if (pE->flags & STK_Str) {
    pE->i = velmoVmAtoi(p->zStack[i]);
  } else {
    pE->i = 0;
  }
  velmoVmRelease(p, i);
  pE->flags = STK_Int;
}

void velmoVmRealify(Vm* p, int i) {
  StackEntry* pE = &p->aStack[i];
  if (pE->flags & STK_Real) return;
  if (pE->flags & STK_Int) {
    pE->r = pE->i;
  } else if (pE->flags & STK_Str) {
    pE->r = velmoVmAtof(p->zStack[i]);
  } else {
    pE->r = 0.0;
  }
  pE->flags |= STK_Real;
}

int velmoVmSetText(Vm* p, int i, const char* z, int n) {
  velmoVmRelease(p, i);
  StackEntry* pE = &p->aStack[i];
  if (n < VELMO_VM_SHORT || (n == VELMO_VM_SHORT && z[n - 1] == 0)) {
    if (n > 0) memcpy(pE->z, z, n);
    if (n < VELMO_VM_SHORT) pE->z[n] = 0;
    p->zStack[i] = pE->z;
    pE->flags = STK_Str;
  } else {
    char* zNew = static_cast<char*>(velmoMemAlloc(n + 1));
    if (zNew == nullptr) {
      pE->flags = STK_Null;
      return VELMO_NO_MEMORY;
    }
    memcpy(zNew, z, n);
    p->zStack[i] = zNew;
    pE->flags = STK_Str | STK_Dyn;
  }
  pE->n = n;
  return VELMO_OK;
}

void velmoVmSetDyn(Vm* p, int i, char* z, int n) {
  velmoVmRelease(p, i);
  p->zStack[i] = z;
  p->aStack[i].n = n;
  p->aStack[i].flags = STK_Str | STK_Dyn;
}

void velmoVmReleaseCell(MemCell* pCell) {
  if ((pCell->s.flags & STK_Dyn) || ((pCell->s.flags & STK_Agg) && pCell->z != pCell->s.z)) {
    velmoMemFree(pCell->z);
  }
  pCell->z = nullptr;
  pCell->s.flags = STK_Null;
}

int velmoVmCopyToCell(const StackEntry* pFrom, const char* zFrom, MemCell* pTo) {
  velmoVmReleaseCell(pTo);
  pTo->s = *pFrom;
  pTo->z = nullptr;
  if (!(pFrom->flags & STK_Str)) return VELMO_OK;
  if (pFrom->flags & STK_Static) {
    pTo->z = const_cast<char*>(zFrom);
    return VELMO_OK;
  }
  int n = pFrom->n;
  if (n < VELMO_VM_SHORT || (n == VELMO_VM_SHORT && zFrom[n - 1] == 0)) {
    if (n > 0) memmove(pTo->s.z, zFrom, n);
    if (n < VELMO_VM_SHORT) pTo->s.z[n] = 0;
    pTo->z = pTo->s.z;
    pTo->s.flags &= ~STK_Dyn;
    return VELMO_OK;
  }
  char* z = static_cast<char*>(velmoMemAlloc(n + 1));
  if (z == nullptr) {
    pTo->s.flags = STK_Null;
    return VELMO_NO_MEMORY;
  }
  memcpy(z, zFrom, n);
  pTo->z = z;
  pTo->s.flags |= STK_Dyn;
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Table records

// Offset width for a record of nField fields with nData bytes of field content.
static int recordWidth(int64_t nData, int nField) {
  if (nData + nField + 1 < 256) return 1;
  if (nData + 2 * static_cast<int64_t>(nField) + 2 < 65536) return 2;
  return 3;
}

static void putOffset(uint8_t* p, int w, int v) {
  p[0] = static_cast<uint8_t>(v);
  if (w > 1) p[1] = static_cast<uint8_t>(v >> 8);
  if (w > 2) p[2] = static_cast<uint8_t>(v >> 16);
}

int velmoVmMakeRecord(Vm* p, int nField, char** pz, int* pn) {
  *pz = nullptr;
  *pn = 0;
  int first = p->tos - nField + 1;
  int64_t nData = 0;
  for (int i = first; i <= p->tos; i++) {
    if (p->aStack[i].flags & STK_Null) continue;
    velmoVmStringify(p, i);
    nData += p->aStack[i].n;
  }
  int w = recordWidth(nData, nField);
  int64_t nByte = nData + static_cast<int64_t>(w) * (nField + 1);
  if (nByte > VELMO_VM_MAX_ROW) return VELMO_ROW_TOO_BIG;
  // Every byte is written below: the offsets, the fields and the closing zero.
  uint8_t* a = static_cast<uint8_t*>(velmoMemAllocRaw(static_cast<int>(nByte) + 1));
  if (a == nullptr) return VELMO_NO_MEMORY;
  a[nByte] = 0;
  int ofs = w * (nField + 1);
  for (int i = first, k = 0; i <= p->tos; i++, k++) {
    putOffset(a + w * k, w, ofs);
    if (p->aStack[i].flags & STK_Null) continue;
    memcpy(a + ofs, p->zStack[i], p->aStack[i].n);
    ofs += p->aStack[i].n;
  }
  putOffset(a + w * nField, w, ofs);
  *pz = reinterpret_cast<char*>(a);
  *pn = static_cast<int>(nByte);
  return VELMO_OK;
}

int velmoVmCursorField(BtCursor* pCur, bool keyAsData, int iField, int* pSize, int* pStart,
                       int* pEnd) {
  *pStart = *pEnd = 0;
  int nRec = 0;
  if (keyAsData) {
    (void)velmoBtKeySize(pCur, &nRec);  // always VELMO_OK
  } else {
    (void)velmoBtDataSize(pCur, &nRec);
  }
  *pSize = nRec;
  if (nRec <= 0) return VELMO_OK;
  int w = velmoVmRecordWidth(nRec);
  uint8_t aOfs[3] = {0, 0, 0};
  int (*xRead)(BtCursor*, int, int, void*) = keyAsData ? velmoBtReadKey : velmoBtReadData;
  if (xRead(pCur, 0, w, aOfs) != w) return VELMO_MALFORMED;
  int ofs0 = velmoVmRecordOffset(aOfs, w);
  int nField = velmoVmRecordFieldCount(ofs0, w);
  if (ofs0 < w || nField < 0 || ofs0 > nRec) return VELMO_MALFORMED;
  if (iField < 0 || iField >= nField) return VELMO_OK;
  uint8_t aPair[6];
  if (xRead(pCur, w * iField, 2 * w, aPair) != 2 * w) return VELMO_MALFORMED;
  int start = velmoVmRecordOffset(aPair, w);
  int end = velmoVmRecordOffset(aPair + w, w);
  if (end < start || end > nRec) return VELMO_MALFORMED;
  *pStart = start;
  *pEnd = end;
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Index keys

// Encodes entry i into a (when not null) and returns its encoded length.
static int indexField(Vm* p, int i, uint8_t* a) {
  const StackEntry* pE = &p->aStack[i];
  if (pE->flags & STK_Null) {
    if (a != nullptr) a[0] = a[1] = 0;
    return 2;
  }
  double r = 0.0;
  bool isNum = true;
  if (pE->flags & STK_Int) {
    r = pE->i;
  } else if (pE->flags & STK_Real) {
    r = pE->r;
  } else if (velmoLooksNumeric(p->zStack[i])) {
    // The numeric test of comparisons: velmoVmIsNumber's texts, and also the empty text and a
    // lone sign, which compare as the number 0 and are keyed as it (as bare text the empty one
    // would be a single NUL, a prefix of every NULL and number key, which a lookup of it would
    // stop at).
    r = velmoVmAtof(p->zStack[i]);
  } else {
    isNum = false;
  }
  if (isNum) {
    char zSort[VELMO_SORT_TEXT_SIZE];
    velmoRealToSortText(r, zSort);
    int n = static_cast<int>(strlen(zSort));
    if (a != nullptr) {
      a[0] = 0;
      memcpy(a + 1, zSort, n + 1);
    }
    return n + 2;
  }
  int n = static_cast<int>(strlen(p->zStack[i])) + 1;
  if (a != nullptr) memcpy(a, p->zStack[i], n);
  return n;
}

int velmoVmMakeIndexKey(Vm* p, int nField, bool withRecno, char** pz, int* pn) {
  *pz = nullptr;
  *pn = 0;
  int first = p->tos - nField + 1;
  int64_t nByte = withRecno ? 4 : 0;
  for (int i = first; i <= p->tos; i++) {
    if (!(p->aStack[i].flags & (STK_Null | STK_Int | STK_Real | STK_Str))) {
      p->aStack[i].flags = STK_Null;
    }
    nByte += indexField(p, i, nullptr);
  }
  if (nByte + (withRecno ? 0 : 4) > VELMO_VM_MAX_ROW) return VELMO_ROW_TOO_BIG;
  uint8_t* a = static_cast<uint8_t*>(velmoMemAlloc(static_cast<int>(nByte) + 1));
  if (a == nullptr) return VELMO_NO_MEMORY;
  int ofs = 0;
  for (int i = first; i <= p->tos; i++) ofs += indexField(p, i, a + ofs);
  if (withRecno) {
    velmoVmIntegerify(p, first - 1);
    velmoVmPutIntKey(a + ofs, p->aStack[first - 1].i);
  }
  *pz = reinterpret_cast<char*>(a);
  *pn = static_cast<int>(nByte);
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Sort keys and sort records

int velmoVmMakeSortKey(Vm* p, const char* zDir, int nField, char** pz, int* pn) {
  *pz = nullptr;
  *pn = 0;
  int first = p->tos - nField + 1;
  int64_t nByte = 1;
  for (int i = first; i <= p->tos; i++) {
    if (!(p->aStack[i].flags & STK_Null)) velmoVmStringify(p, i);
    int len = (p->aStack[i].flags & STK_Null) ? 0 : static_cast<int>(strlen(p->zStack[i]));
    nByte += len + 1 + 2;
  }
  if (nByte > VELMO_VM_MAX_ROW) return VELMO_ROW_TOO_BIG;
  char* z = static_cast<char*>(velmoVmSortAlloc(p, static_cast<int>(nByte) + 1));
  if (z == nullptr) return VELMO_NO_MEMORY;
  memset(z, 0, static_cast<size_t>(nByte) + 1);
  int j = 0;
  for (int i = first, k = 0; i <= p->tos; i++, k++) {
    z[j++] = zDir[k];
    // stpcpy measures and copies in one pass, and leaves j on the text's NUL.
    if (!(p->aStack[i].flags & STK_Null)) j = static_cast<int>(stpcpy(z + j, p->zStack[i]) - z);
    z[j++] = 0;
  }
  z[j] = 0;
  *pz = z;
  *pn = static_cast<int>(nByte);
  return VELMO_OK;
}

bool velmoVmSortKeyOk(const char* z, int n) {
  int i = 0;
  while (i < n && z[i] != 0) {
    const char* zEnd =
        static_cast<const char*>(memchr(z + i + 1, 0, n - i - 1 > 0 ? n - i - 1 : 0));
    if (zEnd == nullptr) return false;
    i = static_cast<int>(zEnd - z) + 1;
  }
  return i < n;
}

int velmoVmMakeSortRecord(Vm* p, int nField, char** pz, int* pn) {
  *pz = nullptr;
  *pn = 0;
  int first = p->tos - nField + 1;
  int64_t nByte = static_cast<int64_t>(sizeof(char*)) * (nField + 1);
  for (int i = first; i <= p->tos; i++) {
    if (p->aStack[i].flags & STK_Null) continue;
    velmoVmStringify(p, i);
    nByte += static_cast<int64_t>(strlen(p->zStack[i])) + 1;
  }
  if (nByte > VELMO_VM_MAX_ROW) return VELMO_ROW_TOO_BIG;
  char* z = static_cast<char*>(velmoVmSortAlloc(p, static_cast<int>(nByte) + 1));
  if (z == nullptr) return VELMO_NO_MEMORY;
  z[nByte] = 0;
  char** azPtr = reinterpret_cast<char**>(z);
  int j = static_cast<int>(sizeof(char*)) * (nField + 1);
  for (int i = first, k = 0; i <= p->tos; i++, k++) {
    if (p->aStack[i].flags & STK_Null) {
      azPtr[k] = nullptr;
      continue;
    }
    azPtr[k] = z + j;
    j = static_cast<int>(stpcpy(z + j, p->zStack[i]) - z) + 1;
  }
  azPtr[nField] = nullptr;
  *pz = z;
  *pn = static_cast<int>(nByte);
  return VELMO_OK;
}

// A sort record's pointers are checked against the block's own bounds, so a copy of a record
// (whose pointers lead into another block) or a text that is no record is refused.
bool velmoVmSortRecordOk(const char* z, int n, int nCol) {
  int nHead = static_cast<int>(sizeof(char*)) * (nCol + 1);
  if (nCol < 0 || n < nHead) return false;
  char* const* azPtr = reinterpret_cast<char* const*>(z);
  uintptr_t lo = reinterpret_cast<uintptr_t>(z) + nHead;
  uintptr_t hi = reinterpret_cast<uintptr_t>(z) + n;
  if (azPtr[nCol] != nullptr) return false;
  // A block that ends in a NUL (every record the machine makes does) ends every text in it.
  bool ended = z[n - 1] == 0;
  for (int k = 0; k < nCol; k++) {
    uintptr_t a = reinterpret_cast<uintptr_t>(azPtr[k]);
    if (a == 0) continue;
    if (a < lo || a >= hi) return false;
    if (!ended && memchr(z + (a - reinterpret_cast<uintptr_t>(z)), 0, hi - a) == nullptr) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The sorter
//
// A bottom-up merge sort on the entry list with 30 bins, fed with the list's natural runs: the
// longest stretches that are already in order (or in strictly reverse order, turned round), so
// that a list put in key order, or in reverse key order, costs one comparison per entry. Bin k
// holds a sorted run made of about 2^k runs taken from the list earlier than those of the bins
// below it. On equal keys a merge takes the earlier run's entry, and a run keeps the list order
// of equal keys (a reversed run has none), so equal keys keep list order: the reverse of SortPut
// order.

static int entryCmp(const SortEntry* a, const SortEntry* b) {
  return velmoSortKeyCmp(a->zKey, b->zKey);
}

// Merges two sorted runs; pFirst's entries win ties.
static SortEntry* mergeRuns(SortEntry* pFirst, SortEntry* pSecond) {
  SortEntry head;
  head.pNext = nullptr;
  SortEntry* pTail = &head;
  while (pFirst != nullptr && pSecond != nullptr) {
    if (entryCmp(pFirst, pSecond) <= 0) {
      pTail->pNext = pFirst;
      pFirst = pFirst->pNext;
    } else {
      pTail->pNext = pSecond;
      pSecond = pSecond->pNext;
    }
    pTail = pTail->pNext;
  }
  pTail->pNext = pFirst != nullptr ? pFirst : pSecond;
  return head.pNext;
}

// Cuts the run that starts the list *ppList off it and returns it in order; *ppList moves past it.
static SortEntry* takeRun(SortEntry** ppList) {
  SortEntry* pHead = *ppList;
  SortEntry* pNext = pHead->pNext;
  if (pNext != nullptr && entryCmp(pHead, pNext) > 0) {
    // Strictly falling: each entry taken goes in front of the ones before it.
    SortEntry* pLast = pHead;
    pHead->pNext = nullptr;
    while (pNext != nullptr && entryCmp(pLast, pNext) > 0) {
      SortEntry* pAfter = pNext->pNext;
      pLast = pNext;
      pNext->pNext = pHead;
      pHead = pNext;
      pNext = pAfter;
    }
    *ppList = pNext;
    return pHead;
  }
  SortEntry* pTail = pHead;
  while (pNext != nullptr && entryCmp(pTail, pNext) <= 0) {
    pTail = pNext;
    pNext = pNext->pNext;
  }
  pTail->pNext = nullptr;
  *ppList = pNext;
  return pHead;
}

void velmoVmSort(Vm* p) {
  SortEntry* apBin[30] = {};
  SortEntry* pList = p->pSort;
  while (pList != nullptr) {
    SortEntry* pRun = takeRun(&pList);
    int k = 0;
    for (; k < 29 && apBin[k] != nullptr; k++) {
      pRun = mergeRuns(apBin[k], pRun);
      apBin[k] = nullptr;
    }
    apBin[k] = k == 29 ? mergeRuns(apBin[k], pRun) : pRun;
  }
  SortEntry* pResult = nullptr;
  for (int k = 0; k < 30; k++) pResult = mergeRuns(apBin[k], pResult);
  p->pSort = pResult;
}

void velmoVmSortReset(Vm* p) {
  p->pSort = nullptr;  // its entries stay in the arena until the run ends
}

void* velmoVmSortAlloc(Vm* p, int n) {
  constexpr int kChunk = (64 << 10) - static_cast<int>(sizeof(SortChunk)) - 64;
  if (n < 0 || n > INT32_MAX - 8) return nullptr;
  n = (n + 7) & ~7;
  SortChunk* c = p->pSortChunk;
  if (c == nullptr || c->nSize - c->nUsed < n) {
    int nSize = n > kChunk ? n : kChunk;
    c = static_cast<SortChunk*>(
        velmoMemAllocRaw(static_cast<int>(sizeof(SortChunk)) + nSize));
    if (c == nullptr) return nullptr;
    c->pPrev = p->pSortChunk;
    c->nUsed = 0;
    c->nSize = nSize;
    p->pSortChunk = c;
  }
  char* z = reinterpret_cast<char*>(c + 1) + c->nUsed;
  c->nUsed += n;
  return z;
}

void velmoVmSortFreeArena(Vm* p) {
  while (p->pSortChunk != nullptr) {
    SortChunk* pPrev = p->pSortChunk->pPrev;
    velmoMemFree(p->pSortChunk);
    p->pSortChunk = pPrev;
  }
}

// ---------------------------------------------------------------------------------------------
// The record-number list

int velmoVmListWrite(Vm* p, int32_t v) {
  if (p->pList == nullptr || p->pList->nUsed >= p->pList->nAlloc) {
    // Only the header needs clearing: entries are read only up to nUsed. A program that lists
    // rows runs again and again (an UPDATE kept by its connection), and reuses its spare block.
    RecnoList* pNew = p->pListSpare;
    p->pListSpare = nullptr;
    if (pNew == nullptr) pNew = static_cast<RecnoList*>(velmoMemAllocRaw(sizeof(RecnoList)));
    if (pNew == nullptr) return VELMO_NO_MEMORY;
    pNew->nUsed = 0;
    pNew->nRead = 0;
    pNew->nAlloc = VELMO_LIST_BLOCK;
    pNew->pNext = p->pList;
    p->pList = pNew;
  }
  p->pList->aRecno[p->pList->nUsed++] = v;
  return VELMO_OK;
}

void velmoVmListReset(Vm* p) {
  while (p->pList != nullptr) {
    RecnoList* pNext = p->pList->pNext;
    velmoVmListDrop(p, p->pList);
    p->pList = pNext;
  }
}

void velmoVmListDrop(Vm* p, RecnoList* pBlock) {
  if (p->pListSpare == nullptr) {
    p->pListSpare = pBlock;
  } else {
    velmoMemFree(pBlock);
  }
}

// ---------------------------------------------------------------------------------------------
// The aggregator

void velmoVmAggFinalize(MemCell* pCell, FuncDef* pFunc) {
  velmo_fn_context ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.pFunc = pFunc;
  ctx.s.flags = STK_Null;
  ctx.pAgg = (pCell->s.flags & STK_Agg) ? pCell->z : nullptr;
  ctx.cnt = (pCell->s.flags & STK_Agg) ? pCell->s.i : 0;
  // A context created by the finalize call itself goes to the heap: the cell's buffer may still
  // hold the cell's value.
  if (pFunc != nullptr && pFunc->xFinal != nullptr) pFunc->xFinal(&ctx);
  if (ctx.pAgg != nullptr && ctx.pAgg != pCell->s.z) velmoMemFree(ctx.pAgg);
  if (pCell->s.flags & STK_Dyn) velmoMemFree(pCell->z);
  pCell->z = nullptr;
  pCell->s = ctx.s;
  if (ctx.s.flags & STK_Str) {
    if (ctx.s.flags & STK_Dyn) {
      pCell->z = ctx.z;
    } else {
      pCell->z = pCell->s.z;
    }
  }
}

// Releases one group: contexts are finalized (result discarded) so that functions can free
// what they hold, then texts and the group.
static void aggFreeGroup(Aggregator* pAgg, AggGroup* pGroup) {
  for (int i = 0; i < pAgg->nMem; i++) {
    MemCell* pCell = &pGroup->aMem[i];
    if ((pCell->s.flags & STK_Agg) && pAgg->apFunc != nullptr && pAgg->apFunc[i] != nullptr) {
      velmoVmAggFinalize(pCell, pAgg->apFunc[i]);
    }
    velmoVmReleaseCell(pCell);
  }
  velmoMemFree(pGroup);
}

void velmoVmAggReset(Aggregator* pAgg) {
  for (HashElem* e = velmoHashFirst(&pAgg->hash); e != nullptr; e = velmoHashNext(e)) {
    aggFreeGroup(pAgg, static_cast<AggGroup*>(velmoHashData(e)));
  }
  velmoHashReset(&pAgg->hash);
  velmoMemFree(pAgg->apFunc);
  pAgg->apFunc = nullptr;
  pAgg->nMem = 0;
  pAgg->pCurrent = nullptr;
  pAgg->pSearch = nullptr;
}

int velmoVmAggNewGroup(Aggregator* pAgg, const char* zKey, int nKey) {
  int nByte = static_cast<int>(sizeof(AggGroup)) + pAgg->nMem * static_cast<int>(sizeof(MemCell)) +
              nKey + 1;
  AggGroup* pGroup = static_cast<AggGroup*>(velmoMemAlloc(nByte));
  if (pGroup == nullptr) return VELMO_NO_MEMORY;
  pGroup->aMem = reinterpret_cast<MemCell*>(pGroup + 1);
  pGroup->zKey = reinterpret_cast<char*>(pGroup->aMem + pAgg->nMem);
  pGroup->nKey = nKey;
  memcpy(pGroup->zKey, zKey, nKey);
  for (int i = 0; i < pAgg->nMem; i++) pGroup->aMem[i].s.flags = STK_Null;
  if (velmoHashPut(&pAgg->hash, pGroup->zKey, nKey, pGroup) != nullptr) {
    velmoMemFree(pGroup);  // not stored: out of memory (keys are new, nothing was replaced)
    return VELMO_NO_MEMORY;
  }
  pAgg->pCurrent = pGroup;
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// COPY line reader

void velmoVmFileClose(Vm* p) {
  if (p->pFile != nullptr && p->pFile != stdin) fclose(p->pFile);
  p->pFile = nullptr;
}

// Reads one logical line into zLine (NUL-terminated); *pn is its length. A backslash keeps the
// character after it, so an escaped newline joins the next physical line.
static int readLine(Vm* p, int* pn) {
  int n = 0;
  *pn = 0;
  for (;;) {
    if (p->nLineAlloc - n < 200) {
      int nNew = p->nLineAlloc * 2 + 300;
      char* zNew = static_cast<char*>(velmoMemRealloc(p->zLine, nNew));
      if (zNew == nullptr) return VELMO_NO_MEMORY;
      p->zLine = zNew;
      p->nLineAlloc = nNew;
    }
    int c = getc(p->pFile);
    if (c == EOF || c == '\n') break;
    p->zLine[n++] = static_cast<char>(c);
    if (c == '\\') {
      c = getc(p->pFile);
      if (c == EOF) break;
      p->zLine[n++] = static_cast<char>(c);
    }
  }
  p->zLine[n] = 0;
  *pn = n;
  return VELMO_OK;
}

int velmoVmFileRead(Vm* p, int nField, const char* zDelim, bool* pEnd) {
  *pEnd = true;
  p->lineRead = false;
  if (nField > p->nField) {
    char** azNew =
        static_cast<char**>(velmoMemRealloc(p->azField, nField * static_cast<int>(sizeof(char*))));
    if (azNew == nullptr) return VELMO_NO_MEMORY;
    p->azField = azNew;
  }
  p->nField = nField;
  int n = 0;
  int rc = readLine(p, &n);
  if (rc != VELMO_OK) return rc;
  if (n == 0 || strcmp(p->zLine, "\\.") == 0) return VELMO_OK;
  if (zDelim == nullptr || zDelim[0] == 0) zDelim = "\t";
  int nDelim = static_cast<int>(strlen(zDelim));
  char* z = p->zLine;
  for (int i = 0; i < nField; i++) {
    p->azField[i] = nullptr;
    if (z == nullptr) continue;  // the line has no text for this field
    if (z[0] == '\\' && z[1] == 'N' && (z[2] == 0 || strncmp(z + 2, zDelim, nDelim) == 0)) {
      z = z[2] == 0 ? nullptr : z + 2 + nDelim;
      continue;
    }
    char* zFrom = z;
    char* zTo = z;
    while (*zFrom != 0 && strncmp(zFrom, zDelim, nDelim) != 0) {
      if (zFrom[0] == '\\' && zFrom[1] != 0) zFrom++;
      *zTo++ = *zFrom++;
    }
    char* zNext = *zFrom != 0 ? zFrom + nDelim : nullptr;
    *zTo = 0;
    p->azField[i] = z;
    z = zNext;
  }
  p->lineRead = true;
  *pEnd = false;
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// SQL function context

void velmoVmFnRelease(velmo_fn_context* pCtx) {
  if (pCtx->s.flags & STK_Dyn) velmoMemFree(pCtx->z);
  pCtx->z = nullptr;
  pCtx->s.flags = STK_Null;
}

char* velmo_result_text(velmo_fn_context* pCtx, const char* z, int n) {
  if (z == nullptr) {
    velmoVmFnRelease(pCtx);
    return nullptr;
  }
  if (n < 0) n = static_cast<int>(strlen(z));
  // The copy is made before the previous result is released: z may point into it.
  char zShort[VELMO_VM_SHORT];
  char* zHeap = nullptr;
  if (n <= VELMO_VM_SHORT - 2) {
    memcpy(zShort, z, n);
  } else {
    zHeap = static_cast<char*>(velmoMemAlloc(n + 1));
    if (zHeap != nullptr) memcpy(zHeap, z, n);
  }
  velmoVmFnRelease(pCtx);
  if (n <= VELMO_VM_SHORT - 2) {
    memcpy(pCtx->s.z, zShort, n);
    pCtx->s.z[n] = 0;
    pCtx->z = pCtx->s.z;
    pCtx->s.flags = STK_Str;
  } else if (zHeap != nullptr) {
    pCtx->z = zHeap;
    pCtx->s.flags = STK_Str | STK_Dyn;
  } else {
    return nullptr;  // the result stays NULL
  }
  pCtx->s.n = n + 1;
  return pCtx->z;
}

void velmo_result_int(velmo_fn_context* pCtx, int iResult) {
  velmoVmFnRelease(pCtx);
  pCtx->s.i = iResult;
  pCtx->s.flags = STK_Int;
}

void velmo_result_real(velmo_fn_context* pCtx, double rResult) {
  velmoVmFnRelease(pCtx);
  pCtx->s.r = rResult;
  pCtx->s.flags = STK_Real;
}

void* velmo_fn_user_data(velmo_fn_context* pCtx) {
  return pCtx->pFunc != nullptr ? pCtx->pFunc->pUserData : nullptr;
}

void* velmo_agg_context(velmo_fn_context* pCtx, int nByte) {
  if (pCtx->pAgg == nullptr) {
    if (nByte < 0) return nullptr;
    if (pCtx->zAggBuf != nullptr && nByte <= VELMO_VM_SHORT) {
      memset(pCtx->zAggBuf, 0, VELMO_VM_SHORT);
      pCtx->pAgg = pCtx->zAggBuf;
    } else {
      pCtx->pAgg = velmoMemAlloc(nByte);
    }
  }
  return pCtx->pAgg;
}

int velmo_agg_step_count(velmo_fn_context* pCtx) {
  return pCtx->cnt;
}
