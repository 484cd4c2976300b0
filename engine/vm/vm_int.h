// vm_int: the virtual machine's internal records and the helpers shared by vm.cpp,
// vm_exec.cpp, vm_value.cpp and the module's tests. Nothing outside the vm module includes it.
//
// It holds the program object `Vm` (build fields, then run-time fields), the stack entry with its
// STK_ flags, cursors, memory cells, the record-number list, sort entries, the aggregator, the
// SQL-function call context, and the byte layouts of records and keys written into B-tree
// entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "btree.h"
#include "hash.h"
#include "util.h"
#include "vm.h"

// ---------------------------------------------------------------------------------------------
// Stack entries
//
// An entry carries its type in flags; several may be set at once (Integer with a p3 text is
// STK_Int | STK_Str | STK_Static). A text is reached through the entry's text pointer (the
// parallel array Vm::zStack, or MemCell::z), which points into one of three places:
//   STK_Dyn     a heap block owned by the entry, freed when the entry is popped or overwritten
//   STK_Static  a text that outlives the entry (an instruction's p3, a constant, a record or key
//               in the run's sort arena); never freed through the entry
//   neither     the entry's own short buffer `z`
// `n` counts the text's bytes including its NUL, or a record's or key's bytes. Every text this
// machine makes has a NUL at or before index n, so reading it as a C string stays in bounds.

constexpr uint32_t STK_Null = 0x01;
constexpr uint32_t STK_Str = 0x02;
constexpr uint32_t STK_Int = 0x04;
constexpr uint32_t STK_Real = 0x08;
constexpr uint32_t STK_Dyn = 0x10;
constexpr uint32_t STK_Static = 0x20;
constexpr uint32_t STK_Agg = 0x40;  // memory cells of a group only: the text pointer is a context
constexpr uint32_t STK_Arena = 0x80;  // with STK_Static: a key or record in the run's sort arena
// With STK_Arena: a key SortMakeKey made, well formed by construction, which SortPut takes
// without checking it again. The flag travels with the text pointer and is cleared with it.
constexpr uint32_t STK_SortKey = 0x100;

constexpr int VELMO_VM_SHORT = 32;  // bytes of the short buffer, NUL included

struct StackEntry {
  int32_t i;       // value when STK_Int; step count in an aggregate's cell
  int32_t n;       // bytes of the text (NUL included) or of a record or key
  uint32_t flags;  // STK_ bits
  double r;        // value when STK_Real
  char z[VELMO_VM_SHORT];
};
static_assert(std::is_trivial_v<StackEntry>);

// True when the entry's text lives in its own short buffer (and its pointer must follow the
// entry when the entry moves).
inline bool velmoVmOwnText(const StackEntry* pE) {
  return (pE->flags & (STK_Str | STK_Dyn | STK_Static)) == STK_Str;
}

// A memory cell, and a cell of an aggregator group: a value plus its text pointer (its text, its
// own short buffer, or an aggregate function's context when STK_Agg).
struct MemCell {
  StackEntry s;
  char* z;
};
static_assert(std::is_trivial_v<MemCell>);

// ---------------------------------------------------------------------------------------------
// Run-time objects

// One cursor slot; pCursor null means the slot is unused.
struct VmCursor {
  BtCursor* pCursor;
  int32_t lastRecno;    // record number last moved to by MoveTo (integer key) or NotExists
  bool recnoIsValid;    // lastRecno is the current entry's
  bool keyAsData;       // Column and FullKey read the entry's key
  bool useRandomRowid;  // NewRecno draws at random (2147483647 is in use)
  bool nullRow;         // the cursor points at no row
  bool seekPending;     // MoveTo's search for lastRecno is still to be made (see readyCursor)
  Btree* pBt;           // private temporary database of OpenTemp; owns; null otherwise
};
static_assert(std::is_trivial_v<VmCursor>);

