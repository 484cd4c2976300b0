/*
 * Exercises the memory rules of name lists, tables and indices: who owns which text, what a copy
 * shares, and what goes when a list or table is freed. Two helpers build catalog records by hand,
 * without any SQL, and the tests pass them to the real copy and free routines. Several tests have
 * no assertion for a missed free and depend on a leak checker to notice it; the allocation test
 * asks for that check itself. Hash tables in a bare connection stand for the catalog where
 * unlinking matters.
 */
#include "build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hash.h"
#include "select.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

Token Tok(const char* z) {
  return Token{z, static_cast<int>(strlen(z))};
}

// An index as the catalog makes it: one block with the column numbers and the name after it.
Index* NewIndex(Table* pTable, const char* zName, int nColumn) {
  int nName = static_cast<int>(strlen(zName)) + 1;
  // For "i1" with one column this is sizeof(Index) + 4 + 3 bytes, the 3 including the terminating
  // null. The numbers precede the name because ints need alignment and chars do not.
  int size = static_cast<int>(sizeof(Index)) + nColumn * static_cast<int>(sizeof(int)) + nName;
  Index* p = static_cast<Index*>(velmoMemAlloc(size));
  p->columnIdx = reinterpret_cast<int*>(p + 1);
  p->zName = reinterpret_cast<char*>(p->columnIdx + nColumn);
  memcpy(p->zName, zName, nName);
  p->nColumn = nColumn;
  p->pTable = pTable;
  // New indices go to the front, so a table's list runs from the newest to the oldest.
  p->pNext = pTable->pIndexList;
  pTable->pIndexList = p;
  return p;
}

// A table with two columns (texts set), an index, and optionally a view's select.
Table* NewTable(const char* zName, bool isResult) {
  Table* p = static_cast<Table*>(velmoMemAlloc(sizeof(Table)));
  p->zName = velmoDupString(zName);
  p->nCol = 2;
  // Room for 8 columns although nCol is 2, keeping the rule that aCol is sized to a multiple of 8.
  p->aCol = static_cast<Column*>(velmoMemAlloc(8 * sizeof(Column)));
  p->aCol[0] = Column{velmoDupString("a"), velmoDupString("0"), velmoDupString("INTEGER"), 9};
  p->aCol[1] = Column{velmoDupString("b"), nullptr, nullptr, 0};
  p->iPrimaryKey = -1;
  p->isResultTable = isResult;
  p->pSelect = velmoSelectCreate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, 0);
  // pIndexList has not been set here, yet NewIndex reads it, so this relies on velmoMemAlloc
  // returning zeroed memory.
  NewIndex(p, "i1", 1);
  return p;
}

TEST(IdListTest, NamesAreDequotedAndAliasesGoToTheLastItem) {
  Token bracketed = Tok("[t 1]"), quoted = Tok("'it''s'"), alias = Tok("\"x y\"");
  velmoIdListSetAlias(nullptr, &alias);
  IdList* p = velmoIdListAdd(nullptr, &bracketed);
  ASSERT_NE(nullptr, p);
  p = velmoIdListAdd(p, nullptr);  // a subquery's item
  velmoIdListSetAlias(p, &alias);
  // With two items present, 15 more make 17, which takes the array past its room of 8 and then of
  // 16.
  for (int i = 0; i < 15; i++) p = velmoIdListAdd(p, &quoted);
  ASSERT_EQ(17, p->nId);
  EXPECT_STREQ("t 1", p->a[0].zName);
  EXPECT_EQ(nullptr, p->a[0].zAlias);
  EXPECT_EQ(nullptr, p->a[1].zName);
  EXPECT_STREQ("x y", p->a[1].zAlias);
  EXPECT_STREQ("it's", p->a[16].zName);
  EXPECT_EQ(nullptr, p->a[16].pTab);
  velmoIdListFree(p);
  velmoIdListFree(nullptr);
}

