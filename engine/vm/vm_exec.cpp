// vm_exec: the run loop. One switch over the opcodes (its default takes the numbers that are no
// opcode; a missing opcode still fails the build), cases longer than a few lines in helpers that
// return a result code, one exit path that releases the run-time state and settles the
// transaction by the error action.
//
// Jumps always go to p2. Every operand is checked before use: a stack too short, a slot number
// out of range or a p3 of the wrong kind ends the run with a code and message.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os.h"
#include "vm_int.h"

// ---------------------------------------------------------------------------------------------
// Messages and checks

static void setMessage(Vm* p, const char* zFirst, const char* zSecond = nullptr) {
  velmoJoinStrings(&p->zErrMsg, zFirst, zSecond, nullptr);
}

static int illegal(Vm* p, int pc) {
  char zNum[16];
  snprintf(zNum, sizeof zNum, "%d", pc);
  setMessage(p, "illegal operation at ", zNum);
  return VELMO_FLAW;
}

static int tooFew(Vm* p, int pc) {
  char zNum[16];
  snprintf(zNum, sizeof zNum, "%d", pc);
  setMessage(p, "too few operands on stack at ", zNum);
  return VELMO_FLAW;
}

// Ends the run with rc and the code's own text as the message.
static int abortWith(Vm* p, int rc) {
  if (rc != VELMO_OK) setMessage(p, velmoResultText(rc));
  return rc;
}

static bool has(const Vm* p, int n) {
  return n >= 0 && p->tos + 1 >= n;
}

// pushNull without room for the entry: grows the stack.
[[gnu::noinline]] static int growForPush(Vm* p) {
  if (velmoVmGrowStack(p, p->tos + 1) != VELMO_OK) {
    setMessage(p, "out of memory");
    return VELMO_NO_MEMORY;
  }
  return VELMO_OK;
}

// Pushes a NULL entry. VELMO_NO_MEMORY (message set).
static inline int pushNull(Vm* p) {
  if (p->tos + 1 >= p->nStackAlloc && growForPush(p) != VELMO_OK) return VELMO_NO_MEMORY;
  p->tos++;
  p->aStack[p->tos].flags = STK_Null;
  p->zStack[p->tos] = nullptr;
  return VELMO_OK;
}

static int pushInt(Vm* p, int32_t v) {
  int rc = pushNull(p);
  if (rc == VELMO_OK) {
    p->aStack[p->tos].i = v;
    p->aStack[p->tos].flags = STK_Int;
  }
  return rc;
}

// Pushes a text that outlives the run (an instruction's p3, a constant).
static int pushStatic(Vm* p, const char* z) {
  int rc = pushNull(p);
  if (rc == VELMO_OK) {
    p->zStack[p->tos] = const_cast<char*>(z);
    p->aStack[p->tos].n = static_cast<int32_t>(strlen(z)) + 1;
    p->aStack[p->tos].flags = STK_Str | STK_Static;
  }
  return rc;
}

// Pushes a copy of n bytes of z as text.
static int pushCopy(Vm* p, const char* z, int n) {
  int rc = pushNull(p);
  if (rc == VELMO_OK && velmoVmSetText(p, p->tos, z, n) != VELMO_OK) {
    setMessage(p, "out of memory");
    rc = VELMO_NO_MEMORY;
  }
  return rc;
}

// Pushes n bytes of the run's sort arena (a sort key or record) as a text the entry does not own.
static int pushArena(Vm* p, char* z, int n) {
  int rc = pushNull(p);
  if (rc == VELMO_OK) {
    p->zStack[p->tos] = z;
    p->aStack[p->tos].n = n;
    p->aStack[p->tos].flags = STK_Str | STK_Static | STK_Arena;
  }
  return rc;
}

// A sort key or record the sorter takes: one the machine made (in the arena) or a heap text.
static bool sortable(const StackEntry* pE) {
  return (pE->flags & (STK_Dyn | STK_Arena)) != 0;
}

// Pushes a heap block of n bytes; takes ownership of z.
static int pushDyn(Vm* p, char* z, int n) {
  int rc = pushNull(p);
  if (rc != VELMO_OK) {
    velmoMemFree(z);
    return rc;
  }
  velmoVmSetDyn(p, p->tos, z, n);
  return VELMO_OK;
}

// p3 as a text: false for a pointer operand. *pz is null when p3 is null.
static bool p3Text(const VmOp* pOp, const char** pz) {
  *pz = pOp->p3;
  return pOp->p3 == nullptr || pOp->p3type != P3_POINTER;
}

// p3 as a function definition, or null when it is none.
static FuncDef* p3Func(const VmOp* pOp) {
  return pOp->p3type == P3_POINTER ? reinterpret_cast<FuncDef*>(pOp->p3) : nullptr;
}

// The cursor in slot i as it stands, or null when the slot is out of range or unused.
static VmCursor* slotCursor(Vm* p, int i) {
  if (i < 0 || i >= p->nCursor || p->aCsr[i].pCursor == nullptr) return nullptr;
  return &p->aCsr[i];
}

static void closeCursor(VmCursor* pC) {
  if (pC->pCursor != nullptr) (void)velmoBtCloseCursor(pC->pCursor);  // always VELMO_OK
  if (pC->pBt != nullptr) (void)velmoBtClose(pC->pBt);
  memset(pC, 0, sizeof *pC);
}

// The temporary B-tree when p2 selects it (nonzero), else the main one.
static Btree* chooseBtree(Vm* p, int p2) {
  return p2 != 0 ? p->db->pTempBtree : p->pBt;
}

// Routes a run's error code through the row-delivery rules: result 4 from a callback.
static int callbackAbort(Vm* p) {
  p->abortByCallback = true;
  return VELMO_QUERY_ABORT;
}

// ---------------------------------------------------------------------------------------------
// Transactions and cookies

static int opTransaction(Vm* p) {
  int rc = VELMO_OK;
  if (p->db->pTempBtree != nullptr) {
    rc = velmoBtBeginWrite(p->db->pTempBtree);
    if (rc != VELMO_OK) return abortWith(p, rc);
  }
  // From here on a failure rolls back both B-trees, the lock conflict below included.
  p->undoTransOnError = true;
  rc = velmoBtBeginWrite(p->pBt);
  return abortWith(p, rc);  // VELMO_DB_LOCKED shows "database is locked"
}

static int opCheckpoint(Vm* p) {
  int rc = velmoBtBeginCheckpoint(p->pBt);
  Btree* pTemp = p->db->pTempBtree;
  if (rc == VELMO_OK && pTemp != nullptr && pTemp->inWrite) rc = velmoBtBeginCheckpoint(pTemp);
  return rc;
}

static void commitSchema(Vm* p) {
  if (p->db->xCommitSchema != nullptr) p->db->xCommitSchema(p->db);
}

static void rollbackSchema(Vm* p) {
  if (p->db->xRollbackSchema != nullptr) p->db->xRollbackSchema(p->db);
}

static int opCommit(Vm* p) {
  int rc = VELMO_OK;
  Btree* pTemp = p->db->pTempBtree;
  if (pTemp != nullptr && pTemp->inWrite) rc = velmoBtCommit(pTemp);
  if (rc == VELMO_OK) rc = velmoBtCommit(p->pBt);
  if (rc == VELMO_OK) {
    commitSchema(p);
  } else {
    rollbackSchema(p);
  }
  return rc;
}

static int opRollback(Vm* p) {
  if (p->db->pTempBtree != nullptr) (void)velmoBtRollback(p->db->pTempBtree);  // not used
  int rc = velmoBtRollback(p->pBt);
  rollbackSchema(p);
  return rc;
}

static int opCookie(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p2 < 0 || pOp->p2 >= VELMO_N_BTREE_META - 1) return illegal(p, pc);
  if (pOp->opcode == OP_SetCookie && !has(p, 1)) return tooFew(p, pc);
  int aMeta[VELMO_N_BTREE_META];
  int rc = velmoBtGetMeta(p->pBt, aMeta);
  if (rc != VELMO_OK) return rc;
  switch (pOp->opcode) {
    case OP_ReadCookie:
      return pushInt(p, aMeta[pOp->p2 + 1]);
    case OP_SetCookie:
      velmoVmIntegerify(p, p->tos);
      aMeta[pOp->p2 + 1] = p->aStack[p->tos].i;
      rc = velmoBtSetMeta(p->pBt, aMeta);
      velmoVmPop(p, 1);
      return rc;
    default:  // OP_VerifyCookie
      if (aMeta[pOp->p2 + 1] != pOp->p1) {
        setMessage(p, "database schema has changed");
        return VELMO_SCHEMA_CHANGED;
      }
      return VELMO_OK;
  }
}

// ---------------------------------------------------------------------------------------------
// Cursors

// Makes slot i exist (closing what it held) with null-row set. VELMO_NO_MEMORY.
static int prepareSlot(Vm* p, int i) {
  if (i >= p->nCursor) {
    VmCursor* aNew = static_cast<VmCursor*>(
        velmoMemRealloc(p->aCsr, (i + 1) * static_cast<int>(sizeof(VmCursor))));
    if (aNew == nullptr) {
      setMessage(p, "out of memory");
      return VELMO_NO_MEMORY;
    }
    memset(aNew + p->nCursor, 0, (i + 1 - p->nCursor) * sizeof(VmCursor));
    p->aCsr = aNew;
    p->nCursor = i + 1;
  }
  closeCursor(&p->aCsr[i]);
  p->aCsr[i].nullRow = true;
  return VELMO_OK;
}

// Open, OpenWrite, OpenAux, OpenWrAux.
static int opOpen(Vm* p, const VmOp* pOp, int pc) {
  bool isAux = pOp->opcode == OP_OpenAux || pOp->opcode == OP_OpenWrAux;
  int wrFlag = pOp->opcode == OP_OpenWrite || pOp->opcode == OP_OpenWrAux;
  int iRoot = pOp->p2;
  if (iRoot <= 0) {
    if (!has(p, 1)) return tooFew(p, pc);
    velmoVmIntegerify(p, p->tos);
    iRoot = p->aStack[p->tos].i;
    velmoVmPop(p, 1);
    if (iRoot < 2) {
      setMessage(p, "root page number less than 2");
      return VELMO_FLAW;
    }
  }
  Btree* pBt = isAux ? p->db->pTempBtree : p->pBt;
  if (pOp->p1 < 0 || pOp->p1 >= VELMO_VM_MAX_SLOT || pBt == nullptr) return illegal(p, pc);
  int rc = prepareSlot(p, pOp->p1);
  if (rc != VELMO_OK) return rc;
  VmCursor* pC = &p->aCsr[pOp->p1];
  rc = velmoBtOpenCursor(pBt, static_cast<Pgno>(iRoot), wrFlag, &pC->pCursor);
  return abortWith(p, rc);  // VELMO_DB_LOCKED shows "database is locked"
}

