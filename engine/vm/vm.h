// vm: the engine's virtual machine, a stack machine that runs compiled SQL statements over
// B-tree cursors.
//
// It owns the program object `Vm` (instructions with two integer operands and one pointer
// operand, labels for forward jumps, the EXPLAIN listing and the instruction trace), the run
// loop with its value stack and run-time objects (cursors, memory cells, the record-number list,
// the sorter, the aggregator, sets, the COPY line reader), the byte layouts of table records,
// index keys, integer keys and sort keys, row delivery with LIMIT and OFFSET, the calling
// convention of SQL functions, and the end-of-run settlement of the transaction. It sits on the
// B-tree (storage) and util/hash; it knows nothing of SQL text or the catalog. Its two calls
// upward, the catalog's commit and rollback steps, go through hooks on the connection
// (`velmo::xCommitSchema`, `velmo::xRollbackSchema`) set by the layer above.
//
// Every program is built by one code generator, run at most once (or listed), and deleted.
// Nothing in a program is trusted to be well formed: a bad jump, a stack underflow, a cursor or
// cell number out of range or an operand of the wrong kind ends the run with a code and message.
#pragma once

#include <cstdint>
#include <cstdio>

#include "velmo_internal.h"

// Opcodes, numbered as stored in VmOp::opcode. The names (without "OP_") are the texts of the
// EXPLAIN listing and the trace.
enum VmOpcode : int32_t {
  // Transactions and schema cookies
  OP_Transaction = 1,
  OP_Checkpoint = 2,
  OP_Commit = 3,
  OP_Rollback = 4,
  OP_ReadCookie = 5,
  OP_SetCookie = 6,
  OP_VerifyCookie = 7,
  // Cursors over tables
  OP_Open = 8,
  OP_OpenTemp = 9,
  OP_OpenWrite = 10,
  OP_OpenAux = 11,
  OP_OpenWrAux = 12,
  OP_Close = 13,
  OP_MoveTo = 14,
  OP_NewRecno = 15,
  OP_PutIntKey = 16,
  OP_PutStrKey = 17,
  OP_Distinct = 18,
  OP_Found = 19,
  OP_NotFound = 20,
  OP_IsUnique = 21,
  OP_NotExists = 22,
  OP_Delete = 23,
  OP_Column = 24,
  OP_KeyAsData = 25,
  OP_Recno = 26,
  OP_FullKey = 27,
  OP_NullRow = 28,
  OP_Last = 29,
  OP_Rewind = 30,
  OP_Next = 31,
  // Whole B-trees
  OP_Destroy = 32,
  OP_Clear = 33,
  OP_CreateIndex = 34,
  OP_CreateTable = 35,
  OP_IntegrityCk = 36,
  // Indices
  OP_IdxPut = 37,
  OP_IdxDelete = 38,
  OP_IdxRecno = 39,
  OP_IdxGT = 40,
  OP_IdxGE = 41,
  // Memory cells, record-number list, sorter
  OP_MemLoad = 42,
  OP_MemStore = 43,
  OP_ListWrite = 44,
  OP_ListRewind = 45,
  OP_ListRead = 46,
  OP_ListReset = 47,
  OP_SortPut = 48,
  OP_SortMakeRec = 49,
  OP_SortMakeKey = 50,
  OP_Sort = 51,
  OP_SortNext = 52,
  OP_SortCallback = 53,
  OP_SortReset = 54,
  // COPY input
  OP_FileOpen = 55,
  OP_FileRead = 56,
  OP_FileColumn = 57,
  // Aggregator
  OP_AggReset = 58,
  OP_AggFocus = 59,
  OP_AggNext = 60,
  OP_AggSet = 61,
  OP_AggGet = 62,
  OP_AggFunc = 63,
  OP_AggInit = 64,
  // Sets
  OP_SetInsert = 65,
  OP_SetFound = 66,
  OP_SetNotFound = 67,
  // Records and keys
  OP_MakeRecord = 68,
  OP_MakeKey = 69,
  OP_MakeIdxKey = 70,
  OP_IncrKey = 71,
  // Control flow and rows
  OP_Goto = 72,
  OP_If = 73,
  OP_Halt = 74,
  OP_ColumnCount = 75,
  OP_ColumnName = 76,
  OP_Callback = 77,
  OP_NullCallback = 78,
  // Stack and constants
  OP_Integer = 79,
  OP_String = 80,
  OP_Pop = 81,
  OP_Dup = 82,
  OP_Pull = 83,
  OP_Push = 84,
  OP_MustBeInt = 85,
  // Arithmetic and bits
  OP_Add = 86,
  OP_AddImm = 87,
  OP_Subtract = 88,
  OP_Multiply = 89,
  OP_Divide = 90,
  OP_Remainder = 91,
  OP_BitAnd = 92,
  OP_BitOr = 93,
  OP_BitNot = 94,
  OP_ShiftLeft = 95,
  OP_ShiftRight = 96,
  OP_AbsValue = 97,
  // Comparison and logic
  OP_Eq = 98,
  OP_Ne = 99,
  OP_Lt = 100,
  OP_Le = 101,
  OP_Gt = 102,
  OP_Ge = 103,
  OP_IsNull = 104,
  OP_NotNull = 105,
  OP_Negative = 106,
  OP_And = 107,
  OP_Or = 108,
  OP_Not = 109,
  OP_Concat = 110,
  OP_Noop = 111,
  OP_Function = 112,
  OP_Limit = 113,
};
constexpr int VELMO_VM_N_OPCODE = 113;