TEST(IdListTest, CopyKeepsNamesAndSubqueriesButNotTables) {
  Token name = Tok("t"), alias = Tok("u");
  // The inner call adds "t" as item 0 and the outer one an unnamed item 1, so the alias set next
  // belongs to item 1.
  IdList* p = velmoIdListAdd(velmoIdListAdd(nullptr, &name), nullptr);
  velmoIdListSetAlias(p, &alias);
  p->a[0].colIndex = 3;
  p->a[1].pSelect =
      velmoSelectCreate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 5, 2);
  Table* pCatalog = NewTable("t", false);
  p->a[0].pTab = pCatalog;
  IdList* pCopy = velmoIdListCopy(p);
  // The original goes before the copy is examined, so a copy that shared its strings or subquery
  // would be reading freed memory below.
  velmoIdListFree(p);  // a catalog table is left alone ...
  EXPECT_STREQ("t", pCatalog->zName);
  velmoTableFree(nullptr, pCatalog);
  ASSERT_NE(nullptr, pCopy);
  ASSERT_EQ(2, pCopy->nId);
  EXPECT_STREQ("t", pCopy->a[0].zName);
  EXPECT_EQ(3, pCopy->a[0].colIndex);
  EXPECT_EQ(nullptr, pCopy->a[0].pTab);
  EXPECT_STREQ("u", pCopy->a[1].zAlias);
  ASSERT_NE(nullptr, pCopy->a[1].pSelect);
  EXPECT_EQ(5, pCopy->a[1].pSelect->nLimit);
  // ... while a subquery's result table goes with the list (a leak otherwise).
  pCopy->a[1].pTab = NewTable("result", true);
  // The copy keeps room to grow.
  for (int i = 0; i < 10; i++) pCopy = velmoIdListAdd(pCopy, &name);
  velmoIdListFree(pCopy);
}

TEST(TableTest, FreeingWithAConnectionUnlinksIndices) {
  velmo db = {};
  velmoHashSetup(&db.indexByName, VELMO_HASH_STRING, 0);
  velmoHashSetup(&db.idxDrop, VELMO_HASH_POINTER, 0);
  Table* pOld = NewTable("t", false);
  Table* pNew = NewTable("t2", false);
  Index* pShared = NewIndex(pOld, "same", 2);
  Index* pOther = NewIndex(pNew, "same", 1);
  // "same" was added after "i1" and so heads the list; pNext leads to "i1".
  Index* pDropped = pOld->pIndexList->pNext;  // "i1" of the old table
  // The name "same" maps to the new table's index, while the old table's index of that name is in
  // no hash. Freeing the old one must therefore leave this entry in place.
  ASSERT_EQ(nullptr, velmoHashPut(&db.indexByName, "same", 4, pOther));
  ASSERT_EQ(nullptr, velmoHashPut(&db.indexByName, "i1", 2, pDropped));
  ASSERT_EQ(nullptr, velmoHashPut(&db.idxDrop, pDropped, 0, pDropped));
  (void)pShared;
  velmoTableFree(&db, pOld);
  // "same" still names the other table's index; "i1" and the pending drop are gone.
  EXPECT_EQ(pOther, velmoHashLookup(&db.indexByName, "same", 4));
  EXPECT_EQ(nullptr, velmoHashLookup(&db.indexByName, "i1", 2));
  EXPECT_EQ(0, db.idxDrop.count);
  velmoTableFree(&db, pNew);
  EXPECT_EQ(nullptr, velmoHashLookup(&db.indexByName, "same", 4));
  velmoHashReset(&db.indexByName);
  velmoHashReset(&db.idxDrop);
  velmoTableFree(nullptr, nullptr);
}

TEST(IdListTest, FailedAllocationsFreeTheWholeList) {
  velmo_testing::RunInChild([] {
    Token name = Tok("'n'");
    // The count picks the allocation that fails; 1 is the list record itself.
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);
    EXPECT_EQ(nullptr, velmoIdListAdd(nullptr, &name));
    for (int n = 2; n <= 3; n++) {  // the array, then the name
      velmoFaultArm(VELMO_FAULT_ALLOC, n, false);
      EXPECT_EQ(nullptr, velmoIdListAdd(nullptr, &name)) << n;
    }
    IdList* p = nullptr;
    for (int i = 0; i < 8; i++) p = velmoIdListAdd(p, &name);
    // Eight items fill the first array exactly, so the ninth add has to allocate a larger one
    // first.
    velmoFaultArm(VELMO_FAULT_ALLOC, 1, false);  // growth to 16 items
    // The failed call has already freed p with its eight names; freeing it again here would be a
    // double free.
    EXPECT_EQ(nullptr, velmoIdListAdd(p, &name));
    EXPECT_TRUE(velmo_testing::NoLeaks());
  });
}

}  // namespace
