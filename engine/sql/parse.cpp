#include "parse.h"

#include <cstdlib>
#include <cstring>

#include "build.h"
#include "util.h"
#include "vm.h"

namespace {

// The symbol number that stands for "no token": it ends the feed loop.
int NoSymbol() {
  return velmoParserNSymbol + 1;
}

int ErrorAction() {
  return velmoParserNState + velmoParserNRule;
}
int AcceptAction() {
  return ErrorAction() + 1;
}

// ---------------------------------------------------------------------------------------------
// Trace
//
// Process-wide, off unless both a stream and a prompt are set.

FILE* pTraceOut = nullptr;
const char* zTracePrompt = nullptr;

const char* SymbolName(int iSymbol) {
  return iSymbol >= 0 && iSymbol < velmoParserNSymbol ? velmoParserSymbolNames[iSymbol] : "?";
}

void TraceLine(const char* zWhat, const char* zArg) {
  if (pTraceOut == nullptr) return;
  if (zArg == nullptr) {
    fprintf(pTraceOut, "%s%s\n", zTracePrompt, zWhat);
  } else {
    fprintf(pTraceOut, "%s%s%s\n", zTracePrompt, zWhat, zArg);
  }
}

void TraceStack(const ParserEngine* p) {
  if (pTraceOut == nullptr) return;
  fprintf(pTraceOut, "%sShift %d\n", zTracePrompt, p->aStack[p->iTop].iState);
  fprintf(pTraceOut, "%sStack:", zTracePrompt);
  for (int i = 1; i <= p->iTop; i++) fprintf(pTraceOut, " %s", SymbolName(p->aStack[i].iSymbol));
  fprintf(pTraceOut, "\n");
}

// ---------------------------------------------------------------------------------------------
// Stack

void Notify(ParserEngine* p, int event, int iArg, const ParserValue* pValue) {
  if (p->xObserve != nullptr) p->xObserve(p->pObserveArg, event, iArg, pValue);
}

// The top entry; only called while the stack holds one.
ParserStackEntry* Top(ParserEngine* p) {
  return &p->aStack[p->iTop];
}

void SetTop(ParserEngine* p, int iTop) {
  p->iTop = iTop;
  p->pTop = iTop >= 0 ? &p->aStack[iTop] : nullptr;
}

// Pops the top entry and frees its value.
void Pop(ParserEngine* p) {
  ParserStackEntry* pEntry = Top(p);
  if (pTraceOut != nullptr) {
    fprintf(pTraceOut, "%sPopping %s\n", zTracePrompt, SymbolName(pEntry->iSymbol));
  }
  Notify(p, VELMO_PARSER_POP, pEntry->iSymbol, &pEntry->value);
  velmoParserDestroy(pEntry->iSymbol, &pEntry->value, p->pParse);
  SetTop(p, p->iTop - 1);
}

void PopAll(ParserEngine* p) {
  while (p->iTop >= 0) Pop(p);
}

// Pushes (state, symbol, value). A push beyond the stack's room empties the stack instead and
// frees the value that was to be pushed, so that a nested statement too deep for the stack
// fails later at a following token and leaks nothing.
void Shift(ParserEngine* p, int iState, int iSymbol, ParserValue* pValue) {
  if (p->iTop + 1 >= VELMO_PARSER_STACK) {
    TraceLine("Stack Overflow!", nullptr);
    PopAll(p);
    velmoParserDestroy(iSymbol, pValue, p->pParse);
    return;
  }
  SetTop(p, p->iTop + 1);
  ParserStackEntry* pEntry = Top(p);
  pEntry->iState = iState;
  pEntry->iSymbol = iSymbol;
  pEntry->value = *pValue;
  TraceStack(p);
  Notify(p, VELMO_PARSER_SHIFT, iSymbol, &pEntry->value);
}

void Accept(ParserEngine* p) {
  TraceLine("Accept!", nullptr);
  Notify(p, VELMO_PARSER_ACCEPT, 0, nullptr);
  PopAll(p);
}

void Fail(ParserEngine* p) {
  TraceLine("Fail!", nullptr);
  PopAll(p);
}

// ---------------------------------------------------------------------------------------------
// Actions

// The action for (state, symbol): the state's hashed rows, else its default.
int FindAction(int iState, int iSymbol) {
  const StateEntry& s = velmoParserStates[iState];
  if (s.nRow == 0) return s.defaultAction;
  const ActionEntry* aRow = &velmoParserActions[s.iFirstRow];
  for (int i = iSymbol % s.nRow; i >= 0; i = aRow[i].iNext) {
    if (aRow[i].iLookahead == iSymbol) return aRow[i].action;
  }
  return s.defaultAction;
}

// Runs rule iRule's action on the top entries, pops them and pushes the left-hand symbol.
void Reduce(ParserEngine* p, int iRule) {
  if (pTraceOut != nullptr) {
    fprintf(pTraceOut, "%sReduce [%s].\n", zTracePrompt, velmoParserRuleTexts[iRule]);
  }
  Notify(p, VELMO_PARSER_REDUCE, iRule, nullptr);
  const RuleEntry& rule = velmoParserRules[iRule];
  ParserValue value = {};
  velmoParserReduce(iRule, &p->aStack[p->iTop - rule.nRhs + 1], &value, p->pParse);
  SetTop(p, p->iTop - rule.nRhs);
  int act = FindAction(Top(p)->iState, rule.iLhs);
  if (act < velmoParserNState) {
    Shift(p, act, rule.iLhs, &value);
  } else {
    // Only the start symbol's go-to accepts; nothing else can follow a correct reduction.
    velmoParserDestroy(rule.iLhs, &value, p->pParse);
    if (act == AcceptAction()) Accept(p);
  }
}

// Records the syntax error in the context: the message and the token it was found at.
void SyntaxError(Parse* pParse, const Token& token) {
  velmoJoinStrings(&pParse->zErrMsg, "syntax error", nullptr);
  pParse->sErrToken = token;
}

// A syntax error on iMajor. Returns the symbol to go on with: NoSymbol() when the token is
// dropped (with this grammar, always), else the same token after the error symbol was shifted.
int RecoverFromError(ParserEngine* p, int iMajor, ParserValue* pValue, bool* pErrorHit) {
  TraceLine("Syntax Error!", nullptr);
  if (p->errCountdown < 0) SyntaxError(p->pParse, pValue->token);
  int next = NoSymbol();
  int iError = velmoParserErrorSymbol;
  if (Top(p)->iSymbol == iError || *pErrorHit) {
    TraceLine("Discard input token ", SymbolName(iMajor));
    velmoParserDestroy(iMajor, pValue, p->pParse);
  } else {
    while (p->iTop >= 0 && Top(p)->iSymbol != iError &&
           FindAction(Top(p)->iState, iError) >= velmoParserNState) {
      Pop(p);
    }
    if (p->iTop < 0 || iMajor == 0) {
      velmoParserDestroy(iMajor, pValue, p->pParse);
      Fail(p);
    } else {
      if (Top(p)->iSymbol != iError) {
        ParserValue empty = {};
        Shift(p, FindAction(Top(p)->iState, iError), iError, &empty);
      }
      next = iMajor;
    }
  }
  p->errCountdown = 3;
  *pErrorHit = true;
  return next;
}

}  // namespace

