// main: the connection and the running of SQL text, the engine's front door.
//
// It owns `velmo_connect`, `velmo_run` and `velmo_disconnect` (declared in velmo.h for the
// scanner), the registration of SQL functions, and schema loading: the fixed program that reads
// the meta values and the stored CREATE statements of `velmo_master`, the callback that re-parses
// each one in init mode to rebuild the catalog, and the reset that throws the catalog away. It
// sits on top of the parser and the statement compilers and installs the catalog's commit and
// rollback steps as the connection's hooks for the virtual machine.
#pragma once

#include "velmo_internal.h"

// The record number of the most recent insert on db.
int velmo_last_rowid(velmo* db);

// Registers a scalar function (velmo_define_function) or an aggregate (velmo_define_aggregate)
// under zName for nArg arguments (-1: any number), replacing a definition of the same name and
// count. Returns 0, or 1 when db or zName is null or memory runs out.
int velmo_define_function(velmo* db, const char* zName, int nArg,
                          void (*xFunc)(velmo_fn_context*, int, const char**), void* pUserData);
int velmo_define_aggregate(velmo* db, const char* zName, int nArg,
                           void (*xStep)(velmo_fn_context*, int, const char**),
                           void (*xFinal)(velmo_fn_context*), void* pUserData);

// Reads the schema of db's file into its catalog. Codes: VELMO_DB_LOCKED (the catalog stays
// unloaded; the next velmo_run tries again), VELMO_MALFORMED (page 1 is no database header),
// VELMO_LOGIC with "unsupported file format", VELMO_NO_MEMORY, the run's I/O codes. The message,
// if any, replaces *pzErrMsg (may be null).
[[nodiscard]] int velmoLoadSchema(velmo* db, char** pzErrMsg);

// The row callback of the schema program (pArg is the connection): meta rows set the cache size,
// file format and cookies; object rows are re-parsed in init mode. Returns 1 for a row it cannot
// classify, which ends the load.
int velmoSchemaRowCallback(void* pArg, int nColumn, char** azValue, char** azColumn);

// Empties the catalog, keeping temporary tables and their indices when keepTemp is set, and
// marks the schema unloaded. Pending drops of an open transaction are discarded first.
void velmoResetSchema(velmo* db, int keepTemp);