static int opOpenTemp(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p1 < 0 || pOp->p1 >= VELMO_VM_MAX_SLOT) return illegal(p, pc);
  int rc = prepareSlot(p, pOp->p1);
  if (rc != VELMO_OK) return rc;
  VmCursor* pC = &p->aCsr[pOp->p1];
  rc = velmoBtOpen(nullptr, 500, &pC->pBt);
  if (rc == VELMO_OK) rc = velmoBtBeginWrite(pC->pBt);
  Pgno iRoot = 2;
  if (rc == VELMO_OK && pOp->p2 != 0) rc = velmoBtNewIndex(pC->pBt, &iRoot);
  if (rc == VELMO_OK) rc = velmoBtOpenCursor(pC->pBt, iRoot, 1, &pC->pCursor);
  if (rc != VELMO_OK) {
    closeCursor(pC);
    pC->nullRow = true;
  }
  return rc;
}

// Seeks cursor pC to the integer key v; *pRes as velmoBtSeek.
static int seekRecno(VmCursor* pC, int32_t v, int* pRes) {
  uint8_t aKey[4];
  velmoVmPutIntKey(aKey, v);
  return velmoBtSeek(pC->pCursor, aKey, 4, pRes);
}

// The end of MoveTo's search, which returned rc and res: the last record number is valid on an
// equal key, and a search that stopped below the key steps on to the next entry (*pEnd: past the
// last one).
static int finishMoveTo(VmCursor* pC, int rc, int res, bool* pEnd) {
  pC->recnoIsValid = rc == VELMO_OK && res == 0;
  if (rc == VELMO_OK && res < 0) {
    int end = 0;
    rc = velmoBtNext(pC->pCursor, &end);
    pC->recnoIsValid = false;
    *pEnd = rc == VELMO_OK && end;
  }
  return rc;
}

// MoveTo's search for the integer key lastRecno, ended as finishMoveTo ends it.
static int moveToRecno(VmCursor* pC, bool* pEnd) {
  int res = 0;
  int rc = seekRecno(pC, pC->lastRecno, &res);
  return finishMoveTo(pC, rc, res, pEnd);
}

// Makes the search that MoveTo left pending on pC.
[[gnu::noinline]] static int makePendingSeek(VmCursor* pC) {
  pC->seekPending = false;
  bool end = false;
  return moveToRecno(pC, &end);
}

// *ppC = the cursor in slot i, positioned (null when the slot is out of range or unused): a
// search that MoveTo left pending is made first. Returns its failure, or VELMO_OK.
static inline int cursorAt(Vm* p, int i, VmCursor** ppC) {
  VmCursor* pC = slotCursor(p, i);
  *ppC = pC;
  return pC == nullptr || !pC->seekPending ? VELMO_OK : makePendingSeek(pC);
}

// A MoveTo to an integer key that cannot jump (p2 of 0) only records the key: the search is made
// when the cursor is next used (cursorAt), and never when the next thing done to the cursor is
// another MoveTo or its closing, as for the table row of each index entry that a count(*) over an
// index passes.
static int opMoveTo(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 1)) return tooFew(p, pc);
  VmCursor* pC = slotCursor(p, pOp->p1);
  int rc = VELMO_OK;
  if (pC != nullptr) {
    pC->nullRow = false;
    pC->seekPending = false;
    bool end = false;
    if (p->aStack[p->tos].flags & STK_Int) {
      pC->lastRecno = p->aStack[p->tos].i;
      if (pOp->p2 > 0) {
        rc = moveToRecno(pC, &end);
      } else {
        pC->seekPending = true;
        pC->recnoIsValid = false;
      }
    } else {
      velmoVmStringify(p, p->tos);
      int res = 0;
      rc = velmoBtSeek(pC->pCursor, p->zStack[p->tos], p->aStack[p->tos].n, &res);
      rc = finishMoveTo(pC, rc, res, &end);
      pC->recnoIsValid = false;
    }
    if (end && pOp->p2 > 0) *pJump = true;
  }
  velmoVmPop(p, 1);
  return rc;
}

// Draws an unused record number for cursor pC.
static int newRecno(Vm* p, VmCursor* pC, int32_t* pV) {
  *pV = 0;
  int rc = VELMO_OK;
  int32_t v = 0;
  if (!pC->useRandomRowid) {
    int empty = 0;
    rc = velmoBtLast(pC->pCursor, &empty);
    if (rc != VELMO_OK) return rc;
    if (empty) {
      v = 1;
    } else {
      uint8_t aKey[4] = {0, 0, 0, 0};
      (void)velmoBtReadKey(pC->pCursor, 0, 4, aKey);  // a short key reads as zeros
      v = velmoVmGetIntKey(aKey);
      if (v == INT32_MAX) {
        pC->useRandomRowid = true;
      } else {
        v++;
      }
    }
  }
  if (pC->useRandomRowid) {
    v = p->db->lastRandomRecno;
    int cnt = 0;
    int res = 0;
    while (cnt < 1000) {
      if (cnt < 3 && v != 0) {
        v = static_cast<int32_t>(static_cast<uint32_t>(v) + velmoRandByte() + 1);
      } else {
        v = velmoRandInt();
        if (cnt < 5) v &= 0xffffff;
      }
      if (v == 0) continue;
      cnt++;
      rc = seekRecno(pC, v, &res);
      if (rc != VELMO_OK) return rc;
      if (res != 0) break;
    }
    p->db->lastRandomRecno = v;
    if (res == 0) return abortWith(p, VELMO_DB_FULL);
  }
  pC->recnoIsValid = false;
  *pV = v;
  return VELMO_OK;
}

static int opNewRecno(Vm* p, const VmOp* pOp) {
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  int32_t v = 0;
  if (rc == VELMO_OK && pC != nullptr) rc = newRecno(p, pC, &v);
  if (rc == VELMO_OK) rc = pushInt(p, v);
  return rc;
}

static int opPutKey(Vm* p, const VmOp* pOp, int pc) {
  if (!has(p, 2)) return tooFew(p, pc);
  int nos = p->tos - 1;
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc != VELMO_OK) return rc;
  if (pC != nullptr) {
    velmoVmStringify(p, p->tos);
    const char* zData = p->zStack[p->tos];
    int nData = p->aStack[p->tos].n;
    if (pOp->opcode == OP_PutIntKey) {
      velmoVmIntegerify(p, nos);
      int32_t v = p->aStack[nos].i;
      uint8_t aKey[4];
      velmoVmPutIntKey(aKey, v);
      rc = velmoBtInsert(pC->pCursor, aKey, 4, zData, nData);
      p->db->lastRecno = v;
      if (pOp->p2 != 0) p->db->nChange++;
    } else {
      velmoVmStringify(p, nos);
      rc = velmoBtInsert(pC->pCursor, p->zStack[nos], p->aStack[nos].n, zData, nData);
    }
    pC->recnoIsValid = false;
  }
  velmoVmPop(p, 2);
  return rc;
}

// Distinct, Found, NotFound.
static int opFound(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 1)) return tooFew(p, pc);
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc != VELMO_OK) return rc;
  bool exists = false;
  if (pC != nullptr) {
    velmoVmStringify(p, p->tos);
    int res = 0;
    rc = velmoBtSeek(pC->pCursor, p->zStack[p->tos], p->aStack[p->tos].n, &res);
    exists = rc == VELMO_OK && res == 0;
  }
  if (rc != VELMO_OK) return rc;
  switch (pOp->opcode) {
    case OP_Distinct:
      *pJump = !exists;
      return VELMO_OK;
    case OP_Found:
      *pJump = exists;
      break;
    default:
      *pJump = !exists;
      break;
  }
  velmoVmPop(p, 1);
  return VELMO_OK;
}

// Reads the record number in the last 4 bytes of the cursor's key; false when the key is
// shorter than 4 bytes (no entry).
static bool keyRecno(BtCursor* pCur, bool last, int32_t* pV) {
  int nKey = 0;
  if (const uint8_t* a = velmoBtKeyLocal(pCur, &nKey)) {  // a key in its page, as nearly always
    if (nKey < 4) return false;
    *pV = velmoVmGetIntKey(a + (last ? nKey - 4 : 0));
    return true;
  }
  (void)velmoBtKeySize(pCur, &nKey);
  if (nKey < 4) return false;
  uint8_t aKey[4];
  if (velmoBtReadKey(pCur, last ? nKey - 4 : 0, 4, aKey) != 4) return false;
  *pV = velmoVmGetIntKey(aKey);
  return true;
}

static int opIsUnique(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 2)) return tooFew(p, pc);
  velmoVmIntegerify(p, p->tos);
  int32_t r = p->aStack[p->tos].i;
  velmoVmPop(p, 1);
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc != VELMO_OK || pC == nullptr) return rc;
  velmoVmStringify(p, p->tos);
  const char* zKey = p->zStack[p->tos];
  int nKey = p->aStack[p->tos].n;
  if (nKey < 4) return illegal(p, pc);
  int res = 0;
  rc = velmoBtSeek(pC->pCursor, zKey, nKey - 4, &res);
  if (rc != VELMO_OK) return abortWith(p, rc);
  if (res < 0) {
    int end = 0;
    rc = velmoBtNext(pC->pCursor, &end);
    if (rc != VELMO_OK) return abortWith(p, rc);
    if (end) {
      *pJump = true;
      return VELMO_OK;
    }
  }
  rc = velmoBtCompareKey(pC->pCursor, zKey, nKey - 4, 4, &res);
  if (rc != VELMO_OK) return abortWith(p, rc);
  if (res > 0) {
    *pJump = true;
    return VELMO_OK;
  }
  int32_t x = 0;
  if (!keyRecno(pC->pCursor, true, &x)) return abortWith(p, VELMO_MALFORMED);
  if (x == r) {
    *pJump = true;
    return VELMO_OK;
  }
  return pushInt(p, x);
}

static int opNotExists(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 1)) return tooFew(p, pc);
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc != VELMO_OK) return rc;
  if (pC != nullptr) {
    velmoVmIntegerify(p, p->tos);
    int res = 0;
    pC->lastRecno = p->aStack[p->tos].i;
    rc = seekRecno(pC, pC->lastRecno, &res);
    pC->recnoIsValid = rc == VELMO_OK && res == 0;
    pC->nullRow = false;
    if (!pC->recnoIsValid) *pJump = true;
  }
  velmoVmPop(p, 1);
  return rc;
}