// The record-number list: blocks of 1000, newest first.
constexpr int VELMO_LIST_BLOCK = 1000;
struct RecnoList {
  int32_t nAlloc;  // always VELMO_LIST_BLOCK
  int32_t nUsed;
  int32_t nRead;  // read position
  RecnoList* pNext;
  int32_t aRecno[VELMO_LIST_BLOCK];
};
static_assert(std::is_trivial_v<RecnoList>);

// One sorter entry. It, its key and the records made for sorting live in the run's sort arena.
struct SortEntry {
  int32_t nKey;
  char* zKey;
  int32_t nData;
  char* pData;
  SortEntry* pNext;
};
static_assert(std::is_trivial_v<SortEntry>);

// A block of the sort arena: the sorter's entries, keys and records of one run, taken one after
// another and freed together when the run ends (velmoVmCleanup), so that sorting a row allocates
// nothing of its own and delivering it frees nothing. Its bytes follow the header.
struct SortChunk {
  SortChunk* pPrev;  // the block filled before this one
  int32_t nUsed;
  int32_t nSize;
};
static_assert(sizeof(SortChunk) % 8 == 0);

// One group of the aggregator. One allocation holds the record, then nMem cells, then the key.
struct AggGroup {
  char* zKey;  // points behind the cells
  int32_t nKey;
  MemCell* aMem;  // points right behind the record
};
static_assert(std::is_trivial_v<AggGroup>);

struct Aggregator {
  int32_t nMem;        // cells per group
  AggGroup* pCurrent;  // the group AggSet, AggGet and AggFunc work on
  HashElem* pSearch;   // AggNext's position
  Hash hash;           // groups by key, VELMO_HASH_BINARY, keys not copied (they live in groups)
  FuncDef** apFunc;    // per cell: its aggregate function, or null
};
static_assert(std::is_trivial_v<Aggregator>);

// The context of one SQL function call.
struct velmo_fn_context {
  FuncDef* pFunc;  // the function being called
  StackEntry s;    // the result; NULL when the call starts
  char* z;         // the result's text
  void* pAgg;      // the group's aggregate context, or null
  bool isError;    // the call failed; the run ends with VELMO_LOGIC
  bool isStep;     // a step function runs
  int32_t cnt;     // step calls in the current group, the current one included
  char* zAggBuf;   // the cell's short buffer for a small context; null outside aggregates
};
static_assert(std::is_trivial_v<velmo_fn_context>);

// ---------------------------------------------------------------------------------------------
// The program object

struct Vm {
  // Built by the code generator
  velmo* db;    // owner; borrows
  Btree* pBt;   // the connection's main B-tree at creation
  FILE* trace;  // trace stream or null; borrows
  int32_t nOp;
  int32_t nOpAlloc;
  VmOp* aOp;
  int32_t nLabel;
  int32_t nLabelAlloc;
  int32_t* aLabel;  // per label: its address, or -1 while unresolved

  // Run time (velmoVmCleanup releases all of it)
  int32_t tos;  // top entry; -1 when the stack is empty
  int32_t nStackAlloc;
  StackEntry* aStack;
  char** zStack;     // text pointer of each entry; null when the entry has no text
  char** azColName;  // nColName names and a null pointer; names are borrowed texts
  int32_t nColName;
  int32_t nCursor;  // cursor slots; they outlive a run, closed, and go with velmoVmDelete
  VmCursor* aCsr;
  RecnoList* pList;
  RecnoList* pListSpare;  // an emptied block kept for the next write; freed by velmoVmDelete
  SortEntry* pSort;
  SortChunk* pSortChunk;  // the sort arena's newest block, or null
  FILE* pFile;  // COPY input, or stdin
  int32_t nField;
  char** azField;  // fields of the last line read, pointing into zLine
  char* zLine;
  int32_t nLineAlloc;
  bool lineRead;  // azField holds a line
  int32_t nMem;
  MemCell* aMem;
  Aggregator agg;
  int32_t nSet;
  Hash* aSet;         // VELMO_HASH_BINARY, keys copied
  int32_t nCallback;  // rows delivered since the last ColumnCount or ColumnName
  int32_t iLimit;     // rows still to deliver; 0: no limit
  int32_t iOffset;    // rows still to skip

