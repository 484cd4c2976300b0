#include "where.h"

#include <cstdint>

#include "util.h"
#include "vm.h"

// The planner looks at the conjuncts of the WHERE clause that compare a column with an
// expression over the tables of outer loops (column = e, <, <=, >, >=, either way round). For
// each table in FROM order it picks, in this order of preference: a record-number equality, an
// index whose leading columns all have equalities (score 4 per column, plus 2 for a lower and 1
// for an upper bound on the next column), a record-number range, an index range, a full scan.
// Every conjunct that the chosen access does not guarantee is tested at the innermost level
// where all the tables it reads are positioned.

namespace {

constexpr int kMaxTerms = 50;

// One conjunct of the WHERE clause.
struct WhereTerm {
  Expr* pExpr;  // null once the conjunct has been coded or made redundant
  int indexable;
  int leftPos;   // position of a column reference on the left, else -1
  int rightPos;  // the same for the right side
  uint32_t leftMask;
  uint32_t rightMask;
  uint32_t allMask;
};

// What the planner found for one table.
struct LevelPlan {
  int rowidEq;     // term of a record-number equality, or -1
  int rowidLower;  // term of a record-number lower bound, or -1
  int rowidUpper;  // term of a record-number upper bound, or -1
};

constexpr int kEq = 0;
constexpr int kLower = 1;
constexpr int kUpper = 2;

// Bit (cursor - base) for every column reference of p. Cursors outside the FROM list's range add
// nothing (the FROM list has at most 32 tables).
uint32_t ExprMask(int base, const Expr* p) {
  if (p == nullptr) return 0;
  uint32_t mask = 0;
  if (p->op == TK_COLUMN) {
    int pos = p->iTab - base;
    if (pos >= 0 && pos < 32) mask |= 1u << pos;
  }
  mask |= ExprMask(base, p->pLeft) | ExprMask(base, p->pRight);
  if (p->pList != nullptr) {
    for (int i = 0; i < p->pList->nExpr; i++) mask |= ExprMask(base, p->pList->a[i].pExpr);
  }
  return mask;
}

// Splits the conjunction p into at most nSlot terms; returns the number used. The right side of
// an AND whose left side is an AND gets at most nSlot - 1 slots, so the left side always keeps
// one and no conjunct is lost.
int SplitConjuncts(WhereTerm* aTerm, int nSlot, Expr* p) {
  if (p == nullptr || nSlot <= 0) return 0;
  if (nSlot == 1 || p->op != TK_AND) {
    aTerm[0].pExpr = p;
    return 1;
  }
  if (p->pLeft->op != TK_AND) {
    aTerm[0].pExpr = p->pLeft;
    return 1 + SplitConjuncts(aTerm + 1, nSlot - 1, p->pRight);
  }
  int n = SplitConjuncts(aTerm, nSlot - 1, p->pRight);
  return n + SplitConjuncts(aTerm + n, nSlot - n, p->pLeft);
}

bool IsRangeOp(int op) {
  return op == TK_EQ || op == TK_LT || op == TK_LE || op == TK_GT || op == TK_GE;
}

void AnalyzeTerm(int base, WhereTerm* pTerm) {
  Expr* p = pTerm->pExpr;
  pTerm->leftMask = ExprMask(base, p->pLeft);
  pTerm->rightMask = ExprMask(base, p->pRight);
  pTerm->allMask = ExprMask(base, p);
  pTerm->indexable = 0;
  pTerm->leftPos = -1;
  pTerm->rightPos = -1;
  if (!IsRangeOp(p->op) || (pTerm->leftMask & pTerm->rightMask) != 0) return;
  if (p->pRight != nullptr && p->pRight->op == TK_COLUMN) {
    pTerm->indexable = 1;
    pTerm->rightPos = p->pRight->iTab - base;
  }
  if (p->pLeft != nullptr && p->pLeft->op == TK_COLUMN) {
    pTerm->indexable = 1;
    pTerm->leftPos = p->pLeft->iTab - base;
  }
}

// Whether term t can drive the loop of position i given the tables in `planned`; sets *pColLeft
// to whether the column side is the left one.
bool TermUsable(const WhereTerm& t, int i, uint32_t planned, bool* pColLeft) {
  if (t.pExpr == nullptr || !t.indexable) return false;
  if (t.leftPos == i && (t.rightMask & ~planned) == 0) {
    *pColLeft = true;
    return true;
  }
  if (t.rightPos == i && (t.leftMask & ~planned) == 0) {
    *pColLeft = false;
    return true;
  }
  return false;
}

// The kind of constraint a usable term puts on its column: equality, lower or upper bound.
int TermKind(const WhereTerm& t, bool colLeft) {
  switch (t.pExpr->op) {
    case TK_EQ: return kEq;
    case TK_GT:
    case TK_GE: return colLeft ? kLower : kUpper;
    default: return colLeft ? kUpper : kLower;
  }
}

// A bound that excludes its own value: col > e, col < e and their mirrors.
bool TermStrict(const WhereTerm& t) {
  return t.pExpr->op == TK_GT || t.pExpr->op == TK_LT;
}

Expr* ColumnSide(const WhereTerm& t, bool colLeft) {
  return colLeft ? t.pExpr->pLeft : t.pExpr->pRight;
}
Expr* OtherSide(const WhereTerm& t, bool colLeft) {
  return colLeft ? t.pExpr->pRight : t.pExpr->pLeft;
}

// The score of pIdx for position i: 4 per leading column with an equality, plus 2 when the next
// column has a lower bound and 1 when it has an upper bound.
int ScoreIndex(const Index* pIdx, const WhereTerm* aTerm, int nTerm, int i, uint32_t planned) {
  uint64_t aMask[3] = {0, 0, 0};
  for (int k = 0; k < nTerm; k++) {
    bool colLeft;
    if (!TermUsable(aTerm[k], i, planned, &colLeft)) continue;
    int iColumn = ColumnSide(aTerm[k], colLeft)->iColumn;
    for (int j = 0; j < pIdx->nColumn; j++) {
      if (pIdx->columnIdx[j] == iColumn) {
        aMask[TermKind(aTerm[k], colLeft)] |= uint64_t{1} << j;
        break;
      }
    }
  }
  int nEq = 0;
  while (nEq < pIdx->nColumn && (aMask[kEq] & (uint64_t{1} << nEq)) != 0) nEq++;
  int score = 4 * nEq;
  if (aMask[kUpper] & (uint64_t{1} << nEq)) score += 1;
  if (aMask[kLower] & (uint64_t{1} << nEq)) score += 2;
  return score;
}

// The first unconsumed term usable at position i of the given kind on table column iColumn.
int FindTerm(const WhereTerm* aTerm, int nTerm, int i, uint32_t planned, int iColumn, int kind,
             bool* pColLeft) {
  for (int k = 0; k < nTerm; k++) {
    bool colLeft;
    if (!TermUsable(aTerm[k], i, planned, &colLeft)) continue;
    if (ColumnSide(aTerm[k], colLeft)->iColumn != iColumn) continue;
    if (TermKind(aTerm[k], colLeft) != kind) continue;
    *pColLeft = colLeft;
    return k;
  }
  return -1;
}

// Everything velmoWhereOpen works with while it emits the loops.
struct Planner {
  Parse* pParse;
  Vm* v;
  WhereScan* pScan;
  WhereTerm aTerm[kMaxTerms];
  int nTerm;
};

void PlanLevel(Planner* pPl, int i, uint32_t planned, LevelPlan* pPlan) {
  WhereScan* pScan = pPl->pScan;
  ScanLevel* pLevel = &pScan->aLevel[i];
  pPlan->rowidEq = pPlan->rowidLower = pPlan->rowidUpper = -1;
  for (int k = 0; k < pPl->nTerm; k++) {
    bool colLeft;
    if (!TermUsable(pPl->aTerm[k], i, planned, &colLeft)) continue;
    if (ColumnSide(pPl->aTerm[k], colLeft)->iColumn != -1) continue;
    int kind = TermKind(pPl->aTerm[k], colLeft);
    if (kind == kEq) pPlan->rowidEq = k;
    if (kind == kLower) pPlan->rowidLower = k;
    if (kind == kUpper) pPlan->rowidUpper = k;
  }
  if (pPlan->rowidEq >= 0) return;
  const Table* pTab = pScan->pSrc->a[i].pTab;
  int best = 0;
  for (Index* pIdx = pTab->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) {
    if (pIdx->isDropped || pIdx->nColumn > 32) continue;
    int score = ScoreIndex(pIdx, pPl->aTerm, pPl->nTerm, i, planned);
    if (score > best) {
      best = score;
      pLevel->pChosenIndex = pIdx;
      pLevel->score = score;
    }
  }
  // A record-number range wins over an index range: such an index would never be read.
  bool rowidRange = pPlan->rowidLower >= 0 || pPlan->rowidUpper >= 0;
  if (pLevel->pChosenIndex != nullptr && rowidRange && pLevel->score % 4 != 0) {
    pLevel->pChosenIndex = nullptr;
    pLevel->score = 0;
  }
  if (pLevel->pChosenIndex != nullptr) {
    pLevel->indexCursor = pPl->pParse->nTab++;
    pScan->peakTab = pPl->pParse->nTab;
  }
}

// A table whose rows were materialised on its cursor before the loops (a view or a FROM
// subquery) is not opened here.
bool IsMaterialised(const Table* pTab) {
  return pTab->isResultTable || pTab->pSelect != nullptr;
}

void OpenTables(Planner* pPl) {
  WhereScan* pScan = pPl->pScan;
  Parse* pParse = pPl->pParse;
  Vm* v = pPl->v;
  for (int i = 0; i < pScan->nLevel; i++) {
    const Table* pTab = pScan->pSrc->a[i].pTab;
    if (IsMaterialised(pTab)) continue;
    int openOp = pTab->isTemp ? OP_OpenAux : OP_Open;
    int addr = velmoVmAddOp(v, openOp, pScan->base + i, pTab->rootPage);
    velmoVmChangeP3(v, addr, pTab->zName, P3_STATIC);
    if (i == 0 && !pParse->cookieChecked && (pParse->db->flags & VELMO_TransOpen) == 0) {
      velmoVmAddOp(v, OP_VerifyCookie, pParse->db->schemaCookie, 0);
      pParse->cookieChecked = 1;
    }
    const Index* pIdx = pScan->aLevel[i].pChosenIndex;
    if (pIdx != nullptr) {
      addr = velmoVmAddOp(v, openOp, pScan->aLevel[i].indexCursor, pIdx->rootPage);
      velmoVmChangeP3(v, addr, pIdx->zName, P3_STATIC);
    }
  }
}

// Pushes the other side of term k and consumes the term.
void EmitTermValue(Planner* pPl, int k, bool colLeft) {
  velmoExprEmit(pPl->pParse, OtherSide(pPl->aTerm[k], colLeft));
  pPl->aTerm[k].pExpr = nullptr;
}

// Strategy: record-number equality. The body runs at most once per outer row.
void EmitRowidEq(Planner* pPl, int i, uint32_t planned, int k, bool lastKey, bool* pKeepKey) {
  ScanLevel* pLevel = &pPl->pScan->aLevel[i];
  Vm* v = pPl->v;
  bool colLeft = false;
  TermUsable(pPl->aTerm[k], i, planned, &colLeft);
  EmitTermValue(pPl, k, colLeft);
  velmoVmAddOp(v, OP_MustBeInt, 0, pLevel->breakLabel);
  if (lastKey) {
    velmoVmAddOp(v, OP_Dup, 0, 0);
    *pKeepKey = true;
  }
  velmoVmAddOp(v, OP_NotExists, pPl->pScan->base + i, pLevel->breakLabel);
  pLevel->continueLabel = pLevel->breakLabel;
  pLevel->endOp = OP_Noop;
}

// Strategy: a range of record numbers (or all of them when there is no bound).
void EmitRowidRange(Planner* pPl, int i, uint32_t planned, const LevelPlan& plan) {
  ScanLevel* pLevel = &pPl->pScan->aLevel[i];
  Vm* v = pPl->v;
  int t = pPl->pScan->base + i;
  int brk = pLevel->breakLabel;
  bool colLeft = false;
  if (plan.rowidLower >= 0) {
    TermUsable(pPl->aTerm[plan.rowidLower], i, planned, &colLeft);
    bool strict = TermStrict(pPl->aTerm[plan.rowidLower]);
    EmitTermValue(pPl, plan.rowidLower, colLeft);
    velmoVmAddOp(v, OP_MustBeInt, 0, brk);
    if (strict) velmoVmAddOp(v, OP_AddImm, 1, 0);
    velmoVmAddOp(v, OP_MoveTo, t, brk);
  } else {
    velmoVmAddOp(v, OP_Rewind, t, brk);
  }
  int memCell = -1;
  int stopOp = 0;
  if (plan.rowidUpper >= 0) {
    TermUsable(pPl->aTerm[plan.rowidUpper], i, planned, &colLeft);
    stopOp = TermStrict(pPl->aTerm[plan.rowidUpper]) ? OP_Ge : OP_Gt;
    EmitTermValue(pPl, plan.rowidUpper, colLeft);
    int addr = velmoVmCurrentAddr(v);
    velmoVmAddOp(v, OP_MustBeInt, 0, addr + 1);
    memCell = pPl->pParse->nextMemCell++;
    velmoVmAddOp(v, OP_MemStore, memCell, 1);
  }
  int top = velmoVmCurrentAddr(v);
  if (memCell >= 0) {
    velmoVmAddOp(v, OP_Recno, t, 0);
    velmoVmAddOp(v, OP_MemLoad, memCell, 0);
    velmoVmAddOp(v, stopOp, 0, brk);
    pLevel->memCell = memCell;
  }
  pLevel->endOp = OP_Next;
  pLevel->endP1 = t;
  pLevel->endP2 = top;
}

// Pushes the equality values of the first nEq index columns, consuming their terms.
void EmitEqualityValues(Planner* pPl, int i, uint32_t planned, const Index* pIdx, int nEq) {
  for (int j = 0; j < nEq; j++) {
    bool colLeft = false;
    int k = FindTerm(pPl->aTerm, pPl->nTerm, i, planned, pIdx->columnIdx[j], kEq, &colLeft);
    VELMO_ASSERT(k >= 0);
    EmitTermValue(pPl, k, colLeft);
  }
}

// The loop top shared by both index strategies: the stop test, then the table row.
void EmitIndexTop(Planner* pPl, int i, int stopOp, int memCell, bool lastKey, bool* pKeepKey) {
  ScanLevel* pLevel = &pPl->pScan->aLevel[i];
  Vm* v = pPl->v;
  int x = pLevel->indexCursor;
  int top = velmoVmCurrentAddr(v);
  if (stopOp != 0) {
    velmoVmAddOp(v, OP_MemLoad, memCell, 0);
    velmoVmAddOp(v, stopOp, x, pLevel->breakLabel);
  }
  velmoVmAddOp(v, OP_IdxRecno, x, 0);
  if (lastKey) {
    *pKeepKey = true;
  } else {
    velmoVmAddOp(v, OP_MoveTo, pPl->pScan->base + i, 0);
  }
  pLevel->memCell = memCell;
  pLevel->endOp = OP_Next;
  pLevel->endP1 = x;
  pLevel->endP2 = top;
}

// Strategy: every leading column of the index equal to a value.
void EmitIndexEq(Planner* pPl, int i, uint32_t planned, bool lastKey, bool* pKeepKey) {
  ScanLevel* pLevel = &pPl->pScan->aLevel[i];
  Vm* v = pPl->v;
  const Index* pIdx = pLevel->pChosenIndex;
  int nEq = pLevel->score / 4;
  EmitEqualityValues(pPl, i, planned, pIdx, nEq);
  int memCell = pPl->pParse->nextMemCell++;
  velmoVmAddOp(v, OP_MakeKey, nEq, 0);
  int stopOp;
  if (nEq == pIdx->nColumn) {
    velmoVmAddOp(v, OP_MemStore, memCell, 0);
    stopOp = OP_IdxGT;
  } else {
    velmoVmAddOp(v, OP_Dup, 0, 0);
    velmoVmAddOp(v, OP_IncrKey, 0, 0);
    velmoVmAddOp(v, OP_MemStore, memCell, 1);
    stopOp = OP_IdxGE;
  }
  velmoVmAddOp(v, OP_MoveTo, pLevel->indexCursor, pLevel->breakLabel);
  EmitIndexTop(pPl, i, stopOp, memCell, lastKey, pKeepKey);
}

// Strategy: leading columns equal, the next one in a range.
void EmitIndexRange(Planner* pPl, int i, uint32_t planned, bool lastKey, bool* pKeepKey) {
  ScanLevel* pLevel = &pPl->pScan->aLevel[i];
  Vm* v = pPl->v;
  const Index* pIdx = pLevel->pChosenIndex;
  int nEq = pLevel->score / 4;
  int iColumn = pIdx->columnIdx[nEq];
  EmitEqualityValues(pPl, i, planned, pIdx, nEq);
  for (int j = 0; j < nEq; j++) velmoVmAddOp(v, OP_Dup, nEq - 1, 0);
  int stopOp = 0;
  int memCell = -1;
  bool colLeft = false;
  if (pLevel->score & 1) {
    int k = FindTerm(pPl->aTerm, pPl->nTerm, i, planned, iColumn, kUpper, &colLeft);
    VELMO_ASSERT(k >= 0);
    bool inclusive = !TermStrict(pPl->aTerm[k]);
    EmitTermValue(pPl, k, colLeft);
    memCell = pPl->pParse->nextMemCell++;
    velmoVmAddOp(v, OP_MakeKey, nEq + 1, 0);
    if (inclusive) velmoVmAddOp(v, OP_IncrKey, 0, 0);
    velmoVmAddOp(v, OP_MemStore, memCell, 1);
    stopOp = OP_IdxGE;
  } else if (nEq >= 1) {
    memCell = pPl->pParse->nextMemCell++;
    velmoVmAddOp(v, OP_MakeKey, nEq, 0);
    velmoVmAddOp(v, OP_IncrKey, 0, 0);
    velmoVmAddOp(v, OP_MemStore, memCell, 1);
    stopOp = OP_IdxGE;
  }
  int x = pLevel->indexCursor;
  if (pLevel->score & 2) {
    int k = FindTerm(pPl->aTerm, pPl->nTerm, i, planned, iColumn, kLower, &colLeft);
    VELMO_ASSERT(k >= 0);
    bool strict = TermStrict(pPl->aTerm[k]);
    EmitTermValue(pPl, k, colLeft);
    velmoVmAddOp(v, OP_MakeKey, nEq + 1, 0);
    if (strict) velmoVmAddOp(v, OP_IncrKey, 0, 0);
    velmoVmAddOp(v, OP_MoveTo, x, pLevel->breakLabel);
  } else if (nEq >= 1) {
    velmoVmAddOp(v, OP_MakeKey, nEq, 0);
    velmoVmAddOp(v, OP_MoveTo, x, pLevel->breakLabel);
  } else {
    velmoVmAddOp(v, OP_Rewind, x, pLevel->breakLabel);
  }
  EmitIndexTop(pPl, i, stopOp, memCell, lastKey, pKeepKey);
}

// Tests every unconsumed term whose tables are all positioned, jumping to `target` when false.
void EmitReadyTerms(Planner* pPl, uint32_t coded, int target, int tableCursor, bool* pKeepKey) {
  for (int k = 0; k < pPl->nTerm; k++) {
    WhereTerm* pTerm = &pPl->aTerm[k];
    if (pTerm->pExpr == nullptr || (pTerm->allMask & ~coded) != 0) continue;
    if (*pKeepKey) {
      velmoVmAddOp(pPl->v, OP_MoveTo, tableCursor, 0);
      *pKeepKey = false;
    }
    velmoExprJumpIfFalse(pPl->pParse, pTerm->pExpr, target);
    pTerm->pExpr = nullptr;
  }
}

}  // namespace

