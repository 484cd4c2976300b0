#include "main.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "btree.h"
#include "build.h"
#include "expr.h"
#include "func.h"
#include "hash.h"
#include "parse.h"
#include "util.h"
#include "vm.h"

// ---------------------------------------------------------------------------------------------
// Schema loading

namespace {

// The schema table's own definition, which no row of the file holds.
constexpr const char* kMasterSchema =
    "CREATE TABLE velmo_master (\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";

// Delivers three meta rows (name, NULL, NULL, value), then the rows of velmo_master as (type,
// name, rootpage, sql): in stored order for file format 2 and above; for older files every
// table before every index, and nothing else.
const VmOpTemplate kSchemaProgram[] = {
    {OP_Open, 0, 2, nullptr, 0},
    {OP_String, 0, 0, "file-format", 0},
    {OP_String, 0, 0, nullptr, 0},
    {OP_String, 0, 0, nullptr, 0},
    {OP_ReadCookie, 0, 1, nullptr, 0},
    {OP_Callback, 4, 0, nullptr, 0},
    {OP_String, 0, 0, "cache-size", 0},
    {OP_String, 0, 0, nullptr, 0},
    {OP_String, 0, 0, nullptr, 0},
    {OP_ReadCookie, 0, 2, nullptr, 0},
    {OP_Callback, 4, 0, nullptr, 0},
    {OP_String, 0, 0, "schema_cookie", 0},
    {OP_String, 0, 0, nullptr, 0},
    {OP_String, 0, 0, nullptr, 0},
    {OP_ReadCookie, 0, 0, nullptr, 0},
    {OP_Callback, 4, 0, nullptr, 0},
    {OP_ReadCookie, 0, 1, nullptr, 0},
    {OP_Integer, 2, 0, nullptr, 0},
    {OP_Lt, 0, 28, nullptr, 0},
    {OP_Rewind, 0, 26, nullptr, 0},
    {OP_Column, 0, 0, nullptr, 0},
    {OP_Column, 0, 1, nullptr, 0},
    {OP_Column, 0, 3, nullptr, 0},
    {OP_Column, 0, 4, nullptr, 0},
    {OP_Callback, 4, 0, nullptr, 0},
    {OP_Next, 0, 20, nullptr, 0},
    {OP_Close, 0, 0, nullptr, 0},
    {OP_Halt, 0, 0, nullptr, 0},
    {OP_Rewind, 0, 48, nullptr, 0},
    {OP_Column, 0, 0, nullptr, 0},
    {OP_String, 0, 0, "table", 0},
    {OP_Ne, 0, 37, nullptr, 0},
    {OP_Column, 0, 0, nullptr, 0},
    {OP_Column, 0, 1, nullptr, 0},
    {OP_Column, 0, 3, nullptr, 0},
    {OP_Column, 0, 4, nullptr, 0},
    {OP_Callback, 4, 0, nullptr, 0},
    {OP_Next, 0, 29, nullptr, 0},
    {OP_Rewind, 0, 48, nullptr, 0},
    {OP_Column, 0, 0, nullptr, 0},
    {OP_String, 0, 0, "index", 0},
    {OP_Ne, 0, 47, nullptr, 0},
    {OP_Column, 0, 0, nullptr, 0},
    {OP_Column, 0, 1, nullptr, 0},
    {OP_Column, 0, 3, nullptr, 0},
    {OP_Column, 0, 4, nullptr, 0},
    {OP_Callback, 4, 0, nullptr, 0},
    {OP_Next, 0, 39, nullptr, 0},
    {OP_Close, 0, 0, nullptr, 0},
    {OP_Halt, 0, 0, nullptr, 0},
};
static_assert(std::size(kSchemaProgram) == 50);

int LeadingInt(const char* z) {
  return z != nullptr ? atoi(z) : 0;
}

// Re-parses one stored CREATE statement in init mode, building its catalog object with the
// row's root page. Errors in the stored text leave the object out.
void LoadObject(velmo* db, const char* zSql, const char* zRoot) {
  Parse parse = {};
  parse.db = db;
  parse.pMainBtree = db->pMainBtree;
  parse.initFlag = 1;
  parse.newTnum = LeadingInt(zRoot);
  int nErr = velmoParseText(&parse, zSql, nullptr);
  (void)nErr;  // a damaged definition only leaves its object missing
}

}  // namespace