  // State of one velmoVmExec
  char* zErrMsg;          // the run's message; heap
  int32_t errorAction;    // VELMO_CONFLICT_ROLLBACK, _ABORT or _FAIL
  bool undoTransOnError;  // the run began the transaction
  bool abortByCallback;   // the result 4 came from a row callback
  velmo_row_callback xCallback;
  void* pCbArg;
};
static_assert(std::is_trivial_v<Vm>);

// Slot numbers (cursors, memory cells, sets, columns, cells per group) above this are refused as
// illegal operations rather than grown into: no program needs them, and a wild operand would
// otherwise allocate without bound.
constexpr int VELMO_VM_MAX_SLOT = 65536;

// Largest record or key the machine builds.
constexpr int VELMO_VM_MAX_ROW = 1048576;

// ---------------------------------------------------------------------------------------------
// Byte layouts
//
// Integer key (table keys, the last 4 bytes of index keys): the record number as 32-bit two's
// complement with its top bit inverted, most significant byte first, so that byte order is
// signed order.
//   0   4  (recno ^ 0x80000000), big-endian          1 -> 80 00 00 01, -1 -> 7F FF FF FF
//
// Table record of N fields (MakeRecord, read by Column); w is the offset width:
//   0        w*(N+1)  offsets, each w bytes, least significant first: offset k is where field k
//                     starts; offset N is the record's length
//   w*(N+1)  rest     field bytes, no separators: NULL has none, a text keeps its NUL
// w = 1 when D + N + 1 < 256, 2 when D + 2N + 2 < 65536, else 3 (D: bytes of the non-NULL
// fields). A reader knows w from the record's size S alone: 1 for S <= 255, 2 for S <= 65535.
// Example (a, NULL, ''): 04 06 06 07 | 61 00 | 00.
//
// Index key (MakeKey, MakeIdxKey): per field
//   NULL                    00 00
//   number (or a text that velmoVmIsNumber accepts)   00, velmoRealToSortText, 00
//   the empty text, "+", "-"  as the number 0 (they compare as 0)
//   other text              its bytes and its NUL
// then, for MakeIdxKey, the 4-byte integer key of the record number. NULLs sort first, then
// numbers by value, then texts by bytes; no field's encoding is a prefix of another's.
//
// Sort key (SortMakeKey, memory only): per field its direction byte ('+' or '-'), its text
// without NUL (NULL: empty), 00; then one more 00. The recorded length is
// 1 + sum(field length with NUL + 2), one byte per field beyond what is written; those bytes are
// zero.
//
// Sort record (SortMakeRec, memory only): N + 1 text pointers (pointer N null; a NULL field's
// pointer null), then the NUL-terminated texts they point to, all in one heap block that is the
// row callback's value array as it stands.

inline void velmoVmPutIntKey(uint8_t* p, int32_t v) {
  velmoPutBig32(p, static_cast<uint32_t>(v) ^ 0x80000000u);
}
inline int32_t velmoVmGetIntKey(const uint8_t* p) {
  return static_cast<int32_t>(velmoGetBig32(p) ^ 0x80000000u);
}

// ---------------------------------------------------------------------------------------------
// Helpers shared by the run loop and the value routines (vm_value.cpp)

// Makes room for entry index idx (capacity becomes idx + 20 when short). VELMO_NO_MEMORY: both
// arrays are then released and the stack is empty.
[[nodiscard]] int velmoVmGrowStack(Vm* p, int idx);