ParserEngine* velmoParserNew(void* (*xAlloc)(int)) {
  ParserEngine* p = static_cast<ParserEngine*>(xAlloc(static_cast<int>(sizeof(ParserEngine))));
  if (p != nullptr) SetTop(p, -1);
  return p;
}

void velmoParserFeed(ParserEngine* p, int iMajor, Token minor, Parse* pParse) {
  if (p->iTop < 0) {
    if (iMajor == 0) return;
    SetTop(p, 0);
    p->aStack[0] = ParserStackEntry{};
    p->errCountdown = -1;
  }
  ParserValue value = {};
  value.token = minor;
  bool endOfInput = iMajor == 0;
  bool errorHit = false;
  p->pParse = pParse;
  TraceLine("Input ", SymbolName(iMajor));
  do {
    int act = FindAction(Top(p)->iState, iMajor);
    if (act < velmoParserNState) {
      Shift(p, act, iMajor, &value);
      p->errCountdown--;
      iMajor = endOfInput && p->iTop >= 0 ? 0 : NoSymbol();
    } else if (act < ErrorAction()) {
      Reduce(p, act - velmoParserNState);
    } else if (act == ErrorAction()) {
      iMajor = RecoverFromError(p, iMajor, &value, &errorHit);
    } else {
      Accept(p);
      iMajor = NoSymbol();
    }
  } while (iMajor != NoSymbol() && p->iTop >= 0);
}

