// vm: program assembly, labels, operand changes, the EXPLAIN listing and the trace lines.
#include "vm.h"

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <iterator>

#include "vm_int.h"

// ---------------------------------------------------------------------------------------------
// Opcode names
//
// The listing and the trace show these; entry k is the name of opcode k + 1.

static const char* const kOpcodeName[] = {
    "Transaction",  "Checkpoint",  "Commit",      "Rollback",    "ReadCookie",   "SetCookie",
    "VerifyCookie", "Open",        "OpenTemp",    "OpenWrite",   "OpenAux",      "OpenWrAux",
    "Close",        "MoveTo",      "NewRecno",    "PutIntKey",   "PutStrKey",    "Distinct",
    "Found",        "NotFound",    "IsUnique",    "NotExists",   "Delete",       "Column",
    "KeyAsData",    "Recno",       "FullKey",     "NullRow",     "Last",         "Rewind",
    "Next",         "Destroy",     "Clear",       "CreateIndex", "CreateTable",  "IntegrityCk",
    "IdxPut",       "IdxDelete",   "IdxRecno",    "IdxGT",       "IdxGE",        "MemLoad",
    "MemStore",     "ListWrite",   "ListRewind",  "ListRead",    "ListReset",    "SortPut",
    "SortMakeRec",  "SortMakeKey", "Sort",        "SortNext",    "SortCallback", "SortReset",
    "FileOpen",     "FileRead",    "FileColumn",  "AggReset",    "AggFocus",     "AggNext",
    "AggSet",       "AggGet",      "AggFunc",     "AggInit",     "SetInsert",    "SetFound",
    "SetNotFound",  "MakeRecord",  "MakeKey",     "MakeIdxKey",  "IncrKey",      "Goto",
    "If",           "Halt",        "ColumnCount", "ColumnName",  "Callback",     "NullCallback",
    "Integer",      "String",      "Pop",         "Dup",         "Pull",         "Push",
    "MustBeInt",    "Add",         "AddImm",      "Subtract",    "Multiply",     "Divide",
    "Remainder",    "BitAnd",      "BitOr",       "BitNot",      "ShiftLeft",    "ShiftRight",
    "AbsValue",     "Eq",          "Ne",          "Lt",          "Le",           "Gt",
    "Ge",           "IsNull",      "NotNull",     "Negative",    "And",          "Or",
    "Not",          "Concat",      "Noop",        "Function",    "Limit",
};
// The array takes its length from its initializers, so a name added or dropped stops the build
// here. Two names in swapped order pass both checks.
static_assert(std::size(kOpcodeName) == VELMO_VM_N_OPCODE);
static_assert(OP_Limit == VELMO_VM_N_OPCODE);

const char* velmoVmOpcodeName(int opcode) {
  // Opcode 1 reads entry 0 and opcode 113 entry 112; a number outside that range, such as the 0 of
  // a zeroed slot, must not index the table.
  if (opcode < 1 || opcode > VELMO_VM_N_OPCODE) return nullptr;
  return kOpcodeName[opcode - 1];
}

// ---------------------------------------------------------------------------------------------
// Building

Vm* velmoVmCreate(velmo* db) {
  // The building functions read nOp, nOpAlloc, nLabel and the array pointers without setting them
  // first, so they rely on this block starting out zeroed.
  Vm* p = static_cast<Vm*>(velmoMemAlloc(sizeof(Vm)));
  if (p == nullptr) return nullptr;
  p->db = db;
  // Without a connection a program can still be built and listed, but velmoVmExec asserts that
  // both db and pBt are set.
  p->pBt = db != nullptr ? db->pMainBtree : nullptr;
  p->tos = -1;
  return p;
}

void velmoVmSetTrace(Vm* p, FILE* pTrace) {
  // The stream stays the caller's: neither velmoVmCleanup nor velmoVmDelete closes it.
  p->trace = pTrace;
}

// Grows the instruction array to nNew slots, zeroing the new ones. False when memory runs out.
static bool growOps(Vm* p, int nNew) {
  // The bound is tested before the multiplication below, so the byte count fits an int.
  if (nNew <= 0 || nNew > INT32_MAX / static_cast<int>(sizeof(VmOp))) return false;
  int nByte = nNew * static_cast<int>(sizeof(VmOp));
  VmOp* aNew = static_cast<VmOp*>(p->aOp != nullptr ? velmoMemRealloc(p->aOp, nByte)
                                                    : velmoMemAllocRaw(nByte));
  // aOp and nOpAlloc change only after success, so a failure leaves the program with its old
  // instructions and a count that matches them.
  if (aNew == nullptr) return false;
  memset(aNew + p->nOpAlloc, 0, (nNew - p->nOpAlloc) * sizeof(VmOp));
  p->aOp = aNew;
  p->nOpAlloc = nNew;
  return true;
}

