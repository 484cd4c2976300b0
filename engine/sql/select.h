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