void velmoParserDelete(ParserEngine* p, void (*xFree)(void*)) {
  if (p == nullptr) return;
  PopAll(p);
  xFree(p);
}

void velmoParserSetTrace(FILE* pOut, const char* zPrompt) {
  if (pOut == nullptr || zPrompt == nullptr) {
    pOut = nullptr;
    zPrompt = nullptr;
  }
  pTraceOut = pOut;
  zTracePrompt = zPrompt;
}

void velmoParserSetObserver(ParserEngine* p, VelmoParserObserver xObserve, void* pArg) {
  p->xObserve = xObserve;
  p->pObserveArg = pArg;
}

bool velmoSyntaxOnly(Parse* pParse, int iRule) {
  if (pParse->xStatementHook == nullptr) return false;
  pParse->xStatementHook(pParse, iRule);
  return true;
}

void velmoStatementHook(Parse* pParse, int iRule) {
  if (pParse->xStatementHook != nullptr) {
    pParse->xStatementHook(pParse, iRule);
    return;
  }
  velmoJoinStrings(&pParse->zErrMsg, "statement not supported yet: ", velmoParserRuleTexts[iRule],
                   nullptr);
  pParse->errCount++;
}

// ---------------------------------------------------------------------------------------------
// Statements and the run loop

void velmoFinishStatement(Parse* pParse) {
  bool reusable = pParse->reusable != 0;
  pParse->reusable = 0;
  pParse->nStatement++;
  if (pParse->pDoneVm != nullptr) {  // the text holds more than one statement
    velmoVmDelete(pParse->pDoneVm);
    pParse->pDoneVm = nullptr;
  }
  if (velmo_malloc_failed || pParse->pVm == nullptr || pParse->errCount > 0) return;
  velmo* db = pParse->db;
  int rc;
  if (pParse->explain) {
    rc = velmoVmExplain(pParse->pVm, pParse->xCallback, pParse->pCallbackArg, &pParse->zErrMsg);
  } else {
    velmoVmSetTrace(pParse->pVm, (db->flags & VELMO_TraceOn) ? stdout : nullptr);
    rc = velmoVmExec(pParse->pVm, pParse->xCallback, pParse->pCallbackArg, &pParse->zErrMsg,
                     db->pBusyArg, db->xBusy);
  }
  if (rc != VELMO_OK) pParse->errCount++;
  // The run left the program as it was built (velmoVmExec clears what it made), so it can run
  // again.
  if (rc == VELMO_OK && reusable && !pParse->explain && pParse->nStatement == 1) {
    pParse->pDoneVm = pParse->pVm;
  } else {
    velmoVmDelete(pParse->pVm);
  }
  pParse->pVm = nullptr;
  pParse->columnNamesDone = 0;
  pParse->cookieChecked = 0;
  pParse->resultCode = rc;
}

