// velmo_internal.h: records shared across the engine's modules above storage.
//
// The connection `velmo` (its fields are the engine's inside; callers of velmo.h see it as
// opaque), its flag bits and the conflict codes of constraints and statements. The routines that
// work on these records live in their modules (main opens and closes the connection, build keeps
// the catalog); this header only declares the shapes.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hash.h"
#include "velmo.h"

struct Btree;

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
constexpr uint32_t VELMO_ViewColsCached = 0x200;  // some view has worked-out columns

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
};
static_assert(std::is_trivial_v<velmo>);
