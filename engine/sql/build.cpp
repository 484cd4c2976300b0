/*
 * Compiles the schema and transaction statements (CREATE, DROP, BEGIN, COMMIT, ROLLBACK) into VM
 * programs and keeps the in-memory catalog in step. A CREATE TABLE grows in pParse->pNewTable:
 * velmoTableBegin starts it, the column and key calls fill it, and velmoTableFinish emits its
 * schema row and enters it into tableByName. Catalog changes stay provisional: isCommit marks
 * settled objects, tblDrop and idxDrop hold dropped ones, and velmoCommitSchemaChanges or
 * velmoRollbackSchemaChanges settles or undoes them. While a stored schema is re-read (initFlag),
 * the CREATE calls fill the catalog without emitting code.
 */
#include "build.h"

#include <cstring>

#include <cctype>
#include <cstdio>
#include <iterator>

#include "btree.h"
#include "expr.h"
#include "hash.h"
#include "os.h"
#include "parse.h"
#include "select.h"
#include "util.h"
#include "vm.h"

// ---------------------------------------------------------------------------------------------
// Name lists

namespace {

constexpr int kListStep = 8;

// Rounds n up to a multiple of kListStep: 5 gives 8, 8 stays 8, 9 gives 16. A copied list needs
// this room because velmoIdListAdd enlarges the array only when nId is a multiple of the step.
int RoomFor(int n) {
  return (n + kListStep - 1) / kListStep * kListStep;
}

}  // namespace

// Appends one item and returns the list, creating it when pList is null. On lack of memory the
// whole list is freed and null comes back, so a caller must replace its pointer with the result.
// nId and a of a new list are read without being set, which counts on velmoMemAlloc giving zeroed
// memory.
IdList* velmoIdListAdd(IdList* pList, const Token* pName) {
  if (pList == nullptr) {
    pList = static_cast<IdList*>(velmoMemAlloc(sizeof(IdList)));
    if (pList == nullptr) return nullptr;
  }
  // The array's room is not stored but follows from nId: at 0, 8 or 16 items it is full and grows
  // by eight, at 5 there are still three free slots.
  if (pList->nId % kListStep == 0) {
    int room = pList->nId + kListStep;
    void* pNew = velmoMemRealloc(pList->a, room * static_cast<int>(sizeof(IdListItem)));
    if (pNew == nullptr) {
      velmoIdListFree(pList);
      return nullptr;
    }
    pList->a = static_cast<IdListItem*>(pNew);
  }
  IdListItem* pItem = &pList->a[pList->nId];
  *pItem = IdListItem{};
  if (pName != nullptr) {
    pItem->zName = velmoDupStringN(pName->z, pName->n);
    if (pItem->zName == nullptr) {
      velmoIdListFree(pList);
      return nullptr;
    }
    velmoUnquote(pItem->zName);
  }
  pList->nId++;
  return pList;
}

// Applies to the item appended last, so it must follow the velmoIdListAdd for that item.
void velmoIdListSetAlias(IdList* pList, const Token* pAlias) {
  if (pList == nullptr || pList->nId == 0) return;
  IdListItem* pItem = &pList->a[pList->nId - 1];
  velmoMemFree(pItem->zAlias);
  pItem->zAlias = velmoDupStringN(pAlias->z, pAlias->n);
  velmoUnquote(pItem->zAlias);
}

IdList* velmoIdListCopy(const IdList* p) {
  if (p == nullptr) return nullptr;
  IdList* pNew = static_cast<IdList*>(velmoMemAlloc(sizeof(IdList)));
  if (pNew == nullptr) return nullptr;
  if (p->nId > 0) {
    pNew->a = static_cast<IdListItem*>(
        velmoMemAlloc(RoomFor(p->nId) * static_cast<int>(sizeof(IdListItem))));
    if (pNew->a == nullptr) {
      velmoMemFree(pNew);
      return nullptr;
    }
  }
  // A failure shows as a null copy of a non-null source; a name that was null to begin with is
  // none. The loop still runs to its end, and as nId counts each item when it is made,
  // velmoIdListFree can then release the partial copy.
  bool failed = false;
  for (int i = 0; i < p->nId; i++) {
    const IdListItem& from = p->a[i];
    IdListItem* pTo = &pNew->a[pNew->nId++];
    pTo->zName = velmoDupString(from.zName);
    pTo->zAlias = velmoDupString(from.zAlias);
    pTo->colIndex = from.colIndex;
    pTo->pSelect = velmoSelectCopy(from.pSelect);
    failed |= (from.zName != nullptr && pTo->zName == nullptr) ||
              (from.zAlias != nullptr && pTo->zAlias == nullptr) ||
              (from.pSelect != nullptr && pTo->pSelect == nullptr);
  }
  if (failed) {
    velmoIdListFree(pNew);
    return nullptr;
  }
  return pNew;
}

void velmoIdListFree(IdList* p) {
  if (p == nullptr) return;
  for (int i = 0; i < p->nId; i++) {
    IdListItem* pItem = &p->a[i];
    velmoMemFree(pItem->zName);
    velmoMemFree(pItem->zAlias);
    // Only a result table belongs to the list; a catalog table is merely pointed at. The null db
    // keeps velmoTableFree away from catalogGen and the name hashes.
    if (pItem->pTab != nullptr && pItem->pTab->isResultTable) velmoTableFree(nullptr, pItem->pTab);
    velmoSelectFree(pItem->pSelect);
  }
  velmoMemFree(p->a);
  velmoMemFree(p);
}

// ---------------------------------------------------------------------------------------------
// Tables and indices

void velmoIndexFree(velmo* db, Index* p) {
  // With a db the index also leaves indexByName and idxDrop. Its table's list is not touched, so
  // an index whose table lives on must go through velmoIndexUnlinkFree.
  if (p == nullptr) return;
  if (db != nullptr) {
    db->catalogGen++;
    int nName = static_cast<int>(strlen(p->zName));
    // A put with null data removes the entry and returns what it held. It has to come before the
    // record is freed, since the key is the name stored inside it.
    void* pOld = velmoHashPut(&db->indexByName, p->zName, nName, nullptr);
    if (pOld != nullptr && pOld != p) {
      // Another index of the same name held the entry: it goes back. Should that run out of
      // memory, velmo_malloc_failed stops every later statement of the connection anyway.
      void* pKept = velmoHashPut(&db->indexByName, static_cast<Index*>(pOld)->zName, nName, pOld);
      (void)pKept;
    }
    void* pDropped = velmoHashPut(&db->idxDrop, p, 0, nullptr);
    (void)pDropped;  // the index was in idxDrop or not; either way it is out now
  }
  velmoMemFree(p);  // the record, its column array and its name are one block
}

// Frees the table with its indices, columns and view definition, but does not take p out of
// tableByName or tblDrop. velmoTableUnlinkFree does that first; other callers see to the hashes
// themselves.
void velmoTableFree(velmo* db, Table* p) {
  if (p == nullptr) return;
  if (db != nullptr) db->catalogGen++;
  for (Index* pIndex = p->pIndexList; pIndex != nullptr;) {
    Index* pNext = pIndex->pNext;
    velmoIndexFree(db, pIndex);
    pIndex = pNext;
  }
  for (int i = 0; i < p->nCol; i++) {
    velmoMemFree(p->aCol[i].zName);
    velmoMemFree(p->aCol[i].zDefault);
    velmoMemFree(p->aCol[i].zType);
  }
  velmoMemFree(p->zName);
  velmoMemFree(p->aCol);
  velmoSelectFree(p->pSelect);
  velmoMemFree(p);
}

