// insert: INSERT (with VALUES or a SELECT), and the constraint checks and row write that UPDATE
// and COPY share with it.
//
// While a row is written the stack holds, from the bottom: the old record number (only for an
// UPDATE that changes record numbers), the record number to write, the table's columns in order
// (the INTEGER PRIMARY KEY column holds NULL; its value is the record number), and during the
// checks one index key per index in use. The checks address entries by these depths. A failing
// constraint resolves to a conflict action (statement, then constraint, then the connection's
// default from BEGIN ON CONFLICT, then ABORT): ROLLBACK, ABORT and FAIL halt with code 19,
// IGNORE drops the row and goes to the caller's ignore target, REPLACE puts the column's default
// in place of a NULL or deletes the conflicting row with its index entries.
//
// It sits on build, expr, select and delete and appends to the statement's program.
#pragma once

#include "build.h"
#include "expr.h"
#include "select.h"

// The conflict action that applies to a constraint whose own code is onErrorOwn (1..5 or 9) in a
// statement whose code is onErrorStmt: the statement's unless 9, else the constraint's unless 9,
// else the connection's default unless 9, else ABORT.
int velmoResolveConflict(velmo* db, int onErrorOwn, int onErrorStmt);

// Emits the NOT NULL, record-number and UNIQUE checks of the row image on the stack, for the
// indices in use (aIdxUsed null: all) of pTab on cursors base+1, ...; recnoChng when an UPDATE
// changes the record number, isUpdate for UPDATE. Leaves one index key per index in use on the
// stack; an ignored row is popped and goes to ignoreDest (a label or address).
void velmoConstraintChecks(Parse* pParse, Table* pTab, int base, const uint8_t* aIdxUsed,
                           int recnoChng, int isUpdate, int onError, int ignoreDest);

// Emits the index insertions (the keys left by velmoConstraintChecks, last first) and the write of
// the record under its record number, counted as a change; pops the old record number of an
// update that changes it.
void velmoRowWrite(Parse* pParse, Table* pTab, int base, const uint8_t* aIdxUsed, int recnoChng,
                   int isUpdate);

// Compiles INSERT INTO *pTableName [(pColumn)] VALUES (pList) or ... pSelect, with the
// statement's conflict code onError (REPLACE for REPLACE INTO, 9 when none). Exactly one of
// pList and pSelect is given. Takes ownership of pList, pSelect and pColumn.
void velmoInsertCompile(Parse* pParse, const Token* pTableName, ExprList* pList, Select* pSelect,
                        IdList* pColumn, int onError);
