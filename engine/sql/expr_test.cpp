/*
 * Exercises building, copying, shifting, constant-testing and freeing of expression trees and
 * lists. Tokens are pointer-and-length slices of one shared constant string, so a span can be
 * checked as a contiguous piece of it, and a tree stays readable while that string lives. Small
 * helpers cut tokens and build leaves, and the tests combine these into larger trees. Constructors
 * take over the operands passed to them, so a test frees just the root or the list. The last test
 * makes chosen allocations fail and ends with a leak check.
 */
#include "expr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "select.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

// The text the tokens of a test point into, and tokens cut from it.
const char kText[] = "abs(-3) + x NOT y 'it''s' 2.5";

// Finds the first occurrence of piece, so a new piece must not also appear earlier in kText: "3"
// gives offset 5 and "x" offset 10.
Token Cut(const char* piece) {
  const char* z = strstr(kText, piece);
  EXPECT_NE(nullptr, z) << piece;
  return Token{z, static_cast<int>(strlen(piece))};
}

std::string Text(const Token& t) {
  // A null z marks an absent token, which prints differently from one that is merely empty.
  return t.z == nullptr ? "<none>" : std::string(t.z, t.n);
}

Expr* Leaf(int op, const char* piece) {
  Token t = Cut(piece);
  // The address of a local is passed, and tests read the node's token after this returns, so the
  // node has to hold its own copy of the Token.
  return velmoExprNew(op, nullptr, nullptr, &t);
}

// abs(-3): a function of one constant argument.
Expr* AbsOfMinusThree() {
  Token name = Cut("abs");
  Token minus = Cut("-");
  Expr* pArg = velmoExprNew(TK_UMINUS, Leaf(TK_INTEGER, "3"), nullptr, &minus);
  return velmoExprCall(velmoExprListAdd(nullptr, pArg, nullptr), &name);
}

TEST(ExprTest, SpansOfLeavesOperatorsAndSetSpan) {
  Expr* pSum = velmoExprNew(TK_PLUS, Leaf(TK_INTEGER, "3"), Leaf(TK_ID, "x"), nullptr);
  ASSERT_NE(nullptr, pSum);
  // The span runs from the start of the left operand to the end of the right one, offsets 5 to 10,
  // and so takes in the text between them.
  EXPECT_EQ("3) + x", Text(pSum->textSpan));
  EXPECT_EQ("<none>", Text(pSum->token));
  EXPECT_EQ("x", Text(pSum->pRight->token));

  // A unary node's span is its (empty) token until the grammar widens it.
  Expr* pNot = velmoExprNew(TK_NOT, Leaf(TK_ID, "y"), nullptr, nullptr);
  EXPECT_EQ("<none>", Text(pNot->textSpan));
  Token notWord = Cut("NOT"), y = Cut("y");
  velmoExprSetSpan(pNot, &notWord, &y);
  EXPECT_EQ("NOT y", Text(pNot->textSpan));
  Token none = {nullptr, 0};
  velmoExprSetSpan(pNot, &none, &y);  // no text: unchanged
  EXPECT_EQ("NOT y", Text(pNot->textSpan));
  // A null expression is accepted; the call passes by not crashing.
  velmoExprSetSpan(nullptr, &notWord, &y);

  Expr* pCall = AbsOfMinusThree();
  EXPECT_EQ(TK_FUNCTION, pCall->op);
  EXPECT_EQ("abs", Text(pCall->token));
  EXPECT_EQ("<none>", Text(pCall->textSpan));
  velmoExprFree(pSum);
  velmoExprFree(pNot);
  velmoExprFree(pCall);
  velmoExprFree(nullptr);
}

TEST(ExprTest, ListAddNamesGrowsAndMayAddNothing) {
  ExprList* pEmpty = velmoExprListAdd(nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, pEmpty);
  EXPECT_EQ(0, pEmpty->nExpr);
  pEmpty = velmoExprListAdd(pEmpty, nullptr, nullptr);
  EXPECT_EQ(0, pEmpty->nExpr);
  velmoExprListFree(pEmpty);

  Token quoted = Cut("'it''s'");
  ExprList* pList = nullptr;
  // Seventeen additions outgrow arrays of 8 and of 16 items, so items must survive both moves.
  for (int i = 0; i < 17; i++) {
    pList = velmoExprListAdd(pList, Leaf(TK_INTEGER, "3"), i == 8 ? &quoted : nullptr);
    ASSERT_NE(nullptr, pList);
    ASSERT_EQ(i + 1, pList->nExpr);
    ExprListItem& item = pList->a[i];
    EXPECT_EQ(0, item.isDesc + item.isAgg + item.matched);
  }
  // The outer quotes go and the doubled one collapses, turning seven characters into four.
  EXPECT_STREQ("it's", pList->a[8].zName);
  EXPECT_EQ(nullptr, pList->a[9].zName);
  // A name alone is an item too (a SET column whose value was lost).
  pList = velmoExprListAdd(pList, nullptr, &quoted);
  EXPECT_EQ(18, pList->nExpr);
  EXPECT_EQ(nullptr, pList->a[17].pExpr);
  velmoExprListFree(pList);
}

