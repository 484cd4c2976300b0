/*
 * Builds Select trees by hand, without a parser or a connection, and checks how they are created,
 * copied, moved to another text and freed. The tokens of the trees point into one constant text,
 * which is what lets a test see whether a shift reached them. Each tree fills all its clauses and
 * has a subquery in FROM, so a clause that a tree walk forgets shows up. The last two tests make
 * allocations fail and then check that nothing has leaked.
 */
#include "select.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "util.h"
#include "velmo_testing.h"

namespace {

const char kText[] = "SELECT a FROM t WHERE b";

// The token borrows its text from kText. The search is case-sensitive and takes the first match,
// so "t" finds the table name and not the T of SELECT. The piece must occur in kText.
Token Cut(const char* piece) {
  return Token{strstr(kText, piece), static_cast<int>(strlen(piece))};
}

Expr* Name(const char* piece) {
  Token t = Cut(piece);
  return velmoExprNew(TK_ID, nullptr, nullptr, &t);
}

// SELECT a FROM t, (SELECT a) WHERE b GROUP BY a HAVING b ORDER BY a, with the given prior.
Select* NewSelect(Select* pPrior, int op) {
  Token t = Cut("t");
  // The second entry is added without a name, to hold the subquery.
  IdList* pSrc = velmoIdListAdd(velmoIdListAdd(nullptr, &t), nullptr);
  pSrc->a[1].pSelect = velmoSelectCreate(velmoExprListAdd(nullptr, Name("a"), nullptr), nullptr,
                                         nullptr, nullptr, nullptr, nullptr, 0, -1, 0);
  Select* p = velmoSelectCreate(velmoExprListAdd(nullptr, Name("a"), nullptr), pSrc, Name("b"),
                                velmoExprListAdd(nullptr, Name("a"), nullptr), Name("b"),
                                velmoExprListAdd(nullptr, Name("a"), nullptr), 1, 10, 2);
  p->pPrior = pPrior;
  // A select with no prior keeps the TK_SELECT it was created with.
  if (pPrior != nullptr) p->op = op;
  return p;
}

TEST(SelectTest, CreateCopyAndFreeAChain) {
  // A UNION B EXCEPT C: the head is C.
  Select* pHead = NewSelect(NewSelect(NewSelect(nullptr, 0), TK_UNION), TK_EXCEPT);
  EXPECT_EQ(TK_EXCEPT, pHead->op);
  EXPECT_EQ(TK_UNION, pHead->pPrior->op);
  EXPECT_EQ(TK_SELECT, pHead->pPrior->pPrior->op);
  EXPECT_EQ(1, pHead->isDistinct);
  EXPECT_EQ(10, pHead->nLimit);
  EXPECT_EQ(2, pHead->nOffset);
  pHead->zViewSql = velmoDupString(kText);
  // A value other than zero, so the check on the copy proves that base is reset and not carried
  // over.
  pHead->base = 4;
  Select* pCopy = velmoSelectCopy(pHead);
  velmoSelectFree(pHead);  // frees the view text: the copy must not hold it
  ASSERT_NE(nullptr, pCopy);
  EXPECT_EQ(nullptr, pCopy->zViewSql);
  EXPECT_EQ(0, pCopy->base);
  ASSERT_NE(nullptr, pCopy->pPrior);
  ASSERT_NE(nullptr, pCopy->pPrior->pPrior);
  EXPECT_EQ(TK_UNION, pCopy->pPrior->op);
  EXPECT_EQ(nullptr, pCopy->pPrior->pPrior->pPrior);
  EXPECT_STREQ("t", pCopy->pSrc->a[0].zName);
  EXPECT_NE(nullptr, pCopy->pSrc->a[1].pSelect);
  velmoSelectFree(pCopy);
  velmoSelectFree(nullptr);
  EXPECT_EQ(nullptr, velmoSelectCopy(nullptr));
}

TEST(SelectTest, ShiftTextReachesEveryClauseAndFromSubqueries) {
  Select* p = NewSelect(NewSelect(nullptr, 0), TK_UNION);
  char copy[sizeof kText];
  memcpy(copy, kText, sizeof kText);
  // The distance between the two buffers is added to each token pointer, so a token at kText + 7
  // must end up at copy + 7.
  velmoSelectShiftText(p, copy - kText);
  auto inCopy = [&](const Expr* e) {
    return e->token.z >= copy && e->token.z < copy + sizeof copy;
  };
  for (const Select* s = p; s != nullptr; s = s->pPrior) {
    EXPECT_TRUE(inCopy(s->pEList->a[0].pExpr));
    EXPECT_TRUE(inCopy(s->pWhere));
    EXPECT_TRUE(inCopy(s->pGroupBy->a[0].pExpr));
    EXPECT_TRUE(inCopy(s->pHaving));
    EXPECT_TRUE(inCopy(s->pOrderBy->a[0].pExpr));
    EXPECT_TRUE(inCopy(s->pSrc->a[1].pSelect->pEList->a[0].pExpr));
  }
  velmoSelectFree(p);
}

TEST(SelectTest, FailedAllocationsFreeTheClauses) {
  velmo_testing::RunInChild([] {
    Select* pPieces = NewSelect(nullptr, 0);
    // Armed only after the pieces are built, so the first allocation inside velmoSelectCreate is
    // the one that fails.
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    EXPECT_EQ(nullptr,
              velmoSelectCreate(pPieces->pEList, pPieces->pSrc, pPieces->pWhere, pPieces->pGroupBy,
                                pPieces->pHaving, pPieces->pOrderBy, 0, -1, 0));
    // Frees the bare struct only; velmoSelectFree would free the clauses a second time.
    velmoMemFree(pPieces);  // its clauses were handed over and freed
    EXPECT_TRUE(velmo_testing::NoLeaks());
  });
}

// Copies of every tree type fail as a whole, at each allocation they make: null, nothing left.
TEST(SelectTest, CopiesFailAsAWholeAtEveryAllocation) {
  velmo_testing::RunInChild([] {
    Select* pSelect = NewSelect(NewSelect(nullptr, 0), TK_INTERSECT);
    // Wraps the condition in an IN with its own select, so copying the expression also has to copy
    // a whole select.
    pSelect->pWhere = velmoExprNew(TK_IN, pSelect->pWhere, nullptr, nullptr);
    pSelect->pWhere->pSelect = NewSelect(nullptr, 0);
    Token alias = Cut("a");
    velmoIdListSetAlias(pSelect->pSrc, &alias);
    struct Case {
      const char* what;
      std::function<void*()> copy;
      std::function<void(void*)> free;
    } cases[] = {
        {"select", [&] { return velmoSelectCopy(pSelect); },
         [](void* p) { velmoSelectFree(static_cast<Select*>(p)); }},
        {"expression", [&] { return velmoExprCopy(pSelect->pWhere); },
         [](void* p) { velmoExprFree(static_cast<Expr*>(p)); }},
        {"expression list", [&] { return velmoExprListCopy(pSelect->pEList); },
         [](void* p) { velmoExprListFree(static_cast<ExprList*>(p)); }},
        {"name list", [&] { return velmoIdListCopy(pSelect->pSrc); },
         [](void* p) { velmoIdListFree(static_cast<IdList*>(p)); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Fails the first allocation, then the second, and so on, until a copy needs fewer than n. A
      // copy making 5 allocations must fail for n = 1 to 5 and succeeds at n = 6, which ends the
      // loop.
      for (int n = 1;; n++) {
        velmoFaultArm(VELMO_FAULT_ALLOC, n, false);
        void* pCopy = c.copy();
        int events = velmoFaultEvents(VELMO_FAULT_ALLOC);
        // Disarmed before the checks and the free, so the fault stays confined to the copy.
        velmoFaultReset();
        if (events < n) {  // no allocation failed: a complete copy
          EXPECT_NE(nullptr, pCopy);
          c.free(pCopy);
          break;
        }
        EXPECT_EQ(nullptr, pCopy) << "allocation " << n;
      }
    }
    // With the original gone too, whatever the leak check still finds was left by a copy.
    velmoSelectFree(pSelect);
    EXPECT_TRUE(velmo_testing::NoLeaks());
  });
}

}  // namespace
