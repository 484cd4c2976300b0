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
struct IdList;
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

// ---------------------------------------------------------------------------------------------
// Name binding, call checking, aggregates and code
//
// Every statement compiler runs these in a fixed order on each expression: bind names, check
// calls, collect aggregates (aggregate queries only), then emit value or jump code. Errors set
// the Parse's message (the last one wins) and count one error; the compilers stop at the first
// nonzero result, and a statement with a counted error is not run.

// One slot of the aggregator: an aggregate call or a plain column read by an aggregate query.
struct AggSlot {
  int isAggCall;    // 1 for an aggregate function call, 0 for a column reference
  Expr* pExpr;      // the node; borrowed from the tree being compiled
  FuncDef* pFunc;   // the aggregate's definition; null for a column
};
static_assert(std::is_trivial_v<AggSlot>);

// Binds the names of p (may be null) against the FROM list pSrc (null: nothing to bind), whose
// table at position i is read through cursor base + i, and, when pEList is given, against its
// result aliases. TK_ID/TK_DOT become TK_COLUMN (iColumn -1 for the record number) or TK_AS;
// IN lists and IN or scalar subqueries are compiled here, so their code runs before the
// statement's own loop. Returns 0, or 1 with an error counted (an IN subquery's own failure is
// left in the Parse only).
// Requires: cursors base .. base + pSrc->nId - 1 reserved (pParse->nTab is above them).
int velmoExprBindNames(Parse* pParse, int base, IdList* pSrc, ExprList* pEList, Expr* p);

// iAggSlot of a TK_ID made by "*" expansion before binding: its text is a column name as stored
// (already dequoted), so binding takes it as it is.
constexpr int VELMO_STORED_NAME = -2;

// 1 for "_ROWID_", "ROWID" or "OID" in any letter case, else 0.
int velmoIsRowidName(const char* z);

// Checks every function call of p (may be null): a known name with a fitting argument count, an
// aggregate only when allowAgg is 1 and never inside an aggregate's arguments. Aggregate calls
// become TK_AGG_FUNCTION and set *pIsAgg (may be null) to 1. Returns 0, or nonzero with an error
// counted.
int velmoExprCheckCalls(Parse* pParse, Expr* p, int allowAgg, int* pIsAgg);

// Gives every distinct aggregate call and every column read in p (may be null) a slot of
// pParse->aAgg and sets the nodes' iAggSlot. Returns 0, or 1 when a slot could not be allocated
// (no message: velmo_malloc_failed reports it).
int velmoExprCollectAggs(Parse* pParse, Expr* p);

// Appends a zero-filled slot to pParse->aAgg (grown by 8) and returns its index; -1 when memory
// runs out.
int velmoAggSlotNew(Parse* pParse);

// Appends the code that pushes the value of p; nothing for a null p or without a program.
void velmoExprEmit(Parse* pParse, Expr* p);

// Appends the code that jumps to dest (a label or an address) when p is true / false and falls
// through otherwise, leaving the stack as it found it on both paths.
void velmoExprJumpIfTrue(Parse* pParse, Expr* p, int dest);
void velmoExprJumpIfFalse(Parse* pParse, Expr* p, int dest);

// 1 when the trees a and b (either may be null) are alike: same operators, alike operands and
// list items, no subqueries, and b's token equal to a's ignoring case wherever a has one.
int velmoExprSameAs(const Expr* a, const Expr* b);

// Sets the Parse's message to the concatenation of the given texts (nulls at the end are
// skipped) and counts one error.
void velmoParseError(Parse* pParse, const char* z1, const char* z2 = nullptr,
                     const char* z3 = nullptr, const char* z4 = nullptr,
                     const char* z5 = nullptr);