int velmoVmAddOp(Vm* p, int opcode, int p1, int p2) {
  // Capacity goes 0, 100, 300, 700 and so on. The 0 returned on failure is also the address of the
  // first instruction, so it cannot serve as the error test.
  if (p->nOp >= p->nOpAlloc && !growOps(p, p->nOpAlloc * 2 + 100)) return 0;
  if (p2 < 0) {
    // Label -1 is entry 0 of aLabel, -2 is entry 1. A label not yet bound stays in p2 as its
    // negative number until velmoVmResolveLabel patches it.
    int k = -1 - p2;
    if (k < p->nLabel && p->aLabel[k] >= 0) p2 = p->aLabel[k];
  }
  int addr = p->nOp++;
  VmOp* pOp = &p->aOp[addr];
  pOp->opcode = opcode;
  pOp->p1 = p1;
  pOp->p2 = p2;
  pOp->p3 = nullptr;
  pOp->p3type = P3_NONE;
  return addr;
}

int velmoVmAddOpList(Vm* p, int n, const VmOpTemplate* aOp) {
  if (n <= 0) return p->nOp;
  if (p->nOp + n >= p->nOpAlloc && !growOps(p, n + p->nOpAlloc * 2 + 10)) return 0;
  int first = p->nOp;
  for (int i = 0; i < n; i++) {
    VmOp* pOp = &p->aOp[first + i];
    pOp->opcode = aOp[i].opcode;
    pOp->p1 = aOp[i].p1;
    int p2 = aOp[i].p2;
    // With first = 40, a p2 of -3 becomes 40 + 3 - 1 = 42, the list's third instruction. A
    // negative p2 is thus never taken for a label here, and p2 >= 0 is copied as an absolute
    // address.
    pOp->p2 = p2 < 0 ? first - p2 - 1 : p2;
    pOp->p3 = const_cast<char*>(aOp[i].p3);
    pOp->p3type = aOp[i].p3 != nullptr ? P3_STATIC : P3_NONE;
  }
  p->nOp += n;
  return first;
}

int velmoVmMakeLabel(Vm* p) {
  int k = p->nLabel++;
  if (k >= p->nLabelAlloc) {
    int nNew = p->nLabelAlloc * 2 + 10;
    int32_t* aNew =
        static_cast<int32_t*>(velmoMemRealloc(p->aLabel, nNew * static_cast<int>(sizeof(int32_t))));
    // All labels are lost together and the numbering starts again. The 0 returned is no label:
    // velmoVmResolveLabel ignores it, and a jump given it targets address 0.
    if (aNew == nullptr) {
      velmoMemFree(p->aLabel);
      p->aLabel = nullptr;
      p->nLabel = 0;
      p->nLabelAlloc = 0;
      return 0;
    }
    p->aLabel = aNew;
    p->nLabelAlloc = nNew;
  }
  // Addresses start at 0, so a negative entry marks a label that is not bound yet.
  p->aLabel[k] = -1;
  return -1 - k;
}

void velmoVmResolveLabel(Vm* p, int label) {
  // A label bound before the first instruction is bound too (to address 0).
  if (label >= 0) return;
  int k = -1 - label;
  if (k >= p->nLabel) return;
  if (p->aLabel[k] == p->nOp) return;
  // A label must not move once bound: its earlier jumps no longer hold the label number, so the
  // scan below could not find them to patch them again.
  VELMO_ASSERT(p->aLabel[k] < 0);
  p->aLabel[k] = p->nOp;
  // The scan goes by p2 alone, whatever the opcode, so an unrelated negative p2 equal to the label
  // would be rewritten too. Jumps appended later get their address in velmoVmAddOp.
  for (int i = 0; i < p->nOp; i++) {
    if (p->aOp[i].p2 == label) p->aOp[i].p2 = p->nOp;
  }
}

int velmoVmCurrentAddr(Vm* p) {
  return p->nOp;
}

void velmoVmChangeP1(Vm* p, int addr, int value) {
  if (p != nullptr && p->aOp != nullptr && addr >= 0 && addr < p->nOp) p->aOp[addr].p1 = value;
}