WhereScan* velmoWhereOpen(Parse* pParse, int base, IdList* pSrc, Expr* pWhere, int pushKey) {
  int nLevel = pSrc != nullptr ? pSrc->nId : 0;
  VELMO_ASSERT(nLevel <= VELMO_MAX_FROM_TABLES);
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return nullptr;
  int nByte = static_cast<int>(sizeof(WhereScan) + sizeof(ScanLevel) * static_cast<size_t>(nLevel));
  WhereScan* pScan = static_cast<WhereScan*>(velmoMemAlloc(nByte));
  Planner* pPl = static_cast<Planner*>(velmoMemAlloc(sizeof(Planner)));
  if (pScan == nullptr || pPl == nullptr) {
    velmoMemFree(pScan);
    velmoMemFree(pPl);
    return nullptr;
  }
  pScan->pParse = pParse;
  pScan->pSrc = pSrc;
  pScan->base = base;
  pScan->nLevel = nLevel;
  pScan->savedTab = pScan->peakTab = pParse->nTab;
  pPl->pParse = pParse;
  pPl->v = v;
  pPl->pScan = pScan;
  pPl->nTerm = SplitConjuncts(pPl->aTerm, kMaxTerms, pWhere);
  for (int k = 0; k < pPl->nTerm; k++) AnalyzeTerm(base, &pPl->aTerm[k]);

  LevelPlan aPlan[VELMO_MAX_FROM_TABLES];
  uint32_t planned = 0;
  for (int i = 0; i < nLevel; i++) {
    PlanLevel(pPl, i, planned, &aPlan[i]);
    planned |= 1u << i;
  }
  OpenTables(pPl);
  pScan->breakLabel = velmoVmMakeLabel(v);

  bool keepKey = false;
  uint32_t coded = 0;
  for (int i = 0; i < nLevel; i++) {
    ScanLevel* pLevel = &pScan->aLevel[i];
    pLevel->breakLabel = velmoVmMakeLabel(v);
    pLevel->continueLabel = velmoVmMakeLabel(v);
    bool lastKey = i == nLevel - 1 && pushKey;
    uint32_t outer = coded;
    const LevelPlan& plan = aPlan[i];
    if (plan.rowidEq >= 0) {
      EmitRowidEq(pPl, i, outer, plan.rowidEq, lastKey, &keepKey);
    } else if (pLevel->pChosenIndex != nullptr && pLevel->score % 4 == 0) {
      EmitIndexEq(pPl, i, outer, lastKey, &keepKey);
    } else if (pLevel->pChosenIndex != nullptr) {
      EmitIndexRange(pPl, i, outer, lastKey, &keepKey);
    } else {
      EmitRowidRange(pPl, i, outer, plan);
    }
    coded |= 1u << i;
    EmitReadyTerms(pPl, coded, pLevel->continueLabel, base + i, &keepKey);
  }
  if (nLevel == 0) {
    // Without tables the body runs once; a false WHERE skips it.
    pScan->continueLabel = pScan->breakLabel;
    EmitReadyTerms(pPl, 0, pScan->breakLabel, base, &keepKey);
  } else {
    pScan->continueLabel = pScan->aLevel[nLevel - 1].continueLabel;
  }
  if (pushKey && !keepKey && nLevel > 0) velmoVmAddOp(v, OP_Recno, base, 0);
  velmoMemFree(pPl);
  return pScan;
}

void velmoWhereClose(WhereScan* pScan) {
  Parse* pParse = pScan->pParse;
  Vm* v = pParse->pVm;
  for (int i = pScan->nLevel - 1; i >= 0; i--) {
    const ScanLevel* pLevel = &pScan->aLevel[i];
    velmoVmResolveLabel(v, pLevel->continueLabel);
    if (pLevel->endOp != OP_Noop && pLevel->endOp != 0) {
      velmoVmAddOp(v, pLevel->endOp, pLevel->endP1, pLevel->endP2);
    }
    velmoVmResolveLabel(v, pLevel->breakLabel);
  }
  velmoVmResolveLabel(v, pScan->breakLabel);
  for (int i = 0; i < pScan->nLevel; i++) {
    if (!pScan->pSrc->a[i].pTab->isResultTable) velmoVmAddOp(v, OP_Close, pScan->base + i, 0);
    if (pScan->aLevel[i].pChosenIndex != nullptr) {
      velmoVmAddOp(v, OP_Close, pScan->aLevel[i].indexCursor, 0);
    }
  }
  if (pParse->nTab == pScan->peakTab) pParse->nTab = pScan->savedTab;
  velmoMemFree(pScan);
}