TEST(ExprTest, CopiesAreDeepAndCopiedListsKeepRoomToGrow) {
  ExprList* pList = nullptr;
  Token quoted = Cut("'it''s'");
  for (int i = 0; i < 5; i++) pList = velmoExprListAdd(pList, AbsOfMinusThree(), &quoted);
  // Each flag is set on a different item, so a copy that mixed them up would show.
  pList->a[1].isDesc = 1;
  pList->a[2].isAgg = 1;
  pList->a[3].matched = 1;
  ExprList* pCopy = velmoExprListCopy(pList);
  velmoExprListFree(pList);  // the copy must not share anything but token text
  ASSERT_NE(nullptr, pCopy);
  ASSERT_EQ(5, pCopy->nExpr);
  EXPECT_EQ(1, pCopy->a[1].isDesc);
  EXPECT_EQ(1, pCopy->a[2].isAgg);
  // Unlike the other two flags, matched is not carried over and starts again at 0.
  EXPECT_EQ(0, pCopy->a[3].matched);
  EXPECT_STREQ("it's", pCopy->a[4].zName);
  EXPECT_EQ("abs", Text(pCopy->a[0].pExpr->token));
  EXPECT_EQ(TK_UMINUS, pCopy->a[0].pExpr->pList->a[0].pExpr->op);
  // Adding to the copy must stay inside its array (checked by AddressSanitizer).
  for (int i = 0; i < 12; i++) pCopy = velmoExprListAdd(pCopy, Leaf(TK_ID, "x"), nullptr);
  // Five copied items plus twelve added ones.
  EXPECT_EQ(17, pCopy->nExpr);
  velmoExprListFree(pCopy);
  EXPECT_EQ(nullptr, velmoExprCopy(nullptr));
  EXPECT_EQ(nullptr, velmoExprListCopy(nullptr));
}

TEST(ExprTest, ConstantTest) {
  struct Case {
    // Just a label for failure messages: the tree called 1+2 is really built from 3 and 2.5.
    const char* what;
    Expr* p;
    int isConst;
  } cases[] = {
      {"1+2", velmoExprNew(TK_PLUS, Leaf(TK_INTEGER, "3"), Leaf(TK_FLOAT, "2.5"), nullptr), 1},
      {"abs(-3)", AbsOfMinusThree(), 1},
      {"'s'", Leaf(TK_STRING, "'it''s'"), 1},
      {"NULL", velmoExprNew(TK_NULL, nullptr, nullptr, nullptr), 0},
      {"column", Leaf(TK_ID, "x"), 0},
      {"t.x", velmoExprNew(TK_DOT, Leaf(TK_ID, "y"), Leaf(TK_ID, "x"), nullptr), 0},
      {"random()", velmoExprCall(velmoExprListAdd(nullptr, nullptr, nullptr), nullptr), 0},
      {"count(*)", velmoExprCall(nullptr, nullptr), 0},
      {"-x", velmoExprNew(TK_UMINUS, Leaf(TK_ID, "x"), nullptr, nullptr), 0},
      {"(SELECT 1)", velmoExprNew(TK_SELECT, nullptr, nullptr, nullptr), 0},
  };
  // The constructor takes no SELECT, so it is attached afterwards. The index is that of the last
  // case and must follow it if the table changes.
  cases[9].p->pSelect =
      velmoSelectCreate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.isConst, velmoExprIsConst(c.p));
    velmoExprFree(c.p);
  }
}

