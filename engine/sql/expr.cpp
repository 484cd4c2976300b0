/*
 * Builds, copies and frees expression trees, binds their names and turns them into VM
 * instructions. A tree passes through the steps in order: velmoExprBindNames resolves names,
 * velmoExprCheckCalls marks aggregate calls, velmoExprCollectAggs hands out slots for a query with
 * aggregates, and velmoExprEmit or the two jump functions write the code. Each step leaves its
 * result in the node itself (op, iTab, iColumn, iAggSlot), where the next one reads it. Parse
 * carries what the steps share: the VM, the counters for cursors, sets and memory cells, the
 * aggregate slots and the error count.
 */
#include "expr.h"

#include <cstdint>
#include <cstring>

#include "build.h"
#include "hash.h"
#include "parse.h"
#include "select.h"
#include "util.h"
#include "vm.h"

// ---------------------------------------------------------------------------------------------
// Nodes

Expr* velmoExprNew(int op, Expr* pLeft, Expr* pRight, const Token* pToken) {
  // The new node takes over both operands. They are freed here when the allocation fails, so the
  // caller must not touch them again whatever the outcome.
  Expr* p = static_cast<Expr*>(velmoMemAlloc(sizeof(Expr)));
  if (p == nullptr) {
    velmoExprFree(pLeft);
    velmoExprFree(pRight);
    return nullptr;
  }
  p->op = op;
  p->pLeft = pLeft;
  p->pRight = pRight;
  if (pToken != nullptr) p->token = *pToken;
  // The span starts as the operator's own token and is widened when both operands exist: for a + b
  // it grows from "+" to "a + b". A node with one operand keeps the token alone until someone sets
  // its span.
  p->textSpan = p->token;
  if (pLeft != nullptr && pRight != nullptr) {
    velmoExprSetSpan(p, &pLeft->textSpan, &pRight->textSpan);
  }
  // This reads pList, which was not assigned above, so the code depends on velmoMemAlloc returning
  // zeroed memory.
  velmoExprSetHeight(p);
  return p;
}

// Sets the height from the stored heights of the direct children, without walking deeper, so
// children must be finished first and a parent must be measured again after a child changes. A
// leaf has height 1; in a + b * c the product has 2 and the sum 3. A subquery in pSelect does not
// count.
void velmoExprSetHeight(Expr* p) {
  if (p == nullptr) return;
  int h = 0;
  if (p->pLeft != nullptr && p->pLeft->nHeight > h) h = p->pLeft->nHeight;
  if (p->pRight != nullptr && p->pRight->nHeight > h) h = p->pRight->nHeight;
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) {
      const Expr* pItem = p->pList->a[i].pExpr;
      if (pItem != nullptr && pItem->nHeight > h) h = pItem->nHeight;
    }
  }
  p->nHeight = h + 1;
}

void velmoExprSetSpan(Expr* p, const Token* pFirst, const Token* pLast) {
  // A token without text (an operand whose own span was never set) gives no span to measure.
  if (p == nullptr || pFirst->z == nullptr || pLast->z == nullptr) return;
  // Both tokens must point into the same text, with pLast not before pFirst, because the length is
  // the distance from the first start to the last end. For "a" at offset 7 and "b" at offset 11, n
  // is 11 + 1 - 7 = 5.
  p->textSpan.z = pFirst->z;
  p->textSpan.n = static_cast<int>(pLast->z + pLast->n - pFirst->z);
}

// Makes a call node that owns pList, which is freed here if the node cannot be allocated. textSpan
// stays unset, one of the cases that velmoExprSetSpan has to skip.
Expr* velmoExprCall(ExprList* pList, const Token* pName) {
  Expr* p = static_cast<Expr*>(velmoMemAlloc(sizeof(Expr)));
  if (p == nullptr) {
    velmoExprListFree(pList);
    return nullptr;
  }
  p->op = TK_FUNCTION;
  p->pList = pList;
  if (pName != nullptr) p->token = *pName;
  velmoExprSetHeight(p);
  return p;
}

// Frees the node with everything below it. Token texts are borrowed from the statement or another
// buffer and are left alone.
void velmoExprFree(Expr* p) {
  if (p == nullptr) return;
  velmoExprFree(p->pLeft);
  velmoExprFree(p->pRight);
  velmoExprListFree(p->pList);
  velmoSelectFree(p->pSelect);
  velmoMemFree(p);
}

// Makes a deep copy of the tree, except that the tokens of both trees go on pointing at the same
// text. Null for a non-null p means that memory ran out.
Expr* velmoExprCopy(const Expr* p) {
  if (p == nullptr) return nullptr;
  Expr* pNew = static_cast<Expr*>(velmoMemAlloc(sizeof(Expr)));
  if (pNew == nullptr) return nullptr;
  *pNew = *p;
  // The struct assignment left pNew pointing at the original's children. All four pointers are
  // replaced before the failure check, since otherwise velmoExprFree(pNew) would free parts of the
  // original.
  pNew->pLeft = velmoExprCopy(p->pLeft);
  pNew->pRight = velmoExprCopy(p->pRight);
  pNew->pList = velmoExprListCopy(p->pList);
  pNew->pSelect = velmoSelectCopy(p->pSelect);
  // A part that came back null from a non-null original ran out of memory: give up on the whole.
  if ((p->pLeft != nullptr && pNew->pLeft == nullptr) ||
      (p->pRight != nullptr && pNew->pRight == nullptr) ||
      (p->pList != nullptr && pNew->pList == nullptr) ||
      (p->pSelect != nullptr && pNew->pSelect == nullptr)) {
    velmoExprFree(pNew);
    return nullptr;
  }
  return pNew;
}

// Tells whether the value can be computed without a row. Names make it 0 and literals 1; other
// nodes need at least one operand or list item and no operand that fails the test. So -5 and
// abs(3) are constant, while a call without arguments, such as random(), and a bare NULL are not.
int velmoExprIsConst(const Expr* p) {
  switch (p->op) {
    case TK_ID:
    case TK_COLUMN:
    case TK_DOT:
      return 0;
    case TK_INTEGER:
    case TK_FLOAT:
    case TK_STRING:
      return 1;
    default:
      break;
  }
  if (p->pLeft != nullptr && !velmoExprIsConst(p->pLeft)) return 0;
  if (p->pRight != nullptr && !velmoExprIsConst(p->pRight)) return 0;
  bool hasItems = false;
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) {
      const Expr* pItem = p->pList->a[i].pExpr;
      if (pItem != nullptr && !velmoExprIsConst(pItem)) return 0;
      hasItems = true;
    }
  }
  return (p->pLeft != nullptr || p->pRight != nullptr || hasItems) ? 1 : 0;
}