// Pushes field p2 of the cursor's record: NULL for a cursor without a row or a field the record
// does not have; VELMO_MALFORMED when the offsets do not fit the record.
static int opColumn(Vm* p, const VmOp* pOp) {
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc == VELMO_OK) rc = pushNull(p);
  if (rc != VELMO_OK || pC == nullptr || pC->nullRow) return rc;
  int nRec = 0;
  int start = 0;
  int end = 0;
  // A record that lies whole in its page is read in place.
  const uint8_t* aLocal = pC->keyAsData ? velmoBtKeyLocal(pC->pCursor, &nRec)
                                        : velmoBtDataLocal(pC->pCursor, &nRec);
  if (aLocal != nullptr) {
    rc = velmoVmRecordField(aLocal, nRec, pOp->p2, &start, &end);
  } else {
    rc = velmoVmCursorField(pC->pCursor, pC->keyAsData, pOp->p2, &nRec, &start, &end);
  }
  if (rc != VELMO_OK) return abortWith(p, rc);
  int n = end - start;
  if (n == 0) return VELMO_OK;
  if (aLocal != nullptr && n < VELMO_VM_SHORT) {
    // The usual field: short, copied into the NULL entry just pushed.
    StackEntry* pE = &p->aStack[p->tos];
    memcpy(pE->z, aLocal + start, static_cast<size_t>(n));
    pE->z[n] = 0;
    pE->n = n;
    pE->flags = STK_Str;
    p->zStack[p->tos] = pE->z;
    return VELMO_OK;
  }
  if (aLocal != nullptr) {
    rc = velmoVmSetText(p, p->tos, reinterpret_cast<const char*>(aLocal) + start, n);
    return rc == VELMO_OK ? VELMO_OK : abortWith(p, rc);
  }
  char zShort[VELMO_VM_SHORT];
  char* z = n <= VELMO_VM_SHORT ? zShort : static_cast<char*>(velmoMemAlloc(n + 1));
  if (z == nullptr) return abortWith(p, VELMO_NO_MEMORY);
  int nRead = pC->keyAsData ? velmoBtReadKey(pC->pCursor, start, n, z)
                            : velmoBtReadData(pC->pCursor, start, n, z);
  if (nRead != n) {
    if (z != zShort) velmoMemFree(z);
    return abortWith(p, VELMO_MALFORMED);
  }
  if (z == zShort) {
    rc = velmoVmSetText(p, p->tos, z, n);
    if (rc != VELMO_OK) return abortWith(p, rc);
  } else {
    velmoVmSetDyn(p, p->tos, z, n);
  }
  return VELMO_OK;
}

static int opRecno(Vm* p, const VmOp* pOp) {
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc == VELMO_OK) rc = pushNull(p);
  if (rc != VELMO_OK || pC == nullptr) return rc;
  int32_t v = 0;
  if (pC->recnoIsValid) {
    v = pC->lastRecno;
  } else if (pC->nullRow || !keyRecno(pC->pCursor, false, &v)) {
    return VELMO_OK;
  }
  p->aStack[p->tos].i = v;
  p->aStack[p->tos].flags = STK_Int;
  return VELMO_OK;
}

static int opFullKey(Vm* p, const VmOp* pOp, int pc) {
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (pC != nullptr && !pC->keyAsData) return illegal(p, pc);
  if (rc == VELMO_OK) rc = pushNull(p);
  if (rc != VELMO_OK || pC == nullptr) return rc;
  int nKey = 0;
  (void)velmoBtKeySize(pC->pCursor, &nKey);
  if (nKey <= 0) return abortWith(p, VELMO_MALFORMED);
  char* z = static_cast<char*>(velmoMemAlloc(nKey + 1));
  if (z == nullptr) return abortWith(p, VELMO_NO_MEMORY);
  (void)velmoBtReadKey(pC->pCursor, 0, nKey, z);
  rc = velmoVmSetText(p, p->tos, z, nKey);
  velmoMemFree(z);
  return rc != VELMO_OK ? abortWith(p, rc) : VELMO_OK;
}

// Last, Rewind, Next.
static int opMove(Vm* p, const VmOp* pOp, bool* pJump) {
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc != VELMO_OK || pC == nullptr) return rc;
  int flag = 0;
  switch (pOp->opcode) {
    case OP_Last:
      rc = velmoBtLast(pC->pCursor, &flag);
      break;
    case OP_Rewind:
      rc = velmoBtFirst(pC->pCursor, &flag);
      break;
    default:
      rc = velmoBtNext(pC->pCursor, &flag);
      break;
  }
  pC->nullRow = flag != 0;
  pC->recnoIsValid = false;
  if (rc != VELMO_OK) return rc;
  if (pOp->opcode == OP_Next) {
    *pJump = !flag;
  } else {
    *pJump = flag && pOp->p2 > 0;
  }
  return VELMO_OK;
}

// Destroy, Clear: a failure of the B-tree ends the run.
static int opDropOrClear(Vm* p, const VmOp* pOp, int pc) {
  Btree* pBt = chooseBtree(p, pOp->p2);
  if (pBt == nullptr || pOp->p1 < 2) return illegal(p, pc);
  Pgno iRoot = static_cast<Pgno>(pOp->p1);
  return pOp->opcode == OP_Destroy ? velmoBtDropTable(pBt, iRoot) : velmoBtClearTable(pBt, iRoot);
}

// CreateIndex, CreateTable: the root goes to the stack and to the integer p3 points at.
static int opCreate(Vm* p, VmOp* pOp, int pc) {
  Btree* pBt = chooseBtree(p, pOp->p2);
  if (pBt == nullptr || (pOp->p3 != nullptr && pOp->p3type != P3_POINTER)) return illegal(p, pc);
  Pgno iRoot = 0;
  int rc =
      pOp->opcode == OP_CreateIndex ? velmoBtNewIndex(pBt, &iRoot) : velmoBtNewTable(pBt, &iRoot);
  if (rc != VELMO_OK) return rc;
  if (pOp->p3 != nullptr) {
    *reinterpret_cast<int32_t*>(pOp->p3) = static_cast<int32_t>(iRoot);
    pOp->p3 = nullptr;
    pOp->p3type = P3_NONE;
  }
  return pushInt(p, static_cast<int32_t>(iRoot));
}

static int opIntegrityCk(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p1 < 0 || pOp->p1 >= p->nSet) return illegal(p, pc);
  Hash* pSet = &p->aSet[pOp->p1];
  Pgno* aRoot =
      static_cast<Pgno*>(velmoMemAlloc((pSet->count + 1) * static_cast<int>(sizeof(Pgno))));
  if (aRoot == nullptr) return abortWith(p, VELMO_NO_MEMORY);
  int n = 0;
  for (HashElem* e = velmoHashFirst(pSet); e != nullptr; e = velmoHashNext(e)) {
    // Copied keys carry a NUL after their bytes.
    int32_t v = velmoVmAtoi(static_cast<const char*>(velmoHashKey(e)));
    aRoot[n++] = v > 0 ? static_cast<Pgno>(v) : 0;
  }
  char* zReport = nullptr;
  int rc = velmoBtCheckIntegrity(p->pBt, aRoot, n, &zReport);
  velmoMemFree(aRoot);
  if (rc != VELMO_OK) return abortWith(p, rc);
  if (zReport == nullptr) return pushStatic(p, "ok");
  return pushDyn(p, zReport, static_cast<int>(strlen(zReport)) + 1);
}

static int opIdxPut(Vm* p, const VmOp* pOp, int pc) {
  if (!has(p, 1)) return tooFew(p, pc);
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc != VELMO_OK) return rc;
  if (pC != nullptr) {
    velmoVmStringify(p, p->tos);
    const char* zKey = p->zStack[p->tos];
    int nKey = p->aStack[p->tos].n;
    if (pOp->p2 != 0) {
      if (nKey < 4) return illegal(p, pc);
      int res = 0;
      rc = velmoBtSeek(pC->pCursor, zKey, nKey - 4, &res);
      if (rc != VELMO_OK) return abortWith(p, rc);
      // An entry whose key has the same length and the same bytes before the record number
      // holds this value already.
      for (int step = 0; res != 0 && step < 2; step++) {
        int nCur = 0;
        (void)velmoBtKeySize(pC->pCursor, &nCur);
        if (nCur == nKey) {
          int c = 0;
          rc = velmoBtCompareKey(pC->pCursor, zKey, nKey - 4, 4, &c);
          if (rc != VELMO_OK) return abortWith(p, rc);
          if (c == 0) return abortWith(p, VELMO_CONSTRAINT_FAILED);
        }
        if (step == 1 || res > 0) break;
        int end = 0;
        rc = velmoBtNext(pC->pCursor, &end);
        if (rc != VELMO_OK) return abortWith(p, rc);
        if (end) break;
      }
    }
    rc = velmoBtInsert(pC->pCursor, zKey, nKey, "", 0);
  }
  velmoVmPop(p, 1);
  return rc;
}

static int opIdxDelete(Vm* p, const VmOp* pOp, int pc) {
  if (!has(p, 1)) return tooFew(p, pc);
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc != VELMO_OK) return rc;
  if (pC != nullptr) {
    velmoVmStringify(p, p->tos);
    int res = 0;
    rc = velmoBtSeek(pC->pCursor, p->zStack[p->tos], p->aStack[p->tos].n, &res);
    if (rc == VELMO_OK && res == 0) rc = velmoBtDelete(pC->pCursor);
  }
  velmoVmPop(p, 1);
  return rc;
}

// IdxGT, IdxGE.
static int opIdxCompare(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 1)) return tooFew(p, pc);
  VmCursor* pC = nullptr;
  int rc = cursorAt(p, pOp->p1, &pC);
  if (rc != VELMO_OK) return rc;
  if (pC != nullptr) {
    velmoVmStringify(p, p->tos);
    int res = 0;
    rc = velmoBtCompareKey(pC->pCursor, p->zStack[p->tos], p->aStack[p->tos].n, 4, &res);
    if (rc == VELMO_OK) *pJump = pOp->opcode == OP_IdxGT ? res > 0 : res >= 0;
  }
  velmoVmPop(p, 1);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Memory cells, list, sorter

// Stores TOS in a cell: with move, a heap text is handed over (TOS then has no text).
static int storeTos(Vm* p, MemCell* pCell, bool move) {
  StackEntry* pE = &p->aStack[p->tos];
  if (move && (pE->flags & STK_Dyn)) {
    velmoVmReleaseCell(pCell);
    pCell->s = *pE;
    pCell->z = p->zStack[p->tos];
    p->zStack[p->tos] = nullptr;
    pE->flags = STK_Null;
    return VELMO_OK;
  }
  return velmoVmCopyToCell(pE, p->zStack[p->tos], pCell);
}