int velmoSchemaRowCallback(void* pArg, int nColumn, char** azValue, char** /*azColumn*/) {
  velmo* db = static_cast<velmo*>(pArg);
  if (nColumn != 4 || azValue[0] == nullptr) return 1;
  switch (azValue[0][0]) {
    case 'c': {
      int n = LeadingInt(azValue[3]);
      if (n == 0) n = 2000;
      db->cacheSize = n;
      int rc = velmoBtSetCacheLimit(db->pMainBtree, n);
      (void)rc;  // always VELMO_OK
      return 0;
    }
    case 'f':
      db->fileFormat = LeadingInt(azValue[3]);
      return 0;
    case 's':
      db->schemaCookie = LeadingInt(azValue[3]);
      db->nextCookie = db->schemaCookie;
      return 0;
    case 't':
    case 'i':
    case 'v':
      if (azValue[3] != nullptr && azValue[3][0] != 0) {
        LoadObject(db, azValue[3], azValue[2]);
      } else if (azValue[1] != nullptr) {
        // An automatic index: its table's CREATE TABLE made it; the row only gives its root.
        Index* pIdx = velmoIndexLookup(db, azValue[1]);
        if (pIdx != nullptr && pIdx->rootPage == 0) pIdx->rootPage = LeadingInt(azValue[2]);
      }
      return 0;
    default:
      return 1;
  }
}

int velmoLoadSchema(velmo* db, char** pzErrMsg) {
  db->catalogGen++;
  Vm* v = velmoVmCreate(db);
  if (v == nullptr) {
    if (pzErrMsg != nullptr) velmoJoinStrings(pzErrMsg, "out of memory", nullptr);
    return VELMO_NO_MEMORY;
  }
  velmoVmAddOpList(v, static_cast<int>(std::size(kSchemaProgram)), kSchemaProgram);
  int rc = velmoVmExec(v, velmoSchemaRowCallback, db, pzErrMsg, db->pBusyArg, db->xBusy);
  velmoVmDelete(v);
  if (rc != VELMO_OK) return rc;
  if (db->nTable == 0) db->fileFormat = 2;
  if (db->fileFormat > 2) {
    if (pzErrMsg != nullptr) velmoJoinStrings(pzErrMsg, "unsupported file format", nullptr);
    return VELMO_LOGIC;
  }
  char zRoot[] = "2";
  char zType[] = "table";
  char zName[] = "velmo_master";
  char* azRow[] = {zType, zName, zRoot, const_cast<char*>(kMasterSchema), nullptr};
  velmoSchemaRowCallback(db, 4, azRow, nullptr);
  Table* pMaster = velmoTableLookup(db, "velmo_master");
  if (pMaster != nullptr) pMaster->isReadOnly = 1;
  db->flags |= VELMO_SchemaLoaded;
  velmoCommitSchemaChanges(db);
  return VELMO_OK;
}

void velmoResetSchema(velmo* db, int keepTemp) {
  db->catalogGen++;
  // Objects dropped by an unfinished transaction are already out of the name hashes.
  while (HashElem* e = velmoHashFirst(&db->idxDrop)) {
    velmoIndexUnlinkFree(db, static_cast<Index*>(velmoHashData(e)));
  }
  for (HashElem* e = velmoHashFirst(&db->tblDrop); e != nullptr; e = velmoHashNext(e)) {
    velmoTableFree(db, static_cast<Table*>(velmoHashData(e)));
  }
  velmoHashReset(&db->tblDrop);

  Hash old = db->tableByName;
  velmoHashSetup(&db->tableByName, VELMO_HASH_STRING, 0);
  velmoHashReset(&db->indexByName);
  for (HashElem* e = velmoHashFirst(&old); e != nullptr; e = velmoHashNext(e)) {
    Table* p = static_cast<Table*>(velmoHashData(e));
    if (keepTemp && p->isTemp &&
        velmoHashPut(&db->tableByName, p->zName, static_cast<int>(strlen(p->zName)), p) != p) {
      for (Index* pIdx = p->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) {
        void* pOld = velmoHashPut(&db->indexByName, pIdx->zName,
                                  static_cast<int>(strlen(pIdx->zName)), pIdx);
        (void)pOld;  // a failed put counts in velmo_malloc_failed, which stops the connection
      }
      continue;
    }
    velmoTableFree(db, p);
  }
  velmoHashReset(&old);
  db->flags &= ~(VELMO_SchemaLoaded | VELMO_SchemaDirty | VELMO_SchemaResync);
  db->nextCookie = db->schemaCookie;
}