namespace {

// Moves a text pointer by offset bytes. The arithmetic is done on addresses because the target
// lies in another block than the one the pointer points into.
void ShiftToken(Token* t, ptrdiff_t offset) {
  if (t->z != nullptr) {
    t->z = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(t->z) + offset);
  }
}

}  // namespace

// Moves each token of the tree after its text has been copied to another buffer; offset is the new
// address minus the old one. A node must be visited once per move, as a second visit would add the
// offset again.
void velmoExprShiftText(Expr* p, ptrdiff_t offset) {
  if (p == nullptr) return;
  ShiftToken(&p->token, offset);
  ShiftToken(&p->textSpan, offset);
  velmoExprShiftText(p->pLeft, offset);
  velmoExprShiftText(p->pRight, offset);
  velmoExprListShiftText(p->pList, offset);
  velmoSelectShiftText(p->pSelect, offset);
}

// ---------------------------------------------------------------------------------------------
// Lists
//
// The item array grows by 8 entries whenever an item is about to be added at a multiple of 8,
// so its room is always nExpr rounded up to a multiple of 8.

namespace {

// Shared by velmoExprListAdd and RoomFor. The two must agree on the step, because the room is not
// stored in the list but worked out from nExpr.
constexpr int kListStep = 8;

// Rounds n up to a multiple of 8: 5 gives 12 / 8 * 8 = 8, 8 gives 8 and 9 gives 16.
int RoomFor(int n) {
  return (n + kListStep - 1) / kListStep * kListStep;
}

}  // namespace

// Appends an item and takes over pExpr; the name is copied. A null pList starts a new list. With
// both pExpr and pName null nothing is appended, which gives an empty list with room ready.
ExprList* velmoExprListAdd(ExprList* pList, Expr* pExpr, const Token* pName) {
  if (pList == nullptr) {
    pList = static_cast<ExprList*>(velmoMemAlloc(sizeof(ExprList)));
    if (pList == nullptr) {
      velmoExprFree(pExpr);
      return nullptr;
    }
  }
  if (pList->nExpr % kListStep == 0) {
    int room = pList->nExpr + kListStep;
    void* pNew = velmoMemRealloc(pList->a, room * static_cast<int>(sizeof(ExprListItem)));
    if (pNew == nullptr) {
      // The list stays valid but lacks this item, and the return value does not tell. The caller
      // sees a failure only when the list itself could not be created.
      velmoExprFree(pExpr);
      return pList;
    }
    pList->a = static_cast<ExprListItem*>(pNew);
  }
  if (pExpr != nullptr || pName != nullptr) {
    ExprListItem* pItem = &pList->a[pList->nExpr++];
    *pItem = ExprListItem{};
    pItem->pExpr = pExpr;
    if (pName != nullptr) {
      // The name becomes a heap copy owned by the item, so unquoting it in place leaves the
      // statement text unchanged.
      pItem->zName = velmoDupStringN(pName->z, pName->n);
      velmoUnquote(pItem->zName);
    }
  }
  return pList;
}

ExprList* velmoExprListCopy(const ExprList* p) {
  if (p == nullptr) return nullptr;
  ExprList* pNew = static_cast<ExprList*>(velmoMemAlloc(sizeof(ExprList)));
  if (pNew == nullptr) return nullptr;
  if (p->nExpr > 0) {
    // The room must be rounded up as velmoExprListAdd expects. A copy of 5 items with room for
    // exactly 5 would be overrun by the next add, which grows the array only at multiples of 8.
    pNew->a = static_cast<ExprListItem*>(
        velmoMemAlloc(RoomFor(p->nExpr) * static_cast<int>(sizeof(ExprListItem))));
    if (pNew->a == nullptr) {
      velmoMemFree(pNew);
      return nullptr;
    }
  }
  bool failed = false;
  for (int i = 0; i < p->nExpr; i++) {
    const ExprListItem& from = p->a[i];
    // nExpr counts the item before its parts are copied, so that velmoExprListFree below also
    // reaches an item that was only partly copied.
    ExprListItem* pTo = &pNew->a[pNew->nExpr++];
    pTo->pExpr = velmoExprCopy(from.pExpr);
    pTo->zName = velmoDupString(from.zName);
    pTo->isDesc = from.isDesc;
    pTo->isAgg = from.isAgg;
    failed |= (from.pExpr != nullptr && pTo->pExpr == nullptr) ||
              (from.zName != nullptr && pTo->zName == nullptr);
  }
  if (failed) {
    velmoExprListFree(pNew);
    return nullptr;
  }
  return pNew;
}

// Frees the items' expressions and names, then the array and the list itself.
void velmoExprListFree(ExprList* p) {
  if (p == nullptr) return;
  for (int i = 0; i < p->nExpr; i++) {
    velmoExprFree(p->a[i].pExpr);
    velmoMemFree(p->a[i].zName);
  }
  velmoMemFree(p->a);
  velmoMemFree(p);
}

void velmoExprListShiftText(ExprList* p, ptrdiff_t offset) {
  if (p == nullptr) return;
  // Only the expressions are shifted: zName is a heap copy of its own and does not point into the
  // moved text.
  for (int i = 0; i < p->nExpr; i++) velmoExprShiftText(p->a[i].pExpr, offset);
}

// ---------------------------------------------------------------------------------------------
// Services of the code generators

Vm* velmoParseVm(Parse* pParse) {
  // The VM is created on first use and then shared by everything compiled under this Parse. The
  // result is null when creation fails, so callers that emit code test it.
  if (pParse->pVm == nullptr) pParse->pVm = velmoVmCreate(pParse->db);
  return pParse->pVm;
}

namespace {

// An entry with neither routine can stand in the chain but cannot be called, so lookups that do
// not create treat it as absent.
bool HasRoutine(const FuncDef* p) {
  return p->xFunc != nullptr || p->xStep != nullptr;
}

}  // namespace

