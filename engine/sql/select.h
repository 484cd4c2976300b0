// select: the parse tree of a SELECT.
//
// It owns `Select` (one simple SELECT: result list, FROM list, WHERE, GROUP BY, HAVING, ORDER
// BY, DISTINCT, LIMIT and OFFSET, chained to the SELECTs on its left in a compound query) with
// the routines that make, copy, free and re-point it. The code generator that compiles a SELECT
// joins this module with it. It sits on util, tokenize, expr and build. A Select owns its clauses
// and its prior chain, never the SQL text its tokens point into (except a view's private copy in
// zViewSql).
#pragma once

#include <cstddef>
#include <type_traits>

#include "build.h"
#include "expr.h"

// A compound query is a chain from its last select backwards: in A UNION B EXCEPT C the head is C
// (op TK_EXCEPT, pPrior B), B has op TK_UNION and pPrior A, A has op TK_SELECT.
struct Select {
  int isDistinct;
  ExprList* pEList;  // result columns
  IdList* pSrc;      // FROM; an empty list, not null, without FROM
  Expr* pWhere;
  ExprList* pGroupBy;
  Expr* pHaving;
  ExprList* pOrderBy;
  int op;          // TK_SELECT, or TK_UNION, TK_ALL (UNION ALL), TK_INTERSECT, TK_EXCEPT
  Select* pPrior;  // the select to the left in a compound
  int nLimit;      // -1 for no limit
  int nOffset;     // 0 for none
  char* zViewSql;  // owned copy of a view's statement text that the tokens point into
  int base;        // first cursor number, set by the code generator
};
static_assert(std::is_trivial_v<Select>);

// A new simple select (op TK_SELECT) holding the six clause pieces (each may be null; takes
// ownership). Null when memory runs out, after freeing all six. Caller frees with
// velmoSelectFree.
Select* velmoSelectCreate(ExprList* pEList, IdList* pSrc, Expr* pWhere, ExprList* pGroupBy,
                          Expr* pHaving, ExprList* pOrderBy, int isDistinct, int nLimit,
                          int nOffset);

// A deep copy of p with its whole prior chain; zViewSql and base are null and 0 in the copy, so
// freeing the copy never frees a view's text. Null for null, and null when any part of the copy
// runs out of memory. Caller frees with velmoSelectFree.
Select* velmoSelectCopy(const Select* p);

// Frees the clauses, the prior chain, zViewSql and the node; null is ignored.
void velmoSelectFree(Select* p);

// Re-points every token of the select chain by offset bytes: result lists, WHERE, GROUP BY,
// HAVING, ORDER BY and the subqueries of the FROM lists.
void velmoSelectShiftText(Select* p, ptrdiff_t offset);

// ---------------------------------------------------------------------------------------------
// Compiling a SELECT
//
// A select delivers its rows to one destination. ORDER BY takes effect only for OUT_CALLBACK;
// with any other destination it is dropped (neither bound nor checked), compounds included.

struct Parse;
struct Table;
struct Vm;

constexpr int OUT_CALLBACK = 1;   // the statement's row callback (through the sorter with ORDER BY)
constexpr int OUT_MEMORY = 2;     // the single value of the first row into memory cell param
constexpr int OUT_SET = 3;        // the single value as a key of the open temporary table param
constexpr int OUT_UNION = 5;      // the row's record as a key with empty data (duplicates merge)
constexpr int OUT_EXCEPT = 6;     // the row's record deleted from table param if present
constexpr int OUT_TABLE = 7;      // the row's record as data under a new record number
constexpr int OUT_NEW_TABLE = 8;  // as OUT_TABLE, after opening temporary table param itself

// Compiles p for destination dest with parameter param. pParent, iParentPos and pParentAgg are
// given when p is a FROM subquery of pParent (position iParentPos; pParentAgg its aggregate
// flag): p may then be flattened into the parent instead. Returns 0 when code was generated; 1
// on error (message counted) or when p was flattened (callers compiling a FROM subquery ignore
// the result). Does not take ownership of p; binds it in place.
int velmoSelectCompile(Parse* pParse, Select* p, int dest, int param, Select* pParent,
                       int iParentPos, int* pParentAgg);

// Resolves the FROM tables of p (views get a private copy of their select, subqueries a result
// table) and expands "*" and "T.*". Returns 0, or 1 with an error counted (a null p or a p
// without FROM list gives 1 without message).
int velmoSelectBindFrom(Parse* pParse, Select* p);

// The table describing the result of p (a FROM subquery or view body), named zAlias (may be
// null; copied): one column per result column, root page 0. Binds p's FROM list first. Null on
// error or when memory runs out. Caller frees with velmoTableFree(nullptr, ...) unless it hands
// the table to a FROM item.
Table* velmoSelectResultTable(Parse* pParse, const char* zAlias, Select* p);

// Undoes velmoSelectBindFrom so that p can be compiled again: frees result tables and view
// copies held by its FROM items, and unbinds subqueries. A "*" stays expanded, with names that
// point into the freed tables: only a select without "*" (or a copy made before binding) may be
// bound again. Null is ignored.
void velmoSelectUnbind(Select* p);

// Emits ColumnCount and one ColumnName per result column, once per statement.
void velmoSelectColumnNames(Parse* pParse, int base, IdList* pSrc, ExprList* pEList);

// Emits the code for one result row: the values of pEList (or nColumn columns of cursor iSrc
// when pEList is null), DISTINCT through set cursor iDistinct (-1: none), then the sorter when
// pOrderBy is given, else the destination. Returns 0, or 1 when memory runs out.
int velmoSelectRow(Parse* pParse, ExprList* pEList, int iSrc, int nColumn, ExprList* pOrderBy,
                   int iDistinct, int dest, int param, int iContinue, int iBreak);

// Emits the sorter's output loop delivering rows of nColumn values to the callback.
void velmoSelectSortTail(Vm* v, int nColumn);

// Matches the terms of a compound's ORDER BY to result columns read through cursor iTab.
// Returns 0, or 1 with an error counted.
int velmoSelectMatchOrderBy(Parse* pParse, Select* p, ExprList* pOrderBy, int iTab,
                            int mustComplete);