// Kinds of an instruction's p3 operand.
constexpr int32_t P3_NONE = 0;      // p3 is null
constexpr int32_t P3_DYNAMIC = 1;   // a text owned by the instruction, freed with it
constexpr int32_t P3_STATIC = -1;   // a constant text that outlives the program; never freed
constexpr int32_t P3_POINTER = -2;  // an opaque pointer (FuncDef, int32_t*); never freed or read as text

// One instruction. p2 holds a jump target: an address, or while building a label (negative).
struct VmOp {
  int32_t opcode;  // 1..VELMO_VM_N_OPCODE
  int32_t p1;
  int32_t p2;
  char* p3;         // text or pointer, by p3type
  int32_t p3type;   // P3_NONE, P3_DYNAMIC, P3_STATIC or P3_POINTER
};

// An entry of a constant instruction list for velmoVmAddOpList. A negative p2 is relative to the
// list's first instruction: -1 is the first, -2 the second, and so on. p3 is taken as P3_STATIC
// when set; p3type is not used.
struct VmOpTemplate {
  int32_t opcode;
  int32_t p1;
  int32_t p2;
  const char* p3;
  int32_t p3type;
};

// The program object; its fields are the machine's inside (vm_int.h).
struct Vm;

// ---------------------------------------------------------------------------------------------
// Building a program
//
// Allocation failures are reported only through the results below (0 or null) and
// velmo_malloc_failed, which the code generators check after compiling.

// A new empty program bound to db and its main B-tree; null when memory runs out. Caller frees
// with velmoVmDelete.
Vm* velmoVmCreate(velmo* db);

// Sets the stream that velmoVmExec traces executed instructions to (null: no trace).
void velmoVmSetTrace(Vm* p, FILE* pTrace);

// Appends one instruction with p3 null. A p2 naming a label that is already resolved is stored
// as the label's address. Returns the new instruction's address (0 when memory runs out).
int velmoVmAddOp(Vm* p, int opcode, int p1, int p2);

// Appends n instructions from a constant list (see VmOpTemplate). Returns the address of the
// first (0 when memory runs out).
int velmoVmAddOpList(Vm* p, int n, const VmOpTemplate* aOp);

// A new unresolved label: -1 for the first, -2 for the second, ... (0 when memory runs out).
int velmoVmMakeLabel(Vm* p);

// Binds label to the address of the next instruction to be appended and patches every jump to
// it made so far. Resolving a label again at the same address does nothing.
void velmoVmResolveLabel(Vm* p, int label);

// The address the next appended instruction will get.
int velmoVmCurrentAddr(Vm* p);

// Operand changes; each does nothing for an address outside the program.
void velmoVmChangeP1(Vm* p, int addr, int value);
void velmoVmChangeP2(Vm* p, int addr, int value);

// Sets p3 of the instruction at addr (an address outside the program: the last instruction).
// Null value: p3 null. n < 0: value is kept as given with kind n (P3_STATIC or P3_POINTER).
// n >= 0: p3 becomes a private copy of the first n characters (n = 0: the whole text).
void velmoVmChangeP3(Vm* p, int addr, const char* value, int n);

// Removes SQL quoting from p3's text (taking a private copy first when it is not P3_DYNAMIC).
void velmoVmDequoteP3(Vm* p, int addr);

// Collapses white space in p3's text: none at either end, one blank between words.
void velmoVmCompressSpace(Vm* p, int addr);

// The listing name of opcode ("Transaction", ...), or null outside 1..VELMO_VM_N_OPCODE.
const char* velmoVmOpcodeName(int opcode);

// Delivers the listing, one row per instruction with columns addr, opcode, p1, p2, p3, to
// xCallback. A null callback returns VELMO_OK at once. Codes: VELMO_QUERY_ABORT when the
// callback returns nonzero. pzErrMsg is accepted for symmetry and never set.
[[nodiscard]] int velmoVmExplain(Vm* p, velmo_row_callback xCallback, void* pArg,
                                 char** pzErrMsg);

// Releases the run-time state, every P3_DYNAMIC text and the program itself; null is ignored.
void velmoVmDelete(Vm* p);

// ---------------------------------------------------------------------------------------------
// Running a program

// Runs the program, delivering result rows to xCallback (may be null). Returns the run's code;
// on failure the message, when the run produced one, replaces *pzErrMsg (heap; caller frees with
// velmoMemFree or free()). A failure settles the transaction by the error action (rollback,
// abort of the statement, or keep). pBusyArg and xBusy are accepted and not used: a lock
// conflict fails at once with VELMO_DB_LOCKED.
// Requires: every label of the program resolved. A program may run again after its run has
// ended, unless it holds CreateTable or CreateIndex (a run fills and clears their p3).
[[nodiscard]] int velmoVmExec(Vm* p, velmo_row_callback xCallback, void* pArg, char** pzErrMsg,
                              void* pBusyArg, int (*xBusy)(void*, const char*, int));

// Releases the run-time state of p (stack, cursors, cells, list, sorter, aggregator, sets, the
// input file). Runs at the end of every execution and when a program is deleted.
void velmoVmCleanup(Vm* p);

// ---------------------------------------------------------------------------------------------
// Value tests shared with the code generators

// True for an optional sign, digits, optionally "." and digits, and only after such a fraction
// optionally an exponent: 12, -3.5 and 1.0e5 pass; 1e5, .5, 5. and "" do not.
bool velmoVmIsNumber(const char* z);

// True for an optional sign followed by nothing but digits; "", "+" and "-" pass.
bool velmoVmIsInteger(const char* z);