// Functions of one name form a chain with one entry per argument count. An exact count wins over
// an entry with a negative nArg, which takes any number of arguments. With create set, the exact
// entry is returned even without routines, or a new one is added.
FuncDef* velmoFuncLookup(velmo* db, const char* zName, int nName, int nArg, int create) {
  FuncDef* pFirst = static_cast<FuncDef*>(velmoHashLookup(&db->functionByName, zName, nName));
  // A count of -1 without create asks whether the name exists at all. velmoExprCheckCalls uses
  // this to tell a wrong argument count from an unknown function.
  if (pFirst != nullptr && nArg == -1 && !create) {
    for (FuncDef* p = pFirst; p != nullptr; p = p->pNext) {
      if (HasRoutine(p)) return p;
    }
    return nullptr;
  }
  FuncDef* pCandidate = nullptr;
  for (FuncDef* p = pFirst; p != nullptr; p = p->pNext) {
    if (p->nArg == nArg) {
      if (create || HasRoutine(p)) return p;
      // An exact entry without routines ends the search with null, even if an entry for any number
      // of arguments was already seen.
      return nullptr;
    }
    if (!create && p->nArg < 0 && HasRoutine(p)) pCandidate = p;
  }
  if (pCandidate != nullptr || !create) return pCandidate;
  FuncDef* pNew = static_cast<FuncDef*>(velmoMemAlloc(sizeof(FuncDef)));
  if (pNew == nullptr) return nullptr;
  pNew->nArg = nArg;
  // The new entry becomes the head of the chain, so the link to the old head must be set before
  // the hash table is changed to point at it.
  pNew->pNext = pFirst;
  if (velmoHashPut(&db->functionByName, zName, nName, pNew) == pNew) {
    velmoMemFree(pNew);  // the table could not grow; it still holds the old chain
    return nullptr;
  }
  return pNew;
}

void velmoParseError(Parse* pParse, const char* z1, const char* z2, const char* z3,
                     const char* z4, const char* z5) {
  velmoJoinStrings(&pParse->zErrMsg, z1, z2, z3, z4, z5, nullptr);
  // The count marks the statement as failed even if there was no memory for the message text.
  pParse->errCount++;
}

// ---------------------------------------------------------------------------------------------
// Name binding
//
// Names become references to a FROM table's cursor and column (iColumn -1 for the record number,
// which an INTEGER PRIMARY KEY column is stored as), or to a result alias (TK_AS holding a private
// copy of the aliased expression). IN lists and IN or scalar subqueries are compiled while they
// are bound, so their code precedes the code of the statement that contains them.

