// pragma: the statements that are neither queries, row changes nor schema definitions: PRAGMA,
// COPY and VACUUM (BEGIN, COMMIT and ROLLBACK live in build with the write framing).
//
// PRAGMA reads and changes the connection's settings (cache size, synchronous writes, traces,
// result-column naming, change counting) and reports on the schema (table_info, index_info,
// index_list) and on the file (integrity_check). Settings without a program take effect while
// the statement is compiled; default_cache_size and default_synchronous also store meta value 3
// of the file. COPY loads rows from a text file or standard input through the machine's line
// reader, with the constraint checks and row write of INSERT. VACUUM does nothing.
//
// It sits on build, expr, insert and delete and appends to the statement's program.
#pragma once

#include "build.h"
#include "tokenize.h"

// The truth of a PRAGMA value: "" is 0; a text starting with a digit, or "-" and a digit, its
// decimal value (saturated to the int range); "yes", "on" and "true" (any case) 1; anything else
// 0. Null counts as "".
int velmoPragmaTruth(const char* z);

// PRAGMA *pLeft [= *pRight]; isNegative when the value was written with a minus sign. For the form
// without a value the caller passes pLeft as pRight. Unknown names, missing objects and values
// that are not numbers are ignored without an error.
void velmoPragmaCompile(Parse* pParse, const Token* pLeft, const Token* pRight, int isNegative);

// COPY [OR onError] *pTableName FROM *pFilename [USING DELIMITERS *pDelimiter]; pDelimiter null
// for a tab. The name "stdin" (any case) reads standard input.
void velmoCopyCompile(Parse* pParse, const Token* pTableName, const Token* pFilename,
                      const Token* pDelimiter, int onError);

// VACUUM [*pName]: accepted; makes no program. pName may be null.
void velmoVacuumCompile(Parse* pParse, const Token* pName);