// ---------------------------------------------------------------------------------------------
// Catalog lookup and upkeep

namespace {

int NameLength(const char* z) {
  return static_cast<int>(strlen(z));
}

// Counts one error of the statement with the message built from the texts up to a null.
template <typename... Texts>
void Fail(Parse* pParse, Texts... azText) {
  velmoJoinStrings(&pParse->zErrMsg, azText..., nullptr);
  pParse->errCount++;
}

// The token's text exactly as written, as a NUL-terminated heap copy (for messages).
char* TokenText(const Token* p) {
  return velmoDupStringN(p->z, static_cast<int>(p->n));
}

// Removes index p's entry from indexByName; another index of the same name that held the entry
// is put back.
void IndexUnhash(velmo* db, Index* p) {
  int nName = NameLength(p->zName);
  void* pOld = velmoHashPut(&db->indexByName, p->zName, nName, nullptr);
  if (pOld != nullptr && pOld != p) {
    void* pKept = velmoHashPut(&db->indexByName, static_cast<Index*>(pOld)->zName, nName, pOld);
    (void)pKept;  // a failed put counts in velmo_malloc_failed, which stops the connection
  }
}

}  // namespace

char* velmoNameFromToken(const Token* pName) {
  char* z = velmoDupStringN(pName->z, static_cast<int>(pName->n));
  velmoUnquote(z);
  return z;
}

Table* velmoTableLookup(velmo* db, const char* zName) {
  return static_cast<Table*>(velmoHashLookup(&db->tableByName, zName, NameLength(zName)));
}

Index* velmoIndexLookup(velmo* db, const char* zName) {
  return static_cast<Index*>(velmoHashLookup(&db->indexByName, zName, NameLength(zName)));
}

// Unlike velmoTableLookup, a miss here counts as an error of the statement, and the message shows
// the name as it was written, quotes included.
Table* velmoTableByToken(Parse* pParse, const Token* pName) {
  char* zName = velmoNameFromToken(pName);
  if (zName == nullptr) return nullptr;
  Table* p = velmoTableLookup(pParse->db, zName);
  velmoMemFree(zName);
  if (p == nullptr) {
    char* zText = TokenText(pName);
    Fail(pParse, "no such table: ", zText != nullptr ? zText : "");
    velmoMemFree(zText);
  }
  return p;
}

void velmoIndexUnlinkFree(velmo* db, Index* p) {
  Table* pTab = p->pTable;
  if (pTab != nullptr) {
    // pp points at the link rather than the index, so the head of the list and a later element are
    // unlinked by the same assignment.
    Index** pp = &pTab->pIndexList;
    while (*pp != nullptr && *pp != p) pp = &(*pp)->pNext;
    if (*pp == p) *pp = p->pNext;
  }
  velmoIndexFree(db, p);
}

void velmoTableUnlinkFree(velmo* db, Table* p) {
  // After DROP and CREATE of the same name the entry may belong to another table, so it is removed
  // only when it is p's own.
  if (velmoHashLookup(&db->tableByName, p->zName, NameLength(p->zName)) == p) {
    void* pOld = velmoHashPut(&db->tableByName, p->zName, NameLength(p->zName), nullptr);
    (void)pOld;
  }
  void* pDropped = velmoHashPut(&db->tblDrop, p, 0, nullptr);
  (void)pDropped;
  velmoTableFree(db, p);
}

// An index created in this transaction has no committed state to return to and is freed at once. A
// committed one loses its name but stays in its table's list and waits in idxDrop, keyed by its
// address, until commit frees it or rollback gives the name back.
void velmoIndexDropPending(velmo* db, Index* p) {
  if (!p->isCommit) {
    velmoIndexUnlinkFree(db, p);
    return;
  }
  IndexUnhash(db, p);
  if (velmoHashPut(&db->idxDrop, p, 0, p) == p) return;  // out of memory: the run stops
  p->isDropped = 1;
}

// Follows the same split as velmoIndexDropPending: an uncommitted table is freed now, a committed
// one moves from tableByName to tblDrop and its indices are dropped with it.
void velmoTableDropPending(velmo* db, Table* p) {
  if (!p->isCommit) {
    velmoTableUnlinkFree(db, p);
    return;
  }
  void* pOld = velmoHashPut(&db->tableByName, p->zName, NameLength(p->zName), nullptr);
  (void)pOld;
  void* pKept = velmoHashPut(&db->tblDrop, p, 0, p);
  (void)pKept;  // a failed put counts in velmo_malloc_failed, which stops the connection
  for (Index* pIdx = p->pIndexList; pIdx != nullptr;) {
    Index* pNext = pIdx->pNext;
    velmoIndexDropPending(db, pIdx);
    pIdx = pNext;
  }
}

// Settles the pending changes: nextCookie becomes the current cookie, objects still found by name
// are marked committed, and dropped ones are freed.
void velmoCommitSchemaChanges(velmo* db) {
  if ((db->flags & VELMO_SchemaDirty) == 0) return;
  db->catalogGen++;
  db->flags &= ~VELMO_SchemaDirty;
  db->schemaCookie = db->nextCookie;
  for (HashElem* e = velmoHashFirst(&db->tableByName); e != nullptr; e = velmoHashNext(e)) {
    static_cast<Table*>(velmoHashData(e))->isCommit = 1;
  }
  for (HashElem* e = velmoHashFirst(&db->tblDrop); e != nullptr; e = velmoHashNext(e)) {
    // velmoTableFree leaves tblDrop alone, so the walk stays valid; velmoTableUnlinkFree would
    // remove the element being visited. The table's indices are freed with it and leave idxDrop,
    // so the last loop meets only indices whose table is still alive.
    velmoTableFree(db, static_cast<Table*>(velmoHashData(e)));
  }
  velmoHashReset(&db->tblDrop);
  for (HashElem* e = velmoHashFirst(&db->indexByName); e != nullptr; e = velmoHashNext(e)) {
    static_cast<Index*>(velmoHashData(e))->isCommit = 1;
  }
  // Freeing an index takes it out of idxDrop.
  while (HashElem* e = velmoHashFirst(&db->idxDrop)) {
    velmoIndexUnlinkFree(db, static_cast<Index*>(velmoHashData(e)));
  }
}