namespace {

// A heap copy of the token's text, NUL-terminated; "" for a token without text. Null only when
// memory runs out.
char* TokenCopy(const Token& t) {
  if (t.z == nullptr) return velmoDupString("");
  return velmoDupStringN(t.z, static_cast<int>(t.n));
}

// The column of pTab named z (case-insensitive) as a reference: its index, -1 for the INTEGER
// PRIMARY KEY; kNoColumn when there is none.
constexpr int kNoColumn = -2;
// The primary key gives -1 because its value is the record number, not a field of the record. -2
// for no match keeps the two results apart.
int ColumnRef(const Table* pTab, const char* z) {
  for (int j = 0; j < pTab->nCol; j++) {
    if (velmoNoCaseCmp(pTab->aCol[j].zName, z) == 0) return j == pTab->iPrimaryKey ? -1 : j;
  }
  return kNoColumn;
}

// The name a FROM item is known by in T.c references: its alias, else its table's name.
const char* ItemName(const IdListItem& item) {
  if (item.zAlias != nullptr) return item.zAlias;
  return item.pTab != nullptr ? item.pTab->zName : item.zName;
}

// Reports a name that matched no or several columns; the texts are the tokens as written.
int NameError(Parse* pParse, int cnt, const Token& left, const Token* pRight) {
  char* zLeft = TokenCopy(left);
  char* zRight = pRight != nullptr ? TokenCopy(*pRight) : nullptr;
  const char* zWhat = cnt == 0 ? "no such column: " : "ambiguous column name: ";
  if (zLeft != nullptr && (pRight == nullptr || zRight != nullptr)) {
    velmoParseError(pParse, zWhat, zLeft, pRight != nullptr ? "." : nullptr, zRight);
  } else {
    // Without memory for the names there is no message, but the error still has to count so that
    // the statement is not run.
    pParse->errCount++;
  }
  velmoMemFree(zLeft);
  velmoMemFree(zRight);
  return 1;
}

// Binds a bare name. Columns of the FROM tables come first, then result aliases, then the
// record-number names, so a real column called "oid" hides the built-in one. The name must match
// exactly once, or it is reported as unknown or ambiguous.
int BindId(Parse* pParse, int base, IdList* pSrc, ExprList* pEList, Expr* p) {
  char* z = TokenCopy(p->token);
  if (z == nullptr) return 1;
  // A name marked VELMO_STORED_NAME is compared as it stands. Unquoting it would change a name
  // that itself contains quote characters.
  if (p->iAggSlot != VELMO_STORED_NAME) velmoUnquote(z);
  int cnt = 0;
  for (int i = 0; i < pSrc->nId; i++) {
    const Table* pTab = pSrc->a[i].pTab;
    if (pTab == nullptr) continue;
    for (int j = 0; j < pTab->nCol; j++) {
      if (velmoNoCaseCmp(pTab->aCol[j].zName, z) != 0) continue;
      // The search goes on after a match so that a second table with the same column is counted:
      // with x in both t and u, cnt is 2 and a bare x is refused.
      cnt++;
      p->iTab = base + i;
      p->iColumn = j == pTab->iPrimaryKey ? -1 : j;
      p->op = TK_COLUMN;
    }
  }
  if (cnt == 0 && pEList != nullptr) {
    for (int j = 0; j < pEList->nExpr; j++) {
      const char* zAs = pEList->a[j].zName;
      if (zAs == nullptr || velmoNoCaseCmp(zAs, z) != 0) continue;
      // The alias gets its own copy because this tree and the result list are freed separately; a
      // shared subtree would be freed twice.
      Expr* pCopy = velmoExprCopy(pEList->a[j].pExpr);
      if (pCopy == nullptr && pEList->a[j].pExpr != nullptr) {
        velmoMemFree(z);
        return 1;
      }
      velmoExprFree(p->pLeft);  // a second alias of the same name replaces the first
      p->pLeft = pCopy;
      p->op = TK_AS;
      p->iColumn = j;
      cnt++;
    }
  }
  if (cnt == 0 && velmoIsRowidName(z)) {
    p->iColumn = -1;
    p->iTab = base;
    p->op = TK_COLUMN;
    // With two or more tables a bare rowid could mean either one, so it is given the count of an
    // ambiguous name.
    cnt = pSrc->nId < 2 ? 1 : 2;
  }
  velmoMemFree(z);
  if (cnt == 1) return 0;
  return NameError(pParse, cnt, p->token, nullptr);
}

int BindDot(Parse* pParse, int base, IdList* pSrc, Expr* p) {
  char* zLeft = TokenCopy(p->pLeft->token);
  char* zRight = p->pRight != nullptr ? TokenCopy(p->pRight->token) : velmoDupString("");
  if (zLeft == nullptr || zRight == nullptr) {
    velmoMemFree(zLeft);
    velmoMemFree(zRight);
    return 1;
  }
  if (p->pLeft->iAggSlot != VELMO_STORED_NAME) velmoUnquote(zLeft);
  if (p->pRight == nullptr || p->pRight->iAggSlot != VELMO_STORED_NAME) velmoUnquote(zRight);
  int cnt = 0;
  int nTabMatch = 0;
  int iTabMatch = -1;
  for (int i = 0; i < pSrc->nId; i++) {
    const IdListItem& item = pSrc->a[i];
    const char* zTabName = ItemName(item);
    if (item.pTab == nullptr || zTabName == nullptr || velmoNoCaseCmp(zTabName, zLeft) != 0) {
      continue;
    }
    nTabMatch++;
    if (iTabMatch < 0) iTabMatch = base + i;
    int iCol = ColumnRef(item.pTab, zRight);
    if (iCol != kNoColumn) {
      cnt++;
      p->iTab = base + i;
      p->iColumn = iCol;
    }
  }
  // T.rowid is tried only when no column has that name, and needs a single item called T.
  if (cnt == 0 && nTabMatch == 1 && velmoIsRowidName(zRight)) {
    cnt = 1;
    p->iTab = iTabMatch;
    p->iColumn = -1;
  }
  velmoMemFree(zLeft);
  velmoMemFree(zRight);
  if (cnt != 1) {
    Token right = p->pRight != nullptr ? p->pRight->token : Token{};
    return NameError(pParse, cnt, p->pLeft->token, &right);
  }
  // These are freed after the error path, which still reads their tokens for the message. Clearing
  // the pointers keeps velmoExprFree from freeing them again.
  velmoExprFree(p->pLeft);
  velmoExprFree(p->pRight);
  p->pLeft = nullptr;
  p->pRight = nullptr;
  p->op = TK_COLUMN;
  return 0;
}

bool IsLiteral(const Expr* p) {
  return p->op == TK_INTEGER || p->op == TK_FLOAT || p->op == TK_STRING;
}

// x IN (list): a VM set of the members' texts, filled once before the statement's loop.
int BindInList(Parse* pParse, Vm* v, Expr* p) {
  ExprList* pList = p->pList;
  for (int i = 0; pList != nullptr && i < pList->nExpr; i++) {
    Expr* pItem = pList->a[i].pExpr;
    if (pItem == nullptr || !velmoExprIsConst(pItem)) {
      velmoParseError(pParse, "right-hand side of IN operator must be constant");
      return 1;
    }
    // The members are coded during binding, before the statement's own call check, so their calls
    // must be checked here. Aggregates are refused because there are no rows to gather.
    if (velmoExprCheckCalls(pParse, pItem, 0, nullptr) != 0) return 1;
  }
  p->iTab = pParse->nextSetId++;
  for (int i = 0; pList != nullptr && i < pList->nExpr; i++) {
    Expr* pItem = pList->a[i].pExpr;
    if (IsLiteral(pItem)) {
      int addr = velmoVmAddOp(v, OP_SetInsert, p->iTab, 0);
      velmoVmChangeP3(v, addr, pItem->token.z, static_cast<int>(pItem->token.n));
      // P3 holds the token as written, quotes included. Removing them makes 'a' match a column
      // value of a.
      velmoVmDequoteP3(v, addr);
    } else {
      // A constant that is not a single literal, such as -5 or 2 + 3, is computed on the stack,
      // and the insert without P3 takes its value from there.
      velmoExprEmit(pParse, pItem);
      velmoVmAddOp(v, OP_SetInsert, p->iTab, 0);
    }
  }
  return 0;
}

}  // namespace

int velmoIsRowidName(const char* z) {
  return velmoNoCaseCmp(z, "_ROWID_") == 0 || velmoNoCaseCmp(z, "ROWID") == 0 ||
                 velmoNoCaseCmp(z, "OID") == 0
             ? 1
             : 0;
}

