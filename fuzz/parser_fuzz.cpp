// Fuzzes the token scanner and the parser engine with its grammar actions: arbitrary bytes are
// scanned and fed token by token the way the statement loop does, ending with ";" and the end
// of input. After a syntax error the loop goes on with the rest of the text (the engine starts a
// new parse), so that one input reaches many states. Statements are accepted by a hook that does
// nothing. A token that is empty or runs past the text, a crash or a leak fails the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "parse.h"
#include "tokenize.h"
#include "util.h"

namespace {

void IgnoreStatement(Parse*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The scanner works on NUL-terminated text; an embedded NUL ends it early, as in the engine.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  static FILE* pNull = fopen("/dev/null", "w");
  velmoParserSetTrace(size > 0 && (data[0] & 1) ? pNull : nullptr, "fuzz: ");
  Parse parse = {};
  parse.xStatementHook = IgnoreStatement;
  ParserEngine* pEngine = velmoParserNew(velmoMemAlloc);
  if (pEngine == nullptr) return 0;
  const char* z = text.data();
  size_t length = 0;
  while (z[length] != '\0') length++;
  for (size_t pos = 0; pos < length;) {
    int type = -1;
    int n = velmoScanToken(z + pos, &type);
    if (n < 1 || pos + n > length || type < 0 || type > TK_WHERE) abort();
    parse.sLastToken = Token{z + pos, n};
    pos += n;
    if (type == TK_SPACE || type == TK_COMMENT || type == TK_ILLEGAL) continue;
    velmoParserFeed(pEngine, type, parse.sLastToken, &parse);
  }
  velmoParserFeed(pEngine, TK_SEMI, parse.sLastToken, &parse);
  velmoParserFeed(pEngine, 0, parse.sLastToken, &parse);
  velmoParserDelete(pEngine, velmoMemFree);
  velmoMemFree(parse.zErrMsg);
  velmoParserSetTrace(nullptr, nullptr);
  return 0;
}