// Returns the catalog to the last commit. Objects created since then are freed before dropped ones
// come back: after DROP t and CREATE t, the new t must give up the name first, or putting the old
// one back would replace its entry and the walk would no longer find it.
void velmoRollbackSchemaChanges(velmo* db) {
  if ((db->flags & VELMO_SchemaDirty) == 0) return;
  db->catalogGen++;
  db->flags &= ~VELMO_SchemaDirty;
  db->nextCookie = db->schemaCookie;
  for (HashElem* e = velmoHashFirst(&db->tableByName); e != nullptr;) {
    HashElem* pNext = velmoHashNext(e);  // freeing the table removes only its own element
    Table* p = static_cast<Table*>(velmoHashData(e));
    if (!p->isCommit) velmoTableUnlinkFree(db, p);
    e = pNext;
  }
  for (HashElem* e = velmoHashFirst(&db->tblDrop); e != nullptr; e = velmoHashNext(e)) {
    Table* p = static_cast<Table*>(velmoHashData(e));
    void* pOld = velmoHashPut(&db->tableByName, p->zName, NameLength(p->zName), p);
    (void)pOld;
  }
  velmoHashReset(&db->tblDrop);
  // Freeing an index may put another index of the same name back into the hash, so the walk
  // starts over after each one.
  for (bool again = true; again;) {
    again = false;
    for (HashElem* e = velmoHashFirst(&db->indexByName); e != nullptr; e = velmoHashNext(e)) {
      Index* p = static_cast<Index*>(velmoHashData(e));
      if (!p->isCommit) {
        velmoIndexUnlinkFree(db, p);
        again = true;
        break;
      }
    }
  }
  for (HashElem* e = velmoHashFirst(&db->idxDrop); e != nullptr; e = velmoHashNext(e)) {
    Index* p = static_cast<Index*>(velmoHashData(e));
    // The index never left its table's list, so clearing the mark and restoring the name is
    // enough.
    p->isDropped = 0;
    void* pOld = velmoHashPut(&db->indexByName, p->zName, NameLength(p->zName), p);
    (void)pOld;
  }
  velmoHashReset(&db->idxDrop);
}

// Sets nCol of each view back to 0, so that velmoViewColumnNames works the columns out again at
// the next use. velmoDropTableCompile calls this because a view may select from the table that
// went.
void velmoViewColumnsForget(velmo* db) {
  if ((db->flags & VELMO_ViewColsCached) == 0) return;
  db->catalogGen++;
  for (HashElem* e = velmoHashFirst(&db->tableByName); e != nullptr; e = velmoHashNext(e)) {
    Table* p = static_cast<Table*>(velmoHashData(e));
    if (p->pSelect == nullptr) continue;
    for (int i = 0; i < p->nCol; i++) {
      velmoMemFree(p->aCol[i].zName);
      velmoMemFree(p->aCol[i].zDefault);
      velmoMemFree(p->aCol[i].zType);
    }
    velmoMemFree(p->aCol);
    p->aCol = nullptr;
    p->nCol = 0;
  }
  db->flags &= ~VELMO_ViewColsCached;
}

// ---------------------------------------------------------------------------------------------
// Write framing

void velmoBeginWrite(Parse* pParse) {
  // Inside BEGIN a transaction is open already and nothing is emitted. Otherwise the program opens
  // its own and then checks the schema cookie that this compilation relied on.
  velmo* db = pParse->db;
  if (db->flags & VELMO_TransOpen) return;
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  velmoVmAddOp(v, OP_Transaction, 0, 0);
  velmoVmAddOp(v, OP_VerifyCookie, db->schemaCookie, 0);
  pParse->cookieChecked = 1;
}

// Inside BEGIN, where velmoBeginWrite would emit nothing, a checkpoint op marks the start of the
// statement's own changes.
void velmoBeginMultiWrite(Parse* pParse) {
  if ((pParse->db->flags & VELMO_TransOpen) == 0) {
    velmoBeginWrite(pParse);
    return;
  }
  Vm* v = velmoParseVm(pParse);
  if (v != nullptr) velmoVmAddOp(v, OP_Checkpoint, 0, 0);
}

// Counterpart of velmoBeginWrite: it commits only a transaction that the statement opened itself.
// Both test VELMO_TransOpen while compiling, not when the program runs.
void velmoEndWrite(Parse* pParse) {
  if (pParse->db->flags & VELMO_TransOpen) return;
  Vm* v = velmoParseVm(pParse);
  if (v != nullptr) velmoVmAddOp(v, OP_Commit, 0, 0);
}

// Picks one new cookie per transaction: once nextCookie differs from schemaCookie, later schema
// changes reuse it. The 1 makes the value differ even when the random byte is 0; from cookie 40, a
// byte of 7 gives 48.
void velmoNewSchemaCookie(velmo* db) {
  if (db->nextCookie != db->schemaCookie) return;
  db->nextCookie = db->schemaCookie + 1 + velmoRandByte();
  db->flags |= VELMO_SchemaDirty;
}

// ---------------------------------------------------------------------------------------------
// CREATE TABLE

namespace {

// The schema cookie a schema-changing statement writes. Under EXPLAIN the program is only
// listed, so the connection's cookies stay as they are.
int NextCookie(Parse* pParse) {
  velmo* db = pParse->db;
  if (!pParse->explain) {
    velmoNewSchemaCookie(db);
    return db->nextCookie;
  }
  return db->nextCookie != db->schemaCookie ? db->nextCookie : db->schemaCookie + 1 + velmoRandByte();
}

// The stored schema table. Its rows hold type, name, table name, root page and SQL text in this
// order, which the column numbers in the DROP programs depend on.
constexpr const char* kMasterName = "velmo_master";
constexpr int kMasterRoot = 2;

// The last column of the table under construction, or null.
Column* LastColumn(Parse* pParse) {
  Table* p = pParse->pNewTable;
  return p != nullptr && p->nCol > 0 ? &p->aCol[p->nCol - 1] : nullptr;
}

// Opens the temporary database on first use; inside a BEGIN transaction it joins it at once.
bool OpenTempDatabase(Parse* pParse) {
  velmo* db = pParse->db;
  if (db->pTempBtree != nullptr) return true;
  if (velmoBtOpen(nullptr, 2000, &db->pTempBtree) != VELMO_OK) {
    Fail(pParse, "unable to open a temporary database file for storing temporary tables");
    return false;
  }
  if ((db->flags & VELMO_TransOpen) && velmoBtBeginWrite(db->pTempBtree) != VELMO_OK) {
    Fail(pParse, "unable to get a write lock on the temporary database file");
    return false;
  }
  return true;
}

}  // namespace