int velmoExprBindNames(Parse* pParse, int base, IdList* pSrc, ExprList* pEList, Expr* p) {
  if (p == nullptr || pSrc == nullptr) return 0;
  // The cursors for the FROM items must be reserved before binding, because an IN subquery takes
  // the next free number from nTab and would otherwise share a cursor with a table.
  VELMO_ASSERT(base + pSrc->nId <= pParse->nTab);
  switch (p->op) {
    case TK_ID:
      return BindId(pParse, base, pSrc, pEList, p);
    case TK_DOT:
      return BindDot(pParse, base, pSrc, p);
    case TK_IN: {
      Vm* v = velmoParseVm(pParse);
      if (v == nullptr) return 1;
      // The left side is bound first, so code for a subquery inside it comes before the code that
      // fills this set.
      if (velmoExprBindNames(pParse, base, pSrc, pEList, p->pLeft)) return 1;
      if (p->pSelect != nullptr) {
        // iTab is the cursor of a temporary table that receives the subquery's rows. velmoExprEmit
        // and the jump functions later probe it with OP_Found or OP_NotFound.
        p->iTab = pParse->nTab++;
        velmoVmAddOp(v, OP_OpenTemp, p->iTab, 1);
        // The subquery's own failure stays in the Parse; the statement is not run then.
        (void)velmoSelectCompile(pParse, p->pSelect, OUT_SET, p->iTab, nullptr, 0, nullptr);
        return 0;
      }
      return BindInList(pParse, v, p);
    }
    case TK_SELECT:
      // iColumn is reused as the number of the memory cell that holds the subquery's value;
      // velmoExprEmit loads it from there.
      p->iColumn = pParse->nextMemCell++;
      return velmoSelectCompile(pParse, p->pSelect, OUT_MEMORY, p->iColumn, nullptr, 0, nullptr);
    default:
      break;
  }
  if (velmoExprBindNames(pParse, base, pSrc, pEList, p->pLeft)) return 1;
  if (velmoExprBindNames(pParse, base, pSrc, pEList, p->pRight)) return 1;
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) {
      if (velmoExprBindNames(pParse, base, pSrc, pEList, p->pList->a[i].pExpr)) return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Call checking and aggregate slots

int velmoExprCheckCalls(Parse* pParse, Expr* p, int allowAgg, int* pIsAgg) {
  if (p == nullptr) return 0;
  if (p->op == TK_FUNCTION) {
    int n = p->pList != nullptr ? p->pList->nExpr : 0;
    int nName = static_cast<int>(p->token.n);
    FuncDef* pDef = velmoFuncLookup(pParse->db, p->token.z, nName, n, 0);
    bool isAgg = false;
    const char* zProblem = nullptr;
    if (pDef == nullptr) {
      zProblem = velmoFuncLookup(pParse->db, p->token.z, nName, -1, 0) != nullptr
                     ? "wrong number of arguments to function "
                     : "no such function: ";
    } else if (pDef->xFunc == nullptr) {
      isAgg = true;
      if (allowAgg) {
        p->op = TK_AGG_FUNCTION;
        if (pIsAgg != nullptr) *pIsAgg = 1;
      } else {
        zProblem = "misuse of aggregate function ";
      }
    }
    if (zProblem != nullptr) {
      char* zName = TokenCopy(p->token);
      // Of the three messages only "no such function: " starts with n, and it names the function
      // without parentheses: "no such function: f" but "misuse of aggregate function f()".
      bool withParens = zProblem[0] != 'n';
      velmoParseError(pParse, zProblem, zName != nullptr ? zName : "", withParens ? "()" : nullptr);
      velmoMemFree(zName);
      return 1;
    }
    // The arguments are checked once, here: an aggregate's arguments may not hold aggregates.
    for (int i = 0; i < n; i++) {
      // Inside an aggregate allowAgg becomes 0, so sum(count(x)) is refused, while abs(sum(x))
      // passes.
      int rc = velmoExprCheckCalls(pParse, p->pList->a[i].pExpr, allowAgg && !isAgg, pIsAgg);
      if (rc != 0) return rc;
    }
    return 0;
  }
  if (p->op == TK_AGG_FUNCTION && !allowAgg) {
    // An aggregate reached through a result alias (WHERE n > 1 with n naming count(*)).
    char* zName = TokenCopy(p->token);
    velmoParseError(pParse, "misuse of aggregate function ", zName != nullptr ? zName : "", "()");
    velmoMemFree(zName);
    return 1;
  }
  if (velmoExprCheckCalls(pParse, p->pLeft, allowAgg, pIsAgg)) return 1;
  if (velmoExprCheckCalls(pParse, p->pRight, allowAgg, pIsAgg)) return 1;
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) {
      if (velmoExprCheckCalls(pParse, p->pList->a[i].pExpr, allowAgg, pIsAgg)) return 1;
    }
  }
  return 0;
}

// Returns the index of a cleared slot, or -1 without memory, when the old array stays in place.
// Growing may move the array, so callers must keep the index and not a pointer to a slot.
int velmoAggSlotNew(Parse* pParse) {
  if (pParse->nAgg % 8 == 0) {
    int n = (pParse->nAgg + 8) * static_cast<int>(sizeof(AggSlot));
    AggSlot* aNew = static_cast<AggSlot*>(velmoMemRealloc(pParse->aAgg, n));
    if (aNew == nullptr) return -1;
    pParse->aAgg = aNew;
  }
  pParse->aAgg[pParse->nAgg] = AggSlot{};
  return pParse->nAgg++;
}

// Gives each distinct aggregate call and each column outside one a slot, and stores its number in
// the node. For a, sum(b), a + sum(b) there are two slots: 0 for a and 1 for sum(b), both used
// again by the third item. Slots point into the tree, so the tree must outlive them.
int velmoExprCollectAggs(Parse* pParse, Expr* p) {
  if (p == nullptr) return 0;
  if (p->op == TK_AGG_FUNCTION) {
    int i = 0;
    while (i < pParse->nAgg &&
           !(pParse->aAgg[i].isAggCall && velmoExprSameAs(pParse->aAgg[i].pExpr, p))) {
      i++;
    }
    if (i == pParse->nAgg) {
      i = velmoAggSlotNew(pParse);
      if (i < 0) return 1;
      int n = p->pList != nullptr ? p->pList->nExpr : 0;
      pParse->aAgg[i].isAggCall = 1;
      pParse->aAgg[i].pExpr = p;
      pParse->aAgg[i].pFunc =
          velmoFuncLookup(pParse->db, p->token.z, static_cast<int>(p->token.n), n, 0);
    }
    p->iAggSlot = i;
    // The arguments get no slots of their own: they are computed for each row that goes into the
    // aggregate, not read once per group.
    return 0;
  }
  if (p->op == TK_COLUMN) {
    int i = 0;
    while (i < pParse->nAgg &&
           !(!pParse->aAgg[i].isAggCall && pParse->aAgg[i].pExpr->iTab == p->iTab &&
             pParse->aAgg[i].pExpr->iColumn == p->iColumn)) {
      i++;
    }
    if (i == pParse->nAgg) {
      i = velmoAggSlotNew(pParse);
      if (i < 0) return 1;
      pParse->aAgg[i].pExpr = p;
    }
    p->iAggSlot = i;
    return 0;
  }
  if (velmoExprCollectAggs(pParse, p->pLeft)) return 1;
  if (velmoExprCollectAggs(pParse, p->pRight)) return 1;
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) {
      if (velmoExprCollectAggs(pParse, p->pList->a[i].pExpr)) return 1;
    }
  }
  return 0;
}