namespace {

// After a token: a syntax error held by the context becomes the caller's "near" message; else a
// failed statement's code becomes its standard text. Either counts one error of the text.
void TakeTokenError(Parse* pParse, char** pzErrMsg, int* pnErr) {
  if (pParse->zErrMsg != nullptr && pParse->sErrToken.z != nullptr) {
    char* zToken = velmoDupStringN(pParse->sErrToken.z, pParse->sErrToken.n);
    if (pzErrMsg != nullptr) {
      velmoJoinStrings(pzErrMsg, "near \"", zToken != nullptr ? zToken : "", "\": ",
                       pParse->zErrMsg, nullptr);
    }
    velmoMemFree(zToken);
    velmoMemFree(pParse->zErrMsg);
    pParse->zErrMsg = nullptr;
    (*pnErr)++;
  } else if (pParse->resultCode != VELMO_OK) {
    if (pzErrMsg != nullptr) {
      velmoJoinStrings(pzErrMsg, velmoResultText(pParse->resultCode), nullptr);
    }
    (*pnErr)++;
  }
}

// ---------------------------------------------------------------------------------------------
// Kept programs
//
// A text that held exactly one SELECT, INSERT, UPDATE or DELETE and ran without error keeps its
// program, keyed by the whole text. When the same text comes back, that program runs again
// without the text being parsed, provided nothing the compiler read has changed since: the
// catalog and the function table (every change moves db->catalogGen), the flags and conflict
// default it reads, and the schema cookie its write programs check. A program leaves its slot
// while it runs and goes back afterwards, so a callback sending the same text again compiles a
// copy of its own, and a program whose run fails is simply not kept.

CompileEnv CurrentEnv(const velmo* db) {
  return CompileEnv{db->catalogGen, db->flags & VELMO_CompileFlags, db->defaultConflict,
                    db->schemaCookie, db->nextCookie};
}

bool SameEnv(const CompileEnv& a, const CompileEnv& b) {
  return a.catalogGen == b.catalogGen && a.flags == b.flags &&
         a.defaultConflict == b.defaultConflict && a.schemaCookie == b.schemaCookie &&
         a.nextCookie == b.nextCookie;
}

// Every text is hashed when it runs, to look for its kept program: eight bytes at a time.
uint32_t TextHash(const char* z) {
  size_t n = strlen(z);
  uint64_t h = 0x9E3779B97F4A7C15u ^ n;
  for (; n >= 8; n -= 8, z += 8) {
    uint64_t w;
    memcpy(&w, z, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDu;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  memcpy(&w, z, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53u;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

KeptProgram* FindKept(velmo* db, const char* zSql, uint32_t hash) {
  for (KeptProgram& k : db->aKept) {
    if (k.zSql != nullptr && k.hash == hash && strcmp(k.zSql, zSql) == 0) return &k;
  }
  return nullptr;
}

// Empties the slot; its text goes to *pzKey when that is given, else is freed.
void DropKept(KeptProgram* k, char** pzKey = nullptr) {
  velmoVmDelete(k->pVm);
  if (pzKey != nullptr) {
    *pzKey = k->zSql;
  } else {
    free(k->zSql);
  }
  *k = KeptProgram{};
}

// The kept program of zSql (hash: its TextHash), taken out of the cache with its copy of the text
// (*pzKey), or null.
// A program compiled against anything that has changed since is freed instead.
Vm* TakeKept(velmo* db, const char* zSql, uint32_t hash, const CompileEnv& env, char** pzKey) {
  KeptProgram* k = FindKept(db, zSql, hash);
  if (k == nullptr) return nullptr;
  if (!SameEnv(k->env, env)) {
    DropKept(k);
    return nullptr;
  }
  Vm* v = k->pVm;
  k->pVm = nullptr;
  DropKept(k, pzKey);
  return v;
}

// Keeps v as the program of zSql compiled against env, giving up the least recently used slot
// when all are taken. zKey is a copy of the text to keep it under (owned; null: one is made).
// Keeping is never a failure: the statement has already run (and committed), so the copy comes
// straight from the heap, and when it cannot be made the program is only freed.
void Keep(velmo* db, const char* zSql, uint32_t hash, char* zKey, Vm* v, const CompileEnv& env) {
  if (FindKept(db, zSql, hash) != nullptr) {
    // A callback ran the same text meanwhile and kept its own copy.
    velmoVmDelete(v);
    free(zKey);
    return;
  }
  KeptProgram* k = &db->aKept[0];
  for (KeptProgram& slot : db->aKept) {
    if (slot.zSql == nullptr) {
      k = &slot;
      break;
    }
    if (slot.tick < k->tick) k = &slot;
  }
  if (k->zSql != nullptr) DropKept(k);
  if (zKey == nullptr) zKey = strdup(zSql);
  if (zKey == nullptr) {
    velmoVmDelete(v);
    return;
  }
  *k = KeptProgram{zKey, hash, ++db->keptTick, v, env};
}

// The end of a text: the pending message goes to the caller, what the statements left is freed,
// and the text's program is kept when it is worth keeping (zKey: the kept copy of the text that
// came with a kept program, owned). Returns the error count.
int FinishText(Parse* pParse, const char* zSql, uint32_t hash, char* zKey, char** pzErrMsg,
               int nErr, bool mayKeep, const CompileEnv& env) {
  velmo* db = pParse->db;
  if (pParse->zErrMsg != nullptr) {
    if (pzErrMsg != nullptr) {
      velmoMemFree(*pzErrMsg);
      *pzErrMsg = pParse->zErrMsg;
    } else {
      velmoMemFree(pParse->zErrMsg);
    }
    pParse->zErrMsg = nullptr;
    if (nErr == 0) nErr = 1;
  }
  if (pParse->pVm != nullptr) {
    velmoVmDelete(pParse->pVm);
    pParse->pVm = nullptr;
  }
  if (pParse->pNewTable != nullptr) {
    velmoTableFree(db, pParse->pNewTable);
    pParse->pNewTable = nullptr;
  }
  if (nErr > 0 && pParse->resultCode == VELMO_OK) pParse->resultCode = VELMO_LOGIC;
  Vm* pDone = pParse->pDoneVm;
  pParse->pDoneVm = nullptr;
  if (pDone != nullptr && mayKeep && nErr == 0 && velmo_malloc_failed == 0) {
    Keep(db, zSql, hash, zKey, pDone, env);
  } else {
    free(zKey);
    velmoVmDelete(pDone);
    // Whatever else the text did may have changed what programs are compiled against.
    db->catalogGen++;
  }
  return nErr;
}

}  // namespace

void velmoDropKeptPrograms(velmo* db) {
  for (KeptProgram& k : db->aKept) {
    if (k.zSql != nullptr) DropKept(&k);
  }
}

int velmoParseText(Parse* pParse, const char* zSql, char** pzErrMsg) {
  velmo* db = pParse->db;
  // Errors of the text itself (tokens, syntax, failed runs) stop the loop; an error counted by a
  // statement builder only keeps the later statements from running, so their messages still
  // replace it and the last one wins.
  int nErr = 0;
  db->flags &= ~VELMO_StopRequest;
  pParse->resultCode = VELMO_OK;
  bool mayKeep = pParse->initFlag == 0 && pParse->xStatementHook == nullptr;
  CompileEnv env = CurrentEnv(db);
  char* zKey = nullptr;
  uint32_t hash = mayKeep ? TextHash(zSql) : 0;  // where a kept program is looked for and kept
  if (Vm* v = mayKeep ? TakeKept(db, zSql, hash, env, &zKey) : nullptr) {
    // What the parse would do, without it: the one statement runs as its last token arrives.
    pParse->pVm = v;
    pParse->reusable = 1;
    velmoFinishStatement(pParse);
    TakeTokenError(pParse, pzErrMsg, &nErr);
    return FinishText(pParse, zSql, hash, zKey, pzErrMsg, nErr, mayKeep, env);
  }
  ParserEngine* pEngine = velmoParserNew(velmoMemAlloc);
  if (pEngine == nullptr) {
    if (pzErrMsg != nullptr) velmoJoinStrings(pzErrMsg, "out of memory", nullptr);
    return 1;
  }
  int i = 0;
  bool first = true;
  while (velmo_malloc_failed == 0 && nErr == 0 && zSql[i] != 0) {
    if (db->flags & VELMO_StopRequest) {
      db->flags &= ~VELMO_StopRequest;
      pParse->resultCode = VELMO_INTERRUPTED;
      if (pzErrMsg != nullptr) velmoJoinStrings(pzErrMsg, "interrupt", nullptr);
      nErr++;
      break;
    }
    int tokenType = 0;
    int n = velmoScanToken(&zSql[i], &tokenType);
    pParse->sLastToken = Token{&zSql[i], n};
    if (first) pParse->sFirstToken = pParse->sLastToken;
    first = false;
    i += n;
    if (tokenType == TK_SPACE || tokenType == TK_COMMENT) continue;
    if (tokenType == TK_ILLEGAL) {
      if (pzErrMsg != nullptr) {
        char* zToken = velmoDupStringN(pParse->sLastToken.z, n);
        velmoJoinStrings(pzErrMsg, "unrecognized token: \"", zToken != nullptr ? zToken : "", "\"",
                         nullptr);
        velmoMemFree(zToken);
      }
      nErr++;
      break;
    }
    velmoParserFeed(pEngine, tokenType, pParse->sLastToken, pParse);
    TakeTokenError(pParse, pzErrMsg, &nErr);
  }
  if (zSql[i] == 0 && velmo_malloc_failed == 0) {
    velmoParserFeed(pEngine, TK_SEMI, pParse->sLastToken, pParse);
    velmoParserFeed(pEngine, 0, pParse->sLastToken, pParse);
    if (pParse->zErrMsg != nullptr && pParse->sErrToken.z != nullptr) {
      TakeTokenError(pParse, pzErrMsg, &nErr);
    }
  }
  velmoParserDelete(pEngine, velmoMemFree);
  return FinishText(pParse, zSql, hash, nullptr, pzErrMsg, nErr, mayKeep, env);
}