// Pushes a copy of a cell's value; a heap or short text is copied, so that the entry stays
// valid whatever later happens to the cell.
static int pushCell(Vm* p, const MemCell* pCell) {
  int rc = pushNull(p);
  if (rc != VELMO_OK || (pCell->s.flags & (STK_Null | STK_Agg))) return rc;
  StackEntry* pE = &p->aStack[p->tos];
  if ((pCell->s.flags & STK_Str) && !(pCell->s.flags & STK_Static)) {
    if (velmoVmSetText(p, p->tos, pCell->z, pCell->s.n) != VELMO_OK) {
      return abortWith(p, VELMO_NO_MEMORY);
    }
  } else {
    memcpy(pE, &pCell->s, sizeof *pE);
    p->zStack[p->tos] = (pCell->s.flags & STK_Str) ? pCell->z : nullptr;
    return VELMO_OK;
  }
  pE->flags |= pCell->s.flags & (STK_Int | STK_Real);
  pE->i = pCell->s.i;
  pE->r = pCell->s.r;
  return VELMO_OK;
}

static int opMemStore(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p1 < 0 || pOp->p1 >= VELMO_VM_MAX_SLOT) return illegal(p, pc);
  if (!has(p, 1)) return tooFew(p, pc);
  if (pOp->p1 >= p->nMem) {
    int nNew = pOp->p1 + 5;
    MemCell* aNew =
        static_cast<MemCell*>(velmoMemRealloc(p->aMem, nNew * static_cast<int>(sizeof(MemCell))));
    if (aNew == nullptr) return abortWith(p, VELMO_NO_MEMORY);
    memset(aNew + p->nMem, 0, (nNew - p->nMem) * sizeof(MemCell));
    for (int i = 0; i < nNew; i++) {
      if (i >= p->nMem) aNew[i].s.flags = STK_Null;
      if (velmoVmOwnText(&aNew[i].s)) aNew[i].z = aNew[i].s.z;  // moved with the array
    }
    p->aMem = aNew;
    p->nMem = nNew;
  }
  int rc = storeTos(p, &p->aMem[pOp->p1], pOp->p2 != 0);
  if (rc != VELMO_OK) return abortWith(p, rc);
  if (pOp->p2 != 0) velmoVmPop(p, 1);
  return VELMO_OK;
}

static int opListRead(Vm* p, int pc, bool* pJump) {
  RecnoList* pList = p->pList;
  if (pList == nullptr) {
    *pJump = true;
    return VELMO_OK;
  }
  if (pList->nRead < 0 || pList->nRead >= pList->nUsed) return illegal(p, pc);
  int rc = pushInt(p, pList->aRecno[pList->nRead++]);
  if (pList->nRead >= pList->nUsed) {
    p->pList = pList->pNext;
    velmoVmListDrop(p, pList);
  }
  return rc;
}

// The entry's key and record stay where the machine made them (the sort arena); a heap text is
// copied into the arena (and freed with its stack entry), with a NUL after its n bytes as every
// text has, since they need not end in one (a key IncrKey raised) and SortNext hands the copy on
// as text.
static char* sortText(Vm* p, int i) {
  if (p->aStack[i].flags & STK_Arena) return p->zStack[i];
  int n = std::max(p->aStack[i].n, 0);
  char* z = n < INT32_MAX ? static_cast<char*>(velmoVmSortAlloc(p, n + 1)) : nullptr;
  if (z == nullptr) return nullptr;
  memcpy(z, p->zStack[i], static_cast<size_t>(n));
  z[n] = 0;
  return z;
}

static int opSortPut(Vm* p, int pc) {
  if (!has(p, 2)) return tooFew(p, pc);
  int nos = p->tos - 1;
  StackEntry* pKey = &p->aStack[p->tos];
  StackEntry* pData = &p->aStack[nos];
  if (!sortable(pKey) || !sortable(pData) ||
      !((pKey->flags & STK_SortKey) || velmoVmSortKeyOk(p->zStack[p->tos], pKey->n))) {
    return illegal(p, pc);
  }
  SortEntry* pSorter = static_cast<SortEntry*>(velmoVmSortAlloc(p, sizeof(SortEntry)));
  char* zKey = pSorter != nullptr ? sortText(p, p->tos) : nullptr;
  char* zData = zKey != nullptr ? sortText(p, nos) : nullptr;
  if (zData == nullptr) return abortWith(p, VELMO_NO_MEMORY);
  pSorter->nKey = pKey->n;
  pSorter->zKey = zKey;
  pSorter->nData = pData->n;
  pSorter->pData = zData;
  pSorter->pNext = p->pSort;
  p->pSort = pSorter;
  velmoVmPop(p, 2);
  return VELMO_OK;
}

static int opSortNext(Vm* p, bool* pJump) {
  SortEntry* pSorter = p->pSort;
  if (pSorter == nullptr) {
    *pJump = true;
    return VELMO_OK;
  }
  p->pSort = pSorter->pNext;
  return pushArena(p, pSorter->pData, pSorter->nData);
}

// Delivers one row: offset, callback, limit. *pJump when the limit runs out.
static int deliverRow(Vm* p, int nCol, char** azValue, bool* pJump);

static int opSortCallback(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 1)) return tooFew(p, pc);
  StackEntry* pE = &p->aStack[p->tos];
  if (!sortable(pE) || !velmoVmSortRecordOk(p->zStack[p->tos], pE->n, pOp->p1)) {
    return illegal(p, pc);
  }
  int rc = deliverRow(p, pOp->p1, reinterpret_cast<char**>(p->zStack[p->tos]), pJump);
  velmoVmPop(p, 1);
  return rc;
}

// MakeRecord, MakeKey, MakeIdxKey, SortMakeRec, SortMakeKey.
static int opMake(Vm* p, const VmOp* pOp, int pc) {
  int nField = pOp->p1;
  const char* zDir = nullptr;
  if (pOp->opcode == OP_SortMakeKey) {
    if (!p3Text(pOp, &zDir)) return illegal(p, pc);
    nField = zDir != nullptr ? static_cast<int>(strlen(zDir)) : 0;
  }
  if (nField < 0) return illegal(p, pc);
  bool withRecno = pOp->opcode == OP_MakeIdxKey;
  if (!has(p, nField + (withRecno ? 1 : 0))) return tooFew(p, pc);
  char* z = nullptr;
  int n = 0;
  int rc = VELMO_OK;
  switch (pOp->opcode) {
    case OP_MakeRecord:
      rc = velmoVmMakeRecord(p, nField, &z, &n);
      break;
    case OP_SortMakeRec:
      rc = velmoVmMakeSortRecord(p, nField, &z, &n);
      break;
    case OP_SortMakeKey:
      rc = velmoVmMakeSortKey(p, zDir, nField, &z, &n);
      break;
    default:
      rc = velmoVmMakeIndexKey(p, nField, withRecno, &z, &n);
      break;
  }
  if (rc != VELMO_OK) return abortWith(p, rc);
  bool keep = (pOp->opcode == OP_MakeKey || withRecno) && pOp->p2 != 0;
  if (!keep) velmoVmPop(p, nField + (withRecno ? 1 : 0));
  if (pOp->opcode != OP_SortMakeRec && pOp->opcode != OP_SortMakeKey) return pushDyn(p, z, n);
  rc = pushArena(p, z, n);
  if (rc == VELMO_OK && pOp->opcode == OP_SortMakeKey) p->aStack[p->tos].flags |= STK_SortKey;
  return rc;
}

static int opIncrKey(Vm* p, int pc) {
  if (!has(p, 1)) return tooFew(p, pc);
  velmoVmStringify(p, p->tos);
  StackEntry* pE = &p->aStack[p->tos];
  if (pE->n <= 0) return VELMO_OK;
  // The last byte is usually the key's NUL and stops being one: the key moves to a private heap
  // block of n + 1 bytes, whose extra zero byte keeps it readable as a C string.
  char* zNew = static_cast<char*>(velmoMemAlloc(pE->n + 1));
  if (zNew == nullptr) return abortWith(p, VELMO_NO_MEMORY);
  memcpy(zNew, p->zStack[p->tos], static_cast<size_t>(pE->n));
  zNew[pE->n - 1]++;
  velmoVmSetDyn(p, p->tos, zNew, pE->n);
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// COPY input

static int opFileOpen(Vm* p, const VmOp* pOp, int pc) {
  const char* zName = nullptr;
  if (!p3Text(pOp, &zName) || zName == nullptr) return illegal(p, pc);
  velmoVmFileClose(p);
  if (velmoNoCaseCmp(zName, "stdin") == 0) {
    p->pFile = stdin;
  } else {
    p->pFile = fopen(zName, "r");
  }
  if (p->pFile == nullptr) {
    setMessage(p, "unable to open file: ", zName);
    return VELMO_LOGIC;
  }
  return VELMO_OK;
}

static int opFileRead(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  const char* zDelim = nullptr;
  if (!p3Text(pOp, &zDelim) || pOp->p1 > VELMO_VM_MAX_SLOT) return illegal(p, pc);
  if (p->pFile == nullptr || pOp->p1 <= 0) {
    *pJump = true;
    return VELMO_OK;
  }
  bool end = false;
  int rc = velmoVmFileRead(p, pOp->p1, zDelim, &end);
  if (rc != VELMO_OK) return abortWith(p, rc);
  *pJump = end;
  return VELMO_OK;
}

static int opFileColumn(Vm* p, const VmOp* pOp) {
  int i = pOp->p1;
  if (!p->lineRead || i < 0 || i >= p->nField || p->azField[i] == nullptr) return pushNull(p);
  return pushCopy(p, p->azField[i], static_cast<int>(strlen(p->azField[i])) + 1);
}

// ---------------------------------------------------------------------------------------------
// Aggregator and sets

// The current group, or the first one (made with the one-byte empty key when there is none).
static int aggCurrent(Vm* p, AggGroup** ppGroup) {
  Aggregator* pAgg = &p->agg;
  if (pAgg->pCurrent == nullptr) {
    HashElem* e = velmoHashFirst(&pAgg->hash);
    if (e != nullptr) {
      pAgg->pCurrent = static_cast<AggGroup*>(velmoHashData(e));
    } else {
      int rc = velmoVmAggNewGroup(pAgg, "", 1);
      if (rc != VELMO_OK) return abortWith(p, rc);
    }
  }
  *ppGroup = pAgg->pCurrent;
  return VELMO_OK;
}

static int opAggReset(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p2 < 0 || pOp->p2 > VELMO_VM_MAX_SLOT) return illegal(p, pc);
  velmoVmAggReset(&p->agg);
  velmoHashSetup(&p->agg.hash, VELMO_HASH_BINARY, 0);
  p->agg.apFunc =
      static_cast<FuncDef**>(velmoMemAlloc(pOp->p2 * static_cast<int>(sizeof(FuncDef*))));
  if (p->agg.apFunc == nullptr) return abortWith(p, VELMO_NO_MEMORY);
  p->agg.nMem = pOp->p2;
  return VELMO_OK;
}