// Checks the new name against tables and indices, starts the record in pNewTable and emits the
// first part of the program. zName belongs to this function until p->zName takes it over, so each
// return before that frees it.
void velmoTableBegin(Parse* pParse, const Token* pStart, const Token* pName, int isTemp) {
  velmo* db = pParse->db;
  pParse->sFirstToken = *pStart;
  char* zName = velmoNameFromToken(pName);
  if (zName == nullptr) return;
  if (isTemp && !OpenTempDatabase(pParse)) {
    velmoMemFree(zName);
    return;
  }
  Table* pOld = velmoTableLookup(db, zName);
  if (pOld != nullptr) {
    // A temporary table may bear the name of a stored one. While the stored schema is read this is
    // no error, but nameClash makes velmoTableFinish keep the new record out of tableByName, so
    // the temporary table remains the one found.
    if (pParse->initFlag && pOld->isTemp) {
      pParse->nameClash = 1;
    } else {
      char* zText = TokenText(pName);
      // A null text would end the message early, so the unquoted name stands in when the token
      // could not be copied.
      Fail(pParse, "table ", zText != nullptr ? zText : zName, " already exists");
      velmoMemFree(zText);
      velmoMemFree(zName);
      return;
    }
  } else {
    pParse->nameClash = 0;
  }
  Index* pIdx = velmoIndexLookup(db, zName);
  if (pIdx != nullptr && !(pParse->initFlag && pIdx->pTable->isTemp)) {
    Fail(pParse, "there is already an index named ", zName);
    velmoMemFree(zName);
    return;
  }
  Table* p = static_cast<Table*>(velmoMemAlloc(sizeof(Table)));
  if (p == nullptr) {
    velmoMemFree(zName);
    return;
  }
  p->zName = zName;
  // Column numbers start at 0, so -1 stands for no integer key.
  p->iPrimaryKey = -1;
  p->isTemp = static_cast<uint8_t>(isTemp != 0);
  velmoTableFree(db, pParse->pNewTable);
  pParse->pNewTable = p;
  if (pParse->initFlag) return;

  velmoBeginWrite(pParse);
  // A temporary table gets no row in velmo_master, so the schema part below is left out.
  if (isTemp) return;
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  velmoVmAddOp(v, OP_Integer, db->fileFormat, 0);
  velmoVmAddOp(v, OP_SetCookie, 0, 1);
  velmoVmAddOp(v, OP_OpenWrite, 0, kMasterRoot);
  velmoVmChangeP3(v, -1, kMasterName, P3_STATIC);
  // Stores an empty row under a new record number r, and Dup keeps r on the stack for
  // velmoTableFinish, which overwrites that row. Cursor 0 stays open too, because automatic
  // indices compiled in between add their rows through it; with r already taken, they get other
  // numbers.
  velmoVmAddOp(v, OP_NewRecno, 0, 0);
  velmoVmAddOp(v, OP_Dup, 0, 0);
  velmoVmAddOp(v, OP_String, 0, 0);
  velmoVmAddOp(v, OP_PutIntKey, 0, 0);
}

// Grows the array in steps of eight like velmoIdListAdd, but on lack of memory the table keeps the
// columns it has.
void velmoTableAddColumn(Parse* pParse, const Token* pName) {
  Table* p = pParse->pNewTable;
  if (p == nullptr) return;
  char* zName = velmoNameFromToken(pName);
  if (zName == nullptr) return;
  if (p->nCol % kListStep == 0) {
    int room = (p->nCol + kListStep) * static_cast<int>(sizeof(Column));
    void* pNew = velmoMemRealloc(p->aCol, room);
    if (pNew == nullptr) {
      velmoMemFree(zName);
      return;
    }
    p->aCol = static_cast<Column*>(pNew);
  }
  p->aCol[p->nCol] = Column{};
  p->aCol[p->nCol].zName = zName;
  p->nCol++;
}

// Takes the type as one span from pFirst to the end of pLast, so both tokens must point into the
// same text. White space is then squeezed out in place: "VARCHAR ( 10 )" becomes "VARCHAR(10)".
void velmoColumnSetType(Parse* pParse, const Token* pFirst, const Token* pLast) {
  Column* pCol = LastColumn(pParse);
  if (pCol == nullptr) return;
  int n = static_cast<int>(pLast->z + pLast->n - pFirst->z);
  char* z = velmoDupStringN(pFirst->z, n);
  if (z == nullptr) return;
  int j = 0;
  for (int i = 0; z[i] != 0; i++) {
    if (!isspace(static_cast<unsigned char>(z[i]))) z[j++] = z[i];
  }
  z[j] = 0;
  velmoMemFree(pCol->zType);
  pCol->zType = z;
}

// The sign comes apart from the value and is joined after unquoting: 5 with isNegative gives "-5".
// An older default is freed only once the new text exists.
void velmoColumnSetDefault(Parse* pParse, const Token* pValue, int isNegative) {
  Column* pCol = LastColumn(pParse);
  if (pCol == nullptr) return;
  char* zValue = velmoDupStringN(pValue->z, static_cast<int>(pValue->n));
  if (zValue == nullptr) return;
  velmoUnquote(zValue);
  char* z = nullptr;
  velmoJoinStrings(&z, isNegative ? "-" : "", zValue, nullptr);
  velmoMemFree(zValue);
  if (z == nullptr) return;
  velmoMemFree(pCol->zDefault);
  pCol->zDefault = z;
}

void velmoColumnSetNotNull(Parse* pParse, int onError) {
  Column* pCol = LastColumn(pParse);
  if (pCol != nullptr) pCol->notNull = static_cast<uint8_t>(onError);
}

// With a null pList the key is the column added last, otherwise the listed ones. A single INTEGER
// column becomes the table's integer key without an index; other keys get an automatic index.
// pList is freed on every path, the last time inside velmoIndexCompile.
void velmoTablePrimaryKey(Parse* pParse, IdList* pList, int onError) {
  Table* p = pParse->pNewTable;
  if (p == nullptr) {
    velmoIdListFree(pList);
    return;
  }
  if (p->hasPrimKey) {
    Fail(pParse, "table \"", p->zName, "\" has more than one primary key");
    velmoIdListFree(pList);
    return;
  }
  p->hasPrimKey = 1;
  // Stays -1 for a key of several columns and for a name that matches none; both go on to
  // velmoIndexCompile, which reports the unknown name.
  int iCol = -1;
  if (pList == nullptr) {
    iCol = p->nCol - 1;
  } else if (pList->nId == 1) {
    for (int i = 0; i < p->nCol; i++) {
      if (velmoNoCaseCmp(pList->a[0].zName, p->aCol[i].zName) == 0) iCol = i;
    }
  }
  const char* zType = iCol >= 0 ? p->aCol[iCol].zType : nullptr;
  // The whole type must match, in any letter case: "integer" qualifies, "INT" does not and gets an
  // index.
  if (pParse->db->fileFormat >= 1 && zType != nullptr && velmoNoCaseCmp(zType, "INTEGER") == 0) {
    p->iPrimaryKey = iCol;
    p->pkConflict = static_cast<uint8_t>(onError);
    velmoIdListFree(pList);
    return;
  }
  velmoIndexCompile(pParse, nullptr, nullptr, pList, onError, nullptr, nullptr);
}

namespace {
bool TakeResultColumns(Parse* pParse, Table* p, Select* pSelect);
}  // namespace