// Frees entry i's heap text and clears its text pointer and STK_Str, STK_Dyn, STK_Static,
// STK_Arena and STK_SortKey.
inline void velmoVmRelease(Vm* p, int i) {
  StackEntry* pE = &p->aStack[i];
  if (pE->flags & STK_Dyn) velmoMemFree(p->zStack[i]);
  p->zStack[i] = nullptr;
  pE->flags &= ~(STK_Str | STK_Dyn | STK_Static | STK_Arena | STK_SortKey);
}

// Pops n entries (n <= tos + 1).
inline void velmoVmPop(Vm* p, int n) {
  VELMO_ASSERT(n <= p->tos + 1);
  for (; n > 0; n--) {
    velmoVmRelease(p, p->tos);
    p->aStack[p->tos].flags = 0;
    p->tos--;
  }
}

// Conversions of entry i (see the flags above).
void velmoVmStringify(Vm* p, int i);
void velmoVmIntegerify(Vm* p, int i);
void velmoVmRealify(Vm* p, int i);

// Leading-integer and leading-real conversions of a text (0 when none), and a real truncated
// toward zero. Values beyond the signed 32-bit range saturate; NaN gives 0.
int32_t velmoVmAtoi(const char* z);
double velmoVmAtof(const char* z);
int32_t velmoVmRealToInt(double r);

// Sets entry i (released first) to a copy of n bytes of z as text, NUL-terminated: in the short
// buffer when it fits, else a heap block of n + 1 bytes. VELMO_NO_MEMORY leaves it NULL.
[[nodiscard]] int velmoVmSetText(Vm* p, int i, const char* z, int n);

// Sets entry i (released first) to the heap block z of n bytes; takes ownership of z.
void velmoVmSetDyn(Vm* p, int i, char* z, int n);

// Copies a stack entry into a memory cell or back (texts: heap ones copied, short ones into the
// destination's buffer, borrowed ones stay borrowed). VELMO_NO_MEMORY leaves the destination NULL.
[[nodiscard]] int velmoVmCopyToCell(const StackEntry* pFrom, const char* zFrom, MemCell* pTo);
void velmoVmReleaseCell(MemCell* pCell);

// Builds a table record from the N top entries (deepest first). *pz is a heap block of *pn + 1
// bytes (the last zero). Codes: VELMO_ROW_TOO_BIG, VELMO_NO_MEMORY.
[[nodiscard]] int velmoVmMakeRecord(Vm* p, int nField, char** pz, int* pn);

// The offset width a reader infers from a record's size.
inline int velmoVmRecordWidth(int nRec) {
  return nRec <= 255 ? 1 : nRec <= 65535 ? 2 : 3;
}

// The w-byte little-endian offset at p.
inline int velmoVmRecordOffset(const uint8_t* p, int w) {
  int v = p[0];
  if (w > 1) v |= p[1] << 8;
  if (w > 2) v |= p[2] << 16;
  return v;
}

// The number of fields of a record whose offsets are w bytes wide (1 to 3) and whose first offset
// is ofs0, or -1 when ofs0 is not a whole number of offsets, at least one. It divides by the
// constants rather than by w: a division by a variable is the slowest instruction of reading a
// field.
inline int velmoVmRecordFieldCount(int ofs0, int w) {
  int n = w == 1 ? ofs0 : w == 2 ? ofs0 / 2 : ofs0 / 3;
  return n * w == ofs0 ? n - 1 : -1;
}