static int opAggFocus(Vm* p, int pc, bool* pJump) {
  if (!has(p, 1)) return tooFew(p, pc);
  velmoVmStringify(p, p->tos);
  const char* zKey = p->zStack[p->tos];
  int nKey = p->aStack[p->tos].n;
  AggGroup* pGroup = static_cast<AggGroup*>(velmoHashLookup(&p->agg.hash, zKey, nKey));
  int rc = VELMO_OK;
  if (pGroup != nullptr) {
    p->agg.pCurrent = pGroup;
    *pJump = true;
  } else {
    rc = velmoVmAggNewGroup(&p->agg, zKey, nKey);
    if (rc != VELMO_OK) rc = abortWith(p, rc);
  }
  velmoVmPop(p, 1);
  return rc;
}

static int opAggSet(Vm* p, const VmOp* pOp, int pc) {
  if (!has(p, 1)) return tooFew(p, pc);
  AggGroup* pGroup = nullptr;
  int rc = aggCurrent(p, &pGroup);
  if (rc != VELMO_OK) return rc;
  if (pOp->p2 >= 0 && pOp->p2 < p->agg.nMem) {
    rc = storeTos(p, &pGroup->aMem[pOp->p2], true);
    if (rc != VELMO_OK) return abortWith(p, rc);
  }
  velmoVmPop(p, 1);
  return VELMO_OK;
}

static int opAggGet(Vm* p, const VmOp* pOp) {
  AggGroup* pGroup = nullptr;
  int rc = aggCurrent(p, &pGroup);
  if (rc != VELMO_OK) return rc;
  if (pOp->p2 < 0 || pOp->p2 >= p->agg.nMem) return pushNull(p);
  return pushCell(p, &pGroup->aMem[pOp->p2]);
}

static int opAggInit(Vm* p, const VmOp* pOp, int pc) {
  FuncDef* pFunc = p3Func(pOp);
  if (pOp->p2 < 0 || pOp->p2 >= p->agg.nMem || pFunc == nullptr) return illegal(p, pc);
  p->agg.apFunc[pOp->p2] = pFunc;
  return VELMO_OK;
}

static int opAggFunc(Vm* p, const VmOp* pOp, int pc) {
  int nArg = pOp->p2;
  FuncDef* pFunc = p3Func(pOp);
  if (nArg < 0 || pFunc == nullptr || pFunc->xStep == nullptr) return illegal(p, pc);
  if (!has(p, nArg + 1)) return tooFew(p, pc);
  StackEntry* pTop = &p->aStack[p->tos];
  AggGroup* pGroup = p->agg.pCurrent;
  if (pTop->flags != STK_Int || pTop->i < 0 || pTop->i >= p->agg.nMem || pGroup == nullptr) {
    return illegal(p, pc);
  }
  int iCell = pTop->i;
  MemCell* pCell = &pGroup->aMem[iCell];
  int first = p->tos - nArg;
  for (int i = first; i < p->tos; i++) {
    if (!(p->aStack[i].flags & STK_Null)) velmoVmStringify(p, i);
  }
  if (!(pCell->s.flags & STK_Agg)) {
    velmoVmReleaseCell(pCell);
    memset(&pCell->s, 0, sizeof pCell->s);
  }
  velmo_fn_context ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.pFunc = pFunc;
  ctx.s.flags = STK_Null;
  ctx.pAgg = pCell->z;
  ctx.zAggBuf = pCell->s.z;
  ctx.isStep = true;
  ctx.cnt = ++pCell->s.i;
  pFunc->xStep(&ctx, nArg, const_cast<const char**>(p->zStack + first));
  pCell->z = static_cast<char*>(ctx.pAgg);
  pCell->s.flags = STK_Agg;
  velmoVmFnRelease(&ctx);  // a step function sets no result; drop one it set anyway
  // A cell that got no AggInit still needs its finalize to release the context.
  if (p->agg.apFunc[iCell] == nullptr) p->agg.apFunc[iCell] = pFunc;
  velmoVmPop(p, nArg + 1);
  return ctx.isError ? VELMO_LOGIC : VELMO_OK;
}

static int opAggNext(Vm* p, bool* pJump) {
  Aggregator* pAgg = &p->agg;
  pAgg->pSearch =
      pAgg->pSearch == nullptr ? velmoHashFirst(&pAgg->hash) : velmoHashNext(pAgg->pSearch);
  if (pAgg->pSearch == nullptr) {
    *pJump = true;
    return VELMO_OK;
  }
  AggGroup* pGroup = static_cast<AggGroup*>(velmoHashData(pAgg->pSearch));
  pAgg->pCurrent = pGroup;
  for (int i = 0; i < pAgg->nMem; i++) {
    if (pAgg->apFunc[i] != nullptr) velmoVmAggFinalize(&pGroup->aMem[i], pAgg->apFunc[i]);
  }
  return VELMO_OK;
}

static char kSetMember;  // the data of every set element

static int opSetInsert(Vm* p, const VmOp* pOp, int pc) {
  const char* zText = nullptr;
  if (pOp->p1 < 0 || pOp->p1 >= VELMO_VM_MAX_SLOT || !p3Text(pOp, &zText)) return illegal(p, pc);
  if (zText == nullptr && !has(p, 1)) return tooFew(p, pc);
  if (pOp->p1 >= p->nSet) {
    int nNew = pOp->p1 + 1;
    Hash* aNew =
        static_cast<Hash*>(velmoMemRealloc(p->aSet, nNew * static_cast<int>(sizeof(Hash))));
    if (aNew == nullptr) return abortWith(p, VELMO_NO_MEMORY);
    for (int i = p->nSet; i < nNew; i++) velmoHashSetup(&aNew[i], VELMO_HASH_BINARY, 1);
    p->aSet = aNew;
    p->nSet = nNew;
  }
  const char* zKey = zText;
  int nKey = zText != nullptr ? static_cast<int>(strlen(zText)) + 1 : 0;
  if (zText == nullptr) {
    velmoVmStringify(p, p->tos);
    zKey = p->zStack[p->tos];
    nKey = p->aStack[p->tos].n;
  }
  Hash* pSet = &p->aSet[pOp->p1];
  int rc = VELMO_OK;
  if (velmoHashLookup(pSet, zKey, nKey) == nullptr &&
      velmoHashPut(pSet, zKey, nKey, &kSetMember) != nullptr) {
    rc = abortWith(p, VELMO_NO_MEMORY);
  }
  if (zText == nullptr) velmoVmPop(p, 1);
  return rc;
}

static int opSetFound(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 1)) return tooFew(p, pc);
  velmoVmStringify(p, p->tos);
  if (pOp->p1 >= 0 && pOp->p1 < p->nSet) {
    bool found =
        velmoHashLookup(&p->aSet[pOp->p1], p->zStack[p->tos], p->aStack[p->tos].n) != nullptr;
    *pJump = pOp->opcode == OP_SetFound ? found : !found;
  }
  velmoVmPop(p, 1);
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Rows

static int ensureColumnNames(Vm* p, int n) {
  if (n <= p->nColName && p->azColName != nullptr) return VELMO_OK;
  char** azNew =
      static_cast<char**>(velmoMemRealloc(p->azColName, (n + 1) * static_cast<int>(sizeof(char*))));
  if (azNew == nullptr) return abortWith(p, VELMO_NO_MEMORY);
  int nOld = p->azColName != nullptr ? p->nColName : 0;
  for (int i = nOld; i < n; i++) azNew[i] = const_cast<char*>("");
  azNew[n] = nullptr;
  p->azColName = azNew;
  p->nColName = n;
  return VELMO_OK;
}

static int deliverRow(Vm* p, int nCol, char** azValue, bool* pJump) {
  if (p->xCallback == nullptr) return VELMO_OK;
  if (p->iOffset > 0) {
    p->iOffset--;
    return VELMO_OK;
  }
  int rc = ensureColumnNames(p, nCol);
  if (rc != VELMO_OK) return rc;
  if (p->xCallback(p->pCbArg, nCol, azValue, p->azColName) != 0) rc = callbackAbort(p);
  p->nCallback++;
  if (p->iLimit > 0 && --p->iLimit == 0) *pJump = true;
  return rc;
}

static int opColumnCount(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p1 < 0 || pOp->p1 > VELMO_VM_MAX_SLOT) return illegal(p, pc);
  velmoMemFree(p->azColName);
  p->azColName = nullptr;
  p->nColName = 0;
  p->nCallback = 0;
  return ensureColumnNames(p, pOp->p1);
}

static int opColumnName(Vm* p, const VmOp* pOp, int pc) {
  const char* zName = nullptr;
  if (pOp->p1 < 0 || pOp->p1 >= VELMO_VM_MAX_SLOT || !p3Text(pOp, &zName)) return illegal(p, pc);
  int rc = ensureColumnNames(p, pOp->p1 + 1 > p->nColName ? pOp->p1 + 1 : p->nColName);
  if (rc != VELMO_OK) return rc;
  p->azColName[pOp->p1] = const_cast<char*>(zName != nullptr ? zName : "");
  p->nCallback = 0;
  return VELMO_OK;
}

static int opCallback(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  int nCol = pOp->p1;
  if (nCol < 0) return illegal(p, pc);
  if (!has(p, nCol)) return tooFew(p, pc);
  if (velmoVmGrowStack(p, p->tos + 1) != VELMO_OK) return abortWith(p, VELMO_NO_MEMORY);
  int first = p->tos - nCol + 1;
  for (int i = first; i <= p->tos; i++) {
    if (p->aStack[i].flags & STK_Null) {
      p->zStack[i] = nullptr;
    } else {
      velmoVmStringify(p, i);
    }
  }
  p->zStack[p->tos + 1] = nullptr;
  int rc = deliverRow(p, nCol, p->zStack + first, pJump);
  velmoVmPop(p, nCol);
  return rc;
}

static int opNullCallback(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p1 < 0) return illegal(p, pc);
  if (p->xCallback == nullptr) return VELMO_OK;
  int rc = VELMO_OK;
  if (p->nCallback == 0) {
    rc = ensureColumnNames(p, pOp->p1);
    if (rc != VELMO_OK) return rc;
    if (p->xCallback(p->pCbArg, pOp->p1, nullptr, p->azColName) != 0) rc = callbackAbort(p);
  }
  p->nCallback++;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Stack

static int opDup(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p1 < 0) return illegal(p, pc);
  if (!has(p, pOp->p1 + 1)) return tooFew(p, pc);
  int from = p->tos - pOp->p1;
  int rc = pushNull(p);
  if (rc != VELMO_OK) return rc;
  StackEntry* pFrom = &p->aStack[from];
  StackEntry* pTo = &p->aStack[p->tos];
  if ((pFrom->flags & STK_Str) && !(pFrom->flags & STK_Static)) {
    // Heap and short texts are copied: a borrowed pointer could outlive its source once Pull or
    // Push reorders the stack.
    rc = velmoVmSetText(p, p->tos, p->zStack[from], pFrom->n);
    if (rc != VELMO_OK) return abortWith(p, rc);
    pTo->flags |= pFrom->flags & (STK_Int | STK_Real);
    pTo->i = pFrom->i;
    pTo->r = pFrom->r;
  } else {
    *pTo = *pFrom;
    p->zStack[p->tos] = p->zStack[from];
  }
  return VELMO_OK;
}