void velmoVmChangeP2(Vm* p, int addr, int value) {
  // The value is stored as given: a label that is already bound is not translated as in
  // velmoVmAddOp, while an unbound one is still patched when it is resolved.
  if (p != nullptr && p->aOp != nullptr && addr >= 0 && addr < p->nOp) p->aOp[addr].p2 = value;
}

// Frees p3 when the instruction owns it.
static void freeP3(VmOp* pOp) {
  if (pOp->p3 != nullptr && pOp->p3type == P3_DYNAMIC) velmoMemFree(pOp->p3);
  pOp->p3 = nullptr;
  pOp->p3type = P3_NONE;
}

void velmoVmChangeP3(Vm* p, int addr, const char* value, int n) {
  if (p == nullptr || p->aOp == nullptr || p->nOp == 0) return;
  if (addr < 0 || addr >= p->nOp) addr = p->nOp - 1;
  VmOp* pOp = &p->aOp[addr];
  char* zNew = nullptr;
  if (value != nullptr && n >= 0) {
    // The copy is taken before the old text is freed, which may be value itself; it stops at
    // the text's NUL when n is longer. A failed copy leaves p3 null (counted in
    // velmo_malloc_failed).
    zNew = velmoDupStringN(
        value, n == 0 ? static_cast<int>(strlen(value)) : static_cast<int>(strnlen(value, n)));
  }
  freeP3(pOp);
  if (value == nullptr) return;
  if (n < 0) {
    pOp->p3 = const_cast<char*>(value);
    // From here on the instruction only borrows value, which must stay valid for as long as the
    // program may use it.
    pOp->p3type = n;
    return;
  }
  pOp->p3 = zNew;
  if (zNew != nullptr) pOp->p3type = P3_DYNAMIC;
}

// Makes p3 of the instruction at addr a private text. False when there is none to work on.
static bool privateP3(Vm* p, int addr) {
  if (p == nullptr || p->aOp == nullptr || addr < 0 || addr >= p->nOp) return false;
  VmOp* pOp = &p->aOp[addr];
  if (pOp->p3 == nullptr || pOp->p3type == P3_POINTER) return false;
  // The callers edit the text in place, so a constant one must be copied first. If the copy fails,
  // p3 keeps the constant unchanged.
  if (pOp->p3type != P3_DYNAMIC) {
    char* z = velmoDupString(pOp->p3);
    if (z == nullptr) return false;
    pOp->p3 = z;
    pOp->p3type = P3_DYNAMIC;
  }
  return true;
}

void velmoVmDequoteP3(Vm* p, int addr) {
  if (p == nullptr || p->aOp == nullptr || addr < 0 || addr >= p->nOp) return;
  if (p->aOp[addr].p3 == nullptr || p->aOp[addr].p3[0] == 0) return;
  if (privateP3(p, addr)) velmoUnquote(p->aOp[addr].p3);
}

void velmoVmCompressSpace(Vm* p, int addr) {
  if (!privateP3(p, addr)) return;
  char* z = p->aOp[addr].p3;
  // i reads and j writes; j never passes i, so the text can shrink in place. For example, "  a   b
  // " becomes "a b": the leading run is skipped, the middle run writes one blank, and the last run
  // meets the NUL and writes none.
  int i = 0;
  int j = 0;
  while (isspace(static_cast<unsigned char>(z[i]))) i++;
  while (z[i] != 0) {
    if (isspace(static_cast<unsigned char>(z[i]))) {
      while (isspace(static_cast<unsigned char>(z[i]))) i++;
      if (z[i] != 0) z[j++] = ' ';
    } else {
      z[j++] = z[i++];
    }
  }
  z[j] = 0;
}

// ---------------------------------------------------------------------------------------------
// Listing and trace

// The text p3 shows in the listing and the trace: the text, "ptr(0x...)" for a pointer (written
// into zBuf), or null.
static const char* p3Display(const VmOp* pOp, char* zBuf, int nBuf) {
  if (pOp->p3 == nullptr) return nullptr;
  if (pOp->p3type != P3_POINTER) return pOp->p3;
  snprintf(zBuf, nBuf, "ptr(%#" PRIxPTR ")", reinterpret_cast<uintptr_t>(pOp->p3));
  return zBuf;
}