// Locates field iField of the record a[0..nRec): *pStart and *pEnd are its byte range, equal
// for NULL (a field number outside the record's fields is NULL too). VELMO_MALFORMED when the
// offsets do not fit.
[[nodiscard]] inline int velmoVmRecordField(const uint8_t* a, int nRec, int iField, int* pStart,
                                            int* pEnd) {
  *pStart = *pEnd = 0;
  if (nRec <= 0) return VELMO_OK;
  int w = velmoVmRecordWidth(nRec);
  if (nRec < w) return VELMO_MALFORMED;
  // Offset 0 is where the fields start, right behind the N + 1 offsets.
  int ofs0 = velmoVmRecordOffset(a, w);
  int nField = velmoVmRecordFieldCount(ofs0, w);
  if (ofs0 < w || nField < 0 || ofs0 > nRec) return VELMO_MALFORMED;
  if (iField < 0 || iField >= nField) return VELMO_OK;
  int start = velmoVmRecordOffset(a + w * iField, w);
  int end = velmoVmRecordOffset(a + w * (iField + 1), w);
  if (end < start || end > nRec) return VELMO_MALFORMED;
  *pStart = start;
  *pEnd = end;
  return VELMO_OK;
}

// Reads the offsets for field iField of the cursor's record (its key when keyAsData, else its
// data) through the B-tree's copying reads, which follow overflow pages, and gives the record
// size and the field's byte range as velmoVmRecordField does. A record that lies whole in its
// page is better parsed in place with velmoVmRecordField.
[[nodiscard]] int velmoVmCursorField(BtCursor* pCur, bool keyAsData, int iField, int* pSize,
                                     int* pStart, int* pEnd);

// Builds an index key from the N top entries, followed by the integer key of the entry below
// them when withRecno. *pz and *pn as for velmoVmMakeRecord.
[[nodiscard]] int velmoVmMakeIndexKey(Vm* p, int nField, bool withRecno, char** pz, int* pn);

// Builds a sort key (direction marks zDir, one per field) or a sort record from the N top
// entries, in the run's sort arena (velmoVmSortAlloc). Codes: VELMO_NO_MEMORY.
[[nodiscard]] int velmoVmMakeSortKey(Vm* p, const char* zDir, int nField, char** pz, int* pn);
[[nodiscard]] int velmoVmMakeSortRecord(Vm* p, int nField, char** pz, int* pn);

// True when z[0..n) is a well-formed sort key (every field and the end marker inside n bytes).
bool velmoVmSortKeyOk(const char* z, int n);

// True when z[0..n) is a sort record of at least nCol columns made in this very block.
bool velmoVmSortRecordOk(const char* z, int n, int nCol);

// Sorts the sorter's entries by key; entries with equal keys come out most recently put first.
void velmoVmSort(Vm* p);
void velmoVmSortReset(Vm* p);

// n bytes (8-byte aligned) of the run's sort arena, valid until the run ends; null when memory
// ran out.
void* velmoVmSortAlloc(Vm* p, int n);

// Frees the sort arena. Requires: nothing refers to it any more.
void velmoVmSortFreeArena(Vm* p);

// Record-number list.
[[nodiscard]] int velmoVmListWrite(Vm* p, int32_t v);
void velmoVmListReset(Vm* p);
// Gives up an emptied block: kept as the spare when there is none, else freed.
void velmoVmListDrop(Vm* p, RecnoList* pBlock);

// Aggregator: releases every group (finalizing contexts), the function array and the hash.
void velmoVmAggReset(Aggregator* pAgg);
// A new group with the given key, made current. VELMO_NO_MEMORY.
[[nodiscard]] int velmoVmAggNewGroup(Aggregator* pAgg, const char* zKey, int nKey);
// Finalizes cell i of the current group with function pFunc; the cell takes the result.
void velmoVmAggFinalize(MemCell* pCell, FuncDef* pFunc);

// COPY input: reads one logical line into zLine and splits it into nField fields by zDelim.
// *pEnd is true at the end of the data. VELMO_NO_MEMORY.
[[nodiscard]] int velmoVmFileRead(Vm* p, int nField, const char* zDelim, bool* pEnd);
void velmoVmFileClose(Vm* p);

// The trace lines: the instruction at pc, and the stack (top first, at most 5 entries).
void velmoVmTraceOp(Vm* p, int pc);
void velmoVmTraceStack(Vm* p);

// Frees a function context's heap result.
void velmoVmFnRelease(velmo_fn_context* pCtx);