TEST(ExprTest, ShiftTextRepointsEveryToken) {
  // y IN (abs(-3), (SELECT x WHERE y)) with a span; then moved into a copy of the text.
  Expr* pSub = velmoExprNew(TK_SELECT, nullptr, nullptr, nullptr);
  pSub->pSelect = velmoSelectCreate(velmoExprListAdd(nullptr, Leaf(TK_ID, "x"), nullptr), nullptr,
                                    Leaf(TK_ID, "y"), nullptr, nullptr, nullptr, 0, -1, 0);
  Expr* pIn = velmoExprNew(TK_IN, Leaf(TK_ID, "y"), nullptr, nullptr);
  pIn->pList =
      velmoExprListAdd(velmoExprListAdd(nullptr, AbsOfMinusThree(), nullptr), pSub, nullptr);
  Token first = Cut("abs"), last = Cut("2.5");
  // The span covers the whole text, from offset 0, although the left operand y lies in the middle.
  velmoExprSetSpan(pIn, &first, &last);
  char copy[sizeof kText];
  memcpy(copy, kText, sizeof kText);
  velmoExprShiftText(pIn, copy - kText);
  // Both ends must lie inside the copy, so a token still pointing into kText fails.
  auto inCopy = [&](const Token& t) { return t.z >= copy && t.z + t.n <= copy + sizeof copy; };
  EXPECT_TRUE(inCopy(pIn->textSpan));
  EXPECT_EQ("abs(-3) + x NOT y 'it''s' 2.5", Text(pIn->textSpan));
  EXPECT_TRUE(inCopy(pIn->pLeft->token));
  // From here the checks follow the nested argument list, the operand of the minus and then both
  // parts of the subquery, so a shift that skipped one kind of link is caught.
  const Expr* pCall = pIn->pList->a[0].pExpr;
  EXPECT_TRUE(inCopy(pCall->token));
  EXPECT_TRUE(inCopy(pCall->pList->a[0].pExpr->token));
  EXPECT_TRUE(inCopy(pCall->pList->a[0].pExpr->pLeft->token));
  const Select* pSelect = pIn->pList->a[1].pExpr->pSelect;
  EXPECT_TRUE(inCopy(pSelect->pEList->a[0].pExpr->token));
  EXPECT_TRUE(inCopy(pSelect->pWhere->token));
  EXPECT_EQ(nullptr, pIn->token.z);  // absent tokens stay absent
  velmoExprFree(pIn);
}

// Fails the n-th allocation from now on in each constructor and checks that nothing leaks and
// that a failed constructor reports null.
TEST(ExprTest, FailedAllocationsFreeTheOperands) {
  velmo_testing::RunInChild([] {
    Expr* pLeft = AbsOfMinusThree();
    Expr* pRight = Leaf(TK_ID, "x");
    // Armed only after the operands exist, since building them allocates too and would use up the
    // fault.
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    // The operands now belong to the failed constructor; nothing here frees them, and the leak
    // check at the end would reveal them.
    EXPECT_EQ(nullptr, velmoExprNew(TK_PLUS, pLeft, pRight, nullptr));

    ExprList* pArgs = velmoExprListAdd(nullptr, Leaf(TK_ID, "x"), nullptr);
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    EXPECT_EQ(nullptr, velmoExprCall(pArgs, nullptr));

    Expr* pLost = Leaf(TK_ID, "x");
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);  // no list can be made
    EXPECT_EQ(nullptr, velmoExprListAdd(nullptr, pLost, nullptr));

    pLost = Leaf(TK_ID, "y");
    velmoFaultArm(VELMO_FAULT_ALLOC, 2, false);  // the list is made, its array is not
    ExprList* pList = velmoExprListAdd(nullptr, pLost, nullptr);
    ASSERT_NE(nullptr, pList);
    // The list itself survives without the item, and the loop below shows that it can still be
    // filled.
    EXPECT_EQ(0, pList->nExpr);
    for (int i = 0; i < 8; i++) pList = velmoExprListAdd(pList, Leaf(TK_ID, "y"), nullptr);
    // A nested tree, so that dropping it has to free more than one node.
    pLost = AbsOfMinusThree();
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);  // growth from 8 to 16 items fails
    // A failed growth returns the same list with its eight items intact; only the new expression
    // is lost.
    EXPECT_EQ(pList, velmoExprListAdd(pList, pLost, nullptr));
    EXPECT_EQ(8, pList->nExpr);
    velmoExprListFree(pList);
    // Checked after the surviving list is freed, or its memory would count as a leak.
    EXPECT_TRUE(velmo_testing::NoLeaks());
  });
}

}  // namespace
