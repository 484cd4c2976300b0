/*
 * Pins down the programs emitted for row loops by comparing whole instruction listings, and checks
 * a few statements by the rows or the error they give. A test first calls Open to build the
 * schema, then puts the current root pages and schema cookie into its expected lines, so those
 * must be read after the last schema change. Jump operands in a listing are positions in that same
 * list, counted from 0, so adding or dropping one instruction shifts the targets after it. Most
 * tests start from SQL text; PushKeyLoop instead drives velmoWhereOpen and velmoWhereClose
 * directly on a hand-built parse.
 */
#include "where.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql_testing.h"
#include "velmo_testing.h"

namespace {

using sql_testing::Explain;
using sql_testing::RunSql;
using velmo_testing::TempDir;

// The signature base's two tables, with or without an index on SIG(ID).
class WhereTest : public ::testing::Test {
 protected:
  void Open(bool withIndex) {
    db_ = velmo_connect(dir_.File("base.ovl").c_str(), 0, nullptr);
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(RunSql(db_, "create table ALG(ID, NAME, Q); create table SIG(ID, VAL, SEQ);").rc, 0);
    if (withIndex) {
      ASSERT_EQ(RunSql(db_, "create index SIGID on SIG(ID);").rc, 0);
    }
    ASSERT_EQ(RunSql(db_, "create table t(a, b);").rc, 0);
  }
  // Runs before the fixture's members are destroyed, so the database is closed while dir_ still
  // exists.
  void TearDown() override { velmo_disconnect(db_); }

  // Looks for a table first and then for an index, whose result is dereferenced unchecked: zName
  // must name one of the two in the schema as it stands now.
  std::string Root(const char* zName) {
    const Table* p = velmoTableLookup(db_, zName);
    if (p != nullptr) return std::to_string(p->rootPage);
    return std::to_string(velmoIndexLookup(db_, zName)->rootPage);
  }
  std::string Cookie() { return std::to_string(db_->schemaCookie); }