// ---------------------------------------------------------------------------------------------
// The connection

namespace {

// The catalog's commit and rollback steps as the machine calls them. A catalog reloaded inside
// the transaction that just ended is read again from the file.
void CommitHook(velmo* db) {
  velmoCommitSchemaChanges(db);
  db->flags &= ~VELMO_SchemaResync;
}

void RollbackHook(velmo* db) {
  velmoRollbackSchemaChanges(db);
  if (db->flags & VELMO_SchemaResync) velmoResetSchema(db, 1);
}

void FreeFunctions(velmo* db) {
  for (HashElem* e = velmoHashFirst(&db->functionByName); e != nullptr; e = velmoHashNext(e)) {
    for (FuncDef* p = static_cast<FuncDef*>(velmoHashData(e)); p != nullptr;) {
      FuncDef* pNext = p->pNext;
      velmoMemFree(p);
      p = pNext;
    }
  }
  velmoHashReset(&db->functionByName);
}

// A statement that changed the catalog did not finish: the catalog may no longer match the file.
// Outside a BEGIN transaction nothing of it reached the file, so its changes are undone; inside
// one, the catalog is read again from the transaction's own view of the file, and once more
// when the transaction ends.
void ResyncCatalog(velmo* db) {
  if ((db->flags & VELMO_SchemaDirty) == 0) return;
  if ((db->flags & VELMO_TransOpen) == 0) {
    velmoRollbackSchemaChanges(db);
    return;
  }
  velmoResetSchema(db, 1);
  db->flags |= VELMO_SchemaResync;
}

}  // namespace

velmo* velmo_connect(const char* zPath, int /*mode*/, char** pzErrMsg) {
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  velmo* db = static_cast<velmo*>(velmoMemAlloc(sizeof(velmo)));
  if (db == nullptr) goto out_of_memory;
  velmoHashSetup(&db->tableByName, VELMO_HASH_STRING, 0);
  velmoHashSetup(&db->indexByName, VELMO_HASH_STRING, 0);
  velmoHashSetup(&db->tblDrop, VELMO_HASH_POINTER, 0);
  velmoHashSetup(&db->idxDrop, VELMO_HASH_POINTER, 0);
  velmoHashSetup(&db->functionByName, VELMO_HASH_STRING, 1);
  velmoRegisterBuiltins(db);
  db->xCommitSchema = CommitHook;
  db->xRollbackSchema = RollbackHook;
  db->defaultConflict = VELMO_CONFLICT_DEFAULT;
  db->lastRandomRecno = 0;
  if (velmoBtOpen(zPath, 2000, &db->pMainBtree) != VELMO_OK) {
    if (pzErrMsg != nullptr) velmoJoinStrings(pzErrMsg, "unable to open database: ", zPath, nullptr);
    FreeFunctions(db);
    velmoMemFree(db);
    return nullptr;
  }
  {
    int rc = velmoLoadSchema(db, pzErrMsg);
    if (velmo_malloc_failed) {
      velmo_disconnect(db);
      goto out_of_memory;
    }
    if (rc != VELMO_OK && rc != VELMO_DB_LOCKED) {
      velmo_disconnect(db);
      return nullptr;
    }
  }
  if (pzErrMsg != nullptr) {
    velmoMemFree(*pzErrMsg);
    *pzErrMsg = nullptr;
  }
  return db;

out_of_memory:
  if (pzErrMsg != nullptr) velmoJoinStrings(pzErrMsg, "out of memory", nullptr);
  return nullptr;
}