// Enters pNewTable into the catalog and emits the rest of the program that velmoTableBegin
// started. pEnd is the last token of the text to store; when it is null the columns come from
// pSelect and the text is generated.
void velmoTableFinish(Parse* pParse, const Token* pEnd, Select* pSelect) {
  velmo* db = pParse->db;
  Table* p = pParse->pNewTable;
  if ((pEnd == nullptr && pSelect == nullptr) || pParse->errCount > 0 || velmo_malloc_failed ||
      p == nullptr) {
    return;
  }
  // CREATE TABLE AS: the columns are worked out before the table enters the catalog, so a
  // select that fails leaves the catalog as it was.
  if (pSelect != nullptr && !TakeResultColumns(pParse, p, pSelect)) return;
  if (!pParse->explain && !pParse->nameClash) {
    // On lack of memory the put hands back the pointer it was given, and p still belongs to
    // pNewTable. After success the catalog owns p, and pNewTable is cleared so that the next
    // velmoTableBegin does not free it.
    if (velmoHashPut(&db->tableByName, p->zName, NameLength(p->zName), p) == p) return;
    pParse->pNewTable = nullptr;
    db->nTable++;
    db->flags |= VELMO_SchemaDirty;
  }
  if (pParse->initFlag) {
    p->rootPage = pParse->newTnum;
    return;
  }
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  bool isView = p->pSelect != nullptr;
  if (isView) {
    // A view has no tree, so 0 takes the place of the root page on the stack.
    velmoVmAddOp(v, OP_Integer, 0, 0);
  } else {
    velmoVmAddOp(v, OP_CreateTable, 0, p->isTemp);
    // The page is not known while compiling, so the op gets the address of p->rootPage to fill in
    // at run time; p has to live until then.
    velmoVmChangeP3(v, -1, reinterpret_cast<char*>(&p->rootPage), P3_POINTER);
  }
  p->rootPage = 0;
  if (!p->isTemp) {
    // The stack holds r, root. Pull makes it root, r; after type, name and table name, Dup 4
    // reaches down to root and copies it to the top. The SQL text is the fifth field, MakeRecord
    // packs the five, and PutIntKey writes them over the reserved row r, leaving root.
    velmoVmAddOp(v, OP_Pull, 1, 0);
    velmoVmAddOp(v, OP_String, 0, 0);
    velmoVmChangeP3(v, -1, isView ? "view" : "table", P3_STATIC);
    velmoVmAddOp(v, OP_String, 0, 0);
    velmoVmChangeP3(v, -1, p->zName, 0);
    velmoVmAddOp(v, OP_String, 0, 0);
    velmoVmChangeP3(v, -1, p->zName, 0);
    velmoVmAddOp(v, OP_Dup, 4, 0);
    velmoVmAddOp(v, OP_String, 0, 0);
    if (pEnd != nullptr) {
      // Runs through the last byte of pEnd: with the statement starting at offset 0 and a one-byte
      // ")" at offset 29, n is 30.
      int n = static_cast<int>(pEnd->z + pEnd->n - pParse->sFirstToken.z);
      velmoVmChangeP3(v, -1, pParse->sFirstToken.z, n);
    } else {
      char* zText = velmoCreateTableText(p);
      if (zText == nullptr) return;
      velmoVmChangeP3(v, -1, zText, 0);
      velmoMemFree(zText);
    }
    velmoVmAddOp(v, OP_MakeRecord, 5, 0);
    velmoVmAddOp(v, OP_PutIntKey, 0, 0);
    velmoVmAddOp(v, OP_Integer, NextCookie(pParse), 0);
    velmoVmAddOp(v, OP_SetCookie, 0, 0);
    velmoVmAddOp(v, OP_Close, 0, 0);
  }
  if (pSelect != nullptr) {
    // The new table's root page is left on the stack by CreateTable.
    velmoVmAddOp(v, p->isTemp ? OP_OpenWrAux : OP_OpenWrite, 1, 0);
    // Cursors 0 and 1 are taken, so numbering for the select goes on from 2.
    pParse->nTab = 2;
    (void)velmoSelectCompile(pParse, pSelect, OUT_TABLE, 1, nullptr, 0, nullptr);
  }
  velmoEndWrite(pParse);
}

// ---------------------------------------------------------------------------------------------
// CREATE TABLE AS and CREATE VIEW

namespace {

// Gives p the columns of pSelect's result. False on error (counted) or lack of memory.
bool TakeResultColumns(Parse* pParse, Table* p, Select* pSelect) {
  Table* pRes = velmoSelectResultTable(pParse, nullptr, pSelect);
  if (pRes == nullptr) return false;
  velmoMemFree(p->aCol);
  p->aCol = pRes->aCol;
  p->nCol = pRes->nCol;
  // The columns have changed owner; emptying pRes keeps velmoTableFree from releasing them.
  pRes->aCol = nullptr;
  pRes->nCol = 0;
  velmoTableFree(nullptr, pRes);
  return true;
}

// Writes name z as it appears in generated CREATE text: bare when it is an identifier that is
// not a keyword, else in single quotes with inner quotes doubled. With a null zOut only counts.
int WriteName(char* zOut, const char* z) {
  int n = static_cast<int>(strlen(z));
  bool bare = n > 0 && !(z[0] >= '0' && z[0] <= '9');
  for (int i = 0; i < n && bare; i++) {
    unsigned char c = static_cast<unsigned char>(z[i]);
    bare = isalnum(c) || c == '_';
  }
  if (bare) bare = velmoLookupKeyword(z, n) == TK_ID;
  if (bare) {
    if (zOut != nullptr) memcpy(zOut, z, static_cast<size_t>(n));
    return n;
  }
  // j rises whether or not zOut is given, so the counting pass and the writing pass agree. The 4
  // bytes of it's become 7: two enclosing quotes and one doubled.
  int j = 0;
  if (zOut != nullptr) zOut[j] = '\'';
  j++;
  for (int i = 0; i < n; i++) {
    if (zOut != nullptr) zOut[j] = z[i];
    j++;
    if (z[i] == '\'') {
      if (zOut != nullptr) zOut[j] = '\'';
      j++;
    }
  }
  if (zOut != nullptr) zOut[j] = '\'';
  return j + 1;
}

// The length a name counts for the layout choice of velmoCreateTableText.
int LayoutLength(const char* z) {
  int n = 0;
  int nQuote = 0;
  for (; z[n] != 0; n++) nQuote += z[n] == '\'';
  return n + nQuote + (nQuote > 0 ? 2 : 0);
}

int WriteText(char* zOut, const char* z) {
  int n = static_cast<int>(strlen(z));
  if (zOut != nullptr) memcpy(zOut, z, static_cast<size_t>(n));
  return n;
}

// Writes the whole CREATE TABLE text (without terminator); with a null zOut only counts.
int WriteCreateText(char* zOut, const Table* pTab) {
  // Names that add up to less than 40 go on one line, as in CREATE TABLE t(a,b) with a total of 3;
  // otherwise each column gets a line of its own. Separators and fixed words are not counted.
  int total = LayoutLength(pTab->zName);
  for (int i = 0; i < pTab->nCol; i++) total += LayoutLength(pTab->aCol[i].zName);
  bool compact = total < 40;
  const char* zSep1 = compact ? "" : "\n  ";
  const char* zSep = compact ? "," : ",\n  ";
  const char* zEnd = compact ? ")" : "\n)";
  int n = WriteText(zOut, "CREATE TABLE ");
  n += WriteName(zOut != nullptr ? zOut + n : nullptr, pTab->zName);
  n += WriteText(zOut != nullptr ? zOut + n : nullptr, "(");
  for (int i = 0; i < pTab->nCol; i++) {
    n += WriteText(zOut != nullptr ? zOut + n : nullptr, i == 0 ? zSep1 : zSep);
    n += WriteName(zOut != nullptr ? zOut + n : nullptr, pTab->aCol[i].zName);
  }
  n += WriteText(zOut != nullptr ? zOut + n : nullptr, zEnd);
  return n;
}

}  // namespace

// The first pass measures and the second writes the same bytes. Neither writes a terminator: the
// last of the n + 1 bytes is 0 because velmoMemAlloc gives zeroed memory. The caller frees the
// text.
char* velmoCreateTableText(const Table* pTab) {
  int n = WriteCreateText(nullptr, pTab);
  char* z = static_cast<char*>(velmoMemAlloc(n + 1));
  if (z == nullptr) return nullptr;
  WriteCreateText(z, pTab);
  return z;
}

