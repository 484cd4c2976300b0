/*
 * Builds a derivation as text while the parser runs. DerivationTree scans the SQL and feeds each
 * token to the engine, which reports its stack changes to Observe; Observe repeats them on a
 * Mirror whose entries are strings, joining the children of each reduction into one node. Syntax
 * errors arrive separately, through the Parse context, and are collected after each token.
 */
#include "parsetree.h"

#include <vector>

#include "parse.h"
#include "tokenize.h"
#include "util.h"

namespace velmo_parsetree {
namespace {

// The engine's stack above its initial entry, as text, plus the node of the reduction whose
// left-hand symbol is about to be pushed.
struct Mirror {
  std::vector<std::string> stack;
  std::string pending;
  // -1 means that no reduction is waiting, as symbol numbers are not negative.
  int pendingLhs = -1;
  std::string accepted;
};

void Observe(void* pArg, int event, int iArg, const ParserValue*) {
  Mirror* m = static_cast<Mirror*>(pArg);
  switch (event) {
    case VELMO_PARSER_REDUCE: {
      size_t n = velmoParserRules[iArg].nRhs;
      std::string node = "(" + std::to_string(iArg);
      // Joins the top n entries, oldest first; an empty rule has n = 0 and gives a bare "(103)".
      for (size_t i = m->stack.size() - n; i < m->stack.size(); i++) node += " " + m->stack[i];
      m->stack.resize(m->stack.size() - n);
      m->pending = node + ")";
      m->pendingLhs = velmoParserRules[iArg].iLhs;
      break;
    }
    case VELMO_PARSER_SHIFT:
      // Pushing a rule's left-hand symbol is reported as a shift too. The match tells it from a
      // token, and the pending node goes on the stack in place of the symbol's name.
      if (iArg == m->pendingLhs) {
        m->stack.push_back(m->pending);
        m->pendingLhs = -1;
      } else {
        m->stack.push_back(velmoParserSymbolNames[iArg]);
      }
      break;
    case VELMO_PARSER_POP:
      if (!m->stack.empty()) m->stack.pop_back();  // else the initial entry
      break;
    case VELMO_PARSER_ACCEPT:
      // The start symbol may be accepted without having been pushed, and then its node is still
      // pending.
      m->accepted = m->pendingLhs >= 0 ? m->pending : m->stack.back();
      m->pendingLhs = -1;
      break;
    default:
      break;
  }
}

void AcceptStatement(Parse*, int) {}

// After a token: turns a syntax error held by the context into the run loop's message.
bool TakeSyntaxError(Parse* pParse, std::string* pMessage) {
  if (pParse->zErrMsg == nullptr) return false;
  if (pParse->sErrToken.z != nullptr) {
    *pMessage = "near \"" + std::string(pParse->sErrToken.z, pParse->sErrToken.n) +
                "\": " + pParse->zErrMsg;
  } else {
    *pMessage = pParse->zErrMsg;
  }
  velmoMemFree(pParse->zErrMsg);
  // Clearing the pointer lets the next error be noticed and keeps the final velmoMemFree from
  // freeing the message twice.
  pParse->zErrMsg = nullptr;
  return true;
}

}  // namespace

bool DerivationTree(const std::string& sql, std::string* out) {
  Parse parse = {};
  parse.xStatementHook = AcceptStatement;
  ParserEngine* pEngine = velmoParserNew(velmoMemAlloc);
  if (pEngine == nullptr) {
    *out = "out of memory";
    return false;
  }
  Mirror mirror;
  velmoParserSetObserver(pEngine, Observe, &mirror);
  const char* z = sql.c_str();
  size_t pos = 0;
  std::string message;
  bool failed = false;
  while (velmo_malloc_failed == 0 && !failed && z[pos] != '\0') {
    int type = 0;
    int n = velmoScanToken(z + pos, &type);
    // The token points into sql instead of holding a copy.
    parse.sLastToken = Token{z + pos, n};
    pos += n;
    if (type == TK_SPACE || type == TK_COMMENT) continue;
    if (type == TK_ILLEGAL) {
      message = "unrecognized token: \"" + std::string(parse.sLastToken.z, n) + "\"";
      failed = true;
      break;
    }
    velmoParserFeed(pEngine, type, parse.sLastToken, &parse);
    failed = TakeSyntaxError(&parse, &message);
  }
  // Also reached when the last token failed, since pos has already moved past it. An error raised
  // by the final ";" then replaces the earlier message.
  if (z[pos] == '\0') {
    // The added ";" carries the text of the last token scanned, so an error found here names that
    // token.
    velmoParserFeed(pEngine, TK_SEMI, parse.sLastToken, &parse);
    velmoParserFeed(pEngine, 0, parse.sLastToken, &parse);
    if (TakeSyntaxError(&parse, &message)) failed = true;
  }
  velmoParserDelete(pEngine, velmoMemFree);
  velmoMemFree(parse.zErrMsg);
  if (velmo_malloc_failed != 0) {
    *out = "out of memory";
    return false;
  }
  *out = failed ? message : mirror.accepted;
  return !failed;
}

}  // namespace velmo_parsetree
