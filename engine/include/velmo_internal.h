// velmo_internal.h: records shared across the engine's modules above storage.
//
// The connection `velmo` (its fields are the engine's inside; callers of velmo.h see it as
// opaque), its flag bits and the conflict codes of constraints and statements, the SQL function
// definition `FuncDef` and the calls a SQL function makes on its call context. The routines that
// work on these records live in their modules (main opens and closes the connection, build keeps
// the catalog, vm runs functions); this header only declares the shapes.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hash.h"
#include "velmo.h"

struct Btree;
struct Vm;
struct velmo;

// ---------------------------------------------------------------------------------------------
// SQL functions
//
// A function is called with its context, the argument count and the arguments as texts (a NULL
// argument is a null pointer; numbers arrive stringified). A scalar function sets its result
// with one of the velmo_result_ calls; an aggregate's step function accumulates into the
// per-group context of velmo_agg_context and its finalize function sets the group's result.

// The context of one function call; its fields are the machine's inside.
struct velmo_fn_context;

// One definition in the connection's function table, a chain per name, newest first. A
// definition whose xFunc and xStep are both null only blocks its argument count.
struct FuncDef {
  void (*xFunc)(velmo_fn_context*, int, const char**);  // scalar routine; null for an aggregate
  void (*xStep)(velmo_fn_context*, int, const char**);  // aggregate step
  void (*xFinal)(velmo_fn_context*);                    // aggregate finalize
  int32_t nArg;     // argument count; -1 = any number
  void* pUserData;  // passed to the routines through velmo_fn_user_data
  FuncDef* pNext;   // next definition of the same name
};
static_assert(std::is_trivial_v<FuncDef>);

// Sets the result to a copy of the first n bytes of z (n < 0: up to its NUL), or to NULL when z
// is null. Returns the stored copy (valid until the result changes), or null for NULL or when
// memory runs out. Not to be called from a step function.
char* velmo_result_text(velmo_fn_context* pCtx, const char* z, int n);
// Sets the result to an integer / a real.
void velmo_result_int(velmo_fn_context* pCtx, int iResult);
void velmo_result_real(velmo_fn_context* pCtx, double rResult);
// The user data registered with the function.
void* velmo_fn_user_data(velmo_fn_context* pCtx);
// Aggregates only: the group's context of nByte zero-filled bytes, made on the first call in a
// group and the same pointer afterwards; null when memory runs out.
void* velmo_agg_context(velmo_fn_context* pCtx, int nByte);
// Aggregates only: the number of step calls in the current group, the current one included.
int velmo_agg_step_count(velmo_fn_context* pCtx);

// Conflict codes, one byte wherever stored.
constexpr int VELMO_CONFLICT_NONE = 0;
constexpr int VELMO_CONFLICT_ROLLBACK = 1;
constexpr int VELMO_CONFLICT_ABORT = 2;
constexpr int VELMO_CONFLICT_FAIL = 3;
constexpr int VELMO_CONFLICT_IGNORE = 4;
constexpr int VELMO_CONFLICT_REPLACE = 5;
constexpr int VELMO_CONFLICT_DEFAULT = 9;  // no explicit choice

// Connection flags.
constexpr uint32_t VELMO_TraceOn = 0x01;          // trace every executed instruction
constexpr uint32_t VELMO_SchemaLoaded = 0x02;     // the schema has been read into the catalog
constexpr uint32_t VELMO_StopRequest = 0x04;      // stop before the next token or instruction
constexpr uint32_t VELMO_TransOpen = 0x08;        // a BEGIN transaction is open
constexpr uint32_t VELMO_SchemaDirty = 0x10;      // the catalog holds uncommitted changes
// Set only by PRAGMA.
constexpr uint32_t VELMO_LongColumnNames = 0x20;      // full_column_names: table.column names
constexpr uint32_t VELMO_ReportChanges = 0x40;        // count_changes: a row of changed rows
constexpr uint32_t VELMO_EmptyResultCallback = 0x80;  // empty_result_callbacks
constexpr uint32_t VELMO_ResultSetInfo = 0x100;       // result_set_details: no visible effect
constexpr uint32_t VELMO_ViewColsCached = 0x200;  // some view has worked-out columns
// The catalog was reloaded inside the open transaction; it is read again once that ends.
constexpr uint32_t VELMO_SchemaResync = 0x400;

// What a statement's program was compiled against, besides its text: the catalog's generation
// (moved by every change to the catalog or the function table), the flags and the conflict
// default the code generator reads, and the schema cookie it checks.
struct CompileEnv {
  uint32_t catalogGen;
  uint32_t flags;  // the VELMO_CompileFlags bits of velmo::flags
  int32_t defaultConflict;
  int32_t schemaCookie;
  int32_t nextCookie;
};
constexpr uint32_t VELMO_CompileFlags = VELMO_TransOpen | VELMO_LongColumnNames |
                                        VELMO_ReportChanges | VELMO_EmptyResultCallback |
                                        VELMO_ResultSetInfo;

// A program kept for a text that may come back (see velmoParseText).
struct KeptProgram {
  char* zSql;      // the whole text, owned; null for an empty slot
  uint32_t hash;   // of the text
  uint32_t tick;   // when last used; the least recently used slot is given up first
  Vm* pVm;         // the program, owned
  CompileEnv env;  // what it was compiled against
};
constexpr int VELMO_KEPT_PROGRAMS = 16;

// One open database file. The catalog hashes key names by their text without the terminator.
struct velmo {
  Btree* pMainBtree;     // the database file
  Btree* pTempBtree;     // temporary tables, opened on demand; may be null
  uint32_t flags;        // VELMO_TraceOn, ...
  int32_t fileFormat;    // file format number read at schema load
  int32_t schemaCookie;  // schema cookie as last loaded or committed
  int32_t nextCookie;    // schema cookie the open transaction will write
  int32_t cacheSize;     // page cache size last set
  int32_t nTable;        // tables added to the catalog since open
  void* pBusyArg;        // busy handler and its argument: always empty
  int (*xBusy)(void* pArg, const char* zName, int nTry);
  Hash tableByName;         // Table by name, keys not copied
  Hash indexByName;         // Index by name, keys not copied
  Hash tblDrop;             // tables dropped in the open transaction, by address
  Hash idxDrop;             // indices dropped in the open transaction, by address
  Hash functionByName;      // FuncDef chains by name, keys copied
  int32_t lastRecno;        // record number of the most recent insert
  int32_t lastRandomRecno;  // last record number drawn at random
  int32_t defaultConflict;  // conflict code set by BEGIN, else VELMO_CONFLICT_DEFAULT
  int32_t nChange;          // rows changed by the current top-level run
  int32_t nestingDepth;     // calls of velmo_run in progress
  // The catalog's commit and rollback steps, set by the SQL layer when it opens the connection;
  // the machine calls them when a transaction ends. A null hook does nothing.
  void (*xCommitSchema)(velmo* db);
  void (*xRollbackSchema)(velmo* db);
  uint32_t catalogGen;  // moved by every change to the catalog or the function table
  uint32_t keptTick;    // use counter of the kept programs
  KeptProgram aKept[VELMO_KEPT_PROGRAMS];
};
static_assert(std::is_trivial_v<velmo>);