void velmo_disconnect(velmo* db) {
  if (db == nullptr) return;
  velmoDropKeptPrograms(db);
  int rc = velmoBtClose(db->pMainBtree);
  (void)rc;  // always VELMO_OK; an open transaction is discarded
  db->pMainBtree = nullptr;
  velmoResetSchema(db, 0);
  if (db->pTempBtree != nullptr) {
    rc = velmoBtClose(db->pTempBtree);
    db->pTempBtree = nullptr;
  }
  FreeFunctions(db);
  velmoHashReset(&db->tableByName);
  velmoHashReset(&db->indexByName);
  velmoHashReset(&db->tblDrop);
  velmoHashReset(&db->idxDrop);
  velmoMemFree(db);
}

int velmo_run(velmo* db, const char* zSql, velmo_row_callback xCallback, void* pArg,
              char** pzErrMsg) {
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  if (db == nullptr || zSql == nullptr) return VELMO_LOGIC;
  if ((db->flags & VELMO_SchemaLoaded) == 0) {
    int rc = velmoLoadSchema(db, pzErrMsg);
    if (rc != VELMO_OK) return rc;
  }
  // The file stays locked for the whole run, callbacks included, so that the short
  // transactions a callback may start take the lock once and the rows handed out stay what the
  // file holds until the run ends.
  if (db->nestingDepth == 0) {
    db->nChange = 0;
    velmoBtHoldLock(db->pMainBtree, true);
  }
  db->nestingDepth++;
  Parse parse = {};
  parse.db = db;
  parse.pMainBtree = db->pMainBtree;
  parse.xCallback = xCallback;
  parse.pCallbackArg = pArg;
  int nErr = velmoParseText(&parse, zSql, pzErrMsg);
  if (velmo_malloc_failed) {
    if (pzErrMsg != nullptr) {
      velmoMemFree(*pzErrMsg);
      *pzErrMsg = nullptr;
      velmoJoinStrings(pzErrMsg, "out of memory", nullptr);
    }
    parse.resultCode = VELMO_NO_MEMORY;
    int rc = velmoBtRollback(db->pMainBtree);
    if (db->pTempBtree != nullptr) rc = velmoBtRollback(db->pTempBtree);
    (void)rc;  // the connection is unusable from here on; what matters is the file
    db->flags &= ~VELMO_TransOpen;
    velmoResetSchema(db, 0);
  } else if (parse.resultCode == VELMO_SCHEMA_CHANGED) {
    velmoResetSchema(db, 1);
  } else if (nErr > 0) {
    ResyncCatalog(db);
  }
  db->nestingDepth--;
  if (db->nestingDepth == 0) velmoBtHoldLock(db->pMainBtree, false);
  return parse.resultCode;
}

int velmo_last_rowid(velmo* db) {
  return db->lastRecno;
}

int velmo_define_function(velmo* db, const char* zName, int nArg,
                          void (*xFunc)(velmo_fn_context*, int, const char**), void* pUserData) {
  if (db == nullptr || zName == nullptr) return 1;
  FuncDef* p = velmoFuncLookup(db, zName, static_cast<int>(strlen(zName)), nArg, 1);
  if (p == nullptr) return 1;
  db->catalogGen++;
  p->xFunc = xFunc;
  p->xStep = nullptr;
  p->xFinal = nullptr;
  p->pUserData = pUserData;
  return 0;
}

int velmo_define_aggregate(velmo* db, const char* zName, int nArg,
                           void (*xStep)(velmo_fn_context*, int, const char**),
                           void (*xFinal)(velmo_fn_context*), void* pUserData) {
  if (db == nullptr || zName == nullptr) return 1;
  FuncDef* p = velmoFuncLookup(db, zName, static_cast<int>(strlen(zName)), nArg, 1);
  if (p == nullptr) return 1;
  db->catalogGen++;
  p->xFunc = nullptr;
  p->xStep = xStep;
  p->xFinal = xFinal;
  p->pUserData = pUserData;
  return 0;
}