// Compiles a view as a table without a tree whose pSelect is the definition. pSelect is taken
// over: freed here on an early error, afterwards owned by the table record.
void velmoViewCompile(Parse* pParse, const Token* pStart, const Token* pName, Select* pSelect) {
  velmoTableBegin(pParse, pStart, pName, 0);
  Table* p = pParse->pNewTable;
  if (p == nullptr || pParse->errCount > 0 || velmo_malloc_failed) {
    velmoSelectFree(pSelect);
    return;
  }
  p->pSelect = pSelect;  // the view owns its definition from here on
  // Working the columns out now makes a bad definition fail at CREATE. While the stored schema is
  // read this is left for later, as objects the view names may not be loaded yet.
  if (!pParse->initFlag && velmoViewColumnNames(pParse, p)) return;
  // The stored text runs from CREATE to the end of the statement, without ";" and white space.
  const Token& last = pParse->sLastToken;
  const char* zEnd = last.z;
  if (zEnd != nullptr && !(last.n == 0 || zEnd[0] == ';')) zEnd += last.n;
  const char* zBegin = pStart->z;
  while (zEnd > zBegin && (zEnd[-1] == ';' || isspace(static_cast<unsigned char>(zEnd[-1])))) {
    zEnd--;
  }
  int n = static_cast<int>(zEnd - zBegin);
  if (n <= 0) return;
  pSelect->zViewSql = velmoDupStringN(zBegin, n);
  if (pSelect->zViewSql == nullptr) return;
  // Tokens in the select tree point into the statement text; they are moved by the distance
  // between the two copies to point into zViewSql, which stays with the select. The distance goes
  // through integers because C++ leaves subtracting pointers into different blocks undefined.
  velmoSelectShiftText(pSelect, static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(pSelect->zViewSql) -
                                                  reinterpret_cast<uintptr_t>(zBegin)));
  // velmoTableFinish stores the text up to the end of pEnd, so a one-byte token on the last
  // character hands it the trimmed text. For CREATE VIEW v AS SELECT 1 ; n is 25 and the token
  // sits at offset 24.
  Token end{};
  end.z = zBegin + n - 1;
  end.n = 1;
  velmoTableFinish(pParse, &end, nullptr);
}

