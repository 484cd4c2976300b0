// build: the schema catalog's records and the name lists of the parser.
//
// It owns `Table` (a table, a view, or the description of a subquery's result), `Column`,
// `Index`, and `IdList` (an ordered list of names: the columns of INSERT, UNIQUE, PRIMARY KEY and
// CREATE INDEX, and the tables of a FROM clause), with the routines that free tables and indices
// and that make, copy and free name lists. The statement builders of CREATE and DROP and the
// catalog's commit and rollback steps join this module with the schema statements. It sits on
// util, hash, tokenize and expr; it reaches the connection only through the catalog hashes of
// velmo_internal.h and never runs a program.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tokenize.h"
#include "velmo_internal.h"

struct Select;
struct Index;

struct Column {
  char* zName;      // owned, dequoted
  char* zDefault;   // owned, or null
  char* zType;      // owned declared type without white space, or null
  uint8_t notNull;  // conflict code; 0 when the column may hold NULL
};
static_assert(std::is_trivial_v<Column>);

// A table or view. For a view nCol is 0 until its columns are worked out (-1 meanwhile).
struct Table {
  char* zName;  // owned, dequoted
  int nCol;
  Column* aCol;           // owned; room for nCol rounded up to a multiple of 8
  int iPrimaryKey;        // column of the INTEGER PRIMARY KEY, or -1
  Index* pIndexList;      // the table's indices; REPLACE indices last
  int rootPage;           // 0 for a view
  Select* pSelect;        // owned definition of a view; null for a table
  uint8_t isReadOnly;     // the schema table
  uint8_t isCommit;       // belongs to the committed schema
  uint8_t isTemp;         // lives in the temporary database
  uint8_t isResultTable;  // describes a subquery result; freed with the FROM list holding it
  uint8_t hasPrimKey;     // a PRIMARY KEY clause has been seen
  uint8_t pkConflict;     // conflict code of the INTEGER PRIMARY KEY
};
static_assert(std::is_trivial_v<Table>);

// An index: one allocation holding this record, then columnIdx, then the name.
struct Index {
  char* zName;
  int nColumn;
  int* columnIdx;  // table column of each indexed column, in index order
  Table* pTable;
  int rootPage;
  uint8_t isUnique;  // conflict code of a unique index, 0 for a plain one
  uint8_t isCommit;
  uint8_t isDropped;       // dropped inside the open transaction
  uint8_t conflictAction;  // same as isUnique
  Index* pNext;            // next index of the same table
};
static_assert(std::is_trivial_v<Index>);

struct IdListItem {
  char* zName;      // owned, dequoted; null for a subquery in FROM
  char* zAlias;     // owned, dequoted, or null
  int colIndex;     // for INSERT: the table column the name resolves to
  Table* pTab;      // set by name resolution; owned only when pTab->isResultTable
  Select* pSelect;  // owned subquery in FROM
};
static_assert(std::is_trivial_v<IdListItem>);

// Names in order. The item array has room for nId rounded up to a multiple of 8.
struct IdList {
  int nId;
  IdListItem* a;
};
static_assert(std::is_trivial_v<IdList>);

// Appends a zeroed item named by *pName (copied and dequoted; null for an unnamed item) to pList
// (null: a new list). Takes ownership of pList. Null when memory runs out, after freeing the
// whole list. Caller frees with velmoIdListFree.
IdList* velmoIdListAdd(IdList* pList, const Token* pName);

// Sets the last item's alias to a dequoted copy of *pAlias; a null or empty list is left alone.
void velmoIdListSetAlias(IdList* pList, const Token* pAlias);

// A copy of names, aliases, column numbers and subqueries; pTab is null in the copy. Null for
// null, and null when any part of the copy runs out of memory. Caller frees with
// velmoIdListFree.
IdList* velmoIdListCopy(const IdList* p);

// Frees every item's names and subquery, and its pTab when that is a result table (a catalog
// table is left alone); then the array and the list. Null is ignored.
void velmoIdListFree(IdList* p);

// Frees a table: its columns' texts, its indices (velmoIndexFree with db), its name, its column
// array and a view's select. db may be null for a table that never entered the catalog. Never
// touches tableByName. Null is ignored.
void velmoTableFree(velmo* db, Table* p);

// Frees an index. With a connection, first takes it out of indexByName (putting back another
// index of the same name that held the entry) and out of idxDrop.
void velmoIndexFree(velmo* db, Index* p);

// ---------------------------------------------------------------------------------------------
// The catalog
//
// Tables, views and indices of the main and the temporary database, by name (case-insensitive)
// in the connection's tableByName and indexByName. A builder changes the catalog while its
// statement is compiled; the change stays provisional (isCommit 0, dropped committed objects
// waiting in tblDrop/idxDrop, VELMO_SchemaDirty set) until the program's Commit or Rollback calls
// velmoCommitSchemaChanges or velmoRollbackSchemaChanges.