static int opPull(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p1 < 0) return illegal(p, pc);
  if (!has(p, pOp->p1 + 1)) return tooFew(p, pc);
  int from = p->tos - pOp->p1;
  StackEntry saved = p->aStack[from];
  char* zSaved = p->zStack[from];
  for (int i = from; i < p->tos; i++) {
    p->aStack[i] = p->aStack[i + 1];
    p->zStack[i] = velmoVmOwnText(&p->aStack[i]) ? p->aStack[i].z : p->zStack[i + 1];
  }
  p->aStack[p->tos] = saved;
  p->zStack[p->tos] = velmoVmOwnText(&saved) ? p->aStack[p->tos].z : zSaved;
  return VELMO_OK;
}

static int opPush(Vm* p, const VmOp* pOp, int pc) {
  if (pOp->p1 < 0) return illegal(p, pc);
  if (!has(p, pOp->p1 + 1)) return tooFew(p, pc);
  int to = p->tos - pOp->p1;
  if (to != p->tos) {
    velmoVmRelease(p, to);
    p->aStack[to] = p->aStack[p->tos];
    p->zStack[to] = velmoVmOwnText(&p->aStack[to]) ? p->aStack[to].z : p->zStack[p->tos];
    p->zStack[p->tos] = nullptr;
    p->aStack[p->tos].flags = STK_Null;  // its text now belongs to entry `to`
  }
  velmoVmPop(p, 1);
  return VELMO_OK;
}

static int opMustBeInt(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 1)) return tooFew(p, pc);
  StackEntry* pE = &p->aStack[p->tos];
  bool ok = true;
  if (pE->flags & STK_Int) {
    // kept
  } else if (pE->flags & STK_Real) {
    int32_t v = velmoVmRealToInt(pE->r);
    ok = static_cast<double>(v) == pE->r;
    if (ok) pE->i = v;
  } else if (pE->flags & STK_Str) {
    ok = velmoVmIsInteger(p->zStack[p->tos]);
    if (ok) pE->i = velmoVmAtoi(p->zStack[p->tos]);
  } else {
    ok = false;
  }
  if (!ok) {
    if (pOp->p2 == 0) return abortWith(p, VELMO_TYPE_MISMATCH);
    *pJump = true;
    return VELMO_OK;
  }
  velmoVmRelease(p, p->tos);
  pE->flags = STK_Int;
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic, comparison, text

// Replaces NOS by a result and pops TOS.
static void setIntResult(Vm* p, int32_t v) {
  velmoVmPop(p, 1);
  velmoVmRelease(p, p->tos);
  p->aStack[p->tos].i = v;
  p->aStack[p->tos].flags = STK_Int;
}

static void setRealResult(Vm* p, double r) {
  velmoVmPop(p, 1);
  velmoVmRelease(p, p->tos);
  p->aStack[p->tos].r = r;
  p->aStack[p->tos].flags = STK_Real;
}

static void setNullResult(Vm* p) {
  velmoVmPop(p, 1);
  velmoVmRelease(p, p->tos);
  p->aStack[p->tos].flags = STK_Null;
}

// Add, Subtract, Multiply, Divide, Remainder. Integers wrap in 32 bits; the two quotients that
// do not fit (INT_MIN / -1 and INT_MIN % -1) give INT_MIN and 0.
static int opArith(Vm* p, const VmOp* pOp, int pc) {
  if (!has(p, 2)) return tooFew(p, pc);
  int tos = p->tos;
  int nos = tos - 1;
  if ((p->aStack[tos].flags & STK_Int) && (p->aStack[nos].flags & STK_Int)) {
    int32_t a = p->aStack[tos].i;
    int32_t b = p->aStack[nos].i;
    uint32_t ua = static_cast<uint32_t>(a);
    uint32_t ub = static_cast<uint32_t>(b);
    switch (pOp->opcode) {
      case OP_Add:
        setIntResult(p, static_cast<int32_t>(ub + ua));
        break;
      case OP_Subtract:
        setIntResult(p, static_cast<int32_t>(ub - ua));
        break;
      case OP_Multiply:
        setIntResult(p, static_cast<int32_t>(ub * ua));
        break;
      case OP_Divide:
        if (a == 0) {
          setNullResult(p);
        } else {
          setIntResult(p, a == -1 ? static_cast<int32_t>(0u - ub) : b / a);
        }
        break;
      default:
        if (a == 0) {
          setNullResult(p);
        } else {
          setIntResult(p, a == -1 ? 0 : b % a);
        }
        break;
    }
    return VELMO_OK;
  }
  velmoVmRealify(p, tos);
  velmoVmRealify(p, nos);
  double a = p->aStack[tos].r;
  double b = p->aStack[nos].r;
  switch (pOp->opcode) {
    case OP_Add:
      setRealResult(p, b + a);
      break;
    case OP_Subtract:
      setRealResult(p, b - a);
      break;
    case OP_Multiply:
      setRealResult(p, b * a);
      break;
    case OP_Divide:
      if (a == 0.0) {
        setNullResult(p);
      } else {
        setRealResult(p, b / a);
      }
      break;
    default: {
      int32_t ia = velmoVmRealToInt(a);
      int32_t ib = velmoVmRealToInt(b);
      if (ia == 0) {
        setNullResult(p);
      } else {
        setRealResult(p, ia == -1 ? 0.0 : static_cast<double>(ib % ia));
      }
      break;
    }
  }
  return VELMO_OK;
}

// BitAnd, BitOr, ShiftLeft, ShiftRight, And, Or: both made integers.
static int opIntBinary(Vm* p, const VmOp* pOp, int pc) {
  if (!has(p, 2)) return tooFew(p, pc);
  velmoVmIntegerify(p, p->tos);
  velmoVmIntegerify(p, p->tos - 1);
  int32_t a = p->aStack[p->tos].i;
  int32_t b = p->aStack[p->tos - 1].i;
  uint32_t shift = static_cast<uint32_t>(b) & 31;
  int32_t v = 0;
  switch (pOp->opcode) {
    case OP_BitAnd:
      v = b & a;
      break;
    case OP_BitOr:
      v = b | a;
      break;
    case OP_ShiftLeft:
      v = static_cast<int32_t>(static_cast<uint32_t>(a) << shift);
      break;
    case OP_ShiftRight:
      // Arithmetic shift spelled out: the complement of a negative value shifts as unsigned.
      v = a < 0 ? static_cast<int32_t>(~(~static_cast<uint32_t>(a) >> shift))
                : static_cast<int32_t>(static_cast<uint32_t>(a) >> shift);
      break;
    case OP_And:
      v = (a != 0 && b != 0) ? 1 : 0;
      break;
    default:  // OP_Or
      v = (a != 0 || b != 0) ? 1 : 0;
      break;
  }
  setIntResult(p, v);
  return VELMO_OK;
}

// AbsValue, Negative: integers stay integers (wrapping), anything else becomes a real.
static int opSign(Vm* p, const VmOp* pOp, int pc) {
  if (!has(p, 1)) return tooFew(p, pc);
  StackEntry* pE = &p->aStack[p->tos];
  if (pE->flags & STK_Int) {
    int32_t v = pE->i;
    if (pOp->opcode == OP_Negative || v < 0)
      v = static_cast<int32_t>(0u - static_cast<uint32_t>(v));
    velmoVmRelease(p, p->tos);
    pE->i = v;
    pE->flags = STK_Int;
  } else {
    velmoVmRealify(p, p->tos);
    double r = pE->r;
    r = pOp->opcode == OP_Negative ? -r : (r < 0 ? -r : r);
    velmoVmRelease(p, p->tos);
    pE->r = r;
    pE->flags = STK_Real;
  }
  return VELMO_OK;
}

static int opIntUnary(Vm* p, const VmOp* pOp, int pc) {
  if (!has(p, 1)) return tooFew(p, pc);
  velmoVmIntegerify(p, p->tos);
  int32_t* pV = &p->aStack[p->tos].i;
  switch (pOp->opcode) {
    case OP_AddImm:
      *pV = static_cast<int32_t>(static_cast<uint32_t>(*pV) + static_cast<uint32_t>(pOp->p1));
      break;
    case OP_BitNot:
      *pV = ~*pV;
      break;
    default:  // OP_Not
      *pV = *pV == 0 ? 1 : 0;
      break;
  }
  return VELMO_OK;
}

// Eq, Ne, Lt, Le, Gt, Ge: NOS against TOS.
static int opCompare(Vm* p, const VmOp* pOp, int pc, bool* pJump) {
  if (!has(p, 2)) return tooFew(p, pc);
  int tos = p->tos;
  int nos = tos - 1;
  uint32_t ft = p->aStack[tos].flags;
  uint32_t fn = p->aStack[nos].flags;
  if ((ft & STK_Int) && !(fn & STK_Int) && (fn & STK_Str) && velmoVmIsInteger(p->zStack[nos])) {
    velmoVmIntegerify(p, nos);
  } else if ((fn & STK_Int) && !(ft & STK_Int) && (ft & STK_Str) &&
             velmoVmIsInteger(p->zStack[tos])) {
    velmoVmIntegerify(p, tos);
  }
  int c = 0;
  if ((p->aStack[tos].flags & STK_Int) && (p->aStack[nos].flags & STK_Int)) {
    int32_t a = p->aStack[tos].i;
    int32_t b = p->aStack[nos].i;
    c = b < a ? -1 : b > a ? 1 : 0;
  } else {
    velmoVmStringify(p, tos);
    velmoVmStringify(p, nos);
    c = velmoValueCmp(p->zStack[nos], p->zStack[tos]);
  }
  switch (pOp->opcode) {
    case OP_Eq:
      *pJump = c == 0;
      break;
    case OP_Ne:
      *pJump = c != 0;
      break;
    case OP_Lt:
      *pJump = c < 0;
      break;
    case OP_Le:
      *pJump = c <= 0;
      break;
    case OP_Gt:
      *pJump = c > 0;
      break;
    default:  // OP_Ge
      *pJump = c >= 0;
      break;
  }
  velmoVmPop(p, 2);
  return VELMO_OK;
}

