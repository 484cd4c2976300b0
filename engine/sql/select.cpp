/*
 * Compiles SELECT statements into instructions, from building the Select tree to emitting the
 * loops that deliver rows. velmoSelectCompile passes compound selects to CompileCompound. A simple
 * select gets a cursor per FROM item and has its names bound; it then either takes the min/max
 * shortcut or compiles its FROM subqueries, into temporary tables or merged into itself, and emits
 * its body. dest decides what velmoSelectRow does with a finished row, and param says where it
 * goes. Cursor numbers, aggregate slots and the error count live in the Parse, which nested
 * compilations share.
 */
#include "select.h"

#include <cstdio>
#include <cstring>

#include "parse.h"
#include "util.h"
#include "vm.h"
#include "where.h"

// Takes ownership of the clause trees even when it fails: out of memory, it frees them and returns
// null, so the caller must not free them again. pPrior, zViewSql and base are not set here, which
// relies on velmoMemAlloc handing out zeroed memory.
Select* velmoSelectCreate(ExprList* pEList, IdList* pSrc, Expr* pWhere, ExprList* pGroupBy,
                          Expr* pHaving, ExprList* pOrderBy, int isDistinct, int nLimit,
                          int nOffset) {
  Select* p = static_cast<Select*>(velmoMemAlloc(sizeof(Select)));
  if (p == nullptr) {
    velmoExprListFree(pEList);
    velmoIdListFree(pSrc);
    velmoExprFree(pWhere);
    velmoExprListFree(pGroupBy);
    velmoExprFree(pHaving);
    velmoExprListFree(pOrderBy);
    return nullptr;
  }
  p->isDistinct = isDistinct;
  p->pEList = pEList;
  p->pSrc = pSrc;
  p->pWhere = pWhere;
  p->pGroupBy = pGroupBy;
  p->pHaving = pHaving;
  p->pOrderBy = pOrderBy;
  p->op = TK_SELECT;
  p->nLimit = nLimit;
  p->nOffset = nOffset;
  return p;
}

// Makes a deep copy, left members of a compound included. The struct copy brings over the plain
// settings together with pointers p still owns, so the clause pointers must be replaced before
// velmoSelectFree could run on the copy. A null result means a null p or no memory; the caller has
// to tell them apart.
Select* velmoSelectCopy(const Select* p) {
  if (p == nullptr) return nullptr;
  Select* pNew = static_cast<Select*>(velmoMemAlloc(sizeof(Select)));
  if (pNew == nullptr) return nullptr;
  *pNew = *p;
  pNew->pEList = velmoExprListCopy(p->pEList);
  pNew->pSrc = velmoIdListCopy(p->pSrc);
  pNew->pWhere = velmoExprCopy(p->pWhere);
  pNew->pGroupBy = velmoExprListCopy(p->pGroupBy);
  pNew->pHaving = velmoExprCopy(p->pHaving);
  pNew->pOrderBy = velmoExprListCopy(p->pOrderBy);
  pNew->pPrior = velmoSelectCopy(p->pPrior);
  pNew->zViewSql = nullptr;
  pNew->base = 0;
  // A part that came back null from a non-null original ran out of memory: give up on the whole.
  if ((p->pEList != nullptr && pNew->pEList == nullptr) ||
      (p->pSrc != nullptr && pNew->pSrc == nullptr) ||
      (p->pWhere != nullptr && pNew->pWhere == nullptr) ||
      (p->pGroupBy != nullptr && pNew->pGroupBy == nullptr) ||
      (p->pHaving != nullptr && pNew->pHaving == nullptr) ||
      (p->pOrderBy != nullptr && pNew->pOrderBy == nullptr) ||
      (p->pPrior != nullptr && pNew->pPrior == nullptr)) {
    velmoSelectFree(pNew);
    return nullptr;
  }
  return pNew;
}

void velmoSelectFree(Select* p) {
  while (p != nullptr) {
    // The prior chain is walked, not recursed into: a long compound cannot exhaust the stack.
    Select* pPrior = p->pPrior;
    velmoExprListFree(p->pEList);
    velmoIdListFree(p->pSrc);
    velmoExprFree(p->pWhere);
    velmoExprListFree(p->pGroupBy);
    velmoExprFree(p->pHaving);
    velmoExprListFree(p->pOrderBy);
    velmoMemFree(p->zViewSql);
    velmoMemFree(p);
    p = pPrior;
  }
}