// Compares by structure: operators, operands and list items in order, so a + b and b + a differ.
// Nodes with a subquery count as different, even from themselves.
int velmoExprSameAs(const Expr* a, const Expr* b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  if (a->op != b->op) return 0;
  if (!velmoExprSameAs(a->pLeft, b->pLeft) || !velmoExprSameAs(a->pRight, b->pRight)) return 0;
  if ((a->pList == nullptr) != (b->pList == nullptr)) return 0;
  if (a->pList != nullptr) {
    if (a->pList->nExpr != b->pList->nExpr) return 0;
    for (int i = 0; i < a->pList->nExpr; i++) {
      if (!velmoExprSameAs(a->pList->a[i].pExpr, b->pList->a[i].pExpr)) return 0;
    }
  }
  if (a->pSelect != nullptr || b->pSelect != nullptr) return 0;
  if (a->token.z == nullptr) return 1;
  if (b->token.z == nullptr || b->token.n != a->token.n) return 0;
  return velmoNoCaseCmpN(a->token.z, b->token.z, static_cast<int>(a->token.n)) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Code
//
// Values are texts; the instructions chosen here decide numeric or text treatment by their own
// rules. Truth values are the integers 1 and 0.

namespace {

// The leading-integer conversion of z: optional blanks and sign, then digits; 0 without digits.
// Digits beyond 32 bits wrap, as a 32-bit register would.
int32_t LeadingInt(const char* z, int n) {
  int i = 0;
  while (i < n && (z[i] == ' ' || (z[i] >= '\t' && z[i] <= '\r'))) i++;
  bool neg = false;
  if (i < n && (z[i] == '-' || z[i] == '+')) neg = z[i++] == '-';
  // Unsigned arithmetic makes the wrap well defined: 4294967297 gives 1. It also lets -2147483648
  // through, whose digits alone do not fit a signed 32-bit value.
  uint32_t v = 0;
  while (i < n && z[i] >= '0' && z[i] <= '9') v = v * 10u + static_cast<uint32_t>(z[i++] - '0');
  if (neg) v = 0u - v;
  return static_cast<int32_t>(v);
}

void AddOpP3(Vm* v, int op, int p1, int p2, const char* z, int n) {
  int addr = velmoVmAddOp(v, op, p1, p2);
  if (z != nullptr) velmoVmChangeP3(v, addr, z, n);
}

// Call this only after IsComparison: the default stands for TK_GE, and any other operator would
// get OP_Ge as well.
int CompareOpcode(int op) {
  switch (op) {
    case TK_EQ: return OP_Eq;
    case TK_NE: return OP_Ne;
    case TK_LT: return OP_Lt;
    case TK_LE: return OP_Le;
    case TK_GT: return OP_Gt;
    default: return OP_Ge;
  }
}

// The comparison that jumps when op does not hold.
int InverseCompareOpcode(int op) {
  switch (op) {
    case TK_EQ: return OP_Ne;
    case TK_NE: return OP_Eq;
    case TK_LT: return OP_Ge;
    case TK_LE: return OP_Gt;
    case TK_GT: return OP_Le;
    default: return OP_Lt;
  }
}

bool IsComparison(int op) {
  return op == TK_EQ || op == TK_NE || op == TK_LT || op == TK_LE || op == TK_GT || op == TK_GE;
}

// Covers operators coded as left, right, then one instruction. 0 means that velmoExprEmit must
// handle the operator elsewhere; shifts and || are left out because they need another operand
// order or a count in P1.
int BinaryOpcode(int op) {
  switch (op) {
    case TK_PLUS: return OP_Add;
    case TK_MINUS: return OP_Subtract;
    case TK_STAR: return OP_Multiply;
    case TK_SLASH: return OP_Divide;
    case TK_REM: return OP_Remainder;
    case TK_AND: return OP_And;
    case TK_OR: return OP_Or;
    case TK_BITAND: return OP_BitAnd;
    case TK_BITOR: return OP_BitOr;
    default: return 0;
  }
}

// Joins the minus sign to a number literal, so -5 takes one instruction instead of a push and a
// negation. Anything else is computed and then negated.
void EmitUminus(Parse* pParse, Vm* v, Expr* p) {
  Expr* pOp = p->pLeft;
  if (pOp != nullptr && (pOp->op == TK_INTEGER || pOp->op == TK_FLOAT) && pOp->token.z != nullptr) {
    char* z = nullptr;
    velmoJoinStringsN(&z, "-", 1, pOp->token.z, static_cast<int>(pOp->token.n), nullptr);
    if (z == nullptr) return;
    int n = static_cast<int>(strlen(z));
    if (pOp->op == TK_INTEGER) {
      // The number is read from the joined text, sign included. P3 keeps all digits even if P1
      // wraps. z is freed below, so velmoVmChangeP3 has to keep a copy of its own.
      AddOpP3(v, OP_Integer, LeadingInt(z, n), 0, z, 0);
    } else {
      AddOpP3(v, OP_String, 0, 0, z, 0);
    }
    velmoMemFree(z);
    return;
  }
  velmoExprEmit(pParse, pOp);
  velmoVmAddOp(v, OP_Negative, 0, 0);
}

// pList holds WHEN and THEN expressions in pairs, pLeft the optional value after CASE, and pRight
// the optional ELSE. That value stays on the stack while the WHENs are tried and must be gone on
// each path to endLabel, so that exactly one result is left.
void EmitCase(Parse* pParse, Vm* v, Expr* p) {
  ExprList* pList = p->pList;
  if (pList == nullptr || pList->nExpr == 0 || pList->nExpr % 2 != 0) return;
  int endLabel = velmoVmMakeLabel(v);
  if (p->pLeft != nullptr) velmoExprEmit(pParse, p->pLeft);
  int nextLabel = 0;
  for (int i = 0; i < pList->nExpr; i += 2) {
    if (i > 0) velmoVmResolveLabel(v, nextLabel);
    nextLabel = velmoVmMakeLabel(v);
    if (p->pLeft != nullptr) {
      // The comparison uses up its operands, so it works on a duplicate. On a mismatch the
      // original is still there for the next WHEN; on a match the OP_Pop after the comparison
      // removes it before the result is pushed.
      velmoVmAddOp(v, OP_Dup, 0, 1);
      velmoExprEmit(pParse, pList->a[i].pExpr);
      velmoVmAddOp(v, OP_Ne, 0, nextLabel);
      velmoVmAddOp(v, OP_Pop, 1, 0);
    } else {
      velmoExprJumpIfFalse(pParse, pList->a[i].pExpr, nextLabel);
    }
    velmoExprEmit(pParse, pList->a[i + 1].pExpr);
    velmoVmAddOp(v, OP_Goto, 0, endLabel);
  }
  velmoVmResolveLabel(v, nextLabel);
  // This point is reached when no WHEN matched, with the CASE value still on the stack.
  if (p->pLeft != nullptr) velmoVmAddOp(v, OP_Pop, 1, 0);
  if (p->pRight != nullptr) {
    velmoExprEmit(pParse, p->pRight);
  } else {
    // OP_String without text is how NULL is pushed, the result of a CASE without ELSE.
    velmoVmAddOp(v, OP_String, 0, 0);
  }
  velmoVmResolveLabel(v, endLabel);
}

// Pushes 1, runs a test that jumps over the decrement when it holds, and so leaves 1 or 0.
void EmitTruth(Vm* v, int testOp, int p1) {
  // The caller must already have pushed the 1, below the operands. The test sits at addr and the
  // decrement at addr + 1, so the jump to addr + 2 keeps the 1; otherwise -1 is added and 0
  // remains.
  int addr = velmoVmCurrentAddr(v);
  velmoVmAddOp(v, testOp, p1, addr + 2);
  velmoVmAddOp(v, OP_AddImm, -1, 0);
}

}  // namespace

// Writes code that leaves the value of p on top of the stack. Binding and the call check must be
// done, since the cases read cursors, columns and slots from the node. Without a VM or node
// nothing is written.
void velmoExprEmit(Parse* pParse, Expr* p) {
  Vm* v = pParse->pVm;
  if (v == nullptr || p == nullptr) return;
  int op = p->op;
  if (int binOp = BinaryOpcode(op); binOp != 0) {
    velmoExprEmit(pParse, p->pLeft);
    velmoExprEmit(pParse, p->pRight);
    velmoVmAddOp(v, binOp, 0, 0);
    return;
  }
  if (IsComparison(op)) {
    // The 1 has to go below the operands: the comparison takes the two values off and leaves it
    // for EmitTruth.
    velmoVmAddOp(v, OP_Integer, 1, 0);
    velmoExprEmit(pParse, p->pLeft);
    velmoExprEmit(pParse, p->pRight);
    EmitTruth(v, CompareOpcode(op), 0);
    return;
  }
  switch (op) {
    case TK_COLUMN:
      // After grouping the row cursors no longer stand on the wanted row, so columns are read from
      // the slots that velmoExprCollectAggs assigned.
      if (pParse->aggMode) {
        velmoVmAddOp(v, OP_AggGet, 0, p->iAggSlot);
      } else if (p->iColumn >= 0) {
        velmoVmAddOp(v, OP_Column, p->iTab, p->iColumn);
      } else {
        velmoVmAddOp(v, OP_Recno, p->iTab, 0);
      }
      break;
    case TK_INTEGER: {
      int n = static_cast<int>(p->token.n);
      AddOpP3(v, OP_Integer, p->token.z != nullptr ? LeadingInt(p->token.z, n) : 0, 0, p->token.z,
              n);
      break;
    }
    case TK_FLOAT:
      // A float is pushed as its source text and not converted here, so no digits are lost.
      AddOpP3(v, OP_String, 0, 0, p->token.z, static_cast<int>(p->token.n));
      break;
    case TK_STRING: {
      int addr = velmoVmAddOp(v, OP_String, 0, 0);
      if (p->token.z != nullptr) {
        velmoVmChangeP3(v, addr, p->token.z, static_cast<int>(p->token.n));
        velmoVmDequoteP3(v, addr);
      }
      break;
    }
    case TK_NULL:
      velmoVmAddOp(v, OP_String, 0, 0);
      break;
    case TK_AS:
      velmoExprEmit(pParse, p->pLeft);
      break;
    case TK_LSHIFT:
    case TK_RSHIFT:
      // The right operand goes first, so for a << 2 the count lies below and a is on top, the
      // reverse of the other binary operators.
      velmoExprEmit(pParse, p->pRight);
      velmoExprEmit(pParse, p->pLeft);
      velmoVmAddOp(v, op == TK_LSHIFT ? OP_ShiftLeft : OP_ShiftRight, 0, 0);
      break;
    case TK_CONCAT:
      velmoExprEmit(pParse, p->pLeft);
      velmoExprEmit(pParse, p->pRight);
      velmoVmAddOp(v, OP_Concat, 2, 0);
      break;
    case TK_NOT:
    case TK_BITNOT:
      velmoExprEmit(pParse, p->pLeft);
      velmoVmAddOp(v, op == TK_NOT ? OP_Not : OP_BitNot, 0, 0);
      break;
    case TK_UMINUS:
      EmitUminus(pParse, v, p);
      break;
    case TK_ISNULL:
    case TK_NOTNULL:
      velmoVmAddOp(v, OP_Integer, 1, 0);
      velmoExprEmit(pParse, p->pLeft);
      EmitTruth(v, op == TK_ISNULL ? OP_IsNull : OP_NotNull, 0);
      break;
    case TK_IN:
      velmoVmAddOp(v, OP_Integer, 1, 0);
      velmoExprEmit(pParse, p->pLeft);
      // iTab is a cursor for a subquery and a set number for a list, so the opcode must be chosen
      // by the same pSelect test that binding used.
      EmitTruth(v, p->pSelect != nullptr ? OP_Found : OP_SetFound, p->iTab);
      break;
    case TK_BETWEEN: {
      int label = velmoVmMakeLabel(v);
      velmoVmAddOp(v, OP_Integer, 0, 0);
      // Starts from 0 and adds 1 unless the range test jumps away. velmoExprJumpIfFalse needs its
      // own BETWEEN case: its default calls velmoExprEmit, which would come back here without end.
      velmoExprJumpIfFalse(pParse, p, label);
      velmoVmAddOp(v, OP_AddImm, 1, 0);
      velmoVmResolveLabel(v, label);
      break;
    }
    case TK_FUNCTION: {
      int n = p->pList != nullptr ? p->pList->nExpr : 0;
      for (int i = 0; i < n; i++) velmoExprEmit(pParse, p->pList->a[i].pExpr);
      // The lookup uses the same name and count as velmoExprCheckCalls, which has already refused
      // unknown functions. P3 then carries the pointer itself, marked by P3_POINTER instead of a
      // text length.
      FuncDef* pDef = velmoFuncLookup(pParse->db, p->token.z, static_cast<int>(p->token.n), n, 0);
      int addr = velmoVmAddOp(v, OP_Function, n, 0);
      velmoVmChangeP3(v, addr, reinterpret_cast<char*>(pDef), P3_POINTER);
      break;
    }
    case TK_AGG_FUNCTION:
      velmoVmAddOp(v, OP_AggGet, 0, p->iAggSlot);
      break;
    case TK_SELECT:
      velmoVmAddOp(v, OP_MemLoad, p->iColumn, 0);
      break;
    case TK_CASE:
      EmitCase(pParse, v, p);
      break;
    default:
      break;
  }
}

// Writes code that goes to dest when p is true and falls through otherwise. Both ways leave the
// stack as it was, which the callers and the nested AND and OR cases rely on.
void velmoExprJumpIfTrue(Parse* pParse, Expr* p, int dest) {
  Vm* v = pParse->pVm;
  if (v == nullptr || p == nullptr) return;
  int op = p->op;
  if (IsComparison(op)) {
    velmoExprEmit(pParse, p->pLeft);
    velmoExprEmit(pParse, p->pRight);
    velmoVmAddOp(v, CompareOpcode(op), 0, dest);
    return;
  }
  switch (op) {
    case TK_AND: {
      // If the left side is false, the label skips the right side and lands on the code that
      // follows. Jumping to dest there would treat a false AND as true.
      int label = velmoVmMakeLabel(v);
      velmoExprJumpIfFalse(pParse, p->pLeft, label);
      velmoExprJumpIfTrue(pParse, p->pRight, dest);
      velmoVmResolveLabel(v, label);
      break;
    }
    case TK_OR:
      velmoExprJumpIfTrue(pParse, p->pLeft, dest);
      velmoExprJumpIfTrue(pParse, p->pRight, dest);
      break;
    case TK_NOT:
      velmoExprJumpIfFalse(pParse, p->pLeft, dest);
      break;
    case TK_ISNULL:
    case TK_NOTNULL:
      velmoExprEmit(pParse, p->pLeft);
      velmoVmAddOp(v, op == TK_ISNULL ? OP_IsNull : OP_NotNull, 0, dest);
      break;
    case TK_IN:
      velmoExprEmit(pParse, p->pLeft);
      velmoVmAddOp(v, p->pSelect != nullptr ? OP_Found : OP_SetFound, p->iTab, dest);
      break;
    case TK_BETWEEN: {
      if (p->pList == nullptr || p->pList->nExpr != 2) break;
      int label = velmoVmMakeLabel(v);
      velmoExprEmit(pParse, p->pLeft);
      // The tested value is computed once and duplicated, because each of the two comparisons uses
      // up a copy.
      velmoVmAddOp(v, OP_Dup, 0, 0);
      velmoExprEmit(pParse, p->pList->a[0].pExpr);
      velmoVmAddOp(v, OP_Lt, 0, label);
      velmoExprEmit(pParse, p->pList->a[1].pExpr);
      velmoVmAddOp(v, OP_Le, 0, dest);
      // The jump to the label arrives with one copy left, but the path through the second
      // comparison has none. The 0 is a filler that lets the shared OP_Pop serve both. For 5
      // BETWEEN 1 AND 3 both tests fail, and the filler is popped.
      velmoVmAddOp(v, OP_Integer, 0, 0);
      velmoVmResolveLabel(v, label);
      velmoVmAddOp(v, OP_Pop, 1, 0);
      break;
    }
    default:
      velmoExprEmit(pParse, p);
      velmoVmAddOp(v, OP_If, 0, dest);
      break;
  }
}

// The mirror of velmoExprJumpIfTrue: goes to dest when p is false and falls through otherwise,
// with the stack unchanged on both ways. A change to one of the two usually needs its counterpart
// in the other.
void velmoExprJumpIfFalse(Parse* pParse, Expr* p, int dest) {
  Vm* v = pParse->pVm;
  if (v == nullptr || p == nullptr) return;
  int op = p->op;
  if (IsComparison(op)) {
    velmoExprEmit(pParse, p->pLeft);
    velmoExprEmit(pParse, p->pRight);
    velmoVmAddOp(v, InverseCompareOpcode(op), 0, dest);
    return;
  }
  switch (op) {
    case TK_AND:
      velmoExprJumpIfFalse(pParse, p->pLeft, dest);
      velmoExprJumpIfFalse(pParse, p->pRight, dest);
      break;
    case TK_OR: {
      // A true left side settles the OR, so it jumps past the test of the right side; only when
      // both are false is dest reached.
      int label = velmoVmMakeLabel(v);
      velmoExprJumpIfTrue(pParse, p->pLeft, label);
      velmoExprJumpIfFalse(pParse, p->pRight, dest);
      velmoVmResolveLabel(v, label);
      break;
    }
    case TK_NOT:
      velmoExprJumpIfTrue(pParse, p->pLeft, dest);
      break;
    case TK_ISNULL:
    case TK_NOTNULL:
      velmoExprEmit(pParse, p->pLeft);
      velmoVmAddOp(v, op == TK_ISNULL ? OP_NotNull : OP_IsNull, 0, dest);
      break;
    case TK_IN:
      velmoExprEmit(pParse, p->pLeft);
      velmoVmAddOp(v, p->pSelect != nullptr ? OP_NotFound : OP_SetNotFound, p->iTab, dest);
      break;
    case TK_BETWEEN: {
      if (p->pList == nullptr || p->pList->nExpr != 2) break;
      velmoExprEmit(pParse, p->pLeft);
      velmoVmAddOp(v, OP_Dup, 0, 0);
      velmoExprEmit(pParse, p->pList->a[0].pExpr);
      int addr = velmoVmCurrentAddr(v);
      // addr + 3 skips exactly the OP_Pop and OP_Goto below, so an instruction added between them
      // would break the jump. For 0 BETWEEN 1 AND 3 the test fails, the spare copy is popped and
      // control goes to dest; for 5 it jumps on, and 5 > 3 goes to dest.
      velmoVmAddOp(v, OP_Ge, 0, addr + 3);
      velmoVmAddOp(v, OP_Pop, 1, 0);
      velmoVmAddOp(v, OP_Goto, 0, dest);
      velmoExprEmit(pParse, p->pList->a[1].pExpr);
      velmoVmAddOp(v, OP_Gt, 0, dest);
      break;
    }
    default:
      velmoExprEmit(pParse, p);
      velmoVmAddOp(v, OP_Not, 0, 0);
      velmoVmAddOp(v, OP_If, 0, dest);
      break;
  }
}