// Returns 0 when the columns are known, 1 on failure. nCol doubles as the state: above 0 they are
// known, 0 means not worked out yet, and -1 that the work is under way, so meeting -1 means the
// view depends on itself.
int velmoViewColumnNames(Parse* pParse, Table* pTab) {
  if (pTab->nCol > 0) return 0;
  if (pTab->nCol < 0) {
    Fail(pParse, "view ", pTab->zName, " is circularly defined");
    return 1;
  }
  // Resolution rewrites the tree it works on; a copy keeps the stored definition as written.
  Select* pCopy = velmoSelectCopy(pTab->pSelect);
  if (pCopy == nullptr) return 1;
  pTab->nCol = -1;
  Table* pRes = velmoSelectResultTable(pParse, nullptr, pCopy);
  int rc = 1;
  if (pRes != nullptr) {
    pTab->aCol = pRes->aCol;
    pTab->nCol = pRes->nCol;
    pRes->aCol = nullptr;
    pRes->nCol = 0;
    velmoTableFree(nullptr, pRes);
    pParse->db->flags |= VELMO_ViewColsCached;
    rc = 0;
  } else {
    // Back from -1 to 0, or the next use would report a circular definition instead of trying
    // again.
    pTab->nCol = 0;
  }
  velmoSelectFree(pCopy);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// CREATE INDEX

namespace {

// Links a new index into its table's list: REPLACE indices go after every other kind.
void IndexLink(Table* pTab, Index* p) {
  // An index of another kind goes to the front, a REPLACE one before the first REPLACE already
  // there: adding R2 to A1, R1 gives A1, R2, R1. The two groups thus never mix.
  Index** pp = &pTab->pIndexList;
  if (p->conflictAction == VELMO_CONFLICT_REPLACE) {
    while (*pp != nullptr && (*pp)->conflictAction != VELMO_CONFLICT_REPLACE) pp = &(*pp)->pNext;
  }
  p->pNext = *pp;
  *pp = p;
}

// The name of an automatic index: "(" table " autoindex " n ")".
char* AutoIndexName(const Table* pTab) {
  // One more than the indices the table has now, so the first automatic index of t is "(t
  // autoindex 1)".
  int n = 1;
  for (const Index* p = pTab->pIndexList; p != nullptr; p = p->pNext) n++;
  char zNum[16];
  snprintf(zNum, sizeof(zNum), "%d", n);
  char* z = nullptr;
  velmoJoinStrings(&z, "(", pTab->zName, " autoindex ", zNum, ")", nullptr);
  return z;
}

// Checks the name of a new index. False with the error counted when it is taken; *pClash set
// when, while re-reading a stored schema, the name is taken by a temporary object.
bool IndexNameUsable(Parse* pParse, const char* zName, bool isAuto, bool* pClash) {
  velmo* db = pParse->db;
  Index* pIdx = velmoIndexLookup(db, zName);
  // An automatic name is never refused. A clash keeps the index out of indexByName, but
  // velmoIndexCompile still links it to the table being created.
  if (isAuto) {
    *pClash = pIdx != nullptr;
    return true;
  }
  if (pIdx != nullptr) {
    if (!(pParse->initFlag && pIdx->pTable->isTemp)) {
      Fail(pParse, "index ", zName, " already exists");
      return false;
    }
    *pClash = true;
  }
  Table* pTab = velmoTableLookup(db, zName);
  if (pTab != nullptr) {
    if (!(pParse->initFlag && pTab->isTemp)) {
      Fail(pParse, "there is already a table named ", zName);
      return false;
    }
    *pClash = true;
  }
  return true;
}

// A new index record on pTab for the columns of pList (null: the table's last column), or null
// (message set for an unknown column).
Index* IndexMake(Parse* pParse, Table* pTab, const char* zName, const IdList* pList, int onError) {
  // Record, column array and name share one allocation, so a single velmoMemFree releases them.
  // The int array comes before the name to stay aligned, and the last byte holds the name's
  // terminator.
  int nName = NameLength(zName);
  int nColumn = pList != nullptr ? pList->nId : 1;
  int nByte = static_cast<int>(sizeof(Index)) + nColumn * static_cast<int>(sizeof(int)) + nName + 1;
  Index* p = static_cast<Index*>(velmoMemAlloc(nByte));
  if (p == nullptr) return nullptr;
  p->columnIdx = reinterpret_cast<int*>(&p[1]);
  p->zName = reinterpret_cast<char*>(&p->columnIdx[nColumn]);
  memcpy(p->zName, zName, static_cast<size_t>(nName) + 1);
  p->nColumn = nColumn;
  p->pTable = pTab;
  // onError serves twice: nonzero makes the index unique, and the value itself is kept as the
  // conflict action.
  p->isUnique = static_cast<uint8_t>(onError);
  p->conflictAction = static_cast<uint8_t>(onError);
  if (pList == nullptr) {
    p->columnIdx[0] = pTab->nCol - 1;
    return p;
  }
  for (int i = 0; i < pList->nId; i++) {
    int iCol = 0;
    while (iCol < pTab->nCol && velmoNoCaseCmp(pList->a[i].zName, pTab->aCol[iCol].zName) != 0) {
      iCol++;
    }
    if (iCol >= pTab->nCol) {
      Fail(pParse, "table ", pTab->zName, " has no column named ", pList->a[i].zName);
      velmoMemFree(p);
      return nullptr;
    }
    p->columnIdx[i] = iCol;
  }
  return p;
}

// The program of an index: its schema row, its B-tree and, for a named index, its entries for
// the rows already in the table.
void IndexEmit(Parse* pParse, Index* p, const Token* pStart, const Token* pEnd, bool isNamed) {
  // A named index is a statement of its own, with write framing and its own cursor 0 on
  // velmo_master. An automatic one is compiled inside CREATE TABLE and uses the cursor 0 opened by
  // velmoTableBegin; its schema row is built above r on the stack and leaves r in place for
  // velmoTableFinish.
  Table* pTab = p->pTable;
  bool isMain = !pTab->isTemp;
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  if (isNamed) {
    velmoBeginWrite(pParse);
    if (isMain) {
      velmoVmAddOp(v, OP_OpenWrite, 0, kMasterRoot);
      velmoVmChangeP3(v, -1, kMasterName, P3_STATIC);
    }
  }
  if (isMain) {
    velmoVmAddOp(v, OP_NewRecno, 0, 0);
    velmoVmAddOp(v, OP_String, 0, 0);
    velmoVmChangeP3(v, -1, "index", P3_STATIC);
    velmoVmAddOp(v, OP_String, 0, 0);
    velmoVmChangeP3(v, -1, p->zName, 0);
    velmoVmAddOp(v, OP_String, 0, 0);
    velmoVmChangeP3(v, -1, pTab->zName, 0);
  }
  p->rootPage = 0;
  velmoVmAddOp(v, OP_CreateIndex, 0, pTab->isTemp);
  velmoVmChangeP3(v, -1, reinterpret_cast<char*>(&p->rootPage), P3_POINTER);
  if (isNamed) {
    if (isMain) {
      // OpenWrite with page 0 takes the root page from the stack, so it gets a copy and the
      // original remains as the fourth field of the schema row. A temporary index has no such row
      // and needs no copy.
      velmoVmAddOp(v, OP_Dup, 0, 0);
      velmoVmAddOp(v, OP_OpenWrite, 1, 0);
    } else {
      velmoVmAddOp(v, OP_OpenWrAux, 1, 0);
    }
  }
  if (isMain) {
    velmoVmAddOp(v, OP_String, 0, 0);
    if (isNamed) {
      velmoVmChangeP3(v, -1, pStart->z, static_cast<int>(pEnd->z + pEnd->n - pStart->z));
    }
    velmoVmAddOp(v, OP_MakeRecord, 5, 0);
    velmoVmAddOp(v, OP_PutIntKey, 0, 0);
  }
  // An automatic index belongs to a table just being created, which has no rows to index yet.
  if (!isNamed) return;
  int lblEnd = velmoVmMakeLabel(v);
  velmoVmAddOp(v, isMain ? OP_Open : OP_OpenAux, 2, pTab->rootPage);
  velmoVmChangeP3(v, -1, pTab->zName, 0);
  // Cursor 2 reads the table and cursor 1 fills the index. For an index on b, a of a table (a, b),
  // each row runs Recno, Column 1, Column 0, MakeIdxKey 2 and IdxPut. An empty table goes from
  // Rewind straight to lblEnd.
  velmoVmAddOp(v, OP_Rewind, 2, lblEnd);
  int addrTop = velmoVmAddOp(v, OP_Recno, 2, 0);
  for (int i = 0; i < p->nColumn; i++) velmoVmAddOp(v, OP_Column, 2, p->columnIdx[i]);
  velmoVmAddOp(v, OP_MakeIdxKey, p->nColumn, 0);
  velmoVmAddOp(v, OP_IdxPut, 1, p->isUnique != 0);
  velmoVmAddOp(v, OP_Next, 2, addrTop);
  velmoVmResolveLabel(v, lblEnd);
  velmoVmAddOp(v, OP_Close, 2, 0);
  velmoVmAddOp(v, OP_Close, 1, 0);
  if (isMain) {
    velmoVmAddOp(v, OP_Integer, NextCookie(pParse), 0);
    velmoVmAddOp(v, OP_SetCookie, 0, 0);
    velmoVmAddOp(v, OP_Close, 0, 0);
  }
  velmoEndWrite(pParse);
}

}  // namespace

// Builds the record, enters it into the catalog and emits its program. A null pName makes the
// index automatic, a null pTableName means pNewTable, and a null pList means the last column.
// pList is freed on every path, p only when no table took it over.
void velmoIndexCompile(Parse* pParse, const Token* pName, const Token* pTableName, IdList* pList,
                       int onError, const Token* pStart, const Token* pEnd) {
  velmo* db = pParse->db;
  bool isNamed = pName != nullptr;
  // C++ forbids a goto past an initialised declaration, so these stand before the first jump to
  // cleanup.
  char* zName = nullptr;
  Index* p = nullptr;
  bool clash = false;
  bool registered = false;
  Table* pTab = nullptr;
  if (pParse->errCount > 0 || velmo_malloc_failed) goto cleanup;
  pTab = pTableName != nullptr ? velmoTableByToken(pParse, pTableName) : pParse->pNewTable;
  if (pTab == nullptr) goto cleanup;
  if (pTab->isReadOnly) {
    Fail(pParse, "table ", pTab->zName, " may not have new indices added");
    goto cleanup;
  }
  if (pTab->pSelect != nullptr) {
    Fail(pParse, "views may not be indexed");
    goto cleanup;
  }
  // A stored index belongs to a stored table; when the name leads to a temporary table instead,
  // the index is passed over.
  if (pParse->initFlag && pTab->isTemp) goto cleanup;
  zName = isNamed ? velmoNameFromToken(pName) : AutoIndexName(pTab);
  if (zName == nullptr || !IndexNameUsable(pParse, zName, !isNamed, &clash)) goto cleanup;
  if (pList == nullptr && pTab->nCol == 0) goto cleanup;
  p = IndexMake(pParse, pTab, zName, pList, onError);
  if (p == nullptr) goto cleanup;
  if (!pParse->explain && !clash) {
    if (velmoHashPut(&db->indexByName, p->zName, NameLength(p->zName), p) == p) goto cleanup;
    db->flags |= VELMO_SchemaDirty;
  }
  // An index of a table being created lives with that table; under EXPLAIN an index of an
  // existing table stays out of it and is freed below, leaving the catalog as it was.
  if ((!pParse->explain && !clash) || pTab == pParse->pNewTable) {
    IndexLink(pTab, p);
    registered = true;
  }
  if (pParse->initFlag) {
    // For an automatic index newTnum is the page of the table being read, the one velmoTableFinish
    // stores, so the index gets 0 instead.
    p->rootPage = isNamed ? pParse->newTnum : 0;
  } else {
    IndexEmit(pParse, p, pStart, pEnd, isNamed);
  }

cleanup:
  if (!registered) velmoMemFree(p);
  velmoMemFree(zName);
  velmoIdListFree(pList);
}

// ---------------------------------------------------------------------------------------------
// DROP TABLE, DROP VIEW and DROP INDEX

void velmoDropTableCompile(Parse* pParse, const Token* pName, int isView) {
  // The program is emitted before the catalog changes, because velmoTableDropPending frees p when
  // the table was created in this transaction.
  velmo* db = pParse->db;
  if (pParse->errCount > 0 || velmo_malloc_failed) return;
  Table* p = velmoTableByToken(pParse, pName);
  if (p == nullptr) return;
  if (p->isReadOnly) {
    Fail(pParse, "table ", p->zName, " may not be dropped");
    return;
  }
  if (isView && p->pSelect == nullptr) {
    Fail(pParse, "use DROP TABLE to delete table ", p->zName);
    return;
  }
  if (!isView && p->pSelect != nullptr) {
    Fail(pParse, "use DROP VIEW to delete view ", p->zName);
    return;
  }
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  velmoBeginWrite(pParse);
  if (!p->isTemp) {
    // A negative jump target -1 - n means entry n of this list: -10 is the Integer after the loop,
    // -9 is Next, -5 is MemLoad. Column 2 is the table name, which the rows of the table's indices
    // carry as well, so the scan deletes those rows too.
    static const VmOpTemplate aDrop[] = {
        {OP_OpenWrite, 0, kMasterRoot, kMasterName, 0},
        {OP_Rewind, 0, -10, nullptr, 0},
        {OP_String, 0, 0, nullptr, 0},  // the table's name
        {OP_MemStore, 1, 1, nullptr, 0},
        {OP_MemLoad, 1, 0, nullptr, 0},
        {OP_Column, 0, 2, nullptr, 0},
        {OP_Ne, 0, -9, nullptr, 0},
        {OP_Delete, 0, 0, nullptr, 0},
        {OP_Next, 0, -5, nullptr, 0},
        {OP_Integer, 0, 0, nullptr, 0},  // the next schema cookie
        {OP_SetCookie, 0, 0, nullptr, 0},
        {OP_Close, 0, 0, nullptr, 0},
    };
    int base = velmoVmAddOpList(v, static_cast<int>(std::size(aDrop)), aDrop);
    // The list is static and shared between calls, so name and cookie are set in the program's
    // copy, at entries 2 and 9.
    velmoVmChangeP3(v, base + 2, p->zName, 0);
    velmoVmChangeP1(v, base + 9, NextCookie(pParse));
  }
  if (p->pSelect == nullptr) {
    velmoVmAddOp(v, OP_Destroy, p->rootPage, p->isTemp);
    // An index dropped earlier in the same transaction stays linked until commit; its tree is
    // gone already.
    for (Index* pIdx = p->pIndexList; pIdx != nullptr; pIdx = pIdx->pNext) {
      if (!pIdx->isDropped) velmoVmAddOp(v, OP_Destroy, pIdx->rootPage, p->isTemp);
    }
  }
  velmoEndWrite(pParse);
  if (!pParse->explain) {
    velmoTableDropPending(db, p);
    db->flags |= VELMO_SchemaDirty;
  }
  velmoViewColumnsForget(db);
}

// Works in the order of velmoDropTableCompile: program first, catalog last, since
// velmoIndexDropPending may free p.
void velmoDropIndexCompile(Parse* pParse, const Token* pName) {
  velmo* db = pParse->db;
  if (pParse->errCount > 0 || velmo_malloc_failed) return;
  char* zName = velmoNameFromToken(pName);
  if (zName == nullptr) return;
  Index* p = velmoIndexLookup(db, zName);
  velmoMemFree(zName);
  if (p == nullptr) {
    char* zText = TokenText(pName);
    Fail(pParse, "no such index: ", zText != nullptr ? zText : "");
    velmoMemFree(zText);
    return;
  }
  Vm* v = velmoParseVm(pParse);
  if (v == nullptr) return;
  velmoBeginWrite(pParse);
  if (!p->pTable->isTemp) {
    // Compares column 1, the object's own name, and stops at the first match: Eq jumps to entry 9,
    // the Delete, which runs on into the cookie update. When Next finds no more rows, Goto jumps
    // to entry 10, past the Delete.
    static const VmOpTemplate aDrop[] = {
        {OP_OpenWrite, 0, kMasterRoot, kMasterName, 0},
        {OP_Rewind, 0, -11, nullptr, 0},
        {OP_String, 0, 0, nullptr, 0},  // the index's name
        {OP_MemStore, 1, 1, nullptr, 0},
        {OP_MemLoad, 1, 0, nullptr, 0},
        {OP_Column, 0, 1, nullptr, 0},
        {OP_Eq, 0, -10, nullptr, 0},
        {OP_Next, 0, -5, nullptr, 0},
        {OP_Goto, 0, -11, nullptr, 0},
        {OP_Delete, 0, 0, nullptr, 0},
        {OP_Integer, 0, 0, nullptr, 0},  // the next schema cookie
        {OP_SetCookie, 0, 0, nullptr, 0},
        {OP_Close, 0, 0, nullptr, 0},
    };
    int base = velmoVmAddOpList(v, static_cast<int>(std::size(aDrop)), aDrop);
    velmoVmChangeP3(v, base + 2, p->zName, 0);
    velmoVmChangeP1(v, base + 10, NextCookie(pParse));
  }
  velmoVmAddOp(v, OP_Destroy, p->rootPage, p->pTable->isTemp);
  velmoEndWrite(pParse);
  if (!pParse->explain) {
    velmoIndexDropPending(db, p);
    db->flags |= VELMO_SchemaDirty;
  }
}

// ---------------------------------------------------------------------------------------------
// BEGIN, COMMIT and ROLLBACK

namespace {

// When this is false, BEGIN, COMMIT and ROLLBACK do nothing and add no error. The same holds for a
// BEGIN inside a transaction and for a COMMIT or ROLLBACK outside one.
bool TransactionGuards(Parse* pParse) {
  return pParse->db->pMainBtree != nullptr && pParse->errCount == 0 && !velmo_malloc_failed;
}

}  // namespace

// velmoBeginWrite must run before the flag is set, as it emits nothing once VELMO_TransOpen is on.
// onError stays the default conflict action until COMMIT or ROLLBACK resets it.
void velmoBeginCompile(Parse* pParse, int onError) {
  velmo* db = pParse->db;
  if (!TransactionGuards(pParse) || (db->flags & VELMO_TransOpen)) return;
  velmoBeginWrite(pParse);
  db->flags |= VELMO_TransOpen;
  db->defaultConflict = onError;
}

// The flag is cleared first, because velmoEndWrite emits the Commit op only while VELMO_TransOpen
// is off.
void velmoCommitCompile(Parse* pParse) {
  velmo* db = pParse->db;
  if (!TransactionGuards(pParse) || (db->flags & VELMO_TransOpen) == 0) return;
  db->flags &= ~VELMO_TransOpen;
  velmoEndWrite(pParse);
  db->defaultConflict = VELMO_CONFLICT_DEFAULT;
}

// Emits its own op instead of calling velmoEndWrite, which would commit once the flag is cleared.
void velmoRollbackCompile(Parse* pParse) {
  velmo* db = pParse->db;
  if (!TransactionGuards(pParse) || (db->flags & VELMO_TransOpen) == 0) return;
  Vm* v = velmoParseVm(pParse);
  if (v != nullptr) velmoVmAddOp(v, OP_Rollback, 0, 0);
  db->defaultConflict = VELMO_CONFLICT_DEFAULT;
  db->flags &= ~VELMO_TransOpen;
}