static int opConcat(Vm* p, const VmOp* pOp, int pc) {
  const char* zSep = nullptr;
  int nField = pOp->p1;
  if (nField < 0 || !p3Text(pOp, &zSep)) return illegal(p, pc);
  if (!has(p, nField)) return tooFew(p, pc);
  int nSep = zSep != nullptr ? static_cast<int>(strlen(zSep)) : 0;
  int first = p->tos - nField + 1;
  int64_t nByte = 1;
  for (int i = first; i <= p->tos; i++) {
    if (i > first) nByte += nSep;
    if (p->aStack[i].flags & STK_Null) continue;
    velmoVmStringify(p, i);
    nByte += static_cast<int64_t>(strlen(p->zStack[i]));
  }
  if (nByte > VELMO_VM_MAX_ROW) return abortWith(p, VELMO_ROW_TOO_BIG);
  char* z = static_cast<char*>(velmoMemAlloc(static_cast<int>(nByte)));
  if (z == nullptr) return abortWith(p, VELMO_NO_MEMORY);
  int j = 0;
  for (int i = first; i <= p->tos; i++) {
    if (i > first && nSep > 0) {
      memcpy(z + j, zSep, nSep);
      j += nSep;
    }
    if (p->aStack[i].flags & STK_Null) continue;
    int len = static_cast<int>(strlen(p->zStack[i]));
    memcpy(z + j, p->zStack[i], len);
    j += len;
  }
  z[j] = 0;
  if (pOp->p2 == 0) velmoVmPop(p, nField);
  return pushDyn(p, z, j + 1);
}

static int opFunction(Vm* p, const VmOp* pOp, int pc) {
  int nArg = pOp->p1;
  FuncDef* pFunc = p3Func(pOp);
  if (nArg < 0 || pFunc == nullptr || pFunc->xFunc == nullptr) return illegal(p, pc);
  if (!has(p, nArg)) return tooFew(p, pc);
  if (velmoVmGrowStack(p, p->tos + 1) != VELMO_OK) return abortWith(p, VELMO_NO_MEMORY);
  int first = p->tos - nArg + 1;
  for (int i = first; i <= p->tos; i++) {
    if (!(p->aStack[i].flags & STK_Null)) velmoVmStringify(p, i);
  }
  velmo_fn_context ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.pFunc = pFunc;
  ctx.s.flags = STK_Null;
  pFunc->xFunc(&ctx, nArg, const_cast<const char**>(p->zStack + first));
  // A context asked for outside an aggregate lives for this call only.
  velmoMemFree(ctx.pAgg);
  velmoVmPop(p, nArg);
  int rc = pushNull(p);
  if (rc != VELMO_OK) {
    velmoVmFnRelease(&ctx);
    return rc;
  }
  StackEntry* pE = &p->aStack[p->tos];
  *pE = ctx.s;
  if (ctx.s.flags & STK_Str) {
    p->zStack[p->tos] = (ctx.s.flags & STK_Dyn) ? ctx.z : pE->z;
  }
  if (ctx.isError) {
    setMessage(p, (ctx.s.flags & STK_Str) ? p->zStack[p->tos] : "user function error");
    return VELMO_LOGIC;
  }
  return VELMO_OK;
}

// ---------------------------------------------------------------------------------------------
// The run

// The stack's arrays stay for the next run of the same program (a kept program runs again and
// again); velmoVmDelete frees them.
void velmoVmCleanup(Vm* p) {
  if (p->aStack != nullptr) {
    while (p->tos >= 0) velmoVmPop(p, 1);
  }
  p->tos = -1;
  velmoMemFree(p->azColName);
  p->azColName = nullptr;
  p->nColName = 0;
  // The cursor slots stay allocated, all closed, for the program's next run.
  for (int i = 0; i < p->nCursor; i++) closeCursor(&p->aCsr[i]);
  velmoVmListReset(p);
  velmoVmSortReset(p);
  velmoVmFileClose(p);
  velmoMemFree(p->azField);
  velmoMemFree(p->zLine);
  p->azField = nullptr;
  p->zLine = nullptr;
  p->nField = 0;
  p->nLineAlloc = 0;
  p->lineRead = false;
  for (int i = 0; i < p->nMem; i++) velmoVmReleaseCell(&p->aMem[i]);
  velmoMemFree(p->aMem);
  p->aMem = nullptr;
  p->nMem = 0;
  velmoVmAggReset(&p->agg);
  for (int i = 0; i < p->nSet; i++) velmoHashReset(&p->aSet[i]);
  velmoMemFree(p->aSet);
  p->aSet = nullptr;
  p->nSet = 0;
  velmoVmSortFreeArena(p);  // last: entries, cells and groups above may have pointed into it
}

// Rolls back both B-trees and the catalog's uncommitted changes; the BEGIN transaction is over.
static void rollbackAll(Vm* p) {
  velmo* db = p->db;
  (void)velmoBtRollback(p->pBt);  // the run's own code is what the caller sees
  if (db->pTempBtree != nullptr) (void)velmoBtRollback(db->pTempBtree);
  rollbackSchema(p);
  db->defaultConflict = VELMO_CONFLICT_DEFAULT;
  db->flags &= ~VELMO_TransOpen;
}

// True when the storage layer rolled the transaction of pBt back by itself after a failure.
static bool lostByStorage(Btree* pBt) {
  return pBt != nullptr && pBt->inWrite && !velmopager_in_write(pBt->pPager);
}

// Settles the transaction after a failed run by its error action. A transaction the storage
// layer has already rolled back cannot be kept or partly undone: it is rolled back whatever the
// action, and the connection learns that it is over.
static void settleFailure(Vm* p) {
  velmo* db = p->db;
  // A BEGIN transaction that the B-tree has ended (a failed clear or commit rolls back) is over
  // as well.
  bool lost = lostByStorage(p->pBt) || lostByStorage(db->pTempBtree) ||
              ((db->flags & VELMO_TransOpen) && !p->pBt->inWrite);
  int action = p->errorAction;
  if (lost || action == VELMO_CONFLICT_ROLLBACK ||
      (action == VELMO_CONFLICT_ABORT && p->undoTransOnError)) {
    rollbackAll(p);
  } else if (action == VELMO_CONFLICT_ABORT) {
    int rc = velmoBtRollbackCheckpoint(p->pBt);
    if (db->pTempBtree != nullptr) {
      int rc2 = velmoBtRollbackCheckpoint(db->pTempBtree);
      if (rc == VELMO_OK) rc = rc2;
    }
    // A checkpoint that cannot be undone leaves the enclosing transaction in doubt.
    if (rc != VELMO_OK) rollbackAll(p);
  } else if (p->undoTransOnError) {
    int rc = VELMO_OK;
    Btree* pTemp = db->pTempBtree;
    if (pTemp != nullptr && pTemp->inWrite) rc = velmoBtCommit(pTemp);
    if (p->pBt->inWrite) {
      int rc2 = velmoBtCommit(p->pBt);
      if (rc == VELMO_OK) rc = rc2;
    }
    if (rc == VELMO_OK) {
      commitSchema(p);
    } else {
      rollbackAll(p);  // a failed commit has rolled the data back; the catalog follows
    }
    db->defaultConflict = VELMO_CONFLICT_DEFAULT;
    db->flags &= ~VELMO_TransOpen;
  }
}

// The code the run reports: a B-tree's refusal after the storage layer rolled the transaction
// back by itself shows the failure that caused it.
static int reportedCode(Vm* p, int rc) {
  if (rc != VELMO_QUERY_ABORT || p->abortByCallback) return rc;
  int rcCause = velmopager_self_rollback_code(p->pBt->pPager);
  if (rcCause == VELMO_OK && p->db->pTempBtree != nullptr) {
    rcCause = velmopager_self_rollback_code(p->db->pTempBtree->pPager);
  }
  return rcCause != VELMO_OK ? rcCause : rc;
}

// Reports an opcode outside 1..VELMO_VM_N_OPCODE.
[[gnu::noinline]] static int unknownOpcode(Vm* p, const VmOp* pOp) {
  char zNum[16];
  snprintf(zNum, sizeof zNum, "%d", pOp->opcode);
  setMessage(p, "unknown opcode ", zNum);
  return VELMO_FLAW;
}

