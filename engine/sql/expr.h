// expr: expression trees and expression lists.
//
// It owns `Expr` (one node: an operator code from tokenize, operands, a list, the token of a leaf
// or the name of a function, the text span of the whole subtree, and the fields that name
// resolution fills in) and `ExprList` (expressions with optional names and sort flags), with the
// routines that make, copy, free and re-point them. The parser's actions build these trees; the
// code generator reads and annotates them. It sits on util and tokenize. A tree owns its child
// nodes, lists and name strings, never the SQL text its tokens point into.
//
// Every constructor that fails for lack of memory frees the operands it was given and returns
// null (velmo_malloc_failed then stops the statement), so an action never leaks its pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tokenize.h"
#include "velmo_internal.h"

struct ExprList;
struct Select;

// One expression node. Kinds made by the parser: TK_ID, TK_NULL, TK_INTEGER, TK_FLOAT,
// TK_STRING (leaves; `token` is the text as written), TK_ALL (the "*" of a result list), TK_DOT
// (table and column, or table and TK_ALL), the binary operators, TK_NOT, TK_BITNOT, TK_UMINUS,
// TK_ISNULL, TK_NOTNULL (operand in pLeft), TK_FUNCTION (name in `token`, arguments in pList or
// none for f(*); LIKE and GLOB are functions with the pattern first), TK_BETWEEN (pList = bounds),
// TK_IN (pList or pSelect), TK_SELECT (pSelect), TK_CASE (pLeft operand or null, pRight ELSE or
// null, pList WHEN and THEN values alternating).
struct Expr {
  int op;
  Expr* pLeft;
  Expr* pRight;
  ExprList* pList;
  Token token;      // text of a leaf, or the function name
  Token textSpan;   // text covered by the whole subtree
  int iTab;         // cursor number, set by name resolution
  int iColumn;      // column number, set by name resolution
  int iAggSlot;     // aggregate slot, set by aggregate analysis
  Select* pSelect;  // subquery of TK_SELECT and TK_IN
  int nHeight;      // levels of the tree through operands and list items: 1 for a leaf
};
static_assert(std::is_trivial_v<Expr>);

// The tallest expression tree the parser accepts. Trees are walked recursively (freed, copied,
// compiled), and left-associative operators build them one level per operator without growing the
// parser's stack, so the height is bounded here instead.
constexpr int VELMO_MAX_EXPR_HEIGHT = 1000;

struct ExprListItem {
  Expr* pExpr;      // owned
  char* zName;      // owned, dequoted: an AS alias or the column of an assignment; or null
  uint8_t isDesc;   // descending, in ORDER BY lists
  uint8_t isAgg;    // copied with the list, not used otherwise
  uint8_t matched;  // scratch flag of compound SELECT code generation
};
static_assert(std::is_trivial_v<ExprListItem>);

// Expressions in order. The item array has room for nExpr rounded up to a multiple of 8.
struct ExprList {
  int nExpr;
  ExprListItem* a;
};
static_assert(std::is_trivial_v<ExprList>);

// A new node of kind op with the given operands (either may be null) and token (null: none).
// Its span runs from the left operand's span to the right one's when both exist, else it is the
// token. Null when memory runs out, after freeing both operands. Caller frees with velmoExprFree.
Expr* velmoExprNew(int op, Expr* pLeft, Expr* pRight, const Token* pToken);

// Recomputes p->nHeight from its operands and list items; call it after attaching a list. Null p
// is ignored.
void velmoExprSetHeight(Expr* p);

// Sets p's span from the start of *pFirst to the end of *pLast. Null p, or a token without
// text, leaves the span unchanged.
void velmoExprSetSpan(Expr* p, const Token* pFirst, const Token* pLast);

// A new TK_FUNCTION node named by *pName (may be null) with the argument list (takes ownership;
// null for the f(*) form); its span is left empty. Null when memory runs out, after freeing the
// list.
Expr* velmoExprCall(ExprList* pList, const Token* pName);

// Frees p with its operands, list and subquery; null is ignored.
void velmoExprFree(Expr* p);

// A deep copy of p, subquery included; tokens are shared, not copied. Null for null, and null
// (with nothing left allocated) when any part of the copy runs out of memory. Caller frees with
// velmoExprFree.
Expr* velmoExprCopy(const Expr* p);

// 1 when p is built only from numeric and string literals under operators and functions: a node
// without operands and list items (NULL, a subquery, f()) is not constant, nor is any name.
int velmoExprIsConst(const Expr* p);

// Adds offset to every token and span text pointer of the tree (operands, list items and
// subqueries included), so that a tree parsed from one text points into a copy of it.
void velmoExprShiftText(Expr* p, ptrdiff_t offset);

// Appends pExpr (may be null) named by *pName (may be null; copied and dequoted) to pList, which
// may be null for a new list. With neither an expression nor a name nothing is appended, but a
// list is still returned. Takes ownership of pList and pExpr. On lack of memory: a new list that
// cannot be made gives null and frees pExpr; a list that cannot grow comes back unchanged and
// pExpr is freed.
ExprList* velmoExprListAdd(ExprList* pList, Expr* pExpr, const Token* pName);

// A copy of every item (expressions and names copied, `matched` cleared), with the same spare
// room as any list; null for null, or when any part of the copy runs out of memory. Caller frees
// with velmoExprListFree.
ExprList* velmoExprListCopy(const ExprList* p);

// Frees every item's expression and name, the array and the list; null is ignored.
void velmoExprListFree(ExprList* p);

// velmoExprShiftText on every item of the list; null is ignored.
void velmoExprListShiftText(ExprList* p, ptrdiff_t offset);

// ---------------------------------------------------------------------------------------------
// Services of the code generators

struct Parse;
struct Vm;

// The program of the statement being compiled, created on first use; null only when memory runs
// out. The Parse owns it.
Vm* velmoParseVm(Parse* pParse);

// The definition of function zName (nName bytes, case-insensitive) for nArg arguments (-1: any).
// Without create: a definition with a routine for exactly nArg, else the last variable-argument
// one with a routine, else null. With create: the definition for exactly nArg, made (zero-filled,
// at the head of the name's chain) when missing; null when memory runs out.
FuncDef* velmoFuncLookup(velmo* db, const char* zName, int nName, int nArg, int create);