struct Parse;

// A new heap copy of the token's text, dequoted; null when memory runs out. Caller frees with
// velmoMemFree.
char* velmoNameFromToken(const Token* pName);

// The table or view named zName (case-insensitive), or null.
Table* velmoTableLookup(velmo* db, const char* zName);

// The index named zName (case-insensitive), or null.
Index* velmoIndexLookup(velmo* db, const char* zName);

// velmoTableLookup of the token's dequoted text. When absent, the message "no such table: " and
// the token as written, and one counted error.
Table* velmoTableByToken(Parse* pParse, const Token* pName);

// Unlinks p from its table's index list, then velmoIndexFree.
void velmoIndexUnlinkFree(velmo* db, Index* p);

// Takes p out of tableByName and tblDrop, then velmoTableFree.
void velmoTableUnlinkFree(velmo* db, Table* p);

// A dropped table or index: freed at once when uncommitted, else hidden by name and kept in
// tblDrop / idxDrop until the transaction ends.
void velmoTableDropPending(velmo* db, Table* p);
void velmoIndexDropPending(velmo* db, Index* p);

// The end of a transaction for the catalog. Both do nothing unless VELMO_SchemaDirty is set,
// and clear it. Commit: the next cookie becomes the schema cookie, every object is committed,
// pending drops are freed. Rollback: the next cookie returns to the schema cookie, uncommitted
// objects are freed, pending drops come back.
void velmoCommitSchemaChanges(velmo* db);
void velmoRollbackSchemaChanges(velmo* db);

// Makes every view work out its columns again on its next use.
void velmoViewColumnsForget(velmo* db);

// ---------------------------------------------------------------------------------------------
// Write framing of every writing statement

// Outside a BEGIN transaction: Transaction, then VerifyCookie against the connection's schema
// cookie. Inside one: nothing.
void velmoBeginWrite(Parse* pParse);
// As velmoBeginWrite, but a Checkpoint inside a BEGIN transaction, so that a failure of this
// statement undoes only its own changes.
void velmoBeginMultiWrite(Parse* pParse);
// Commit, unless a BEGIN transaction is open.
void velmoEndWrite(Parse* pParse);
// Picks the cookie the open transaction will write, once per transaction; emits nothing.
void velmoNewSchemaCookie(velmo* db);

// ---------------------------------------------------------------------------------------------
// CREATE and DROP
//
// Each builder updates the catalog and appends the program that makes the same change in the
// file (in init mode, while a stored schema is re-read, the catalog only). Failures set the
// Parse's message and count one error. Lists handed over are owned by the builder and freed on
// every path.

void velmoTableBegin(Parse* pParse, const Token* pStart, const Token* pName, int isTemp);
void velmoTableAddColumn(Parse* pParse, const Token* pName);
void velmoColumnSetType(Parse* pParse, const Token* pFirst, const Token* pLast);
void velmoColumnSetDefault(Parse* pParse, const Token* pValue, int isNegative);
void velmoColumnSetNotNull(Parse* pParse, int onError);
// Takes ownership of pList (may be null: the last column).
void velmoTablePrimaryKey(Parse* pParse, IdList* pList, int onError);
// pEnd is the closing parenthesis of the column list (CREATE TABLE); pSelect the query of CREATE
// TABLE AS (borrowed).
void velmoTableFinish(Parse* pParse, const Token* pEnd, Select* pSelect);
// Named index (CREATE INDEX: pName, pTableName, pStart and pEnd given) or automatic index of
// the table under construction (all four null). Takes ownership of pList (null: the table's
// last column).
void velmoIndexCompile(Parse* pParse, const Token* pName, const Token* pTableName, IdList* pList,
                       int onError, const Token* pStart, const Token* pEnd);
void velmoDropTableCompile(Parse* pParse, const Token* pName, int isView);
// CREATE VIEW: pStart is the CREATE token. Takes ownership of pSelect.
void velmoViewCompile(Parse* pParse, const Token* pStart, const Token* pName, Select* pSelect);
// Works out the columns of view pTab once (until velmoViewColumnsForget). Returns 0, or 1 with
// an error counted ("view ... is circularly defined", or the select's own error).
int velmoViewColumnNames(Parse* pParse, Table* pTab);
// The statement text stored for a table made by CREATE TABLE AS: "CREATE TABLE name(col,...)",
// names quoted where needed. Null when memory runs out. Caller frees with velmoMemFree.
char* velmoCreateTableText(const Table* pTab);
void velmoDropIndexCompile(Parse* pParse, const Token* pName);

// ---------------------------------------------------------------------------------------------
// BEGIN, COMMIT (END) and ROLLBACK

void velmoBeginCompile(Parse* pParse, int onError);
void velmoCommitCompile(Parse* pParse);
void velmoRollbackCompile(Parse* pParse);