int velmoVmExplain(Vm* p, velmo_row_callback xCallback, void* pArg, char** pzErrMsg) {
  (void)pzErrMsg;
  if (xCallback == nullptr) return VELMO_OK;
  static const char* const azColumn[] = {"addr", "opcode", "p1", "p2", "p3", nullptr};
  for (int i = 0; i < p->nOp; i++) {
    const VmOp* pOp = &p->aOp[i];
    // The longest 32-bit value, -2147483648, takes 12 bytes with its NUL. These buffers are reused
    // for each row, so a callback must copy whatever it keeps.
    char zAddr[16];
    char zP1[16];
    char zP2[16];
    char zPtr[40];
    snprintf(zAddr, sizeof zAddr, "%d", i);
    snprintf(zP1, sizeof zP1, "%d", pOp->p1);
    snprintf(zP2, sizeof zP2, "%d", pOp->p2);
    const char* zName = velmoVmOpcodeName(pOp->opcode);
    // An unknown opcode shows as an empty text, but a missing p3 is passed as a null pointer,
    // which the callback has to accept.
    const char* azValue[] = {zAddr, zName != nullptr ? zName : "",     zP1,
                             zP2,   p3Display(pOp, zPtr, sizeof zPtr), nullptr};
    if (xCallback(pArg, 5, const_cast<char**>(azValue), const_cast<char**>(azColumn)) != 0) {
      return VELMO_QUERY_ABORT;
    }
  }
  return VELMO_OK;
}

void velmoVmTraceOp(Vm* p, int pc) {
  const VmOp* pOp = &p->aOp[pc];
  char zPtr[40];
  const char* zP3 = p3Display(pOp, zPtr, sizeof zPtr);
  const char* zName = velmoVmOpcodeName(pOp->opcode);
  fprintf(p->trace, "%4d %-12s %4d %4d %s\n", pc, zName != nullptr ? zName : "", pOp->p1, pOp->p2,
          zP3 != nullptr ? zP3 : "");
  // Flushing before the instruction runs keeps its line in the trace even if the process dies
  // inside it.
  fflush(p->trace);
}

void velmoVmTraceStack(Vm* p) {
  fputs("Stack:", p->trace);
  // Shows at most five entries, top first: with tos at 7, entries 7 down to 3.
  for (int i = p->tos; i >= 0 && i > p->tos - 5; i--) {
    const StackEntry* pE = &p->aStack[i];
    if (pE->flags & STK_Null) {
      fputs(" NULL", p->trace);
    } else if ((pE->flags & (STK_Int | STK_Str)) == (STK_Int | STK_Str)) {
      fprintf(p->trace, " si:%d", pE->i);
    } else if (pE->flags & STK_Int) {
      fprintf(p->trace, " i:%d", pE->i);
    } else if (pE->flags & STK_Real) {
      fprintf(p->trace, " r:%g", pE->r);
    } else if ((pE->flags & STK_Str) && p->zStack[i] != nullptr) {
      char zShow[21];
      int j = 0;
      const char* z = p->zStack[i];
      for (; j < 20 && j < pE->n; j++) {
        unsigned char c = static_cast<unsigned char>(z[j]);
        // For texts such as those of pushStatic, n counts the closing NUL: "abc" has n = 4 and the
        // loop stops at j = 3. A NUL anywhere else shows as a dot.
        if (c == 0 && j == pE->n - 1) break;  // the terminating NUL
        zShow[j] = (isprint(c) && !isspace(c)) ? static_cast<char>(c) : '.';
      }
      zShow[j] = 0;
      // z is a heap text the entry owns, t a static one, s any other, such as a short text held in
      // the entry itself.
      char kind = (pE->flags & STK_Dyn) ? 'z' : (pE->flags & STK_Static) ? 't' : 's';
      fprintf(p->trace, " %c[%s]", kind, zShow);
    } else {
      fputs(" ???", p->trace);
    }
  }
  fputs("\n", p->trace);
}

void velmoVmDelete(Vm* p) {
  if (p == nullptr) return;
  // Must run first: it pops the entries and closes the cursors that live in the arrays freed
  // below. After a finished run it finds nothing left to release.
  velmoVmCleanup(p);
  velmoMemFree(p->aCsr);
  // The owned texts are reachable only through aOp, so they go before the array does.
  for (int i = 0; i < p->nOp; i++) freeP3(&p->aOp[i]);
  velmoMemFree(p->aOp);
  velmoMemFree(p->aLabel);
  velmoMemFree(p->aStack);
  velmoMemFree(p->zStack);
  velmoMemFree(p->pListSpare);
  velmoMemFree(p);
}