// Reaches FROM subqueries as well, by recursion, since their expressions refer to the same source
// text; a Select left out would keep pointing at the old place.
void velmoSelectShiftText(Select* p, ptrdiff_t offset) {
  for (; p != nullptr; p = p->pPrior) {
    velmoExprListShiftText(p->pEList, offset);
    velmoExprShiftText(p->pWhere, offset);
    velmoExprListShiftText(p->pGroupBy, offset);
    velmoExprShiftText(p->pHaving, offset);
    velmoExprListShiftText(p->pOrderBy, offset);
    if (p->pSrc != nullptr) {
      for (int i = 0; i < p->pSrc->nId; i++) velmoSelectShiftText(p->pSrc->a[i].pSelect, offset);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// FROM binding and result tables

namespace {

// Room for n items of a list that grows by 8.
int RoomFor8(int n) {
  // Rounds up to a multiple of 8: 0 stays 0, 1 to 8 give 8, and 9 gives 16.
  return (n + 7) / 8 * 8;
}

// The name a FROM item is known by in T.* and as a column prefix: its alias, else its table's
// name (null for an unaliased subquery).
const char* FromItemName(const IdListItem& item) {
  if (item.zAlias != nullptr) return item.zAlias;
  return item.pTab != nullptr ? item.pTab->zName : nullptr;
}

// Recognises a bare "*" and "T.*", which is a dot node with the star on its right.
bool IsStar(const Expr* p) {
  return p != nullptr &&
         (p->op == TK_ALL || (p->op == TK_DOT && p->pRight != nullptr && p->pRight->op == TK_ALL));
}

// Borrows z without copying it, so z has to stay alive while the token is used.
Token TextToken(const char* z) {
  Token t{};
  t.z = z;
  t.n = static_cast<decltype(t.n)>(strlen(z));
  return t;
}

// Appends one entry per column of the FROM item: T.c, or for an unnamed subquery a bare c
// whose source text is c. Returns false when memory runs out.
bool ExpandItem(ExprList** ppNew, const IdListItem& item) {
  const Table* pTab = item.pTab;
  const char* zTabName = FromItemName(item);
  for (int k = 0; k < pTab->nCol; k++) {
    Token col = TextToken(pTab->aCol[k].zName);
    Expr* pExpr;
    if (zTabName != nullptr) {
      Token tab = TextToken(zTabName);
      Expr* pLeft = velmoExprNew(TK_ID, nullptr, nullptr, &tab);
      Expr* pRight = velmoExprNew(TK_ID, nullptr, nullptr, &col);
      // Neither node has a parent yet, so whichever of the two was made must be released here.
      if (pLeft == nullptr || pRight == nullptr) {
        velmoExprFree(pLeft);
        velmoExprFree(pRight);
        return false;
      }
      pLeft->iAggSlot = VELMO_STORED_NAME;
      pRight->iAggSlot = VELMO_STORED_NAME;
      pExpr = velmoExprNew(TK_DOT, pLeft, pRight, nullptr);
      // An empty source text makes later naming use the parts of the name: velmoSelectResultTable
      // takes the c after the dot, and velmoSelectColumnNames looks the column up in its table.
      if (pExpr != nullptr) pExpr->textSpan = Token{};
    } else {
      pExpr = velmoExprNew(TK_ID, nullptr, nullptr, &col);
      if (pExpr != nullptr) pExpr->iAggSlot = VELMO_STORED_NAME;
    }
    if (pExpr == nullptr) return false;
    // The old length is kept because the add can also fail by returning the list unchanged; a list
    // that did not grow counts as out of memory.
    int n = (*ppNew != nullptr) ? (*ppNew)->nExpr : 0;
    *ppNew = velmoExprListAdd(*ppNew, pExpr, nullptr);
    if (*ppNew == nullptr || (*ppNew)->nExpr == n) return false;
  }
  return true;
}

// Rebuilds the result list of p with "*" and "T.*" replaced by the columns they stand for.
int ExpandStars(Parse* pParse, Select* p) {
  ExprList* pEList = p->pEList;
  bool hasStar = false;
  for (int i = 0; i < pEList->nExpr; i++) hasStar |= IsStar(pEList->a[i].pExpr);
  // The list stays as it is, so one whose stars were expanded earlier passes through unchanged.
  if (!hasStar) return 0;
  if (p->pSrc->nId == 0) {
    velmoParseError(pParse, "no tables specified");
    return 1;
  }
  ExprList* pNew = nullptr;
  int rc = 0;
  for (int i = 0; i < pEList->nExpr && !velmo_malloc_failed; i++) {
    ExprListItem* pItem = &pEList->a[i];
    if (!IsStar(pItem->pExpr)) {
      int n = pNew != nullptr ? pNew->nExpr : 0;
      pNew = velmoExprListAdd(pNew, pItem->pExpr, nullptr);
      // The expression and its AS name move to the new list; the old entry is set to null so that
      // freeing pEList below does not free them too.
      pItem->pExpr = nullptr;
      if (pNew == nullptr || pNew->nExpr == n) break;
      pNew->a[pNew->nExpr - 1].zName = pItem->zName;
      pItem->zName = nullptr;
      continue;
    }
    char* zFilter = nullptr;
    // "T.*" takes just the FROM items known as T. In "select b.*, a.x from a, b" the filter is b,
    // so item a is passed over and b's columns come first. Unquoting lets a quoted T match as
    // well.
    if (pItem->pExpr->op == TK_DOT) {
      const Token& t = pItem->pExpr->pLeft->token;
      zFilter = t.z != nullptr ? velmoDupStringN(t.z, static_cast<int>(t.n)) : velmoDupString("");
      if (zFilter == nullptr) break;
      velmoUnquote(zFilter);
    }
    bool matched = false;
    for (int j = 0; j < p->pSrc->nId; j++) {
      const IdListItem& item = p->pSrc->a[j];
      const char* zName = FromItemName(item);
      if (zFilter != nullptr && (zName == nullptr || velmoNoCaseCmp(zName, zFilter) != 0)) {
        continue;
      }
      matched = true;
      if (!ExpandItem(&pNew, item)) break;
    }
    // A bare "*" has no filter and matches each item, so this error can arise for "T.*" alone.
    if (zFilter != nullptr && !matched && rc == 0) {
      velmoParseError(pParse, "no such table: ", zFilter);
      rc = 1;
    }
    velmoMemFree(zFilter);
  }
  velmoExprListFree(pEList);
  // p gets the new list even when it is cut short or null, since the old one has just been freed;
  // the failure is reported through the return value.
  p->pEList = pNew;
  if (velmo_malloc_failed || pNew == nullptr) return 1;
  return rc;
}

}  // namespace

// Attaches a Table to the FROM items and then expands stars. A stored table comes from the schema,
// a view also brings a copy of its select, and a subquery gets a Table made from its result
// columns. Returns 1 on failure, when some items may be bound and others not.
int velmoSelectBindFrom(Parse* pParse, Select* p) {
  if (p == nullptr || p->pSrc == nullptr || p->pEList == nullptr) return 1;
  IdList* pSrc = p->pSrc;
  for (int i = 0; i < pSrc->nId; i++) {
    IdListItem* pItem = &pSrc->a[i];
    // The list is bound as a whole, so one bound item shows that the work, star expansion
    // included, was begun earlier. This lets velmoSelectResultTable, velmoSelectMatchOrderBy and
    // BindSelect call in without regard to who came first.
    if (pItem->pTab != nullptr) return 0;  // bound before
    if (pItem->zName != nullptr) {
      Table* pTab = velmoTableLookup(pParse->db, pItem->zName);
      if (pTab == nullptr) {
        velmoParseError(pParse, "no such table: ", pItem->zName);
        return 1;
      }
      if (pTab->pSelect != nullptr) {
        if (velmoViewColumnNames(pParse, pTab)) return 1;
        // Compiling may rewrite the select or free it (see Flatten), so the one in the schema must
        // not be used directly.
        pItem->pSelect = velmoSelectCopy(pTab->pSelect);
        if (pItem->pSelect == nullptr) return 1;
      }
      pItem->pTab = pTab;
    } else {
      Table* pTab = velmoSelectResultTable(pParse, pItem->zAlias, pItem->pSelect);
      if (pTab == nullptr) return 1;
      // Marks the Table as belonging to this FROM item; velmoSelectUnbind and Flatten test the
      // mark before they free it.
      pTab->isResultTable = 1;
      pItem->pTab = pTab;
    }
  }
  return ExpandStars(pParse, p);
}

// Describes the rows of p as a Table that exists in memory alone and belongs to the caller. p is
// bound first because that expands its stars, which makes nExpr the final column count. An
// iPrimaryKey of -1 says that no column stands for the record number.
Table* velmoSelectResultTable(Parse* pParse, const char* zAlias, Select* p) {
  if (velmoSelectBindFrom(pParse, p)) return nullptr;
  ExprList* pEList = p->pEList;
  Table* pTab = static_cast<Table*>(velmoMemAlloc(sizeof(Table)));
  if (pTab == nullptr) return nullptr;
  pTab->iPrimaryKey = -1;
  if (zAlias != nullptr) pTab->zName = velmoDupString(zAlias);
  pTab->aCol = static_cast<Column*>(
      velmoMemAlloc(RoomFor8(pEList->nExpr) * static_cast<int>(sizeof(Column))));
  if ((zAlias != nullptr && pTab->zName == nullptr) || pTab->aCol == nullptr) {
    velmoTableFree(nullptr, pTab);
    return nullptr;
  }
  pTab->nCol = pEList->nExpr;
  for (int i = 0; i < pEList->nExpr; i++) {
    const Expr* pExpr = pEList->a[i].pExpr;
    char* z;
    // A column is named by its AS name, else its source text, else the part after the dot, else
    // its position. For t(a), "select a as x, a+1, t.* from t" gives x, a+1 and a.
    if (pEList->a[i].zName != nullptr) {
      z = velmoDupString(pEList->a[i].zName);
    } else if (pExpr->textSpan.z != nullptr && pExpr->textSpan.n > 0) {
      z = velmoDupStringN(pExpr->textSpan.z, static_cast<int>(pExpr->textSpan.n));
    } else if (pExpr->op == TK_DOT && pExpr->pRight != nullptr &&
               pExpr->pRight->token.z != nullptr) {
      z = velmoDupStringN(pExpr->pRight->token.z, static_cast<int>(pExpr->pRight->token.n));
    } else {
      char zBuf[32];
      snprintf(zBuf, sizeof(zBuf), "column%d", i + 1);
      z = velmoDupString(zBuf);
    }
    pTab->aCol[i].zName = z;
    if (z == nullptr) {
      velmoTableFree(nullptr, pTab);
      return nullptr;
    }
  }
  return pTab;
}

// Undoes the table part of velmoSelectBindFrom, so that the next binding looks the tables up
// afresh. Schema tables are merely let go, while result tables are freed. Stars stay expanded.
void velmoSelectUnbind(Select* p) {
  if (p == nullptr || p->pSrc == nullptr) return;
  for (int i = 0; i < p->pSrc->nId; i++) {
    IdListItem* pItem = &p->pSrc->a[i];
    if (pItem->pTab == nullptr) continue;
    if (pItem->pTab->isResultTable) velmoTableFree(nullptr, pItem->pTab);
    pItem->pTab = nullptr;
    if (pItem->pSelect == nullptr) continue;
    if (pItem->zName != nullptr) {
      // A view's private copy: made again by the next binding.
      velmoSelectFree(pItem->pSelect);
      pItem->pSelect = nullptr;
    } else {
      // A subquery written in the statement has no other source to be rebuilt from, so it is kept
      // and just its own FROM items are unbound.
      velmoSelectUnbind(pItem->pSelect);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Column names, result rows and the sorter

void velmoSelectColumnNames(Parse* pParse, int base, IdList* pSrc, ExprList* pEList) {
  Vm* v = pParse->pVm;
  // Names are emitted once per statement: the first call that gets past this line sets
  // columnNamesDone, and later calls return here.
  if (pParse->columnNamesDone || v == nullptr || velmo_malloc_failed) return;
  pParse->columnNamesDone = 1;
  bool longNames = (pParse->db->flags & VELMO_LongColumnNames) != 0;
  velmoVmAddOp(v, OP_ColumnCount, pEList->nExpr, 0);
  for (int i = 0; i < pEList->nExpr; i++) {
    const Expr* p = pEList->a[i].pExpr;
    bool hasText = p != nullptr && p->textSpan.z != nullptr && p->textSpan.n > 0;
    int addr = velmoVmAddOp(v, OP_ColumnName, i, 0);
    // The choice runs in this order: AS name, source text unless long names are on, table and
    // column, source text for long names, and last the position, as in "column3".
    if (pEList->a[i].zName != nullptr) {
      velmoVmChangeP3(v, addr, pEList->a[i].zName, 0);
      continue;
    }
    if (!longNames && hasText) {
      velmoVmChangeP3(v, addr, p->textSpan.z, static_cast<int>(p->textSpan.n));
      velmoVmCompressSpace(v, addr);
      continue;
    }
    // Cursors run from base in FROM order, so the difference is the item's position.
    // EmitTableReadBack passes no FROM list, which gives -1 and skips the lookup.
    int pos = p != nullptr && p->op == TK_COLUMN && pSrc != nullptr ? p->iTab - base : -1;
    if (pos >= 0 && pos < pSrc->nId && pSrc->a[pos].pTab != nullptr) {
      const IdListItem& item = pSrc->a[pos];
      const Table* pTab = item.pTab;
      // A negative iColumn means the record number. It goes by the name of the INTEGER PRIMARY KEY
      // column if the table has one, else by _ROWID_.
      const char* zCol = "_ROWID_";
      if (p->iColumn >= 0 && p->iColumn < pTab->nCol) {
        zCol = pTab->aCol[p->iColumn].zName;
      } else if (p->iColumn < 0 && pTab->iPrimaryKey >= 0) {
        zCol = pTab->aCol[pTab->iPrimaryKey].zName;
      }
      // With one table and short names the column name is enough. Otherwise the table goes in
      // front: for "from emp e, dept" that is e.id with short names and emp.id with long ones,
      // which pass over the alias.
      if (pSrc->nId > 1 || longNames) {
        const char* zTab = pTab->zName;
        if (!longNames && item.zAlias != nullptr) zTab = item.zAlias;
        char* z = nullptr;
        velmoJoinStrings(&z, zTab != nullptr ? zTab : "", ".", zCol, nullptr);
        velmoVmChangeP3(v, addr, z, 0);
        velmoMemFree(z);
      } else {
        velmoVmChangeP3(v, addr, zCol, 0);
      }
      continue;
    }
    if (longNames && hasText) {
      velmoVmChangeP3(v, addr, p->textSpan.z, static_cast<int>(p->textSpan.n));
      velmoVmCompressSpace(v, addr);
      continue;
    }
    char zBuf[32];
    snprintf(zBuf, sizeof(zBuf), "column%d", i + 1);
    velmoVmChangeP3(v, addr, zBuf, 0);
  }
}

// Emits the treatment of one finished row: push its values, drop it if DISTINCT has seen it, then
// give it to the sorter or deliver it as dest asks. The values come from pEList or, when that is
// null, from columns 0 to nColumn - 1 of cursor iSrc. A repeated row goes on at iContinue, and
// iBreak is the way out of the loop.
int velmoSelectRow(Parse* pParse, ExprList* pEList, int iSrc, int nColumn, ExprList* pOrderBy,
                   int iDistinct, int dest, int param, int iContinue, int iBreak) {
  Vm* v = pParse->pVm;
  if (v == nullptr) return 1;
  if (pEList != nullptr) {
    nColumn = pEList->nExpr;
    for (int i = 0; i < nColumn; i++) velmoExprEmit(pParse, pEList->a[i].pExpr);
  } else {
    for (int i = 0; i < nColumn; i++) velmoVmAddOp(v, OP_Column, iSrc, i);
  }
  // MakeKey leaves the row's values under the key, so a repeated row has nColumn + 1 entries to
  // pop. A new row's key is stored in the temporary index with a NULL as data, and its values stay
  // on the stack for the steps below.
  if (iDistinct >= 0) {
    int labelNew = velmoVmMakeLabel(v);
    velmoVmAddOp(v, OP_MakeKey, nColumn, 1);
    velmoVmAddOp(v, OP_Distinct, iDistinct, labelNew);
    velmoVmAddOp(v, OP_Pop, nColumn + 1, 0);
    velmoVmAddOp(v, OP_Goto, 0, iContinue);
    velmoVmResolveLabel(v, labelNew);
    velmoVmAddOp(v, OP_String, 0, 0);
    velmoVmAddOp(v, OP_PutStrKey, iDistinct, 0);
  }
  // The row becomes a record, filed under a key made from the ORDER BY terms with one sign per
  // term: "order by a, b desc" gives "+-". Delivery waits for velmoSelectSortTail, so dest is not
  // looked at on this path.
  if (pOrderBy != nullptr) {
    velmoVmAddOp(v, OP_SortMakeRec, nColumn, 0);
    char* zDir = static_cast<char*>(velmoMemAlloc(pOrderBy->nExpr + 1));
    if (zDir == nullptr) return 1;
    for (int i = 0; i < pOrderBy->nExpr; i++) {
      velmoExprEmit(pParse, pOrderBy->a[i].pExpr);
      zDir[i] = pOrderBy->a[i].isDesc ? '-' : '+';
    }
    int addr = velmoVmAddOp(v, OP_SortMakeKey, pOrderBy->nExpr, 0);
    velmoVmChangeP3(v, addr, zDir, 0);
    velmoMemFree(zDir);
    velmoVmAddOp(v, OP_SortPut, 0, 0);
    return 0;
  }
  switch (dest) {
    // The whole row is the key, so an equal row lands on the entry already there; that is how
    // UNION loses its duplicates.
    case OUT_UNION:
      velmoVmAddOp(v, OP_MakeRecord, nColumn, 0);
      velmoVmAddOp(v, OP_String, param, 0);
      velmoVmAddOp(v, OP_PutStrKey, param, 0);
      break;
    case OUT_EXCEPT: {
      velmoVmAddOp(v, OP_MakeRecord, nColumn, 0);
      int addr = velmoVmCurrentAddr(v);
      // addr is the NotFound itself, addr + 1 the Delete and addr + 2 whatever follows, so a row
      // that is not in the table skips the Delete.
      velmoVmAddOp(v, OP_NotFound, param, addr + 2);
      velmoVmAddOp(v, OP_Delete, param, 0);
      break;
    }
    // The value itself is the key, with no record around it, which works because BindSelect limits
    // such a select to one column.
    case OUT_SET:
      velmoVmAddOp(v, OP_String, 0, 0);
      velmoVmAddOp(v, OP_PutStrKey, param, 0);
      break;
    // A single value is wanted, so the first row is stored and the loop is left at once.
    case OUT_MEMORY:
      velmoVmAddOp(v, OP_MemStore, param, 1);
      velmoVmAddOp(v, OP_Goto, 0, iBreak);
      break;
    case OUT_TABLE:
    case OUT_NEW_TABLE:
      // NewRecno pushes the key on top of the record, and Pull 1 swaps them into the order
      // PutIntKey takes. Unlike OUT_UNION this keeps equal rows, as each gets a number of its own.
      velmoVmAddOp(v, OP_MakeRecord, nColumn, 0);
      velmoVmAddOp(v, OP_NewRecno, param, 0);
      velmoVmAddOp(v, OP_Pull, 1, 0);
      velmoVmAddOp(v, OP_PutIntKey, param, 0);
      break;
    default:
      velmoVmAddOp(v, OP_Callback, nColumn, iBreak);
      break;
  }
  return 0;
}

// Emits the second half of ORDER BY: sort what SortPut collected, then pass the records to the
// callback one at a time. It has to follow the loop that fills the sorter. Both jumps to labelEnd
// arrive at SortReset, which empties it.
void velmoSelectSortTail(Vm* v, int nColumn) {
  int labelEnd = velmoVmMakeLabel(v);
  velmoVmAddOp(v, OP_Sort, 0, 0);
  int top = velmoVmAddOp(v, OP_SortNext, 0, labelEnd);
  velmoVmAddOp(v, OP_SortCallback, nColumn, labelEnd);
  velmoVmAddOp(v, OP_Goto, 0, top);
  velmoVmResolveLabel(v, labelEnd);
  velmoVmAddOp(v, OP_SortReset, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Compound selects

namespace {

const char* CompoundOpName(int op) {
  switch (op) {
    case TK_ALL: return "UNION ALL";
    case TK_INTERSECT: return "INTERSECT";
    case TK_EXCEPT: return "EXCEPT";
    default: return "UNION";
  }
}

// Compiles p with its left members detached.
int CompileAlone(Parse* pParse, Select* p, int dest, int param) {
  Select* pPrior = p->pPrior;
  // With pPrior still set, velmoSelectCompile would come straight back to CompileCompound. The
  // link is put back whatever the result, so the chain stays whole for later use and for freeing.
  p->pPrior = nullptr;
  int rc = velmoSelectCompile(pParse, p, dest, param, nullptr, 0, nullptr);
  p->pPrior = pPrior;
  return rc;
}

// Reads the rows of temporary table iTab back out to the real destination.
void EmitTableReadBack(Parse* pParse, Vm* v, Select* p, ExprList* pOrderBy, int iTab,
                       int iOther, int dest, int param) {
  if (dest == OUT_CALLBACK) velmoSelectColumnNames(pParse, 0, nullptr, p->pEList);
  int labelBreak = velmoVmMakeLabel(v);
  int labelCont = velmoVmMakeLabel(v);
  velmoVmAddOp(v, OP_Rewind, iTab, labelBreak);
  int top = velmoVmCurrentAddr(v);
  // This is the INTERSECT case: the row's key is looked up in the other table, and a row without a
  // match goes on to Next.
  if (iOther >= 0) {
    velmoVmAddOp(v, OP_FullKey, iTab, 0);
    velmoVmAddOp(v, OP_NotFound, iOther, labelCont);
  }
  (void)velmoSelectRow(pParse, nullptr, iTab, p->pEList->nExpr, pOrderBy, -1, dest, param,
                       labelCont, labelBreak);
  velmoVmResolveLabel(v, labelCont);
  velmoVmAddOp(v, OP_Next, iTab, top);
  velmoVmResolveLabel(v, labelBreak);
  if (iOther >= 0) velmoVmAddOp(v, OP_Close, iOther, 0);
  velmoVmAddOp(v, OP_Close, iTab, 0);
  // The sorter has its own records by now, so the temporary tables may be closed before it runs.
  if (pOrderBy != nullptr) velmoSelectSortTail(v, p->pEList->nExpr);
}

// Compiles "left op right", where p is the right member and pPrior the whole left part. Both sides
// write to a temporary table, keyed by the row or, for UNION ALL, by a record number, which is
// read back to dest if it is not already the caller's. As the left side goes first, "A union B
// except C" removes C's rows from the union of A and B.
int CompileCompound(Parse* pParse, Select* p, int dest, int param) {
  Select* pPrior = p->pPrior;
  const char* zOp = CompoundOpName(p->op);
  if (pPrior->pOrderBy != nullptr) {
    velmoParseError(pParse, "ORDER BY clause should come after ", zOp, " not before");
    return 1;
  }
  if ((dest == OUT_MEMORY || dest == OUT_SET) && p->pEList != nullptr && p->pEList->nExpr > 1) {
    velmoParseError(pParse, "only a single result allowed for a SELECT that is part of an "
                            "expression");
    return 1;
  }
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return 1;
  if (dest == OUT_NEW_TABLE) {
    // Opened once here; the members are then given OUT_TABLE, so that neither opens the cursor
    // again.
    velmoVmAddOp(v, OP_OpenTemp, param, 0);
    dest = OUT_TABLE;
  }
  // The sorter delivers only to the callback: with any other destination ORDER BY is dropped.
  ExprList* pOrderBy = dest == OUT_CALLBACK ? p->pOrderBy : nullptr;
  int b = pParse->nTab;
  int rc;
  if (p->op == TK_INTERSECT) {
    // Cursors b and b + 1 are reserved before the members are compiled, because these number their
    // own from nTab.
    pParse->nTab = b + 2;
    // Turns the ORDER BY terms into columns of cursor b, the table from which the read-back feeds
    // the sorter.
    if (pOrderBy != nullptr && velmoSelectMatchOrderBy(pParse, p, pOrderBy, b, 1)) return 1;
    velmoVmAddOp(v, OP_OpenTemp, b, 1);
    // OUT_UNION puts the row in the key and leaves the data empty, so column reads have to be
    // directed to the key.
    velmoVmAddOp(v, OP_KeyAsData, b, 1);
    rc = velmoSelectCompile(pParse, pPrior, OUT_UNION, b, nullptr, 0, nullptr);
    if (rc) return rc;
    velmoVmAddOp(v, OP_OpenTemp, b + 1, 1);
    velmoVmAddOp(v, OP_KeyAsData, b + 1, 1);
    rc = CompileAlone(pParse, p, OUT_UNION, b + 1);
    if (rc) return rc;
    EmitTableReadBack(pParse, v, p, pOrderBy, b, b + 1, dest, param);
  } else {
    int priorDest = p->op == TK_ALL ? OUT_TABLE : OUT_UNION;
    // The right side of EXCEPT deletes its rows from what the left side put in, which is why the
    // left side must be complete first.
    int selfDest = p->op == TK_ALL ? OUT_TABLE : p->op == TK_EXCEPT ? OUT_EXCEPT : OUT_UNION;
    // The caller's table already has the right form, so both sides write straight into it. In "A
    // union B union C" the outer level opens one table, and the inner "A union B" fills that same
    // one.
    if (dest == priorDest && pOrderBy == nullptr) {
      rc = velmoSelectCompile(pParse, pPrior, priorDest, param, nullptr, 0, nullptr);
      if (rc) return rc;
      rc = CompileAlone(pParse, p, selfDest, param);
      if (rc) return rc;
    } else {
      pParse->nTab = b + 1;
      if (pOrderBy != nullptr && velmoSelectMatchOrderBy(pParse, p, pOrderBy, b, 1)) return 1;
      if (p->op == TK_ALL) {
        velmoVmAddOp(v, OP_OpenTemp, b, 0);
      } else {
        velmoVmAddOp(v, OP_OpenTemp, b, 1);
        velmoVmAddOp(v, OP_KeyAsData, b, 1);
      }
      rc = velmoSelectCompile(pParse, pPrior, priorDest, b, nullptr, 0, nullptr);
      if (rc) return rc;
      rc = CompileAlone(pParse, p, selfDest, b);
      if (rc) return rc;
      EmitTableReadBack(pParse, v, p, pOrderBy, b, -1, dest, param);
    }
  }
  // Compared after both members have been compiled, because binding expands their stars; before
  // that "select *" counts as one column.
  if (p->pEList->nExpr != pPrior->pEList->nExpr) {
    velmoParseError(pParse, "SELECTs to the left and right of ", zOp,
                    " do not have the same number of result columns");
    return 1;
  }
  // The temporary tables have been closed by the read-back, so their numbers are free again.
  pParse->nTab = b;
  return 0;
}

}  // namespace

// Turns the ORDER BY terms of a compound into columns of cursor iTab. The recursion handles the
// leftmost member first, so its columns win. The outer call, with mustComplete set, clears the
// marks and reports a term no member matched. In "select a as x from t union select b from u order
// by b" the first member has no match and the second makes the term column 0.
int velmoSelectMatchOrderBy(Parse* pParse, Select* p, ExprList* pOrderBy, int iTab,
                            int mustComplete) {
  if (mustComplete) {
    for (int i = 0; i < pOrderBy->nExpr; i++) pOrderBy->a[i].matched = 0;
  }
  if (velmoSelectBindFrom(pParse, p)) return 1;
  if (p->pPrior != nullptr && velmoSelectMatchOrderBy(pParse, p->pPrior, pOrderBy, iTab, 0)) {
    return 1;
  }
  ExprList* pEList = p->pEList;
  for (int i = 0; i < pOrderBy->nExpr; i++) {
    Expr* pTerm = pOrderBy->a[i].pExpr;
    if (pOrderBy->a[i].matched) continue;
    int iCol = -1;
    char* zTerm = nullptr;
    if ((pTerm->op == TK_ID || pTerm->op == TK_STRING) && pTerm->token.z != nullptr) {
      zTerm = velmoDupStringN(pTerm->token.z, static_cast<int>(pTerm->token.n));
      if (zTerm == nullptr) return 1;
      velmoUnquote(zTerm);
    }
    for (int j = 0; j < pEList->nExpr && iCol < 0; j++) {
      const char* zAs = pEList->a[j].zName;
      // For the same column the AS name is tried before the expression, and the loop stops at the
      // first column that fits.
      if (zTerm != nullptr && zAs != nullptr && velmoNoCaseCmp(zAs, zTerm) == 0) iCol = j;
      if (iCol < 0 && velmoExprSameAs(pTerm, pEList->a[j].pExpr)) iCol = j;
    }
    velmoMemFree(zTerm);
    if (iCol >= 0) {
      // The term is rewritten in place and marked, so members further to the right leave it alone.
      pTerm->op = TK_COLUMN;
      pTerm->iTab = iTab;
      pTerm->iColumn = iCol;
      pOrderBy->a[i].matched = 1;
    } else if (mustComplete) {
      char zNum[16];
      snprintf(zNum, sizeof(zNum), "%d", i + 1);
      velmoParseError(pParse, "ORDER BY term number ", zNum, " does not match any result column");
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Flattening a FROM subquery into its parent

namespace {

// Changes every reference to cursor iFrom into one to cursor iTo.
void RepointCursor(Expr* p, int iFrom, int iTo) {
  if (p == nullptr) return;
  if (p->op == TK_COLUMN && p->iTab == iFrom) p->iTab = iTo;
  RepointCursor(p->pLeft, iFrom, iTo);
  RepointCursor(p->pRight, iFrom, iTo);
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) RepointCursor(p->pList->a[i].pExpr, iFrom, iTo);
  }
}

// A copy of p with references to iSub turned into references to iParent; null only when p is
// null or memory runs out.
Expr* CopyRepointed(const Expr* p, int iSub, int iParent) {
  Expr* pNew = velmoExprCopy(p);
  RepointCursor(pNew, iSub, iParent);
  return pNew;
}

// Replaces every column reference to cursor iParent (column at least 0) in p by the subquery's
// result expression for that column. The node keeps its own source text. Returns false when
// memory runs out.
bool Substitute(Expr* p, int iParent, int iSub, ExprList* pSubList) {
  if (p == nullptr) return true;
  if (p->op == TK_COLUMN && p->iTab == iParent && p->iColumn >= 0) {
    if (p->iColumn >= pSubList->nExpr) return true;
    const Expr* pFrom = pSubList->a[p->iColumn].pExpr;
    // The references are repointed because the subquery's table is about to take over cursor
    // iParent. The copy must not be searched again: its columns now name iParent too and would be
    // replaced a second time.
    Expr* pCopy = CopyRepointed(pFrom, iSub, iParent);
    if (pCopy == nullptr) return false;
    Token span = p->textSpan;
    // Whatever p owns is released first, since the assignment below overwrites those pointers.
    velmoExprFree(p->pLeft);
    velmoExprFree(p->pRight);
    velmoExprListFree(p->pList);
    velmoSelectFree(p->pSelect);
    *p = *pCopy;
    p->textSpan = span;
    velmoMemFree(pCopy);  // its children now belong to p
    return true;
  }
  if (!Substitute(p->pLeft, iParent, iSub, pSubList)) return false;
  if (!Substitute(p->pRight, iParent, iSub, pSubList)) return false;
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) {
      if (!Substitute(p->pList->a[i].pExpr, iParent, iSub, pSubList)) return false;
    }
  }
  return true;
}

bool SubstituteList(ExprList* pList, int iParent, int iSub, ExprList* pSubList) {
  if (pList == nullptr) return true;
  for (int i = 0; i < pList->nExpr; i++) {
    if (!Substitute(pList->a[i].pExpr, iParent, iSub, pSubList)) return false;
  }
  return true;
}

// pLeft AND pRight, either of which may be null; takes ownership of both.
Expr* AndTogether(Expr* pLeft, Expr* pRight) {
  if (pLeft == nullptr) return pRight;
  if (pRight == nullptr) return pLeft;
  return velmoExprNew(TK_AND, pLeft, pRight, nullptr);
}

// Tells Tables whose rows must be computed first, those of subqueries and views, from stored ones
// that can be opened by their root page.
bool IsMaterialised(const Table* pTab) {
  return pTab->isResultTable || pTab->pSelect != nullptr;
}

// Runs after the subquery's own FROM items have been compiled, so an inner subquery may be merged
// away already. With three nested selects over t, the innermost merge leaves t itself as the item
// tested here, and the next level can merge too.
bool CanFlatten(const Select* pParent, int parentAgg, const Select* pSub, int subAgg) {
  // The merged select has one round of grouping, which cannot stand for two levels of aggregation.
  if (parentAgg && subAgg) return false;
  // In a join the groups would be formed over the joined rows and not over the subquery's own.
  if (subAgg && pParent->pSrc->nId != 1) return false;
  if (pSub->pSrc->nId != 1) return false;
  if (pSub->isDistinct && (pParent->pSrc->nId != 1 || parentAgg)) return false;
  if (pParent->isDistinct && subAgg) return false;
  // Flatten puts the subquery's GROUP BY and HAVING into the parent, so the places must be empty
  // there.
  if (subAgg && (pParent->pGroupBy != nullptr || pParent->pHaving != nullptr)) return false;
  // The rows of a materialised item sit on the subquery's own cursor, which the parent's
  // references would no longer name.
  const IdListItem& item = pSub->pSrc->a[0];
  if (item.pTab == nullptr || IsMaterialised(item.pTab) || item.pSelect != nullptr) return false;
  return true;
}

// Merges pSub, FROM item iPos of pParent, into pParent and frees it. Returns false when memory
// runs out (the parent is then left partly rewritten; velmo_malloc_failed stops the statement).
bool Flatten(Select* pParent, int iPos, Select* pSub, int parentAgg, int subAgg) {
  // The parent reads the subquery's rows through iParent, and the subquery reads its table through
  // iSub. After the merge that table is read through iParent.
  int iParent = pParent->base + iPos;
  int iSub = pSub->base;
  ExprList* pSubList = pSub->pEList;
  ExprList* pEList = pParent->pEList;
  for (int i = 0; i < pEList->nExpr; i++) {
    Expr* pExpr = pEList->a[i].pExpr;
    // The source text is kept as the column's name before the expression changes, so "select x
    // from (select a+1 as x from t)" still reports x although it now computes a+1.
    if (pEList->a[i].zName == nullptr && pExpr->textSpan.z != nullptr && pExpr->textSpan.n > 0) {
      pEList->a[i].zName =
          velmoDupStringN(pExpr->textSpan.z, static_cast<int>(pExpr->textSpan.n));
      if (pEList->a[i].zName == nullptr) return false;
    }
    if (!Substitute(pExpr, iParent, iSub, pSubList)) return false;
  }
  if (parentAgg) {
    if (!SubstituteList(pParent->pGroupBy, iParent, iSub, pSubList)) return false;
    if (!Substitute(pParent->pHaving, iParent, iSub, pSubList)) return false;
  }
  if (!SubstituteList(pParent->pOrderBy, iParent, iSub, pSubList)) return false;
  // Must come before the subquery's WHERE is joined on, as that one already uses iParent for the
  // table's columns and Substitute would take them for columns of the subquery.
  if (!Substitute(pParent->pWhere, iParent, iSub, pSubList)) return false;
  Expr* pSubWhere = CopyRepointed(pSub->pWhere, iSub, iParent);
  if (pSub->pWhere != nullptr && pSubWhere == nullptr) return false;
  if (subAgg) {
    Expr* pSubHaving = CopyRepointed(pSub->pHaving, iSub, iParent);
    ExprList* pSubGroup = velmoExprListCopy(pSub->pGroupBy);
    if ((pSub->pHaving != nullptr && pSubHaving == nullptr) ||
        (pSub->pGroupBy != nullptr && pSubGroup == nullptr)) {
      velmoExprFree(pSubWhere);
      velmoExprFree(pSubHaving);
      velmoExprListFree(pSubGroup);
      return false;
    }
    if (pSubGroup != nullptr) {
      for (int i = 0; i < pSubGroup->nExpr; i++) {
        RepointCursor(pSubGroup->a[i].pExpr, iSub, iParent);
      }
    }
    // The parent's WHERE filters finished groups, so it moves into HAVING and the subquery's WHERE
    // takes its place. "select * from (select a, count(*) as n from t where b > 0 group by a)
    // where n > 1" becomes WHERE b > 0 with HAVING count(*) > 1.
    pParent->pHaving = AndTogether(pParent->pWhere, pSubHaving);
    pParent->pWhere = pSubWhere;
    velmoExprListFree(pParent->pGroupBy);
    pParent->pGroupBy = pSubGroup;
  } else {
    pParent->pWhere = AndTogether(pParent->pWhere, pSubWhere);
  }
  if (pSub->isDistinct) pParent->isDistinct = 1;
  IdListItem* pItem = &pParent->pSrc->a[iPos];
  IdListItem* pSubItem = &pSub->pSrc->a[0];
  // A result table was made for this item and is freed; a view's Table belongs to the schema and
  // is left alone.
  if (pItem->pTab != nullptr && pItem->pTab->isResultTable) velmoTableFree(nullptr, pItem->pTab);
  pItem->pTab = pSubItem->pTab;
  // Ownership moves to the parent's item, so the subquery must drop its pointer before it is
  // freed. The assignments to pSelect likewise remove the parent's link to pSub.
  pSubItem->pTab = nullptr;
  pItem->pSelect = pSubItem->pSelect;
  pSubItem->pSelect = nullptr;
  velmoSelectFree(pSub);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The min/max fast path: a lone min() or max() of an indexed column or of the record number of
// a stored table reads one end of the index (or table) instead of scanning.

bool MinMaxApplies(const Select* p, int* pIsMax, Index** ppIdx) {
  // A condition would ask for the smallest or largest row that meets it, which need not lie at the
  // end of the index.
  if (p->pGroupBy != nullptr || p->pHaving != nullptr || p->pWhere != nullptr) return false;
  if (p->pSrc->nId != 1 || p->pEList->nExpr != 1) return false;
  const IdListItem& item = p->pSrc->a[0];
  if (item.pTab == nullptr || IsMaterialised(item.pTab) || item.pSelect != nullptr) return false;
  const Expr* pExpr = p->pEList->a[0].pExpr;
  if (pExpr->op != TK_AGG_FUNCTION || pExpr->pList == nullptr || pExpr->pList->nExpr != 1) {
    return false;
  }
  // The length test keeps out longer names that merely begin with min or max, since just three
  // characters are compared.
  if (pExpr->token.n != 3 || pExpr->token.z == nullptr) return false;
  if (velmoNoCaseCmpN(pExpr->token.z, "min", 3) == 0) {
    *pIsMax = 0;
  } else if (velmoNoCaseCmpN(pExpr->token.z, "max", 3) == 0) {
    *pIsMax = 1;
  } else {
    return false;
  }
  const Expr* pArg = pExpr->pList->a[0].pExpr;
  if (pArg->op != TK_COLUMN) return false;
  *ppIdx = nullptr;
  // A negative column is the record number, by which the table itself is ordered, so no index is
  // needed and *ppIdx stays null.
  if (pArg->iColumn < 0) return true;
  for (Index* pIdx = item.pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) {
    // An index is ordered as a whole by its first column alone; one on (b, a) is no help for
    // max(a).
    if (!pIdx->isDropped && pIdx->nColumn > 0 && pIdx->columnIdx[0] == pArg->iColumn) {
      *ppIdx = pIdx;
      return true;
    }
  }
  return false;
}

void EmitMinMax(Parse* pParse, Select* p, int isMax, const Index* pIdx, int dest, int param) {
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  int base = p->base;
  const Table* pTab = p->pSrc->a[0].pTab;
  if (dest == OUT_CALLBACK) velmoSelectColumnNames(pParse, base, p->pSrc, p->pEList);
  // This path opens its tables without velmoWhereOpen, so it emits the schema check itself, unless
  // the statement has one or a transaction is open.
  if (!pParse->cookieChecked && (pParse->db->flags & VELMO_TransOpen) == 0) {
    velmoVmAddOp(v, OP_VerifyCookie, pParse->db->schemaCookie, 0);
    pParse->cookieChecked = 1;
  }
  int openOp = pTab->isTemp ? OP_OpenAux : OP_Open;
  int addr = velmoVmAddOp(v, openOp, base, pTab->rootPage);
  velmoVmChangeP3(v, addr, pTab->zName, 0);
  int endOp = isMax ? OP_Last : OP_Rewind;
  if (pIdx != nullptr) {
    // An empty index leaves the table cursor on no row, so the result is NULL.
    int labelEmpty = velmoVmMakeLabel(v);
    int labelDone = velmoVmMakeLabel(v);
    addr = velmoVmAddOp(v, openOp, base + 1, pIdx->rootPage);
    velmoVmChangeP3(v, addr, pIdx->zName, 0);
    velmoVmAddOp(v, endOp, base + 1, labelEmpty);
    // The index entry supplies the record number, and MoveTo puts the table cursor on that row,
    // from which the value is then read.
    velmoVmAddOp(v, OP_IdxRecno, base + 1, 0);
    velmoVmAddOp(v, OP_MoveTo, base, 0);
    velmoVmAddOp(v, OP_Goto, 0, labelDone);
    velmoVmResolveLabel(v, labelEmpty);
    velmoVmAddOp(v, OP_NullRow, base, 0);
    velmoVmResolveLabel(v, labelDone);
    velmoVmAddOp(v, OP_Close, base + 1, 0);
  } else {
    velmoVmAddOp(v, endOp, base, 0);
  }
  // The table cursor is on the row with the answer, so the aggregate's argument is delivered as a
  // plain column. The list lives on the stack and borrows the expression; it must not be freed.
  ExprListItem item{};
  item.pExpr = p->pEList->a[0].pExpr->pList->a[0].pExpr;
  ExprList list{1, &item};
  // There is a single row and no loop, so continuing and breaking off both lead to the code after
  // it.
  int label = velmoVmMakeLabel(v);
  (void)velmoSelectRow(pParse, &list, base, 1, nullptr, -1, dest, param, label, label);
  velmoVmResolveLabel(v, label);
  velmoVmAddOp(v, OP_Close, base, 0);
}

// Binds and checks one clause list (ORDER BY or GROUP BY). zWhat names the clause in the
// constant-term message.
int BindTermList(Parse* pParse, Select* p, ExprList* pList, int isAgg, const char* zWhat) {
  if (pList == nullptr) return 0;
  for (int i = 0; i < pList->nExpr; i++) {
    Expr* pTerm = pList->a[i].pExpr;
    if (velmoExprIsConst(pTerm)) {
      velmoParseError(pParse, zWhat, " expressions should not be constant");
      return 1;
    }
    if (velmoExprBindNames(pParse, p->base, p->pSrc, p->pEList, pTerm)) return 1;
    if (velmoExprCheckCalls(pParse, pTerm, isAgg, nullptr)) return 1;
  }
  return 0;
}

// The slots belong to the Parse and not to one Select, so those of one select must be gone before
// the next collects its own.
void ReleaseAggSlots(Parse* pParse) {
  velmoMemFree(pParse->aAgg);
  pParse->aAgg = nullptr;
  pParse->nAgg = 0;
  pParse->aggMode = 0;
}

// Steps up to the code: binding and checking every clause. Returns 0 or 1.
int BindSelect(Parse* pParse, Select* p, int dest, ExprList* pOrderBy, int* pIsAgg) {
  if (pParse->errCount > 0 || velmoSelectBindFrom(pParse, p)) return 1;
  if (p->pEList == nullptr) return 1;
  if (p->pSrc->nId > VELMO_MAX_FROM_TABLES) {
    velmoParseError(pParse, "too many tables in FROM clause (at most 32)");
    return 1;
  }
  // Checked after binding, so that a star counts with the columns it stands for.
  if ((dest == OUT_MEMORY || dest == OUT_SET) && p->pEList->nExpr > 1) {
    velmoParseError(pParse, "only a single result allowed for a SELECT that is part of an "
                            "expression");
    return 1;
  }
  // The result list goes first because it sets *pIsAgg, which the later clauses are checked with.
  // It is bound without a list of AS names, while the other clauses are given pEList and may use
  // them.
  for (int i = 0; i < p->pEList->nExpr; i++) {
    Expr* pExpr = p->pEList->a[i].pExpr;
    if (velmoExprBindNames(pParse, p->base, p->pSrc, nullptr, pExpr)) return 1;
    if (velmoExprCheckCalls(pParse, pExpr, 1, pIsAgg)) return 1;
  }
  if (velmoExprBindNames(pParse, p->base, p->pSrc, p->pEList, p->pWhere)) return 1;
  // WHERE picks rows before there are groups, so the 0 rules out aggregates here.
  if (velmoExprCheckCalls(pParse, p->pWhere, 0, nullptr)) return 1;
  if (BindTermList(pParse, p, pOrderBy, *pIsAgg, "ORDER BY")) return 1;
  if (BindTermList(pParse, p, p->pGroupBy, *pIsAgg, "GROUP BY")) return 1;
  if (p->pHaving != nullptr) {
    if (p->pGroupBy == nullptr) {
      velmoParseError(pParse, "a GROUP BY clause is required before HAVING");
      return 1;
    }
    if (velmoExprBindNames(pParse, p->base, p->pSrc, p->pEList, p->pHaving)) return 1;
    if (velmoExprCheckCalls(pParse, p->pHaving, *pIsAgg, nullptr)) return 1;
  }
  return 0;
}

// Collects what the per-group clauses need into pParse->aAgg, where EmitAggStep and EmitSelectBody
// address the slots by index. WHERE is left out because it is evaluated for input rows.
int CollectAllAggs(Parse* pParse, Select* p, ExprList* pOrderBy) {
  for (int i = 0; i < p->pEList->nExpr; i++) {
    if (velmoExprCollectAggs(pParse, p->pEList->a[i].pExpr)) return 1;
  }
  if (p->pGroupBy != nullptr) {
    for (int i = 0; i < p->pGroupBy->nExpr; i++) {
      if (velmoExprCollectAggs(pParse, p->pGroupBy->a[i].pExpr)) return 1;
    }
  }
  if (velmoExprCollectAggs(pParse, p->pHaving)) return 1;
  if (pOrderBy != nullptr) {
    for (int i = 0; i < pOrderBy->nExpr; i++) {
      if (velmoExprCollectAggs(pParse, pOrderBy->a[i].pExpr)) return 1;
    }
  }
  return 0;
}

// The per-row work of an aggregate query inside the loops: find the group, set its plain
// columns when it is new, and step every aggregate.
void EmitAggStep(Parse* pParse, Vm* v, Select* p) {
  if (p->pGroupBy != nullptr) {
    for (int i = 0; i < p->pGroupBy->nExpr; i++) velmoExprEmit(pParse, p->pGroupBy->a[i].pExpr);
    velmoVmAddOp(v, OP_MakeKey, p->pGroupBy->nExpr, 0);
    int labelOld = velmoVmMakeLabel(v);
    // AggFocus makes the group with this key current and jumps to labelOld if it was there before,
    // so the plain columns are stored from the group's first row. Without GROUP BY the focus is
    // set once, in EmitSelectBody.
    velmoVmAddOp(v, OP_AggFocus, 0, labelOld);
    for (int i = 0; i < pParse->nAgg; i++) {
      if (pParse->aAgg[i].isAggCall) continue;
      velmoExprEmit(pParse, pParse->aAgg[i].pExpr);
      velmoVmAddOp(v, OP_AggSet, 0, i);
    }
    velmoVmResolveLabel(v, labelOld);
  }
  // For a call, the arguments are pushed first and the slot number on top of them; a call without
  // arguments has n = 0.
  for (int i = 0; i < pParse->nAgg; i++) {
    const AggSlot& slot = pParse->aAgg[i];
    if (!slot.isAggCall) continue;
    ExprList* pArgs = slot.pExpr->pList;
    int n = pArgs != nullptr ? pArgs->nExpr : 0;
    for (int j = 0; j < n; j++) velmoExprEmit(pParse, pArgs->a[j].pExpr);
    velmoVmAddOp(v, OP_Integer, i, 0);
    int addr = velmoVmAddOp(v, OP_AggFunc, 0, n);
    velmoVmChangeP3(v, addr, reinterpret_cast<char*>(slot.pFunc), P3_POINTER);
  }
}

// The code from the loops on (steps 16 to 18 of a simple select).
int EmitSelectBody(Parse* pParse, Vm* v, Select* p, ExprList* pOrderBy, int isAgg, int dest,
                   int param) {
  if (isAgg) {
    velmoVmAddOp(v, OP_AggReset, 0, pParse->nAgg);
    for (int i = 0; i < pParse->nAgg; i++) {
      FuncDef* pFunc = pParse->aAgg[i].pFunc;
      if (pFunc == nullptr || pFunc->xFinal == nullptr) continue;
      int addr = velmoVmAddOp(v, OP_AggInit, 0, i);
      velmoVmChangeP3(v, addr, reinterpret_cast<char*>(pFunc), P3_POINTER);
    }
    // Without GROUP BY there is one group, opened ahead of the scan, so "select count(*)" returns
    // a row even for an empty table.
    if (p->pGroupBy == nullptr) {
      velmoVmAddOp(v, OP_String, 0, 0);
      velmoVmAddOp(v, OP_AggFocus, 0, 0);
    }
  }
  // Stores a NULL first, so an expression subquery that finds no row still has a value.
  if (dest == OUT_MEMORY) {
    velmoVmAddOp(v, OP_String, 0, 0);
    velmoVmAddOp(v, OP_MemStore, param, 1);
  }
  int iDistinct = -1;
  if (p->isDistinct) {
    iDistinct = pParse->nTab++;
    velmoVmAddOp(v, OP_OpenTemp, iDistinct, 1);
  }
  WhereScan* pScan = velmoWhereOpen(pParse, p->base, p->pSrc, p->pWhere, 0);
  if (pScan == nullptr) return 1;
  int rc = 0;
  if (!isAgg) {
    rc = velmoSelectRow(pParse, p->pEList, -1, 0, pOrderBy, iDistinct, dest, param,
                        pScan->continueLabel, pScan->breakLabel);
  } else {
    EmitAggStep(pParse, v, p);
  }
  // The scan has to be complete before the groups are read out below, because later rows can still
  // change them.
  velmoWhereClose(pScan);
  if (rc) return rc;
  if (isAgg) {
    int labelEnd = velmoVmMakeLabel(v);
    int top = velmoVmAddOp(v, OP_AggNext, 0, labelEnd);
    // aggMode is on just while HAVING and the result row are emitted, as these take their values
    // from the current group and not from the cursors.
    pParse->aggMode = 1;
    // A group that fails the condition goes back to top, which fetches the next one.
    if (p->pHaving != nullptr) velmoExprJumpIfFalse(pParse, p->pHaving, top);
    rc = velmoSelectRow(pParse, p->pEList, -1, 0, pOrderBy, iDistinct, dest, param, top,
                        labelEnd);
    velmoVmAddOp(v, OP_Goto, 0, top);
    velmoVmResolveLabel(v, labelEnd);
    velmoVmAddOp(v, OP_Noop, 0, 0);
    pParse->aggMode = 0;
    if (rc) return rc;
  }
  if (pOrderBy != nullptr) velmoSelectSortTail(v, p->pEList->nExpr);
  if ((pParse->db->flags & VELMO_EmptyResultCallback) != 0 && dest == OUT_CALLBACK) {
    velmoVmAddOp(v, OP_NullCallback, p->pEList->nExpr, 0);
  }
  return 0;
}

}  // namespace

// Compiles p so that its rows go to dest. When pParent and pParentAgg are given, p is FROM item
// iParentPos of pParent and may be merged into it; it is then freed, and 1 comes back although
// nothing failed, so the caller has to look at the error count. Without a parent, 1 means failure.
int velmoSelectCompile(Parse* pParse, Select* p, int dest, int param, Select* pParent,
                       int iParentPos, int* pParentAgg) {
  if (velmo_malloc_failed || pParse->errCount > 0 || p == nullptr) return 1;
  if (p->pPrior != nullptr) return CompileCompound(pParse, p, dest, param);
  int savedTab = pParse->nTab;
  // FROM item j is read through cursor base + j; whatever is compiled inside this select numbers
  // its cursors above these.
  int base = savedTab;
  p->base = base;
  pParse->nTab += p->pSrc != nullptr ? p->pSrc->nId : 0;
  // ORDER BY only reaches the callback; for any other destination it is neither bound nor used.
  ExprList* pOrderBy = dest == OUT_CALLBACK ? p->pOrderBy : nullptr;
  int isAgg = 0;
  int rc = BindSelect(pParse, p, dest, pOrderBy, &isAgg);
  Vm* v = nullptr;
  int isMax = 0;
  Index* pIdx = nullptr;
  // With a parent the rows go to a new temporary table, which EmitMinMax does not open, so the
  // shortcut is kept for selects without one.
  if (rc == 0 && pParent == nullptr && MinMaxApplies(p, &isMax, &pIdx)) {
    EmitMinMax(pParse, p, isMax, pIdx, dest, param);
    goto cleanup;
  }
  if (rc == 0) {
    v = velmoParseVm(pParse);
    if (v == nullptr) rc = 1;
  }
  for (int j = 0; rc == 0 && j < p->pSrc->nId; j++) {
    // Stored tables have nothing to compile. The code for the others comes ahead of p's own and
    // fills cursor base + j, unless the subquery is merged into p, which can also make p an
    // aggregate query by way of isAgg.
    if (p->pSrc->a[j].pSelect == nullptr) continue;
    // A flattened subquery merges into p; a failure is counted in the Parse.
    (void)velmoSelectCompile(pParse, p->pSrc->a[j].pSelect, OUT_NEW_TABLE, base + j, p, j,
                             &isAgg);
    if (pParse->errCount > 0 || velmo_malloc_failed) rc = 1;
    if (dest == OUT_CALLBACK) pOrderBy = p->pOrderBy;
  }
  if (rc == 0 && pParent != nullptr && pParentAgg != nullptr &&
      CanFlatten(pParent, *pParentAgg, p, isAgg)) {
    // Saved in a local because p and its lists are gone after the merge; the parent's flag is
    // raised just when the subquery brought aggregates along.
    int subAgg = isAgg;
    if (!Flatten(pParent, iParentPos, p, *pParentAgg, subAgg)) return 1;
    if (subAgg) *pParentAgg = 1;
    return 1;
  }
  if (rc == 0) {
    // Held back until now, because a subquery that was merged needs no table.
    if (dest == OUT_NEW_TABLE) velmoVmAddOp(v, OP_OpenTemp, param, 0);
    // Subqueries compiled above used the same slots, so this select starts with an empty set.
    ReleaseAggSlots(pParse);
    if (isAgg && CollectAllAggs(pParse, p, pOrderBy)) rc = 1;
  }
  if (rc == 0) {
    // OP_Limit is emitted for a positive limit alone; otherwise the offset is dropped along with
    // it.
    if (p->nLimit > 0) {
      if (p->nOffset < 0) p->nOffset = 0;
      velmoVmAddOp(v, OP_Limit, p->nLimit, p->nOffset);
    } else {
      p->nOffset = 0;
    }
    if (dest == OUT_CALLBACK) velmoSelectColumnNames(pParse, base, p->pSrc, p->pEList);
    rc = EmitSelectBody(pParse, v, p, pOrderBy, isAgg, dest, param);
  }
cleanup:
  // Gives the cursor numbers back, so the next select compiled at this level starts from the same
  // base.
  pParse->nTab = savedTab;
  ReleaseAggSlots(pParse);
  return rc;
}
