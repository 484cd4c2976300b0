// update: UPDATE ... SET ... [WHERE ...].
//
// Two passes, as DELETE: the WHERE loop collects the record numbers of the matching rows, then a
// second loop visits exactly those, builds each new row from the old one and the SET values,
// checks it (insert's velmoConstraintChecks), replaces the old index entries and writes the row.
// Setting the INTEGER PRIMARY KEY moves the row to a new record number. A record number whose row
// a REPLACE of the same statement has already deleted is skipped.
//
// It sits on build, expr, where, insert and delete and appends to the statement's program.
#pragma once

#include "build.h"
#include "expr.h"

// Compiles UPDATE *pTableName SET pChanges [WHERE pWhere] with the statement's conflict code
// onError (9 when none). pChanges holds one item per assignment, named by its column. Takes
// ownership of pChanges and pWhere (may be null).
void velmoUpdateCompile(Parse* pParse, const Token* pTableName, ExprList* pChanges, Expr* pWhere,
                        int onError);
