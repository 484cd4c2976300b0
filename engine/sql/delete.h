// delete: DELETE, and the steps that every row change shares: finding the table a statement may
// change, and removing a row together with its index entries.
//
// It sits on build (the catalog), expr (binding and code of expressions) and where (the row
// loops), and appends to the statement's program; it never runs one. DELETE works in two passes:
// the WHERE loop collects the record numbers of the matching rows into the machine's
// record-number list, then a second loop deletes exactly those rows, so that the deletion never
// disturbs the scan. A DELETE without WHERE empties the table's B-tree and its indices' at once.
//
// Cursor layout of every row change: the table on cursor base, its indices in the table's index
// order on base+1, base+2, ... Indices dropped inside the open transaction (isDropped) have no
// B-tree any more: they keep their cursor number but are never opened or written.
#pragma once

#include "build.h"
#include "expr.h"

struct Vm;

// The table zName that a statement may change: it must exist, be neither the schema table nor a
// view. Null with the message "no such table: ", "table X may not be modified" or "view X may not
// be modified" and one counted error.
Table* velmoWritableTable(Parse* pParse, const char* zName);

// A one-item FROM list for *pName whose item holds the writable table, or null (error counted as
// above, or memory exhausted). Caller frees with velmoIdListFree.
IdList* velmoSingleTableSource(Parse* pParse, const Token* pName);

// True for an index whose cursor a row change opens and keeps up: one not dropped inside the
// open transaction, and (with aIdxUsed given) flagged in use at its list position i.
bool velmoIndexInUse(const Index* pIdx, const uint8_t* aIdxUsed, int i);

// With a record number on the stack (taken): positions cursor base on that row, deletes its
// entries from every index of pTab, then the row itself; p2 of the Delete is the count flag.
// Requires: the row exists (a missing key leaves the cursor on a neighbour).
void velmoRowDelete(Vm* v, Table* pTab, int base, int countFlag);

// With cursor base on a row: deletes that row's entries from the indices in use (aIdxUsed null:
// all).
void velmoRowIndexDelete(Vm* v, Table* pTab, int base, const uint8_t* aIdxUsed);

// Opens cursor base on pTab for writing and base+1, ... on its indices (those in use, or all
// when aIdxUsed is null); with withNames, p3 carries the table's and indices' names.
void velmoOpenTableForWrite(Vm* v, Table* pTab, int base, const uint8_t* aIdxUsed, bool withNames);

// Emits ColumnCount 1, ColumnName 0 zName, Callback 1: the count_changes row.
void velmoReportChanges(Vm* v, const char* zName);

// Compiles DELETE FROM *pTableName [WHERE pWhere]. Takes ownership of pWhere (may be null).
void velmoDeleteCompile(Parse* pParse, const Token* pTableName, Expr* pWhere);