  TempDir dir_;
  velmo* db_ = nullptr;
};

// The record holds all three columns, while the sort key is built separately from ID and SEQ.
// Rewind leaves for 16, the Close, when there is no row, and Next returns to 7, the first Column,
// so Open and VerifyCookie run once.
TEST_F(WhereTest, SortedScanOfSigIsTheWorkedProgram) {
  Open(false);
  std::vector<std::string> expected = {
      "ColumnCount 3 0", "ColumnName 0 0 ID", "ColumnName 1 0 VAL", "ColumnName 2 0 SEQ",
      "Open 0 " + Root("SIG") + " SIG", "VerifyCookie " + Cookie() + " 0", "Rewind 0 16",
      "Column 0 0", "Column 0 1", "Column 0 2", "SortMakeRec 3 0", "Column 0 0", "Column 0 2",
      "SortMakeKey 2 0 ++", "SortPut 0 0", "Next 0 7", "Close 0 0", "Sort 0 0",
      "SortNext 0 21", "SortCallback 3 21", "Goto 0 18", "SortReset 0 0"};
  EXPECT_EQ(Explain(db_, "select  ID,VAL,SEQ from SIG order by ID,SEQ;"), expected);
}

// The condition is emitted inverted: Q>0 becomes Le with target 14, the Next, so a row that fails
// skips its columns and its Callback. Callback's own target, 15, lies behind the loop.
TEST_F(WhereTest, FilteredScanOfAlgIsTheWorkedProgram) {
  Open(false);
  std::vector<std::string> expected = {
      "ColumnCount 3 0", "ColumnName 0 0 ID", "ColumnName 1 0 NAME", "ColumnName 2 0 Q",
      "Open 0 " + Root("ALG") + " ALG", "VerifyCookie " + Cookie() + " 0", "Rewind 0 15",
      "Column 0 2", "Integer 0 0 0", "Le 0 14", "Column 0 0", "Column 0 1", "Column 0 2",
      "Callback 3 15", "Next 0 7", "Close 0 0"};
  EXPECT_EQ(Explain(db_, "select  ID,NAME,Q from ALG where Q>0;"), expected);
}

TEST_F(WhereTest, CountWithoutIndexScansAndTestsEveryRow) {
  Open(false);
  std::vector<std::string> expected = {
      "ColumnCount 1 0", "ColumnName 0 0 count(*)", "AggReset 0 1", "AggInit 0 0 ptr",
      "String 0 0", "AggFocus 0 0", "Open 0 " + Root("SIG") + " SIG",
      "VerifyCookie " + Cookie() + " 0", "Rewind 0 15", "Column 0 0", "Integer 7 0 7",
      "Ne 0 14", "Integer 0 0", "AggFunc 0 0 ptr", "Next 0 9", "Close 0 0", "AggNext 0 20",
      "AggGet 0 0", "Callback 1 20", "Goto 0 16", "Noop 0 0"};
  EXPECT_EQ(Explain(db_, "select count(*) from SIG where ID=7"), expected);
}

// The key for 7 is kept in memory cell 0 and reloaded for each index entry: Next 1 returns to 13,
// the MemLoad, and IdxGT leaves for 20 at the first entry above the key. Each entry's record
// number then positions cursor 0 on the table. No Ne follows, because the index scan already
// accounts for the whole condition.
TEST_F(WhereTest, CountWithIndexIsAnEqualityScan) {
  Open(true);
  std::vector<std::string> expected = {
      "ColumnCount 1 0", "ColumnName 0 0 count(*)", "AggReset 0 1", "AggInit 0 0 ptr",
      "String 0 0", "AggFocus 0 0", "Open 0 " + Root("SIG") + " SIG",
      "VerifyCookie " + Cookie() + " 0", "Open 1 " + Root("SIGID") + " SIGID", "Integer 7 0 7",
      "MakeKey 1 0", "MemStore 0 0", "MoveTo 1 20", "MemLoad 0 0", "IdxGT 1 20",
      "IdxRecno 1 0", "MoveTo 0 0", "Integer 0 0", "AggFunc 0 0 ptr", "Next 1 13",
      "Close 0 0", "Close 1 0", "AggNext 0 26", "AggGet 0 0", "Callback 1 26", "Goto 0 22",
      "Noop 0 0"};
  EXPECT_EQ(Explain(db_, "select count(*) from SIG where ID=7"), expected);
}

// AddImm turns "above 5" into a start at 6. The upper bound 9 waits in cell 0 and is compared with
// each record number: 9 is still returned, while 10 takes Gt to 17, the Close. Leaving altogether
// instead of going on to Next is right because record numbers ascend.
TEST_F(WhereTest, RecordNumberRangeStartsAboveTheLowerBoundAndStopsAfterTheUpper) {
  Open(false);
  std::vector<std::string> expected = {
      "ColumnCount 1 0", "ColumnName 0 0 a", "Open 0 " + Root("t") + " t",
      "VerifyCookie " + Cookie() + " 0", "Integer 5 0 5", "MustBeInt 0 17", "AddImm 1 0",
      "MoveTo 0 17", "Integer 9 0 9", "MustBeInt 0 10", "MemStore 0 1", "Recno 0 0",
      "MemLoad 0 0", "Gt 0 17", "Column 0 0", "Callback 1 17", "Next 0 11", "Close 0 0"};
  EXPECT_EQ(Explain(db_, "select a from t where rowid > 5 and rowid <= 9"), expected);
  // The same bounds written the other way round.
  EXPECT_EQ(Explain(db_, "select a from t where 5 < rowid and 9 >= oid"), expected);
}

// At most one row can match, so there is neither Rewind nor Next; a value that is no integer and a
// missing record both go to 9, the Close.
TEST_F(WhereTest, RecordNumberEqualityLooksUpOneRow) {
  Open(false);
  std::vector<std::string> expected = {
      "ColumnCount 1 0", "ColumnName 0 0 a", "Open 0 " + Root("t") + " t",
      "VerifyCookie " + Cookie() + " 0", "Integer 3 0 3", "MustBeInt 0 9", "NotExists 0 9",
      "Column 0 0", "Callback 1 9", "Close 0 0"};
  EXPECT_EQ(Explain(db_, "select a from t where _rowid_ = 3"), expected);
}

TEST_F(WhereTest, JoinUsesTheOuterTableForTheInnerIndexOnly) {
  Open(true);
  // SIG.ID = ALG.ID: usable for SIG (ALG is outer), so SIG is read through its index.
  std::vector<std::string> lines =
      Explain(db_, "select ALG.NAME, SIG.VAL from ALG, SIG where SIG.ID = ALG.ID");
  // Joined into one string so that fragments can be searched for without fixing jump targets.
  // Cursors 0 and 1 belong to ALG and SIG, which makes the index cursor 2.
  std::string all;
  for (const std::string& s : lines) all += s + "\n";
  EXPECT_NE(all.find("Open 2 " + Root("SIGID") + " SIGID"), std::string::npos) << all;
  EXPECT_NE(all.find("Rewind 0 "), std::string::npos) << all;
  EXPECT_NE(all.find("IdxGT 2 "), std::string::npos) << all;
  // Written the other way round, ALG is still the outer loop: the term is usable for SIG only.
  std::vector<std::string> swapped =
      Explain(db_, "select ALG.NAME, SIG.VAL from ALG, SIG where ALG.ID = SIG.ID");
  EXPECT_EQ(lines, swapped);
}

// Without tables there is no loop, yet the condition must still decide between no row and exactly
// one.
TEST_F(WhereTest, EmptyFromListTestsItsWhereClauseOnce) {
  Open(false);
  EXPECT_EQ(RunSql(db_, "select 1 where 1=0").rows.size(), 0u);
  EXPECT_EQ(RunSql(db_, "select 1 where 1=1").rows, std::vector<std::string>{"1"});
}

TEST_F(WhereTest, TooManyTablesAreRefused) {
  Open(false);
  std::string sql = "select 1 from t";
  // Adds t1 to t32 to the first t, 33 tables in all, one more than the limit.
  for (int i = 1; i < 33; i++) sql += ", t as t" + std::to_string(i);
  EXPECT_EQ(RunSql(db_, sql).msg, "too many tables in FROM clause (at most 32)");
}

TEST_F(WhereTest, SixtyConjunctsAreAllTested) {
  Open(false);
  ASSERT_EQ(sql_testing::FillTable(db_, "t", {{"1", "2"}, {"3", "4"}}), 0);
  std::string where;
  // Both rows satisfy these 59 terms, so only the sixtieth, b = 4, can remove the first row;
  // losing it would return 1 as well.
  for (int i = 0; i < 59; i++) where += "a < 100 and ";
  EXPECT_EQ(RunSql(db_, "select a from t where " + where + "b = 4").rows,
            std::vector<std::string>{"3"});
  // A conjunction on the left of one that fills every slot still gets tested.
  EXPECT_EQ(RunSql(db_, "select a from t where (a = 1 and b > 0) and (" + where + "b > 0)").rows,
            std::vector<std::string>{"1"});
}

// The loop of "update ALG set Q=Q+1 where ID=7" as the UPDATE compiler asks for it: one table,
// the record number pushed for each row.
std::vector<std::string> PushKeyLoop(velmo* db, const char* zTable) {
  Parse parse{};
  parse.db = db;
  Token table{zTable, static_cast<decltype(Token{}.n)>(strlen(zTable))};
  IdList* pSrc = velmoIdListAdd(nullptr, &table);
  pSrc->a[0].pTab = velmoTableLookup(db, zTable);
  Token id{"ID", 2};
  Token seven{"7", 1};
  Expr* pWhere = velmoExprNew(TK_EQ, velmoExprNew(TK_ID, nullptr, nullptr, &id),
                              velmoExprNew(TK_INTEGER, nullptr, nullptr, &seven), nullptr);
  // Reserves cursor 0 for the table, as velmoWhereOpen requires, so that any index cursor would
  // start at 1.
  parse.nTab = 1;
  // Names must be bound before the loop is planned, since velmoWhereOpen expects a bound
  // condition.
  EXPECT_EQ(velmoExprBindNames(&parse, 0, pSrc, nullptr, pWhere), 0);
  WhereScan* pScan = velmoWhereOpen(&parse, 0, pSrc, pWhere, 1);
  velmoVmAddOp(parse.pVm, OP_Noop, 0, 0);  // the caller's row code
  velmoWhereClose(pScan);
  std::vector<std::string> lines;
  char* zErr = nullptr;
  EXPECT_EQ(velmoVmExplain(parse.pVm, sql_testing::CollectListing, &lines, &zErr), 0);
  // The scan is already freed by velmoWhereClose; the program, the expression and the list built
  // here are released by hand, after the listing has been copied into lines.
  velmoVmDelete(parse.pVm);
  velmoExprFree(pWhere);
  velmoIdListFree(pSrc);
  return lines;
}

// ID is an ordinary column in ALG but the integer primary key in K, so the same condition gives a
// scan in one and a record lookup in the other. The scan pushes Recno only after the Ne test, for
// matching rows alone. The lookup duplicates the key first, because NotExists uses up one copy and
// the row code needs the other.
TEST_F(WhereTest, PushKeyLoopScansOrLooksUpByTheIntegerPrimaryKey) {
  Open(false);
  ASSERT_EQ(RunSql(db_, "create table K(ID integer primary key, NAME, Q);").rc, 0);
  std::vector<std::string> scan = {"Open 0 " + Root("ALG") + " ALG",
                                   "VerifyCookie " + Cookie() + " 0",
                                   "Rewind 0 9",
                                   "Column 0 0",
                                   "Integer 7 0 7",
                                   "Ne 0 8",
                                   "Recno 0 0",
                                   "Noop 0 0",
                                   "Next 0 3",
                                   "Close 0 0"};
  EXPECT_EQ(PushKeyLoop(db_, "ALG"), scan);
  std::vector<std::string> lookup = {"Open 0 " + Root("K") + " K",
                                     "VerifyCookie " + Cookie() + " 0",
                                     "Integer 7 0 7",
                                     "MustBeInt 0 7",
                                     "Dup 0 0",
                                     "NotExists 0 7",
                                     "Noop 0 0",
                                     "Close 0 0"};
  EXPECT_EQ(PushKeyLoop(db_, "K"), lookup);
}

}  // namespace