// Runs the program from its first instruction until an instruction fails, the program ends or a
// jump leaves it, and returns the code. Made twice, so that a run without a trace tests for none.
// The switch's default takes the numbers that are no opcode; an opcode without its case still
// fails the build.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch-enum"
template <bool kTraced>
static int runProgram(Vm* p, int rc) {
  velmo* db = p->db;
  // The program does not change while it runs.
  const int nOp = p->nOp;
  VmOp* const aOp = p->aOp;
  for (int pc = 0; rc == VELMO_OK && pc < nOp; pc++) {
    if (db->flags & VELMO_StopRequest) {
      db->flags &= ~VELMO_StopRequest;
      setMessage(p, "interrupt");
      rc = VELMO_INTERRUPTED;
      break;
    }
    if constexpr (kTraced) velmoVmTraceOp(p, pc);
    VmOp* pOp = &aOp[pc];
    bool jump = false;
    switch (static_cast<VmOpcode>(pOp->opcode)) {
      case OP_Transaction:
        rc = opTransaction(p);
        break;
      case OP_Checkpoint:
        rc = opCheckpoint(p);
        break;
      case OP_Commit:
        rc = opCommit(p);
        break;
      case OP_Rollback:
        rc = opRollback(p);
        break;
      case OP_ReadCookie:
      case OP_SetCookie:
      case OP_VerifyCookie:
        rc = opCookie(p, pOp, pc);
        break;
      case OP_Open:
      case OP_OpenWrite:
      case OP_OpenAux:
      case OP_OpenWrAux:
        rc = opOpen(p, pOp, pc);
        break;
      case OP_OpenTemp:
        rc = opOpenTemp(p, pOp, pc);
        break;
      case OP_Close:
        if (pOp->p1 >= 0 && pOp->p1 < p->nCursor) closeCursor(&p->aCsr[pOp->p1]);
        break;
      case OP_MoveTo:
        rc = opMoveTo(p, pOp, pc, &jump);
        break;
      case OP_NewRecno:
        rc = opNewRecno(p, pOp);
        break;
      case OP_PutIntKey:
      case OP_PutStrKey:
        rc = opPutKey(p, pOp, pc);
        break;
      case OP_Distinct:
      case OP_Found:
      case OP_NotFound:
        rc = opFound(p, pOp, pc, &jump);
        break;
      case OP_IsUnique:
        rc = opIsUnique(p, pOp, pc, &jump);
        break;
      case OP_NotExists:
        rc = opNotExists(p, pOp, pc, &jump);
        break;
      case OP_Delete: {
        VmCursor* pC = nullptr;
        rc = cursorAt(p, pOp->p1, &pC);
        if (rc == VELMO_OK && pC != nullptr) rc = velmoBtDelete(pC->pCursor);
        if (pOp->p2 != 0) db->nChange++;
        break;
      }
      case OP_Column:
        rc = opColumn(p, pOp);
        break;
      case OP_KeyAsData: {
        VmCursor* pC = nullptr;
        rc = cursorAt(p, pOp->p1, &pC);
        if (pC != nullptr) pC->keyAsData = pOp->p2 != 0;
        break;
      }
      case OP_Recno:
        rc = opRecno(p, pOp);
        break;
      case OP_FullKey:
        rc = opFullKey(p, pOp, pc);
        break;
      case OP_NullRow: {
        VmCursor* pC = nullptr;
        rc = cursorAt(p, pOp->p1, &pC);
        if (pC != nullptr) pC->nullRow = true;
        break;
      }
      case OP_Last:
      case OP_Rewind:
      case OP_Next:
        rc = opMove(p, pOp, &jump);
        break;
      case OP_Destroy:
      case OP_Clear:
        rc = opDropOrClear(p, pOp, pc);
        break;
      case OP_CreateIndex:
      case OP_CreateTable:
        rc = opCreate(p, pOp, pc);
        break;
      case OP_IntegrityCk:
        rc = opIntegrityCk(p, pOp, pc);
        break;
      case OP_IdxPut:
        rc = opIdxPut(p, pOp, pc);
        break;
      case OP_IdxDelete:
        rc = opIdxDelete(p, pOp, pc);
        break;
      case OP_IdxRecno: {
        VmCursor* pC = nullptr;
        rc = cursorAt(p, pOp->p1, &pC);
        int32_t v = 0;
        if (rc == VELMO_OK) rc = pushNull(p);
        if (rc == VELMO_OK && pC != nullptr && !pC->nullRow && keyRecno(pC->pCursor, true, &v)) {
          p->aStack[p->tos].i = v;
          p->aStack[p->tos].flags = STK_Int;
        }
        break;
      }
      case OP_IdxGT:
      case OP_IdxGE:
        rc = opIdxCompare(p, pOp, pc, &jump);
        break;
      case OP_MemLoad:
        if (pOp->p1 < 0 || pOp->p1 >= p->nMem) {
          rc = illegal(p, pc);
        } else {
          rc = pushCell(p, &p->aMem[pOp->p1]);
        }
        break;
      case OP_MemStore:
        rc = opMemStore(p, pOp, pc);
        break;
      case OP_ListWrite:
        if (!has(p, 1)) {
          rc = tooFew(p, pc);
          break;
        }
        velmoVmIntegerify(p, p->tos);
        rc = velmoVmListWrite(p, p->aStack[p->tos].i);
        if (rc != VELMO_OK) rc = abortWith(p, rc);
        velmoVmPop(p, 1);
        break;
      case OP_ListRewind:
        break;  // the list is always read from its head
      case OP_ListRead:
        rc = opListRead(p, pc, &jump);
        break;
      case OP_ListReset:
        velmoVmListReset(p);
        break;
      case OP_SortPut:
        rc = opSortPut(p, pc);
        break;
      case OP_SortMakeRec:
      case OP_SortMakeKey:
      case OP_MakeRecord:
      case OP_MakeKey:
      case OP_MakeIdxKey:
        rc = opMake(p, pOp, pc);
        break;
      case OP_Sort:
        velmoVmSort(p);
        break;
      case OP_SortNext:
        rc = opSortNext(p, &jump);
        break;
      case OP_SortCallback:
        rc = opSortCallback(p, pOp, pc, &jump);
        break;
      case OP_SortReset:
        velmoVmSortReset(p);
        break;
      case OP_FileOpen:
        rc = opFileOpen(p, pOp, pc);
        break;
      case OP_FileRead:
        rc = opFileRead(p, pOp, pc, &jump);
        break;
      case OP_FileColumn:
        rc = opFileColumn(p, pOp);
        break;
      case OP_AggReset:
        rc = opAggReset(p, pOp, pc);
        break;
      case OP_AggFocus:
        rc = opAggFocus(p, pc, &jump);
        break;
      case OP_AggNext:
        rc = opAggNext(p, &jump);
        break;
      case OP_AggSet:
        rc = opAggSet(p, pOp, pc);
        break;
      case OP_AggGet:
        rc = opAggGet(p, pOp);
        break;
      case OP_AggFunc:
        rc = opAggFunc(p, pOp, pc);
        break;
      case OP_AggInit:
        rc = opAggInit(p, pOp, pc);
        break;
      case OP_SetInsert:
        rc = opSetInsert(p, pOp, pc);
        break;
      case OP_SetFound:
      case OP_SetNotFound:
        rc = opSetFound(p, pOp, pc, &jump);
        break;
      case OP_IncrKey:
        rc = opIncrKey(p, pc);
        break;
      case OP_Goto:
        jump = true;
        break;
      case OP_If:
        if (!has(p, 1)) {
          rc = tooFew(p, pc);
          break;
        }
        velmoVmIntegerify(p, p->tos);
        jump = p->aStack[p->tos].i != 0;
        velmoVmPop(p, 1);
        break;
      case OP_Halt:
        if (pOp->p1 != 0) {
          rc = abortWith(p, pOp->p1);
          p->errorAction = pOp->p2;
        } else {
          pc = p->nOp;  // ends the loop
        }
        break;
      case OP_ColumnCount:
        rc = opColumnCount(p, pOp, pc);
        break;
      case OP_ColumnName:
        rc = opColumnName(p, pOp, pc);
        break;
      case OP_Callback:
        rc = opCallback(p, pOp, pc, &jump);
        break;
      case OP_NullCallback:
        rc = opNullCallback(p, pOp, pc);
        break;
      case OP_Integer: {
        const char* z = nullptr;
        rc = pushInt(p, pOp->p1);
        if (rc == VELMO_OK && p3Text(pOp, &z) && z != nullptr) {
          p->zStack[p->tos] = const_cast<char*>(z);
          p->aStack[p->tos].n = static_cast<int32_t>(strlen(z)) + 1;
          p->aStack[p->tos].flags = STK_Int | STK_Str | STK_Static;
        }
        break;
      }
      case OP_String: {
        const char* z = nullptr;
        if (!p3Text(pOp, &z)) {
          rc = illegal(p, pc);
        } else {
          rc = z != nullptr ? pushStatic(p, z) : pushNull(p);
        }
        break;
      }
      case OP_Pop:
        if (pOp->p1 < 0) {
          rc = illegal(p, pc);
        } else if (!has(p, pOp->p1)) {
          rc = tooFew(p, pc);
        } else {
          velmoVmPop(p, pOp->p1);
        }
        break;
      case OP_Dup:
        rc = opDup(p, pOp, pc);
        break;
      case OP_Pull:
        rc = opPull(p, pOp, pc);
        break;
      case OP_Push:
        rc = opPush(p, pOp, pc);
        break;
      case OP_MustBeInt:
        rc = opMustBeInt(p, pOp, pc, &jump);
        break;
      case OP_Add:
      case OP_Subtract:
      case OP_Multiply:
      case OP_Divide:
      case OP_Remainder:
        rc = opArith(p, pOp, pc);
        break;
      case OP_AddImm:
      case OP_BitNot:
      case OP_Not:
        rc = opIntUnary(p, pOp, pc);
        break;
      case OP_BitAnd:
      case OP_BitOr:
      case OP_ShiftLeft:
      case OP_ShiftRight:
      case OP_And:
      case OP_Or:
        rc = opIntBinary(p, pOp, pc);
        break;
      case OP_AbsValue:
      case OP_Negative:
        rc = opSign(p, pOp, pc);
        break;
      case OP_Eq:
      case OP_Ne:
      case OP_Lt:
      case OP_Le:
      case OP_Gt:
      case OP_Ge:
        rc = opCompare(p, pOp, pc, &jump);
        break;
      case OP_IsNull:
      case OP_NotNull:
        if (!has(p, 1)) {
          rc = tooFew(p, pc);
          break;
        }
        jump = ((p->aStack[p->tos].flags & STK_Null) != 0) == (pOp->opcode == OP_IsNull);
        velmoVmPop(p, 1);
        break;
      case OP_Concat:
        rc = opConcat(p, pOp, pc);
        break;
      case OP_Noop:
        break;
      case OP_Function:
        rc = opFunction(p, pOp, pc);
        break;
      case OP_Limit:
        p->iLimit = pOp->p1;
        p->iOffset = pOp->p2;
        break;
      default:  // every opcode from 1 to VELMO_VM_N_OPCODE has its case above
        rc = unknownOpcode(p, pOp);
        break;
    }
    if (jump) {
      // A jump to the address just past the last instruction ends the program normally.
      if (pOp->p2 < 0 || pOp->p2 > nOp) {
        if (rc == VELMO_OK) {
          setMessage(p, "jump destination out of range");
          rc = VELMO_FLAW;
        }
      } else {
        pc = pOp->p2 - 1;
      }
    }
    if constexpr (kTraced) {
      if (p->tos >= 0 && p->aStack != nullptr) velmoVmTraceStack(p);
    }
    if (velmo_malloc_failed != 0 && rc == VELMO_OK) {
      setMessage(p, "out of memory");
      rc = VELMO_NO_MEMORY;
    }
  }
  return rc;
}
#pragma GCC diagnostic pop

int velmoVmExec(Vm* p, velmo_row_callback xCallback, void* pArg, char** pzErrMsg, void* pBusyArg,
                int (*xBusy)(void*, const char*, int)) {
  (void)pBusyArg;  // no busy handler: a lock conflict fails at once
  (void)xBusy;
  VELMO_ASSERT(p->db != nullptr && p->pBt != nullptr);
  velmo* db = p->db;
  p->errorAction = VELMO_CONFLICT_ABORT;
  p->undoTransOnError = false;
  p->abortByCallback = false;
  p->xCallback = xCallback;
  p->pCbArg = pArg;
  p->zErrMsg = nullptr;
  p->tos = -1;
  p->iLimit = 0;
  p->iOffset = 0;
  p->nCallback = 0;
  velmoHashSetup(&p->agg.hash, VELMO_HASH_BINARY, 0);
  p->agg.pSearch = nullptr;
  int rc = VELMO_OK;
  if (velmoVmGrowStack(p, p->nOp) != VELMO_OK || velmo_malloc_failed != 0) {
    setMessage(p, "out of memory");
    rc = VELMO_NO_MEMORY;
  }

  // The trace is set before the run and never changed by it.
  rc = p->trace != nullptr ? runProgram<true>(p, rc) : runProgram<false>(p, rc);

  velmoVmCleanup(p);
  if (rc != VELMO_OK) {
    rc = reportedCode(p, rc);
    settleFailure(p);
  }
  (void)velmoBtCommitCheckpoint(p->pBt);  // nothing happens where no checkpoint is open
  if (db->pTempBtree != nullptr) (void)velmoBtCommitCheckpoint(db->pTempBtree);
  if (rc != VELMO_OK && p->zErrMsg != nullptr && pzErrMsg != nullptr) {
    velmoMemFree(*pzErrMsg);
    *pzErrMsg = p->zErrMsg;
    p->zErrMsg = nullptr;
  }
  velmoMemFree(p->zErrMsg);
  p->zErrMsg = nullptr;
  return rc;
}
