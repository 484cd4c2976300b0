// where: the row loops of the statements that read rows (SELECT, UPDATE, DELETE).
//
// Given a FROM list whose tables are read through cursors base, base+1, ... and a bound WHERE
// expression, it plans one access strategy per table (record-number lookup, record-number range,
// index equality scan, index range scan or full scan, from the conjuncts that compare a column
// with an expression over the outer tables), opens the tables and emits the nested loops in
// FROM order, testing every remaining conjunct at the innermost level where all its tables are
// positioned. It sits on expr and build and appends to the statement's program; it never
// reorders tables and never allocates beyond the scan object.
#pragma once

#include <cstdint>
#include <type_traits>

#include "build.h"
#include "expr.h"
#include "parse.h"

// One level of the loop nest, one per FROM table in FROM order.
struct ScanLevel {
  int memCell;          // memory cell holding a bound or key the loop compares against
  Index* pChosenIndex;  // the index the planner chose, or null
  int indexCursor;      // cursor of that index
  int score;            // the chosen index's score
  int breakLabel;       // where the loop exits to
  int continueLabel;    // where the next row of this level is taken
  int endOp;            // instruction emitted at the continue label (OP_Next or OP_Noop)
  int endP1;
  int endP2;
};
static_assert(std::is_trivial_v<ScanLevel>);

// The open loop nest, from velmoWhereOpen to velmoWhereClose.
struct WhereScan {
  Parse* pParse;
  IdList* pSrc;       // the FROM list; borrowed
  int continueLabel;  // next row of the innermost loop (the break label without tables)
  int breakLabel;     // after all loops
  int base;           // cursor of the first FROM table
  int savedTab;       // pParse->nTab at the start
  int peakTab;        // pParse->nTab after the last index cursor was taken
  int nLevel;         // number of levels (FROM tables)
  ScanLevel aLevel[1];  // nLevel entries (storage for one more)
};
static_assert(std::is_trivial_v<WhereScan>);

// The most FROM tables a loop nest takes: table-usage masks are 32 bits wide. Compilers refuse
// a larger FROM list with "too many tables in FROM clause (at most 32)".
constexpr int VELMO_MAX_FROM_TABLES = 32;

// Plans and opens the loops over pSrc with pWhere (bound and checked; may be null). With pushKey
// 1 (one-table UPDATE and DELETE) the current row's record number is on the stack at the row
// position. Returns the scan (caller ends it with velmoWhereClose), or null when memory runs out
// (nothing emitted).
// Requires: cursors base .. base + pSrc->nId - 1 reserved; pSrc->nId <= VELMO_MAX_FROM_TABLES;
// every FROM item has its table, and a view or subquery item is materialised on its cursor.
WhereScan* velmoWhereOpen(Parse* pParse, int base, IdList* pSrc, Expr* pWhere, int pushKey);

// Emits the loop ends and the closes, gives back cursor numbers nobody took since, frees pScan.
void velmoWhereClose(WhereScan* pScan);

// The names the rest of the code generator uses for the same two calls.
inline WhereScan* velmoWhereBegin(Parse* pParse, int base, IdList* pSrc, Expr* pWhere,
                                  int pushKey) {
  return velmoWhereOpen(pParse, base, pSrc, pWhere, pushKey);
}
inline void velmoWhereEnd(WhereScan* pScan) {
  velmoWhereClose(pScan);
}
